// The ext directory object: find, enumerate, create, unlink and rename, with the link
// counts, the group directory counts and the ordering of writes that keeps every name
// findable when a step fails.
#include "ledra2/extdir.h"

#include "ledra2/dirblock.h"
#include "ledra2/extenum.h"
#include "ledra2/extformat.h"
#include "ledra2/extinline.h"
#include "ledra2/extinode.h"
#include "ledra2/extsuper.h"
#include "tarn/report.h"
#include "tarn/strings.h"
#include "unixfs/unixfile.h"
#include "unixfs/unixfs.h"

namespace TARN::Ledra2 {

static constexpr const char kSourceTag[] = "ledra2\\extdir";

namespace {

constexpr u32 kNoDumpFlag = 0x40;
constexpr u32 kRootInode = 2;
constexpr u32 kExtentMagic = 0xF30A;
constexpr u32 kExtentRootEntries = 4;
constexpr u32 kMaxDeviceBytes = 60;

constexpr u32 kSbIncompat = 0x60;
constexpr u32 kSbRoCompat = 0x64;

u16 TypeOf(u16 mode) { return mode & EXT_S_IFMT; }

// An empty extent tree in i_block: the header of a leaf root with room for four extents.
void SetEmptyExtentRoot(ExtInode* raw) {
    u8* block = reinterpret_cast<u8*>(raw->i_block);
    for (u32 i = 0; i < kInodeBlockBytes; ++i) block[i] = 0;
    StoreLe16(block, static_cast<u16>(kExtentMagic));
    StoreLe16(block + 2, 0);
    StoreLe16(block + 4, static_cast<u16>(kExtentRootEntries));
    StoreLe16(block + 6, 0);
    StoreLe32(block + 8, 0);
}

// Whether a directory block at index can be mapped by the record alone: a direct pointer,
// or an extent tree that is a leaf in the record with room for one more extent. Then the
// block is reached through nothing but the record.
bool MapStaysInRecord(ExtInode* raw, u64 index) {
    const u8* root = reinterpret_cast<const u8*>(raw->i_block);
    if ((raw->i_flags.get() & EXT4_EXTENTS_FL) == 0) return index < 12;
    return LoadLe16(root) == kExtentMagic && LoadLe16(root + 6) == 0 && LoadLe16(root + 2) < LoadLe16(root + 4) &&
           LoadLe16(root + 4) <= kExtentRootEntries;
}

// Whether the record maps all of its blocks itself (no extent or indirect block).
bool MapIsInRecord(ExtInode* raw) {
    const u8* root = reinterpret_cast<const u8*>(raw->i_block);
    if ((raw->i_flags.get() & EXT4_EXTENTS_FL) == 0) return raw->i_block[12].get() == 0;
    return LoadLe16(root) == kExtentMagic && LoadLe16(root + 6) == 0;
}

bool IsDotEntry(const ExtDirEntry* entry) {
    const u8* name = DirEntryName(entry);
    return (entry->name_len == 1 && name[0] == '.') ||
           (entry->name_len == 2 && name[0] == '.' && name[1] == '.');
}

}  // namespace

CLedraDir::CLedraDir(api::IMemoryManager* memory, CUnixFileSystem* fileSystem)
    : CUnixDir(memory, fileSystem) {}

CExtSuperBlock* CLedraDir::Super() const {
    return static_cast<CExtSuperBlock*>(m_pFileSystem->GetSuperBlock());
}

CLedraEntryNumerator* CLedraDir::Enum() const { return static_cast<CLedraEntryNumerator*>(m_pEnumerator); }

CLedraInode* CLedraDir::DirInode() const { return static_cast<CLedraInode*>(m_pInode); }

bool CLedraDir::IsReadOnly() const { return Super()->IsReadOnly(); }

bool CLedraDir::IsEncrypted() const { return (DirInode()->GetRaw()->i_flags.get() & EXT4_ENCRYPT_FL) != 0; }

u32 CLedraDir::FindFlags() const {
    return CUnixEnumerator::kLiteralMask | (IsEncrypted() ? CUnixEnumerator::kDigestMask : 0);
}

bool CLedraDir::HasFeature(u32 offset, u32 bit) const {
    return (LoadLe32(Super()->GetRawSuperBlock() + offset) & bit) != 0;
}

u32 CLedraDir::NewDirObject(CUnixDir** object) {
    *object = new (m_pMemoryManager, TARN_ALLOC_ZERO) CLedraDir(m_pMemoryManager, m_pFileSystem);
    if (*object == nullptr) return TARN_REPORT(Log(), TARN_ERR_NO_MEMORY);
    return TARN_OK;
}

u32 CLedraDir::CreateEnumerator(u32 flags, CUnixEnumerator** enumerator) {
    auto* made = new (m_pMemoryManager, TARN_ALLOC_ZERO) CLedraEntryNumerator(m_pMemoryManager);
    *enumerator = made;
    if (made == nullptr) return TARN_REPORT(Log(), TARN_ERR_NO_MEMORY);
    static const char kAll[] = "*";
    u32 status = made->Init(m_pFileSystem, m_pInode, TARN_STR_UTF8, kAll, 1, flags);
    if (status != TARN_OK) return TARN_REPORT(Log(), status);
    return TARN_OK;
}

// ---- Finding and listing ----------------------------------------------------------------

u32 CLedraDir::Seek(CLedraEntryNumerator* enumerator, CUnixInode* dir, u32 kind, const void* name,
                    u32 length) {
    u32 flags = CUnixEnumerator::kLiteralMask |
                ((static_cast<CLedraInode*>(dir)->GetRaw()->i_flags.get() & EXT4_ENCRYPT_FL) != 0
                     ? CUnixEnumerator::kDigestMask
                     : 0);
    u32 status = enumerator->Init(m_pFileSystem, dir, kind, name, length, flags);
    if (status != TARN_OK) return TARN_REPORT(Log(), status);
    const ExtDirEntry* entry = nullptr;
    status = enumerator->NextEntry(&entry);
    if (status == TARN_ERR_ALREADY_EXISTS || status == TARN_ERR_NOT_FOUND) return status;
    return TARN_REPORT(Log(), status);
}

u32 CLedraDir::FindByName(u32 kind, const void* name, u32 length, ObjectInfo* info) {
    if (name == nullptr || length == 0) return TARN_ERR_BAD_NAME;
    u32 status = Seek(Enum(), m_pInode, kind, name, length);
    if (status == TARN_ERR_NOT_FOUND) return status;
    if (status != TARN_ERR_ALREADY_EXISTS) return TARN_REPORT(Log(), status);
    status = FillInfo(Enum(), Enum()->GetFoundEntry(), info);
    if (status != TARN_OK) return TARN_REPORT(Log(), status);
    return TARN_OK;
}

u32 CLedraDir::FindNext(CEntryNumerator* enumerator, ObjectInfo* info) {
    if (enumerator == nullptr || info == nullptr) return TARN_REPORT(Log(), TARN_ERR_BAD_PARAMS);
    auto* e = static_cast<CLedraEntryNumerator*>(enumerator);
    const ExtDirEntry* entry = nullptr;
    u32 status = e->NextEntry(&entry);
    if (status == TARN_ERR_NOT_FOUND) return status;
    if (status != TARN_ERR_ALREADY_EXISTS) return TARN_REPORT(Log(), status);
    status = FillInfo(e, entry, info, true);
    if (status != TARN_OK) return TARN_REPORT(Log(), status);
    return TARN_OK;
}

void CLedraDir::EntryOnlyInfo(u32 number, u8 type, ObjectInfo* info) {
    // What the entry itself says: its inode number and, with FILETYPE, its type.
    static constexpr u16 kModes[] = {0,      EXT_S_IFREG, EXT_S_IFDIR, 0x2000,
                                     0x6000, 0x1000,      0xC000,      0xA000};
    m_pMemoryManager->Memset(info, 0, sizeof(ObjectInfo));
    info->Id = number;
    bool typed = HasFeature(kSbIncompat, EXT_INCOMPAT_FILETYPE) && type < sizeof kModes / sizeof kModes[0];
    info->Mode = typed ? kModes[type] : 0;
    info->Attributes = TARN_ATTR_EXT;
    if (!typed) return;
    if (type == EXT_FT_DIR) info->Attributes |= TARN_ATTR_DIRECTORY;
    else if (type == EXT_FT_SYMLINK) info->Attributes |= TARN_ATTR_SYMLINK;
    else if (type == EXT_FT_SOCK) info->Attributes |= TARN_ATTR_SOCKET;
    else if (type != EXT_FT_REG_FILE && type != EXT_FT_UNKNOWN) info->Attributes |= TARN_ATTR_SPECIAL;
}

u32 CLedraDir::FillInfo(CLedraEntryNumerator* enumerator, const ExtDirEntry* entry, ObjectInfo* info,
                        bool listing) {
    if (entry == nullptr) return TARN_REPORT(Log(), TARN_ERR_BAD_PARAMS);
    // The entry lives in the enumerator's buffer: take what is needed before anything else
    // reads a block.
    u32 number = entry->inode;
    u8 type = entry->file_type;
    u8 nameLength = entry->name_len;
    u8 name[kDirMaxNameLength];
    m_pMemoryManager->Memcpy(name, DirEntryName(entry), nameLength);

    // An entry naming a reserved inode (the journal, say) is damage: listed as its entry
    // describes it, never opened, read or written through.
    bool reserved = number != 0 && number != kExtRootInode && number < Super()->GetFirstIno();
    if (reserved) {
        TARN_TRACE(Log(), TARN_LOG_ERROR, TARN_LEVEL_ERROR, "Entry of directory %llu names reserved inode %u",
                   static_cast<unsigned long long>(GetId()), number);
        if (!listing) return TARN_REPORT(Log(), TARN_ERR_CORRUPT);
    }
    if (reserved || ((enumerator->GetFlags() & CUnixEnumerator::kNamesOnly) != 0 &&
                     HasFeature(kSbIncompat, EXT_INCOMPAT_FILETYPE))) {
        EntryOnlyInfo(number, type, info);
    } else {
        u32 status = Super()->GetInodeInfo(number, info);
        if (status == TARN_ERR_CORRUPT && listing) {
            // One damaged inode does not hide the rest of its directory: it is listed as
            // its entry describes it, and only opening it fails.
            TARN_TRACE(Log(), TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                       "Inode %u of directory %llu is damaged; listed from its entry", number,
                       static_cast<unsigned long long>(GetId()));
            EntryOnlyInfo(number, type, info);
        } else if (status != TARN_OK) {
            return TARN_REPORT(Log(), status);
        }
        info->Id = number;
    }
    info->NameKind = TARN_STR_UTF8;
    bool encrypted = (static_cast<CLedraInode*>(enumerator->GetInode())->GetRaw()->i_flags.get() &
                      EXT4_ENCRYPT_FL) != 0;
    if (encrypted && nameLength > 2) {
        u32 textLength = 0;
        u32 status = EncodeDigestName(name, nameLength, info->Name, TARN_NAME_BYTES, &textLength);
        if (status != TARN_OK) return TARN_REPORT(Log(), status);
        info->Attributes |= TARN_ATTR_INODE_FLAG_800;
        info->NameLength = static_cast<u16>(textLength);
    } else {
        m_pMemoryManager->Memcpy(info->Name, name, nameLength);
        info->NameLength = nameLength;
    }
    return TARN_OK;
}

// ---- Helpers ----------------------------------------------------------------------------

u32 CLedraDir::StoredName(u32 kind, const void* name, u32 length, u8* out, u32* outLength) {
    *outLength = 0;
    if (name == nullptr || length == 0) return TARN_ERR_BAD_NAME;
    u32 unit = getStringCharSize(kind);
    if (unit == 0) return TARN_ERR_BAD_STRING;
    u32 stored = 0;
    api::IStringManager* strings = m_pFileSystem->GetStrings();
    if (unit == 1) {
        if (length > kDirMaxNameLength) return TARN_ERR_BAD_NAME;
        m_pMemoryManager->Memcpy(out, name, length);
        stored = length;
    } else if (strings != nullptr) {
        u8 text[kDirMaxNameLength + 1];
        u32 status = strings->Convert(kind, name, length, TARN_STR_UTF8, text, sizeof text, &stored);
        if (status != TARN_OK) return status;
        if (stored > kDirMaxNameLength) return TARN_ERR_BAD_NAME;
        m_pMemoryManager->Memcpy(out, text, stored);
    } else {
        return TARN_ERR_BAD_STRING;
    }
    if (stored == 0) return TARN_ERR_BAD_NAME;
    for (u32 i = 0; i < stored; ++i) {
        if (out[i] == '/' || out[i] == 0) return TARN_ERR_BAD_NAME;
    }
    *outLength = stored;
    return TARN_OK;
}

u32 CLedraDir::CheckDirLink(CUnixInode* dir) {
    u32 links = dir->GetLinkCount();
    // 1 stands for "many" on DIR_NLINK volumes.
    if (links == 1) return TARN_OK;
    if (links >= kLinkMax && !HasFeature(kSbRoCompat, EXT_RO_COMPAT_DIR_NLINK)) {
        if (Log() != nullptr) {
            (void)Log()->ErrorMsg(TARN_ERR_TOO_MANY_LINKS, kSourceTag, __LINE__,
                                  "Can't create a hardlink for the file: too many links");
        }
        return TARN_ERR_TOO_MANY_LINKS;
    }
    return TARN_OK;
}

void CLedraDir::AddDirLink(CUnixInode* dir) {
    u32 links = dir->GetLinkCount();
    if (links == 1) return;
    if (links + 1 > kLinkMax) {
        static_cast<CLedraInode*>(dir)->GetRaw()->i_links_count = 1;
    } else {
        dir->IncLinkCount(1);
    }
    dir->SetDirty();
}

void CLedraDir::DropDirLink(CUnixInode* dir) {
    u32 links = dir->GetLinkCount();
    // "Many" stays many; a directory keeps at least its "." and its name.
    if (links > 2) dir->DecLinkCount(1);
    dir->SetDirty();
}

u32 CLedraDir::CheckNotBelow(u64 moved, CUnixInode* target) {
    // Walk ".." from the target up to the root; meeting the moved directory means the
    // move would cut it off from the tree.
    auto* walker = new (m_pMemoryManager, TARN_ALLOC_ZERO) CLedraEntryNumerator(m_pMemoryManager);
    if (walker == nullptr) return TARN_REPORT(Log(), TARN_ERR_NO_MEMORY);
    u64 current = target->GetId();
    u64 steps = Super()->GetInodesCount() + 1;
    u32 status = TARN_OK;
    static const char kAll[] = "*";
    while (status == TARN_OK) {
        if (current == moved) {
            status = TARN_ERR_BAD_PARAMS;
            break;
        }
        if (current == kRootInode) break;
        if (steps-- == 0) {
            status = TARN_ERR_CORRUPT;
            break;
        }
        // A ".." naming a reserved inode is damage, not a folder to read.
        status = Super()->CheckNamedInode(current);
        if (status != TARN_OK) break;
        CUnixInode* inode = nullptr;
        status = Super()->GetInode(current, &inode, false);
        if (status != TARN_OK) break;
        status = walker->Init(m_pFileSystem, inode, TARN_STR_UTF8, kAll, 1, 0);
        u32 parent = 0;
        if (status == TARN_OK) status = walker->GetParentInode(&parent);
        inode->Release();
        current = parent;
    }
    walker->Destroy();
    if (status != TARN_OK) return TARN_REPORT(Log(), status);
    return TARN_OK;
}

u32 CLedraDir::IsEmpty(CUnixInode* inode) {
    auto* walker = new (m_pMemoryManager, TARN_ALLOC_ZERO) CLedraEntryNumerator(m_pMemoryManager);
    if (walker == nullptr) return TARN_REPORT(Log(), TARN_ERR_NO_MEMORY);
    static const char kAll[] = "*";
    u32 status = walker->Init(m_pFileSystem, inode, TARN_STR_UTF8, kAll, 1, 0);
    while (status == TARN_OK) {
        const ExtDirEntry* entry = nullptr;
        status = walker->NextEntry(&entry);
        if (status == TARN_ERR_ALREADY_EXISTS) {
            // "." and ".." by their names, not only by their lengths.
            status = IsDotEntry(entry) ? TARN_OK : TARN_ERR_DIR_NOT_EMPTY;
        }
    }
    walker->Destroy();
    if (status == TARN_ERR_NOT_FOUND) return TARN_OK;
    return status;
}

u32 CLedraDir::NewInodeFields(CLedraInode* inode, u16 mode, u32 uid, u32 gid) {
    ExtInode* raw = inode->GetRaw();
    inode->SetUid(uid);
    inode->SetGid(gid);
    raw->i_mode = mode;
    u32 now = Super()->GetUnixTime();
    raw->i_atime = now;
    raw->i_ctime = now;
    raw->i_mtime = now;
    u32 inodeSize = inode->GetInodeSize();
    if (inodeSize > kInodeBaseSize) {
        auto* extra = reinterpret_cast<ExtInodeExtra*>(inode->GetRecord() + kInodeBaseSize);
        u32 want = Super()->Super()->s_want_extra_isize.get();
        if (want < sizeof(ExtInodeExtra) || want % 4 != 0) want = sizeof(ExtInodeExtra);
        if (want > inodeSize - kInodeBaseSize) want = (inodeSize - kInodeBaseSize) & ~3u;
        extra->i_extra_isize = static_cast<u16>(want);
        if (want >= offsetof(ExtInodeExtra, i_crtime) + sizeof(extra->i_crtime)) extra->i_crtime = now;
    }
    inode->SetDirty();
    return TARN_OK;
}

u32 CLedraDir::InitNewDir(CLedraInode* inode) {
    bool isInline = (inode->GetRaw()->i_flags.get() & EXT4_INLINE_DATA_FL) != 0;
    u32 blockSize = Super()->GetBlockSize();
    bool checksums = Super()->HasMetadataCsum();
    u32 size = isInline ? kInlineDirViewBlockEnd : blockSize;
    u8* buffer = static_cast<u8*>(m_pMemoryManager->Alloc(blockSize, TARN_ALLOC_ZERO));
    if (buffer == nullptr) return TARN_REPORT(Log(), TARN_ERR_NO_MEMORY);
    inode->GetRaw()->i_links_count = 2;
    // Without FILETYPE the byte is the high half of the name length and stays zero.
    u8 dirType = HasFeature(kSbIncompat, EXT_INCOMPAT_FILETYPE) ? EXT_FT_DIR : 0;
    auto put = [buffer, dirType](u32 at, u32 number, u32 recLen, u32 nameLength) {
        auto* entry = reinterpret_cast<ExtDirEntry*>(buffer + at);
        entry->inode = number;
        entry->rec_len = static_cast<u16>(recLen);
        entry->name_len = static_cast<u8>(nameLength);
        entry->file_type = dirType;
        buffer[at + 8] = '.';
        if (nameLength == 2) buffer[at + 9] = '.';
    };
    u32 self = static_cast<u32>(inode->GetId());
    u32 parent = static_cast<u32>(GetId());
    put(0, self, 12, 1);
    if (isInline) {
        // The view: "." and "..", then the unused record that fills i_block.
        put(12, parent, 12, 2);
        auto* rest = reinterpret_cast<ExtDirEntry*>(buffer + kInlineDirDotBytes);
        rest->rec_len = static_cast<u16>(kInlineDirViewBlockEnd - kInlineDirDotBytes);
    } else {
        u32 end = checksums ? blockSize - kDirTailSize : blockSize;
        put(12, parent, DirRecLenToDisk(end - 12, blockSize), 2);
        if (checksums) SetDirBlockTail(buffer, blockSize, inode->GetChecksumSeed());
    }
    u32 done = 0;
    u32 status = inode->ReadWrite(0, &done, buffer, size, true, false);
    m_pMemoryManager->Free(buffer);
    if (status != TARN_OK) return TARN_REPORT(Log(), status);
    return TARN_OK;
}

void CLedraDir::DropNewInode(CLedraInode* inode, bool directory) {
    // Nothing names the inode: it goes back as it came.
    inode->GetRaw()->i_links_count = 0;
    inode->GetRaw()->i_dtime = Super()->GetUnixTime();
    inode->SetDirty();
    if (directory) {
        DropDirLink(m_pInode);
        (void)TARN_REPORT(Log(), Super()->DecUsedDirs(inode->GetId()));
    }
    (void)TARN_REPORT(Log(), Super()->FreeNewInode(inode));
}

// ---- Create -----------------------------------------------------------------------------

u32 CLedraDir::Create(u32 kind, const void* name, u32 length, u16 mode, u32 uid, u32 gid,
                      const void* data, u32 dataLength, CFSObject** object) {
    api::ILog* log = Log();
    CExtSuperBlock* super = Super();
    if (IsReadOnly()) return TARN_REPORT(log, TARN_ERR_READ_ONLY);
    // Names of encrypted directories would have to be enciphered.
    if (IsEncrypted()) return TARN_REPORT(log, TARN_ERR_NOT_IMPLEMENTED);
    u8 stored[kDirMaxNameLength];
    u32 storedLength = 0;
    u32 status = StoredName(kind, name, length, stored, &storedLength);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    u16 type = TypeOf(mode);
    bool hardLink = type == EXT_S_IFLNK && dataLength == 0;
    bool directory = type == EXT_S_IFDIR;
    if (!hardLink && super->GetFreeInodes() == 0) return TARN_REPORT(log, TARN_ERR_NO_SPACE);
    if (type == EXT_S_IFLNK && !hardLink && (data == nullptr || dataLength >= super->GetBlockSize()))
        return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    if ((type == EXT_S_IFCHR || type == EXT_S_IFBLK) && (dataLength > kMaxDeviceBytes || (dataLength != 0 && data == nullptr)))
        return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);

