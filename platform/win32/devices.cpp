// Windows implementation of device notifications: RegisterDeviceNotificationW to the
// service's status handle under the service control manager, whose device-event records
// are made ours on their way to the service (a drive's system handle becomes its
// DriveHandle, the system's registration ours). The registrations are also kept here, so
// that the machine's own events (platform/machinecontrol.h, in console mode) reach the
// services as device-event controls through the dispatcher.
#include "internal.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "platform/devices.h"

namespace platform {

struct DeviceNotification {
    std::u16string service;  // the recipient's name
    u32 type = 0;            // DBT_DEVTYP_DEVICEINTERFACE or DBT_DEVTYP_HANDLE
    GUID classGuid = {};
    DriveHandle drive = INVALID_DRIVE_HANDLE;
    u32 diskNumber = 0;
    ::HDEVNOTIFY native = nullptr;  // the system's registration (under the manager)
};

namespace {

struct Registrations {
    std::mutex lock;
    std::vector<DeviceNotification*> list;
};

Registrations& Instance() {
    static Registrations registrations;
    return registrations;
}

std::vector<u8> InterfaceRecord(const GUID& classGuid, std::u16string_view name) {
    size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(char16_t);
    std::vector<u8> bytes(size, 0);
    DEV_BROADCAST_DEVICEINTERFACE_W head = {};
    head.dbcc_size = static_cast<u32>(size);
    head.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    head.dbcc_classguid = classGuid;
    std::memcpy(bytes.data(), &head, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));
    std::memcpy(bytes.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name), name.data(),
                name.size() * sizeof(char16_t));
    return bytes;
}

struct Delivery {
    std::u16string service;
    std::vector<u8> data;
};

u32 BroadcastInterface(u32 eventType, const GUID& classGuid, std::u16string_view name) {
    std::vector<Delivery> deliveries;
    {
        Registrations& r = Instance();
        std::lock_guard<std::mutex> hold(r.lock);
        for (DeviceNotification* n : r.list)
            if (n->type == DBT_DEVTYP_DEVICEINTERFACE && n->classGuid == classGuid)
                deliveries.push_back({n->service, InterfaceRecord(classGuid, name)});
    }
    for (const Delivery& delivery : deliveries)
        (void)ControlService(delivery.service, SERVICE_CONTROL_DEVICEEVENT, eventType, delivery.data);
    return ERROR_SUCCESS;
}

// The system's registration for what the filter asks, to the manager's status handle.
::HDEVNOTIFY RegisterNative(::SERVICE_STATUS_HANDLE recipient, const DeviceNotification& made) {
    if (made.type == DBT_DEVTYP_DEVICEINTERFACE) {
        ::DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        std::memcpy(&filter.dbcc_classguid, &made.classGuid, sizeof(GUID));
        return ::RegisterDeviceNotificationW(recipient, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
    }
    ::DEV_BROADCAST_HANDLE filter = {};
    filter.dbch_size = sizeof filter;
    filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    filter.dbch_handle = win32::NativeDriveHandle(made.drive);
    return ::RegisterDeviceNotificationW(recipient, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
}

}  // namespace

namespace win32 {

std::vector<u8> TranslateDeviceEvent(const void* record) {
    ::DEV_BROADCAST_HDR head;
    std::memcpy(&head, record, sizeof head);
    if (head.dbch_size < sizeof head || head.dbch_size > 65536) return {};
    std::vector<u8> bytes(static_cast<const u8*>(record), static_cast<const u8*>(record) + head.dbch_size);
    if (head.dbch_devicetype != DBT_DEVTYP_HANDLE) return bytes;  // an interface record is laid out as ours
    if (head.dbch_size < offsetof(::DEV_BROADCAST_HANDLE, dbch_eventguid)) return {};
    ::DEV_BROADCAST_HANDLE native = {};
    std::memcpy(&native, record, std::min<size_t>(head.dbch_size, sizeof native));
    Registrations& r = Instance();
    std::lock_guard<std::mutex> hold(r.lock);
    for (DeviceNotification* n : r.list) {
        if (n->type != DBT_DEVTYP_HANDLE || n->native == nullptr || n->native != native.dbch_hdevnotify) continue;
        DEV_BROADCAST_HANDLE ours;
        std::memcpy(&ours, bytes.data(), std::min(bytes.size(), sizeof ours));
        ours.dbch_handle = n->drive;
        ours.dbch_hdevnotify = n;
        bytes.resize(std::max(bytes.size(), sizeof ours));
        std::memcpy(bytes.data(), &ours, offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid));
        return bytes;
    }
    return {};  // a registration we no longer have
}

}  // namespace win32

static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_handle) == offsetof(::DEV_BROADCAST_HANDLE, dbch_handle));
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_hdevnotify) == offsetof(::DEV_BROADCAST_HANDLE, dbch_hdevnotify));
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid) == offsetof(::DEV_BROADCAST_HANDLE, dbch_eventguid));
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_data) == offsetof(::DEV_BROADCAST_HANDLE, dbch_data));
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) ==
              offsetof(::DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));

std::u16string DiskInterfaceName(u32 diskNumber) {
    std::u16string name = u"\\\\.\\PhysicalDrive";
    for (char c : std::to_string(diskNumber)) name += static_cast<char16_t>(c);
    return name;
}

