// The ext volume object and the volume layer: probing, volume information against
// dumpe2fs, labels and dirty state on disk, and the control requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>

#include "extvolume.h"
#include "ledra2/ledra2.h"
#include "tarn/strings.h"
#include "unixfs/fsmount.h"
#include "unixfs/unixdir.h"

namespace {

using TARN::CFsMount;
using TARN::Ledra2::CLedraFileSystem;

// The fixture owns one host, one device and one file system object. Its destructor body closes the
// volume before the members are destroyed, so the allocator is still alive for the leak count, and
// each test that uses it is a leak test too.
struct Volume {
    host::CHost host;
    host::CFileDevice* device = nullptr;
    CLedraFileSystem* fs = nullptr;
    u32 outFlags = 0;

    // Log messages below error level are left out by default. A test that looks for others has to
    // widen the mask first, as ObjectsLeftOpenAreClosedAtDestruction does.
    Volume() { host.log.SetMask(TARN_LOG_ERROR); }
    ~Volume() {
        Close();
        EXPECT_EQ(host.memory.Outstanding(), 0u);
    }
    // May be called again on the same fixture, because it drops the previous volume first. When
    // Init fails, fs and device stay set, and Close or the destructor frees them. Callers
    // therefore need no cleanup of their own after an error.
    u32 Open(const std::string& image, bool readOnly = false) {
        Close();
        std::string error;
        host::CFileDevice::Options options;
        options.readOnly = readOnly;
        device = host::CFileDevice::Open(image, options, &error);
        EXPECT_NE(device, nullptr) << error;
        if (device == nullptr) return TARN_ERR_BAD_PARAMS;
        // A fixed clock keeps time stamps written by the volume the same from run to run.
        host.time.SetFixed(1700000100);
        // The object is placed in memory from the host allocator, so it takes part in the
        // Outstanding count and in the failures set by FailAllocation. It must be released with
        // Destroy, not with delete.
        fs = new (&host.memory, TARN_ALLOC_ZERO) CLedraFileSystem(&host.memory, &host.strings, &host.time, &host.log);
        if (fs == nullptr) return TARN_ERR_NO_MEMORY;
        api::IDeviceRWBlock* devices[] = {device};
        return fs->Init(devices, 1, 0, &outFlags);
    }
    void Close() {
        // The file system goes before the device, because its destruction can still write, such as
        // a pending clean state. Releasing the device first would leave it writing through a dead
        // pointer. Both pointers are cleared so that a second Close does nothing.
        if (fs != nullptr) fs->Destroy();
        fs = nullptr;
        if (device != nullptr) device->Release();
        device = nullptr;
    }
    u32 Ioctl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned = nullptr) {
        return fs->IoControl(code, in, inSize, out, outSize, returned);
    }
};

struct ProbeResult {
    u32 status;
    u32 type;
    u32 flags;
    std::string name;
};

// Goes through the mount layer instead of creating the file system directly, so that the choice of
// driver is tested as well. The inner block ends the life of the mount before the device is
// released and the memory is counted.
ProbeResult Probe(const std::string& image) {
    host::CHost host;
    host.log.SetMask(TARN_LOG_ERROR);
    std::string error;
    host::CFileDevice* device = host::CFileDevice::Open(image, {}, &error);
    EXPECT_NE(device, nullptr) << error;
    ProbeResult result{};
    {
        TARN::TarnManagers managers{&host.memory, &host.strings, &host.log, 0, &host.time};
        CFsMount mount(&host.memory, managers);
        api::IDeviceRWBlock* devices[] = {device};
        // A start value that no expected result uses. A refused mount must store 0 here, and a
        // type left untouched would show up as 0xFFFF.
        result.type = 0xFFFF;
        result.status = mount.Mount(0, devices, 0, &host.time, &host.log, &result.type, 0, &result.flags);
        // There is no file system to ask after a refusal, so the name stays empty, which is what
        // the refused cases in the matrix expect.
        if (result.status == TARN_OK) result.name = mount.GetFileSystem()->GetFsName();
        mount.Close();
        // Close logs this message when the root's reference count is off, so a plain mount and
        // unmount must not produce it.
        EXPECT_FALSE(host.log.Contains("Refference counter"));
    }
    device->Release();
    EXPECT_EQ(host.memory.Outstanding(), 0u);
    return result;
}

// Each case formats a volume with mke2fs options and compares the status, type, name and the flag
// bits chosen by flagsMask. A mask of 0xFFFFFFFF demands exactly the given flags. The quota case
// uses 0xFFF00000, so only the top 12 bits must equal LEDRA2_FLAGS_READONLY_SUPPORT and the low 20
// bits may hold anything.
TEST(VolumeProbe, Matrix) {
    support::TempDir dir;
    struct Case {
        std::vector<std::string> options;
        u32 status;
        std::string name;
        u32 flagsMask;
        u32 flags;
    };
    const Case cases[] = {
        {{"-t", "ext2"}, TARN_OK, "ext2", 0xFFFFFFFF, 0},
        {{"-t", "ext3"}, TARN_OK, "ext3", 0xFFFFFFFF, 0},
        {{"-t", "ext4"}, TARN_OK, "ext4", 0xFFFFFFFF, 0},
        {{"-t", "ext4", "-O", "quota"}, TARN_OK, "ext4", 0xFFF00000, TARN::LEDRA2_FLAGS_READONLY_SUPPORT},
        {{"-t", "ext4", "-O", "meta_bg,^resize_inode"}, TARN_ERR_FS_NOT_RECOGNIZED, "", TARN::LEDRA2_FLAGS_UNSUPPORTED,
         TARN::LEDRA2_FLAGS_UNSUPPORTED},
        {{"-t", "ext4", "-O", "bigalloc", "-C", "16384"}, TARN_ERR_FS_NOT_RECOGNIZED, "",
         TARN::LEDRA2_FLAGS_UNSUPPORTED | TARN::LEDRA2_FLAGS_BIGALLOC,
         TARN::LEDRA2_FLAGS_UNSUPPORTED | TARN::LEDRA2_FLAGS_BIGALLOC},
    };
    for (const Case& c : cases) {
        std::string image = dir.File("probe.img");
        // All cases share one path, so the old image is removed to keep data of the previous
        // format out of the next one.
        std::remove(image.c_str());
        enginetest::MakeExt(image, 16 << 20, c.options);
        ProbeResult r = Probe(image);
        // The last option names the case in failure messages. For the bigalloc case that is its
        // cluster size, 16384.
        std::string what = c.options.back();
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.type, c.status == TARN_OK ? TARN::TARN_FS_EXT : 0u) << what;
        EXPECT_EQ(r.name, c.name) << what;
        EXPECT_EQ(r.flags & c.flagsMask, c.flags) << what << std::hex << " flags 0x" << r.flags;
    }
    std::string zero = dir.File("zero.img");
    support::MakeImage(zero, 4 << 20);
    ProbeResult r = Probe(zero);
    EXPECT_EQ(r.status, TARN_ERR_FS_NOT_RECOGNIZED);
    EXPECT_EQ(r.type, 0u);
}