    status = Seek(Enum(), m_pInode, TARN_STR_UTF8, stored, storedLength);
    if (status == TARN_ERR_ALREADY_EXISTS) return TARN_ERR_ALREADY_EXISTS;
    if (status != TARN_ERR_NOT_FOUND) return TARN_REPORT(log, status);

    // Where the name finds room in a block the directory has, the create joins the
    // write-back's batch and writes nothing now: the write-back puts the new record (and a
    // new directory's first block before it, its parent's raised count after it) on the
    // disk before the block that gained the name. Otherwise (the directory grows or is
    // converted, an inline directory, a hard link, a long link) the batch goes out first
    // and the create writes its own steps in order.
    // A linear directory that grows by a block its record maps alone (and that does not
    // convert it to an indexed one) joins the batch too: the new block, with the name, is
    // reached only through the directory's record, which the write-back puts out with the
    // raised counts, after the new records.
    const u64 slot = Enum()->GetSlotBlock();
    const u64 dirBlocks = Enum()->GetDirBlocks();
    const bool longLink = type == EXT_S_IFLNK && !hardLink && dataLength >= kInodeBlockBytes;
    const bool plain = !hardLink && !longLink && !Enum()->IsInline() &&
                       (DirInode()->GetRaw()->i_flags.get() & EXT4_INLINE_DATA_FL) == 0;
    const bool inPlace = plain && slot != CLedraEntryNumerator::kNoEntryBlock &&
                         (Enum()->IsIndexed() || slot != CLedraEntryNumerator::kConvertBlock);
    const bool appends = plain && slot == CLedraEntryNumerator::kNoEntryBlock && !Enum()->IsIndexed() &&
                         dirBlocks != 0 && dirBlocks != CLedraEntryNumerator::kConvertBlock &&
                         MapStaysInRecord(DirInode()->GetRaw(), dirBlocks);
    const bool batched = inPlace || appends;
    struct NameInBlock {
        CExtSuperBlock* super;
        bool held;
        bool begun;
        ~NameInBlock() {
            if (begun) super->EndNameInBlock();
            if (held) super->ReleaseWriteBack();
        }
    } nameInBlock{super, false, false};
    if (batched) {
        u64 slotBlock = 0;
        status = TARN_OK;
        if (directory || appends) status = super->BeginRaise(GetId());
        if (status == TARN_OK && inPlace) status = Enum()->VolumeBlockOf(slot, &slotBlock);
        if (status == TARN_OK && inPlace) status = super->BeginNameInBlock(slotBlock);
        if (status == TARN_OK && inPlace) nameInBlock.begun = true;
        if (status == TARN_OK) {
            nameInBlock.held = true;
            super->HoldWriteBack();
        }
    } else {
        status = super->SettleBatch();
    }
    if (status != TARN_OK) return TARN_REPORT(log, status);

