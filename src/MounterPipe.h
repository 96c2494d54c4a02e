// Everything that crosses the command pipe "\\.\pipe\LEDRA_MOUNTER_PIPE" and the
// notification pipe "\\.\pipe\LEDRA_MOUNTER_PIPE_NOTIFY": command, reply and notification
// codes, the wire records, and the service result codes that travel as reply status.
//
// All integers are little-endian; GUIDs are 16 bytes in the Windows in-memory layout. The
// records are declared from byte-array fields, so they have alignment 1 and exactly the
// size of their bytes on the wire.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/guid.h"
#include "tarn/types.h"

constexpr char16_t kMounterPipeName[] = u"\\\\.\\pipe\\LEDRA_MOUNTER_PIPE";
constexpr char16_t kMounterNotifyPipeName[] = u"\\\\.\\pipe\\LEDRA_MOUNTER_PIPE_NOTIFY";

// Command codes (the first word of a request).
enum : u32 {
    MOUNTER_CMD_MOUNT = 0,
    MOUNTER_CMD_RESERVED_1 = 1,
    MOUNTER_CMD_UNMOUNT = 2,
    MOUNTER_CMD_RESERVED_3 = 3,
    MOUNTER_CMD_LIST_VOLUMES = 4,
    MOUNTER_CMD_SET_LOGGING = 5,
    MOUNTER_CMD_RESERVED_6 = 6,
    MOUNTER_CMD_REFRESH_VOLUME = 7,
    MOUNTER_CMD_RESERVED_8 = 8,
    MOUNTER_CMD_OWNER_MODE = 9,
    MOUNTER_CMD_TREE = 10,
    MOUNTER_CMD_RESERVED_11 = 11,
    MOUNTER_CMD_MOUNT_UNMOUNTED = 12,
    MOUNTER_CMD_COUNT = 13,
};

// Reply codes (the first word of a reply).
enum : u32 {
    MOUNTER_REPLY_MOUNT = 1,
    MOUNTER_REPLY_UNMOUNT = 2,
    MOUNTER_REPLY_LOGGING = 3,
    MOUNTER_REPLY_OWNER_MODE = 4,
    MOUNTER_REPLY_REFRESH = 6,
};

// Notification records, and the events that choose them.
enum : u32 {
    MOUNTER_NOTIFY_CHANGED = 6,
    MOUNTER_NOTIFY_STOPPING = 8,
};
enum : u32 {
    NOTIFY_EVENT_COMMAND_DONE = 0,
    NOTIFY_EVENT_TREE_READY = 1,
    NOTIFY_EVENT_STOPPING = 2,
};

// Service result codes: the status of mount, unmount and refresh replies and the results
// of the volume and disk-manager operations.
enum : u32 {
    MOUNTER_STATUS_OK = 0,
    MOUNTER_STATUS_FAILED = 1,
    MOUNTER_STATUS_ALREADY_MOUNTED = 2,
    MOUNTER_STATUS_BAD_LETTER = 3,
    MOUNTER_STATUS_DRIVER_INSTALL = 4,
    MOUNTER_STATUS_START_FAILED = 5,
    MOUNTER_STATUS_DOKAN_MOUNT_FAILED = 6,
    MOUNTER_STATUS_BAD_MOUNT_POINT = 7,
    MOUNTER_STATUS_NO_ITEM = 9,
    MOUNTER_STATUS_NO_GROUP = 10,
    MOUNTER_STATUS_NO_VOLUME = 11,
    MOUNTER_STATUS_NOT_MOUNTED = 12,
    MOUNTER_STATUS_UNMOUNT_FAILED = 13,
    MOUNTER_STATUS_TIMEOUT = 20,
    MOUNTER_STATUS_NO_DEVICE = 22,
    MOUNTER_STATUS_UNSUPPORTED = 24,
};

// Kinds and flags of the list reply.
enum : u16 {
    MOUNTER_LIST_KIND_MBR = 1,  // and every group other than GPT and LVM
    MOUNTER_LIST_KIND_GPT = 2,
    MOUNTER_LIST_KIND_LVM = 3,
};
enum : u16 {
    MOUNTER_FS_KIND_EXT2 = 2,  // and every name other than "ext3" and "ext4"
    MOUNTER_FS_KIND_EXT3 = 3,
    MOUNTER_FS_KIND_EXT4 = 4,
};
enum : u32 {
    MOUNTER_VOLUME_FLAG_READ_ONLY_SUPPORT = 0x1,  // mount flag 0x200000
    MOUNTER_VOLUME_FLAG_UNSUPPORTED = 0x2,        // mount flag 0x100000
    MOUNTER_VOLUME_FLAG_NEEDS_RECOVERY = 0x4,     // mount flag 0x400000
    MOUNTER_VOLUME_FLAG_BIGALLOC = 0x8,           // mount flag 0x800000
};

constexpr u32 MOUNTER_REQUEST_SIZE = 0x234;  // the longest request: 564 bytes
constexpr u32 MOUNTER_PATH_CHARS = 260;      // mount point and label fields
constexpr u32 MOUNTER_EMPTY_LIST_SIZE = 1648;

// A GUID as 16 wire bytes.
struct WireGuid {
    u8 bytes[16];
    platform::GUID get() const { return platform::LoadGuid(bytes); }
    void set(const platform::GUID& guid) { platform::StoreGuid(guid, bytes); }
};
static_assert(sizeof(WireGuid) == 16);

// The head of every request, reply and notification. Requests: the command and a size the
// service ignores; replies: the reply code and the status; notifications and bare
// replies: the code and 8.
struct MounterHeader {
    le32 type;
    le32 size;
};
static_assert(sizeof(MounterHeader) == 8);
using MounterReply = MounterHeader;

