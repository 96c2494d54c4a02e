// "DokanMounter": one service thread serves the manager's pipe, the driver's notices and
// the stop, one at a time. A request or a notice only ever changes mount points this
// service made, or a mount point whose target names the request's device exactly.
#include "DokanMounter.h"

#include <cstring>
#include <new>

#include "CLogger.h"
#include "MounterPipe.h"
#include "platform/driveletters.h"
#include "platform/mountpoints.h"
#include "platform/pipes.h"

// Of platform/dokan.h, whose Windows-shaped error names would clash with the platform
// layer's here: the control device of the driver that this process's library speaks to.
std::u16string DokanControlDeviceName();

using namespace platform;

namespace {

// Requests and answers are both one DOKAN_CONTROL record, so a buffer of that size holds a whole
// message.
constexpr u32 kPipeBuffer = sizeof(DOKAN_CONTROL);
constexpr u32 kPipeTimeout = 1000;
constexpr u32 kMainPipeWait = 100;

// The text of a name field: up to its terminator, and never beyond the field.
template <size_t N>
std::u16string_view Field(const char16_t (&field)[N]) {
    // The length is bounded by the array itself, so a field without a terminator is still read
    // within its limits. The view points into the field and changes when the field is rewritten.
    size_t length = 0;
    while (length < N && field[length] != 0) ++length;
    return std::u16string_view(field, length);
}

// Stores text in a name field, cut to leave room for the terminator; the rest is zero.
template <size_t N>
void SetField(char16_t (&field)[N], std::u16string_view text) {
    // Filling the rest with zeros matters beyond tidiness: entries are compared as whole records
    // with memcmp, so left-over text behind a terminator would make equal entries differ.
    size_t length = text.size() < N - 1 ? text.size() : N - 1;
    for (size_t i = 0; i < N; ++i) field[i] = i < length ? text[i] : 0;
}

template <size_t N>
void Terminate(char16_t (&field)[N]) {
    field[N - 1] = 0;
}

// A drive letter alone, with a colon, or with a colon and a backslash.
bool LetterForm(std::u16string_view mountPoint) {
    // Only the shape is tested, not that the first character is a letter: "7:" passes too, and a
    // mount of it is turned down by CheckDriveLetterAvailability. Empty text is not a letter form.
    return mountPoint.size() == 1 || (mountPoint.size() == 2 && mountPoint[1] == u':') ||
           (mountPoint.size() == 3 && mountPoint[1] == u':' && mountPoint[2] == u'\\');
}

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// A letter-form mount point as the entries keep it: "X:\".
std::u16string Normalised(std::u16string_view mountPoint) {
    // "m", "m:" and "M:\" all become "M:\", so a client may unmount with another spelling than it
    // mounted with. Folder paths are returned unchanged, and their comparison therefore stays
    // sensitive to case.
    if (!LetterForm(mountPoint)) return std::u16string(mountPoint);
    std::u16string out;
    out += Upper(mountPoint[0]);
    out += u":\\";
    return out;
}

void Info(const char16_t* format) { CLogger::instance()->logW(0, 0, LOG_B_SERVICE, format); }

// Asks the main service to build (1) or clear (0) its disk tree; nothing is read back.
void SendTreeRequest(u32 action) {
    // The request is a courtesy to the other service: if its pipe is absent or busy beyond the
    // short wait, this returns silently and mounting goes on without it.
    if (WaitNamedPipe(kMounterPipeName, kMainPipeWait) != ERROR_SUCCESS) return;
    PipeHandle pipe = INVALID_PIPE_HANDLE;
    if (OpenPipe(kMounterPipeName, &pipe) != ERROR_SUCCESS) return;
    // The record is sent only once the pipe is in message mode, so that it travels as one unit.
    if (SetPipeMessageMode(pipe) == ERROR_SUCCESS) {
        MounterTreeRequest request;
        std::memset(&request, 0, sizeof request);
        request.header.type = MOUNTER_CMD_TREE;
        request.header.size = sizeof request;
        request.action = action;
        (void)WritePipe(pipe, &request, sizeof request, nullptr);
    }
    ClosePipe(pipe);
}

}  // namespace

