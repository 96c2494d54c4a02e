// Journal test fixtures: the journal inode's layout read with debugfs, a block map over
// it, and the engine's replay of an image with the volume superblock's part of recovery
// (clear RECOVER, superblock checksum) done here the way the superblock object does it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "host/host.h"
#include "ledra2/extjournal.h"
#include "support/support.h"
#include "tarn/checksum.h"

namespace journaltest {

// Superblock fields the fixtures touch.
constexpr u32 kSbLogBlockSize = 0x18;
constexpr u32 kSbState = 0x3A;
constexpr u32 kSbIncompat = 0x60;
constexpr u32 kSbRoCompat = 0x64;
constexpr u32 kSbChecksum = 0x3FC;
constexpr u32 kIncompatRecover = 0x4;
constexpr u32 kRoCompatMetadataCsum = 0x400;

inline u32 Be32(const std::string& data, size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + offset);
    return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]);
}
inline void PutBe32(std::string& data, size_t offset, u32 value) {
    for (int i = 0; i < 4; ++i) data[offset + i] = static_cast<char>(value >> (24 - 8 * i));
}

// Image I/O without whole-image copies in memory (the sanitizers make those slow).
inline std::string ReadRange(const std::string& path, u64 offset, size_t length) {
    std::string data(length, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return data;
    ssize_t n = ::pread(fd, data.data(), length, static_cast<off_t>(offset));
    EXPECT_EQ(n, static_cast<ssize_t>(length)) << path;
    ::close(fd);
    return data;
}
inline void CopyImage(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}
// Compares two images piece by piece; the mask hides bytes of the volume superblock.
inline bool SameImage(const std::string& a, const std::string& b, std::string* report = nullptr,
                      const std::vector<std::pair<u32, u32>>& superMask = {}) {
    u64 size = std::filesystem::file_size(a);
    if (size != std::filesystem::file_size(b)) return false;
    constexpr size_t kPiece = 1 << 20;
    size_t differing = 0;
    for (u64 at = 0; at < size; at += kPiece) {
        size_t n = static_cast<size_t>(std::min<u64>(kPiece, size - at));
        std::string x = ReadRange(a, at, n);
        std::string y = ReadRange(b, at, n);
        if (at == 0) {
            for (auto [offset, length] : superMask) {
                std::fill_n(x.begin() + 1024 + offset, length, '\0');
                std::fill_n(y.begin() + 1024 + offset, length, '\0');
            }
        }
        if (x == y) continue;
        for (size_t k = 0; k < n; k += 1024) {
            if (x.compare(k, 1024, y, k, 1024) == 0) continue;
            if (report != nullptr && differing < 8)
                *report += " " + std::to_string((at + k) / 1024);
            ++differing;
        }
    }
    if (report != nullptr && differing != 0)
        *report = std::to_string(differing) + " KiB pieces differ, first at KiB" + *report;
    return differing == 0;
}

// The journal inode as debugfs reports it: its size and the volume block of each of its
// blocks in order.
struct JournalLayout {
    std::string super;  // the volume superblock, 1024 bytes
    u32 blockSize = 0;
    u64 journalSize = 0;
    std::vector<u64> blocks;
};

inline JournalLayout ReadJournalLayout(const std::string& image) {
    JournalLayout layout;
    layout.super = ReadRange(image, 1024, 1024);
    layout.blockSize = 1024u << TARN::LoadLe32(layout.super.data() + kSbLogBlockSize);
    std::string stat = support::Debugfs(image, "stat <8>");
    std::smatch size;
    if (std::regex_search(stat, size, std::regex("Size: (\\d+)")))
        layout.journalSize = std::stoull(size[1]);
    // "(0-11):594-605, (IND):606, (12-267):607-862" or "(0-1023):8322-9345"
    std::regex run("\\((\\d+)(?:-(\\d+))?\\):(\\d+)(?:-(\\d+))?");
    for (auto it = std::sregex_iterator(stat.begin(), stat.end(), run);
         it != std::sregex_iterator(); ++it) {
        u64 first = std::stoull((*it)[1]);
        u64 last = (*it)[2].matched ? std::stoull((*it)[2]) : first;
        u64 volume = std::stoull((*it)[3]);
        if (first != layout.blocks.size()) {
            ADD_FAILURE() << "journal blocks out of order in:\n" << stat;
            return layout;
        }
        for (u64 b = first; b <= last; ++b) layout.blocks.push_back(volume + (b - first));
    }
    EXPECT_EQ(layout.blocks.size(), layout.journalSize / layout.blockSize) << stat;
    return layout;
}

// The journal block map over debugfs's list, joining consecutive blocks into runs.
class VectorJournalMap final : public TARN::Ledra2::IJournalBlockMap {
public:
    explicit VectorJournalMap(std::vector<u64> blocks) : m_Blocks(std::move(blocks)) {}
    u32 MapJournalBlocks(u64 journalBlock, u32 count, u64* volumeBlock, u32* runLength) override {
        ++calls;
        if (journalBlock >= m_Blocks.size() || count == 0) return TARN_ERR_CORRUPT;
        u32 run = 1;
        while (run < count && journalBlock + run < m_Blocks.size() &&
               m_Blocks[journalBlock + run] == m_Blocks[journalBlock] + run)
            ++run;
        *volumeBlock = m_Blocks[journalBlock];
        *runLength = run;
        return TARN_OK;
    }
    std::vector<u64>& blocks() { return m_Blocks; }
    int calls = 0;

private:
    std::vector<u64> m_Blocks;
};

// What the engine's recovery did to an image.
struct EngineReplay {
    u32 openStatus = 0xFFFFFFFF;
    u32 openFlags = 0;
    u32 recoverStatus = 0xFFFFFFFF;  // not called: stays all ones
    u32 replayed = 0;
    u32 revoked = 0;
    u32 nextSequence = 0;
    bool failedCommit = false;
};

// Stores the volume superblock's checksum as the superblock object does.
inline void SealSuperBlock(std::string& super) {
    if (TARN::LoadLe32(super.data() + kSbRoCompat) & kRoCompatMetadataCsum)
        TARN::StoreLe32(super.data() + kSbChecksum, TARN::Crc32c(0xFFFFFFFF, super.data(), 1020));
}

// Opens the journal of image, replays it when it needs recovery, and then does the
// superblock's share: RECOVER cleared (after a replay, or when Open asks for it) and the
// journal superblock written when Open asks for it.
inline EngineReplay ReplayWithEngine(const std::string& image, host::CHost& host,
                                     VectorJournalMap* mapOverride = nullptr) {
    EngineReplay result;
    JournalLayout layout = ReadJournalLayout(image);
    VectorJournalMap ownMap(layout.blocks);
    VectorJournalMap* map = mapOverride != nullptr ? mapOverride : &ownMap;
    std::string error;
    host::CFileDevice* device = host::CFileDevice::Open(image, {}, &error);
    if (device == nullptr) {
        ADD_FAILURE() << image << ": " << error;
        return result;
    }
    std::string super = layout.super;
    TARN::Ledra2::CExtJournal::Volume volume;
    volume.device = device;
    volume.log = &host.log;
    volume.superBlock = reinterpret_cast<const u8*>(super.data());
    volume.blockSize = layout.blockSize;
    volume.journalSize = layout.journalSize;
    volume.map = map;
    auto* journal = new (&host.memory) TARN::Ledra2::CExtJournal(&host.memory);
    if (journal == nullptr) {
        ADD_FAILURE() << "no memory";
        device->Release();
        return result;
    }
    result.openStatus = journal->Open(volume, &result.openFlags);
    bool clearRecover = false;
    if (result.openStatus == TARN_ERR_NEED_RECOVERY) {
        result.recoverStatus = journal->Recover();
        clearRecover = result.recoverStatus == TARN_OK;
    } else if (result.openStatus == TARN_OK) {
        if (result.openFlags & TARN::Ledra2::JOURNAL_OPEN_WRITE_SUPERBLOCK) {
            EXPECT_EQ(journal->WriteSuperBlock(), TARN_OK);
        }
        clearRecover = (result.openFlags & TARN::Ledra2::JOURNAL_OPEN_CLEAR_RECOVER) != 0;
    }
    result.replayed = journal->GetReplayedBlocks();
    result.revoked = journal->GetRevokedBlocks();
    result.nextSequence = journal->GetNextSequence();
    result.failedCommit = journal->HasFailedCommit();
    delete journal;
    if (clearRecover) {
        // The superblock object re-reads the superblock after a replay (the log may have
        // held it), then clears RECOVER and writes it back with its checksum.
        std::string now(1024, '\0');
        u64 offset = 1024;
        EXPECT_EQ(device->Read(&offset, now.data(), 1024, 0), TARN_OK);
        TARN::StoreLe32(now.data() + kSbIncompat,
                        TARN::LoadLe32(now.data() + kSbIncompat) & ~kIncompatRecover);
        // A committed transaction that failed its checksums: the volume needs a check.
        if (result.failedCommit)
            TARN::StoreLe16(now.data() + kSbState, TARN::LoadLe16(now.data() + kSbState) | 0x2);
        SealSuperBlock(now);
        EXPECT_EQ(device->Write(&offset, now.data(), 1024, 0), TARN_OK);
    }
    device->Release();
    return result;
}

// Byte offset of journal block j in the image.
inline u64 JournalOffset(const JournalLayout& layout, u64 j) {
    return layout.blocks.at(j) * layout.blockSize;
}

// The journal superblock of an image, and writing it back (with its checksum when the
// journal has checksums v2/v3).
inline std::string ReadJournalSuper(const std::string& image, const JournalLayout& layout) {
    return ReadRange(image, JournalOffset(layout, 0), 1024);
}
inline void WriteJournalSuper(const std::string& image, const JournalLayout& layout,
                              std::string jsb, bool reseal = true) {
    if (reseal && (Be32(jsb, 0x28) & 0x18)) {
        PutBe32(jsb, 0xFC, 0);
        PutBe32(jsb, 0xFC, TARN::Crc32c(0xFFFFFFFF, jsb.data(), 1024));
    }
    support::PatchFile(image, JournalOffset(layout, 0), jsb.data(), jsb.size());
}

// e2fsck's journal replay of a copy, as the oracle.
inline void ReplayWithE2fsck(const std::string& image) {
    support::RunResult r = support::Run({"e2fsck", "-y", "-E", "journal_only", image},
                                        {"E2FSPROGS_FAKE_TIME=1700000000"});
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1)
        << "e2fsck journal replay failed (" << r.exitCode << "):\n"
        << r.out << r.err;
}

