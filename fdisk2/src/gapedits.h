// What the partition items of every table kind (MBR, GPT, Apple map) share when a
// partition is made in a gap, resized, moved or deleted: the create request of a gap
// item, the fit of a resize into the room its neighbours leave, and the join of a deleted
// partition's extent with the gaps beside it.
#pragma once

#include <cstring>

#include "item.h"
#include "mbritem.h"
#include "tableitem.h"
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
    u32 status = disk->CreatePartition(gap, LoadRequest<CreateRequest>(input), &made);
    gap->Release();
    if (status == TARN_OK && output != nullptr && outputSize >= sizeof made) {
        std::memcpy(output, &made, sizeof made);
        if (returned != nullptr) *returned = sizeof made;
    }
    return status;
}

// The resize requests of a partition item: limits (no input), perform and check, each
// with the 16-byte record {i64 start delta, u64 length}. The check and the limits need an
// output; a perform writes it only when one is given.
template <typename Disk, typename Part>
[[nodiscard]] u32 AnswerResize(Part* item, Disk* disk, u32 code, const void* input, u32 inputSize, void* output,
                               u32 outputSize, u32* returned) {
    const bool query = code == FDISK_IOCTL_GET_RESIZE_LIMITS;
    const bool perform = code == FDISK_IOCTL_RESIZE_AND_MOVE;
    if (!query && (input == nullptr || inputSize < 16)) return TARN_ERR_BUFFER_TOO_SMALL;
    if (!perform && (output == nullptr || outputSize < 16)) return TARN_ERR_BUFFER_TOO_SMALL;
    ResizeRequest request = {};
    if (!query) request = LoadRequest<ResizeRequest>(input);
    ResizeRequest answer = {};
    item->AddRef();
    u32 status = disk->ResizeAndMove(item, query ? nullptr : &request, perform, &answer);
    item->Release();
    if (status == TARN_OK && output != nullptr && outputSize >= sizeof answer) {
        std::memcpy(output, &answer, sizeof answer);
        if (returned != nullptr) *returned = sizeof answer;
    }
    return status;
}

// The grow request: input u64 new size in bytes.
template <typename Disk, typename Part>
[[nodiscard]] u32 AnswerGrow(Part* item, Disk* disk, const void* input, u32 inputSize) {
    if (input == nullptr || inputSize < 8) return TARN_ERR_BUFFER_TOO_SMALL;
    item->AddRef();
    u32 status = disk->GrowPartition(item, TARN::LoadLe64(input));
    item->Release();
    return status;
}

// The requests the partition items of a GPT and an Apple map answer alike: a rescan (the
// item's subtree goes), a gap's create options, limits and create, delete, and the resize
// requests (through the disk's CreatePartition, DeletePartition and ResizeAndMove); false
// when code is none of them. Only a gap offers a create; a gap cannot be deleted. An MBR
// partition answers its own rescan, create options and limits and delete check first.
template <typename Disk, typename Part>
bool AnswerPartEdit(Part* item, Disk* disk, u32 code, const void* input, u32 inputSize, void* output,
                    u32 outputSize, u32* returned, u32* status) {
    switch (code) {
        case FDISK_IOCTL_RESCAN:
            item->ReleaseSubtree(1, 1);
            *status = TARN_OK;
            return true;
        case FDISK_IOCTL_GET_CREATE_OPTIONS:
            *status = AnswerGapCreateOptions(item->IsFree(), output, outputSize, returned);
            return true;
        case FDISK_IOCTL_GET_CREATE_LIMITS:
            *status = item->IsFree() ? AnswerGapCreateLimits(item->Length(), output, outputSize, returned)
                                     : static_cast<u32>(TARN_ERR_BAD_PARAMS);
            return true;
        case FDISK_IOCTL_CREATE:
            *status = AnswerGapCreate(item, disk, input, inputSize, output, outputSize, returned);
            return true;
        case FDISK_IOCTL_CAN_DELETE:
            *status = AnswerU32(1, output, outputSize, returned);
            return true;
        case FDISK_IOCTL_DELETE:
            if (item->IsFree()) {
                *status = TARN_ERR_BAD_PARAMS;
                return true;
            }
            item->AddRef();
            *status = disk->DeletePartition(item);
            item->Release();
            return true;
        case FDISK_IOCTL_GET_RESIZE_LIMITS:
        case FDISK_IOCTL_RESIZE_AND_MOVE:
        case FDISK_IOCTL_CHECK_RESIZE_AND_MOVE:
            *status = AnswerResize(item, disk, code, input, inputSize, output, outputSize, returned);
            return true;
        default:
            return false;
    }
}

