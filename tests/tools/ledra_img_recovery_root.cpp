// Volumes copied while the kernel still had them mounted, through ledra-img: a read-only
// open shows the journal replayed (in memory: the image stays as it was, byte for byte)
// and says the volume needs recovery; -w replays it on the disk and finishes the orphan
// list (a file unlinked while open, a truncate in progress), after which e2fsck -fn is
// clean. A log that the kernel wrapped past the journal's end is replayed across the wrap as
// e2fsck replays it. Orphan lists made with debugfs cover the truncate and a damaged list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

constexpr size_t kNames = 2000;

std::string NameOf(size_t i) { return "name-" + std::to_string(i); }

struct Copy {
    std::string image;  // the copy taken while mounted
    std::string inode;  // the number of the file unlinked while open ("" without one)
};

// A fresh volume mounted by the kernel (no periodic commit), a directory of many names,
// files written, one unlinked while still open, sync, and a copy of the image taken
// while the file is still open and the volume still mounted.
Copy MakeMountedCopy(const support::TempDir& dir, const std::vector<std::string>& mkfs) {
    Copy copy{dir.File("copy.img"), ""};
    std::string image = dir.File("mounted.img");
    std::string mount = dir.File("mnt");
    std::filesystem::create_directory(mount);
    support::MakeImage(image, 48ull << 20);
    support::Mke2fs(image, mkfs);
    support::LoopDevice loop(image);
    EXPECT_TRUE(loop.ok());
    if (!loop.ok()) return copy;
    support::KernelMount mounted(loop.path(), mount, "commit=600");
    EXPECT_TRUE(mounted.ok());
    if (!mounted.ok()) return copy;
    std::filesystem::create_directory(mount + "/many");
    for (size_t i = 0; i < kNames; ++i) support::WriteFile(mount + "/many/" + NameOf(i), NameOf(i));
    support::WriteFile(mount + "/kept", support::Pattern(150000, 7));
    std::string gone = mount + "/gone";
    support::WriteFile(gone, support::Pattern(400000, 8));
    struct stat st = {};
    EXPECT_EQ(::stat(gone.c_str(), &st), 0);
    copy.inode = std::to_string(st.st_ino);
    int held = ::open(gone.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(held, 0);
    std::filesystem::remove(gone);
    support::MustRun({"sync", "-f", mount});
    std::filesystem::copy_file(image, copy.image);
    ::close(held);
    mounted.Unmount();
    EXPECT_NE(support::DumpeField(copy.image, "Filesystem features").find("needs_recovery"), std::string::npos)
        << "the copy taken while mounted needs no recovery";
    EXPECT_EQ(support::DumpeField(copy.image, "First orphan inode"), copy.inode);
    return copy;
}

struct Config {
    const char* name;
    std::vector<std::string> mkfs;
};

const Config kConfigs[] = {
    {"ext4_4k", {"-t", "ext4", "-b", "4096"}},
    {"ext4_1k", {"-t", "ext4", "-b", "1024"}},
    {"ext3_1k", {"-t", "ext3", "-b", "1024"}},
};

class MountedCopy : public ::testing::TestWithParam<Config> {
protected:
    void SetUp() override {
        LEDRA_REQUIRE_ROOT();
        LEDRA_REQUIRE_TOOL("mke2fs");
        LEDRA_REQUIRE_TOOL("e2fsck");
        LEDRA_REQUIRE_TOOL("dumpe2fs");
    }
    std::string Tool() const { return support::BinPath("ledra-img"); }
    support::TempDir dir;
};

TEST_P(MountedCopy, ReadOnlyShowsTheReplayInMemoryAndWriteReplaysOnDisk) {
    Copy copy = MakeMountedCopy(dir, GetParam().mkfs);
    if (HasFailure()) return;
    // The oracle: e2fsck's replay of the journal alone, listed by the same tool.
    std::string oracle = dir.File("oracle.img");
    std::filesystem::copy_file(copy.image, oracle);
    support::RunResult replay = support::Run({"e2fsck", "-y", "-E", "journal_only", oracle});
    ASSERT_TRUE(replay.exitCode == 0 || replay.exitCode == 1) << replay.out << replay.err;
    std::string expected = support::MustRun({Tool(), "ls", oracle, "/many"}).out;
    EXPECT_EQ(static_cast<size_t>(std::count(expected.begin(), expected.end(), '\n')), kNames);

    std::string before = support::ReadFile(copy.image);
    EXPECT_EQ(support::MustRun({Tool(), "ls", copy.image, "/many"}).out, expected);
    EXPECT_TRUE(support::MustRun({Tool(), "cat", copy.image, "/kept"}).out == support::Pattern(150000, 7));
    EXPECT_EQ(support::MustRun({Tool(), "stat", copy.image, "/many/" + NameOf(kNames - 1)}).out,
              support::MustRun({Tool(), "stat", oracle, "/many/" + NameOf(kNames - 1)}).out);
    EXPECT_NE(support::MustRun({Tool(), "probe", copy.image}).out.find("state=needs recovery"), std::string::npos);
    EXPECT_TRUE(support::ReadFile(copy.image) == before) << "a read-only open wrote to the image";

    // -w opens read-write for a reading command too: the journal is replayed on the disk,
    // the orphan freed, and the volume is clean.
    EXPECT_EQ(support::MustRun({Tool(), "-w", "ls", copy.image, "/many"}).out, expected);
    EXPECT_EQ(support::DumpeField(copy.image, "Filesystem features").find("needs_recovery"), std::string::npos);
    EXPECT_EQ(support::DumpeField(copy.image, "First orphan inode"), "");
    support::ExpectFsckClean(copy.image);
    EXPECT_NE(support::MustRun({Tool(), "probe", copy.image}).out.find("state=clean"), std::string::npos);
    // The unlinked file's blocks are free again: the counts are those e2fsck arrives at.
    support::RunResult fixed = support::Run({"e2fsck", "-fy", oracle});
    EXPECT_LE(fixed.exitCode, 1) << fixed.out;
    for (const char* field : {"Free blocks", "Free inodes"})
        EXPECT_EQ(support::DumpeField(copy.image, field), support::DumpeField(oracle, field)) << field;
    EXPECT_TRUE(support::MustRun({Tool(), "cat", copy.image, "/kept"}).out == support::Pattern(150000, 7));
}

INSTANTIATE_TEST_SUITE_P(Kernel, MountedCopy, ::testing::ValuesIn(kConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

// A journal with fast commits, copied while mounted: files of a full commit (a sync), then
// files written and fsync'd. The volume is served (it was refused its journal and shown
// from its home blocks alone), says it needs recovery, and neither a read-only nor a -w
// open touches the log or writes anything (a replay of the full commits alone, with the
// log cleared, would lose the fast ones).
TEST(FastCommitCopy, FullCommitsAreShownAndTheLogIsLeftForLinux) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("mounted.img");
    std::string copy = dir.File("copy.img");
    std::string mount = dir.File("mnt");
    std::filesystem::create_directory(mount);
    support::MakeImage(image, 48ull << 20);
    support::Mke2fs(image, {"-t", "ext4", "-b", "4096", "-O", "fast_commit"});
    const std::string pristine = support::ReadFile(image);
    {
        support::LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        support::KernelMount mounted(loop.path(), mount, "commit=600");
        ASSERT_TRUE(mounted.ok());
        std::filesystem::create_directory(mount + "/full");
        for (int i = 0; i < 30; ++i) support::WriteFile(mount + "/full/f" + std::to_string(i), support::Pattern(5000, i));
        support::MustRun({"sync", "-f", mount});
        for (int i = 0; i < 30; ++i) {
            std::string name = mount + "/fast" + std::to_string(i);
            support::WriteFile(name, support::Pattern(3000, 100 + i));
            int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::fsync(fd), 0);
            ::close(fd);
        }
        std::filesystem::copy_file(image, copy);
        mounted.Unmount();
    }
    ASSERT_NE(support::DumpeField(copy, "Filesystem features").find("needs_recovery"), std::string::npos);
    // The kernel sets the journal's own fast-commit feature once it uses fast commits.
    // The kernel sets the journal's own fast-commit feature (incompat bit 5, which
    // dumpe2fs names FEATURE_I5) once it uses fast commits.
    std::string journalFeatures = support::DumpeField(copy, "Journal features");
    ASSERT_TRUE(journalFeatures.find("FEATURE_I5") != std::string::npos ||
                journalFeatures.find("fast_commit") != std::string::npos)
        << journalFeatures;

    std::string tool = support::BinPath("ledra-img");
    std::string before = support::ReadFile(copy);
    std::string expected;
    for (int i = 0; i < 30; ++i) expected += "f" + std::to_string(i) + "\n";
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) names.push_back("f" + std::to_string(i));
    std::sort(names.begin(), names.end());
    expected.clear();
    for (const std::string& n : names) expected += n + "\n";
    for (bool writable : {false, true}) {
        SCOPED_TRACE(writable ? "-w" : "read-only");
        std::vector<std::string> args = {tool};
        if (writable) args.push_back("-w");
        std::vector<std::string> ls = args, cat = args, probe = args;
        ls.insert(ls.end(), {"ls", copy, "/full"});
        cat.insert(cat.end(), {"cat", copy, "/full/f7"});
        probe.insert(probe.end(), {"probe", copy});
        EXPECT_EQ(support::MustRun(ls).out, expected);
        EXPECT_TRUE(support::MustRun(cat).out == support::Pattern(5000, 7));
        EXPECT_NE(support::MustRun(probe).out.find("state=needs recovery"), std::string::npos);
        support::RunResult put = support::Run({tool, "-w", "mkdir", copy, "/new"});
        EXPECT_NE(put.exitCode, 0) << "a write went through";
        EXPECT_TRUE(support::ReadFile(copy) == before) << "the image changed";
    }

    // The home blocks as mke2fs left them, with the kernel's superblock and journal: the
    // names the root shows beyond lost+found can only come from the log's full commits,
    // and each is one that e2fsck's replay shows too.
    std::string mixed = dir.File("mixed.img");
    {
        std::string bytes = pristine;
        bytes.replace(1024, 1024, before.substr(1024, 1024));
        std::string extents = support::Debugfs(copy, "dump_extents <8>");
        std::regex run(R"((\d+) -\s*(\d+)\s+(\d+) -\s*(\d+)\s+(\d+))");
        u64 covered = 0;
        for (std::sregex_iterator it(extents.begin(), extents.end(), run), end; it != end; ++it) {
            u64 physical = std::stoull((*it)[3]);
            u64 length = std::stoull((*it)[5]);
            bytes.replace(physical * 4096, length * 4096, before.substr(physical * 4096, length * 4096));
            covered += length;
        }
        ASSERT_EQ(covered, std::stoull(support::DumpeField(copy, "Total journal blocks"))) << extents;
        support::WriteFile(mixed, bytes);
    }
    ASSERT_EQ(support::Debugfs(mixed, "ls /").find("fast"), std::string::npos);
    std::string mixedBefore = support::ReadFile(mixed);
    std::string shown = support::MustRun({tool, "ls", mixed, "/"}).out;
    EXPECT_TRUE(support::ReadFile(mixed) == mixedBefore) << "the image changed";
    std::string oracle = dir.File("oracle.img");
    std::filesystem::copy_file(mixed, oracle);
    support::RunResult replay = support::Run({"e2fsck", "-y", "-E", "journal_only", oracle});
    ASSERT_LE(replay.exitCode, 1) << replay.out << replay.err;
    std::string replayed = support::Debugfs(oracle, "ls /");
    size_t fromLog = 0;
    std::stringstream lines(shown);
    for (std::string name; std::getline(lines, name);) {
        if (name.rfind("fast", 0) != 0) continue;
        ++fromLog;
        EXPECT_NE(replayed.find(" " + name + " "), std::string::npos) << name;
    }
    EXPECT_GT(fromLog, 0u) << shown;
}

