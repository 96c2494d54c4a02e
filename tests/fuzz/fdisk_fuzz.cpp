// The partition library over a set of untrusted disks: the item tree is built (MBR with
// EBR chains, GPT, Apple maps, SCO divisions, LDM databases, LVM2 labels and metadata),
// every item's record is read, a block device is made for every item that gives one and
// its first and last blocks are read, the metadata extents of every disk are asked for,
// and the tree is built again by a rescan. No crash, no endless walk, and every byte taken
// given back. Read-only disks must see no write at all. On writable disks, the block
// device of every partition, dynamic volume and logical volume is written at its first,
// middle and last sector and read back: each write must land inside the item's extent on
// its disk (as the item states it, for the kinds that state one), a write past the end
// must be refused, and writing the old bytes back must leave every disk as it was.
// The scan itself must write nothing.
//
// Input: one byte (bits 0-1: disks - 1, up to 3; bit 2: 4096-byte sectors; bit 3:
// writable disks and the write probes), one le16 size per disk (fuzz_input.h's units),
// then records of one disk-index byte and a fuzz_input.h record each.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fdisk2/fdisk.h"
#include "fuzz_device.h"
#include "fuzz_input.h"
#include "fuzz_memory.h"
#include "host/drive.h"
#include "host/host.h"

