// The Dokan library this process uses, found once at run time: its generation (which of
// the library's record layouts it takes), its version and its calls. dokan.cpp translates
// between the interface of platform/dokan.h and the generation's layouts; this part only
// finds and prepares the library.
#pragma once

namespace platform::win32::dokan {

// The library generations, looked for in this order.
enum class Generation {
    V2,   // "dokan2.dll", versions 200 to 299: DokanInit before the first mount
    V1,   // "dokan1.dll", versions 100 to 199
    Old,  // "dokan.dll", versions 800 to 999: the interface's own records
};

struct Library {
    Generation generation = Generation::Old;
    unsigned long version = 0;  // DokanVersion(): 210 for 2.1.0
    // The library's calls, of the library's calling convention (cast by dokan.cpp).
    void* main = nullptr;    // DokanMain
    void* remove = nullptr;  // DokanRemoveMountPoint
    void* init = nullptr;    // DokanInit (V2 only)
    void* shutdown = nullptr;  // DokanShutdown (V2 only)
    const char16_t* driverService = nullptr;  // the driver's system service
    const char16_t* controlDevice = nullptr;  // the driver's control device ("\\.\Dokan_2")
};

// The first usable library of the application's folder or the system folder, looked for
// once: a file that is missing, lacks one of its generation's calls or answers a version
// outside its generation's range is passed over for the next. Null when none is usable.
const Library* TheLibrary();

// A DokanMain of the library begins and ends: the first begin prepares the library
// (DokanInit for V2), again after a DokanShutdown.
void BeginMount(const Library& library);
void EndMount();

}  // namespace platform::win32::dokan