DokanMounter* DokanMounter::instance() {
    // The initialiser of a local static runs once, even with several threads calling. The object
    // is never deleted, so the control handler can use it at any time. The stop event is
    // manual-reset: once set, it stays set until serviceMain resets it.
    static DokanMounter* mounter = [] {
        auto* made = new DokanMounter();
        made->m_StopEvent = CreateEvent(true, false);
        return made;
    }();
    return mounter;
}

void DokanMounter::reportStatus(u32 state, u32 checkPoint, u32 waitHint) {
    // The service thread and the control handler both report, so the lock keeps one from sending a
    // record that the other has half filled. Without a status handle the state is stored but not
    // sent.
    std::lock_guard<std::mutex> hold(m_StatusLock);
    m_Status.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
    m_Status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    m_Status.dwCurrentState = state;
    m_Status.dwCheckPoint = checkPoint;
    m_Status.dwWaitHint = waitHint;
    if (m_hStatus != nullptr) (void)SetServiceStatus(m_hStatus, m_Status);
}

void DokanMounter::serviceMain(u32, char16_t**) {
    DokanMounter* self = instance();
    {
        // The object outlives a run of the service, so entries of an earlier run are dropped
        // before a new one begins.
        std::lock_guard<std::recursive_mutex> hold(self->m_EntryLock);
        self->m_Entries.clear();
    }
    // The event may still be set from the last stop. It is reset before the handler is registered,
    // because a stop arriving after that would otherwise be wiped out.
    ResetEvent(self->m_StopEvent);
    u32 error = ERROR_SUCCESS;
    self->m_hStatus = RegisterServiceCtrlHandlerEx(kServiceName, controlHandler, self, &error);
    if (self->m_hStatus == nullptr) {
        CLogger::instance()->log(0, 0, LOG_B_ERROR,
                                 ERROR_LINE("src\\DokanMounter") "RegisterServiceCtrlHandlerEx failed. Error code is "
                                                                  "0x%X: the service does not start\n",
                                 error);
        // Without a status handle no state can be reported, so the log line is the only trace of
        // the failure.
        return;
    }
    self->reportStatus(SERVICE_START_PENDING, 1, 30000);
    self->run();
}

// The handler only reports and signals; the unmounting is done by the service thread in
// stopSequence, so the caller is not kept waiting for it.
u32 DokanMounter::controlHandler(u32 control, u32, void*, void* context) {
    auto* self = static_cast<DokanMounter*>(context);
    if (self == nullptr) self = instance();
    if (control == SERVICE_CONTROL_STOP) {
        // The pending state is reported before the event is set. The other way round, the service
        // thread could already have reported STOPPED and this would overwrite it.
        self->reportStatus(SERVICE_STOP_PENDING, 0, 50000);
        self->setStopped();
    } else if (control == SERVICE_CONTROL_INTERROGATE) {
        // The last stored record is sent again under the lock, so the answer matches what
        // reportStatus last set.
        std::lock_guard<std::mutex> hold(self->m_StatusLock);
        if (self->m_hStatus != nullptr) (void)SetServiceStatus(self->m_hStatus, self->m_Status);
    }
    return 0;
}

void DokanMounter::stop() { setStopped(); }

void DokanMounter::setStopped() {
    // The event is set before the waits are cancelled, so that the service thread, once freed from
    // a pipe call, finds the stop waiting for it.
    SetEvent(m_StopEvent);
    // A request being read, or a connect waiting, ends now: no client holds the stop.
    std::lock_guard<std::mutex> hold(m_PipeLock);
    // run clears m_Pipe under the same lock before closing the pipe, so this cannot cancel waits
    // on a closed handle.
    if (m_Pipe != INVALID_PIPE_HANDLE) (void)CancelPipeWaits(m_Pipe, true);
}

