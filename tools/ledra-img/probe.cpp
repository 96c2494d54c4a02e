// ledra-img probe VOL: what the engine's volume layer finds on a volume.
//   type=64 name=ext4 flags=0x0 label="..." uuid=... block-size=4096 blocks=N free=N state=clean
//   (state=dirty when not cleanly unmounted, state=needs recovery while the journal waits
//   for a replay: the volume is shown replayed, in memory only, unless -w replays it)
// ledra-img label VOL [TEXT]: prints the label, or (with -w) sets it; an empty TEXT clears it.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "ledra-img/command.h"
#include "ledra-img/mounted.h"
#include "tarn/strings.h"

namespace ledraimg {

namespace {

constexpr u64 kSuperBlockOffset = 1024;
constexpr u32 kSbMagic = 0x38;
constexpr u32 kSbFeatureCompat = 0x5C;
constexpr u32 kSbFeatureIncompat = 0x60;
constexpr u32 kCompatHasJournal = 0x4;
constexpr u32 kIncompatRecover = 0x4;

u32 Le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

// The superblock on the disk asks for a journal replay: Linux has not replayed it, and a
// read-only mount shows it replayed in memory only.
bool NeedsRecovery(CMountedVolume& volume) {
    u8 super[1024];
    u64 offset = kSuperBlockOffset;
    if (volume.Block() == nullptr || volume.Block()->Read(&offset, super, sizeof super, 0) != TARN_OK) return false;
    return (super[kSbMagic] | super[kSbMagic + 1] << 8) == 0xEF53 &&
           (Le32(super + kSbFeatureCompat) & kCompatHasJournal) != 0 &&
           (Le32(super + kSbFeatureIncompat) & kIncompatRecover) != 0;
}

}  // namespace

int ProbeCommand(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: ledra-img probe VOL\n");
        return 2;
    }
    CMountedVolume volume;
    if (int code = volume.Open(options, args[0], true)) return code;
    u32 type = 0;
    u32 flags = 0;
    u32 status = volume.Mount(&type, &flags);
    if (status != TARN_OK) {
        std::printf("type=0 flags=0x%x\n", flags);
        return volume.Unmount(Fail("probe", status));
    }
    TARN::CFileSystem* fs = volume.FileSystem();
    u64 freeBlocks = 0, total = 0;
    u32 blockSize = 0, state = 0;
    u8 uuid[16] = {};
    char label[17] = {};
    status = fs->GetVolumeInfo(&freeBlocks, &total, &blockSize, uuid, sizeof uuid, nullptr, TARN_STR_UTF8, label,
                               sizeof label, &state, nullptr);
    if (status != TARN_OK) return volume.Unmount(Fail("volume information", status));
    // A writable mount has replayed the journal: the flush puts that on the disk.
    status = fs->Flush(1);
    if (status != TARN_OK) return volume.Unmount(Fail("flush", status));
    std::printf("type=%u name=%s flags=0x%x label=\"%s\" uuid=", type, fs->GetFsName(), flags, label);
    for (int i = 0; i < 16; ++i) std::printf(i == 4 || i == 6 || i == 8 || i == 10 ? "-%02x" : "%02x", uuid[i]);
    std::printf(" block-size=%u blocks=%" PRIu64 " free=%" PRIu64 " state=%s\n", blockSize, total, freeBlocks,
                NeedsRecovery(volume) ? "needs recovery" : state == 2 ? "clean" : "dirty");
    return volume.Unmount(0);
}

int LabelCommand(const Options& options, const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) {
        std::fprintf(stderr, "usage: ledra-img [-w] label VOL [TEXT]\n");
        return 2;
    }
    bool set = args.size() == 2;
    if (set && !options.writable) {
        std::fprintf(stderr, "ledra-img: setting a label needs -w\n");
        return 2;
    }
    CMountedVolume volume;
    if (int code = volume.OpenAndMount(options, args[0], true)) return volume.Unmount(code);
    TARN::CFileSystem* fs = volume.FileSystem();
    u32 status = TARN_OK;
    if (set) {
        status = fs->SetVolumeInfo(nullptr, 0, TARN_STR_UTF8, args[1].c_str(), 0);
    } else {
        char label[17] = {};
        status = fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, TARN_STR_UTF8, label, sizeof label,
                                   nullptr, nullptr);
        if (status == TARN_OK) std::printf("%s\n", label);
    }
    return volume.Unmount(status != TARN_OK ? Fail("label", status) : 0);
}

}  // namespace ledraimg
