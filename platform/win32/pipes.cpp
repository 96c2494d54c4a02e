// Windows implementation of message-mode named pipes: CreateNamedPipeW, ConnectNamedPipe,
// WaitNamedPipeW and CreateFileW on "\\.\pipe\NAME", every transfer overlapped so that a
// read or a write can end at its time-out. Every pipe the process makes carries the
// descriptor of win32::PipeSecurity: only the local system, the administrators and the
// process's own user may open it; clients of other machines are refused.
#include "internal.h"

#include <atomic>
#include <chrono>
#include <new>

#include "platform/events.h"
#include "platform/pipes.h"

namespace platform {

struct NamedPipe {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool server = false;
    bool connected = false;  // server: a client is connected and not yet let go
    u32 readTimeout = 0;     // ms, 0 = no limit
    u32 writeTimeout = 0;
    std::atomic<bool> cancelled{false};  // CancelPipeWaits
};

namespace {

constexpr std::u16string_view kPrefix = u"\\\\.\\pipe\\";

bool SameLetters(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i] >= u'A' && a[i] <= u'Z' ? static_cast<char16_t>(a[i] + 32) : a[i];
        char16_t y = b[i] >= u'A' && b[i] <= u'Z' ? static_cast<char16_t>(b[i] + 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

// The NAME of "\\.\pipe\NAME", or false for another form.
bool PipeName(std::u16string_view name, std::u16string_view* rest) {
    if (name.size() <= kPrefix.size() || !SameLetters(name.substr(0, kPrefix.size()), kPrefix)) return false;
    std::u16string_view tail = name.substr(kPrefix.size());
    if (tail == u"." || tail == u"..") return false;
    for (char16_t c : tail)
        if (c == u'/' || c == u'\\' || c == 0) return false;
    *rest = tail;
    return true;
}

// Waits for an overlapped transfer begun with result ok: at most timeout ms (0: no
// limit). A transfer that runs out of time is cancelled and gives ERROR_SEM_TIMEOUT.
u32 Finish(HANDLE handle, OVERLAPPED* overlapped, BOOL ok, DWORD* done, u32 timeout) {
    *done = 0;
    if (!ok) {
        DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING) return error;
        if (::WaitForSingleObject(overlapped->hEvent, timeout == 0 ? 0xFFFFFFFF : timeout) == WAIT_TIMEOUT) {
            ::CancelIoEx(handle, overlapped);
            DWORD ignored = 0;
            // The cancelled transfer must be over before its record goes.
            BOOL finished = ::GetOverlappedResult(handle, overlapped, &ignored, TRUE);
            if (finished) {
                *done = ignored;
                return ERROR_SUCCESS;
            }
            DWORD late = ::GetLastError();
            return late == ERROR_OPERATION_ABORTED ? u32(ERROR_SEM_TIMEOUT) : u32(late);
        }
    }
    if (!::GetOverlappedResult(handle, overlapped, done, TRUE)) return ::GetLastError();
    return ERROR_SUCCESS;
}

// One overlapped record with an event of its own.
struct Transfer {
    OVERLAPPED overlapped = {};
    Transfer() { overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Transfer() {
        if (overlapped.hEvent != nullptr) ::CloseHandle(overlapped.hEvent);
    }
    bool Ready() const { return overlapped.hEvent != nullptr; }
};

// Ends a connection whose write ran out of time: the server lets its client go, a client
// closes its end, so the next transfer on either side finds the pipe closed.
void Break(PipeHandle pipe) {
    if (pipe->server) {
        ::DisconnectNamedPipe(pipe->handle);
        pipe->connected = false;
    } else if (pipe->handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(pipe->handle);
        pipe->handle = INVALID_HANDLE_VALUE;
    }
}

}  // namespace

u32 PipeSocketPath(std::u16string_view name, std::string* path) {
    std::u16string_view rest;
    if (path == nullptr) return ERROR_INVALID_PARAMETER;
    path->clear();
    if (!PipeName(name, &rest)) return ERROR_INVALID_NAME;
    // On Windows the pipe is its own name.
    *path = win32::Utf8FromWide(win32::WideString(name));
    return ERROR_SUCCESS;
}

u32 CreateNamedPipe(std::u16string_view name, const PipeOptions& options, PipeHandle* pipe) {
    if (pipe == nullptr) return ERROR_INVALID_PARAMETER;
    *pipe = INVALID_PIPE_HANDLE;
    std::u16string_view rest;
    if (!PipeName(name, &rest)) return ERROR_INVALID_NAME;
    SECURITY_ATTRIBUTES* security = win32::PipeSecurity();
    if (security == nullptr) return ERROR_ACCESS_DENIED;
    std::wstring wide = win32::WideString(name);
    DWORD instances = options.maxInstances == 0 ? 1 : options.maxInstances > 255 ? 255 : options.maxInstances;
    HANDLE handle = ::CreateNamedPipeW(
        wide.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, instances,
        options.outBufferSize, options.inBufferSize, options.defaultTimeout, security);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        // The first instance is another server's: the name is taken.
        return error == ERROR_ACCESS_DENIED ? u32(ERROR_PIPE_BUSY) : u32(error);
    }
    auto* made = new (std::nothrow) NamedPipe;
    if (made == nullptr) {
        ::CloseHandle(handle);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    made->handle = handle;
    made->server = true;
    *pipe = made;
    return ERROR_SUCCESS;
}

u32 ConnectNamedPipe(PipeHandle pipe) {
    if (pipe == nullptr || !pipe->server) return ERROR_INVALID_HANDLE;
    if (pipe->connected) return ERROR_PIPE_CONNECTED;
    for (;;) {
        if (pipe->cancelled.load()) return ERROR_OPERATION_ABORTED;
        Transfer transfer;
        if (!transfer.Ready()) return ::GetLastError();
        BOOL ok = ::ConnectNamedPipe(pipe->handle, &transfer.overlapped);
        DWORD done = 0;
        u32 result = ERROR_SUCCESS;
        if (!ok && ::GetLastError() == ERROR_PIPE_CONNECTED) result = ERROR_SUCCESS;  // came before the call
        else result = Finish(pipe->handle, &transfer.overlapped, ok, &done, 0);
        if (result == ERROR_NO_DATA) {
            // A client that came and went before the call: its instance is taken back and
            // the wait goes on for the next one.
            ::DisconnectNamedPipe(pipe->handle);
            continue;
        }
        if (result == ERROR_SUCCESS) pipe->connected = true;
        return result;
    }
}

u32 DisconnectNamedPipe(PipeHandle pipe) {
    if (pipe == nullptr || !pipe->server) return ERROR_INVALID_HANDLE;
    pipe->connected = false;
    if (!::DisconnectNamedPipe(pipe->handle)) {
        DWORD error = ::GetLastError();
        return error == ERROR_PIPE_NOT_CONNECTED ? u32(ERROR_SUCCESS) : u32(error);
    }
    return ERROR_SUCCESS;
}

u32 WaitNamedPipe(std::u16string_view name, u32 timeout) {
    std::u16string_view rest;
    if (!PipeName(name, &rest)) return ERROR_INVALID_NAME;
    std::wstring wide = win32::WideString(name);
    u32 limit = timeout == NMPWAIT_USE_DEFAULT_WAIT ? 50 : timeout;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    for (;;) {
        u32 left = 1;
        if (limit != NMPWAIT_WAIT_FOREVER) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return ERROR_SEM_TIMEOUT;
            left = static_cast<u32>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
        } else {
            left = 0xFFFFFFFF;
        }
        if (::WaitNamedPipeW(wide.c_str(), left)) return ERROR_SUCCESS;
        DWORD error = ::GetLastError();
        if (error == ERROR_SEM_TIMEOUT) return ERROR_SEM_TIMEOUT;
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_BAD_PATHNAME) return error;
        // No server has made the pipe yet: look again shortly.
        ::Sleep(10);
    }
}

