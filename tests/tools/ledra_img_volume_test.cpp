// ledra-img over the engine: probe and label.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace {

TEST(LedraImgVolume, ProbeAndLabel) {
    support::TempDir dir;
    std::string image = dir.File("v.img");
    support::MakeImage(image, 8 << 20);
    support::Mke2fs(image, {"-t", "ext4", "-L", "old-long-label"});
    std::string tool = support::BinPath("ledra-img");
    support::RunResult probe = support::MustRun({tool, "probe", image});
    // The fixed UUID makes the whole line predictable, so one search covers type, name, flags,
    // label and UUID in their order.
    EXPECT_NE(probe.out.find("type=64 name=ext4 flags=0x0 label=\"old-long-label\" uuid=" +
                             std::string(support::kFixedUuid)),
              std::string::npos)
        << probe.out;
    EXPECT_NE(probe.out.find("state=clean"), std::string::npos);
    // Setting a label without -w counts as a command line error, hence exactly 2.
    EXPECT_EQ(support::Run({tool, "label", image, "x"}).exitCode, 2);
    // The new label is shorter than the old one on purpose: if only its five bytes were
    // overwritten, the volume would read "shortong-label".
    support::MustRun({tool, "-w", "label", image, "short"});
    EXPECT_EQ(support::DumpeField(image, "Filesystem volume name"), "short");
    EXPECT_EQ(support::MustRun({tool, "label", image}).out, "short\n");
    support::ExpectFsckClean(image);
    support::MustRun({tool, "-w", "label", image, ""});
    EXPECT_EQ(support::DumpeField(image, "Filesystem volume name"), "<none>");
    support::ExpectFsckClean(image);
    std::string zero = dir.File("zero.img");
    support::MakeImage(zero, 1 << 20);
    support::RunResult refused = support::Run({tool, "probe", zero});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.err.find("TARN_ERR_FS_NOT_RECOGNIZED"), std::string::npos) << refused.err;
}

// A refused volume gives back everything the mount took: the refusal names its status and
// no memory is reported lost.
TEST(LedraImgVolume, RefusedProbeLeaksNothing) {
    support::TempDir dir;
    std::string tool = support::BinPath("ledra-img");
    // The last two cases are valid ext4 volumes, so their refusal has to come from the feature
    // flags, yet they expect the same status as zeros. meta_bg needs ^resize_inode because mke2fs
    // won't combine the two.
    struct Case {
        const char* what;
        std::vector<std::string> mkfs;  // empty: a volume of zeros
        const char* status;
    } cases[] = {
        {"zeros", {}, "TARN_ERR_FS_NOT_RECOGNIZED"},
        {"meta_bg", {"-t", "ext4", "-O", "meta_bg,^resize_inode"}, "TARN_ERR_FS_NOT_RECOGNIZED"},
        {"bigalloc", {"-t", "ext4", "-O", "bigalloc", "-C", "16384"}, "TARN_ERR_FS_NOT_RECOGNIZED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one directory, so the case's name keeps their images apart.
        std::string image = dir.File(std::string(c.what) + ".img");
        support::MakeImage(image, 8 << 20);
        if (!c.mkfs.empty()) support::Mke2fs(image, c.mkfs);
        support::RunResult refused = support::Run({tool, "probe", image});
        EXPECT_NE(refused.exitCode, 0);
        EXPECT_NE(refused.err.find(c.status), std::string::npos) << refused.err;
        // The leak check matches text in the tool's error output; if the wording of that report
        // changes, this string has to change with it.
        EXPECT_EQ(refused.err.find("not given back"), std::string::npos) << refused.err;
    }
}

}  // namespace
