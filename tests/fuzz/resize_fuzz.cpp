// The older ext driver's resize over an untrusted ext image: the volume is opened the way
// the engine's driver opens it for a resize request, both size queries are asked, then it
// is extended to the device's end or shrunk (to the smallest size the query gives, or to a
// size the input chooses), and the result opened again by the engine's own driver. The
// driver must refuse what it cannot do safely with a status: no crash, no endless pass, no
// write outside the device, and every byte it took given back (the C heap of the library
// is LeakSanitizer's to check).
//
// Input: one flags byte (bit 0: 4096-byte sectors; bit 1: shrink instead of extend; bit 2:
// shrink to the query's smallest size), a le16 count of 4 KiB steps to take off for a
// shrink, then the sparse image (fuzz_input.h). The image's size is the device's: an image
// larger than its file system leaves room to extend into.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ext2fs/ledra.h"
#include "fuzz_device.h"
#include "fuzz_input.h"
#include "host/host.h"
#include "ledra2/ledra2.h"
#include "tarn/status.h"
#include "tarn/types.h"

namespace {

constexpr u32 kQueryExtend = 29;
constexpr u32 kExtend = 30;
constexpr u32 kQueryShrink = 33;
constexpr u32 kShrink = 34;

u64 Query(TARN::CFileSystem* fs, u32 code, u32 flags) {
    u8 in[4] = {};
    TARN::StoreLe32(in, flags);
    u8 out[8] = {};
    u32 returned = 0;
    if (fs->IoControl(code, in, sizeof in, out, sizeof out, &returned) != TARN_OK || returned != 8) return 0;
    return TARN::LoadLe64(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CReader in(data, size);
    u8 flags = in.U8();
    u16 steps = in.U16();
    static fuzz::CImageBuffer images;
    fuzz::ImageSpan image = images.Decode(in);
    u32 sectorSize = (flags & 1) != 0 ? 4096 : 512;

    host::CHost host;
    host.log.SetMask(0);
    host.time.SetFixed(1700000000);
    bool resized = false;
    {
        fuzz::CMemoryDisk disk(image, sectorSize, false);
        disk.SetTouched(images.Touched());
        auto* fs = TARN::Ledra::CExtFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
        if (fs == nullptr) std::abort();
        api::IDeviceRWBlock* devices[1] = {&disk};
        u32 outFlags = 0;
        if (fs->Init(devices, 1, 0, &outFlags) == TARN_OK) {
            u64 largest = Query(fs, kQueryExtend, 0);
            u64 lastUsed = Query(fs, kQueryShrink, 1);
            u64 smallest = Query(fs, kQueryShrink, 0);
            if (std::getenv("LEDRA_FUZZ_VERBOSE") != nullptr)
                std::fprintf(stderr, "opened: extend to %llu, last used %llu, shrink to %llu\n",
                             static_cast<unsigned long long>(largest), static_cast<unsigned long long>(lastUsed),
                             static_cast<unsigned long long>(smallest));
            u8 request[16] = {};
            u32 status;
            if ((flags & 2) == 0) {
                TARN::StoreLe64(request, image.size);
                status = fs->IoControl(kExtend, request, sizeof request, nullptr, 0, nullptr);
            } else {
                u64 target = (flags & 4) != 0 ? smallest : image.size - std::min<u64>(image.size, u64{steps} * 4096);
                TARN::StoreLe64(request + 8, target);
                status = fs->IoControl(kShrink, request, sizeof request, nullptr, 0, nullptr);
            }
            resized = status == TARN_OK;
            if (std::getenv("LEDRA_FUZZ_VERBOSE") != nullptr) std::fprintf(stderr, "resize: 0x%08x\n", status);
        }
        fs->Destroy();
    }
    if (resized) {
        // What a resize leaves must open again as a volume.
        fuzz::CMemoryDisk disk(image, sectorSize, true);
        auto* fs = new (&host.memory, TARN_ALLOC_ZERO)
            TARN::Ledra2::CLedraFileSystem(&host.memory, &host.strings, &host.time, &host.log);
        if (fs == nullptr) std::abort();
        api::IDeviceRWBlock* devices[1] = {&disk};
        u32 outFlags = 0;
        (void)fs->Init(devices, 1, 0, &outFlags);
        fs->Destroy();
    }
    if (host.memory.Outstanding() != 0) {
        std::fprintf(stderr, "fuzz: the driver kept %llu bytes after the resize\n",
                     static_cast<unsigned long long>(host.memory.Outstanding()));
        std::abort();
    }
    return 0;
}
