// The Windows-semantics layer of a mounted volume: the service's own callbacks, served in
// this process by the direct driver, over an ext4 volume that mke2fs and debugfs make once
// at start-up. Each input is a run of requests as programs make them: opens with every
// disposition, access, share mode and option (delete-on-close among them) on names that
// need the name mapping (mapped units, a last dot, streams, wrong case, "..", too long),
// several handles of one file, writes, reads, truncations, deletes, renames, listings with
// patterns, cleanups and closes in any order. Every request must be answered with a status:
// no crash, no leak, no write outside the volume or of file data and names into its
// layout (write_guard.h), and a volume e2fsck finds clean (checked in the replay build).
//
// Input: requests of four bytes each, at most 48: an operation (open, write, read, set the
// end, delete, rename, cleanup, close, list, query and flush), then a: the handle slot
// (low bits) and the access (0x10 read, 0x20 write, 0x40 delete, 0x80 list); b: the name
// (low five bits) and the share mode (high three); c: the disposition (modulo 6) and the
// options (0x08 directory, 0x10 not a directory, 0x20 delete-on-close, 0x40 read-only).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MounterPipe.h"
#include "fuzz_device.h"
#include "fuzz_input.h"
#include "mounter/tarn_thread.h"
#include "platform/dokan_direct.h"

namespace {

using dokan::CHandle;
using dokan::CreateRequest;

constexpr size_t kSlots = 6;
constexpr size_t kMaxRequests = 48;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

std::string Folder() {
    static std::string folder = [] {
        char pattern[] = "/tmp/ledra-winfs-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) Fail("mkdtemp");
        return std::string(pattern);
    }();
    return folder;
}

void MustRun(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) Fail(("failed: " + command).c_str());
}

// The volume as made: files, a directory, a read-only file, names with units Windows
// refuses (they travel mapped).
const std::vector<u8>& Pristine() {
    static std::vector<u8> image = [] {
        std::string path = Folder() + "/volume.img";
        std::string data = Folder() + "/data";
        FILE* file = std::fopen(data.c_str(), "wb");
        if (file == nullptr) Fail("data");
        for (int i = 0; i < 3000; ++i) std::fputc('a' + i % 26, file);
        std::fclose(file);
        MustRun("truncate -s 2M " + path);
        MustRun("E2FSPROGS_FAKE_TIME=1700000000 mke2fs -q -F -t ext4 -b 1024 -O ^has_journal "
                "-U 0b1c2d3e-4f50-4162-8374-95a6b7c8d9ea -E hash_seed=5e7a1b2c-3d4e-4f50-8162-738495a6b7c8 " +
                path);
        std::string script = Folder() + "/script";
        file = std::fopen(script.c_str(), "w");
        if (file == nullptr) Fail("script");
        std::fprintf(file,
                     "write %s a.txt\nwrite %s ro.txt\nsif ro.txt mode 0100444\nmkdir d\nwrite %s d/in\n"
                     "write %s \"q?x\"\nwrite %s \"dot.\"\nmkdir d/e\n",
                     data.c_str(), data.c_str(), data.c_str(), data.c_str(), data.c_str());
        std::fclose(file);
        MustRun("debugfs -w -f " + script + " " + path);
        std::vector<u8> bytes;
        file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) Fail("image");
        bytes.resize(2 << 20);
        if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) Fail("image size");
        std::fclose(file);
        return bytes;
    }();
    return image;
}

const std::u16string kNames[] = {
    u"\\a.txt", u"\\d", u"\\d\\in", u"\\fz-new", u"\\d\\fz-new2", u"\\q\uF025x", u"\\dot\uF029", u"\\dot.",
    u"\\A.TXT", u"\\a.txt:stream", u"\\ro.txt", u"\\", u"\\d\\..\\a.txt", u"\\d\\e", u"\\fz-dir",
    u"\\fz-" + std::u16string(300, u'n'), u"\\d\\e\\fz-deep", u"\\fz-\uF02C\uF020", u"\\fz-sp ",
};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];
const std::u16string kPatterns[] = {u"*", u"*.txt", u"?", u"<.TXT", u"a\"txt", u"q\uF025*", u"*\uF029", u">>>"};

const ULONG kDispositions[] = {FILE_SUPERSEDE, FILE_OPEN, FILE_CREATE, FILE_OPEN_IF, FILE_OVERWRITE, FILE_OVERWRITE_IF};

