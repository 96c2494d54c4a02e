// Linux implementation (plain POSIX) of the machine's drive-letter table: one folder per
// letter in use below <root>/drives, the DOS-device target beside it.
#include "platform/driveletters.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
    if (result != ERROR_SUCCESS) ::rmdir(folder.c_str());
    return result;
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
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0 && errno == ENOTCONN)
        (void)::umount2(folder.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    if (::rmdir(folder.c_str()) != 0)
        return errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrorFromErrno(errno);
    ::unlink(targetPath.c_str());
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
