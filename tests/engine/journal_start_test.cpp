// The journal step of the superblock's initialisation (StartJournal) over a superblock
// object: the journal inode from GetInode (its reference given back), replayed blocks
// through WriteBlocks (cached copies refreshed), and the outcome for each state of the
// journal with replay allowed and forbidden: flags, read-only fallback, recount.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal_fixture.h"
#include "unixfs/unixblock.h"
#include "unixfs/unixinode.h"
#include "unixfs/unixsuperblock.h"

namespace {

using TARN::LEDRA2_FLAGS_JOURNAL_ERROR;
using TARN::LEDRA2_FLAGS_READONLY_SUPPORT;
using TARN::LEDRA2_FLAGS_REPLAY_REQUIRED;
using TARN::Ledra2::JournalStart;
using TARN::Ledra2::StartJournal;

// The journal inode: its size and block list from debugfs.
class JournalInode final : public TARN::CUnixInode {
public:
    // Takes the block list by value and moves it, so the inode keeps its own copy and
    // layout.blocks stays usable in the fixture.
    JournalInode(api::IMemoryManager* memory, u64 size, std::vector<u64> blocks)
        : CUnixInode(memory), m_Size(size), m_Blocks(std::move(blocks)) {
        // The number JournalVolume::GetInode answers to, and the inode that ReadJournalLayout asks
        // debugfs about.
        m_Id = 8;
        // This one reference belongs to the fixture. Close() expects the count to be back at 1
        // before it releases the inode, which shows that StartJournal and the journal returned
        // theirs.
        m_RefCount = 1;
    }
    // Maps a stretch of the journal to the longest run that is contiguous on the volume, at most
    // count blocks. With m_Blocks = {594, 595, 606}, fileBlock 0 and count 8, the loop stops at
    // 606 (not 596) and reports block 594 with a run of 2; the caller asks again from block 2.
    u32 MapBlocks(u64 fileBlock, u32 count, u64* volumeBlock, u32* runLength, bool allocate,
                  bool*) override {
        if (allocate) return TARN_ERR_BAD_PARAMS;
        // Beyond the list the answer is success with an all-ones block for the whole request,
        // unlike VectorJournalMap, which reports corruption there.
        if (fileBlock >= m_Blocks.size()) {
            *volumeBlock = ~0ull;  // a hole
            *runLength = count;
            return TARN_OK;
        }
        u32 run = 1;
        // The size check has to come before the comparison, because it keeps m_Blocks[fileBlock +
        // run] inside the vector.
        while (run < count && fileBlock + run < m_Blocks.size() &&
               m_Blocks[fileBlock + run] == m_Blocks[fileBlock] + run)
            ++run;
        *volumeBlock = m_Blocks[fileBlock];
        *runLength = run;
        return TARN_OK;
    }
    u64 GetSize() override { return m_Size; }
    // Reading through the inode is refused, so log contents have to be reached through MapBlocks
    // and the device.
    u32 ReadWrite(u64, u32*, void*, u32, bool, bool) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 GetInfo(TARN::ObjectInfo*, bool) override { return TARN_OK; }
    u32 SetInfo(TARN::CUnixFileSystem*, const TARN::ObjectInfo*, u32) override { return TARN_OK; }
    // A regular file with mode 0600.
    u16 GetMode() override { return 0x8180; }
    bool IsResident() override { return false; }
    u64 GetFlags() override { return 0; }
    void SetFlags(u64) override {}
    void SetUid(u32) override {}
    void SetGid(u32) override {}
    u32 GetLinkCount() override { return 1; }
    void IncLinkCount(u16) override {}
    void DecLinkCount(u16) override {}
    u64 GetAllocatedBlocks() override { return 0; }
    void SetAllocatedBlocks(u64) override {}
    u32 SetSize(u64) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 Flush() override { return TARN_OK; }
    u32 TruncateBlocks(u32) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 GiveBackBlocks(u64, u32, u64) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 ListEa(void*, u32, u32*) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 GetEa(const char*, u32, void*, u32, u32*) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 SetEa(const char*, u32, const void*, u32, u32) override { return TARN_ERR_NOT_IMPLEMENTED; }

private:
    u64 m_Size;
    std::vector<u64> m_Blocks;
};

// A superblock object over an image: the raw superblock, the device, the block cache,
// and GetInode for the journal inode only.
class JournalVolume final : public TARN::CUnixSuperBlock {
public:
    // Init is a stub here, so the constructor itself fills in the base class's device, time and
    // block size. The raw superblock is copied; the device and the inode are only borrowed, and no
    // reference is taken on either.
    JournalVolume(host::CHost& host, api::IDeviceRWBlock* device, const std::string& super,
                  u32 blockSize, JournalInode* inode)
        : CUnixSuperBlock(&host.memory, &host.log), m_Super(super), m_pInode(inode) {
        m_pDevice = device;
        m_pTime = &host.time;
        m_BlockSize = blockSize;
    }
    // The body runs before the members are destroyed, so m_Super still backs GetRawSuperBlock
    // during the teardown.
    ~JournalVolume() override { TearDown(); }
    u32 Init(api::IDeviceRWBlock*, api::IStringManager*, api::ITime*, u32*, bool, u32,
             u32) override {
        return TARN_ERR_NOT_IMPLEMENTED;
    }
    // Points into this object's own copy: a change made through it reaches neither layout.super
    // nor the image until something writes it to the device.
    u8* GetRawSuperBlock() override { return reinterpret_cast<u8*>(m_Super.data()); }
    // Hands out an extra reference that the caller must release. On any number other than 8,
    // *inode is left as it was.
    u32 GetInode(u64 number, TARN::CUnixInode** inode, bool) override {
        // Counted before the check, so refused requests show up too.
        ++inodeRequests;
        if (number != 8 || m_pInode == nullptr) return TARN_ERR_NOT_FOUND;
        m_pInode->AddRef();
        *inode = m_pInode;
        return TARN_OK;
    }
    u64 GetFreeBlocks() override { return 0; }
    u64 GetBlocksCount() override { return 0; }
    u64 GetInodesCount() override { return 0; }
    u64 GetFreeInodes() override { return 0; }
    u32 AllocInode(u32*) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 FreeInode(TARN::CUnixInode*) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 ReadBlockBitmap(void*, u32, u32) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 AllocBlocks(u32, u64*, u32*, u64) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 FreeBlocks(u64, u32, bool) override { return TARN_ERR_NOT_IMPLEMENTED; }

