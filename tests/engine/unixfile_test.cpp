// Open files over debugfs-made images: reads clipped to the size, link texts, device
// mappings (block and inline files), preallocation that keeps or grows the size, fresh
// blocks that never show old disk data, and a read-only volume that changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dirvolume.h"

namespace {

using namespace dirtest;
using namespace TARN;

// Each test builds its own image here, so a test may damage or grow it freely. dir must stay
// declared before image, because image's initialiser asks dir for the path and members are
// initialised in declaration order.
struct FileImage {
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    std::string content120;
    std::string content12000;

    FileImage() {
        support::MakeImage(image, 8 << 20);
        support::Mke2fs(image, {"-t", "ext4", "-b", "4096", "-I", "256", "-O", "inline_data"});
        for (int i = 0; i < 120; ++i) content120 += static_cast<char>('A' + i % 26);
        // The byte values repeat every 256, since 7 and 256 share no factor. Whole 4096-byte
        // blocks of this file therefore look alike, and a test that cares which block it got must
        // compare the block number as well as the bytes.
        for (int i = 0; i < 12000; ++i) content12000 += static_cast<char>(i * 7);
        support::WriteFile(dir.File("f120"), content120);
        support::WriteFile(dir.File("big"), content12000);
        support::WriteFile(dir.File("tiny"), "tiny data");
        // Old data on the free blocks: a file of 0xAB bytes, written and removed.
        support::WriteFile(dir.File("junk"), std::string(4 << 20, '\xAB'));
        // All names are created in one debugfs session. junk fills 1024 of the image's 2048
        // blocks, so that a large share of the space freed later carries 0xAB.
        support::DebugfsWrite(image, "write " + dir.File("f120") + " f120\n" +
                                         "write " + dir.File("big") + " big\n" +
                                         "write " + dir.File("tiny") + " tiny\n" +
                                         "write " + dir.File("junk") + " junk\n" +
                                         "symlink s10 0123456789\n" + "mkdir d\n");
        // Removing the file only gives its blocks back and leaves their contents, so blocks the
        // engine allocates later can still hold 0xAB. Without this step the zero checks would pass
        // on an image that was zero from the start.
        support::DebugfsWrite(image, "rm junk\n");
    }
};

// Asks debugfs, not the engine, so the result is an independent reference for GetMap. The answer
// is a block number on the volume, to be multiplied by 4096 for a byte position; output that does
// not start with a number makes stoull throw and fails the test.
u64 BlockOf(const std::string& image, const std::string& file, u64 fileBlock) {
    std::string out = support::Debugfs(image, "bmap " + file + " " + std::to_string(fileBlock));
    return std::stoull(out);
}

TEST(UnixFile, ReadsAreClippedToTheSize) {
    LEDRA_REQUIRE_TOOL("debugfs");
    FileImage fixture;
    DirVolume volume;
    ASSERT_EQ(volume.Mount(fixture.image, true), TARN_OK);
    Opened<TARN::CFile> file;
    ASSERT_EQ(volume.Root()->OpenFile(TARN_STR_UTF8, "f120", 4, file.Out()), TARN_OK);
    struct Case {
        u64 offset;
        u32 length;
        // Reading 100 bytes from 90 leaves 120 - 90 = 30. A read that starts at the size or beyond
        // it succeeds with nothing rather than failing.
        u32 expected;
    } cases[] = {{90, 100, 30}, {0, 120, 120}, {120, 10, 0}, {500, 10, 0}, {119, 1, 1}};
    for (const Case& c : cases) {
        // The spare byte keeps buffer[c.expected] in range when the read fills its whole length,
        // as with 120 of 120. The content is capital letters only, so a '#' can't have come from
        // the file.
        std::vector<char> buffer(c.length + 1, '#');
        // Starts at a wrong count, so the cases that expect 0 show that Read sets it even when
        // there is nothing to copy.
        u32 done = 99;
        ASSERT_EQ(file->Read(&c.offset, &done, buffer.data(), c.length), TARN_OK) << c.offset;
        EXPECT_EQ(done, c.expected) << c.offset;
        if (c.expected != 0) {
            EXPECT_EQ(std::string(buffer.data(), done), fixture.content120.substr(c.offset, done));
        }
        EXPECT_EQ(buffer[c.expected], '#');  // nothing past the clipped length
    }
    u64 size = 0, valid = 0, allocated = 0;
    ASSERT_EQ(file->GetSize(&size, &valid, &allocated), TARN_OK);
    EXPECT_EQ(size, 120u);
    EXPECT_EQ(valid, 120u);

    // Link texts: ten bytes into a hundred-byte buffer; none from a regular file.
    char text[100];
    u32 length = 0;
    EXPECT_EQ(file->ReadLink(text, sizeof text, &length), TARN_ERR_WRONG_TYPE);
    Opened<TARN::CFile> link;
    ASSERT_EQ(volume.Root()->OpenFile(TARN_STR_UTF8, "s10", 3, link.Out()), TARN_OK);
    ASSERT_EQ(link->ReadLink(text, sizeof text, &length), TARN_OK);
    // The text is taken by its reported length, so the check doesn't depend on a terminator in the
    // buffer.
    EXPECT_EQ(std::string(text, length), "0123456789");
    EXPECT_EQ(link->ReadLink(nullptr, 10, &length), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(link->ReadLink(text, 0, &length), TARN_ERR_BAD_PARAMS);

    // OpenFile on a directory and OpenDir on a file leave nothing open.
    TARN::CFile* wrong = nullptr;
    // A name of the wrong type is reported as not found, whereas an operation on an already open
    // object of the wrong type, as with ReadLink above, gives TARN_ERR_WRONG_TYPE.
    EXPECT_EQ(volume.Root()->OpenFile(TARN_STR_UTF8, "d", 1, &wrong), TARN_ERR_NOT_FOUND);
    TARN::CDir* wrongDir = nullptr;
    EXPECT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "f120", 4, &wrongDir), TARN_ERR_NOT_FOUND);
    TARN::ObjectInfo info = {};
    // The volume is mounted read-only, yet the answer is not TARN_ERR_READ_ONLY: the lookup and
    // its type check come first.
    EXPECT_EQ(volume.Root()->SetObjectInfoByName(TARN_STR_UTF8, "d", 1, &info, TARN_INFO_OWNER),
              TARN_ERR_NOT_FOUND);
}

