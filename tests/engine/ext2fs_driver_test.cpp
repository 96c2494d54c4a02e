// The older ext driver over the ext2fs library: the volume object's open, information,
// flush and control requests, and its directory, file and enumerator objects, checked
// against debugfs, dumpe2fs and e2fsck.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "ext2fs/ledradir.h"
#include "ext2fs_volume.h"
#include "tarn/strings.h"

namespace {

using enginetest::MakeExt;
using TARN::Ledra::CExtFileSystem;

constexpr u64 kMiB = 1024 * 1024;

// Holds one volume together with the host services it runs on. Tests use it as a local object, so
// the volume is closed at the end of the scope and the image can then be checked with the outside
// tools. host is declared first and outlives the rest.
struct Driver {
    host::CHost host;
    host::CFileDevice* device = nullptr;
    CExtFileSystem* fs = nullptr;

    Driver() { host.log.SetMask(TARN_LOG_ERROR); }
    // Close comes before the count because the volume still owns memory until it is destroyed.
    // With the count here, a leak shows in whichever test uses this type, provided that test
    // closes the objects it opened.
    ~Driver() {
        Close();
        EXPECT_EQ(host.memory.Outstanding(), 0u);
    }
    // Returns the status of Init. The volume object is kept even when Init fails, so a test can
    // still ask it for its root, and Close destroys it as usual.
    u32 Open(const std::string& image, bool readOnly = false) {
        std::string error;
        host::CFileDevice::Options options;
        options.readOnly = readOnly;
        device = host::CFileDevice::Open(image, options, &error);
        EXPECT_NE(device, nullptr) << error;
        // A fixed clock makes the times that the driver writes the same in every run.
        host.time.SetFixed(1700000300);
        fs = CExtFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
        EXPECT_NE(fs, nullptr);
        api::IDeviceRWBlock* devices[1] = {device};
        return fs->Init(devices, 1, 0, nullptr);
    }
    // The volume is flushed and destroyed before its device is released. The pointers are cleared
    // afterwards, so a second call finds nothing to do. The flush must also succeed for a volume
    // whose Init failed.
    void Close() {
        if (fs != nullptr) {
            EXPECT_EQ(fs->Flush(1), TARN_OK);
            fs->Destroy();
        }
        fs = nullptr;
        if (device != nullptr) device->Release();
        device = nullptr;
    }
    TARN::CDir* Root() { return fs->GetRoot(); }
};

// Length in bytes of an 8-bit name; the 16-bit names in these tests are passed with their lengths
// written out.
u32 Len(const char* s) { return static_cast<u32>(std::strlen(s)); }

TEST(OlderDriver, OptionTextAndErrorMapping) {
    char text[48];
    // The result is the length without the closing 0: 9 characters of "rw_block=" and 6 of
    // "0xab00" make 15.
    EXPECT_EQ(TARN::Ledra::MakeRwBlockOption(text, reinterpret_cast<void*>(0xAB00)), 15u);
    EXPECT_STREQ(text, "rw_block=0xab00");
    EXPECT_EQ(TARN::Ledra::MapExt2Error(EXT2_ET_DIR_EXISTS), TARN_ERR_ALREADY_EXISTS);
    EXPECT_EQ(TARN::Ledra::MapExt2Error(EXT2_ET_BAD_MAGIC), TARN_ERR_CORRUPT);
    EXPECT_EQ(TARN::Ledra::MapExt2Error(28), TARN_ERR_NO_SPACE);
    // A code without a mapping comes back as it is. The driver's own codes go through the same
    // function: cancelled stays unchanged, while a failed read becomes corrupt.
    EXPECT_EQ(TARN::Ledra::MapExt2Error(5), 5u);
    EXPECT_EQ(TARN::Ledra::MapExt2Error(TARN_ERR_CANCELLED), TARN_ERR_CANCELLED);
    EXPECT_EQ(TARN::Ledra::MapExt2Error(TARN_ERR_READ_FAILED), TARN_ERR_CORRUPT);
    EXPECT_EQ(TARN::Ledra::MapExt2Error(EXT2_ET_RO_UNSUPP_FEATURE), TARN_ERR_RESIZE_UNSUPPORTED);
    EXPECT_EQ(TARN::Ledra::MapExt2Error(EXT2_ET_FILE_RO), TARN_ERR_READ_ONLY);
}

// A clean unmount (the service's clear-dirty request) makes a volume clean only where it
// was clean at mount; the errors mark stays.
TEST(OlderDriver, ACleanUnmountWritesBackTheStateFoundAtMount) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    // The first number of each pair is the state word put on disk: bit 0 means clean and bit 1
    // means errors were found, so 3 is clean with errors and 0 is neither.
    const std::pair<u16, const char*> cases[] = {
        {1, "clean"}, {0, "not clean"}, {3, "clean with errors"}, {2, "not clean with errors"}};
    for (const auto& [found, after] : cases) {
        SCOPED_TRACE(found);
        support::TempDir dir;
        std::string image = dir.File("fs.img");
        MakeExt(image, 8 * kMiB, {"-t", "ext2"});
        u8 state[2] = {static_cast<u8>(found), 0};
        // The superblock starts at byte 1024 and its state word is the 16-bit little-endian value
        // at 0x3A, so the patch lands at byte 1082.
        support::PatchFile(image, 1024 + 0x3A, state, 2);
        {
            Driver d;
            ASSERT_EQ(d.Open(image), TARN_OK);
            ASSERT_EQ(d.fs->SetVolumeInfo(nullptr, 0, 0, nullptr, 1), TARN_OK);
            // dumpe2fs reads the image while the driver still has it open, so the mark must have
            // reached the disk at once. Testing that the text starts with "not clean" accepts it
            // with or without the errors part.
            EXPECT_EQ(support::DumpeField(image, "Filesystem state").find("not clean"), 0u);
            ASSERT_EQ(d.fs->IoControl(TARN::TARN_IOCTL_CLEAR_DIRTY, nullptr, 0, nullptr, 0, nullptr), TARN_OK);
            ASSERT_EQ(d.fs->SetVolumeInfo(nullptr, 0, 0, nullptr, 2), TARN_OK);
        }
        // Read after the driver has gone, so the flush on closing must not have changed the state
        // again.
        EXPECT_EQ(support::DumpeField(image, "Filesystem state"), after);
    }
}

