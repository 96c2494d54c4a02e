// Where the MBR disk item meets SCO OpenServer divisions: the division records of the four
// primary entries (FDISK_SCO_INFO, records.h), and the SCO item that takes the place of a
// primary item (sco.cpp).
#pragma once

#include "fdisk2/fdisk.h"

namespace fdisk {

class CMbrDiskItem;
class CMbrPartItem;

constexpr u32 kScoRecordSize = 200;
// A record is present when its u32 at this offset is not 0.
constexpr u32 kScoRecordPresentOffset = 192;

// Fills one 200-byte record per primary slot (cleared first).
[[nodiscard]] u32 ReadScoDivision(api::IDeviceRWBlock* disk, api::IMemoryManager* mm,
                                  u32 sectorsPerTrack, u32 heads, u8 (*records)[kScoRecordSize]);
// The SCO item for a primary entry with a division record, made below disk with its slices;
// null when it cannot be made.
CMbrPartItem* CreateScoItem(CMbrDiskItem* disk, const PARTITION_INFORMATION& entry, u32 slot,
                            const u8* record);

}  // namespace fdisk
