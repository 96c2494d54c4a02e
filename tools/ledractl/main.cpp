// ledractl: a client of the service's command pipe that prints the replies readably, and
// the stand-in machine's disk list and registry.
//
//   ledractl list | mount GROUP VOLUME [MOUNTPOINT] [--ro] | mount-all
//            | unmount GROUP VOLUME | unmount-all | logging 0|1 | owner [UID GID MODE]
//            | refresh N [GROUP PARTITION] | tree build|clear | mount-unmounted
//   ledractl machine disks PATH... | machine reg get KEY VALUE-NAME
//            | machine reg set KEY VALUE-NAME dword|string VALUE
//   ledractl machine attach PATH | detach N | media-arrival N | media-removal N
//            | query-suspend | suspend | resume | away-mode 0|1 | stop
//
// The machine's events go to the running service process through the machine's control
// socket; the disk list may be set only while no service runs.
//
// The machine is the one LEDRA_MACHINE names. Exit status: 0 when the reply's status is 0,
// 1 for a failed status, 2 for a usage error or when the service cannot be reached.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MounterPipe.h"
#include "TextHelpers.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/machinecontrol.h"
#include "platform/physicaldrives.h"
#include "platform/pipes.h"
#include "platform/registry.h"

using namespace platform;

namespace {

// Client::open sets this on the connection, so it bounds each single read, including the follow-up
// reads of a long reply and the probe reply that settle waits for.
constexpr u32 kReplyWait = 120000;  // ms: a mount-all or a tree build may take a while

// Returns the usage-error exit status, so a command can end with "return usage()" from any depth
// of its argument checks.
int usage() {
    std::fprintf(stderr,
                 "usage: ledractl list | mount GROUP VOLUME [MOUNTPOINT] [--ro] | mount-all |\n"
                 "                unmount GROUP VOLUME | unmount-all | logging 0|1 |\n"
                 "                owner [UID GID MODE] | refresh N [GROUP PARTITION] |\n"
                 "                tree build|clear | mount-unmounted\n"
                 "       ledractl machine disks PATH... | machine reg get KEY NAME |\n"
                 "                machine reg set KEY NAME dword|string VALUE\n"
                 "       ledractl machine attach PATH | detach N | media-arrival N |\n"
                 "                media-removal N | query-suspend | suspend | resume |\n"
                 "                away-mode 0|1 | stop\n");
    return 2;
}

// Also names the results of the machine's power events in machineEvent, which carry the same
// status codes. A code missing here still prints, since statusCommand shows the number beside the
// name.
const char* statusName(u32 status) {
    switch (status) {
        case MOUNTER_STATUS_OK: return "ok";
        case MOUNTER_STATUS_FAILED: return "failed";
        case MOUNTER_STATUS_ALREADY_MOUNTED: return "already mounted";
        case MOUNTER_STATUS_BAD_LETTER: return "bad drive letter";
        case MOUNTER_STATUS_DRIVER_INSTALL: return "driver install error";
        case MOUNTER_STATUS_START_FAILED: return "driver start error";
        case MOUNTER_STATUS_DOKAN_MOUNT_FAILED: return "driver mount error";
        case MOUNTER_STATUS_BAD_MOUNT_POINT: return "bad mount point";
        case MOUNTER_STATUS_NO_ITEM: return "no partition item";
        case MOUNTER_STATUS_NO_GROUP: return "no such group";
        case MOUNTER_STATUS_NO_VOLUME: return "no such volume";
        case MOUNTER_STATUS_NOT_MOUNTED: return "not mounted";
        case MOUNTER_STATUS_UNMOUNT_FAILED: return "unmount failed";
        case MOUNTER_STATUS_TIMEOUT: return "timed out";
        case MOUNTER_STATUS_NO_DEVICE: return "no block device";
        case MOUNTER_STATUS_UNSUPPORTED: return "unsupported features";
        default: return "unknown status";
    }
}

std::string narrow(const std::u16string& text) {
    std::string out;
    utf16ToUtf8(text.data(), static_cast<u32>(text.size()), &out, nullptr);
    return out;
}

std::u16string wide(const std::string& text) {
    std::u16string out;
    utf8ToUtf16(text.data(), static_cast<u32>(text.size()), &out, nullptr);
    return out;
}

std::string guidText(const GUID& guid) { return narrow(guidKeyName(guid)); }

// A GUID written as "{8-4-4-4-12}" or without braces, hex digits in either case.
bool parseGuid(const std::string& text, GUID* guid) {
    // *guid is written only after the whole text has passed, so a false return leaves the caller's
    // value as it was.
    std::string digits;
    std::string body = text;
    // Braces go only as a pair. A single one stays in the body, makes it 37 characters long and so
    // fails the length test below. The size test comes first because front and back need a
    // non-empty string.
    if (body.size() >= 2 && body.front() == '{' && body.back() == '}') body = body.substr(1, body.size() - 2);
    // Dash positions in the 36 characters without braces: 8 digits put the first at 8, then 4
    // digits each put the others at 13, 18 and 23. That leaves 32 hex digits.
    static const size_t kDashes[] = {8, 13, 18, 23};
    if (body.size() != 36) return false;
    for (size_t i = 0; i < body.size(); ++i) {
        bool dash = i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3];
        // Fails both ways: for a missing dash at one of the four places and for a dash anywhere
        // else.
        if (dash != (body[i] == '-')) return false;
        if (!dash) {
            // The cast matters for bytes above 0x7F: with a signed char they would be negative,
            // which isxdigit does not accept.
            if (!std::isxdigit(static_cast<unsigned char>(body[i]))) return false;
            digits += body[i];
        }
    }
    // Offsets here count in the digits without dashes: 0-7, 8-11 and 12-15 are the three integers,
    // 16-31 the eight single bytes. The digits are known to be hex and at most 8 are taken at
    // once, so strtoull can neither fail nor overflow.
    auto hex = [&digits](size_t at, size_t count) {
        return std::strtoull(digits.substr(at, count).c_str(), nullptr, 16);
    };
    guid->Data1 = static_cast<u32>(hex(0, 8));
    guid->Data2 = static_cast<u16>(hex(8, 4));
    guid->Data3 = static_cast<u16>(hex(12, 4));
    // The dash between the fourth and fifth groups has no meaning for the bytes: Data4[0] and
    // Data4[1] come from digits 16-19, Data4[2] onwards from digit 20.
    for (int i = 0; i < 8; ++i) guid->Data4[i] = static_cast<u8>(hex(16 + 2 * i, 2));
    return true;
}