// The request table of a GPT or an Apple map partition item: its state and extent, the
// edits above and, where the table grows partitions, the grow request; anything else is
// refused. The item answers only while it has a parent.
template <bool Grows, typename Disk, typename Part>
[[nodiscard]] u32 AnswerTablePartRequest(Part* item, Disk* disk, u32 code, const void* input,
                                         u32 inputSize, void* output, u32 outputSize, u32* returned) {
    ClearReturned(returned);
    if (item->Parent() == nullptr) return TARN_ERR_BAD_PARAMS;
    u32 status = TARN_OK;
    if (AnswerPartItemRequest(item, disk->Geometry(), code, item->Start(), item->Length(),
                              sizeof(PARTITION_INFORMATION_EX), input, inputSize, output, outputSize, returned,
                              &status) ||
        AnswerPartEdit(item, disk, code, input, inputSize, output, outputSize, returned, &status))
        return status;
    if constexpr (Grows)
        if (code == FDISK_IOCTL_GROW) return AnswerGrow(item, disk, input, inputSize);
    return TARN_ERR_BAD_PARAMS;
}

// Stores the answer of a resize: the new start's distance from the old one and the new
// length.
inline void StoreResizeAnswer(ResizeRequest* output, u64 oldStart, u64 start, u64 end) {
    if (output == nullptr) return;
    output->StartDelta = start - oldStart;
    output->Length = end - start;
}

// The start asked for: old start moved by delta, kept inside [0, limit].
inline u64 MovedStart(u64 oldStart, i64 delta, u64 limit) {
    if (delta < 0) {
        const u64 back = static_cast<u64>(-(delta + 1)) + 1;
        return back > oldStart ? 0 : oldStart - back;
    }
    const u64 ahead = static_cast<u64>(delta);
    return ahead > limit || oldStart > limit - ahead ? limit : oldStart + ahead;
}

// The room a partition may take when it is resized or moved: its neighbours and the
// table bound it, and what it holds (an extended partition's logicals) must stay inside.
struct ResizeRoom {
    u64 lower;                       // the lowest start
    u64 upper;                       // the highest end
    u64 innerStart = ~0ull;          // the start stays at or before it
    u64 innerEnd = 0;                // the end stays at or after it
    u64 lengthLimit = ~0ull;         // the longest extent an entry holds, in bytes
    u64 startSectorLimit = ~0ull;    // the highest start an entry holds, in sectors
};

// The fit of a resize request of the partition [oldStart, oldEnd): its start moved by
// delta bytes (rounded up to the sector) and length bytes long. The nearest extent that
// fits the room is the answer stored in output (when given); without a fit the request is
// refused. A perform does what was asked or nothing (a partition cut short or moved
// other than asked would lose the end of its file system): it is refused unless the
// extent asked for fits as it is. A length of 1 asks for a move only: the partition keeps
// its length. On success [*start, *end) is the extent asked for, the old one when nothing
// changes; table names the table kind in the traces.
[[nodiscard]] u32 FitResize(const DiskGeometry& g, u32 logCookie, const char* table, u64 oldStart, u64 oldEnd,
                            i64 delta, u64 length, const ResizeRoom& room, bool perform, ResizeRequest* output,
                            u64* start, u64* end);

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

// One free-space item a parent should have: [start, start + length).
struct GapExtent {
    u64 start;
    u64 length;
};

// After a partition's extent changed on the disk: the free children of parent become
// gaps (in start order, each between the used children it lies between). A free child
// in a gap's place takes its extent (notified when it moves), one without a gap is
// released, and a gap without a free child gets a new one from makeFree(start, length),
// which makes it the parent's last child. The used children stay as they are.
template <typename AsPart, typename MakeFree>
[[nodiscard]] u32 ReconcileGaps(CItem* parent, const GapExtent* gaps, u32 count, AsPart asPart, MakeFree makeFree) {
    u32 g = 0;
    u32 status = TARN_OK;
    auto place = [&](CItem* before) {
        auto* made = makeFree(gaps[g].start, gaps[g].length);
        if (made == nullptr) {
            status = TARN_ERR_NO_MEMORY;
        } else if (before != nullptr) {
            made->MoveBefore(before);
        }
        ++g;
    };
    for (CItem* child = parent->FirstChild(); child != nullptr;) {
        CItem* next = child->NextSibling();
        auto* part = asPart(child);
        if (!part->IsFree()) {
            while (g < count && gaps[g].start < part->Start()) place(child);
            child = next;
            continue;
        }
        // The next used child bounds the gaps this free child may stand for.
        u64 bound = ~0ull;
        for (CItem* after = next; after != nullptr; after = after->NextSibling())
            if (!asPart(after)->IsFree()) {
                bound = asPart(after)->Start();
                break;
            }
        if (g < count && gaps[g].start < bound) {
            const bool moved = part->Start() != gaps[g].start || part->Length() != gaps[g].length;
            part->SetExtent(gaps[g].start, gaps[g].length);
            if (moved) part->NotifyUsers(FDISK_NOTIFY_EXTENT_CHANGED, 0);
            ++g;
        } else {
            part->ReleaseSubtree(1, 0);
        }
        child = next;
    }
    while (g < count) place(nullptr);
    return status;
}

}  // namespace fdisk