void DokanMounter::run() {
    PipeOptions options;
    // One instance means one client at a time, which fits the single service thread: a second
    // client has to wait until the first is disconnected.
    options.maxInstances = 1;
    options.outBufferSize = kPipeBuffer;
    options.inBufferSize = kPipeBuffer;
    options.defaultTimeout = kPipeTimeout;
    PipeHandle pipe = INVALID_PIPE_HANDLE;
    u32 result = CreateNamedPipe(kDokanMounterPipeName, options, &pipe);
    if (result != ERROR_SUCCESS) {
        // A missing pipe does not end the service: the loop below then skips the connect and still
        // serves notices and the stop. A missing device is treated likewise.
        pipe = INVALID_PIPE_HANDLE;
        CLogger::instance()->logW(0, 0, LOG_B_ERROR, u"DokanMounter: failed to create named pipe: %d\n",
                                  static_cast<int>(result));
    }
    if (pipe != INVALID_PIPE_HANDLE) {
        // From here on setStopped can reach the pipe from another thread.
        std::lock_guard<std::mutex> hold(m_PipeLock);
        m_Pipe = pipe;
    }
    DokanDeviceHandle device = INVALID_DOKAN_DEVICE;
    // The device of the driver that the process's library speaks to.
    result = OpenDokanControlDevice(&device, DokanControlDeviceName());
    if (result != ERROR_SUCCESS) {
        device = INVALID_DOKAN_DEVICE;
        CLogger::instance()->logW(0, 0, LOG_B_ERROR, u"DokanMounter: failed to open device: %d\n",
                                  static_cast<int>(result));
    }
    // The positions decide the branch taken after the wait: 0 is a client's connect, 1 a driver's
    // notice, 2 the stop. The first two reset themselves when a wait takes them; the stop event
    // does not.
    EventHandle events[3] = {CreateEvent(false, false), CreateEvent(false, false), m_StopEvent};
    // RUNNING is reported only after the pipe and the device have been tried, so a client that
    // waits for this state can connect if the pipe could be made.
    reportStatus(SERVICE_RUNNING, 0, 0);
    // Asks for the disk tree to be built; stopSequence sends the matching 0 to clear it.
    SendTreeRequest(1);

    // Each wait is started again only after it completed: a request still pending keeps
    // its place, so no connect and no notice is ever lost or doubled.
    Overlapped connect;
    for (;;) {
        if (pipe != INVALID_PIPE_HANDLE && events[0] != nullptr && !connect.Pending()) {
            (void)connect.Start(
                events[0], [pipe] { return ConnectNamedPipe(pipe); },
                [] {
                    // To end a connect that is still waiting, the service becomes its own client
                    // for a moment: opening the pipe completes the ConnectNamedPipe call.
                    PipeHandle self = INVALID_PIPE_HANDLE;
                    if (OpenPipe(kDokanMounterPipeName, &self) == ERROR_SUCCESS) ClosePipe(self);
                });
        }
        if (device != INVALID_DOKAN_DEVICE && events[1] != nullptr) {
            result = StartDokanNoticeWait(device, events[1]);
            // "Pending" is the normal answer here. Another result is logged and the loop goes on,
            // so that a driver fault does not stop the pipe from being served.
            if (result != ERROR_IO_PENDING)
                CLogger::instance()->logW(0, 0, LOG_B_ERROR, u"DokanMounter: DeviceIoControl error: %d\n",
                                          static_cast<int>(result));
        }
        u32 which = WaitForMultipleObjects(3, events, INFINITE);
        CLogger::instance()->logW(0, 0, LOG_B_SERVICE, u"DokanMounter: get an event number %d\n",
                                  static_cast<int>(which));
        if (which == WAIT_OBJECT_0) {
            // A connect that failed or was cancelled is not served; the next turn of the loop
            // starts a new one.
            if (connect.Result() == ERROR_SUCCESS) serveRequest(pipe);
        } else if (which == WAIT_OBJECT_0 + 1) {
            serveNotice(device);
        } else if (which == WAIT_OBJECT_0 + 2) {
            stopSequence();
            break;
        } else {
            break;
        }
    }
    // The waiting connect uses the pipe handle, so it has to be ended before the pipe is closed
    // below.
    connect.Cancel();
    {
        std::lock_guard<std::mutex> hold(m_PipeLock);
        // The handle is withdrawn under the lock before it is closed; a late stop then finds no
        // pipe to cancel.
        m_Pipe = INVALID_PIPE_HANDLE;
    }
    if (pipe != INVALID_PIPE_HANDLE) {
        (void)DisconnectNamedPipe(pipe);
        ClosePipe(pipe);
    }
    CloseDokanControlDevice(device);
    // Only the two events made in this call are closed. The stop event belongs to the object and
    // is needed again if the service is started once more.
    CloseEvent(events[0]);
    CloseEvent(events[1]);
}

