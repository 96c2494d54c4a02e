// Test helpers for the older driver's ext2fs library: a library handle over an image file
// through the engine's block device, and the mke2fs option sets the library opens.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ext2fs/ext2fs.h"
#include "extvolume.h"
#include "host/host.h"
#include "support/support.h"

namespace enginetest {

// Feature sets without 64-bit descriptors or metadata checksums.
inline std::vector<std::string> Ext2Options(const std::string& blockSize = "1024") {
    return {"-t", "ext2", "-b", blockSize};
}
inline std::vector<std::string> Ext4LibOptions(const std::string& blockSize = "1024") {
    return {"-t", "ext4", "-b", blockSize, "-O", "^64bit,^metadata_csum,uninit_bg"};
}

inline std::string RwBlockOption(api::IDeviceRWBlock* device) {
    char text[64];
    std::snprintf(text, sizeof(text), "rw_block=0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(device)));
    return text;
}

struct Ext2Volume {
    host::CHost host;
    host::CFileDevice* device = nullptr;
    ext2_filsys fs = nullptr;

    Ext2Volume() { host.log.SetMask(TARN_LOG_ERROR); }
    ~Ext2Volume() { Free(); }

    errcode_t Open(const std::string& image, u32 sectorSize = 0) {
        Free();
        std::string error;
        host::CFileDevice::Options options;
        options.sectorSize = sectorSize;
        device = host::CFileDevice::Open(image, options, &error);
        EXPECT_NE(device, nullptr) << error;
        if (device == nullptr) return EXT2_ET_INVALID_ARGUMENT;
        errcode_t rc = ext2fs_open2(RwBlockOption(device).c_str(), &fs, &host.log);
        if (rc == 0) fs->now = 1700000200;
        return rc;
    }
    // Close through the library (flushing when dirty); the device is given up.
    errcode_t Close() {
        errcode_t rc = 0;
        if (fs != nullptr) {
            rc = ext2fs_close(fs);
            if (rc == 0) fs = nullptr;
        }
        Free();
        return rc;
    }
    void Free() {
        if (fs != nullptr) ext2fs_free(fs);
        fs = nullptr;
        if (device != nullptr) device->Release();
        device = nullptr;
    }
};

}  // namespace enginetest
