// Opening a volume named on the command line (IMAGE, IMAGE#N) as one block device, and
// the partition library over a set of images.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fdisk2/fdisk.h"
#include "host/drive.h"
#include "host/host.h"
#include "ledra-img/command.h"

namespace ledraimg {

// The images opened as drives 0, 1, ... with the partition library's manager over them.
class CDiskSet {
public:
    CDiskSet() = default;
    ~CDiskSet();
    CDiskSet(const CDiskSet&) = delete;
    CDiskSet& operator=(const CDiskSet&) = delete;

    // Opens every image (read-only unless options.writable) and builds the item tree.
    // False with *error (and *status for a library failure) set.
    bool Open(const Options& options, const std::vector<std::string>& images, host::CHost& host,
              std::string* error, u32* status);

    fdisk::IFDiskManager* Manager() const { return m_pManager; }
    fdisk::IFDiskItem* Root() const { return m_pManager != nullptr ? m_pManager->GetRoot() : nullptr; }
    // The disk item of drive index, or null.
    fdisk::IFDiskItem* DiskItem(u32 index) const;
    host::CFileDevice* Device(u32 index) const { return m_Devices[index]; }

private:
    std::vector<host::CFileDevice*> m_Devices;
    std::vector<std::unique_ptr<host::CHostDrive>> m_Drives;
    std::vector<api::IDeviceRWBlock*> m_Blocks;
    fdisk::IFDiskManager* m_pManager = nullptr;
};

// The partition item numbered number below a disk item (MBR primaries and logicals, GPT
// partitions: the number the library gives them), or null.
fdisk::IFDiskItem* FindPartition(fdisk::IFDiskItem* disk, u32 number);

// A volume opened as one block device: the image itself, or a partition window over it.
class COpenVolume {
public:
    COpenVolume() = default;
    ~COpenVolume();
    COpenVolume(const COpenVolume&) = delete;
    COpenVolume& operator=(const COpenVolume&) = delete;

    // False with *error (and *status for a library or device failure) set.
    bool Open(const Options& options, const VolumeName& name, host::CHost& host,
              std::string* error, u32* status);
    api::IDeviceRWBlock* Block() const { return m_pBlock; }

private:
    // IMAGE[,IMAGE...]#VG/LV: the logical volume's block device (lvm.cpp).
    bool OpenLvm(const Options& options, const VolumeName& name, host::CHost& host,
                 std::string* error, u32* status);
    // Opens the block device of a partition or logical volume item (read-only unless
    // options.writable) as the volume's; on failure *error is what.
    bool TakeItemBlock(fdisk::IFDiskItem* item, const Options& options, const std::string& what,
                       std::string* error, u32* status);

    CDiskSet m_Disks;
    host::CFileDevice* m_pImage = nullptr;  // a whole image named without '#'
    api::IDeviceRWBlock* m_pBlock = nullptr;
    bool m_OwnsWindow = false;
};

}  // namespace ledraimg