// The buffer one request is read into.
struct MounterRequest {
    MounterHeader header;
    u8 fields[MOUNTER_REQUEST_SIZE - sizeof(MounterHeader)];
};
static_assert(sizeof(MounterRequest) == MOUNTER_REQUEST_SIZE);

struct MounterMountRequest {
    MounterHeader header;
    WireGuid groupId;
    WireGuid volumeId;
    u8 readOnly;  // non-zero: mount read-only
    u8 reserved[3];
    le16 mountPoint[MOUNTER_PATH_CHARS];  // NUL-terminated; empty: the service chooses
};
static_assert(sizeof(MounterMountRequest) == MOUNTER_REQUEST_SIZE);
static_assert(offsetof(MounterMountRequest, groupId) == 8);
static_assert(offsetof(MounterMountRequest, volumeId) == 24);
static_assert(offsetof(MounterMountRequest, readOnly) == 40);
static_assert(offsetof(MounterMountRequest, mountPoint) == 44);

struct MounterUnmountRequest {
    MounterHeader header;
    WireGuid groupId;
    WireGuid volumeId;
};
static_assert(sizeof(MounterUnmountRequest) == 40);

struct MounterLoggingRequest {
    MounterHeader header;
    u8 on;
};
static_assert(sizeof(MounterLoggingRequest) == 9);

struct MounterRefreshRequest {
    MounterHeader header;
    WireGuid groupId;
    le32 partitionNumber;
    le32 diskNumber;
};
static_assert(sizeof(MounterRefreshRequest) == 32);
static_assert(offsetof(MounterRefreshRequest, partitionNumber) == 24);
static_assert(offsetof(MounterRefreshRequest, diskNumber) == 28);

// 0xFFFFFFFF leaves a value unchanged; all three 0xFFFFFFFF ask for the current ones.
struct MounterOwnerModeRequest {
    MounterHeader header;
    le32 uid;
    le32 gid;
    le32 mode;
};
static_assert(sizeof(MounterOwnerModeRequest) == 20);

struct MounterTreeRequest {
    MounterHeader header;
    le32 action;  // 0 clear the disk tree, 1 build it
};
static_assert(sizeof(MounterTreeRequest) == 12);

struct MounterOwnerModeReply {
    MounterHeader header;  // {4, 0}
    le32 uid;
    le32 gid;
    le32 mode;
};
static_assert(sizeof(MounterOwnerModeReply) == 20);

// The list reply: this head, then per listed group a DiskDescription followed by its
// VolumeDescriptions; zeros up to the reply's size.
struct VolumeListHeader {
    le32 reserved0;
    le32 reserved1;
    le32 diskCount;
    le32 reserved2;
};
static_assert(sizeof(VolumeListHeader) == 16);

struct DiskDescription {
    u8 reserved[8];
    WireGuid groupId;
    le32 volumeCount;
    le16 kind;        // MOUNTER_LIST_KIND_*
    le16 diskNumber;  // of the first disk of the group's first volume; 0 for LVM groups
};
static_assert(sizeof(DiskDescription) == 32);
static_assert(offsetof(DiskDescription, groupId) == 8);
static_assert(offsetof(DiskDescription, volumeCount) == 24);
static_assert(offsetof(DiskDescription, kind) == 28);
static_assert(offsetof(DiskDescription, diskNumber) == 30);

struct VolumeDescription {
    le64 size;
    WireGuid volumeId;
    le32 flags;  // MOUNTER_VOLUME_FLAG_*
    le16 partitionNumber;
    le16 fileSystemKind;  // MOUNTER_FS_KIND_*
    u8 readOnly;
    u8 mounted;
    u8 offline;
    u8 reserved0;
    u8 reserved1[4];
    le16 mountPoint[MOUNTER_PATH_CHARS];
    le16 label[MOUNTER_PATH_CHARS];
    u8 reserved2[520];
};
static_assert(sizeof(VolumeDescription) == 1600);
static_assert(offsetof(VolumeDescription, volumeId) == 8);
static_assert(offsetof(VolumeDescription, flags) == 24);
static_assert(offsetof(VolumeDescription, partitionNumber) == 28);
static_assert(offsetof(VolumeDescription, fileSystemKind) == 30);
static_assert(offsetof(VolumeDescription, readOnly) == 32);
static_assert(offsetof(VolumeDescription, mounted) == 33);
static_assert(offsetof(VolumeDescription, offline) == 34);
static_assert(offsetof(VolumeDescription, mountPoint) == 40);
static_assert(offsetof(VolumeDescription, label) == 560);

// A request's fields as one of the records above (T no longer than the request).
template <typename T>
T requestAs(const MounterRequest& request) {
    static_assert(sizeof(T) <= sizeof(MounterRequest));
    T record;
    std::memcpy(&record, &request, sizeof record);
    return record;
}

// The text of a wide field: its units up to the first NUL, never past the field.
template <size_t N>
std::u16string wideField(const le16 (&field)[N]) {
    std::u16string text;
    for (size_t i = 0; i < N && field[i].get() != 0; ++i) text += static_cast<char16_t>(field[i].get());
    return text;
}

// Fills a wide field with text, cut to leave room for its NUL; the rest is zero.
template <size_t N>
void setWideField(le16 (&field)[N], std::u16string_view text) {
    for (size_t i = 0; i < N; ++i) field[i] = static_cast<u16>(i + 1 < N && i < text.size() ? text[i] : 0);
}
