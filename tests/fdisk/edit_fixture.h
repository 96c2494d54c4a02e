// What the partition-edit tests share: requests to items, the oracles' views after an
// edit (parted -m print), the bytes of the partitions before and after, and the tree a
// fresh build makes of the same disk.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fdisk_fixture.h"

namespace fdisktest {

inline u32 Control(fdisk::IFDiskItem* item, u32 code, const void* in = nullptr, u32 inSize = 0, void* out = nullptr,
                   u32 outSize = 0) {
    u32 returned = 0;
    return item->IoControl(code, in, inSize, out, outSize, &returned);
}

// parted -m print: number -> {start, size} in 512-byte sectors.
inline std::map<u32, std::pair<u64, u64>> Parted(const std::string& image) {
    std::map<u32, std::pair<u64, u64>> parts;
    std::istringstream lines(support::MustRun({"parted", "-s", "-m", image, "unit", "s", "print"}).out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || !isdigit(static_cast<unsigned char>(line[0]))) continue;
        std::vector<std::string> f;
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, ':')) f.push_back(field);
        if (f.size() < 4) continue;
        parts[static_cast<u32>(std::stoul(f[0]))] = {std::stoull(f[1]), std::stoull(f[3])};
    }
    return parts;
}

// The bytes of each used partition of the items, by start.
inline std::map<u64, std::string> Contents(const std::string& image, const std::vector<Item>& items) {
    std::map<u64, std::string> out;
    for (const Item& i : items)
        if (!i.free && i.kind != FDISK_ITEM_MBR_EXTENDED) out[i.start] = ReadBytes(image, i.start, i.length);
    return out;
}

// Fills every used partition with its own pattern.
inline void FillPartitions(const std::string& image, const std::vector<Item>& items) {
    u32 seed = 1;
    for (const Item& i : items) {
        if (i.free || i.kind == FDISK_ITEM_MBR_EXTENDED) continue;
        std::string data = support::Pattern(i.length, seed++);
        support::PatchFile(image, i.start, data.data(), data.size());
    }
}

// Every partition of before that is still at its place holds the same bytes.
inline void ExpectUntouched(const std::string& image, const std::map<u64, std::string>& before, u64 except = ~0ull) {
    for (const auto& [start, data] : before) {
        if (start == except) continue;
        EXPECT_TRUE(ReadBytes(image, start, data.size()) == data) << "partition at " << start;
    }
}

inline void ExpectSfdiskClean(const std::string& image) {
    support::RunResult r = support::Run({"sfdisk", "-V", image});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

inline void ExpectSgdiskClean(const std::string& image) {
    support::RunResult r = support::Run({"sgdisk", "-v", image});
    EXPECT_NE(r.out.find("No problems found"), std::string::npos) << r.out << r.err;
}

inline Item Find(const std::vector<Item>& items, u64 start, bool free) {
    for (const Item& i : items)
        if (i.start == start && i.free == free) return i;
    ADD_FAILURE() << "no item at " << start;
    return {};
}

inline Item FirstGap(const std::vector<Item>& items, u32 kind) {
    for (const Item& i : items)
        if (i.free && i.kind == kind) return i;
    ADD_FAILURE() << "no gap of kind " << kind;
    return {};
}

// The tree of items as text, one line per item: depth, kind, extent, free or type.
inline std::string TreeText(const std::vector<Item>& items) {
    std::ostringstream out;
    for (const Item& i : items)
        out << i.depth << " kind " << i.kind << " [" << i.start << ", +" << i.length << ") "
            << (i.free ? std::string("free") : "type " + std::to_string(i.type)) << "\n";
    return out.str();
}

// The tree a fresh build of image makes.
inline std::string FreshTree(const std::string& image) {
    Library fresh({image});
    EXPECT_EQ(fresh.Create(), 0u);
    return TreeText(fresh.Partitions());
}

}  // namespace fdisktest
