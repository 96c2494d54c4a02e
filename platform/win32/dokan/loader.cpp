// Finding the Dokan library at run time and keeping it prepared: "dokan2.dll", then
// "dokan1.dll", then "dokan.dll", each only from the application's folder or the system
// folder; DokanInit before a 2.x library's first mount, DokanShutdown when the service has
// unmounted everything. Kept apart from the mounts (dokan.cpp), so that a program with a
// DokanMain of its own still links these.
#include "loader.h"

#include <mutex>

#include "../library.h"
#include "platform/dokan.h"
#include "platform/dokancontrol.h"

namespace platform::win32::dokan {

namespace {

using VersionCall = ULONG(DOKAN_CALLBACK*)();
using VoidCall = void(DOKAN_CALLBACK*)();

struct Candidate {
    const char16_t* file;
    Generation generation;
    ULONG lowest;   // versions lowest <= v < beyond
    ULONG beyond;
    const char16_t* driverService;
    const char16_t* controlDevice;
};

constexpr Candidate kCandidates[] = {
    {u"dokan2.dll", Generation::V2, 200, 300, u"Dokan2", kDokan2ControlDeviceName},
    {u"dokan1.dll", Generation::V1, 100, 200, u"Dokan1", kDokan1ControlDeviceName},
    {u"dokan.dll", Generation::Old, DOKAN_VERSION, 1000, u"Dokan", kDokanControlDeviceName},
};

bool Usable(const Candidate& candidate, Library& library) {
    void* module = LoadSystemLibrary(candidate.file);
    if (module == nullptr) return false;
    library = Library{};
    library.generation = candidate.generation;
    library.driverService = candidate.driverService;
    library.controlDevice = candidate.controlDevice;
    library.main = LibraryProcedure(module, "DokanMain");
    library.remove = LibraryProcedure(module, "DokanRemoveMountPoint");
    auto version = reinterpret_cast<VersionCall>(LibraryProcedure(module, "DokanVersion"));
    if (library.main == nullptr || library.remove == nullptr || version == nullptr) return false;
    if (candidate.generation == Generation::V2) {
        library.init = LibraryProcedure(module, "DokanInit");
        library.shutdown = LibraryProcedure(module, "DokanShutdown");
        if (library.init == nullptr || library.shutdown == nullptr) return false;
    }
    library.version = version();
    return library.version >= candidate.lowest && library.version < candidate.beyond;
}

std::mutex gLock;
bool gPrepared = false;  // under gLock: DokanInit was called and DokanShutdown not since
int gMounts = 0;         // under gLock: DokanMain calls of the library now running

}  // namespace

const Library* TheLibrary() {
    static std::once_flag once;
    static Library library;
    static bool found = false;
    std::call_once(once, [] {
        for (const Candidate& candidate : kCandidates) {
            if (Usable(candidate, library)) {
                found = true;
                return;
            }
        }
    });
    return found ? &library : nullptr;
}

void BeginMount(const Library& library) {
    std::lock_guard<std::mutex> hold(gLock);
    ++gMounts;
    if (gPrepared || library.init == nullptr) return;
    reinterpret_cast<VoidCall>(library.init)();
    gPrepared = true;
}

void EndMount() {
    std::lock_guard<std::mutex> hold(gLock);
    --gMounts;
}

}  // namespace platform::win32::dokan

namespace dokan_loader = platform::win32::dokan;

void DokanShutdown() {
    const dokan_loader::Library* library = dokan_loader::TheLibrary();
    std::lock_guard<std::mutex> hold(dokan_loader::gLock);
    // A mount that still runs keeps the library: its own DokanMain is not done.
    if (library == nullptr || !dokan_loader::gPrepared || dokan_loader::gMounts > 0) return;
    reinterpret_cast<dokan_loader::VoidCall>(library->shutdown)();
    dokan_loader::gPrepared = false;
}

std::u16string DokanDriverServiceName() {
    const dokan_loader::Library* library = dokan_loader::TheLibrary();
    return library != nullptr ? library->driverService : u"Dokan";
}

std::u16string DokanControlDeviceName() {
    const dokan_loader::Library* library = dokan_loader::TheLibrary();
    return library != nullptr ? library->controlDevice : platform::kDokanControlDeviceName;
}