TEST(OlderDriver, NamesInformationAndState) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    struct Kind {
        std::vector<std::string> options;
        const char* name;
    };
    // The three volumes use the same path one after another. d belongs to the loop body, so each
    // is closed before mke2fs writes over its image.
    for (const Kind& k : {Kind{{"-t", "ext2"}, "ext2"}, Kind{{"-t", "ext3"}, "ext3"},
                          Kind{enginetest::Ext4LibOptions(), "ext4"}}) {
        std::string image = dir.File("fs.img");
        MakeExt(image, 8 * kMiB, k.options);
        Driver d;
        ASSERT_EQ(d.Open(image), TARN_OK);
        EXPECT_STREQ(d.fs->GetFsName(), k.name);
    }
    std::string image = dir.File("fs.img");
    MakeExt(image, 8 * kMiB, enginetest::Ext4LibOptions());
    {
        Driver d;
        ASSERT_EQ(d.Open(image), TARN_OK);
        u8 serial[16];
        // The serial number is 16 bytes, and a buffer one byte short is refused instead of filled
        // in part.
        EXPECT_EQ(d.fs->GetVolumeInfo(nullptr, nullptr, nullptr, serial, 15, nullptr, 0, nullptr, 0, nullptr, nullptr),
                  TARN_ERR_BUFFER_TOO_SMALL);
        const char label[] = "a-long-label-xy";
        ASSERT_EQ(d.fs->SetVolumeInfo(nullptr, 0, TARN_STR_UTF8, label, 0), TARN_OK);
        // Room for 8 units holds 7 characters and the closing 0, so the 15-character label comes
        // back as "a-long-" and the call still succeeds.
        char16_t units[8];
        u64 freeBlocks = 0;
        u64 total = 0;
        u32 blockSize = 0;
        u32 state = 0;
        ASSERT_EQ(d.fs->GetVolumeInfo(&freeBlocks, &total, &blockSize, serial, 16, nullptr, TARN_STR_UTF16, units, 8,
                                      &state, nullptr),
                  TARN_OK);
        EXPECT_EQ(std::u16string(units), u"a-long-");
        // 8 MiB in blocks of 1 KiB are 8192 blocks.
        EXPECT_EQ(total, 8192u);
        EXPECT_EQ(blockSize, 1024u);
        EXPECT_EQ(state, 2u);
        u8 fresh[16];
        // Bytes 0x10 to 0x1f in rising order make a mixed-up byte order easy to see in the UUID
        // text that dumpe2fs prints below.
        for (int i = 0; i < 16; ++i) fresh[i] = static_cast<u8>(0x10 + i);
        ASSERT_EQ(d.fs->SetVolumeInfo(fresh, 16, 0, nullptr, 0), TARN_OK);
        u32 returned = 0;
        // 7 is neither of the two answers, so the read must really store one. Request 17 sets the
        // dirty mark, 18 clears it and 16 reads it.
        u32 dirty = 7;
        ASSERT_EQ(d.fs->IoControl(17, nullptr, 0, nullptr, 0, &returned), TARN_OK);
        ASSERT_EQ(d.fs->IoControl(16, nullptr, 0, &dirty, 4, &returned), TARN_OK);
        EXPECT_EQ(dirty, 1u);
        ASSERT_EQ(d.fs->IoControl(18, nullptr, 0, nullptr, 0, &returned), TARN_OK);
        ASSERT_EQ(d.fs->IoControl(16, nullptr, 0, &dirty, 4, &returned), TARN_OK);
        EXPECT_EQ(dirty, 0u);
    }
    // The label and the UUID are checked by outside tools after the driver's scope, and so after
    // its final flush.
    support::ExpectFsckClean(image);
    EXPECT_EQ(support::DumpeField(image, "Filesystem volume name"), "a-long-label-xy");
    EXPECT_EQ(support::DumpeField(image, "Filesystem UUID"), "10111213-1415-1617-1819-1a1b1c1d1e1f");
}

// Sends the requests by their numbers and checks the answers against sizes that follow from the
// volume: 8 MiB, blocks of 1 KiB, and a file f of 40 blocks.
TEST(OlderDriver, ControlRequests) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    std::string data = dir.File("data");
    support::WriteFile(data, support::Pattern(40 * 1024, 2));
    MakeExt(image, 8 * kMiB, enginetest::Ext2Options());
    support::DebugfsWrite(image, "write " + data + " f\n");
    Driver d;
    ASSERT_EQ(d.Open(image), TARN_OK);
    u8 out[4096];
    u32 returned = 0;
    EXPECT_EQ(d.fs->IoControl(11, nullptr, 0, out, 16, &returned), TARN_ERR_NOT_IMPLEMENTED);
    // The answer takes 12 bytes; one byte less is refused.
    EXPECT_EQ(d.fs->IoControl(40, nullptr, 0, out, 11, &returned), TARN_ERR_BAD_PARAMS);
    ASSERT_EQ(d.fs->IoControl(40, nullptr, 0, out, 12, &returned), TARN_OK);
    EXPECT_EQ(TARN::LoadLe32(out), 0u);
    ASSERT_EQ(d.fs->IoControl(1, nullptr, 0, out, 4, &returned), TARN_OK);
    EXPECT_EQ(TARN::LoadLe32(out), 64u);
    ASSERT_EQ(d.fs->IoControl(12, nullptr, 0, out, 8, &returned), TARN_OK);
    EXPECT_EQ(TARN::LoadLe64(out), 8u * kMiB);
    u32 block = 100;
    // Request 13 turns a block number into a byte offset: 100 * 1024 = 102400. Block 8192 is
    // refused below because the last one is 8191.
    ASSERT_EQ(d.fs->IoControl(13, &block, 4, out, 8, &returned), TARN_OK);
    EXPECT_EQ(TARN::LoadLe64(out), 102400u);
    block = 8192;
    EXPECT_EQ(d.fs->IoControl(13, &block, 4, out, 8, &returned), TARN_ERR_BAD_PARAMS);
    u64 offset = 5000;
    // Request 14 goes the other way and rounds down: byte 5000 lies in block 5000 / 1024 = 4.
    ASSERT_EQ(d.fs->IoControl(14, &offset, 8, out, 4, &returned), TARN_OK);
    EXPECT_EQ(TARN::LoadLe32(out), 4u);
    ASSERT_EQ(d.fs->IoControl(21, nullptr, 0, out, 192, &returned), TARN_OK);
    EXPECT_EQ(std::memcmp(out, "ext2", 4), 0);
    EXPECT_EQ(TARN::LoadLe32(out + 168), 255u);
    EXPECT_EQ(TARN::LoadLe32(out + 172), 3u);
    // The volume bitmap: every bit of a used block, block 0 counted used.
    u32 first = 0;
    // The answer is a header of 8 bytes, with the number of blocks at byte 4, followed by one bit
    // for each block: 8 + 8192 / 8 = 1032 bytes, which fit in the buffer.
    ASSERT_EQ(d.fs->IoControl(10, &first, 4, out, sizeof(out), &returned), TARN_OK);
    EXPECT_EQ(TARN::LoadLe32(out + 4), 8192u);
    u32 used = 0;
    // Within a byte the lowest bit stands for the lowest block number.
    for (u32 b = 0; b < 8192; ++b) used += (out[8 + b / 8] >> (b % 8)) & 1;
    // With blocks of 1 KiB the file system's own blocks begin at 1. As block 0 is reported used,
    // the clear bits can be compared directly with the free count from dumpe2fs.
    EXPECT_EQ(8192 - used, enginetest::DumpNumber(image, "Free blocks"));
    // 8 bytes have no room for a single bit after the header, so the request fails. 100 bytes
    // leave 92, enough for 736 blocks, and the status says that more remains.
    EXPECT_EQ(d.fs->IoControl(10, &first, 4, out, 8, &returned), TARN_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(d.fs->IoControl(10, &first, 4, out, 100, &returned), TARN_ERR_MORE_DATA);
    // Sizes and runs of an open file.
    TARN::CFile* file = nullptr;
    ASSERT_EQ(d.Root()->OpenFile(TARN_STR_UTF8, "f", 1, &file), TARN_OK);
    // An open object is named in a request by its address, widened to 64 bits.
    u64 handle = reinterpret_cast<std::uintptr_t>(file);
    ASSERT_EQ(d.fs->IoControl(89, &handle, 8, out, 32, &returned), TARN_OK);
    EXPECT_EQ(TARN::LoadLe64(out + 8), 40u * 1024);
    EXPECT_EQ(TARN::LoadLe64(out), 41u * 1024);  // 40 data blocks and the indirect block
    // The handle takes the first 8 bytes of the request and the others stay 0.
    u8 request[24] = {};
    std::memcpy(request, &handle, 8);
    ASSERT_EQ(d.fs->IoControl(51, request, 24, out, 256, &returned), TARN_OK);
    u32 runs = TARN::LoadLe32(out);
    ASSERT_GE(runs, 1u);
    // Run entries are 8 bytes each after a header of 8. An entry's first word is the file block
    // that follows its run, so the last one must be 40 for a file of blocks 0 to 39.
    EXPECT_EQ(TARN::LoadLe32(out + 8 + (runs - 1) * 8), 40u);
    u64 zero = 0;
    EXPECT_EQ(d.fs->IoControl(89, &zero, 8, out, 32, &returned), TARN_ERR_BAD_PARAMS);
    // Flush(1) closes the object. Left open, it would still exist when the driver is torn down.
    ASSERT_EQ(file->Flush(1), TARN_OK);
}

