// Gaps stay holes: a write past the end and a size raised leave the gap unallocated, on
// extent and block-map files, as the kernel leaves it. The same work runs through the
// engine on one copy of a fresh image and through the kernel on another; the kernel then
// reads both, and each file has the same bytes (zeros in its gaps) and the same st_blocks.
// The old last block's bytes past the old end, whatever the disk held there, read as zeros
// after the file grows, in blocks and in inline data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "dirvolume.h"

namespace {

using namespace dirtest;

// One step on a file: a write of data at offset, or (data empty) a size change to offset.
struct Step {
    u64 offset;
    std::string data;
};
struct Work {
    const char* file;
    std::vector<Step> steps;
};

std::string Bytes(size_t n, char c) { return std::string(n, c); }

const std::vector<Work>& Works() {
    static const std::vector<Work> works = {
        {"up", {{0, "abc"}, {100000, ""}}},                     // a size raised below 1 MiB
        {"gap", {{100000, Bytes(10, 'g')}}},                    // a write past the end below 1 MiB
        {"far", {{1100000, Bytes(10, 'f')}}},                   // and above
        {"upwrite", {{1100000, ""}, {5000, Bytes(4, 'u')}}},    // a write into a raised size
        {"inblock", {{0, Bytes(100, 'i')}, {3000, "j"}}},        // a gap inside the first blocks
        {"regrow", {{0, Bytes(5000, 'r')}, {1500, ""}, {70000, ""}, {80000, "s"}}},
    };
    return works;
}

// The bytes the work leaves.
std::string Expected(const Work& work) {
    std::string content;
    for (const Step& step : work.steps) {
        if (step.data.empty()) {
            content.resize(step.offset, '\0');
            continue;
        }
        if (content.size() < step.offset + step.data.size()) content.resize(step.offset + step.data.size(), '\0');
        content.replace(step.offset, step.data.size(), step.data);
    }
    return content;
}

void EngineWork(const std::string& image) {
    DirVolume volume;
    ASSERT_EQ(volume.Mount(image), TARN_OK);
    for (const Work& work : Works()) {
        TARN::CFSObject* made = nullptr;
        ASSERT_EQ(volume.Root()->CreateFile(TARN_STR_UTF8, work.file, static_cast<u32>(std::strlen(work.file)), &made),
                  TARN_OK);
        auto* file = static_cast<TARN::CFile*>(made);
        for (const Step& step : work.steps) {
            if (step.data.empty()) {
                ASSERT_EQ(file->SetSize(&step.offset, 0, nullptr), TARN_OK);
                continue;
            }
            u32 done = 0;
            ASSERT_EQ(file->Write(&step.offset, &done, step.data.data(), static_cast<u32>(step.data.size())), TARN_OK);
            ASSERT_EQ(done, step.data.size());
        }
        ASSERT_EQ(file->Flush(1), TARN_OK);
    }
}

void KernelWork(const std::string& image, const std::string& folder) {
    support::KernelMount mount(image, folder, "loop");
    ASSERT_TRUE(mount.ok());
    for (const Work& work : Works()) {
        int fd = ::open((folder + "/" + work.file).c_str(), O_CREAT | O_RDWR, 0644);
        ASSERT_GE(fd, 0);
        for (const Step& step : work.steps) {
            if (step.data.empty()) {
                ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(step.offset)), 0);
            } else {
                ASSERT_EQ(::pwrite(fd, step.data.data(), step.data.size(), static_cast<off_t>(step.offset)),
                          static_cast<ssize_t>(step.data.size()));
            }
        }
        ASSERT_EQ(::close(fd), 0);
    }
}

struct Seen {
    std::string content;
    long long blocks = -1;
};

// Each work's file as the kernel reads it.
std::vector<Seen> KernelView(const std::string& image, const std::string& folder) {
    std::vector<Seen> seen;
    support::KernelMount mount(image, folder, "loop,ro");
    EXPECT_TRUE(mount.ok());
    if (!mount.ok()) return seen;
    for (const Work& work : Works()) {
        Seen s;
        std::string path = folder + "/" + work.file;
        struct stat st = {};
        if (::stat(path.c_str(), &st) == 0) s.blocks = st.st_blocks;
        s.content = support::ReadFile(path);
        seen.push_back(s);
    }
    return seen;
}

struct SparseLayout {
    const char* name;
    std::vector<std::string> mkfs;
};

class SparseFiles : public ::testing::TestWithParam<SparseLayout> {};