void DokanMounter::serveRequest(PipeHandle pipe) {
    DOKAN_CONTROL record;
    // A client may send less than a full record; the part that did not arrive then reads as zero,
    // not as stack bytes.
    std::memset(&record, 0, sizeof record);
    u32 read = 0;
    // A client that connects and sends nothing must not hold the service thread: its
    // request has the pipe's default time-out to arrive.
    (void)SetPipeReadTimeout(pipe, kPipeTimeout);
    // One connection carries one request. The answer is the same record with Status and names
    // filled in, and a failed read gets no answer. The flush must come before the disconnect,
    // which would discard an answer the client has not read yet.
    if (ReadPipe(pipe, &record, sizeof record, &read) == ERROR_SUCCESS) {
        DokanControl(&record);
        (void)WritePipe(pipe, &record, sizeof record, nullptr);
    }
    (void)FlushPipe(pipe);
    (void)DisconnectNamedPipe(pipe);
}

void DokanMounter::serveNotice(DokanDeviceHandle device) {
    u8 notice[kDokanNoticeSize] = {};
    u32 length = 0;
    u32 result = GetDokanNotice(device, notice, sizeof notice, &length);
    // The fields are read at fixed offsets, so a notice of any other length is dropped whole.
    if (result != ERROR_SUCCESS || length != kDokanNoticeSize) {
        CLogger::instance()->logW(0, 0, LOG_B_ERROR, u"DokanMounter: Unmount error\n");
        return;
    }
    Info(u"DokanMounter: Unmount\n");
    DOKAN_CONTROL record;
    std::memset(&record, 0, sizeof record);
    // A notice is turned into an ordinary unmount request with an empty mount point, so
    // DokanControl looks it up by device name. The answer is discarded, as no client waits for it.
    record.Type = DOKAN_CONTROL_UNMOUNT;
    // The loop leaves out the last unit, which stays zero from the memset and terminates a name
    // that fills the field. The units are read as little-endian, whatever the alignment of the
    // buffer.
    for (u32 i = 0; i + 1 < kDokanDeviceNameUnits; ++i)
        record.DeviceName[i] = static_cast<char16_t>(TARN::LoadLe16(notice + kDokanNoticeNameOffset + 2 * i));
    // The driver's option decides, as a client's would, whether an unmount without an entry is
    // forced: only the value 1 does that.
    record.Option = TARN::LoadLe32(notice + kDokanNoticeOptionOffset);
    DokanControl(&record);
}

void DokanMounter::stopSequence() {
    {
        std::lock_guard<std::recursive_mutex> hold(m_EntryLock);
        for (const DOKAN_CONTROL& entry : m_Entries) {
            std::u16string_view mountPoint = Field(entry.MountPoint);
            if (mountPoint.empty()) continue;
            // The device is released only after its mount point is gone. For a device name "\Foo1"
            // the path is "\\.\Foo1".
            if (DokanControlUnmount(mountPoint))
                (void)ReleaseDokanDevice(u"\\\\." + std::u16string(Field(entry.DeviceName)));
        }
        // Every entry goes, even one whose mount point could not be removed, so a later start does
        // not inherit it.
        m_Entries.clear();
        SendTreeRequest(0);
    }
    Info(u"DokanMounter: stop mounter service\n");
    // STOPPED is reported after the unmounting and the tree request, because whoever waits for
    // that state may take the mount points to be gone.
    reportStatus(SERVICE_STOPPED, 0, 0);
}