    int inodeRequests = 0;

private:
    std::string m_Super;
    // Borrowed. Close() releases the inode before it deletes the volume, so the destructor must
    // not use this pointer.
    JournalInode* m_pInode;
};

// The states Make() can produce. The two broken ones get the same damage to the journal superblock
// and differ in whether a log was written first, which is what leaves RECOVER set.
enum class Journal {
    NeedsRecovery,
    EmptyLogWithRecover,
    Clean,
    BrokenWithRecover,
    BrokenClean,
    FailedCommit
};

// One row of the outcome table. Rows are filled by position, so a field moved or inserted here
// shifts the meaning of the values after it, and neighbouring bools would not give a compile
// error.
struct StartCase {
    const char* name;
    Journal journal;
    bool replayAllowed;
    bool failWrites;  // the device fails the first write
    u32 status;
    u32 outFlags;
    // Whether StartJournal hands back a journal object. This is separate from status: a refused
    // start can still return one, and Close() then deletes it.
    bool journalKept;
    bool replayed, clearRecover, recount, readOnly, markErrors;
};

// Calls go Make, Open, StartJournal, Close. Make builds the image under a fixed name and Close
// resets the pointers, so one test can run the sequence repeatedly.
class JournalStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        LEDRA_REQUIRE_TOOL("mke2fs");
        LEDRA_REQUIRE_TOOL("debugfs");
        // With the clock standing still the recovery takes 0 msec, which is the text the outcome
        // test looks for in the log.
        host.time.SetFixed(1700000000);
    }

    // An ext4 volume (1 KiB blocks, checksums v3) whose log holds two transactions: 1
    // logs blocks 7000 and 7001, 2 logs block 7002.
    void Make(Journal journal) {
        image = dir.File("fs.img");
        support::MustRun({"truncate", "-s", "8M", image});
        support::Mke2fs(image, {"-t", "ext4", "-b", "1024"});
        std::string data(2048, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
        support::WriteFile(dir.File("data"), data);
        // The same 2 KiB file feeds both transactions: 7000 and 7001 take its two halves, while
        // 7002 takes just the first, hence the later comparison with block 0 of the file.
        std::string d = " " + dir.File("data") + "\n";
        if (journal != Journal::Clean && journal != Journal::BrokenClean)
            support::DebugfsWrite(image, "jo -c\njw -b 7000,7001" + d + "jw -b 7002" + d + "jc\n");
        // Needed before the journal superblock can be read or patched, since both find the log
        // through this block list.
        layout = journaltest::ReadJournalLayout(image);
        std::string jsb = journaltest::ReadJournalSuper(image, layout);
        switch (journal) {
            case Journal::EmptyLogWithRecover:
                // A start of zero marks the log as empty, while RECOVER in the volume superblock
                // stays set.
                journaltest::PutBe32(jsb, 0x1C, 0);
                journaltest::WriteJournalSuper(image, layout, jsb);
                break;
            case Journal::BrokenWithRecover:
            case Journal::BrokenClean:
                std::fill_n(jsb.begin() + 0x30, 16, '\x55');  // not the volume's UUID
                journaltest::WriteJournalSuper(image, layout, jsb);
                break;
            case Journal::FailedCommit: {
                // damage the commit block of transaction 2 (log block 6)
                std::string junk(4, '\x5A');
                support::PatchFile(image, journaltest::JournalOffset(layout, 6) + 16, junk.data(),
                                   4);
                break;
            }
            default:
                break;
        }
        // Taken after the damage is done, so it is the baseline both for "nothing was written" and
        // for the contents before the replay.
        original = dir.File("original.img");
        journaltest::CopyImage(image, original);
        layout = journaltest::ReadJournalLayout(image);
    }

    void Open(bool failWrites = false) {
        std::string error;
        device = host::CFileDevice::Open(image, {}, &error);
        ASSERT_NE(device, nullptr) << error;
        // Armed before StartJournal runs, so the replay's first write fails and the image must
        // remain identical to the original.
        if (failWrites) device->FailWrite(1);
        inode = new (&host.memory) JournalInode(&host.memory, layout.journalSize, layout.blocks);
        volume =
            new (&host.memory) JournalVolume(host, device, layout.super, layout.blockSize, inode);
        ASSERT_NE(volume, nullptr);
    }
    // The journal goes first because it may hold an inode reference, and the device last because
    // the volume points to it. Each pointer is cleared, so the second call from TearDown does
    // nothing.
    void Close() {
        delete journal;
        journal = nullptr;
        if (inode != nullptr) {
            EXPECT_EQ(inode->GetRefCount(), 1u) << "the journal kept its inode reference";
            inode->Release();
            inode = nullptr;
        }
        delete volume;
        volume = nullptr;
        if (device != nullptr) device->Release();
        device = nullptr;
    }
    void TearDown() override {
        Close();
        EXPECT_EQ(host.memory.Outstanding(), 0u);
    }
    // The fixed 1024 matches the block size given to mke2fs in Make(). It also serves for the data
    // file, whose halves are blocks 0 and 1.
    std::string Block(const std::string& img, u64 block) {
        return journaltest::ReadRange(img, block * 1024, 1024);
    }

    host::CHost host;
    support::TempDir dir;
    std::string image, original;
    journaltest::JournalLayout layout;
    host::CFileDevice* device = nullptr;
    JournalInode* inode = nullptr;
    JournalVolume* volume = nullptr;
    TARN::Ledra2::CExtJournal* journal = nullptr;
};

