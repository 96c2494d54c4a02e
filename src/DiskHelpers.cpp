// The partition layout and id of a physical drive, and the drive-letter tests.
//
// The layout is what the system's own partition reader answers for a drive: here the
// partition library's table reader, over a read-only window of the raw drive.
#include "DiskHelpers.h"

#include <cstdlib>
#include <cstring>

#include "fdisk2/fdisk.h"
#include "gpttable.h"
#include "platform/driveletters.h"
#include "platform/physicaldrives.h"
#include "platform/virtualmemory.h"

using namespace platform;

namespace {

// The C heap behind the partition reader.
class CHeap final : public api::IMemoryManager {
public:
    void* Memset(void* destination, u8 value, u32 size) override {
        return std::memset(destination, value, size);
    }
    // Memcpy goes through memmove as well, so a caller whose ranges overlap still gets the right
    // bytes.
    void* Memcpy(void* destination, const void* source, u32 size) override {
        return std::memmove(destination, source, size);
    }
    // memcmp promises only the sign of its result, so the answer is brought to exactly -1, 0 or 1.
    i32 Memcmp(const void* a, const void* b, u32 size) override {
        int result = std::memcmp(a, b, size);
        return result < 0 ? -1 : result > 0 ? 1 : 0;
    }
    void* Memmove(void* destination, const void* source, u32 size) override {
        return std::memmove(destination, source, size);
    }
    void* AllocEx(u32 size, u32, u32, u32 flags) override { return Alloc(size, flags); }
    void* Alloc(u32 size, u32 flags) override {
        // A size of 0 is asked for as 1 byte, because the C library may answer null for an empty
        // block and the caller could then not tell that from a lack of memory.
        return (flags & TARN_ALLOC_ZERO) != 0 ? std::calloc(1, size == 0 ? 1 : size)
                                              : std::malloc(size == 0 ? 1 : size);
    }
    void Free(void* block) override { std::free(block); }
};

// A read-only block device over an open physical drive: byte-granular reads through
// whole-sector transfers, and the drive record.
class CLayoutDrive final : public api::IDeviceRWBlock {
public:
    // The drive handle is borrowed: readDiskLayout opens it, must keep it open while this object
    // is in use, and closes it afterwards.
    CLayoutDrive(DriveHandle drive, u32 number, const DiskGeometry& geometry, u64 size)
        : m_hDrive(drive), m_Number(number), m_Geometry(geometry), m_Size(size) {}

    bool IsReadOnly() override { return true; }
    u32 GetSectorSize() override { return m_Geometry.bytesPerSector; }
    u64 GetSize() override { return m_Size; }

