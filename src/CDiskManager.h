// The disk manager: the service's settings, the default owner and mode of files on ext
// volumes, and the registration of each drive for removal and media events. (The model of
// the machine's disks that it builds and clears joins it with the tree of groups.)
//
// One recursive lock guards the maps and lists. Every operation that changes the tree
// holds it for its whole run, including the mounts and unmounts it starts; the same
// thread may take it again (a mount started under it reads the default owner and mode).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "TextHelpers.h"
#include "platform/physicaldrives.h"
#include "platform/registry.h"
#include "tarn/types.h"

// The registry layout of the system (all below HKEY_LOCAL_MACHINE).
constexpr char16_t kUpdateKeyPath[] = u"SOFTWARE\\Velmora Software\\Ledra for Windows\\Update";
constexpr char16_t kServiceKeyPath[] = u"SOFTWARE\\Velmora Software\\Ledra for Windows\\service";
constexpr char16_t kOwnerModeKey[] = u"ugm";
constexpr u32 kDefaultUid = 65534;
constexpr u32 kDefaultGid = 65534;
constexpr u32 kDefaultMode = 0x1B6;  // 0666
constexpr u32 kKeepValue = 0xFFFFFFFF;  // setOwnerMode: leave this value as it is

// The default owner and mode of files created on ext volumes.
struct OwnerMode {
    u32 uid = kDefaultUid;
    u32 gid = kDefaultGid;
    u32 mode = kDefaultMode;
};

// A physical drive that opened but gave no geometry (a card reader without medium): its
// handle stays open for the drive's media notifications.
struct DriveWithoutGeometry {
    u32 diskNumber = 0;
    platform::DriveHandle drive = platform::INVALID_DRIVE_HANDLE;
};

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

class CDiskManager {
public:
    // The process's disk manager, created on first use (the start-up worker creates it
    // first). release() destroys it (tests start each case with a fresh one).
    static CDiskManager* instance();
    static void release();

    CDiskManager();
    ~CDiskManager();
    CDiskManager(const CDiskManager&) = delete;
    CDiskManager& operator=(const CDiskManager&) = delete;

    // The lock of the tree (recursive).
    std::recursive_mutex& lock() { return m_Lock; }
    // The service key; null when it could not be opened (then every setting is absent and
    // nothing is stored).
    platform::HKEY serviceKey() const { return m_ServiceKey; }

    // Settings of the service key.
    bool isReadOnly();
    bool isAutoMount();
    OwnerMode getOwnerMode();
    void setOwnerMode(u32 uid, u32 gid, u32 mode);

    // Drive registrations: each drive's handle registered for its removal and media
    // events; handles that are not kept are closed.
    void registerDrives(std::vector<DriveWithoutGeometry>* drives);
    bool findDeviceByHandle(platform::DriveHandle device, u32* diskNumber);
    bool isDriveRegistered(u32 diskNumber);

    // The receiver of drive notifications (the service; null: none).
    void setDriveNotifications(IDriveNotifications* receiver);

private:
    struct DriveRegistration {
        void* notification = nullptr;
        platform::DriveHandle device = platform::INVALID_DRIVE_HANDLE;
    };

    void loadOwnerMode();
    // Registers one drive (its handle is closed when it is not kept).
    void registerDrive(u32 diskNumber, platform::DriveHandle device);

    std::recursive_mutex m_Lock;
    platform::HKEY m_ServiceKey = nullptr;
    std::map<u32, DriveRegistration> m_Drives;
    OwnerMode m_OwnerMode;
    IDriveNotifications* m_Notifications = nullptr;
};
