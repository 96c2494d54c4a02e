// Journal checks: a good debugfs-made log with one field patched at a time. Bad journal
// superblocks are refused at Open with the exact status and nothing written; bad logs end
// the walk or give TARN_ERR_CORRUPT, never a hang; failed checksums end the log before
// their transaction (as e2fsck does where it has an answer); a log that wraps around the
// end of the journal replays as e2fsck replays it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "journal_fixture.h"

namespace {

using journaltest::Be32;
using journaltest::JournalLayout;
using journaltest::PutBe32;

constexpr u32 kJsbBlockType = 0x04;
constexpr u32 kJsbBlockSize = 0x0C;
constexpr u32 kJsbMaxLen = 0x10;
constexpr u32 kJsbFirst = 0x14;
constexpr u32 kJsbSequence = 0x18;
constexpr u32 kJsbStart = 0x1C;
constexpr u32 kJsbCompat = 0x24;
constexpr u32 kJsbIncompat = 0x28;
constexpr u32 kJsbUuid = 0x30;
constexpr u32 kJsbChecksumType = 0x50;
constexpr u32 kJsbChecksum = 0xFC;

// A 1 KiB-block ext4 volume with a journal of three transactions: 1 = blocks A, A+1;
// 2 = A+2, A+3; 3 = A+4, not committed unless `commitLast`.
class JournalChecks : public ::testing::Test {
protected:
    void SetUp() override {
        LEDRA_REQUIRE_TOOL("mke2fs");
        LEDRA_REQUIRE_TOOL("debugfs");
        LEDRA_REQUIRE_TOOL("e2fsck");
    }

    void Make(const std::string& journalOpen, bool revoke = false, bool commitLast = false,
              std::vector<std::string> mkfs = {"-t", "ext4", "-b", "1024"}) {
        image = dir.File("fs.img");
        support::MustRun({"truncate", "-s", "8M", image});
        support::Mke2fs(image, mkfs);
        std::string data(3 * 1024, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 1024);
        support::WriteFile(dir.File("data"), data);
        auto blk = [&](u64 k) { return std::to_string(kFirst + k); };
        std::string d = " " + dir.File("data") + "\n";
        std::string script = journalOpen + "\n" + "jw -b " + blk(0) + "," + blk(1) + d + "jw -b " +
                             blk(2) + "," + blk(3) + (revoke ? " -r " + blk(0) : "") + d +
                             // debugfs writes the next transaction over the commit block of
                             // one with revoke records unless the journal is closed between
                             (revoke ? "jc\n" + journalOpen + "\n" : "") + "jw -b " + blk(4) +
                             (commitLast ? "" : " -c") + d + "jc\n";
        support::DebugfsWrite(image, script);
        layout = journaltest::ReadJournalLayout(image);
        ASSERT_EQ(layout.blockSize, 1024u);
        original = dir.File("original.img");
        journaltest::CopyImage(image, original);
    }

    // Patches journal block j at offset within it.
    void PatchJournal(u64 j, u32 offset, u32 value) {
        std::string bytes(4, '\0');
        PutBe32(bytes, 0, value);
        support::PatchFile(image, journaltest::JournalOffset(layout, j) + offset, bytes.data(), 4);
    }
    void PatchSuper(const std::function<void(std::string&)>& edit, bool reseal = true) {
        std::string jsb = journaltest::ReadJournalSuper(image, layout);
        edit(jsb);
        journaltest::WriteJournalSuper(image, layout, jsb, reseal);
    }
    std::string Oracle() {
        std::string oracle = dir.File("oracle.img");
        journaltest::CopyImage(image, oracle);
        journaltest::ReplayWithE2fsck(oracle);
        return oracle;
    }
    bool Replayed(u64 k) {
        u64 at = (kFirst + k) * 1024;
        return journaltest::ReadRange(image, at, 1024) !=
               journaltest::ReadRange(original, at, 1024);
    }

