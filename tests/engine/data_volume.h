// Helpers of the data-path tests (block maps, extent trees, inline data): an image opened
// by the engine's superblock object, the inode objects of its files, reads and writes
// through ReadWrite, and what debugfs says of a file.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "host/host.h"
#include "ledra2/extinode.h"
#include "extvolume.h"
#include "ledra2/extsuper.h"
#include "support/support.h"

namespace datatest {

using TARN::Ledra2::CExtSuperBlock;
using TARN::Ledra2::CLedraInode;

// Bytes of a fixed pseudo-random pattern.
inline std::string Pattern(size_t size, u32 seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// A file of size bytes that holds pieces at their offsets and zeros (holes) elsewhere.
struct Sparse {
    using Piece = std::pair<u64, std::string>;
    u64 size;
    std::vector<Piece> pieces;

    std::string Bytes() const { return Window(0, size); }
    // The bytes of [at, at + length).
    std::string Window(u64 at, u64 length) const {
        std::string bytes(length, '\0');
        for (const auto& [start, piece] : pieces) {
            u64 from = std::max(start, at);
            u64 to = std::min(start + piece.size(), at + length);
            if (from < to) bytes.replace(from - at, to - from, piece.substr(from - start, to - from));
        }
        return bytes;
    }
    // The same file cut (or grown with zeros) to a new size.
    Sparse Resized(u64 newSize) const {
        Sparse cut{newSize, {}};
        for (const auto& [at, piece] : pieces) {
            if (at < newSize) cut.pieces.push_back({at, piece.substr(0, newSize - at)});
        }
        return cut;
    }
    // Writes it as a sparse local file.
    void Write(const std::string& path) const {
        support::WriteFile(path, "");
        support::MustRun({"truncate", "-s", std::to_string(size), path});
        for (const auto& [at, piece] : pieces) support::PatchFile(path, at, piece.data(), piece.size());
    }
};

// A fresh image: mke2fs with the arguments, then a debugfs -w script (may be empty).
inline std::string MakeFs(const support::TempDir& dir, const std::vector<std::string>& mkfs,
                          u64 bytes, const std::string& script = "") {
    std::string image = dir.File("fs.img");
    support::MakeImage(image, bytes);
    support::Mke2fs(image, mkfs);
    if (!script.empty()) support::DebugfsWrite(image, script);
    return image;
}

// A debugfs script that leaves the free space of a small volume in one-block pieces:
// count one-block files, every other one removed again.
inline std::string FragmentScript(const std::string& oneBlockFile, u32 count) {
    std::string script;
    for (u32 i = 0; i < count; ++i) script += "write " + oneBlockFile + " frag" + std::to_string(i) + "\n";
    for (u32 i = 0; i < count; i += 2) script += "rm frag" + std::to_string(i) + "\n";
    return script;
}

// The inode number of a path, from debugfs.
inline u64 InodeOf(const std::string& image, const std::string& path) {
    std::string out = support::Debugfs(image, "stat " + path);
    std::smatch m;
    static const std::regex kInode("Inode: (\\d+)");
    if (!std::regex_search(out, m, kInode)) {
        ADD_FAILURE() << "no inode for " << path << ":\n" << out;
        return 0;
    }
    return std::stoull(m[1]);
}

// Byte offset of a path's inode record in the image, from debugfs imap.
inline u64 InodeRecordOffset(const std::string& image, const std::string& path, u32 blockSize) {
    std::string out = support::Debugfs(image, "imap " + path);
    std::smatch m;
    static const std::regex kPlace("located at block (\\d+), offset (0x[0-9a-f]+)");
    if (!std::regex_search(out, m, kPlace)) {
        ADD_FAILURE() << "no location for " << path << ":\n" << out;
        return 0;
    }
    return std::stoull(m[1]) * blockSize + std::stoull(m[2], nullptr, 16);
}

// A file's bytes as debugfs dumps them.
inline std::string DumpOf(const std::string& image, const std::string& path) {
    support::TempDir scratch;
    std::string out = scratch.File("dump");
    support::MustRun({"debugfs", "-R", "dump " + path + " " + out, image});
    return support::ReadFile(out);
}

// A field of debugfs stat ("Blockcount", "Size", "Flags").
inline std::string StatField(const std::string& image, const std::string& path,
                             const std::string& field) {
    std::string out = support::Debugfs(image, "stat " + path);
    std::smatch m;
    std::regex pattern(field + ":\\s+(\\S+)");
    if (!std::regex_search(out, m, pattern)) return "";
    return m[1];
}

// An image opened by the engine's superblock object, with the inode objects of its files.
class Volume : public enginetest::ExtVolume {
public:
    explicit Volume(const std::string& image, bool writable = true) {
        u32 result = Open(image, !writable);
        if (result != TARN_OK) {
            ADD_FAILURE() << "Init of " << image << ": " << std::hex << result;
            ExtVolume::Close();
        }
    }
    ~Volume() { (void)Close(); }
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    bool ok() const { return sb != nullptr; }

    // The inode object of a number, held until Close.
    CLedraInode* Inode(u64 ino) {
        TARN::CUnixInode* inode = nullptr;
        u32 result = sb->GetInode(ino, &inode, false);
        if (result != TARN_OK) {
            ADD_FAILURE() << "GetInode " << ino << ": " << std::hex << result;
            return nullptr;
        }
        m_Held.push_back(inode);
        return static_cast<CLedraInode*>(inode);
    }

    // Releases the inodes, flushes (volume and device) and tears the volume down; the
    // flush's status. No memory may stay out.
    u32 Close() {
        for (TARN::CUnixInode* inode : m_Held) inode->Release();
        m_Held.clear();
        u32 result = TARN_OK;
        if (sb != nullptr && !device->IsReadOnly()) result = Flush();
        if (sb != nullptr) {
            ExtVolume::Close();
            EXPECT_EQ(host.memory.Outstanding(), 0u);
        }
        return result;
    }

private:
    std::vector<TARN::CUnixInode*> m_Held;
};

// Reads size bytes from offset in chunks of chunk bytes.
inline std::string ReadBytes(CLedraInode* inode, u64 offset, size_t size, size_t chunk = 0,
                             u32* status = nullptr) {
    if (chunk == 0) chunk = size == 0 ? 1 : size;
    std::string out(size, '\0');
    size_t at = 0;
    u32 result = TARN_OK;
    while (at < size && result == TARN_OK) {
        u32 n = static_cast<u32>(std::min(chunk, size - at));
        u32 done = 0;
        result = inode->ReadWrite(offset + at, &done, out.data() + at, n, false, false);
        if (result == TARN_OK && done != n) {
            ADD_FAILURE() << "short read at " << offset + at << ": " << done << " of " << n;
            break;
        }
        at += n;
    }
    if (status != nullptr) *status = result;
    return out;
}

// Writes at their offsets, in order, and the file they make from an empty one.
struct Writes {
    std::vector<std::pair<u64, std::string>> pieces;

    std::string Apply(std::string bytes) const {
        for (const auto& [at, piece] : pieces) {
            if (bytes.size() < at + piece.size()) bytes.resize(at + piece.size(), '\0');
            bytes.replace(at, piece.size(), piece);
        }
        return bytes;
    }
};

inline u32 WriteBytes(CLedraInode* inode, u64 offset, const std::string& bytes) {
    u32 done = 0;
    u32 status = inode->ReadWrite(offset, &done, const_cast<char*>(bytes.data()),
                                  static_cast<u32>(bytes.size()), true, false);
    if (status == TARN_OK) {
        EXPECT_EQ(done, bytes.size());
    }
    return status;
}

// After the volume is closed: e2fsck finds it clean and debugfs dumps the expected bytes.
inline void ExpectOnDisk(const std::string& image, const std::string& path,
                         const std::string& expected, const std::string& what) {
    support::ExpectFsckClean(image);
    std::string dumped = DumpOf(image, path);
    EXPECT_EQ(dumped.size(), expected.size()) << what;
    EXPECT_TRUE(dumped == expected) << what << ": dumped bytes differ";
}

// The engine reads the file's bytes as expected: whole, in odd chunks, and at odd
// offsets; a read past the end of the mapping gives zeros.
inline void ExpectReadsMatch(CLedraInode* inode, const std::string& expected,
                             const std::string& what) {
    ASSERT_NE(inode, nullptr) << what;
    EXPECT_EQ(inode->GetSize(), expected.size()) << what;
    u32 status = TARN_OK;
    EXPECT_TRUE(ReadBytes(inode, 0, expected.size(), 0, &status) == expected) << what << " whole";
    EXPECT_EQ(status, TARN_OK) << what;
    EXPECT_TRUE(ReadBytes(inode, 0, expected.size(), 4093, &status) == expected) << what << " chunks";
    EXPECT_EQ(status, TARN_OK) << what;
    for (u64 at : {u64{1}, u64{1023}, u64{4095}, u64{4097}, expected.size() / 3, expected.size() / 2}) {
        if (at >= expected.size()) continue;
        size_t n = std::min<size_t>(expected.size() - at, 70000);
        EXPECT_TRUE(ReadBytes(inode, at, n) == expected.substr(at, n)) << what << " at " << at;
    }
}

// Mounts the image with the kernel's ext4 driver, runs a shell script inside the mount
// folder (cwd), unmounts; returns the script's output.
inline std::string KernelRun(const std::string& image, const std::string& script) {
    support::TempDir mountPoint;
    support::LoopDevice loop(image);
    if (!loop.ok()) return "";
    support::KernelMount mount(loop.path(), mountPoint.path(), "", "ext4");
    if (!mount.ok()) return "";
    support::RunResult r = support::Run({"bash", "-ec", "cd " + mountPoint.path() + "\n" + script});
    EXPECT_EQ(r.exitCode, 0) << script << "\n" << r.err;
    mount.Unmount();
    return r.out;
}

// A file's bytes as the kernel reads them.
inline std::string KernelRead(const std::string& image, const std::string& path) {
    support::TempDir out;
    KernelRun(image, "cp " + path.substr(1) + " " + out.File("copy"));
    return support::ReadFile(out.File("copy"));
}

// As ExpectReadsMatch for a sparse file; a large one is checked around its pieces and
// in a few places of its holes instead of whole.
inline void ExpectSparseReads(CLedraInode* inode, const Sparse& file, const std::string& what) {
    if (file.size <= (16u << 20)) {
        ExpectReadsMatch(inode, file.Bytes(), what);
        return;
    }
    ASSERT_NE(inode, nullptr) << what;
    EXPECT_EQ(inode->GetSize(), file.size) << what;
    std::vector<std::pair<u64, u64>> windows;
    for (const auto& [at, piece] : file.pieces) {
        u64 from = at > 70000 ? at - 70000 : 0;
        windows.push_back({from, std::min<u64>(file.size - from, piece.size() + 140000)});
    }
    for (u64 k = 1; k <= 3; ++k) windows.push_back({file.size / 4 * k, 1 << 20});
    for (const auto& [at, length] : windows) {
        u32 status = TARN_OK;
        EXPECT_TRUE(ReadBytes(inode, at, length, 0, &status) == file.Window(at, length))
            << what << " at " << at;
        EXPECT_EQ(status, TARN_OK) << what;
    }
}

}  // namespace datatest
