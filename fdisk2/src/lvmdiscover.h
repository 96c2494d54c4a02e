// LVM2 discovery: the context that collects the PVs found on the candidate disks (one
// device per label) and the volume groups described by their metadata areas.
#pragma once

#include "lvmarea.h"
#include "lvmmodel.h"

namespace fdisk {

struct LvmDevice {
    LvmDevice* next;
    LvmContext* context;
    u32 diskIndex;
    u32 style;  // 0 MBR or whole disk, 1 GPT
    char pvId[LVM_ID_LEN];
    u8 label[LVM_SECTOR];
    u32 cookie;
    u64 deviceSectors;  // PV header's device size >> 9
    u64 labelSector;
    u64 pvStart;   // bytes on the disk
    u64 pvLength;  // bytes, inside the disk
    // The data area on the disk, inside [pvStart, pvStart + pvLength): the logical
    // volumes' extents lie here, and no LV transfer leaves it.
    u64 dataStart;
    u64 dataLength;
    api::IDeviceRWBlock* disk;  // the host's, not owned
    LvmPvHeaderInfo header;
    LvmPv* pv;  // the model's PV that this device serves
};

struct LvmContext {
    api::IMemoryManager* memory;
    u32 cookie;
    LvmDevice* devices;
    u32 deviceCount;
    LvmVg* vgs;
    u32 vgCount;
};

[[nodiscard]] u32 LvmCreateContext(api::IMemoryManager* memory, u32 cookie, LvmContext** out);
// Releases every device and every VG, then the context.
void LvmFreeContext(LvmContext* context);

// Adds the PV whose label sector was found at pvStart of the disk (its length is what
// the partition or the disk gives it). A header that does not check out, or a PV already
// known (the same disk and start, or the same PV id elsewhere), adds nothing: *device is
// then null and the result 0.
[[nodiscard]] u32 LvmReadPvHeader(LvmContext* context, api::IDeviceRWBlock* disk, u32 diskIndex,
                                  u32 style, u64 pvStart, u64 pvLength, const u8* label512,
                                  LvmDevice** device);
// LvmFindLabel at pvStart and LvmReadPvHeader when there is a label.
[[nodiscard]] u32 LvmScanPv(LvmContext* context, api::IDeviceRWBlock* disk, u32 diskIndex,
                            u32 style, u64 pvStart, u64 pvLength, LvmDevice** device);

// Reads the device's first usable metadata copy and joins its VG to the context. A PV
// without a usable copy contributes nothing; only out of memory fails.
[[nodiscard]] u32 LvmReadMetadata(LvmDevice* device, LvmContext* context);
// Joins a VG built from one PV's metadata: a VG with a known id replaces the one held
// only when its seqno is higher. Devices are bound to the PVs that name them.
void LvmAddVg(LvmContext* context, LvmVg* vg);

LvmDevice* LvmFindDevice(LvmContext* context, const char* pvId);

// Reads every device's metadata in the order found and traces each VG's report.
[[nodiscard]] u32 LvmReadAllMetadata(LvmContext* context);

}  // namespace fdisk
