// The command handlers of the control pipe.
//
// A handler holds the disk manager's lock from its lookup to its reply: the group and the
// volume it found stay in the tree (a device worker that would remove them waits), so
// nothing it uses can be destroyed under it. The lock is re-entrant, so the volume
// operations may take it again.
#include "PipeCommands.h"

#include <cstring>

#include "CDiskManager.h"
#include "CLogger.h"
#include "CNotifyServer.h"
#include "DiskHelpers.h"
#include "TextHelpers.h"
#include "mounter/items/CDisk.h"
#include "mounter/items/CGroup.h"
#include "mounter/items/CVolume.h"

using namespace platform;

namespace {

// Handlers call this after their work is done, and the write's result is dropped: a client that
// has gone away undoes nothing.
void writeReply(PipeHandle pipe, const void* reply, u32 size) { (void)WritePipe(pipe, reply, size, nullptr); }

// The status travels in the header's size field, so the reply is just 8 bytes. A mount request for
// an unknown group, for example, is answered with {1, 10}.
void replyStatus(PipeHandle pipe, u32 code, u32 status) {
    MounterReply reply;
    reply.type = code;
    reply.size = status;
    writeReply(pipe, &reply, sizeof reply);
}

// Only the first unit is replaced, so 'E' gives "E:\". The letter isn't checked here; a bad one is
// left for the mount to refuse.
std::u16string letterMountPoint(char16_t letter) {
    std::u16string point = u"C:\\";
    point[0] = letter;
    return point;
}

// The first free letter's mount point, or the blank one that fails as a bad letter.
std::u16string freeLetterMountPoint() { return letterMountPoint(firstFreeDriveLetter()); }

// Whether a volume is listed: it has a size and holds a recognised file system.
bool listed(CVolume* volume) { return volume->size() != 0 && volume->isRecognized(); }

u16 listKind(u32 groupKind) {
    switch (groupKind) {
        case GROUP_KIND_GPT: return MOUNTER_LIST_KIND_GPT;
        case GROUP_KIND_LVM: return MOUNTER_LIST_KIND_LVM;
        default: return MOUNTER_LIST_KIND_MBR;
    }
}

// The match is exact and case-sensitive, so an empty or unfamiliar name is reported as ext2
// instead of failing.
u16 fileSystemKind(const std::string& name) {
    if (name == "ext3") return MOUNTER_FS_KIND_EXT3;
    if (name == "ext4") return MOUNTER_FS_KIND_EXT4;
    return MOUNTER_FS_KIND_EXT2;
}

// The engine's mount flags as the list reports them.
u32 listFlags(u32 engineFlags) {
    // Each bit is translated on its own and engine bits without a list flag are dropped: 0x600000
    // becomes 0x1 | 0x4 = 0x5.
    u32 flags = 0;
    if (engineFlags & 0x200000) flags |= MOUNTER_VOLUME_FLAG_READ_ONLY_SUPPORT;
    if (engineFlags & 0x100000) flags |= MOUNTER_VOLUME_FLAG_UNSUPPORTED;
    if (engineFlags & 0x400000) flags |= MOUNTER_VOLUME_FLAG_NEEDS_RECOVERY;
    if (engineFlags & 0x800000) flags |= MOUNTER_VOLUME_FLAG_BIGALLOC;
    return flags;
}

// What a mount or unmount request names: every group (group id zero: group null), one
// group (volume id zero: volume null), or one volume of a group.
struct RequestTarget {
    // Both pointers are borrowed from the tree and hold good only while the caller keeps the disk
    // manager's lock.
    CGroup* group = nullptr;
    CVolume* volume = nullptr;
};

// Looks the request's group and volume up (the caller holds the disk manager's lock);
// MOUNTER_STATUS_NO_GROUP or _NO_VOLUME when the one named is not in the tree.
u32 findTarget(CDiskManager* manager, const GUID& groupId, const GUID& volumeId, RequestTarget* target) {
    *target = RequestTarget{};
    // The group id is tested first, so with a zero group id the volume id is ignored, even a
    // non-zero one, and the request means every group.
    if (guidIsZero(groupId)) return MOUNTER_STATUS_OK;
    target->group = manager->findGroup(groupId);
    if (target->group == nullptr) return MOUNTER_STATUS_NO_GROUP;
    if (guidIsZero(volumeId)) return MOUNTER_STATUS_OK;
    target->volume = target->group->findVolume(volumeId);
    return target->volume != nullptr ? MOUNTER_STATUS_OK : MOUNTER_STATUS_NO_VOLUME;
}

}  // namespace

