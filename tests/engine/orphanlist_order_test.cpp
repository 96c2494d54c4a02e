// Files unlinked while open on a volume without an orphan file wait on the orphan list
// (s_last_orphan, then each orphan's i_dtime) until their last release. A crash after any
// prefix of the writes (the device refusing every write from the nth on) must leave a
// list that the kernel and e2fsck can finish: every inode it names in use and without
// links, the list ending; at most leaks besides. A list naming a free inode makes the
// kernel's mount report the volume as damaged.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dirvolume.h"

namespace {

using dirtest::DirVolume;
using dirtest::Opened;

struct ListCase {
    const char* name;
    std::vector<std::string> mke2fs;
};

class OrphanListOrder : public ::testing::TestWithParam<ListCase> {};

// Three files opened and unlinked (the list then names c, b, a), the middle one closed,
// then the head, then the last; each step flushed as a program's fsync would. Statuses
// are not checked: once the device fails, the work fails too.
void Work(DirVolume& volume) {
    TARN::CDir* root = volume.Root();
    Opened<TARN::CFile> a, b, c;
    (void)root->OpenFile(TARN_STR_UTF8, "a", 1, a.Out());
    (void)root->OpenFile(TARN_STR_UTF8, "b", 1, b.Out());
    (void)root->OpenFile(TARN_STR_UTF8, "c", 1, c.Out());
    for (const char* name : {"a", "b", "c"}) (void)root->Unlink(TARN_STR_UTF8, name, 1, nullptr);
    (void)volume.fs->Flush(1);
    b.Close();
    (void)volume.fs->Flush(1);
    c.Close();
    (void)volume.fs->Flush(1);
    a.Close();
    (void)volume.fs->Flush(1);
}

// debugfs without checksum checks: a crash may leave a bitmap written before the
// descriptor that holds its checksum, which e2fsck mends and which is not what is asked
// here.
std::string Debugfs(const std::string& image, const std::string& command) {
    support::RunResult result = support::Run({"debugfs", "-n", "-R", command, image});
    return result.out + result.err;
}

// What is wrong with the image's orphan list ("" when nothing), walked with debugfs.
std::string ListProblems(const std::string& image) {
    std::string head = support::DumpeField(image, "First orphan inode");
    std::string problems;
    std::set<std::string> seen;
    for (std::string at = head; !at.empty() && at != "0";) {
        if (!seen.insert(at).second) return problems + "the list loops at " + at + "\n";
        if (Debugfs(image, "testi <" + at + ">").find("is marked in use") == std::string::npos)
            problems += "the list names inode " + at + ", which is free\n";
        std::string stat = Debugfs(image, "stat <" + at + ">");
        if (stat.find("Links: 0 ") == std::string::npos) problems += "orphan " + at + " has links\n";
        std::smatch next;
        at = std::regex_search(stat, next, std::regex(R"(dtime: 0x([0-9a-f]+))"))
                 ? std::to_string(std::stoul(next[1].str(), nullptr, 16))
                 : "";
    }
    return problems;
}

TEST_P(OrphanListOrder, ACrashAfterAnyWriteLeavesAListToFinish) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("dumpe2fs");
    support::TempDir dir;
    std::string pristine = dir.File("pristine.img");
    support::MakeImage(pristine, 8 << 20);
    support::Mke2fs(pristine, GetParam().mke2fs);
    std::string data = dir.File("data");
    support::WriteFile(data, support::Pattern(100 * 1024, 4));
    support::DebugfsWrite(pristine, "write " + data + " a\nwrite " + data + " b\nwrite " + data + " c\n");
    dirtest::CrashAfterEachWrite(
        support::ReadFile(pristine), dir.File("fs.img"), Work,
        [](const std::string& image) {
            EXPECT_EQ(ListProblems(image), "");
            // e2fsck finishes the list without a complaint about it. An orphan whose record
            // went out before the list named it is a leak, and e2fsck frees it as one.
            support::RunResult fixed = support::Run({"e2fsck", "-fy", image});
            EXPECT_LE(fixed.exitCode, 1) << fixed.out;
            std::regex complaint(R"(orphan)", std::regex::icase);
            std::regex finished(R"(^(Clearing orphaned inode |Inode \d+ was part of the orphaned inode list\.  FIXED\.$|Inodes that were part of a corrupted orphan linked list found\.  Fix\? yes$))");
            std::istringstream lines(fixed.out);
            for (std::string line; std::getline(lines, line);)
                if (std::regex_search(line, complaint) && !std::regex_search(line, finished)) ADD_FAILURE() << line;
        },
        [](const std::string& image) { EXPECT_EQ(support::DumpeField(image, "First orphan inode"), ""); });
}

INSTANTIATE_TEST_SUITE_P(Volumes, OrphanListOrder,
                         ::testing::Values(ListCase{"ext2", {"-t", "ext2", "-b", "1024"}},
                                           ListCase{"ext4", {"-t", "ext4", "-b", "1024", "-O", "^has_journal,^orphan_file"}}),
                         [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

}  // namespace
