// Shrinks of volumes the kernel filled: its allocator spreads directories over the groups
// and gives large files extent trees with index blocks; after the shrink e2fsck is clean
// and the kernel reads every file as it wrote it.
#include <gtest/gtest.h>

#include <sstream>

#include "ext2fs_resize.h"

namespace {

using enginetest::MakeExt;
using enginetest::Progress;
using enginetest::ResizeVolume;

constexpr u64 kMiB = 1024 * 1024;

// Runs a script in the volume's root under a kernel mount; its output.
std::string KernelScript(const std::string& image, const std::string& script) {
    support::TempDir mountPoint;
    support::LoopDevice loop(image);
    EXPECT_TRUE(loop.ok());
    if (!loop.ok()) return "";
    support::KernelMount mount(loop.path(), mountPoint.path(), "", "ext4");
    EXPECT_TRUE(mount.ok());
    if (!mount.ok()) return "";
    support::RunResult r = support::Run({"bash", "-ec", "cd " + mountPoint.path() + "\n" + script});
    EXPECT_EQ(r.exitCode, 0) << script << "\n" << r.err;
    mount.Unmount();
    return r.out;
}

const char kChecksums[] = "find . -path ./lost+found -prune -o -type f -print0 | sort -z | xargs -0 sha256sum\n";

TEST(ResizeKernel, ShrinkKeepsEveryFileTheKernelWrote) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("e2fsck");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool extents;
        u32 blockSize;
    };
    const Case cases[] = {
        {"ext4", {"-t", "ext4", "-b", "1024", "-O", "^64bit,^metadata_csum,uninit_bg", "-N", "2048"}, true, 1024},
        {"ext4 4k", {"-t", "ext4", "-b", "4096", "-g", "2048", "-O", "^64bit,^metadata_csum,uninit_bg", "-N", "2048"},
         true, 4096},
        {"ext3", {"-t", "ext3", "-b", "1024", "-N", "2048"}, false, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        std::string image = dir.File("fs.img");
        MakeExt(image, 32 * kMiB, c.options);
        // A filler takes the low blocks and goes at the end; top-level directories land
        // in different groups; one file is punched into a tree with index blocks.
        std::string bs = std::to_string(c.blockSize);
        KernelScript(image,
                     "dd if=/dev/zero of=filler bs=1M count=14 status=none\n"
                     "for d in $(seq 1 12); do mkdir dir$d; for f in $(seq 1 6); do\n"
                     "  head -c $((d * 3000 + f * 517)) /dev/urandom > dir$d/file$f; done; done\n"
                     "mkdir dir3/sub; head -c 300000 /dev/urandom > dir3/sub/large\n"
                     "dd if=/dev/urandom of=punched bs=" + bs + " count=1200 status=none\n"
                     "python3 -c '\n"
                     "import ctypes, os\n"
                     "libc = ctypes.CDLL(None, use_errno=True)\n"
                     "fd = os.open(\"punched\", os.O_RDWR)\n"
                     "for i in range(1, 1200, 2):\n"
                     "    if libc.fallocate(fd, 3, ctypes.c_long(i * " + bs + "), ctypes.c_long(" + bs + ")):\n"
                     "        raise OSError(ctypes.get_errno(), \"punch\")\n"
                     "os.close(fd)\n"
                     "'\n"
                     "rm filler\n");
        std::string before = KernelScript(image, kChecksums);
        ASSERT_NE(before.find("dir12/file6"), std::string::npos);
        // Inodes in the groups that go (two of four groups of 512 inodes stay), and a
        // tree of more than one level.
        std::istringstream listing(support::Debugfs(image, "ls -p /"));
        std::string line;
        u32 highest = 0;
        while (std::getline(listing, line))
            if (line.size() > 1 && line[0] == '/') highest = std::max(highest, static_cast<u32>(std::stoul(line.substr(1))));
        ASSERT_GT(highest, 1024u);
        if (c.extents) {
            ASSERT_NE(support::Debugfs(image, "ex punched").find(" 1/ 1"), std::string::npos);
        }
        Progress progress;
        {
            ResizeVolume v(image);
            EXPECT_EQ(v.Extend(12 * kMiB, &progress), TARN_OK);
        }
        support::ExpectFsckClean(image);
        EXPECT_EQ(enginetest::DumpNumber(image, "Block count"), 12 * kMiB / c.blockSize);
        EXPECT_NE(std::find(progress.texts.begin(), progress.texts.end(), "Updating inode references..."),
                  progress.texts.end());
        EXPECT_EQ(KernelScript(image, kChecksums), before);
    }
}

}  // namespace