// The table is indexed by command code. The reserved codes 1, 3, 6, 8 and 11 get no handler here
// and keep whatever CommandCallbacks starts with.
CommandCallbacks pipeCommandCallbacks() {
    CommandCallbacks callbacks;
    callbacks.handlers[MOUNTER_CMD_MOUNT] = onMountCommand;
    callbacks.handlers[MOUNTER_CMD_UNMOUNT] = onUnmountCommand;
    callbacks.handlers[MOUNTER_CMD_LIST_VOLUMES] = onListVolumesCommand;
    callbacks.handlers[MOUNTER_CMD_SET_LOGGING] = onSetLoggingCommand;
    callbacks.handlers[MOUNTER_CMD_REFRESH_VOLUME] = onRefreshVolumeCommand;
    callbacks.handlers[MOUNTER_CMD_OWNER_MODE] = onOwnerModeCommand;
    callbacks.handlers[MOUNTER_CMD_TREE] = onTreeCommand;
    callbacks.handlers[MOUNTER_CMD_MOUNT_UNMOUNTED] = onMountUnmountedCommand;
    return callbacks;
}

// ---- mount and unmount ---------------------------------------------------------------------

void mountAll(CGroup* group) {
    // The single mounts' results are dropped, so one volume that fails doesn't keep the others
    // from being tried. Read-only comes from each volume's own setting, not from the request.
    CDiskManager* manager = CDiskManager::instance();
    std::lock_guard<std::recursive_mutex> hold(manager->lock());
    std::vector<CGroup*> groups = group != nullptr ? std::vector<CGroup*>{group} : manager->getGroups();
    // Stored mount points whose letter is free first, then the first free letters.
    for (CGroup* scope : groups) {
        // This pass must finish for all groups before free letters are handed out. If E: is the
        // first free letter and a later volume has "E:\" stored, a single pass could give E: to an
        // earlier volume that has nothing stored.
        for (CVolume* volume : scope->sortedVolumes()) {
            // Settings are loaded before any test can skip the volume, because the second pass
            // reads noAutomount and isReadOnly without loading them again.
            volume->loadSettings(scope->id());
            std::u16string stored = volume->mountPoint();
            // The empty test must come before stored[0] is used as a letter. Only that first
            // character is checked, whatever path follows it.
            if (volume->isMounted() || volume->noAutomount() || stored.empty() || !isDriveLetterFree(stored[0]))
                continue;
            (void)volume->mount(stored, volume->isReadOnly() ? 1 : 0);
        }
    }
    // Volumes with no usable stored mount point, and those whose stored one failed above, get
    // their turn here. The free letter is looked up anew for each volume, since the mount before
    // it may have taken one.
    for (CGroup* scope : groups) {
        for (CVolume* volume : scope->sortedVolumes()) {
            if (volume->isMounted() || volume->noAutomount()) continue;
            (void)volume->mount(freeLetterMountPoint(), volume->isReadOnly() ? 1 : 0);
        }
    }
}