// Accepts a whole string that is one number fitting in 32 bits; *value is untouched on failure.
bool parseNumber(const std::string& text, u32* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // Base 0 lets the prefix choose: "16" is 16, "0x10" is 16 and "020" is 16 too. ownerCommand
    // relies on this to have its mode read as octal.
    unsigned long long number = std::strtoull(text.c_str(), &end, 0);
    // A non-zero *end means trailing text such as "12ab", or no digits at all. A number too large
    // for strtoull comes back as its maximum and fails the range test. The minus sign needs its
    // own test because strtoull accepts it and negates in unsigned arithmetic, which can land back
    // in range.
    if (*end != 0 || number > 0xFFFFFFFFull || text[0] == '-') return false;
    *value = static_cast<u32>(number);
    return true;
}

// One connection to the service's command pipe.
class Client {
public:
    // Covers the early returns of the commands as well, and an open that got the pipe but failed
    // to set its read timeout.
    ~Client() {
        if (m_Pipe != INVALID_PIPE_HANDLE) ClosePipe(m_Pipe);
    }
    bool open() {
        // The three calls run in this order and stop at the first failure: wait for the pipe to be
        // available, connect, then set the timeout on the new handle. One message serves for all
        // three.
        if (WaitNamedPipe(kMounterPipeName, 2000) != ERROR_SUCCESS ||
            OpenPipe(kMounterPipeName, &m_Pipe) != ERROR_SUCCESS ||
            SetPipeReadTimeout(m_Pipe, kReplyWait) != ERROR_SUCCESS) {
            std::fprintf(stderr, "ledractl: the service's pipe cannot be reached (is the service running, and "
                                 "LEDRA_MACHINE set?)\n");
            return false;
        }
        return true;
    }
    // Like open and receive, it prints its own message on failure, so callers only have to return
    // exit status 2.
    bool send(const void* request, u32 size) {
        if (WritePipe(m_Pipe, request, size, nullptr) == ERROR_SUCCESS) return true;
        std::fprintf(stderr, "ledractl: the request could not be sent\n");
        return false;
    }
    // One reply message, whatever its size.
    bool receive(std::vector<u8>* reply) {
        reply->clear();
        // Only the size of one read, not a limit on the reply: a message of 150000 bytes arrives
        // as 65536, 65536 and 18928 bytes.
        std::vector<u8> buffer(1 << 16);
        for (;;) {
            u32 read = 0;
            u32 status = ReadPipe(m_Pipe, buffer.data(), static_cast<u32>(buffer.size()), &read);
            // Appended before the status is looked at, because a read that ends in ERROR_MORE_DATA
            // has delivered a full part of the message. After a real error the reply may therefore
            // hold a partial message, and the false return tells the caller not to use it.
            reply->insert(reply->end(), buffer.begin(), buffer.begin() + read);
            if (status == ERROR_SUCCESS) return true;
            if (status != ERROR_MORE_DATA) {
                std::fprintf(stderr, "ledractl: no reply from the service (error %u)\n", status);
                return false;
            }
        }
    }
    // Waits until the service has read the request: a command without reply is served
    // before the service reads the next request, so a bare request behind it answers once
    // the first is done.
    bool settle() {
        // The probe is a header alone, and only the arrival of its reply counts; the content is
        // dropped. The probe must go over the same connection as the command it follows.
        MounterHeader probe{};
        probe.type = MOUNTER_CMD_RESERVED_1;
        probe.size = sizeof probe;
        std::vector<u8> reply;
        return send(&probe, sizeof probe) && receive(&reply);
    }

private:
    PipeHandle m_Pipe = INVALID_PIPE_HANDLE;
};