    CLedraInode* inode = nullptr;
    u32 number = 0;
    if (hardLink) {
        if (object == nullptr || *object == nullptr) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
        number = static_cast<u32>((*object)->GetId());
        CUnixInode* existing = nullptr;
        status = super->GetInode(number, &existing, false);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        inode = static_cast<CLedraInode*>(existing);
        // A directory has exactly one name.
        if (TypeOf(inode->GetMode()) == EXT_S_IFDIR) {
            inode->Release();
            return TARN_REPORT(log, TARN_ERR_WRONG_TYPE);
        }
        if (inode->GetLinkCount() >= kLinkMax) {
            inode->Release();
            if (log != nullptr) {
                (void)log->ErrorMsg(TARN_ERR_TOO_MANY_LINKS, kSourceTag, __LINE__,
                                    "Can't create a hardlink for the file: too many links");
            }
            return TARN_ERR_TOO_MANY_LINKS;
        }
    } else {
        if (directory) {
            status = CheckDirLink(m_pInode);
            if (status != TARN_OK) return status;
        }
        status = super->AllocInode(&number);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        TARN_TRACE(log, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "Create %s '%.*s', i=%llx",
                   directory ? "dir" : "file", static_cast<int>(storedLength),
                   reinterpret_cast<const char*>(stored), static_cast<unsigned long long>(number));
        CUnixInode* fresh = nullptr;
        status = super->GetInode(number, &fresh, true);
        if (status != TARN_OK) {
            // The number goes back to the bitmap: nothing uses it.
            (void)TARN_REPORT(log, super->GetInodeBitmap()->MarkFree(number, 1));
            return TARN_REPORT(log, status);
        }
        inode = static_cast<CLedraInode*>(fresh);
        (void)NewInodeFields(inode, mode, uid, gid);
    }
    ExtInode* raw = inode->GetRaw();

