// Linux implementation (plain POSIX) of the machine's volumes: a partition's volume is its
// byte range of the drive, locked by one holder at a time inside the machine and never
// offline; a letter's volume is the system volume its target names, found in
// <root>/system-volumes.
#include "shared/volumes.h"

#include <cstdlib>
#include <sstream>

#include "internal.h"
#include "platform/driveletters.h"
#include "platform/machine.h"

namespace platform {

namespace {

constexpr u64 kVolumesLimit = 1 << 20;
constexpr std::u16string_view kVolumeTarget = u"\\Device\\HarddiskVolume";

// N of "\Device\HarddiskVolumeN".
bool VolumeNumberOfTarget(std::u16string_view target, u32* number) {
    // A target that is only the prefix is refused as well, so at least one digit is left to read
    // below. "\Device\HarddiskVolume12" gives 12.
    if (target.size() <= kVolumeTarget.size() || target.substr(0, kVolumeTarget.size()) != kVolumeTarget)
        return false;
    u32 value = 0;
    std::u16string_view digits = target.substr(kVolumeTarget.size());
    // Six digits keep the value at 999999 or less, so the multiplication below cannot overflow a
    // u32.
    if (digits.size() > 6) return false;
    for (char16_t c : digits) {
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + static_cast<u32>(c - u'0');
    }
    *number = value;
    return true;
}

}  // namespace

// The result tells two failures apart. A path that names no partition leaves opened unset with
// ERROR_FILE_NOT_FOUND; a partition whose lock is not given has opened set, a null lock and
// ERROR_ACCESS_DENIED. A lock that is given goes back through UnlockVolume.
VolumeLockAttempt LockVolume(std::u16string_view volumePath) {
    VolumeLockAttempt attempt;
    u32 disk = 0;
    u32 partition = 0;
    if (!shared::ParsePartitionVolumePath(volumePath, &disk, &partition)) {
        attempt.error = ERROR_FILE_NOT_FOUND;
        return attempt;
    }
    attempt.opened = true;
    attempt.lock = shared::TakeMachinePartitionLock(disk, partition);
    if (attempt.lock == nullptr) attempt.error = ERROR_ACCESS_DENIED;
    return attempt;
}

void UnlockVolume(VolumeLock* lock) { shared::GiveMachinePartitionLock(lock); }

bool VolumeIsOffline(std::u16string_view) { return false; }

// Goes from the letter to its DOS device target, from there to the volume number, and from that to
// a line of system-volumes. The outputs are written only on success.
u32 VolumeDiskExtent(char16_t letter, u32* disk, u64* offset) {
    if (disk == nullptr || offset == nullptr) return ERROR_INVALID_PARAMETER;
    std::u16string target;
    u32 result = QueryDosDevice(letter, &target);
    if (result != ERROR_SUCCESS) return result;
    u32 number = 0;
    if (!VolumeNumberOfTarget(target, &number)) return ERROR_INVALID_FUNCTION;
    std::string path;
    if ((result = machine::Path("system-volumes", &path)) != ERROR_SUCCESS) return result;
    std::string text;
    result = posix::ReadWholeFile(path, &text, kVolumesLimit);
    // Without the file no volume is recorded, so the answer is the same as for a number that has
    // no line.
    if (result == ERROR_FILE_NOT_FOUND) return ERROR_INVALID_FUNCTION;
    if (result != ERROR_SUCCESS) return result;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        unsigned long long n = 0, onDisk = 0, at = 0;
        // A line is the volume number, the disk and the byte offset, as RecordSystemVolume writes
        // them: "3 0 1048576" puts volume 3 on disk 0 at 1 MiB. Lines that do not begin with three
        // numbers are passed over, and the first line with the number wins.
        if (!(fields >> n >> onDisk >> at)) continue;
        if (n != number) continue;
        *disk = static_cast<u32>(onDisk);
        *offset = at;
        return ERROR_SUCCESS;
    }
    return ERROR_INVALID_FUNCTION;
}

// A mount-manager letter goes as a DOS device of the machine does.
u32 DeleteVolumeMountPoint(char16_t letter) { return RemoveDosDevice(letter); }

u32 RecordSystemVolume(u32 number, u32 disk, u64 offset) {
    std::string path;
    u32 result = machine::Path("system-volumes", &path);
    if (result != ERROR_SUCCESS) return result;
    std::string text;
    result = posix::ReadWholeFile(path, &text, kVolumesLimit);
    // A missing file counts as empty text. Any other read error has to end here, because the file
    // is replaced whole below and its earlier lines would be lost.
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) return result;
    text += std::to_string(number) + " " + std::to_string(disk) + " " + std::to_string(offset) + "\n";
    return posix::ReplaceFileDurably(path, path + ".new", text, 0644);
}

}  // namespace platform