// Starts a request whose first part is a MounterHeader named header. The size field covers the
// whole structure, not just the header. The remaining fields start out value-initialised, and the
// commands count on that: what they do not set goes out as zero. Requests that are nothing but a
// header are filled in by hand instead.
template <typename T>
T header(u32 command) {
    T request{};
    request.header.type = command;
    request.header.size = sizeof request;
    return request;
}

// Sends a request whose reply is {code, status}; prints it. Exit status by the status.
int statusCommand(const char* what, const void* request, u32 size) {
    Client client;
    if (!client.open() || !client.send(request, size)) return 2;
    std::vector<u8> reply;
    if (!client.receive(&reply)) return 2;
    // Must come before the load below, which reads four bytes at offset 4.
    if (reply.size() < sizeof(MounterHeader)) {
        std::fprintf(stderr, "ledractl: short reply (%zu bytes)\n", reply.size());
        return 2;
    }
    // The status follows the 32-bit code and is read as little-endian bytes, whatever the byte
    // order of this host.
    u32 status = TARN::LoadLe32(reply.data() + 4);
    std::printf("%s: %s (status %u)\n", what, statusName(status), status);
    // Everything but OK gives 1, so a script sees "already mounted" or "not mounted" as a failure
    // too. Exit status 2 is kept for the cases in which no usable reply came.
    return status == MOUNTER_STATUS_OK ? 0 : 1;
}

// Sends a request without reply and waits until it has been served.
int silentCommand(const char* what, const void* request, u32 size) {
    Client client;
    if (!client.open() || !client.send(request, size) || !client.settle()) return 2;
    // Says that the service has got past the request, not that it succeeded: these commands bring
    // back no status to print.
    std::printf("%s: done\n", what);
    return 0;
}

// Any kind other than GPT and LVM is shown as MBR, also a value this client does not know.
const char* groupKindName(u16 kind) {
    switch (kind) {
        case MOUNTER_LIST_KIND_GPT: return "GPT";
        case MOUNTER_LIST_KIND_LVM: return "LVM";
        default: return "MBR";
    }
}

// Joins the names of the set bits with commas: read-only support and bigalloc together give
// "ro-only,bigalloc". Bits without a name here are left out, so "-" means none of the four named
// flags is set.
std::string flagText(u32 flags) {
    std::string text;
    auto add = [&text](const char* name) {
        if (!text.empty()) text += ",";
        text += name;
    };
    if (flags & MOUNTER_VOLUME_FLAG_READ_ONLY_SUPPORT) add("ro-only");
    if (flags & MOUNTER_VOLUME_FLAG_UNSUPPORTED) add("unsupported");
    if (flags & MOUNTER_VOLUME_FLAG_NEEDS_RECOVERY) add("needs-recovery");
    if (flags & MOUNTER_VOLUME_FLAG_BIGALLOC) add("bigalloc");
    return text.empty() ? "-" : text;
}

