// ledra-img's commands that change or measure the size of a file system, through the
// engine's resize control requests:
//   -w resize VOL SIZE   grows or shrinks the file system to SIZE bytes (K, M, G, T: powers
//                        of 1024); a whole image file shorter than SIZE is lengthened first
//                        (and cut back when the resize fails).
//                        A SIZE below the smallest size the volume can take is refused with
//                        that size; a shrink may end a little below SIZE (a partial last
//                        group too small for its metadata is left out). Prints the new size.
//   resize-min VOL       the smallest size the file system can be shrunk to, in bytes
#include <cstdio>
#include <string>

#include "ledra-img/command.h"
#include "ledra-img/local.h"
#include "ledra-img/mounted.h"
#include "tarn/types.h"
#include "tarn/status.h"

namespace ledraimg {

namespace {

// The engine's control requests for sizes.
constexpr u32 kGetVolumeSize = 12;
constexpr u32 kExtend = 30;
constexpr u32 kQueryShrink = 33;
constexpr u32 kShrink = 34;

u32 QuerySize(TARN::CFileSystem* fs, u32 code, const void* input, u32 inputSize, u64* bytes) {
    u8 out[8] = {};
    u32 returned = 0;
    u32 status = fs->IoControl(code, input, inputSize, out, sizeof out, &returned);
    if (status == TARN_OK && returned != 8) status = TARN_ERR_CORRUPT;
    if (status == TARN_OK) *bytes = TARN::LoadLe64(out);
    return status;
}

// The smallest size the used inodes and blocks fit in (not merely the last used block).
u32 MinimumSize(TARN::CFileSystem* fs, u64* bytes) {
    u8 flags[4] = {};
    return QuerySize(fs, kQueryShrink, flags, sizeof flags, bytes);
}

// A whole image file named without '#' is lengthened to hold size bytes; *restore gets
// its former length (0 when it stays as it was).
int LengthenImage(const std::string& text, u64 size, u64* restore) {
    VolumeName name;
    std::string error;
    if (!ParseVolumeName(text, &name, &error)) {
        std::fprintf(stderr, "ledra-img: %s\n", error.c_str());
        return 2;
    }
    if (name.hasPartition || !name.group.empty()) return 0;
    const std::string& image = name.images[0];
    u64 length = 0;
    if (!local::RegularFileLength(image, &length) || length >= size) return 0;
    if (!local::SetFileLength(image, size, &error)) {
        std::fprintf(stderr, "ledra-img: lengthen %s: %s\n", image.c_str(), error.c_str());
        return 1;
    }
    *restore = length;
    return 0;
}

int Resize(CMountedVolume& volume, const std::string& text, u64 size) {
    const std::string what = "resize " + text;
    TARN::CFileSystem* fs = volume.FileSystem();
    u64 current = 0;
    u32 status = QuerySize(fs, kGetVolumeSize, nullptr, 0, &current);
    if (status != TARN_OK) return Fail(what, status);
    if (size < current) {
        u64 minimum = 0;
        status = MinimumSize(fs, &minimum);
        if (status != TARN_OK) return Fail(what, status);
        if (size < minimum) {
            std::fprintf(stderr, "ledra-img: %s: %llu bytes is below the smallest size of the volume, %llu bytes\n",
                         what.c_str(), static_cast<unsigned long long>(size),
                         static_cast<unsigned long long>(minimum));
            return 1;
        }
        // The shrink's input: progress object (none), then the new size at offset 8.
        u8 in[16] = {};
        TARN::StoreLe64(in + 8, size);
        status = fs->IoControl(kShrink, in, sizeof in, nullptr, 0, nullptr);
    } else if (size > current) {
        // The extend's input: the new size, then the progress object (none).
        u8 in[16] = {};
        TARN::StoreLe64(in, size);
        status = fs->IoControl(kExtend, in, sizeof in, nullptr, 0, nullptr);
    }
    if (status != TARN_OK) return Fail(what, status);
    status = QuerySize(fs, kGetVolumeSize, nullptr, 0, &current);
    if (status != TARN_OK) return Fail(what, status);
    std::printf("%llu\n", static_cast<unsigned long long>(current));
    return 0;
}

}  // namespace

int ResizeCommand(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 2) return Usage("-w resize VOL SIZE");
    u64 size = 0;
    if (!ParseSize(args[1], &size)) {
        std::fprintf(stderr, "ledra-img: bad size: %s\n", args[1].c_str());
        return 2;
    }
    if (int code = NeedWritable(options, "resize")) return code;
    u64 restore = 0;
    if (int code = LengthenImage(args[0], size, &restore)) return code;
    int code = OnVolume(options, args[0], true, [&](CMountedVolume& volume) { return Resize(volume, args[0], size); });
    // A failed grow commits no new geometry: the volume ends where it ended, and so does
    // the image again.
    if (code != 0 && restore != 0) {
        VolumeName name;
        std::string error;
        if (ParseVolumeName(args[0], &name, &error))
            (void)local::SetFileLength(name.images[0], restore, &error);
    }
    return code;
}

int ResizeMinCommand(const Options& options, const std::vector<std::string>& args) {
    if (args.size() != 1) return Usage("resize-min VOL");
    return OnVolume(options, args[0], false, [&](CMountedVolume& volume) {
        u64 minimum = 0;
        u32 status = MinimumSize(volume.FileSystem(), &minimum);
        if (status != TARN_OK) return Fail("resize-min " + args[0], status);
        std::printf("%llu\n", static_cast<unsigned long long>(minimum));
        return 0;
    });
}

}  // namespace ledraimg
