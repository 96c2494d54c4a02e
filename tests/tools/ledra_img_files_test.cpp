// ledra-img's file commands over the engine: reading what debugfs wrote, writing what
// e2fsck and debugfs accept, put -r of a local tree read back by debugfs rdump, and the
// statuses of refused requests. Every body runs over a table of volume formats.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "support/support.h"

namespace {

// Drives the built ledra-img binary over scratch ext images and checks each result with a second
// implementation, debugfs or e2fsck. The LedraImgFiles bodies run once per entry of kFormats:
// MakeVolume builds an image in the fixture's scratch folder, the tool then reads or changes it,
// and the checkers look at the same image file. Img hands back status and output whatever they
// are, while MustImg is for requests that have to succeed. The last test stands outside the table
// and sends a list of refused requests to one ext4 image, which must come through with its few
// entries unchanged.
struct Format {
    const char* name;
    // Handed to mke2fs as they stand. The two ext4 entries differ only in inline_data, so a
    // failure in ext4-inline alone points at data kept in the inode.
    std::vector<std::string> mke2fs;
};

const Format kFormats[] = {
    {"ext2-1k", {"-t", "ext2", "-b", "1024"}},
    // Directory entries without their type byte.
    {"ext2-1k-untyped", {"-t", "ext2", "-b", "1024", "-O", "^filetype"}},
    {"ext4-4k", {"-t", "ext4", "-b", "4096"}},
    {"ext4-inline", {"-t", "ext4", "-b", "4096", "-O", "inline_data"}},
};

std::string Tool() { return support::BinPath("ledra-img"); }

support::RunResult Img(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {Tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::Run(argv);
}

// Runs ledra-img and asserts success; its stdout.
std::string MustImg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {Tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::MustRun(argv).out;
}

// A final newline adds no empty line: "a\nb\n" gives two lines and an empty text none, so line
// counts can be compared directly with entry counts.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The names debugfs lists in a directory ("ls -p": /inode/mode/uid/gid/name/size/), sorted,
// without "." and "..".
std::vector<std::string> DebugfsNames(const std::string& image, const std::string& dir) {
    std::vector<std::string> names;
    for (const std::string& line : Lines(support::Debugfs(image, "ls -p " + dir))) {
        // The line begins with '/', so field 0 is empty: "/12/100644/0/0/f/5/" puts the inode in
        // field 1, the mode in 2, the name in 5 and the size in 6.
        std::vector<std::string> fields;
        std::stringstream in(line);
        std::string field;
        while (std::getline(in, field, '/')) fields.push_back(field);
        // Entries of inode 0 are unused space that still shows a name.
        if (fields.size() < 6 || fields[1] == "0" || fields[5] == "." || fields[5] == "..") continue;
        names.push_back(fields[5]);
    }
    // debugfs lists entries as they lie in the directory blocks. Sorting lets the result be
    // compared with literal lists and with the tool's own ls output, which therefore has to be in
    // byte order too.
    std::sort(names.begin(), names.end());
    return names;
}

// debugfs's inode number of a path.
std::string DebugfsInode(const std::string& image, const std::string& path) {
    std::string out = support::Debugfs(image, "stat " + path);
    size_t at = out.find("Inode: ");
    // An empty result stands for a path that debugfs printed no inode for.
    if (at == std::string::npos) return "";
    // Seven is the length of "Inode: ", and the number runs to the next blank: "Inode: 12   Type:
    // regular" gives "12".
    return out.substr(at + 7, out.find_first_of(" \t", at + 7) - at - 7);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A link target of more than 60 bytes (kept in a block, not in the inode) that names f.
const std::string kLongTarget = [] {
    std::string target;
    // Forty steps of two bytes and the final f make 81 bytes. Each "./" stays in the same folder,
    // so the link leads to the f beside it.
    for (int i = 0; i < 40; ++i) target += "./";
    return target + "f";
}();

class LedraImgFiles : public ::testing::TestWithParam<Format> {
protected:
    // A fresh image of the format, shaped by the debugfs script (local files in the
    // scratch folder may be named in it); e2fsck -fyD then indexes its directories.
    std::string MakeVolume(const std::string& script) {
        std::string image = m_Dir.File("v.img");
        support::MakeImage(image, 16 << 20);
        support::Mke2fs(image, GetParam().mke2fs);
        if (!script.empty()) support::DebugfsWrite(image, script);
        // The exit code is ignored here because e2fsck returns nonzero when it has modified the
        // file system, as rebuilding directories may do. The check on the next line is the one
        // that decides.
        support::Run({"e2fsck", "-fyD", image});
        support::ExpectFsckClean(image);
        return image;
    }

    // Holds the image and the local files of one test body. gtest builds a new fixture for each
    // test, so v.img does not carry over from one format to the next.
    support::TempDir m_Dir;
};

TEST_P(LedraImgFiles, ReadsWhatDebugfsWrote) {
    const std::string small = "hello world\n";
    // 123 bytes run into a last, partly used block. With 1 KiB blocks on ext2 the file also needs
    // double indirect blocks, since direct and single indirect pointers cover only 12 + 256
    // blocks.
    const std::string big = support::Pattern((3 << 20) + 123, 7);
    support::WriteFile(m_Dir.File("small"), small);
    support::WriteFile(m_Dir.File("big"), big);
    // debugfs's ln adds a name without raising the link count, so the script sets links_count to 2
    // itself; e2fsck would otherwise find a wrong count. The mode is written as a whole field,
    // file type bits included, hence 0100640. The nodes p and c are made in the current folder, so
    // the script enters d for them and returns to the root before making many.
    std::string script = "mkdir d\nwrite " + m_Dir.File("small") + " d/f\nwrite " + m_Dir.File("big") +
                         " d/big\nsymlink d/s f\nsymlink d/long " + kLongTarget +
                         "\nln d/f hard\nsif d/f links_count 2\nsif d/f mode 0100640\nsif d/f uid 1000\n"
                         "sif d/f gid 100\nsif d/f mtime 20200102030405\ncd d\nmknod p p\nmknod c c 1 3\ncd /\n"
                         "mkdir many\ncd many\n";
    // The entries take 16 or 20 bytes each, about 5,600 in all. That is more than one directory
    // block even at 4 KiB, so listing and lookup have to work across blocks.
    for (int i = 0; i < 300; ++i) script += "write " + m_Dir.File("small") + " entry-" + std::to_string(i) + "\n";
    std::string image = MakeVolume(script);
    // Taken once the image is final, so a byte changed by any of the reads below, an access time
    // for instance, fails the comparison at the end.
    std::string before = support::ReadFile(image);

    EXPECT_EQ(MustImg({"ls", image, "/d"}), "big\nc\nf\nlong\np\ns\n");
    EXPECT_EQ(MustImg({"ls", image, "/"}), "d\nhard\nlost+found\nmany\n");
    // Index 1 is hard, which follows d in name order. It shows the mode, owner and time that the
    // script set on d/f, because both names share one inode.
    EXPECT_EQ(Lines(MustImg({"ls", "-l", image, "/"})).at(1), "-rw-r----- 2 1000 100 12 2020-01-02 03:04:05 hard");
    std::vector<std::string> lines = Lines(MustImg({"ls", "-l", image, "/d"}));
    // Guards the fixed indexes below, which follow name order: big, c, f, long, p, s.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], "-rw-r----- 2 1000 100 12 2020-01-02 03:04:05 f");
    EXPECT_EQ(lines[1].substr(0, 1), "c");
    // A device node shows its major and minor numbers where a file shows its size.
    EXPECT_TRUE(Contains(lines[1], " 1, 3 ")) << lines[1];
    EXPECT_EQ(lines[4].substr(0, 1), "p");
    EXPECT_TRUE(Contains(lines[0], " " + std::to_string(big.size()) + " ")) << lines[0];
    EXPECT_EQ(lines[5].substr(0, 10), "lrwxrwxrwx");
    EXPECT_TRUE(Contains(lines[5], " s -> f")) << lines[5];
    EXPECT_TRUE(Contains(lines[3], " long -> " + kLongTarget)) << lines[3];
    // A name that is no directory is listed as it was given; without -l a link is followed.
    EXPECT_EQ(MustImg({"ls", image, "/d/s"}), "/d/s\n");
    EXPECT_EQ(Lines(MustImg({"ls", "-l", image, "/d/f"})).at(0), "-rw-r----- 2 1000 100 12 2020-01-02 03:04:05 /d/f");

    std::string stat = MustImg({"stat", image, "/d/f"});
    EXPECT_TRUE(Contains(stat, "id=" + DebugfsInode(image, "/d/f") +
                                   " type=file mode=0640 links=2 uid=1000 gid=100 size=12 "))
        << stat;
    EXPECT_TRUE(Contains(stat, " modify=2020-01-02T03:04:05 ")) << stat;
    EXPECT_TRUE(Contains(MustImg({"stat", image, "/d/c"}), " rdev=1,3"));
    EXPECT_TRUE(Contains(MustImg({"stat", image, "/d/p"}), " type=fifo "));
    EXPECT_TRUE(Contains(MustImg({"stat", image, "/d/long"}), " type=symlink ")) << "stat follows no link";
    EXPECT_TRUE(Contains(MustImg({"stat", image, "/d/long"}), " target=" + kLongTarget + "\n"));
    // Inode 2 is the root directory on every ext volume.
    EXPECT_TRUE(Contains(MustImg({"stat", image, "/"}), "id=2 type=directory "));

    // Each path must reach the same twelve bytes: by name, by hard link, through the short and the
    // long symlink, by a path without a leading slash that is taken from the root, and through the
    // many-block folder.
    for (const char* path : {"/d/f", "/hard", "/d/s", "/d/long", "d/../d/./f", "/many/entry-299"})
        EXPECT_EQ(MustImg({"cat", image, path}), small) << path;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 3 MiB.
    EXPECT_TRUE(MustImg({"cat", image, "/d/big"}) == big);
    // A fifo has no data on the volume, so cat succeeds and prints nothing.
    EXPECT_EQ(MustImg({"cat", image, "/d/p"}), "");

    std::vector<std::string> many = Lines(MustImg({"ls", image, "/many"}));
    EXPECT_EQ(many.size(), 300u);
    EXPECT_EQ(many, DebugfsNames(image, "/many"));
    // Reading changes nothing on the image.
    EXPECT_TRUE(support::ReadFile(image) == before);
}

TEST_P(LedraImgFiles, WritesThatE2fsckAccepts) {
    std::string image = MakeVolume("");
    // At 1 KiB blocks this takes 293 data blocks, more than direct and single indirect pointers
    // reach on ext2. Overwriting it with the 5,000 bytes of second has to give the surplus blocks
    // back, or e2fsck reports them.
    const std::string first = support::Pattern(300000, 1);
    const std::string second = support::Pattern(5000, 2);
    support::WriteFile(m_Dir.File("first"), first);
    support::WriteFile(m_Dir.File("second"), second);
    MustImg({"-w", "mkdir", image, "/a"});
    MustImg({"-w", "put", image, m_Dir.File("first"), "/a/f"});
    EXPECT_TRUE(support::Debugfs(image, "cat /a/f") == first);
    // An existing file is overwritten; an existing directory receives the file.
    MustImg({"-w", "put", image, m_Dir.File("second"), "/a/f"});
    MustImg({"-w", "put", image, m_Dir.File("first"), "/a"});
    support::ExpectFsckClean(image);
    EXPECT_TRUE(support::Debugfs(image, "cat /a/f") == second);
    EXPECT_TRUE(MustImg({"cat", image, "/a/first"}) == first);
    MustImg({"-w", "ln", image, "/a/f", "/a/g"});
    // The link lies in the root, where ".." leads back to the root itself, so the target resolves
    // to /a/f.
    MustImg({"-w", "symlink", image, "../a/f", "/s"});
    MustImg({"-w", "symlink", image, kLongTarget, "/a/long"});
    MustImg({"-w", "mkdir", image, "/a/sub"});
    MustImg({"-w", "mkdir", image, "/a/sub/deeper"});
    MustImg({"-w", "mv", image, "/a/g", "/b"});
    // Into an existing directory, keeping the name.
    MustImg({"-w", "mv", image, "/a/sub", "/"});
    // sub now has another parent, so its ".." entry and the link counts of /a and / must have
    // followed the move; e2fsck verifies both.
    support::ExpectFsckClean(image);
    // mv only renames g, so /b must still be the second link to f's inode.
    EXPECT_EQ(DebugfsInode(image, "/b"), DebugfsInode(image, "/a/f"));
    EXPECT_TRUE(Contains(support::Debugfs(image, "stat /a/f"), "Links: 2"));
    EXPECT_EQ(MustImg({"cat", image, "/s"}), second);
    EXPECT_EQ(MustImg({"cat", image, "/a/long"}), second);
    EXPECT_EQ(MustImg({"ls", image, "/sub"}), "deeper\n");
    // debugfs follows the ".." stored in deeper, so this shows that sub kept its inode when it
    // moved.
    EXPECT_EQ(DebugfsInode(image, "/sub/deeper/.."), DebugfsInode(image, "/sub"));

    // f and /b are still one inode here. Removing /b below must only lower the link count from 2
    // to 1 and leave these ten bytes in place.
    MustImg({"-w", "truncate", image, "/a/f", "10"});
    // /new does not exist yet: truncate creates it, and 5K means 5 * 1024 = 5,120 bytes that read
    // as zeros.
    MustImg({"-w", "truncate", image, "/new", "5K"});
    MustImg({"-w", "truncate", image, "/a/first", "1M"});
    MustImg({"-w", "rm", image, "/b"});
    // The child goes first, because rmdir refuses a folder that still has entries.
    MustImg({"-w", "rmdir", image, "/sub/deeper"});
    MustImg({"-w", "rmdir", image, "/sub"});
    MustImg({"-w", "rm", image, "/a/long"});
    support::ExpectFsckClean(image);
    EXPECT_EQ(support::Debugfs(image, "cat /a/f"), second.substr(0, 10));
    EXPECT_TRUE(Contains(support::Debugfs(image, "stat /a/f"), "Links: 1"));
    EXPECT_EQ(support::Debugfs(image, "cat /new"), std::string(5120, '\0'));
    // Growing from 300,000 to 1,048,576 bytes adds 748,576 bytes, which must read as zeros through
    // debugfs and through the tool alike.
    std::string grown = first + std::string((1 << 20) - first.size(), '\0');
    EXPECT_TRUE(support::Debugfs(image, "cat /a/first") == grown);
    EXPECT_TRUE(MustImg({"cat", image, "/a/first"}) == grown);
    EXPECT_EQ(DebugfsNames(image, "/"), (std::vector<std::string>{"a", "lost+found", "new", "s"}));
    EXPECT_EQ(DebugfsNames(image, "/a"), (std::vector<std::string>{"f", "first"}));
    EXPECT_EQ(support::DumpeField(image, "Filesystem state"), "clean");
}

TEST_P(LedraImgFiles, PutRecursiveReadsBackIdentical) {
    std::string tree = m_Dir.File("tree");
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0750), 0);
    ASSERT_EQ(mkdir((tree + "/sub/empty").c_str(), 0700), 0);
    // The sizes cover an empty file, a single byte, exactly 4,096 bytes, and two longer files that
    // end inside a block.
    const struct {
        const char* name;
        size_t size;
        mode_t mode;
    } files[] = {{"zero", 0, 0644}, {"one", 1, 0600}, {"block", 4096, 0644}, {"sub/odd", 70001, 0755},
                 {"sub/big", (1 << 20) + 3, 0640}};
    u32 seed = 10;
    for (const auto& f : files) {
        std::string path = tree + "/" + f.name;
        support::WriteFile(path, support::Pattern(f.size, seed++));
        // Set explicitly, since the mode a new file gets depends on the umask.
        ASSERT_EQ(chmod(path.c_str(), f.mode), 0);
    }
    // put -r must see that both names are one file and link them in the image too, which the inode
    // numbers and the link count of 2 show further down.
    ASSERT_EQ(link((tree + "/block").c_str(), (tree + "/sub/block-again").c_str()), 0);
    ASSERT_EQ(symlink("../one", (tree + "/sub/to-one").c_str()), 0);
    // tree holds no f, so this link dangles. It must be copied as a link, and diff with
    // --no-dereference compares the target texts instead of opening them.
    ASSERT_EQ(symlink(kLongTarget.c_str(), (tree + "/long-link").c_str()), 0);
    for (int i = 0; i < 150; ++i) support::WriteFile(tree + "/sub/n" + std::to_string(i), std::to_string(i));
    std::string image = MakeVolume("");
    MustImg({"-w", "put", "-r", image, tree, "/"});
    // A second folder of the same name merges into the copy: its files overwrite, its new
    // entries are added.
    std::string other = m_Dir.File("other");
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((other + "/tree").c_str(), 0755), 0);
    // The order of the two passes matters. The first prepares other/tree with its changed and
    // added files. The second starts by putting that folder over the copy in the image, then makes
    // the same edits in the local tree, so that tree describes what the merged copy should hold
    // when diff compares them.
    for (const std::string& folder : {other + "/tree", tree}) {
        if (folder == tree) MustImg({"-w", "put", "-r", image, other + "/tree", "/"});
        support::WriteFile(folder + "/one", "changed");
        support::WriteFile(folder + "/added", "new");
        // One fixed time for both folders; files stamped by the clock could fall into different
        // minutes and fail the listing comparison.
        const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
        for (const char* name : {"/one", "/added"}) {
            // The first copy of one had mode 0600, so 0604 in the result shows that overwriting
            // carries the mode over as well.
            ASSERT_EQ(chmod((folder + name).c_str(), 0604), 0);
            ASSERT_EQ(utimensat(AT_FDCWD, (folder + name).c_str(), times, 0), 0);
        }
    }
    support::ExpectFsckClean(image);

