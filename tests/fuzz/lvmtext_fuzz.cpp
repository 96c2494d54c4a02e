// The LVM2 metadata text parser alone: any text parses to a tree or to a status, lookups
// of the paths the library asks for and every typed value of the tree are read, and the
// tree is freed completely.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/host.h"
#include "lvmconfig.h"

namespace {

constexpr u32 kMaxNodes = 100000;

void Visit(const fdisk::LVM_CONFIG_NODE* node, u32 depth, u32* budget, u64* sum) {
    for (; node != nullptr && *budget != 0; node = node->next) {
        --*budget;
        if (depth > fdisk::LVM_CONFIG_MAX_DEPTH + 1) std::abort();
        *sum += static_cast<u64>(node->nameEnd - node->nameStart);
        u32 items = 0;
        for (const fdisk::LVM_CONFIG_VALUE* value = &node->value; value != nullptr && items < kMaxNodes;
             value = value->next, ++items) {
            if (value->type == fdisk::LVM_VALUE_STRING) {
                // The value lies inside the text.
                for (const char* c = value->start; c < value->end; ++c) *sum += static_cast<u8>(*c);
            }
            *sum += static_cast<u64>(value->number);
        }
        if (node->section) Visit(node->child, depth + 1, budget, sum);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    // The parser is handed exactly the text, with no terminator after it.
    std::vector<char> text(data, data + size);
    host::CHost host;
    host.log.SetMask(0);
    {
        u32 status = 0;
        u32 line = 0;
        fdisk::LVM_CONFIG_NODE* root = fdisk::ParseLvmMetadataText(&host.memory, text.data(),
                                                                    static_cast<u32>(text.size()), &status, &line);
        if (root != nullptr) {
            u32 budget = kMaxNodes;
            u64 sum = 0;
            Visit(root, 0, &budget, &sum);
            static const char* const kPaths[] = {"id", "seqno", "extent_size", "physical_volumes",
                                                 "logical_volumes", "/a/b/c/d", "status"};
            for (const char* path : kPaths) {
                const fdisk::LVM_CONFIG_NODE* top = root->section ? root->child : root;
                (void)fdisk::FindLvmConfigNode(top, path);
                (void)fdisk::FindLvmConfigNode(root, path);
            }
            fdisk::FreeLvmConfigTree(&host.memory, root);
        }
    }
    if (host.memory.Outstanding() != 0) {
        std::fprintf(stderr, "fuzz: the parser kept %llu bytes\n",
                     static_cast<unsigned long long>(host.memory.Outstanding()));
        std::abort();
    }
    return 0;
}
