// LVM2 in ledra-img: IMAGE[,IMAGE...]#VG/LV opens a logical volume over the images, and
// the parts listing describes the LVM2 items.
//
//   lvm-group name=vg0 id=<id> status=0x304
//     lv name=lin size=8388608 status=0x10340 id=<id>
//       segment type=striped start=0 extents=2 stripe-size=1
//         extents pv=pv0 first=2 count=1 disk=0 start-sector=18432 sectors=8192
//           lvm-disk disk=0 pv-start=0 pv-size=131072 style=0 pv-id=<id>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "fdisk2/lvmrecords.h"
#include "ledra-img/volume.h"

namespace ledraimg {

namespace {

// The type is an index into the table, so 5 gives "striped". The bound 7 is the table's length and
// has to change with it.
const char* SegmentType(u32 type) {
    static const char* const kNames[] = {"error",           "linear",  "mirror", "snapshot",
                                         "snapshot-origin", "striped", "zero"};
    return type < 7 ? kNames[type] : "unknown";
}

// Copies the raw bytes of an item's information into a typed record, which avoids reading them
// through a cast pointer. Nothing here compares Record with info.ItemKind: the caller must pick
// the type that belongs to the kind.
template <typename Record>
Record RecordOf(const fdisk::FDISK_ITEM_INFO& info) {
    Record record;
    std::memcpy(&record, info.Bytes, sizeof record);
    return record;
}

// A returned length that reaches the buffer's size counts as no name, so the caller gets "" and
// not a cut name that could match another item.
std::string ItemName(fdisk::IFDiskItem* item) {
    char name[fdisk::LVM_MAX_NAME_TEXT];
    u32 length = fdisk::GetItemName(item, name, sizeof name);
    return length < sizeof name ? std::string(name, length) : std::string();
}

// Looks through the direct children of parent and returns the first of that kind and name, or
// nullptr. A null parent counts as having no children, so a lookup can be handed a missing root.
fdisk::IFDiskItem* FindChild(fdisk::IFDiskItem* parent, u32 kind, const std::string& name) {
    for (fdisk::IFDiskItem* item = parent != nullptr ? parent->GetFirstChild() : nullptr;
         item != nullptr; item = item->GetNextSibling()) {
        fdisk::FDISK_ITEM_INFO info;
        u32 returned = 0;
        // An item whose information cannot be read is passed over like one of another kind; the
        // search goes on with its siblings.
        if (item->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned) !=
                TARN_OK ||
            info.ItemKind != kind)
            continue;
        // The records cut names to 31 characters: the whole name decides.
        if (name == ItemName(item)) return item;
    }
    return nullptr;
}

}  // namespace

// Gives the item's line without indentation or line end, or "" for a kind that is not listed here.
// Each case must pair the kind with its own record type, since RecordOf copies blindly.
std::string DescribeLvmItem(fdisk::IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info) {
    // snprintf cuts a longer line to 511 characters and still ends it with a zero.
    char text[512];
    switch (info.ItemKind) {
    case FDISK_ITEM_LVM_GROUP: {
        auto vg = RecordOf<fdisk::FDISK_LVM_GROUP_INFO>(info);
        // The name comes from ItemName because the one in the record may be cut.
        std::snprintf(text, sizeof text, "lvm-group name=%s id=%s status=0x%x", ItemName(item).c_str(), vg.Id,
                      vg.Status);
        return text;
    }
    case FDISK_ITEM_LVM_LV: {
        auto lv = RecordOf<fdisk::FDISK_LVM_LV_INFO>(info);
        std::snprintf(text, sizeof text, "lv name=%s size=%" PRIu64 " status=0x%x id=%s", ItemName(item).c_str(),
                      lv.Size, lv.Status, lv.Id);
        return text;
    }
    case FDISK_ITEM_LVM_LE: {
        auto le = RecordOf<fdisk::FDISK_LVM_LE_INFO>(info);
        std::snprintf(text, sizeof text, "segment type=%s start=%u extents=%u stripe-size=%u",
                      SegmentType(le.Type), le.StartExtent, le.ExtentCount, le.StripeSize);
        return text;
    }
    case FDISK_ITEM_LVM_PE: {
        auto pe = RecordOf<fdisk::FDISK_LVM_PE_INFO>(info);
        std::snprintf(text, sizeof text,
                      "extents pv=%s first=%u count=%u disk=%u start-sector=%" PRIu64
                      " sectors=%" PRIu64,
                      pe.PvName, pe.FirstExtent, pe.ExtentCount, pe.DiskNumber, pe.StartSector,
                      pe.SectorCount);
        return text;
    }
    case FDISK_ITEM_LVM_DISK: {
        auto disk = RecordOf<fdisk::FDISK_LVM_DISK_INFO>(info);
        std::snprintf(text, sizeof text,
                      "lvm-disk disk=%u pv-start=%" PRIu64 " pv-size=%" PRIu64 " style=%u pv-id=%s",
                      disk.DiskNumber, disk.PvStart, disk.PvSize, disk.LayoutStyle, disk.PvId);
        return text;
    }
    default:
        return "";
    }
}

// Opens the images as one set of disks, then goes down the item tree from group to logical volume
// and hands the item found to TakeItemBlock. A missing group or volume sets *error but puts no
// code in *status.
bool COpenVolume::OpenLvm(const Options& options, const VolumeName& name, host::CHost& host,
                          std::string* error, u32* status) {
    if (!m_Disks.Open(options, name.images, host, error, status)) return false;
    fdisk::IFDiskItem* group = FindChild(m_Disks.Root(), FDISK_ITEM_LVM_GROUP, name.group);
    if (group == nullptr) {
        *error = "no volume group " + name.group;
        return false;
    }
    // The search starts at the group found above, so equal volume names in two groups are not
    // mixed up.
    fdisk::IFDiskItem* lv = FindChild(group, FDISK_ITEM_LVM_LV, name.volume);
    if (lv == nullptr) {
        *error = "no logical volume " + name.group + "/" + name.volume;
        return false;
    }
    return TakeItemBlock(lv, options, "logical volume " + name.group + "/" + name.volume, error, status);
}

}  // namespace ledraimg