// A log that runs past the end of the journal and goes on at its start: a small journal
// (1024 blocks) mounted by the kernel, rounds of names made, files written and older rounds
// removed, each round synced, until a copy of the image taken while mounted holds a log
// whose last commit lies before its first descriptor. The replay reads the log across the
// wrap, in memory and on the disk, as e2fsck replays it.
class WrappedLog : public ::testing::TestWithParam<Config> {
protected:
    void SetUp() override {
        LEDRA_REQUIRE_ROOT();
        LEDRA_REQUIRE_TOOL("mke2fs");
        LEDRA_REQUIRE_TOOL("e2fsck");
        LEDRA_REQUIRE_TOOL("debugfs");
        LEDRA_REQUIRE_TOOL("dumpe2fs");
    }
    std::string Tool() const { return support::BinPath("ledra-img"); }
    support::TempDir dir;
};

std::string RoundFile(size_t round, size_t i) { return "/r" + std::to_string(round) + "/f" + std::to_string(i); }

// Whether the log of the image wraps: its last commit block lies before its first descriptor.
bool LogWraps(const std::string& image) {
    std::string dump = support::Debugfs(image, "logdump");
    std::regex record("\\((descriptor|commit) block\\) at block (\\d+)");
    long first = -1, lastCommit = -1;
    for (std::sregex_iterator it(dump.begin(), dump.end(), record), end; it != end; ++it) {
        long block = std::stol((*it)[2]);
        if ((*it)[1] == "descriptor" && first < 0) first = block;
        if ((*it)[1] == "commit") lastCommit = block;
    }
    return first >= 0 && lastCommit >= 0 && lastCommit < first;
}