    std::string back = m_Dir.File("back");
    ASSERT_EQ(mkdir(back.c_str(), 0755), 0);
    // rdump recreates the folder itself below its target, so the copy's root is back + "/tree".
    support::Debugfs(image, "rdump /tree " + back);
    // debugfs dumps data kept in the inode as its whole 60-byte area: cut each file to the
    // size debugfs lists for it.
    for (const char* folder : {"", "/sub", "/sub/empty"}) {
        for (const std::string& line : Lines(support::Debugfs(image, std::string("ls -p /tree") + folder))) {
            std::vector<std::string> fields;
            std::stringstream in(line);
            std::string field;
            while (std::getline(in, field, '/')) fields.push_back(field);
            // Keeps regular files only, whose mode starts with 100 as in 100644; folders (040755)
            // and links (120777) are passed over.
            if (fields.size() < 7 || fields[2].rfind("100", 0) != 0) continue;
            std::string copy = back + "/tree" + folder + "/" + fields[5];
            struct stat st = {};
            // Only a copy that is too long is cut. One that is too short stays as it is and shows
            // up in the diff.
            if (stat(copy.c_str(), &st) == 0 && static_cast<u64>(st.st_size) > std::stoull(fields[6])) {
                ASSERT_EQ(truncate(copy.c_str(), static_cast<off_t>(std::stoull(fields[6]))), 0);
                // truncate sets the modification time to now, so the times read before the cut are
                // put back for the listing below.
                const struct timespec kept[2] = {st.st_atim, st.st_mtim};
                ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), kept, 0), 0);
            }
        }
    }
    support::RunResult diff = support::Run({"diff", "-r", "--no-dereference", tree, back + "/tree"});
    EXPECT_EQ(diff.exitCode, 0) << diff.out << diff.err;
    EXPECT_EQ(DebugfsInode(image, "/tree/block"), DebugfsInode(image, "/tree/sub/block-again"));
    EXPECT_TRUE(Contains(support::Debugfs(image, "stat /tree/block"), "Links: 2"));
    // Modes and modification times of the files come along (rdump gives links its own).
    auto listing = [](const std::string& root) {
        // %P leaves out the root, so the two trees can give equal lines, and the time stops at the
        // minute.
        return support::MustRun({"find", root, "-type", "f", "-printf", "%P %M %s %TY%Tm%Td%TH%TM\\n"}).out;
    };
    std::vector<std::string> want = Lines(listing(tree));
    std::vector<std::string> got = Lines(listing(back + "/tree"));
    // find follows directory order, which can differ between the two trees.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    std::vector<std::string> lines = Lines(MustImg({"ls", "-l", image, "/tree/sub"}));
    ASSERT_FALSE(lines.empty());
    // The 150 n files plus big, block-again, empty, odd and to-one.
    EXPECT_EQ(lines.size(), 155u);
    EXPECT_EQ(lines[1].substr(0, 13), "-rw-r--r-- 2 ") << lines[1];  // block-again
}