TEST_F(JournalStartTest, OutcomeForEachJournalState) {
    // Forbidding replay matters only if recovery is needed: a clean journal starts either way. A
    // broken journal is dropped on a clean volume without further effect, but forces read-only
    // when RECOVER is set.
    const StartCase cases[] = {
        {"needs recovery", Journal::NeedsRecovery, true, false, TARN_OK, 0, true, true, true, true,
         false, false},
        {"needs recovery, replay forbidden", Journal::NeedsRecovery, false, false,
         TARN_ERR_FS_NOT_RECOGNIZED, LEDRA2_FLAGS_REPLAY_REQUIRED, true, false, false, false, false,
         false},
        {"needs recovery, the replay fails", Journal::NeedsRecovery, true, true, TARN_OK,
         LEDRA2_FLAGS_READONLY_SUPPORT, true, false, false, false, true, false},
        {"empty log with RECOVER", Journal::EmptyLogWithRecover, true, false, TARN_OK, 0, true,
         false, true, true, false, false},
        {"clean", Journal::Clean, true, false, TARN_OK, 0, true, false, false, false, false, false},
        {"clean, replay forbidden", Journal::Clean, false, false, TARN_OK, 0, true, false, false,
         false, false, false},
        {"broken, needs recovery", Journal::BrokenWithRecover, true, false, TARN_OK,
         LEDRA2_FLAGS_READONLY_SUPPORT, false, false, false, false, true, false},
        {"broken, needs recovery, replay forbidden", Journal::BrokenWithRecover, false, false,
         TARN_ERR_FS_NOT_RECOGNIZED, LEDRA2_FLAGS_JOURNAL_ERROR, true, false, false, false, false,
         false},
        {"broken, clean", Journal::BrokenClean, true, false, TARN_OK, 0, false, false, false, false,
         false, false},
        {"failed commit", Journal::FailedCommit, true, false, TARN_OK, 0, true, true, true, true,
         false, true},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.journal);
        Open(c.failWrites);
        JournalStart result;
        // A value no case expects, so the rows with flags 0 prove that StartJournal stores the
        // flags itself.
        result.outFlags = 0xDEAD;
        EXPECT_EQ(StartJournal(volume, c.replayAllowed, &journal, &result), c.status);
        EXPECT_EQ(result.outFlags, c.outFlags);
        EXPECT_EQ(journal != nullptr, c.journalKept);
        EXPECT_EQ(result.replayed, c.replayed);
        EXPECT_EQ(result.clearRecover, c.clearRecover);
        EXPECT_EQ(result.recount, c.recount);
        EXPECT_EQ(result.readOnly, c.readOnly);
        EXPECT_EQ(volume->IsReadOnly(), c.readOnly);
        EXPECT_EQ(result.markErrors, c.markErrors);
        // The message is expected even where nothing was replayed, as in the clean case.
        if (c.replayAllowed && !c.readOnly) {
            EXPECT_TRUE(host.log.Contains("Journal recovering time is 0 msec"));
        }
        // Replay forbidden or impossible: nothing reaches the volume.
        if (!c.replayAllowed || c.readOnly) {
            EXPECT_TRUE(journaltest::SameImage(image, original)) << "the volume was written";
        }
        if (c.replayed) {
            EXPECT_EQ(Block(image, 7000), Block(dir.File("data"), 0));
            // With a failed commit, transaction 1 is still replayed but block 7002 of transaction
            // 2 must not receive the logged data.
            EXPECT_EQ(Block(image, 7002) == Block(dir.File("data"), 0), !c.markErrors);
        }
        // The next round rebuilds the same image file and expects journal to start out null.
        Close();
        // Otherwise the recovery message of one case would satisfy the check in the next.
        host.log.Clear();
    }
}