u32 OpenPipe(std::u16string_view name, PipeHandle* pipe) {
    if (pipe == nullptr) return ERROR_INVALID_PARAMETER;
    *pipe = INVALID_PIPE_HANDLE;
    std::u16string_view rest;
    if (!PipeName(name, &rest)) return ERROR_INVALID_NAME;
    std::wstring wide = win32::WideString(name);
    // The server learns who we are, but may not act as us.
    HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        return error == ERROR_PATH_NOT_FOUND || error == ERROR_BAD_PATHNAME ? u32(ERROR_FILE_NOT_FOUND)
                                                                             : u32(error);
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(handle, &mode, nullptr, nullptr)) {
        DWORD error = ::GetLastError();
        ::CloseHandle(handle);
        return error;
    }
    auto* made = new (std::nothrow) NamedPipe;
    if (made == nullptr) {
        ::CloseHandle(handle);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    made->handle = handle;
    *pipe = made;
    return ERROR_SUCCESS;
}

u32 SetPipeMessageMode(PipeHandle pipe) { return pipe == nullptr ? u32(ERROR_INVALID_HANDLE) : u32(ERROR_SUCCESS); }

u32 ReadPipe(PipeHandle pipe, void* buffer, u32 size, u32* read) {
    if (read != nullptr) *read = 0;
    if (pipe == nullptr) return ERROR_INVALID_HANDLE;
    if (buffer == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    if (pipe->handle == INVALID_HANDLE_VALUE) return ERROR_BROKEN_PIPE;
    if (pipe->cancelled.load()) return ERROR_OPERATION_ABORTED;
    Transfer transfer;
    if (!transfer.Ready()) return ::GetLastError();
    BOOL ok = ::ReadFile(pipe->handle, buffer, size, nullptr, &transfer.overlapped);
    DWORD done = 0;
    u32 result = Finish(pipe->handle, &transfer.overlapped, ok, &done, pipe->readTimeout);
    if (result == ERROR_MORE_DATA) done = size;
    if (read != nullptr) *read = done;
    if (result == ERROR_PIPE_NOT_CONNECTED || result == ERROR_NO_DATA) result = ERROR_BROKEN_PIPE;
    return result;
}

u32 WritePipe(PipeHandle pipe, const void* data, u32 size, u32* written) {
    if (written != nullptr) *written = 0;
    if (pipe == nullptr) return ERROR_INVALID_HANDLE;
    if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    if (pipe->handle == INVALID_HANDLE_VALUE) return ERROR_NO_DATA;
    if (pipe->cancelled.load()) return ERROR_OPERATION_ABORTED;
    Transfer transfer;
    if (!transfer.Ready()) return ::GetLastError();
    BOOL ok = ::WriteFile(pipe->handle, data, size, nullptr, &transfer.overlapped);
    DWORD done = 0;
    u32 result = Finish(pipe->handle, &transfer.overlapped, ok, &done, pipe->writeTimeout);
    if (written != nullptr) *written = done;
    if (result == ERROR_SEM_TIMEOUT) Break(pipe);
    if (result == ERROR_BROKEN_PIPE || result == ERROR_PIPE_NOT_CONNECTED) result = ERROR_NO_DATA;
    return result;
}

u32 FlushPipe(PipeHandle pipe) {
    if (pipe == nullptr) return ERROR_INVALID_HANDLE;
    // A server's disconnect drops what its client has not read yet: the flush waits until
    // the client has read it (or gone).
    if (pipe->server && pipe->connected && !::FlushFileBuffers(pipe->handle)) {
        DWORD error = ::GetLastError();
        return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ? u32(ERROR_SUCCESS) : u32(error);
    }
    return ERROR_SUCCESS;
}

u32 SetPipeReadTimeout(PipeHandle pipe, u32 timeout) {
    if (pipe == nullptr) return ERROR_INVALID_HANDLE;
    pipe->readTimeout = timeout;
    return ERROR_SUCCESS;
}

u32 SetPipeWriteTimeout(PipeHandle pipe, u32 timeout) {
    if (pipe == nullptr) return ERROR_INVALID_HANDLE;
    pipe->writeTimeout = timeout;
    return ERROR_SUCCESS;
}

u32 CancelPipeWaits(PipeHandle pipe, bool cancel) {
    if (pipe == nullptr) return ERROR_INVALID_HANDLE;
    pipe->cancelled.store(cancel);
    // A transfer already waiting ends with ERROR_OPERATION_ABORTED.
    if (cancel && pipe->handle != INVALID_HANDLE_VALUE) ::CancelIoEx(pipe->handle, nullptr);
    return ERROR_SUCCESS;
}

void ClosePipe(PipeHandle pipe) {
    if (pipe == nullptr) return;
    if (pipe->handle != INVALID_HANDLE_VALUE) {
        if (pipe->server && pipe->connected) ::DisconnectNamedPipe(pipe->handle);
        ::CloseHandle(pipe->handle);
    }
    delete pipe;
}

}  // namespace platform
