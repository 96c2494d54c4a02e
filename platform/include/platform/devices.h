// Device notifications of the stand-in machine, shaped like the Win32 calls and records the
// service uses (RegisterDeviceNotification, UnregisterDeviceNotification, the
// DEV_BROADCAST_* records and the DBT_* event types of a SERVICE_CONTROL_DEVICEEVENT).
//
// A service registers its status handle for the arrivals and removals of a device
// interface class, or for the events of one open physical drive. The machine's events
// (platform/machinecontrol.h) reach a registered service as device-event controls through
// the dispatcher: a disk attached to the disk list is a USB device interface arrival and
// then a disk interface arrival named by its interface path as Windows names a USB
// stick's disk ("\\?\USBSTOR#Disk&Ven_...#...#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
// DiskInterfaceName), which says nothing of the disk's number: the number is asked of the
// opened path (GetDeviceNumberOfPath); a disk detached is a query
// remove on each of its drive registrations, then a remove complete on those still
// registered, then a disk interface remove complete; media arrival and removal are custom
// events on the drive's registrations. The event record goes with the control as bytes;
// a drive record carries the handle that was registered.
#pragma once

#include <string>
#include <string_view>

#include "platform/guid.h"
#include "platform/physicaldrives.h"
#include "platform/services.h"
#include "tarn/types.h"

namespace platform {

// Event types of a device-event control.
enum : u32 {
    DBT_DEVICEARRIVAL = 0x8000,
    DBT_DEVICEQUERYREMOVE = 0x8001,
    DBT_DEVICEQUERYREMOVEFAILED = 0x8002,
    DBT_DEVICEREMOVEPENDING = 0x8003,
    DBT_DEVICEREMOVECOMPLETE = 0x8004,
    DBT_CUSTOMEVENT = 0x8006,
};

// Device types of the records.
enum : u32 {
    DBT_DEVTYP_DEVICEINTERFACE = 5,
    DBT_DEVTYP_HANDLE = 6,
};

// Flags of RegisterDeviceNotification.
enum : u32 {
    DEVICE_NOTIFY_WINDOW_HANDLE = 0,
    DEVICE_NOTIFY_SERVICE_HANDLE = 1,
};

// {A5DCBF10-6530-11D2-901F-00C04FB951ED}
constexpr GUID GUID_DEVINTERFACE_USB_DEVICE = {0xA5DCBF10, 0x6530, 0x11D2,
                                               {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
// {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}
constexpr GUID GUID_DEVINTERFACE_DISK = {0x53F56307, 0xB6BF, 0x11D0,
                                         {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// {D07433C0-A98E-11D2-917A-00A0C9068FF3}
constexpr GUID GUID_IO_MEDIA_ARRIVAL = {0xD07433C0, 0xA98E, 0x11D2,
                                        {0x91, 0x7A, 0x00, 0xA0, 0xC9, 0x06, 0x8F, 0xF3}};
// {D07433C1-A98E-11D2-917A-00A0C9068FF3}
constexpr GUID GUID_IO_MEDIA_REMOVAL = {0xD07433C1, 0xA98E, 0x11D2,
                                        {0x91, 0x7A, 0x00, 0xA0, 0xC9, 0x06, 0x8F, 0xF3}};

struct DEV_BROADCAST_HDR {
    u32 dbch_size;
    u32 dbch_devicetype;
    u32 dbch_reserved;
};

// A device interface; the name (terminated) follows the class in the record.
struct DEV_BROADCAST_DEVICEINTERFACE_W {
    u32 dbcc_size;
    u32 dbcc_devicetype;
    u32 dbcc_reserved;
    GUID dbcc_classguid;
    char16_t dbcc_name[1];
};
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) == 28);

struct DeviceNotification;
using HDEVNOTIFY = DeviceNotification*;

// A drive's events: its handle, the registration, and for a custom event its GUID.
struct DEV_BROADCAST_HANDLE {
    u32 dbch_size;
    u32 dbch_devicetype;
    u32 dbch_reserved;
    DriveHandle dbch_handle;
    HDEVNOTIFY dbch_hdevnotify;
    GUID dbch_eventguid;
    i32 dbch_nameoffset;
    u8 dbch_data[1];
};

// Registers the service for the filter's events: a DEV_BROADCAST_DEVICEINTERFACE_W (its
// class) or a DEV_BROADCAST_HANDLE (its open drive). Null with *error set
// (ERROR_INVALID_PARAMETER for another filter or flags without
// DEVICE_NOTIFY_SERVICE_HANDLE, ERROR_INVALID_HANDLE for a null recipient or drive).
HDEVNOTIFY RegisterDeviceNotification(SERVICE_STATUS_HANDLE recipient, const void* filter, u32 flags,
                                      u32* error = nullptr);
// False for a registration that is not (or no longer) there.
bool UnregisterDeviceNotification(HDEVNOTIFY notification);

// The machine's side: each sends its events to the registered services and returns
// ERROR_SUCCESS (a service that is not running drops them). ERROR_FILE_NOT_FOUND from the
// drive events when no service has drive number registered.
[[nodiscard]] u32 BroadcastDiskArrival(u32 diskNumber);
[[nodiscard]] u32 BroadcastDiskRemoval(u32 diskNumber);
[[nodiscard]] u32 BroadcastDriveEvent(u32 diskNumber, u32 eventType, const GUID* eventGuid);
// Whether some service has drive number registered.
bool DriveHasRegistration(u32 diskNumber);

// The disk interface path the machine gives disk N:
// "\\?\USBSTOR#Disk&Ven_Ledra&Prod_Machine_Disk&Rev_1.0#LEDRA-DISK-N&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}".
std::u16string DiskInterfaceName(u32 diskNumber);

// The number of the disk a device path names (a disk interface path, or
// "\\.\PhysicalDriveN"), as Windows tells it: the path opened with no access rights
// (none are needed to ask), IOCTL_STORAGE_GET_DEVICE_NUMBER, the handle closed. *opened
// says whether the path opened; the result is the open's error when it did not, else the
// control's (ERROR_INVALID_FUNCTION for a device that is no disk). On the stand-in
// machine (and a Windows test machine) the paths are those of its disk list's disks: a
// disk's interface path or its "\\.\PhysicalDriveN", letters in any case; any other
// path does not open (ERROR_FILE_NOT_FOUND).
[[nodiscard]] u32 GetDeviceNumberOfPath(std::u16string_view path, u32* number, bool* opened);

}  // namespace platform
