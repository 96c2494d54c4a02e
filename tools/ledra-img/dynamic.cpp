// The lines of the dynamic-disk items in `ledra-img parts`:
//
//   dyn-group name=Dg0 state=1 id=<guid>
//     dyn-volume name=Volume1 size=... state=1 layout=mirror,simple,simple type=gen partition-type=0x07 id=<guid>
//       dyn-plex name=Volume1-01 layout=2 partitions=1
//         dyn-part name=Disk1-01 volume-offset=... start=... length=... retained=0
//           dyn-disk disk=0 present=1 logical-start=63 logical-sectors=... id=<guid>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "fdisk2/fdisk.h"
#include "fdisk2/ldmrecords.h"

namespace ledraimg {

namespace {

template <typename T>
T RecordOf(const fdisk::FDISK_ITEM_INFO& info) {
    T record;
    std::memcpy(&record, info.Bytes, sizeof record);
    return record;
}

}  // namespace

// The line of a dynamic-disk item, or "" for another kind.
std::string DescribeDynItem(const fdisk::FDISK_ITEM_INFO& info) {
    char text[320];
    switch (info.ItemKind) {
    case FDISK_ITEM_DYN_GROUP: {
        auto g = RecordOf<fdisk::FDISK_DYN_GROUP_INFO>(info);
        std::snprintf(text, sizeof text, "dyn-group name=%s state=%u id=%s", g.Name, g.State, g.Id);
        return text;
    }
    case FDISK_ITEM_DYN_VOLUME: {
        auto v = RecordOf<fdisk::FDISK_DYN_VOLUME_INFO>(info);
        std::snprintf(text, sizeof text,
                      "dyn-volume name=%s size=%" PRIu64 " state=%u layout=%s type=%s partition-type=0x%02x id=%s",
                      v.Name, v.Size, v.State, v.LayoutText, v.TypeText, v.PartitionType, v.Id);
        return text;
    }
    case FDISK_ITEM_DYN_PLEX: {
        auto p = RecordOf<fdisk::FDISK_DYN_PLEX_INFO>(info);
        std::snprintf(text, sizeof text, "dyn-plex name=%s layout=%u partitions=%u", p.Name, p.Layout,
                      p.PartitionCount);
        return text;
    }
    case FDISK_ITEM_DYN_PART: {
        auto p = RecordOf<fdisk::FDISK_DYN_PART_INFO>(info);
        std::snprintf(text, sizeof text,
                      "dyn-part name=%s volume-offset=%" PRIu64 " start=%" PRIu64 " length=%" PRIu64 " retained=%u",
                      p.Name, p.VolumeOffset, p.Start, p.Size, p.RetainedSlot);
        return text;
    }
    case FDISK_ITEM_DYN_DISK: {
        auto d = RecordOf<fdisk::FDISK_DYN_DISK_INFO>(info);
        std::snprintf(text, sizeof text,
                      "dyn-disk disk=%d present=%u logical-start=%" PRIu64 " logical-sectors=%" PRIu64 " id=%s",
                      d.DiskNumber == 0xFFFFFFFFu ? -1 : static_cast<int>(d.DiskNumber), d.Flags & 1,
                      d.LogicalDiskStart, d.LogicalDiskSize, d.Id);
        return text;
    }
    default:
        return "";
    }
}

}  // namespace ledraimg