// The object of codes 51 and 89 is named by a handle word: open objects at any depth are
// found, and a word that names none (a stray address, an object already closed) is
// refused before anything is read through it.
TEST(OlderDriver, ObjectHandlesAreLookedUpAmongTheOpenObjects) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    std::string data = dir.File("data");
    support::WriteFile(data, support::Pattern(3000, 5));
    MakeExt(image, 8 * kMiB, enginetest::Ext2Options());
    support::DebugfsWrite(image, "mkdir d\nmkdir d/e\nwrite " + data + " d/e/f\n");
    Driver d;
    ASSERT_EQ(d.Open(image), TARN_OK);
    TARN::CDir* sub = nullptr;
    ASSERT_EQ(d.Root()->OpenDir(TARN_STR_UTF8, "d", 1, &sub), TARN_OK);
    TARN::CDir* deeper = nullptr;
    ASSERT_EQ(sub->OpenDir(TARN_STR_UTF8, "e", 1, &deeper), TARN_OK);
    TARN::CFile* file = nullptr;
    ASSERT_EQ(deeper->OpenFile(TARN_STR_UTF8, "f", 1, &file), TARN_OK);
    auto handleOf = [](const void* object) { return static_cast<u64>(reinterpret_cast<std::uintptr_t>(object)); };
    u8 out[256];
    u32 returned = 0;
    struct Known {
        const char* name;
        const void* object;
        u64 size;
    };
    // Each directory here is one block of 1024 bytes, while the file shows its exact length of
    // 3000. Distinct sizes tell whether the handle led to the file or to a directory.
    const Known known[] = {{"root", d.Root(), 1024}, {"d", sub, 1024}, {"d/e", deeper, 1024}, {"d/e/f", file, 3000}};
    for (const Known& k : known) {
        SCOPED_TRACE(k.name);
        u64 handle = handleOf(k.object);
        ASSERT_EQ(d.fs->IoControl(89, &handle, 8, out, 32, &returned), TARN_OK);
        EXPECT_EQ(TARN::LoadLe64(out + 8), k.size);
        u8 request[24] = {};
        TARN::StoreLe64(request, handle);
        ASSERT_EQ(d.fs->IoControl(51, request, 24, out, sizeof out, &returned), TARN_OK);
        EXPECT_GE(TARN::LoadLe32(out), 1u);
    }
    u8 stray[64] = {};
    // Four kinds of word that name no open object: readable memory that holds none, two values
    // that would fault if read through, and the volume itself, which is a live object but neither
    // a directory nor a file.
    const u64 unknown[] = {handleOf(stray), 1, ~0ull, handleOf(d.fs)};
    for (u64 handle : unknown) {
        SCOPED_TRACE(handle);
        // The log is cleared for each word, so the message found below comes from this handle and
        // not from an earlier one.
        d.host.log.Clear();
        EXPECT_EQ(d.fs->IoControl(89, &handle, 8, out, 32, &returned), TARN_ERR_BAD_PARAMS);
        u8 request[24] = {};
        TARN::StoreLe64(request, handle);
        EXPECT_EQ(d.fs->IoControl(51, request, 24, out, sizeof out, &returned), TARN_ERR_BAD_PARAMS);
        EXPECT_TRUE(d.host.log.Contains("Invalid object handle"));
    }
    // A closed object's handle names nothing any more.
    u64 gone = handleOf(file);
    ASSERT_EQ(file->Flush(1), TARN_OK);
    EXPECT_EQ(d.fs->IoControl(89, &gone, 8, out, 32, &returned), TARN_ERR_BAD_PARAMS);
    // Directories are closed from the inside out, so none is closed while an object opened under
    // it is still open.
    ASSERT_EQ(deeper->Flush(1), TARN_OK);
    ASSERT_EQ(sub->Flush(1), TARN_OK);
}

