// Extended attributes of an ext inode: listing, lookup and changes, in the inode body
// (after the extra fields) and in one attribute block that several inodes may share.
//
// Every table is checked whole before it is read or changed (EaCheckTable). A change is
// built on scratch copies of the inode area and the block and published only when every
// step that can fail has succeeded, so a failed change leaves the attribute set as it was.
// Block entries stay sorted by (name index, name length, name), as Linux looks them up;
// values are packed at the area's end, the newest lowest, and a change never moves a value
// onto another one. Shared blocks are copied before a change.
#include "ledra2/earecord.h"
#include "ledra2/extinode.h"
#include "ledra2/extsuper.h"
#include "tarn/report.h"
#include "unixfs/unixblock.h"
#include "unixfs/unixsuperblock.h"

namespace TARN::Ledra2 {

static constexpr const char kSourceTag[] = "ledra2\\extea";

// One place where entries can live, checked.
struct EaPlace {
    bool present = false;   // the area exists (inode: room after the extra fields; block: set)
    bool hasMagic = false;  // inode: the magic is there (else the area holds no entries yet)
    u32 magicOffset = 0;    // inode: offset of the magic in the record
    u64 block = 0;          // block: its number
    EaArea area = {};
    EaTableInfo info = {};
};

namespace {

constexpr u32 kLowLevel = TARN_LEVEL_CALLS;

// The walk over all attributes of an inode: the inode body first, then the block. Both
// places are checked before the walk starts, so every entry and value lies in its area.
struct EaItem {
    const EaEntry* entry;
    const u8* value;
    u32 offset;  // the entry's offset from its area's base
    bool inInode;
};

class EaIterator {
public:
    EaIterator(const EaPlace& inode, const EaPlace& block) : m_Places{&inode, &block} {}