namespace {

constexpr u32 kMaxItems = 2000;
constexpr u32 kMaxDepth = 16;
constexpr u32 kMaxProbedItems = 64;

[[noreturn]] void Fail(const char* what, u32 kind, u64 offset) {
    std::fprintf(stderr, "fuzz: %s (item kind %u, block-device offset %llu)\n", what, kind,
                 static_cast<unsigned long long>(offset));
    std::abort();
}

// The disks of one input and what was written to each since the last look.
struct Disks {
    std::vector<fuzz::ImageSpan>* images = nullptr;
    std::vector<fuzz::TouchedRanges> touched;
    std::vector<fuzz::TouchedRanges>* dirty = nullptr;  // what the next input must zero again
    std::vector<std::vector<std::pair<u64, std::vector<u8>>>> undo;  // per disk: offset, bytes replaced
    void Clear() {
        for (size_t d = 0; d < touched.size(); ++d) {
            (*dirty)[d].insert((*dirty)[d].end(), touched[d].begin(), touched[d].end());
            touched[d].clear();
        }
        for (auto& list : undo) list.clear();
    }
    bool Unwritten() const {
        for (const auto& list : touched)
            if (!list.empty()) return false;
        return true;
    }
    // Whether every byte the writes since the last Clear replaced is back as it was.
    bool Restored() const {
        for (size_t d = 0; d < undo.size(); ++d) {
            const u8* image = (*images)[d].data;
            for (size_t i = 0; i < undo[d].size(); ++i) {
                const auto& entry = undo[d][i];
                bool first = true;  // the earliest write of a range holds its old bytes
                for (size_t k = 0; k < i && first; ++k) {
                    const auto& earlier = undo[d][k];
                    first = earlier.first + earlier.second.size() <= entry.first ||
                            entry.first + entry.second.size() <= earlier.first;
                }
                if (first && std::memcmp(image + entry.first, entry.second.data(), entry.second.size()) != 0)
                    return false;
            }
        }
        return true;
    }
    bool probing = false;
    u32 probed = 0;
};

// The extents an item states for itself (disk, offset, length), or false when it states none.
bool ItemExtents(fdisk::IFDiskItem* item, std::vector<std::pair<u32, std::pair<u64, u64>>>* extents) {
    alignas(8) u8 out[1024] = {};
    u32 returned = 0;
    if (item->IoControl(FDISK_IOCTL_GET_EXTENT, nullptr, 0, out, sizeof out, &returned) != TARN_OK) return false;
    u32 count = TARN::LoadLe32(out);
    if (count == 1 && returned == 32) {  // a disk or a partition: one record
        extents->push_back({TARN::LoadLe32(out + 24), {TARN::LoadLe64(out + 8), TARN::LoadLe64(out + 16)}});
        return true;
    }
    for (u32 i = 0; i < count && 8 + 24 * (i + 1) <= returned; ++i) {
        const u8* e = out + 8 + 24 * i;
        extents->push_back({TARN::LoadLe32(e + 16), {TARN::LoadLe64(e), TARN::LoadLe64(e + 8)}});
    }
    return !extents->empty();
}

// Writes one marked sector through the block device at offset, checks where it went, reads
// it back, and writes the old bytes back.
void Probe(Disks& disks, u32 kind, api::IDeviceRWBlock* block, u64 offset, u32 sector,
           const std::vector<std::pair<u32, std::pair<u64, u64>>>& extents, bool stated) {
    std::vector<u8> old(sector), mark(sector), back(sector);
    if (block->Read(&offset, old.data(), sector, 0) != TARN_OK) return;
    for (u32 i = 0; i < sector; ++i) mark[i] = static_cast<u8>(0xA5 ^ (i * 31) ^ (offset >> 9) ^ disks.probed);
    disks.Clear();
    // A write that fails may have left part of itself (a block device promises nothing of
    // a failed write's sector), but only inside the item.
    bool written = block->Write(&offset, mark.data(), sector, 0) == TARN_OK;
    for (size_t d = 0; d < disks.touched.size(); ++d) {
        for (const auto& range : disks.touched[d]) {
            if (!stated) continue;
            bool inside = false;
            for (const auto& extent : extents)
                if (extent.first == d && range.first >= extent.second.first &&
                    range.first + range.second <= extent.second.first + extent.second.second)
                    inside = true;
            if (!inside) Fail("a write through an item's block device lands outside the item's extent", kind, offset);
        }
    }
    if (std::getenv("LEDRA_FUZZ_VERBOSE") != nullptr) {
        std::fprintf(stderr, "kind %u offset %llu size %llu:", kind, static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(block->GetSize()));
        for (size_t d = 0; d < disks.touched.size(); ++d)
            for (const auto& range : disks.touched[d])
                std::fprintf(stderr, " disk %zu %llu+%llu", d, static_cast<unsigned long long>(range.first),
                             static_cast<unsigned long long>(range.second));
        std::fprintf(stderr, "\n");
    }
    if (!written) return;
    // An LV of zeros takes writes and drops them, as the device mapper's zero target does.
    bool dropped = disks.Unwritten();
    if (!(dropped && kind == FDISK_ITEM_LVM_LV) &&
        (block->Read(&offset, back.data(), sector, 0) != TARN_OK || back != mark))
        Fail("a sector written through a block device does not read back", kind, offset);
    if (block->Write(&offset, old.data(), sector, 0) != TARN_OK) Fail("the old bytes cannot be written back", kind, offset);
    if (!disks.Restored()) Fail("writing the old bytes back leaves a disk changed", kind, offset);
    ++disks.probed;
}

void ProbeWrites(Disks& disks, fdisk::IFDiskItem* item) {
    alignas(8) u8 info[fdisk::FDISK_ITEM_INFO_MAX_SIZE] = {};
    u32 returned = 0;
    if (item->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, info, sizeof info, &returned) != TARN_OK) return;
    u32 kind = TARN::LoadLe32(info);
    switch (kind) {
        case FDISK_ITEM_MBR_PRIMARY:
        case FDISK_ITEM_MBR_LOGICAL:
        case FDISK_ITEM_GPT_PART:
        case FDISK_ITEM_APT_PART:
        case FDISK_ITEM_SCO_SLICE:
        case FDISK_ITEM_DYN_VOLUME:
        case FDISK_ITEM_LVM_LV:
            break;
        default:
            return;
    }
    api::IDeviceRWBlock* block = nullptr;
    if (item->CreateRWBlock(&block, 0) != TARN_OK || block == nullptr) return;
    std::vector<std::pair<u32, std::pair<u64, u64>>> extents;
    bool stated = ItemExtents(item, &extents);
    u64 size = block->GetSize();
    u32 sector = block->GetSectorSize();
    if (sector >= 512 && sector <= 4096 && size >= sector && !block->IsReadOnly()) {
        u64 sectors = size / sector;
        for (u64 at : {u64{0}, sectors / 2, sectors - 1}) Probe(disks, kind, block, at * sector, sector, extents, stated);
        // A write past the end is refused and changes nothing.
        std::vector<u8> mark(sector, 0x5A);
        u64 past = sectors * sector;
        disks.Clear();
        if (block->Write(&past, mark.data(), sector, 0) == TARN_OK) Fail("a write past a block device's end is served", kind, past);
        if (!disks.Unwritten()) Fail("a refused write changed a disk", kind, past);
    }
    block->Release();
}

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