// The driver's own last directory slot: the inode a name has, a link not followed.
TEST(OlderDriver, ChildIdNamesTheEntrysOwnInode) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 4 * kMiB, enginetest::Ext2Options());
    support::DebugfsWrite(image, "mkdir d\nwrite /dev/null d/f\nsymlink d/l f\n");
    // Takes the digits after the 7 characters of "Inode: " in debugfs's output, or gives 0 when
    // the text is not there, which the assertions below catch for the file.
    auto inodeOf = [&](const std::string& path) {
        std::string out = support::Debugfs(image, "stat " + path);
        size_t at = out.find("Inode: ");
        return at == std::string::npos ? 0u : static_cast<u32>(std::stoul(out.substr(at + 7)));
    };
    const u32 fileInode = inodeOf("d/f");
    const u32 linkInode = inodeOf("d/l");
    ASSERT_NE(fileInode, 0u);
    ASSERT_NE(linkInode, fileInode);
    Driver d;
    ASSERT_EQ(d.Open(image), TARN_OK);
    TARN::CDir* sub = nullptr;
    ASSERT_EQ(d.Root()->OpenDir(TARN_STR_UTF8, "d", 1, &sub), TARN_OK);
    // GetChildId is called through the driver's own directory class, so the general pointer from
    // OpenDir is cast down to it.
    auto* ext = static_cast<TARN::Ledra::CExtDir*>(sub);
    struct Case {
        const char* name;
        u32 status;
        u32 inode;
    };
    const Case cases[] = {{"f", TARN_OK, fileInode},
                          {"l", TARN_OK, linkInode},
                          {".", TARN_OK, inodeOf("d")},
                          {"..", TARN_OK, 2},
                          {"missing", TARN_ERR_NOT_FOUND, 0},
                          {"", TARN_ERR_BAD_NAME, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 12345 matches no expected number, so a failed lookup must set the result to 0 itself and
        // not leave it as it was.
        u32 inode = 12345;
        EXPECT_EQ(ext->GetChildId(TARN_STR_UTF8, c.name, Len(c.name), &inode), c.status);
        EXPECT_EQ(inode, c.inode);
    }
    // 16-bit names as well.
    u32 inode = 0;
    EXPECT_EQ(ext->GetChildId(TARN_STR_UTF16, u"f", 1, &inode), TARN_OK);
    EXPECT_EQ(inode, fileInode);
    ASSERT_EQ(sub->Flush(1), TARN_OK);
}

// A long run of changes made through the driver to one volume, first with extents and then with a
// classic map. debugfs and e2fsck look at the result once the driver has let go of the image.
TEST(OlderDriver, DirectoriesAndFiles) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    for (bool extents : {true, false}) {
        SCOPED_TRACE(extents);
        std::string image = dir.File("fs.img");
        MakeExt(image, 8 * kMiB, extents ? enginetest::Ext4LibOptions() : enginetest::Ext2Options());
        // 30000 bytes take 30 blocks of 1 KiB, so in the classic map the file goes past its 12
        // direct slots.
        std::string content = support::Pattern(30000, 3);
        // An inode has 60 bytes for a short link. A target of 59 fits with its closing 0, while
        // one of 60 does not.
        std::string target59(59, 't');
        std::string target60(60, 'u');
        {
            Driver d;
            ASSERT_EQ(d.Open(image), TARN_OK);
            TARN::CDir* root = d.Root();
            TARN::CFSObject* object = nullptr;
            ASSERT_EQ(root->CreateFile(TARN_STR_UTF8, "file", 4, &object), TARN_OK);
            auto* file = static_cast<TARN::CFile*>(object);
            u64 at = 0;
            u32 done = 0;
            ASSERT_EQ(file->Write(&at, &done, content.data(), static_cast<u32>(content.size())), TARN_OK);
            EXPECT_EQ(done, content.size());
            u64 size = 0;
            ASSERT_EQ(file->GetSize(&size, nullptr, nullptr), TARN_OK);
            EXPECT_EQ(size, content.size());
            std::string back(content.size(), 0);
            // Write leaves the offset alone: the same variable, still 0, is used here to read the
            // content from its first byte.
            ASSERT_EQ(file->Read(&at, &done, back.data(), static_cast<u32>(back.size())), TARN_OK);
            EXPECT_TRUE(back == content);
            // The same name opened again is the same object.
            TARN::CFile* again = nullptr;
            ASSERT_EQ(root->OpenFile(TARN_STR_UTF8, "file", 4, &again), TARN_OK);
            EXPECT_EQ(again, file);
            // Both pointers mean one object, which is flushed once and not once for each open.
            ASSERT_EQ(file->Flush(1), TARN_OK);

            EXPECT_EQ(root->Create(TARN_STR_UTF8, "x", 1, 0x81A4, 256, 0, nullptr, 0, nullptr), TARN_ERR_BAD_PARAMS);
            EXPECT_EQ(root->CreateFile(TARN_STR_UTF8, "file", 4, nullptr), TARN_ERR_ALREADY_EXISTS);
            // The new directory comes back open. Further down a null pointer is passed in its
            // place, which creates the object without keeping it open.
            ASSERT_EQ(root->CreateDir(TARN_STR_UTF8, "sub", 3, &object), TARN_OK);
            auto* sub = static_cast<TARN::CDir*>(object);
            for (int i = 0; i < 30; ++i) {
                std::string name = "entry-number-" + std::to_string(i);
                ASSERT_EQ(sub->CreateFile(TARN_STR_UTF8, name.data(), Len(name.c_str()), nullptr), TARN_OK) << i;
            }
            EXPECT_EQ(root->Unlink(TARN_STR_UTF8, "sub", 3, nullptr), TARN_ERR_DIR_NOT_EMPTY);
            // One entry is taken out between others, so e2fsck also sees a directory block with a
            // gap that was joined to a neighbour.
            ASSERT_EQ(sub->Unlink(TARN_STR_UTF8, "entry-number-7", 14, nullptr), TARN_OK);
            // A directory's own "." cannot be removed; it is reported as if the name were not
            // there.
            EXPECT_EQ(sub->Unlink(TARN_STR_UTF8, ".", 1, nullptr), TARN_ERR_NOT_FOUND);
            ASSERT_EQ(root->CreateDir(TARN_STR_UTF8, "empty", 5, nullptr), TARN_OK);
            ASSERT_EQ(root->Unlink(TARN_STR_UTF8, "empty", 5, nullptr), TARN_OK);
            // Links: a short target stays in the inode, a longer one goes to a block.
            u64 ids[2] = {};
            // The ids are kept because the links are opened by id later. Opening them by name
            // would follow them to targets that do not exist.
            ASSERT_EQ(root->CreateSymlink(TARN_STR_UTF8, "l59", 3, target59.data(), 59, &ids[0]), TARN_OK);
            ASSERT_EQ(root->CreateSymlink(TARN_STR_UTF8, "l60", 3, target60.data(), 60, &ids[1]), TARN_OK);
            ASSERT_EQ(root->CreateSymlink(TARN_STR_UTF8, "tofile", 6, "file", 4, nullptr), TARN_OK);
            EXPECT_EQ(root->ResolveLink(TARN_STR_UTF8, "tofile", 6), TARN_OK);
            // A name that exists but is not a link gives the same status as a missing one.
            EXPECT_EQ(root->ResolveLink(TARN_STR_UTF8, "file", 4), TARN_ERR_NOT_FOUND);
            EXPECT_EQ(root->CreateHardLink(root, TARN_STR_UTF8, "bad", 3), TARN_ERR_NOT_IMPLEMENTED);
            TARN::CFile* f2 = nullptr;
            ASSERT_EQ(root->OpenFile(TARN_STR_UTF8, "file", 4, &f2), TARN_OK);
            // The call is made on the directory that gets the new name, and the object to be named
            // is the first argument.
            ASSERT_EQ(sub->CreateHardLink(f2, TARN_STR_UTF8, "hard", 4), TARN_OK);
            ASSERT_EQ(f2->Flush(1), TARN_OK);
            // Null in place of a target directory keeps the entry in root. sub is open during the
            // rename and stays usable, as the flush further down shows.
            ASSERT_EQ(root->Rename(TARN_STR_UTF8, "sub", 3, nullptr, nullptr, "moved", 5), TARN_OK);
            // A listing in 16-bit names.
            TARN::CEntryNumerator* e = nullptr;
            ASSERT_EQ(root->StartFind(&e, 0), TARN_OK);
            std::vector<std::u16string> names;
            TARN::ObjectInfo info{};
            while (root->FindNext(e, &info) == TARN_OK) {
                EXPECT_EQ(info.NameKind, TARN_STR_UTF16);
                // The string is built from the given length and not from a closing 0.
                names.emplace_back(reinterpret_cast<const char16_t*>(info.Name), info.NameLength);
            }
            // The enumerator belongs to the caller, who has to destroy it even when the listing
            // has run to its end.
            e->Destroy();
            EXPECT_NE(std::find(names.begin(), names.end(), u"moved"), names.end());
            EXPECT_NE(std::find(names.begin(), names.end(), u"l60"), names.end());
            EXPECT_EQ(std::find(names.begin(), names.end(), u"sub"), names.end());
            ASSERT_EQ(sub->Flush(1), TARN_OK);
            // ReadLink of both links, opened by id without following.
            for (int i = 0; i < 2; ++i) {
                const std::string& t = i == 0 ? target59 : target60;
                TARN::CFSObject* link = nullptr;
                ASSERT_EQ(d.fs->OpenById(ids[i], &link, 0), TARN_OK);
                char text[100];
                u32 length = 0;
                // A buffer of 10 is too small for either target. The failed call must leave the
                // object usable, since the same one is read again with enough room.
                EXPECT_EQ(static_cast<TARN::CFile*>(link)->ReadLink(text, 10, &length), TARN_ERR_MORE_DATA);
                ASSERT_EQ(static_cast<TARN::CFile*>(link)->ReadLink(text, sizeof(text), &length), TARN_OK);
                EXPECT_EQ(std::string(text, length), t);
                ASSERT_EQ(link->Flush(1), TARN_OK);
            }
            TARN::CFSObject* o = nullptr;
            TARN::ObjectInfo li{};
            EXPECT_EQ(root->Open(TARN_STR_UTF8, "l59", 3, &o, &li), TARN_ERR_NOT_FOUND);  // its target is missing
        }
        support::ExpectFsckClean(image);
        std::string out = dir.File("out");
        support::MustRun({"debugfs", "-R", "dump file " + out, image});
        EXPECT_TRUE(support::ReadFile(out) == content);
        std::string listing = support::Debugfs(image, "ls /moved");
        EXPECT_NE(listing.find("entry-number-29"), std::string::npos);
        EXPECT_EQ(listing.find("entry-number-7 "), std::string::npos);
        EXPECT_NE(listing.find("hard"), std::string::npos);
        // debugfs prints this line for a target held in the inode. The longer one is fetched with
        // cat, which reads it from its block.
        EXPECT_NE(support::Debugfs(image, "stat l59").find("Fast link dest: \"" + target59 + "\""), std::string::npos);
        EXPECT_NE(support::Debugfs(image, "cat l60").find(target60), std::string::npos);
    }
}

}  // namespace