// Prints the 16 bytes in stored order, without swapping, which is how the ext tools print the id.
// The text is 32 digits and 4 dashes, so 37 bytes with the terminator fit in the 40.
std::string Uuid(const u8* b) {
    char text[40];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

TEST(VolumeInfo, AgreesWithDumpe2fs) {
    support::TempDir dir;
    std::string image = dir.File("v.img");
    // The label has exactly 16 characters, the full size of the field in the superblock, so there
    // is no terminator on disk. The volume must stop at 16 by itself and add the terminator to the
    // output.
    enginetest::MakeExt(image, 8 << 20, {"-t", "ext4", "-L", "sixteen-bytes-ab"});
    Volume v;
    ASSERT_EQ(v.Open(image), TARN_OK);
    u64 freeBlocks = 0, total = 0;
    u32 blockSize = 0, serialLength = 0, state = 0, sector = 0;
    u8 serial[16];
    char16_t label[260];
    ASSERT_EQ(v.fs->GetVolumeInfo(&freeBlocks, &total, &blockSize, serial, 16, &serialLength, TARN_STR_UTF16, label,
                                  260, &state, &sector),
              TARN_OK);
    EXPECT_EQ(total, enginetest::DumpNumber(image, "Block count"));
    EXPECT_EQ(freeBlocks, enginetest::DumpNumber(image, "Free blocks"));
    EXPECT_EQ(blockSize, enginetest::DumpNumber(image, "Block size"));
    EXPECT_EQ(serialLength, 16u);
    EXPECT_EQ(Uuid(serial), support::kFixedUuid);
    EXPECT_EQ(std::u16string(label), u"sixteen-bytes-ab");
    EXPECT_EQ(state, 2u);
    EXPECT_EQ(sector, 512u);
    // A short label buffer: 7 units and the terminator.
    char16_t shortLabel[8];
    // Each output that is not wanted may be null. This call asks for the label alone, and the size
    // 8 counts UTF-16 units, not bytes.
    ASSERT_EQ(v.fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, TARN_STR_UTF16, shortLabel, 8,
                                  nullptr, nullptr),
              TARN_OK);
    EXPECT_EQ(std::u16string(shortLabel), u"sixteen");
    // A 15-byte serial buffer fails after the counts are stored.
    total = 0;
    // total and state are cleared first, so that the values checked after the failing call can
    // only have been stored by that call.
    state = 0;
    EXPECT_EQ(v.fs->GetVolumeInfo(&freeBlocks, &total, &blockSize, serial, 15, nullptr, 0, nullptr, 0, &state, &sector),
              TARN_ERR_BUFFER_TOO_SMALL);
    EXPECT_NE(total, 0u);
    EXPECT_EQ(state, 2u);
    u8 major = 9, minor = 9;
    v.fs->GetVersion(&major, &minor);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(v.fs->GetMaxNameLength(), 255u);
    // An extent-mapped file is limited by its 32-bit block numbers, so the limit is the block size
    // times 2^32. With 1024-byte blocks that makes 2^42 bytes.
    EXPECT_EQ(v.fs->GetMaxFileSize(), static_cast<u64>(blockSize) << 32);
}

TEST(VolumeInfo, MaxFileSizeOfBlockMappedVolume) {
    support::TempDir dir;
    std::string image = dir.File("v.img");
    enginetest::MakeExt(image, 8 << 20, {"-t", "ext2", "-b", "4096"});
    Volume v;
    ASSERT_EQ(v.Open(image), TARN_OK);
    // The limit of the classic block map. A 4096-byte block holds 1024 pointers of 4 bytes, so a
    // file has 12 direct blocks plus 1024, 1024^2 and 1024^3 indirect ones. That is 1074791436
    // blocks, and times 4096 it gives 4402345721856 bytes.
    EXPECT_EQ(v.fs->GetMaxFileSize(), 4402345721856ull);
    EXPECT_STREQ(v.fs->GetFsName(), "ext2");
}

TEST(VolumeInfo, LabelAndDirtyStateReachTheDisk) {
    support::TempDir dir;
    std::string image = dir.File("v.img");
    // The old label fills all 16 bytes and the new one has 5, so bytes of the old label left
    // behind the new one would appear in the dumpe2fs output.
    enginetest::MakeExt(image, 8 << 20, {"-t", "ext4", "-L", "a-long-old-label"});
    {
        Volume v;
        ASSERT_EQ(v.Open(image), TARN_OK);
        EXPECT_FALSE(v.fs->IsDirty());
        // Mounted read-write: marked dirty, as the service does.
        ASSERT_EQ(v.fs->SetVolumeInfo(nullptr, 0, 0, nullptr, 1), TARN_OK);
        // The last argument is 0 here and must leave the dirty mark of the call before alone, as
        // the "not clean" read after the flush shows. It is 1 in the calls that mark the volume
        // and 2 in those that set an id.
        ASSERT_EQ(v.fs->SetVolumeInfo(nullptr, 0, TARN_STR_UTF8, "short", 0), TARN_OK);
        ASSERT_EQ(v.fs->Flush(1), TARN_OK);
        // The tools read the image file while the volume is still open, so they see only what
        // Flush has really written out.
        EXPECT_EQ(support::DumpeField(image, "Filesystem state"), "not clean");
        EXPECT_EQ(support::DumpeField(image, "Filesystem volume name"), "short");
        u32 dirty = 7, returned = 0;
        ASSERT_EQ(v.Ioctl(16, nullptr, 0, &dirty, 4, &returned), TARN_OK);
        EXPECT_EQ(dirty, 1u);
        EXPECT_EQ(returned, 4u);
        // The unmount request: clean at the next flush (here: destruction).
        ASSERT_EQ(v.Ioctl(TARN::TARN_IOCTL_CLEAR_DIRTY, nullptr, 0, nullptr, 0), TARN_OK);
        // The state in memory changes at once, but the superblock on disk is written later. The
        // "clean" check therefore stands after the inner block, where the destructor has closed
        // the volume.
        EXPECT_FALSE(v.fs->IsDirty());
    }
    EXPECT_EQ(support::DumpeField(image, "Filesystem state"), "clean");
    EXPECT_EQ(support::DumpeField(image, "Filesystem volume name"), "short");
    support::ExpectFsckClean(image);
    {
        Volume v;
        ASSERT_EQ(v.Open(image), TARN_OK);
        // Too long, then an empty label clears it.
        EXPECT_EQ(v.fs->SetVolumeInfo(nullptr, 0, TARN_STR_UTF8, "seventeen-bytes-x", 0), TARN_ERR_BAD_PARAMS);
        ASSERT_EQ(v.fs->SetVolumeInfo(nullptr, 0, TARN_STR_UTF16, u"", 0), TARN_OK);
        // Checksums seeded by the id: a new id is refused, the same one accepted.
        const u8 uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        // The length is checked before the checksum rule: 15 bytes give BAD_PARAMS, while the full
        // 16 bytes of the same id get as far as NOT_IMPLEMENTED.
        EXPECT_EQ(v.fs->SetVolumeInfo(uuid, 15, 0, nullptr, 0), TARN_ERR_BAD_PARAMS);
        EXPECT_EQ(v.fs->SetVolumeInfo(uuid, 16, 0, nullptr, 2), TARN_ERR_NOT_IMPLEMENTED);
        u8 same[16];
        // The id is copied out first, so the call below gets a buffer of its own and not a pointer
        // into the volume's data.
        std::memcpy(same, v.fs->GetVolumeId(nullptr), 16);
        ASSERT_EQ(v.fs->SetVolumeInfo(same, 16, 0, nullptr, 2), TARN_OK);
    }
    EXPECT_EQ(support::DumpeField(image, "Filesystem volume name"), "<none>");
    EXPECT_EQ(support::DumpeField(image, "Filesystem UUID"), support::kFixedUuid);
    support::ExpectFsckClean(image);
}

