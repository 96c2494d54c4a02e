// The ext directory enumerator: binding to a directory, the walk over its blocks,
// insertion (free slot, new block, inline view), removal, and the block I/O that keeps
// the checksum tails current.
#include "ledra2/extenum.h"

#include "ledra2/dirhash.h"
#include "ledra2/extformat.h"
#include "ledra2/extinode.h"
#include "ledra2/extsuper.h"
#include "tarn/report.h"
#include "tarn/strings.h"
#include "unixfs/unixblock.h"
#include "unixfs/unixfs.h"

namespace TARN::Ledra2 {

// Walks an ext directory block by block to list it or find one name, and adds, removes or
// re-parents records in place. Init picks the starting block: block 0 for linear, inline and
// listing walks, or the leaf chosen by the name's hash in an indexed directory. NextEntry then
// scans from m_ScanPosition and leaves behind either the found position, which RemoveEntry uses,
// or a free slot, which AddEntry uses; so a search has to come before either change. The methods
// share one buffer, m_pBlock, and m_CurrentBlock must name the block it holds. Writes and the
// Commit methods are separate steps.
static constexpr const char kSourceTag[] = "ledra2\\extenum";

namespace {
constexpr u32 kCompatDirIndex = 0x20;
// The 60 bytes of i_block begin with a 4-byte parent number, which the view replaces by 24 bytes
// of dot records: 60 - 4 + 24 = 80.
constexpr u32 kInlineViewSeam = 80;  // end of the i_block part of an inline view
constexpr u32 kInlineViewDots = 24;  // "." and ".."
}  // namespace

CLedraEntryNumerator::~CLedraEntryNumerator() {
    m_pMemoryManager->Free(m_pRoot);
    m_pMemoryManager->Free(m_pNode);
}

CLedraInode* CLedraEntryNumerator::DirInode() const { return static_cast<CLedraInode*>(m_pInode); }

CExtSuperBlock* CLedraEntryNumerator::ExtSuper() const { return m_pExtSuper; }

bool CLedraEntryNumerator::HasFeatureDirIndex() const {
    return (m_pExtSuper->Super()->s_feature_compat.get() & kCompatDirIndex) != 0;
}

// Recomputes what the walk derives from the inode: its form, block count and checksum seed. It has
// to run again after an operation that may change the inode's flags or size, as WriteInlineView
// does. Inline wins over the index flag, so the two modes are never both set.
void CLedraEntryNumerator::RefreshGeometry() {
    CLedraInode* dir = DirInode();
    u32 flags = dir->GetRaw()->i_flags.get();
    m_Checksums = m_pExtSuper->HasMetadataCsum() ? 1 : 0;
    m_Inline = (flags & EXT4_INLINE_DATA_FL) != 0 ? 1 : 0;
    m_Indexed = m_Inline == 0 && (flags & EXT4_INDEX_FL) != 0 ? 1 : 0;
    u64 size = dir->GetSize();
    // A partly filled last block counts as a whole one: 4097 bytes in 4096-byte blocks make 2. An
    // inline directory counts as one block, so the same walk serves it.
    m_DirBlocks = m_Inline != 0 ? 1 : size / m_BlockSize + (size % m_BlockSize != 0 ? 1 : 0);
    m_Seed = dir->GetChecksumSeed();
}

DirBlock CLedraEntryNumerator::ViewOf(u8* data) {
    return {data, m_BlockSize, m_BlockSize, 0, m_Checksums != 0};
}

// An inline view ends at m_BlockBytes, not at the block size, and has no checksum tail.
// LoadCurrent must have set that length first. The seam is passed along because the two sides of
// it are stored in different places.
DirBlock CLedraEntryNumerator::CurrentView() {
    if (m_Inline != 0) return {m_pBlock, m_BlockBytes, m_BlockSize, kInlineViewSeam, false};
    return ViewOf(m_pBlock);
}

const ExtDirEntry* CLedraEntryNumerator::GetFoundEntry() const {
    // The pointer leads into the shared buffer, so it is given out just while the found block is
    // the one loaded; loading another block makes an earlier pointer stale.
    if (m_FoundBlock == kNoBlock || m_FoundBlock != m_CurrentBlock) return nullptr;
    return reinterpret_cast<const ExtDirEntry*>(m_pBlock + m_FoundOffset);
}

u32 CLedraEntryNumerator::HashName(const u8* name, u32 length, u32* hash, u32* minor) {
    const ExtSuperBlock* sb = m_pExtSuper->Super();
    u32 seed[4];
    for (int i = 0; i < 4; ++i) seed[i] = sb->s_hash_seed[i].get();
    u8 version = EffectiveHashVersion(m_HashVersion, sb->s_flags.get());
    u32 status = CalcDirHash(version, name, length, seed, hash, minor);
    // The hash version comes from the volume, so a version that cannot be computed is reported as
    // corruption and not as a bad argument from the caller.
    if (status != TARN_OK) return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    return TARN_OK;
}

u32 CLedraEntryNumerator::Init(CUnixFileSystem* fileSystem, CUnixInode* inode, u32 kind,
                               const void* mask, u32 length, u32 flags) {
    if (inode == nullptr) return TARN_ERR_BAD_PARAMS;
    api::ILog* log = fileSystem != nullptr ? fileSystem->GetLog() : inode->GetSuperBlock()->GetLog();
    u8 decoded[kDirMaxNameLength];
    u32 status;
    // Names of one or two characters skip the decoding, which lets "." and ".." through as they
    // are.
    if ((flags & kDigestMask) != 0 && length > 2) {
        // The caller sees names of encrypted directories in digest form; on disk they are
        // the bytes the digest stands for.
        api::IStringManager* strings =
            fileSystem != nullptr ? fileSystem->GetStrings() : inode->GetSuperBlock()->GetStrings();
        // The limit keeps 4 * length small, at most 4096 bytes for the temporary UTF-8 text.
        if (length > 1024) return TARN_REPORT(log, TARN_ERR_BAD_NAME);
        u32 capacity = 4 * length;
        u8* text = static_cast<u8*>(m_pMemoryManager->Alloc(capacity, 0));
        if (text == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
        u32 textLength = 0;
        if (strings != nullptr) {
            status = strings->Convert(kind, mask, length, TARN_STR_UTF8, text, capacity, &textLength);
        } else if (getStringCharSize(kind) == 1) {
            m_pMemoryManager->Memcpy(text, mask, length);
            textLength = length;
            status = TARN_OK;
        } else {
            status = TARN_ERR_BAD_STRING;
        }
        u32 decodedLength = 0;
        if (status == TARN_OK)
            status = DecodeDigestName(text, textLength, decoded, sizeof decoded, &decodedLength);
        m_pMemoryManager->Free(text);
        // A digest that decodes to more than kDirMaxNameLength bytes cannot name any record, so
        // the caller gets a bad name and not a hint to enlarge a buffer.
        if (status == TARN_ERR_BUFFER_TOO_SMALL) status = TARN_ERR_BAD_NAME;
        if (status != TARN_OK) return TARN_REPORT(log, status);
        status = CUnixEnumerator::Init(fileSystem, inode, TARN_STR_UTF8, decoded, decodedLength, flags);
    } else {
        status = CUnixEnumerator::Init(fileSystem, inode, kind, mask, length, flags);
    }
    if (status != TARN_OK) return TARN_REPORT(log, status);

    m_pExtSuper = static_cast<CExtSuperBlock*>(m_pSuperBlock);
    m_Slot = {0, kDirNoSlot};
    m_FoundBlock = kNoBlock;
    m_FoundOffset = 0;
    m_FoundPosition = 0;
    m_NodeBlock = kNoBlock;
    m_DotLookup = 0;
    RefreshGeometry();

    if (m_Indexed == 0) {
        // An empty directory has nothing to load. NextEntry finds block 0 already past the end and
        // returns TARN_ERR_NOT_FOUND.
        if (m_DirBlocks == 0) return TARN_OK;
        status = LoadCurrent(0);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        return TARN_OK;
    }
    // The root is loaded for listings and dot look-ups too, so an index whose root fails to load
    // stops them here, before any entry is returned.
    status = LoadRoot();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (m_MatchAll != 0) {
        // A listing reads every block in order, index blocks included (they hold no
        // entries).
        status = LoadCurrent(0);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        return TARN_OK;
    }
    if ((m_MaskLength == 1 && m_pMask[0] == '.') ||
        (m_MaskLength == 2 && m_pMask[0] == '.' && m_pMask[1] == '.')) {
        // "." and ".." are the first records of the root block, in no leaf.
        m_DotLookup = 1;
        status = LoadCurrent(0);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        return TARN_OK;
    }
    status = HashName(m_pMask, m_MaskLength, &m_Hash, nullptr);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    status = FindLeafBlock();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CLedraEntryNumerator::LoadCurrent(u64 block) {
    // Asking again for the loaded block costs no read and keeps changes made in the buffer. Code
    // that needs fresh contents sets m_CurrentBlock to kNoBlock first.
    if (block == m_CurrentBlock) return TARN_OK;
    m_CurrentBlock = block;
    u32 status = ReadWriteBlock(false);
    if (status != TARN_OK) {
        // After a failed read the buffer matches no block; leaving the number set would make the
        // next call take it for valid.
        m_CurrentBlock = kNoBlock;
        return TARN_REPORT(m_pLog, status);
    }
    if (m_Inline == 0) {
        m_BlockBytes = m_BlockSize;
        return TARN_OK;
    }
    // The view of an inline directory: "." and ".." in place of the parent number, then
    // the records of i_block and "system.data", i_size bytes in all.
    u64 size = m_pInode->GetSize();
    // The 4-byte parent number gives way to 24 bytes of dot records. An i_size of 60 gives 60 + 20
    // = 80, exactly the seam, so a smaller size is refused below, as is a view larger than the
    // block buffer.
    u64 view = size >= 4 ? size + kInlineViewDots - 4 : kInlineViewDots;
    if (view < kInlineViewSeam || view > m_BlockSize) {
        m_CurrentBlock = kNoBlock;
        return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    }
    m_BlockBytes = static_cast<u32>(view);
    return TARN_OK;
}

// Record changes in a linear block or a leaf are written through here. An index root goes through
// WriteDirBlock instead, because its tail is placed by its array. WriteInlineView calls the base
// method directly, since this one would treat nothing in an inline view specially.
u32 CLedraEntryNumerator::ReadWriteBlock(bool write) {
    if (write && m_Inline == 0 && m_Checksums != 0 && m_pBlock != nullptr) {
        // The tail goes out with every write, where the block has one.
        RefreshDirBlockTail(m_pBlock, m_BlockSize, m_Seed);
    }
    if (write && m_Inline == 0) m_BlockBytes = m_BlockSize;
    u32 status = CUnixEnumerator::ReadWriteBlock(write);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CLedraEntryNumerator::ReadDirBlock(u64 index, u8* buffer) {
    u32 done = 0;
    // Clearing the buffer first means that bytes the read does not fill are zero and not left over
    // from an earlier block.
    m_pMemoryManager->Memset(buffer, 0, m_BlockSize);
    u32 status = m_pInode->ReadWrite(index * m_BlockSize, &done, buffer, m_BlockSize, false, false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

// Writes a block from any buffer, not just the one of the walk. The tail is computed into data
// before the write, so the caller's buffer changes. For an index block the array tells where the
// tail lies; without an array, no tail is set.
u32 CLedraEntryNumerator::WriteDirBlock(u64 index, u8* data, BlockKind kind, const DxArray* array) {
    if (m_Checksums != 0) {
        if (kind == BlockKind::Leaf) {
            RefreshDirBlockTail(data, m_BlockSize, m_Seed);
        } else if (array != nullptr) {
            SetDxTail(data, *array, m_Seed);
        }
    }
    u32 done = 0;
    u32 status = m_pInode->ReadWrite(index * m_BlockSize, &done, data, m_BlockSize, true, false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    m_Modified = 1;
    // Writing behind the last block extends the directory: index 3 with 3 blocks known makes 4,
    // and later walks include the new block.
    if (index >= m_DirBlocks) m_DirBlocks = index + 1;
    // The buffer of the walk keeps up with what was written.
    if (index == m_CurrentBlock && data != m_pBlock) m_pMemoryManager->Memcpy(m_pBlock, data, m_BlockSize);
    return TARN_OK;
}

u32 CLedraEntryNumerator::VolumeBlockOf(u64 index, u64* volumeBlock) {
    *volumeBlock = 0;
    if (m_pInode == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u32 run = 0;
    u32 status = m_pInode->MapBlocks(index, 1, volumeBlock, &run, false, nullptr);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    // A directory block has to be mapped. A hole would give no volume block to flush, so it counts
    // as corruption.
    if (run == 0 || *volumeBlock == TARN_BLOCK_HOLE) return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    return TARN_OK;
}

// Flushes one block through its handle from the superblock, after mapping the directory's block
// index to a volume block. Changes that exist just in m_pBlock are not covered, so the write has
// to come first.
u32 CLedraEntryNumerator::FlushDirBlock(u64 index) {
    u64 volumeBlock = 0;
    u32 status = VolumeBlockOf(index, &volumeBlock);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    CBlockHandle handle;
    status = handle.Get(m_pSuperBlock, volumeBlock, false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    status = handle.GetBlock()->Flush();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CLedraEntryNumerator::CommitWrites() {
    u32 status = m_pExtSuper->Flush();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CLedraEntryNumerator::CommitBlock() {
    if (m_pInode == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    if (m_Inline != 0) {
        // The directory's record alone: the cached table block around it may hold other
        // records whose blocks are not on the disk yet.
        u32 status = m_pExtSuper->WriteRecordAlone(DirInode());
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        return TARN_OK;
    }
    // The block of the last found or inserted entry takes precedence, because the walk may have
    // loaded another one since. With neither known there is nothing to commit.
    u64 block = m_FoundBlock != kNoBlock ? m_FoundBlock : m_CurrentBlock;
    if (block == kNoBlock) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u32 status = FlushDirBlock(block);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CLedraEntryNumerator::CommitParentBlock() {
    if (m_pInode == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    // The ".." record lies in block 0, or in the inode's own record for an inline directory,
    // whatever block the walk is on.
    u32 status = m_Inline != 0 ? m_pExtSuper->WriteRecordAlone(DirInode()) : FlushDirBlock(0);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

// Describes the record at offset from the shared buffer without loading anything, so the block
// concerned must still be the current one. When the record header would reach past the block, the
// name and record lengths are logged as 0.
void CLedraEntryNumerator::ReportCorrupt(u64 blockIndex, u32 offset) {
    u32 nameLength = 0;
    u32 recLen = 0;
    if (offset + kDirEntryHeader <= m_BlockSize) {
        const auto* entry = reinterpret_cast<const ExtDirEntry*>(m_pBlock + offset);
        nameLength = entry->name_len;
        recLen = entry->rec_len;
    }
    if (m_pLog != nullptr) {
        (void)m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                               "nentry: name_len=%x, rec_len=%llx; offset=%llx (%llx)", nameLength,
                               static_cast<unsigned long long>(recLen),
                               static_cast<unsigned long long>(blockIndex * m_BlockSize + offset),
                               static_cast<unsigned long long>(m_BlockSize));
    }
}

// TARN_ERR_ALREADY_EXISTS is the success result, with entry pointing into the shared buffer;
// TARN_ERR_NOT_FOUND is the normal end. Other results are failures. Repeated calls continue from
// m_ScanPosition, which is how a listing advances.
u32 CLedraEntryNumerator::NextEntry(const ExtDirEntry** entry) {
    *entry = nullptr;
    if (m_pInode == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    // Each pass either reports, ends, or moves to a later block; the number of blocks
    // bounds the walk.
    for (;;) {
        u64 blockIndex = m_ScanPosition / m_BlockSize;
        u32 offset = static_cast<u32>(m_ScanPosition % m_BlockSize);
        if (blockIndex >= m_DirBlocks) return TARN_ERR_NOT_FOUND;
        u32 status = LoadCurrent(blockIndex);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        DirBlock view = CurrentView();
        if (offset >= view.end) {
            status = TARN_OK;
        } else {
            // Free room is noted just for a name look-up, where AddEntry may need it. A listing or
            // a dot look-up leaves m_Slot alone.
            bool recordSlot = m_MatchAll == 0 && m_DotLookup == 0;
            DirScan scan = {m_pMask, m_MaskLength, m_MatchAll != 0, recordSlot ? &m_Slot : nullptr,
                            blockIndex, offset, 0, 0};
            status = DirScanBlock(view, &scan);
            // The resume point is saved before the result is examined, so it is also right when an
            // entry is returned. With 4096-byte blocks, offset 40 in block 2 becomes 8232.
            m_ScanPosition = blockIndex * m_BlockSize + scan.offset;
            if (status == TARN_ERR_ALREADY_EXISTS) {
                m_FoundBlock = blockIndex;
                m_FoundOffset = scan.found;
                m_FoundPosition = blockIndex * m_BlockSize + scan.found;
                m_Position = m_FoundPosition;
                m_SearchState = TARN_ERR_ALREADY_EXISTS;
                *entry = DirEntryAt(view, scan.found);
                return TARN_ERR_ALREADY_EXISTS;
            }
            if (status == TARN_ERR_CORRUPT) {
                ReportCorrupt(blockIndex, scan.bad);
                return TARN_ERR_CORRUPT;
            }
            if (status == TARN_ERR_NOT_FOUND) return TARN_ERR_NOT_FOUND;
        }
        // The end of the block.
        if (m_Inline != 0 || m_DotLookup != 0) return TARN_ERR_NOT_FOUND;
        if (m_Indexed != 0 && m_MatchAll == 0) {
            bool moved = false;
            // In an indexed directory the following block number need not be the next leaf in hash
            // order, so the index chooses it. The next pass takes its block from m_ScanPosition,
            // which NextLeaf therefore has to move.
            status = NextLeaf(&moved);
            if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
            if (!moved) return TARN_ERR_NOT_FOUND;
            continue;
        }
        m_ScanPosition = (blockIndex + 1) * m_BlockSize;
    }
}

// Stores the whole view with viewLength as its new length. Callers must look at m_Inline afresh
// afterwards, because the directory may have changed to block form.
u32 CLedraEntryNumerator::WriteInlineView(u32 viewLength) {
    m_BlockBytes = viewLength;
    u32 status = CUnixEnumerator::ReadWriteBlock(true);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    // A view that no longer fits the inode became the directory's first block.
    RefreshGeometry();
    if (m_Inline == 0) {
        // The block number is 0 in both forms, so without this reset LoadCurrent would return
        // early and keep the old view in the buffer.
        m_CurrentBlock = kNoBlock;
        status = LoadCurrent(0);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    }
    return TARN_OK;
}

u32 CLedraEntryNumerator::AddInline(u64 inode, const u8* name, u8 length, u8 fileType) {
    // No unused room in the view: the record goes behind its last record, into the
    // attribute part (or, when that cannot hold it, into the block it becomes).
    u32 end = m_BlockBytes;
    // The view's end is tested against the block size before the subtraction, which then cannot
    // wrap. A view of 4000 bytes in a 4096-byte block leaves room for a record of at most 96.
    u32 wanted = DirRecNeeded(length);
    if (end < kInlineViewSeam || end > m_BlockSize || wanted > m_BlockSize - end)
        return TARN_REPORT(m_pLog, TARN_ERR_NO_SPACE);
    auto* entry = reinterpret_cast<ExtDirEntry*>(m_pBlock + end);
    m_pMemoryManager->Memset(entry, 0, wanted);
    entry->inode = static_cast<u32>(inode);
    entry->rec_len = static_cast<u16>(wanted);
    entry->name_len = length;
    entry->file_type = fileType;
    m_pMemoryManager->Memcpy(m_pBlock + end + kDirEntryHeader, name, length);
    u32 status = WriteInlineView(end + wanted);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    m_FoundBlock = 0;
    // This offset also serves when the view has just become block 0, and so relies on the record
    // keeping its place there.
    m_FoundOffset = end;
    m_FoundPosition = end;
    return TARN_OK;
}

// Builds the new block in the shared buffer, which overwrites the block held there; earlier
// changes to that block must already be written. The first record of the new block is the entry
// itself, hence found offset 0.
u32 CLedraEntryNumerator::AppendLinearBlock(u64 inode, const u8* name, u8 length, u8 fileType) {
    u64 index = m_DirBlocks;
    DirBlock view = ViewOf(m_pBlock);
    DirInitBlock(view, static_cast<u32>(inode), name, length, fileType);
    // The number changes together with the contents. If the old one stayed, LoadCurrent would hand
    // out the new block under it.
    m_CurrentBlock = index;
    u32 status = WriteDirBlock(index, m_pBlock, BlockKind::Leaf, nullptr);
    if (status != TARN_OK) {
        m_CurrentBlock = kNoBlock;
        return TARN_REPORT(m_pLog, status);
    }
    m_FoundBlock = index;
    m_FoundOffset = 0;
    m_FoundPosition = index * m_BlockSize;
    return TARN_OK;
}

// Needs a preceding search for the same name that ended in TARN_ERR_NOT_FOUND, since that supplies
// m_Slot and, with an index, the leaf to split. Noted room is used first; otherwise an inline view
// grows, a linear directory gains a block, and an indexed one splits a leaf and searches again.
// The attempt count keeps a leaf that never yields room from being split forever.
u32 CLedraEntryNumerator::AddEntry(u64 inode, const u8* name, u8 length, u8 fileType) {
    if (length == 0 || name == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_NAME);
    if (m_pInode == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u32 status;
    for (u32 attempt = 0; attempt <= kMaxSplits; ++attempt) {
        if (m_Slot.offset != kDirNoSlot) {
            status = LoadCurrent(m_Slot.blockIndex);
            if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
            DirBlock view = CurrentView();
            u32 at = 0;
            status = DirInsertAt(view, m_Slot.offset, static_cast<u32>(inode), name, length,
                                 fileType, &at);
            if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
            u64 block = m_CurrentBlock;
            // The record goes into room the view already had, so an inline view is written back
            // with its length unchanged.
            status = m_Inline != 0 ? WriteInlineView(m_BlockBytes) : ReadWriteBlock(true);
            if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
            m_FoundBlock = block;
            m_FoundOffset = at;
            m_FoundPosition = block * m_BlockSize + at;
            // The room is used up now, or smaller than noted; a later insertion needs a new
            // search.
            m_Slot = {0, kDirNoSlot};
            break;
        }
        if (m_Inline != 0) {
            status = AddInline(inode, name, length, fileType);
            if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
            break;
        }
        if (m_Indexed == 0) {
            status = AppendLinearBlock(inode, name, length, fileType);
            if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
            break;
        }
        // Indexed: make room in the leaf of the name's hash, then look for the slot again.
        status = SplitLeaf();
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        // The split moves records between leaves, so both the leaf and any slot known before are
        // out of date. The search has to start over from the index.
        status = SetMask(name, length);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        status = FindLeafBlock();
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        m_Slot = {0, kDirNoSlot};
        const ExtDirEntry* found = nullptr;
        status = NextEntry(&found);
        // In this search TARN_ERR_NOT_FOUND is the wanted result. Finding the name means it is
        // already present, and a second record for it is refused.
        if (status == TARN_ERR_ALREADY_EXISTS) return TARN_REPORT(m_pLog, status);
        if (status != TARN_ERR_NOT_FOUND) return TARN_REPORT(m_pLog, status);
        if (attempt == kMaxSplits) return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    }
    // The new entry counts as found, so RemoveEntry can take it out again without another search.
    m_SearchState = TARN_ERR_ALREADY_EXISTS;
    m_Position = m_FoundPosition;

    if (m_Indexed == 0 && m_Inline == 0 && m_FoundBlock == kConvertBlock && HasFeatureDirIndex()) {
        // The entry is in place whatever the conversion does, and every name stays
        // findable at each of its steps: a failed conversion is reported, but the insertion
        // succeeded (the caller must not free the inode the entry names).
        status = ConvertToIndexed();
        if (status != TARN_OK) {
            (void)TARN_REPORT(m_pLog, status);
            // A conversion that stopped partway may leave the buffer and the derived flags out of
            // step with the inode, so the block is dropped and the geometry read again.
            m_CurrentBlock = kNoBlock;
            RefreshGeometry();
        }
    }
    return TARN_OK;
}

u32 CLedraEntryNumerator::RemoveEntry() {
    // Both conditions are needed: m_FoundBlock stays set after a removal, and it is the search
    // state that stops the same entry from being removed twice.
    if (m_FoundBlock == kNoBlock || m_SearchState != TARN_ERR_ALREADY_EXISTS)
        return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u32 status = LoadCurrent(m_FoundBlock);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    DirBlock view = CurrentView();
    // The record length is saved before the removal, because RestoreEntry needs it and the record
    // may be changed by then.
    m_RemovedRecLen = DirEntryAt(view, m_FoundOffset)->rec_len;
    status = DirRemoveAt(view, m_FoundOffset);
    if (status != TARN_OK) {
        ReportCorrupt(m_FoundBlock, m_FoundOffset);
        return TARN_ERR_CORRUPT;
    }
    // Cleared before the write, so even after a failed write a second removal needs a new search.
    m_SearchState = 0;
    status = m_Inline != 0 ? WriteInlineView(m_BlockBytes) : ReadWriteBlock(true);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CLedraEntryNumerator::RestoreEntry(u32 inode) {
    // A length of 0 means that no removal is waiting to be undone; it is set back to 0 below, so
    // one removal can be restored once.
    if (m_FoundBlock == kNoBlock || m_RemovedRecLen == 0) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u32 status = LoadCurrent(m_FoundBlock);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    DirBlock view = CurrentView();
    ExtDirEntry* entry = DirEntryAt(view, m_FoundOffset);
    entry->inode = inode;
    entry->rec_len = static_cast<u16>(m_RemovedRecLen);
    m_RemovedRecLen = 0;
    m_SearchState = TARN_ERR_ALREADY_EXISTS;
    status = m_Inline != 0 ? WriteInlineView(m_BlockBytes) : ReadWriteBlock(true);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CLedraEntryNumerator::GetParentInode(u32* parent) {
    *parent = 0;
    u32 status = LoadCurrent(0);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    DirBlock view = CurrentView();
    u32 length;
    // The "." record must take exactly 12 bytes, an 8-byte header and the name padded to 4,
    // because ".." is then read at the fixed offset 12. The second check has to pass before that
    // record's fields are used.
    if (!CheckDirRecord(view, 0, &length) || length != 12 || !CheckDirRecord(view, 12, &length)) {
        ReportCorrupt(0, 12);
        return TARN_ERR_CORRUPT;
    }
    const ExtDirEntry* dotdot = DirEntryAt(view, 12);
    if (dotdot->name_len != 2 || DirEntryName(dotdot)[0] != '.' || DirEntryName(dotdot)[1] != '.') {
        ReportCorrupt(0, 12);
        return TARN_ERR_CORRUPT;
    }
    *parent = dotdot->inode;
    return TARN_OK;
}

// Tests, without changing anything, that ".." names the expected inode and that an index root
// could be written back. A caller can so find a bad directory before it starts a change that ends
// in SetParent.
u32 CLedraEntryNumerator::CheckParent(u32 parent) {
    u32 old = 0;
    u32 status = GetParentInode(&old);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (old != parent) {
        ReportCorrupt(0, 12);
        return TARN_ERR_CORRUPT;
    }
    // The index root is checked before it is written back.
    if (m_Inline == 0 && m_Indexed != 0) {
        DxRootView root;
        status = CheckDxRoot(m_pBlock, m_BlockSize, m_Checksums != 0, &root);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    }
    return TARN_OK;
}

u32 CLedraEntryNumerator::SetParent(u32 parent) {
    u32 old = 0;
    u32 status = GetParentInode(&old);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    // The inode number has a fixed width, so no record moves. GetParentInode has just loaded block
    // 0 and verified the record at offset 12.
    DirEntryAt(CurrentView(), 12)->inode = parent;
    if (m_Inline != 0) {
        status = WriteInlineView(m_BlockBytes);
    } else if (m_Indexed != 0) {
        DxRootView root;
        status = CheckDxRoot(m_pBlock, m_BlockSize, m_Checksums != 0, &root);
        // The root's checksum tail is placed by its index array, which CheckDxRoot supplies;
        // ReadWriteBlock would refresh the tail of a plain directory block instead.
        if (status == TARN_OK) status = WriteDirBlock(0, m_pBlock, BlockKind::Root, &root.array);
    } else {
        status = ReadWriteBlock(true);
    }
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

}  // namespace TARN::Ledra2