    static constexpr u64 kFirst = 7000;
    host::CHost host;
    support::TempDir dir;
    std::string image;
    std::string original;  // the image as debugfs left it
    JournalLayout layout;
};

struct SuperPatch {
    const char* name;
    std::function<void(std::string&)> edit;
    u32 status;
};

// Each bad journal superblock is refused at Open, and nothing is written.
TEST_F(JournalChecks, BadJournalSuperBlockIsRefusedAtOpen) {
    const SuperPatch patches[] = {
        {"magic", [](std::string& j) { PutBe32(j, 0, 0x12345678); }, TARN_ERR_CORRUPT},
        {"block type", [](std::string& j) { PutBe32(j, kJsbBlockType, 5); }, TARN_ERR_CORRUPT},
        {"block size", [](std::string& j) { PutBe32(j, kJsbBlockSize, 4096); }, TARN_ERR_CORRUPT},
        {"zapped uuid", [](std::string& j) { std::fill_n(j.begin() + kJsbUuid, 16, '\0'); },
         TARN_ERR_CORRUPT},
        {"s_start at s_maxlen", [](std::string& j) { PutBe32(j, kJsbStart, Be32(j, kJsbMaxLen)); },
         TARN_ERR_CORRUPT},
        {"s_start all ones", [](std::string& j) { PutBe32(j, kJsbStart, 0xFFFFFFFF); },
         TARN_ERR_CORRUPT},
        {"s_first 0", [](std::string& j) { PutBe32(j, kJsbFirst, 0); }, TARN_ERR_CORRUPT},
        {"s_first at s_maxlen", [](std::string& j) { PutBe32(j, kJsbFirst, Be32(j, kJsbMaxLen)); },
         TARN_ERR_CORRUPT},
        {"s_maxlen past the inode",
         [](std::string& j) { PutBe32(j, kJsbMaxLen, Be32(j, kJsbMaxLen) + 1); }, TARN_ERR_CORRUPT},
        {"s_maxlen all ones", [](std::string& j) { PutBe32(j, kJsbMaxLen, 0xFFFFFFFF); },
         TARN_ERR_CORRUPT},
        {"s_maxlen too short", [](std::string& j) { PutBe32(j, kJsbMaxLen, 1000); },
         TARN_ERR_CORRUPT},
        {"checksums v2 and v3",
         [](std::string& j) { PutBe32(j, kJsbIncompat, Be32(j, kJsbIncompat) | 0x18); },
         TARN_ERR_CORRUPT},
        {"checksums v1 and v3",
         [](std::string& j) {
             PutBe32(j, kJsbIncompat, Be32(j, kJsbIncompat) | 0x10);
             PutBe32(j, kJsbCompat, 1);
             j[kJsbChecksumType] = 4;
         },
         TARN_ERR_CORRUPT},
        // This journal of 1024 blocks has no room for the 256 fast-commit blocks after a
        // log of at least 1024.
        {"fast commits without room",
         [](std::string& j) { PutBe32(j, kJsbIncompat, Be32(j, kJsbIncompat) | 0x20); },
         TARN_ERR_CORRUPT},
        {"unknown incompatible feature",
         [](std::string& j) { PutBe32(j, kJsbIncompat, Be32(j, kJsbIncompat) | 0x40); },
         TARN_ERR_NOT_IMPLEMENTED},
        {"v3 with checksum type crc32",
         [](std::string& j) {
             PutBe32(j, kJsbIncompat, Be32(j, kJsbIncompat) | 0x10);
             j[kJsbChecksumType] = 1;
         },
         TARN_ERR_CORRUPT},
    };
    Make("jo");
    std::string good = original;
    for (const SuperPatch& p : patches) {
        SCOPED_TRACE(p.name);
        journaltest::CopyImage(good, image);
        PatchSuper(p.edit);
        std::string before = dir.File("before.img");
        journaltest::CopyImage(image, before);
        journaltest::EngineReplay r = journaltest::ReplayWithEngine(image, host);
        EXPECT_EQ(r.openStatus, p.status);
        EXPECT_EQ(r.recoverStatus, 0xFFFFFFFFu) << "Recover must not run";
        EXPECT_TRUE(journaltest::SameImage(image, before)) << "a refused journal wrote";
        std::vector<u32> errors = host.log.ErrorStatuses();
        EXPECT_NE(std::find(errors.begin(), errors.end(), p.status), errors.end());
        EXPECT_EQ(host.memory.Outstanding(), 0u);
        host.log.Clear();
    }
}

TEST_F(JournalChecks, JournalSuperBlockChecksumIsVerified) {
    Make("jo -c");
    ASSERT_EQ(Be32(journaltest::ReadJournalSuper(image, layout), kJsbIncompat) & 0x10, 0x10u);
    // The same field change, once without and once with a fresh checksum.
    PatchSuper([](std::string& j) { j[0x60] ^= 1; }, false);
    EXPECT_EQ(journaltest::ReplayWithEngine(image, host).openStatus, TARN_ERR_CORRUPT);
    EXPECT_TRUE(host.log.Contains("super block checksum"));
    PatchSuper([](std::string&) {}, true);
    EXPECT_EQ(journaltest::ReplayWithEngine(image, host).openStatus, TARN_ERR_NEED_RECOVERY);
}

// What the volume superblock says about the journal.
TEST_F(JournalChecks, VolumeSuperBlockJournalFields) {
    Make("jo");
    std::string good = original;
    struct Case {
        const char* name;
        u32 offset;
        u32 value;
        u32 status;
        const char* message;
    } cases[] = {
        {"external journal", 0xE4, 0x0801, TARN_ERR_NOT_IMPLEMENTED, "External journal"},
        {"journal inode 0", 0xE0, 0, TARN_ERR_CORRUPT, "journal inode number is 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journaltest::CopyImage(good, image);
        std::string value(4, '\0');
        TARN::StoreLe32(value.data(), c.value);
        support::PatchFile(image, 1024 + c.offset, value.data(), 4);
        EXPECT_EQ(journaltest::ReplayWithEngine(image, host).openStatus, c.status);
        EXPECT_TRUE(host.log.Contains(c.message));
        host.log.Clear();
    }
}

// A volume without RECOVER opens clean and replays nothing, whatever the log holds.
TEST_F(JournalChecks, WithoutRecoverNothingIsReplayed) {
    Make("jo");
    std::string sb = journaltest::ReadRange(original, 1024, 1024);
    TARN::StoreLe32(
        sb.data() + journaltest::kSbIncompat,
        TARN::LoadLe32(sb.data() + journaltest::kSbIncompat) & ~journaltest::kIncompatRecover);
    journaltest::SealSuperBlock(sb);
    support::PatchFile(image, 1024, sb.data(), 1024);
    std::string before = dir.File("before.img");
    journaltest::CopyImage(image, before);
    journaltest::EngineReplay r = journaltest::ReplayWithEngine(image, host);
    EXPECT_EQ(r.openStatus, TARN_OK);
    EXPECT_EQ(r.openFlags, 0u);
    EXPECT_TRUE(journaltest::SameImage(image, before));
}

// RECOVER with an empty log: the sequence moves on by 2, the caller clears RECOVER and
// writes the journal superblock.
TEST_F(JournalChecks, RecoverWithEmptyLog) {
    Make("jo -c");
    PatchSuper([](std::string& j) { PutBe32(j, kJsbStart, 0); });
    u32 sequence = Be32(journaltest::ReadJournalSuper(image, layout), kJsbSequence);
    journaltest::EngineReplay r = journaltest::ReplayWithEngine(image, host);
    EXPECT_EQ(r.openStatus, TARN_OK);
    EXPECT_EQ(r.openFlags, 3u);
    std::string jsb = journaltest::ReadJournalSuper(image, layout);
    EXPECT_EQ(Be32(jsb, kJsbSequence), sequence + 2);
    EXPECT_EQ(Be32(jsb, kJsbStart), 0u);
    EXPECT_FALSE(Replayed(0));
    support::ExpectFsckClean(image);  // also checks the journal superblock's checksum
}

// A log whose first block belongs to another transaction holds nothing to replay; the
// sequence moves past it, as e2fsck moves it.
TEST_F(JournalChecks, FirstBlockOfAnotherTransaction) {
    Make("jo");
    PatchSuper([](std::string& j) { PutBe32(j, kJsbSequence, 7); });
    std::string oracle = Oracle();
    journaltest::EngineReplay r = journaltest::ReplayWithEngine(image, host);
    EXPECT_EQ(r.recoverStatus, TARN_OK);
    EXPECT_EQ(r.replayed, 0u);
    EXPECT_EQ(Be32(journaltest::ReadJournalSuper(image, layout), kJsbSequence), 8u);
    journaltest::ExpectSameImage(image, oracle);
}

struct LogPatch {
    const char* name;
    u64 journalBlock;  // log blocks: 1 descriptor of transaction 1, 2 and 3 its data
    u32 offset;
    u32 value;
    u32 status;
};

// Broken log blocks: each gives its status from Recover, writes nothing to the volume
// and leaves RECOVER set.
TEST_F(JournalChecks, BrokenLogIsCorruptAndWritesNothing) {
    Make("jo", /*revoke=*/true);
    std::string good = original;
    const LogPatch patches[] = {
        {"no magic at s_start", 1, 0, 0, TARN_ERR_CORRUPT},
        {"tag past the volume", 1, 12, 8192, TARN_ERR_CORRUPT},
        {"tag with a high half", 1, 20, 1, TARN_ERR_NOT_IMPLEMENTED},
        // transaction 2: descriptor 5, data 6 and 7, revoke 8, commit 9
        {"revoke count past the block", 8, 12, 2000, TARN_ERR_CORRUPT},
        {"revoke count below its head", 8, 12, 8, TARN_ERR_CORRUPT},
    };
    ASSERT_EQ(Be32(journaltest::ReadRange(good, journaltest::JournalOffset(layout, 8), 8), 4), 5u)
        << "revoke block moved";
    for (const LogPatch& p : patches) {
        SCOPED_TRACE(p.name);
        journaltest::CopyImage(good, image);
        PatchJournal(p.journalBlock, p.offset, p.value);
        std::string before = dir.File("before.img");
        journaltest::CopyImage(image, before);
        journaltest::EngineReplay r = journaltest::ReplayWithEngine(image, host);
        EXPECT_EQ(r.openStatus, TARN_ERR_NEED_RECOVERY);
        EXPECT_EQ(r.recoverStatus, p.status);
        EXPECT_TRUE(journaltest::SameImage(image, before)) << "a corrupt log was replayed";
        EXPECT_EQ(host.memory.Outstanding(), 0u);
    }
}

// Walks that could run forever: a log of nothing but commits all the way round, and a
// descriptor that claims more data blocks than the log holds.
TEST_F(JournalChecks, WalksAreBounded) {
    Make("jo");
    std::string good = original;
    std::string jsb = journaltest::ReadJournalSuper(image, layout);
    u32 first = Be32(jsb, kJsbFirst);
    u32 maxLen = Be32(jsb, kJsbMaxLen);
    u32 sequence = Be32(jsb, kJsbSequence);
    // Every log block a commit of the next transaction: one full turn, then the sequence
    // no longer fits.
    for (u32 j = first; j < maxLen; ++j) {
        PatchJournal(j, 0, 0xC03B3998);
        PatchJournal(j, 4, 2);
        PatchJournal(j, 8, sequence + (j - first));
    }
    journaltest::EngineReplay r = journaltest::ReplayWithEngine(image, host);
    EXPECT_EQ(r.recoverStatus, TARN_OK);
    EXPECT_EQ(r.replayed, 0u);
    EXPECT_EQ(Be32(journaltest::ReadJournalSuper(image, layout), kJsbSequence),
              sequence + (maxLen - first) + 1);

    // A descriptor whose tags never end (no LAST_TAG, every tag with its UUID) in a log
    // of descriptors of the same transaction: the walk stops at the end of the log.
    journaltest::CopyImage(good, image);
    std::string descriptor(1024, '\0');
    PutBe32(descriptor, 0, 0xC03B3998);
    PutBe32(descriptor, 4, 1);
    PutBe32(descriptor, 8, sequence);
    for (u32 off = 12; off + 24 <= 1024; off += 24) PutBe32(descriptor, off, 7000);
    for (u32 j = first; j < maxLen; ++j)
        support::PatchFile(image, journaltest::JournalOffset(layout, j), descriptor.data(), 1024);
    r = journaltest::ReplayWithEngine(image, host);
    EXPECT_EQ(r.recoverStatus, TARN_OK);
    EXPECT_EQ(r.replayed, 0u);
    EXPECT_EQ(host.memory.Outstanding(), 0u);
}

struct ChecksumCase {
    const char* name;
    const char* journalOpen;
    std::vector<std::string> mkfs;
    u64 journalBlock;  // the log block to damage (0: none)
    u32 offset;
    bool oracleAgrees;  // e2fsck ends the log at the same place
    bool failed;        // a committed transaction failed its checksums
    u32 replayed;
};

// Damaged checksums: the log ends before the failing transaction.
TEST_F(JournalChecks, FailedChecksumEndsTheLogBeforeItsTransaction) {
    const std::vector<std::string> ext3 = {"-t", "ext3", "-b", "1024"};
    const std::vector<std::string> ext4 = {"-t", "ext4", "-b", "1024"};
    const ChecksumCase cases[] = {
        // transaction 1: descriptor 1, data 2 and 3, commit 4; 2: 5, 6 and 7, 8; 3: 9, 10
        {"v1 all good", "jo -c", ext3, 0, 0, true, false, 4},
        {"v1 commit of 2", "jo -c", ext3, 8, 16, true, true, 2},
        {"v1 data of 2", "jo -c", ext3, 6, 100, true, true, 2},
        {"v2 commit of 2", "jo -c -v 2", ext4, 8, 16, true, true, 2},
        {"v3 commit of 2", "jo -c -v 3", ext4, 8, 16, true, true, 2},
        {"v3 commit of 1", "jo -c -v 3", ext4, 4, 16, true, true, 0},
        {"v3 data of 2", "jo -c -v 3", ext4, 6, 100, false, true, 2},
        {"v2 data of 2", "jo -c -v 2", ext4, 6, 100, false, true, 2},
        {"v3 descriptor of 2", "jo -c -v 3", ext4, 5, 200, false, true, 2},
        // transaction 3 has no commit block: a damaged block there is its torn tail
        {"v3 data of uncommitted 3", "jo -c -v 3", ext4, 10, 100, true, false, 4},
    };
    for (const ChecksumCase& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.journalOpen, false, false, c.mkfs);
        ASSERT_EQ(
            Be32(journaltest::ReadRange(original, journaltest::JournalOffset(layout, 8), 8), 4), 2u)
            << "log moved";
        if (c.journalBlock != 0) PatchJournal(c.journalBlock, c.offset, 0x5A5A5A5A);
        std::string oracle = Oracle();
        journaltest::EngineReplay r = journaltest::ReplayWithEngine(image, host);
        EXPECT_EQ(r.recoverStatus, TARN_OK);
        EXPECT_EQ(r.failedCommit, c.failed);
        EXPECT_EQ(r.replayed, c.replayed);
        EXPECT_EQ(Replayed(0), c.replayed >= 2);
        EXPECT_EQ(Replayed(2), c.replayed >= 4);
        EXPECT_FALSE(Replayed(4));
        if (c.oracleAgrees) journaltest::ExpectSameImage(image, oracle);
        // A failed commit leaves the volume marked with errors; e2fsck -n then says so.
        if (!c.failed) support::ExpectFsckClean(image);
        EXPECT_EQ(host.memory.Outstanding(), 0u);
    }
}

// The log is circular: move the transactions so that they wrap around the end of the log
// area (a descriptor in the last block with its data at s_first; a commit in the last
// block with the next transaction at s_first).
TEST_F(JournalChecks, LogWrapsAroundTheEnd) {
    for (const char* open : {"jo", "jo -c"}) {
        Make(open, /*revoke=*/true, /*commitLast=*/true);
        std::string jsb = journaltest::ReadJournalSuper(image, layout);
        u32 first = Be32(jsb, kJsbFirst);
        u32 maxLen = Be32(jsb, kJsbMaxLen);
        // Transactions of 4, 5 (with its revoke block) and 3 blocks.
        const u32 length = 12;
        auto logBlock = [&](u32 j) {
            return journaltest::ReadRange(original, journaltest::JournalOffset(layout, j), 1024);
        };
        ASSERT_EQ(Be32(logBlock(first + length - 1), 4), 2u);
        ASSERT_NE(Be32(logBlock(first + length), 0), 0xC03B3998u);
        // transaction 1 is 4 blocks: descriptor, two data blocks, commit.
        for (u32 back : {1u, 2u, 4u}) {
            SCOPED_TRACE(std::string(open) + " starting " + std::to_string(back) +
                         " before the end");
            journaltest::CopyImage(original, image);
            std::vector<std::string> logBlocks;
            for (u32 i = 0; i < length; ++i) logBlocks.push_back(logBlock(first + i));
            std::string zero(1024, '\0');
            for (u32 i = 0; i < length; ++i)
                support::PatchFile(image, journaltest::JournalOffset(layout, first + i),
                                   zero.data(), 1024);
            u32 start = maxLen - back;
            for (u32 i = 0; i < length; ++i) {
                u32 at = start + i >= maxLen ? start + i - (maxLen - first) : start + i;
                support::PatchFile(image, journaltest::JournalOffset(layout, at),
                                   logBlocks[i].data(), 1024);
            }
            PatchSuper([&](std::string& j) { PutBe32(j, kJsbStart, start); });
            std::string oracle = Oracle();
            journaltest::EngineReplay r = journaltest::ReplayWithEngine(image, host);
            EXPECT_EQ(r.recoverStatus, TARN_OK);
            EXPECT_EQ(r.replayed, 4u);  // 2 + 2 + 1, block 0 revoked by transaction 2
            EXPECT_EQ(r.revoked, 1u);
            journaltest::ExpectSameImage(image, oracle);
            support::ExpectFsckClean(image);
        }
    }
}

}  // namespace