TEST_P(SparseFiles, GapsStayHolesAsTheKernelLeavesThem) {
    LEDRA_REQUIRE_ROOT();
    support::TempDir dir;
    const std::string ours = dir.File("engine.img");
    const std::string theirs = dir.File("kernel.img");
    const std::string folder = dir.File("mnt");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    support::MakeImage(ours, 16 << 20);
    support::Mke2fs(ours, GetParam().mkfs);
    support::WriteFile(theirs, support::ReadFile(ours));
    EngineWork(ours);
    if (HasFatalFailure()) return;
    support::ExpectFsckClean(ours);
    KernelWork(theirs, folder);
    if (HasFatalFailure()) return;
    std::vector<Seen> engine = KernelView(ours, folder);
    std::vector<Seen> kernel = KernelView(theirs, folder);
    ASSERT_EQ(engine.size(), Works().size());
    ASSERT_EQ(kernel.size(), Works().size());
    for (size_t i = 0; i < Works().size(); ++i) {
        SCOPED_TRACE(Works()[i].file);
        EXPECT_TRUE(engine[i].content == Expected(Works()[i]));
        EXPECT_TRUE(kernel[i].content == Expected(Works()[i]));
        EXPECT_EQ(engine[i].blocks, kernel[i].blocks);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SparseFiles,
    ::testing::Values(SparseLayout{"Ext4", {"-t", "ext4"}},
                      SparseLayout{"Ext4SmallBlocks", {"-t", "ext4", "-b", "1024"}},
                      SparseLayout{"Ext4InlineData", {"-t", "ext4", "-O", "inline_data"}},
                      SparseLayout{"Ext3BlockMap", {"-t", "ext3", "-b", "1024"}},
                      SparseLayout{"Ext2BlockMap", {"-t", "ext2"}}),
    [](const ::testing::TestParamInfo<SparseLayout>& info) { return std::string(info.param.name); });

// A file whose last block (or inode) still holds old bytes past its end, as a disk may:
// the bytes that a larger size or a write past the end brings in read as zeros, and the
// gap beyond that block stays a hole.
struct StaleTail {
    const char* name;
    std::vector<std::string> mkfs;
    u32 written;  // bytes of 'x' written by debugfs
    u32 size;     // the size then set, leaving written - size stale bytes
    Step grow;    // a write past the end, or (no data) a larger size
};

class StaleTailBytes : public ::testing::TestWithParam<StaleTail> {};

TEST_P(StaleTailBytes, ReadAsZerosOnceTheFileGrows) {
    LEDRA_REQUIRE_ROOT();
    const StaleTail& c = GetParam();
    support::TempDir dir;
    const std::string image = dir.File("fs.img");
    support::MakeImage(image, 8 << 20);
    support::Mke2fs(image, c.mkfs);
    support::WriteFile(dir.File("x"), Bytes(c.written, 'x'));
    support::DebugfsWrite(image, "write " + dir.File("x") + " f\nsif f size " + std::to_string(c.size) + "\n");
    support::ExpectFsckClean(image);
    std::string expected = Bytes(c.size, 'x');
    expected.resize(c.grow.offset, '\0');
    expected += c.grow.data;
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        Opened<TARN::CFile> f;
        ASSERT_EQ(volume.Root()->OpenFile(TARN_STR_UTF8, "f", 1, f.Out()), TARN_OK);
        if (c.grow.data.empty()) {
            ASSERT_EQ(f->SetSize(&c.grow.offset, 0, nullptr), TARN_OK);
        } else {
            u32 done = 0;
            ASSERT_EQ(f->Write(&c.grow.offset, &done, c.grow.data.data(), static_cast<u32>(c.grow.data.size())),
                      TARN_OK);
        }
        std::string read(expected.size() + 16, '?');
        u64 at = 0;
        u32 done = 0;
        ASSERT_EQ(f->Read(&at, &done, read.data(), static_cast<u32>(read.size())), TARN_OK);
        read.resize(done);
        EXPECT_TRUE(read == expected) << "the first stale byte reads as " << read.find('x', c.size);
    }
    support::ExpectFsckClean(image);
    // The kernel reads the same (debugfs cat shows an inline file's whole inline area).
    const std::string folder = dir.File("mnt");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    support::KernelMount mount(image, folder, "loop,ro");
    ASSERT_TRUE(mount.ok());
    EXPECT_TRUE(support::ReadFile(folder + "/f") == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StaleTailBytes,
    ::testing::Values(StaleTail{"ExtentSizeRaised", {"-t", "ext4", "-b", "4096"}, 3000, 1000, {200000, ""}},
                      StaleTail{"ExtentWritePastEnd", {"-t", "ext4", "-b", "4096"}, 3000, 1000, {2000, "w"}},
                      StaleTail{"ExtentWriteBeyondTheBlock", {"-t", "ext4", "-b", "4096"}, 3000, 1000, {9000, "w"}},
                      StaleTail{"BlockMapSizeRaised", {"-t", "ext2", "-b", "1024"}, 900, 500, {700, ""}},
                      StaleTail{"BlockMapWritePastEnd", {"-t", "ext2", "-b", "1024"}, 900, 500, {300000, "w"}},
                      StaleTail{"InlineSizeRaised", {"-t", "ext4", "-O", "inline_data"}, 20, 5, {40, ""}},
                      StaleTail{"InlineWritePastEnd", {"-t", "ext4", "-O", "inline_data"}, 20, 5, {30, "w"}},
                      StaleTail{"InlineWriteIntoBlocks", {"-t", "ext4", "-O", "inline_data"}, 20, 5, {5000, "w"}}),
    [](const ::testing::TestParamInfo<StaleTail>& info) { return std::string(info.param.name); });

}  // namespace