namespace {

TEST(OlderDriver, ReadOnlyDevicesAndUnknownVolumes) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 4 * kMiB, enginetest::Ext2Options());
    // The whole image is kept, so the comparison after closing shows that neither the open, the
    // refused changes nor the final flush wrote a byte.
    std::string before = support::ReadFile(image);
    {
        Driver d;
        ASSERT_EQ(d.Open(image, true), TARN_OK);
        EXPECT_EQ(d.Root()->CreateFile(TARN_STR_UTF8, "f", 1, nullptr), TARN_ERR_READ_ONLY);
        EXPECT_EQ(d.fs->SetVolumeInfo(nullptr, 0, TARN_STR_UTF8, "x", 0), TARN_ERR_READ_ONLY);
        u32 returned = 0;
        EXPECT_EQ(d.fs->IoControl(17, nullptr, 0, nullptr, 0, &returned), TARN_ERR_READ_ONLY);
        u8 out[192];
        ASSERT_EQ(d.fs->IoControl(21, nullptr, 0, out, 192, &returned), TARN_OK);
        // A volume open for writing gives 3 in this word, as the control request test shows. The
        // added bit 0x80000 marks the read-only one.
        EXPECT_EQ(TARN::LoadLe32(out + 172), 0x80003u);
    }
    EXPECT_TRUE(support::ReadFile(image) == before);
    std::string junk = dir.File("junk.img");
    support::WriteFile(junk, support::Pattern(1024 * 1024, 5));
    // A failed Init leaves no root, yet the driver's destructor still flushes and destroys the
    // volume and expects no memory to be left over.
    Driver d;
    EXPECT_EQ(d.Open(junk), TARN_ERR_FS_NOT_RECOGNIZED);
    EXPECT_EQ(d.Root(), nullptr);
}

}  // namespace

namespace {

// Objects opened by id come back under the directory and name they were last looked up
// by, while that directory is open; a link opened by id and followed resolves from there.
TEST(OlderDriver, OpenByIdFindsTheSavedNameAndDirectory) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    // The files for the volume sit in a directory of their own, so mke2fs does not copy the image
    // it is writing into itself.
    support::TempDir content;
    std::filesystem::create_directory(content.File("sub"));
    support::WriteFile(content.File("sub/inner.txt"), "inner\n");
    support::WriteFile(content.File("a"), "a\n");
    support::WriteFile(content.File("b"), "b\n");
    std::string image = dir.File("fs.img");
    std::vector<std::string> options = enginetest::Ext2Options();
    // With -d, mke2fs fills the new volume from a directory, so the files are in place before the
    // driver sees it.
    options.insert(options.end(), {"-d", content.path()});
    MakeExt(image, 4 * kMiB, options);
    {
        Driver d;
        ASSERT_EQ(d.Open(image), TARN_OK);
        TARN::CDir* root = d.Root();
        TARN::CDir* sub = nullptr;
        ASSERT_EQ(root->OpenDir(TARN_STR_UTF8, "sub", 3, &sub), TARN_OK);
        TARN::ObjectInfo info{};
        // The lookup opens nothing; it serves to give the id and to make the driver remember under
        // which name and directory it was found.
        ASSERT_EQ(sub->GetObjectInfoByName(TARN_STR_UTF8, "inner.txt", 9, &info), TARN_OK);
        const u64 inner = info.Id;

        // Looked up in sub: opened by id under sub with its name, the very object a later
        // open by name gives.
        TARN::CFSObject* byId = nullptr;
        ASSERT_EQ(d.fs->OpenById(inner, &byId, 0), TARN_OK);
        EXPECT_EQ(byId->GetParentId(0), sub->GetId());
        u32 kind = 0;
        u32 length = 0;
        const void* name = byId->GetName(0, &kind, &length);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(static_cast<const char*>(name), length), "inner.txt");
        TARN::CFile* byName = nullptr;
        ASSERT_EQ(sub->OpenFile(TARN_STR_UTF8, "inner.txt", 9, &byName), TARN_OK);
        // The parent and name saved by the lookup let the open by id create the object where an
        // open by name would look for it, so there is one object and it is flushed once.
        EXPECT_EQ(static_cast<TARN::CFSObject*>(byName), byId);
        ASSERT_EQ(byName->Flush(1), TARN_OK);

