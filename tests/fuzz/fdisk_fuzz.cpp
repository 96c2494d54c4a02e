// The partition library over a set of untrusted disks: the item tree is built (MBR with
// EBR chains, GPT, Apple maps, SCO divisions, LDM databases, LVM2 labels and metadata),
// every item's record is read, a block device is made for every item that gives one and
// its first and last blocks are read, the metadata extents of every disk are asked for,
// and the tree is built again by a rescan. No crash, no endless walk, no write at all
// (every disk is read-only), and every byte taken given back.
//
// Input: one byte (bits 0-1: disks - 1, up to 3; bit 2: 4096-byte sectors), one le16
// size per disk (fuzz_input.h's units), then records of one disk-index byte and a
// fuzz_input.h record each.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fdisk2/fdisk.h"
#include "fuzz_device.h"
#include "fuzz_input.h"
#include "host/drive.h"
#include "host/host.h"

namespace {

constexpr u32 kMaxItems = 2000;
constexpr u32 kMaxDepth = 16;

void ReadEnds(api::IDeviceRWBlock* block, std::vector<u8>& buffer) {
    u64 size = block->GetSize();
    u32 sector = block->GetSectorSize();
    if (sector == 0 || sector > buffer.size()) sector = 512;
    u64 first = 0;
    if (size >= sector) (void)block->Read(&first, buffer.data(), sector, 0);
    if (size >= 2 * static_cast<u64>(sector)) {
        u64 last = (size / sector - 1) * sector;
        (void)block->Read(&last, buffer.data(), sector, 0);
    }
    // A read that runs past the end must be refused, not served from beyond.
    u64 past = size;
    (void)block->Read(&past, buffer.data(), sector, 0);
}

void Walk(fdisk::IFDiskItem* item, u32 depth, u32* budget, std::vector<u8>& buffer) {
    for (; item != nullptr && *budget != 0; item = item->GetNextSibling()) {
        --*budget;
        alignas(8) u8 info[fdisk::FDISK_ITEM_INFO_MAX_SIZE];
        u32 returned = 0;
        (void)item->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, info, sizeof info, &returned);
        api::IDeviceRWBlock* block = nullptr;
        if (item->CreateRWBlock(&block, 1) == TARN_OK && block != nullptr) {
            ReadEnds(block, buffer);
            block->Release();
        }
        if (depth < kMaxDepth) Walk(item->GetFirstChild(), depth + 1, budget, buffer);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CReader in(data, size);
    u8 head = in.U8();
    u32 count = (head & 3) + 1;
    if (count > 3) count = 3;
    u32 sectorSize = (head & 4) != 0 ? 4096 : 512;
    // Kept from one input to the next: fresh multi-megabyte buffers per input cost more
    // than the run itself.
    static std::vector<std::vector<u8>> images(3);
    for (u32 i = 0; i < count; ++i) images[i].assign(fuzz::ImageSizeOf(in.U16()), 0);
    while (in.Left() >= 7) {
        u32 disk = in.U8() % count;
        if (!fuzz::ApplyRecord(in, images[disk])) break;
    }

    host::CHost host;
    host.log.SetMask(0);
    (void)host::SetFDiskLog(nullptr);
    {
        std::vector<std::unique_ptr<fuzz::CMemoryDisk>> disks;
        std::vector<std::unique_ptr<host::CHostDrive>> drives;
        std::vector<api::IDeviceRWBlock*> blocks;
        for (u32 i = 0; i < count; ++i) {
            disks.push_back(std::make_unique<fuzz::CMemoryDisk>(&images[i], sectorSize, true));
            drives.push_back(std::make_unique<host::CHostDrive>(disks.back().get(), i));
            blocks.push_back(drives.back().get());
        }
        fdisk::IFDiskManager* manager = nullptr;
        if (CreateFDisk(blocks.data(), count, &host.memory, 0, &manager) == TARN_OK && manager != nullptr) {
            std::vector<u8> buffer(8192);
            u32 budget = kMaxItems;
            fdisk::IFDiskItem* root = manager->GetRoot();
            if (root != nullptr) Walk(root, 0, &budget, buffer);
            for (u32 i = 0; i < count; ++i) {
                alignas(8) u8 extents[4096];
                (void)manager->GetFDiskExtentsHlp(i, reinterpret_cast<fdisk::FDISK_EXTENTS*>(extents),
                                                  sizeof extents);
            }
            if (manager->Rescan() == TARN_OK) {
                budget = kMaxItems;
                root = manager->GetRoot();
                if (root != nullptr) Walk(root, 0, &budget, buffer);
            }
            manager->Release();
        }
    }
    if (host.memory.Outstanding() != 0) {
        std::fprintf(stderr, "fuzz: the partition library kept %llu bytes\n",
                     static_cast<unsigned long long>(host.memory.Outstanding()));
        std::abort();
    }
    return 0;
}