INSTANTIATE_TEST_SUITE_P(Formats, LedraImgFiles, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<Format>& info) {
                             // gtest accepts only letters, digits and underscores in a test name,
                             // so "ext2-1k" becomes "ext2_1k".
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(LedraImgFileErrors, RefusedRequestsNameTheirStatus) {
    support::TempDir dir;
    std::string image = dir.File("v.img");
    support::MakeImage(image, 8 << 20);
    support::Mke2fs(image, {"-t", "ext4"});
    support::WriteFile(dir.File("local"), "x");
    std::string tool = Tool();
    // The cases rely on this setup: d is not empty because it holds e, f is a plain file, and loop
    // is a link to itself.
    MustImg({"-w", "mkdir", image, "/d"});
    MustImg({"-w", "mkdir", image, "/d/e"});
    MustImg({"-w", "put", image, dir.File("local"), "/f"});
    MustImg({"-w", "symlink", image, "loop", "/loop"});
    // One byte more than the 255 an ext directory entry can hold.
    std::string longName(256, 'n');
    // In the table, status 2 goes with a command line that is refused as such, like a missing -w,
    // the size 12Q or a size beyond 64 bits, and 1 with an operation that fails. The error only
    // has to occur somewhere in stderr; for moving /d into its own child it leaves the status
    // open.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* error;
    } cases[] = {
        {{"cat", image, "/missing"}, 1, "cat /missing: TARN_ERR_NOT_FOUND"},
        {{"ls", image, "/missing/x"}, 1, "TARN_ERR_NOT_FOUND"},
        {{"ls", image, "/f/x"}, 1, "ls /f/x: TARN_ERR_NOT_A_DIR"},
        {{"cat", image, "/d"}, 1, "cat /d: TARN_ERR_WRONG_TYPE"},
        {{"cat", image, "/loop"}, 1, "cat /loop: TARN_ERR_BAD_LINK"},
        {{"cat", image, "/" + longName}, 1, "TARN_ERR_BAD_NAME"},
        {{"-w", "mkdir", image, "/" + longName}, 1, "TARN_ERR_BAD_NAME"},
        {{"-w", "mkdir", image, "/d"}, 1, "mkdir /d: TARN_ERR_ALREADY_EXISTS"},
        {{"-w", "mkdir", image, "/"}, 1, "TARN_ERR_ALREADY_EXISTS"},
        {{"-w", "mkdir", image, "/no/such"}, 1, "TARN_ERR_NOT_FOUND"},
        {{"-w", "rm", image, "/d"}, 1, "rm /d: TARN_ERR_WRONG_TYPE"},
        {{"-w", "rm", image, "/missing"}, 1, "TARN_ERR_NOT_FOUND"},
        {{"-w", "rmdir", image, "/d"}, 1, "rmdir /d: TARN_ERR_DIR_NOT_EMPTY"},
        {{"-w", "rmdir", image, "/f"}, 1, "rmdir /f: TARN_ERR_NOT_A_DIR"},
        {{"-w", "rmdir", image, "/"}, 1, "rmdir /: TARN_ERR_BAD_PARAMS"},
        {{"-w", "mv", image, "/missing", "/x"}, 1, "mv /missing /x: TARN_ERR_NOT_FOUND"},
        {{"-w", "mv", image, "/d", "/d/e"}, 1, "mv /d /d/e: "},
        {{"-w", "mv", image, "/loop", "/f"}, 1, "TARN_ERR_ALREADY_EXISTS"},
        {{"-w", "ln", image, "/d", "/d2"}, 1, "ln /d /d2: TARN_ERR_WRONG_TYPE"},
        {{"-w", "symlink", image, std::string(5000, 'x'), "/big-link"}, 1, "TARN_ERR_BAD_PARAMS"},
        {{"-w", "truncate", image, "/d", "0"}, 1, "truncate /d: TARN_ERR_WRONG_TYPE"},
        {{"-w", "put", image, dir.path(), "/"}, 2, "put -r copies folders"},
        {{"-w", "put", image, dir.File("absent"), "/"}, 1, "No such file or directory"},
        {{"-w", "truncate", image, "/f", "12Q"}, 2, "bad size"},
        {{"-w", "truncate", image, "/f", "99999999999999999999"}, 2, "bad size"},
        {{"mkdir", image, "/x"}, 2, "needs -w"},
        {{"put", image, dir.File("local"), "/x"}, 2, "needs -w"},
        {{"ls", image}, 2, "usage: ledra-img ls"},
        {{"ls", image + "#", "/"}, 2, "empty partition"},
        {{"ls", dir.File("absent.img"), "/"}, 1, "absent.img"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Arguments are cut to 40 characters for the failure message, since some cases carry names
        // of 256 or 5,000.
        for (const std::string& a : c.args) shown += " " + a.substr(0, 40);
        support::RunResult r = Img(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << shown << "\n" << r.err;
        EXPECT_TRUE(Contains(r.err, c.error)) << shown << "\n" << r.err;
        // Refusals and usage texts belong on stderr, so a script reading stdout gets nothing.
        EXPECT_EQ(r.out, "") << shown;
    }
    // The cases share one image and run in turn, so a refused request that left work half done
    // shows up here as an e2fsck complaint or an extra name.
    support::ExpectFsckClean(image);
    EXPECT_EQ(DebugfsNames(image, "/"), (std::vector<std::string>{"d", "f", "loop", "lost+found"}));
    EXPECT_EQ(DebugfsNames(image, "/d"), (std::vector<std::string>{"e"}));
}

}  // namespace
