// Directories, files and directory enumeration of the older ext driver, through the
// ext2fs library's inode cache, directory and file functions.
#include "ext2fs/ledradir.h"

#include <cstring>

#include "tarn/report.h"
#include "tarn/strings.h"

namespace TARN::Ledra {

namespace {

// Turns names in a directory into inodes and inodes into open objects, then reads and changes them
// through the volume's library handle. By-name calls go through LookupInode, which converts the
// name, searches the directory and checks the inode number found; OpenChild then returns a
// matching object from the directory's lists or builds one and adds it. Create, Unlink,
// CreateHardLink and Rename refuse a read-only volume before they look up a name. Enumeration
// keeps its place in a separate object, so StartFind comes before FindNext, and both must be
// called on the same directory.
constexpr const char kSourceTag[] = "ext2fs\\ledradir";
// The longest name an ext directory entry can hold, in bytes. Buffers of this size carry no
// terminating zero, so the length has to travel with the text.
constexpr u32 kNameBytes = 255;

// Maps the top four bits of a mode to the type byte of a directory entry: 0x81A4 masks to 0x8000,
// a regular file. An unknown type gives 0, which LinkByMode replaces with the regular file type
// and Rename refuses.
u8 FileTypeOfMode(u16 mode) {
    switch (mode & 0xF000) {
        case 0x4000: return EXT2_FT_DIR;
        case 0x8000: return EXT2_FT_REG_FILE;
        case 0x2000: return EXT2_FT_CHRDEV;
        case 0x6000: return EXT2_FT_BLKDEV;
        case 0x1000: return EXT2_FT_FIFO;
        case 0xC000: return EXT2_FT_SOCK;
        case 0xA000: return EXT2_FT_SYMLINK;
        default: return 0;
    }
}

// The place of one enumeration: a byte offset into the directory and a buffer for one block, which
// FindNext fills. While m_Restart is set, the entry at m_Position is itself the next candidate;
// once it is clear, the search goes on behind that entry.
class CExtEntryNumerator final : public CEntryNumerator {
public:
    static CExtEntryNumerator* Make(api::IMemoryManager* memory) {
        return new (memory, TARN_ALLOC_ZERO) CExtEntryNumerator(memory);
    }
    void Destroy() override { delete this; }
    u64 GetPosition() override { return m_Position; }
    // The offset must be the start of an entry, as FindNext parses an entry header there, and that
    // entry is returned rather than skipped. The buffer can stay, because FindNext compares block
    // numbers before using it.
    void SetPosition(const u64* position) override {
        m_Position = *position;
        m_Restart = true;
    }
    // Unlike SetPosition this also disowns the buffer, so the first block is read again through
    // the I/O channel instead of being served from the old copy.
    void Reset() override {
        m_Position = 0;
        m_Restart = true;
        m_Block = 0xFFFFFFFF;
    }
    // Takes its own reference to the directory's inode, beside the one the CExtDir holds. After a
    // failure StartFind destroys the object, and the destructor gives back what had been obtained.
    [[nodiscard]] u32 Init(ext2_filsys fs, u32 ino, u32 flags) {
        m_Fs = fs;
        m_Flags = flags;
        m_Block = 0xFFFFFFFF;
        m_Restart = true;
        if (ext2fs_get_mem(fs->blocksize, &m_Buffer) != 0) return TARN_ERR_NO_MEMORY;
        m_Dir.setFs(fs);
        if (m_Dir.open(ino) == nullptr) return TARN_ERR_NO_MEMORY;
        return TARN_OK;
    }
    ~CExtEntryNumerator() {
        ext2fs_free_mem(&m_Buffer);
        (void)m_Dir.release();
    }

