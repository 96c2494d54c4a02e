// Indexed directories: a two-level tree made by the kernel (1 KiB blocks, metadata_csum,
// long names) where every name is found, then grown by 5000 creates and shrunk by 2500
// removes through the engine; a lookup in an indexed directory of 50,000 entries reads at
// most the index depth + 2 blocks. After the writes e2fsck is clean, htree_dump shows
// every name exactly once, and the kernel lists exactly the expected names.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "dirvolume.h"

namespace {

using namespace dirtest;

// Builds names of one fixed length, 6 + 180 = 186 bytes: the number is padded on the left, so 7
// gives 179 x's and "7". An entry of 8 + 186 bytes rounds up to 196, so five fit a 1 KiB leaf
// beside the checksum tail.
std::string LongName(int i) {
    std::string number = std::to_string(i);
    return "entry-" + std::string(180 - number.size(), 'x') + number;
}

// The names htree_dump shows in the leaves (each leaf once, through the index).
std::multiset<std::string> HtreeNames(const std::string& image, const std::string& dir, int* levels) {
    // *levels is written only when the dump has an "Indirect levels" line. Callers preset it to
    // -1, so a directory without an index can be told from one of depth 0.
    std::string out = support::Debugfs(image, "htree_dump " + dir);
    // A multiset, because a name reachable through two leaves must show up as a surplus in the
    // count instead of being merged away.
    std::multiset<std::string> names;
    std::istringstream lines(out);
    std::string line;
    // The inode number must start with 1 to 9, which leaves out unused entries, whose inode is 0.
    static const std::regex leaf(R"(^[1-9]\d* 0x[0-9a-f]+-[0-9a-f]+ \(\d+\) (\S+)\s*$)");
    static const std::regex depth(R"(Indirect levels: (\d+))");
    while (std::getline(lines, line)) {
        std::smatch m;
        // regex_match needs the whole line to be one entry: \S+ cannot cross a space, so a line
        // holding several short names adds nothing. The names from LongName are long enough to get
        // a line each.
        if (std::regex_match(line, m, leaf)) names.insert(m[1]);
        if (std::regex_search(line, m, depth)) *levels = std::stoi(m[1]);
    }
    return names;
}

// A directory that can't be opened gives an empty set, which then fails the comparison with the
// expected names. The dot entries are left out because the expected set doesn't hold them either.
std::set<std::string> KernelNames(const std::string& path) {
    std::set<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(d);
    return names;
}

TEST(Htree, KernelTwoLevelTreeGrowsAndShrinksThroughTheEngine) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    support::MakeImage(image, 48 << 20);
    // Each of the 3000 + 5000 files takes its own inode, so the inode count is set by hand with
    // room to spare.
    support::Mke2fs(image, {"-t", "ext4", "-b", "1024", "-O", "metadata_csum", "-N", "12000"});
    std::string mnt = dir.File("mnt");
    ::mkdir(mnt.c_str(), 0755);
    const int kernelNames = 3000;
    {
        // The block ends the kernel's use of the image before debugfs and the engine open it. The
        // mount is declared after the loop device and so is destroyed before it.
        support::LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        support::KernelMount mount(loop.path(), mnt);
        ASSERT_TRUE(mount.ok());
        ::mkdir((mnt + "/d").c_str(), 0755);
        for (int i = 0; i < kernelNames; ++i) {
            int fd = ::open((mnt + "/d/" + LongName(i)).c_str(), O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    int levels = -1;
    EXPECT_EQ(HtreeNames(image, "d", &levels).size(), static_cast<size_t>(kernelNames));
    // One indirect level means index nodes between root and leaves. 3000 names at five a leaf need
    // at least 600 leaves, while a 1 KiB root has room for fewer than 128 index entries of 8
    // bytes.
    ASSERT_EQ(levels, 1);

    // The model of the directory: each successful create or removal is mirrored here, and the
    // engine, htree_dump and the kernel are all compared with it at the end.
    std::set<std::string> expected;
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        Opened<TARN::CDir> d;
        ASSERT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "d", 1, d.Out()), TARN_OK);
        for (int i = 0; i < kernelNames; ++i) {
            std::string name = LongName(i);
            TARN::ObjectInfo info = {};
            ASSERT_EQ(d->GetObjectInfoByName(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), &info),
                      TARN_OK)
                << name;
            expected.insert(name);
        }
        for (int i = kernelNames; i < kernelNames + 5000; ++i) {
            std::string name = LongName(i);
            // 0x81A4 is octal 100644, a regular file with mode 0644.
            ASSERT_EQ(d->Create(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), 0x81A4, 0, 0, nullptr, 0,
                                nullptr),
                      TARN_OK)
                << name;
            expected.insert(name);
        }
        // 500 rounds of three removals, spread over kernel-made and engine-made names alike. The
        // highest number is 7984 + 9 = 7993, still below 8000, and 6500 names remain.
        for (int i = 0; i < kernelNames + 5000; i += 16) {
            // Every removal must find its name again after all the splits.
            for (int k : {i, i + 3, i + 9}) {
                std::string name = LongName(k);
                // Only a name still in the model is unlinked, so changing the offsets to
                // overlapping ones would not turn into a false failure.
                if (expected.erase(name) == 0) continue;
                ASSERT_EQ(d->Unlink(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), nullptr), TARN_OK)
                    << name;
            }
        }
        // Removals must not disturb their neighbours, so all survivors are looked up again by name
        // before the listing is counted.
        for (const std::string& name : expected) {
            TARN::ObjectInfo info = {};
            ASSERT_EQ(d->GetObjectInfoByName(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), &info),
                      TARN_OK)
                << name;
        }
        u32 status = TARN_OK;
        Listing listing = EngineListing(d.object, &status);
        EXPECT_EQ(status, TARN_OK);
        // The listing also carries "." and "..", hence the 2.
        EXPECT_EQ(listing.size(), expected.size() + 2);
        EXPECT_TRUE(volume.host.log.ErrorStatuses().empty());
    }
    support::ExpectFsckClean(image);
    std::multiset<std::string> dumped = HtreeNames(image, "d", &levels);
    EXPECT_EQ(levels, 1);
    // Two checks together: equal sets mean no name is missing or foreign, and the equal count
    // below means none is listed twice.
    EXPECT_TRUE(std::set<std::string>(dumped.begin(), dumped.end()) == expected);
    EXPECT_EQ(dumped.size(), expected.size());

    support::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    support::KernelMount mount(loop.path(), mnt, "ro");
    ASSERT_TRUE(mount.ok());
    EXPECT_TRUE(KernelNames(mnt + "/d") == expected);
    struct stat st {};
    // Listing walks the leaves, whereas stat makes the kernel find one name by its hash, so the
    // index itself is exercised too.
    EXPECT_EQ(::stat((mnt + "/d/" + *expected.begin()).c_str(), &st), 0);
}

