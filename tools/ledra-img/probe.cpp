// ledra-img probe VOL: what the engine's volume layer finds on a volume.
//   type=64 name=ext4 flags=0x0 label="..." uuid=... block-size=4096 blocks=N free=N state=clean
// ledra-img label VOL [TEXT]: prints the label, or (with -w) sets it; an empty TEXT clears it.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "ledra-img/command.h"
#include "ledra-img/volume.h"
#include "ledra2/ledra2.h"
#include "tarn/strings.h"
#include "unixfs/fsmount.h"

namespace ledraimg {

int ProbeCommand(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: ledra-img probe VOL\n");
        return 2;
    }
    VolumeName name;
    std::string error;
    if (!ParseVolumeName(args[0], &name, &error)) {
        std::fprintf(stderr, "ledra-img: %s\n", error.c_str());
        return 2;
    }
    host::CHost host;
    host.log.SetMask(0);
    COpenVolume volume;
    u32 status = TARN_OK;
    Options readOnly = options;
    readOnly.writable = false;
    if (!volume.Open(readOnly, name, host, &error, &status)) return Fail(error, status);
    TARN::TarnManagers managers{&host.memory, &host.strings, &host.log, 0, &host.time};
    TARN::CFsMount mount(&host.memory, managers);
    api::IDeviceRWBlock* devices[] = {volume.Block()};
    u32 type = 0;
    u32 flags = 0;
    status = mount.Mount(0, devices, 0, &host.time, &host.log, &type, 0, &flags);
    if (status != TARN_OK) {
        std::printf("type=0 flags=0x%x\n", flags);
        return Fail("probe", status);
    }
    TARN::CFileSystem* fs = mount.GetFileSystem();
    u64 freeBlocks = 0, total = 0;
    u32 blockSize = 0, state = 0;
    u8 uuid[16] = {};
    char label[17] = {};
    status = fs->GetVolumeInfo(&freeBlocks, &total, &blockSize, uuid, sizeof uuid, nullptr, TARN_STR_UTF8, label,
                               sizeof label, &state, nullptr);
    if (status != TARN_OK) return Fail("volume information", status);
    std::printf("type=%u name=%s flags=0x%x label=\"%s\" uuid=", type, fs->GetFsName(), flags, label);
    for (int i = 0; i < 16; ++i) std::printf(i == 4 || i == 6 || i == 8 || i == 10 ? "-%02x" : "%02x", uuid[i]);
    std::printf(" block-size=%u blocks=%" PRIu64 " free=%" PRIu64 " state=%s\n", blockSize, total, freeBlocks,
                state == 2 ? "clean" : "dirty");
    mount.Close();
    return 0;
}

int LabelCommand(const Options& options, const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) {
        std::fprintf(stderr, "usage: ledra-img [-w] label VOL [TEXT]\n");
        return 2;
    }
    VolumeName name;
    std::string error;
    if (!ParseVolumeName(args[0], &name, &error)) {
        std::fprintf(stderr, "ledra-img: %s\n", error.c_str());
        return 2;
    }
    if (args.size() == 2 && !options.writable) {
        std::fprintf(stderr, "ledra-img: setting a label needs -w\n");
        return 2;
    }
    host::CHost host;
    host.log.SetMask(0);
    COpenVolume volume;
    u32 status = TARN_OK;
    if (!volume.Open(options, name, host, &error, &status)) return Fail(error, status);
    auto* fs = new (&host.memory, TARN_ALLOC_ZERO)
        TARN::Ledra2::CLedraFileSystem(&host.memory, &host.strings, &host.time, &host.log);
    if (fs == nullptr) return Fail("volume object", TARN_ERR_NO_MEMORY);
    api::IDeviceRWBlock* devices[] = {volume.Block()};
    status = fs->Init(devices, 1, 0, nullptr);
    if (status == TARN_OK && args.size() == 2)
        status = fs->SetVolumeInfo(nullptr, 0, TARN_STR_UTF8, args[1].c_str(), 0);
    if (status == TARN_OK && args.size() == 2) status = fs->Flush(1);
    if (status == TARN_OK && args.size() == 1) {
        char label[17] = {};
        status = fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, TARN_STR_UTF8, label, sizeof label,
                                   nullptr, nullptr);
        if (status == TARN_OK) std::printf("%s\n", label);
    }
    fs->Destroy();
    if (status != TARN_OK) return Fail("label", status);
    return 0;
}

}  // namespace ledraimg
