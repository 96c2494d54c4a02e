// The one translation of callback results into errno values, which the FUSE driver
// answers the kernel with.
#include <cerrno>

#include "platform/dokan.h"

namespace dokan {

namespace {

// One row of the table: a status matched by its exact value, and the positive errno it becomes.
struct StatusErrno {
    NTSTATUS status;
    int error;
};

// Rows are scanned from the top and the first match wins, so a second row for the same status
// would have no effect. Several statuses may share an errno. The invalid parameter error has a row
// for its NTSTATUS and another for its converted Win32 code, because the lookup compares whole
// values. Rows giving EIO agree with the fallback of the lookup.
constexpr StatusErrno kStatusErrno[] = {
    {STATUS_BUFFER_OVERFLOW, ERANGE},
    {STATUS_UNSUCCESSFUL, EIO},
    {STATUS_NOT_IMPLEMENTED, ENOSYS},
    {STATUS_INVALID_HANDLE, EBADF},
    {STATUS_INVALID_PARAMETER, EINVAL},
    {NtStatusFromWin32(ERROR_INVALID_PARAMETER), EINVAL},
    {STATUS_NO_SUCH_FILE, ENOENT},
    {STATUS_ACCESS_DENIED, EACCES},
    {STATUS_BUFFER_TOO_SMALL, ERANGE},
    {STATUS_OBJECT_TYPE_MISMATCH, EINVAL},
    {STATUS_OBJECT_NAME_INVALID, EINVAL},
    {STATUS_NAME_TOO_LONG, ENAMETOOLONG},
    {STATUS_OBJECT_NAME_NOT_FOUND, ENOENT},
    {STATUS_OBJECT_NAME_COLLISION, EEXIST},
    {STATUS_OBJECT_PATH_INVALID, EINVAL},
    {STATUS_OBJECT_PATH_NOT_FOUND, ENOENT},
    {STATUS_OBJECT_PATH_SYNTAX_BAD, EINVAL},
    {STATUS_SHARING_VIOLATION, EBUSY},
    {STATUS_DELETE_PENDING, ENOENT},
    {STATUS_DISK_FULL, ENOSPC},
    {STATUS_INSUFFICIENT_RESOURCES, ENOMEM},
    {STATUS_MEDIA_WRITE_PROTECTED, EROFS},
    {STATUS_FILE_IS_A_DIRECTORY, EISDIR},
    {STATUS_NOT_SUPPORTED, EOPNOTSUPP},
    {STATUS_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
    {STATUS_NOT_A_DIRECTORY, ENOTDIR},
    {STATUS_FILE_CORRUPT_ERROR, EIO},
    {STATUS_CANCELLED, ECANCELED},
    {STATUS_CANNOT_DELETE, EPERM},
    {STATUS_FILE_CLOSED, EBADF},
    {STATUS_UNRECOGNIZED_VOLUME, EIO},
    {STATUS_IO_DEVICE_ERROR, EIO},
    {STATUS_TOO_MANY_LINKS, EMLINK},
    {STATUS_FILE_TOO_LARGE, EFBIG},
    {STATUS_CANNOT_MAKE, EIO},
};

}  // namespace

int NtStatusToErrno(NTSTATUS status) {
    // Success covers informational statuses too, as NT_SUCCESS accepts any non-negative value.
    // Warnings are negative and go on to the table, which is how STATUS_BUFFER_OVERFLOW becomes
    // ERANGE.
    if (NT_SUCCESS(status)) return 0;
    for (const StatusErrno& entry : kStatusErrno) {
        if (entry.status == status) return entry.error;
    }
    // Every other warning or error, the all-ones catch-all included.
    return EIO;
}

}  // namespace dokan