TEST(UnixFile, MapsOfBlockAndInlineFiles) {
    LEDRA_REQUIRE_TOOL("debugfs");
    FileImage fixture;
    u64 block1 = BlockOf(fixture.image, "big", 1);
    DirVolume volume;
    ASSERT_EQ(volume.Mount(fixture.image, true), TARN_OK);
    Opened<TARN::CFile> big;
    ASSERT_EQ(volume.Root()->OpenFile(TARN_STR_UTF8, "big", 3, big.Out()), TARN_OK);
    // Filled with nonzero values so that the check for Flags of 0 shows that GetMap wrote the
    // field.
    TARN::MapInfo map = {1, 2, 3};
    u64 offset = 5000, count = 10000;
    ASSERT_EQ(big->GetMap(&offset, &count, 0, &map), TARN_OK);
    // Offset 5000 lies 904 bytes into file block 1 (5000 - 4096), and the mapping starts at that
    // exact byte, not at the start of the block.
    EXPECT_EQ(map.Lbo, block1 * 4096 + 904);
    EXPECT_GT(map.Len, 0u);
    EXPECT_LE(map.Len, 10000u);
    EXPECT_EQ(map.Flags, 0u);
    // The bytes there are the file's.
    std::vector<char> bytes(map.Len < 7000 ? map.Len : 7000);
    ASSERT_EQ(volume.device->Read(&map.Lbo, bytes.data(), static_cast<u32>(bytes.size()), 0), TARN_OK);
    EXPECT_TRUE(std::string(bytes.data(), bytes.size()) == fixture.content12000.substr(5000, bytes.size()));

    Opened<TARN::CFile> tiny;
    ASSERT_EQ(volume.Root()->OpenFile(TARN_STR_UTF8, "tiny", 4, tiny.Out()), TARN_OK);
    offset = 0;
    count = 9;
    ASSERT_EQ(tiny->GetMap(&offset, &count, 0, &map), TARN_OK);
    // The nine bytes live in the inode, so there is no device position to give and the marker
    // stands in its place.
    EXPECT_EQ(map.Lbo, TARN_LBO_RESIDENT);
    TARN::ObjectInfo info = {};
    ASSERT_EQ(tiny->GetObjectInfo(&info), TARN_OK);
    EXPECT_NE(info.Attributes & TARN_ATTR_NO_DATA, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.Name), info.NameLength), "tiny");

    Opened<TARN::CFile> link;
    ASSERT_EQ(volume.Root()->OpenFile(TARN_STR_UTF8, "s10", 3, link.Out()), TARN_OK);
    EXPECT_EQ(link->GetMap(&offset, &count, 0, &map), TARN_ERR_WRONG_TYPE);
    // Mapping with allocation on a read-only volume is refused before anything moves.
    EXPECT_EQ(big->GetMap(&offset, &count, 1, &map), TARN_ERR_READ_ONLY);
}