    // A byte offset into the directory's data, not a count of entries.
    u64 m_Position = 0;
    ext2_filsys m_Fs = nullptr;
    InodeRef m_Dir;
    u8* m_Buffer = nullptr;
    // The directory block now in m_Buffer; 0xFFFFFFFF stands for none.
    u32 m_Block = 0xFFFFFFFF;
    u32 m_Flags = 0;
    bool m_Restart = true;

private:
    explicit CExtEntryNumerator(api::IMemoryManager* memory) : CEntryNumerator(memory) {}
};

}  // namespace

// ---- directories ----

CExtDir::CExtDir(api::IMemoryManager* memory, CExtFileSystem* volume) : CDir(memory), m_pVolume(volume) {
    // The two heads carry no object. Both lists are circular, and the loops over them end when
    // they are back at the head.
    m_Files.Init(nullptr);
    m_Dirs.Init(nullptr);
}

CExtDir* CExtDir::Make(api::IMemoryManager* memory, CExtFileSystem* volume) {
    return new (memory, TARN_ALLOC_ZERO) CExtDir(memory, volume);
}

// The saved lookup names go first, while m_Inode still knows its number. Children still open
// outlive the directory: they are taken off its lists and lose their parent, but are not
// destroyed.
CExtDir::~CExtDir() {
    m_pVolume->ForgetLookupDir(m_Inode.ino());
    DetachChildren(false);
    (void)m_Inode.release();
    m_Link.Unlink();
}

void CExtDir::Destroy() { delete this; }

// Empties both lists. With close set the children are destroyed too, and a child directory first
// closes its own children, since its destructor alone would merely detach them.
void CExtDir::DetachChildren(bool close) {
    ObjectLink* heads[2] = {&m_Dirs, &m_Files};
    for (ObjectLink* head : heads) {
        while (head->next != head) {
            ObjectLink* link = head->next;
            CFSObject* child = link->object;
            // Taking the link out first is what moves the loop on. Destroy unlinks the same link a
            // second time, so Unlink has to bear a link that is already out of its list.
            link->Unlink();
            child->SetParent(nullptr);
            if (close) {
                if (child->GetType() == TARN_OBJECT_DIR) static_cast<CExtDir*>(child)->DetachChildren(true);
                child->Destroy();
            }
        }
    }
}

// Searches the files, then the directories depth first. The handle is only compared with the
// addresses of listed objects and never dereferenced, so a value that matches none of them gives
// null.
CFSObject* CExtDir::FindOpen(u64 handle) {
    ObjectLink* heads[2] = {&m_Files, &m_Dirs};
    for (ObjectLink* head : heads) {
        for (ObjectLink* link = head->next; link != head; link = link->next) {
            CFSObject* child = link->object;
            if (static_cast<u64>(reinterpret_cast<std::uintptr_t>(child)) == handle) return child;
            if (head == &m_Dirs)
                if (CFSObject* found = static_cast<CExtDir*>(child)->FindOpen(handle)) return found;
        }
    }
    return nullptr;
}

// The library handle must be set before the inode can be opened. The object is not yet on the
// parent's list here; OpenChild adds it once this has succeeded, and destroys it otherwise.
u32 CExtDir::Init(u32 inode, CExtDir* parent, u32 kind, const void* name, u32 length) {
    m_Inode.setFs(m_pVolume->Handle());
    if (m_Inode.open(inode) == nullptr) return TARN_ERR_NO_MEMORY;
    m_pVolume->UpdateNow();
    m_pParent = parent;
    return SetName(kind, name, length);
}

// Converts a name to UTF-8 for the library. The out buffer must hold kNameBytes bytes and gets no
// terminator; outLength is set only on success. An empty name, or one that converts to nothing, is
// a bad name.
u32 CExtDir::ToLibraryName(u32 kind, const void* name, u32 length, char* out, u32* outLength) {
    if (length == 0 || name == nullptr) return TARN_ERR_BAD_NAME;
    u32 stored = 0;
    u32 status = m_pVolume->Strings()->Convert(kind, name, length, TARN_STR_UTF8, out, kNameBytes, &stored);
    if (status != TARN_OK) return status;
    if (stored == 0) return TARN_ERR_BAD_NAME;
    *outLength = stored;
    return TARN_OK;
}

// Finds the inode behind a name. With follow set a symbolic link is replaced by its target, so the
// number and the reference handed out are the target's; without it the link itself is returned. On
// a failure before the inode is settled, *inode stays 0.
u32 CExtDir::LookupInode(u32 kind, const void* name, u32 length, u32* inode, InodeRef* out, bool follow) {
    *inode = 0;
    if (length == 0) return TARN_ERR_BAD_NAME;
    m_pVolume->UpdateNow();
    char text[kNameBytes];
    u32 textLength = 0;
    u32 status = ToLibraryName(kind, name, length, text, &textLength);
    if (status != TARN_OK) return status;
    ext2_filsys fs = m_pVolume->Handle();
    ext2_ino_t ino = 0;
    errcode_t rc = ext2fs_lookup(fs, m_Inode, text, static_cast<int>(textLength), nullptr, &ino);
    if (rc != 0) return MapExt2Error(rc);
    // An entry (or "..") naming a reserved inode is damage: nothing is read or written
    // through it, not even its inode.
    status = m_pVolume->CheckNamedInode(ino);
    if (status != TARN_OK) return status;
    InodeRef ref(fs, ino);
    if (!ref.valid()) return TARN_ERR_NO_MEMORY;
    // The target number comes out of the link's resolution, so it passes the same check as the
    // first one before the reference moves over to it.
    if (follow && (ref.inode()->i_mode & 0xF000) == 0xA000) {
        // A relative target is resolved from the directory that holds the link.
        ext2_ino_t target = 0;
        rc = follow_link(fs, EXT2_ROOT_INO, m_Inode.ino(), ino, 0, nullptr, &target);
        if (rc != 0) return MapExt2Error(rc);
        status = m_pVolume->CheckNamedInode(target);
        if (status != TARN_OK) return status;
        if (ref.open(target) == nullptr) return TARN_ERR_NO_MEMORY;
        ino = target;
    }
    *inode = ino;
    if (out != nullptr) {
        out->assign(ref);
    }
    // What is saved is the name as found here: after a followed link, the target's inode is kept
    // under the link's name. A failure to save fails the whole lookup, although *inode and out are
    // already filled.
    return m_pVolume->SaveLookupInfo(ino, this, text, textLength);
}

// Gives the number of the entry itself; a symbolic link is not followed.
u32 CExtDir::GetChildId(u32 kind, const void* name, u32 length, u32* inode) {
    if (inode == nullptr) return TARN_ERR_BAD_PARAMS;
    return LookupInode(kind, name, length, inode, nullptr, false);
}

// Returns the object already open for this inode and name, or builds one. A repeated open
// therefore shares one object, and closing it through either pointer ends it for both.
u32 CExtDir::OpenChild(u32 inode, u32 kind, const void* name, u32 length, bool isDir, CFSObject** out) {
    ObjectLink* head = isDir ? &m_Dirs : &m_Files;
    for (ObjectLink* link = head->next; link != head; link = link->next) {
        CFSObject* child = link->object;
        // The inode alone does not decide: two hard links to one file get an object each, since an
        // object carries its name. An empty name matches only an object that has none.
        if (child->GetId() == inode &&
            (length == 0 ? child->GetNameLength() == 0
                         : child->CompareName(m_pVolume->Strings(), kind, name, length) == TARN_OK)) {
            *out = child;
            return TARN_OK;
        }
    }
    *out = nullptr;
    api::IMemoryManager* memory = GetMemoryManager();
    CFSObject* object = nullptr;
    u32 status = TARN_OK;
    if (isDir) {
        CExtDir* dir = CExtDir::Make(memory, m_pVolume);
        if (dir == nullptr) return TARN_ERR_NO_MEMORY;
        status = dir->Init(inode, this, kind, length == 0 ? "" : name, length);
        object = dir;
    } else {
        CExtFile* file = CExtFile::Make(memory, m_pVolume);
        if (file == nullptr) return TARN_ERR_NO_MEMORY;
        status = file->Init(inode, this, kind, length == 0 ? "" : name, length);
        object = file;
    }
    // The new object is not on a list yet, so destroying it is enough to undo the attempt.
    if (status != TARN_OK) {
        object->Destroy();
        return status;
    }
    // Listed only when complete, so that FindOpen and later opens cannot meet a half-built object.
    object->GetLink()->InsertAfter(head);
    *out = object;
    return TARN_OK;
}

u32 CExtDir::GetObjectInfo(ObjectInfo* info) {
    return m_pVolume->GetInodeInfo(m_Inode.ino(), info, m_NameKind, m_pName, m_NameLength);
}

u32 CExtDir::SetObjectInfo(const ObjectInfo* info, u32 mask) { return m_pVolume->SetInodeInfo(m_Inode.ino(), info, mask); }

// A plain flush has nothing to write here. With close set the object deletes itself, unless
// children are still open, so after TARN_OK the caller's pointer is dead.
u32 CExtDir::Flush(u8 close) {
    if (close == 0) return TARN_OK;
    if (GetOpenCount() > 0) return TARN_ERR_DIR_NOT_EMPTY;
    Destroy();
    return TARN_OK;
}

u32 CExtDir::ListEa(void* buffer, u32 size, u32* length) { return m_pVolume->ListEa(m_Inode.ino(), buffer, size, length); }
u32 CExtDir::GetEa(const char* name, u32 nameLength, void* buffer, u32 size, u32* valueSize) {
    return m_pVolume->GetEa(m_Inode.ino(), name, nameLength, buffer, size, valueSize);
}

// Opens a file or a directory, whichever the name leads to after links are followed. The info is
// filled under the name asked for, which for a link is the link's name with the target's data.
u32 CExtDir::Open(u32 kind, const void* name, u32 length, CFSObject** object, ObjectInfo* info) {
    if (object == nullptr || info == nullptr) return TARN_ERR_BAD_PARAMS;
    *object = nullptr;
    TARN_TRACE(m_pVolume->Log(), TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CExtDir::Open '%s'",
               m_pVolume->TraceName(kind, name, length));
    u32 ino = 0;
    InodeRef ref;
    u32 status = LookupInode(kind, name, length, &ino, &ref, true);
    if (status != TARN_OK) return status;
    // The type is read before the reference is released; OpenChild then takes references of its
    // own.
    bool isDir = (ref.inode()->i_mode & 0xF000) == 0x4000;
    (void)ref.release();
    status = OpenChild(ino, kind, name, length, isDir, object);
    if (status != TARN_OK) return status;
    return m_pVolume->GetInodeInfo(ino, info, kind, name, length);
}

u32 CExtDir::OpenDir(u32 kind, const void* name, u32 length, CDir** dir) {
    *dir = nullptr;
    u32 ino = 0;
    InodeRef ref;
    u32 status = LookupInode(kind, name, length, &ino, &ref, true);
    if (status != TARN_OK) return status;
    if ((ref.inode()->i_mode & 0xF000) != 0x4000) return TARN_ERR_NOT_A_DIR;
    (void)ref.release();
    CFSObject* object = nullptr;
    status = OpenChild(ino, kind, name, length, true, &object);
    if (status == TARN_OK) *dir = static_cast<CDir*>(object);
    return status;
}

u32 CExtDir::OpenFile(u32 kind, const void* name, u32 length, CFile** file) {
    *file = nullptr;
    u32 ino = 0;
    InodeRef ref;
    u32 status = LookupInode(kind, name, length, &ino, &ref, true);
    if (status != TARN_OK) return status;
    if ((ref.inode()->i_mode & 0xF000) == 0x4000) return TARN_ERR_NOT_A_DIR;
    (void)ref.release();
    CFSObject* object = nullptr;
    status = OpenChild(ino, kind, name, length, false, &object);
    if (status == TARN_OK) *file = static_cast<CFile*>(object);
    return status;
}

u32 CExtDir::CloseDir(CDir* dir) { return dir == nullptr ? TARN_ERR_BAD_PARAMS : dir->Flush(1); }
u32 CExtDir::CloseFile(CFile* file) { return file == nullptr ? TARN_ERR_BAD_PARAMS : file->Flush(1); }

// Reports on the target of a symbolic link, under the link's name, and creates no object.
u32 CExtDir::GetObjectInfoByName(u32 kind, const void* name, u32 length, ObjectInfo* info) {
    u32 ino = 0;
    u32 status = LookupInode(kind, name, length, &ino, nullptr, true);
    if (status != TARN_OK) return status;
    return m_pVolume->GetInodeInfo(ino, info, kind, name, length);
}

u32 CExtDir::SetObjectInfoByName(u32 kind, const void* name, u32 length, const ObjectInfo* info, u32 mask) {
    u32 ino = 0;
    u32 status = LookupInode(kind, name, length, &ino, nullptr, true);
    if (status != TARN_OK) return status;
    return m_pVolume->SetInodeInfo(ino, info, mask);
}

// Adds an entry for an inode. For a directory the library's mkdir does the work on the inode
// number given; for other types a plain entry is linked, and the inode's link count is left to the
// caller.
u32 CExtDir::LinkByMode(InodeRef& parent, u32 inode, const char* name, u32 length, u16 mode) {
    ext2_filsys fs = m_pVolume->Handle();
    for (int attempt = 0; attempt < 2; ++attempt) {
        errcode_t rc = (mode & 0xF000) == 0x4000
                           ? ext2fs_mkdir(fs, parent, inode, name, static_cast<int>(length))
                           : ext2fs_link(fs, parent, name, static_cast<int>(length), inode,
                                         FileTypeOfMode(mode) == 0 ? static_cast<int>(EXT2_FT_REG_FILE) : FileTypeOfMode(mode));
        // A full directory is the one error worth a second try: the directory is expanded and the
        // same call repeated once. Other codes, success among them, are returned at once.
        if (rc != EXT2_ET_DIR_NO_SPACE || attempt == 1) return MapExt2Error(rc);
        rc = ext2fs_expand_dir(fs, parent);
        if (rc != 0) return MapExt2Error(rc);
    }
    return TARN_ERR_NO_SPACE;
}

// Makes a directory, file, device node or symbolic link and opens it if object is given. data and
// dataLength are the target text of a symbolic link and are ignored for other types.
u32 CExtDir::Create(u32 kind, const void* name, u32 length, u16 mode, u32 uid, u32 gid, const void* data,
                    u32 dataLength, CFSObject** object) {
    if (length == 0) return TARN_ERR_BAD_NAME;
    if (uid > 255 || gid > 255) return TARN_ERR_BAD_PARAMS;
    if (object != nullptr) *object = nullptr;
    if (m_pVolume->IsReadOnly()) return TARN_ERR_READ_ONLY;
    u32 existing = 0;
    u32 status = LookupInode(kind, name, length, &existing, nullptr, false);
    if (status == TARN_OK) return TARN_ERR_ALREADY_EXISTS;
    // Only "not found" lets the creation go on. Another failure, such as a corrupt entry, says
    // nothing about whether the name is free.
    if (status != TARN_ERR_NOT_FOUND) return status;
    char text[kNameBytes];
    u32 textLength = 0;
    status = ToLibraryName(kind, name, length, text, &textLength);
    if (status != TARN_OK) return status;
    ext2_filsys fs = m_pVolume->Handle();
    ext2_ino_t ino = 0;
    // This picks a free number near the parent but does not mark it as used;
    // ext2fs_inode_alloc_stats2 does that further down for inodes that are not directories.
    errcode_t rc = ext2fs_new_inode(fs, m_Inode.ino(), mode, nullptr, &ino);
    if (rc != 0) return MapExt2Error(rc);
    bool isDir = (mode & 0xF000) == 0x4000;
    if (isDir) {
        status = LinkByMode(m_Inode, ino, text, textLength, mode);
        if (status != TARN_OK) return status;
        // The library has built the directory's inode by now, so it is opened afterwards, just to
        // put the owner in.
        InodeRef made(fs, ino);
        if (!made.valid()) return TARN_ERR_NO_MEMORY;
        made.inode()->i_uid = static_cast<u16>(uid);
        made.inode()->i_gid = static_cast<u16>(gid);
        rc = made.flush();
        if (rc != 0) return MapExt2Error(rc);
    } else {
        InodeRef made(fs);
        // The inode does not exist on disk yet, so a fresh cache record is made for the number
        // instead of reading one.
        made.adopt(ino, InodeCache::create(fs->icache, ino));
        if (!made.valid()) return TARN_ERR_NO_MEMORY;
        Ext2Inode* in = made.inode();
        in->i_uid = static_cast<u16>(uid);
        in->i_gid = static_cast<u16>(gid);
        in->i_mode = static_cast<u16>(mode & ~fs->umask);
        in->i_links_count = 1;
        // On a volume with the extents feature (0x40) a new regular file is mapped by extents from
        // the start, so it needs the flag and an empty extent root.
        if ((fs->super->s_feature_incompat & 0x40) != 0 && (mode & 0xF000) == 0x8000) {
            in->i_flags = in->i_flags | 0x80000;
            // The root is a header with the extent magic and, at byte 4, room for four entries:
            // the 60 bytes of i_block hold a 12-byte header and four entries of 12 bytes. Without
            // the magic the library would reject the tree.
            TARN::StoreLe16(in->i_block, 0xF30A);
            TARN::StoreLe16(reinterpret_cast<u8*>(in->i_block) + 4, 4);
        }
        rc = made.flush();
        if (rc != 0) {
            // Clearing the flag drops the pending write, so that releasing the record does not try
            // the failed write again.
            made.record()->dirty = 0;
            return MapExt2Error(rc);
        }
        status = LinkByMode(m_Inode, ino, text, textLength, mode);
        if (status != TARN_OK) {
            // Not linked: the inode stays free on disk.
            std::memset(in, 0, sizeof(Ext2Inode));
            (void)made.flush();
            return status;
        }
        // The number is marked as used only after the entry exists, so a failed link has no bitmap
        // change to take back. The 0 says that it is not a directory.
        ext2fs_inode_alloc_stats2(fs, ino, +1, 0);
        if ((mode & 0xF000) == 0xA000 && data != nullptr) {
            in->i_size_lo = dataLength;
            // A target of up to 59 bytes sits in the inode itself, where i_block is free because
            // the extent root is set up for regular files alone. From 60 bytes on it goes into
            // data blocks; ReadLink splits at the same limit.
            if (dataLength < 60) {
                std::memcpy(in->i_block, data, dataLength);
            } else {
                // The inode is written out before the file is opened on its number. Each round
                // then sets the position itself and goes on behind what was written, and a write
                // of nothing ends the loop.
                rc = made.flush();
                ext2_file_t file = nullptr;
                if (rc == 0) rc = ext2fs_file_open2(fs, ino, nullptr, EXT2_FILE_WRITE, &file);
                u32 done = 0;
                while (rc == 0 && done < dataLength) {
                    u32 written = 0;
                    file->pos = done;
                    rc = ext2fs_file_write(file, dataLength - done, static_cast<const u8*>(data) + done, &written);
                    if (written == 0) break;
                    done += written;
                }
                if (file != nullptr) {
                    // The file is closed after a failed write as well; the first error is the one
                    // reported.
                    errcode_t closed = ext2fs_file_close(file);
                    if (rc == 0) rc = closed;
                }
                if (rc != 0) return MapExt2Error(rc);
            }
        }
        rc = made.flush();
        if (rc != 0) return MapExt2Error(rc);
    }
    if (object != nullptr) return OpenChild(ino, kind, name, length, isDir, object);
    return TARN_OK;
}

u32 CExtDir::CreateDir(u32 kind, const void* name, u32 length, CFSObject** object) {
    return Create(kind, name, length, static_cast<u16>((0666 & ~m_pVolume->Handle()->umask) | 0x4000), 0, 0,
                  nullptr, 0, object);
}

u32 CExtDir::CreateFile(u32 kind, const void* name, u32 length, CFSObject** object) {
    return Create(kind, name, length, static_cast<u16>((0666 & ~m_pVolume->Handle()->umask) | 0x8000), 0, 0,
                  nullptr, 0, object);
}

// 0xA1ED is the symbolic link type with permissions 0755. An object is opened only when the caller
// wants the id, and is destroyed once the number has been read from it.
u32 CExtDir::CreateSymlink(u32 kind, const void* name, u32 length, const char* target, u32 targetLength, u64* id) {
    CFSObject* object = nullptr;
    u32 status = Create(kind, name, length, 0xA1ED, 0, 0, target, targetLength, id != nullptr ? &object : nullptr);
    if (status == TARN_OK && object != nullptr) {
        *id = object->GetId();
        object->Destroy();
    }
    return status;
}

// Tests whether a link can be resolved: the target found is not handed back, and the status is the
// answer. A name that is no symbolic link counts as not found.
u32 CExtDir::ResolveLink(u32 kind, const void* name, u32 length) {
    u32 ino = 0;
    InodeRef ref;
    u32 status = LookupInode(kind, name, length, &ino, &ref, false);
    if (status != TARN_OK) return status;
    if ((ref.inode()->i_mode & 0xF000) != 0xA000) return TARN_ERR_NOT_FOUND;
    ext2_ino_t target = 0;
    errcode_t rc = follow_link(m_pVolume->Handle(), EXT2_ROOT_INO, m_Inode.ino(), ino, 0, nullptr, &target);
    return MapExt2Error(rc);
}

namespace {

struct EmptyContext {
    bool empty;
    ext2_ino_t parent;
};

// Stops at the first entry that is neither "." nor "..". Entries with inode 0 are unused slots and
// do not make a directory non-empty. The name follows directly behind the fixed entry header.
int EmptyDirProc(Ext2DirEntry* d, int, int, u8*, void* priv) {
    auto* e = static_cast<EmptyContext*>(priv);
    if (d->inode == 0) return 0;
    const char* name = reinterpret_cast<const char*>(d) + sizeof(Ext2DirEntry);
    if (d->name_len == 1 && name[0] == '.') return 0;
    if (d->name_len == 2 && name[0] == '.' && name[1] == '.') {
        e->parent = d->inode;
        return 0;
    }
    e->empty = false;
    return DIRENT_ABORT;
}

struct DotDotContext {
    ext2_ino_t target;
};

int FixDotDotProc(Ext2DirEntry* d, int, int, u8*, void* priv) {
    const char* name = reinterpret_cast<const char*>(d) + sizeof(Ext2DirEntry);
    if (d->name_len != 2 || name[0] != '.' || name[1] != '.') return 0;
    d->inode = static_cast<DotDotContext*>(priv)->target;
    // DIRENT_CHANGED has the library write the block back; without it the new number would stay in
    // the buffer. DIRENT_ABORT ends the walk, as there is a single ".." to change.
    return DIRENT_CHANGED | DIRENT_ABORT;
}

}  // namespace

// Removes a name; a symbolic link is removed itself, not its target. object, if given, is the
// caller's open object for the inode, which is taken off its parent's list when the last link
// goes.
u32 CExtDir::Unlink(u32 kind, const void* name, u32 length, CFSObject* object) {
    if (m_pVolume->IsReadOnly()) return TARN_ERR_READ_ONLY;
    u32 ino = 0;
    InodeRef ref;
    u32 status = LookupInode(kind, name, length, &ino, &ref, false);
    if (status != TARN_OK) return status;
    // The name "." leads back to this directory, and ".." may lead to the root; neither can be
    // removed from here.
    if (ino == m_Inode.ino() || ino == EXT2_ROOT_INO) return TARN_ERR_NOT_FOUND;
    ext2_filsys fs = m_pVolume->Handle();
    Ext2Inode* in = ref.inode();
    bool isDir = (in->i_mode & 0xF000) == 0x4000;
    if (isDir) {
        EmptyContext e{true, 0};
        errcode_t rc = ext2fs_dir_iterate(fs, ref, 0, nullptr, EmptyDirProc, &e);
        if (rc != 0) return MapExt2Error(rc);
        if (!e.empty) return TARN_ERR_DIR_NOT_EMPTY;
        // An empty directory loses its entry in the parent and its own "." together, so its count
        // goes straight to 0. Other inodes lose one link and live on while a further name remains.
        in->i_links_count = 0;
    } else if (in->i_links_count > 0) {
        in->i_links_count = static_cast<u16>(in->i_links_count - 1);
    }
    // The deletion time marks the inode as deleted. The open object is detached rather than
    // destroyed, because the caller still holds it.
    if (in->i_links_count == 0) {
        in->i_dtime = static_cast<u32>(ext2fs_now(fs));
        if (object != nullptr) {
            object->GetLink()->Unlink();
            object->SetParent(nullptr);
        }
    }
    ref.markDirty();
    char text[kNameBytes];
    u32 textLength = 0;
    status = ToLibraryName(kind, name, length, text, &textLength);
    if (status != TARN_OK) return status;
    errcode_t rc = ext2fs_unlink(fs, m_Inode, text, static_cast<int>(textLength));
    if (rc != 0) return MapExt2Error(rc);
    // The removed directory's ".." counted as a link to this one, so this directory's count drops
    // as well.
    if (isDir) {
        Ext2Inode* self = m_Inode.inode();
        if (self->i_links_count > 0) self->i_links_count = static_cast<u16>(self->i_links_count - 1);
        rc = m_Inode.flush();
        if (rc != 0) return MapExt2Error(rc);
    }
    rc = ref.release();
    return MapExt2Error(rc);
}

// Gives an open object's inode a second name in this directory. The entry is made first and the
// count raised afterwards, so a failed link leaves the count as it was.
u32 CExtDir::CreateHardLink(CFSObject* existing, u32 kind, const void* name, u32 length) {
    if (existing == nullptr) return TARN_ERR_BAD_PARAMS;
    if (m_pVolume->IsReadOnly()) return TARN_ERR_READ_ONLY;
    u32 found = 0;
    u32 status = LookupInode(kind, name, length, &found, nullptr, false);
    if (status == TARN_OK) return TARN_ERR_ALREADY_EXISTS;
    if (status != TARN_ERR_NOT_FOUND) return status;
    ext2_filsys fs = m_pVolume->Handle();
    InodeRef ref(fs, static_cast<u32>(existing->GetId()));
    if (!ref.valid()) return TARN_ERR_NO_MEMORY;
    u8 type = FileTypeOfMode(ref.inode()->i_mode);
    // Regular files and device nodes can be linked. Directories, symbolic links, pipes and sockets
    // are refused.
    if (type != EXT2_FT_REG_FILE && type != EXT2_FT_CHRDEV && type != EXT2_FT_BLKDEV) return TARN_ERR_NOT_IMPLEMENTED;
    // 65000 is the highest count reached: a file with 64999 links can still get one more.
    if (ref.inode()->i_links_count >= 65000) return TARN_ERR_TOO_MANY_LINKS;
    char text[kNameBytes];
    u32 textLength = 0;
    status = ToLibraryName(kind, name, length, text, &textLength);
    if (status != TARN_OK) return status;
    status = LinkByMode(m_Inode, ref.ino(), text, textLength, ref.inode()->i_mode);
    if (status != TARN_OK) return status;
    ref.inode()->i_links_count = static_cast<u16>(ref.inode()->i_links_count + 1);
    ref.markDirty();
    return MapExt2Error(ref.release());
}

// Moves a name within this directory, or into destination if given. The new entry is linked before
// the old one is removed, so a failure in between leaves the inode with a name. Its own link count
// is untouched, since one name comes and one goes.
u32 CExtDir::Rename(u32 kind, const void* name, u32 length, CFSObject*, CDir* destination, const void* newName,
                    u32 newLength) {
    if (m_pVolume->IsReadOnly()) return TARN_ERR_READ_ONLY;
    CExtDir* target = destination != nullptr ? static_cast<CExtDir*>(destination) : this;
    u32 found = 0;
    // The new name is looked up in the target directory and must be free; an existing entry is not
    // replaced.
    u32 status = target->LookupInode(kind, newName, newLength, &found, nullptr, false);
    if (status == TARN_OK) return TARN_ERR_ALREADY_EXISTS;
    if (status != TARN_ERR_NOT_FOUND) return status;
    u32 ino = 0;
    InodeRef ref;
    status = LookupInode(kind, name, length, &ino, &ref, false);
    if (status != TARN_OK) return status;
    u8 type = FileTypeOfMode(ref.inode()->i_mode);
    // The type goes into the new entry, so an inode of unknown type cannot be moved.
    if (type == 0) return TARN_ERR_BAD_PARAMS;
    ext2_filsys fs = m_pVolume->Handle();
    bool isDir = type == EXT2_FT_DIR;
    // The walk follows the parents of the open objects from the target upwards, and finding the
    // moved inode among them means that the target lies inside it.
    if (isDir && target != this) {
        // A directory must not move below itself.
        for (CDir* up = target; up != nullptr; up = up->GetParent())
            if (up->GetId() == ino) return TARN_ERR_BAD_PARAMS;
    }
    char oldText[kNameBytes];
    char newText[kNameBytes];
    u32 oldLength = 0;
    u32 newTextLength = 0;
    status = ToLibraryName(kind, name, length, oldText, &oldLength);
    if (status == TARN_OK) status = ToLibraryName(kind, newName, newLength, newText, &newTextLength);
    if (status != TARN_OK) return status;
    errcode_t rc = 0;
    // As in LinkByMode, a full directory is expanded once. Here a directory too gets a plain link,
    // because its inode exists already.
    for (int attempt = 0; attempt < 2; ++attempt) {
        rc = ext2fs_link(fs, target->m_Inode, newText, static_cast<int>(newTextLength), ino, type);
        if (rc != EXT2_ET_DIR_NO_SPACE || attempt == 1) break;
        rc = ext2fs_expand_dir(fs, target->m_Inode);
        if (rc != 0) break;
    }
    if (rc != 0) return MapExt2Error(rc);
    rc = ext2fs_unlink(fs, m_Inode, oldText, static_cast<int>(oldLength));
    if (rc != 0) return MapExt2Error(rc);
    // A directory that changes parents needs its ".." pointed at the new one, and the link that
    // ".." stands for moves along: with counts of 3 and 2, the old parent goes to 2 and the new
    // one to 3. Within one directory nothing changes.
    if (isDir && target != this) {
        DotDotContext c{target->m_Inode.ino()};
        rc = ext2fs_dir_iterate(fs, ref, 0, nullptr, FixDotDotProc, &c);
        if (rc != 0) return MapExt2Error(rc);
        if (m_Inode.inode()->i_links_count > 0)
            m_Inode.inode()->i_links_count = static_cast<u16>(m_Inode.inode()->i_links_count - 1);
        target->m_Inode.inode()->i_links_count = static_cast<u16>(target->m_Inode.inode()->i_links_count + 1);
        rc = m_Inode.flush();
        if (rc == 0) rc = target->m_Inode.flush();
        if (rc != 0) return MapExt2Error(rc);
    }
    return MapExt2Error(ref.release());
}

// Counts the child objects open in memory, not the entries on disk, so a full directory with
// nothing open reports empty. Each of the three outputs may be null.
u32 CExtDir::CountEntries(u8* empty, u32* directories, u32* files) {
    if (empty != nullptr) *empty = 1;
    u32 dirs = 0;
    u32 fileCount = 0;
    for (ObjectLink* l = m_Dirs.next; l != &m_Dirs; l = l->next) dirs++;
    for (ObjectLink* l = m_Files.next; l != &m_Files; l = l->next) fileCount++;
    if (directories != nullptr) *directories = dirs;
    if (files != nullptr) *files = fileCount;
    if (empty != nullptr) *empty = dirs + fileCount == 0 ? 1 : 0;
    return TARN_OK;
}

// Reads nothing from the directory yet; the first block is fetched by FindNext. The caller owns
// the enumerator and ends it with Destroy.
u32 CExtDir::StartFind(CEntryNumerator** enumerator, u32 flags) {
    *enumerator = nullptr;
    CExtEntryNumerator* e = CExtEntryNumerator::Make(GetMemoryManager());
    if (e == nullptr) return TARN_ERR_NO_MEMORY;
    if (e->Init(m_pVolume->Handle(), m_Inode.ino(), flags) != TARN_OK) {
        e->Destroy();
        return TARN_ERR_NO_MEMORY;
    }
    *enumerator = e;
    return TARN_OK;
}

// Returns the next used entry, "." and ".." included, or TARN_ERR_NOT_FOUND at the end. A pass of
// the loop handles one block, and the guard bounds how many blocks one call may go through.
u32 CExtDir::FindNext(CEntryNumerator* enumerator, ObjectInfo* info) {
    auto* e = static_cast<CExtEntryNumerator*>(enumerator);
    ext2_filsys fs = m_pVolume->Handle();
    m_pVolume->UpdateNow();
    u32 bs = fs->blocksize;
    // Rounded up to whole blocks: 8192 bytes at a block size of 4096 are 2 blocks, so position
    // 8192 falls into block 2 and ends the enumeration.
    u64 blocks = (ext2fs_inode_size_of(m_Inode.inode()) + bs - 1) / bs;
    for (u32 guard = 0; guard < 0x1000000; ++guard) {
        u64 block = e->m_Position / bs;
        if (block >= blocks || block > 0xFFFFFFFFull) return TARN_ERR_NOT_FOUND;
        // The block is kept between calls, so its entries are served from one read. m_Block is set
        // only after the read has succeeded; otherwise a retry would take a failed buffer for good
        // data.
        if (e->m_Block != block) {
            u64 physical = 0;
            errcode_t rc = ext2fs_bmap(fs, m_Inode.ino(), m_Inode.inode(), nullptr, 0, block, &physical);
            if (rc != 0) return MapExt2Error(rc);
            // A block that is not mapped ends the enumeration like the end of the directory.
            if (physical == 0) return TARN_ERR_NOT_FOUND;
            rc = io_channel_read_blk(fs->io, physical, 1, e->m_Buffer);
            if (rc != 0) return MapExt2Error(rc);
            e->m_Block = static_cast<u32>(block);
        }
        u32 offset = static_cast<u32>(e->m_Position % bs);
        bool restart = e->m_Restart;
        e->m_Restart = false;
        u32 at = offset;
        // The position still names the entry of the last call, so its record length leads to the
        // next one: after "." at 0 with length 12, the search goes on at 12.
        if (!restart) {
            auto* current = reinterpret_cast<Ext2DirEntry*>(e->m_Buffer + offset);
            u32 len = 0;
            (void)ext2fs_get_rec_len(fs, current, &len);
            if (offset + 8 > bs || len < 8) return TARN_ERR_CORRUPT;
            at = offset + len;
        }
        while (at < bs) {
            if (at + 8 > bs) return TARN_ERR_CORRUPT;
            auto* d = reinterpret_cast<Ext2DirEntry*>(e->m_Buffer + at);
            u32 len = 0;
            (void)ext2fs_get_rec_len(fs, d, &len);
            // A record must hold its 8-byte header and its name, be a multiple of 4 and end inside
            // the block: one of 16 bytes at 4084 in a 4096-byte block is refused. The minimum
            // length also keeps the loop moving.
            if (len < 8 || (len % 4) != 0 || at + len > bs || d->name_len + 8u > len) return TARN_ERR_CORRUPT;
            if (d->inode != 0 && d->name_len != 0) {
                // Stored before the inode is read, so if that fails the next call steps over this
                // entry instead of meeting it again.
                e->m_Position = block * bs + at;
                const char* name = reinterpret_cast<const char*>(d) + sizeof(Ext2DirEntry);
                u32 status = TARN_OK;
                // An entry naming a reserved inode is listed as the entry describes it,
                // its inode never read.
                bool reserved = !ext2fs_named_inode_ok(fs->super, d->inode);
                if (reserved)
                    TARN_TRACE(m_pVolume->Log(), TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                               "Entry of directory %u names inode %u, reserved or out of range", m_Inode.ino(),
                               static_cast<u32>(d->inode));
                // With flag 8 the number and type are taken from the entry, which saves reading
                // the inode. That needs the filetype feature (0x2), as entries carry no type
                // without it. Type 2 is a directory and 7 a symbolic link; other types get no
                // attribute.
                if (reserved || ((e->m_Flags & 8) != 0 && (fs->super->s_feature_incompat & 0x2) != 0)) {
                    std::memset(info, 0, sizeof(*info));
                    info->Id = d->inode;
                    info->Attributes = d->file_type == 2 ? 0x10u : d->file_type == 7 ? 0x400u : 0u;
                } else {
                    status = m_pVolume->GetInodeInfo(d->inode, info, 0, nullptr, 0);
                    if (status != TARN_OK) {
                        TARN_TRACE(m_pVolume->Log(), TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                                   "assert CExtDir::FindNext GetObjectInfo err=%x", status);
                        return status;
                    }
                }
                u32 stored = 0;
                status = m_pVolume->Strings()->Convert(TARN_STR_UTF8, name, d->name_len, TARN_STR_UTF16, info->Name,
                                                       255, &stored);
                if (status != TARN_OK) return status;
                info->NameKind = TARN_STR_UTF16;
                info->NameLength = d->name_len;
                return TARN_OK;
            }
            at += len;
        }
        // Nothing was left in this block. The next one begins with an entry not yet seen, so the
        // restart flag keeps it from being skipped.
        e->m_Position = (block + 1) * bs;
        e->m_Restart = true;
    }
    return TARN_ERR_CORRUPT;
}

// ---- files ----

CExtFile::CExtFile(api::IMemoryManager* memory, CExtFileSystem* volume) : CFile(memory), m_pVolume(volume) {}

CExtFile* CExtFile::Make(api::IMemoryManager* memory, CExtFileSystem* volume) {
    return new (memory, TARN_ALLOC_ZERO) CExtFile(memory, volume);
}

// The extent handle hangs on the file and has to be freed before the file is closed. m_File is
// null if Init failed before or in the open.
CExtFile::~CExtFile() {
    if (m_File != nullptr) {
        if (m_File->extent != nullptr) ext2fs_extent_free(m_File->extent);
        (void)ext2fs_file_close(m_File);
    }
    m_Link.Unlink();
}

void CExtFile::Destroy() { delete this; }

// Sets the name and parent, then opens the library file, for writing unless the volume is
// read-only. On failure the object stays destructible, which OpenChild relies on.
u32 CExtFile::Init(u32 inode, CExtDir* parent, u32 kind, const void* name, u32 length) {
    m_Ino = inode;
    m_pVolume->UpdateNow();
    m_pParent = parent;
    u32 status = SetName(kind, name, length);
    if (status != TARN_OK) return status;
    ext2_filsys fs = m_pVolume->Handle();
    Ext2Inode* in = nullptr;
    errcode_t rc = ext2fs_file_open2(fs, inode, &in, m_pVolume->IsReadOnly() ? 0 : static_cast<int>(EXT2_FILE_WRITE), &m_File);
    if (rc != 0) {
        // Null tells the destructor and the checks in the other methods that there is no file to
        // work with.
        m_File = nullptr;
        return MapExt2Error(rc);
    }
    // An extent handle is opened for an inode that is mapped by extents (0x80000) and already has
    // blocks. GetMap and Allocate pass it on to the block mapping.
    if ((in->i_flags & 0x80000) != 0 && in->i_blocks_lo != 0) {
        rc = ext2fs_extent_open(fs, inode, &m_File->extent);
        if (rc != 0) {
            m_File->extent = nullptr;
            return MapExt2Error(rc);
        }
    }
    return TARN_OK;
}

u32 CExtFile::GetObjectInfo(ObjectInfo* info) {
    return m_pVolume->GetInodeInfo(m_Ino, info, m_NameKind, m_pName, m_NameLength);
}

// Bit 0x400 of the mask selects the size. The volume call comes first; the size is then set
// through the open file, and is left alone if that call failed.
u32 CExtFile::SetObjectInfo(const ObjectInfo* info, u32 mask) {
    u32 status = m_pVolume->SetInodeInfo(m_Ino, info, mask);
    if (status == TARN_OK && (mask & 0x400) != 0) {
        errcode_t rc = ext2fs_file_set_size2(m_File, info->Size, true);
        status = MapExt2Error(rc);
    }
    return status;
}

// With close set the object deletes itself, so the caller's pointer is dead after TARN_OK. If
// there is no valid file, the object is neither closed nor destroyed.
u32 CExtFile::Flush(u8 close) {
    if (m_File == nullptr || m_File->magic != EXT2_ET_MAGIC_EXT2_FILE) return MapExt2Error(EXT2_ET_MAGIC_EXT2_FILE);
    if (close != 0) Destroy();
    return TARN_OK;
}

u32 CExtFile::ListEa(void* buffer, u32 size, u32* length) { return m_pVolume->ListEa(m_Ino, buffer, size, length); }
u32 CExtFile::GetEa(const char* name, u32 nameLength, void* buffer, u32 size, u32* valueSize) {
    return m_pVolume->GetEa(m_Ino, name, nameLength, buffer, size, valueSize);
}

// Copies the target text without a terminator. A buffer smaller than the target gets
// TARN_ERR_MORE_DATA and no partial text, with *length at 0.
u32 CExtFile::ReadLink(void* buffer, u32 size, u32* length) {
    if (length == nullptr) return TARN_ERR_BAD_PARAMS;
    *length = 0;
    m_pVolume->UpdateNow();
    Ext2Inode* in = m_File->record->inode();
    if ((in->i_mode & 0xF000) != 0xA000) return TARN_ERR_NOT_FOUND;
    u32 target = in->i_size_lo;
    if (target > size) return TARN_ERR_MORE_DATA;
    // i_blocks counts 512-byte sectors, and a block of extended attributes is included in it: 8
    // for a block size of 4096. A link with no more than that has no data block, so its text is in
    // the inode.
    u32 eaShare = in->i_file_acl_lo != 0 ? m_pVolume->Handle()->blocksize / 512 : 0;
    if (target < 60 && in->i_blocks_lo == eaShare) {
        std::memcpy(buffer, in->i_block, target);
        *length = target;
        return TARN_OK;
    }
    u32 done = 0;
    while (done < target) {
        u32 got = 0;
        m_File->pos = done;
        errcode_t rc = ext2fs_file_read(m_File, target - done, static_cast<u8*>(buffer) + done, &got);
        if (rc != 0) return MapExt2Error(rc);
        // A read that yields nothing ends the loop, and *length then tells how much really
        // arrived.
        if (got == 0) break;
        done += got;
    }
    *length = done;
    return TARN_OK;
}

// The allocated size is the file size rounded up to 512 bytes, so 1000 gives 1024; holes and real
// block use do not enter into it. Each output may be null.
u32 CExtFile::GetSize(u64* size, u64* validSize, u64* allocated) {
    if (m_File == nullptr || m_File->magic != EXT2_ET_MAGIC_EXT2_FILE) return MapExt2Error(EXT2_ET_MAGIC_EXT2_FILE);
    m_pVolume->UpdateNow();
    u64 s = ext2fs_inode_size_of(m_File->record->inode());
    if (size != nullptr) *size = s;
    if (validSize != nullptr) *validSize = s;
    if (allocated != nullptr) *allocated = (s + 511) & ~511ull;
    return TARN_OK;
}

// Cuts or extends the file through the library. The allocated size is computed from the new size
// by the same rounding as in GetSize.
u32 CExtFile::SetSize(const u64* newSize, u32, u64* allocated) {
    if (m_File == nullptr || m_File->magic != EXT2_ET_MAGIC_EXT2_FILE) return MapExt2Error(EXT2_ET_MAGIC_EXT2_FILE);
    if (m_pVolume->IsReadOnly()) return TARN_ERR_READ_ONLY;
    m_pVolume->UpdateNow();
    errcode_t rc = ext2fs_file_set_size2(m_File, *newSize, true);
    if (rc != 0) return MapExt2Error(rc);
    if (allocated != nullptr) *allocated = (*newSize + 511) & ~511ull;
    return TARN_OK;
}

// The position is set on each call, so reads do not depend on one another. done is filled even on
// failure, with the bytes that arrived before it.
u32 CExtFile::Read(const u64* offset, u32* done, void* buffer, u32 length) {
    if (m_File == nullptr || m_File->magic != EXT2_ET_MAGIC_EXT2_FILE) return MapExt2Error(EXT2_ET_MAGIC_EXT2_FILE);
    m_pVolume->UpdateNow();
    m_File->pos = *offset;
    u32 got = 0;
    errcode_t rc = ext2fs_file_read(m_File, length, buffer, &got);
    if (done != nullptr) *done = got;
    return MapExt2Error(rc);
}

u32 CExtFile::Write(const u64* offset, u32* done, const void* buffer, u32 length) {
    if (m_File == nullptr || m_File->magic != EXT2_ET_MAGIC_EXT2_FILE) return MapExt2Error(EXT2_ET_MAGIC_EXT2_FILE);
    if (m_pVolume->IsReadOnly()) return TARN_ERR_READ_ONLY;
    m_pVolume->UpdateNow();
    m_File->pos = *offset;
    u32 written = 0;
    errcode_t rc = ext2fs_file_write(m_File, length, buffer, &written);
    if (done != nullptr) *done = written;
    // A write that ends past the end moves the end: 200 bytes written at 4000 take a size of 4100
    // to 4200. This is also done after a partly failed write, for the bytes that were written, and
    // the write's error is the one reported.
    if (*offset + written > ext2fs_inode_size_of(m_File->record->inode())) {
        errcode_t sized = ext2fs_file_set_size2(m_File, *offset + written, false);
        if (rc == 0) rc = sized;
    }
    return MapExt2Error(rc);
}

// Maps the start of a byte range to one contiguous run on the device, which may be shorter than
// asked; the caller repeats the call for the rest. With bit 1 of allocate set, missing blocks are
// allocated.
u32 CExtFile::GetMap(const u64* offset, const u64* length, u32 allocate, MapInfo* map) {
    if (m_File == nullptr || m_File->magic != EXT2_ET_MAGIC_EXT2_FILE) return MapExt2Error(EXT2_ET_MAGIC_EXT2_FILE);
    bool alloc = (allocate & 1) != 0;
    if (alloc && m_pVolume->IsReadOnly()) return TARN_ERR_READ_ONLY;
    m_pVolume->UpdateNow();
    std::memset(map, 0, sizeof(*map));
    ext2_filsys fs = m_pVolume->Handle();
    u32 bs = fs->blocksize;
    u64 first = *offset / bs;
    // The offset within the first block counts too: offset 5000 and length 4000 at a block size of
    // 4096 start in block 1, and (904 + 4000 + 4095) / 4096 gives 2 blocks. A larger count is
    // capped, which merely shortens the run.
    u64 count = ((*offset % bs) + *length + bs - 1) / bs;
    if (first > 0xFFFFFFFFull) return TARN_ERR_BAD_PARAMS;
    if (count > 0xFFFFFFFFull) count = 0xFFFFFFFFull;
    InodeRef ref(fs);
    // The reference borrows the open file's own record, so changes to the mapping land there. The
    // count is raised for the call and lowered by hand, and the reference is emptied before it
    // goes out of scope.
    ref.adopt(m_Ino, m_File->record);
    m_File->record->refcount++;
    blk_t physical = 0;
    u32 run = 0;
    int fresh = 0;
    errcode_t rc = ext2fs_map_blocks(fs, ref, m_File->extent, alloc ? BMAP_ALLOC : 0, static_cast<blk_t>(first),
                                     static_cast<u32>(count), &physical, &run, &fresh);
    m_File->record->refcount--;
    ref.adopt(0, nullptr);
    if (rc != 0) return MapExt2Error(rc);
    // Lbo is the device offset of the first block's start, not of the byte asked for, and Len is
    // in whole blocks. Block 0 is never file data, so it stands for a hole.
    map->Lbo = physical == 0 ? TARN_BLOCK_HOLE : static_cast<u64>(physical) * bs;
    map->Len = static_cast<u64>(run) * bs;
    // Fresh blocks are flagged to the caller, and the inode is marked dirty because its mapping
    // has changed.
    if (fresh != 0) {
        map->Flags |= 1;
        m_File->record->dirty = 1;
    }
    return TARN_OK;
}

// Gives the whole range blocks, run by run, where GetMap stops after one run. firstDeviceOffset
// gets the device offset of the first run alone; later runs may lie elsewhere.
u32 CExtFile::Allocate(const u64* offset, const u64* length, u32 flags, u64* firstDeviceOffset) {
    if (m_File == nullptr || m_File->magic != EXT2_ET_MAGIC_EXT2_FILE) return MapExt2Error(EXT2_ET_MAGIC_EXT2_FILE);
    if (m_pVolume->IsReadOnly()) return TARN_ERR_READ_ONLY;
    m_pVolume->UpdateNow();
    ext2_filsys fs = m_pVolume->Handle();
    u32 bs = fs->blocksize;
    u64 first = *offset / bs;
    // One past the last block: offset 5000 and length 4000 at a block size of 4096 give 3, so
    // blocks 1 and 2 are mapped. Block numbers have 32 bits, hence the limit.
    u64 end = (*offset + *length + bs - 1) / bs;
    if (end > 0x100000000ull) return TARN_ERR_BAD_PARAMS;
    if (firstDeviceOffset != nullptr) *firstDeviceOffset = 0;
    InodeRef ref(fs);
    ref.adopt(m_Ino, m_File->record);
    m_File->record->refcount++;
    errcode_t rc = 0;
    bool firstRun = true;
    while (first < end && rc == 0) {
        blk_t physical = 0;
        u32 run = 0;
        rc = ext2fs_map_blocks(fs, ref, m_File->extent, BMAP_ALLOC, static_cast<blk_t>(first),
                               static_cast<u32>(end - first), &physical, &run, nullptr);
        // A run of no blocks would leave first where it is, so the loop has to end on it.
        if (rc != 0 || run == 0 || physical == 0) break;
        if (firstRun && firstDeviceOffset != nullptr) *firstDeviceOffset = static_cast<u64>(physical) * bs;
        firstRun = false;
        first += run;
    }
    // Set after a failure as well, since earlier runs may already have changed the mapping in the
    // inode.
    m_File->record->dirty = 1;
    m_File->record->refcount--;
    ref.adopt(0, nullptr);
    if (rc != 0) return MapExt2Error(rc);
    // The file size grows to cover the range unless flag 1 asks for blocks alone. A range inside
    // the present size leaves it unchanged, so this never shortens a file.
    if ((flags & 1) == 0 && *offset + *length > ext2fs_inode_size_of(m_File->record->inode())) {
        u64 size = *offset + *length;
        return SetSize(&size, 0, nullptr);
    }
    return TARN_OK;
}

}  // namespace TARN::Ledra
