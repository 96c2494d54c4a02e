// Device notifications, alike on every platform: the registrations of this process, and
// the machine's events sent to them as device-event controls through the dispatcher. The
// system's own registrations are the platform's (posix/ or win32/devices.cpp).
#include "shared/devices.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace platform {

namespace {

using Registrations = shared::DeviceRegistrations;

Registrations& Instance() { return shared::DeviceRegistrationsOfProcess(); }

// A device-interface record with its terminated name, as bytes.
std::vector<u8> InterfaceRecord(const GUID& classGuid, std::u16string_view name) {
    // The size covers the fixed head, the name and one more unit for the terminator: a name of 10
    // units adds 22 bytes. The buffer starts as zeros, so the terminator is there without being
    // written.
    size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(char16_t);
    std::vector<u8> bytes(size, 0);
    DEV_BROADCAST_DEVICEINTERFACE_W head = {};
    head.dbcc_size = static_cast<u32>(size);
    head.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    head.dbcc_classguid = classGuid;
    // Copies the head only up to dbcc_name. The whole struct also counts its own name field and
    // padding, which do not belong before the name.
    std::memcpy(bytes.data(), &head, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));
    std::memcpy(bytes.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name), name.data(),
                name.size() * sizeof(char16_t));
    return bytes;
}

// Holds copies of the service name and the record, so that an event can be sent after the
// registrations' lock is released.
struct Delivery {
    std::u16string service;
    std::vector<u8> data;
};

// The interface event to every service registered for the class.
u32 BroadcastInterface(u32 eventType, const GUID& classGuid, std::u16string_view name) {
    std::vector<Delivery> deliveries;
    {
        // The lock covers only the collecting. ControlService runs after it is released, so a
        // handler that registers or unregisters in answer to the event can take the lock itself. A
        // service with two registrations for the class gets the event twice.
        Registrations& r = Instance();
        std::lock_guard<std::mutex> hold(r.lock);
        for (DeviceNotification* n : r.list)
            if (n->type == DBT_DEVTYP_DEVICEINTERFACE && n->classGuid == classGuid)
                deliveries.push_back({n->service, InterfaceRecord(classGuid, name)});
    }
    for (const Delivery& delivery : deliveries)
        (void)ControlService(delivery.service, SERVICE_CONTROL_DEVICEEVENT, eventType, delivery.data);
    // Success does not mean that a service got the event: having no registration for the class and
    // a failed control both end here.
    return ERROR_SUCCESS;
}

}  // namespace

namespace shared {

DeviceRegistrations& DeviceRegistrationsOfProcess() {
    // Built at the first call and the same object for every caller, so its lock guards one list
    // for the whole process.
    static DeviceRegistrations registrations;
    return registrations;
}

}  // namespace shared

std::u16string DiskInterfaceName(u32 diskNumber) {
    std::string name = "\\\\?\\USBSTOR#Disk&Ven_Ledra&Prod_Machine_Disk&Rev_1.0#LEDRA-DISK-" +
                       std::to_string(diskNumber) + "&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    // Widening char by char is right only because the text is plain ASCII. GetDeviceNumberOfPath
    // builds the same name to find the disk again, so a name taken from an arrival event leads
    // back to its number.
    return std::u16string(name.begin(), name.end());
}

