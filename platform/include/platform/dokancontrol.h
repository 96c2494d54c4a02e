// The Dokan driver's side of its mount-point manager, the service "DokanMounter": the
// record of the pipe "\\.\pipe\DokanMounter", and the driver's control device through
// which the manager waits for the driver's notices that a device went away and asks the
// driver to release a device. The driver of each generation names its control device after
// its major version: "\\.\Dokan_2" (2.x), "\\.\Dokan_1" (1.x), "\\.\Dokan" (the older
// driver); the manager opens the one of the library its process uses
// (DokanControlDeviceName of platform/dokan.h).
//
// Here the control device is a pipe of the machine ("\\.\pipe\Dokan.control") that the
// manager serves: a notice is one 176-byte message (the device's name, wide, from offset
// 40, at most 64 units; a u32 option at offset 168), sent by the driver and read by the
// manager's pending request 0x222028. Only root and the manager's own user reach it.
// Devices are those the Dokan library of this process registered; releasing one
// (request 0x222010) asks its owner to unmount it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/events.h"
#include "platform/pipes.h"
#include "tarn/types.h"

namespace platform {

constexpr char16_t kDokanMounterPipeName[] = u"\\\\.\\pipe\\DokanMounter";
constexpr char16_t kDokanControlDeviceName[] = u"\\\\.\\Dokan";
constexpr char16_t kDokan1ControlDeviceName[] = u"\\\\.\\Dokan_1";
constexpr char16_t kDokan2ControlDeviceName[] = u"\\\\.\\Dokan_2";
constexpr char16_t kDokanControlPipeName[] = u"\\\\.\\pipe\\Dokan.control";

enum : u32 {
    DOKAN_CONTROL_MOUNT = 1,
    DOKAN_CONTROL_UNMOUNT = 2,
    DOKAN_CONTROL_CHECK = 3,
    DOKAN_CONTROL_FIND = 4,
    DOKAN_CONTROL_LIST = 5,
};

enum : u32 {
    DOKAN_IOCTL_RELEASE_DEVICE = 0x222010,
    DOKAN_IOCTL_WAIT_UNMOUNT_NOTICE = 0x222028,
};

constexpr u32 kDokanMountPointUnits = 260;
constexpr u32 kDokanDeviceNameUnits = 64;

// The record of the manager's pipe; integers little-endian, names UTF-16 and terminated
// within their fields. The answer is the same record with Status (and names) filled in.
struct DOKAN_CONTROL {
    le32 Type;
    char16_t MountPoint[kDokanMountPointUnits];
    char16_t DeviceName[kDokanDeviceNameUnits];
    le32 Option;  // unmount: 1 = force without an entry; list: the index asked for
    le32 Status;  // 1 success, 0 failure
};
static_assert(sizeof(DOKAN_CONTROL) == 660);
static_assert(offsetof(DOKAN_CONTROL, MountPoint) == 4);
static_assert(offsetof(DOKAN_CONTROL, DeviceName) == 524);
static_assert(offsetof(DOKAN_CONTROL, Option) == 652);
static_assert(offsetof(DOKAN_CONTROL, Status) == 656);

constexpr u32 kDokanNoticeSize = 176;
constexpr u32 kDokanNoticeNameOffset = 40;
constexpr u32 kDokanNoticeOptionOffset = 168;

// Driver side: tells the manager that the device went away. ERROR_FILE_NOT_FOUND when no
// manager listens (the notice is lost, as a driver's notice is without a waiting request).
[[nodiscard]] u32 PostDokanUnmountNotice(std::u16string_view deviceName, u32 option);
// Library side: the devices of this process, by name ("\Volume{...}"), and how each is
// released. Registering a name again replaces its release.
void RegisterDokanDevice(std::u16string_view deviceName, std::function<void()> release);
void UnregisterDokanDevice(std::u16string_view deviceName);

// Manager side.
struct DokanControlDevice;
using DokanDeviceHandle = DokanControlDevice*;
constexpr DokanDeviceHandle INVALID_DOKAN_DEVICE = nullptr;

// Opens the control device of that name for the manager; ERROR_PIPE_BUSY while another
// manager holds it. Here the machine has one control pipe, whatever the name.
[[nodiscard]] u32 OpenDokanControlDevice(DokanDeviceHandle* device,
                                         std::u16string_view name = kDokanControlDeviceName);
// Cancels a pending request and closes the device.
void CloseDokanControlDevice(DokanDeviceHandle device);
// Starts request 0x222028: it completes, signalling event, when a notice arrives.
// ERROR_IO_PENDING when started; a request still pending is not started again.
[[nodiscard]] u32 StartDokanNoticeWait(DokanDeviceHandle device, EventHandle event);
// The result of the completed request: the notice's bytes (at most capacity of them) and
// its length. ERROR_IO_INCOMPLETE while it is pending.
[[nodiscard]] u32 GetDokanNotice(DokanDeviceHandle device, u8* notice, u32 capacity, u32* length);
// Request 0x222010 on the device "\\.\<name>": ERROR_FILE_NOT_FOUND when the path names
// no device of this process. opened (when given) tells which step failed: false when the
// device could not be opened, true when the request itself failed.
[[nodiscard]] u32 ReleaseDokanDevice(std::u16string_view devicePath, bool* opened = nullptr);

}  // namespace platform