    // The range is tested by subtraction, after *offset is known to be within the drive, so a huge
    // length cannot wrap around. Example with 512-byte sectors: offset 1000 and length 100 give
    // head 488, start 512 and span 1024, so two sectors are read and the 100 bytes are copied from
    // position 488 of them.
    u32 Read(const u64* offset, void* buffer, u32 length, u32 flags) override {
        if (offset == nullptr || *offset > m_Size || length > m_Size - *offset)
            return TARN_ERR_BAD_PARAMS;
        // An empty read, or one with this flag bit, ends here with success: the range has been
        // checked, but the buffer is neither required nor written.
        if (length == 0 || (flags & 0x40000000) != 0) return TARN_OK;
        if (buffer == nullptr) return TARN_ERR_BAD_PARAMS;
        const u64 sector = m_Geometry.bytesPerSector;
        const u64 head = *offset % sector;
        const u64 start = *offset - head;
        // Head and length together are rounded up to whole sectors, since the range may begin and
        // end in the middle of one.
        const u64 span = (head + length + sector - 1) / sector * sector;
        // ReadDrive takes a 32-bit length; rounding can push a length near 4 GB past it, and the
        // cast below would then cut it.
        if (span > 0xFFFFFFFFull) return TARN_ERR_BAD_PARAMS;
        void* bounce = VirtualAlloc(static_cast<size_t>(span));
        if (bounce == nullptr) return TARN_ERR_NO_MEMORY;
        u32 done = 0;
        u32 result = ReadDrive(m_hDrive, start, bounce, static_cast<u32>(span), &done);
        // The caller's buffer is written only after a successful read, so a failure leaves it as
        // it was.
        if (result == ERROR_SUCCESS) std::memcpy(buffer, static_cast<u8*>(bounce) + head, length);
        VirtualFree(bounce);
        return result == ERROR_SUCCESS ? TARN_OK : TARN_ERR_READ_FAILED;
    }
    u32 Write(const u64*, const void*, u32, u32) override { return TARN_ERR_READ_ONLY; }
    u32 Flush(u32) override { return TARN_OK; }
    u32 IoControl(u32 code, const void*, u32, void* output, u32 outputSize, u32* returned) override {
        // The drive record is the one control code answered; the partition reader gets "not
        // implemented" for the others.
        if (code != FDISK_IOCTL_DISK_GET_DRIVE_INFO) return TARN_ERR_NOT_IMPLEMENTED;
        if (output == nullptr || outputSize < sizeof(fdisk::FDISK_DRIVE_INFO)) return TARN_ERR_BAD_PARAMS;
        fdisk::FDISK_DRIVE_INFO info;
        // Clearing the record first keeps stray stack bytes in padding or unset fields from being
        // copied to the caller.
        std::memset(&info, 0, sizeof info);
        info.Cylinders = m_Geometry.cylinders;
        info.MediaType = m_Geometry.mediaType;
        info.TracksPerCylinder = m_Geometry.tracksPerCylinder;
        info.SectorsPerTrack = m_Geometry.sectorsPerTrack;
        info.BytesPerSector = m_Geometry.bytesPerSector;
        // The sector count comes from the full drive size, not from the cylinder geometry, which
        // counts in whole cylinders.
        info.TotalSectors = m_Size / m_Geometry.bytesPerSector;
        info.DiskNumber = m_Number;
        std::memcpy(output, &info, sizeof info);
        if (returned != nullptr) *returned = sizeof info;
        return TARN_OK;
    }
    // Nothing to free: the object lives on readDiskLayout's stack and does not own the handle.
    void Release() override {}

private:
    DriveHandle m_hDrive;
    u32 m_Number;
    DiskGeometry m_Geometry;
    u64 m_Size;
};

// The generator the disk ids are made with: state = state x 214013 + 2531011 (mod 2^32),
// r = (state >> 16) & 0x7FFF, seeded with the disk number.
class CIdGenerator {
public:
    explicit CIdGenerator(u32 seed) : m_State(seed) {}
    // Example with seed 0: the state becomes 2531011, and 2531011 >> 16 is 38, the first number.
    // Changing the constants or the order of calls would change the ids that disks without one
    // get.
    u32 next() {
        m_State = m_State * 214013u + 2531011u;
        return (m_State >> 16) & 0x7FFF;
    }

private:
    u32 m_State;
};

}  // namespace

bool readDiskLayout(u32 diskNumber, std::vector<u8>* layout, u64* diskSize) {
    if (layout == nullptr) return false;
    DriveHandle drive = INVALID_DRIVE_HANDLE;
    if (OpenPhysicalDrive(diskNumber, DRIVE_ACCESS_READ, &drive) != ERROR_SUCCESS) return false;
    DiskGeometry geometry;
    u64 size = 0;
    bool ok = GetDriveGeometryEx(drive, &geometry, &size) == ERROR_SUCCESS;
    // This size is a whole number of cylinders, so it can differ from the size the device reports
    // to the partition reader. It is stored even when reading the layout fails afterwards.
    if (ok && diskSize != nullptr)
        *diskSize = geometry.cylinders * geometry.tracksPerCylinder * geometry.sectorsPerTrack *
                    geometry.bytesPerSector;
    if (ok) {
        CHeap heap;
        CLayoutDrive device(drive, diskNumber, geometry, size);
        fdisk::DRIVE_LAYOUT_INFORMATION_EX* read = nullptr;
        u32 readSize = 0;
        // The record's own partition count is believed only after the head is known to be complete
        // and the entries it announces fit in readSize; the copy below relies on both.
        ok = fdisk::ReadDriveLayoutEx(&device, &heap, 0, nullptr, &read, &readSize) == TARN_OK &&
             read != nullptr && readSize >= sizeof(fdisk::DRIVE_LAYOUT_INFORMATION_EX) &&
             fdisk::LayoutExSize(read->PartitionCount) <= readSize;
        if (ok && read->PartitionStyle != fdisk::PARTITION_STYLE_MBR &&
            read->PartitionStyle != fdisk::PARTITION_STYLE_GPT) {
            // The system's reader knows MBR and GPT only: anything else is a raw disk.
            layout->assign(sizeof(fdisk::DRIVE_LAYOUT_INFORMATION_EX), 0);
            // All other fields stay zero, so a raw disk has no partitions, and getDiskId finds a
            // zero id in it and makes one.
            auto* raw = reinterpret_cast<fdisk::DRIVE_LAYOUT_INFORMATION_EX*>(layout->data());
            raw->PartitionStyle = fdisk::PARTITION_STYLE_RAW;
        } else if (ok) {
            const u8* bytes = reinterpret_cast<const u8*>(read);
            layout->assign(bytes, bytes + fdisk::LayoutExSize(read->PartitionCount));
        }
        // The record was allocated through this heap, so it goes back to it, after the copy. When
        // no record was made the pointer is null, which free accepts.
        heap.Free(read);
    }
    ClosePhysicalDrive(drive);
    return ok;
}

