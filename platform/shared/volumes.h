// The volumes facility between its shared part (shared/volumes.cpp: the partition paths
// and the machine's in-process partition locks) and its platform's part (posix/ or
// win32/volumes.cpp).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/volumes.h"

namespace platform {

// A held lock: the machine's own (a partition of the stand-in or of a Windows test
// machine), or a handle of the system's volume.
struct VolumeLock {
    bool machine = false;
    u32 disk = 0;
    u32 partition = 0;
    std::intptr_t handle = -1;  // the system's HANDLE (Windows)
};

namespace shared {

// N and M of "\\?\HarddiskNPartitionM" (letters in any case, N 0 to 255, M 1 to 65535).
bool ParsePartitionVolumePath(std::u16string_view path, u32* disk, u32* partition);
// The machine's lock of partition M of disk N: null while another holder has it.
VolumeLock* TakeMachinePartitionLock(u32 disk, u32 partition);
// Gives a machine lock back and frees it.
void GiveMachinePartitionLock(VolumeLock* lock);

}  // namespace shared
}  // namespace platform