    if (!hardLink) {
        bool extents = HasFeature(kSbIncompat, EXT_INCOMPAT_EXTENTS);
        bool longLink = type == EXT_S_IFLNK && dataLength >= kInodeBlockBytes;
        bool inlineDir = false;
        if (directory && HasFeature(kSbIncompat, EXT_INCOMPAT_INLINE_DATA)) {
            u32 extra = 0;
            inlineDir = InodeExtraSize(inode->GetRecord(), inode->GetInodeSize(), &extra) &&
                        GetInlineLayout(inode->GetInodeSize(), extra).limit != 0;
        }
        // Only files, block directories and long symbolic links map data through an
        // extent tree; e2fsck clears the others when they carry the flag.
        u32 flags = raw->i_flags.get() & ~(EXT4_EXTENTS_FL | EXT4_INLINE_DATA_FL);
        if (extents && (type == EXT_S_IFREG || longLink || (directory && !inlineDir))) {
            flags |= EXT4_EXTENTS_FL;
            raw->i_flags = flags;
            SetEmptyExtentRoot(raw);
        } else {
            raw->i_flags = flags;
            for (u32 i = 0; i < 15; ++i) raw->i_block[i] = 0;
        }
        if (inlineDir) raw->i_flags = raw->i_flags.get() | EXT4_INLINE_DATA_FL;
        inode->SetDirty();

        if (directory) {
            status = InitNewDir(inode);
            if (status == TARN_OK) {
                AddDirLink(m_pInode);
                if (batched) super->NoteRaised();
                status = super->IncUsedDirs(number);
                if (status != TARN_OK) DropDirLink(m_pInode);
            }
        } else if (type == EXT_S_IFCHR || type == EXT_S_IFBLK) {
            if (dataLength != 0) m_pMemoryManager->Memcpy(raw->i_block, data, dataLength);
            raw->i_links_count = 1;
        } else if (type == EXT_S_IFLNK) {
            raw->i_links_count = 1;
            status = inode->SetSize(dataLength);
            u32 done = 0;
            if (status == TARN_OK)
                status = inode->ReadWrite(0, &done, const_cast<void*>(data), dataLength, true, false);
        } else {
            raw->i_links_count = 1;
        }
        if (status != TARN_OK) {
            (void)TARN_REPORT(log, status);
            DropNewInode(inode, false);
            inode->Release();
            return status;
        }
    }

