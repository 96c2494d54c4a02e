// Corrupt extent trees: a table of patches on a good depth-1 tree (bad magic, counts above
// the capacity, a capacity that does not fit, depths beyond 5 or not one below the parent,
// an index that points back at itself, blocks outside the volume, extents out of order).
// Reading, writing, mapping and truncating all give TARN_ERR_CORRUPT: no hang, no crash,
// no sanitizer report.
#include <gtest/gtest.h>

#include <functional>

#include "data_volume.h"

namespace {

using namespace datatest;

constexpr u32 kBlock = 1024;

struct Layout {
    u64 root;  // byte offset of i_block in the image
    u64 leaf;  // byte offset of the leaf block
};

void Put16(const std::string& image, u64 at, u16 value) {
    u8 bytes[2];
    TARN::StoreLe16(bytes, value);
    support::PatchFile(image, at, bytes, 2);
}
void Put32(const std::string& image, u64 at, u32 value) {
    u8 bytes[4];
    TARN::StoreLe32(bytes, value);
    support::PatchFile(image, at, bytes, 4);
}

TEST(ExtentCorrupt, BrokenTreesAreCorrupt) {
    struct Case {
        const char* what;
        std::function<void(const std::string&, const Layout&)> patch;
        bool csum = false;  // on a metadata_csum volume (the inode is not patched there)
    };
    const std::vector<Case> cases = {
        {"root magic", [](auto& img, auto& l) { Put16(img, l.root, 0xF30B); }},
        {"root entries above its capacity", [](auto& img, auto& l) { Put16(img, l.root + 2, 5); }},
        {"root capacity above 4", [](auto& img, auto& l) { Put16(img, l.root + 4, 5); }},
        {"root depth 6", [](auto& img, auto& l) { Put16(img, l.root + 6, 6); }},
        {"root index to block 0", [](auto& img, auto& l) { Put32(img, l.root + 16, 0); }},
        {"root index past the volume", [](auto& img, auto& l) { Put32(img, l.root + 16, 9000); }},
        {"leaf magic", [](auto& img, auto& l) { Put16(img, l.leaf, 0); }},
        {"leaf entries above its capacity", [](auto& img, auto& l) { Put16(img, l.leaf + 2, 85); }},
        {"leaf capacity above the block's room", [](auto& img, auto& l) { Put16(img, l.leaf + 4, 85); }},
        {"leaf says depth 1", [](auto& img, auto& l) { Put16(img, l.leaf + 6, 1); }},
        {"extent past the volume", [](auto& img, auto& l) { Put32(img, l.leaf + 12 + 8, 8190); Put16(img, l.leaf + 12 + 4, 100); }},
        {"extent of length 0", [](auto& img, auto& l) { Put16(img, l.leaf + 12 + 4, 0); }},
        {"extents out of order", [](auto& img, auto& l) { Put32(img, l.leaf + 24, 60); }},
        {"leaf checksum", [](auto& img, auto& l) { Put16(img, l.leaf + 500, 0x5A5A); }, true},
        {"an index that points at itself",
         [](auto& img, auto& l) {
             // The root claims depth 2, and the leaf becomes an index node of depth 1 whose
             // one entry is the leaf block again.
             Put16(img, l.root + 6, 2);
             Put16(img, l.leaf + 2, 1);
             Put16(img, l.leaf + 6, 1);
             Put32(img, l.leaf + 12, 0);
             Put32(img, l.leaf + 16, static_cast<u32>(l.leaf / kBlock));
             Put16(img, l.leaf + 20, 0);
         }},
    };
    // Two pristine images (with and without metadata_csum), restored for every case.
    support::TempDir dir;
    std::string local = dir.File("local");
    Sparse file{100 * 1024, {}};
    for (u32 i = 0; i < 6; ++i) file.pieces.push_back({i * 10 * 1024ull, Pattern(1024, i)});
    file.Write(local);
    struct Pristine {
        std::string bytes;
        u64 ino;
        Layout layout;
    } pristine[2];
    for (int csum = 0; csum < 2; ++csum) {
        support::TempDir scratch;
        std::string made = MakeFs(scratch, {"-t", "ext4", "-b", "1024", "-O", csum ? "^has_journal" : "^has_journal,^metadata_csum"},
                                  8 << 20, "write " + local + " f\n");
        Pristine& p = pristine[csum];
        p.bytes = support::ReadFile(made);
        p.ino = InodeOf(made, "/f");
        p.layout.root = InodeRecordOffset(made, "/f", kBlock) + 0x28;
        ASSERT_EQ(TARN::LoadLe16(&p.bytes[p.layout.root + 6]), 1) << "the fixture has a depth-1 tree";
        p.layout.leaf = static_cast<u64>(TARN::LoadLe32(&p.bytes[p.layout.root + 16])) * kBlock;
    }
    std::string image = dir.File("fs.img");
    for (const Case& c : cases) {
        const Pristine& p = pristine[c.csum ? 1 : 0];
        support::WriteFile(image, p.bytes);
        const Layout& layout = p.layout;
        u64 ino = p.ino;
        c.patch(image, layout);

        Volume volume(image);
        ASSERT_TRUE(volume.ok()) << c.what;
        CLedraInode* inode = volume.Inode(ino);
        ASSERT_NE(inode, nullptr) << c.what;
        u32 status = TARN_OK;
        ReadBytes(inode, 0, file.size, 0, &status);
        EXPECT_EQ(status, TARN_ERR_CORRUPT) << c.what << " read";
        u64 block = 0;
        u32 run = 0;
        EXPECT_EQ(inode->MapBlocks(55, 10, &block, &run, false, nullptr), TARN_ERR_CORRUPT) << c.what;
        EXPECT_EQ(WriteBytes(inode, 55 * 1024, "data"), TARN_ERR_CORRUPT) << c.what << " write";
        EXPECT_EQ(inode->SetSize(0), TARN_ERR_CORRUPT) << c.what << " truncate";
        auto errors = volume.host.log.ErrorStatuses();
        EXPECT_FALSE(errors.empty()) << c.what;
    }
}

}  // namespace
