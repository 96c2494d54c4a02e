// Test helpers for the ext superblock layer: a superblock object over an image file, and
// the group lines of dumpe2fs as records.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "ledra2/extsuper.h"
#include "support/support.h"

namespace enginetest {

// One superblock object on one image, the way the volume object drives it.
struct ExtVolume {
    host::CHost host;
    host::CFileDevice* device = nullptr;
    TARN::Ledra2::CExtSuperBlock* sb = nullptr;
    u32 outFlags = 0;
    // Holds the result of the latest Open, so a test can check it later; it reads as not mounted
    // until the first Open.
    u32 status = TARN_ERR_NOT_MOUNTED;

    ExtVolume() { host.log.SetMask(TARN_LOG_ERROR | TARN_LOG_DUMP); }
    ~ExtVolume() {
        // Close has to run before the count below, because the superblock object itself comes from
        // host.memory and would show up as a leak. It also has to run while host, whose services
        // the superblock points to, still exists.
        Close();
        EXPECT_EQ(host.memory.Outstanding(), 0u);
    }

    // An earlier volume is closed first, so one fixture can open several images in turn. Close
    // makes no Flush call, so a test that needs its changes on disk calls Flush itself.
    u32 Open(const std::string& image, bool readOnly = false, bool replayAllowed = true) {
        Close();
        std::string error;
        host::CFileDevice::Options options;
        options.readOnly = readOnly;
        device = host::CFileDevice::Open(image, options, &error);
        EXPECT_NE(device, nullptr) << error;
        if (device == nullptr) return status = TARN_ERR_BAD_PARAMS;
        sb = new (&host.memory, TARN_ALLOC_ZERO) TARN::Ledra2::CExtSuperBlock(&host.memory, &host.log);
        EXPECT_NE(sb, nullptr);
        outFlags = 0;
        // The clock is fixed before Init gets it, so times taken from it are the same on every
        // run.
        host.time.SetFixed(1700000100);
        // When Init fails, sb and device stay set until the next Close.
        status = sb->Init(device, &host.strings, &host.time, &outFlags, replayAllowed, 0, 0);
        return status;
    }
    // Flush, then the device's flush, as the volume object does.
    u32 Flush() {
        // Needs an earlier Open that set both pointers. The device is flushed only after the
        // superblock succeeds, and the first error is returned.
        u32 result = sb->Flush();
        if (result == TARN_OK) result = device->Flush(0);
        return result;
    }
    void Close() {
        // The superblock goes before the device it was given. Both pointers are then nulled, so a
        // second Close does nothing.
        delete sb;
        sb = nullptr;
        if (device != nullptr) device->Release();
        device = nullptr;
    }
};

// A group of dumpe2fs's listing.
struct DumpGroup {
    u32 number = 0;
    // Checksums stay 0 when the listing prints none, which looks the same as a printed zero.
    u32 csum = 0;
    std::string flags;
    u64 blockBitmap = 0;
    u32 blockBitmapCsum = 0;
    u32 inodeBitmapCsum = 0;
    u32 freeBlocks = 0;
    u32 freeInodes = 0;
    u32 directories = 0;
    u32 unusedInodes = 0;
};

inline std::vector<DumpGroup> DumpGroups(const std::string& image) {
    std::string out = support::MustRun({"dumpe2fs", image}).out;
    std::vector<DumpGroup> groups;
    std::istringstream lines(out);
    std::string line;
    // Checksum and flags are both optional: "Group 3: (Blocks 24577-32768) csum 0x1a2b
    // [INODE_UNINIT]" gives 3, 0x1a2b and INODE_UNINIT.
    const std::regex head(R"(^Group (\d+): \(Blocks [^)]*\)(?: csum 0x([0-9a-f]+))?(?: \[([^\]]*)\])?)");
    // The [^,]* skips a relative position such as " (+258)" to reach the checksum after the comma.
    const std::regex blockBitmap(R"(Block bitmap at (\d+)[^,]*(?:, csum 0x([0-9a-f]+))?)");
    const std::regex inodeBitmap(R"(Inode bitmap at (\d+)[^,]*(?:, csum 0x([0-9a-f]+))?)");
    const std::regex counts(R"((\d+) free blocks?, (\d+) free inodes?, (\d+) director(?:y|ies)(?:, (\d+) unused inodes?)?)");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, head)) {
            DumpGroup g;
            g.number = static_cast<u32>(std::stoul(m[1]));
            if (m[2].matched) g.csum = static_cast<u32>(std::stoul(m[2], nullptr, 16));
            if (m[3].matched) g.flags = m[3];
            groups.push_back(g);
        } else if (groups.empty()) {
            // Lines ahead of the first group header describe the whole file system and have no
            // record to go into.
            continue;
        } else if (std::regex_search(line, m, blockBitmap)) {
            groups.back().blockBitmap = std::stoull(m[1]);
            if (m[2].matched) groups.back().blockBitmapCsum = static_cast<u32>(std::stoul(m[2], nullptr, 16));
        } else if (std::regex_search(line, m, inodeBitmap)) {
            if (m[2].matched) groups.back().inodeBitmapCsum = static_cast<u32>(std::stoul(m[2], nullptr, 16));
        } else if (std::regex_search(line, m, counts)) {
            groups.back().freeBlocks = static_cast<u32>(std::stoul(m[1]));
            groups.back().freeInodes = static_cast<u32>(std::stoul(m[2]));
            groups.back().directories = static_cast<u32>(std::stoul(m[3]));
            if (m[4].matched) groups.back().unusedInodes = static_cast<u32>(std::stoul(m[4]));
        }
    }
    return groups;
}

inline u64 DumpNumber(const std::string& image, const std::string& field) {
    std::string value = support::DumpeField(image, field);
    // An absent field gives all ones, so it can't pass for a real zero.
    return value.empty() ? ~0ull : std::stoull(value);
}

// A fresh image of size bytes made by mke2fs with the given options.
inline void MakeExt(const std::string& image, u64 size, const std::vector<std::string>& options) {
    // The image gets its size here, as none is passed to Mke2fs.
    support::MakeImage(image, size);
    support::Mke2fs(image, options);
}

}  // namespace enginetest
