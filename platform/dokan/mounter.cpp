// Requests to "DokanMounter" over its pipe, one record each way, and the driver's unmount
// notice on its control device. Plain POSIX through the platform stand-ins.
#include "mounter.h"

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "platform/driveletters.h"
#include "platform/guid.h"
#include "platform/mountpoints.h"
#include "platform/pipes.h"
#include "platform/services.h"

namespace dokan {

namespace {

using namespace platform;

constexpr char16_t kMounterServiceName[] = u"DokanMounter";
// The manager serves one request at a time, each within its pipe's time-out (1000 ms);
// an answer that takes longer than this never comes.
constexpr u32 kAnswerWait = 5000;
constexpr u32 kBusyPause = 5;  // ms between the opens of a busy pipe

template <size_t N>
void SetField(char16_t (&field)[N], std::u16string_view text) {
    size_t length = text.size() < N - 1 ? text.size() : N - 1;
    for (size_t i = 0; i < N; ++i) field[i] = i < length ? text[i] : 0;
}

bool LetterForm(std::u16string_view mountPoint) {
    return mountPoint.size() == 1 || (mountPoint.size() == 2 && mountPoint[1] == u':') ||
           (mountPoint.size() == 3 && mountPoint[1] == u':' && mountPoint[2] == u'\\');
}

// A manager of this process that has begun to stop answers no more requests.
bool ManagerStopping() {
    SERVICE_STATUS status;
    if (QueryServiceStatus(kMounterServiceName, &status) != ERROR_SUCCESS) return false;
    return status.dwCurrentState != SERVICE_RUNNING;
}

// One request and its answer; false when no manager took it.
bool Ask(u32 type, std::u16string_view mountPoint, std::u16string_view deviceName,
         DOKAN_CONTROL* answer) {
    if (ManagerStopping()) return false;
    DOKAN_CONTROL record;
    std::memset(&record, 0, sizeof record);
    record.Type = type;
    SetField(record.MountPoint, mountPoint);
    SetField(record.DeviceName, deviceName);
    PipeHandle pipe = INVALID_PIPE_HANDLE;
    // The manager serves one request at a time: a busy pipe is tried again for a while.
    u32 opened = OpenPipe(kDokanMounterPipeName, &pipe);
    for (u32 waited = 0; opened == ERROR_PIPE_BUSY && waited < kAnswerWait; waited += kBusyPause) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kBusyPause));
        opened = OpenPipe(kDokanMounterPipeName, &pipe);
    }
    if (opened != ERROR_SUCCESS) return false;
    bool answered = false;
    u32 read = 0;
    if (SetPipeReadTimeout(pipe, kAnswerWait) == ERROR_SUCCESS &&
        WritePipe(pipe, &record, sizeof record, nullptr) == ERROR_SUCCESS &&
        ReadPipe(pipe, answer, sizeof *answer, &read) == ERROR_SUCCESS)
        answered = read == sizeof *answer;
    ClosePipe(pipe);
    return answered;
}

// Whether the mount point still leads to the device, as the manager set it.
bool NamesDevice(std::u16string_view mountPoint, std::u16string_view deviceName) {
    std::u16string target;
    if (LetterForm(mountPoint))
        return QueryDosDevice(mountPoint[0], &target) == ERROR_SUCCESS &&
               target == u"\\Device" + std::u16string(deviceName);
    return QueryVolumeMountPoint(mountPoint, &target) == ERROR_SUCCESS &&
           target == u"\\??" + std::u16string(deviceName) + u"\\";
}

}  // namespace

std::u16string NewDeviceName() {
    std::random_device random;
    GUID guid;
    guid.Data1 = random();
    guid.Data2 = static_cast<u16>(random());
    guid.Data3 = static_cast<u16>((random() & 0x0FFF) | 0x4000);
    for (u8& byte : guid.Data4) byte = static_cast<u8>(random());
    guid.Data4[0] = static_cast<u8>((guid.Data4[0] & 0x3F) | 0x80);
    char16_t text[39];
    (void)StringFromGUID2(guid, text, 39);
    return u"\\Volume" + std::u16string(text);
}

MounterAnswer GiveMountPoint(std::u16string_view mountPoint, std::u16string_view deviceName) {
    DOKAN_CONTROL answer;
    if (!Ask(DOKAN_CONTROL_MOUNT, mountPoint, deviceName, &answer)) return MounterAnswer::NoManager;
    return answer.Status == 1 ? MounterAnswer::Done : MounterAnswer::Refused;
}

void TakeMountPointAway(std::u16string_view mountPoint, std::u16string_view deviceName) {
    (void)PostDokanUnmountNotice(deviceName, 0);
    // The manager serves the notice and this request in turn, whichever first; once this
    // one is answered, both are done. Naming the mount point and the device, the request
    // finds only this device's entry.
    DOKAN_CONTROL answer;
    (void)Ask(DOKAN_CONTROL_UNMOUNT, mountPoint, deviceName, &answer);
    if (!NamesDevice(mountPoint, deviceName)) return;
    if (LetterForm(mountPoint))
        (void)RemoveDosDevice(mountPoint[0]);
    else
        (void)DeleteVolumeMountPoint(mountPoint);
}

}  // namespace dokan