// A volume that can't be unmounted doesn't stop the loop, and its status is not passed on to the
// caller.
void unmountAll(CGroup* group) {
    CDiskManager* manager = CDiskManager::instance();
    std::lock_guard<std::recursive_mutex> hold(manager->lock());
    std::vector<CGroup*> groups = group != nullptr ? std::vector<CGroup*>{group} : manager->getGroups();
    for (CGroup* scope : groups)
        for (CVolume* volume : scope->sortedVolumes()) (void)volume->unmount();
}

void onMountCommand(PipeHandle pipe, const MounterRequest* request) {
    auto mount = requestAs<MounterMountRequest>(*request);
    CDiskManager* manager = CDiskManager::instance();
    std::lock_guard<std::recursive_mutex> hold(manager->lock());
    RequestTarget target;
    u32 found = findTarget(manager, mount.groupId.get(), mount.volumeId.get(), &target);
    if (found != MOUNTER_STATUS_OK) return replyStatus(pipe, MOUNTER_REPLY_MOUNT, found);
    // A null volume covers both wide requests: the group is then either the one named or null for
    // all of them. The reply is OK however the single mounts went.
    if (target.volume == nullptr) {
        mountAll(target.group);
        return replyStatus(pipe, MOUNTER_REPLY_MOUNT, MOUNTER_STATUS_OK);
    }
    CVolume* volume = target.volume;
    std::u16string point = wideField(mount.mountPoint);
    // A mount point given by the client is tried once and its status is the answer; there is no
    // fallback to another letter.
    if (!point.empty()) return replyStatus(pipe, MOUNTER_REPLY_MOUNT, volume->mount(point, mount.readOnly));

    // With no mount point given, the stored one is tried first and then a free letter. Only the
    // last attempt's status is sent: if "E:\" fails with 7 and the free letter succeeds, the
    // client sees 0.
    std::u16string stored = volume->mountPoint();
    if (!stored.empty() && volume->mount(stored, mount.readOnly) == MOUNTER_STATUS_OK)
        return replyStatus(pipe, MOUNTER_REPLY_MOUNT, MOUNTER_STATUS_OK);
    replyStatus(pipe, MOUNTER_REPLY_MOUNT, volume->mount(freeLetterMountPoint(), mount.readOnly));
}

void onUnmountCommand(PipeHandle pipe, const MounterRequest* request) {
    auto unmount = requestAs<MounterUnmountRequest>(*request);
    CDiskManager* manager = CDiskManager::instance();
    std::lock_guard<std::recursive_mutex> hold(manager->lock());
    RequestTarget target;
    u32 found = findTarget(manager, unmount.groupId.get(), unmount.volumeId.get(), &target);
    if (found != MOUNTER_STATUS_OK) return replyStatus(pipe, MOUNTER_REPLY_UNMOUNT, found);
    // As with mounting, a group-wide request is answered OK regardless of single failures, while a
    // request for one volume carries that volume's own result.
    if (target.volume == nullptr) {
        unmountAll(target.group);
        return replyStatus(pipe, MOUNTER_REPLY_UNMOUNT, MOUNTER_STATUS_OK);
    }
    replyStatus(pipe, MOUNTER_REPLY_UNMOUNT, target.volume->unmount());
}

// Unlike mountAll, this loop consults neither noAutomount nor the stored mount points, and it
// passes 0 for read-only. Nothing is written to the pipe; the outcome is announced by the
// notification.
void onMountUnmountedCommand(PipeHandle, const MounterRequest*) {
    CDiskManager* manager = CDiskManager::instance();
    {
        // The inner scope releases the lock before notify is called, so the time spent notifying
        // doesn't hold up others who need the tree.
        std::lock_guard<std::recursive_mutex> hold(manager->lock());
        for (CGroup* group : manager->getGroups())
            for (CVolume* volume : group->sortedVolumes())
                if (!volume->isMounted()) (void)volume->mount(freeLetterMountPoint(), 0);
    }
    CNotifyServer::instance()->notify(NOTIFY_EVENT_TREE_READY);
}

// ---- the list ------------------------------------------------------------------------------

