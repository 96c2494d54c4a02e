// The dynamic-disk items: their children, records, requests and block devices.
#include "ldmitems.h"

#include <cstring>

#include "computer.h"
#include "formats.h"
#include "layout.h"
#include "ldmhooks.h"
#include "ldmvolume.h"
#include "partblock.h"
#include "tableitem.h"
#include "trace.h"

namespace fdisk {

namespace {

static constexpr const char kSourceTag[] = "fdisk2\\src\\ldmitems";

// Clears the caller's pointer before reporting the failure, so a caller that tests or releases
// what it got back finds null and not an old value. A null block is tolerated and gives the same
// status.
u32 Refuse(api::IDeviceRWBlock** block) {
    if (block != nullptr) *block = nullptr;
    return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
}

// A child made below parent, initialised and built. A child that fails is dropped with
// what it built and its siblings still come; only running out of memory ends the build.
template <typename T, typename Record>
u32 AddChild(CItem* parent, Record* record) {
    api::IMemoryManager* memory = parent->GetMemoryManager();
    // The constructor links the item below parent: nothing later in this function does, yet
    // FirstChild finds such items. From here on the item is dropped by releasing it.
    auto* item = new (memory, TARN_ALLOC_ZERO) T(memory, parent->LogCookie(), parent, parent->GetManager());
    if (item == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    u32 status = item->Init(record);
    if (status == TARN_OK) status = item->BuildChildren();
    if (status == TARN_OK) return TARN_OK;
    // ReleaseSubtree is used in three forms in these items: (0, 0) drops an item whose building
    // failed, (1, 1) releases the children of an item that stays, and (1, 0) takes a finished item
    // out of the tree.
    item->ReleaseSubtree(0, 0);
    // Any other failure becomes TARN_OK so that the caller's loop goes on. In a group of three
    // volumes where LdmGetVolumeInfo fails for the second, the tree shows the first and the third.
    return status == TARN_ERR_NO_MEMORY ? FDISK_REPORT(status) : TARN_OK;
}

// Forwards a request to the first child; without one the request is refused.
u32 ToFirstChild(CItem* item, u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                 u32* returned) {
    // The request can travel down several levels this way: volume to first plex, plex to first
    // partition, partition to its disk item. A volume spread over several disks therefore answers
    // for the disk of its first partition. FDISK_IOCTL_GET_LOCATION stops one level earlier, since
    // the partition item computes it.
    CItem* child = item->FirstChild();
    if (child == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 status = child->IoControl(code, input, inputSize, output, outputSize, returned);
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

// Takes no size for output, and neither does GetInfo, which calls it: output must have room for
// the item header and size bytes of record. The IoControl methods state that total to AnswerInfo
// as 8 plus the size of the record.
void PutInfo(void* output, u32 kind, const void* record, u32 size) {
    auto* info = static_cast<FDISK_ITEM_INFO*>(output);
    info->ItemKind = kind;
    memcpy(info->Bytes, record, size);
}

// The requests that group, volume and plex items answer alike: their record, the rebuild
// of their children and (forward) the place requests that their first child answers.
// False for any other code.
template <typename T>
bool CommonRequest(T* item, u32 code, u32 infoSize, bool forward, const void* input, u32 inputSize, void* output,
                   u32 outputSize, u32* returned, u32* status) {
    // *status is written only on the paths that return true. After false the caller must go by its
    // own switch or refuse the code.
    switch (code) {
    case FDISK_IOCTL_GET_INFO:
        *status = AnswerInfo(item, 8 + infoSize, output, outputSize, returned);
        return true;
    case FDISK_IOCTL_RESCAN:
        // Only the items are made again, from the records already in memory; the database is not
        // read from the disks. The old children must go first, or the rebuilt ones would stand
        // beside them.
        item->ReleaseSubtree(1, 1);
        *status = item->BuildChildren();
        return true;
    case FDISK_IOCTL_GET_DISK_NUMBER:
    case FDISK_IOCTL_GET_SECTOR_SIZE:
    case FDISK_IOCTL_GET_LOCATION:
        // The group passes false, as its volumes may lie on different disks and no single place
        // describes it. Volume and plex pass true.
        if (!forward) return false;
        *status = ToFirstChild(item, code, input, inputSize, output, outputSize, returned);
        return true;
    default:
        return false;
    }
}

}  // namespace

// ---- the group ----

u32 CDynGroupItem::Init(LdmGroupContext* group) {
    if (group == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    m_pGroup = group;
    // The record is filled once and GetInfo answers from this copy. Volumes and disks do the same,
    // while plex and partition items keep just the pointer and compute their record for each
    // GetInfo.
    u32 status = LdmGetGroupInfo(group, &m_Record);
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

u32 CDynGroupItem::BuildChildren() {
    if (m_pGroup == nullptr || m_pGroup->group == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    CLdmVolume* volume = nullptr;
    // A walk that fails counts as the end of the list, here and in the loop below: the group stays
    // in the tree with the children it has so far.
    if (LdmFirstGroupVolume(m_pGroup->group, &volume) != TARN_OK) return TARN_OK;
    while (volume != nullptr) {
        u32 status = AddChild<CDynVolumeItem>(this, volume);
        // AddChild hides every failure but running out of memory, so that is what arrives here.
        // Children already added are left in place; whoever started the build releases them with
        // this item.
        if (status != TARN_OK) return FDISK_REPORT(status);
        // The same variable is argument and result: the old pointer is passed by value before the
        // call stores the next one through its address.
        if (LdmNextGroupVolume(volume, &volume) != TARN_OK) break;
    }
    return TARN_OK;
}

u32 CDynGroupItem::CreateRWBlock(api::IDeviceRWBlock** block, u8) { return Refuse(block); }

u32 CDynGroupItem::GetInfo(void* output) {
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    PutInfo(output, FDISK_ITEM_DYN_GROUP, &m_Record, sizeof m_Record);
    return TARN_OK;
}

u32 CDynGroupItem::IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                             u32* returned) {
    ClearReturned(returned);
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 status = TARN_OK;
    // An unknown code gets a plain TARN_ERR_BAD_PARAMS without a report, because callers may probe
    // an item for what it supports. A known request that fails is reported below.
    if (!CommonRequest(this, code, sizeof(FDISK_DYN_GROUP_INFO), false, input, inputSize, output, outputSize,
                       returned, &status))
        return TARN_ERR_BAD_PARAMS;
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

// ---- the volume ----

u32 CDynVolumeItem::Init(CLdmVolume* volume) {
    if (volume == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    m_pVolume = volume;
    // This copy also supplies the length for FDISK_IOCTL_GET_EXTENT, so it has to be refreshed
    // whenever the volume changes size, as Resize does.
    u32 status = LdmGetVolumeInfo(volume, &m_Record);
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

u32 CDynVolumeItem::BuildChildren() {
    if (m_pVolume == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    CLdmPlex* plex = nullptr;
    if (LdmFirstVolumePlex(m_pVolume, &plex) != TARN_OK) return TARN_OK;
    while (plex != nullptr) {
        u32 status = AddChild<CDynPlexItem>(this, plex);
        if (status != TARN_OK) return FDISK_REPORT(status);
        if (LdmNextVolumePlex(plex, &plex) != TARN_OK) break;
    }
    return TARN_OK;
}

u32 CDynVolumeItem::CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) {
    if (m_pParent == nullptr) return Refuse(block);
    u32 status = CreateLdmVolumeRWBlock(m_LogCookie, m_pVolume, block, readOnly);
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

u32 CDynVolumeItem::GetInfo(void* output) {
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // The last three bytes are not written.
    PutInfo(output, FDISK_ITEM_DYN_VOLUME, &m_Record, offsetof(FDISK_DYN_VOLUME_INFO, Reserved));
    return TARN_OK;
}

// Maps the whole volume or a range of it to runs on the disks. The answer is an 8-byte header with
// the number of runs in its first four bytes, then records of 24 bytes whose layout depends on the
// code. The mapping comes from a volume block device opened just for this call.
u32 CDynVolumeItem::Extents(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                            u32* returned) {
    // 32 bytes are the 8-byte header and one record of 24, the smallest answer that can carry a
    // run.
    if (output == nullptr || outputSize < 32) return TARN_ERR_BUFFER_TOO_SMALL;
    u64 offset = 0, length = m_Record.Size;
    if (code == FDISK_IOCTL_GET_RANGE_EXTENT) {
        if (input == nullptr || inputSize < 16) return TARN_ERR_BUFFER_TOO_SMALL;
        const u64 sector = TARN::LoadLe64(input);
        const u64 count = TARN::LoadLe64(static_cast<const u8*>(input) + 8);
        // The count must fit in 32 bits. The start sector has no such limit here; both are tested
        // against overflow below, once the sector size is known.
        if (count >= (u64{1} << 32)) return TARN_ERR_BAD_PARAMS;
        offset = sector;
        length = count;
    }
    api::IDeviceRWBlock* block = nullptr;
    // Opened read-only, since it serves just for the sector size and the mapping. The cast below
    // relies on CreateLdmVolumeRWBlock making a CLdmVolumeRW.
    u32 status = CreateLdmVolumeRWBlock(m_LogCookie, m_pVolume, &block, 1);
    if (status != TARN_OK) return FDISK_REPORT(status);
    auto* volume = static_cast<CLdmVolumeRW*>(block);
    if (code == FDISK_IOCTL_GET_RANGE_EXTENT) {
        const u64 size = block->GetSectorSize();
        // Tests by division, before the products are formed. With 512-byte sectors the largest
        // value that passes is 2^55 - 1. A request for sector 8 and count 16 then becomes offset
        // 4096 and length 8192, in bytes like the whole-volume length above.
        if (offset > ~0ull / size || length > ~0ull / size) {
            block->Release();
            return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        }
        offset *= size;
        length *= size;
    }
    LdmVolumeExtent* list = nullptr;
    status = LdmGetVolumeRangeExtents(volume, offset, length, m_pMemoryManager, &list);
    // Read before the release, after which volume must not be touched. The status is tested only
    // after the release, so a failed mapping gives the block back too. The list does not depend on
    // the block: its runs belong to this method, which frees them below.
    const u8 shift = volume->Shift();
    block->Release();
    if (status != TARN_OK) return FDISK_REPORT(status);
    u8* out = static_cast<u8*>(output);
    // Clears the header and the first record. A range without runs thus answers a count of 0 and 8
    // returned bytes.
    memset(out, 0, 32);
    u32 count = 0, used = 8;
    status = TARN_OK;
    // The loop runs to the end even when the output is full, because every run has to be counted
    // and freed. The next pointer is taken first, as the run is gone at the end of the pass.
    while (list != nullptr) {
        LdmVolumeExtent* run = list;
        list = run->next;
        // With 56 bytes of output two runs fit (8 + 24 + 24). A third leaves used at 56 and sets
        // TARN_ERR_MORE_DATA, and the count still becomes 3. The sum is formed in 64 bits so that
        // it cannot wrap.
        if (static_cast<u64>(used) + 24 <= outputSize) {
            u8* e = out + used;
            // The runs are in the disk's sectors; the records in bytes or 512-byte units.
            const u64 start512 = run->sector << (shift - 9), count512 = u64{run->count} << (shift - 9);
            // With 4096-byte sectors (shift 12) a run at sector 100 of 10 sectors gives start512
            // 800 and count512 80. FDISK_IOCTL_GET_EXTENT stores them as bytes, 409600 and 40960,
            // with the disk number last; the range form puts the disk number first and keeps the
            // 512-byte units.
            if (code == FDISK_IOCTL_GET_EXTENT) {
                TARN::StoreLe64(e, start512 << 9);
                TARN::StoreLe64(e + 8, count512 << 9);
                TARN::StoreLe32(e + 16, run->diskNumber);
            } else {
                TARN::StoreLe32(e, run->diskNumber);
                TARN::StoreLe64(e + 8, start512);
                TARN::StoreLe64(e + 16, count512);
            }
            used += 24;
        } else {
            status = TARN_ERR_MORE_DATA;
        }
        ++count;
        m_pMemoryManager->Free(run);
    }
    // The count covers the runs that did not fit as well, so after TARN_ERR_MORE_DATA a caller can
    // ask again with 8 + 24 * count bytes. The returned size covers only what was written.
    TARN::StoreLe32(out, count);
    if (returned != nullptr) *returned = used;
    return status;
}

// Serves three requests through LdmResizeAndMove. The limits request passes no range and only
// plans, the check passes a range and only plans, and the resize passes a range and carries it
// out.
u32 CDynVolumeItem::Resize(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                           u32* returned) {
    LdmResizeRange range = {}, limits = {};
    const bool hasRange = code != FDISK_IOCTL_GET_RESIZE_LIMITS;
    const bool needsOutput = code != FDISK_IOCTL_RESIZE_AND_MOVE;
    // The two planning requests exist for their answer and must have room for it. For a performed
    // resize the output is optional and is filled only when it is large enough.
    if ((hasRange && (input == nullptr || inputSize < sizeof range)) ||
        (needsOutput && (output == nullptr || outputSize < sizeof limits)))
        return TARN_ERR_BUFFER_TOO_SMALL;
    if (hasRange) {
        const ResizeRequest request = LoadRequest<ResizeRequest>(input);
        // The delta is a signed number of bytes kept in an unsigned field: 0xFFFFFFFFFFF00000
        // moves the start 1 MiB towards the beginning of the disk.
        range.Offset = request.StartDelta;
        range.Length = request.Length;
    }
    const bool perform = code == FDISK_IOCTL_RESIZE_AND_MOVE;
    // A performed resize may free partition records the children point at: they are
    // built again from the records afterwards, whatever the result.
    if (perform) ReleaseSubtree(1, 1);
    u32 status = LdmResizeAndMove(m_LogCookie, m_pVolume, hasRange ? &range : nullptr, !perform, &limits);
    if (status != TARN_OK) {
        // The result is dropped on purpose: the caller has to learn why the resize failed, not how
        // the rebuild went.
        if (perform) (void)BuildChildren();
        return FDISK_REPORT(status);
    }
    // Stored before the children are rebuilt, so the reached values are in the output even when a
    // later step fails.
    if (output != nullptr && outputSize >= sizeof limits) {
        ResizeRequest answer;
        answer.StartDelta = limits.Offset;
        answer.Length = limits.Length;
        std::memcpy(output, &answer, sizeof answer);
        if (returned != nullptr) *returned = sizeof answer;
    }
    if (!perform) return TARN_OK;
    status = BuildChildren();
    if (status != TARN_OK) return FDISK_REPORT(status);
    // The copy made by Init still holds the old size, which GetInfo and Extents would go on using.
    // It is refreshed before the notification, so that a user who asks again at once gets the new
    // values.
    status = LdmGetVolumeInfo(m_pVolume, &m_Record);
    if (status != TARN_OK) return FDISK_REPORT(status);
    NotifyUsers(FDISK_NOTIFY_EXTENT_CHANGED, 0);
    return TARN_OK;
}

u32 CDynVolumeItem::IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                              u32* returned) {
    ClearReturned(returned);
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 status = TARN_OK;
    if (CommonRequest(this, code, sizeof(FDISK_DYN_VOLUME_INFO), true, input, inputSize, output, outputSize,
                      returned, &status))
        return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
    switch (code) {
    case FDISK_IOCTL_GET_RESIZE_LIMITS:
    case FDISK_IOCTL_RESIZE_AND_MOVE:
    case FDISK_IOCTL_CHECK_RESIZE_AND_MOVE:
        status = Resize(code, input, inputSize, output, outputSize, returned);
        break;
    case FDISK_IOCTL_CAN_DELETE:
        // A fixed answer that does not look at the database. LdmDelete can still fail, and its
        // status is what counts.
        status = AnswerU32(1, output, outputSize, returned);
        break;
    case FDISK_IOCTL_DELETE:
        // The children point at the records the delete frees: they go first, and come
        // back when the delete fails.
        ReleaseSubtree(1, 1);
        status = LdmDelete(m_LogCookie, m_pVolume);
        // On success LdmDelete has freed the volume record, so m_pVolume is valid only on this
        // failure path, where the children are built from it again.
        if (status != TARN_OK) {
            (void)BuildChildren();
            break;
        }
        // The item leaves the tree, and nothing of it is used after this.
        m_pVolume = nullptr;
        ReleaseSubtree(1, 0);
        return TARN_OK;
    case FDISK_IOCTL_GET_EXTENT:
    case FDISK_IOCTL_GET_RANGE_EXTENT:
        status = Extents(code, input, inputSize, output, outputSize, returned);
        if (status == TARN_ERR_MORE_DATA) return FDISK_REPORT(status);
        break;
    default:
        return TARN_ERR_BAD_PARAMS;
    }
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

// ---- the plex ----

u32 CDynPlexItem::Init(CLdmPlex* plex) {
    if (plex == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // Nothing is read here, so a plex whose record cannot be computed still gets its item; GetInfo
    // deals with that case.
    m_pPlex = plex;
    return TARN_OK;
}

u32 CDynPlexItem::BuildChildren() {
    if (m_pPlex == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    CLdmPartition* part = nullptr;
    if (LdmFirstPlexPartition(m_pPlex, &part) != TARN_OK) return TARN_OK;
    while (part != nullptr) {
        u32 status = AddChild<CDynPartItem>(this, part);
        if (status != TARN_OK) return FDISK_REPORT(status);
        if (LdmNextPlexPartition(part, &part) != TARN_OK) break;
    }
    return TARN_OK;
}

// A plex cannot be opened by itself. Block devices come from the volume above it or from the
// partitions and disks below it.
u32 CDynPlexItem::CreateRWBlock(api::IDeviceRWBlock** block, u8) { return Refuse(block); }

u32 CDynPlexItem::GetInfo(void* output) {
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    FDISK_DYN_PLEX_INFO record;
    if (LdmGetPlexInfo(m_pPlex, &record) != TARN_OK) {
        // The request succeeds with kind 0 and no record bytes written. A caller has to look at
        // ItemKind before it uses Bytes. Partition items answer in the same way.
        static_cast<FDISK_ITEM_INFO*>(output)->ItemKind = 0;
        return TARN_OK;
    }
    PutInfo(output, FDISK_ITEM_DYN_PLEX, &record, sizeof record);
    return TARN_OK;
}

u32 CDynPlexItem::IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                            u32* returned) {
    ClearReturned(returned);
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 status = TARN_OK;
    if (!CommonRequest(this, code, sizeof(FDISK_DYN_PLEX_INFO), true, input, inputSize, output, outputSize,
                       returned, &status))
        return TARN_ERR_BAD_PARAMS;
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

// ---- the partition ----

u32 CDynPartItem::Init(CLdmPartition* partition) {
    if (partition == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    m_pPartition = partition;
    return TARN_OK;
}

u32 CDynPartItem::BuildChildren() {
    if (m_pPartition == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    CLdmDisk* disk = nullptr;
    // A partition without a disk record keeps its item but gets no child, so its disk, sector size
    // and location requests and CreateRWBlock are refused. An absent disk is another case: its
    // record exists and gets a disk item, though one without a block device.
    if (LdmGetPartitionDisk(m_pPartition, &disk) != TARN_OK || disk == nullptr) return TARN_OK;
    api::IMemoryManager* memory = m_pMemoryManager;
    auto* item = new (memory, TARN_ALLOC_ZERO) CDynDiskItem(memory, m_LogCookie, this, m_pManager);
    if (item == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    u32 status = item->Init(disk);
    // The disk item is not released here. AddChild, which called this method, releases the
    // partition item together with it.
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// Opens a window on the physical disk for this partition alone. The database gives the start
// relative to the logical disk, so the start of the logical disk is added. The disk item supplies
// the device and the sector size and must therefore have been built.
u32 CDynPartItem::CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) {
    if (block != nullptr) *block = nullptr;
    if (m_pParent == nullptr || block == nullptr) return Refuse(block);
    // The cast holds because BuildChildren makes no other kind of child.
    auto* disk = static_cast<CDynDiskItem*>(FirstChild());
    if (disk == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 sectorSize = 0, returned = 0;
    u32 status = IoControl(FDISK_IOCTL_GET_SECTOR_SIZE, nullptr, 0, &sectorSize, sizeof sectorSize, &returned);
    if (status != TARN_OK) return FDISK_REPORT(status);
    FDISK_DYN_PART_INFO info;
    status = LdmGetPartitionInfo(m_pPartition, &info);
    if (status != TARN_OK) return FDISK_REPORT(status);
    api::IDeviceRWBlock* parent = disk->GetDiskRWBlock();
    // An absent disk ends here, as it has no block device to open the window on.
    if (parent == nullptr || sectorSize == 0) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    const FDISK_DYN_DISK_INFO& d = disk->Record();
    // The window stays inside the logical disk, whatever the partition record says.
    if (d.LogicalDiskStart > ~0ull / sectorSize || d.LogicalDiskSize > ~0ull / sectorSize)
        return FDISK_REPORT(TARN_ERR_CORRUPT);
    // LogicalDiskStart and LogicalDiskSize count sectors of the disk, while the partition's Start
    // and Size are bytes. Everything is brought to bytes before it is compared.
    const u64 logical = d.LogicalDiskSize * sectorSize;
    // The first test keeps the subtraction from wrapping, and the subtraction avoids a sum that
    // could. With a logical disk of 1000 bytes, Start 600 and Size 500 fail because 500 is more
    // than the 400 left.
    if (info.Start > logical || info.Size > logical - info.Start) return FDISK_REPORT(TARN_ERR_CORRUPT);
    u64 start = d.LogicalDiskStart * sectorSize;
    if (start > ~0ull - info.Start) return FDISK_REPORT(TARN_ERR_CORRUPT);
    // For a logical disk at sector 63 with 512-byte sectors and a partition 1 MiB into it, this
    // gives 32256 + 1048576 = 1080832.
    start += info.Start;
    u64 length = info.Size;
    status = CreatePartRWBlock(parent, m_pMemoryManager, m_LogCookie, &start, &length, readOnly, block);
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

u32 CDynPartItem::GetInfo(void* output) {
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    FDISK_DYN_PART_INFO record;
    if (LdmGetPartitionInfo(m_pPartition, &record) != TARN_OK) {
        static_cast<FDISK_ITEM_INFO*>(output)->ItemKind = 0;
        return TARN_OK;
    }
    PutInfo(output, FDISK_ITEM_DYN_PART, &record, offsetof(FDISK_DYN_PART_INFO, Reserved));
    return TARN_OK;
}

u32 CDynPartItem::IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                            u32* returned) {
    ClearReturned(returned);
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 status;
    switch (code) {
    case FDISK_IOCTL_GET_INFO:
        status = AnswerInfo(this, 8 + sizeof(FDISK_DYN_PART_INFO), output, outputSize, returned);
        break;
    case FDISK_IOCTL_GET_DISK_NUMBER:
    case FDISK_IOCTL_GET_SECTOR_SIZE:
        status = ToFirstChild(this, code, input, inputSize, output, outputSize, returned);
        break;
    case FDISK_IOCTL_GET_LOCATION: {
        if (output == nullptr || outputSize < sizeof(FDISK_ITEM_LOCATION)) {
            status = TARN_ERR_BUFFER_TOO_SMALL;
            break;
        }
        CItem* disk = FirstChild();
        if (disk == nullptr) {
            status = TARN_ERR_BAD_PARAMS;
            break;
        }
        FDISK_ITEM_INFO info;
        u32 got = 0;
        // Goes through the child's info request, so the kind can be tested below before the bytes
        // are taken as a disk record.
        status = disk->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &got);
        if (status != TARN_OK) break;
        FDISK_DYN_DISK_INFO record;
        memcpy(&record, info.Bytes, sizeof record);
        // An absent disk has no sector size to place the partition with.
        if (info.ItemKind != FDISK_ITEM_DYN_DISK || record.Drive.BytesPerSector == 0) {
            status = TARN_ERR_BAD_PARAMS;
            break;
        }
        FDISK_DYN_PART_INFO part;
        status = LdmGetPartitionInfo(m_pPartition, &part);
        if (status != TARN_OK) break;
        FDISK_ITEM_LOCATION location = {};
        // Start is in bytes and is divided down to sectors, while LogicalDiskStart is in sectors
        // already. A logical disk at sector 63 and a partition at 1048576 bytes give 63 + 2048 =
        // 2111 with 512-byte sectors.
        location.StartSector = record.LogicalDiskStart + part.Start / record.Drive.BytesPerSector;
        location.DiskNumber = record.Drive.DiskNumber;
        status = AnswerRecord(&location, sizeof location, output, outputSize, returned);
        break;
    }
    default:
        return TARN_ERR_BAD_PARAMS;
    }
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

// ---- the disk ----

u32 CDynDiskItem::Init(CLdmDisk* disk) {
    if (disk == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    m_pRecordDisk = disk;
    // An absent disk gives a null block. Init then skips the drive query and still succeeds, so
    // the missing disk is listed with what its database record tells.
    u32 status = LdmGetDiskBlock(disk, &m_pDisk, &m_DiskIndex);
    if (status != TARN_OK) return FDISK_REPORT(status);
    if (m_pDisk != nullptr) {
        u8 drive[sizeof(FDISK_DYN_DISK_INFO)] = {};
        u32 returned = 0;
        status = m_pDisk->IoControl(FDISK_IOCTL_DISK_GET_DRIVE_INFO, nullptr, 0, drive, sizeof drive, &returned);
        if (status != TARN_OK) return FDISK_REPORT(status);
        memcpy(&m_Record.Drive, drive, sizeof(FDISK_DRIVE_INFO));
        // CreateRWBlock turns sectors into bytes with this shift. It stays unset for an absent
        // disk, which CreateRWBlock refuses before using it.
        m_Shift = SectorSizeToShift(m_Record.Drive.BytesPerSector);
    }
    status = LdmGetDiskInfo(disk, &m_Record);
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

// True only when the disk's list holds exactly one record and that record is free space. A list
// without records, a failed walk and a free record followed by anything else all give false.
bool CDynDiskItem::IsEmpty() {
    CLdmPartition* first = nullptr;
    if (LdmFirstDiskPartition(m_pRecordDisk, &first) != TARN_OK || first == nullptr) return false;
    FDISK_DYN_PART_INFO info;
    if (LdmGetPartitionInfo(first, &info) != TARN_OK || !info.IsFree) return false;
    CLdmPartition* next = nullptr;
    return LdmNextDiskPartition(first, &next) == TARN_OK && next == nullptr;
}

u32 CDynDiskItem::CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) {
    if (m_pParent == nullptr || m_pDisk == nullptr) return Refuse(block);
    // Tests that the shifts below lose no bits: with 512-byte sectors, values up to 2^55 - 1 pass.
    // The window covers the logical disk alone, so the sectors outside it cannot be reached
    // through this block.
    if (m_Record.LogicalDiskStart > (~0ull >> m_Shift) || m_Record.LogicalDiskSize > (~0ull >> m_Shift))
        return Refuse(block);
    u64 start = m_Record.LogicalDiskStart << m_Shift;
    u64 length = m_Record.LogicalDiskSize << m_Shift;
    u32 status = CreatePartRWBlock(m_pDisk, m_pMemoryManager, m_LogCookie, &start, &length, readOnly, block);
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

u32 CDynDiskItem::GetInfo(void* output) {
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    PutInfo(output, FDISK_ITEM_DYN_DISK, &m_Record, sizeof m_Record);
    return TARN_OK;
}

u32 CDynDiskItem::IoControl(u32 code, const void*, u32, void* output, u32 outputSize, u32* returned) {
    ClearReturned(returned);
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 status;
    switch (code) {
    case FDISK_IOCTL_GET_INFO:
        status = AnswerInfo(this, 8 + sizeof(FDISK_DYN_DISK_INFO), output, outputSize, returned);
        break;
    case FDISK_IOCTL_RESCAN:
        // Nothing is built again, as a disk item makes no children of its own.
        ReleaseSubtree(1, 1);
        status = TARN_OK;
        break;
    case FDISK_IOCTL_GET_DISK_NUMBER:
        status = AnswerU32(m_pDisk != nullptr ? m_Record.Drive.DiskNumber : 0, output, outputSize, returned);
        break;
    case FDISK_IOCTL_GET_SECTOR_SIZE:
        status = AnswerU32(m_Record.Drive.BytesPerSector, output, outputSize, returned);
        break;
    case FDISK_IOCTL_CAN_FORMAT_MBR:
    case FDISK_IOCTL_CAN_FORMAT_GPT:
    case FDISK_IOCTL_CAN_CONVERT_TO_BASIC:
        status = AnswerU32(IsEmpty() ? 0 : 1, output, outputSize, returned);
        break;
    case FDISK_IOCTL_CAN_CONVERT_TO_DYNAMIC:
        status = AnswerU32(0, output, outputSize, returned);
        break;
    case FDISK_IOCTL_FORMAT_MBR:
    case FDISK_IOCTL_CONVERT_TO_BASIC: {
        if (m_pDisk == nullptr) {
            status = TARN_ERR_BAD_PARAMS;
            break;
        }
        status = code == FDISK_IOCTL_FORMAT_MBR
                     ? FormatDiskMbr(m_pDisk, m_pMemoryManager, m_LogCookie, &m_Record.Drive)
                     : ConvertDynamicToBasic(m_pDisk, m_pMemoryManager, m_LogCookie, &m_Record.Drive);
        // A basic disk keeps no private header: the disk is not read as dynamic again.
        if (status == TARN_OK) status = LdmForgetDisk(m_pRecordDisk);
        // On a failure the item stays in the tree, even when the new table was written and only
        // LdmForgetDisk failed.
        if (status != TARN_OK) break;
        // The disk is basic now and this item no longer describes it. The method returns at once,
        // because the item must not be used after it has left the tree.
        ReleaseSubtree(1, 0);
        return TARN_OK;
    }
    default:
        return TARN_ERR_BAD_PARAMS;
    }
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

// ---- the manager's side ----

u32 LdmBuildGroupItems(CComputerItem* root, CLdmDatabase* database) {
    // A null database means that no dynamic disks were found. That is a normal result, so the tree
    // simply gets no group items.
    if (root == nullptr || database == nullptr) return TARN_OK;
    api::IMemoryManager* memory = root->GetMemoryManager();
    LdmGroupContext* group = nullptr;
    if (LdmGetFirstGroup(database, &group) != TARN_OK) return TARN_OK;
    for (; group != nullptr; group = group->next) {
        auto* item = new (memory, TARN_ALLOC_ZERO) CDynGroupItem(memory, root->LogCookie(), root, root->GetManager());
        if (item == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        u32 status = item->Init(group);
        if (status == TARN_OK) status = item->BuildChildren();
        // The same rule as in AddChild, one level up: a group that fails is released with whatever
        // was built below it and the next one is tried. When memory runs out, the groups finished
        // so far stay below root.
        if (status != TARN_OK) {
            item->ReleaseSubtree(0, 0);
            if (status == TARN_ERR_NO_MEMORY) return FDISK_REPORT(status);
        }
    }
    return TARN_OK;
}

}  // namespace fdisk
