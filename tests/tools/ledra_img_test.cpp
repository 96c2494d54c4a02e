// ledra-img's frame: volume names and the command line.
#include <gtest/gtest.h>

#include "ledra-img/command.h"
#include "support/support.h"

namespace {

// The same name object goes through all three parses, so the fields checked after each one must
// come from that call. ASSERT_TRUE stops the test before fields of a failed parse are read.
TEST(LedraImgNames, ParsesTheThreeForms) {
    ledraimg::VolumeName name;
    std::string error;
    ASSERT_TRUE(ledraimg::ParseVolumeName("disk.img", &name, &error)) << error;
    EXPECT_EQ(name.images, std::vector<std::string>({"disk.img"}));
    EXPECT_FALSE(name.hasPartition);
    ASSERT_TRUE(ledraimg::ParseVolumeName("dir/disk.img#3", &name, &error)) << error;
    EXPECT_TRUE(name.hasPartition);
    EXPECT_EQ(name.partition, 3u);
    // A comma separates images and '#' starts the selector; the slash splits group from volume
    // only after the '#', since the one in "dir/disk.img#3" stays in the path.
    ASSERT_TRUE(ledraimg::ParseVolumeName("a.img,b.img#vg0/lv_data", &name, &error)) << error;
    EXPECT_EQ(name.images, std::vector<std::string>({"a.img", "b.img"}));
    EXPECT_EQ(name.group, "vg0");
    EXPECT_EQ(name.volume, "lv_data");
}

TEST(LedraImgNames, RefusesMalformedNames) {
    // Several images are accepted only with a group and volume, so "a.img,b.img" and
    // "a.img,b.img#2" both fail. 99999999999 is a well-formed number but lies past 4294967295, the
    // largest 32-bit value.
    const char* bad[] = {"disk.img#",     "disk.img#x",   "disk.img#-1", "a.img,,b.img#vg/lv",
                         "a.img,b.img",   "a.img,b.img#2", "d#vg/",      "d#/lv",
                         "d#vg/lv/extra", "d#99999999999"};
    for (const char* text : bad) {
        ledraimg::VolumeName name;
        // Fresh for each name, so a message left from the previous one can't satisfy the check
        // below.
        std::string error;
        EXPECT_FALSE(ledraimg::ParseVolumeName(text, &name, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(LedraImgCommandLine, UsageAndErrors) {
    std::string tool = support::BinPath("ledra-img");
    support::RunResult help = support::Run({tool, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: ledra-img"), std::string::npos);
    support::RunResult unknown = support::Run({tool, "no-such-command"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("unknown command"), std::string::npos);
    // 1000 is not a power of two.
    support::RunResult sector = support::Run({tool, "--sector-size", "1000", "parts", "x"});
    EXPECT_EQ(sector.exitCode, 2);
}

}  // namespace
