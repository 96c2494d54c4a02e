// Volumes of the command line as block devices, through the partition library.
#include "ledra-img/volume.h"

namespace ledraimg {

// Turns images and partition numbers into block devices. CDiskSet opens each image as a numbered
// drive and has the partition library build an item tree over them; DiskItem and FindPartition
// search that tree, and COpenVolume::Open chooses between a logical volume, the bare image and a
// partition. When an Open fails, what it had acquired stays in the members for the destructors.
// Release runs from the top down: the manager, then the drives it was given, then the devices
// under them.
CDiskSet::~CDiskSet() {
    if (m_pManager != nullptr) m_pManager->Release();
    m_Drives.clear();
    for (host::CFileDevice* device : m_Devices) device->Release();
}

// Call it once per object: the vectors are appended to and m_pManager is overwritten.
bool CDiskSet::Open(const Options& options, const std::vector<std::string>& images,
                    host::CHost& host, std::string* error, u32* status) {
    *status = TARN_OK;
    for (const std::string& image : images) {
        host::CFileDevice::Options open;
        open.readOnly = !options.writable;
        open.sectorSize = options.sectorSize;
        host::CFileDevice* device = host::CFileDevice::Open(image, open, error);
        if (device == nullptr) return false;
        m_Devices.push_back(device);
        // The size before the insertion is the drive number: 0 for the first image, 1 for the
        // second. DiskItem searches by it.
        m_Drives.push_back(std::make_unique<host::CHostDrive>(device, static_cast<u32>(m_Drives.size())));
        m_Blocks.push_back(m_Drives.back().get());
    }
    u32 result = CreateFDisk(m_Blocks.data(), static_cast<u32>(m_Blocks.size()), &host.memory, 0,
                             &m_pManager);
    if (result != TARN_OK) {
        *status = result;
        *error = "partition library";
        m_pManager = nullptr;
        return false;
    }
    return true;
}

fdisk::IFDiskItem* CDiskSet::DiskItem(u32 index) const {
    fdisk::IFDiskItem* root = Root();
    for (fdisk::IFDiskItem* item = root != nullptr ? root->GetFirstChild() : nullptr; item != nullptr;
         item = item->GetNextSibling()) {
        fdisk::FDISK_ITEM_INFO info;
        u32 returned = 0;
        if (item->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned) != TARN_OK)
            continue;
        // Drive is read only once the kind says that the item is a disk.
        if (info.ItemKind != FDISK_ITEM_MBR_DISK && info.ItemKind != FDISK_ITEM_GPT_DISK &&
            info.ItemKind != FDISK_ITEM_APT_DISK)
            continue;
        if (info.Drive.DiskNumber == index) return item;
    }
    return nullptr;
}

// Accepts the null that DiskItem returns for a missing disk. Number 0 never matches.
fdisk::IFDiskItem* FindPartition(fdisk::IFDiskItem* disk, u32 number) {
    if (disk == nullptr || number == 0) return nullptr;
    for (fdisk::IFDiskItem* item = disk->GetFirstChild(); item != nullptr; item = item->GetNextSibling()) {
        fdisk::FDISK_ITEM_INFO info;
        u32 returned = 0;
        if (item->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned) != TARN_OK)
            continue;
        switch (info.ItemKind) {
            case FDISK_ITEM_MBR_PRIMARY:
            case FDISK_ITEM_MBR_LOGICAL:
                // Type 0 marks an empty slot in an MBR table.
                if (info.MbrPart.Entry.PartitionType != 0 && info.MbrPart.Entry.PartitionNumber == number)
                    return item;
                break;
            case FDISK_ITEM_GPT_PART:
            case FDISK_ITEM_APT_PART:
                if (info.GptPart.PartitionNumber == number && info.GptPart.PartitionLength != 0) {
                    bool used = info.ItemKind == FDISK_ITEM_APT_PART;
                    const u8* type = reinterpret_cast<const u8*>(&info.GptPart.Gpt.PartitionType);
                    // An all-zero type GUID marks an unused GPT entry, so one nonzero byte is
                    // enough; APT items skip this test.
                    for (int i = 0; i < 16 && !used; ++i) used = type[i] != 0;
                    if (used) return item;
                }
                break;
            case FDISK_ITEM_MBR_EXTENDED:
                // Logical partitions are children of the extended one, which is itself never
                // returned.
                if (fdisk::IFDiskItem* found = FindPartition(item, number)) return found;
                break;
            default:
                break;
        }
    }
    return nullptr;
}

COpenVolume::~COpenVolume() {
    // For a whole image m_pBlock is m_pImage, so m_OwnsWindow keeps it from being released twice.
    // A partition's window goes here, before m_Disks is destroyed after this body.
    if (m_OwnsWindow && m_pBlock != nullptr) m_pBlock->Release();
    if (m_pImage != nullptr) m_pImage->Release();
}

bool COpenVolume::Open(const Options& options, const VolumeName& name, host::CHost& host,
                       std::string* error, u32* status) {
    *status = TARN_OK;
    if (!name.group.empty()) return OpenLvm(options, name, host, error, status);
    if (!name.hasPartition) {
        host::CFileDevice::Options open;
        open.readOnly = !options.writable;
        open.sectorSize = options.sectorSize;
        m_pImage = host::CFileDevice::Open(name.images.at(0), open, error);
        // *status stays TARN_OK here; only *error tells why the image did not open.
        if (m_pImage == nullptr) return false;
        m_pBlock = m_pImage;
        return true;
    }
    if (!m_Disks.Open(options, name.images, host, error, status)) return false;
    fdisk::IFDiskItem* partition = FindPartition(m_Disks.DiskItem(0), name.partition);
    if (partition == nullptr) {
        *error = name.images.at(0) + ": no partition " + std::to_string(name.partition);
        *status = TARN_ERR_NOT_FOUND;
        return false;
    }
    return TakeItemBlock(partition, options, name.images.at(0) + ": partition " + std::to_string(name.partition),
                         error, status);
}

bool COpenVolume::TakeItemBlock(fdisk::IFDiskItem* item, const Options& options, const std::string& what,
                                std::string* error, u32* status) {
    api::IDeviceRWBlock* block = nullptr;
    u32 result = item->CreateRWBlock(&block, options.writable ? 0 : 1);
    if (result != TARN_OK) {
        *status = result;
        *error = what;
        return false;
    }
    m_pBlock = block;
    // Set only after success, so the destructor releases just a window that was really created.
    m_OwnsWindow = true;
    return true;
}

}  // namespace ledraimg
