// ledra-img's put -r against the kernel's ext4 driver: a real tree (/usr/include) copied
// into an empty ext4 image reads back identical through a loop mount and through
// ledra-img itself; device nodes keep their numbers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "support/support.h"

namespace {

// Bytewise order makes two listings comparable whatever order find visits the entries in, and
// std::set_symmetric_difference below needs sorted input. A final newline adds no empty line.
std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Every entry but the top: path, type and mode, owner, size (not for directories, whose
// size depends on the file system), link target and modification second.
std::vector<std::string> Listing(const std::string& root) {
    // %P drops the starting folder from each path, so trees under different roots give equal
    // lines.
    std::string out = support::MustRun({"find", root, "-mindepth", "1", "-printf", "%P|%M|%U|%G|%l|%T@|%y%s\\n"}).out;
    std::vector<std::string> lines = SortedLines(out);
    for (std::string& line : lines) {
        // The last '.' before the last '|' is that of the time's fraction:
        // "a.h|-rw-r--r--|0|0||1700000000.5000000000|f512" becomes
        // "a.h|-rw-r--r--|0|0||1700000000|f512". The path comes first and differs on each line, so
        // the cut leaves the sorted order standing.
        size_t dot = line.rfind('.');
        size_t bar = line.rfind('|');
        if (dot != std::string::npos && dot < bar) line.erase(dot, bar - dot);
        // The erase moved the last bar, so it is looked up again; a directory's line then ends at
        // its 'd'.
        bar = line.rfind('|');
        if (line.size() > bar + 1 && line[bar + 1] == 'd') line.resize(bar + 2);
    }
    return lines;
}

// Root is needed for the loop mount and for giving the copies their owners. The image is checked
// with e2fsck before the kernel sees it.
TEST(LedraImgFilesRoot, UsrIncludeRoundTrip) {
    LEDRA_REQUIRE_ROOT();
    const std::string source = "/usr/include";
    ASSERT_TRUE(std::filesystem::is_directory(source));
    support::TempDir dir;
    std::string image = dir.File("v.img");
    support::MakeImage(image, 512ull << 20);
    support::Mke2fs(image, {"-t", "ext4"});
    std::string tool = support::BinPath("ledra-img");
    support::MustRun({tool, "-w", "put", "-r", image, source, "/"});
    support::ExpectFsckClean(image);
    EXPECT_EQ(support::DumpeField(image, "Filesystem state"), "clean");

    std::string mnt = dir.File("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    {
        // The mount is read-only because ledra-img reads the same image while it is up.
        support::KernelMount mount(image, mnt, "loop,ro");
        ASSERT_TRUE(mount.ok());
        // diff compares contents, and links as links instead of following them; it says nothing of
        // modes, owners or times, which the listings cover.
        support::RunResult diff = support::Run({"diff", "-r", "--no-dereference", source, mnt + "/include"});
        EXPECT_EQ(diff.exitCode, 0) << diff.out.substr(0, 4000) << diff.err.substr(0, 4000);
        std::vector<std::string> copied = Listing(mnt + "/include");
        std::vector<std::string> original = Listing(source);
        std::vector<std::string> differing;
        // Keeps the lines found on one side only, so an entry with one changed field counts twice,
        // once from each tree.
        std::set_symmetric_difference(copied.begin(), copied.end(), original.begin(), original.end(),
                                      std::back_inserter(differing));
        EXPECT_TRUE(differing.empty()) << differing.size() << " differ, first: " << (differing.empty() ? "" : differing.front());
        // An indexed directory of many entries lists as the kernel lists it.
        std::vector<std::string> names;
        // directory_iterator gives no fixed order and leaves out "." and "..", so the names are
        // sorted to match the text of ls.
        for (const auto& entry : std::filesystem::directory_iterator(mnt + "/include/linux"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        std::string expected;
        for (const std::string& name : names) expected += name + "\n";
        EXPECT_EQ(support::MustRun({tool, "ls", image, "/include/linux"}).out, expected);
    }
    // ledra-img reads the files back as they were: every 400th file of the tree.
    std::vector<std::string> files;
    // is_regular_file follows links, so a link to a file has to be excluded separately.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source))
        if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    // More than 400 files means at least two are read, at indexes 0 and 400.
    ASSERT_GT(files.size(), 400u);
    for (size_t i = 0; i < files.size(); i += 400) {
        // "/usr/include/linux/fs.h" loses its first 12 characters and becomes
        // "/include/linux/fs.h".
        std::string inside = "/include" + files[i].substr(source.size());
        support::RunResult cat = support::Run({tool, "cat", image, inside});
        EXPECT_EQ(cat.exitCode, 0) << inside << cat.err;
        EXPECT_TRUE(cat.out == support::ReadFile(files[i])) << inside;
    }
}

TEST(LedraImgFilesRoot, DeviceNodesKeepTheirNumbers) {
    LEDRA_REQUIRE_ROOT();
    support::TempDir dir;
    std::string tree = dir.File("nodes");
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    // Majors and minors up to 255 fit the old 16-bit form, as in the first two; a fifo has no
    // device number.
    const struct {
        const char* name;
        mode_t mode;
        unsigned major;
        unsigned minor;
    } nodes[] = {
        {"null", S_IFCHR | 0666, 1, 3},
        {"loop", S_IFBLK | 0660, 7, 200},
        {"wide", S_IFCHR | 0600, 300, 70000},  // needs the 32-bit encoding
        {"fifo", S_IFIFO | 0644, 0, 0},
    };
    // The umask may narrow these modes; that does no harm, as the copy is compared with the nodes
    // made here and not with the table.
    for (const auto& n : nodes)
        ASSERT_EQ(mknod((tree + "/" + n.name).c_str(), n.mode, makedev(n.major, n.minor)), 0) << n.name;
    std::string image = dir.File("v.img");
    support::MakeImage(image, 8 << 20);
    support::Mke2fs(image, {"-t", "ext4"});
    std::string tool = support::BinPath("ledra-img");
    support::MustRun({tool, "-w", "put", "-r", image, tree, "/"});
    support::ExpectFsckClean(image);
    // Checks the numbers as ledra-img decodes them, apart from the kernel's reading below.
    EXPECT_NE(support::MustRun({tool, "stat", image, "/nodes/wide"}).out.find(" rdev=300,70000"), std::string::npos);
    std::string mnt = dir.File("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    // Declared after dir, so it is destroyed before the folder that holds the image and the mount
    // point.
    support::KernelMount mount(image, mnt, "loop,ro");
    ASSERT_TRUE(mount.ok());
    // stat prints major and minor in hexadecimal: "wide" ends in "600 12c 11170" for 300 and
    // 70000.
    auto describe = [](const std::string& folder) {
        return SortedLines(support::MustRun({"find", folder, "-mindepth", "1", "-exec", "stat", "-c",
                                             "%n %F %a %t %T", "{}", ";"})
                               .out.substr(0));
    };
    std::vector<std::string> want = describe(tree);
    std::vector<std::string> got = describe(mnt + "/nodes");
    // Both lists are cut down to "/name ..." after sorting; within a list the prefix is the same
    // on every line, so the order holds. The 6 is the length of "/nodes".
    for (std::string& line : want) line.erase(0, tree.size());
    for (std::string& line : got) line.erase(0, mnt.size() + 6);
    EXPECT_EQ(got, want);
}

}  // namespace