void Walk(fdisk::IFDiskItem* item, u32 depth, u32* budget, std::vector<u8>& buffer, Disks* disks = nullptr) {
    for (; item != nullptr && *budget != 0; item = item->GetNextSibling()) {
        --*budget;
        if (disks != nullptr && disks->probed < 3 * kMaxProbedItems) ProbeWrites(*disks, item);
        alignas(8) u8 info[fdisk::FDISK_ITEM_INFO_MAX_SIZE];
        u32 returned = 0;
        (void)item->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, info, sizeof info, &returned);
        api::IDeviceRWBlock* block = nullptr;
        if (item->CreateRWBlock(&block, 1) == TARN_OK && block != nullptr) {
            ReadEnds(block, buffer);
            block->Release();
        }
        if (depth < kMaxDepth) Walk(item->GetFirstChild(), depth + 1, budget, buffer, disks);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CReader in(data, size);
    u8 head = in.U8();
    u32 count = (head & 3) + 1;
    if (count > 3) count = 3;
    u32 sectorSize = (head & 4) != 0 ? 4096 : 512;
    bool writable = (head & 8) != 0;
    // Kept from one input to the next, each disk in one buffer of the largest image's size
    // (fresh multi-megabyte buffers per input, or zeroing one whenever a disk's size
    // changes, cost more than the run itself). Only what the last input touched (its
    // records and the writes) is zeroed again: every byte that is not zero lies there,
    // inside the disk's last size.
    static std::vector<std::vector<u8>> stores(3);
    static size_t sizes[3] = {};
    static std::vector<fuzz::TouchedRanges> dirty(3);
    std::vector<fuzz::ImageSpan> images(3, fuzz::ImageSpan{nullptr, 0});
    for (u32 i = 0; i < count; ++i) {
        if (stores[i].empty()) stores[i].assign(fuzz::kMaxImageUnits * fuzz::kImageUnit, 0);
        if (dirty[i].size() > 4096) {
            std::memset(stores[i].data(), 0, sizes[i]);
        } else {
            for (const auto& range : dirty[i])
                if (range.first < sizes[i])
                    std::memset(stores[i].data() + range.first, 0,
                                static_cast<size_t>(std::min<u64>(range.second, sizes[i] - range.first)));
        }
        dirty[i].clear();
        sizes[i] = fuzz::ImageSizeOf(in.U16());
        images[i] = fuzz::ImageSpan{stores[i].data(), sizes[i]};
    }
    while (in.Left() >= 7) {
        u32 disk = in.U8() % count;
        fuzz::CReader peek = in;
        u32 offset = peek.U32();
        u16 length = peek.U16();
        dirty[disk].emplace_back(offset, length);
        if (!fuzz::ApplyRecord(in, images[disk])) break;
    }

    host::CHost host;
    host.log.SetMask(0);
    (void)host::SetFDiskLog(nullptr);
    static fuzz::CKeptMemory memory;
    memory.SetHeap(&host.memory);
    Disks probes;
    probes.images = &images;
    probes.touched.resize(3);
    probes.undo.resize(3);
    probes.dirty = &dirty;
    {
        std::vector<std::unique_ptr<fuzz::CMemoryDisk>> disks;
        std::vector<std::unique_ptr<host::CHostDrive>> drives;
        std::vector<api::IDeviceRWBlock*> blocks;
        for (u32 i = 0; i < count; ++i) {
            disks.push_back(std::make_unique<fuzz::CMemoryDisk>(images[i], sectorSize, !writable));
            disks.back()->SetTouched(&probes.touched[i]);
            disks.back()->SetUndo(&probes.undo[i]);
            drives.push_back(std::make_unique<host::CHostDrive>(disks.back().get(), i));
            blocks.push_back(drives.back().get());
        }
        fdisk::IFDiskManager* manager = nullptr;
        if (CreateFDisk(blocks.data(), count, &memory, 0, &manager) == TARN_OK && manager != nullptr) {
            std::vector<u8> buffer(8192);
            u32 budget = kMaxItems;
            fdisk::IFDiskItem* root = manager->GetRoot();
            if (root != nullptr) Walk(root, 0, &budget, buffer);
            for (u32 i = 0; i < count; ++i) {
                alignas(8) u8 extents[4096];
                (void)manager->GetFDiskExtentsHlp(i, reinterpret_cast<fdisk::FDISK_EXTENTS*>(extents),
                                                  sizeof extents);
            }
            for (u32 i = 0; i < count; ++i)
                if (!probes.touched[i].empty()) Fail("the scan wrote to a disk", 0, probes.touched[i][0].first);
            if (writable && root != nullptr) {
                budget = kMaxItems;
                Walk(root, 0, &budget, buffer, &probes);
            }
            if (manager->Rescan() == TARN_OK) {
                budget = kMaxItems;
                root = manager->GetRoot();
                if (root != nullptr) Walk(root, 0, &budget, buffer);
            }
            manager->Release();
        }
    }
    probes.Clear();
    if (memory.Outstanding() != 0) {
        std::fprintf(stderr, "fuzz: the partition library kept %llu blocks\n",
                     static_cast<unsigned long long>(memory.Outstanding()));
        std::abort();
    }
    return 0;
}