void DokanMounter::DokanControl(DOKAN_CONTROL* record) {
    // Failure is the default: the branches below set Status to 1 on success and otherwise simply
    // leave.
    record->Status = 0;
    // The fields may come from a client, so both are terminated before they are read as text.
    Terminate(record->MountPoint);
    Terminate(record->DeviceName);
    // Both views point into the record and keep the length they have now. After a branch rewrites
    // a field, it must be read again with Field, as the unmount branch does for its target.
    std::u16string_view mountPoint = Field(record->MountPoint);
    std::u16string_view deviceName = Field(record->DeviceName);
    switch (record->Type) {
        case DOKAN_CONTROL_MOUNT: {
            Info(u"DokanControl Mount\n");
            bool made = false;
            // "X:\" has three characters, so a folder path needs at least four, such as "C:\a".
            // Anything shorter that is not a letter form leaves Status at 0.
            if (LetterForm(mountPoint)) {
                made = DokanControlMount(mountPoint[0], deviceName);
            } else if (mountPoint.size() >= 4) {
                made = CreateMountPoint(mountPoint, deviceName);
            }
            if (made) {
                // Status is set before the record is stored, so the new entry carries 1 as well.
                record->Status = 1;
                InsertMountEntry(*record);
            }
            break;
        }
        case DOKAN_CONTROL_UNMOUNT: {
            DOKAN_CONTROL entry;
            // FindMountEntry hands out a copy, so the list need not stay locked during the
            // unmount. The copy is later found again in the list by comparing all its bytes.
            bool found = FindMountEntry(*record, &entry);
            Info(u"DokanControl Unmount\n");
            if (found) {
                if (!DokanControlUnmount(Field(entry.MountPoint))) {
                    // The entry is kept, marked with Status 0, because the mount point still
                    // exists: a later unmount or the stop can try again.
                    std::lock_guard<std::recursive_mutex> hold(m_EntryLock);
                    for (DOKAN_CONTROL& kept : m_Entries)
                        if (std::memcmp(&kept, &entry, sizeof entry) == 0) kept.Status = 0;
                    break;
                }
                record->Status = 1;
                // A client that named only the mount point learns which device was behind it.
                if (deviceName.empty()) SetField(record->DeviceName, Field(entry.DeviceName));
                std::lock_guard<std::recursive_mutex> hold(m_EntryLock);
                for (size_t i = 0; i < m_Entries.size(); ++i) {
                    // Only the first identical entry is erased, and the loop ends at once, since
                    // erasing shifts the later ones.
                    if (std::memcmp(&m_Entries[i], &entry, sizeof entry) != 0) continue;
                    m_Entries.erase(m_Entries.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                }
                break;
            }
            // With only a device name given, the drive letters are searched for one that leads to
            // it. The target is then read afresh from the record, since the view taken at the top
            // does not show the new text.
            if (mountPoint.empty()) FindMountPoint(record);
            std::u16string target(Field(record->MountPoint));
            CLogger::instance()->logW(0, 0, LOG_B_SERVICE,
                                      u"DokanControl MountEntry not found. Try unmount '%s' force: %d\n",
                                      target.c_str(), static_cast<int>(u32(record->Option)));
            // Without an entry only a mount point that names this very device goes.
            if (record->Option == 1 && namesDevice(target, deviceName) && DokanControlUnmount(target))
                record->Status = 1;
            break;
        }
        case DOKAN_CONTROL_CHECK:
            // Nothing is looked up: the record goes back with Status 0, and the reply itself is
            // the sign that the service answers.
            Info(u"DokanControl Check\n");
            break;
        case DOKAN_CONTROL_FIND: {
            Info(u"DokanControl Find\n");
            DOKAN_CONTROL entry;
            if (FindMountEntry(*record, &entry)) {
                // Both names are returned from the entry, so a client that asked with "m" gets
                // "M:\" back.
                SetField(record->DeviceName, Field(entry.DeviceName));
                SetField(record->MountPoint, Field(entry.MountPoint));
                record->Status = 1;
            }
            break;
        }
        case DOKAN_CONTROL_LIST:
            Info(u"DokanControl List\n");
            DokanControlList(record);
            break;
        default:
            CLogger::instance()->logW(0, 0, LOG_B_SERVICE, u"DokanControl UnknownType %u\n",
                                      static_cast<unsigned>(u32(record->Type)));
            break;
    }
}

bool DokanMounter::DokanControlMount(char16_t letter, std::u16string_view deviceName) {
    // The device name brings its own leading backslash: "\Foo1" becomes "\Device\Foo1".
    // FindMountPoint and namesDevice build the same text and compare it exactly, so the three must
    // stay alike.
    std::u16string target = u"\\Device" + std::u16string(deviceName);
    CLogger::instance()->logW(0, 0, LOG_B_ERROR, u"DriveLetter: %c, DeviceName %s\n", letter,
                              target.c_str());
    // A letter must lead to a device: an empty name would define it to nothing.
    if (deviceName.empty()) return false;
    // A volume that opens proves the letter is in use, and defining it again would hide what is
    // there.
    if (OpenVolume(letter) == ERROR_SUCCESS) {
        CLogger::instance()->logW(0, 0, LOG_B_ERROR, u"DokanControl Mount failed: %c: is alredy used\n",
                                  letter);
        return false;
    }
    if (!CheckDriveLetterAvailability(letter)) return false;
    u32 result = DefineDosDevice(letter, target);
    if (result != ERROR_SUCCESS) {
        CLogger::instance()->logW(0, 0, LOG_B_ERROR, u"DokanControl DefineDosDevice failed: %d\n",
                                  static_cast<int>(result));
        return false;
    }
    // A definition can succeed while nothing answers behind it, so the volume is opened as a test.
    // If that fails the definition is removed again, and the letter does not stay behind pointing
    // nowhere.
    result = OpenVolume(letter);
    if (result == ERROR_SUCCESS) return true;
    CLogger::instance()->logW(0, 0, LOG_B_ERROR, u"DokanControl Mount %c failed:%d\n", letter,
                              static_cast<int>(result));
    (void)RemoveDosDevice(letter);
    return false;
}

bool DokanMounter::CheckDriveLetterAvailability(char16_t letter) {
    letter = Upper(letter);
    // The range test also guards the shift below. Unlike isDriveLetterFree, this accepts A to C.
    if (letter < u'A' || letter > u'Z') return false;
    std::u16string target;
    if (QueryDosDevice(letter, &target) == ERROR_SUCCESS) {
        CLogger::instance()->logW(0, 0, LOG_B_ERROR, u"QueryDosDevice detected drive \"%c\"\n", letter);
        return false;
    }
    // The mask has one bit per letter from A on: M is bit 12, or 0x1000.
    if ((GetLogicalDrives() & (1u << (letter - u'A'))) != 0) {
        CLogger::instance()->logW(0, 0, LOG_B_ERROR, u"GetLogicalDrives detected drive \"%c\"\n", letter);
        return false;
    }
    return true;
}

// This removes the mount point without asking whose it is and leaves m_Entries alone. Callers must
// first find an entry or check with namesDevice, and must update the list themselves.
bool DokanMounter::DokanControlUnmount(std::u16string_view mountPoint) {
    if (LetterForm(mountPoint)) {
        if (RemoveDosDevice(mountPoint[0]) == ERROR_SUCCESS) {
            Info(u"DokanControl DD_REMOVE_DEFINITION success\n");
            return true;
        }
        CLogger::instance()->logW(0, 0, LOG_B_ERROR, u"DriveLetter %c\n", mountPoint[0]);
        CLogger::instance()->logW(0, 0, LOG_B_ERROR, u"DokanControl DefineDosDevice failed\n");
        return false;
    }
    // The same limit of four characters as for a mount; shorter text that is no letter form, empty
    // text included, fails.
    if (mountPoint.size() >= 4) return DeleteMountPoint(mountPoint);
    return false;
}

bool DokanMounter::CreateMountPoint(std::u16string_view folder, std::u16string_view deviceName) {
    std::u16string path(folder);
    std::u16string target = u"\\??" + std::u16string(deviceName) + u"\\";
    std::string resolved;
    // This serves as a test that the folder can be reached; the resolved path itself is not used.
    u32 result = ResolveDrivePath(folder, &resolved);
    if (result != ERROR_SUCCESS) {
        CLogger::instance()->logW(0, 0, LOG_B_ERROR, u"CreateFile failed: %s (%d)\n", path.c_str(),
                                  static_cast<int>(result));
        return false;
    }
    // An empty device name is given an error of its own without calling the system, so it takes
    // the same logged way out as a real failure.
    result = deviceName.empty() ? ERROR_INVALID_PARAMETER : SetVolumeMountPoint(folder, target);
    if (result != ERROR_SUCCESS) {
        CLogger::instance()->logW(0, 0, LOG_B_ERROR, u"CreateMountPoint %s -> %s failed: %d\n",
                                  path.c_str(), target.c_str(), static_cast<int>(result));
        return false;
    }
    CLogger::instance()->logW(0, 0, LOG_B_ERROR, u"CreateMountPoint %s -> %s success\n", path.c_str(),
                              target.c_str());
    return true;
}

bool DokanMounter::DeleteMountPoint(std::u16string_view folder) {
    std::u16string path(folder);
    std::string resolved;
    // As when mounting, the folder must resolve first, which keeps a bad path apart in the log
    // from a failed removal.
    u32 result = ResolveDrivePath(folder, &resolved);
    if (result != ERROR_SUCCESS) {
        CLogger::instance()->logW(0, 0, LOG_B_ERROR, u"CreateFile failed: %s (%d)\n", path.c_str(),
                                  static_cast<int>(result));
        return false;
    }
    result = DeleteVolumeMountPoint(folder);
    if (result != ERROR_SUCCESS) {
        CLogger::instance()->logW(0, 0, LOG_B_ERROR, u"DeleteMountPoint %s failed: %d\n", path.c_str(),
                                  static_cast<int>(result));
        return false;
    }
    CLogger::instance()->logW(0, 0, LOG_B_ERROR, u"DeleteMountPoint %s success\n", path.c_str());
    return true;
}

void DokanMounter::InsertMountEntry(const DOKAN_CONTROL& record) {
    DOKAN_CONTROL entry = record;
    std::u16string_view mountPoint = Field(record.MountPoint);
    // The letter is stored in the form FindMountEntry searches for; stored as "m:", the entry
    // would never be found by its mount point.
    if (LetterForm(mountPoint)) SetField(entry.MountPoint, Normalised(mountPoint));
    std::lock_guard<std::recursive_mutex> hold(m_EntryLock);
    // New entries go to the end, so the list stays in the order of mounting, and DokanControlList
    // counts in that order.
    m_Entries.push_back(entry);
}

bool DokanMounter::FindMountEntry(const DOKAN_CONTROL& record, DOKAN_CONTROL* found) {
    std::u16string_view mountPoint = Field(record.MountPoint);
    std::u16string_view deviceName = Field(record.DeviceName);
    std::u16string key = Normalised(mountPoint);
    bool byMountPoint = !mountPoint.empty();
    // With neither name given there is nothing to search by. A mount point, when present, is the
    // main key, and the device name alone is used only without one.
    if (!byMountPoint && deviceName.empty()) return false;
    std::lock_guard<std::recursive_mutex> hold(m_EntryLock);
    // The oldest match wins if a device is mounted more than once and only its name is given.
    for (const DOKAN_CONTROL& entry : m_Entries) {
        // The key is compared with the field it came from; a request that names both a
        // mount point and a device finds only the entry of that device there.
        bool match = byMountPoint ? Field(entry.MountPoint) == std::u16string_view(key) &&
                                        (deviceName.empty() || Field(entry.DeviceName) == deviceName)
                                  : Field(entry.DeviceName) == deviceName;
        if (!match) continue;
        std::u16string entryMountPoint(Field(entry.MountPoint));
        std::u16string entryDevice(Field(entry.DeviceName));
        CLogger::instance()->logW(0, 0, LOG_B_SERVICE, u"FindMountEntry %s -> %s\n",
                                  entryMountPoint.c_str(), entryDevice.c_str());
        *found = entry;
        return true;
    }
    return false;
}

// Only drive letters are searched, not folders. If none leads to the device, the mount point stays
// empty, namesDevice refuses it, and a forced unmount does nothing.
void DokanMounter::FindMountPoint(DOKAN_CONTROL* record) {
    std::u16string_view deviceName = Field(record->DeviceName);
    if (deviceName.empty()) return;
    std::u16string wanted = u"\\Device" + std::u16string(deviceName);
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
        std::u16string target;
        u32 result = QueryDosDevice(letter, &target);
        if (result == ERROR_FILE_NOT_FOUND) continue;  // a free letter
        // Any other error ends the search, with the mount point left empty, so no later letter is
        // taken.
        if (result != ERROR_SUCCESS) {
            CLogger::instance()->logW(0, 0, LOG_B_ERROR, u"FindMountPoint error = %d\n",
                                      static_cast<int>(result));
            return;
        }
        // The whole target must match, so "\Device\Foo1" is not taken for "\Device\Foo10".
        if (target != wanted) continue;
        std::u16string name;
        name += letter;
        name += u':';
        SetField(record->MountPoint, name);
        CLogger::instance()->logW(0, 0, LOG_B_SERVICE, u"DokanControl MountPoint found '%s'\n",
                                  name.c_str());
        return;
    }
}

