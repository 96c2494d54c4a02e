// ledra-img's frame: option parsing, volume names, status names on errors.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ledra-img/command.h"
#include "fdisk2/codes.h"
#include "tarn/status.h"

namespace ledraimg {

// Splits the text at its last '#' into an image list and a selector, then fills *name with the
// images and with a group and volume, a partition number, or neither. "a.img,b.img#vg0/lin" gives
// two images, group "vg0" and volume "lin"; "a.img#2" gives one image and partition 2. On false,
// *error is set and *name may be partly filled.
bool ParseVolumeName(const std::string& text, VolumeName* name, std::string* error) {
    *name = VolumeName{};
    std::string images = text;
    std::string selector;
    // The last '#' is the separator, so an image name may hold one itself when a selector follows:
    // "a#1.img#2" is partition 2 of "a#1.img".
    size_t hash = text.rfind('#');
    if (hash != std::string::npos) {
        images = text.substr(0, hash);
        selector = text.substr(hash + 1);
        if (selector.empty()) {
            *error = "empty partition or logical volume after '#': " + text;
            return false;
        }
    }
    size_t start = 0;
    while (true) {
        size_t comma = images.find(',', start);
        std::string image = images.substr(start, comma == std::string::npos ? std::string::npos
                                                                            : comma - start);
        // Catches an empty text, "#1", ",a" and "a,,b", and also "a,": start then equals the
        // length, where substr still works and gives "".
        if (image.empty()) {
            *error = "empty image name in " + text;
            return false;
        }
        name->images.push_back(image);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (selector.empty()) {
        if (name->images.size() > 1) {
            *error = "several images name an LVM logical volume: IMAGE,IMAGE#VG/LV";
            return false;
        }
        return true;
    }
    size_t slash = selector.find('/');
    if (slash != std::string::npos) {
        name->group = selector.substr(0, slash);
        name->volume = selector.substr(slash + 1);
        // The first slash ends the group, so "vg0/a/b" leaves "a/b" as the volume and is refused
        // here.
        if (name->group.empty() || name->volume.empty() ||
            name->volume.find('/') != std::string::npos) {
            *error = "bad logical volume name (VG/LV): " + selector;
            return false;
        }
        return true;
    }
    if (name->images.size() > 1) {
        *error = "a partition number names one disk image: " + text;
        return false;
    }
    char* end = nullptr;
    unsigned long n = std::strtoul(selector.c_str(), &end, 10);
    // strtoul by itself would take leading blanks and a sign, so the first character must be a
    // digit. The *end test refuses trailing text such as "2x", and the bound keeps the cast to u32
    // from cutting the number. The selector is not empty here, so selector[0] is a real character.
    if (*end != '\0' || selector[0] < '0' || selector[0] > '9' || n > 0xFFFFFFFFul) {
        *error = "bad partition number: " + selector;
        return false;
    }
    name->hasPartition = true;
    name->partition = static_cast<u32>(n);
    return true;
}

namespace {

// The partition library's own refusals by name.
const char* FdiskStatusName(u32 status) {
    // FDISK_NAME turns a code into a case that returns the code's own spelling. A status without a
    // case gives nullptr, which Fail prints as a bare number.
    switch (status) {
#define FDISK_NAME(code) \
    case code:           \
        return #code;
        FDISK_NAME(FDISK_ERR_SLOT_IN_USE)
        FDISK_NAME(FDISK_ERR_PRIMARY_LIMIT)
        FDISK_NAME(FDISK_ERR_EXTENDED_EXISTS)
        FDISK_NAME(FDISK_ERR_LAYOUT_CHANGED)
        FDISK_NAME(FDISK_ERR_UNALIGNED)
        FDISK_NAME(FDISK_ERR_LDM_NO_GROUP)
        FDISK_NAME(FDISK_ERR_LDM_BAD_HEADER)
        FDISK_NAME(FDISK_ERR_LDM_NO_TOCBLOCK)
        FDISK_NAME(FDISK_ERR_LDM_NO_VMDB)
        FDISK_NAME(FDISK_ERR_LDM_FRAGMENT_MISSING)
        FDISK_NAME(FDISK_ERR_LDM_BAD_VBLK)
        FDISK_NAME(FDISK_ERR_LDM_NO_GROUP_RECORD)
        FDISK_NAME(FDISK_ERR_LDM_MANY_GROUP_RECORDS)
        FDISK_NAME(FDISK_ERR_PLEX_DEGRADED)
        FDISK_NAME(FDISK_ERR_DISK_MISSING)
        FDISK_NAME(FDISK_ERR_MEMBER_MISSING)
        FDISK_NAME(FDISK_ERR_SECTOR_SIZE_MISMATCH)
        FDISK_NAME(FDISK_ERR_TABLE_FULL)
        FDISK_NAME(FDISK_ERR_DYN_NO_RESERVED)
        FDISK_NAME(FDISK_ERR_DYN_RESERVED_TOO_SMALL)
        FDISK_NAME(FDISK_ERR_DYN_RESERVED_TOO_BIG)
        FDISK_NAME(FDISK_ERR_DYN_BAD_ENTRY)
        FDISK_NAME(FDISK_ERR_DYN_SERVICE_TWICE)
        FDISK_NAME(FDISK_ERR_DYN_NO_ROOM)
        FDISK_NAME(FDISK_ERR_LDM_DUPLICATE_LINK)
#undef FDISK_NAME
        default:
            return nullptr;
    }
}

}  // namespace

// Prints one line on stderr and returns 1, so a command can end with "return Fail(...)".
int Fail(const std::string& what, u32 status) {
    // A failure found by the tool itself (a file that cannot be opened) carries its
    // reason in the text.
    if (status == TARN_OK) {
        std::fprintf(stderr, "ledra-img: %s\n", what.c_str());
        return 1;
    }
    // The engine's names are tried first; the partition library's table is asked when the engine
    // has none.
    const char* statusName = TARN::StatusName(status);
    if (statusName == nullptr) statusName = FdiskStatusName(status);
    if (statusName != nullptr)
        std::fprintf(stderr, "ledra-img: %s: %s (0x%08X)\n", what.c_str(), statusName, status);
    else
        std::fprintf(stderr, "ledra-img: %s: status 0x%08X\n", what.c_str(), status);
    return 1;
}

// Has no exit code of its own, unlike the Usage that takes a text: Run sends this one to stdout
// for help and to stderr after a mistake, and picks the code itself.
static void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: ledra-img [-w] [--sector-size N] COMMAND ARGS...\n"
                 "  -w                allow writes (read-only otherwise)\n"
                 "  --sector-size N   the images' sector size (512 or 4096)\n"
                 "volumes: IMAGE, IMAGE#N (partition N), IMAGE[,IMAGE...]#VG/LV (LVM)\n"
                 "commands:\n");
    for (const Command& command : Commands())
        std::fprintf(out, "  %s %s\n", command.name, command.usage);
}

