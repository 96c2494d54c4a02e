// Linux implementation of the machine's drive-letter table: one folder per letter in use
// below <root>/drives, the DOS-device target beside it. Plain POSIX, and two calls of
// Linux's own: the folder's immutable flag (FS_IOC_SETFLAGS) and the process's mount
// table (/proc/self/mountinfo).
//
// A letter's folder stands for a volume only while a file system is mounted on it. On
// Windows a letter whose volume is gone has no root at all; here its folder would be a
// plain folder of the machine, and a program that writes to the letter would fill the
// machine's disk believing it writes to the volume. So a folder made for a letter is
// made immutable (nothing can be created in it, root included) until the letter is
// given back, and a letter of a volume device with nothing mounted has no root.
#include "platform/driveletters.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "internal.h"
#include "platform/machine.h"

namespace platform {

namespace {

constexpr u64 kTargetLimit = 4096;

// 'A' to 'Z' for a letter in either case, 0 otherwise.
char Upper(char16_t letter) {
    if (letter >= u'a' && letter <= u'z') return static_cast<char>(letter - u'a' + 'A');
    if (letter >= u'A' && letter <= u'Z') return static_cast<char>(letter);
    return 0;
}

u32 LetterPath(char upper, const char* suffix, std::string* path) {
    std::string relative = "drives/";
    relative += upper;
    relative += suffix;
    return machine::Path(relative, path);
}

// The folder's immutable flag set or cleared (root only, and where the file system keeps
// the flag; elsewhere the folder stays as it is). Whether it was set before.
bool SetImmutable(const std::string& folder, bool on) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool was = false;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        was = (flags & FS_IMMUTABLE_FL) != 0;
        int wanted = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        if (wanted != flags) (void)::ioctl(fd, FS_IOC_SETFLAGS, &wanted);
    }
    ::close(fd);
    return was;
}

// The letter's folder as the mount table writes it: the drives folder without symbolic
// links or "..", then the letter.
bool CanonicalFolder(char upper, std::string* folder) {
    std::string drives;
    if (machine::Path("drives", &drives) != ERROR_SUCCESS) return false;
    char resolved[PATH_MAX];
    if (::realpath(drives.c_str(), resolved) == nullptr) return false;
    *folder = resolved;
    *folder += '/';
    *folder += upper;
    return true;
}