        // A relative link in sub, opened by id and followed: from the root it names
        // nothing; once sub has looked it up, it resolves from sub.
        u64 rel = 0;
        ASSERT_EQ(sub->CreateSymlink(TARN_STR_UTF8, "rel", 3, "inner.txt", 9, &rel), TARN_OK);
        TARN::CFSObject* target = nullptr;
        // Creating the link saves no name for it. Its target inner.txt is therefore looked for in
        // the root, where there is none, and the result pointer stays null.
        EXPECT_EQ(d.fs->OpenById(rel, &target, 1), TARN_ERR_NOT_FOUND);
        EXPECT_EQ(target, nullptr);
        // Resolving the link through sub is the lookup that saves its name. The same open by id
        // succeeds right after it.
        ASSERT_EQ(sub->ResolveLink(TARN_STR_UTF8, "rel", 3), TARN_OK);
        ASSERT_EQ(d.fs->OpenById(rel, &target, 1), TARN_OK);
        EXPECT_EQ(target->GetId(), inner);
        EXPECT_EQ(target->GetParentId(0), sub->GetId());
        ASSERT_EQ(target->Flush(1), TARN_OK);
        // Not followed: the link itself.
        ASSERT_EQ(d.fs->OpenById(rel, &target, 0), TARN_OK);
        EXPECT_EQ(target->GetId(), rel);
        ASSERT_EQ(target->Flush(1), TARN_OK);

        // Once sub is closed its names no longer lead to it: the root without a name.
        ASSERT_EQ(sub->Flush(1), TARN_OK);
        ASSERT_EQ(d.fs->OpenById(inner, &byId, 0), TARN_OK);
        EXPECT_EQ(byId->GetParentId(0), root->GetId());
        byId->GetName(0, &kind, &length);
        EXPECT_EQ(length, 0u);
        ASSERT_EQ(byId->Flush(1), TARN_OK);

        // The 1024 newest names are kept: "a" stays while 1023 lookups of "b" follow it,
        // the next one pushes it out.
        ASSERT_EQ(root->GetObjectInfoByName(TARN_STR_UTF8, "a", 1, &info), TARN_OK);
        const u64 a = info.Id;
        // One lookup of a and 1023 of b make exactly 1024 saved names, with a the oldest of them.
        for (int i = 0; i < 1023; ++i) ASSERT_EQ(root->GetObjectInfoByName(TARN_STR_UTF8, "b", 1, &info), TARN_OK);
        // Opening by id must not save a name of its own: it would make a the newest again, and the
        // single lookup of b below could not push it out.
        ASSERT_EQ(d.fs->OpenById(a, &byId, 0), TARN_OK);
        byId->GetName(0, &kind, &length);
        EXPECT_EQ(length, 1u);
        ASSERT_EQ(byId->Flush(1), TARN_OK);
        ASSERT_EQ(root->GetObjectInfoByName(TARN_STR_UTF8, "b", 1, &info), TARN_OK);
        ASSERT_EQ(d.fs->OpenById(a, &byId, 0), TARN_OK);
        byId->GetName(0, &kind, &length);
        EXPECT_EQ(length, 0u);
        ASSERT_EQ(byId->Flush(1), TARN_OK);

        // The root by id is the volume's root object.
        ASSERT_EQ(d.fs->OpenById(2, &byId, 0), TARN_OK);
        // No flush follows: this is the root object that the volume itself keeps, not one opened
        // for the caller.
        EXPECT_EQ(byId, static_cast<TARN::CFSObject*>(root));
    }
    support::ExpectFsckClean(image);
}

// A lookup that cannot keep its name fails cleanly at every allocation, and the names of
// 16-bit opens are traced as 8-bit text of at most 511 units.
TEST(OlderDriver, LookupsUnderMemoryFailureAndTracedNames) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::TempDir dir;
    support::TempDir content;
    support::WriteFile(content.File("file"), "x\n");
    std::string image = dir.File("fs.img");
    std::vector<std::string> options = enginetest::Ext2Options();
    options.insert(options.end(), {"-d", content.path()});
    MakeExt(image, 4 * kMiB, options);
    Driver d;
    ASSERT_EQ(d.Open(image, true), TARN_OK);
    TARN::CDir* root = d.Root();
    bool passed = false;
    // Each round makes a later allocation fail, until the lookup needs fewer allocations than that
    // and succeeds. The bound of 40 ends the loop if it never does.
    for (u64 nth = 1; nth < 40 && !passed; ++nth) {
        d.host.memory.FailAllocation(nth);
        TARN::ObjectInfo info{};
        u32 status = root->GetObjectInfoByName(TARN_STR_UTF8, "file", 4, &info);
        // Failing is switched off before the status is looked at, so nothing after the lookup is
        // hit by it. Memory lost on a failed path shows when the driver is destroyed.
        d.host.memory.FailAllocation(0);
        if (status == TARN_OK) passed = true;
        else EXPECT_EQ(status, TARN_ERR_NO_MEMORY) << nth;
    }
    EXPECT_TRUE(passed);

    // The trace lines checked below are written only with the call mask on; the errors mask alone
    // would leave them out.
    d.host.log.SetMask(TARN_LOG_ERROR | TARN_LOG_CALLS);
    TARN::CFSObject* object = nullptr;
    TARN::ObjectInfo info{};
    ASSERT_EQ(root->Open(TARN_STR_UTF16, u"file", 4, &object, &info), TARN_OK);
    EXPECT_TRUE(d.host.log.Contains("CExtDir::Open 'file'"));
    ASSERT_EQ(object->Flush(1), TARN_OK);
    // 600 units are more than an ext name can have, so the open fails, but the name is traced all
    // the same, cut to 511.
    std::u16string longName(600, u'n');
    EXPECT_NE(root->Open(TARN_STR_UTF16, longName.data(), 600, &object, &info), TARN_OK);
    // The closing quote right after 511 letters shows where the text was cut, and the check below
    // that no run of 512 appears rules out a longer trace.
    EXPECT_TRUE(d.host.log.Contains("CExtDir::Open '" + std::string(511, 'n') + "'"));
    EXPECT_FALSE(d.host.log.Contains(std::string(512, 'n')));
    d.host.log.SetMask(TARN_LOG_ERROR);
}

}  // namespace

