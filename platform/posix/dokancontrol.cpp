// Linux implementation of the Dokan driver's control device over the machine's pipes, and
// the registry of this process's Dokan devices.
#include "platform/dokancontrol.h"

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

struct DokanControlDevice {
    PipeHandle pipe = INVALID_PIPE_HANDLE;
    Overlapped request;
    std::vector<u8> notice;  // the message of the completed request
};

namespace {

std::mutex& DevicesLock() {
    static std::mutex lock;
    return lock;
}

std::map<std::u16string, std::function<void()>>& Devices() {
    static std::map<std::u16string, std::function<void()>> devices;
    return devices;
}

// A notice longer than this is not one (it is read, and dropped, in full).
constexpr u32 kNoticeLimit = 4096;
constexpr u32 kNoticeWait = 1000;  // ms
constexpr u32 kBusyPause = 5;      // ms between the opens of a busy pipe

}  // namespace

u32 PostDokanUnmountNotice(std::u16string_view deviceName, u32 option) {
    u8 notice[kDokanNoticeSize] = {};
    size_t units = std::min<size_t>(deviceName.size(), kDokanDeviceNameUnits - 1);
    std::memcpy(notice + kDokanNoticeNameOffset, deviceName.data(), units * sizeof(char16_t));
    TARN::StoreLe32(notice + kDokanNoticeOptionOffset, option);
    PipeHandle pipe = INVALID_PIPE_HANDLE;
    // A full queue (the manager busy with the notices before) is waited out a while, as a
    // client of a busy pipe does; a manager that has stopped serving does not hold the
    // unmount that posts the notice.
    u32 result = OpenPipe(kDokanControlPipeName, &pipe);
    for (u32 waited = 0; result == ERROR_PIPE_BUSY && waited < kNoticeWait; waited += kBusyPause) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kBusyPause));
        result = OpenPipe(kDokanControlPipeName, &pipe);
    }
    if (result != ERROR_SUCCESS) return result;
    result = WritePipe(pipe, notice, sizeof notice, nullptr);
    ClosePipe(pipe);
    return result;
}

void RegisterDokanDevice(std::u16string_view deviceName, std::function<void()> release) {
    std::lock_guard<std::mutex> hold(DevicesLock());
    Devices()[std::u16string(deviceName)] = std::move(release);
}

void UnregisterDokanDevice(std::u16string_view deviceName) {
    std::lock_guard<std::mutex> hold(DevicesLock());
    Devices().erase(std::u16string(deviceName));
}

u32 OpenDokanControlDevice(DokanDeviceHandle* device, std::u16string_view) {
    if (device == nullptr) return ERROR_INVALID_PARAMETER;
    *device = INVALID_DOKAN_DEVICE;
    PipeOptions options;
    options.maxInstances = 1;
    options.outBufferSize = kDokanNoticeSize;
    options.inBufferSize = kDokanNoticeSize;
    auto* made = new DokanControlDevice;
    u32 result = CreateNamedPipe(kDokanControlPipeName, options, &made->pipe);
    if (result != ERROR_SUCCESS) {
        delete made;
        return result;
    }
    // A notice is one short message: a connection that does not send it soon is dropped,
    // so it cannot hold back the notices behind it.
    (void)SetPipeReadTimeout(made->pipe, kNoticeWait);
    *device = made;
    return ERROR_SUCCESS;
}

void CloseDokanControlDevice(DokanDeviceHandle device) {
    if (device == nullptr) return;
    device->request.Cancel();
    (void)DisconnectNamedPipe(device->pipe);
    ClosePipe(device->pipe);
    delete device;
}

u32 StartDokanNoticeWait(DokanDeviceHandle device, EventHandle event) {
    if (device == nullptr) return ERROR_INVALID_HANDLE;
    if (device->request.Pending()) return ERROR_IO_PENDING;
    PipeHandle pipe = device->pipe;
    std::vector<u8>* notice = &device->notice;
    return device->request.Start(
        event,
        [pipe, notice]() -> u32 {
            u32 result = ConnectNamedPipe(pipe);
            if (result != ERROR_SUCCESS) return result;
            notice->assign(kNoticeLimit, 0);
            u32 read = 0;
            result = ReadPipe(pipe, notice->data(), kNoticeLimit, &read);
            notice->resize(read);
            (void)DisconnectNamedPipe(pipe);
            return result;
        },
        [pipe] {
            // The close ends the wait for a driver, and a notice being read, at once.
            (void)CancelPipeWaits(pipe, true);
            PipeHandle self = INVALID_PIPE_HANDLE;
            if (OpenPipe(kDokanControlPipeName, &self) == ERROR_SUCCESS) ClosePipe(self);
        });
}

u32 GetDokanNotice(DokanDeviceHandle device, u8* notice, u32 capacity, u32* length) {
    if (length != nullptr) *length = 0;
    if (device == nullptr) return ERROR_INVALID_HANDLE;
    u32 result = device->request.Result();
    if (result == ERROR_IO_INCOMPLETE || result == ERROR_INVALID_FUNCTION) return result;
    if (result != ERROR_SUCCESS) return result;
    u32 size = static_cast<u32>(device->notice.size());
    if (notice != nullptr) std::memcpy(notice, device->notice.data(), std::min(size, capacity));
    if (length != nullptr) *length = size;
    return ERROR_SUCCESS;
}

u32 ReleaseDokanDevice(std::u16string_view devicePath, bool* opened) {
    if (opened != nullptr) *opened = false;
    constexpr std::u16string_view kPrefix = u"\\\\.";
    if (devicePath.substr(0, kPrefix.size()) != kPrefix) return ERROR_FILE_NOT_FOUND;
    std::function<void()> release;
    {
        std::lock_guard<std::mutex> hold(DevicesLock());
        auto it = Devices().find(std::u16string(devicePath.substr(kPrefix.size())));
        if (it == Devices().end()) return ERROR_FILE_NOT_FOUND;
        release = it->second;
    }
    if (opened != nullptr) *opened = true;
    if (release) release();
    return ERROR_SUCCESS;
}

}  // namespace platform
