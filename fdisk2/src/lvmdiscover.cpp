// LVM2 discovery: one device per PV label found, the metadata read from each device's
// first usable area, and the volume groups they describe.
#include "lvmdiscover.h"

#include "gpttable.h"
#include "layout.h"
#include "trace.h"

namespace fdisk {

namespace {

// Finds LVM2 physical volumes on a set of disks and collects the volume groups they describe in
// one reference-counted context. LvmDiscover scans each disk or partition start for a label and
// turns each new PV into a device on the context's list. Only after the last disk does it read
// metadata, so a group spread over several disks is parsed with all its devices listed. LvmAddVg
// keeps one description per group id, the one with the highest seqno, and ties its PVs to the
// devices. LvmGetFDiskExtents later uses the same devices to list the disk areas that hold
// partition tables, labels and metadata.
static constexpr const char kSourceTag[] = "fdisk2\\src\\lvmdiscover";

using ull = unsigned long long;

// Binds the VG's PVs to their devices. A device already serving a PV of another VG stays
// with it: two volume groups never map the same disk space.
void BindDevices(CLvmContext* context, LvmVg* vg) {
    for (LvmPv* pv = vg->pvs; pv != nullptr; pv = pv->next) {
        LvmDevice* device = pv->device;
        // The PV was not matched to a device, so there is nothing to bind.
        if (device == nullptr) continue;
        // The first group to claim a device keeps it. The later one loses only this PV and is
        // marked partial; its other PVs are still bound.
        if (device->pv != nullptr && device->pv != pv) {
            char text[LVM_ID_TEXT_SIZE];
            LvmIdText(pv->id, text);
            FDiskTrace(context->cookie, "PV %s of volume group %s already belongs to %s.", text,
                     vg->name, device->pv->vg->name);
            pv->device = nullptr;
            vg->status |= LVM_VG_PARTIAL;
            continue;
        }
        device->pv = pv;
    }
}

}  // namespace

u32 LvmCreateContext(api::IMemoryManager* memory, u32 cookie, CLvmContext** out) {
    if (memory == nullptr || out == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    *out = nullptr;
    // Zeroed memory gives empty device and VG lists and counts of 0, so LvmFreeContext works on a
    // context at any stage of the scan.
    auto* context = static_cast<CLvmContext*>(memory->Alloc(sizeof(CLvmContext), TARN_ALLOC_ZERO));
    if (context == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    context->memory = memory;
    context->cookie = cookie;
    context->references = 1;
    *out = context;
    return TARN_OK;
}

void LvmAddRefContext(CLvmContext* context) { ++context->references; }

void LvmFreeContext(CLvmContext* context) {
    // Null is accepted. Each reference must be given up exactly once, as the last call frees
    // everything below.
    if (context == nullptr || --context->references != 0) return;
    api::IMemoryManager* memory = context->memory;
    // Groups go before devices, because their PVs point at the devices. The disks behind the
    // devices belong to the host and stay open.
    LvmVg* vg = context->vgs;
    while (vg != nullptr) {
        LvmVg* next = vg->next;
        LvmFreeVg(vg);
        vg = next;
    }
    LvmDevice* device = context->devices;
    while (device != nullptr) {
        LvmDevice* next = device->next;
        memory->Free(device);
        device = next;
    }
    memory->Free(context);
}

// Compares the raw id of LVM_ID_LEN bytes, which has no terminator. LvmReadPvHeader refuses a
// second PV with the same id, so at most one device can match.
LvmDevice* LvmFindDevice(CLvmContext* context, const char* pvId) {
    for (LvmDevice* device = context->devices; device != nullptr; device = device->next)
        if (__builtin_memcmp(device->pvId, pvId, LVM_ID_LEN) == 0) return device;
    return nullptr;
}

u32 LvmReadPvHeader(CLvmContext* context, api::IDeviceRWBlock* disk, u32 diskIndex, u32 style,
                    u64 pvStart, u64 pvLength, const u8* label512, LvmDevice** out) {
    *out = nullptr;
    u32 cookie = context->cookie;
    LvmPvHeaderInfo info;
    if (!LvmParsePvHeader(label512, &info)) {
        FDiskTrace(cookie, "Unusable PV header on disk %u at 0x%llx.", diskIndex,
                 static_cast<ull>(pvStart));
        return TARN_OK;
    }
    // The PV ends where its partition (or the disk) ends.
    u64 diskSize = disk->GetSize();
    // Must come before the subtraction below, which would wrap for a start beyond the disk.
    if (pvStart >= diskSize) return TARN_OK;
    // Length 0 means up to the end of the disk, and a longer one is cut there: on a 1000 MiB disk,
    // a start at 1 MiB with length 0 gives 999 MiB. Comparing with the remainder avoids the
    // overflow that start plus length could cause.
    if (pvLength == 0 || pvLength > diskSize - pvStart) pvLength = diskSize - pvStart;
    char text[LVM_ID_TEXT_SIZE];
    LvmIdText(info.pvId, text);
    // The whole list is checked before anything is allocated. The PV found first wins, so the
    // order of the disks decides which of two copies is used.
    for (LvmDevice* known = context->devices; known != nullptr; known = known->next) {
        // Empty table entries test the disk start again: the same PV, found twice.
        if (known->disk == disk && known->pvStart == pvStart) return TARN_OK;
        if (__builtin_memcmp(known->pvId, info.pvId, LVM_ID_LEN) == 0) {
            FDiskTrace(cookie, "PV %s on disk %u at 0x%llx is also on disk %u; ignored.", text,
                     diskIndex, static_cast<ull>(pvStart), known->diskIndex);
            return TARN_OK;
        }
    }
    api::IMemoryManager* memory = context->memory;
    auto* device = static_cast<LvmDevice*>(memory->Alloc(sizeof(LvmDevice), TARN_ALLOC_ZERO));
    if (device == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    device->context = context;
    device->diskIndex = diskIndex;
    device->style = style;
    __builtin_memcpy(device->pvId, info.pvId, LVM_ID_LEN);
    memory->Memcpy(device->label, label512, LVM_SECTOR);
    device->cookie = cookie;
    device->deviceSectors = info.deviceSize >> 9;
    device->labelSector = TARN::LoadLe64(label512 + offsetof(LVM_LABEL_HEADER, sector));
    device->pvStart = pvStart;
    device->pvLength = pvLength;
    device->disk = disk;
    // Kept by value, since LvmReadMetadata and LvmGetFDiskExtents read the metadata areas from it
    // later.
    device->header = info;
    // A data area of size 0 (what lvm2 writes) reaches to the end of the PV; none leaves it.
    u64 dataOffset = info.data.offset;
    // With a 100 MiB PV, a data offset of 1 MiB and size 0, room and dataLength are 99 MiB. An
    // offset at or past the PV's end leaves dataLength at the 0 it was allocated with, and
    // dataStart is then set to that end.
    if (dataOffset < pvLength) {
        u64 room = pvLength - dataOffset;
        device->dataLength = info.data.size == 0 || info.data.size > room ? room : info.data.size;
    }
    device->dataStart = pvStart + (dataOffset < pvLength ? dataOffset : pvLength);
    FDiskTrace(cookie, "LvmDevice: %s, disk %u, off 0x%llx (0x%llx), size 0x%llx (0x%llx)", text,
             diskIndex, static_cast<ull>(pvStart), static_cast<ull>(pvStart >> 9),
             static_cast<ull>(info.deviceSize), static_cast<ull>(info.deviceSize >> 9));
    // Appended at the tail, so that metadata is read in the order the PVs were found; between
    // equal seqnos that order decides which copy stays.
    LvmDevice** link = &context->devices;
    while (*link != nullptr) link = &(*link)->next;
    *link = device;
    ++context->deviceCount;
    *out = device;
    return TARN_OK;
}

u32 LvmScanPv(CLvmContext* context, api::IDeviceRWBlock* disk, u32 diskIndex, u32 style,
              u64 pvStart, u64 pvLength, LvmDevice** device) {
    *device = nullptr;
    u8 label[LVM_SECTOR];
    // A place without a label is the normal case and no error; the caller sees it by *device being
    // null.
    if (!LvmFindLabel(disk, pvStart, context->memory, label)) return TARN_OK;
    return LvmReadPvHeader(context, disk, diskIndex, style, pvStart, pvLength, label, device);
}

u32 LvmReadMetadata(LvmDevice* device, CLvmContext* context) {
    api::IMemoryManager* memory = context->memory;
    u32 cookie = context->cookie;
    char id[LVM_ID_TEXT_SIZE];
    LvmIdText(device->pvId, id);
    // A PV without metadata areas takes its VG from the other PVs; of several areas the
    // first whose header, text and description check out is used.
    for (u32 i = 0; i < device->header.mdaCount; ++i) {
        const LvmDiskArea& area = device->header.mda[i];
        // The offset is compared first so that the subtraction cannot wrap. In a PV of 1048576
        // bytes an area at 1048064 leaves just the 512 bytes of its header and passes; one byte
        // later it is skipped.
        if (area.offset > device->pvLength || device->pvLength - area.offset < LVM_SECTOR) {
            FDiskTrace(cookie, "Metadata area %u of PV %s lies outside it.", i, id);
            continue;
        }
        u8 header[LVM_SECTOR];
        u32 status = LvmReadBytes(device->disk, device->pvStart + area.offset, header,
                                  sizeof(header), memory);
        // A failed read costs only this copy, and the next area is tried.
        if (status != TARN_OK) continue;
        LvmTextLocation location;
        u32 check = LvmCheckMdaHeader(header, area, device->pvLength, &location);
        if (check != LVM_MDA_OK) {
            // An empty area is an expected state and is passed over without a trace.
            if (check != LVM_MDA_EMPTY)
                FDiskTrace(cookie, "Metadata area %u of PV %s is not usable (%u).", i, id, check);
            continue;
        }
        char* text = nullptr;
        status = LvmReadMetadataText(device->disk, device->pvStart, location, memory, &text);
        // Lack of memory says nothing about this copy, so it ends the search and does not fall
        // through to the next area.
        if (status == TARN_ERR_NO_MEMORY) return FDISK_REPORT(status);
        if (status != TARN_OK) {
            FDiskTrace(cookie, "Metadata text of area %u of PV %s does not check out.", i, id);
            continue;
        }
        LvmVg* vg = nullptr;
        status = LvmParseVg(context, text, location.size, &vg);
        if (status == TARN_ERR_NO_MEMORY) return FDISK_REPORT(status);
        if (status != TARN_OK) {
            FDiskTrace(cookie, "Metadata of area %u of PV %s describes no usable volume group.",
                     i, id);
            continue;
        }
        // Hands the group over. LvmAddVg may free it at once when a copy is already held, so vg
        // must not be used after this call.
        LvmAddVg(context, vg);
        return TARN_OK;
    }
    return TARN_OK;
}

void LvmAddVg(CLvmContext* context, LvmVg* vg) {
    LvmVg** link = &context->vgs;
    // Groups are matched by id and not by name. The loop leaves link at the matching slot or at
    // the empty one at the tail.
    while (*link != nullptr && __builtin_memcmp((*link)->id, vg->id, LVM_ID_LEN) != 0)
        link = &(*link)->next;
    LvmVg* known = *link;
    if (known != nullptr) {
        // Every PV of a VG carries the same description; a PV that missed a change keeps
        // an older one, with a lower seqno.
        if (vg->seqno <= known->seqno) {
            LvmFreeVg(vg);
            return;
        }
        FDiskTrace(context->cookie, "Volume group %s: seqno %u replaces %u.", vg->name, vg->seqno,
                 known->seqno);
        // The new copy takes the old one's place in the list, so vgCount does not change.
        vg->next = known->next;
        *link = vg;
        LvmFreeVg(known);
    } else {
        *link = vg;
        // The group was put at the tail as it came, so its own next must be null on entry.
        ++context->vgCount;
    }
    // Follows device->pv, so no device may still point into a replaced group by the time this
    // runs.
    BindDevices(context, vg);
}

u32 LvmReadAllMetadata(CLvmContext* context) {
    for (LvmDevice* device = context->devices; device != nullptr; device = device->next) {
        u32 status = LvmReadMetadata(device, context);
        if (status != TARN_OK) return FDISK_REPORT(status);
    }
    // Reported only when all devices have been read, since a later device can still replace a
    // group or claim a PV.
    for (LvmVg* vg = context->vgs; vg != nullptr; vg = vg->next) LvmReportVg(vg);
    return TARN_OK;
}

bool LvmHasLabel(const DRIVE_LAYOUT_INFORMATION_EX* layout, api::IDeviceRWBlock* disk,
                 api::IMemoryManager* mm) {
    if (layout == nullptr || disk == nullptr) return false;
    // A disk without partition entries can itself be a PV, so its start is tested. Null for the
    // label buffer asks only whether there is one.
    if (layout->PartitionCount == 0) return LvmFindLabel(disk, 0, mm, nullptr);
    if (layout->PartitionStyle != PARTITION_STYLE_MBR &&
        layout->PartitionStyle != PARTITION_STYLE_GPT)
        return false;
    // Every entry, used or not: an empty one tests the disk start.
    for (u32 i = 0; i < layout->PartitionCount; ++i) {
        i64 start = layout->PartitionEntry[i].StartingOffset;
        // A negative start is skipped, as the cast would turn it into a huge offset.
        if (start >= 0 && LvmFindLabel(disk, static_cast<u64>(start), mm, nullptr)) return true;
    }
    return false;
}

u32 LvmDiscover(api::IDeviceRWBlock** candidates, DRIVE_LAYOUT_INFORMATION_EX** layouts,
                const FDISK_DRIVE_INFO*, u32 count, api::IMemoryManager* mm, u32 logCookie,
                CLvmContext** out) {
    if (out == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    *out = nullptr;
    if (candidates == nullptr || layouts == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    CLvmContext* context = nullptr;
    u32 status = LvmCreateContext(mm, logCookie, &context);
    if (status != TARN_OK) return FDISK_REPORT(status);
    // Stops at the first failing status. A candidate that is no PV returns TARN_OK, so it does not
    // end the scan.
    for (u32 i = 0; i < count && status == TARN_OK; ++i) {
        api::IDeviceRWBlock* disk = candidates[i];
        const DRIVE_LAYOUT_INFORMATION_EX* layout = layouts[i];
        // Empty slots are skipped but still counted: i becomes the device's diskIndex, and
        // LvmGetFDiskExtents must be asked with the same numbering.
        if (disk == nullptr || layout == nullptr) continue;
        LvmDevice* device = nullptr;
        if (layout->PartitionCount == 0) {
            status = LvmScanPv(context, disk, i, 0, 0, disk->GetSize(), &device);
            continue;
        }
        if (layout->PartitionStyle != PARTITION_STYLE_MBR &&
            layout->PartitionStyle != PARTITION_STYLE_GPT)
            continue;
        u32 style = layout->PartitionStyle == PARTITION_STYLE_GPT ? 1 : 0;
        for (u32 e = 0; e < layout->PartitionCount && status == TARN_OK; ++e) {
            const PARTITION_INFORMATION_EX& entry = layout->PartitionEntry[e];
            if (entry.StartingOffset < 0 || entry.PartitionLength < 0) continue;
            // An unused entry tests the disk start, and a PV found there is the whole disk.
            u64 length = IsEntryUsed(entry) ? static_cast<u64>(entry.PartitionLength) : 0;
            status = LvmScanPv(context, disk, i, style, static_cast<u64>(entry.StartingOffset),
                               length, &device);
        }
    }
    // Finding no PV is a success with *out null, so callers must test the pointer as well as the
    // status.
    if (status == TARN_OK && context->devices == nullptr) {
        LvmFreeContext(context);
        return TARN_OK;
    }
    if (status == TARN_OK) status = LvmReadAllMetadata(context);
    // Covers a failed scan as well as failed metadata reading: the only reference is dropped,
    // which frees all devices and groups, and *out stays null.
    if (status != TARN_OK) {
        LvmFreeContext(context);
        return FDISK_REPORT(status);
    }
    *out = context;
    return TARN_OK;
}

u32 LvmGetFDiskExtents(CLvmContext* context, u32 diskIndex, FDISK_EXTENTS* extents,
                       u32 capacity) {
    if (context == nullptr) return TARN_OK;
    for (LvmDevice* device = context->devices; device != nullptr; device = device->next) {
        // A disk can hold several PVs, one per partition, so the loop goes on after a match and
        // adds the areas of each.
        if (device->diskIndex != diskIndex) continue;
        if (device->pvStart != 0) {
            // A PV inside a partition: the tables that place it.
            FDISK_DRIVE_INFO drive;
            u32 status = GetDriveInfo(device->disk, &drive);
            if (status != TARN_OK) return FDISK_REPORT(status);
            DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
            u32 size = 0;
            status = ReadDriveLayoutEx(device->disk, context->memory, context->cookie, &drive,
                                       &layout, &size);
            // The extents are taken only from a layout that was read, but the buffer is released
            // on both paths before the status is examined.
            if (status == TARN_OK)
                status = GetLayoutExtents(nullptr, layout, TableSectorShift(drive), device->disk,
                                          context->memory, context->cookie, extents, capacity);
            context->memory->Free(layout);
            if (status != TARN_OK) return FDISK_REPORT(status);
        } else {
            // A PV at offset 0 takes the whole disk, so instead of partition tables just the first
            // sector is listed.
            AddExtent(extents, capacity, 0, device->disk->GetSectorSize());
        }
        // The first 2048 bytes of the PV, which is four sectors of 512 bytes.
        AddExtent(extents, capacity, device->pvStart, 2048);
        // The metadata areas, each as the PV header sizes it.
        for (u32 i = 0; i < device->header.mdaCount; ++i) {
            const LvmDiskArea& area = device->header.mda[i];
            // One area of 4 GiB or more fails the whole call; extents added before it remain in
            // the caller's list. An area that starts beyond the PV is merely left out.
            if (area.size >= (u64{1} << 32)) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
            if (area.offset > device->pvLength) continue;
            AddExtent(extents, capacity, device->pvStart + area.offset, area.size);
        }
    }
    return TARN_OK;
}

}  // namespace fdisk