// An extended attribute read through the older driver: its value, and the trace that
// names it (bounded by the name's and the value's lengths, which end in no 0 on disk).
TEST(OlderDriver, ExtendedAttributeReadIsTraced) {
    support::TempDir dir;
    const std::string image = dir.File("ea.img");
    // Inodes of 128 bytes: the attribute goes to an attribute block.
    std::vector<std::string> options = enginetest::Ext2Options();
    options.insert(options.end(), {"-I", "128"});
    MakeExt(image, 8 * kMiB, options);
    support::DebugfsWrite(image, "write /dev/null f\nea_set f user.colour blue\n");
    Driver d;
    ASSERT_EQ(d.Open(image), TARN_OK);
    d.host.log.SetMask(TARN_LOG_ERROR | TARN_LOG_CALLS);
    TARN::CFile* file = nullptr;
    ASSERT_EQ(d.Root()->OpenFile(TARN_STR_UTF8, "f", 1, &file), TARN_OK);
    char value[16] = {};
    u32 length = 0;
    // The driver takes the name without the "user." prefix that debugfs was given.
    ASSERT_EQ(file->GetEa("colour", Len("colour"), value, sizeof value, &length), TARN_OK);
    // The string is built from the returned length, as the stored value has no closing 0.
    EXPECT_EQ(std::string(value, length), "blue");
    EXPECT_TRUE(d.host.log.Contains("EA colour=blue"));
    ASSERT_EQ(file->Flush(1), TARN_OK);
}

