// The disk manager: settings of the service key, the default owner and mode, drive
// registrations.
#include "CDiskManager.h"

#include <algorithm>

#include "CLogger.h"
#include "RegistryHelpers.h"

using namespace platform;

namespace {

CDiskManager* gDiskManager = nullptr;

void logError(const char* format, u32 error) { CLogger::instance()->log(0, 0, LOG_B_ERROR, format, error); }

}  // namespace

CDiskManager* CDiskManager::instance() {
    // Created by the start-up worker before any other thread asks for it.
    if (gDiskManager == nullptr) gDiskManager = new CDiskManager;
    return gDiskManager;
}

void CDiskManager::release() {
    delete gDiskManager;
    gDiskManager = nullptr;
}

CDiskManager::CDiskManager() {
    if (RegOpenKey(HKEY_LOCAL_MACHINE, kServiceKeyPath, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &m_ServiceKey) !=
        ERROR_SUCCESS)
        m_ServiceKey = nullptr;
    loadOwnerMode();
}

CDiskManager::~CDiskManager() {
    for (auto& [number, registration] : m_Drives) {
        if (m_Notifications != nullptr && registration.notification != nullptr)
            m_Notifications->unregisterDrive(registration.notification);
        ClosePhysicalDrive(registration.device);
    }
    if (m_ServiceKey != nullptr) RegCloseKey(m_ServiceKey);
}

void CDiskManager::loadOwnerMode() {
    m_OwnerMode = OwnerMode{};
    if (m_ServiceKey == nullptr) return;

    HKEY ugm = nullptr;
    if (RegOpenKey(m_ServiceKey, kOwnerModeKey, KEY_QUERY_VALUE, &ugm) == ERROR_SUCCESS) {
        RegCloseKey(ugm);
        u32 value = 0;
        if (regReadDword(m_ServiceKey, kOwnerModeKey, u"uid", &value) == REG_HELPER_OK) m_OwnerMode.uid = value;
        if (regReadDword(m_ServiceKey, kOwnerModeKey, u"gid", &value) == REG_HELPER_OK) m_OwnerMode.gid = value;
        if (regReadDword(m_ServiceKey, kOwnerModeKey, u"mode", &value) == REG_HELPER_OK) m_OwnerMode.mode = value;
        return;
    }

    u32 status = RegCreateKey(m_ServiceKey, kOwnerModeKey, KEY_ALL_ACCESS, &ugm, nullptr);
    if (status != ERROR_SUCCESS) {
        logError("#####ERROR( src\\mounter\\diskManager\\CDiskManager line 594 ): Can not create ugm key. Error is %d\n",
                 status);
        return;
    }
    struct Value {
        const char16_t* name;
        u32 value;
        const char* error;
    };
    const Value values[] = {
        {u"uid", m_OwnerMode.uid,
         "#####ERROR( src\\mounter\\diskManager\\CDiskManager line 577 ): Can not create uid value. Error is %d\n"},
        {u"gid", m_OwnerMode.gid,
         "#####ERROR( src\\mounter\\diskManager\\CDiskManager line 583 ): Can not create gid value. Error is %d\n"},
        {u"mode", m_OwnerMode.mode,
         "#####ERROR( src\\mounter\\diskManager\\CDiskManager line 589 ): Can not create mode value. Error is %d\n"},
    };
    for (const Value& value : values) {
        u8 bytes[4];
        TARN::StoreLe32(bytes, value.value);
        status = RegSetValue(ugm, value.name, REG_DWORD, bytes, sizeof bytes);
        if (status != ERROR_SUCCESS) logError(value.error, status);
    }
    RegCloseKey(ugm);
}

bool CDiskManager::isReadOnly() {
    u32 value = 0;
    return regReadDword(m_ServiceKey, u"", u"ReadOnly", &value) == REG_HELPER_OK && value != 0;
}

bool CDiskManager::isAutoMount() {
    u32 value = 0;
    return regReadDword(m_ServiceKey, u"", u"AutoMount", &value) == REG_HELPER_OK && value != 0;
}

OwnerMode CDiskManager::getOwnerMode() {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    return m_OwnerMode;
}

void CDiskManager::setOwnerMode(u32 uid, u32 gid, u32 mode) {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    // Only values that are already stored are written: a missing one stays missing.
    struct Value {
        const char16_t* name;
        u32 argument;
        u32* field;
        bool exists;
        const char* error;
    };
    Value values[] = {
        {u"uid", uid, &m_OwnerMode.uid, false,
         "#####ERROR( src\\mounter\\diskManager\\CDiskManager line 1165 ): Can not create uid value. Error is %d\n"},
        {u"gid", gid, &m_OwnerMode.gid, false,
         "#####ERROR( src\\mounter\\diskManager\\CDiskManager line 1178 ): Can not create gid value. Error is %d\n"},
        {u"mode", mode, &m_OwnerMode.mode, false,
         "#####ERROR( src\\mounter\\diskManager\\CDiskManager line 1191 ): Can not create mode value. Error is %d\n"},
    };
    for (Value& value : values)
        value.exists = m_ServiceKey != nullptr && regValueExists(m_ServiceKey, kOwnerModeKey, value.name);
    for (Value& value : values) {
        if (value.argument == kKeepValue) continue;
        *value.field = value.argument;
        if (!value.exists) continue;
        u32 status = regWriteDword(m_ServiceKey, kOwnerModeKey, value.name, value.argument);
        if (status != REG_HELPER_OK) logError(value.error, status);
    }
}

// ---- drive registrations --------------------------------------

void CDiskManager::setDriveNotifications(IDriveNotifications* receiver) {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    m_Notifications = receiver;
}

void CDiskManager::registerDrive(u32 diskNumber, DriveHandle device) {
    // A drive that is registered already, or that cannot be registered, gives its handle
    // back at once: only a registration keeps one open.
    void* notification = nullptr;
    if (m_Drives.count(diskNumber) != 0 || m_Notifications == nullptr ||
        !m_Notifications->registerDrive(diskNumber, device, &notification)) {
        ClosePhysicalDrive(device);
        return;
    }
    m_Drives[diskNumber] = DriveRegistration{notification, device};
}

void CDiskManager::registerDrives(std::vector<DriveWithoutGeometry>* drives) {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    for (const DriveWithoutGeometry& drive : *drives) registerDrive(drive.diskNumber, drive.drive);
    drives->clear();
}

bool CDiskManager::isDriveRegistered(u32 diskNumber) {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    return m_Drives.count(diskNumber) != 0;
}

bool CDiskManager::findDeviceByHandle(DriveHandle device, u32* diskNumber) {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    for (const auto& [number, registration] : m_Drives) {
        if (registration.device == device) {
            *diskNumber = number;
            return true;
        }
    }
    return false;
}