TEST_P(WrappedLog, ReplayAcrossTheJournalEndEqualsE2fsck) {
    std::string image = dir.File("mounted.img");
    std::string copy = dir.File("copy.img");
    std::string mount = dir.File("mnt");
    std::filesystem::create_directory(mount);
    support::MakeImage(image, 32ull << 20);
    support::Mke2fs(image, GetParam().mkfs);
    size_t last = 0;
    {
        support::LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        support::KernelMount mounted(loop.path(), mount, "commit=600");
        ASSERT_TRUE(mounted.ok());
        for (size_t round = 1; round <= 200 && last == 0; ++round) {
            std::filesystem::create_directory(mount + "/r" + std::to_string(round));
            for (size_t i = 0; i < 30; ++i) support::WriteFile(mount + RoundFile(round, i), RoundFile(round, i));
            support::WriteFile(mount + RoundFile(round, 99), support::Pattern(round % 5 * 70000 + 1, static_cast<u32>(round)));
            if (round > 2) std::filesystem::remove_all(mount + "/r" + std::to_string(round - 2));
            support::MustRun({"sync", "-f", mount});
            if (round % 5 != 0) continue;
            std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing);
            if (LogWraps(copy)) last = round;
        }
    }
    ASSERT_NE(last, 0u) << "the log never wrapped";
    ASSERT_NE(support::DumpeField(copy, "Filesystem features").find("needs_recovery"), std::string::npos);

    std::string oracle = dir.File("oracle.img");
    std::filesystem::copy_file(copy, oracle);
    support::RunResult replay = support::Run({"e2fsck", "-y", "-E", "journal_only", oracle});
    ASSERT_TRUE(replay.exitCode == 0 || replay.exitCode == 1) << replay.out << replay.err;
    std::string expectedRoot = support::MustRun({Tool(), "ls", "-l", oracle, "/"}).out;
    std::string expectedLast = support::MustRun({Tool(), "ls", "-l", oracle, "/r" + std::to_string(last)}).out;
    std::string pattern = support::Pattern(last % 5 * 70000 + 1, static_cast<u32>(last));

    // Read-only: replayed in memory, the image left as it was.
    std::string before = support::ReadFile(copy);
    EXPECT_EQ(support::MustRun({Tool(), "ls", "-l", copy, "/"}).out, expectedRoot);
    EXPECT_EQ(support::MustRun({Tool(), "ls", "-l", copy, "/r" + std::to_string(last)}).out, expectedLast);
    EXPECT_TRUE(support::MustRun({Tool(), "cat", copy, RoundFile(last, 99)}).out == pattern);
    EXPECT_TRUE(support::ReadFile(copy) == before) << "a read-only open wrote to the image";

    // -w: replayed on the disk, clean, the same files.
    EXPECT_EQ(support::MustRun({Tool(), "-w", "ls", "-l", copy, "/"}).out, expectedRoot);
    EXPECT_EQ(support::DumpeField(copy, "Filesystem features").find("needs_recovery"), std::string::npos);
    support::ExpectFsckClean(copy);
    EXPECT_EQ(support::MustRun({Tool(), "ls", "-l", copy, "/r" + std::to_string(last)}).out, expectedLast);
    EXPECT_EQ(support::MustRun({Tool(), "cat", copy, RoundFile(last, 7)}).out, RoundFile(last, 7));
    EXPECT_TRUE(support::MustRun({Tool(), "cat", copy, RoundFile(last, 99)}).out == pattern);
}

