// Volumes, alike on every platform: the partition volume paths and the machine's partition
// locks (one holder per partition of the machine, inside this process: the service is the
// only process that mounts the machine's partitions).
#include "shared/volumes.h"

#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "platform/physicaldrives.h"

namespace platform {

namespace {

std::mutex gMachineLocksGuard;
std::set<std::pair<u32, u32>> gMachineLocks;

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Whether text begins with word (ASCII letters in any case); the rest follows.
bool TakeWord(std::u16string_view* text, std::u16string_view word) {
    if (text->size() < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (Lower((*text)[i]) != Lower(word[i])) return false;
    text->remove_prefix(word.size());
    return true;
}

bool TakeNumber(std::u16string_view* text, u32 most, bool last, u32* number) {
    u32 value = 0;
    size_t digits = 0;
    while (digits < text->size() && (*text)[digits] >= u'0' && (*text)[digits] <= u'9') {
        value = value * 10 + static_cast<u32>((*text)[digits] - u'0');
        if (++digits > 5 || value > most) return false;
    }
    if (digits == 0 || (last && digits != text->size())) return false;
    text->remove_prefix(digits);
    *number = value;
    return true;
}

}  // namespace

std::u16string PartitionVolumePath(u32 disk, u32 partition) {
    std::string text = "\\\\?\\Harddisk" + std::to_string(disk) + "Partition" + std::to_string(partition);
    return std::u16string(text.begin(), text.end());
}

namespace shared {

bool ParsePartitionVolumePath(std::u16string_view path, u32* disk, u32* partition) {
    u32 n = 0;
    u32 m = 0;
    if (!TakeWord(&path, u"\\\\?\\Harddisk") || !TakeNumber(&path, kMaxPhysicalDrives - 1, false, &n) ||
        !TakeWord(&path, u"Partition") || !TakeNumber(&path, 0xFFFF, true, &m) || m == 0)
        return false;
    *disk = n;
    *partition = m;
    return true;
}

VolumeLock* TakeMachinePartitionLock(u32 disk, u32 partition) {
    std::lock_guard<std::mutex> guard(gMachineLocksGuard);
    auto* lock = new (std::nothrow) VolumeLock;
    if (lock == nullptr) return nullptr;
    if (!gMachineLocks.emplace(disk, partition).second) {
        delete lock;
        return nullptr;
    }
    lock->machine = true;
    lock->disk = disk;
    lock->partition = partition;
    return lock;
}

void GiveMachinePartitionLock(VolumeLock* lock) {
    if (lock == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(gMachineLocksGuard);
        gMachineLocks.erase({lock->disk, lock->partition});
    }
    delete lock;
}

}  // namespace shared
}  // namespace platform
