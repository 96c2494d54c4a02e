// The disk manager: the tree of groups, volumes and disks (CDiskTree) plus what the
// machine does to it: building it over every drive and clearing it, disks that arrive and
// leave (by device path, handle or number), the removal of groups with nothing mountable
// and of stale drive letters, the registration of each drive for removal events, mounting
// and unmounting everything, and the default owner and mode of files on ext volumes.
//
// One recursive lock (the tree's) guards the maps and lists. Every operation that changes
// the tree holds it for its whole run, including the mounts and unmounts it starts; the
// same thread may take it again (a mount started under it reads the default owner and
// mode).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mounter/fdisk_code/fdisk_code.h"
#include "mounter/items/CDiskTree.h"
#include "mounter/items/CMountThread.h"
#include "platform/physicaldrives.h"

class CVolume;

constexpr char16_t kOwnerModeKey[] = u"ugm";
constexpr u32 kKeepValue = 0xFFFFFFFF;  // setOwnerMode: leave this value as it is

// Unmount-all time-out of the power events.
constexpr u32 kPowerUnmountTimeout = 20000;

// Who receives the drives' removal and media events: the service registers each drive's
// handle with it (a device-handle notification). Without one nothing is registered.
class IDriveNotifications {
public:
    // Registers the drive's handle; *notification receives the registration. False when
    // the registration failed.
    virtual bool registerDrive(u32 diskNumber, platform::DriveHandle device, void** notification) = 0;
    virtual void unregisterDrive(void* notification) = 0;

protected:
    ~IDriveNotifications() = default;
};

class CDiskManager : public CDiskTree {
public:
    // The process's disk manager, created on first use (the start-up worker creates it
    // first). release() destroys it (tests start each case with a fresh one).
    static CDiskManager* instance();
    static void release();

    // Opens the service key and reads the default owner and mode ("ugm", created with the
    // defaults when missing).
    CDiskManager();
    ~CDiskManager() override;

    DefaultOwnerMode getOwnerMode() override;
    void setOwnerMode(u32 uid, u32 gid, u32 mode);

    // Building and clearing the tree.
    void createTree();
    void clearTree();
    // A disk that arrived: by its device path, an open handle, or its number.
    void attachDevice(std::u16string_view devicePath);
    void attachDevice(platform::DriveHandle device);
    void attachDevice(u32 diskNumber);
    // A disk that leaves: its groups go; the other disks of those groups wait in the
    // pending list for the next attach. With close, the registration goes as well.
    void detachDevice(platform::DriveHandle device, bool close);

    // The tree's own operations, traced.
    bool attachGroup(CGroup* group) override;
    void detachGroup(const platform::GUID& id) override;
    void eraseDisk(const platform::GUID& id) override;
    // A new disk is also registered for its drive's events.
    bool attachDisk(CDisk* disk) override;

    // Mounting and unmounting everything.
    u32 mount();
    void automountAll();
    u32 unmount(u32 timeoutMs);
    // Makes every mounted volume's written data and metadata durable, without unmounting
    // (before the machine sleeps: Windows gives a suspend only about two seconds, and an
    // unmount may take longer). The number of volumes whose flush failed.
    u32 flushMounted();
    u32 unmountAllAndWait(u32 timeoutMs);
    // The mount threads the last unmount-all could not wait for (the next call waits for
    // them again).
    size_t pendingUnmounts();

    // Upkeep of the tree.
    void thinOutGroups();
    void thinOutMountPoints();
    // Frees the letters whose Dokan device ("\Device\Volume{...}") is gone: a volume's
    // letter that no longer answers (the process that served it ended without its stop).
    void thinOutGoneDevices();
    void registerDrives(std::vector<DriveWithoutGeometry>* drives);
    void rescanDisks(std::vector<DriveWithoutGeometry>* drives);
    void collectDiskNumbers(CVolume* volume);
    std::vector<u32> pendingDiskNumbers();
    bool findDeviceByHandle(platform::DriveHandle device, u32* diskNumber);
    std::vector<CGroup*> findGroupsOfDisk(u32 diskNumber);
    bool isDriveRegistered(u32 diskNumber);
    // The receiver of drive notifications (the service; null: none).
    void setDriveNotifications(IDriveNotifications* receiver);

    // The disk number that the list reply and the stale-letter thin-out give a group: of
    // the first disk of its first volume in partition order; false for none.
    static bool groupDiskNumber(CGroup* group, u32* diskNumber);

private:
    struct DriveRegistration {
        void* notification = nullptr;
        platform::DriveHandle device = platform::INVALID_DRIVE_HANDLE;
    };

    void loadOwnerMode();
    // Reads the pending disks into the tree, thins out and registers.
    void attachPending(bool thinOutLetters);
    // Keeps a drive's handle under a registration, or closes it.
    void registerDrive(u32 diskNumber, platform::DriveHandle device);
    void addPending(u32 diskNumber);
    void removePending(u32 diskNumber);

    DefaultOwnerMode m_OwnerMode;
    std::map<u32, DriveRegistration> m_Registrations;
    IDriveNotifications* m_Notifications = nullptr;
    std::vector<u32> m_PendingDisks;
    std::vector<MountThreadHandle> m_UnmountThreads;
};