void DokanMounter::DokanControlList(DOKAN_CONTROL* record) {
    std::lock_guard<std::recursive_mutex> hold(m_EntryLock);
    // For a list request Option is a position counted from 0. A client can ask for 0, 1, 2 and so
    // on until Status comes back as 0. Removing an entry between two requests moves the later ones
    // down by one.
    u32 index = record->Option;
    if (index >= m_Entries.size()) return;
    SetField(record->DeviceName, Field(m_Entries[index].DeviceName));
    SetField(record->MountPoint, Field(m_Entries[index].MountPoint));
    record->Status = 1;
}

bool DokanMounter::ReleaseDokanDevice(std::u16string_view devicePath) {
    bool opened = false;
    // The member's name hides the platform function of the same name, so the namespace has to be
    // written out.
    u32 result = platform::ReleaseDokanDevice(devicePath, &opened);
    if (result != ERROR_SUCCESS) {
        std::u16string path(devicePath);
        // The flag tells the two failures apart: the device was opened but refused the release, or
        // it could not be opened at all.
        if (opened)
            CLogger::instance()->log(0, 0, LOG_B_ERROR, "DokanError: Ioctl failed with code %d\n", static_cast<int>(result));
        else
            CLogger::instance()->logW(0, 0, LOG_B_ERROR, u"Dokan Error: Failed to open %s with code %d\n",
                                      path.c_str(), static_cast<int>(result));
        return false;
    }
    return true;
}

// This guards a forced unmount of something the service has no entry for. The system is asked for
// the present target, which must equal the text a mount of this device would have set; a failed
// query counts as no.
bool DokanMounter::namesDevice(std::u16string_view mountPoint, std::u16string_view deviceName) {
    if (deviceName.empty()) return false;
    std::u16string target;
    if (LetterForm(mountPoint)) {
        return QueryDosDevice(mountPoint[0], &target) == ERROR_SUCCESS &&
               target == u"\\Device" + std::u16string(deviceName);
    }
    // An empty mount point ends here too, for instance when FindMountPoint found nothing.
    if (mountPoint.size() < 4) return false;
    return QueryVolumeMountPoint(mountPoint, &target) == ERROR_SUCCESS &&
           target == u"\\??" + std::u16string(deviceName) + u"\\";
}

std::vector<DOKAN_CONTROL> DokanMounter::entries() {
    // The caller gets a copy made under the lock and can go through it while the service thread
    // changes the list.
    std::lock_guard<std::recursive_mutex> hold(m_EntryLock);
    return m_Entries;
}