u32 listReplySize(const std::vector<CGroup*>& groups) {
    // The result is an upper bound: it counts every volume with a size, recognised or not, and
    // every group, even one that ends up unlisted. One group with two such volumes needs 16 + 32 +
    // 2 * 1600 = 3248 bytes. The empty list's 1648 equals one group with one volume.
    if (groups.empty()) return MOUNTER_EMPTY_LIST_SIZE;
    u64 size = sizeof(VolumeListHeader);
    for (CGroup* group : groups) {
        size += sizeof(DiskDescription);
        for (CVolume* volume : group->sortedVolumes())
            if (volume->size() != 0) size += sizeof(VolumeDescription);
    }
    return static_cast<u32>(size);
}

std::vector<u8> buildListReply() {
    CDiskManager* manager = CDiskManager::instance();
    // Sized and filled under one hold of the lock: no volume can arrive in between and
    // outgrow the buffer.
    std::lock_guard<std::recursive_mutex> hold(manager->lock());
    std::vector<CGroup*> groups = manager->getGroups();
    std::vector<u8> reply(listReplySize(groups), 0);

    VolumeListHeader head{};
    u32 count = static_cast<u32>(groups.size());
    // The head's place is skipped and filled last, because its disk count is known only after the
    // groups without listed volumes have been dropped.
    size_t at = sizeof head;
    for (CGroup* group : groups) {
        DiskDescription disk{};
        disk.groupId.set(group->id());
        disk.kind = listKind(group->kind());
        u32 diskNumber = 0;
        // LVM groups are never asked for a disk number, and a failed lookup leaves the field at
        // zero, so zero doesn't always mean the first disk.
        if (group->kind() != GROUP_KIND_LVM && CDiskManager::groupDiskNumber(group, &diskNumber))
            disk.diskNumber = static_cast<u16>(diskNumber);
        // The group's place is kept until its volumes are counted. With two volumes in the first
        // group, its description is at 16, the volumes are at 48 and 1648, and the next group
        // starts at 3248.
        size_t diskAt = at;
        at += sizeof disk;
        u32 volumes = 0;
        for (CVolume* volume : group->sortedVolumes()) {
            // This test must stay at least as strict as the size test in listReplySize. If it let
            // through a volume that was not counted there, the copy below could run past the
            // buffer.
            if (!listed(volume)) continue;
            VolumeDescription record{};
            record.size = volume->size();
            record.volumeId.set(volume->id());
            record.flags = listFlags(volume->engineFlags());
            record.partitionNumber = static_cast<u16>(volume->partitionNumber());
            record.fileSystemKind = fileSystemKind(volume->fsName());
            record.readOnly = volume->isReadOnly() ? 1 : 0;
            record.mounted = volume->isMounted() ? 1 : 0;
            record.offline = volume->isOffline() ? 1 : 0;
            setWideField(record.mountPoint, volume->mountPoint());
            setWideField(record.label, volume->label());
            std::memcpy(reply.data() + at, &record, sizeof record);
            at += sizeof record;
            ++volumes;
        }
        if (volumes == 0) {
            // Not listed: the next group's records take its place.
            --count;
            // No volume was added, so this steps back exactly one description, for example from
            // 3280 to 3248.
            at = diskAt;
            std::memset(reply.data() + at, 0, sizeof disk);
            continue;
        }
        disk.volumeCount = volumes;
        std::memcpy(reply.data() + diskAt, &disk, sizeof disk);
    }
    // The count covers only groups with a listed volume. The reply isn't shortened to match, so
    // clients must go by the counts and not by the length; the tail is zeros.
    head.diskCount = count;
    std::memcpy(reply.data(), &head, sizeof head);
    return reply;
}

void onListVolumesCommand(PipeHandle pipe, const MounterRequest*) {
    // The reply is a finished copy and the lock is already released when it is written, so a slow
    // client doesn't block the tree.
    std::vector<u8> reply = buildListReply();
    writeReply(pipe, reply.data(), static_cast<u32>(reply.size()));
}