// Returns the process exit code: 0 after help, 2 for a command line it cannot use, otherwise what
// the command's handler returns.
int Run(int argc, char** argv) {
    Options options;
    int i = 1;
    // Options stop at the first word without a leading '-', so "-l" in "ls -l VOL PATH" reaches
    // the command and not this loop.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string arg = argv[i];
        if (arg == "-w") {
            options.writable = true;
        } else if (arg == "--sector-size" && i + 1 < argc) {
            char* end = nullptr;
            // The ++i takes the value's word too, so the loop does not read it as an option. When
            // "--sector-size" is the last word, the test above fails and it is reported as
            // unknown.
            unsigned long n = std::strtoul(argv[++i], &end, 10);
            if (*end != '\0' || (n != 512 && n != 1024 && n != 2048 && n != 4096)) {
                std::fprintf(stderr, "ledra-img: bad sector size: %s\n", argv[i]);
                return 2;
            }
            options.sectorSize = static_cast<u32>(n);
        } else if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "ledra-img: unknown option: %s\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }
    if (i >= argc) {
        Usage(stderr);
        return 2;
    }
    std::string name = argv[i++];
    std::vector<std::string> args(argv + i, argv + argc);
    for (const Command& command : Commands()) {
        if (name == command.name) return command.handler(options, args);
    }
    std::fprintf(stderr, "ledra-img: unknown command: %s\n", name.c_str());
    Usage(stderr);
    return 2;
}

}  // namespace ledraimg
