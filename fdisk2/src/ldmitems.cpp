// The dynamic-disk items.
#include "ldmdatabase.h"
#include "ldmhooks.h"

namespace fdisk {
u32 LdmBuildGroupItems(CComputerItem*, CLdmDatabase*) { return TARN_OK; }
}  // namespace fdisk
