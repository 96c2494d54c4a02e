// Windows part of device notifications: RegisterDeviceNotificationW to the service's
// status handle under the service control manager, whose device-event records are made
// ours on their way to the service (a drive's system handle becomes its DriveHandle, the
// system's registration ours). The registrations themselves (shared/devices.cpp) are
// kept in both modes, so that the machine's own events (platform/machinecontrol.h, in
// console mode) reach the services as device-event controls through the dispatcher.
#include "internal.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "shared/devices.h"

namespace platform {

namespace {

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
    shared::DeviceRegistrations& r = shared::DeviceRegistrationsOfProcess();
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

namespace shared {

u32 RegisterSystemDeviceNotification(SERVICE_STATUS_HANDLE recipient, DeviceNotification* made) {
    ::SERVICE_STATUS_HANDLE native = win32::NativeStatusHandle(recipient);
    if (native == nullptr) return ERROR_SUCCESS;  // console mode: the machine's events only
    made->native = RegisterNative(native, *made);
    return made->native == nullptr ? u32(::GetLastError()) : u32(ERROR_SUCCESS);
}

void UnregisterSystemDeviceNotification(DeviceNotification* notification) {
    if (notification->native != nullptr) ::UnregisterDeviceNotification(notification->native);
}

// A test machine's disks are its disk list's image files, never the system's.
bool DisksAreTheMachines() { return !win32::NamedMachineRoot().empty(); }

u32 SystemDeviceNumberOfPath(std::u16string_view path, u32* number, bool* opened) {
    *opened = false;
    if (path.empty() || win32::HoldsNul(path)) return ERROR_INVALID_NAME;
    std::wstring wide = win32::WideString(path);
    // No access rights: enough to ask the device its number, and it works on a disk that
    // another program holds open for writing.
    HANDLE device = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
    if (device == INVALID_HANDLE_VALUE) return ::GetLastError();
    *opened = true;
    STORAGE_DEVICE_NUMBER answer = {};
    DWORD returned = 0;
    BOOL ok = ::DeviceIoControl(device, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &answer, sizeof answer,
                                &returned, nullptr);
    u32 error = ok ? ERROR_SUCCESS : u32(::GetLastError());
    ::CloseHandle(device);
    if (!ok) return error;
    // A disk interface is a disk's; anything else (a volume, a CD-ROM, a file) is not
    // attached as a disk.
    if (returned < sizeof answer || answer.DeviceType != FILE_DEVICE_DISK) return ERROR_INVALID_FUNCTION;
    *number = answer.DeviceNumber;
    return ERROR_SUCCESS;
}

}  // namespace shared

}  // namespace platform
