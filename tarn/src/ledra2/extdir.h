// The ext driver's directory object: the operations that change or read directory
// entries (create files, directories, symbolic links, devices, FIFOs, sockets and hard
// links; unlink; rename and move; find by name; enumerate) on top of the open-object tree
// of CUnixDir. Every entry operation goes through the directory's enumerator; inodes come
// from the superblock.
//
// Order of writes where a failure could lose a name: an unlink puts the shortened entry
// block on the disk before the inode is freed, and a rename puts the new entry on the disk
// before the old one is removed; a failed step puts back what the steps before it changed.
#pragma once

#include "unixfs/unixdir.h"

namespace TARN::Ledra2 {

class CExtSuperBlock;
class CLedraEntryNumerator;
class CLedraInode;
struct ExtDirEntry;

class CLedraDir final : public CUnixDir {
public:
    CLedraDir(api::IMemoryManager* memory, CUnixFileSystem* fileSystem);
    ~CLedraDir() override = default;

    [[nodiscard]] u32 Create(u32 kind, const void* name, u32 length, u16 mode, u32 uid, u32 gid,
                             const void* data, u32 dataLength, CFSObject** object) override;
    [[nodiscard]] u32 Unlink(u32 kind, const void* name, u32 length, CFSObject* openObject) override;
    [[nodiscard]] u32 FindNext(CEntryNumerator* enumerator, ObjectInfo* info) override;
    [[nodiscard]] u32 Rename(u32 kind, const void* name, u32 length, CFSObject* object,
                             CDir* destination, const void* destinationName,
                             u32 destinationLength) override;
    [[nodiscard]] u32 FindByName(u32 kind, const void* name, u32 length, ObjectInfo* info) override;
    // A rename within this directory whose new name finds room in the block of the old
    // one: both change in that block, which goes to the disk in one write.
    // TARN_ERR_NO_MATCH (nothing changed) when the room is elsewhere.
    [[nodiscard]] u32 RenameInBlock(const u8* oldName, u32 oldLength, const u8* newName, u32 newLength,
                                    u32 number, u8 fileType);
    [[nodiscard]] u32 NewDirObject(CUnixDir** object) override;
    [[nodiscard]] u32 CreateEnumerator(u32 flags, CUnixEnumerator** enumerator) override;

    // The most links an inode may have; a directory past it counts its links as 1.
    static constexpr u32 kLinkMax = 65000;

private:
    CExtSuperBlock* Super() const;
    CLedraEntryNumerator* Enum() const;
    CLedraInode* DirInode() const;
    bool IsReadOnly() const;
    bool IsEncrypted() const;
    u32 FindFlags() const;
    bool HasFeature(u32 offset, u32 bit) const;
    // Binds the directory's enumerator to the name (a name, even "*") and walks for it:
    // TARN_ERR_ALREADY_EXISTS when found (the enumerator on it), TARN_ERR_NOT_FOUND when
    // not (the free slot recorded), or a failure.
    [[nodiscard]] u32 Seek(CLedraEntryNumerator* enumerator, CUnixInode* dir, u32 kind,
                           const void* name, u32 length);
    // The name as stored: 1 to 255 bytes without "/" or a zero byte.
    [[nodiscard]] u32 StoredName(u32 kind, const void* name, u32 length, u8* out, u32* outLength);
    // The information of an entry's inode; in a listing, a damaged inode is described by
    // its entry alone (EntryOnlyInfo).
    // An entry naming a record without links (a removal cut off by a crash between its
    // freed record's write and its name's, or damage) is refused but for its removal
    // (unlinked), and listed from its entry.
    [[nodiscard]] u32 FillInfo(CLedraEntryNumerator* enumerator, const ExtDirEntry* entry,
                               ObjectInfo* info, bool listing = false, bool unlinked = false);
    void EntryOnlyInfo(u32 number, u8 type, ObjectInfo* info);
    [[nodiscard]] u32 InitNewDir(CLedraInode* inode);
    [[nodiscard]] u32 IsEmpty(CUnixInode* inode);
    // One more link for a directory that gains a subdirectory, by the DIR_NLINK rules;
    // TARN_ERR_TOO_MANY_LINKS (nothing changed) at the limit without DIR_NLINK.
    [[nodiscard]] u32 CheckDirLink(CUnixInode* dir);
    void AddDirLink(CUnixInode* dir);
    void DropDirLink(CUnixInode* dir);
    // Refuses a move of directory moved into target or below it.
    [[nodiscard]] u32 CheckNotBelow(u64 moved, CUnixInode* target);
    [[nodiscard]] u32 NewInodeFields(CLedraInode* inode, u16 mode, u32 uid, u32 gid);
    // Puts an entry just added to the directory (whose size was sizeBefore, inline or
    // not) on the disk, as a removed entry's block goes: a new name is on the disk when
    // the call returns, and a directory's changed blocks never pile up for a later
    // write-back (which writes them in block order, where a split leaf and its index
    // could be cut apart). An entry added in place goes out with its block alone; a
    // directory that grew (a new block, a split leaf, a new index) or that is or was
    // inline (its entries in its record) goes out with the whole volume in the
    // write-back's order.
    [[nodiscard]] u32 WriteNewEntry(u64 sizeBefore, bool inlineBefore);
    // Undoes a creation that got an inode but no entry.
    void DropNewInode(CLedraInode* inode, bool directory);
};

}  // namespace TARN::Ledra2