// Replayed blocks go through the superblock's WriteBlocks: a copy of such a block that
// sits in the block cache takes the replayed contents, so a later flush cannot put the
// stale copy back.
TEST_F(JournalStartTest, ReplayRefreshesCachedCopies) {
    Make(Journal::NeedsRecovery);
    Open();
    TARN::CBlockHandle cached;
    ASSERT_EQ(cached.Get(volume, 7001, false), TARN_OK);
    // Copied out, because the replay is expected to change the cached buffer itself.
    std::string stale(reinterpret_cast<const char*>(cached.GetData()), 1024);
    ASSERT_EQ(stale, Block(original, 7001));
    // Dirty, so the later flush has a reason to write this block; with the old contents it would
    // undo the replay on disk.
    ASSERT_EQ(cached.SetDirty(), TARN_OK);
    JournalStart result;
    ASSERT_EQ(StartJournal(volume, true, &journal, &result), TARN_OK);
    ASSERT_TRUE(result.replayed);
    std::string replayed = Block(dir.File("data"), 1);
    // Read through the handle obtained before the replay, so the cached copy itself must have
    // changed.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cached.GetData()), 1024), replayed);
    cached.Release();
    ASSERT_EQ(volume->Flush(), TARN_OK);
    EXPECT_EQ(Block(image, 7001), replayed);
    // The journal inode is looked up once for the whole start, replay included.
    EXPECT_EQ(volume->inodeRequests, 1);
}

}  // namespace