// Compares the engine's image with e2fsck's, ignoring the superblock fields that e2fsck
// sets and the engine leaves to the superblock object (write time, lifetime writes,
// checksum).
inline void ExpectSameImage(const std::string& engine, const std::string& oracle) {
    std::string report;
    if (!SameImage(engine, oracle, &report, {{0x30, 4}, {0x178, 8}, {0x3FC, 4}}))
        ADD_FAILURE() << "not as e2fsck replays it: " << report;
}

// Files the kernel writes in MakeMountedCopy: dir/f0 (deleted again), dir/f1, ...
inline const std::vector<size_t>& KernelFileSizes() {
    static const std::vector<size_t> sizes = {100, 20000, 70000, 300000};
    return sizes;
}
inline std::string KernelFileContent(size_t index, size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + index * 17 + i / 4093) & 0xFF);
    return data;
}

// A journal exactly as Linux leaves it: a fresh volume mounted through a loop device
// (no periodic commit), files written and one deleted, sync, and a copy of the image
// taken while it is still mounted. Needs root.
inline void MakeMountedCopy(const support::TempDir& dir, const std::vector<std::string>& mkfs,
                            const std::string& copy) {
    std::string image = dir.File("mounted.img");
    std::string mount = dir.File("mnt");
    std::filesystem::create_directory(mount);
    support::MustRun({"truncate", "-s", "32M", image});
    support::Mke2fs(image, mkfs);
    support::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    support::KernelMount mounted(loop.path(), mount, "commit=600");
    ASSERT_TRUE(mounted.ok());
    std::filesystem::create_directory(mount + "/dir");
    const std::vector<size_t>& sizes = KernelFileSizes();
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::ofstream out(mount + "/dir/f" + std::to_string(i), std::ios::binary);
        std::string data = KernelFileContent(i, sizes[i]);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    std::filesystem::remove(mount + "/dir/f0");
    support::MustRun({"sync", "-f", mount + "/dir"});
    CopyImage(image, copy);
    mounted.Unmount();
    std::string super = ReadRange(copy, 1024, 1024);
    ASSERT_TRUE(TARN::LoadLe32(super.data() + kSbIncompat) & kIncompatRecover)
        << "the copy taken while mounted needs no recovery";
}

// The kernel's files read back from an image with debugfs.
inline void ExpectKernelFiles(const support::TempDir& dir, const std::string& image) {
    const std::vector<size_t>& sizes = KernelFileSizes();
    for (size_t i = 1; i < sizes.size(); ++i) {
        std::string out = dir.File("out" + std::to_string(i));
        support::Debugfs(image, "dump /dir/f" + std::to_string(i) + " " + out);
        EXPECT_TRUE(support::ReadFile(out) == KernelFileContent(i, sizes[i])) << "f" << i;
    }
    EXPECT_EQ(support::Debugfs(image, "ls /dir").find("f0"), std::string::npos);
}

}  // namespace journaltest
