// The direct driver in place of the Dokan library (see direct_dokan.h).
#include "direct_dokan.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

namespace win32test {

namespace {

// Lives on DokanMain's stack while gMounts holds only its address, so the entry must leave the
// list before DokanMain returns.
struct Mount {
    PDOKAN_OPTIONS options = nullptr;
    DOKAN_OPERATIONS operations = {};
    std::u16string point;
    bool removing = false;
};

// Guards gMounts and each listed mount's removing flag.
std::mutex gLock;
// Signals both a new mount and a removal. The waiters test different conditions, hence notify_all.
std::condition_variable gChanged;
std::list<Mount*> gMounts;

// Folds only ASCII letters: 'm' (109) less 32 is 'M' (77), so "m:" equals "M:". A trailing
// backslash counts, since the lengths must match.
bool SamePoint(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i] >= u'a' && a[i] <= u'z' ? static_cast<char16_t>(a[i] - 32) : a[i];
        char16_t y = b[i] >= u'a' && b[i] <= u'z' ? static_cast<char16_t>(b[i] - 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool WithMountedVolume(const std::u16string& mountPoint, unsigned timeoutMs,
                       const std::function<void(dokan::CDirectDriver&, const std::u16string& point)>& work) {
    Mount* found = nullptr;
    {
        std::unique_lock<std::mutex> hold(gLock);
        gChanged.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
            // The loop does not stop at a match, so with an empty mountPoint the mount added last
            // wins.
            for (Mount* mount : gMounts)
                if (!mount->removing && (mountPoint.empty() || SamePoint(mount->point, mountPoint))) found = mount;
            return found != nullptr;
        });
        if (found == nullptr) return false;
    }
    // The mount stays until its point is removed, which the test does only after this.
    dokan::CDirectDriver driver(*found->options, found->operations);
    // Runs without gLock, so work may itself call MountedVolumes, which would deadlock on the
    // non-recursive mutex.
    work(driver, found->point);
    return true;
}

// A mount marked as removing still counts until DokanMain has taken it off the list.
int MountedVolumes() {
    std::lock_guard<std::mutex> hold(gLock);
    return static_cast<int>(gMounts.size());
}

}  // namespace win32test

using win32test::Mount;

int DokanMain(PDOKAN_OPTIONS DokanOptions, PDOKAN_OPERATIONS DokanOperations) {
    if (DokanOptions == nullptr || DokanOperations == nullptr || DokanOptions->MountPoint == nullptr)
        return DOKAN_ERROR;
    Mount mount;
    mount.options = DokanOptions;
    mount.operations = *DokanOperations;
    mount.point = DokanOptions->MountPoint;
    dokan::CDirectDriver driver(*DokanOptions, *DokanOperations);
    {
        std::lock_guard<std::mutex> hold(win32test::gLock);
        for (Mount* other : win32test::gMounts)
            if (win32test::SamePoint(other->point, mount.point)) return DOKAN_MOUNT_POINT_ERROR;
    }
    (void)driver.Mounted();
    {
        std::unique_lock<std::mutex> hold(win32test::gLock);
        win32test::gMounts.push_back(&mount);
        win32test::gChanged.notify_all();
        // Waiting releases gLock, which lets DokanRemoveMountPoint set the flag; the predicate
        // ignores wakes meant for other mounts.
        win32test::gChanged.wait(hold, [&] { return mount.removing; });
    }
    (void)driver.Unmounted();
    std::lock_guard<std::mutex> hold(win32test::gLock);
    // Comes after Unmounted, so a count of 0 from MountedVolumes means that call has returned for
    // every mount that was listed.
    win32test::gMounts.remove(&mount);
    win32test::gChanged.notify_all();
    return DOKAN_SUCCESS;
}

// This stand-in asks nothing beyond Windows' requests.
BOOL DokanSetLinuxOperations(PDOKAN_OPTIONS, const DOKAN_LINUX_OPERATIONS*) { return FALSE; }

// Only marks the mount and wakes its DokanMain, returning before the unmount is done. A second
// call during the removal finds the flag set and gets FALSE.
BOOL DokanRemoveMountPoint(LPCWSTR MountPoint) {
    if (MountPoint == nullptr) return FALSE;
    std::u16string point = MountPoint;
    std::lock_guard<std::mutex> hold(win32test::gLock);
    for (Mount* mount : win32test::gMounts) {
        if (!win32test::SamePoint(mount->point, point) || mount->removing) continue;
        mount->removing = true;
        win32test::gChanged.notify_all();
        return TRUE;
    }
    return FALSE;
}