namespace {

bool SameTextIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    // Folds only A to Z; other characters must match exactly.
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace

// Takes either a physical drive path or a disk interface name. *opened becomes true only when a
// listed disk matches, and for the machine's own disks *number is written only then.
u32 GetDeviceNumberOfPath(std::u16string_view path, u32* number, bool* opened) {
    if (number == nullptr || opened == nullptr) return ERROR_INVALID_PARAMETER;
    *opened = false;
    if (!shared::DisksAreTheMachines()) return shared::SystemDeviceNumberOfPath(path, number, opened);
    std::vector<DiskListEntry> entries;
    u32 status = ReadDiskList(&entries);
    if (status != ERROR_SUCCESS) return status;
    u32 named = 0;
    // Decides how the loop compares: by number if the path parses as a physical drive, otherwise
    // by interface name. The value in named counts only in the first case.
    bool byNumber = ParsePhysicalDrivePath(path, &named);
    for (const DiskListEntry& entry : entries) {
        if (byNumber ? entry.number != named : !SameTextIgnoringCase(path, DiskInterfaceName(entry.number)))
            continue;
        *opened = true;
        *number = entry.number;
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

// Checks the filter, fills a new record from it, registers it with the system and only then lists
// it. The returned handle is the record itself, which the list owns until
// UnregisterDeviceNotification deletes it.
HDEVNOTIFY RegisterDeviceNotification(SERVICE_STATUS_HANDLE recipient, const void* filter, u32 flags, u32* error) {
    u32 failure = ERROR_SUCCESS;
    auto* made = new DeviceNotification;
    DEV_BROADCAST_HDR head = {};
    // The common header is read first, because its type and size decide how much more of the
    // filter may be read. Copying also spares the caller any alignment rule.
    if (filter != nullptr) std::memcpy(&head, filter, sizeof head);
    if (recipient == nullptr) {
        failure = ERROR_INVALID_HANDLE;
    } else if (filter == nullptr || flags != DEVICE_NOTIFY_SERVICE_HANDLE) {
        failure = ERROR_INVALID_PARAMETER;
    } else if (head.dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE &&
               head.dbch_size >= offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
        DEV_BROADCAST_DEVICEINTERFACE_W record;
        // Only the part before dbcc_name is filled, which is as much as the size check vouches
        // for; the rest of the record must not be read.
        std::memcpy(&record, filter, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));
        made->type = DBT_DEVTYP_DEVICEINTERFACE;
        made->classGuid = record.dbcc_classguid;
    } else if (head.dbch_devicetype == DBT_DEVTYP_HANDLE && head.dbch_size >= offsetof(DEV_BROADCAST_HANDLE, dbch_hdevnotify)) {
        DEV_BROADCAST_HANDLE record;
        std::memcpy(&record, filter, offsetof(DEV_BROADCAST_HANDLE, dbch_hdevnotify));
        made->type = DBT_DEVTYP_HANDLE;
        made->drive = record.dbch_handle;
        // The disk number is looked up once, here, so that drive events and DriveHasRegistration
        // can match by number without asking the drive again.
        if (made->drive == INVALID_DRIVE_HANDLE) failure = ERROR_INVALID_HANDLE;
        else failure = GetDriveNumber(made->drive, &made->diskNumber);
    } else {
        failure = ERROR_INVALID_PARAMETER;
    }
    // This comes after all the checks, so a refused filter never reaches the system, and a record
    // the system refuses is deleted without having been listed.
    if (failure == ERROR_SUCCESS) failure = shared::RegisterSystemDeviceNotification(recipient, made);
    if (error != nullptr) *error = failure;
    if (failure != ERROR_SUCCESS) {
        delete made;
        return nullptr;
    }
    // The service is kept by name because ControlService finds its target by name.
    made->service = ServiceNameOf(recipient);
    Registrations& r = Instance();
    std::lock_guard<std::mutex> hold(r.lock);
    r.list.push_back(made);
    return made;
}

bool UnregisterDeviceNotification(HDEVNOTIFY notification) {
    Registrations& r = Instance();
    std::lock_guard<std::mutex> hold(r.lock);
    // The handle is only compared until it is found in the list, so null or a handle already
    // unregistered gives false and is not followed.
    for (auto it = r.list.begin(); it != r.list.end(); ++it) {
        if (*it != notification) continue;
        // Must come before the delete, since the system's part is handed the record itself.
        shared::UnregisterSystemDeviceNotification(notification);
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
    std::string device = "\\\\?\\USB#VID_1D6B&PID_0104#LEDRA-DISK-" + std::to_string(diskNumber) +
                         "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    std::u16string usb(device.begin(), device.end());
    (void)BroadcastInterface(DBT_DEVICEARRIVAL, GUID_DEVINTERFACE_USB_DEVICE, usb);
    return BroadcastInterface(DBT_DEVICEARRIVAL, GUID_DEVINTERFACE_DISK, name);
}

u32 BroadcastDiskRemoval(u32 diskNumber) {
    return BroadcastInterface(DBT_DEVICEREMOVECOMPLETE, GUID_DEVINTERFACE_DISK, DiskInterfaceName(diskNumber));
}

// Sends a drive event to the handle registrations of one disk, with eventGuid in the record if it
// is given. Unlike the interface broadcasts, it returns ERROR_FILE_NOT_FOUND when no registration
// matches.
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
            // Compares addresses only: the target may have been deleted since it was collected, so
            // it is not read until it is found in the list.
            for (DeviceNotification* n : r.list) standing = standing || n == target;
            if (!standing) continue;
            DEV_BROADCAST_HANDLE record = {};
            record.dbch_size = sizeof record;
            record.dbch_devicetype = DBT_DEVTYP_HANDLE;
            record.dbch_handle = target->drive;
            record.dbch_hdevnotify = target;
            if (eventGuid != nullptr) record.dbch_eventguid = *eventGuid;
            // An offset of -1 says that the record carries no name.
            record.dbch_nameoffset = -1;
            // The name is copied while the lock is held, because the target can be deleted as soon
            // as the lock is released for ControlService.
            delivery.service = target->service;
            delivery.data.resize(sizeof record);
            std::memcpy(delivery.data.data(), &record, sizeof record);
        }
        (void)ControlService(delivery.service, SERVICE_CONTROL_DEVICEEVENT, eventType, delivery.data);
    }
    return ERROR_SUCCESS;
}

}  // namespace platform
