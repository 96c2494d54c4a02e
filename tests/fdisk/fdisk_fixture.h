// Shared pieces of the partition-library tests: a disk image opened as a drive of the
// library with a captured trace log, the item tree flattened for comparisons, and the
// oracles' views of an image (sfdisk -d, sgdisk -p).
#pragma once

#include <cstring>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fdisk2/fdisk.h"
#include "host/drive.h"
#include "host/host.h"
#include "support/support.h"

namespace fdisktest {

// One item of the tree as the tests compare it.
struct Item {
    int depth = 0;
    u32 kind = 0;
    u32 number = 0;  // PartitionNumber
    u64 start = 0;   // bytes
    u64 length = 0;  // bytes
    u32 type = 0;    // MBR type byte
    bool free = false;
    fdisk::FDISK_ITEM_INFO info = {};
    fdisk::IFDiskItem* item = nullptr;
};

// Images opened as drives 0..n-1 of one manager; traces go to log. At destruction every
// allocation of the library must have been given back.
class Library {
public:
    explicit Library(const std::vector<std::string>& images, u32 sectorSize = 0,
                     bool writable = false);
    ~Library();
    // Builds the tree (CreateFDisk); the result of the call.
    u32 Create();
    fdisk::IFDiskManager* manager = nullptr;
    host::CHost host;
    std::vector<host::CFileDevice*> devices;
    std::vector<std::unique_ptr<host::CHostDrive>> drives;
    std::vector<api::IDeviceRWBlock*> blocks;

    fdisk::IFDiskItem* Root() const { return manager ? manager->GetRoot() : nullptr; }
    fdisk::IFDiskItem* Disk(u32 n) const;
    // Every item below (and including) root, depth first.
    std::vector<Item> Flatten() const;
    // The items below the disk item, depth first (depth 1 = the disk's children).
    std::vector<Item> Partitions(u32 disk = 0) const;
};

Item Describe(fdisk::IFDiskItem* item, int depth);
void Walk(fdisk::IFDiskItem* item, int depth, std::vector<Item>* out);

// A partition as sfdisk -d lists it.
struct SfdiskPart {
    u32 node = 0;  // the number in the device name (Linux numbering)
    u64 start = 0; // sectors
    u64 size = 0;  // sectors
    u32 type = 0;
};
std::vector<SfdiskPart> SfdiskDump(const std::string& image, std::string* text = nullptr);
// sfdisk on image with a script (fails the test on error).
// length bytes of a file at offset.
std::string ReadBytes(const std::string& path, u64 offset, size_t length);
// (sfdisk takes the sector size from the device: 4096-byte sectors need a loop device.)
void Sfdisk(const std::string& image, const std::string& script);

// ---- definitions ----


inline Library::Library(const std::vector<std::string>& images, u32 sectorSize, bool writable) {
    host::SetFDiskLog(&host.log);
    for (const std::string& image : images) {
        host::CFileDevice::Options options;
        options.readOnly = !writable;
        options.sectorSize = sectorSize;
        std::string error;
        host::CFileDevice* device = host::CFileDevice::Open(image, options, &error);
        EXPECT_NE(device, nullptr) << error;
        if (device == nullptr) continue;
        devices.push_back(device);
        drives.push_back(std::make_unique<host::CHostDrive>(device, static_cast<u32>(drives.size())));
        blocks.push_back(drives.back().get());
    }
}

inline Library::~Library() {
    if (manager != nullptr) {
        EXPECT_EQ(manager->Release(), 0u);
    }
    EXPECT_EQ(host.memory.Outstanding(), 0u) << "the library did not give back every block";
    drives.clear();
    for (host::CFileDevice* device : devices) device->Release();
    host::SetFDiskLog(nullptr);
}

inline u32 Library::Create() {
    if (manager != nullptr) manager->Release();
    manager = nullptr;
    return CreateFDisk(blocks.data(), static_cast<u32>(blocks.size()), &host.memory, 7, &manager);
}

inline fdisk::IFDiskItem* Library::Disk(u32 n) const {
    fdisk::IFDiskItem* root = Root();
    for (fdisk::IFDiskItem* item = root ? root->GetFirstChild() : nullptr; item; item = item->GetNextSibling()) {
        Item d = Describe(item, 0);
        if ((d.kind == FDISK_ITEM_MBR_DISK || d.kind == FDISK_ITEM_GPT_DISK || d.kind == FDISK_ITEM_APT_DISK) &&
            d.info.Drive.DiskNumber == n)
            return item;
    }
    return nullptr;
}

inline void Walk(fdisk::IFDiskItem* item, int depth, std::vector<Item>* out) {
    for (; item != nullptr; item = item->GetNextSibling()) {
        out->push_back(Describe(item, depth));
        Walk(item->GetFirstChild(), depth + 1, out);
    }
}

inline std::vector<Item> Library::Flatten() const {
    std::vector<Item> out;
    if (Root() == nullptr) return out;
    out.push_back(Describe(Root(), 0));
    Walk(Root()->GetFirstChild(), 1, &out);
    return out;
}

inline std::vector<Item> Library::Partitions(u32 disk) const {
    std::vector<Item> out;
    fdisk::IFDiskItem* d = Disk(disk);
    if (d != nullptr) Walk(d->GetFirstChild(), 1, &out);
    return out;
}

inline Item Describe(fdisk::IFDiskItem* item, int depth) {
    Item d;
    d.depth = depth;
    d.item = item;
    u32 returned = 0;
    u32 status = item->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, &d.info, sizeof d.info, &returned);
    EXPECT_EQ(status, 0u);
    d.kind = d.info.ItemKind;
    switch (d.kind) {
        case FDISK_ITEM_MBR_PRIMARY:
        case FDISK_ITEM_MBR_EXTENDED:
        case FDISK_ITEM_MBR_LOGICAL:
            d.number = d.info.MbrPart.Entry.PartitionNumber;
            d.start = static_cast<u64>(d.info.MbrPart.Entry.StartingOffset);
            d.length = static_cast<u64>(d.info.MbrPart.Entry.PartitionLength);
            d.type = d.info.MbrPart.Entry.PartitionType;
            d.free = d.type == 0;
            break;
        case FDISK_ITEM_GPT_PART: {
            d.number = d.info.GptPart.PartitionNumber;
            d.start = static_cast<u64>(d.info.GptPart.StartingOffset);
            d.length = static_cast<u64>(d.info.GptPart.PartitionLength);
            const u8* t = reinterpret_cast<const u8*>(&d.info.GptPart.Gpt.PartitionType);
            d.free = true;
            for (int i = 0; i < 16; ++i) d.free = d.free && t[i] == 0;
            break;
        }
        case FDISK_ITEM_APT_PART: {
            const fdisk::PARTITION_INFORMATION_EX& e = d.info.AptPart;
            d.number = e.PartitionNumber;
            d.start = static_cast<u64>(e.StartingOffset);
            d.length = static_cast<u64>(e.PartitionLength);
            // A gap is "Apple_Free", or an all-zero entry of style 0 left by a create.
            d.free = e.PartitionStyle == fdisk::PARTITION_STYLE_APT ? std::memcmp(e.Apt.Type, "Apple_Free", 11) == 0
                                                                    : e.Mbr.PartitionType == 0;
            break;
        }
        default:
            break;
    }
    return d;
}