// Prints the list reply as a table of groups, each with its volumes.
int printList(const std::vector<u8>& reply) {
    // The reply is a packed sequence: the list header, then for each group its DiskDescription
    // followed directly by its volumes. The counts come from the reply, so each record is checked
    // against the bytes left before it is copied.
    if (reply.size() < sizeof(VolumeListHeader)) {
        std::fprintf(stderr, "ledractl: short list reply (%zu bytes)\n", reply.size());
        return 2;
    }
    VolumeListHeader head;
    // Copied rather than cast, since the records lie at arbitrary offsets in a byte buffer with no
    // promise of alignment.
    std::memcpy(&head, reply.data(), sizeof head);
    u32 groups = head.diskCount;
    std::printf("%u group%s\n", groups, groups == 1 ? "" : "s");
    size_t at = sizeof head;
    for (u32 g = 0; g < groups; ++g) {
        // The subtraction cannot wrap: at grows only by the size of a record that has just been
        // found to fit, so it never passes reply.size().
        if (reply.size() - at < sizeof(DiskDescription)) {
            std::fprintf(stderr, "ledractl: list reply ends inside group %u\n", g);
            // The groups and volumes before the break have been printed by now; only the exit
            // status tells a script that the table is incomplete.
            return 2;
        }
        DiskDescription disk;
        std::memcpy(&disk, reply.data() + at, sizeof disk);
        at += sizeof disk;
        std::printf("\ngroup %s  %s", guidText(disk.groupId.get()).c_str(), groupKindName(disk.kind));
        // A volume group is not tied to one disk, so no number is shown for LVM.
        if (disk.kind != MOUNTER_LIST_KIND_LVM) std::printf("  disk %u", static_cast<u32>(disk.diskNumber));
        std::printf("  %u volume%s\n", static_cast<u32>(disk.volumeCount), disk.volumeCount == 1 ? "" : "s");
        std::printf("  %-4s %-38s %14s %-5s %-3s %-7s %-7s %-14s %-12s %s\n", "PART", "VOLUME", "SIZE", "FS", "RO",
                    "MOUNTED", "OFFLINE", "FLAGS", "MOUNT POINT", "LABEL");
        for (u32 v = 0; v < disk.volumeCount; ++v) {
            if (reply.size() - at < sizeof(VolumeDescription)) {
                std::fprintf(stderr, "ledractl: list reply ends inside a volume of group %u\n", g);
                return 2;
            }
            VolumeDescription volume;
            std::memcpy(&volume, reply.data() + at, sizeof volume);
            at += sizeof volume;
            // ext2 is the fallback for every kind that is neither ext4 nor ext3.
            const char* fs = volume.fileSystemKind == MOUNTER_FS_KIND_EXT4   ? "ext4"
                             : volume.fileSystemKind == MOUNTER_FS_KIND_EXT3 ? "ext3"
                                                                             : "ext2";
            std::string point = narrow(wideField(volume.mountPoint));
            // The strings made by guidText, flagText and narrow are temporaries that live until
            // the end of this full statement, so their c_str pointers hold for the printf.
            // Splitting the call up would need named strings, as point is.
            std::printf("  %-4u %-38s %14llu %-5s %-3s %-7s %-7s %-14s %-12s %s\n",
                        static_cast<u32>(volume.partitionNumber), guidText(volume.volumeId.get()).c_str(),
                        static_cast<unsigned long long>(volume.size.get()), fs, volume.readOnly ? "yes" : "no",
                        volume.mounted ? "yes" : "no", volume.offline ? "yes" : "no", flagText(volume.flags).c_str(),
                        point.empty() ? "-" : point.c_str(), narrow(wideField(volume.label)).c_str());
        }
    }
    return 0;
}

int listCommand() {
    Client client;
    MounterHeader request{};
    request.type = MOUNTER_CMD_LIST_VOLUMES;
    request.size = sizeof request;
    if (!client.open() || !client.send(&request, sizeof request)) return 2;
    std::vector<u8> reply;
    if (!client.receive(&reply)) return 2;
    // A list reply has no status to test: an empty list prints "0 groups" and exits with 0.
    return printList(reply);
}

