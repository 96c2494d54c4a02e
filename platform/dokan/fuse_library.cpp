// The library calls of the FUSE driver that are not mounts: a FUSE mount holds nothing for
// the process beyond its own DokanMain, and the machine's service manager answers for the
// driver under the name "Dokan" when FUSE is usable. Kept apart from fuse.cpp, so that a
// program with a DokanMain of its own links these without the FUSE driver.
#include "platform/dokan.h"
#include "platform/dokancontrol.h"

void DokanShutdown() {}

std::u16string DokanDriverServiceName() { return u"Dokan"; }

std::u16string DokanControlDeviceName() { return platform::kDokanControlDeviceName; }