inline std::vector<SfdiskPart> SfdiskDump(const std::string& image, std::string* text) {
    support::RunResult r = support::MustRun({"sfdisk", "-d", image});
    if (text != nullptr) *text = r.out;
    std::vector<SfdiskPart> parts;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t colon = line.find(" : ");
        if (colon == std::string::npos || line.compare(0, image.size(), image) != 0) continue;
        SfdiskPart p;
        std::string node = line.substr(image.size(), colon - image.size());
        if (!node.empty() && node[0] == 'p') node = node.substr(1);  // /dev/loop0p1
        p.node = static_cast<u32>(std::stoul(node));
        auto field = [&](const std::string& name) -> std::string {
            size_t at = line.find(name + "=");
            if (at == std::string::npos) return "";
            at += name.size() + 1;
            while (line[at] == ' ') ++at;
            size_t end = line.find(',', at);
            return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        };
        p.start = std::stoull(field("start"));
        p.size = std::stoull(field("size"));
        p.type = static_cast<u32>(std::stoul(field("type"), nullptr, 16));
        parts.push_back(p);
    }
    return parts;
}

inline std::string ReadBytes(const std::string& path, u64 offset, size_t length) {
    std::ifstream in(path, std::ios::binary);
    std::string data(length, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(data.data(), static_cast<std::streamsize>(length));
    EXPECT_TRUE(in.good()) << path;
    return data;
}

inline void Sfdisk(const std::string& image, const std::string& script) {
    std::vector<std::string> argv = {"sfdisk", "-q", "--no-reread", "--no-tell-kernel", image};
    support::MustRun(argv, {}, script);
}

}  // namespace fdisktest
