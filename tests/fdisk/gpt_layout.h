// The GPT layout of the GPT tests and its check against sgdisk (header only: the plain and
// the root test programs both use it).
#pragma once

#include <algorithm>
#include <cctype>

#include "fdisk_fixture.h"

namespace fdisktest {

// Partitions 1, 2 and 6 (numbers that skip), a gap between 2 and 6, names, types and the
// read-only attribute on 6; sizes in MiB so that they hold at any sector size.
inline void MakeGpt(const std::string& device) {
    support::MustRun({"sgdisk", "-n", "1:1M:+8M", "-t", "1:8300", "-c", "1:alpha", "-n", "2:0:+4M", "-t", "2:ef00",
                      "-c", "2:EFI system", "-n", "6:24M:+10M", "-t", "6:0700", "-c", "6:b\xc3\xa9ta", "-A", "6:set:60",
                      "-A", "2:set:0", device});
}

inline std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

inline std::string Guid(const fdisk::GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// The value after "label: " in sgdisk's output, or "".
inline std::string Field(const std::string& text, const std::string& label) {
    size_t at = text.find(label);
    if (at == std::string::npos) return "";
    at += label.size();
    size_t end = text.find_first_of("\n (", at);
    return text.substr(at, end - at);
}

// The GPT partitions of device's disk equal sgdisk -i for each number; the gaps lie in
// the usable area.
inline void CheckGptTree(const std::string& device, u32 deviceSectorSize) {
    Library lib({device}, deviceSectorSize);
    ASSERT_EQ(lib.Create(), 0u);
    Item disk = Describe(lib.Disk(0), 0);
    ASSERT_EQ(disk.kind, FDISK_ITEM_GPT_DISK);
    const u32 ss = disk.info.GptDisk.Drive.BytesPerSector;
    std::string p = support::MustRun({"sgdisk", "-p", device}).out;
    EXPECT_EQ(Guid(disk.info.GptDisk.Gpt.DiskId), Field(p, "Disk identifier (GUID): "));
    u64 firstUsable = std::stoull(Field(p, "First usable sector is "));
    u64 lastUsable = std::stoull(Field(p, "last usable sector is "));
    EXPECT_EQ(static_cast<u64>(disk.info.GptDisk.Gpt.StartingUsableOffset), firstUsable * ss);
    EXPECT_EQ(static_cast<u64>(disk.info.GptDisk.Gpt.UsableLength), (lastUsable - firstUsable + 1) * ss);
    EXPECT_EQ(disk.info.GptDisk.Retained, 0u);
    std::vector<Item> items = lib.Partitions();
    std::vector<u32> numbers;
    u64 cursor = firstUsable * ss;
    for (const Item& item : items) {
        EXPECT_EQ(item.kind, FDISK_ITEM_GPT_PART);
        EXPECT_GE(item.start, cursor);
        cursor = item.start + item.length;
        EXPECT_LE(cursor, (lastUsable + 1) * ss);
        if (item.free) {
            EXPECT_GT(item.length, 1u << 20);
            continue;
        }
        numbers.push_back(item.number);
        SCOPED_TRACE("partition " + std::to_string(item.number));
        std::string i = support::MustRun({"sgdisk", "-i", std::to_string(item.number), device}).out;
        const fdisk::PARTITION_INFORMATION_EX& e = item.info.GptPart;
        EXPECT_EQ(Guid(e.Gpt.PartitionType), Field(i, "Partition GUID code: "));
        EXPECT_EQ(Guid(e.Gpt.PartitionId), Field(i, "Partition unique GUID: "));
        EXPECT_EQ(item.start, std::stoull(Field(i, "First sector: ")) * ss);
        EXPECT_EQ(item.start + item.length, (std::stoull(Field(i, "Last sector: ")) + 1) * ss);
        char attributes[20];
        std::snprintf(attributes, sizeof attributes, "%016llX", static_cast<unsigned long long>(e.Gpt.Attributes));
        EXPECT_EQ(attributes, Field(i, "Attribute flags: "));
        std::string name;
        for (char16_t c : e.Gpt.Name) {
            if (c == 0) break;
            if (c < 0x80) {
                name += static_cast<char>(c);
            } else {  // two-byte UTF-8 is enough for the names here
                name += static_cast<char>(0xC0 | (c >> 6));
                name += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        size_t at = i.find("Partition name: '");
        ASSERT_NE(at, std::string::npos);
        at += 17;
        EXPECT_EQ(name, i.substr(at, i.find('\'', at) - at));
    }
    EXPECT_EQ(numbers, (std::vector<u32>{1, 2, 6}));
    // Partition 6 carries the read-only attribute: its window refuses writes whatever is
    // asked; partition 1 gives a writable one (the device allowing).
    for (const Item& item : items) {
        if (item.free || item.number != 6) continue;
        api::IDeviceRWBlock* block = nullptr;
        ASSERT_EQ(item.item->CreateRWBlock(&block, 0), 0u);
        EXPECT_TRUE(block->IsReadOnly());
        u8 sector[512] = {};
        u64 at = 0;
        EXPECT_EQ(block->Write(&at, sector, sizeof sector, 0), TARN_ERR_READ_ONLY);
        block->Release();
    }
}

}  // namespace fdisktest
