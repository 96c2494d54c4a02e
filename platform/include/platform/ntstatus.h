// NTSTATUS: the 32-bit result of every file-system callback. The top two bits give the
// severity (0 success, 1 information, 2 warning, 3 error), so a value is a success
// exactly when it is not negative as a signed number.
#pragma once

#include <cstdint>

using NTSTATUS = std::int32_t;

// Warnings fail this test along with errors: STATUS_BUFFER_OVERFLOW (0x80000005) is -2147483643 as
// a signed number. Code that accepts a warning has to compare against that constant itself.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

// Codes with the top bit set do not fit a signed 32-bit literal, so they are given unsigned and
// the cast keeps their bit pattern: 0xC0000001 becomes -1073741823.
constexpr NTSTATUS NtStatus(std::uint32_t value) { return static_cast<NTSTATUS>(value); }

constexpr NTSTATUS STATUS_SUCCESS = NtStatus(0x00000000);
// This code and the next have severity 2 (top bits 10); every constant from STATUS_UNSUCCESSFUL on
// has severity 3 (top bits 11).
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = NtStatus(0x80000005);
constexpr NTSTATUS STATUS_NO_MORE_FILES = NtStatus(0x80000006);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = NtStatus(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = NtStatus(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_HANDLE = NtStatus(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = NtStatus(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_FILE = NtStatus(0xC000000F);
constexpr NTSTATUS STATUS_ACCESS_DENIED = NtStatus(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = NtStatus(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = NtStatus(0xC0000024);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = NtStatus(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = NtStatus(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = NtStatus(0xC0000035);
constexpr NTSTATUS STATUS_OBJECT_PATH_INVALID = NtStatus(0xC0000039);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = NtStatus(0xC000003A);
constexpr NTSTATUS STATUS_OBJECT_PATH_SYNTAX_BAD = NtStatus(0xC000003B);
constexpr NTSTATUS STATUS_SHARING_VIOLATION = NtStatus(0xC0000043);
constexpr NTSTATUS STATUS_DELETE_PENDING = NtStatus(0xC0000056);
constexpr NTSTATUS STATUS_DISK_FULL = NtStatus(0xC000007F);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = NtStatus(0xC000009A);
constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = NtStatus(0xC00000A2);
constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = NtStatus(0xC00000BA);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = NtStatus(0xC00000BB);
constexpr NTSTATUS STATUS_DIRECTORY_NOT_EMPTY = NtStatus(0xC0000101);
constexpr NTSTATUS STATUS_FILE_CORRUPT_ERROR = NtStatus(0xC0000102);
constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = NtStatus(0xC0000103);
constexpr NTSTATUS STATUS_NAME_TOO_LONG = NtStatus(0xC0000106);
constexpr NTSTATUS STATUS_CANCELLED = NtStatus(0xC0000120);
constexpr NTSTATUS STATUS_CANNOT_DELETE = NtStatus(0xC0000121);
constexpr NTSTATUS STATUS_FILE_CLOSED = NtStatus(0xC0000128);
constexpr NTSTATUS STATUS_UNRECOGNIZED_VOLUME = NtStatus(0xC000014F);
constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = NtStatus(0xC0000185);
constexpr NTSTATUS STATUS_TOO_MANY_LINKS = NtStatus(0xC0000265);
constexpr NTSTATUS STATUS_CANNOT_MAKE = NtStatus(0xC00002EA);
constexpr NTSTATUS STATUS_FILE_TOO_LARGE = NtStatus(0xC0000904);

// A Win32 error code carried as an NTSTATUS (facility 7, error severity), as Windows'
// own conversion builds it: ERROR_INVALID_PARAMETER (87) becomes 0xC0070057.
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
// Zero is handled apart because the bits added below would turn it into 0xC0070000, an error. Any
// other input gives a value that fails NT_SUCCESS. The result is not mapped to the named
// constants: 5 (access denied) gives 0xC0070005, which does not compare equal to
// STATUS_ACCESS_DENIED (0xC0000022).
constexpr NTSTATUS NtStatusFromWin32(std::uint32_t error) {
    // The mask keeps a large code from spilling into the facility bits, so only its low 16 bits
    // survive: 0x10057 gives the same status as 0x57 (87).
    return error == 0 ? STATUS_SUCCESS : NtStatus((error & 0xFFFF) | (7u << 16) | 0xC0000000u);
}