// 50,000 names by hard links (one inode), kernel-made; one lookup of a name not yet read
// reads at most depth + 2 blocks of the device.
TEST(Htree, IndexedLookupReadsAFewBlocks) {
    LEDRA_REQUIRE_ROOT();
    struct Case {
        const char* block;
        int names;
    } cases[] = {{"4096", 50000}, {"1024", 20000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        support::TempDir dir;
        std::string image = dir.File("fs.img");
        support::MakeImage(image, 32 << 20);
        support::Mke2fs(image, {"-t", "ext4", "-b", c.block});
        std::string mnt = dir.File("mnt");
        ::mkdir(mnt.c_str(), 0755);
        {
            support::LoopDevice loop(image);
            ASSERT_TRUE(loop.ok());
            support::KernelMount mount(loop.path(), mnt);
            ASSERT_TRUE(mount.ok());
            ::mkdir((mnt + "/d").c_str(), 0755);
            std::string first = mnt + "/d/n0";
            int fd = ::open(first.c_str(), O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
            for (int i = 1; i < c.names; ++i)
                ASSERT_EQ(::link(first.c_str(), (mnt + "/d/n" + std::to_string(i)).c_str()), 0);
        }
        int levels = -1;
        (void)HtreeNames(image, "d", &levels);
        // Fails if the dump showed no index, since the bound below would then mean nothing.
        ASSERT_GE(levels, 0);

        DirVolume volume;
        ASSERT_EQ(volume.Mount(image, true), TARN_OK);
        Opened<TARN::CDir> d;
        ASSERT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "d", 1, d.Out()), TARN_OK);
        u64 id = 0;
        // A first lookup takes the one-time reads, so that they are not charged to the lookups
        // counted below.
        ASSERT_EQ(d->Lookup(TARN_STR_UTF8, "n1", 2, &id, 0), TARN_OK);
        // The numbers must stay below the smaller case's 20000 names.
        for (int i : {777, 12345, c.names - 1}) {
            std::string name = "n" + std::to_string(i);
            // Reset for each name, as the limit holds per lookup and not for the sum.
            volume.device->ResetCounters();
            ASSERT_EQ(d->Lookup(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), &id, 0), TARN_OK);
            // With levels = 1 the limit is 3: root, one index node, one leaf. With levels = 0 it
            // is 2. A scan of the whole directory would pass through more than a hundred blocks.
            EXPECT_LE(volume.device->Counters().reads, static_cast<u64>(levels) + 2) << name;
        }
    }
}

}  // namespace