// Serves both mount and mount-all. They send the same command; for mount-all the group, volume and
// mount point keep the zeros from header, and only the read-only choice is filled in.
int mountCommand(const std::vector<std::string>& args, bool all) {
    auto request = header<MounterMountRequest>(MOUNTER_CMD_MOUNT);
    std::vector<std::string> positional;
    for (const std::string& arg : args) {
        // Taken out wherever it stands, so "mount --ro GROUP VOLUME" equals "mount GROUP VOLUME
        // --ro". Other words keep their order and are told apart by position alone.
        if (arg == "--ro") request.readOnly = 1;
        else positional.push_back(arg);
    }
    if (all) {
        if (!positional.empty()) return usage();
        return statusCommand("mount-all", &request, sizeof request);
    }
    if (positional.size() < 2 || positional.size() > 3) return usage();
    GUID group{}, volume{};
    if (!parseGuid(positional[0], &group) || !parseGuid(positional[1], &volume)) {
        std::fprintf(stderr, "ledractl: GROUP and VOLUME are GUIDs ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX})\n");
        return 2;
    }
    request.groupId.set(group);
    request.volumeId.set(volume);
    if (positional.size() == 3) {
        std::u16string point = wide(positional[2]);
        // One place in the field is kept for the terminating zero, hence >= and the "- 1" in the
        // message. The length counts UTF-16 units, so a character outside the basic plane takes
        // two.
        if (point.size() >= MOUNTER_PATH_CHARS) {
            std::fprintf(stderr, "ledractl: the mount point is longer than %u characters\n", MOUNTER_PATH_CHARS - 1);
            return 2;
        }
        setWideField(request.mountPoint, point);
    }
    return statusCommand("mount", &request, sizeof request);
}

// Works as mountCommand does: unmount-all is the same request with both identifiers left at zero.
int unmountCommand(const std::vector<std::string>& args, bool all) {
    auto request = header<MounterUnmountRequest>(MOUNTER_CMD_UNMOUNT);
    if (all) {
        if (!args.empty()) return usage();
        return statusCommand("unmount-all", &request, sizeof request);
    }
    GUID group{}, volume{};
    // The count is tested first, which makes the two index accesses valid for any argument list.
    if (args.size() != 2 || !parseGuid(args[0], &group) || !parseGuid(args[1], &volume)) return usage();
    request.groupId.set(group);
    request.volumeId.set(volume);
    return statusCommand("unmount", &request, sizeof request);
}

int loggingCommand(const std::vector<std::string>& args) {
    if (args.size() != 1 || (args[0] != "0" && args[0] != "1")) return usage();
    auto request = header<MounterLoggingRequest>(MOUNTER_CMD_SET_LOGGING);
    request.on = args[0] == "1" ? 1 : 0;
    Client client;
    if (!client.open() || !client.send(&request, sizeof request)) return 2;
    std::vector<u8> reply;
    // The reply is awaited so that the change has been handled before the tool exits, but its
    // content is not looked at; the line printed repeats what was asked for.
    if (!client.receive(&reply)) return 2;
    std::printf("logging: %s\n", request.on ? "full" : "off");
    return 0;
}