    bool Next(EaItem* item) {
        while (m_Place < 2) {
            const EaPlace& place = *m_Places[m_Place];
            bool hasEntries = place.present && (place.area.inBlock || place.hasMagic);
            if (m_At == 0) m_At = place.area.tableStart;
            if (hasEntries && m_At < place.info.tableEnd) {
                const EaEntry* entry = EaEntryAt(place.area, m_At);
                *item = {entry, place.area.base + entry->e_value_offs.get(), m_At,
                         !place.area.inBlock};
                m_At += EaEntrySize(entry->e_name_len);
                return true;
            }
            ++m_Place;
            m_At = 0;
        }
        return false;
    }

private:
    const EaPlace* m_Places[2];
    u32 m_Place = 0;
    u32 m_At = 0;
};

bool NameMatches(const EaEntry* entry, const char* name, u32 length) {
    const EaPrefix& prefix = EaPrefixOf(entry->e_name_index);
    if (static_cast<u32>(prefix.length) + entry->e_name_len != length) return false;
    return std::memcmp(name, prefix.text, prefix.length) == 0 &&
           std::memcmp(name + prefix.length, reinterpret_cast<const u8*>(entry + 1),
                       entry->e_name_len) == 0;
}

}  // namespace

u32 CLedraInode::OpenInodeArea(EaPlace* place) {
    *place = EaPlace{};
    u32 extraSize = 0;
    if (m_pRecord == nullptr || !InodeExtraSize(m_pRecord, m_Geometry.inodeSize, &extraSize))
        return TARN_OK;
    // Room for entries and values after the magic and the terminator.
    i64 room = static_cast<i64>(m_Geometry.inodeSize) - extraSize - kInodeBaseSize - 8;
    if (room < 1) return TARN_OK;
    place->present = true;
    place->magicOffset = kInodeBaseSize + extraSize;
    place->area.base = m_pRecord + place->magicOffset + 4;
    place->area.size = m_Geometry.inodeSize - place->magicOffset - 4;
    place->area.tableStart = 0;
    place->area.inBlock = false;
    place->hasMagic = LoadLe32(m_pRecord + place->magicOffset) == kEaMagic;
    place->info = {0, 0, place->area.size};
    if (!place->hasMagic) return TARN_OK;
    if (EaCheckTable(place->area, &place->info) != TARN_OK) {
        TARN_TRACE(GetLog(), TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                   "Bad extended attributes in inode %llu", static_cast<unsigned long long>(m_Id));
        return TARN_REPORT(GetLog(), TARN_ERR_CORRUPT);
    }
    return TARN_OK;
}

u32 CLedraInode::OpenBlock(EaPlace* place, CBlockHandle* handle) {
    *place = EaPlace{};
    u64 block = GetEaBlockNumber();
    if (block == 0) return TARN_OK;
    if (block <= m_pExtSuper->GetFirstDataBlock() || !m_pExtSuper->IsDataRange(block, 1, m_Id)) {
        TARN_TRACE(GetLog(), TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                   "Inode %llu: attribute block %llu outside the data blocks",
                   static_cast<unsigned long long>(m_Id), static_cast<unsigned long long>(block));
        return TARN_REPORT(GetLog(), TARN_ERR_CORRUPT);
    }
    u32 status = handle->Get(m_pSuperBlock, block, false);
    if (status != TARN_OK) return TARN_REPORT(GetLog(), status);
    place->present = true;
    place->block = block;
    place->area.base = handle->GetData();
    place->area.size = m_Geometry.blockSize;
    place->area.tableStart = kEaBlockTableStart;
    place->area.inBlock = true;
    if (EaCheckBlockHeader(place->area.base) != TARN_OK ||
        EaCheckTable(place->area, &place->info) != TARN_OK) {
        TARN_TRACE(GetLog(), TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                   "Bad extended attribute block %llu of inode %llu",
                   static_cast<unsigned long long>(block), static_cast<unsigned long long>(m_Id));
        return TARN_REPORT(GetLog(), TARN_ERR_CORRUPT);
    }
    return TARN_OK;
}

u64 CLedraInode::GetEaBlockNumber() {
    u64 block = GetRaw()->i_file_acl_lo.get();
    if (m_Wide) block |= static_cast<u64>(GetRaw()->l_i_file_acl_high.get()) << 32;
    return block;
}

void CLedraInode::SetEaBlockNumber(u64 block) {
    GetRaw()->i_file_acl_lo = static_cast<u32>(block);
    GetRaw()->l_i_file_acl_high = 0;
}

u32 CLedraInode::ListEa(void* buffer, u32 size, u32* needed) {
    EaPlace inode;
    EaPlace block;
    CBlockHandle handle;
    u32 status = OpenInodeArea(&inode);
    if (status == TARN_OK) status = OpenBlock(&block, &handle);
    if (status != TARN_OK) return TARN_REPORT(GetLog(), status);

    u64 total = 0;
    bool overflow = false;
    auto* out = static_cast<u8*>(buffer);
    EaIterator walk(inode, block);
    EaItem item;
    while (walk.Next(&item)) {
        const EaPrefix& prefix = EaPrefixOf(item.entry->e_name_index);
        u64 length = static_cast<u64>(prefix.length) + item.entry->e_name_len + 1;
        if (!overflow && out != nullptr && total + length <= size) {
            std::memcpy(out + total, prefix.text, prefix.length);
            std::memcpy(out + total + prefix.length, item.entry + 1, item.entry->e_name_len);
            out[total + length - 1] = 0;
        } else {
            overflow = true;
            (void)GetLog()->ErrorMsg(TARN_ERR_MORE_DATA, kSourceTag, __LINE__,
                                     "ListEa: input buffer size %x is too little", size);
        }
        total += length;
    }
    // Both areas are at most a block each, so the total fits 32 bits.
    if (needed != nullptr) *needed = static_cast<u32>(total);
    return overflow ? TARN_ERR_MORE_DATA : TARN_OK;
}

u32 CLedraInode::LookupEa(const char* name, u32 nameLength, EaDesc* desc, const u8** value,
                          CBlockHandle* handle) {
    *desc = EaDesc{};
    *value = nullptr;
    EaPlace inode;
    EaPlace block;
    u32 status = OpenInodeArea(&inode);
    if (status == TARN_OK) status = OpenBlock(&block, handle);
    if (status != TARN_OK) return TARN_REPORT(GetLog(), status);
    EaIterator walk(inode, block);
    EaItem item;
    while (walk.Next(&item)) {
        if (!NameMatches(item.entry, name, nameLength)) continue;
        desc->found = true;
        desc->inInode = item.inInode;
        desc->entryOffset = item.offset;
        desc->nameIndex = item.entry->e_name_index;
        desc->storedLength = item.entry->e_name_len;
        desc->storedName = reinterpret_cast<const char*>(item.entry + 1);
        desc->valueSize = item.entry->e_value_size.get();
        *value = item.value;
        return TARN_OK;
    }
    return TARN_ERR_NOT_FOUND;
}

u32 CLedraInode::GetEa(const char* name, u32 nameLength, void* buffer, u32 size, u32* valueSize) {
    return GetEaEx(name, nameLength, buffer, size, valueSize, nullptr);
}

u32 CLedraInode::GetEaEx(const char* name, u32 nameLength, void* buffer, u32 size, u32* valueSize,
                         EaDesc* descOut) {
    if (name == nullptr || nameLength == 0) return TARN_REPORT(GetLog(), TARN_ERR_BAD_PARAMS);
    if (buffer == nullptr) {
        if (valueSize != nullptr) *valueSize = 0;
        return TARN_OK;
    }
    EaDesc desc;
    const u8* value = nullptr;
    CBlockHandle handle;
    u32 status = LookupEa(name, nameLength, &desc, &value, &handle);
    if (descOut != nullptr) *descOut = desc;
    if (status == TARN_ERR_NOT_FOUND) {
        if (valueSize != nullptr) *valueSize = 0;
        int shown = nameLength < 255 ? static_cast<int>(nameLength) : 0;
        TARN_TRACE(GetLog(), TARN_LOG_CALLS, kLowLevel, "GetEa: not found '%.*s'", shown, name);
        return status;
    }
    if (status != TARN_OK) return TARN_REPORT(GetLog(), status);
    if (valueSize != nullptr) *valueSize = desc.valueSize;
    if (desc.valueSize > size) {
        TARN_TRACE(GetLog(), TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                   "GetEa: input buffer size %x is too little, required %x", size, desc.valueSize);
        return TARN_ERR_MORE_DATA;
    }
    std::memcpy(buffer, value, desc.valueSize);
    TARN_TRACE(GetLog(), TARN_LOG_CALLS, kLowLevel, "Found Ea -> Ok. len %x", desc.valueSize);
    return TARN_OK;
}

u32 CLedraInode::SetEa(const char* name, u32 nameLength, const void* value, u32 valueSize,
                       u32 flags) {
    return SetEaEx(name, nameLength, value, valueSize, flags, false);
}

u32 CLedraInode::SetEaEx(const char* name, u32 nameLength, const void* value, u32 valueSize,
                         u32 flags, bool inodeOnly) {
    if (nameLength == 0) return TARN_REPORT(GetLog(), TARN_ERR_BAD_NAME);
    if (name == nullptr || (value == nullptr && valueSize != 0) || m_pRecord == nullptr)
        return TARN_REPORT(GetLog(), TARN_ERR_BAD_PARAMS);
    // The part after the last dot (the whole name when it starts with its only dot) is
    // limited to 255 bytes and must not be empty.
    u32 dot = 0;
    for (u32 i = nameLength; i > 0; --i) {
        if (name[i - 1] == '.') {
            dot = i - 1;
            break;
        }
    }
    if (nameLength - dot > kEaMaxNameLength || name[nameLength - 1] == '.')
        return TARN_REPORT(GetLog(), TARN_ERR_BAD_NAME);
    // The stored name (after the prefix) has a one-byte length.
    const EaPrefix& prefix = EaPickPrefix(name, nameLength);
    if (nameLength - prefix.length > kEaMaxNameLength)
        return TARN_REPORT(GetLog(), TARN_ERR_BAD_NAME);
    if (valueSize > m_Geometry.blockSize) return TARN_REPORT(GetLog(), TARN_ERR_NO_SPACE);
    if (m_pSuperBlock->IsReadOnly()) return TARN_REPORT(GetLog(), TARN_ERR_READ_ONLY);
    TARN_TRACE(GetLog(), TARN_LOG_CALLS, kLowLevel,
               "SetEa: i=%llx, name='%.*s', len=%x, bytes=%x, flags=%x",
               static_cast<unsigned long long>(m_Id), static_cast<int>(nameLength), name,
               nameLength, valueSize, flags);

    EaDesc found;
    const u8* oldValue = nullptr;
    u32 status;
    {
        CBlockHandle handle;
        status = LookupEa(name, nameLength, &found, &oldValue, &handle);
    }
    if (status == TARN_OK) {
        if (flags & 1) return TARN_REPORT(GetLog(), TARN_ERR_ALREADY_EXISTS);
        if (flags != 0 && !(flags & 2)) return TARN_REPORT(GetLog(), TARN_ERR_BAD_PARAMS);
        if (inodeOnly && !found.inInode) return TARN_REPORT(GetLog(), TARN_ERR_NOT_FOUND);
    } else if (status == TARN_ERR_NOT_FOUND) {
        if (flags & 2) return TARN_REPORT(GetLog(), TARN_ERR_NOT_FOUND);
        if (flags != 0 && !(flags & 1)) return TARN_REPORT(GetLog(), TARN_ERR_BAD_PARAMS);
    } else {
        return TARN_REPORT(GetLog(), status);
    }
    EaDesc target = found;
    target.nameIndex = prefix.index;
    target.storedLength = static_cast<u8>(nameLength - prefix.length);
    target.storedName = name + prefix.length;
    status = WriteEa(target, static_cast<const u8*>(value), valueSize, inodeOnly);
    if (status != TARN_OK) return TARN_REPORT(GetLog(), status);
    return TARN_OK;
}

namespace {

// A change under construction: scratch copies of the inode's attribute area and of the
// attribute block (a new empty one when the inode has none), published by the caller.
struct EaEdit {
    bool inodePresent = false;
    EaArea inodeArea = {};
    EaTableInfo inodeInfo = {};
    EaArea blockArea = {};
    EaTableInfo blockInfo = {};
    bool inodeChanged = false;
    bool blockChanged = false;
};

// The attribute to write: its stored name and value.
struct EaNew {
    u8 index;
    u8 nameLength;
    const u8* name;
    const u8* value;
    u32 valueSize;
    u64 Needed() const {
        return static_cast<u64>(EaEntrySize(nameLength)) + EaValueSize(valueSize);
    }
};

u32 InsertInto(EaArea& area, EaTableInfo& info, const EaNew& a) {
    u32 at = EaInsertPosition(area, info, a.index, a.name, a.nameLength);
    return EaInsertEntry(area, info, at, a.index, a.name, a.nameLength, a.value, a.valueSize);
}

// A new attribute: the inode body when it has room, else the block (unless the inode
// body is asked for); skipInode/skipBlock leave out the place a replaced entry came from.
u32 AddEa(EaEdit& edit, const EaNew& a, bool inodeOnly, bool skipInode = false,
          bool skipBlock = false) {
    if (edit.inodePresent && !skipInode && EaFits(edit.inodeInfo, a.Needed())) {
        edit.inodeChanged = true;
        return InsertInto(edit.inodeArea, edit.inodeInfo, a);
    }
    if (inodeOnly || skipBlock || !EaFits(edit.blockInfo, a.Needed())) return TARN_ERR_NO_SPACE;
    edit.blockChanged = true;
    return InsertInto(edit.blockArea, edit.blockInfo, a);
}

// The attribute found at d: removed, then (with a value) written again in the same place
// when it fits there, else added in the other one. Nothing is published on failure, so a
// replace that finds no room keeps the old value.
u32 ReplaceEa(EaEdit& edit, const EaDesc& d, const EaNew& a, bool inodeOnly) {
    EaArea& area = d.inInode ? edit.inodeArea : edit.blockArea;
    EaTableInfo& info = d.inInode ? edit.inodeInfo : edit.blockInfo;
    u32 status = EaRemoveEntry(area, info, d.entryOffset);
    if (status != TARN_OK) return status;
    (d.inInode ? edit.inodeChanged : edit.blockChanged) = true;
    if (a.valueSize == 0) return TARN_OK;
    if (EaFits(info, a.Needed())) return InsertInto(area, info, a);
    return AddEa(edit, a, inodeOnly, d.inInode, !d.inInode);
}

// Stores the block hash and, on METADATA_CSUM volumes, the block checksum.
void FinishEaBlock(CLedraInode* inode, u8* data, u64 number) {
    auto* header = reinterpret_cast<EaBlockHeader*>(data);
    header->h_hash = EaBlockHash(data);
    if (inode->HasMetadataCsum())
        header->h_checksum =
            EaBlockChecksum(inode->GetVolumeChecksumSeed(), number, data, inode->GetBlockSize());
}

// Takes a block near the inode's data and fills it with image (refcount 1). A failure
// leaves no block taken.
u32 TakeEaBlock(CLedraInode* inode, u8* image, u64* number) {
    CUnixSuperBlock* sb = inode->GetSuperBlock();
    api::ILog* log = inode->GetLog();
    u64 first = 0;
    u32 got = 0;
    u32 status = sb->AllocBlocks(1, &first, &got, inode->GetAllocGoal());
    if (status == TARN_OK && got != 1) status = TARN_ERR_NO_SPACE;
    if (status != TARN_OK) return TARN_REPORT(log, status);
    CBlockHandle fresh;
    status = fresh.Get(sb, first, true);
    if (status != TARN_OK) {
        (void)TARN_REPORT(log, sb->FreeBlocks(first, 1, true));
        return TARN_REPORT(log, status);
    }
    reinterpret_cast<EaBlockHeader*>(image)->h_refcount = 1;
    std::memcpy(fresh.GetData(), image, inode->GetBlockSize());
    FinishEaBlock(inode, fresh.GetData(), first);
    status = fresh.SetDirty();
    if (status != TARN_OK) return TARN_REPORT(log, status);
    *number = first;
    return TARN_OK;
}

// A shared block (h_refcount above 1) is not changed: the inode gets a copy holding the
// new image, and the shared block one reference less. The inode's charge stays one block.
u32 CloneEaBlock(CLedraInode* inode, CBlockHandle* shared, u8* image) {
    u64 number = 0;
    u32 status = TakeEaBlock(inode, image, &number);
    if (status != TARN_OK) return status;
    u8* old = shared->GetData();
    auto* header = reinterpret_cast<EaBlockHeader*>(old);
    header->h_refcount = header->h_refcount.get() - 1;
    FinishEaBlock(inode, old, inode->GetEaBlockNumber());
    status = shared->SetDirty();
    if (status != TARN_OK) return TARN_REPORT(inode->GetLog(), status);
    inode->SetEaBlockNumber(number);
    inode->SetAllocGoal(number + 1);
    inode->SetDirty();
    return TARN_OK;
}

}  // namespace

// target.found/inInode/entryOffset name the entry to replace (when found); the name
// fields give the new entry. A value size of 0 with found set removes the entry.
u32 CLedraInode::WriteEa(const EaDesc& target, const u8* value, u32 valueSize, bool inodeOnly) {
    EaPlace inode;
    EaPlace block;
    CBlockHandle handle;
    u32 status = OpenInodeArea(&inode);
    if (status == TARN_OK) status = OpenBlock(&block, &handle);
    if (status != TARN_OK) return status;

    // Scratch copies: the whole record (so offsets stay those of the record) and a block.
    u32 inodeSize = m_Geometry.inodeSize;
    u32 blockSize = m_Geometry.blockSize;
    u8* scratch = static_cast<u8*>(m_pMemoryManager->Alloc(inodeSize + blockSize, 0));
    if (scratch == nullptr) return TARN_REPORT(GetLog(), TARN_ERR_NO_MEMORY);
    u8* scratchRecord = scratch;
    u8* scratchBlock = scratch + inodeSize;
    std::memcpy(scratchRecord, m_pRecord, inodeSize);
    EaEdit edit;
    edit.inodePresent = inode.present;
    if (inode.present) {
        edit.inodeArea = inode.area;
        edit.inodeArea.base = scratchRecord + (inode.area.base - m_pRecord);
        edit.inodeInfo = inode.info;
        if (!inode.hasMagic) {
            // A fresh area: the magic and an empty table (whatever lay there before).
            StoreLe32(scratchRecord + inode.magicOffset, kEaMagic);
            std::memset(edit.inodeArea.base, 0, edit.inodeArea.size);
            edit.inodeInfo = {0, 0, edit.inodeArea.size};
        }
    }
    edit.blockArea = {scratchBlock, blockSize, kEaBlockTableStart, true};
    if (block.present) {
        std::memcpy(scratchBlock, block.area.base, blockSize);
        edit.blockInfo = block.info;
    } else {
        // A new block: {magic, refcount 1, blocks 1, hash 0}, the rest 0.
        std::memset(scratchBlock, 0, blockSize);
        auto* header = reinterpret_cast<EaBlockHeader*>(scratchBlock);
        header->h_magic = kEaMagic;
        header->h_refcount = 1;
        header->h_blocks = 1;
        edit.blockInfo = {0, kEaBlockTableStart, blockSize};
    }

    EaNew a = {target.nameIndex, target.storedLength,
               reinterpret_cast<const u8*>(target.storedName), value, valueSize};
    status = target.found ? ReplaceEa(edit, target, a, inodeOnly) : AddEa(edit, a, inodeOnly);
    // The block first: it is the part that can still fail.
    if (status == TARN_OK && edit.blockChanged) status = CommitEaBlock(&handle, scratchBlock);
    if (status == TARN_OK && edit.inodeChanged) {
        // Only the attribute area: the block commit may have changed i_file_acl.
        std::memcpy(m_pRecord + inode.magicOffset, scratchRecord + inode.magicOffset,
                    inodeSize - inode.magicOffset);
        m_Dirty = 1;
    }
    m_pMemoryManager->Free(scratch);
    return status;
}

// Publishes a new block image: into the inode's private block, into a copy of a shared
// block, or into a newly taken block (which the inode's allocated blocks then count).
u32 CLedraInode::CommitEaBlock(CBlockHandle* handle, u8* image) {
    if (handle->IsEmpty()) {
        u64 number = 0;
        u32 status = TakeEaBlock(this, image, &number);
        if (status != TARN_OK) return status;
        SetEaBlockNumber(number);
        m_AllocGoal = number + 1;
        SetAllocatedBlocks(GetAllocatedBlocks() + 1);
        m_Dirty = 1;
        return TARN_OK;
    }
    if (reinterpret_cast<EaBlockHeader*>(image)->h_refcount.get() > 1)
        return CloneEaBlock(this, handle, image);
    std::memcpy(handle->GetData(), image, m_Geometry.blockSize);
    FinishEaBlock(this, handle->GetData(), GetEaBlockNumber());
    return handle->SetDirty();
}

}  // namespace TARN::Ledra2
