// The physical drives, alike on every platform: the disk list's text and its edits, the
// names "\\.\PhysicalDriveN", the invented geometry, the checks of every request, and
// which flushes have anything to put on the medium. Where the list is kept and how a
// drive's bytes move is the platform's (posix/ or win32/physicaldrives.cpp).
#include "shared/physicaldrives.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "platform/virtualmemory.h"

namespace platform {

// One file's state, shared by its open handles. A sync of the file puts on the medium what
// any handle wrote (fdatasync of one descriptor and FlushFileBuffers of one handle cover
// the whole file), so what a flush may skip is the file's, never a handle's.
//
// written counts the writes that have ended; synced is the count that the last sync to
// reach the medium covered. A flush takes written before its sync starts, and after a
// successful sync raises synced to what it took: a write that ends while the sync runs is
// counted after the flush took its count, and so the next flush syncs again.
struct DriveFile {
    shared::DriveIdentity identity;
    // Whether the identity is known: only then do other handles share this state, and only
    // then may a flush be skipped (a handle of unknown identity could share its file with
    // another whose writes it never hears of).
    bool known = false;
    u32 handles = 0;  // under gFilesLock
    DriveFile* next = nullptr;
    // The writes of the handles that were closed before this state was made are unknown:
    // the first flush syncs.
    std::atomic<u64> written{1};
    std::atomic<u64> synced{0};
    std::atomic<u64> syncs{0};
};

namespace {

constexpr u32 kHeads = 255;
constexpr u32 kSectorsPerTrack = 63;
// Verifies read in pieces of this size.
constexpr u32 kPiece = 1 << 20;

// The files with open handles of known identity: few, so a list.
std::mutex gFilesLock;
DriveFile* gFiles = nullptr;

std::atomic<u32> gForcedDirectUnit{0};

std::mutex gSyncHookLock;
std::function<u32(DriveHandle)> gSyncHook;

bool SameIdentity(const shared::DriveIdentity& a, const shared::DriveIdentity& b) {
    return a.device == b.device && a.volume == b.volume && a.index == b.index && a.indexHigh == b.indexHigh;
}

bool ValidSectorSize(u32 size) { return size == 512 || size == 4096; }

u32 ParseNumber(std::string_view text, u32 limit, u32* value) {
    if (text.empty() || text.size() > 10) return ERROR_INVALID_DATA;
    u64 number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return ERROR_INVALID_DATA;
        number = number * 10 + static_cast<u64>(c - '0');
    }
    if (number > limit) return ERROR_INVALID_DATA;
    *value = static_cast<u32>(number);
    return ERROR_SUCCESS;
}

u32 ParseDiskList(std::string_view text, std::vector<DiskListEntry>* entries) {
    entries->clear();
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (shared::kDiskListTakesCrLf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        DiskListEntry entry;
        size_t space = line.find(' ');
        if (space == std::string_view::npos ||
            ParseNumber(line.substr(0, space), kMaxPhysicalDrives - 1, &entry.number) != ERROR_SUCCESS)
            return ERROR_INVALID_DATA;
        line.remove_prefix(space + 1);
        space = line.find(' ');
        if (space == std::string_view::npos ||
            ParseNumber(line.substr(0, space), 4096, &entry.sectorSize) != ERROR_SUCCESS ||
            !ValidSectorSize(entry.sectorSize))
            return ERROR_INVALID_DATA;
        entry.path = std::string(line.substr(space + 1));
        if (!shared::AbsoluteDiskPath(entry.path)) return ERROR_INVALID_DATA;
        for (const auto& other : *entries)
            if (other.number == entry.number) return ERROR_INVALID_DATA;
        entries->push_back(std::move(entry));
    }
    std::sort(entries->begin(), entries->end(),
              [](const DiskListEntry& a, const DiskListEntry& b) { return a.number < b.number; });
    return ERROR_SUCCESS;
}

u32 CheckDiskList(const std::vector<DiskListEntry>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        if (entry.number >= kMaxPhysicalDrives || !ValidSectorSize(entry.sectorSize) ||
            !shared::AbsoluteDiskPath(entry.path) || entry.path.find_first_of("\r\n") != std::string::npos ||
            entry.path.find('\0') != std::string::npos)
            return ERROR_INVALID_PARAMETER;
        for (size_t k = 0; k < i; ++k)
            if (entries[k].number == entry.number) return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

u32 SaveDiskList(const std::vector<DiskListEntry>& entries) {
    u32 result = CheckDiskList(entries);
    if (result != ERROR_SUCCESS) return result;
    std::vector<DiskListEntry> sorted = entries;
    std::sort(sorted.begin(), sorted.end(),
              [](const DiskListEntry& a, const DiskListEntry& b) { return a.number < b.number; });
    std::string text = "# physical drives of this machine: DRIVE-NUMBER SECTOR-SIZE PATH\n";
    for (const auto& entry : sorted)
        text += std::to_string(entry.number) + " " + std::to_string(entry.sectorSize) + " " + entry.path + "\n";
    return shared::StoreDiskList(text);
}

u32 CheckRange(DriveHandle drive, u64 offset, u64 length) {
    if (offset % drive->sectorSize != 0 || length % drive->sectorSize != 0) return ERROR_INVALID_PARAMETER;
    if (offset > drive->size || length > drive->size - offset) return ERROR_SECTOR_NOT_FOUND;
    return ERROR_SUCCESS;
}

}  // namespace

namespace shared {

u32 FindDiskListEntry(u32 number, DiskListEntry* found) {
    std::vector<DiskListEntry> entries;
    u32 result = ReadDiskList(&entries);
    if (result != ERROR_SUCCESS) return result;
    auto it = std::find_if(entries.begin(), entries.end(), [number](const DiskListEntry& e) { return e.number == number; });
    if (it == entries.end()) return ERROR_FILE_NOT_FOUND;
    *found = *it;
    return ERROR_SUCCESS;
}

u32 VerifyByReading(DriveHandle drive, u64 start, u64 end) {
    void* buffer = VirtualAlloc(kPiece);
    if (buffer == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    u32 result = ERROR_SUCCESS;
    for (u64 at = start; at < end && result == ERROR_SUCCESS; at += kPiece) {
        u32 piece = static_cast<u32>(std::min<u64>(kPiece, end - at));
        if (ReadSectors(drive, buffer, piece, at) != ERROR_SUCCESS) result = ERROR_CRC;
    }
    VirtualFree(buffer);
    return result;
}

u32 JoinDriveFile(DriveHandle drive) {
    DriveIdentity identity;
    bool known = IdentifyDrive(drive, &identity);
    std::lock_guard<std::mutex> hold(gFilesLock);
    if (known) {
        for (DriveFile* file = gFiles; file != nullptr; file = file->next) {
            if (SameIdentity(file->identity, identity)) {
                ++file->handles;
                drive->file = file;
                return ERROR_SUCCESS;
            }
        }
    }
    auto* file = new (std::nothrow) DriveFile;
    if (file == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    file->identity = identity;
    file->known = known;
    file->handles = 1;
    if (known) {
        file->next = gFiles;
        gFiles = file;
    }
    drive->file = file;
    return ERROR_SUCCESS;
}

void LeaveDriveFile(DriveHandle drive) {
    DriveFile* file = drive->file;
    if (file == nullptr) return;
    drive->file = nullptr;
    std::lock_guard<std::mutex> hold(gFilesLock);
    if (--file->handles != 0) return;
    for (DriveFile** link = &gFiles; *link != nullptr; link = &(*link)->next) {
        if (*link == file) {
            *link = file->next;
            break;
        }
    }
    delete file;
}

u32 ForcedDirectUnit() { return gForcedDirectUnit.load(std::memory_order_relaxed); }

}  // namespace shared

u32 ReadDiskList(std::vector<DiskListEntry>* entries) {
    entries->clear();
    std::string text;
    u32 result = shared::LoadDiskList(&text);
    if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (result != ERROR_SUCCESS) return result;
    return ParseDiskList(text, entries);
}

u32 WriteDiskList(const std::vector<DiskListEntry>& entries) {
    return shared::EditDiskList([&] { return SaveDiskList(entries); });
}

u32 AttachDisk(const std::string& path, u32 sectorSize, u32* number) {
    return shared::EditDiskList([&] {
        std::vector<DiskListEntry> entries;
        u32 result = ReadDiskList(&entries);
        if (result != ERROR_SUCCESS) return result;
        u32 free = 0;
        for (const auto& entry : entries) {  // ascending: the first gap is the lowest free
            if (entry.number != free) break;
            ++free;
        }
        if (free >= kMaxPhysicalDrives) return u32(ERROR_DISK_FULL);
        entries.push_back(DiskListEntry{free, sectorSize, path});
        if ((result = SaveDiskList(entries)) != ERROR_SUCCESS) return result;
        if (number != nullptr) *number = free;
        return u32(ERROR_SUCCESS);
    });
}

u32 DetachDisk(u32 number) {
    return shared::EditDiskList([&] {
        std::vector<DiskListEntry> entries;
        u32 result = ReadDiskList(&entries);
        if (result != ERROR_SUCCESS) return result;
        auto it = std::find_if(entries.begin(), entries.end(),
                               [number](const DiskListEntry& e) { return e.number == number; });
        if (it == entries.end()) return u32(ERROR_FILE_NOT_FOUND);
        entries.erase(it);
        return SaveDiskList(entries);
    });
}

bool ParsePhysicalDrivePath(std::u16string_view path, u32* number) {
    constexpr std::u16string_view kPrefix = u"\\\\.\\physicaldrive";
    if (path.size() <= kPrefix.size() || path.size() > kPrefix.size() + 3) return false;
    for (size_t i = 0; i < kPrefix.size(); ++i) {
        char16_t c = path[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        if (c != kPrefix[i]) return false;
    }
    u32 value = 0;
    std::u16string_view digits = path.substr(kPrefix.size());
    if (digits.size() > 1 && digits[0] == u'0') return false;
    for (char16_t c : digits) {
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + static_cast<u32>(c - u'0');
    }
    if (value >= kMaxPhysicalDrives) return false;
    if (number != nullptr) *number = value;
    return true;
}

u32 GetDriveGeometry(DriveHandle drive, DiskGeometry* geometry) { return GetDriveGeometryEx(drive, geometry, nullptr); }

u32 GetDriveGeometryEx(DriveHandle drive, DiskGeometry* geometry, u64* size) {
    if (drive == nullptr) return ERROR_INVALID_HANDLE;
    if (geometry == nullptr) return ERROR_INVALID_PARAMETER;
    geometry->mediaType = FixedMedia;
    geometry->tracksPerCylinder = kHeads;
    geometry->sectorsPerTrack = kSectorsPerTrack;
    geometry->bytesPerSector = drive->sectorSize;
    geometry->cylinders = drive->size / (static_cast<u64>(kHeads) * kSectorsPerTrack * drive->sectorSize);
    shared::AskDeviceGeometry(drive, geometry);
    if (size != nullptr) *size = drive->size;
    return ERROR_SUCCESS;
}

u32 GetDriveNumber(DriveHandle drive, u32* number) {
    if (drive == nullptr) return ERROR_INVALID_HANDLE;
    if (number == nullptr) return ERROR_INVALID_PARAMETER;
    *number = drive->number;
    shared::AskDeviceNumber(drive, number);
    return ERROR_SUCCESS;
}

std::string DrivePath(DriveHandle drive) { return drive == nullptr ? std::string() : drive->path; }

bool DriveIsBlockDevice(DriveHandle drive) { return drive != nullptr && drive->device; }

bool DriveFellBackToCache(DriveHandle drive) { return drive != nullptr && drive->cachedFallback; }

u32 ReadDrive(DriveHandle drive, u64 offset, void* buffer, u32 length, u32* read) {
    if (read != nullptr) *read = 0;
    if (drive == nullptr) return ERROR_INVALID_HANDLE;
    if (buffer == nullptr && length != 0) return ERROR_INVALID_PARAMETER;
    u32 result = CheckRange(drive, offset, length);
    if (result != ERROR_SUCCESS || length == 0) return result;
    result = shared::ReadSectors(drive, buffer, length, offset);
    if (result == ERROR_SUCCESS && read != nullptr) *read = length;
    return result;
}

u32 WriteDrive(DriveHandle drive, u64 offset, const void* buffer, u32 length, u32* written) {
    if (written != nullptr) *written = 0;
    if (drive == nullptr) return ERROR_INVALID_HANDLE;
    if ((drive->access & DRIVE_ACCESS_WRITE) == 0) return ERROR_ACCESS_DENIED;
    if (buffer == nullptr && length != 0) return ERROR_INVALID_PARAMETER;
    u32 result = CheckRange(drive, offset, length);
    if (result != ERROR_SUCCESS || length == 0) return result;
    result = shared::WriteSectors(drive, buffer, length, offset);
    // Counted once it has ended, also when it failed (it may have changed part of the
    // range): a flush that took the count before covers nothing of it.
    drive->file->written.fetch_add(1, std::memory_order_acq_rel);
    if (result == ERROR_SUCCESS && written != nullptr) *written = length;
    return result;
}

u32 FlushDrive(DriveHandle drive) {
    if (drive == nullptr) return ERROR_INVALID_HANDLE;
    DriveFile* file = drive->file;
    // What this flush covers: the writes that ended before it began.
    u64 written = file->written.load(std::memory_order_acquire);
    if (file->known && file->synced.load(std::memory_order_acquire) == written) return ERROR_SUCCESS;
    file->syncs.fetch_add(1, std::memory_order_relaxed);
    std::function<u32(DriveHandle)> hook;
    {
        std::lock_guard<std::mutex> hold(gSyncHookLock);
        hook = gSyncHook;
    }
    u32 result = hook ? hook(drive) : u32(ERROR_SUCCESS);
    if (result == ERROR_SUCCESS) result = shared::SyncDrive(drive);
    if (result != ERROR_SUCCESS) return result;  // still unsynced: the next flush tries again
    u64 synced = file->synced.load(std::memory_order_acquire);
    while (synced < written &&
           !file->synced.compare_exchange_weak(synced, written, std::memory_order_acq_rel)) {
    }
    return ERROR_SUCCESS;
}

u64 DriveSyncCount(DriveHandle drive) {
    return drive == nullptr ? 0 : drive->file->syncs.load(std::memory_order_relaxed);
}

void SetDriveSyncHook(std::function<u32(DriveHandle)> hook) {
    std::lock_guard<std::mutex> hold(gSyncHookLock);
    gSyncHook = std::move(hook);
}

void SetDriveDirectUnit(u32 unit) { gForcedDirectUnit.store(unit, std::memory_order_relaxed); }

u32 VerifyDrive(DriveHandle drive, u64 offset, u64 length) {
    if (drive == nullptr) return ERROR_INVALID_HANDLE;
    if (offset > drive->size || length > drive->size - offset) return ERROR_SECTOR_NOT_FOUND;
    // The sectors that hold the range.
    u64 start = offset - offset % drive->sectorSize;
    u64 end = offset + length;
    end += (drive->sectorSize - end % drive->sectorSize) % drive->sectorSize;
    return shared::VerifySectors(drive, start, end);
}

}  // namespace platform
