// The disks that volumes lie on: their ids, sizes and drive numbers from the items'
// records.
#include "CDisk.h"

#include <cstring>

#include "DiskHelpers.h"
#include "TextHelpers.h"

// Builds the disk objects from partition-library records. Each derived constructor first runs
// CDisk's, which takes size and number from the drive record and a reference on the item, then
// sets the id and replaces what its own record states separately. driveGeometrySize multiplies the
// geometry out: 1024 cylinders of 255 tracks, 63 sectors and 512 bytes give 8422686720.
u64 driveGeometrySize(const fdisk::FDISK_DRIVE_INFO& drive) {
    return drive.Cylinders * drive.TracksPerCylinder * drive.SectorsPerTrack * drive.BytesPerSector;
}

CDisk::CDisk(fdisk::IFDiskItem* item, const fdisk::FDISK_DRIVE_INFO& drive)
    : m_Size(driveGeometrySize(drive)), m_DiskNumber(static_cast<i32>(drive.DiskNumber)), m_pItem(item) {
    if (m_pItem != nullptr) m_pItem->AddRef();
}

CDisk::~CDisk() {
    if (m_pItem != nullptr) m_pItem->Release();
}

CMbrDisk::CMbrDisk(fdisk::IFDiskItem* item, const fdisk::FDISK_MBR_DISK_INFO& info) : CDisk(item, info.Drive) {
    getDiskId(info.Drive.DiskNumber, &m_DiskId, nullptr);
}

CGptDisk::CGptDisk(fdisk::IFDiskItem* item, const fdisk::FDISK_GPT_DISK_INFO& info) : CDisk(item, info.Drive) {
    m_Retained = info.Retained != 0 ? 1 : 0;
    getDiskId(info.Drive.DiskNumber, &m_DiskId, nullptr);
}

CAptDisk::CAptDisk(fdisk::IFDiskItem* item, const fdisk::FDISK_DRIVE_INFO& drive) : CDisk(item, drive) {
    getDiskId(drive.DiskNumber, &m_DiskId, nullptr);
}

CLvmDisk::CLvmDisk(fdisk::IFDiskItem* item, const fdisk::FDISK_LVM_DISK_INFO& info) : CDisk(item, info.Drive) {
    m_DiskNumber = static_cast<i32>(info.DiskNumber);
    // The length is bounded by the field, as an id that fills PvId leaves no room for a
    // terminating null.
    m_DiskId = guidFromString(std::string_view(info.PvId, strnlen(info.PvId, sizeof info.PvId)));
}

CLdmDisk::CLdmDisk(fdisk::IFDiskItem* item, const LDM_DISK_RECORD& record) : CDisk(item, record.Drive) {
    m_Size = record.LogicalDiskSize;
    // An absent disk's 0xFFFFFFFF becomes -1 here, and CDiskTree::attachDisk refuses negative
    // numbers.
    m_DiskNumber = static_cast<i32>(record.DiskNumber);
    getDiskId(record.DiskNumber, &m_DiskId, nullptr);
}
