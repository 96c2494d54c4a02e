// Linux implementation (plain POSIX) of the helpers every platform facility shares:
// errno translation, exact name conversion, whole-file reads and durable replacement.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "internal.h"
#include "platform/errors.h"
#include "platform/machine.h"

namespace platform {

// Turns POSIX calls into Win32-style results: failures pass through one errno table, and names
// convert between UTF-16 and a byte form that keeps lone surrogates. Files are read whole under a
// size limit and replaced by writing a temporary file, syncing it, renaming it and then syncing
// the folder. A replacement takes no lock itself, so writers that share a temporary name must be
// serialised, for which FileLock's flock-based lock can serve.
u32 ErrorFromErrno(int error) {
    switch (error) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM:
        case ENOBUFS: return ERROR_NOT_ENOUGH_MEMORY;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case EPIPE:
        case ECONNRESET: return ERROR_BROKEN_PIPE;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EBUSY: return ERROR_SHARING_VIOLATION;
        case ETIMEDOUT: return ERROR_SEM_TIMEOUT;
        case ECONNREFUSED: return ERROR_FILE_NOT_FOUND;
        case EAGAIN: return ERROR_PIPE_BUSY;
        case EMSGSIZE: return ERROR_MORE_DATA;
        case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
        case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
        // An errno without a case still becomes a failure, so only 0 translates to ERROR_SUCCESS.
        default: return ERROR_IO_DEVICE;
    }
}

}  // namespace platform

namespace platform::posix {

// A surrogate without its partner goes through the three-byte branch as it is, so 0xD800 becomes
// ED A0 80, which strict UTF-8 would refuse. FromWtf8 accepts that form, which lets such a name
// survive the round trip.
std::string ToWtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        u32 c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
            // increment keeps the low half from being encoded again.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Strict about structure: a stray continuation byte, a cut sequence, an overlong form or a value
// above 0x10FFFF gives false. *text then still holds what was converted before the bad sequence,
// so use it only after true.
bool FromWtf8(std::string_view bytes, std::u16string* text) {
    text->clear();
    size_t i = 0;
    while (i < bytes.size()) {
        u8 lead = static_cast<u8>(bytes[i]);
        u32 c;
        size_t count;
        u32 minimum;
        if (lead < 0x80) {
            c = lead;
            count = 0;
            minimum = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1F;
            count = 1;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0F;
            count = 2;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            c = lead & 0x07;
            count = 3;
            minimum = 0x10000;
        } else {
            return false;
        }
        // i is below the size here, so the subtraction cannot wrap; the check keeps the loop below
        // from reading past the end.
        if (bytes.size() - i - 1 < count) return false;
        for (size_t k = 1; k <= count; ++k) {
            u8 next = static_cast<u8>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            c = (c << 6) | (next & 0x3F);
        }
        // The minimum refuses overlong forms, so C0 AF (value 0x2F, below 0x80) does not pass as a
        // second spelling of a slash.
        if (c < minimum || c > 0x10FFFF) return false;
        i += count + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            *text += static_cast<char16_t>(0xD800 + (c >> 10));
            *text += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            *text += static_cast<char16_t>(c);
        }
    }
    return true;
}

u32 ReadWholeFile(const std::string& path, std::string* data, u64 limit) {
    data->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrorFromErrno(errno);
    u32 result = ERROR_SUCCESS;
    char chunk[65536];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            result = ErrorFromErrno(errno);
            break;
        }
        if (got == 0) break;
        // Tested before appending, so *data never grows beyond limit; a file of exactly limit
        // bytes is accepted.
        if (data->size() + static_cast<u64>(got) > limit) {
            result = ERROR_INVALID_DATA;
            break;
        }
        data->append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    // A failure part way through leaves no partial content with the caller.
    if (result != ERROR_SUCCESS) data->clear();
    return result;
}

// write may take fewer bytes than asked, so the loop continues from where the last call stopped.
static u32 WriteAll(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t put = ::write(fd, data.data() + done, data.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return ErrorFromErrno(errno);
        }
        done += static_cast<size_t>(put);
    }
    return ERROR_SUCCESS;
}

