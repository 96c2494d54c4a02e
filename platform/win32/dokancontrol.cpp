// Windows implementation of the Dokan driver's control device as its mount-point manager
// uses it: the device of the library's generation ("\\.\Dokan_2", "\\.\Dokan_1" or
// "\\.\Dokan") opened overlapped, the overlapped request 0x222028 that completes
// with the driver's 176-byte unmount notice, and request 0x222010 on a device to release
// it. The devices and their notices are the driver's own on Windows: a process posts no
// notice and registers no device here.
#include "internal.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/dokancontrol.h"

namespace platform {

struct DokanControlDevice {
    HANDLE handle = INVALID_HANDLE_VALUE;
    OVERLAPPED request = {};
    bool pending = false;
    u8 notice[kDokanNoticeSize] = {};
};

u32 PostDokanUnmountNotice(std::u16string_view, u32) {
    // Only the driver sends its notices.
    return ERROR_NOT_SUPPORTED;
}

void RegisterDokanDevice(std::u16string_view, std::function<void()>) {}

void UnregisterDokanDevice(std::u16string_view) {}

u32 OpenDokanControlDevice(DokanDeviceHandle* device, std::u16string_view name) {
    if (device == nullptr) return ERROR_INVALID_PARAMETER;
    *device = INVALID_DOKAN_DEVICE;
    if (name.empty() || win32::HoldsNul(name)) return ERROR_FILE_NOT_FOUND;
    std::wstring path = win32::WideString(name);
    HANDLE handle = ::CreateFileW(path.c_str(),
                                  GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
    auto* made = new (std::nothrow) DokanControlDevice;
    if (made == nullptr) {
        ::CloseHandle(handle);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    made->handle = handle;
    *device = made;
    return ERROR_SUCCESS;
}

void CloseDokanControlDevice(DokanDeviceHandle device) {
    if (device == nullptr) return;
    if (device->pending) {
        ::CancelIoEx(device->handle, &device->request);
        DWORD ignored = 0;
        ::GetOverlappedResult(device->handle, &device->request, &ignored, TRUE);
    }
    ::CloseHandle(device->handle);
    delete device;
}

u32 StartDokanNoticeWait(DokanDeviceHandle device, EventHandle event) {
    if (device == nullptr) return ERROR_INVALID_HANDLE;
    if (event == nullptr) return ERROR_INVALID_PARAMETER;
    if (device->pending) return ERROR_IO_PENDING;
    device->request = OVERLAPPED{};
    // An event handle of the platform layer is the system's event.
    device->request.hEvent = reinterpret_cast<HANDLE>(event);
    std::memset(device->notice, 0, sizeof device->notice);
    DWORD returned = 0;
    if (::DeviceIoControl(device->handle, DOKAN_IOCTL_WAIT_UNMOUNT_NOTICE, nullptr, 0, device->notice,
                          sizeof device->notice, &returned, &device->request)) {
        device->pending = true;  // done at once: collected by GetDokanNotice
        return ERROR_IO_PENDING;
    }
    DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) device->pending = true;
    return error;
}

u32 GetDokanNotice(DokanDeviceHandle device, u8* notice, u32 capacity, u32* length) {
    if (length != nullptr) *length = 0;
    if (device == nullptr) return ERROR_INVALID_HANDLE;
    if (!device->pending) return ERROR_INVALID_FUNCTION;
    DWORD returned = 0;
    if (!::GetOverlappedResult(device->handle, &device->request, &returned, FALSE)) {
        DWORD error = ::GetLastError();
        if (error == ERROR_IO_INCOMPLETE) return ERROR_IO_INCOMPLETE;
        device->pending = false;
        return error;
    }
    device->pending = false;
    if (notice != nullptr) std::memcpy(notice, device->notice, std::min<u32>(returned, capacity));
    if (length != nullptr) *length = returned;
    return ERROR_SUCCESS;
}

u32 ReleaseDokanDevice(std::u16string_view devicePath, bool* opened) {
    if (opened != nullptr) *opened = false;
    if (devicePath.empty() || win32::HoldsNul(devicePath)) return ERROR_FILE_NOT_FOUND;
    std::wstring path = win32::WideString(devicePath);
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
    if (opened != nullptr) *opened = true;
    DWORD returned = 0;
    BOOL ok = ::DeviceIoControl(handle, DOKAN_IOCTL_RELEASE_DEVICE, nullptr, 0, nullptr, 0, &returned, nullptr);
    DWORD error = ok ? 0 : ::GetLastError();
    ::CloseHandle(handle);
    return ok ? u32(ERROR_SUCCESS) : u32(error);
}

}  // namespace platform