    // The inode (for a new one with its bitmap bit and its group's counts; for a hard link
    // its raised link count) reaches the disk before the entry that names it: a failed
    // write later leaves an unnamed inode for e2fsck, never a name of a free inode nor one
    // more name than links.
    if (hardLink) {
        inode->IncLinkCount(1);
        raw->i_ctime = super->GetUnixTime();
        inode->SetDirty();
    }
    // A new inode that maps no block needs only itself on the disk first; a new directory
    // its first block too, and its parent's raised link count. A hard link needs only its
    // raised count (its record may map blocks still unwritten, so the count goes out
    // alone). A long link (its data block) takes the whole volume's write-back, which
    // keeps its order.
    if (batched) status = TARN_OK;
    else if (directory) status = super->WriteNewInode(inode, DirInode());
    else if (hardLink) status = super->WriteRaisedLinkCount(inode);
    else if (longLink) status = super->Flush();
    else status = super->WriteNewInode(inode);
    // The entry's file type follows the inode, also for a hard link.
    u8 fileType = HasFeature(kSbIncompat, EXT_INCOMPAT_FILETYPE) ? DirFileTypeFromMode(inode->GetMode()) : 0;
    u64 sizeBefore = DirInode()->GetSize();
    bool inlineParent = (DirInode()->GetRaw()->i_flags.get() & EXT4_INLINE_DATA_FL) != 0;
    if (status == TARN_OK) status = Enum()->AddEntry(number, stored, static_cast<u8>(storedLength), fileType);
    if (status == TARN_OK && batched) {
        if (appends) super->NoteRaised();
        if (inPlace ? Enum()->GetFoundBlock() == slot && DirInode()->GetSize() == sizeBefore
                    : Enum()->GetFoundBlock() == dirBlocks && DirInode()->GetSize() > sizeBefore &&
                          MapIsInRecord(DirInode()->GetRaw())) {
            super->NoteBatch();
        } else {
            // The room was elsewhere after all (never expected: the slot had room): the
            // name's block waits for the names' pass like the slot's, and the new inode
            // goes to the disk now, as an unbatched create's does.
            // (A new block stays in the pass ahead of the records that map it.)
            u64 foundBlock = 0;
            status = inPlace ? Enum()->VolumeBlockOf(Enum()->GetFoundBlock(), &foundBlock) : TARN_OK;
            if (status == TARN_OK && inPlace) super->NoteNameInBlock(foundBlock);
            if (status == TARN_OK) status = super->WriteNewInode(inode, directory ? DirInode() : nullptr);
            super->NoteBatch();
            (void)TARN_REPORT(log, status);
            status = TARN_OK;
        }
    } else if (status == TARN_OK) {
        // The entry follows its inode to the disk at once. A failed write leaves the
        // blocks dirty for the next write-back: the entry stands.
        (void)TARN_REPORT(log, WriteNewEntry(sizeBefore, inlineParent));
    }
    if (status != TARN_OK) {
        (void)TARN_REPORT(log, status);
        if (hardLink) {
            inode->DecLinkCount(1);
            inode->SetDirty();
        } else {
            DropNewInode(inode, directory);
        }
        inode->Release();
        return status;
    }
    inode->SetDirty();
    m_pInode->SetDirty();
    DirInode()->GetRaw()->i_mtime = super->GetUnixTime();
    DirInode()->GetRaw()->i_ctime = super->GetUnixTime();

    // s_prealloc_blocks and s_prealloc_dir_blocks are not honoured (Linux ignores them
    // too): initialised blocks past the size hold the old data of the free blocks, which a
    // later growth of the file shows, and e2fsck counts them as a wrong size or, in a
    // directory, as a corrupt block.
    super->UpdateDescChecksum(static_cast<u32>((number - 1) / super->GetInodesPerGroup()));
    inode->Release();