TEST(UnixFile, ReadOnlyVolumeChangesNothing) {
    LEDRA_REQUIRE_TOOL("debugfs");
    FileImage fixture;
    DirVolume volume;
    ASSERT_EQ(volume.Mount(fixture.image, true), TARN_OK);
    Opened<TARN::CFile> file;
    ASSERT_EQ(volume.Root()->OpenFile(TARN_STR_UTF8, "f120", 4, file.Out()), TARN_OK);
    TARN::ObjectInfo info = {};
    ASSERT_EQ(file->GetObjectInfo(&info), TARN_OK);
    TARN::ObjectInfo change = info;
    change.Size = 7;
    change.Uid = 1234;
    EXPECT_EQ(file->SetObjectInfo(&change, TARN_INFO_SIZE | TARN_INFO_OWNER), TARN_ERR_READ_ONLY);
    u64 size = 7;
    EXPECT_EQ(file->SetSize(&size, 0, nullptr), TARN_ERR_READ_ONLY);
    u32 done = 0;
    u64 at = 0;
    EXPECT_EQ(file->Write(&at, &done, "x", 1), TARN_ERR_READ_ONLY);
    EXPECT_EQ(file->SetEa("user.a", 6, "v", 1, 0), TARN_ERR_READ_ONLY);
    u64 count = 4096;
    u64 out[2] = {};
    EXPECT_EQ(file->Allocate(&at, &count, 0, out), TARN_ERR_READ_ONLY);
    // The refusal covers the root directory as well as regular files.
    EXPECT_EQ(volume.Root()->SetObjectInfo(&change, TARN_INFO_OWNER), TARN_ERR_READ_ONLY);
    TARN::ObjectInfo after = {};
    // Read again through the same open file, so a refused call that had already altered the state
    // in memory would show up here.
    ASSERT_EQ(file->GetObjectInfo(&after), TARN_OK);
    EXPECT_EQ(after.Size, 120u);
    EXPECT_EQ(after.Uid, info.Uid);
}

