// Sweeps over failure points: every memory allocation from the nth on failing during a
// directory change, and device writes failing while a file's blocks are written. After
// each attempt the volume is flushed and e2fsck must find it clean; what the attempt left
// is all or nothing, and data it did not write never shows what the disk held before.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dirvolume.h"

namespace {

using dirtest::DirVolume;

// The target of a symbolic link as the engine reads it; empty when there is none.
std::string LinkTarget(DirVolume& volume, const char* name) {
    std::string buffer(4096, '\0');
    u32 length = 0;
    u32 status = volume.Root()->ReadLinkByName(TARN_STR_UTF8, name, static_cast<u32>(std::strlen(name)),
                                               buffer.data(), static_cast<u32>(buffer.size()), &length);
    if (status != TARN_OK) return {};
    buffer.resize(length);
    return buffer;
}

TEST(AllocationFailure, SlowSymlinkCreateIsAllOrNothing) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    std::string pristine = dir.File("pristine.img");
    support::MakeImage(pristine, 8 << 20);
    support::Mke2fs(pristine, {"-t", "ext4", "-b", "1024"});
    const std::string bytes = support::ReadFile(pristine);
    std::string image = dir.File("fs.img");
    std::string target(700, 't');
    bool created = false;
    for (u64 n = 1; n < 200 && !created; ++n) {
        SCOPED_TRACE("allocations failing from " + std::to_string(n));
        support::WriteFile(image, bytes);
        u32 status = TARN_OK;
        {
            DirVolume volume;
            ASSERT_EQ(volume.Mount(image), TARN_OK);
            volume.host.memory.FailFrom(n);
            status = volume.Root()->CreateSymlink(TARN_STR_UTF8, "link", 4, target.c_str(),
                                                  static_cast<u32>(target.size()), nullptr);
            volume.host.memory.FailFrom(0);
            EXPECT_TRUE(status == TARN_OK || status == TARN_ERR_NO_MEMORY) << TARN::StatusName(status);
            created = status == TARN_OK;
        }
        support::ExpectFsckClean(image);
        {
            // A failed creation leaves no name; a successful one the whole target.
            DirVolume volume;
            ASSERT_EQ(volume.Mount(image, true), TARN_OK);
            EXPECT_EQ(LinkTarget(volume, "link"), created ? target : std::string());
        }
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_TRUE(created);
}

// ---- Device writes failing while file data is written ---------------------------------

// A file of 64 KiB on 1 KiB blocks, made by the engine: 'A' over its first 8 KiB, 'B'
// over its last 8 KiB, a hole between (the blocks after the 'A' run stay free, so a write
// right after it lengthens that run). The free blocks hold 0xAB from a removed file.
struct SparseImage {
    support::TempDir dir;
    std::string pristine = dir.File("pristine.img");
    std::string original;

