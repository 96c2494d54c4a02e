// The Win32 headers, made to live beside the platform layer's own headers: those declare
// the names of the Win32 calls, codes and records they stand for (in namespace platform),
// and several of these names are macros of the Win32 headers. This header includes the
// Win32 headers, keeps what the implementation needs of the macros it then removes, and
// removes them. Every file of platform/win32 includes it (through internal.h) before any
// platform header. The values of the removed codes are the same in both.
#pragma once

#include <windows.h>
#include <dbt.h>
#include <sddl.h>
#include <winioctl.h>

namespace platform::win32 {

// The predefined key of the Win32 registry.
inline ::HKEY MachineKey() { return HKEY_LOCAL_MACHINE; }

}  // namespace platform::win32

#undef CP_UTF8
#undef CreateEvent
#undef CreateNamedPipe
#undef DBT_CUSTOMEVENT
#undef DBT_DEVICEARRIVAL
#undef DBT_DEVICEQUERYREMOVE
#undef DBT_DEVICEQUERYREMOVEFAILED
#undef DBT_DEVICEREMOVECOMPLETE
#undef DBT_DEVICEREMOVEPENDING
#undef DBT_DEVTYP_DEVICEINTERFACE
#undef DBT_DEVTYP_HANDLE
#undef DEVICE_NOTIFY_SERVICE_HANDLE
#undef DEVICE_NOTIFY_WINDOW_HANDLE
#undef DRIVE_FIXED
#undef DRIVE_NO_ROOT_DIR
#undef DRIVE_REMOVABLE
#undef DRIVE_UNKNOWN
#undef DefineDosDevice
#undef DeleteVolumeMountPoint
#undef ERROR_ACCESS_DENIED
#undef ERROR_ALREADY_EXISTS
#undef ERROR_BADDB
#undef ERROR_BADKEY
#undef ERROR_BAD_PATHNAME
#undef ERROR_BAD_PIPE
#undef ERROR_BROKEN_PIPE
#undef ERROR_CANTOPEN
#undef ERROR_CANTREAD
#undef ERROR_CANTWRITE
#undef ERROR_CRC
#undef ERROR_DIR_NOT_EMPTY
#undef ERROR_DISK_FULL
#undef ERROR_FILENAME_EXCED_RANGE
#undef ERROR_FILE_EXISTS
#undef ERROR_FILE_NOT_FOUND
#undef ERROR_HANDLE_EOF
#undef ERROR_INSUFFICIENT_BUFFER
#undef ERROR_INVALID_DATA
#undef ERROR_INVALID_FUNCTION
#undef ERROR_INVALID_HANDLE
#undef ERROR_INVALID_NAME
#undef ERROR_INVALID_PARAMETER
#undef ERROR_IO_DEVICE
#undef ERROR_IO_INCOMPLETE
#undef ERROR_IO_PENDING
#undef ERROR_KEY_DELETED
#undef ERROR_MORE_DATA
#undef ERROR_NOT_A_REPARSE_POINT
#undef ERROR_NOT_ENOUGH_MEMORY
#undef ERROR_NOT_SUPPORTED
#undef ERROR_NO_DATA
#undef ERROR_NO_MORE_ITEMS
#undef ERROR_OPERATION_ABORTED
#undef ERROR_OUTOFMEMORY
#undef ERROR_PATH_NOT_FOUND
#undef ERROR_PIPE_BUSY
#undef ERROR_PIPE_CONNECTED
#undef ERROR_PIPE_NOT_CONNECTED
#undef ERROR_READ_FAULT
#undef ERROR_SECTOR_NOT_FOUND
#undef ERROR_SEM_TIMEOUT
#undef ERROR_TIMEOUT
#undef ERROR_SERVICE_ALREADY_RUNNING
#undef ERROR_SERVICE_DOES_NOT_EXIST
#undef ERROR_SERVICE_NOT_ACTIVE
#undef ERROR_SERVICE_SPECIFIC_ERROR
#undef ERROR_SHARING_VIOLATION
#undef ERROR_SUCCESS
#undef ERROR_TOO_MANY_OPEN_FILES
#undef ERROR_WRITE_FAULT
#undef ES_AWAYMODE_REQUIRED
#undef ES_CONTINUOUS
#undef ES_SYSTEM_REQUIRED
#undef GetDriveType
#undef HKEY_LOCAL_MACHINE
#undef INFINITE
#undef KEY_ALL_ACCESS
#undef KEY_CREATE_SUB_KEY
#undef KEY_ENUMERATE_SUB_KEYS
#undef KEY_QUERY_VALUE
#undef KEY_READ
#undef KEY_SET_VALUE
#undef KEY_WOW64_32KEY
#undef KEY_WOW64_64KEY
#undef KEY_WRITE
#undef MAXIMUM_WAIT_OBJECTS
#undef NMPWAIT_USE_DEFAULT_WAIT
#undef NMPWAIT_WAIT_FOREVER
#undef PBT_APMPOWERSTATUSCHANGE
#undef PBT_APMQUERYSUSPEND
#undef PBT_APMQUERYSUSPENDFAILED
#undef PBT_APMRESUMEAUTOMATIC
#undef PBT_APMRESUMECRITICAL
#undef PBT_APMRESUMESUSPEND
#undef PBT_APMSUSPEND
#undef PBT_POWERSETTINGCHANGE
#undef PIPE_UNLIMITED_INSTANCES
#undef QueryDosDevice
#undef REG_BINARY
#undef REG_CREATED_NEW_KEY
#undef REG_DWORD
#undef REG_EXPAND_SZ
#undef REG_MULTI_SZ
#undef REG_NONE
#undef REG_OPENED_EXISTING_KEY
#undef REG_QWORD
#undef REG_SZ
#undef RegCreateKey
#undef RegDeleteKey
#undef RegDeleteValue
#undef RegOpenKey
#undef RegQueryValue
#undef RegSetValue
#undef RegisterDeviceNotification
#undef RegisterServiceCtrlHandlerEx
#undef SERVICE_ACCEPT_POWEREVENT
#undef SERVICE_ACCEPT_SHUTDOWN
#undef SERVICE_ACCEPT_STOP
#undef SERVICE_CONTROL_DEVICEEVENT
#undef SERVICE_CONTROL_INTERROGATE
#undef SERVICE_CONTROL_POWEREVENT
#undef SERVICE_CONTROL_SHUTDOWN
#undef SERVICE_CONTROL_STOP
#undef SERVICE_RUNNING
#undef SERVICE_START_PENDING
#undef SERVICE_STOPPED
#undef SERVICE_STOP_PENDING
#undef SERVICE_WIN32_OWN_PROCESS
#undef SERVICE_WIN32_SHARE_PROCESS
#undef SetVolumeMountPoint
#undef StartServiceCtrlDispatcher
#undef WAIT_FAILED
#undef WAIT_OBJECT_0
#undef WAIT_TIMEOUT
#undef WaitNamedPipe
