// The classic block map on CLedraInode: mapping a file block through up to three levels of
// indirect blocks (allocating missing ones on demand) and freeing everything from a file
// block on.
#include "ledra2/extblockmap.h"

#include "ledra2/extdata.h"
#include "ledra2/extinode.h"
#include "ledra2/extsuper.h"
#include "tarn/report.h"
#include "unixfs/unixblock.h"
#include "unixfs/unixsuperblock.h"

namespace TARN::Ledra2 {

// Turns file blocks into runs of volume blocks by walking from the inode's own slots down through
// indirect blocks, and takes such mappings apart again. Mapping, giving back, truncating and
// checking share one pattern: a table pointer starts at i_block, a block handle pins the next
// indirect block, and a pointer is range-checked before it is followed or freed. A changed table
// is marked dirty where it lives, in the inode for i_block or through the handle of its block. The
// inode's count of allocated blocks is not touched here: callers in the data path derive it from
// the volume's free count before and after the call.
static constexpr const char kSourceTag[] = "ledra2\\extblockmap";

namespace {

// Points into the raw inode record itself, so a store through it needs the inode's SetDirty to be
// written back.
le32* Slots(CLedraInode* inode) { return inode->GetRaw()->i_block; }

// Directory blocks pass through the metadata block cache as indirect blocks do, so both are freed
// with discard set; other file data is freed with it clear.
bool IsDirectory(CLedraInode* inode) {
    return (inode->GetRaw()->i_mode.get() & EXT_S_IFMT) == EXT_S_IFDIR;
}

// Volume blocks a map entry may name: from s_first_data_block up to the block count,
// clear of the system blocks (except those the inode owns).
struct VolumeBounds {
    const CExtSuperBlock* super;
    u64 owner;
    bool Holds(u64 block, u64 length) const { return super->IsDataRange(block, length, owner); }
};

VolumeBounds BoundsOf(CLedraInode* inode) { return {inode->GetExtSuperBlock(), inode->GetId()}; }

// Compares in 64 bits before narrowing: a = 2^32 + 5 with b = 10 gives 10, where an early cast
// would give 5.
u32 Min32(u64 a, u32 b) { return a < b ? static_cast<u32>(a) : b; }

// Frees the non-zero entries of a pointer array, one FreeBlocks call per run of
// consecutive block numbers, and zeroes the array.
u32 FreeBlockList(CLedraInode* inode, le32* list, u32 count, bool discard) {
    api::ILog* log = inode->GetLog();
    VolumeBounds bounds = BoundsOf(inode);
    u32 i = 0;
    while (i < count) {
        u32 first = list[i];
        if (first == 0) {
            ++i;
            continue;
        }
        // Entries 100, 101, 102, 0, 200 become two calls, (100, 3) and (200, 1). The test against
        // 0 stops a run at block 0xFFFFFFFF, whose successor wraps to 0 and would otherwise match
        // a hole.
        u32 run = 1;
        while (i + run < count && list[i + run].get() == first + run && first + run != 0) ++run;
        if (!bounds.Holds(first, run)) return TARN_REPORT(log, TARN_ERR_CORRUPT);
        u32 status = inode->GetSuperBlock()->FreeBlocks(first, run, discard);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        // Zeroed only after the run was freed. On a failure the earlier runs are already gone from
        // the list and the failing one is still there, so callers mark the table dirty even then.
        for (u32 k = 0; k < run; ++k) list[i + k] = 0;
        i += run;
    }
    return TARN_OK;
}

}  // namespace

// Descends the path of v, then grows one run inside the table that holds the data pointers. A run
// does not cross into another table; more tells MapRun to ask again for the rest. With allocate, a
// block that is already mapped comes back as it is, with allocated false, and a new run may be
// shorter than count.
u32 CLedraInode::MapBlockMap(u64 v, u32 count, bool allocate, DataRun* run) {
    api::ILog* log = GetLog();
    *run = DataRun{TARN_BLOCK_HOLE, 0, false, false, false};
    if (count == 0) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    const u32 pointers = GetBlockSize() / 4;
    BlockMapPath path{};
    if (!GetBlockMapPath(pointers, v, &path)) {
        // Past the triple-indirect range nothing can be stored; a read sees a hole.
        if (allocate) return TARN_REPORT(log, TARN_ERR_NO_SPACE);
        // The flag more stays false, so MapRun does not look further.
        run->length = count;
        return TARN_OK;
    }
    CUnixSuperBlock* sb = GetSuperBlock();
    VolumeBounds bounds = BoundsOf(this);
    // One handle per indirect level; each is released by its destructor.
    CBlockHandle handles[kMaxIndirectLevels];
    le32* table = Slots(this);
    for (u32 t = 0; t < path.levels; ++t) {
        u32 pointer = table[path.index[t]];
        bool fresh = false;
        if (pointer == 0) {
            if (!allocate) {
                // The missing indirect block stands for a hole over its whole range.
                run->length = Min32(BlockMapRunToEnd(pointers, path, t), count);
                run->more = run->length < count;
                return TARN_OK;
            }
            u64 block = 0;
            u32 got = 0;
            u32 status = sb->AllocBlocks(1, &block, &got, GetAllocGoal());
            if (status != TARN_OK) return TARN_REPORT(log, status);
            if (block >= (1ull << 32)) {
                // A block map holds 32-bit block numbers only.
                (void)sb->FreeBlocks(block, 1, true);
                return TARN_REPORT(log, TARN_ERR_NO_SPACE);
            }
            pointer = static_cast<u32>(block);
            fresh = true;
        } else if (!bounds.Holds(pointer, 1)) {
            return TARN_REPORT(log, TARN_ERR_CORRUPT);
        }
        // The next pass, or the data step below, reads its pointer out of this table, where 0
        // means missing; the flag tells the handle that the block was only just taken.
        u32 status = handles[t].Get(sb, pointer, fresh);
        if (status != TARN_OK) {
            // No table names the new block yet, so it can simply go back.
            if (fresh) (void)sb->FreeBlocks(pointer, 1, true);
            return TARN_REPORT(log, status);
        }
        if (handles[t].GetData() == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
        if (fresh) {
            // Linked only once its handle is held. The pointer sits in the parent table, so the
            // parent is what gets marked dirty: the inode at level 0, the previous handle below
            // that.
            table[path.index[t]] = pointer;
            if (t == 0) {
                SetDirty();
            } else {
                status = handles[t - 1].SetDirty();
                if (status != TARN_OK) return TARN_REPORT(log, status);
            }
        }
        table = reinterpret_cast<le32*>(handles[t].GetData());
    }

    // The table that holds the data pointers.
    u32 x = path.index[path.levels];
    u32 end = BlockMapTableEnd(pointers, path.levels);
    // Index 1020 with count 10 in a table of 1024 stops at 1024, so at most 4 pointers are looked
    // at.
    u32 limit = Min32(static_cast<u64>(x) + count, end);
    u32 e = table[x];
    u32 n = 1;
    if (e == 0) {
        while (x + n < limit && table[x + n].get() == 0) ++n;
        // Here n counts the empty slots side by side, so the allocator is asked for no more than
        // fits before the next mapped pointer or the table's end.
        if (allocate) {
            u64 first = 0;
            u32 got = 0;
            u32 status = sb->AllocBlocks(n, &first, &got, GetAllocGoal());
            if (status != TARN_OK) return TARN_REPORT(log, status);
            // The allocator may return fewer blocks than asked. A run ending exactly at 2^32 is
            // accepted, since its last block number still fits 32 bits.
            if (got == 0 || got > n || first + got > (1ull << 32)) {
                if (got != 0) (void)sb->FreeBlocks(first, got, false);
                return TARN_REPORT(log, TARN_ERR_NO_SPACE);
            }
            for (u32 k = 0; k < got; ++k) table[x + k] = static_cast<u32>(first + k);
            if (path.levels == 0) {
                SetDirty();
            } else {
                status = handles[path.levels - 1].SetDirty();
                if (status != TARN_OK) return TARN_REPORT(log, status);
            }
            *run = DataRun{first, got, false, false, true};
            return TARN_OK;
        }
        run->length = n;
    } else {
        while (x + n < limit && table[x + n].get() == e + n && e + n != 0) ++n;
        // The whole run is checked, not just its first block, because the caller moves data over
        // all of it.
        if (!bounds.Holds(e, n)) return TARN_REPORT(log, TARN_ERR_CORRUPT);
        run->block = e;
        run->length = n;
    }
    // Set only when the table's end cut the run short. In the example of index 1020 and count 10,
    // four matching pointers give n = 4 and more = true; a pointer that breaks the sequence
    // earlier leaves it false.
    run->more = n < count && x + n == end;
    return TARN_OK;
}

// The run was just allocated by MapBlockMap, so its pointers stand side by side in one
// table. They are cleared and the blocks freed; an indirect block left without any
// pointer goes too, and so on up.
u32 CLedraInode::GiveBackBlockMap(u64 v, u32 count, u64 first) {
    api::ILog* log = GetLog();
    const u32 pointers = GetBlockSize() / 4;
    BlockMapPath path{};
    if (!GetBlockMapPath(pointers, v, &path)) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    CUnixSuperBlock* sb = GetSuperBlock();
    VolumeBounds bounds = BoundsOf(this);
    CBlockHandle handles[kMaxIndirectLevels];
    // Keeps the block numbers for freeing, as each handle is released before its block is freed.
    u32 blocks[kMaxIndirectLevels] = {};
    le32* table = Slots(this);
    for (u32 t = 0; t < path.levels; ++t) {
        u32 pointer = table[path.index[t]];
        if (!bounds.Holds(pointer, 1)) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
        u32 status = handles[t].Get(sb, pointer, false);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        if (handles[t].GetData() == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
        blocks[t] = pointer;
        table = reinterpret_cast<le32*>(handles[t].GetData());
    }
    u32 x = path.index[path.levels];
    if (static_cast<u64>(x) + count > BlockMapTableEnd(pointers, path.levels))
        return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    // Every pointer is compared before any is cleared, so a call that does not match the map
    // changes nothing.
    for (u32 k = 0; k < count; ++k) {
        if (table[x + k].get() != first + k) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    }
    // The pointers go and their table is marked dirty before the blocks are freed, so the map does
    // not name blocks that are free for reuse.
    for (u32 k = 0; k < count; ++k) table[x + k] = 0;
    // Each table that changed is written back (the inode's own slots with the inode).
    auto changed = [&](u32 level) -> u32 {
        if (level == 0) {
            SetDirty();
            return TARN_OK;
        }
        return handles[level - 1].SetDirty();
    };
    u32 status = changed(path.levels);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    status = sb->FreeBlocks(first, count, IsDirectory(this));
    if (status != TARN_OK) return TARN_REPORT(log, status);
    // Goes from the deepest table up and stops at the first that still holds a pointer. With two
    // levels, an empty handles[1] clears index[1] in handles[0]; if that leaves handles[0] empty
    // too, slot 13 of the inode is cleared.
    for (u32 t = path.levels; t > 0; --t) {
        const le32* own = reinterpret_cast<const le32*>(handles[t - 1].GetData());
        bool empty = true;
        for (u32 k = 0; k < pointers && empty; ++k) empty = own[k].get() == 0;
        if (!empty) break;
        // The handle lets go of the block before the block is freed.
        handles[t - 1].Release();
        status = sb->FreeBlocks(blocks[t - 1], 1, true);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        le32* parent = t == 1 ? Slots(this) : reinterpret_cast<le32*>(handles[t - 2].GetData());
        parent[path.index[t - 1]] = 0;
        status = changed(t - 1);
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    return TARN_OK;
}

// Frees what the indirect block at block maps from offset on; depth 1 holds data
// pointers. The recursion is at most three deep.
u32 CLedraInode::TruncateIndirect(u32 block, u32 depth, u64 offset) {
    api::ILog* log = GetLog();
    if (!BoundsOf(this).Holds(block, 1)) return TARN_REPORT(log, TARN_ERR_CORRUPT);
    const u32 pointers = GetBlockSize() / 4;
    CBlockHandle handle;
    u32 status = handle.Get(GetSuperBlock(), block, false);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    auto* table = reinterpret_cast<le32*>(handle.GetData());
    if (table == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    if (depth == 1) {
        status = FreeBlockList(this, table + offset, static_cast<u32>(pointers - offset),
                               IsDirectory(this));
        // Done before the status is looked at, because a failed FreeBlockList may already have
        // zeroed entries for runs it freed.
        u32 dirty = handle.SetDirty();
        if (status != TARN_OK) return TARN_REPORT(log, status);
        if (dirty != TARN_OK) return TARN_REPORT(log, dirty);
        return TARN_OK;
    }
    // File blocks under one pointer of this table: 1024 at depth 2 and 1024 * 1024 at depth 3 with
    // 1024 pointers.
    u64 span = 1;
    for (u32 d = 1; d < depth; ++d) span *= pointers;
    for (u64 k = offset / span; k < pointers; ++k) {
        u32 child = table[k];
        if (child == 0) continue;
        // Only the first child can be cut in its middle. At depth 2, offset 5000 starts at child 4
        // with from = 5000 - 4096 = 904, and later children start at 0.
        u64 from = k == offset / span ? offset % span : 0;
        status = TruncateIndirect(child, depth - 1, from);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        // A child emptied from its first pointer is no longer needed; one cut further in still
        // maps the blocks before the cut and stays. Clearing its entry at once keeps the table in
        // step with what was freed if a later child fails.
        if (from == 0) {
            status = GetSuperBlock()->FreeBlocks(child, 1, true);
            if (status != TARN_OK) return TARN_REPORT(log, status);
            table[k] = 0;
            status = handle.SetDirty();
            if (status != TARN_OK) return TARN_REPORT(log, status);
        }
    }
    return TARN_OK;
}

// The argument f is the first file block to drop; blocks before it keep their mapping.
u32 CLedraInode::TruncateBlockMap(u64 f) {
    api::ILog* log = GetLog();
    const u32 pointers = GetBlockSize() / 4;
    le32* slots = Slots(this);
    if (f < kDirectBlocks) {
        u32 status = FreeBlockList(this, slots + f, static_cast<u32>(kDirectBlocks - f),
                                   IsDirectory(this));
        SetDirty();
        if (status != TARN_OK) return TARN_REPORT(log, status);
        // The direct part is done, so the single-indirect tree is now cut from its own start.
        f = kDirectBlocks;
    }
    for (u32 levels = 1; levels <= kMaxIndirectLevels; ++levels) {
        u64 start = BlockMapLevelStart(pointers, levels);
        u64 next = BlockMapLevelStart(pointers, levels + 1);
        u32 slot = kIndirectSlot + levels - 1;
        u32 block = slots[slot];
        // A tree that ends at or before f is kept whole. With 1024 pointers and f = 1100, level 1
        // covers 12 to 1035 and is skipped, level 2 starts at 1036 and is cut from 64, and level 3
        // is freed entirely.
        if (block == 0 || f >= next) continue;
        u64 from = f > start ? f - start : 0;
        u32 status = TruncateIndirect(block, levels, from);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        if (from == 0) {
            status = GetSuperBlock()->FreeBlocks(block, 1, true);
            if (status != TARN_OK) return TARN_REPORT(log, status);
            slots[slot] = 0;
            SetDirty();
        }
    }
    return TARN_OK;
}

// Reads the tree below block without changing it. The range check comes before the read, so a bad
// pointer is reported and not followed.
u32 CLedraInode::CheckIndirect(u32 block, u32 depth) {
    api::ILog* log = GetLog();
    VolumeBounds bounds = BoundsOf(this);
    if (!bounds.Holds(block, 1)) return TARN_REPORT(log, TARN_ERR_CORRUPT);
    CBlockHandle handle;
    u32 status = handle.Get(GetSuperBlock(), block, false);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    const auto* table = reinterpret_cast<const le32*>(handle.GetData());
    if (table == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    const u32 pointers = GetBlockSize() / 4;
    // At most three levels deep.
    for (u32 k = 0; k < pointers; ++k) {
        u32 pointer = table[k];
        if (pointer == 0) continue;
        // Data blocks are checked by number only and not read; at greater depths the recursive
        // call checks the pointer itself.
        if (depth == 1) {
            if (!bounds.Holds(pointer, 1)) return TARN_REPORT(log, TARN_ERR_CORRUPT);
            continue;
        }
        status = CheckIndirect(pointer, depth - 1);
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    return TARN_OK;
}

// CheckFreeable runs this to find a bad pointer before anything is freed, where a truncation would
// meet it only after freeing part of the file.
u32 CLedraInode::CheckBlockMap() {
    api::ILog* log = GetLog();
    const le32* slots = Slots(this);
    VolumeBounds bounds = BoundsOf(this);
    for (u32 i = 0; i < kDirectBlocks; ++i) {
        if (slots[i].get() != 0 && !bounds.Holds(slots[i], 1)) return TARN_REPORT(log, TARN_ERR_CORRUPT);
    }
    for (u32 levels = 1; levels <= kMaxIndirectLevels; ++levels) {
        // Levels 1, 2 and 3 use slots 12, 13 and 14, and the level is also the depth of the tree
        // below.
        u32 block = slots[kIndirectSlot + levels - 1];
        if (block == 0) continue;
        u32 status = CheckIndirect(block, levels);
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    return TARN_OK;
}

}  // namespace TARN::Ledra2
