// ledra-img's local calls on Linux: plain POSIX.
#include "ledra-img/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ledraimg::local {

namespace {

// Has to run straight after the failing call, before anything else can change errno. It always
// returns false, so callers can return its result directly; error may be null.
bool Refuse(std::string* error) {
    if (error) *error = std::strerror(errno);
    return false;
}

Entry::Kind KindOf(mode_t mode) {
    if (S_ISREG(mode)) return Entry::Kind::File;
    if (S_ISDIR(mode)) return Entry::Kind::Directory;
    if (S_ISLNK(mode)) return Entry::Kind::Link;
    if (S_ISCHR(mode)) return Entry::Kind::CharDevice;
    if (S_ISBLK(mode)) return Entry::Kind::BlockDevice;
    if (S_ISFIFO(mode)) return Entry::Kind::Fifo;
    if (S_ISSOCK(mode)) return Entry::Kind::Socket;
    return Entry::Kind::Other;
}

// Owns the descriptor it is given and closes it on destruction.
class CFdReader final : public CReader {
public:
    explicit CFdReader(int fd) : m_Fd(fd) {}
    ~CFdReader() override { ::close(m_Fd); }

    bool Read(u8* buffer, u32 capacity, u32* got, std::string* error) override {
        for (;;) {
            ssize_t n = ::read(m_Fd, buffer, capacity);
            // A read interrupted by a signal before any data arrived is simply tried again.
            // Otherwise *got may be less than capacity, and 0 means the end of the file.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Refuse(error);
            *got = static_cast<u32>(n);
            return true;
        }
    }

private:
    int m_Fd;
};

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

// Nothing to do: POSIX streams pass bytes through unchanged.
void PrepareStandardStreams() {}

// Repeats until everything is written, since a pipe may take only part: if 4096 of 10000 bytes go
// out, the next round sends the remaining 5904. This bypasses stdio, so text still buffered for
// stdout must be flushed first to keep its place.
bool WriteOut(const u8* data, u32 length) {
    while (length > 0) {
        ssize_t n = ::write(STDOUT_FILENO, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<u32>(n);
    }
    return true;
}

// Follows symbolic links. A device, folder or missing path gives false and leaves *length
// untouched.
bool RegularFileLength(const std::string& path, u64* length) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *length = static_cast<u64>(st.st_size);
    return true;
}

bool SetFileLength(const std::string& path, u64 length, std::string* error) {
    if (::truncate(path.c_str(), static_cast<off_t>(length)) != 0) return Refuse(error);
    return true;
}

bool Describe(const std::string& path, bool follow, Entry* entry, std::string* error) {
    struct stat st {};
    // With follow a link is described by its target, without it as the link itself; only then can
    // the kind be Link.
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return Refuse(error);
    *entry = Entry{};
    entry->kind = KindOf(st.st_mode);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644
    // becomes 0644.
    entry->permissions = static_cast<u16>(st.st_mode & 07777);
    entry->uid = st.st_uid;
    entry->gid = st.st_gid;
    entry->accessTime = st.st_atim.tv_sec;
    entry->modifyTime = st.st_mtim.tv_sec;
    entry->size = static_cast<u64>(st.st_size);
    entry->links = static_cast<u32>(st.st_nlink);
    // Device and inode together identify a file, so two hard links to it give the same pair.
    entry->identity[0] = static_cast<u64>(st.st_dev);
    entry->identity[1] = static_cast<u64>(st.st_ino);
    entry->deviceMajor = major(st.st_rdev);
    entry->deviceMinor = minor(st.st_rdev);
    return true;
}

// Names come in the order the system returns them, unsorted; the list is emptied even when opening
// fails.
bool List(const std::string& path, std::vector<std::string>* names, std::string* error) {
    names->clear();
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) return Refuse(error);
    while (dirent* entry = ::readdir(folder)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names->push_back(name);
    }
    ::closedir(folder);
    return true;
}

bool ReadLink(const std::string& path, std::string* target, std::string* error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Refuse(error);
    // The 4096 spare bytes cover links whose reported size is 0 or that grow after the lstat.
    std::vector<char> text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 4096);
    ssize_t got = ::readlink(path.c_str(), text.data(), text.size());
    if (got < 0) return Refuse(error);
    // readlink adds no terminator, so the returned count sets the length.
    target->assign(text.data(), static_cast<size_t>(got));
    return true;
}

std::unique_ptr<CReader> OpenReader(const std::string& path, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Called only to fill in error; its false cannot serve as the result here, so null is
        // returned separately.
        Refuse(error);
        return nullptr;
    }
    return std::make_unique<CFdReader>(fd);
}

}  // namespace ledraimg::local