namespace {

// Every allocation of Open and Recover fails once in turn: an error status each time,
// nothing leaked, and a volume replayed either completely or not at all (an allocation
// failure comes before the first write).
TEST_F(JournalChecks, AllocationFailures) {
    Make("jo", /*revoke=*/true);
    std::string good = original;
    bool completed = false;
    for (u64 nth = 1; nth < 64 && !completed; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        journaltest::CopyImage(good, image);
        std::string error;
        host::CFileDevice* device = host::CFileDevice::Open(image, {}, &error);
        ASSERT_NE(device, nullptr) << error;
        journaltest::VectorJournalMap map(layout.blocks);
        TARN::Ledra2::CExtJournal::Volume volume;
        volume.device = device;
        volume.log = &host.log;
        volume.superBlock = reinterpret_cast<const u8*>(layout.super.data());
        volume.blockSize = layout.blockSize;
        volume.journalSize = layout.journalSize;
        volume.map = &map;
        host.memory.FailAllocation(nth);
        auto* journal = new (&host.memory) TARN::Ledra2::CExtJournal(&host.memory);
        u32 status = TARN_ERR_NO_MEMORY;
        if (journal != nullptr) {
            u32 flags = 0;
            status = journal->Open(volume, &flags);
            if (status == TARN_ERR_NEED_RECOVERY) status = journal->Recover();
            delete journal;
        }
        host.memory.FailAllocation(0);
        device->Release();
        EXPECT_EQ(host.memory.Outstanding(), 0u);
        if (status == TARN_OK) {
            completed = true;
        } else {
            EXPECT_EQ(status, TARN_ERR_NO_MEMORY);
            EXPECT_TRUE(journaltest::SameImage(image, good)) << "written before failing";
        }
    }
    EXPECT_TRUE(completed);
}

// A device that fails the nth read or write: the failure is returned, nothing leaks, and
// the log stays as it was for the next replay (replaying again is harmless).
TEST_F(JournalChecks, DeviceFailuresLeaveTheLog) {
    Make("jo -c", /*revoke=*/true);
    std::string good = original;
    for (bool writes : {false, true}) {
        bool completed = false;
        for (u64 nth = 1; nth < 64 && !completed; ++nth) {
            SCOPED_TRACE(std::string(writes ? "write " : "read ") + std::to_string(nth));
            journaltest::CopyImage(good, image);
            std::string error;
            host::CFileDevice* device = host::CFileDevice::Open(image, {}, &error);
            ASSERT_NE(device, nullptr) << error;
            if (writes)
                device->FailWrite(nth);
            else
                device->FailRead(nth);
            journaltest::VectorJournalMap map(layout.blocks);
            TARN::Ledra2::CExtJournal::Volume volume;
            volume.device = device;
            volume.log = &host.log;
            volume.superBlock = reinterpret_cast<const u8*>(layout.super.data());
            volume.blockSize = layout.blockSize;
            volume.journalSize = layout.journalSize;
            volume.map = &map;
            auto* journal = new (&host.memory) TARN::Ledra2::CExtJournal(&host.memory);
            ASSERT_NE(journal, nullptr);
            u32 flags = 0;
            u32 status = journal->Open(volume, &flags);
            if (status == TARN_ERR_NEED_RECOVERY) status = journal->Recover();
            delete journal;
            device->FailWrite(0);
            device->FailRead(0);
            device->Release();
            EXPECT_EQ(host.memory.Outstanding(), 0u);
            std::string jsb = journaltest::ReadJournalSuper(image, layout);
            if (status == TARN_OK && Be32(jsb, kJsbStart) == 0) {
                completed = true;
                continue;
            }
            // The superblock write failed after a full replay (reported, not fatal), or
            // the replay failed: either way the log is still there.
            EXPECT_NE(Be32(jsb, kJsbStart), 0u);
            EXPECT_EQ(jsb, journaltest::ReadJournalSuper(good, layout));
        }
        EXPECT_TRUE(completed);
    }
}

}  // namespace
