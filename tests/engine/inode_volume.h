// The inode and attribute tests' view of a volume: the superblock object over an image
// and its inodes by path (the number from debugfs).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "extvolume.h"
#include "inode_support.h"
#include "ledra2/extinode.h"

namespace inodetest {

// A writable volume is flushed with its device and closed when it goes, after the inode
// references of its scope (declared after it) are gone: the image is then complete.
struct InodeVolume : enginetest::ExtVolume {
    std::string image;
    bool writable;

    explicit InodeVolume(const std::string& path, bool readOnly = false)
        : image(path), writable(!readOnly) {
        EXPECT_EQ(Open(path, readOnly), TARN_OK);
    }
    ~InodeVolume() {
        if (writable && sb != nullptr) {
            EXPECT_EQ(Flush(), TARN_OK);
        }
        Close();
    }

    // The inode with one reference (released by the caller), or null.
    TARN::Ledra2::CLedraInode* Get(u64 ino, u32* statusOut = nullptr) {
        TARN::CUnixInode* inode = nullptr;
        u32 result = sb->GetInode(ino, &inode, false);
        if (statusOut != nullptr) *statusOut = result;
        return result == TARN_OK ? static_cast<TARN::Ledra2::CLedraInode*>(inode) : nullptr;
    }
    TARN::Ledra2::CLedraInode* Get(const std::string& path) {
        u64 ino = ViewInodes(image, {path})[path].ino;
        auto* inode = Get(ino);
        EXPECT_NE(inode, nullptr) << path;
        return inode;
    }
};

// Releases an inode reference at scope end.
struct InodeRef {
    TARN::Ledra2::CLedraInode* inode;
    explicit InodeRef(TARN::Ledra2::CLedraInode* i) : inode(i) {}
    ~InodeRef() {
        if (inode != nullptr) inode->Release();
    }
    InodeRef(const InodeRef&) = delete;
    InodeRef& operator=(const InodeRef&) = delete;
    TARN::Ledra2::CLedraInode* operator->() const { return inode; }
    explicit operator bool() const { return inode != nullptr; }
};

}  // namespace inodetest