CreateRequest RequestOf(u8 a, u8 b, u8 c) {
    CreateRequest request;
    request.createDisposition = kDispositions[c % 6];
    request.createOptions = 0;
    if ((c & 0x08) != 0) request.createOptions |= FILE_DIRECTORY_FILE;
    if ((c & 0x10) != 0) request.createOptions |= FILE_NON_DIRECTORY_FILE;
    if ((c & 0x20) != 0) request.createOptions |= FILE_DELETE_ON_CLOSE;
    request.desiredAccess = 0;
    if ((a & 0x10) != 0) request.desiredAccess |= FILE_GENERIC_READ;
    if ((a & 0x20) != 0) request.desiredAccess |= FILE_GENERIC_WRITE;
    if ((a & 0x40) != 0) request.desiredAccess |= DELETE;
    if ((a & 0x80) != 0) request.desiredAccess |= FILE_LIST_DIRECTORY;
    request.shareAccess = b >> 5;  // read, write, delete
    if ((c & 0x40) != 0) request.fileAttributes = FILE_ATTRIBUTE_READONLY;
    return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The volume as made, kept from one input to the next: only what the last input wrote
    // is put back (a copy of the whole image for every input cost more than most runs).
    static std::vector<u8> image = Pristine();
    static fuzz::TouchedRanges written;
    for (const auto& range : written)
        std::memcpy(image.data() + range.first, Pristine().data() + range.first, static_cast<size_t>(range.second));
    written.clear();
    // What is written (the marked data) and where reads go stay apart, so the data is
    // filled once; the layout of the volume as made is learnt once.
    static std::vector<u8> buffer = [] {
        std::vector<u8> data(70000);
        fuzz::FillWithMarker(data.data(), data.size());
        return data;
    }();
    static std::vector<u8> readBuffer(40000);
    static fuzz::CWriteGuard guard = [] {
        fuzz::CWriteGuard learnt;
        learnt.Learn(Pristine());
        return learnt;
    }();

    fuzz::CMemoryDisk disk(&image, 512, false);
    disk.SetTouched(&written);
    MountContext* context = nullptr;
    u32 flags = 0;
    if (initFileSystem(u"X:\\", std::make_shared<CMountedEvent>(), OwnerMode{0, 0, 0644}, &disk, &context,
                       &flags) != MOUNTER_STATUS_OK ||
        context == nullptr)
        Fail("the volume as made does not mount");
    guard.Arm();
    disk.SetGuard(&guard);
    DOKAN_OPTIONS options = mountOptions(context);
    {
        dokan::CDirectDriver driver(options, mountOperations());
        std::unique_ptr<CHandle> slots[kSlots];
        fuzz::CReader in(data, size);
        for (size_t n = 0; n < kMaxRequests && in.Left() >= 4; ++n) {
            u8 op = in.U8(), a = in.U8(), b = in.U8(), c = in.U8();
            std::unique_ptr<CHandle>& slot = slots[a % kSlots];
            DWORD done = 0;
            switch (op % 10) {
                case 0:
                    slot.reset();
                    (void)driver.Open(kNames[(b & 0x1F) % kNameCount], RequestOf(a, b, c), slot);
                    break;
                case 1:
                    if (slot) (void)slot->Write(buffer.data(), 64u * b, done, 512 * c);
                    break;
                case 2:
                    if (slot) (void)slot->Read(readBuffer.data(), static_cast<DWORD>(readBuffer.size()), done, 97 * c);
                    break;
                case 3:
                    if (slot) (void)slot->SetEndOfFile(300 * b);
                    break;
                case 4:
                    if (slot) (void)slot->Delete((b & 1) != 0);
                    break;
                case 5:
                    if (slot) (void)slot->Move(kNames[(b & 0x1F) % kNameCount], (c & 1) != 0);
                    break;
                case 6:
                    if (slot) (void)slot->Cleanup();
                    break;
                case 7:
                    slot.reset();  // cleanup and close
                    break;
                case 8:
                    if (slot) {
                        std::vector<WIN32_FIND_DATAW> entries;
                        (void)slot->Find(kPatterns[b % (sizeof kPatterns / sizeof kPatterns[0])], entries);
                    }
                    break;
                default:
                    if (slot) {
                        BY_HANDLE_FILE_INFORMATION information;
                        (void)slot->GetInformation(information);
                        (void)slot->Flush();
                    }
                    break;
            }
        }
        for (auto& slot : slots) slot.reset();
        (void)driver.Unmounted();
    }
    delete context;
    guard.Disarm();
#if defined(LEDRA_FUZZ_REPLAY)
    // What the requests left must be a clean volume.
    std::string path = Folder() + "/after.img";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(image.data(), 1, image.size(), file) != image.size() || std::fclose(file) != 0)
        Fail("after.img");
    if (std::system(("e2fsck -fn " + path + " >/dev/null 2>&1").c_str()) != 0) Fail("e2fsck -fn finds faults");
#endif
    return 0;
}