int ownerCommand(const std::vector<std::string>& args) {
    auto request = header<MounterOwnerModeRequest>(MOUNTER_CMD_OWNER_MODE);
    // All bits set stands for "no change" in each field. Without arguments all three stay that
    // way, which turns the request into a plain query whose reply holds the current values.
    u32 values[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    if (!args.empty()) {
        if (args.size() != 3) return usage();
        // "-" leaves a value as it is; the mode is octal.
        for (int i = 0; i < 3; ++i) {
            if (args[i] == "-") continue;
            // The added zero makes parseNumber read the mode as octal: "755" becomes "0755", which
            // is 493, and "0755" becomes "00755" with the same value. A mode starting with "0x" is
            // left alone, so "0x1ed" is 493 as well. "789" is refused, as 8 is no octal digit.
            // Owner and group numbers pass through unchanged and are decimal unless prefixed.
            std::string text = i == 2 && args[i].rfind("0x", 0) != 0 ? "0" + args[i] : args[i];
            if (!parseNumber(text, &values[i])) return usage();
        }
    }
    request.uid = values[0];
    request.gid = values[1];
    request.mode = values[2];
    Client client;
    if (!client.open() || !client.send(&request, sizeof request)) return 2;
    std::vector<u8> reply;
    if (!client.receive(&reply)) return 2;
    if (reply.size() < sizeof(MounterOwnerModeReply)) {
        std::fprintf(stderr, "ledractl: short reply (%zu bytes)\n", reply.size());
        return 2;
    }
    MounterOwnerModeReply answer;
    std::memcpy(&answer, reply.data(), sizeof answer);
    // The values in the reply are shown only for a query. %04o prints the mode in the octal form
    // in which it is typed: 493 comes out as 0755.
    if (args.empty())
        std::printf("owner: uid %u gid %u mode %04o\n", answer.uid.get(), answer.gid.get(), answer.mode.get());
    else
        std::printf("owner: set\n");
    return 0;
}

int refreshCommand(const std::vector<std::string>& args) {
    auto request = header<MounterRefreshRequest>(MOUNTER_CMD_REFRESH_VOLUME);
    u32 disk = 0;
    // Two arguments are refused because a group and a partition only make sense together. The
    // count test comes first and guards args[0].
    if ((args.size() != 1 && args.size() != 3) || !parseNumber(args[0], &disk)) return usage();
    request.diskNumber = disk;
    // With the disk number alone, the group and partition in the request stay zero.
    if (args.size() == 3) {
        GUID group{};
        u32 partition = 0;
        if (!parseGuid(args[1], &group) || !parseNumber(args[2], &partition)) return usage();
        request.groupId.set(group);
        request.partitionNumber = partition;
    }
    return statusCommand("refresh", &request, sizeof request);
}

int treeCommand(const std::vector<std::string>& args) {
    if (args.size() != 1 || (args[0] != "build" && args[0] != "clear")) return usage();
    auto request = header<MounterTreeRequest>(MOUNTER_CMD_TREE);
    // Anything but "build" is "clear" here, since the test above let only these two words through.
    request.action = args[0] == "build" ? 1 : 0;
    return silentCommand(args[0] == "build" ? "tree build" : "tree clear", &request, sizeof request);
}

int mountUnmountedCommand(const std::vector<std::string>& args) {
    if (!args.empty()) return usage();
    MounterHeader request{};
    request.type = MOUNTER_CMD_MOUNT_UNMOUNTED;
    request.size = sizeof request;
    return silentCommand("mount-unmounted", &request, sizeof request);
}

// ---- the stand-in machine ------------------------------------------------------------

int machineDisks(const std::vector<std::string>& paths) {
    // The machine has to be set up before its control pipe name is used and its disk list is
    // written.
    if (machine::Prepare() != ERROR_SUCCESS) {
        std::fprintf(stderr, "ledractl: no machine (set LEDRA_MACHINE)\n");
        return 2;
    }
    // A running service reads the list as disks come and go: it changes under it only
    // through attach and detach.
    PipeHandle probe = INVALID_PIPE_HANDLE;
    if (OpenPipe(MachineControlPipeName(), &probe) == ERROR_SUCCESS) {
        // The connection served only to find out whether somebody listens; nothing is sent over
        // it.
        ClosePipe(probe);
        std::fprintf(stderr, "ledractl: the service runs: use machine attach and detach\n");
        return 1;
    }
    std::vector<DiskListEntry> entries;
    for (size_t i = 0; i < paths.size(); ++i) {
        DiskListEntry entry;
        // The position on the command line becomes the disk number: the first path is disk 0. The
        // list is built from these paths alone, so disks to be kept must be named again.
        entry.number = static_cast<u32>(i);
        // Every path is resolved before anything is written, so one bad path leaves the present
        // list as it is. A full path also keeps its meaning for a process with another working
        // directory.
        if (FullPathName(paths[i], &entry.path) != ERROR_SUCCESS) {
            std::fprintf(stderr, "ledractl: %s: no such file\n", paths[i].c_str());
            return 2;
        }
        entries.push_back(entry);
    }
    u32 status = WriteDiskList(entries);
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "ledractl: the disk list cannot be written (error %u)\n", status);
        return 1;
    }
    for (const DiskListEntry& entry : entries) std::printf("disk %u: %s\n", entry.number, entry.path.c_str());
    return 0;
}