// The service marks a writable volume not clean at mount and asks for clean at unmount:
// what the unmount writes is the state found at mount, so that a volume left not clean
// by a crash, or marked with errors (by Linux or by this mount), is still checked.
TEST(VolumeInfo, ACleanUnmountWritesBackTheStateFoundAtMount) {
    // In s_state, bit value 1 means cleanly unmounted and bit value 2 means errors were found. So
    // 3 prints as "clean with errors" and 2 as "not clean with errors". In the last case the
    // volume starts at 1, the mount adds 2, and the unmount must write 3.
    struct Case {
        const char* what;
        u16 found;       // s_state patched in before the mount
        bool damage;     // a block bitmap zeroed: the mount itself marks errors
        const char* after;
    } cases[] = {
        {"clean", 1, false, "clean"},
        {"not clean", 0, false, "not clean"},
        {"clean with errors", 3, false, "clean with errors"},
        {"not clean with errors", 2, false, "not clean with errors"},
        {"errors found by this mount", 1, true, "clean with errors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::TempDir dir;
        std::string image = dir.File("v.img");
        // An ext2 volume made this way has no metadata checksums, so the superblock and bitmap can
        // be patched directly without making a checksum wrong.
        enginetest::MakeExt(image, 16 << 20, {"-t", "ext2", "-b", "1024"});
        u8 state[2] = {static_cast<u8>(c.found), 0};
        // The superblock starts at byte 1024 and s_state is the 16-bit little-endian field at
        // offset 0x3A in it. The values used are below 256, so the second byte is 0.
        support::PatchFile(image, 1024 + 0x3A, state, 2);
        if (c.damage) {
            // Group 0's block bitmap (the first group of ext2 with 1 KiB blocks).
            std::string zeros(1024, '\0');
            // Block 66 is right for this image size, block size and feature set only. If the
            // MakeExt options above change, the bitmap can move and the zeros would land on
            // something else.
            support::PatchFile(image, 66 * 1024, zeros.data(), zeros.size());
        }
        {
            Volume v;
            ASSERT_EQ(v.Open(image), TARN_OK);
            ASSERT_EQ(v.fs->SetVolumeInfo(nullptr, 0, 0, nullptr, 1), TARN_OK);
            ASSERT_EQ(v.fs->Flush(1), TARN_OK);
            // Only the start of the text is compared, since volumes found with errors read "not
            // clean with errors" at this point.
            EXPECT_EQ(support::DumpeField(image, "Filesystem state").find("not clean"), 0u);
            // The damage is noticed when blocks are allocated, so the test has to write something.
            // 100000 bytes need 98 blocks of 1 KiB. The write itself must still succeed, and the
            // error shows only in the state. The file is left open, and closing the volume takes
            // care of it.
            if (c.damage) {
                TARN::CFSObject* file = nullptr;
                ASSERT_EQ(v.fs->GetRoot()->CreateFile(TARN_STR_UTF8, "f", 1, &file), TARN_OK);
                std::string data(100000, 'x');
                u64 at = 0;
                u32 done = 0;
                EXPECT_EQ(static_cast<TARN::CFile*>(file)->Write(&at, &done, data.data(), 100000), TARN_OK);
                (void)file->Flush(1);
            }
            // The request alone writes nothing that the test relies on. The flush after it puts
            // the state on disk.
            ASSERT_EQ(v.Ioctl(TARN::TARN_IOCTL_CLEAR_DIRTY, nullptr, 0, nullptr, 0), TARN_OK);
            ASSERT_EQ(v.fs->Flush(1), TARN_OK);
        }
        EXPECT_EQ(support::DumpeField(image, "Filesystem state"), c.after);
    }
}

// The counterpart of the refusal in LabelAndDirtyStateReachTheDisk: no checksum here is seeded by
// the id, so a different one can be set without rewriting other metadata. The fsck run confirms
// that nothing else depended on the old id.
TEST(VolumeInfo, NewIdOnVolumeWithoutChecksums) {
    support::TempDir dir;
    std::string image = dir.File("v.img");
    enginetest::MakeExt(image, 8 << 20, {"-t", "ext2"});
    {
        Volume v;
        ASSERT_EQ(v.Open(image), TARN_OK);
        const u8 uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        ASSERT_EQ(v.fs->SetVolumeInfo(uuid, 16, 0, nullptr, 2), TARN_OK);
    }
    EXPECT_EQ(support::DumpeField(image, "Filesystem UUID"), "01020304-0506-0708-090a-0b0c0d0e0f10");
    support::ExpectFsckClean(image);
}

TEST(VolumeInfo, ReadOnlyVolume) {
    support::TempDir dir;
    std::string image = dir.File("v.img");
    enginetest::MakeExt(image, 8 << 20, {"-t", "ext4"});
    // The whole image is kept and compared at the end, so that a write anywhere by any of the
    // calls is noticed, not just one to the superblock.
    std::string before = support::ReadFile(image);
    {
        Volume v;
        ASSERT_EQ(v.Open(image, true), TARN_OK);
        EXPECT_EQ(v.fs->SetVolumeInfo(nullptr, 0, 0, nullptr, 1), TARN_ERR_READ_ONLY);
        EXPECT_EQ(v.Ioctl(TARN::TARN_IOCTL_CLEAR_DIRTY, nullptr, 0, nullptr, 0), TARN_ERR_READ_ONLY);
        EXPECT_EQ(v.Ioctl(TARN::TARN_IOCTL_SET_DIRTY, nullptr, 0, nullptr, 0), TARN_ERR_READ_ONLY);
        // ReInit and Flush succeed on a read-only volume, as there is nothing to write. Only
        // requests that would change the volume return READ_ONLY.
        EXPECT_EQ(v.fs->ReInit(0, nullptr), TARN_OK);
        EXPECT_EQ(v.fs->Flush(1), TARN_OK);
        u8 block[192];
        ASSERT_EQ(v.Ioctl(TARN::TARN_IOCTL_GET_VOLUME_INFO_BLOCK, nullptr, 0, block, sizeof block), TARN_OK);
        u32 flags;
        std::memcpy(&flags, block + 172, 4);
        // The same field reads 3 for the writable ext4 volume in TableSizesAndSimpleRequests, so
        // 0x80000 is the bit that the read-only open adds.
        EXPECT_EQ(flags, 3u | 0x80000u);
    }
    // Compared inside EXPECT_TRUE so that a failure does not print two images of 8 MiB.
    EXPECT_TRUE(support::ReadFile(image) == before);
}

TEST(VolumeInfo, ReInitOnWritableVolume) {
    support::TempDir dir;
    std::string image = dir.File("v.img");
    enginetest::MakeExt(image, 8 << 20, {"-t", "ext4"});
    {
        Volume v;
        ASSERT_EQ(v.Open(image), TARN_OK);
        // The label is changed without a flush before ReInit, which must not lose the change when
        // it loads the volume again.
        ASSERT_EQ(v.fs->SetVolumeInfo(nullptr, 0, TARN_STR_UTF8, "again", 0), TARN_OK);
        // A value other than the expected 0 shows that ReInit stores the flags.
        u32 flags = 5;
        ASSERT_EQ(v.fs->ReInit(0, &flags), TARN_OK);
        EXPECT_EQ(flags, 0u);
        EXPECT_STREQ(v.fs->GetFsName(), "ext4");
        // Six bytes take in the terminator, so a longer label that merely starts with "again"
        // would fail.
        EXPECT_EQ(std::memcmp(v.fs->GetVolumeLabel(nullptr), "again", 6), 0);
    }
    support::ExpectFsckClean(image);
}

// Free ranges of dumpe2fs as a set of blocks.
std::vector<bool> FreeFromDumpe2fs(const std::string& image, u64 count) {
    std::vector<bool> free(count, false);
    std::string out = support::MustRun({"dumpe2fs", image}).out;
    std::istringstream lines(out);
    std::string line;
    // Matches both forms in the list, a range and a single block. From "100-103, 200" it gives
    // blocks 100 to 103 and then 200, where the second group is unmatched and the end equals the
    // start.
    const std::regex range(R"((\d+)(?:-(\d+))?)");
    while (std::getline(lines, line)) {
        // The two leading spaces pick the line of each group and skip the total in the header,
        // which is not indented. The searched text is 15 characters long, so the list starts at at
        // + 15.
        auto at = line.find("  Free blocks: ");
        if (at == std::string::npos) continue;
        std::string list = line.substr(at + 15);
        for (std::sregex_iterator it(list.begin(), list.end(), range), end; it != end; ++it) {
            u64 a = std::stoull((*it)[1]);
            u64 b = (*it)[2].matched ? std::stoull((*it)[2]) : a;
            for (u64 x = a; x <= b && x < count; ++x) free[x] = true;
        }
    }
    return free;
}

TEST(VolumeControl, VolumeBitmapAgainstDumpe2fs) {
    // With 1024-byte blocks the first group starts at block 1, with 4096-byte blocks at block 0.
    // The bitmap request has to number the blocks from 0 in both cases.
    for (const char* blockSize : {"1024", "4096"}) {
        support::TempDir dir;
        std::string image = dir.File("v.img");
        enginetest::MakeExt(image, 12 << 20, {"-t", "ext4", "-b", blockSize});
        Volume v;
        ASSERT_EQ(v.Open(image), TARN_OK);
        u64 count = 0;
        ASSERT_EQ(v.fs->GetVolumeInfo(nullptr, &count, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr),
                  TARN_OK);
        std::vector<bool> free = FreeFromDumpe2fs(image, count);
        for (u32 first : {0u, 13u, 8193u}) {
            // The 12 MiB image has 12288 blocks of 1024 bytes but only 3072 of 4096, so the start
            // 8193 applies to the first size only.
            if (first >= count) continue;
            // Room for the two 32-bit header words, the full bitmap and 8 spare bytes. The spare
            // bytes show that the returned size follows the data and not the buffer.
            std::vector<u8> out(8 + (count + 7) / 8 + 8, 0xEE);
            u32 returned = 0;
            ASSERT_EQ(v.Ioctl(10, &first, 4, out.data(), static_cast<u32>(out.size()), &returned), TARN_OK)
                << blockSize << " " << first;
            u32 start, length;
            std::memcpy(&start, out.data(), 4);
            std::memcpy(&length, out.data() + 4, 4);
            // The start is rounded down to a multiple of 8 so that the bitmap begins on a byte
            // boundary: 13 becomes 8 and 8193 becomes 8192. In the second case, with 12288 blocks,
            // the length is 4096 and 8 + 512 = 520 bytes are returned.
            EXPECT_EQ(start, first & ~7u);
            EXPECT_EQ(length, count - start);
            EXPECT_EQ(returned, 8 + (length + 7) / 8);
            u32 wrong = 0;
            for (u64 b = start; b < count; ++b) {
                bool used = (out[8 + (b - start) / 8] >> ((b - start) % 8)) & 1;
                // A set bit, lowest bit first, means used, while the reference holds free blocks,
                // so equal values are a mismatch. Counting them gives one message per run instead
                // of thousands.
                if (used == free[b]) ++wrong;
            }
            EXPECT_EQ(wrong, 0u) << blockSize << " from " << first;
        }
        // A short output: what fits, and more data.
        u32 first = 0;
        // 12 bytes take the header and 4 bytes of bitmap. With 8 bytes only the header would fit,
        // which is refused as too small instead of being answered in part.
        u8 small[12];
        u32 returned = 0;
        EXPECT_EQ(v.Ioctl(10, &first, 4, small, sizeof small, &returned), TARN_ERR_MORE_DATA);
        EXPECT_EQ(returned, 12u);
        EXPECT_EQ(v.Ioctl(10, &first, 4, small, 8, &returned), TARN_ERR_BUFFER_TOO_SMALL);
        u32 past = static_cast<u32>(count) + 1;
        EXPECT_EQ(v.Ioctl(10, &past, 4, small, sizeof small, &returned), TARN_ERR_BAD_PARAMS);
    }
}

TEST(VolumeControl, TableSizesAndSimpleRequests) {
    support::TempDir dir;
    std::string image = dir.File("v.img");
    enginetest::MakeExt(image, 8 << 20, {"-t", "ext4", "-b", "4096", "-L", "info"});
    Volume v;
    ASSERT_EQ(v.Open(image), TARN_OK);
    u8 out[256];
    // A start value that shows that a refused request also sets the returned size, to 0.
    u32 returned = 99;
    EXPECT_EQ(v.Ioctl(2, nullptr, 0, out, sizeof out, &returned), TARN_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(v.host.log.Contains("CUnixFileSystem::IoControl(2): is not implemented"));
    EXPECT_EQ(v.Ioctl(0, nullptr, 0, out, sizeof out), TARN_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(v.Ioctl(90, nullptr, 0, out, sizeof out), TARN_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(v.Ioctl(12, nullptr, 0, out, 4), TARN_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(v.Ioctl(12, nullptr, 0, nullptr, 8), TARN_ERR_BAD_PARAMS);
    u64 size = 0;
    ASSERT_EQ(v.Ioctl(12, nullptr, 0, &size, 8, &returned), TARN_OK);
    EXPECT_EQ(size, 2048u * 4096);
    EXPECT_EQ(returned, 8u);
    // An 8 MiB volume has 2048 blocks of 4096 bytes, numbered 0 to 2047. The number 2048 is still
    // accepted and gives the offset of the volume's end; 2049 is the first one refused.
    u32 block = 2048;
    u64 offset = 0;
    ASSERT_EQ(v.Ioctl(13, &block, 4, &offset, 8), TARN_OK);
    EXPECT_EQ(offset, size);
    block = 2049;
    EXPECT_EQ(v.Ioctl(13, &block, 4, &offset, 8), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(v.Ioctl(13, &block, 3, &offset, 8), TARN_ERR_BAD_PARAMS);
    // An offset inside a block is rounded down: 28677 lies 5 bytes into block 7.
    offset = 4096 * 7 + 5;
    u64 number = 0;
    ASSERT_EQ(v.Ioctl(14, &offset, 8, &number, 8), TARN_OK);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(v.Ioctl(14, &offset, 8, &number, 4), TARN_ERR_BUFFER_TOO_SMALL);
    u32 word = 0;
    ASSERT_EQ(v.Ioctl(1, nullptr, 0, &word, 4), TARN_OK);
    EXPECT_EQ(word, 64u);
    ASSERT_EQ(v.Ioctl(11, nullptr, 0, &word, 4), TARN_OK);
    EXPECT_EQ(word, 1u);
    // The volume information block.
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(v.Ioctl(21, nullptr, 0, out, 192, &returned), TARN_OK);
    EXPECT_EQ(returned, 192u);
    EXPECT_STREQ(reinterpret_cast<char*>(out), "ext4");
    EXPECT_STREQ(reinterpret_cast<char*>(out + 16), "info");
    // The block has room for only the first 8 bytes of the id, at offsets 144 to 151, because the
    // next field starts at 152. In text these 8 bytes are 16 digits and 2 dashes, hence 18
    // characters.
    EXPECT_EQ(Uuid(out + 144).substr(0, 18), std::string(support::kFixedUuid).substr(0, 18));
    u64 maxFile, used, inodes;
    u32 nameMax, flags;
    // The fields are copied out by offset, since a byte array gives no guarantee that it is
    // aligned for 64-bit reads.
    std::memcpy(&maxFile, out + 152, 8);
    std::memcpy(&nameMax, out + 168, 4);
    std::memcpy(&flags, out + 172, 4);
    std::memcpy(&used, out + 176, 8);
    std::memcpy(&inodes, out + 184, 8);
    EXPECT_EQ(maxFile, 1ull << 44);
    EXPECT_EQ(nameMax, 255u);
    EXPECT_EQ(flags, 3u);
    EXPECT_EQ(inodes, enginetest::DumpNumber(image, "Inode count"));
    EXPECT_EQ(used, inodes - enginetest::DumpNumber(image, "Free inodes"));
    // The first byte past the 192 requested must still hold the fill value.
    EXPECT_EQ(out[191 + 1], 0xEE);
    // Resize requests: the limit is answered here; the others go to the older driver,
    // which does not open a volume with 64-bit descriptors and metadata checksums.
    u64 limit = 0;
    ASSERT_EQ(v.Ioctl(29, nullptr, 0, &limit, 8), TARN_OK);
    EXPECT_GT(limit, size);
    u8 extend[16] = {};
    EXPECT_EQ(v.Ioctl(30, extend, 16, nullptr, 0), TARN_ERR_FS_NOT_RECOGNIZED);
    // The request size is checked before the driver is chosen, so 15 bytes give BAD_PARAMS where
    // 16 give the other driver's answer.
    EXPECT_EQ(v.Ioctl(30, extend, 15, nullptr, 0), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(v.Ioctl(34, nullptr, 0, nullptr, 0), TARN_ERR_FS_NOT_RECOGNIZED);
    // Mode 0 goes to the older driver and fails like the resize requests above, while mode 1 is
    // answered here with a size in bytes. The result must be a whole number of blocks, above zero
    // and no larger than the volume.
    u32 mode = 0;
    EXPECT_EQ(v.Ioctl(33, &mode, 4, &limit, 8), TARN_ERR_FS_NOT_RECOGNIZED);
    mode = 1;
    ASSERT_EQ(v.Ioctl(33, &mode, 4, &limit, 8), TARN_OK);
    EXPECT_EQ(limit % 4096, 0u);
    EXPECT_LE(limit, size);
    EXPECT_GT(limit, 0u);
    // Handles: zero and unknown handles are refused.
    u8 request[32] = {};
    EXPECT_EQ(v.Ioctl(51, request, 24, out, 16), TARN_ERR_BAD_PARAMS);
    EXPECT_TRUE(v.host.log.Contains("invalid object handle"));
    // A number that was never given out as a handle. It must be looked up among the open objects
    // and refused, not used as a pointer.
    u64 bogus = 0x1234567890ull;
    std::memcpy(request, &bogus, 8);
    EXPECT_EQ(v.Ioctl(51, request, 24, out, 16), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(v.Ioctl(89, request, 8, out, 32), TARN_ERR_BAD_PARAMS);
    // The same unknown handle gives a different error with a 31-byte output, so the output size is
    // checked before the handle.
    EXPECT_EQ(v.Ioctl(89, request, 8, out, 31), TARN_ERR_BUFFER_TOO_SMALL);
}

TEST(VolumeControl, ExtendLimitWithFlexGroups) {
    support::TempDir dir;
    std::string image = dir.File("v.img");
    enginetest::MakeExt(image, 8 << 20, {"-t", "ext4", "-b", "1024"});
    Volume v;
    ASSERT_EQ(v.Open(image), TARN_OK);
    u64 limit = 0;
    ASSERT_EQ(v.Ioctl(29, nullptr, 0, &limit, 8), TARN_OK);
    u64 descSize = enginetest::DumpNumber(image, "Group descriptor size");
    // DumpNumber returns all ones when dumpe2fs has no such line. The descriptors then have the
    // basic size of 32 bytes.
    if (descSize == ~0ull) descSize = 32;
    u64 perBlock = 1024 / descSize;
    // Blocks are counted from block 1, the first data block with 1 KiB blocks, and rounded up to
    // groups of 8192. For 8192 blocks this is (8191 + 8191) / 8192 = 1 group.
    u64 groups = (enginetest::DumpNumber(image, "Block count") - 1 + 8191) / 8192;
    u64 descBlocks = (groups + perBlock - 1) / perBlock;
    // The volume can grow until the current and the reserved descriptor blocks are full. With
    // 64-byte descriptors a block describes 16 groups, so each descriptor block stands for 16 *
    // 8192 blocks. The added 1 is block 0, which lies before the first group.
    u64 expected = (perBlock * (enginetest::DumpNumber(image, "Reserved GDT blocks") + descBlocks) * 8192 + 1) * 1024;
    EXPECT_EQ(limit, expected);
}

TEST(VolumeObject, AllocationFailuresLeakNothing) {
    support::TempDir dir;
    std::string image = dir.File("v.img");
    enginetest::MakeExt(image, 8 << 20, {"-t", "ext4"});
    // Each round makes the n-th allocation fail on a fresh volume, and the Volume destructor
    // checks that the half-built object left nothing behind. The loop ends at the first n for
    // which Open succeeds, that is, when opening needs fewer than n allocations.
    for (u32 n = 1; n < 60; ++n) {
        Volume v;
        v.host.memory.FailAllocation(n);
        u32 status = v.Open(image, true);
        if (status == TARN_OK) break;
        // Running out of memory must not look like a foreign format, or a caller that probes
        // several drivers would draw the wrong conclusion.
        EXPECT_NE(status, TARN_ERR_FS_NOT_RECOGNIZED) << n;
    }
}

}  // namespace

namespace {

// The volume layer holds the root twice while mounted (its own reference and the base
// directory's); Close balances both and names a count that another holder left behind.
TEST(VolumeProbe, RootReferencesAreBalancedByClose) {
    support::TempDir dir;
    std::string image = dir.File("v.img");
    enginetest::MakeExt(image, 8 << 20, {"-t", "ext4"});
    // The first pass shows that a balanced mount logs nothing. The second takes an extra reference
    // and shows that Close reports it.
    for (bool leaveOneOpen : {false, true}) {
        host::CHost host;
        host.log.SetMask(TARN_LOG_ERROR);
        std::string error;
        host::CFileDevice* device = host::CFileDevice::Open(image, {}, &error);
        ASSERT_NE(device, nullptr) << error;
        {
            TARN::TarnManagers managers{&host.memory, &host.strings, &host.log, 0, &host.time};
            CFsMount mount(&host.memory, managers);
            TARN::CDir* root = nullptr;
            EXPECT_EQ(mount.OpenPath(&root), TARN_ERR_NOT_MOUNTED);
            api::IDeviceRWBlock* devices[] = {device};
            ASSERT_EQ(mount.Mount(0, devices, 0, &host.time, nullptr, nullptr, 0, nullptr), TARN_OK);
            ASSERT_NE(mount.GetFileSystem()->GetRoot(), nullptr);
            EXPECT_EQ(mount.GetFileSystem()->GetRoot()->GetOpenCount(), 2u);
            EXPECT_EQ(static_cast<TARN::CUnixFileSystem*>(mount.GetFileSystem())->GetBaseDir(),
                      mount.GetFileSystem()->GetRoot());
            if (leaveOneOpen) {
                // OpenPath called with only an output returns the root itself and adds a
                // reference, which raises the count from 2 to 3.
                ASSERT_EQ(mount.OpenPath(&root), TARN_OK);
                EXPECT_EQ(root, mount.GetFileSystem()->GetRoot());
                EXPECT_EQ(root->GetOpenCount(), 3u);
            }
            mount.Close();
            // With the extra reference the message names 2, one less than the 3 seen just before
            // Close. The root is freed all the same, as the memory count at the end of the pass
            // requires.
            EXPECT_EQ(host.log.Contains("Error: Refference counter of Root Directory is 2!"), leaveOneOpen);
        }
        device->Release();
        EXPECT_EQ(host.memory.Outstanding(), 0u);
    }
}

// A small tree for the open-by-id and handle requests:
//   /a/b (regular, 3000 bytes), /abs -> /a/b, /chain -> /abs, /todir -> /a,
//   /a/rel -> b, /dangling -> /a/none, and when asked /big (a symbolic link whose size is
//   damaged).
struct Tree {
    support::TempDir dir;
    // Uses dir, so it has to stay declared after it: members are initialized in the order of their
    // declaration.
    std::string image = dir.File("t.img");
    std::string payload = support::Pattern(3000, 7);
    Tree(const std::vector<std::string>& options, bool damaged) {
        enginetest::MakeExt(image, 8 << 20, options);
        std::string local = dir.File("b");
        support::WriteFile(local, payload);
        // The script runs in debugfs, so the tree does not depend on the code under test. The last
        // command sets the size of /big to 5000 without giving it a target of that length, which
        // is more than a 1024-byte block can hold.
        support::DebugfsWrite(image, "mkdir a\nwrite " + local +
                                         " a/b\nsymlink abs /a/b\nsymlink chain /abs\nsymlink todir /a\n"
                                         "symlink a/rel b\nsymlink dangling /a/none\n" +
                                         (damaged ? "symlink big /a/b\nsif big size 5000\n" : ""));
    }
    // Asks debugfs for the inode number. A missing path fails the test and returns 0, which is not
    // a valid inode number, so the caller can go on.
    u64 Inode(const std::string& path) {
        std::string out = support::Debugfs(image, "stat " + path);
        std::smatch m;
        EXPECT_TRUE(std::regex_search(out, m, std::regex(R"(Inode: (\d+))"))) << path;
        return m.empty() ? 0 : std::stoull(m[1]);
    }
};

TEST(VolumeObject, OpenByIdOpensDirectoriesFilesAndAbsoluteLinks) {
    Tree tree({"-t", "ext4", "-b", "1024"}, true);
    u64 a = tree.Inode("/a"), b = tree.Inode("/a/b"), abs = tree.Inode("/abs"), rel = tree.Inode("/a/rel");
    u64 big = tree.Inode("/big");
    Volume v;
    // Opened read-only because the image holds a damaged link that is to be found as it is.
    ASSERT_EQ(v.Open(tree.image, true), TARN_OK);
    // openedId is the inode expected behind the returned object. It differs from id where a link
    // was followed: /chain leads through /abs to /a/b, so its case expects the inode of b. Failing
    // cases use 0 for it and for the type.
    struct Case {
        u64 id;
        u32 follow;
        u32 status;
        u64 openedId;
        u8 type;
    };
    const Case cases[] = {
        {2, 0, TARN_OK, 2, TARN::TARN_OBJECT_DIR},
        {a, 1, TARN_OK, a, TARN::TARN_OBJECT_DIR},
        {b, 1, TARN_OK, b, TARN::TARN_OBJECT_FILE},
        {abs, 0, TARN_OK, abs, TARN::TARN_OBJECT_FILE},  // not followed: the link itself
        {abs, 1, TARN_OK, b, TARN::TARN_OBJECT_FILE},
        {tree.Inode("/chain"), 1, TARN_OK, b, TARN::TARN_OBJECT_FILE},
        {tree.Inode("/todir"), 1, TARN_OK, a, TARN::TARN_OBJECT_DIR},
        {rel, 1, TARN_OK, rel, TARN::TARN_OBJECT_FILE},  // a relative target is not followed
        {tree.Inode("/dangling"), 1, TARN_ERR_NOT_FOUND, 0, 0},
        {big, 1, TARN_ERR_CORRUPT, 0, 0},  // a target longer than a block
        {big, 0, TARN_OK, big, TARN::TARN_OBJECT_FILE},
        {0, 0, TARN_ERR_CORRUPT, 0, 0},
        {1ull << 40, 0, TARN_ERR_CORRUPT, 0, 0},
        {8, 0, TARN_ERR_CORRUPT, 0, 0},  // the journal: reserved, never opened for a caller
        {7, 0, TARN_ERR_CORRUPT, 0, 0},
    };
    for (const Case& c : cases) {
        // A pointer that is not null, so that the null checked after a failure must have been
        // stored by OpenById.
        TARN::CFSObject* object = reinterpret_cast<TARN::CFSObject*>(1);
        u32 status = v.fs->OpenById(c.id, &object, c.follow);
        EXPECT_EQ(status, c.status) << c.id << " follow " << c.follow;
        if (status != TARN_OK) {
            EXPECT_EQ(object, nullptr);
            continue;
        }
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->GetId(), c.openedId) << c.id;
        EXPECT_EQ(object->GetType(), c.type) << c.id;
        // An object opened by inode number has no known path, so it has no parent. Its name is an
        // empty string and not a null pointer, which lets callers use it without a check.
        EXPECT_EQ(object->GetParent(), nullptr);
        u32 kind = 0, length = 9;
        EXPECT_NE(object->GetName(0, &kind, &length), nullptr);
        EXPECT_EQ(length, 0u);
        // Reading the content proves that the object really leads to the data of /a/b, also when
        // it was reached through a link.
        if (c.openedId == b) {
            std::string read(tree.payload.size(), '\0');
            u64 offset = 0;
            u32 done = 0;
            ASSERT_EQ(static_cast<TARN::CFile*>(object)->Read(&offset, &done, read.data(), 3000), TARN_OK);
            EXPECT_EQ(done, 3000u);
            EXPECT_TRUE(read == tree.payload);
        }
        object->Destroy();
    }
    // The traversal closed every directory it opened.
    EXPECT_FALSE(static_cast<TARN::CUnixDir*>(v.fs->GetRoot())->HasOpenChildren());
}

TEST(VolumeObject, ObjectsLeftOpenAreClosedAtDestruction) {
    Tree tree({"-t", "ext4"}, false);
    u64 a = tree.Inode("/a"), b = tree.Inode("/a/b");
    {
        Volume v;
        ASSERT_EQ(v.Open(tree.image), TARN_OK);
        // The messages looked for below are not assumed to be errors, so the mask is opened before
        // the objects are closed.
        v.host.log.SetMask(0xFFFFFFFF);
        TARN::CFSObject* byId = nullptr;
        ASSERT_EQ(v.fs->OpenById(a, &byId, 0), TARN_OK);
        TARN::CFile* below = nullptr;
        // A file opened below a directory that was itself opened by id. Closing has to deal with
        // both without freeing either twice. The next open reaches the same inode b a second time
        // as a separate object.
        ASSERT_EQ(static_cast<TARN::CDir*>(byId)->OpenFile(TARN_STR_UTF8, "b", 1, &below), TARN_OK);
        TARN::CFSObject* file = nullptr;
        ASSERT_EQ(v.fs->OpenById(b, &file, 0), TARN_OK);
        TARN::CFile* underRoot = nullptr;
        ASSERT_EQ(v.fs->GetRoot()->OpenFile(TARN_STR_UTF8, "abs", 3, &underRoot), TARN_OK);
        // Closed by hand, so that the log can be read while the host still exists. The Close in
        // the destructor then finds nothing to do.
        v.Close();
        EXPECT_TRUE(v.host.log.Contains("Close lost dir"));
        EXPECT_TRUE(v.host.log.Contains("Close lost file"));
    }  // no leak: checked by the volume's destructor
    support::ExpectFsckClean(tree.image);
}

// debugfs "blocks" as numbers, without the block map's own (indirect) blocks, which stat
// lists as (IND), (DIND) and (TIND).
std::vector<u64> DebugfsBlocks(const std::string& image, const std::string& path) {
    std::istringstream words(support::Debugfs(image, "blocks " + path));
    std::string stat = support::Debugfs(image, "stat " + path);
    std::vector<u64> mapBlocks;
    // Matches entries such as "(IND):85" and keeps only the block number.
    const std::regex indirect(R"(\((?:IND|DIND|TIND)\):(\d+))");
    for (std::sregex_iterator it(stat.begin(), stat.end(), indirect), end; it != end; ++it)
        mapBlocks.push_back(std::stoull((*it)[1]));
    std::vector<u64> blocks;
    for (u64 x; words >> x;)
        if (std::find(mapBlocks.begin(), mapBlocks.end(), x) == mapBlocks.end()) blocks.push_back(x);
    return blocks;
}

// Code 51 output as the list of mapped volume blocks (holes left out) and the file blocks
// covered.
struct Extents {
    u32 status;
    u32 returned;
    std::vector<u64> blocks;
    u64 covered;
};
// Builds the 24-byte request, with the object's address as the handle at offset 0 and the first
// file block at offset 20. The answer is a count, a start block and then pairs of the next file
// block and a volume block. For start 0 the pairs (20, 100) and (40, 0xFFFFFFFF) give blocks 100
// to 119 and covered = 40.
Extents GetExtents(Volume& v, TARN::CFSObject* object, u32 vcn, u32 outputSize) {
    u8 request[24] = {};
    u64 handle = reinterpret_cast<uintptr_t>(object);
    std::memcpy(request, &handle, 8);
    std::memcpy(request + 20, &vcn, 4);
    std::vector<u8> out(outputSize, 0xEE);
    Extents e{};
    e.status = v.Ioctl(TARN::TARN_IOCTL_GET_EXTENTS, request, sizeof request, out.data(), outputSize, &e.returned);
    u32 count;
    std::memcpy(&count, out.data(), 4);
    // With less than the 8-byte header returned there is nothing to decode. The caller still gets
    // the status and the size.
    if (e.returned < 8) return e;
    EXPECT_EQ(e.returned, 8 + 8 * count);
    u32 start;
    std::memcpy(&start, out.data() + 4, 4);
    if (count != 0) {
        EXPECT_EQ(start, vcn);
    }
    u32 from = start;
    for (u32 i = 0; i < count; ++i) {
        u32 next, lcn;
        std::memcpy(&next, out.data() + 8 + 8 * i, 4);
        std::memcpy(&lcn, out.data() + 12 + 8 * i, 4);
        // Each pair must move forward. Without this, next - from could wrap around and the loop
        // below would run for billions of blocks.
        EXPECT_GT(next, from);
        // This value marks a hole. It adds to the covered length but not to the list, because
        // debugfs does not list holes either.
        if (lcn != 0xFFFFFFFFu) {
            for (u32 k = 0; k < next - from; ++k) e.blocks.push_back(lcn + k);
        }
        e.covered += next - from;
        from = next;
    }
    return e;
}

TEST(VolumeControl, ExtentsAndSizesOfOpenObjectsAgainstDebugfs) {
    for (const char* type : {"ext4", "ext2"}) {
        support::TempDir dir;
        std::string image = dir.File("v.img");
        enginetest::MakeExt(image, 8 << 20, {"-t", type, "-b", "1024"});
        // A file with a hole (blocks 20-39) in the middle, on an ext2 volume past the
        // direct blocks.
        std::string local = dir.File("src");
        // The parts are 20480, 20480 and 5000 bytes, 45960 in all, which takes 45 blocks of 1024.
        // The zeros are blocks 20 to 39.
        std::string data = support::Pattern(20 * 1024, 1) + std::string(20 * 1024, '\0') + support::Pattern(5000, 2);
        support::WriteFile(local, data);
        // Turns the run of zeros into a real hole in the source file.
        support::MustRun({"fallocate", "-d", local});
        // Removing f frees space in front of g, so h can be placed in more than one piece and the
        // extent list has more to show than a single run.
        support::DebugfsWrite(image, "write " + local + " f\nwrite " + local + " g\nrm f\nwrite " + local + " h\n");
        std::vector<u64> expected = DebugfsBlocks(image, "/h");
        ASSERT_FALSE(expected.empty());
        Volume v;
        ASSERT_EQ(v.Open(image, true), TARN_OK);
        TARN::CFile* h = nullptr;
        ASSERT_EQ(v.fs->GetRoot()->OpenFile(TARN_STR_UTF8, "h", 1, &h), TARN_OK);
        Extents all = GetExtents(v, h, 0, 4096);
        EXPECT_EQ(all.status, TARN_OK) << type;
        EXPECT_EQ(all.blocks, expected) << type;
        EXPECT_EQ(all.covered, (data.size() + 1023) / 1024) << type;
        // From a later block, and with room for one pair only.
        Extents tail = GetExtents(v, h, 40, 4096);
        EXPECT_EQ(tail.status, TARN_OK);
        EXPECT_EQ(tail.covered, all.covered - 40);
        // 16 bytes hold the header and one pair. The hole means that h needs more than one, so the
        // answer is cut short with MORE_DATA.
        Extents one = GetExtents(v, h, 0, 16);
        EXPECT_EQ(one.status, TARN_ERR_MORE_DATA);
        EXPECT_EQ(one.returned, 16u);
        // Block 1000 is past the end of the 45-block file. That is no error: the answer is the
        // header alone.
        Extents past = GetExtents(v, h, 1000, 16);
        EXPECT_EQ(past.status, TARN_OK);
        EXPECT_EQ(past.returned, 8u);
        // A short trailing area is refused.
        u8 request[24] = {};
        u64 handle = reinterpret_cast<uintptr_t>(h);
        std::memcpy(request, &handle, 8);
        request[8] = 1;
        u8 out[32];
        EXPECT_EQ(v.Ioctl(TARN::TARN_IOCTL_GET_EXTENTS, request, 24, out, sizeof out), TARN_ERR_BAD_PARAMS);
        // Code 89 through a handle of an object opened by id.
        TARN::CFSObject* byId = nullptr;
        // Opens the same inode as a second object. Both handles must give the same sizes, so the
        // answer depends on the inode and not on how it was opened.
        ASSERT_EQ(v.fs->OpenById(h->GetId(), &byId, 0), TARN_OK);
        u64 sizes[4];
        u32 returned = 0;
        ASSERT_EQ(v.Ioctl(TARN::TARN_IOCTL_GET_OBJECT_INFO, &handle, 8, sizes, 32, &returned), TARN_OK);
        handle = reinterpret_cast<uintptr_t>(byId);
        u64 byIdSizes[4];
        ASSERT_EQ(v.Ioctl(TARN::TARN_IOCTL_GET_OBJECT_INFO, &handle, 8, byIdSizes, 32, &returned), TARN_OK);
        EXPECT_EQ(returned, 32u);
        EXPECT_EQ(std::memcmp(sizes, byIdSizes, 32), 0);
        // debugfs gives the count in units of 512 bytes, whatever the block size, so it is
        // multiplied by 512 below. The searched text is 12 characters long.
        u64 blockCount = std::stoull(
            support::Debugfs(image, "stat /h").substr(support::Debugfs(image, "stat /h").find("Blockcount: ") + 12));
        EXPECT_EQ(sizes[0], blockCount * 512) << type;
        EXPECT_EQ(sizes[1], data.size());
        EXPECT_EQ(sizes[2], data.size());
        EXPECT_EQ(sizes[3], sizes[0]);
        // A closed object's handle is unknown again.
        byId->Destroy();
        EXPECT_EQ(v.Ioctl(TARN::TARN_IOCTL_GET_OBJECT_INFO, &handle, 8, byIdSizes, 32), TARN_ERR_BAD_PARAMS);
        // The root is an open object too.
        handle = reinterpret_cast<uintptr_t>(v.fs->GetRoot());
        EXPECT_EQ(v.Ioctl(TARN::TARN_IOCTL_GET_OBJECT_INFO, &handle, 8, byIdSizes, 32), TARN_OK);
        // The root directory takes one block of 1024 bytes.
        EXPECT_EQ(byIdSizes[1], 1024u);
        ASSERT_EQ(h->Flush(1), TARN_OK);
    }
}

TEST(VolumeControl, BadBlocksAgainstMke2fsList) {
    struct Case {
        const char* type;
        std::string list;
        std::vector<u32> pairs;  // first, count, ...
    };
    // Neighbouring blocks are joined into one pair: 300, 301 and 302 become (300, 3). Three pairs
    // take 4 + 4 * 6 = 28 bytes. An empty list is answered with OK, a count of 0 and 4 bytes.
    const Case cases[] = {
        {"ext4", "300\n301\n302\n500\n900\n", {300, 3, 500, 1, 900, 1}},
        {"ext2", "", {}},
    };
    for (const Case& c : cases) {
        support::TempDir dir;
        std::string image = dir.File("v.img");
        std::string list = dir.File("bad");
        support::WriteFile(list, c.list);
        support::MakeImage(image, 4 << 20);
        support::Mke2fs(image, {"-t", c.type, "-b", "1024", "-l", list});
        Volume v;
        ASSERT_EQ(v.Open(image, true), TARN_OK);
        u32 out[16];
        std::memset(out, 0xEE, sizeof out);
        u32 returned = 0;
        ASSERT_EQ(v.Ioctl(TARN::TARN_IOCTL_GET_BAD_BLOCKS, nullptr, 0, out, sizeof out, &returned), TARN_OK) << c.type;
        EXPECT_EQ(out[0], c.pairs.size() / 2);
        EXPECT_EQ(returned, 4 + 4 * c.pairs.size());
        EXPECT_EQ(std::vector<u32>(out + 1, out + 1 + c.pairs.size()), c.pairs);
        // The short-buffer checks below need a list with more than one pair.
        if (c.pairs.empty()) continue;
        // Room for one pair: what fits, then more data.
        ASSERT_EQ(v.Ioctl(TARN::TARN_IOCTL_GET_BAD_BLOCKS, nullptr, 0, out, 15, &returned), TARN_ERR_MORE_DATA);
        // The count gives the pairs stored, not the pairs that exist. Of 15 bytes, 4 go to the
        // count and 8 to one pair, so 12 are returned and the remaining 3 are not used.
        EXPECT_EQ(out[0], 1u);
        EXPECT_EQ(returned, 12u);
        // Not even the 4-byte count fits, so this is an error and not a partial answer.
        EXPECT_EQ(v.Ioctl(TARN::TARN_IOCTL_GET_BAD_BLOCKS, nullptr, 0, out, 3), TARN_ERR_BUFFER_TOO_SMALL);
    }
}

}  // namespace
