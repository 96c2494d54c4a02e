// The inode-bound calls shared by open directories and open files.
#include "unixfs/inodeobject.h"

#include "tarn/report.h"
#include "unixfs/unixinode.h"
#include "unixfs/unixsuperblock.h"

namespace TARN::InodeObject {

// Free functions that check the inode pointer, apply the read-only rule and then hand the work to
// the inode. The information and flush calls report a failing inode status to the log, while the
// attribute calls return the inode's status without reporting it.
static constexpr const char kSourceTag[] = "unixfs\\inodeobject";

namespace {
// Dereferences the inode, so callers test it for null first.
bool IsReadOnly(CUnixInode* inode) { return inode->GetSuperBlock()->IsReadOnly(); }
}  // namespace

u32 GetInfo(const CFSObject* object, CUnixInode* inode, api::ILog* log, ObjectInfo* info) {
    if (info == nullptr || inode == nullptr) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    u32 status = inode->GetInfo(info, true);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    // The name comes from the open object, not the inode. It is copied last, so a failed inode
    // call leaves it uncopied.
    object->CopyNameTo(info);
    return TARN_OK;
}

u32 SetInfo(CUnixInode* inode, CUnixFileSystem* fileSystem, api::ILog* log, const ObjectInfo* info,
            u32 fieldMask) {
    if (info == nullptr || inode == nullptr) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    // Nothing may change in memory that cannot reach the disk.
    if (IsReadOnly(inode)) return TARN_REPORT(log, TARN_ERR_READ_ONLY);
    u32 status = inode->SetInfo(fileSystem, info, fieldMask);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

u32 Flush(CFSObject* object, CUnixInode* inode, api::ILog* log, u8 close) {
    // An object without an inode has nothing to write and counts as success.
    u32 status = inode != nullptr ? inode->Flush() : TARN_OK;
    if (status != TARN_OK) (void)TARN_REPORT(log, status);
    // Destroyed even when the write-back failed, so the caller must not touch the object after a
    // close, whatever status comes back.
    if (close != 0) object->Destroy();
    return status;
}

u32 ListEa(CUnixInode* inode, api::ILog* log, void* buffer, u32 bufferSize, u32* length) {
    if (inode == nullptr) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    return inode->ListEa(buffer, bufferSize, length);
}

u32 GetEa(CUnixInode* inode, api::ILog* log, const char* name, u32 nameLength, void* buffer, u32 size,
          u32* valueSize) {
    if (inode == nullptr) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    return inode->GetEa(name, nameLength, buffer, size, valueSize);
}

u32 SetEa(CUnixInode* inode, api::ILog* log, const char* name, u32 nameLength, const void* value,
          u32 valueSize, u32 flags) {
    if (inode == nullptr) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    // Tested before the inode sees the value, so a refused call changes nothing.
    if (IsReadOnly(inode)) return TARN_REPORT(log, TARN_ERR_READ_ONLY);
    return inode->SetEa(name, nameLength, value, valueSize, flags);
}

}  // namespace TARN::InodeObject