namespace {

// What a name must never touch: the inode's record as debugfs shows it and the bytes of
// every block it maps.
std::string ReservedInodeSnapshot(const std::string& image, u32 inode, u32 blockSize) {
    const std::string number = "<" + std::to_string(inode) + ">";
    std::string snapshot = support::Debugfs(image, "stat " + number);
    const std::string bytes = support::ReadFile(image);
    std::istringstream blocks(support::Debugfs(image, "blocks " + number));
    u64 block = 0;
    u64 count = 0;
    while (blocks >> block) {
        // The block must lie wholly inside the image; adding 1 to the size allows one that ends
        // exactly at its end.
        EXPECT_LT((block + 1) * blockSize, bytes.size() + 1);
        snapshot += bytes.substr(block * blockSize, blockSize);
        ++count;
    }
    // An inode without blocks would make the later comparison prove little, so an empty list fails
    // here.
    EXPECT_GT(count, 0u) << inode;
    return snapshot;
}

// Runs a full check that answers no to each question and so leaves the image as it is. The exit
// code goes in front of the text, so a change in either makes two results differ.
std::string FsckFindings(const std::string& image) {
    support::RunResult r = support::Run({"e2fsck", "-fn", image});
    return std::to_string(r.exitCode) + "\n" + r.out;
}

// Names that reach a reserved inode: entries naming the journal (8) and the resize inode
// (7), a ".." naming the resize inode, and links whose targets end at or run through the
// journal's name. Each is damage: listed from its entry, but every lookup, open, change,
// unlink, rename, create and link through it is refused, and so is an open by id; nothing
// is read from or written to those inodes, and e2fsck finds what it found before.
TEST(OlderDriver, NamesOfReservedInodesAreDamage) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    struct Name {
        const char* dir;  // "" for the root
        const char* name;
        bool link;  // refused only where followed
    };
    const Name names[] = {
        {"", "jnl", false}, {"d", "resize", false}, {"e", "..", false}, {"", "tojnl", true}, {"", "via", true},
    };
    using Request = std::function<u32(TARN::CDir*, const char*, TARN::CFile*, TARN::CDir*)>;
    // One driver call in a common form. The arguments are the directory that holds the bad name,
    // the name, the open file f and the root; an operation uses those it needs. follows says
    // whether the call goes through a link to its target.
    struct Op {
        const char* what;
        bool follows;
        Request run;
    };
    // These calls are all expected to fail. Those that can return an object still close one if
    // they get it, so a missing refusal shows as a wrong status and not also as a leaked object.
    const Op ops[] = {
        {"child id", false,
         [](TARN::CDir* dir, const char* name, TARN::CFile*, TARN::CDir*) {
             u32 inode = 0;
             return static_cast<TARN::Ledra::CExtDir*>(dir)->GetChildId(TARN_STR_UTF8, name, Len(name), &inode);
         }},
        {"open", true,
         [](TARN::CDir* dir, const char* name, TARN::CFile*, TARN::CDir*) {
             TARN::CFSObject* object = nullptr;
             TARN::ObjectInfo info{};
             u32 status = dir->Open(TARN_STR_UTF8, name, Len(name), &object, &info);
             if (object != nullptr) (void)object->Flush(1);
             return status;
         }},
        {"open file", true,
         [](TARN::CDir* dir, const char* name, TARN::CFile*, TARN::CDir*) {
             TARN::CFile* file = nullptr;
             u32 status = dir->OpenFile(TARN_STR_UTF8, name, Len(name), &file);
             if (file != nullptr) {
                 // Without the check this is a write into the journal's first block.
                 std::string data(4096, 'w');
                 u64 at = 0;
                 u32 done = 0;
                 (void)file->Write(&at, &done, data.data(), static_cast<u32>(data.size()));
                 (void)file->Flush(1);
             }
             return status;
         }},
        {"open dir", true,
         [](TARN::CDir* dir, const char* name, TARN::CFile*, TARN::CDir*) {
             TARN::CDir* sub = nullptr;
             u32 status = dir->OpenDir(TARN_STR_UTF8, name, Len(name), &sub);
             if (sub != nullptr) (void)sub->Flush(1);
             return status;
         }},
        {"information", true,
         [](TARN::CDir* dir, const char* name, TARN::CFile*, TARN::CDir*) {
             TARN::ObjectInfo info{};
             return dir->GetObjectInfoByName(TARN_STR_UTF8, name, Len(name), &info);
         }},
        {"set times", true,
         [](TARN::CDir* dir, const char* name, TARN::CFile*, TARN::CDir*) {
             TARN::ObjectInfo info{};
             info.LastWriteTime = 133000000000000000ull;
             info.Attributes = 1;
             return dir->SetObjectInfoByName(TARN_STR_UTF8, name, Len(name), &info, 0x4 | 0x1);
         }},
        {"resolve link", true,
         [](TARN::CDir* dir, const char* name, TARN::CFile*, TARN::CDir*) {
             return dir->ResolveLink(TARN_STR_UTF8, name, Len(name));
         }},
        {"unlink", false,
         [](TARN::CDir* dir, const char* name, TARN::CFile*, TARN::CDir*) {
             return dir->Unlink(TARN_STR_UTF8, name, Len(name), nullptr);
         }},
        {"rename away", false,
         [](TARN::CDir* dir, const char* name, TARN::CFile*, TARN::CDir*) {
             return dir->Rename(TARN_STR_UTF8, name, Len(name), nullptr, nullptr, "moved", 5);
         }},
        {"rename onto", false,
         [](TARN::CDir* dir, const char* name, TARN::CFile*, TARN::CDir* root) {
             // Here the bad name is the target: f would replace the entry, so the driver has to
             // check the inode being replaced as well as the one being moved.
             return root->Rename(TARN_STR_UTF8, "f", 1, nullptr, dir, name, Len(name));
         }},
        {"create", false,
         [](TARN::CDir* dir, const char* name, TARN::CFile*, TARN::CDir*) {
             TARN::CFSObject* object = nullptr;
             // The name exists, so a create would normally say so. Corrupt has to win over already
             // exists.
             u32 status = dir->CreateFile(TARN_STR_UTF8, name, Len(name), &object);
             if (object != nullptr) (void)object->Flush(1);
             return status;
         }},
        {"hard link", false,
         [](TARN::CDir* dir, const char* name, TARN::CFile* file, TARN::CDir*) {
             // As with create, the new name is taken by an entry that leads to a reserved inode,
             // and the damage is what must be reported.
             return dir->CreateHardLink(file, TARN_STR_UTF8, name, Len(name));
         }},
    };
    struct Volume {
        const char* what;
        std::vector<std::string> options;
    };
    // Both kinds have a journal and a resize inode with blocks of their own, which the snapshots
    // below require.
    const Volume volumes[] = {
        {"ext3", {"-t", "ext3", "-b", "1024"}},
        {"ext4 without 64-bit descriptors", enginetest::Ext4LibOptions()},
    };
    for (const Volume& v : volumes) {
        SCOPED_TRACE(v.what);
        support::TempDir dir;
        std::string image = dir.File("fs.img");
        MakeExt(image, 8 * kMiB, v.options);
        // debugfs's ln adds entries without correcting link counts, so the volume is damaged from
        // the start. This is why e2fsck's findings are compared before and after instead of being
        // expected clean.
        support::DebugfsWrite(image,
                              "mkdir d\nmkdir e\nwrite /dev/null f\nln <8> jnl\nln <7> d/resize\n"
                              "symlink tojnl jnl\nsymlink via /jnl/x\n");
        // e's ".." (the second entry of its first block) names the resize inode.
        u64 eBlock = std::stoull(support::Debugfs(image, "blocks e"));
        ASSERT_NE(eBlock, 0u);
        const u8 seven[4] = {7, 0, 0, 0};
        // The first entry, ".", takes 12 bytes, so the second starts at byte 12 with its inode
        // number, a little-endian 32-bit value. The listing just below confirms that the patch hit
        // it.
        support::PatchFile(image, eBlock * 1024 + 12, seven, 4);
        ASSERT_NE(support::Debugfs(image, "ls -l e").find(" 7 "), std::string::npos);
        // The snapshots are taken after the damage is done and before the driver opens the image,
        // so a difference found later comes from the driver.
        const std::string journal = ReservedInodeSnapshot(image, 8, 1024);
        const std::string resize = ReservedInodeSnapshot(image, 7, 1024);
        const std::string findings = FsckFindings(image);
        {
            Driver d;
            ASSERT_EQ(d.Open(image), TARN_OK);
            TARN::CDir* root = d.Root();
            // Listed from their entries.
            for (const char* folder : {"", "d"}) {
                TARN::CDir* listed = root;
                if (*folder != 0) {
                    ASSERT_EQ(root->OpenDir(TARN_STR_UTF8, folder, Len(folder), &listed), TARN_OK);
                }
                TARN::CEntryNumerator* e = nullptr;
                ASSERT_EQ(listed->StartFind(&e, 0), TARN_OK);
                std::map<std::u16string, u64> ids;
                TARN::ObjectInfo info{};
                u32 status = TARN_OK;
                while ((status = listed->FindNext(e, &info)) == TARN_OK)
                    ids[std::u16string(reinterpret_cast<const char16_t*>(info.Name), info.NameLength)] = info.Id;
                e->Destroy();
                // The listing must have ended because the entries ran out, not because a damaged
                // one stopped it.
                EXPECT_EQ(status, TARN_ERR_NOT_FOUND) << folder;
                if (*folder == 0) {
                    EXPECT_EQ(ids[u"jnl"], 8u);
                    // For a link the listing gives the link's own inode, whose number is not
                    // fixed, so its presence is enough.
                    EXPECT_NE(ids.count(u"via"), 0u);
                } else {
                    EXPECT_EQ(ids[u"resize"], 7u);
                    ASSERT_EQ(listed->Flush(1), TARN_OK);
                }
            }
            TARN::CFile* file = nullptr;
            // f stays open for the whole table and serves as the source of the hard links. The
            // rename onto a bad name also needs it to be still called f, which holds as long as
            // the requests are refused.
            ASSERT_EQ(root->OpenFile(TARN_STR_UTF8, "f", 1, &file), TARN_OK);
            for (const Name& n : names) {
                TARN::CDir* holder = root;
                if (*n.dir != 0) {
                    ASSERT_EQ(root->OpenDir(TARN_STR_UTF8, n.dir, Len(n.dir), &holder), TARN_OK);
                }
                for (const Op& op : ops) {
                    // Requests that act on a link itself are allowed, and an unlink or rename
                    // would then remove the name that later requests need.
                    if (n.link && !op.follows) continue;
                    EXPECT_EQ(op.run(holder, n.name, file, root), TARN_ERR_CORRUPT)
                        << (*n.dir != 0 ? std::string(n.dir) + "/" : "") << n.name << ": " << op.what;
                }
                // The root belongs to the volume; a directory opened for this name is closed
                // before the next name may open another.
                if (holder != root) {
                    ASSERT_EQ(holder->Flush(1), TARN_OK);
                }
            }
            ASSERT_EQ(file->Flush(1), TARN_OK);
            // By id: the reserved inodes themselves, and a link followed to one.
            u32 link = 0;
            // This lookup does not follow the link, so it succeeds and gives the link's own inode.
            // Opening that id with following on then leads through jnl to inode 8.
            ASSERT_EQ(static_cast<TARN::Ledra::CExtDir*>(root)->GetChildId(TARN_STR_UTF8, "tojnl", 5, &link), TARN_OK);
            for (u64 id : {u64{8}, u64{7}, u64{link}}) {
                TARN::CFSObject* object = nullptr;
                EXPECT_EQ(d.fs->OpenById(id, &object, 1), TARN_ERR_CORRUPT) << id;
                EXPECT_EQ(object, nullptr);
                if (object != nullptr) (void)object->Flush(1);
            }
        }
        // Compared after the driver's scope, so writes made by its closing flush are covered too.
        EXPECT_TRUE(ReservedInodeSnapshot(image, 8, 1024) == journal) << "the journal changed";
        EXPECT_TRUE(ReservedInodeSnapshot(image, 7, 1024) == resize) << "the resize inode changed";
        EXPECT_EQ(FsckFindings(image), findings);
        // What e2fsck repairs then leaves a whole volume.
        support::Run({"e2fsck", "-fy", image});
        support::ExpectFsckClean(image);
    }
}

}  // namespace