TEST(UnixFile, PreallocationNeverShowsOldDataAndKeepsOrGrowsTheSize) {
    LEDRA_REQUIRE_TOOL("debugfs");
    FileImage fixture;
    {
        // The volume and its open files end with this scope, because the tools below read the
        // image file itself. Files are declared after the volume and so are released before it.
        DirVolume volume;
        ASSERT_EQ(volume.Mount(fixture.image), TARN_OK);
        Opened<TARN::CFSObject> grown;
        ASSERT_EQ(volume.Root()->CreateFile(TARN_STR_UTF8, "grown", 5, grown.Out()), TARN_OK);
        auto* file = static_cast<TARN::CFile*>(grown.object);
        u64 offset = 0, count = 65536;
        u64 out[2] = {};
        // With flag 0 the size grows to cover the range. out[0] serves below as a device byte
        // position, and out[1] is a length in bytes, here 16 blocks of 4096.
        ASSERT_EQ(file->Allocate(&offset, &count, 0, out), TARN_OK);
        EXPECT_EQ(out[1], 65536u);
        u64 size = 0;
        ASSERT_EQ(file->GetSize(&size, nullptr, nullptr), TARN_OK);
        EXPECT_EQ(size, 65536u);
        std::vector<char> data(65536, '#');
        u32 done = 0;
        ASSERT_EQ(file->Read(&offset, &done, data.data(), 65536), TARN_OK);
        EXPECT_EQ(done, 65536u);
        EXPECT_TRUE(std::string(data.data(), done) == std::string(65536, '\0'));
        // The device bytes at the first mapping are zeros too.
        std::vector<char> raw(4096, '#');
        // Reading the device directly matters, since zeros through the file alone would not tell
        // whether the disk blocks were really overwritten.
        ASSERT_EQ(volume.device->Read(&out[0], raw.data(), 4096, 0), TARN_OK);
        EXPECT_TRUE(std::string(raw.data(), 4096) == std::string(4096, '\0'));

        Opened<TARN::CFSObject> kept;
        ASSERT_EQ(volume.Root()->CreateFile(TARN_STR_UTF8, "kept", 4, kept.Out()), TARN_OK);
        auto* keptFile = static_cast<TARN::CFile*>(kept.object);
        count = 3 * 4096;
        // With flag 1 the blocks are reserved but the size stays 0 while the file is open; after
        // the release it is 12288, as the stat below checks.
        ASSERT_EQ(keptFile->Allocate(&offset, &count, 1, out), TARN_OK);
        u64 allocated = 0;
        ASSERT_EQ(keptFile->GetSize(&size, nullptr, &allocated), TARN_OK);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(allocated, 3u * 4096);

        Opened<TARN::CFSObject> failed;
        ASSERT_EQ(volume.Root()->CreateFile(TARN_STR_UTF8, "failed", 6, failed.Out()), TARN_OK);
        auto* failedFile = static_cast<TARN::CFile*>(failed.object);
        // Counted from the writes already made, so the failure starts with the next one. It has to
        // be armed after CreateFile, whose own writes must succeed.
        volume.failing->failFrom = volume.failing->writes + 1;
        count = 8 * 4096;
        EXPECT_EQ(failedFile->Allocate(&offset, &count, 1, out), TARN_ERR_WRITE_FAILED);
        // Switched off before anything else is done, as SetSize and the release of the files must
        // be able to write again.
        volume.failing->failFrom = 0;
        ASSERT_EQ(failedFile->GetSize(&size, nullptr, &allocated), TARN_OK);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(allocated, 0u);
        // Growing the file now shows zeros.
        size = 8 * 4096;
        ASSERT_EQ(failedFile->SetSize(&size, 0, nullptr), TARN_OK);
        std::vector<char> zeros(8 * 4096, '#');
        ASSERT_EQ(failedFile->Read(&offset, &done, zeros.data(), 8 * 4096), TARN_OK);
        // The comparison also covers the count: a short read gives a shorter string and fails.
        EXPECT_TRUE(std::string(zeros.data(), done) == std::string(8 * 4096, '\0'));

        // Size first, then the owner.
        Opened<TARN::CFile> f120;
        ASSERT_EQ(volume.Root()->OpenFile(TARN_STR_UTF8, "f120", 4, f120.Out()), TARN_OK);
        TARN::ObjectInfo change = {};
        ASSERT_EQ(f120->GetObjectInfo(&change), TARN_OK);
        change.Size = 5000;
        change.Uid = 1234;
        change.Gid = 77;
        // Both changes go in one call, and the mask names the fields to apply. Gid travels with
        // Uid under TARN_INFO_OWNER.
        ASSERT_EQ(f120->SetObjectInfo(&change, TARN_INFO_SIZE | TARN_INFO_OWNER), TARN_OK);
    }
    support::ExpectFsckClean(fixture.image);
    EXPECT_NE(support::Debugfs(fixture.image, "stat kept").find("Size: 12288"), std::string::npos);
    // A preallocation whose zeroing fails keeps none of its blocks.
    EXPECT_EQ(support::Debugfs(fixture.image, "stat failed").find("EXTENTS:\n(0"), std::string::npos);
    // The size the release applied covers zeros, not the 0xAB of the removed file.
    EXPECT_TRUE(support::Debugfs(fixture.image, "cat kept") == std::string(3 * 4096, '\0'));
    std::string f120 = support::Debugfs(fixture.image, "stat f120");
    EXPECT_NE(f120.find("Size: 5000"), std::string::npos) << f120;
    // The two spaces belong to debugfs's padded column, so a user id with another number of digits
    // needs a different search text.
    EXPECT_NE(f120.find("User:  1234"), std::string::npos) << f120;
}

}  // namespace
