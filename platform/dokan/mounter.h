// The Dokan library's side of the mount-point manager "DokanMounter": a drive letter or a
// folder mount point of the machine is given to a Dokan device by the manager, and taken
// away by it when the device goes. Where no manager serves the machine (a tool that
// mounts on its own), the library keeps to the folders it prepares itself.
#pragma once

#include <string>
#include <string_view>

#include "platform/dokancontrol.h"

namespace dokan {

// A fresh device name, "\Volume{GUID}".
std::u16string NewDeviceName();

// The result of a mount-point request sent to the manager.
enum class MounterAnswer {
    Done,      // the manager did it
    Refused,   // the manager answered, but refused
    NoManager  // no manager serves this machine (or it is stopping)
};

// Asks the manager to give the device the mount point ("X:\" or "X:\a\b").
MounterAnswer GiveMountPoint(std::u16string_view mountPoint, std::u16string_view deviceName);

// The device went away (its file system is no longer mounted on the folder): the driver's
// notice, then the library's request to take the mount point away, answered only once the
// manager served what came before it. A mount point the manager cannot take away (it has
// stopped) is removed here, as long as it still names this very device.
void TakeMountPointAway(std::u16string_view mountPoint, std::u16string_view deviceName);

}  // namespace dokan