    if (hardLink || object == nullptr) return TARN_OK;
    ObjectInfo info = {};
    status = Open(TARN_STR_UTF8, stored, storedLength, object, &info);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

u32 CLedraDir::WriteNewEntry(u64 sizeBefore, bool inlineBefore) {
    bool inPlace = !inlineBefore && DirInode()->GetSize() == sizeBefore;
    u32 status = inPlace ? Enum()->CommitBlock() : Super()->Flush();
    if (status != TARN_OK) return TARN_REPORT(Log(), status);
    return TARN_OK;
}

// ---- Unlink -----------------------------------------------------------------------------

u32 CLedraDir::Unlink(u32 kind, const void* name, u32 length, CFSObject* openObject) {
    api::ILog* log = Log();
    CExtSuperBlock* super = Super();
    if (IsReadOnly()) return TARN_REPORT(log, TARN_ERR_READ_ONLY);
    if (name == nullptr || length == 0) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    ObjectInfo info = {};
    u32 status = FindByName(kind, name, length, &info);
    if (status != TARN_OK) return status;
    if (IsDotName(&info) || IsDotDotName(&info)) return TARN_ERR_NOT_FOUND;

    CUnixInode* found = nullptr;
    status = super->GetInode(info.Id, &found, false);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    auto* inode = static_cast<CLedraInode*>(found);
    if ((inode->GetFlags() & kNoDumpFlag) != 0) {
        TARN_TRACE(log, TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                   "Inode %llx has the 'do not delete' flag EXT2_NODUMP_FL",
                   static_cast<unsigned long long>(info.Id));
        inode->Release();
        return TARN_ERR_NO_MATCH;
    }
    TARN_TRACE(log, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "Unlink id=%llx", static_cast<unsigned long long>(info.Id));
    bool directory = TypeOf(inode->GetMode()) == EXT_S_IFDIR;
    if (directory) {
        status = IsEmpty(inode);
        if (status != TARN_OK) {
            if (status == TARN_ERR_DIR_NOT_EMPTY && log != nullptr) {
                (void)log->ErrorMsg(status, kSourceTag, __LINE__, "Directory isn't empty - can't delete it!");
            } else {
                (void)TARN_REPORT(log, status);
            }
            inode->Release();
            return status;
        }
        // FindByName positioned the directory's enumerator; IsEmpty used its own.
    }

    // Everything the free will need is checked while the name still stands: a damaged
    // map refuses the delete instead of leaving an unnamed inode with its blocks.
    if (directory || inode->GetLinkCount() <= 1) {
        status = inode->CheckFreeable();
        if (status != TARN_OK) {
            inode->Release();
            return TARN_REPORT(log, status);
        }
    }

    // The entry goes before anything frees the inode: a failure in between leaves an
    // unnamed inode for e2fsck, never a name of a freed one. A removal from a directory
    // block joins the write-back's batch, which puts the block on the disk before the
    // lowered count or the freed record (and the held frees after them). One from an
    // inline directory (its entries share the inode tables' pass with the freed record),
    // or of an inode that stays open (the orphan list), reaches the disk now, behind the
    // batch.
    const bool inlineParent =
        Enum()->IsInline() || (DirInode()->GetRaw()->i_flags.get() & EXT4_INLINE_DATA_FL) != 0;
    const bool freesOpen = (directory || inode->GetLinkCount() <= 1) && (openObject != nullptr || inode->GetRefCount() > 1);
    const bool batched = !inlineParent && !freesOpen;
    struct Held {
        CExtSuperBlock* super;
        bool on;
        ~Held() {
            if (on) super->ReleaseWriteBack();
        }
    } held{super, false};
    if (batched) {
        u64 block = 0;
        status = Enum()->VolumeBlockOf(Enum()->GetFoundBlock(), &block);
        if (status == TARN_OK) status = super->BeginRemoval(block);
        if (status == TARN_OK) {
            held.on = true;
            super->HoldWriteBack();
        }
    } else {
        status = super->SettleBatch();
    }
    if (status != TARN_OK) {
        inode->Release();
        return TARN_REPORT(log, status);
    }
    status = Enum()->RemoveEntry();
    if (status == TARN_OK && !batched) {
        status = Enum()->CommitBlock();
        if (status != TARN_OK) (void)TARN_REPORT(log, Enum()->RestoreEntry(static_cast<u32>(info.Id)));
    }
    if (status != TARN_OK) {
        inode->Release();
        return TARN_REPORT(log, status);
    }

    u32 now = super->GetUnixTime();
    if (directory) {
        inode->GetRaw()->i_links_count = 0;
        DropDirLink(m_pInode);
        (void)TARN_REPORT(log, super->DecUsedDirs(info.Id));
    } else if (inode->GetLinkCount() > 0) {
        inode->DecLinkCount(1);
    }
    inode->GetRaw()->i_ctime = now;
    DirInode()->GetRaw()->i_mtime = now;
    DirInode()->GetRaw()->i_ctime = now;
    inode->SetDirty();
    m_pInode->SetDirty();

    if (inode->GetLinkCount() == 0) {
        // Anyone else holding the inode (an open file or directory, also one opened by id,
        // a listing) keeps it until the last reference goes.
        bool stillOpen = openObject != nullptr || inode->GetRefCount() > 1;
        inode->SetFreeOnRelease(stillOpen);
        inode->GetRaw()->i_dtime = now;
        // Until then the orphan file records it, or else the orphan list holds it (a
        // directory's count has gone already, and would go again when Linux finished it);
        // an orphan's i_dtime stays 0 in the orphan file and links the list.
        bool recorded = false;
        if (stillOpen && !directory) {
            status = super->RecordOrphan(inode, &recorded);
            if (status != TARN_OK) (void)TARN_REPORT(log, status);
            if (recorded) {
                inode->GetRaw()->i_dtime = 0;
            } else {
                super->ListOrphan(inode);
            }
        }
        status = super->FreeInode(inode);
        if (status != TARN_OK) {
            inode->Release();
            return TARN_REPORT(log, status);
        }
        // Unbatched, the freed record follows its name to the disk at once: a crash
        // before the next write-back then leaves only its bitmap bits set, which e2fsck -p
        // gives back, instead of an unattached inode or an unconnected directory, which it
        // stops for. A failed write leaves the record dirty for the write-back.
        if (!stillOpen && !batched) (void)TARN_REPORT(log, super->WriteRecordAlone(inode));
    }
    if (batched) super->NoteBatch();
    inode->Release();
    return TARN_OK;
}

// ---- Rename -----------------------------------------------------------------------------

u32 CLedraDir::RenameInBlock(const u8* oldName, u32 oldLength, const u8* newName, u32 newLength, u32 number,
                             u8 fileType) {
    api::ILog* log = Log();
    CLedraEntryNumerator* e = Enum();
    u32 status = Seek(e, m_pInode, TARN_STR_UTF8, newName, newLength);
    if (status == TARN_ERR_ALREADY_EXISTS) return TARN_ERR_ALREADY_EXISTS;
    if (status != TARN_ERR_NOT_FOUND) return TARN_REPORT(log, status);
    u64 slot = e->GetSlotBlock();
    // An insertion into that block of a linear directory converts it to an indexed one,
    // which rewrites more than the block.
    bool converts = !e->IsIndexed() && !e->IsInline() && slot == CLedraEntryNumerator::kConvertBlock;
    status = Seek(e, m_pInode, TARN_STR_UTF8, oldName, oldLength);
    if (status != TARN_ERR_ALREADY_EXISTS) return TARN_REPORT(log, status == TARN_ERR_NOT_FOUND ? TARN_ERR_CORRUPT : status);
    u64 block = e->GetFoundBlock();
    if (slot == CLedraEntryNumerator::kNoEntryBlock || slot != block || converts) return TARN_ERR_NO_MATCH;
    // The new name into the room of the old one's block, the old one out of it, and the
    // block to the disk.
    status = Seek(e, m_pInode, TARN_STR_UTF8, newName, newLength);
    if (status != TARN_ERR_NOT_FOUND) return TARN_REPORT(log, status == TARN_ERR_ALREADY_EXISTS ? TARN_ERR_CORRUPT : status);
    status = e->AddEntry(number, newName, static_cast<u8>(newLength), fileType);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    auto dropNew = [&]() {
        if (Seek(e, m_pInode, TARN_STR_UTF8, newName, newLength) == TARN_ERR_ALREADY_EXISTS)
            (void)TARN_REPORT(log, e->RemoveEntry());
    };
    if (e->GetFoundBlock() != block) {
        dropNew();
        return TARN_ERR_NO_MATCH;
    }
    status = Seek(e, m_pInode, TARN_STR_UTF8, oldName, oldLength);
    if (status != TARN_ERR_ALREADY_EXISTS) {
        dropNew();
        return TARN_REPORT(log, status == TARN_ERR_NOT_FOUND ? TARN_ERR_CORRUPT : status);
    }
    // Both names change in one block, so the order of the write-back cannot split them:
    // a directory block waits for it (in the pass its other changes need); an inline
    // directory's record goes out now.
    status = e->RemoveEntry();
    if (status == TARN_OK && e->IsInline()) {
        status = e->CommitBlock();
        if (status != TARN_OK) (void)TARN_REPORT(log, e->RestoreEntry(number));
    }
    if (status != TARN_OK) {
        dropNew();
        return TARN_REPORT(log, status);
    }
    return TARN_OK;
}

u32 CLedraDir::Rename(u32 kind, const void* name, u32 length, CFSObject* object, CDir* destination,
                      const void* destinationName, u32 destinationLength) {
    api::ILog* log = Log();
    CExtSuperBlock* super = Super();
    if (destination == nullptr) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    auto* target = static_cast<CLedraDir*>(destination);
    u32 unit = getStringCharSize(kind);
    if (unit == 0) return TARN_REPORT(log, TARN_ERR_BAD_STRING);
    if (target->GetId() == GetId() && length == destinationLength && name != nullptr &&
        destinationName != nullptr &&
        m_pMemoryManager->Memcmp(name, destinationName, length * unit) == 0) {
        return TARN_OK;
    }
    if (IsEncrypted() || target->IsEncrypted()) return TARN_REPORT(log, TARN_ERR_NOT_IMPLEMENTED);
    if (IsReadOnly()) return TARN_REPORT(log, TARN_ERR_READ_ONLY);
    u8 oldName[kDirMaxNameLength];
    u32 oldLength = 0;
    u32 status = StoredName(kind, name, length, oldName, &oldLength);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    u8 newName[kDirMaxNameLength];
    u32 newLength = 0;
    status = StoredName(kind, destinationName, destinationLength, newName, &newLength);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    if ((oldLength == 1 && oldName[0] == '.') || (oldLength == 2 && oldName[0] == '.' && oldName[1] == '.'))
        return TARN_ERR_NOT_FOUND;

    // An existing target is never replaced.
    status = Seek(target->Enum(), target->m_pInode, TARN_STR_UTF8, newName, newLength);
    if (status == TARN_ERR_ALREADY_EXISTS) return TARN_ERR_ALREADY_EXISTS;
    if (status != TARN_ERR_NOT_FOUND) return TARN_REPORT(log, status);
    const u64 newSlot = target->Enum()->GetSlotBlock();

    status = Seek(Enum(), m_pInode, TARN_STR_UTF8, oldName, oldLength);
    if (status != TARN_ERR_ALREADY_EXISTS) return status == TARN_ERR_NOT_FOUND ? status : TARN_REPORT(log, status);
    const ExtDirEntry* entry = Enum()->GetFoundEntry();
    u32 number = entry->inode;
    u8 fileType = entry->file_type;
    status = super->CheckNamedInode(number);
    if (status != TARN_OK) return TARN_REPORT(log, status);

    // Within one directory, where the new name finds room in the block that holds the old
    // one (or in an inline directory's record), both names change in one write: the disk
    // never holds both names, nor neither, and the count stays as it is.
    if (target->GetId() == GetId() && newSlot != CLedraEntryNumerator::kNoEntryBlock && newSlot == Enum()->GetFoundBlock()) {
        status = RenameInBlock(oldName, oldLength, newName, newLength, number, fileType);
        if (status != TARN_ERR_NO_MATCH) {
            if (status != TARN_OK) return TARN_REPORT(log, status);
            u32 now = super->GetUnixTime();
            CUnixInode* moved = nullptr;
            if (super->GetInode(number, &moved, false) == TARN_OK) {
                static_cast<CLedraInode*>(moved)->GetRaw()->i_ctime = now;
                moved->SetDirty();
                moved->Release();
            }
            DirInode()->GetRaw()->i_mtime = now;
            DirInode()->GetRaw()->i_ctime = now;
            m_pInode->SetDirty();
            if (object != nullptr) {
                status = object->SetName(kind, destinationName, destinationLength);
                if (status != TARN_OK) (void)TARN_REPORT(log, status);
                target->AdoptOpenObject(object);
            }
            return TARN_OK;
        }
        // The room went elsewhere after all: the rename takes the two-step path.
        status = Seek(Enum(), m_pInode, TARN_STR_UTF8, oldName, oldLength);
        if (status != TARN_ERR_ALREADY_EXISTS) return TARN_REPORT(log, status == TARN_ERR_NOT_FOUND ? TARN_ERR_CORRUPT : status);
    }

    // The two-step rename writes its own steps in order: the pending batch goes first
    // (its names and records, so that the steps below never write a block with a name
    // whose record is not on the disk, nor name an inode the disk does not have yet).
    if (super->HasBatch()) {
        status = super->SettleBatch();
        if (status != TARN_OK) return TARN_REPORT(log, status);
        status = Seek(Enum(), m_pInode, TARN_STR_UTF8, oldName, oldLength);
        if (status != TARN_ERR_ALREADY_EXISTS) return TARN_REPORT(log, status == TARN_ERR_NOT_FOUND ? TARN_ERR_CORRUPT : status);
    }

    CUnixInode* moved = nullptr;
    status = super->GetInode(number, &moved, false);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    bool directory = TypeOf(moved->GetMode()) == EXT_S_IFDIR;
    bool newParent = target->GetId() != GetId();
    // A directory that changes parents gets a new "..": it is checked before anything
    // changes, so that a damaged one fails the rename with both directories untouched.
    CLedraEntryNumerator* walker = nullptr;
    auto fail = [&](u32 failure) {
        if (walker != nullptr) walker->Destroy();
        moved->Release();
        return TARN_REPORT(log, failure);
    };
    if (directory && newParent) {
        status = CheckNotBelow(number, target->m_pInode);
        if (status == TARN_OK) status = CheckDirLink(target->m_pInode);
        if (status != TARN_OK) return fail(status);
        walker = new (m_pMemoryManager, TARN_ALLOC_ZERO) CLedraEntryNumerator(m_pMemoryManager);
        static const char kAll[] = "*";
        status = walker != nullptr ? walker->Init(m_pFileSystem, moved, TARN_STR_UTF8, kAll, 1, 0)
                                   : TARN_ERR_NO_MEMORY;
        if (status == TARN_OK) status = walker->CheckParent(static_cast<u32>(GetId()));
        if (status != TARN_OK) return fail(status);
    }

    // A file is named twice for a moment: its link count is raised on the disk before the
    // new name gets there (the count alone: its record may map blocks not on the disk
    // yet), and comes down on the disk once the old name has left it, so a crash on the way
    // leaves at most a count above the names (a leak for e2fsck), never one more name
    // than links, which would free the file while a name still points at it. A file at
    // the link limit keeps its count.
    bool counted = !directory && moved->GetLinkCount() < kLinkMax;
    auto dropCount = [&]() {
        if (!counted) return;
        moved->DecLinkCount(1);
        moved->SetDirty();
        counted = false;
    };
    if (counted) {
        moved->IncLinkCount(1);
        moved->SetDirty();
        status = super->WriteRaisedLinkCount(static_cast<CLedraInode*>(moved));
        if (status != TARN_OK) {
            dropCount();
            return fail(status);
        }
    }

    // The new name first, on the disk, then the old one goes: a failure on the way leaves
    // the entry under one of its names.
    u64 targetSize = target->DirInode()->GetSize();
    bool inlineTarget = (target->DirInode()->GetRaw()->i_flags.get() & EXT4_INLINE_DATA_FL) != 0;
    status = Seek(target->Enum(), target->m_pInode, TARN_STR_UTF8, newName, newLength);
    if (status == TARN_ERR_NOT_FOUND) {
        status = target->Enum()->AddEntry(number, newName, static_cast<u8>(newLength), fileType);
    } else if (status == TARN_ERR_ALREADY_EXISTS) {
        dropCount();
        if (walker != nullptr) walker->Destroy();
        moved->Release();
        return TARN_ERR_ALREADY_EXISTS;
    }
    if (status == TARN_OK) {
        status = target->WriteNewEntry(targetSize, inlineTarget);
        if (status != TARN_OK) {
            (void)TARN_REPORT(log, status);
            if (Seek(target->Enum(), target->m_pInode, TARN_STR_UTF8, newName, newLength) ==
                TARN_ERR_ALREADY_EXISTS) {
                (void)TARN_REPORT(log, target->Enum()->RemoveEntry());
            }
        }
    }
    if (status != TARN_OK) {
        dropCount();
        return fail(status);
    }
    // Takes the new name away again when a later step fails.
    auto dropNewName = [&]() {
        if (Seek(target->Enum(), target->m_pInode, TARN_STR_UTF8, newName, newLength) ==
            TARN_ERR_ALREADY_EXISTS)
            (void)TARN_REPORT(log, target->Enum()->RemoveEntry());
        dropCount();
    };
    // The insertion may have split or rebuilt the block that held the old entry. The old
    // entry's block goes to the disk at once, as an unlinked entry's does: the window in
    // which both names stand on the disk ends with the call, not at the next write-back.
    status = Seek(Enum(), m_pInode, TARN_STR_UTF8, oldName, oldLength);
    if (status == TARN_ERR_ALREADY_EXISTS) {
        status = Enum()->RemoveEntry();
        if (status == TARN_OK) {
            status = Enum()->CommitBlock();
            if (status != TARN_OK) (void)TARN_REPORT(log, Enum()->RestoreEntry(number));
        }
    } else if (status == TARN_ERR_NOT_FOUND) {
        status = TARN_ERR_CORRUPT;
    }
    if (status != TARN_OK) {
        dropNewName();
        return fail(status);
    }
    if (walker != nullptr) {
        status = walker->SetParent(static_cast<u32>(target->GetId()));
        if (status != TARN_OK) {
            walker->Destroy();
            walker = nullptr;
            // The old name comes back and the new one goes: the directory stays where it
            // was.
            (void)TARN_REPORT(log, Enum()->RestoreEntry(number));
            dropNewName();
            return fail(status);
        }
        // The new ".." and the parents' counts go to the disk with the call, not at the
        // next write-back, which a crash would leave with a ".." naming the old parent
        // (e2fsck -p stops for it): the new parent counts the directory before its ".."
        // names it, the old one stops counting it after. A failed write leaves them dirty
        // for the write-back.
        AddDirLink(target->m_pInode);
        (void)TARN_REPORT(log, super->WriteRaisedLinkCount(target->DirInode()));
        (void)TARN_REPORT(log, walker->CommitParentBlock());
        walker->Destroy();
        walker = nullptr;
        DropDirLink(m_pInode);
        (void)TARN_REPORT(log, super->WriteLoweredLinkCount(DirInode()));
    }
    u32 now = super->GetUnixTime();
    static_cast<CLedraInode*>(moved)->GetRaw()->i_ctime = now;
    moved->SetDirty();
    DirInode()->GetRaw()->i_mtime = now;
    DirInode()->GetRaw()->i_ctime = now;
    m_pInode->SetDirty();
    target->DirInode()->GetRaw()->i_mtime = now;
    target->DirInode()->GetRaw()->i_ctime = now;
    target->m_pInode->SetDirty();

    // One name again, and the old one is off the disk: the count the file had goes to the
    // disk at once, so that a crash after the rename leaves no count above the names
    // (which a later unlink of the one name would turn into an unattached inode still
    // holding the data).
    bool lower = counted;
    dropCount();
    if (lower) (void)TARN_REPORT(log, super->WriteLoweredLinkCount(static_cast<CLedraInode*>(moved)));
    moved->Release();

    if (object != nullptr) {
        status = object->SetName(kind, destinationName, destinationLength);
        if (status != TARN_OK) (void)TARN_REPORT(log, status);
        target->AdoptOpenObject(object);
    }
    return TARN_OK;
}

}  // namespace TARN::Ledra2
