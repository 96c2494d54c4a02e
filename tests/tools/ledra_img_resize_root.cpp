// ledra-img's resize against the kernel's ext4 driver: a volume the kernel filled is grown
// and shrunk again; after each step e2fsck is clean, the kernel reads every file as it
// wrote it, reports the size and free space resize2fs gives a copy, and fills the free
// space it reports.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "support/support.h"

namespace {

constexpr u64 kMiB = 1 << 20;

struct KernelView {
    std::string checksums;
    std::string space;  // "total free available" blocks as statfs gives them
};

// Runs script in the volume's root under a kernel mount; its output.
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

KernelView View(const std::string& image) {
    std::string out = KernelScript(image,
                                   "stat -f -c '%b %f %a' .\n"
                                   "find . -path ./lost+found -prune -o -type f -print0 | sort -z | xargs -0 sha256sum\n");
    size_t line = out.find('\n');
    return {out.substr(line + 1), out.substr(0, line)};
}

TEST(LedraImgResizeKernel, GrownAndShrunkVolumesServeTheKernel) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("resize2fs");
    std::string tool = support::BinPath("ledra-img");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        u64 from;
        u64 grown;
        u64 shrunk;
    };
    const Case cases[] = {
        {"1 KiB blocks", {"-t", "ext4", "-b", "1024", "-O", "^64bit,^metadata_csum,uninit_bg"}, 64 * kMiB, 128 * kMiB,
         48 * kMiB},
        {"4 KiB blocks", {"-t", "ext4", "-b", "4096", "-g", "4096", "-O", "^64bit,^metadata_csum,uninit_bg"}, 48 * kMiB,
         112 * kMiB, 40 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        std::string image = dir.File("fs.img");
        support::MakeImage(image, c.from);
        support::Mke2fs(image, c.options);
        KernelScript(image,
                     "for d in $(seq 1 8); do mkdir dir$d; for f in $(seq 1 5); do\n"
                     "  head -c $((d * 4000 + f * 777)) /dev/urandom > dir$d/file$f; done; done\n"
                     "head -c 3000000 /dev/urandom > large\n");
        KernelView original = View(image);
        ASSERT_NE(original.checksums.find("dir8/file5"), std::string::npos);
        std::string oracle = dir.File("oracle.img");
        for (u64 size : {c.grown, c.shrunk}) {
            SCOPED_TRACE(size);
            // resize2fs takes a copy of the same state to the same size.
            support::MustRun({"cp", "--sparse=always", image, oracle});
            if (size > c.from) support::MustRun({"truncate", "-s", std::to_string(size), oracle});
            // resize2fs wants a check after the last mount.
            support::MustRun({"e2fsck", "-fp", oracle});
            support::MustRun({"resize2fs", oracle, std::to_string(size / 1024) + "K"});
            support::RunResult r = support::Run({tool, "-w", "resize", image, std::to_string(size / kMiB) + "M"});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.out, std::to_string(size) + "\n");
            support::ExpectFsckClean(image);
            KernelView resized = View(image);
            EXPECT_EQ(resized.checksums, original.checksums);
            EXPECT_EQ(resized.space, View(oracle).space);
            // The space the kernel reports free takes a file of nine tenths of it.
            KernelScript(image,
                         "set -- $(stat -f -c '%a %S' .)\n"
                         "dd if=/dev/zero of=fill bs=1K count=$(($1 * $2 / 1024 * 9 / 10)) status=none\n"
                         "sync\nrm fill\n");
            support::ExpectFsckClean(image);
        }
    }
}

}  // namespace