    explicit SparseImage(const std::vector<std::string>& mke2fs) {
        support::MakeImage(pristine, 4 << 20);
        support::Mke2fs(pristine, mke2fs);
        support::WriteFile(dir.File("junk"), std::string(3 << 20, '\xAB'));
        support::DebugfsWrite(pristine, "write " + dir.File("junk") + " junk\n");
        support::DebugfsWrite(pristine, "rm junk\n");
        original = std::string(8192, 'A') + std::string(48 * 1024, '\0') + std::string(8192, 'B');
        DirVolume volume;
        EXPECT_EQ(volume.Mount(pristine), TARN_OK);
        dirtest::Opened<TARN::CFSObject> made;
        EXPECT_EQ(volume.Root()->CreateFile(TARN_STR_UTF8, "f", 1, made.Out()), TARN_OK);
        auto* file = static_cast<TARN::CFile*>(made.object);
        for (u64 offset : {u64{0}, u64{56 * 1024}}) {
            u32 done = 0;
            EXPECT_EQ(file->Write(&offset, &done, original.data() + offset, 8192), TARN_OK);
        }
    }
};

struct WriteCase {
    const char* name;
    u64 offset;
    u32 length;
};

// Into the hole: lengthening the run before, a run of its own with data after it, part of
// one block; past the end, right there and further on; across data, hole and data.
const WriteCase kWriteCases[] = {
    {"AfterTheFirstRun", 8192, 4096},       {"InsideTheHole", 24 * 1024, 8192},
    {"PartOfABlock", 30 * 1024 + 100, 500}, {"RightPastTheEnd", 64 * 1024, 4096},
    {"FarPastTheEnd", 100 * 1024, 3000},    {"AcrossDataAndHole", 4096, 56 * 1024},
};

struct WriteFailureParam {
    const char* volume;
    std::vector<std::string> mke2fs;
    WriteCase write;
    bool uncached = false;  // the image opened as the service opens a drive (dirtest::UncachedDrives)
};

void PrintTo(const WriteFailureParam& p, std::ostream* os) { *os << p.volume << p.write.name; }

class DataWriteFailure : public dirtest::MaybeUncachedTest<WriteFailureParam> {};

// Each byte of the file after an attempt that moved `done` bytes: the new data up to done,
// then old or new bytes, and nothing of the removed file anywhere.
void ExpectContent(const std::string& content, const std::string& original, const WriteCase& c,
                   const std::string& data, u32 done) {
    ASSERT_EQ(content.find('\xAB'), std::string::npos) << "old disk data in the file";
    for (u64 i = 0; i < content.size(); ++i) {
        char old = i < original.size() ? original[i] : '\0';
        if (i < c.offset || i >= c.offset + c.length) {
            ASSERT_EQ(content[i], old) << "byte " << i << " outside the write";
        } else if (i < c.offset + done) {
            ASSERT_EQ(content[i], data[i - c.offset]) << "byte " << i << " of the part written";
        } else {
            ASSERT_TRUE(content[i] == old || content[i] == data[i - c.offset]) << "byte " << i;
        }
    }
}

TEST_P(DataWriteFailure, FreshBlocksNeverShowOldData) {
    LEDRA_REQUIRE_TOOL("debugfs");
    const WriteFailureParam& p = GetParam();
    const WriteCase& c = p.write;
    SparseImage fixture(p.mke2fs);
    support::ExpectFsckClean(fixture.pristine);
    const std::string bytes = support::ReadFile(fixture.pristine);
    std::string image = fixture.dir.File("fs.img");
    std::string data(c.length, 'w');
    for (u32 i = 0; i < c.length; ++i) data[i] = static_cast<char>('a' + i % 23);
    bool written = false;
    for (u64 n = 1; n < 20 && !written; ++n) {
        SCOPED_TRACE("writes failing from " + std::to_string(n));
        support::WriteFile(image, bytes);
        u32 done = 0;
        u64 size = 0;
        {
            DirVolume volume;
            ASSERT_EQ(volume.Mount(image), TARN_OK);
            dirtest::Opened<TARN::CFile> file;
            ASSERT_EQ(volume.Root()->OpenFile(TARN_STR_UTF8, "f", 1, file.Out()), TARN_OK);
            volume.failing->failFrom = volume.failing->writes + n;
            u32 status = file->Write(&c.offset, &done, data.data(), c.length);
            volume.failing->failFrom = 0;
            written = status == TARN_OK;
            EXPECT_TRUE(written || status == TARN_ERR_WRITE_FAILED) << TARN::StatusName(status);
            ASSERT_EQ(file->GetSize(&size, nullptr, nullptr), TARN_OK);
            // The size covers only what reached the disk.
            u64 end = written ? c.offset + c.length : (done != 0 ? c.offset + done : 0);
            EXPECT_EQ(size, std::max<u64>(end, 64 * 1024));
            std::string content(size, '#');
            u64 zero = 0;
            u32 read = 0;
            ASSERT_EQ(file->Read(&zero, &read, content.data(), static_cast<u32>(size)), TARN_OK);
            ASSERT_EQ(read, size);
            ExpectContent(content, fixture.original, c, data, written ? c.length : done);
        }
        support::ExpectFsckClean(image);
        std::string dumped = support::Debugfs(image, "cat f");
        EXPECT_EQ(dumped.size(), size);
        ExpectContent(dumped, fixture.original, c, data, written ? c.length : done);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_TRUE(written);
}

// Preallocation over the same ranges: the fresh blocks are zeroed on the device before
// anything maps them; when that fails they go again (or stay unwritten), and the size stays.
TEST_P(DataWriteFailure, PreallocatedBlocksNeverShowOldData) {
    LEDRA_REQUIRE_TOOL("debugfs");
    const WriteFailureParam& p = GetParam();
    const WriteCase& c = p.write;
    SparseImage fixture(p.mke2fs);
    const std::string bytes = support::ReadFile(fixture.pristine);
    std::string image = fixture.dir.File("fs.img");
    const std::string zeros(c.length, '\0');
    bool allocated = false;
    for (u64 n = 1; n < 20 && !allocated; ++n) {
        SCOPED_TRACE("writes failing from " + std::to_string(n));
        support::WriteFile(image, bytes);
        u64 size = 0;
        {
            DirVolume volume;
            ASSERT_EQ(volume.Mount(image), TARN_OK);
            dirtest::Opened<TARN::CFile> file;
            ASSERT_EQ(volume.Root()->OpenFile(TARN_STR_UTF8, "f", 1, file.Out()), TARN_OK);
            volume.failing->failFrom = volume.failing->writes + n;
            u64 length = c.length;
            u32 status = file->Allocate(&c.offset, &length, 0, nullptr);
            volume.failing->failFrom = 0;
            allocated = status == TARN_OK;
            EXPECT_TRUE(allocated || status == TARN_ERR_WRITE_FAILED) << TARN::StatusName(status);
            ASSERT_EQ(file->GetSize(&size, nullptr, nullptr), TARN_OK);
            EXPECT_EQ(size, std::max<u64>(allocated ? c.offset + c.length : 0, 64 * 1024));
            std::string content(size, '#');
            u64 zero = 0;
            u32 read = 0;
            ASSERT_EQ(file->Read(&zero, &read, content.data(), static_cast<u32>(size)), TARN_OK);
            ASSERT_EQ(read, size);
            ExpectContent(content, fixture.original, c, zeros, 0);
        }
        support::ExpectFsckClean(image);
        std::string dumped = support::Debugfs(image, "cat f");
        EXPECT_EQ(dumped.size(), size);
        ExpectContent(dumped, fixture.original, c, zeros, 0);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_TRUE(allocated);
}

// One device write failing in the write-back, after the write itself succeeded with its
// new blocks' data held in the cache: the flush that meets the failure returns it; the
// disk then names no block whose data did not reach it (a crash right there leaves each
// byte old or new, never the removed file's) and at most leaks, though the writes after
// the failing one would succeed; the data stays held, so the next flush puts it all on
// the disk.
class WriteBackFailure : public dirtest::MaybeUncachedTest<WriteFailureParam> {};

TEST_P(WriteBackFailure, TheFlushReportsItAndTheDiskNamesNoUnwrittenData) {
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    const WriteFailureParam& p = GetParam();
    const WriteCase& c = p.write;
    SparseImage fixture(p.mke2fs);
    const std::string bytes = support::ReadFile(fixture.pristine);
    std::string image = fixture.dir.File("fs.img");
    std::string crashed = fixture.dir.File("crashed.img");
    std::string data(c.length, 'w');
    for (u32 i = 0; i < c.length; ++i) data[i] = static_cast<char>('a' + i % 23);
    const u64 size = std::max<u64>(c.offset + c.length, 64 * 1024);
    bool flushed = false;
    for (u64 n = 1; n < 40 && !flushed; ++n) {
        SCOPED_TRACE("the " + std::to_string(n) + "th write of the flush failing");
        support::WriteFile(image, bytes);
        {
            DirVolume volume;
            ASSERT_EQ(volume.Mount(image), TARN_OK);
            {
                dirtest::Opened<TARN::CFile> file;
                ASSERT_EQ(volume.Root()->OpenFile(TARN_STR_UTF8, "f", 1, file.Out()), TARN_OK);
                u32 done = 0;
                ASSERT_EQ(file->Write(&c.offset, &done, data.data(), c.length), TARN_OK);
                ASSERT_EQ(done, c.length);
            }
            volume.failing->failOnly = volume.failing->writes + n;
            u32 status = volume.fs->Flush(1);
            volume.failing->failOnly = 0;
            flushed = status == TARN_OK;
            if (!flushed) {
                EXPECT_EQ(status, TARN_ERR_WRITE_FAILED) << TARN::StatusName(status);
                // What a crash right after the failure leaves.
                support::WriteFile(crashed, support::ReadFile(image));
                // (An indirect block that gained pointers may be on the disk ahead of the
                // record's new block count: its blocks hold the file's new data.)
                EXPECT_EQ(support::FsckBeyondLeaks(crashed, false, true), "");
                std::string dumped = support::Run({"debugfs", "-c", "-R", "cat f", crashed}).out;
                EXPECT_TRUE(dumped.size() == 64 * 1024 || dumped.size() == size) << dumped.size();
                ExpectContent(dumped, fixture.original, c, data, 0);
                // Nothing was lost: the next flush writes it all.
                EXPECT_EQ(volume.fs->Flush(1), TARN_OK);
            }
        }
        support::ExpectFsckClean(image);
        std::string dumped = support::Debugfs(image, "cat f");
        EXPECT_EQ(dumped.size(), size);
        ExpectContent(dumped, fixture.original, c, data, c.length);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_TRUE(flushed);
}

std::vector<WriteFailureParam> WriteBackFailureParams() {
    std::vector<WriteFailureParam> params;
    for (const WriteCase& c : kWriteCases) {
        std::string name = c.name;
        if (name == "InsideTheHole" || name == "AcrossDataAndHole") {
            params.push_back({"Extents", {"-t", "ext4", "-b", "1024"}, c});
            params.push_back({"BlockMap", {"-t", "ext2", "-b", "1024"}, c});
        }
        if (name == "PartOfABlock") params.push_back({"ExtentsUncached", {"-t", "ext4", "-b", "1024"}, c, true});
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteBackFailure, ::testing::ValuesIn(WriteBackFailureParams()),
                         [](const ::testing::TestParamInfo<WriteFailureParam>& info) {
                             return std::string(info.param.volume) + info.param.write.name;
                         });

std::vector<WriteFailureParam> WriteFailureParams() {
    std::vector<WriteFailureParam> params;
    for (const WriteCase& c : kWriteCases) {
        params.push_back({"Extents", {"-t", "ext4", "-b", "1024"}, c});
        params.push_back({"BlockMap", {"-t", "ext2", "-b", "1024"}, c});
    }
    // Without the system's cache, the writes that cover blocks in part and those that
    // reach past the file's end (what is read back of them comes from the medium).
    for (const WriteCase& c : kWriteCases) {
        std::string name = c.name;
        if (name == "PartOfABlock" || name == "FarPastTheEnd" || name == "AcrossDataAndHole")
            params.push_back({"ExtentsUncached", {"-t", "ext4", "-b", "1024"}, c, true});
    }
    return params;
}

INSTANTIATE_TEST_SUITE_P(Cases, DataWriteFailure, ::testing::ValuesIn(WriteFailureParams()),
                         [](const ::testing::TestParamInfo<WriteFailureParam>& info) {
                             return std::string(info.param.volume) + info.param.write.name;
                         });

}  // namespace