// How many file systems are mounted on the folder (a canonical path), from this process's
// mount table, where blanks, tabs, newlines and backslashes of a mount point are written
// as octal escapes. The mounts themselves are not asked: a FUSE root whose server is gone
// may still answer a stat from the attributes the kernel keeps.
size_t MountsOn(const std::string& folder) {
    FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (table == nullptr) return 0;
    size_t mounts = 0;
    char* line = nullptr;
    size_t capacity = 0;
    while (::getline(&line, &capacity, table) > 0) {
        // mount id, parent id, major:minor, root, mount point, ...
        const char* field = line;
        for (int skip = 0; skip < 4 && field != nullptr; ++skip) {
            field = std::strchr(field, ' ');
            if (field != nullptr) ++field;
        }
        if (field == nullptr) continue;
        std::string point;
        for (const char* c = field; *c != 0 && *c != ' ' && *c != '\n'; ++c) {
            if (c[0] == '\\' && c[1] >= '0' && c[1] <= '3' && c[2] >= '0' && c[2] <= '7' && c[3] >= '0' &&
                c[3] <= '7') {
                point.push_back(static_cast<char>((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0')));
                c += 3;
            } else {
                point.push_back(*c);
            }
        }
        if (point == folder) ++mounts;
    }
    std::free(line);
    std::fclose(table);
    return mounts;
}

// Whether the file system mounted on the folder has lost its server. The kernel answers
// every request of such a FUSE mount with ENOTCONN (ECONNABORTED once aborted), and a
// statfs is a request it never answers from what it keeps.
bool LostItsServer(const std::string& folder) {
    struct statvfs st;
    return ::statvfs(folder.c_str(), &st) != 0 && (errno == ENOTCONN || errno == ECONNABORTED);
}

// Detaches the file systems on the folder that have lost their servers, the top one first,
// and stops at one that answers. The number of mounts left.
size_t DetachDeadMounts(const std::string& folder) {
    size_t mounts = MountsOn(folder);
    for (size_t layer = 0; mounts != 0 && layer < 64; ++layer) {
        if (!LostItsServer(folder) || ::umount2(folder.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) break;
        mounts = MountsOn(folder);
    }
    return mounts;
}

// The letters this process has defined: a volume device's letter waits for its mount a
// moment after it is defined. A letter of a volume device that an earlier process defined
// and that has nothing mounted lost its volume with that process.
std::mutex gDefinedLock;
std::set<char> gDefined;

bool DefinedHere(char upper) {
    std::lock_guard<std::mutex> hold(gDefinedLock);
    return gDefined.count(upper) != 0;
}

// Whether a target names a volume device (the Dokan driver's "\Device\Volume{GUID}").
bool IsVolumeDevice(const std::string& target) { return target.rfind("\\Device\\Volume{", 0) == 0; }

// A letter is in use while its folder exists. A folder whose file system has lost its
// server (ENOTCONN) is still there.
bool InUse(char upper) {
    if (upper == 'C') return true;
    std::string path;
    if (LetterPath(upper, "", &path) != ERROR_SUCCESS) return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    return errno == ENOTCONN;
}

// Whether a letter in use has a root: not when it leads to a volume device that an earlier
// process defined and nothing is mounted on its folder (its volume went with that process).
bool HasRoot(char upper) {
    if (upper == 'C' || DefinedHere(upper)) return true;
    std::string targetPath;
    std::string target;
    if (LetterPath(upper, ".target", &targetPath) != ERROR_SUCCESS ||
        posix::ReadWholeFile(targetPath, &target, kTargetLimit) != ERROR_SUCCESS || !IsVolumeDevice(target))
        return true;
    std::string canonical;
    return !CanonicalFolder(upper, &canonical) || MountsOn(canonical) != 0;
}

}  // namespace

u32 GetLogicalDrives() {
    u32 mask = 0;
    for (char c = 'A'; c <= 'Z'; ++c)
        if (InUse(c)) mask |= 1u << (c - 'A');
    return mask;
}

u32 GetDriveType(char16_t letter) {
    char upper = Upper(letter);
    if (upper == 0) return DRIVE_UNKNOWN;
    return InUse(upper) ? DRIVE_FIXED : DRIVE_NO_ROOT_DIR;
}

u32 QueryDosDevice(char16_t letter, std::u16string* target) {
    if (target == nullptr) return ERROR_INVALID_PARAMETER;
    target->clear();
    char upper = Upper(letter);
    if (upper == 0) return ERROR_INVALID_PARAMETER;
    if (!InUse(upper)) return ERROR_FILE_NOT_FOUND;
    std::string path;
    u32 result = LetterPath(upper, ".target", &path);
    if (result != ERROR_SUCCESS) return result;
    std::string text;
    if (posix::ReadWholeFile(path, &text, kTargetLimit) == ERROR_SUCCESS &&
        posix::FromWtf8(text, target) && !target->empty())
        return ERROR_SUCCESS;
    // A letter without a recorded target is a plain folder drive, like the system drive.
    *target = u"\\Device\\LedraDrive";
    *target += static_cast<char16_t>(upper);
    return ERROR_SUCCESS;
}

u32 OpenVolume(char16_t letter) {
    char upper = Upper(letter);
    if (upper == 0) return ERROR_INVALID_NAME;
    return InUse(upper) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

u32 DefineDosDevice(char16_t letter, std::u16string_view target) {
    char upper = Upper(letter);
    if (upper == 0) return ERROR_INVALID_PARAMETER;
    std::string folder;
    std::string targetPath;
    u32 result = LetterPath(upper, "", &folder);
    if (result != ERROR_SUCCESS) return result;
    (void)LetterPath(upper, ".target", &targetPath);
    std::string drives;
    (void)machine::Path("drives", &drives);
    if ((result = posix::MakeFolder(drives, 0755)) != ERROR_SUCCESS) return result;
    if (::mkdir(folder.c_str(), 0755) != 0)
        return errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrorFromErrno(errno);
    std::string temporary = targetPath + ".new";
    result = posix::ReplaceFileDurably(targetPath, temporary, posix::ToWtf8(target), 0644);
    if (result != ERROR_SUCCESS) {
        ::rmdir(folder.c_str());
        return result;
    }
    // Nothing lands in the folder while no volume is mounted on it.
    (void)SetImmutable(folder, true);
    std::lock_guard<std::mutex> hold(gDefinedLock);
    gDefined.insert(upper);
    return ERROR_SUCCESS;
}

u32 RemoveDosDevice(char16_t letter) {
    char upper = Upper(letter);
    if (upper == 0) return ERROR_INVALID_PARAMETER;
    if (upper == 'C') return ERROR_ACCESS_DENIED;
    if (!InUse(upper)) return ERROR_FILE_NOT_FOUND;
    std::string folder;
    std::string targetPath;
    u32 result = LetterPath(upper, "", &folder);
    if (result != ERROR_SUCCESS) return result;
    (void)LetterPath(upper, ".target", &targetPath);
    // A file system that has lost its server still holds the folder: it is detached first.
    // One that is served keeps it.
    std::string canonical;
    if (CanonicalFolder(upper, &canonical) && DetachDeadMounts(canonical) != 0) return ErrorFromErrno(EBUSY);
    bool immutable = SetImmutable(folder, false);
    if (::rmdir(folder.c_str()) != 0) {
        int error = errno;
        if (immutable) (void)SetImmutable(folder, true);
        return error == ENOTEMPTY || error == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrorFromErrno(error);
    }
    ::unlink(targetPath.c_str());
    std::lock_guard<std::mutex> hold(gDefinedLock);
    gDefined.erase(upper);
    return ERROR_SUCCESS;
}

u32 DriveFolder(char16_t letter, std::string* folder) {
    if (folder == nullptr) return ERROR_INVALID_PARAMETER;
    folder->clear();
    char upper = Upper(letter);
    if (upper == 0) return ERROR_INVALID_PARAMETER;
    return LetterPath(upper, "", folder);
}

u32 ResolveDrivePath(std::u16string_view path, std::string* folder) {
    if (folder == nullptr) return ERROR_INVALID_PARAMETER;
    folder->clear();
    if (path.size() < 3 || Upper(path[0]) == 0 || path[1] != u':' || path[2] != u'\\')
        return ERROR_BAD_PATHNAME;
    char upper = Upper(path[0]);
    std::string walk;
    u32 result = LetterPath(upper, "", &walk);
    if (result != ERROR_SUCCESS) return result;
    if (!InUse(upper)) return ERROR_PATH_NOT_FOUND;
    if (!HasRoot(upper)) return ERROR_PATH_NOT_FOUND;
    std::u16string_view rest = path.substr(3);
    if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
    std::string current = walk;
    while (!rest.empty()) {
        size_t end = rest.find(u'\\');
        std::u16string_view part = rest.substr(0, end);
        rest.remove_prefix(end == std::u16string_view::npos ? rest.size() : end + 1);
        if (part.empty() || part == u"." || part == u".." ||
            (end != std::u16string_view::npos && rest.empty()))
            return ERROR_BAD_PATHNAME;
        for (char16_t c : part)
            if (c == u'/' || c == 0) return ERROR_BAD_PATHNAME;
        current += '/';
        current += posix::ToWtf8(part);
        struct stat st;
        if (::lstat(current.c_str(), &st) != 0)
            return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
        if (!S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;  // a symlink or a file
    }
    *folder = current;
    return ERROR_SUCCESS;
}

bool FolderIsEmpty(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool empty = true;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

}  // namespace platform
