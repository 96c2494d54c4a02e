// DokanMain and DokanRemoveMountPoint of the Windows service test: the volume is served by
// the direct driver in this process instead of the Dokan library (there is no Dokan driver
// under wine). DokanMain calls Mounted, then waits until its mount point is removed, then
// calls Unmounted; meanwhile the test reaches the volume's callbacks through a direct
// driver of its own.
#pragma once

#include <functional>
#include <string>

#include "platform/dokan_direct.h"

namespace win32test {

// Runs work on the volume mounted at mountPoint ("" for any), waiting at most timeoutMs
// for it to be mounted; false when none came.
bool WithMountedVolume(const std::u16string& mountPoint, unsigned timeoutMs,
                       const std::function<void(dokan::CDirectDriver&, const std::u16string& point)>& work);

// How many volumes DokanMain serves now.
int MountedVolumes();

}  // namespace win32test
