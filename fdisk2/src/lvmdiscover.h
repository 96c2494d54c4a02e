// LVM2 discovery: the context that collects the PVs found on the candidate disks (one
// device per label) and the volume groups described by their metadata areas.
#pragma once

#include "lvmarea.h"
#include "lvmhooks.h"
#include "lvmmodel.h"

namespace fdisk {

struct LvmDevice {
    LvmDevice* next;
    CLvmContext* context;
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

// Held by the root item and by every logical-volume block device made from its items, so
// that a mounted volume keeps its mapping while the tree is built again.
struct CLvmContext {
    api::IMemoryManager* memory;
    u32 cookie;
    u32 references;
    LvmDevice* devices;
    u32 deviceCount;
    LvmVg* vgs;
    u32 vgCount;
};

// The manager's side (lvmhooks.h): LvmHasLabel, LvmDiscover, LvmBuildGroupItems,
// LvmGetFDiskExtents and LvmFreeContext, which gives up one reference and at the last one
// releases every device and every VG.

// A new context with one reference.
[[nodiscard]] u32 LvmCreateContext(api::IMemoryManager* memory, u32 cookie, CLvmContext** out);
void LvmAddRefContext(CLvmContext* context);

// Adds the PV whose label sector was found at pvStart of the disk (its length is what
// the partition or the disk gives it). A header that does not check out, or a PV already
// known (the same disk and start, or the same PV id elsewhere), adds nothing: *device is
// then null and the result 0.
[[nodiscard]] u32 LvmReadPvHeader(CLvmContext* context, api::IDeviceRWBlock* disk, u32 diskIndex,
                                  u32 style, u64 pvStart, u64 pvLength, const u8* label512,
                                  LvmDevice** device);
// LvmFindLabel at pvStart and LvmReadPvHeader when there is a label.
[[nodiscard]] u32 LvmScanPv(CLvmContext* context, api::IDeviceRWBlock* disk, u32 diskIndex,
                            u32 style, u64 pvStart, u64 pvLength, LvmDevice** device);

// Reads the device's first usable metadata copy and joins its VG to the context. A PV
// without a usable copy contributes nothing; only out of memory fails.
[[nodiscard]] u32 LvmReadMetadata(LvmDevice* device, CLvmContext* context);
// Joins a VG built from one PV's metadata: a VG with a known id replaces the one held
// only when its seqno is higher. Devices are bound to the PVs that name them.
void LvmAddVg(CLvmContext* context, LvmVg* vg);

LvmDevice* LvmFindDevice(CLvmContext* context, const char* pvId);

// Reads every device's metadata in the order found and traces each VG's report.
[[nodiscard]] u32 LvmReadAllMetadata(CLvmContext* context);

}  // namespace fdisk
