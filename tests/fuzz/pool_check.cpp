// Shows that AddressSanitizer sees the block buffers of the caches, which come from the
// buffer pool and not from the C heap: "overflow" writes one byte past a pooled 4 KiB
// buffer, "use-after-free" reads one that was given back; "kept-overflow" and
// "kept-use-after-free" do the same with a large block of the harnesses' allocator, which
// keeps its mappings from one input to the next (fuzz_memory.h). Under the sanitizer each must
// end the process with its report; a run that is not stopped says "not seen" and exits 0,
// which the callers (tools/fuzz.sh, CTest in the sanitizer build) count as a failure.
#include <cstdio>
#include <cstring>

#include "fuzz_memory.h"
#include "platform/virtualmemory.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s [kept-]overflow|[kept-]use-after-free\n", argv[0]);
        return 2;
    }
    if (std::strncmp(argv[1], "kept-", 5) == 0) {
        host::CHostMemory heap;
        fuzz::CKeptMemory kept(&heap);
        constexpr unsigned kSize = 300000;
        auto* block = static_cast<volatile unsigned char*>(kept.Alloc(kSize, 0));
        if (block == nullptr) return 2;
        if (std::strcmp(argv[1] + 5, "overflow") == 0) {
            block[kSize] = 1;
        } else if (std::strcmp(argv[1] + 5, "use-after-free") == 0) {
            block[0] = 7;
            kept.Free(const_cast<unsigned char*>(block));
            auto* next = static_cast<volatile unsigned char*>(kept.Alloc(kSize, 0));
            if (next == block) std::printf("reused at once\n");
            std::printf("%d\n", block[0]);
        } else {
            return 2;
        }
        std::printf("not seen\n");
        return 0;
    }
    platform::CBufferPool& pool = platform::CBufferPool::Process();
    auto* buffer = static_cast<volatile unsigned char*>(pool.Alloc(4096));
    if (buffer == nullptr) return 2;
    if (std::strcmp(argv[1], "overflow") == 0) {
        buffer[4096] = 1;
    } else if (std::strcmp(argv[1], "use-after-free") == 0) {
        buffer[0] = 7;
        (void)pool.Free(const_cast<unsigned char*>(buffer));
        // A buffer that came next must not be the one just freed.
        auto* next = static_cast<volatile unsigned char*>(pool.Alloc(4096));
        if (next == buffer) std::printf("reused at once\n");
        std::printf("%d\n", buffer[0]);
    } else {
        return 2;
    }
    std::printf("not seen\n");
    return 0;
}