// The registry as the service sees it: its keys are opened in the 32-bit view (on 64-bit
// Windows a view of its own, the same keys elsewhere).
constexpr u32 kServiceView = KEY_WOW64_32KEY;

int machineReg(const std::vector<std::string>& args) {
    // args[0] is the verb, followed by the key and the value name. Beyond that "get" needs exactly
    // three words and "set" exactly five; other combinations drop through to the usage text at the
    // end.
    if (args.size() < 3) return usage();
    std::u16string key = wide(args[1]);
    std::u16string name = wide(args[2]);
    if (args[0] == "get" && args.size() == 3) {
        HKEY handle = nullptr;
        if (RegOpenKey(HKEY_LOCAL_MACHINE, key, KEY_READ | kServiceView, &handle) != ERROR_SUCCESS) {
            std::fprintf(stderr, "ledractl: no key %s\n", args[1].c_str());
            return 1;
        }
        u32 type = 0;
        u32 size = 0;
        std::vector<u8> data;
        // The first query, without a buffer, only asks for the type and size; the second fetches
        // the data into a buffer of that size.
        u32 status = RegQueryValue(handle, name, &type, nullptr, &size);
        if (status == ERROR_SUCCESS) {
            data.resize(size);
            status = RegQueryValue(handle, name, &type, data.data(), &size);
        }
        // Closed before the status is tested, so the failure path releases the key too.
        RegCloseKey(handle);
        if (status != ERROR_SUCCESS) {
            std::fprintf(stderr, "ledractl: no value %s\n", args[2].c_str());
            return 1;
        }
        // A value typed as a dword but not four bytes long falls through to the hex dump instead
        // of being loaded as a number.
        if (type == REG_DWORD && size == 4) {
            std::printf("%u\n", TARN::LoadLe32(data.data()));
        } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
            std::u16string text;
            // Strings are stored as UTF-16 with the low byte first: 41 00 42 00 00 00 prints "AB".
            // The loop ends at the first zero unit or at the end of the data, so a missing
            // terminator does no harm, and an odd last byte is ignored.
            for (size_t i = 0; i + 1 < data.size(); i += 2) {
                char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
                if (unit == 0) break;
                text += unit;
            }
            std::printf("%s\n", narrow(text).c_str());
        } else {
            // Every other type is shown as its raw bytes, two hex digits each.
            for (u8 byte : data) std::printf("%02x", byte);
            std::printf("\n");
        }
        return 0;
    }
    if (args[0] == "set" && args.size() == 5) {
        if (machine::Prepare() != ERROR_SUCCESS) return 2;
        HKEY handle = nullptr;
        if (RegCreateKey(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS | kServiceView, &handle, nullptr) != ERROR_SUCCESS) {
            std::fprintf(stderr, "ledractl: key %s cannot be made\n", args[1].c_str());
            return 1;
        }
        // Stays in place when the type word is neither "dword" nor "string" or when the number
        // does not parse, so those cases end in the common "not set" message with exit status 1.
        u32 status = ERROR_INVALID_PARAMETER;
        if (args[3] == "dword") {
            u32 value = 0;
            if (parseNumber(args[4], &value)) {
                u8 bytes[4];
                // Stored low byte first, as "get" loads it: 1 becomes 01 00 00 00.
                TARN::StoreLe32(bytes, value);
                status = RegSetValue(handle, name, REG_DWORD, bytes, 4);
            }
        } else if (args[3] == "string") {
            std::u16string text = wide(args[4]);
            std::vector<u8> bytes;
            for (char16_t unit : text) {
                bytes.push_back(static_cast<u8>(unit));
                bytes.push_back(static_cast<u8>(unit >> 8));
            }
            // One zero UTF-16 unit ends the string and is counted in the stored size: "AB" takes
            // six bytes.
            bytes.push_back(0);
            bytes.push_back(0);
            status = RegSetValue(handle, name, REG_SZ, bytes.data(), static_cast<u32>(bytes.size()));
        }
        RegCloseKey(handle);
        if (status != ERROR_SUCCESS) {
            std::fprintf(stderr, "ledractl: value %s not set (error %u)\n", args[2].c_str(), status);
            return 1;
        }
        return 0;
    }
    return usage();
}