static std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The temporary file must be on the same file system as path, since rename cannot cross file
// systems. Until the rename succeeds, a failure leaves the old file untouched and removes the
// temporary one.
u32 ReplaceFileDurably(const std::string& path, const std::string& temporary,
                       std::string_view data, u32 mode) {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return ErrorFromErrno(errno);
    // The mode given to open is reduced by the umask and ignored for a leftover temporary file, so
    // it is set explicitly.
    u32 result = ::fchmod(fd, mode) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
    if (result == ERROR_SUCCESS) result = WriteAll(fd, data);
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on an empty or partial file.
    if (result == ERROR_SUCCESS && ::fsync(fd) != 0) result = ErrorFromErrno(errno);
    if (::close(fd) != 0 && result == ERROR_SUCCESS) result = ErrorFromErrno(errno);
    if (result == ERROR_SUCCESS && ::rename(temporary.c_str(), path.c_str()) != 0)
        result = ErrorFromErrno(errno);
    if (result != ERROR_SUCCESS) {
        ::unlink(temporary.c_str());
        return result;
    }
    // The rename is durable only once the folder's entry is on disk.
    int folder = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // An error from here on means that durability is uncertain, not that nothing changed: path
    // already names the new content.
    if (folder < 0) return ErrorFromErrno(errno);
    if (::fsync(folder) != 0) result = ErrorFromErrno(errno);
    ::close(folder);
    return result;
}

// With kForever the constructor blocks in flock; otherwise it polls until about limit milliseconds
// have passed, and a limit of 0 makes a single attempt. The outcome is in m_Result, and the
// descriptor stays open only when the lock is held.
FileLock::FileLock(const char* relative, u32 limit) : m_Result(ERROR_CANTOPEN) {
    std::string path;
    if ((m_Result = machine::Path(relative, &path)) != ERROR_SUCCESS) return;
    m_Fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_Fd < 0) {
        m_Result = ErrorFromErrno(errno);
        return;
    }
    struct timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    u32 pause = 1;
    while (::flock(m_Fd, limit == kForever ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // Contention is handled here, before translation, because on Linux EWOULDBLOCK equals
        // EAGAIN and would come out as ERROR_PIPE_BUSY.
        if (errno != EWOULDBLOCK || limit == kForever) {
            m_Result = ErrorFromErrno(errno);
            break;
        }
        struct timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative, but the unsigned sum wraps back to the right value:
        // from 1.9 s to 2.1 s it is 1000 - 800 = 200.
        u64 waited = static_cast<u64>(now.tv_sec - start.tv_sec) * 1000 +
                     static_cast<u64>((now.tv_nsec - start.tv_nsec) / 1000000);
        if (waited >= limit) {
            m_Result = ERROR_SEM_TIMEOUT;
            break;
        }
        struct timespec step = {0, static_cast<long>(pause) * 1000000L};
        ::nanosleep(&step, nullptr);
        // The pauses run 1, 2, 4, 8, 16 and then stay at 32 ms, so a short wait ends quickly and a
        // long one costs little.
        if (pause < 20) pause *= 2;
    }
    if (m_Result != ERROR_SUCCESS) {
        ::close(m_Fd);
        m_Fd = -1;
    }
}

FileLock::~FileLock() {
    if (m_Fd >= 0) ::close(m_Fd);  // closing the descriptor drops the lock
}

// A new folder gets exactly mode, whatever the umask; an existing one is accepted with the mode it
// has.
u32 MakeFolder(const std::string& path, u32 mode) {
    if (::mkdir(path.c_str(), mode) == 0) {
        if (::chmod(path.c_str(), mode) != 0) return ErrorFromErrno(errno);
        return ERROR_SUCCESS;
    }
    if (errno != EEXIST) return ErrorFromErrno(errno);
    struct stat st;
    // lstat does not follow links, so a symbolic link at path, even one to a folder, gives
    // ERROR_ALREADY_EXISTS.
    if (::lstat(path.c_str(), &st) != 0) return ErrorFromErrno(errno);
    return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
}

}  // namespace platform::posix
