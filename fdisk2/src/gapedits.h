// What the partition items of every table kind (MBR, GPT, Apple map) share when a
// partition is made in a gap or deleted: the create request of a gap item, and the join
// of a deleted partition's extent with the gaps beside it.
#pragma once

#include <cstring>

#include "item.h"
#include "fdisk2/records.h"

namespace fdisk {

// The create request of a gap item: input is the table kind's create record (at least 24
// bytes); the new partition's record goes to output when it has room for it. The gap is
// released by a successful create, so the disk is taken before and the gap held across.
template <typename Disk, typename Part>
[[nodiscard]] u32 AnswerGapCreate(Part* gap, Disk* disk, const void* input, u32 inputSize, void* output,
                                  u32 outputSize, u32* returned) {
    if (input == nullptr || inputSize < 24) return TARN_ERR_BUFFER_TOO_SMALL;
    if (!gap->IsFree()) return FDISK_ERR_SLOT_IN_USE;
    PARTITION_INFORMATION_EX made = {};
    gap->AddRef();
    u32 status = disk->CreatePartition(gap, static_cast<const u8*>(input), &made);
    gap->Release();
    if (status == TARN_OK && output != nullptr && outputSize >= sizeof made) {
        std::memcpy(output, &made, sizeof made);
        if (returned != nullptr) *returned = sizeof made;
    }
    return status;
}

// After a deleted partition's table write: its extent goes to the free items beside it
// (one item covers both when both are free) and the partition's item is released. False
// when neither neighbour is free: the caller turns the item itself into the gap.
template <typename Part, typename AsPart>
bool JoinFreeNeighbours(Part* item, AsPart asPart) {
    CItem* prev = item->PrevSibling();
    CItem* next = item->NextSibling();
    Part* freePrev = prev != nullptr && asPart(prev)->IsFree() ? asPart(prev) : nullptr;
    Part* freeNext = next != nullptr && asPart(next)->IsFree() ? asPart(next) : nullptr;
    const u64 start = item->Start();
    const u64 end = item->End();
    Part* kept = nullptr;
    Part* joined = nullptr;
    if (freePrev != nullptr && freeNext != nullptr) {
        freePrev->SetExtent(freePrev->Start(), freeNext->End() - freePrev->Start());
        kept = freePrev;
        joined = freeNext;
    } else if (freeNext != nullptr) {
        freeNext->SetExtent(start, freeNext->End() - start);
        kept = freeNext;
    } else if (freePrev != nullptr) {
        freePrev->SetExtent(freePrev->Start(), end - freePrev->Start());
        kept = freePrev;
    } else {
        return false;
    }
    item->ReleaseSubtree(1, 0);
    if (joined != nullptr) joined->ReleaseSubtree(1, 0);
    kept->NotifyUsers(FDISK_NOTIFY_EXTENT_CHANGED, 0);
    return true;
}

}  // namespace fdisk