// One event through the machine's control socket.
int machineEvent(const std::string& verb, const std::vector<std::string>& args) {
    // The request is one line of text: the verb, then a space and the argument if there is one,
    // for example "detach 2".
    std::string request = verb;
    // Kept in a variable because the error message further down needs it again: for these verbs
    // "file not found" means that the disk is unknown.
    bool numbered = verb == "detach" || verb == "media-arrival" || verb == "media-removal";
    if (verb == "attach") {
        if (args.size() != 1) return usage();
        std::string real;
        if (FullPathName(args[0], &real) != ERROR_SUCCESS) {
            std::fprintf(stderr, "ledractl: %s: no such file\n", args[0].c_str());
            return 2;
        }
        request += " " + real;
    } else if (numbered) {
        u32 number = 0;
        if (args.size() != 1 || !parseNumber(args[0], &number) || number >= kMaxPhysicalDrives) return usage();
        // Written out again from the parsed value, so the service gets plain decimal: "0x2" is
        // sent as "2".
        request += " " + std::to_string(number);
    } else if (verb == "away-mode") {
        if (args.size() != 1 || (args[0] != "0" && args[0] != "1")) return usage();
        request += " " + args[0];
    } else if (verb == "query-suspend" || verb == "suspend" || verb == "resume" || verb == "stop") {
        if (!args.empty()) return usage();
    } else {
        // Misspelt machine commands end up here too, as main hands over every word but "reg" and a
        // "disks" with paths.
        return usage();
    }
    MachineControlReply reply;
    // Two results must be kept apart: status tells whether the exchange itself worked,
    // reply.status how the event went. reply.result depends on the verb: the new disk's number for
    // attach, a mounter status for the power events printed below.
    u32 status = SendMachineControl(request, &reply);
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "ledractl: the machine's control socket cannot be reached (is the service running?)\n");
        return 2;
    }
    // Has to come before the general failure test, which would turn this expected outcome into
    // exit status 1.
    if (reply.status == ERROR_TIMEOUT && verb == "suspend") {
        // As Windows does, the machine slept after about two seconds without the answer.
        std::printf("suspend: the machine slept before the services answered\n");
        return 0;
    }
    if (reply.status != ERROR_SUCCESS) {
        if (reply.status == ERROR_FILE_NOT_FOUND && numbered)
            std::fprintf(stderr, "ledractl: %s: no such disk, or the service has not registered it\n", verb.c_str());
        else
            std::fprintf(stderr, "ledractl: %s failed (error %u)\n", verb.c_str(), reply.status);
        return 1;
    }
    if (verb == "attach") {
        // substr(7) drops "attach " from the request, which leaves the resolved path rather than
        // the one typed.
        std::printf("disk %u: %s\n", reply.result, request.substr(7).c_str());
    } else if (verb == "query-suspend" || verb == "suspend" || verb == "away-mode") {
        std::printf("%s: %s\n", verb.c_str(), statusName(reply.result));
        // The event was delivered, but the service's own answer to it was not OK. The remaining
        // verbs print nothing when they succeed.
        if (reply.result != 0) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Paths and mount points may hold any character: the arguments as UTF-8.
    std::vector<std::string> words = ProgramArguments(argc, argv);
    if (words.size() < 2) return usage();
    std::string command = words[1];
    // words[0] is the program and words[1] the command, so the size test above makes begin() + 2
    // valid, if perhaps equal to the end.
    std::vector<std::string> args(words.begin() + 2, words.end());
    // "list" is the one plain command whose arguments are checked here: with extra words it
    // matches nothing and reaches the usage text. The others check their own.
    if (command == "list" && args.empty()) return listCommand();
    if (command == "mount") return mountCommand(args, false);
    if (command == "mount-all") return mountCommand(args, true);
    if (command == "unmount") return unmountCommand(args, false);
    if (command == "unmount-all") return unmountCommand(args, true);
    if (command == "logging") return loggingCommand(args);
    if (command == "owner") return ownerCommand(args);
    if (command == "refresh") return refreshCommand(args);
    if (command == "tree") return treeCommand(args);
    if (command == "mount-unmounted") return mountUnmountedCommand(args);
    if (command == "machine" && !args.empty()) {
        std::string what = args[0];
        std::vector<std::string> rest(args.begin() + 1, args.end());
        if (what == "disks" && !rest.empty()) return machineDisks(rest);
        if (what == "reg") return machineReg(rest);
        return machineEvent(what, rest);
    }
    return usage();
}
