// The library's entry, the manager and the root item: building the tree from the drives,
// rescans and the metadata extents of a disk.
#include "computer.h"

#include <cstring>

#include "apt/aptitem.h"
#include "formats.h"
#include "gptitem.h"
#include "gpttable.h"
#include "layout.h"
#include "ldmhooks.h"
#include "lvmhooks.h"
#include "mbritem.h"
#include "trace.h"

namespace fdisk {

// Turns the caller's array of disk devices into a tree of items and keeps that tree behind a
// reference-counted manager. CreateFDisk makes the manager and runs Init, which copies the array
// and calls Rescan; Rescan makes a new root and has it build its children. The build reads each
// disk's drive record and layout, makes a disk item from them, then passes the picked disks to the
// LDM and LVM2 discovery, whose results the root owns. Extent queries run the same way down:
// manager, root, disk items, then the two discoveries. Items die in a rescan or a rebuild, so
// pointers to them must be fetched again afterwards.
static constexpr const char kSourceTag[] = "fdisk2\\src\\fdiskapi";

const char* GetFDiskVersionString() {
    return "FDisk version 3.2 + Base + LDM + SCO + GPT + APT + LVM2 (Oct  9 2017, 16:30:58)";
}

// ---- the root item ----

CComputerItem::~CComputerItem() { FreeDiscovery(); }

// The pointers are cleared because this runs both in a rescan of a living root and again in its
// destructor; without that the second run would free the same context twice.
void CComputerItem::FreeDiscovery() {
    LdmFreeDatabase(m_pLdm);
    m_pLdm = nullptr;
    LvmFreeContext(m_pLvm);
    m_pLvm = nullptr;
}

// The root stands for no single disk, so there is no device to hand out. The out pointer is still
// nulled, so a caller that ignores the status holds no stale block.
u32 CComputerItem::CreateRWBlock(api::IDeviceRWBlock** block, u8) {
    if (block != nullptr) *block = nullptr;
    return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
}

// Takes no size, so the buffer must already have room for the kind and the computer record.
u32 CComputerItem::GetInfo(void* output) {
    auto* info = static_cast<FDISK_ITEM_INFO*>(output);
    info->ItemKind = FDISK_ITEM_COMP;
    info->Comp = m_Info;
    return TARN_OK;
}

u32 CComputerItem::IoControl(u32 code, const void*, u32, void* output, u32 outputSize,
                             u32* returned) {
    ClearReturned(returned);
    u32 status;
    switch (code) {
        case FDISK_IOCTL_GET_INFO:
            status = AnswerInfo(this, 8 + sizeof(FDISK_COMP_INFO), output, outputSize, returned);
            break;
        case FDISK_IOCTL_RESCAN: {
            // Rescans in place: with these arguments the children go and the root stays, since
            // BuildDiskTree runs on it next. The items go before FreeDiscovery because the group
            // items were built from the contexts it frees.
            ReleaseSubtree(1, 1);
            FreeDiscovery();
            // The device list is the manager's own copy, so disk indexes mean the same before and
            // after the rescan. The cast is unchecked: the root must have been made by a
            // CFDiskManager.
            auto* manager = static_cast<CFDiskManager*>(m_pManager);
            status = BuildDiskTree(manager->Disks(), manager->DiskCount());
            break;
        }
        default:
            status = TARN_ERR_BAD_PARAMS;
            break;
    }
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

namespace {

// The disk item of a layout's style, made below root and built from the layout.
u32 MakeDiskItem(CComputerItem* root, api::IDeviceRWBlock* disk, u32 index,
                 const FDISK_DRIVE_INFO& drive, DRIVE_LAYOUT_INFORMATION_EX* layout,
                 CItem** made) {
    // *made and the status are separate answers: an item can come back together with an error, and
    // the caller then still has it below the root.
    api::IMemoryManager* mm = root->GetMemoryManager();
    *made = nullptr;
    if (layout->PartitionStyle == PARTITION_STYLE_GPT) {
        SortLayoutEntries(layout);
        u32 status = MakeGptDiskItem(root, disk, index, drive, layout, made);
        if (status != TARN_OK) return FDISK_REPORT(status);
        ++root->Info().GptDiskCount;
        return TARN_OK;
    }
    if (layout->PartitionStyle == PARTITION_STYLE_APT) {
        // In start order, as for GPT: the gaps and the neighbours of a change follow it.
        SortLayoutEntries(layout);
        u32 status = MakeAptDiskItem(root, disk, index, drive, layout, made);
        // An item counts once it exists, even if its load failed, since nothing here takes it out
        // of the tree again.
        if (*made != nullptr) ++root->Info().AptDiskCount;
        if (status != TARN_OK) return FDISK_REPORT(status);
        return TARN_OK;
    }
    // Whatever is neither GPT nor APT ends up here, so a style that must not become an MBR item
    // has to be turned away by the caller, as RebuildDiskItem does.
    auto* item = new (mm, TARN_ALLOC_ZERO)
        CMbrDiskItem(mm, root->LogCookie(), root, root->GetManager(), disk, index, drive);
    if (item == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    *made = item;
    u32 status = item->LoadLayout(layout);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

}  // namespace

u32 CComputerItem::BuildDiskTree(api::IDeviceRWBlock** disks, u32 count) {
    // A rescan builds on the same root, so the counts of the last build have to go first or they
    // would add up.
    m_Info = {};
    m_Info.DiskSlotCount = count;
    api::IMemoryManager* mm = m_pMemoryManager;
    // Computed in 64 bits because Alloc takes a u32. With 8-byte pointers, 0x20000000 disks need
    // 0x100000000 bytes; that is refused here instead of wrapping to an allocation of 0.
    const u64 pointers = static_cast<u64>(count) * sizeof(void*);
    const u64 records = static_cast<u64>(count) * sizeof(FDISK_DRIVE_INFO);
    if (disks == nullptr || pointers > 0xFFFFFFFFu || records > 0xFFFFFFFFu)
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // Four parallel arrays indexed by disk slot. The zero fill matters: a slot that is skipped
    // below stays null in ldm, lvm and layouts.
    auto** ldm = static_cast<api::IDeviceRWBlock**>(mm->Alloc(static_cast<u32>(pointers), TARN_ALLOC_ZERO));
    auto** lvm = static_cast<api::IDeviceRWBlock**>(mm->Alloc(static_cast<u32>(pointers), TARN_ALLOC_ZERO));
    auto** layouts = static_cast<DRIVE_LAYOUT_INFORMATION_EX**>(mm->Alloc(static_cast<u32>(pointers), TARN_ALLOC_ZERO));
    auto* drives = static_cast<FDISK_DRIVE_INFO*>(mm->Alloc(static_cast<u32>(records), TARN_ALLOC_ZERO));
    u32 result = TARN_OK;
    // No return here: the result makes the loop and both discoveries do nothing, and the cleanup
    // at the end frees the arrays that were allocated.
    if (ldm == nullptr || lvm == nullptr || layouts == nullptr || drives == nullptr) {
        result = FDISK_REPORT(TARN_ERR_NO_MEMORY);
    }
    for (u32 i = 0; i < count && result == TARN_OK; ++i) {
        api::IDeviceRWBlock* disk = disks[i];
        // A null slot makes no item but keeps its number, so a disk's index is its place in the
        // array and not its place among the root's children.
        if (disk == nullptr) continue;
        u32 returned = 0;
        u32 status = disk->IoControl(FDISK_IOCTL_DISK_GET_DRIVE_INFO, nullptr, 0, &drives[i],
                                     sizeof drives[i], &returned);
        if (status != TARN_OK) {
            FDiskTrace(m_LogCookie, "Impossible to get drive info of disk %u from %u. Error 0x%x",
                       i, count, status);
            continue;
        }
        DumpDriveInfo(drives[i], m_LogCookie);
        u32 layoutSize = 0;
        status = ReadDriveLayoutEx(disk, mm, m_LogCookie, &drives[i], &layouts[i], &layoutSize);
        if (status != TARN_OK) {
            FDiskTrace(m_LogCookie, "Impossible to get drive layout of disk %u from %u. Error 0x%x",
                       i, count, status);
            // A failed read may leave a buffer in the slot. It is freed and nulled at once,
            // because the cleanup below frees each slot again.
            mm->Free(layouts[i]);
            layouts[i] = nullptr;
            continue;
        }
        DumpDriveLayoutEx(layouts[i], m_LogCookie, drives[i].DiskNumber,
                          SectorSizeToShift(drives[i].BytesPerSector));
        CItem* made = nullptr;
        status = MakeDiskItem(this, disk, i, drives[i], layouts[i], &made);
        // Running out of memory ends the build. Other errors leave the disk in the tree without
        // its partitions, and it still takes part in the tests below.
        if (status == TARN_ERR_NO_MEMORY) {
            result = TARN_ERR_NO_MEMORY;
            break;
        }
        if (status != TARN_OK)
            FDiskTrace(m_LogCookie, "Disk %u is listed without its partitions. Error 0x%x", i, status);
        // A disk with an empty layout is a candidate as well as one with a dynamic layout. The LVM
        // test is separate, so one disk can be in both lists.
        if (IsLayoutEmpty(layouts[i]) || IsDynamicLayout(m_LogCookie, layouts[i])) {
            ldm[i] = disk;
            ++m_Info.LdmCandidateCount;
        }
        if (LvmHasLabel(layouts[i], disk, mm)) {
            lvm[i] = disk;
            ++m_Info.LvmDiskCount;
        }
    }
    if (result == TARN_OK && m_Info.LdmCandidateCount != 0) {
        // A broken dynamic-disk database (two disks claiming one record included) leaves
        // its group out; every other disk and group is still listed.
        u32 status = LdmBuildDatabase(ldm, layouts, drives, count, mm, m_LogCookie, &m_pLdm);
        if (status == FDISK_ERR_LDM_DUPLICATE_LINK)
            FDiskTrace(m_LogCookie, "Dynamic disks with duplicate links are left out. Error 0x%x", status);
        if (status == TARN_OK && m_pLdm != nullptr) {
            // As with the LVM2 groups below, just a lack of memory fails the whole build; another
            // error leaves groups out and the disks stay listed.
            status = LdmBuildGroupItems(this, m_pLdm);
            if (status == TARN_ERR_NO_MEMORY) result = FDISK_REPORT(status);
        }
    }
    if (result == TARN_OK && m_Info.LvmDiskCount != 0) {
        u32 status = LvmDiscover(lvm, layouts, drives, count, mm, m_LogCookie, &m_pLvm);
        if (status == TARN_OK && m_pLvm != nullptr) {
            status = LvmBuildGroupItems(this, m_pLvm);
            if (status == TARN_ERR_NO_MEMORY) result = FDISK_REPORT(status);
        }
    }
    // Freed only now because both discoveries read the layouts. The check is for the indexing,
    // since this point is also reached when the array itself could not be allocated.
    if (layouts != nullptr) {
        for (u32 i = 0; i < count; ++i) mm->Free(layouts[i]);
    }
    mm->Free(layouts);
    mm->Free(ldm);
    mm->Free(lvm);
    mm->Free(drives);
    return result;
}

// Reads what it needs from the old item, releases it, and makes a new one from the table now on
// the disk. Once the release has run, oldItem is gone even if a later step fails.
u32 CComputerItem::RebuildDiskItem(api::IDeviceRWBlock* disk, CItem* oldItem, u32 diskIndex) {
    if (disk == nullptr || oldItem == nullptr || oldItem->Parent() != this)
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    FDISK_ITEM_INFO info;
    u32 returned = 0;
    // Kind and drive record are copied out here, as the release below ends the item's life.
    u32 status = oldItem->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned);
    if (status != TARN_OK) return FDISK_REPORT(status);
    const u32 oldKind = info.ItemKind;
    if (oldKind != FDISK_ITEM_MBR_DISK && oldKind != FDISK_ITEM_GPT_DISK && oldKind != FDISK_ITEM_APT_DISK)
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // The new item takes the old one's place: it is made last, then moved after the old
    // one's previous sibling (or to the front).
    CItem* before = oldItem->PrevSibling();
    oldItem->ReleaseSubtree(1, 0);
    const FDISK_DRIVE_INFO drive = info.Drive;
    CHeldBuffer<DRIVE_LAYOUT_INFORMATION_EX> layout(m_pMemoryManager);
    u32 layoutSize = 0;
    status = ReadDriveLayoutEx(disk, m_pMemoryManager, m_LogCookie, &drive, layout.Slot(), &layoutSize);
    if (status != TARN_OK) return FDISK_REPORT(status);
    if (layout->PartitionStyle != PARTITION_STYLE_MBR && layout->PartitionStyle != PARTITION_STYLE_GPT &&
        layout->PartitionStyle != PARTITION_STYLE_APT)
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    CItem* made = nullptr;
    status = MakeDiskItem(this, disk, diskIndex, drive, layout.Get(), &made);
    if (made != nullptr) {
        CItem* first = FirstChild();
        if (before != nullptr)
            made->MoveAfter(before);
        else if (first != made)
            made->MoveBefore(first);
    }
    // MakeDiskItem has already counted the new item, so the old one is taken off afterwards: GPT
    // to GPT goes 1, 2, 1 and GPT to MBR goes 1, 0. The zero test keeps the unsigned count from
    // wrapping.
    if (oldKind == FDISK_ITEM_GPT_DISK && m_Info.GptDiskCount != 0) --m_Info.GptDiskCount;
    if (oldKind == FDISK_ITEM_APT_DISK && m_Info.AptDiskCount != 0) --m_Info.AptDiskCount;
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// The item is replaced only after the format succeeded; when it fails, the old item stays in the
// tree. An unknown style is refused before anything is written.
u32 CComputerItem::ReformatDisk(CItem* oldItem, u32 style, api::IDeviceRWBlock* disk, u32 diskIndex,
                                const FDISK_DRIVE_INFO& drive) {
    if (oldItem == nullptr || oldItem->Parent() != this) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // The record is copied: the item it belongs to goes away in the rebuild.
    const FDISK_DRIVE_INFO record = drive;
    u32 status = style == PARTITION_STYLE_MBR   ? FormatDiskMbr(disk, m_pMemoryManager, m_LogCookie, &record)
                 : style == PARTITION_STYLE_GPT ? FormatDiskGpt(disk, m_pMemoryManager, m_LogCookie, &record)
                 : style == PARTITION_STYLE_APT ? FormatDiskApt(disk, m_pMemoryManager, m_LogCookie, &record)
                                                : static_cast<u32>(TARN_ERR_BAD_PARAMS);
    if (status != TARN_OK) return FDISK_REPORT(status);
    status = RebuildDiskItem(disk, oldItem, diskIndex);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 CComputerItem::GetDiskExtents(u32 diskIndex, FDISK_EXTENTS* extents, u32 capacity) {
    for (CItem* child = FirstChild(); child != nullptr; child = child->NextSibling()) {
        u32 status = TARN_OK;
        switch (child->GetKind()) {
            case FDISK_ITEM_MBR_DISK: {
                auto* disk = static_cast<CMbrDiskItem*>(child);
                // Items are matched by the caller's disk index, as skipped slots leave no child to
                // count.
                if (disk->DiskIndex() == diskIndex) status = disk->GetExtents(extents, capacity);
                break;
            }
            case FDISK_ITEM_GPT_DISK:
                status = GetGptDiskExtents(child, diskIndex, extents, capacity);
                break;
            case FDISK_ITEM_APT_DISK:
                FDiskTrace(m_LogCookie, "GetFDiskExtentsHlp: AptDisk %p", static_cast<void*>(child));
                break;
            default:
                break;
        }
        if (status != TARN_OK) return FDISK_REPORT(status);
    }
    // Both discoveries append to the list the disk items filled, and are called with a null
    // context when nothing was found.
    u32 status = LdmGetFDiskExtents(m_pLdm, diskIndex, extents, capacity);
    if (status != TARN_OK) return FDISK_REPORT(status);
    status = LvmGetFDiskExtents(m_pLvm, diskIndex, extents, capacity);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// ---- the manager ----

u32 CFDiskManager::Init(api::IDeviceRWBlock** disks, u32 count, u32 logCookie) {
    m_LogCookie = logCookie;
    const u64 bytes = static_cast<u64>(count) * sizeof(api::IDeviceRWBlock*);
    if (bytes > 0xFFFFFFFFu) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // The pointers are copied, so the caller's array may go away after the call; the devices are
    // not copied and must stay usable. Allocating before freeing the old array keeps the manager
    // intact if memory runs out.
    auto** copy = static_cast<api::IDeviceRWBlock**>(m_pMemoryManager->Alloc(static_cast<u32>(bytes), 0));
    if (copy == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    m_pMemoryManager->Free(m_pDisks);
    m_pDisks = copy;
    m_DiskCount = count;
    for (u32 i = 0; i < count; ++i) m_pDisks[i] = disks[i];
    FDiskTrace(m_LogCookie, "%s", GetFDiskVersionString());
    u32 status = Rescan();
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

void CFDiskManager::ReleaseTree() {
    if (m_pRoot == nullptr) return;
    CComputerItem* root = m_pRoot;
    // Cleared before the release, so the manager no longer hands out a root that is being torn
    // down.
    m_pRoot = nullptr;
    root->ReleaseSubtree(1, 0);
}

u32 CFDiskManager::Release() {
    // The count is zero while the teardown below runs; a Release arriving then returns here and
    // neither wraps the count nor starts a second teardown.
    if (m_RefCount == 0) return 0;
    if (--m_RefCount != 0) return m_RefCount;
    // The tree goes first, as its items hold a pointer back to this manager.
    ReleaseTree();
    m_pMemoryManager->Free(m_pDisks);
    m_pDisks = nullptr;
    delete this;
    return 0;
}

u32 CFDiskManager::Rescan() {
    ReleaseTree();
    auto* root = new (m_pMemoryManager, TARN_ALLOC_ZERO) CComputerItem(m_pMemoryManager, m_LogCookie, this);
    if (root == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    // Stored before the build, so a build that fails leaves a root with the children made so far,
    // which the next ReleaseTree frees.
    m_pRoot = root;
    u32 status = root->BuildDiskTree(m_pDisks, m_DiskCount);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

api::IDeviceRWBlock* CFDiskManager::GetDiskRWBlock(u32 index) {
    if (m_pDisks == nullptr || index >= m_DiskCount) return nullptr;
    return m_pDisks[index];
}

// The buffer is 8 header bytes and then 16 bytes per extent. A size of 40 gives a capacity of 2;
// if Count comes to 3, 56 bytes are needed and the call ends in TARN_ERR_MORE_DATA.
u32 CFDiskManager::GetFDiskExtentsHlp(u32 diskIndex, FDISK_EXTENTS* buffer, u32 size) {
    if (diskIndex >= m_DiskCount) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    if (buffer == nullptr || size < 4) return FDISK_REPORT(TARN_ERR_BUFFER_TOO_SMALL);
    buffer->Count = 0;
    u32 capacity = 0;
    // With 4 to 7 bytes just Count fits, so Reserved is left alone and the capacity stays 0.
    if (size >= 8) {
        buffer->Reserved = 0;
        capacity = (size - 8) / 16;
    }
    if (m_pRoot == nullptr) return TARN_OK;
    // The first MiB is listed for each disk, whatever tables it carries.
    AddExtent(buffer, capacity, 0, 0x100000);
    u32 status = m_pRoot->GetDiskExtents(diskIndex, buffer, capacity);
    if (status != TARN_OK) return FDISK_REPORT(status);
    // Must come before the trace loop, which reads Extent up to Count: past this test those
    // records lie inside the buffer.
    if (static_cast<u64>(size) < 8 + static_cast<u64>(buffer->Count) * 16)
        return FDISK_REPORT(TARN_ERR_MORE_DATA);
    FDiskTrace(m_LogCookie, "Disk %u: %u extents", diskIndex, buffer->Count);
    for (u32 i = 0; i < buffer->Count; ++i) {
        const FDISK_EXTENT& e = buffer->Extent[i];
        // The second pair is in units of 512 bytes whatever the disk's sector size, so 0x100000
        // shows as 800.
        FDiskTrace(m_LogCookie, "  %u: %llx %llx, %llx %llx", i, static_cast<unsigned long long>(e.Offset),
                   static_cast<unsigned long long>(e.Length), static_cast<unsigned long long>(e.Offset / 512),
                   static_cast<unsigned long long>(e.Length / 512));
    }
    return TARN_OK;
}

}  // namespace fdisk

u32 CreateFDisk(api::IDeviceRWBlock** disks, u32 count, api::IMemoryManager* memoryManager,
                u32 logCookie, fdisk::IFDiskManager** manager) {
    using namespace fdisk;
    if (disks == nullptr || count == 0 || memoryManager == nullptr || manager == nullptr)
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    *manager = nullptr;
    auto* created = new (memoryManager, TARN_ALLOC_ZERO) CFDiskManager(memoryManager);
    if (created == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    u32 status = created->Init(disks, count, logCookie);
    if (status != TARN_OK) {
        // The manager starts with one reference. Dropping it here frees the tree, the array and
        // the object; on success that reference passes to the caller, who must release it.
        created->Release();
        return FDISK_REPORT(status);
    }
    *manager = created;
    return TARN_OK;
}
