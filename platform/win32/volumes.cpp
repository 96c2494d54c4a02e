// Windows implementation of volumes: a partition's volume opened with CreateFileW and
// locked with FSCTL_LOCK_VOLUME (the lock lasts as long as the handle), the offline test
// IOCTL_VOLUME_IS_OFFLINE, a letter's disk extent (IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS on
// "\\.\X:") and DeleteVolumeMountPointW. A test machine's partitions are image files of its
// disk list, not the system's: they get the machine's in-process lock and are never
// offline, and "\\?\HarddiskNPartitionM" of the system is never opened for them.
#include "internal.h"

#include <new>

#include "shared/volumes.h"

namespace platform {

namespace {

HANDLE Native(const VolumeLock* lock) { return reinterpret_cast<HANDLE>(lock->handle); }

// 'A' to 'Z' for a letter in either case, 0 otherwise.
wchar_t Upper(char16_t letter) {
    if (letter >= u'a' && letter <= u'z') return static_cast<wchar_t>(letter - u'a' + u'A');
    if (letter >= u'A' && letter <= u'Z') return static_cast<wchar_t>(letter);
    return 0;
}

bool AsksOffline(HANDLE volume) {
    DWORD returned = 0;
    return ::DeviceIoControl(volume, IOCTL_VOLUME_IS_OFFLINE, nullptr, 0, nullptr, 0, &returned, nullptr) != 0;
}

// A partition path of a test machine: its partitions are the machine's own.
bool MachinePartition(std::u16string_view path, u32* disk, u32* partition) {
    return !win32::NamedMachineRoot().empty() && shared::ParsePartitionVolumePath(path, disk, partition);
}

// The answer of IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS with room for one extent.
struct OneExtent {
    DWORD count;
    DWORD pad;
    DISK_EXTENT extent;
};
static_assert(sizeof(OneExtent) == 32 && offsetof(OneExtent, extent) == offsetof(VOLUME_DISK_EXTENTS, Extents));

}  // namespace

VolumeLockAttempt LockVolume(std::u16string_view volumePath) {
    VolumeLockAttempt attempt;
    u32 disk = 0;
    u32 partition = 0;
    if (MachinePartition(volumePath, &disk, &partition)) {
        attempt.opened = true;
        attempt.lock = shared::TakeMachinePartitionLock(disk, partition);
        if (attempt.lock == nullptr) attempt.error = ERROR_ACCESS_DENIED;
        return attempt;
    }
    if (volumePath.empty() || win32::HoldsNul(volumePath)) {
        attempt.error = ERROR_INVALID_NAME;
        return attempt;
    }
    std::wstring path = win32::WideString(volumePath);
    HANDLE volume = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) {
        attempt.error = ::GetLastError();
        return attempt;
    }
    attempt.opened = true;
    attempt.offline = AsksOffline(volume);
    DWORD returned = 0;
    if (!::DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr)) {
        attempt.error = ::GetLastError();
        ::CloseHandle(volume);
        return attempt;
    }
    auto* lock = new (std::nothrow) VolumeLock;
    if (lock == nullptr) {
        // Closing the handle releases the lock again.
        ::CloseHandle(volume);
        attempt.error = ERROR_NOT_ENOUGH_MEMORY;
        return attempt;
    }
    lock->handle = reinterpret_cast<std::intptr_t>(volume);
    attempt.lock = lock;
    return attempt;
}

void UnlockVolume(VolumeLock* lock) {
    if (lock == nullptr) return;
    if (lock->machine) {
        shared::GiveMachinePartitionLock(lock);
        return;
    }
    ::CloseHandle(Native(lock));
    delete lock;
}

bool VolumeIsOffline(std::u16string_view volumePath) {
    u32 disk = 0;
    u32 partition = 0;
    if (MachinePartition(volumePath, &disk, &partition)) return false;
    if (volumePath.empty() || win32::HoldsNul(volumePath)) return false;
    std::wstring path = win32::WideString(volumePath);
    HANDLE volume = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) return false;
    bool offline = AsksOffline(volume);
    ::CloseHandle(volume);
    return offline;
}

u32 VolumeDiskExtent(char16_t letter, u32* disk, u64* offset) {
    if (disk == nullptr || offset == nullptr) return ERROR_INVALID_PARAMETER;
    wchar_t upper = Upper(letter);
    if (upper == 0) return ERROR_INVALID_NAME;
    std::wstring path = L"\\\\.\\";
    path += upper;
    path += L':';
    HANDLE volume = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) return ::GetLastError();
    OneExtent answer = {};
    DWORD returned = 0;
    // A volume of several extents (a spanned dynamic volume) answers ERROR_MORE_DATA with
    // its first extent filled in: the first disk is the one compared.
    BOOL ok = ::DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &answer, sizeof answer,
                                &returned, nullptr);
    u32 error = ok ? ERROR_SUCCESS : u32(::GetLastError());
    ::CloseHandle(volume);
    if (!ok && error != ERROR_MORE_DATA) return error;
    if (answer.count == 0 || returned < sizeof answer) return ERROR_INVALID_FUNCTION;
    *disk = answer.extent.DiskNumber;
    *offset = static_cast<u64>(answer.extent.StartingOffset.QuadPart);
    return ERROR_SUCCESS;
}

u32 DeleteVolumeMountPoint(char16_t letter) {
    wchar_t upper = Upper(letter);
    if (upper == 0) return ERROR_INVALID_NAME;
    wchar_t root[] = {upper, L':', L'\\', 0};
    if (!::DeleteVolumeMountPointW(root)) return ::GetLastError();
    return ERROR_SUCCESS;
}

u32 RecordSystemVolume(u32, u32, u64) { return ERROR_NOT_SUPPORTED; }

}  // namespace platform
