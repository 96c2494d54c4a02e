// Extent-tree nodes: the node check over a table of broken nodes, decoding and encoding,
// and the look-ups inside one node.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "host/host.h"
#include "ledra2/extentformat.h"

namespace {

using namespace TARN::Ledra2;

// A node buffer built entry by entry.
struct Node {
    // The buffer starts zeroed, so eh_entries begins at 0 and the two append methods below use it
    // as the next free slot. The generation is a fixed pattern, so the round-trip test can tell
    // whether encoding keeps it.
    explicit Node(u32 bytes, u16 depth, u16 capacity) : raw(bytes, 0) {
        auto* h = header();
        h->eh_magic = kExtentMagic;
        h->eh_max = capacity;
        h->eh_depth = depth;
        h->eh_generation = 0x12345678;
    }
    ExtentHeader* header() { return reinterpret_cast<ExtentHeader*>(raw.data()); }
    // Entries start right after the 12-byte header, and leaf and index entries are 12 bytes each.
    // Nothing checks i against the buffer: 60 bytes hold four entries, 4096 bytes hold 340.
    ExtentLeaf* leaf(u32 i) { return reinterpret_cast<ExtentLeaf*>(raw.data() + 12) + i; }
    ExtentIndex* index(u32 i) { return reinterpret_cast<ExtentIndex*>(raw.data() + 12) + i; }
    // Appends without checking order, overlap or eh_max, which lets the table below build invalid
    // nodes. The length is stored raw, so a caller marks an unwritten extent by adding 32768 to
    // it. Only the low 48 bits of start are kept. Returning *this allows chained calls.
    Node& Extent(u32 first, u16 length, u64 start) {
        ExtentLeaf* e = leaf(header()->eh_entries);
        e->ee_block = first;
        e->ee_len = length;
        e->ee_start_hi = static_cast<u16>(start >> 32);
        e->ee_start_lo = static_cast<u32>(start);
        header()->eh_entries = static_cast<u16>(header()->eh_entries + 1);
        return *this;
    }
    Node& Index(u32 first, u64 child) {
        ExtentIndex* e = index(header()->eh_entries);
        e->ei_block = first;
        e->ei_leaf_lo = static_cast<u32>(child);
        e->ei_leaf_hi = static_cast<u16>(child >> 32);
        header()->eh_entries = static_cast<u16>(header()->eh_entries + 1);
        return *this;
    }
    std::vector<u8> raw;
};

constexpr u64 kBlocks = 0x100000000ull + 1000;  // a volume past 2^32 blocks
// For a root the depth given here is not held against the node: a root of depth 1 passes with
// these limits, though depth 6 is still refused.
ExtentNodeLimits RootLimits() { return {kExtentRootBytes, true, 0, 1, kBlocks}; }
// A block below the root must have exactly this depth, the one its parent implies.
ExtentNodeLimits BlockLimits(u16 depth) { return {4096, false, depth, 1, kBlocks}; }

TEST(ExtentFormat, CapacityAndTail) {
    // Header and entries are 12 bytes each: (4096 - 12) / 12 gives 340 with 4 bytes left over. The
    // tail sits in that remainder, at 12 + 340 * 12 = 4092.
    EXPECT_EQ(ExtentBlockCapacity(4096), 340u);
    EXPECT_EQ(ExtentBlockCapacity(1024), 84u);
    EXPECT_EQ(ExtentBlockCapacity(65536), 5460u);
    EXPECT_EQ(ExtentTailOffset(340), 4092u);
    EXPECT_EQ(ExtentTailOffset(84), 1020u);
}

TEST(ExtentFormat, GoodNodesPass) {
    host::CHostLog log;
    Node root(60, 0, 4);
    // 32768 is the longest written extent; a stored 32868 means 100 unwritten blocks. The second
    // extent ends before file block 32778, so the third leaves a hole, and its start of 2^32 needs
    // the high half of the address.
    root.Extent(0, 10, 5000).Extent(10, 32768, 6000).Extent(40000, 32768 + 100, 0x100000000ull);
    EXPECT_EQ(CheckExtentNode(root.raw.data(), RootLimits(), &log), TARN_OK);
    Node empty(60, 0, 4);
    EXPECT_EQ(CheckExtentNode(empty.raw.data(), RootLimits(), &log), TARN_OK);
    // A root that was emptied at depth 1 is accepted: nothing below it is reached.
    Node emptyIndexRoot(60, 1, 4);
    EXPECT_EQ(CheckExtentNode(emptyIndexRoot.raw.data(), RootLimits(), &log), TARN_OK);
    Node index(4096, 2, 340);
    // Both upper limits are met exactly: the highest 32-bit file block and the last block of the
    // volume.
    index.Index(0, 100).Index(500, 200).Index(0xFFFFFFFF, kBlocks - 1);
    EXPECT_EQ(CheckExtentNode(index.raw.data(), BlockLimits(2), &log), TARN_OK);
    EXPECT_TRUE(log.ErrorStatuses().empty());
}

TEST(ExtentFormat, BrokenNodesAreCorrupt) {
    struct Case {
        const char* what;
        bool root;
        u16 depth;        // the node's own depth
        // Not used when root is set, as RootLimits takes no depth.
        u16 expected;     // the depth its parent implies
        // Runs after the constructor has filled the header, so it can overwrite any header field.
        std::function<void(Node&)> shape;
    };
    // Several cases sit just past a limit: 0xFFFFFFF0 + 17 ends one block beyond 2^32, two blocks
    // from kBlocks - 1 end one past the volume, and an extent at 9 overlaps the last block of 0-9.
    const std::vector<Case> cases = {
        {"bad magic", true, 0, 0, [](Node& n) { n.header()->eh_magic = 0xF30B; }},
        {"entries above max", true, 0, 0,
         [](Node& n) { n.Extent(0, 1, 10); n.header()->eh_entries = 5; n.header()->eh_max = 4; }},
        {"root max above 4", true, 0, 0, [](Node& n) { n.header()->eh_max = 5; }},
        {"block max above room", false, 0, 0, [](Node& n) { n.header()->eh_max = 341; }},
        {"max 0", false, 0, 0, [](Node& n) { n.header()->eh_max = 0; }},
        {"depth beyond 5", true, 6, 0, [](Node& n) { n.Index(0, 10); }},
        {"child depth equal to parent", false, 1, 0, [](Node& n) { n.Index(0, 10); }},
        {"child depth too small", false, 0, 1, [](Node& n) { n.Extent(0, 1, 10); }},
        {"empty index block", false, 1, 1, [](Node&) {}},
        {"extent of length 0", true, 0, 0, [](Node& n) { n.Extent(0, 0, 10); }},
        {"overlapping extents", true, 0, 0,
         [](Node& n) { n.Extent(0, 10, 100).Extent(9, 1, 200); }},
        {"descending extents", true, 0, 0,
         [](Node& n) { n.Extent(50, 1, 100).Extent(10, 1, 200); }},
        {"extent past 2^32 file blocks", true, 0, 0,
         [](Node& n) { n.Extent(0xFFFFFFF0, 17, 100); }},
        {"extent at block 0", true, 0, 0, [](Node& n) { n.Extent(0, 1, 0); }},
        {"extent past the volume", true, 0, 0,
         [](Node& n) { n.Extent(0, 2, kBlocks - 1); }},
        {"index to block 0", false, 1, 1, [](Node& n) { n.Index(0, 0); }},
        {"index past the volume", false, 1, 1, [](Node& n) { n.Index(0, kBlocks); }},
        {"index entries out of order", false, 1, 1,
         [](Node& n) { n.Index(10, 100).Index(10, 200); }},
    };
    for (const Case& c : cases) {
        host::CHostLog log;
        Node node(c.root ? 60 : 4096, c.depth, c.root ? 4 : 340);
        c.shape(node);
        ExtentNodeLimits limits = c.root ? RootLimits() : BlockLimits(c.expected);
        EXPECT_EQ(CheckExtentNode(node.raw.data(), limits, &log), TARN_ERR_CORRUPT) << c.what;
        // Exactly one error is expected for each broken node, so a check that logged twice would
        // fail here too.
        EXPECT_EQ(log.ErrorStatuses(), std::vector<u32>{TARN_ERR_CORRUPT}) << c.what;
    }
}

TEST(ExtentFormat, DecodeEncodeRoundTrip) {
    Node leaf(60, 0, 4);
    // Covers a start above 32 bits, the longest written length, and a stored 32773 that must
    // decode as 5 unwritten blocks.
    leaf.Extent(0, 8, 0x123456789ull).Extent(8, 32768, 77).Extent(100000, 32768 + 5, 99);
    ExtentEntry e[4] = {};
    DecodeExtentEntries(leaf.raw.data(), 0, 3, e);
    EXPECT_EQ(e[0].block, 0x123456789ull);
    EXPECT_EQ(e[0].length, 8);
    EXPECT_EQ(e[1].length, 32768);
    EXPECT_TRUE(e[1].initialised);
    EXPECT_EQ(e[2].first, 100000u);
    EXPECT_EQ(e[2].length, 5);
    EXPECT_FALSE(e[2].initialised);
    EXPECT_TRUE(e[2].isExtent);

    std::vector<u8> out(60, 0);
    TARN::StoreLe32(out.data() + 8, 0x12345678);  // the generation survives encoding
    EncodeExtentNode(out.data(), 0, 3, 4, e);
    // Comparing the whole buffer also shows that the unused fourth slot stays zero.
    EXPECT_EQ(out, leaf.raw);

    Node index(4096, 1, 340);
    index.Index(0, 0xABCDEF012345ull).Index(4000, 9);
    ExtentEntry x[2] = {};
    DecodeExtentEntries(index.raw.data(), 1, 2, x);
    EXPECT_EQ(x[0].block, 0xABCDEF012345ull);
    EXPECT_FALSE(x[0].isExtent);
    std::vector<u8> again(4096, 0);
    TARN::StoreLe32(again.data() + 8, 0x12345678);
    EncodeExtentNode(again.data(), 1, 2, 340, x);
    // The last 4 bytes are zero in both buffers, so encoding must leave the block's tail alone.
    EXPECT_EQ(again, index.raw);
}

TEST(ExtentFormat, SearchAndLeafLookup) {
    // File blocks 10-14, 20-29 and 100 map to volume blocks from 1000, 2000 and 3000.
    ExtentEntry e[3] = {{1000, 10, 5, 1, 1}, {2000, 20, 10, 1, 1}, {3000, 100, 1, 1, 0}};
    EXPECT_EQ(SearchExtentEntries(e, 3, 9), kNoExtentEntry);
    EXPECT_EQ(SearchExtentEntries(e, 3, 10), 0);
    // The search finds the last entry starting at or before the block and ignores its length: 19
    // lies in the hole after 10-14 but still gives entry 0.
    EXPECT_EQ(SearchExtentEntries(e, 3, 19), 0);
    EXPECT_EQ(SearchExtentEntries(e, 3, 20), 1);
    EXPECT_EQ(SearchExtentEntries(e, 3, 0xFFFFFFFFFull), 2);
    EXPECT_EQ(SearchExtentEntries(e, 0, 5), kNoExtentEntry);

    struct Case {
        u64 v;
        // The file block at which a run must stop, even inside an extent: from 22 the extent has 8
        // blocks left, but a bound of 24 cuts the run to 2.
        u64 bound;
        u16 index;
        bool inside;
        u64 block;
        // Blocks from v to the end of its extent, or in a hole to the next extent's start: 15 - 12
        // = 3 and 20 - 15 = 5.
        u64 run;
    };
    const Case cases[] = {
        {0, kNoExtentBound, kNoExtentEntry, false, 0, 10},  // hole before the first
        {12, kNoExtentBound, 0, true, 1002, 3},
        {15, kNoExtentBound, 0, false, 0, 5},               // hole between
        {25, kNoExtentBound, 1, true, 2005, 5},
        {101, kNoExtentBound, 2, false, 0, kNoExtentBound}, // after the last: unbounded
        {101, 150, 2, false, 0, 49},                        // ... or up to the next leaf
        {100, kNoExtentBound, 2, true, 3000, 1},
        {22, 24, 1, true, 2002, 2},                         // cut at the next index entry
    };
    for (const Case& c : cases) {
        ExtentLookup r = LookupInLeaf(e, 3, c.v, c.bound);
        EXPECT_EQ(r.index, c.index) << c.v;
        EXPECT_EQ(r.inside, c.inside) << c.v;
        // In a hole only the index, the flag and the run are checked.
        if (c.inside) {
            EXPECT_EQ(r.volumeBlock, c.block) << c.v;
        }
        EXPECT_EQ(r.run, c.run) << c.v;
    }
    // With no entries the hole reaches up to the bound: 40 - 7 = 33.
    ExtentLookup none = LookupInLeaf(e, 0, 7, 40);
    EXPECT_EQ(none.run, 33u);
}

}  // namespace
