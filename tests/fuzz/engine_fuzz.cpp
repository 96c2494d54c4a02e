// The engine over an untrusted ext image: the volume is mounted read-write the way the
// service mounts it (journal replay allowed), every directory is listed, every file read
// and every link followed within a budget, then changes are made (create, write, rename,
// unlink, truncate, mkdir, links; overwrites in place, truncates and extensions through
// the files' existing block maps and extent trees, extended attributes set, replaced and
// removed), the volume is flushed and unmounted. Whatever the image holds, the engine must
// answer with statuses: no crash, no endless walk, no write outside the device, no file
// data or name written into the volume's superblocks, descriptors, bitmaps, inode tables
// or journal (write_guard.h), and every byte it took given back.
//
// Input: one flags byte (bit 0: 4096-byte sectors; bit 1: a read-only device; bit 2: no
// changes), then the sparse image (fuzz_input.h).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_device.h"
#include "fuzz_input.h"
#include "fuzz_memory.h"
#include "host/host.h"
#include "ledra2/ledra2.h"
#include "tarn/objects.h"
#include "tarn/status.h"
#include "tarn/strings.h"

namespace {

using namespace TARN;

constexpr u16 kModeTypeMask = 0xF000;
constexpr u16 kModeFile = 0x8000;
constexpr u16 kModeSymlink = 0xA000;

// Bounds of the walk: the engine's own bounds are what is tested; these keep one input's
// work small enough for the fuzzer.
struct Budget {
    u32 objects = 4000;
    u64 bytes = 2 << 20;
};
constexpr u32 kMaxDepth = 12;
constexpr u32 kReadPiece = 64 * 1024;
// Entries of a directory looked up and opened by name; the rest are opened by inode number.
constexpr u32 kByName = 8;

std::string NameOf(const ObjectInfo& info) {
    u32 length = info.NameLength < TARN_NAME_BYTES ? info.NameLength : TARN_NAME_BYTES;
    return std::string(reinterpret_cast<const char*>(info.Name), length);
}

// Reads a file within the budget, asks for a mapping in its middle, lists its attributes.
void ReadOpened(CFile* file, Budget& budget, std::vector<u8>& buffer) {
    u64 size = 0;
    if (file->GetSize(&size, nullptr, nullptr) == TARN_OK) {
        for (u64 offset = 0; offset < size && budget.bytes != 0;) {
            u32 want = kReadPiece;
            if (want > size - offset) want = static_cast<u32>(size - offset);
            if (want > budget.bytes) want = static_cast<u32>(budget.bytes);
            u32 done = 0;
            if (file->Read(&offset, &done, buffer.data(), want) != TARN_OK || done == 0 || done > want) break;
            budget.bytes -= done;
            offset += done;
        }
        // A mapping query in the middle, as paging I/O asks.
        u64 middle = size / 2;
        u64 length = 4096;
        MapInfo map = {};
        (void)file->GetMap(&middle, &length, 0, &map);
    }
    char attributes[512];
    u32 length = 0;
    (void)file->ListEa(attributes, sizeof attributes, &length);
}

void Walk(CFileSystem* fs, CDir* dir, u32 depth, Budget& budget, std::vector<u8>& buffer) {
    if (depth > kMaxDepth || budget.objects == 0) return;
    CEntryNumerator* listing = nullptr;
    if (dir->StartFind(&listing, 0) != TARN_OK || listing == nullptr) return;
    std::vector<ObjectInfo> entries;
    ObjectInfo info;
    while (budget.objects != 0) {
        info = {};
        u32 status = dir->FindNext(listing, &info);
        if (status != TARN_OK) break;
        --budget.objects;
        std::string name = NameOf(info);
        if (name == "." || name == "..") continue;
        entries.push_back(info);
    }
    listing->Destroy();
    u8 empty = 0;
    u32 directories = 0, files = 0;
    (void)dir->CountEntries(&empty, &directories, &files);
    u32 looked = 0;
    for (const ObjectInfo& entry : entries) {
        // The listing says what each entry is and which inode it names. The first few are
        // looked up and opened by name, which checks that path too; the others are opened
        // by their inode number, without paying a search of the directory for every name of
        // a large one.
        if (looked++ >= kByName) {
            CFSObject* object = nullptr;
            if (fs->OpenById(entry.Id, &object, 0) != TARN_OK || object == nullptr) continue;
            if ((entry.Attributes & TARN_ATTR_DIRECTORY) != 0) {
                if (object->GetType() == TARN_OBJECT_DIR) Walk(fs, static_cast<CDir*>(object), depth + 1, budget, buffer);
            } else if ((entry.Mode & kModeTypeMask) == kModeSymlink) {
                char target[4096];
                u32 length = 0;
                (void)object->ReadLink(target, sizeof target, &length);
            } else if ((entry.Mode & kModeTypeMask) == kModeFile && object->GetType() == TARN_OBJECT_FILE) {
                ReadOpened(static_cast<CFile*>(object), budget, buffer);
            }
            object->Destroy();
            continue;
        }
        std::string name = NameOf(entry);
        u32 units = static_cast<u32>(name.size());
        ObjectInfo byName = entry;
        if (dir->GetObjectInfoByName(TARN_STR_UTF8, name.data(), units, &byName) != TARN_OK) continue;
        if ((byName.Attributes & TARN_ATTR_DIRECTORY) != 0) {
            CDir* child = nullptr;
            if (dir->OpenDir(TARN_STR_UTF8, name.data(), units, &child) == TARN_OK && child != nullptr) {
                Walk(fs, child, depth + 1, budget, buffer);
                (void)dir->CloseDir(child);
            }
        } else if ((byName.Mode & kModeTypeMask) == kModeSymlink) {
            char target[4096];
            u32 length = 0;
            (void)dir->ReadLinkByName(TARN_STR_UTF8, name.data(), units, target, sizeof target, &length);
            u64 id = 0;
            (void)dir->Lookup(TARN_STR_UTF8, name.data(), units, &id, 1);
        } else if ((byName.Mode & kModeTypeMask) == kModeFile) {
            CFile* file = nullptr;
            if (dir->OpenFile(TARN_STR_UTF8, name.data(), units, &file) != TARN_OK || file == nullptr) continue;
            ReadOpened(file, budget, buffer);
            (void)dir->CloseFile(file);
        }
    }
}

// The first regular files (up to four) and the first directory of the root, by name.
void FindVictims(CDir* root, std::vector<std::string>* files, std::string* directory) {
    CEntryNumerator* listing = nullptr;
    if (root->StartFind(&listing, 0) != TARN_OK || listing == nullptr) return;
    ObjectInfo info;
    for (u32 n = 0; n < 256; ++n) {
        info = {};
        if (root->FindNext(listing, &info) != TARN_OK) break;
        std::string name = NameOf(info);
        if (name == "." || name == ".." || name == "lost+found") continue;
        if ((info.Attributes & TARN_ATTR_DIRECTORY) != 0) {
            if (directory->empty()) *directory = name;
        } else if ((info.Mode & kModeTypeMask) == kModeFile && files->size() < 4) {
            files->push_back(name);
        }
    }
    listing->Destroy();
}

// Extended attributes on an object: a small one (in the inode where there is room), a
// large one (in an attribute block), a replacement, and a removal.
void ChangeAttributes(CFSObject* object) {
    static const char kSmall[] = "user.fz-small";
    static const char kLarge[] = "user.fz-large";
    std::vector<u8> value(1500, 'v');
    (void)object->SetEa(kSmall, sizeof kSmall - 1, value.data(), 24, 0);
    (void)object->SetEa(kLarge, sizeof kLarge - 1, value.data(), static_cast<u32>(value.size()), 0);
    (void)object->SetEa(kSmall, sizeof kSmall - 1, value.data(), 40, 2);
    (void)object->SetEa(kSmall, sizeof kSmall - 1, nullptr, 0, 2);
    u32 size = 0;
    (void)object->GetEa(kLarge, sizeof kLarge - 1, value.data(), static_cast<u32>(value.size()), &size);
}

// A file the image brought, changed through its own mapping: an overwrite inside its
// size, a shrink, a write past the new end, an extension with a hole, attributes.
void ChangeExisting(CFile* file, const std::vector<u8>& buffer) {
    u64 size = 0;
    if (file->GetSize(&size, nullptr, nullptr) != TARN_OK) return;
    u32 done = 0;
    if (size != 0) {
        u64 at = size / 3;
        u32 length = static_cast<u32>(std::min<u64>(size - at, 9000));
        (void)file->Write(&at, &done, buffer.data(), length);
    }
    u64 quarter = size / 4;
    (void)file->SetSize(&quarter, 0, nullptr);
    u64 at = quarter + 10;
    (void)file->Write(&at, &done, buffer.data(), 3000);
    u64 longer = quarter + 200000;
    (void)file->SetSize(&longer, 0, nullptr);
    ChangeAttributes(file);
    (void)file->Flush(0);
}

// buffer holds the marked data (write_guard.h) that every write of a change takes.
void Change(CDir* root, const std::vector<u8>& buffer) {
    std::vector<std::string> oldFiles;
    std::string oldDir;
    FindVictims(root, &oldFiles, &oldDir);

    // A new file with data, a hole and a size change.
    CFSObject* created = nullptr;
    if (root->Create(TARN_STR_UTF8, "fz-new", 6, kModeFile | 0644, 0, 0, nullptr, 0, &created) == TARN_OK &&
        created != nullptr) {
        CFile* file = static_cast<CFile*>(created);
        u64 offset = 0;
        u32 done = 0;
        (void)file->Write(&offset, &done, buffer.data(), 5000);
        offset = 300000;
        (void)file->Write(&offset, &done, buffer.data(), 70000);
        u64 size = 100000;
        (void)file->SetSize(&size, 0, nullptr);
        (void)file->Flush(0);
        (void)root->CloseFile(file);
    }
    CFSObject* made = nullptr;
    if (root->CreateDir(TARN_STR_UTF8, "fz-dir", 6, &made) == TARN_OK && made != nullptr)
        (void)root->CloseDir(static_cast<CDir*>(made));
    CDir* newDir = nullptr;
    if (root->OpenDir(TARN_STR_UTF8, "fz-dir", 6, &newDir) == TARN_OK && newDir != nullptr) {
        (void)root->Rename(TARN_STR_UTF8, "fz-new", 6, nullptr, newDir, "fz-moved", 8);
        u64 id = 0;
        (void)newDir->CreateSymlink(TARN_STR_UTF8, "fz-sym", 6, "../fz-dir/fz-moved", 18, &id);
        ChangeAttributes(newDir);
        (void)root->CloseDir(newDir);
    }
    // Changes to what the image brought: the later files through their own mapping.
    for (size_t i = 1; i < oldFiles.size(); ++i) {
        CFile* file = nullptr;
        if (root->OpenFile(TARN_STR_UTF8, oldFiles[i].data(), static_cast<u32>(oldFiles[i].size()), &file) ==
                TARN_OK &&
            file != nullptr) {
            ChangeExisting(file, buffer);
            (void)root->CloseFile(file);
        }
    }
    if (!oldFiles.empty()) {
        const std::string& oldFile = oldFiles[0];
        u32 units = static_cast<u32>(oldFile.size());
        CFile* file = nullptr;
        if (root->OpenFile(TARN_STR_UTF8, oldFile.data(), units, &file) == TARN_OK && file != nullptr) {
            u64 size = 0;
            if (file->GetSize(&size, nullptr, nullptr) == TARN_OK) {
                u64 half = size / 2;
                (void)file->SetSize(&half, 0, nullptr);
                u64 at = half + 10;
                u32 done = 0;
                (void)file->Write(&at, &done, buffer.data(), 3000);
            }
            (void)root->CreateHardLink(file, TARN_STR_UTF8, "fz-link", 7);
            (void)root->CloseFile(file);
        }
        (void)root->Unlink(TARN_STR_UTF8, oldFile.data(), units, nullptr);
    }
    if (!oldDir.empty()) {
        u32 units = static_cast<u32>(oldDir.size());
        (void)root->Rename(TARN_STR_UTF8, oldDir.data(), units, nullptr, root, "fz-renamed", 10);
        (void)root->Unlink(TARN_STR_UTF8, "fz-renamed", 10, nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CReader in(data, size);
    u8 flags = in.U8();
    // Kept from one input to the next: a fresh multi-megabyte buffer per input costs more
    // than the run itself.
    static fuzz::CImageBuffer images;
    fuzz::ImageSpan image = images.Decode(in);
    u32 sectorSize = (flags & 1) != 0 ? 4096 : 512;
    bool readOnly = (flags & 2) != 0;
    bool change = (flags & 4) == 0;

    static fuzz::CWriteGuard guard;
    host::CHost host;
    host.log.SetMask(0);
    host.time.SetFixed(1700000000);
    static fuzz::CKeptMemory memory;
    memory.SetHeap(&host.memory);
    {
        fuzz::CMemoryDisk disk(image, sectorSize, readOnly);
        disk.SetTouched(images.Touched());
        auto* fs = new (&memory, TARN_ALLOC_ZERO) Ledra2::CLedraFileSystem(&memory, &host.strings, &host.time, &host.log);
        if (fs == nullptr) std::abort();
        api::IDeviceRWBlock* devices[1] = {&disk};
        u32 outFlags = 0;
        u32 status = fs->Init(devices, 1, 0, &outFlags);
        if (status != TARN_OK && std::getenv("LEDRA_FUZZ_VERBOSE") != nullptr)
            std::fprintf(stderr, "not mounted: 0x%08x (flags 0x%x)\n", status, outFlags);
        if (status == TARN_OK && fs->GetRoot() != nullptr) {
            bool writable = !readOnly && (outFlags & LEDRA2_FLAGS_READONLY_SUPPORT) == 0;
            // Where reads go, and the marked data the changes write (filled once: filling
            // it for every input cost a tenth of the run).
            static std::vector<u8> buffer(kReadPiece + 8192);
            static const std::vector<u8> marked = [] {
                std::vector<u8> data(kReadPiece + 8192);
                fuzz::FillWithMarker(data.data(), data.size());
                return data;
            }();
            Budget budget;
            CDir* root = fs->GetRoot();
            Walk(fs, root, 0, budget, buffer);
            if (std::getenv("LEDRA_FUZZ_VERBOSE") != nullptr)
                std::fprintf(stderr, "mounted (flags 0x%x): %u entries listed, %llu bytes read\n", outFlags,
                             Budget().objects - budget.objects,
                             static_cast<unsigned long long>(Budget().bytes - budget.bytes));
            if (writable) {
                // The layout as the mounted volume states it (after any journal replay).
                guard.Learn(image.data, image.size);
                guard.Arm();
                if (std::getenv("LEDRA_FUZZ_VERBOSE") != nullptr)
                    std::fprintf(stderr, "guarding %zu regions of the layout\n", guard.Regions().size());
                disk.SetGuard(&guard);
                (void)fs->SetVolumeInfo(nullptr, 0, 0, nullptr, 1);
                if (change) Change(root, marked);
                (void)fs->Flush(1);
                (void)fs->IoControl(TARN_IOCTL_CLEAR_DIRTY, nullptr, 0, nullptr, 0, nullptr);
                (void)fs->Flush(1);
                // What was written must read back as a volume again.
                Budget again;
                again.objects = 500;
                again.bytes = 1 << 20;
                Walk(fs, root, 0, again, buffer);
            }
        }
        fs->Destroy();
        guard.Disarm();
    }
    if (memory.Outstanding() != 0) {
        std::fprintf(stderr, "fuzz: the engine kept %llu blocks after the unmount\n",
                     static_cast<unsigned long long>(memory.Outstanding()));
        std::abort();
    }
    return 0;
}