HDEVNOTIFY RegisterDeviceNotification(SERVICE_STATUS_HANDLE recipient, const void* filter, u32 flags, u32* error) {
    u32 failure = ERROR_SUCCESS;
    auto* made = new DeviceNotification;
    DEV_BROADCAST_HDR head = {};
    if (filter != nullptr) std::memcpy(&head, filter, sizeof head);
    if (recipient == nullptr) {
        failure = ERROR_INVALID_HANDLE;
    } else if (filter == nullptr || flags != DEVICE_NOTIFY_SERVICE_HANDLE) {
        failure = ERROR_INVALID_PARAMETER;
    } else if (head.dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE &&
               head.dbch_size >= offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
        DEV_BROADCAST_DEVICEINTERFACE_W record;
        std::memcpy(&record, filter, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));
        made->type = DBT_DEVTYP_DEVICEINTERFACE;
        made->classGuid = record.dbcc_classguid;
    } else if (head.dbch_devicetype == DBT_DEVTYP_HANDLE &&
               head.dbch_size >= offsetof(DEV_BROADCAST_HANDLE, dbch_hdevnotify)) {
        DEV_BROADCAST_HANDLE record;
        std::memcpy(&record, filter, offsetof(DEV_BROADCAST_HANDLE, dbch_hdevnotify));
        made->type = DBT_DEVTYP_HANDLE;
        made->drive = record.dbch_handle;
        if (made->drive == INVALID_DRIVE_HANDLE) failure = ERROR_INVALID_HANDLE;
        else failure = GetDriveNumber(made->drive, &made->diskNumber);
    } else {
        failure = ERROR_INVALID_PARAMETER;
    }
    ::SERVICE_STATUS_HANDLE native = failure == ERROR_SUCCESS ? win32::NativeStatusHandle(recipient) : nullptr;
    if (native != nullptr) {
        made->native = RegisterNative(native, *made);
        if (made->native == nullptr) failure = ::GetLastError();
    }
    if (error != nullptr) *error = failure;
    if (failure != ERROR_SUCCESS) {
        delete made;
        return nullptr;
    }
    made->service = ServiceNameOf(recipient);
    Registrations& r = Instance();
    std::lock_guard<std::mutex> hold(r.lock);
    r.list.push_back(made);
    return made;
}

bool UnregisterDeviceNotification(HDEVNOTIFY notification) {
    Registrations& r = Instance();
    std::lock_guard<std::mutex> hold(r.lock);
    for (auto it = r.list.begin(); it != r.list.end(); ++it) {
        if (*it != notification) continue;
        if (notification->native != nullptr) ::UnregisterDeviceNotification(notification->native);
        delete notification;
        r.list.erase(it);
        return true;
    }
    return false;
}

bool DriveHasRegistration(u32 diskNumber) {
    Registrations& r = Instance();
    std::lock_guard<std::mutex> hold(r.lock);
    for (DeviceNotification* n : r.list)
        if (n->type == DBT_DEVTYP_HANDLE && n->diskNumber == diskNumber) return true;
    return false;
}

u32 BroadcastDiskArrival(u32 diskNumber) {
    std::u16string name = DiskInterfaceName(diskNumber);
    // The disk of a USB stick shows itself first as a USB device.
    std::u16string usb = u"\\\\?\\USB#MACHINE_DISK#" + name.substr(4);
    (void)BroadcastInterface(DBT_DEVICEARRIVAL, GUID_DEVINTERFACE_USB_DEVICE, usb);
    return BroadcastInterface(DBT_DEVICEARRIVAL, GUID_DEVINTERFACE_DISK, name);
}

u32 BroadcastDiskRemoval(u32 diskNumber) {
    return BroadcastInterface(DBT_DEVICEREMOVECOMPLETE, GUID_DEVINTERFACE_DISK, DiskInterfaceName(diskNumber));
}

u32 BroadcastDriveEvent(u32 diskNumber, u32 eventType, const GUID* eventGuid) {
    // Each record is sent only while its registration stands: a handle that an earlier
    // event made the service close is never named again.
    std::vector<HDEVNOTIFY> targets;
    {
        Registrations& r = Instance();
        std::lock_guard<std::mutex> hold(r.lock);
        for (DeviceNotification* n : r.list)
            if (n->type == DBT_DEVTYP_HANDLE && n->diskNumber == diskNumber) targets.push_back(n);
    }
    if (targets.empty()) return ERROR_FILE_NOT_FOUND;
    for (HDEVNOTIFY target : targets) {
        Delivery delivery;
        {
            Registrations& r = Instance();
            std::lock_guard<std::mutex> hold(r.lock);
            bool standing = false;
            for (DeviceNotification* n : r.list) standing = standing || n == target;
            if (!standing) continue;
            DEV_BROADCAST_HANDLE record = {};
            record.dbch_size = sizeof record;
            record.dbch_devicetype = DBT_DEVTYP_HANDLE;
            record.dbch_handle = target->drive;
            record.dbch_hdevnotify = target;
            if (eventGuid != nullptr) record.dbch_eventguid = *eventGuid;
            record.dbch_nameoffset = -1;
            delivery.service = target->service;
            delivery.data.resize(sizeof record);
            std::memcpy(delivery.data.data(), &record, sizeof record);
        }
        (void)ControlService(delivery.service, SERVICE_CONTROL_DEVICEEVENT, eventType, delivery.data);
    }
    return ERROR_SUCCESS;
}

}  // namespace platform
