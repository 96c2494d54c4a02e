// The LVM2 items: their children, records, requests and block devices.
#include "lvmitems.h"

#include "computer.h"
#include "layout.h"
#include "lvmvolume.h"
#include "partblock.h"
#include "trace.h"

namespace fdisk {

namespace {

static constexpr const char kSourceTag[] = "fdisk2\\src\\lvmitems";

// A name cut to 31 characters and its NUL.
void CopyName(char* to, const char* from, u32 length) {
    // Keeps at most 31 characters, so the target needs 32 bytes: a 40-character name leaves
    // characters 0 to 30 and the NUL at index 31. Bytes behind the NUL are not touched, which is
    // why callers pass a field of a zeroed record.
    u32 n = length < 31 ? length : 31;
    for (u32 i = 0; i < n; ++i) to[i] = from[i];
    to[n] = '\0';
}

// A child made below parent and built at once. A child whose build fails is dropped and
// its siblings still come; only running out of memory stops the parent's build.
template <typename T, typename Model>
u32 AddChild(CItem* parent, Model* model) {
    api::IMemoryManager* memory = parent->GetMemoryManager();
    // The pointer is not kept here after success: the item is reached through the parent given to
    // its constructor.
    auto* item = new (memory, TARN_ALLOC_ZERO)
        T(memory, parent->LogCookie(), parent, parent->GetManager(), model);
    if (item == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    u32 status = item->BuildChildren();
    if (status == TARN_OK) return TARN_OK;
    item->ReleaseSubtree(0, 0);
    // An extent run whose disk is absent fails with FDISK_ERR_MEMBER_MISSING, is released and
    // counts as TARN_OK here, so its segment stays in the tree with one child fewer.
    return status == TARN_ERR_NO_MEMORY ? FDISK_REPORT(status) : TARN_OK;
}

u32 Refuse(api::IDeviceRWBlock** block) {
    // The out pointer is cleared so that a caller who releases it after an error does not act on a
    // stale value.
    if (block != nullptr) *block = nullptr;
    return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
}

}  // namespace

// ---- the volume group ----

u32 CLvmGroupItem::BuildChildren() {
    for (LvmLv* lv = m_pVg->lvs; lv != nullptr; lv = lv->next) {
        // Hidden LVs get no item of their own here; they show up only below a segment that names
        // them as an area.
        if (!(lv->status & LVM_LV_VISIBLE)) continue;
        u32 status = AddChild<CLvmLvItem>(this, lv);
        if (status != TARN_OK) return FDISK_REPORT(status);
    }
    for (LvmPv* pv = m_pVg->pvs; pv != nullptr; pv = pv->next) {
        for (LvmPeArea* run = pv->areas; run != nullptr; run = run->next) {
            // A run with an owner is in use and is reached through the areas of a segment, so
            // listing it here would show it as free space too.
            if (run->owner != nullptr) continue;
            u32 status = AddChild<CLvmPeItem>(this, run);
            if (status != TARN_OK) return FDISK_REPORT(status);
        }
    }
    return TARN_OK;
}

u32 CLvmGroupItem::CreateRWBlock(api::IDeviceRWBlock** block, u8) { return Refuse(block); }

u32 CLvmGroupItem::GetInfo(void* output) {
    // Tested before m_pVg is touched: without a parent the item is out of the tree, and the
    // context that holds the model may be gone.
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    auto* info = static_cast<FDISK_ITEM_INFO*>(output);
    info->ItemKind = FDISK_ITEM_LVM_GROUP;
    // Zeroed first because the whole record goes to the caller, including the bytes behind a short
    // name, which would otherwise be leftover stack contents.
    FDISK_LVM_GROUP_INFO record = {};
    record.Status = m_pVg->status;
    CopyName(record.Name, m_pVg->name, m_pVg->nameLength);
    LvmIdText(m_pVg->id, record.Id);
    __builtin_memcpy(info->Bytes, &record, sizeof(record));
    return TARN_OK;
}

u32 CLvmGroupItem::IoControl(u32 code, const void*, u32, void* output, u32 outputSize,
                             u32* returned) {
    // Cleared before any check, so a refused request does not leave the caller with an old byte
    // count.
    ClearReturned(returned);
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 status;
    switch (code) {
    case FDISK_IOCTL_GET_INFO:
        status = AnswerInfo(this, 8 + sizeof(FDISK_LVM_GROUP_INFO), output, outputSize, returned);
        break;
    case FDISK_IOCTL_RESCAN:
        // Drops the children but keeps this item, which goes on to rebuild them; failed items are
        // released with (0, 0) instead. The rebuild walks the model already in memory and does not
        // parse the LVM2 metadata again. If memory runs out, the children made up to then remain.
        ReleaseSubtree(1, 1);
        status = BuildChildren();
        break;
    default:
        status = TARN_ERR_BAD_PARAMS;
        break;
    }
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

// ---- the logical volume ----

u32 CLvmLvItem::BuildChildren() {
    for (LvmSegment* segment = m_pLv->segments; segment != nullptr; segment = segment->next) {
        // A segment of a type that is not listed is dropped by AddChild, so the LV can show a gap
        // between the extents of its children.
        u32 status = AddChild<CLvmLeItem>(this, segment);
        if (status != TARN_OK) return FDISK_REPORT(status);
    }
    return TARN_OK;
}

u32 CLvmLvItem::CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) {
    if (m_pParent == nullptr) return Refuse(block);
    // Unlike groups, segments and extent runs, which refuse, an LV can be opened as a block
    // device; the caller's readOnly choice is handed on.
    u32 status = CreateLvmVolumeRWBlock(m_LogCookie, m_pLv, block, readOnly);
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

u32 CLvmLvItem::GetInfo(void* output) {
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    auto* info = static_cast<FDISK_ITEM_INFO*>(output);
    info->ItemKind = FDISK_ITEM_LVM_LV;
    FDISK_LVM_LV_INFO record = {};
    // The model counts 512-byte sectors and the record holds bytes: 2048 sectors become 1048576.
    record.Size = m_pLv->sectors << 9;
    record.Status = m_pLv->status;
    LvmIdText(m_pLv->id, record.Id);
    CopyName(record.Name, m_pLv->name, m_pLv->nameLength);
    // The last word is not written.
    __builtin_memcpy(info->Bytes, &record, offsetof(FDISK_LVM_LV_INFO, Reserved));
    return TARN_OK;
}

u32 CLvmLvItem::IoControl(u32 code, const void* input, u32 inputSize, void* output,
                          u32 outputSize, u32* returned) {
    ClearReturned(returned);
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 status;
    switch (code) {
    case FDISK_IOCTL_GET_INFO:
        status = AnswerInfo(this, 8 + sizeof(FDISK_LVM_LV_INFO), output, outputSize, returned);
        break;
    case FDISK_IOCTL_RESCAN:
        ReleaseSubtree(1, 1);
        status = BuildChildren();
        break;
    case FDISK_IOCTL_GET_RANGE_EXTENT:
    case FDISK_IOCTL_GET_EXTENT: {
        // The output size is tested although nothing is written to it, so a short buffer is
        // reported ahead of the other errors.
        if (output == nullptr || outputSize < sizeof(FDISK_ITEM_EXTENT)) {
            status = TARN_ERR_BUFFER_TOO_SMALL;
            break;
        }
        if (code == FDISK_IOCTL_GET_RANGE_EXTENT) {
            if (input == nullptr || inputSize < 16) {
                status = TARN_ERR_BUFFER_TOO_SMALL;
                break;
            }
            // Only the second 64-bit value of the input is looked at. It must fit in 32 bits:
            // 4294967295 passes, 4294967296 is refused.
            if (TARN::LoadLe64(static_cast<const u8*>(input) + 8) >= (u64{1} << 32)) {
                status = TARN_ERR_BAD_PARAMS;
                break;
            }
        }
        // An LV's place on its disks is no single extent.
        api::IDeviceRWBlock* block = nullptr;
        // Opened read-only just to learn whether the volume can be opened, and released at once.
        // An error from opening is what the caller gets.
        status = CreateLvmVolumeRWBlock(m_LogCookie, m_pLv, &block, 1);
        if (block != nullptr) block->Release();
        // A volume that opens well still ends in an error, so neither extent request ever returns
        // TARN_OK for an LV.
        if (status == TARN_OK) status = TARN_ERR_NOT_IMPLEMENTED;
        break;
    }
    default:
        status = TARN_ERR_BAD_PARAMS;
        break;
    }
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

// ---- the segment ----

u32 CLvmLeItem::BuildChildren() {
    LvmSegment* segment = m_pSegment;
    switch (segment->type) {
    case LVM_SEG_ZERO:
        // Success without children, so a zero segment stays listed below its LV; an error would
        // make AddChild drop it.
        return TARN_OK;
    case LVM_SEG_STRIPED:
        // The parent LV's AddChild turns this error into the loss of this one segment, and the
        // LV's other segments still come.
        if (segment->stripeSize == 0) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        break;
    case LVM_SEG_MIRROR:
    case LVM_SEG_RAID1:
        break;
    default:
        return FDISK_REPORT(TARN_ERR_NOT_IMPLEMENTED);
    }
    // Building is recursive: an LV area builds that LV with its own segments, down to extent runs
    // and their disks. In a raid1 segment over two image LVs with one disk absent, both images
    // stay listed and only the run on the absent disk is left out.
    for (u32 i = 0; i < segment->areaCount; ++i) {
        const LvmArea& area = segment->areas[i];
        u32 status;
        if (area.kind == LVM_AREA_PV)
            status = AddChild<CLvmPeItem>(this, area.run);
        else if (area.kind == LVM_AREA_LV)
            status = AddChild<CLvmLvItem>(this, area.lv);
        else
            status = TARN_ERR_BAD_PARAMS;
        // Reached with an area of neither kind, which fails the whole segment, or when memory runs
        // out; other child failures were already swallowed by AddChild.
        if (status != TARN_OK) return FDISK_REPORT(status);
    }
    return TARN_OK;
}

u32 CLvmLeItem::CreateRWBlock(api::IDeviceRWBlock** block, u8) { return Refuse(block); }

u32 CLvmLeItem::GetInfo(void* output) {
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    auto* info = static_cast<FDISK_ITEM_INFO*>(output);
    info->ItemKind = FDISK_ITEM_LVM_LE;
    // A raid1 segment shows as a mirror: its images hold the same data.
    const u32 type = m_pSegment->type == LVM_SEG_RAID1 ? static_cast<u32>(LVM_SEG_MIRROR) : m_pSegment->type;
    // The values are given by position, so their order must follow the fields of
    // FDISK_LVM_LE_INFO.
    FDISK_LVM_LE_INFO record = {type, m_pSegment->startExtent, m_pSegment->extentCount, m_pSegment->stripeSize};
    __builtin_memcpy(info->Bytes, &record, sizeof(record));
    return TARN_OK;
}

u32 CLvmLeItem::IoControl(u32 code, const void*, u32, void* output, u32 outputSize,
                          u32* returned) {
    ClearReturned(returned);
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // There is no rescan at this level; the children are renewed by a rescan of an LV or group
    // above.
    u32 status = code == FDISK_IOCTL_GET_INFO
                     ? AnswerInfo(this, 8 + sizeof(FDISK_LVM_LE_INFO), output, outputSize, returned)
                     : TARN_ERR_BAD_PARAMS;
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

// ---- the extent run ----

u32 CLvmPeItem::BuildChildren() {
    LvmPv* pv = m_pRun->pv;
    // The error makes the caller's AddChild drop this run, so runs of an absent PV, free ones
    // included, do not appear in the tree.
    if (pv == nullptr || pv->device == nullptr || pv->vg == nullptr)
        return FDISK_REPORT(FDISK_ERR_MEMBER_MISSING);
    api::IMemoryManager* memory = m_pMemoryManager;
    auto* disk = new (memory, TARN_ALLOC_ZERO)
        CLvmDiskItem(memory, m_LogCookie, this, m_pManager, pv->device);
    if (disk == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    // AddChild is not used here because it would hide a failure: a run whose disk cannot be
    // described has to fail as well.
    u32 status = disk->Init();
    if (status != TARN_OK) {
        disk->ReleaseSubtree(0, 0);
        return FDISK_REPORT(status);
    }
    return TARN_OK;
}

u32 CLvmPeItem::CreateRWBlock(api::IDeviceRWBlock** block, u8) { return Refuse(block); }

u32 CLvmPeItem::GetInfo(void* output) {
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    auto* info = static_cast<FDISK_ITEM_INFO*>(output);
    info->ItemKind = FDISK_ITEM_LVM_PE;
    const LvmPv* pv = m_pRun->pv;
    u64 extentSize = pv->extentSize;
    FDISK_LVM_PE_INFO record = {};
    const LvmDevice* device = pv->device;
    // Both terms are in 512-byte sectors whatever the disk's sector size. With first 10, an extent
    // size of 8192 sectors and dataStart 1048576 bytes, the result is 81920 + 2048 = 83968.
    // Without a device only the extent part remains.
    record.StartSector = m_pRun->first * extentSize + (device != nullptr ? device->dataStart >> 9 : 0);
    record.SectorCount = m_pRun->count * extentSize;
    // 0xFFFFFFFF tells the caller that the PV has no device, since 0 could be a real disk index.
    record.DiskNumber = device != nullptr ? device->diskIndex : 0xFFFFFFFF;
    record.FirstExtent = m_pRun->first;
    record.ExtentCount = m_pRun->count;
    LvmIdText(pv->id, record.PvId);
    CopyName(record.PvName, pv->name, pv->nameLength);
    // The copy stops before Reserved, so the caller's bytes from there on keep their values.
    __builtin_memcpy(info->Bytes, &record, offsetof(FDISK_LVM_PE_INFO, Reserved));
    return TARN_OK;
}

u32 CLvmPeItem::IoControl(u32 code, const void* input, u32 inputSize, void* output,
                          u32 outputSize, u32* returned) {
    ClearReturned(returned);
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 status;
    switch (code) {
    case FDISK_IOCTL_GET_INFO:
        status = AnswerInfo(this, 8 + sizeof(FDISK_LVM_PE_INFO), output, outputSize, returned);
        break;
    case FDISK_IOCTL_GET_DISK_NUMBER:
    case FDISK_IOCTL_GET_SECTOR_SIZE: {
        // The only child is the disk item made by BuildChildren, which knows both answers.
        CItem* disk = FirstChild();
        status = disk != nullptr
                     ? disk->IoControl(code, input, inputSize, output, outputSize, returned)
                     : TARN_ERR_BAD_PARAMS;
        break;
    }
    default:
        status = TARN_ERR_BAD_PARAMS;
        break;
    }
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

// ---- the disk of a PV ----

CLvmDiskItem::CLvmDiskItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent,
                           IFDiskManager* manager, LvmDevice* device)
    : CItem(memoryManager, logCookie, parent, manager),
      m_pDevice(device),
      m_pDisk(device->disk),
      m_Record(),
      m_Shift(9) {}

u32 CLvmDiskItem::Init() {
    if (m_pDisk == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // The drive record is asked for with room for the whole record area.
    u8 drive[sizeof(FDISK_LVM_DISK_INFO)] = {};
    u32 returned = 0;
    u32 status = m_pDisk->IoControl(FDISK_IOCTL_DISK_GET_DRIVE_INFO, nullptr, 0, drive,
                                    sizeof(drive), &returned);
    if (status != TARN_OK) return FDISK_REPORT(status);
    // Only the drive part of the answer is taken; the other fields of the record are filled from
    // the model below.
    __builtin_memcpy(&m_Record.Drive, drive, sizeof(FDISK_DRIVE_INFO));
    u32 sectorSize = m_Record.Drive.BytesPerSector;
    // The shift must not fall below 9, because PvSize is shifted by m_Shift - 9. Small or zero
    // sector sizes therefore count as 512.
    m_Shift = sectorSize < 1024 ? 9 : SectorSizeToShift(sectorSize);
    u64 pvSectors = m_pDevice->deviceSectors;
    // The smaller of the two sizes wins. If the PV claims 4194304 sectors but pvLength is 1 GiB,
    // 2097152 remain; with 4096-byte sectors (shift 12) PvSize becomes 262144.
    if (pvSectors > m_pDevice->pvLength >> 9) pvSectors = m_pDevice->pvLength >> 9;
    m_Record.PvStart = m_pDevice->pvStart >> m_Shift;
    m_Record.PvSize = pvSectors >> (m_Shift - 9);
    m_Record.DiskNumber = m_pDevice->diskIndex;
    m_Record.LayoutStyle = m_pDevice->style;
    LvmIdText(m_pDevice->pvId, m_Record.PvId);
    return TARN_OK;
}

u32 CLvmDiskItem::CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) {
    if (m_pParent == nullptr || m_pDisk == nullptr) return Refuse(block);
    // The PV as far as its partition (or disk) holds it.
    u64 start = m_Record.PvStart << m_Shift;
    // Turns the record's device sectors back into bytes: 262144 at shift 12 is 1 GiB. Init's
    // shifts dropped any part of a sector, so start and length are whole sectors.
    u64 length = m_Record.PvSize << m_Shift;
    u32 status = CreatePartRWBlock(m_pDisk, m_pMemoryManager, m_LogCookie, &start, &length,
                                   readOnly, block);
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

u32 CLvmDiskItem::GetInfo(void* output) {
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    auto* info = static_cast<FDISK_ITEM_INFO*>(output);
    info->ItemKind = FDISK_ITEM_LVM_DISK;
    __builtin_memcpy(info->Bytes, &m_Record, sizeof(m_Record));
    return TARN_OK;
}

u32 CLvmDiskItem::IoControl(u32 code, const void*, u32, void* output, u32 outputSize,
                            u32* returned) {
    ClearReturned(returned);
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 status;
    switch (code) {
    case FDISK_IOCTL_GET_INFO:
        status = AnswerInfo(this, 8 + sizeof(FDISK_LVM_DISK_INFO), output, outputSize, returned);
        break;
    case FDISK_IOCTL_RESCAN:
        ReleaseSubtree(1, 1);
        // Nothing is read again: the record stays as Init filled it.
        status = TARN_OK;
        break;
    case FDISK_IOCTL_GET_DISK_NUMBER:
        // Answers with the number the drive itself reported, not with m_Record.DiskNumber, which
        // is the index from the discovery model.
        status = AnswerU32(m_Record.Drive.DiskNumber, output, outputSize, returned);
        break;
    case FDISK_IOCTL_GET_SECTOR_SIZE:
        status = AnswerU32(m_Record.Drive.BytesPerSector, output, outputSize, returned);
        break;
    default:
        status = TARN_ERR_BAD_PARAMS;
        break;
    }
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

// ---- the manager's side ----

u32 LvmBuildGroupItems(CComputerItem* root, CLvmContext* context) {
    // A null context means that discovery found no PV, which is a success with nothing to add.
    if (root == nullptr || context == nullptr) return TARN_OK;
    api::IMemoryManager* memory = root->GetMemoryManager();
    for (LvmVg* vg = context->vgs; vg != nullptr; vg = vg->next) {
        auto* group = new (memory, TARN_ALLOC_ZERO)
            CLvmGroupItem(memory, root->LogCookie(), root, root->GetManager(), vg);
        if (group == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        u32 status = group->BuildChildren();
        if (status != TARN_OK) {
            // Groups finished earlier stay below the root, even when the build then stops for lack
            // of memory.
            group->ReleaseSubtree(0, 0);
            if (status == TARN_ERR_NO_MEMORY) return FDISK_REPORT(status);
        }
    }
    return TARN_OK;
}

}  // namespace fdisk