bool getDiskId(u32 diskNumber, GUID* id, u32* partitionStyle) {
    std::vector<u8> bytes;
    // If the layout cannot be read, *partitionStyle is left alone too, but the zero test below
    // still applies to the caller's *id.
    if (readDiskLayout(diskNumber, &bytes, nullptr)) {
        fdisk::DRIVE_LAYOUT_INFORMATION_EX head;
        std::memcpy(&head, bytes.data(), sizeof head);
        if (partitionStyle != nullptr) *partitionStyle = head.PartitionStyle;
        *id = GUID{};
        // Only Data1 is filled for MBR, the rest staying zero. Every other style takes the GPT
        // branch, a raw disk included.
        if (head.PartitionStyle == fdisk::PARTITION_STYLE_MBR) {
            id->Data1 = head.Mbr.Signature;
        } else {
            static_assert(sizeof(head.Gpt.DiskId) == sizeof(GUID));
            std::memcpy(id, &head.Gpt.DiskId, sizeof(GUID));
        }
    }
    bool zero = id->Data1 == 0 && id->Data2 == 0 && id->Data3 == 0;
    for (u8 byte : id->Data4) zero = zero && byte == 0;
    if (zero) {
        // The order of the draws is part of the id. Disk 1 draws 41, 18467 and 6334 for Data1 to
        // Data3, then 26500 for Data4[7], which keeps its low byte, 0x84. Data4 is filled from its
        // last byte down, and for disk 0 it stays zero.
        CIdGenerator random(diskNumber);
        id->Data1 = random.next() % 0x7FFF;
        id->Data2 = static_cast<u16>(random.next() % 0x7FFF);
        id->Data3 = static_cast<u16>(random.next() % 0x7FFF);
        if (diskNumber != 0)
            for (int i = 7; i >= 0; --i) id->Data4[i] = static_cast<u8>(random.next() % 0x7FFF);
    }
    return true;
}

bool isDriveLetterFree(char16_t letter) {
    if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
    if (letter < u'D' || letter > u'Z') return false;
    if (GetDriveType(letter) != DRIVE_NO_ROOT_DIR) return false;
    // Only "not found" counts as free. Any other answer, such as a refused access, means that
    // something is there.
    if (OpenVolume(letter) != ERROR_FILE_NOT_FOUND) return false;
    std::u16string target;
    // A target too long for the buffer still proves that the letter is defined, so that error
    // counts as taken as well.
    u32 query = QueryDosDevice(letter, &target);
    if (query == ERROR_SUCCESS || query == ERROR_INSUFFICIENT_BUFFER) return false;
    // Bit 0 of the mask is A, so D is bit 3. The range test above keeps the shift within the mask.
    return (GetLogicalDrives() & (1u << (letter - u'A'))) == 0;
}

char16_t firstFreeDriveLetter() {
    for (char16_t letter = u'D'; letter <= u'Z'; ++letter)
        if (isDriveLetterFree(letter)) return letter;
    // The blank lies outside D to Z, so isDriveLetterFree turns it down if a caller passes it on
    // unchecked.
    return u' ';
}
