// The data path of CLedraInode: ReadWrite (resident bytes, inline data, or runs of
// blocks), MapBlocks, SetSize and TruncateBlocks, over the block map or the extent tree.
//
// File data moves in runs: each pass maps the longest run of consecutive volume blocks
// and moves its whole blocks in one device call straight between the device and the
// caller's buffer; only the partial blocks at either end go through a one-block buffer.
// Directory blocks go through the metadata block cache, one block per pass.
//
// Written data of blocks a write takes (and of blocks whose data still waits there) stays
// in the block cache until the write-back instead (CExtSuperBlock::HoldFileData), which
// writes it in runs ahead of everything that names the blocks; reads see it there.
#include "ledra2/extdata.h"

#include "ledra2/extblockmap.h"
#include "ledra2/extentformat.h"
#include "ledra2/extinline.h"
#include "ledra2/extinode.h"
#include "ledra2/extsuper.h"
#include "tarn/report.h"
#include "unixfs/unixblock.h"
#include "unixfs/unixsuperblock.h"

namespace TARN::Ledra2 {

static constexpr const char kSourceTag[] = "ledra2\\extdata";

namespace {

constexpr u32 kResidentBytes = 60;  // i_block
// Blocks a directory read maps, and reads with its block when they follow it on the disk.
constexpr u32 kDirectoryReadAhead = 16;
// Trace of each pass of the block path.
constexpr u32 kPassTraceMask = 0x20;
constexpr u32 kPassTraceLevel = 8;

u16 FileType(CLedraInode* inode) { return inode->GetRaw()->i_mode.get() & EXT_S_IFMT; }

ExtSuperBlock* SuperOf(CLedraInode* inode) { return inode->GetExtSuperBlock()->Super(); }

u64 BlocksFor(u64 bytes, u32 blockSize) { return bytes / blockSize + (bytes % blockSize != 0 ? 1 : 0); }

// The blocks a write or preallocation of count data blocks may take at most: the data
// and the map blocks that hold it (one in 64 is more than any block map or extent tree
// needs, plus a new path of index blocks).
u64 WorstCaseBlocks(u64 count) { return count + count / 64 + 8; }

// The mapping is empty: no extent in the root, or no pointer in the block map.
bool MappingIsEmpty(CLedraInode* inode) {
    const le32* slots = inode->GetRaw()->i_block;
    if ((inode->GetRaw()->i_flags.get() & EXT4_EXTENTS_FL) != 0) {
        const auto* header = reinterpret_cast<const ExtentHeader*>(slots);
        return header->eh_magic.get() == 0 || header->eh_entries.get() == 0;
    }
    for (u32 i = 0; i < 15; ++i) {
        if (slots[i].get() != 0) return false;
    }
    return true;
}

}  // namespace

// ---- limits -----------------------------------------------------------------------------

u64 CLedraInode::GetMaxSize() {
    u64 blockSize = GetBlockSize();
    u32 flags = GetRaw()->i_flags.get();
    bool extents = (flags & EXT4_EXTENTS_FL) != 0 ||
                   ((flags & EXT4_INLINE_DATA_FL) != 0 &&
                    (SuperOf(this)->s_feature_incompat.get() & EXT_INCOMPAT_EXTENTS) != 0);
    // File block 2^32 - 1 is the tree's "no block" mark.
    if (extents) return ((1ull << 32) - 1) * blockSize;
    return BlockMapLimit(static_cast<u32>(blockSize / 4)) * blockSize;
}

u32 CLedraInode::CheckSizeLimit(u64 end) {
    if (end <= GetMaxSize()) return TARN_OK;
    TARN_TRACE(GetLog(), TARN_LOG_ERROR, TARN_LEVEL_ERROR, "Inode %llu: size 0x%llx is past its largest 0x%llx",
               static_cast<unsigned long long>(m_Id), static_cast<unsigned long long>(end),
               static_cast<unsigned long long>(GetMaxSize()));
    return TARN_REPORT(GetLog(), TARN_ERR_FILE_TOO_BIG);
}

u32 CLedraInode::CheckBlockLimit(u64 more) {
    u64 sectorsPerBlock = GetBlockSize() / 512;
    bool huge = m_Geometry.ext4 && (SuperOf(this)->s_feature_ro_compat.get() & EXT_RO_COMPAT_HUGE_FILE) != 0;
    u64 limit;
    if (huge && (GetRaw()->i_flags.get() & EXT4_HUGE_FILE_FL) != 0) {
        limit = (1ull << 48) - 1;
    } else {
        limit = ((huge ? 1ull << 48 : 1ull << 32) - 1) / sectorsPerBlock;
    }
    u64 held = GetAllocatedBlocks();
    if (held <= limit && more <= limit - held) return TARN_OK;
    TARN_TRACE(GetLog(), TARN_LOG_ERROR, TARN_LEVEL_ERROR, "Inode %llu: 0x%llx more blocks pass its i_blocks",
               static_cast<unsigned long long>(m_Id), static_cast<unsigned long long>(more));
    return TARN_REPORT(GetLog(), TARN_ERR_FILE_TOO_BIG);
}

u32 CLedraInode::CheckFreeable() {
    api::ILog* log = GetLog();
    u32 status = TARN_OK;
    if (!IsResident()) {
        status = (GetRaw()->i_flags.get() & EXT4_EXTENTS_FL) != 0 ? CheckExtents() : CheckBlockMap();
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    u64 attributes = GetEaBlockNumber();
    if (attributes == 0) return TARN_OK;
    if (attributes <= m_pExtSuper->GetFirstDataBlock()) return TARN_REPORT(log, TARN_ERR_CORRUPT);
    status = m_pExtSuper->CheckDataRange(attributes, 1, m_Id);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    CBlockHandle handle;
    status = handle.Get(GetSuperBlock(), attributes, false);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    if (handle.GetData() == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    if (LoadLe32(handle.GetData()) != kExtXattrMagic) return TARN_REPORT(log, TARN_ERR_CORRUPT);
    return TARN_OK;
}

// ---- mapping ----------------------------------------------------------------------------

u32 CLedraInode::MapOnce(u64 fileBlock, u32 count, bool allocate, DataRun* run) {
    if ((GetRaw()->i_flags.get() & EXT4_EXTENTS_FL) != 0) {
        return MapExtents(fileBlock, count, allocate, run);
    }
    return MapBlockMap(fileBlock, count, allocate, run);
}

void CLedraInode::ChargeAllocation(u64 freeBefore) {
    u64 freeAfter = GetSuperBlock()->GetFreeBlocksToCharge();
    if (freeAfter < freeBefore) SetAllocatedBlocks(GetAllocatedBlocks() + (freeBefore - freeAfter));
}

void CLedraInode::CreditRelease(u64 freeBefore) {
    u64 freeAfter = GetSuperBlock()->GetFreeBlocksToCharge();
    if (freeAfter <= freeBefore) return;
    u64 freed = freeAfter - freeBefore;
    u64 held = GetAllocatedBlocks();
    SetAllocatedBlocks(held > freed ? held - freed : 0);
    SetAllocGoal(0);
}

u32 CLedraInode::MapRun(u64 fileBlock, u32 count, bool allocate, DataRun* run) {
    api::ILog* log = GetLog();
    u64 freeBefore = allocate ? GetSuperBlock()->GetFreeBlocksToCharge() : 0;
    u32 status = MapOnce(fileBlock, count, allocate, run);
    // Blocks taken count for the inode even when a later step failed: they are in its
    // map (index blocks) or were given back.
    if (allocate) ChargeAllocation(freeBefore);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    if (run->length == 0 || run->length > count) return TARN_REPORT(log, TARN_ERR_CORRUPT);
    if (allocate) {
        if (run->block != TARN_BLOCK_HOLE) SetAllocGoal(run->block + run->length);
        return TARN_OK;
    }
    // Join what follows while it continues the run: the next blocks on the volume, or
    // more hole. Unwritten extents stay runs of their own.
    while (run->more && run->length < count && !run->unwritten) {
        DataRun next{};
        status = MapOnce(fileBlock + run->length, count - run->length, false, &next);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        if (next.length == 0 || next.length > count - run->length) {
            return TARN_REPORT(log, TARN_ERR_CORRUPT);
        }
        bool hole = run->block == TARN_BLOCK_HOLE;
        bool joins = !next.unwritten &&
                     (hole ? next.block == TARN_BLOCK_HOLE
                           : next.block != TARN_BLOCK_HOLE && next.block == run->block + run->length);
        if (!joins) break;
        run->length += next.length;
        run->more = next.more;
    }
    return TARN_OK;
}

u32 CLedraInode::MapBlocks(u64 fileBlock, u32 count, u64* volumeBlock, u32* runLength,
                           bool allocate, bool* allocated) {
    api::ILog* log = GetLog();
    if (allocated != nullptr) *allocated = false;
    if (IsResident()) {
        if (runLength != nullptr) *runLength = 0;
        return TARN_OK;
    }
    if (allocate && GetSuperBlock()->IsReadOnly()) return TARN_REPORT(log, TARN_ERR_READ_ONLY);
    if (allocate) {
        NoteDataChange();
        // Nothing is taken for blocks past what the mapping or i_blocks can hold.
        u64 maxBlocks = GetMaxSize() / GetBlockSize();
        if (fileBlock >= maxBlocks) return TARN_REPORT(log, TARN_ERR_FILE_TOO_BIG);
        if (count > maxBlocks - fileBlock) count = static_cast<u32>(maxBlocks - fileBlock);
        // One call takes one run, at most a group.
        u32 perGroup = m_pExtSuper->GetBlocksPerGroup();
        u32 status = CheckBlockLimit(WorstCaseBlocks(count < perGroup ? count : perGroup));
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    DataRun run{};
    u32 status = MapRun(fileBlock, count, allocate, &run);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    // Unwritten blocks hold no data yet: they map as a hole.
    if (volumeBlock != nullptr) *volumeBlock = run.unwritten ? TARN_BLOCK_HOLE : run.block;
    if (runLength != nullptr) *runLength = run.length;
    if (allocated != nullptr) *allocated = run.allocated;
    return TARN_OK;
}

// ---- sizes ------------------------------------------------------------------------------

void CLedraInode::StoreSize(u64 size) {
    InodeSetSize(m_pRecord, size);
    SetDirty();
    // Files of 2 GiB and more need LARGE_FILE (e2fsck counts them from there).
    ExtSuperBlock* super = SuperOf(this);
    if (size >= 0x80000000ull && (super->s_feature_ro_compat.get() & EXT_RO_COMPAT_LARGE_FILE) == 0) {
        super->s_feature_ro_compat = super->s_feature_ro_compat.get() | EXT_RO_COMPAT_LARGE_FILE;
        GetSuperBlock()->SetSuperModified();
    }
    m_SizeApplied = 1;
    m_PendingSize = size;
}

u32 CLedraInode::ExtendSize(u64 size) {
    if (size <= GetSize()) return TARN_OK;
    // A preallocation that reaches further stays pending.
    bool keepPending = !IsSizeApplied() && GetPendingSize() > size;
    u64 pending = GetPendingSize();
    StoreSize(size);
    if (keepPending) SetPendingSize(pending);
    return TARN_OK;
}

u32 CLedraInode::ZeroBlockTail(u64 from, u64 limit) {
    api::ILog* log = GetLog();
    u32 blockSize = GetBlockSize();
    u32 offset = static_cast<u32>(from % blockSize);
    if (offset == 0 || limit <= from) return TARN_OK;
    u64 end = from - offset + blockSize;
    if (limit < end) end = limit;
    DataRun run{};
    u32 status = MapRun(from / blockSize, 1, false, &run);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    if (run.block == TARN_BLOCK_HOLE || run.unwritten) return TARN_OK;
    CUnixSuperBlock* sb = GetSuperBlock();
    if (FileType(this) == EXT_S_IFDIR) {
        CBlockHandle handle;
        status = handle.Get(sb, run.block, false);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        if (handle.GetData() == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
        std::memset(handle.GetData() + offset, 0, static_cast<u32>(end - from));
        status = handle.SetDirty();
        if (status != TARN_OK) return TARN_REPORT(log, status);
        return TARN_OK;
    }
    CScratch block(m_pMemoryManager, blockSize, TARN_ALLOC_ZERO);
    if (block.Get() == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    // Zeros in the cache when the block's data waits there.
    bool held = false;
    status = m_pExtSuper->HoldFileData(run.block, offset, block.Get(), static_cast<u32>(end - from), false, &held);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    if (held) return TARN_OK;
    status = sb->ReadBlocks(run.block, block.Get(), 1);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    std::memset(block.Get() + offset, 0, static_cast<u32>(end - from));
    status = sb->WriteBlocks(run.block, block.Get(), 1);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

u32 CLedraInode::SetSize(u64 size) {
    api::ILog* log = GetLog();
    u64 current = GetSize();
    if (size == current && IsSizeApplied()) return TARN_OK;
    if (GetSuperBlock()->IsReadOnly()) return TARN_REPORT(log, TARN_ERR_READ_ONLY);
    NoteDataChange();
    u32 blockSize = GetBlockSize();
    u32 limit = CheckSizeLimit(size);
    if (limit != TARN_OK) return TARN_REPORT(log, limit);
    u64 blocks = BlocksFor(size, blockSize);
    bool isInline = (GetRaw()->i_flags.get() & EXT4_INLINE_DATA_FL) != 0;
    if (isInline && size > current && FileType(this) != EXT_S_IFDIR) {
        // Inline data covers the whole size: the new bytes are zeros in the inode, or,
        // when they do not fit there, the file moves to blocks first.
        u32 status = GrowInline(size);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        isInline = (GetRaw()->i_flags.get() & EXT4_INLINE_DATA_FL) != 0;
    }
    bool dropsBlocks = BlocksFor(current, blockSize) > blocks ||
                       (!IsSizeApplied() && BlocksFor(GetPendingSize(), blockSize) > blocks);
    if (dropsBlocks) {
        u32 status = TruncateBlocks(static_cast<u32>(blocks));
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    // A file that grows keeps its gap a hole; only the old last block's bytes past the old
    // end, which the new size brings in, are made zeros (a disk may hold anything there).
    if (size > current && !isInline && !IsResident() && FileType(this) == EXT_S_IFREG) {
        u32 status = ZeroBlockTail(current, size);
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    // Bytes past the new end must read as zeros if the file grows again.
    if (size < current) {
        u32 status = TARN_OK;
        if (isInline) {
            status = ZeroInlineTail(size, current);
        } else if (!IsResident()) {
            status = ZeroBlockTail(size, current);
        }
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    StoreSize(size);
    return TARN_OK;
}

u32 CLedraInode::TruncateBlocks(u32 firstFileBlock) {
    api::ILog* log = GetLog();
    if (IsResident()) return TARN_OK;
    CUnixSuperBlock* sb = GetSuperBlock();
    if (sb->IsReadOnly()) return TARN_REPORT(log, TARN_ERR_READ_ONLY);
    NoteDataChange();
    u64 freeBefore = sb->GetFreeBlocksToCharge();
    u32 status = (GetRaw()->i_flags.get() & EXT4_EXTENTS_FL) != 0 ? TruncateExtents(firstFileBlock)
                                                                   : TruncateBlockMap(firstFileBlock);
    CreditRelease(freeBefore);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

u32 CLedraInode::GiveBackBlocks(u64 fileBlock, u32 count, u64 volumeBlock) {
    api::ILog* log = GetLog();
    if (IsResident() || count == 0) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    CUnixSuperBlock* sb = GetSuperBlock();
    if (sb->IsReadOnly()) return TARN_REPORT(log, TARN_ERR_READ_ONLY);
    NoteDataChange();
    u64 freeBefore = sb->GetFreeBlocksToCharge();
    u32 status = (GetRaw()->i_flags.get() & EXT4_EXTENTS_FL) != 0
                     ? GiveBackExtents(fileBlock, count, volumeBlock)
                     : GiveBackBlockMap(fileBlock, count, volumeBlock);
    CreditRelease(freeBefore);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

// ---- ReadWrite --------------------------------------------------------------------------

u32 CLedraInode::ReadWrite(u64 offset, u32* done, void* buffer, u32 length, bool write,
                           bool bypassInline) {
    api::ILog* log = GetLog();
    u32 moved = 0;
    u32 status = ReadWriteData(offset, &moved, buffer, length, write, bypassInline);
    if (done != nullptr) *done = moved;
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

u32 CLedraInode::ReadWriteData(u64 offset, u32* done, void* buffer, u32 length, bool write,
                               bool bypassInline) {
    api::ILog* log = GetLog();
    *done = 0;
    if (buffer == nullptr) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    if (length == 0) return TARN_OK;
    if (offset > ~0ull - length) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    if (write && GetSuperBlock()->IsReadOnly()) return TARN_REPORT(log, TARN_ERR_READ_ONLY);
    if (write) NoteDataChange();
    bool isInline = (GetRaw()->i_flags.get() & EXT4_INLINE_DATA_FL) != 0;
    if (write && !(IsResident() && !isInline)) {
        // A write that cannot be stored whole changes nothing.
        u32 status = CheckSizeLimit(offset + length);
        if (status == TARN_OK) {
            u32 blockSize = GetBlockSize();
            status = CheckBlockLimit(WorstCaseBlocks(BlocksFor(offset % blockSize + length, blockSize)));
        }
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }

    if (IsResident() && !isInline) {
        // A device number or a short symbolic link: the bytes are i_block itself.
        u8* iblock = reinterpret_cast<u8*>(GetRaw()->i_block);
        if (write) {
            if (offset > kResidentBytes || length > kResidentBytes - offset) {
                return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
            }
            std::memcpy(iblock + offset, buffer, length);
            SetDirty();
            *done = length;
            return TARN_OK;
        }
        if (offset >= kResidentBytes) return TARN_OK;
        u32 n = length < kResidentBytes - offset ? length : static_cast<u32>(kResidentBytes - offset);
        std::memcpy(buffer, iblock + offset, n);
        *done = n;
        return TARN_OK;
    }

    if (isInline && !bypassInline) {
        if (!write) {
            u32 status = InlineRead(offset, done, buffer, length);
            if (status != TARN_OK) return TARN_REPORT(log, status);
            return TARN_OK;
        }
        u32 status = InlineWrite(offset, done, buffer, length);
        if (status == TARN_OK) return TARN_OK;
        if (status != TARN_ERR_NO_SPACE) return TARN_REPORT(log, status);
        // It no longer fits the inode: the data moves to blocks, then the write runs there.
        status = ConvertInlineToBlocks();
        if (status != TARN_OK) return TARN_REPORT(log, status);
    } else if (write && !bypassInline && FileType(this) == EXT_S_IFREG &&
               (SuperOf(this)->s_feature_incompat.get() & EXT_INCOMPAT_INLINE_DATA) != 0 &&
               GetAllocatedBlocks() == 0 && MappingIsEmpty(this)) {
        // A file without blocks tries to keep its data in the inode first.
        u32 status = TryInlineFirstWrite(offset, done, buffer, length);
        if (status == TARN_OK) return TARN_OK;
        if (status != TARN_ERR_NO_SPACE) return TARN_REPORT(log, status);
    }
    if (write && FileType(this) == EXT_S_IFREG && offset > GetSize()) {
        // A write past the end leaves the gap a hole; the bytes of the old last block
        // between the old end and the gap's end become zeros.
        u32 status = ZeroBlockTail(GetSize(), offset);
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    u32 status = BlockPathIo(offset, done, static_cast<u8*>(buffer), length, write);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

u32 CLedraInode::BlockPathIo(u64 offset, u32* done, u8* buffer, u32 length, bool write) {
    api::ILog* log = GetLog();
    CUnixSuperBlock* sb = GetSuperBlock();
    const u32 blockSize = GetBlockSize();
    const bool directory = FileType(this) == EXT_S_IFDIR;
    // One block for the partial blocks at either end of a run; whole blocks move
    // straight between the device and the caller's buffer.
    CScratch bounce(m_pMemoryManager, directory ? 1 : blockSize, 0);
    if (bounce.Get() == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    // No eviction writes the volume back in the middle of a write: a block mapped by a pass
    // has its data in the cache or on the disk only at the pass's end.
    struct WriteBackHold {
        CExtSuperBlock* super;
        ~WriteBackHold() {
            if (super != nullptr) super->ReleaseWriteBack();
        }
    } hold{write ? m_pExtSuper : nullptr};
    if (write) m_pExtSuper->HoldWriteBack();

    u64 pos = offset;
    u32 remaining = length;
    while (remaining > 0) {
        u64 fileBlock = pos / blockSize;
        u32 inBlock = static_cast<u32>(pos % blockSize);
        // A directory read maps ahead, so that the blocks after this one come in the same
        // device read when they follow it on the disk.
        u64 wanted = directory ? (write ? 1 : kDirectoryReadAhead)
                               : BlocksFor(static_cast<u64>(inBlock) + remaining, blockSize);
        DataRun run{};
        u32 status = MapRun(fileBlock, static_cast<u32>(wanted), write, &run);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        u32 mapped = run.length;
        if (directory) run.length = 1;
        u64 runBytes = static_cast<u64>(run.length) * blockSize - inBlock;
        u32 n = runBytes < remaining ? static_cast<u32>(runBytes) : remaining;
        u8* data = buffer + *done;
        bool hole = run.block == TARN_BLOCK_HOLE;
        if (write && hole) return TARN_REPORT(log, TARN_ERR_CORRUPT);
        // Blocks that hold nothing yet: fresh ones, and unwritten ones.
        bool fresh = run.allocated || run.unwritten;

        if (!write && (hole || run.unwritten)) {
            std::memset(data, 0, n);
        } else if (directory) {
            CBlockHandle handle;
            status = write ? handle.Get(sb, run.block, fresh) : handle.GetAhead(sb, run.block, mapped);
            if (status != TARN_OK) return TARN_REPORT(log, status);
            if (handle.GetData() == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
            if (write) {
                std::memcpy(handle.GetData() + inBlock, data, n);
                status = handle.SetDirty();
                if (status != TARN_OK) return TARN_REPORT(log, status);
            } else {
                std::memcpy(data, handle.GetData() + inBlock, n);
            }
        } else {
            status = MoveRun(run.block, inBlock, data, n, write, fresh, bounce.Get());
            if (status != TARN_OK) {
                // Blocks taken for bytes that never reached the disk hold what the disk had
                // there: they are given back (or, inside an extent tree, left unwritten),
                // wherever they lie; the size stays.
                if (write && run.allocated) (void)TARN_REPORT(log, GiveBackBlocks(fileBlock, run.length, run.block));
                return TARN_REPORT(log, status);
            }
        }

        if (write) {
            if (run.unwritten) {
                u64 freeBefore = sb->GetFreeBlocksToCharge();
                status = WriteUnwritten(fileBlock, static_cast<u32>(BlocksFor(static_cast<u64>(inBlock) + n, blockSize)));
                ChargeAllocation(freeBefore);
                if (status != TARN_OK) return TARN_REPORT(log, status);
            }
            // The size covers the new bytes only once they are on the disk.
            status = ExtendSize(pos + n);
            if (status != TARN_OK) return TARN_REPORT(log, status);
        }
        log->Trace(kPassTraceMask, kPassTraceLevel,
                   "%s: Id = 0x%x, Vcn = 0x%x, Lcn = 0x%llx, Len = 0x%x, blk_off = 0x%x, "
                   "n = 0x%llx, FirstByte = 0x%x, EstimatedSize = 0x%llx %s",
                   write ? "write" : "read", static_cast<u32>(m_Id), static_cast<u32>(fileBlock),
                   static_cast<unsigned long long>(run.block), run.length, inBlock,
                   static_cast<unsigned long long>(n), data[0],
                   static_cast<unsigned long long>(remaining), run.allocated ? "(allocated)" : "");
        pos += n;
        remaining -= n;
        *done += n;
    }
    return TARN_OK;
}

// Moves n bytes at byte inBlock of the run that starts at volume block first. Whole
// blocks go in one device call; a partial block at either end is read (unless the run is
// fresh, when its other bytes are zeros), patched and written through bounce.
u32 CLedraInode::MoveRun(u64 first, u32 inBlock, u8* data, u32 n, bool write, bool fresh,
                         u8* bounce) {
    if (write) return WriteRun(first, inBlock, data, n, fresh, bounce);
    api::ILog* log = GetLog();
    CUnixSuperBlock* sb = GetSuperBlock();
    const u32 blockSize = GetBlockSize();
    u64 block = first;
    u32 doneBytes = 0;
    auto partial = [&](u32 at, u32 k) -> u32 {
        if (fresh && write) {
            std::memset(bounce, 0, blockSize);
        } else {
            u32 status = sb->ReadBlocksCached(block, bounce, 1);
            if (status != TARN_OK) return TARN_REPORT(log, status);
        }
        if (write) {
            std::memcpy(bounce + at, data + doneBytes, k);
            u32 status = sb->WriteBlocks(block, bounce, 1);
            if (status != TARN_OK) return TARN_REPORT(log, status);
        } else {
            std::memcpy(data + doneBytes, bounce + at, k);
        }
        doneBytes += k;
        ++block;
        return TARN_OK;
    };
    if (inBlock != 0 || n < blockSize) {
        u32 k = blockSize - inBlock < n ? blockSize - inBlock : n;
        u32 status = partial(inBlock, k);
        if (status != TARN_OK) return status;
    }
    u32 whole = (n - doneBytes) / blockSize;
    if (whole > 0) {
        u32 status = write ? sb->WriteBlocks(block, data + doneBytes, whole)
                           : sb->ReadBlocksCached(block, data + doneBytes, whole);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        doneBytes += whole * blockSize;
        block += whole;
    }
    if (doneBytes < n) {
        u32 status = partial(0, n - doneBytes);
        if (status != TARN_OK) return status;
    }
    return TARN_OK;
}

// Writes n bytes at byte inBlock of the run that starts at volume block first. A fresh run
// shorter than CExtSuperBlock::kHeldRunBytes is held in the cache for the write-back, and
// so is each block whose data waits there already; the other blocks go to the device as
// before: whole ones side by side in one call, a partial one read (zeros when fresh),
// patched and written through bounce.
u32 CLedraInode::WriteRun(u64 first, u32 inBlock, const u8* data, u32 n, bool fresh, u8* bounce) {
    api::ILog* log = GetLog();
    CUnixSuperBlock* sb = GetSuperBlock();
    const u32 blockSize = GetBlockSize();
    const bool hold = fresh && n < CExtSuperBlock::kHeldRunBytes;
    // Whole blocks not held, waiting for one device call: [directFirst, +directCount) from
    // data + directAt.
    u64 directFirst = 0;
    u32 directCount = 0;
    u32 directAt = 0;
    auto writeDirect = [&]() -> u32 {
        if (directCount == 0) return TARN_OK;
        u32 status = sb->WriteBlocks(directFirst, data + directAt, directCount);
        directCount = 0;
        if (status != TARN_OK) return TARN_REPORT(log, status);
        return TARN_OK;
    };
    u32 doneBytes = 0;
    for (u64 block = first; doneBytes < n; ++block) {
        u32 at = doneBytes == 0 ? inBlock : 0;
        u32 k = blockSize - at < n - doneBytes ? blockSize - at : n - doneBytes;
        bool held = false;
        u32 status = m_pExtSuper->HoldFileData(block, at, data + doneBytes, k, hold, &held);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        if (!held && k == blockSize) {
            if (directCount == 0) {
                directFirst = block;
                directAt = doneBytes;
            }
            ++directCount;
        } else {
            status = writeDirect();
            if (status != TARN_OK) return status;
        }
        if (!held && k != blockSize) {
            if (fresh) {
                std::memset(bounce, 0, blockSize);
            } else {
                status = sb->ReadBlocksCached(block, bounce, 1);
                if (status != TARN_OK) return TARN_REPORT(log, status);
            }
            std::memcpy(bounce + at, data + doneBytes, k);
            status = sb->WriteBlocks(block, bounce, 1);
            if (status != TARN_OK) return TARN_REPORT(log, status);
        }
        doneBytes += k;
    }
    return writeDirect();
}

}  // namespace TARN::Ledra2