// ---- settings and the tree -------------------------------------------------------------------

void onSetLoggingCommand(PipeHandle pipe, const MounterRequest* request) {
    auto logging = requestAs<MounterLoggingRequest>(*request);
    // Any non-zero byte turns logging on. Both masks are set together, and the reply's status is 0
    // either way.
    if (logging.on != 0)
        CLogger::instance()->setMasks(LOG_MASK_FULL_A, LOG_MASK_FULL_B);
    else
        CLogger::instance()->setMasks(0, 0);
    replyStatus(pipe, MOUNTER_REPLY_LOGGING, 0);
}

void onRefreshVolumeCommand(PipeHandle pipe, const MounterRequest* request) {
    auto refresh = requestAs<MounterRefreshRequest>(*request);
    CDiskManager* manager = CDiskManager::instance();
    std::lock_guard<std::recursive_mutex> hold(manager->lock());
    // The group id is looked up as it stands, with no special meaning for zero. If the group is
    // known, the request's disk number is ignored; if not, the disk with that number is attached
    // instead.
    CGroup* group = manager->findGroup(refresh.groupId.get());
    if (group != nullptr) {
        // The first volume in sorted order with this partition number is probed, and the probe's
        // result becomes the reply's status.
        for (CVolume* volume : group->sortedVolumes())
            if (volume->partitionNumber() == refresh.partitionNumber.get())
                return replyStatus(pipe, MOUNTER_REPLY_REFRESH, volume->probe());
        return replyStatus(pipe, MOUNTER_REPLY_REFRESH, MOUNTER_STATUS_NO_VOLUME);
    }
    // A disk number past the last drive is refused before anything is read.
    u32 diskNumber = refresh.diskNumber.get();
    if (diskNumber >= kMaxPhysicalDrives) return replyStatus(pipe, MOUNTER_REPLY_REFRESH, MOUNTER_STATUS_FAILED);
    // OK says only that the attach was called; whether it found any volumes is not reported.
    manager->attachDevice(diskNumber);
    replyStatus(pipe, MOUNTER_REPLY_REFRESH, MOUNTER_STATUS_OK);
}

void onOwnerModeCommand(PipeHandle pipe, const MounterRequest* request) {
    auto owner = requestAs<MounterOwnerModeRequest>(*request);
    CDiskManager* manager = CDiskManager::instance();
    MounterOwnerModeReply reply{};
    reply.header.type = MOUNTER_REPLY_OWNER_MODE;
    reply.header.size = 0;
    // Only all three values together make a query. A uid of 1000 with the other two at kKeepValue
    // is a change that leaves gid and mode as they are.
    if (owner.uid.get() == kKeepValue && owner.gid.get() == kKeepValue && owner.mode.get() == kKeepValue) {
        DefaultOwnerMode current = manager->getOwnerMode();
        reply.uid = current.uid;
        reply.gid = current.gid;
        reply.mode = current.mode;
    } else {
        manager->setOwnerMode(owner.uid.get(), owner.gid.get(), owner.mode.get());
        // A change is answered with kKeepValue in all three fields, not with the new settings; a
        // client that wants those must send a query.
        reply.uid = kKeepValue;
        reply.gid = kKeepValue;
        reply.mode = kKeepValue;
    }
    writeReply(pipe, &reply, sizeof reply);
}

// No reply is written for either action, so a client must not wait for one on this pipe. Action
// values other than 0 and 1 are ignored silently.
void onTreeCommand(PipeHandle, const MounterRequest* request) {
    auto tree = requestAs<MounterTreeRequest>(*request);
    if (tree.action.get() == 0)
        CDiskManager::instance()->clearTree();
    else if (tree.action.get() == 1)
        CDiskManager::instance()->createTree();
}
