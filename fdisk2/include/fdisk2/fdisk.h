// The partition library's entry: the manager and item interfaces, CreateFDisk, and the two
// trace functions that the library's host must define.
//
// The host hands the library one block device per drive number (null for no drive) and an
// allocator; CreateFDisk builds the tree of items (computer, disks, partitions and gaps,
// dynamic-disk and LVM2 groups) and returns a reference-counted manager that owns it.
// Walk the tree with GetRoot, GetFirstChild and GetNextSibling; ask an item for its record
// with IoControl(FDISK_IOCTL_GET_INFO) and for a block device with CreateRWBlock. None of
// the walk operations takes a reference. The host serialises all calls on one manager.
#pragma once

#include <cstdarg>

#include "fdisk2/codes.h"
#include "fdisk2/records.h"
#include "tarn/api.h"

namespace fdisk {

class IFDiskManager;

// An object that wants to hear of an item's fate (FDISK_NOTIFY_*).
class IFDiskItemUser {
public:
    virtual void Notify(u32 event, u32 argument) = 0;

protected:
    ~IFDiskItemUser() = default;
};

class IFDiskItem {
public:
    // Returns the count before the increment.
    virtual u32 AddRef() = 0;
    // Returns the new count; at 0 the item is destroyed.
    virtual u32 Release() = 0;
    virtual u32 GetRefCount() = 0;
    virtual IFDiskItem* GetFirstChild() = 0;
    virtual IFDiskItem* GetParent() = 0;
    virtual IFDiskItem* GetNextSibling() = 0;
    virtual IFDiskItem* GetPrevSibling() = 0;
    virtual IFDiskManager* GetManager() = 0;
    [[nodiscard]] virtual u32 AddUser(IFDiskItemUser* user) = 0;
    [[nodiscard]] virtual u32 RemoveUser(IFDiskItemUser* user) = 0;
    // A block device over the item (a partition window for disks and partitions); the
    // caller ends it with Release. readOnly makes it refuse writes.
    [[nodiscard]] virtual u32 CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) = 0;
    // returned may be null; it is set to 0 first and to the bytes written on success.
    [[nodiscard]] virtual u32 IoControl(u32 code, const void* input, u32 inputSize,
                                        void* output, u32 outputSize, u32* returned) = 0;
    // Writes the kind and the kind's record (FDISK_ITEM_INFO) without a size check.
    [[nodiscard]] virtual u32 GetInfo(void* output) = 0;
    // Destroys the item; flags bit 0 also gives its memory back.
    virtual void Destroy(u32 flags) = 0;
    // The block device of the physical disk the item lies on, or null.
    virtual api::IDeviceRWBlock* GetDiskRWBlock() = 0;

protected:
    ~IFDiskItem() = default;
};

class IFDiskManager {
public:
    // Returns the count before the increment.
    virtual u32 AddRef() = 0;
    // Returns the new count; at 0 the tree and the manager are released (the host's
    // drive block devices are not).
    virtual u32 Release() = 0;
    virtual u32 GetRefCount() = 0;
    // Releases the tree and builds it again from the drives.
    [[nodiscard]] virtual u32 Rescan() = 0;
    // The root item, without a reference; null when no tree exists.
    virtual IFDiskItem* GetRoot() = 0;
    virtual u32 GetVersion() = 0;
    virtual api::IDeviceRWBlock* GetDiskRWBlock(u32 index) = 0;
    virtual bool Reserved7(u32, u32) { return false; }
    // The byte ranges of disk diskIndex that hold partitioning metadata.
    [[nodiscard]] virtual u32 GetFDiskExtentsHlp(u32 diskIndex, FDISK_EXTENTS* buffer,
                                                 u32 size) = 0;

protected:
    ~IFDiskManager() = default;
};

constexpr u32 FDISK_VERSION = 0x30002;

// The banner traced when a manager starts.
const char* GetFDiskVersionString();

// The whole name of an LVM2 volume-group or logical-volume item of this library (their
// information records carry at most 31 characters of it): the name's length; the name is
// written with its NUL when size holds both. 0 for an item of another kind.
u32 GetItemName(IFDiskItem* item, char* name, u32 size);

}  // namespace fdisk

// The library's only entry: builds a manager over disks[0..count-1] (null entries are no
// drive). The library keeps its own copy of the array and takes no reference on the
// devices; the host keeps them valid while the manager and every block device made from
// its items live. On success *manager holds one reference.
[[nodiscard]] u32 CreateFDisk(api::IDeviceRWBlock** disks, u32 count,
                              api::IMemoryManager* memoryManager, u32 logCookie,
                              fdisk::IFDiskManager** manager);

// The host's trace functions, called directly by the library.
extern "C" {
// One trace line (printf format with standard C specifiers, no newline); the host may cut
// a formatted line at 1024 characters.
void FDiskTraceV(const char* format, va_list args);
// Called at every failing return point of the library just before the failure is
// returned: the status, the reporting source's tag and the line of the report.
void FDiskError(u32 status, const char* sourceTag, i32 line);
}
