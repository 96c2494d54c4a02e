// Extent trees as the kernel makes them: a depth-2 tree from punching every other block of
// a large file, unwritten ranges from fallocate (inside the file and past its end), and
// sparse files. The engine reads what the kernel reads; after engine writes and
// truncations e2fsck -fn is clean and the kernel reads the bytes the test wrote.
#include <gtest/gtest.h>

#include "data_volume.h"

namespace {

using namespace datatest;

struct KernelFs {
    const char* what;
    std::vector<std::string> mkfs;
    u32 blockSize;
    u32 blocks;  // file length in blocks, enough for a depth-2 tree after punching
};

const std::vector<KernelFs>& Filesystems() {
    static const std::vector<KernelFs> kFs = {
        {"1k", {"-t", "ext4", "-b", "1024"}, 1024, 800},
        {"4k metadata_csum", {"-t", "ext4", "-b", "4096", "-O", "metadata_csum"}, 4096, 3000},
    };
    return kFs;
}

// The file punched every other block, then its bytes as the kernel reads them. The holes
// are punched from one process (a fallocate run per block would take a minute).
std::string PunchedFile(const std::string& image, const KernelFs& fs) {
    std::string bs = std::to_string(fs.blockSize);
    KernelRun(image, "dd if=/dev/urandom of=p bs=" + bs + " count=" + std::to_string(fs.blocks) +
                         " status=none\n"
                         "python3 -c '\n"
                         "import ctypes, os\n"
                         "libc = ctypes.CDLL(None, use_errno=True)\n"
                         "fd = os.open(\"p\", os.O_RDWR)\n"
                         "for i in range(1, " + std::to_string(fs.blocks) + ", 2):\n"
                         "    # FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE\n"
                         "    if libc.fallocate(fd, 3, ctypes.c_long(i * " + bs + "), ctypes.c_long(" + bs + ")):\n"
                         "        raise OSError(ctypes.get_errno(), \"punch\")\n"
                         "os.close(fd)\n"
                         "'\n");
    return KernelRead(image, "/p");
}

TEST(ExtentKernel, DepthTwoTreeReadsAndChanges) {
    LEDRA_REQUIRE_ROOT();
    for (const KernelFs& fs : Filesystems()) {
        support::TempDir dir;
        std::string image = MakeFs(dir, fs.mkfs, 32 << 20);
        std::string expected = PunchedFile(image, fs);
        ASSERT_EQ(expected.size(), static_cast<size_t>(fs.blocks) * fs.blockSize) << fs.what;
        ASSERT_NE(support::Debugfs(image, "ex p").find(" 0/ 2"), std::string::npos) << fs.what;
        u64 ino = InodeOf(image, "/p");
        {
            Volume volume(image);
            ASSERT_TRUE(volume.ok());
            CLedraInode* inode = volume.Inode(ino);
            ExpectReadsMatch(inode, expected, fs.what);
            // Fill some holes, rewrite across several extents, append, then cut the end.
            Writes writes{{{1ull * fs.blockSize, Pattern(fs.blockSize, 1)},
                           {301ull * fs.blockSize + 7, Pattern(3 * fs.blockSize, 2)},
                           {expected.size() + 5000, Pattern(10000, 3)}}};
            for (const auto& [at, piece] : writes.pieces) ASSERT_EQ(WriteBytes(inode, at, piece), TARN_OK);
            expected = writes.Apply(expected);
            u64 cut = expected.size() / 2 + 123;
            ASSERT_EQ(inode->SetSize(cut), TARN_OK);
            expected.resize(cut);
            EXPECT_EQ(volume.Close(), TARN_OK);
        }
        support::ExpectFsckClean(image);
        EXPECT_TRUE(KernelRead(image, "/p") == expected) << fs.what;
    }
}

TEST(ExtentKernel, UnwrittenRangesFromFallocate) {
    LEDRA_REQUIRE_ROOT();
    support::TempDir dir;
    std::string image = MakeFs(dir, {"-t", "ext4", "-b", "4096"}, 16 << 20);
    // 1 MiB fallocated with two written stretches, and 256 KiB more past the end.
    KernelRun(image,
              "fallocate -l 1M u\n"
              "dd if=/dev/urandom of=u bs=4096 seek=10 count=5 conv=notrunc status=none\n"
              "dd if=/dev/urandom of=u bs=1000 seek=500 count=3 conv=notrunc status=none\n"
              "fallocate -n -o 1M -l 256K u\n"
              "dd if=/dev/urandom of=s bs=4096 seek=300 count=2 status=none\n");
    ASSERT_NE(support::Debugfs(image, "ex u").find("Uninit"), std::string::npos);
    std::string u = KernelRead(image, "/u");
    std::string s = KernelRead(image, "/s");
    {
        Volume volume(image);
        ASSERT_TRUE(volume.ok());
        CLedraInode* inode = volume.Inode(InodeOf(image, "/u"));
        ExpectReadsMatch(inode, u, "fallocated");
        ExpectReadsMatch(volume.Inode(InodeOf(image, "/s")), s, "sparse");
        // Into the unwritten middle, across a written stretch, and past the trailing
        // unwritten range (which lies beyond the end of the file).
        Writes writes{{{100 * 4096 + 5, Pattern(7000, 4)},
                       {9 * 4096, Pattern(7 * 4096, 5)},
                       {(1 << 20) + 300 * 1024, Pattern(4096, 6)},
                       {(1 << 20) + 8192, Pattern(100, 7)}}};
        for (const auto& [at, piece] : writes.pieces) ASSERT_EQ(WriteBytes(inode, at, piece), TARN_OK);
        u = writes.Apply(u);
        EXPECT_TRUE(ReadBytes(inode, 0, u.size()) == u);
        EXPECT_EQ(volume.Close(), TARN_OK);
    }
    support::ExpectFsckClean(image);
    EXPECT_TRUE(KernelRead(image, "/u") == u);
}

}  // namespace
