// ledra-img mount VOL FOLDER: serves the volume at FOLDER through the service's own mount
// thread and callbacks on FUSE, in the foreground until the volume is unmounted
// (fusermount3 -u FOLDER, umount FOLDER, or SIGINT/SIGTERM to this process). Read-only
// unless -w is given. Prints "mounted FOLDER" once the volume is visible.
//
// Linux only: POSIX signals and realpath.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "TextHelpers.h"
#include "host/drive.h"
#include "ledra-img/command.h"
#include "ledra-img/volume.h"
#include "mounter/tarn_thread.h"

namespace ledraimg {
namespace {

const char* kResultNames[] = {"OK", "failed", "already mounted", "bad drive letter",
                              "no FUSE", "FUSE refused to start", "mount failed", "bad mount point"};

int MountFailed(u32 code) {
    const char* name = code < sizeof kResultNames / sizeof kResultNames[0] ? kResultNames[code]
                       : code == 22                                         ? "no device"
                       : code == 24                                         ? "unsupported features"
                                                                            : "failed";
    std::fprintf(stderr, "ledra-img: mount: %s (%u)\n", name, code);
    return 1;
}

}  // namespace

int MountCommand(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: ledra-img [-w] mount VOL FOLDER\n");
        return 2;
    }
    VolumeName name;
    std::string error;
    if (!ParseVolumeName(args[0], &name, &error)) {
        std::fprintf(stderr, "ledra-img: %s\n", error.c_str());
        return 2;
    }
    char folder[PATH_MAX];
    if (::realpath(args[1].c_str(), folder) == nullptr) {
        std::fprintf(stderr, "ledra-img: %s: no such folder\n", args[1].c_str());
        return 2;
    }
    std::u16string mountPoint;
    if (!utf8ToUtf16(folder, static_cast<u32>(std::string(folder).size()), &mountPoint, nullptr)) {
        std::fprintf(stderr, "ledra-img: %s: not UTF-8\n", folder);
        return 2;
    }

    host::CHost host;
    host.log.SetMask(0);
    COpenVolume volume;
    u32 status = TARN_OK;
    if (!volume.Open(options, name, host, &error, &status)) return Fail(error, status);

    // SIGINT and SIGTERM are taken by one waiting thread; every other thread (the FUSE
    // workers among them) inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The mount releases the device it is given; the opened volume keeps its own, so the
    // mount gets a forwarding drive whose release does nothing.
    host::CHostDrive lent(volume.Block(), 0);
    auto mounted = std::make_shared<CMountedEvent>();
    MountContext* context = nullptr;
    u32 flags = 0;
    u32 code = initFileSystem(mountPoint, mounted, OwnerMode{static_cast<u32>(::getuid()),
                                                             static_cast<u32>(::getgid()), 0644},
                              &lent, &context, &flags);
    if (code != 0) return MountFailed(code);

    u32 exitCode = 0;
    std::thread mountThread([&] { exitCode = tarn_thread(context); });
    bool served = mounted->wait();
    if (served) {
        std::printf("mounted %s\n", folder);
        std::fflush(stdout);
    }
    // SIGUSR1 is this process's own word that the mount thread has ended.
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        if (signal != SIGUSR1) (void)DokanRemoveMountPoint(mountPoint.c_str());
    });
    mountThread.join();
    pthread_kill(stopper.native_handle(), SIGUSR1);
    stopper.join();
    if (exitCode != 0) return MountFailed(exitCode);
    return 0;
}

const std::vector<Command>& PlatformCommands() {
    static const std::vector<Command> commands = {
        {"mount", "VOL FOLDER               serves the volume at FOLDER until unmounted", MountCommand},
    };
    return commands;
}

}  // namespace ledraimg