const Config kWrapConfigs[] = {
    {"ext4_1k", {"-t", "ext4", "-b", "1024", "-J", "size=1"}},
    {"ext4_1k_no64_nocsum", {"-t", "ext4", "-b", "1024", "-J", "size=1", "-O", "^64bit,^metadata_csum"}},
    {"ext3_1k", {"-t", "ext3", "-b", "1024", "-J", "size=1"}},
};

INSTANTIATE_TEST_SUITE_P(Kernel, WrappedLog, ::testing::ValuesIn(kWrapConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

// Orphan lists shaped with debugfs on a volume without a journal to replay.
class OrphanList : public ::testing::Test {
protected:
    void SetUp() override {
        LEDRA_REQUIRE_TOOL("mke2fs");
        LEDRA_REQUIRE_TOOL("debugfs");
        LEDRA_REQUIRE_TOOL("e2fsck");
        image = dir.File("v.img");
        support::MakeImage(image, 16ull << 20);
        support::Mke2fs(image, {"-t", "ext4", "-b", "1024"});
        std::string data = dir.File("data");
        support::WriteFile(data, support::Pattern(300000, 3));
        support::DebugfsWrite(image, "write " + data + " cut\nwrite " + data + " freed\nwrite " + data + " keep\n");
    }
    u64 Inode(const std::string& name) {
        std::smatch m;
        std::string out = support::Debugfs(image, "stat /" + name);
        EXPECT_TRUE(std::regex_search(out, m, std::regex("Inode: (\\d+)"))) << out;
        return m.empty() ? 0 : std::stoull(m[1]);
    }
    std::string Tool() const { return support::BinPath("ledra-img"); }
    support::TempDir dir;
    std::string image;
};

// A truncate Linux did not finish (size set, blocks not yet freed, on the list) and a
// file unlinked while open (no links, on the list): the first loses the blocks past its
// size and keeps the rest, the second is freed; the list is empty afterwards.
TEST_F(OrphanList, TruncateIsFinishedAndUnlinkedInodeFreed) {
    u64 cut = Inode("cut");
    u64 freed = Inode("freed");
    support::DebugfsWrite(image, "sif /cut size 5000\nsif /cut dtime " + std::to_string(freed) +
                                     "\nunlink /freed\nsif <" + std::to_string(freed) +
                                     "> links_count 0\nssv last_orphan " + std::to_string(cut) + "\n");
    std::string free = support::DumpeField(image, "Free blocks");
    support::MustRun({Tool(), "-w", "ls", image, "/"});
    support::ExpectFsckClean(image);
    EXPECT_EQ(support::DumpeField(image, "First orphan inode"), "");
    // 5000 bytes are five 1 KiB blocks; the rest of both files (and the freed one's index
    // blocks, if any) went back.
    EXPECT_GT(std::stoull(support::DumpeField(image, "Free blocks")), std::stoull(free) + 2 * 290);
    std::string cat = support::MustRun({Tool(), "cat", image, "/cut"}).out;
    EXPECT_TRUE(cat == support::Pattern(300000, 3).substr(0, 5000));
    EXPECT_NE(support::Debugfs(image, "stat <" + std::to_string(freed) + ">").find("Links: 0"), std::string::npos);
    EXPECT_EQ(support::Debugfs(image, "testi <" + std::to_string(freed) + ">").find("is marked in use"),
              std::string::npos);
    EXPECT_TRUE(support::MustRun({Tool(), "cat", image, "/keep"}).out == support::Pattern(300000, 3));
}

// A list that names a free inode, or loops, is dropped where it breaks; the volume still
// mounts, and what was finished before the break stays finished.
TEST_F(OrphanList, DamagedListIsDroppedAndTheVolumeMounts) {
    u64 cut = Inode("cut");
    struct Case {
        const char* name;
        std::string script;
    };
    const std::string cutText = std::to_string(cut);
    const Case cases[] = {
        {"names a free inode", "ssv last_orphan 5000\n"},
        {"names a reserved inode", "ssv last_orphan 3\n"},
        {"loops", "sif /cut size 5000\nsif /cut dtime " + cutText + "\nssv last_orphan " + cutText + "\n"},
        {"links past the table", "sif /cut dtime 4000000\nssv last_orphan " + cutText + "\n"},
    };
    std::string pristine = dir.File("pristine.img");
    std::filesystem::copy_file(image, pristine);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::copy_file(pristine, image, std::filesystem::copy_options::overwrite_existing);
        support::DebugfsWrite(image, c.script);
        support::RunResult r = support::Run({Tool(), "-w", "ls", image, "/"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(support::DumpeField(image, "First orphan inode"), "");
        support::ExpectFsckClean(image);
    }
}

// A read-only open leaves the list and the disk alone.
TEST_F(OrphanList, ReadOnlyLeavesTheListAlone) {
    u64 cut = Inode("cut");
    support::DebugfsWrite(image, "sif /cut size 5000\nssv last_orphan " + std::to_string(cut) + "\n");
    std::string before = support::ReadFile(image);
    support::MustRun({Tool(), "ls", image, "/"});
    EXPECT_TRUE(support::ReadFile(image) == before);
}

}  // namespace
