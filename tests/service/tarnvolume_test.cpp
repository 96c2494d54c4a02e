// The engine adapter and its file objects over real images: mount and unmount with the
// dirty state, paths and references, create/write/rename/unlink/list checked by e2fsck
// and debugfs, names at the length limit and through the character mapping, attributes,
// read-only volumes; also over MBR and GPT partitions through the partition library.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "ledra2/ledra2.h"
#include "ledra-img/volume.h"
#include "mounter/volumeManager/CTarnVolume.h"
#include "mounter/volumeManager/NameMapping.h"
#include "mounter/volumeManager/fileObjects/OpenFile.h"
#include "platform/physicaldrives.h"
#include "service/drive_device.h"
#include "support/support.h"

namespace {

constexpr u64 kVolumeBytes = 8ull << 20;
constexpr u64 kPartitionStart = 1ull << 20;

std::string U8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        u32 c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}


std::string FindName(const WIN32_FIND_DATAW& data) {
    std::u16string name;
    for (size_t i = 0; i < MAX_PATH && data.cFileName[i] != 0; ++i) name += data.cFileName[i];
    return U8(name);
}

// Where the volume lies: the whole image, or a partition of a disk image.
// Partitions are opened through the image host's file device, or as the service opens
// them: the machine's physical drive, then the partition library's window over it.
enum class Layout { Whole, Mbr, Gpt, DriveMbr, DriveGpt };

bool IsMbr(Layout layout) { return layout == Layout::Mbr || layout == Layout::DriveMbr; }
bool OnDrive(Layout layout) { return layout == Layout::DriveMbr || layout == Layout::DriveGpt; }

// A volume image: the file system alone, or spliced into a partitioned disk.
struct Image {
    support::TempDir dir;
    Layout layout = Layout::Whole;
    std::string disk;    // what the adapter opens
    std::string volume;  // the file system alone (for the tools), refreshed by Extract
    u64 offset = 0;

    explicit Image(Layout how, const std::vector<std::string>& options = {"-t", "ext4", "-b", "1024"})
        : layout(how) {
        volume = dir.File("volume.img");
        support::MakeImage(volume, kVolumeBytes);
        support::Mke2fs(volume, options);
        if (layout == Layout::Whole) {
            disk = volume;
            return;
        }
        disk = dir.File("disk.img");
        support::MakeImage(disk, kPartitionStart + kVolumeBytes + (1ull << 20));
        if (IsMbr(layout)) {
            support::MustRun({"sfdisk", "-q", disk}, {}, "label: dos\nstart=2048, size=16384, type=83\n");
        } else {
            support::MustRun({"sgdisk", "-o", "-n", "1:2048:+16384", "-t", "1:8300", disk});
        }
        offset = kPartitionStart;
        std::string bytes = support::ReadFile(volume);
        support::PatchFile(disk, offset, bytes.data(), bytes.size());
    }
    // Copies the partition's bytes back out for e2fsck, debugfs and dumpe2fs.
    void Extract() {
        if (layout == Layout::Whole) return;
        std::string bytes = support::ReadFile(disk).substr(offset, kVolumeBytes);
        support::WriteFile(volume, bytes);
    }
    std::string State() {
        Extract();
        return support::DumpeField(volume, "Filesystem state");
    }
};

// The adapter over an image, through the partition library for partitioned disks.
struct Mounted {
    host::CHost host;
    std::unique_ptr<ledraimg::CDiskSet> disks = std::make_unique<ledraimg::CDiskSet>();
    host::CFileDevice* device = nullptr;
    std::unique_ptr<support::MachineRoot> machine;
    CFDISKRwBlock* drive = nullptr;
    fdisk::IFDiskManager* manager = nullptr;
    CTarnVolume* volume = nullptr;
    u32 flags = 0;
    OwnerMode owner = {1000, 1000, 0644};

    Mounted() {
        host.log.SetMask(TARN_LOG_ERROR);
        host.time.SetFixed(1700000100);
    }
    ~Mounted() {
        Unmount();
        disks.reset();
        if (manager != nullptr) manager->Release();
        if (drive != nullptr) drive->Release();
        EXPECT_EQ(host.memory.Outstanding(), 0u);
    }
    bool Mount(Image& image, bool readOnly = false) {
        api::IDeviceRWBlock* block = nullptr;
        std::string error;
        if (image.layout == Layout::Whole) {
            host::CFileDevice::Options options;
            options.readOnly = readOnly;
            device = host::CFileDevice::Open(image.disk, options, &error);
            EXPECT_NE(device, nullptr) << error;
            block = device;
        } else if (OnDrive(image.layout)) {
            machine = std::make_unique<support::MachineRoot>();
            EXPECT_EQ(platform::WriteDiskList({platform::DiskListEntry{0, 512, image.disk}}), platform::ERROR_SUCCESS);
            drive = drivetest::OpenDevice(0, readOnly);
            EXPECT_NE(drive, nullptr);
            if (drive == nullptr) return false;
            api::IDeviceRWBlock* drives[1] = {drive};
            EXPECT_EQ(CreateFDisk(drives, 1, &host.memory, 0, &manager), TARN_OK);
            if (manager == nullptr) return false;
            fdisk::IFDiskItem* root = manager->GetRoot();
            fdisk::IFDiskItem* partition =
                ledraimg::FindPartition(root != nullptr ? root->GetFirstChild() : nullptr, 1);
            EXPECT_NE(partition, nullptr);
            if (partition == nullptr) return false;
            EXPECT_EQ(partition->CreateRWBlock(&block, readOnly ? 1 : 0), TARN_OK);
        } else {
            ledraimg::Options options;
            options.writable = !readOnly;
            u32 status = 0;
            EXPECT_TRUE(disks->Open(options, {image.disk}, host, &error, &status)) << error;
            fdisk::IFDiskItem* partition = ledraimg::FindPartition(disks->DiskItem(0), 1);
            EXPECT_NE(partition, nullptr);
            if (partition == nullptr) return false;
            EXPECT_EQ(partition->CreateRWBlock(&block, readOnly ? 1 : 0), TARN_OK);
        }
        if (block == nullptr) return false;
        volume = CTarnVolume::mount(&host.memory, &host.strings, &host.time, &host.log, block, nullptr, owner,
                                    readOnly ? 1 : 0, &flags);
        return volume != nullptr;
    }
    void Unmount() {
        if (volume == nullptr) return;
        EXPECT_EQ(volume->unmount(), STATUS_SUCCESS);
        delete volume;  // releases the block device
        volume = nullptr;
        device = nullptr;
    }
    // Creates path (its parent must exist) as a file or a directory; the object stays open.
    CTarnObject* Create(const std::u16string& path, bool directory, NTSTATUS* result = nullptr) {
        CTarnObject* parent = nullptr;
        std::u16string last;
        NTSTATUS status = volume->lookup(path, &parent, &last);
        if (status != STATUS_OBJECT_NAME_NOT_FOUND) {
            if (NT_SUCCESS(status)) (void)volume->close(parent);
            if (result != nullptr) *result = NT_SUCCESS(status) ? STATUS_OBJECT_NAME_COLLISION : status;
            return nullptr;
        }
        OwnerMode mode = owner;
        mode.mode = directory ? (0x4000 | 0755) : (0x8000 | owner.mode);
        CTarnObject* made = nullptr;
        status = volume->create(parent, last, mode, &made);
        if (!NT_SUCCESS(status)) (void)volume->close(parent);
        if (result != nullptr) *result = status;
        return made;
    }
    void Write(CTarnObject* file, const std::string& data, u64 offset = 0) {
        u32 done = 0;
        ASSERT_EQ(volume->write(file, offset, data.data(), static_cast<u32>(data.size()), &done), STATUS_SUCCESS);
        ASSERT_EQ(done, data.size());
    }
    // The names of a directory's listing, in order.
    std::vector<std::string> List(const std::u16string& path, NTSTATUS* end = nullptr) {
        std::vector<std::string> names;
        CTarnObject* dir = nullptr;
        std::u16string last;
        EXPECT_EQ(volume->lookup(path, &dir, &last), STATUS_SUCCESS);
        if (dir == nullptr) return names;
        TARN::CEntryNumerator* listing = nullptr;
        NTSTATUS status;
        WIN32_FIND_DATAW data;
        while (NT_SUCCESS(status = volume->readDir(dir, &data, &listing))) names.push_back(FindName(data));
        if (end != nullptr) *end = status;
        volume->closeFind(listing);
        EXPECT_EQ(volume->close(dir), STATUS_SUCCESS);
        return names;
    }
};

// Whether debugfs finds a path on the volume.
bool Exists(const std::string& image, const std::string& path) {
    support::RunResult r = support::MustRun({"debugfs", "-R", "stat \"" + path + "\"", image});
    return r.err.find("not found") == std::string::npos && r.out.find("Inode:") != std::string::npos;
}

// The names debugfs lists in a directory (ls -p), entries without an inode left out.
std::set<std::string> LiveNames(const std::string& image, const std::string& dir) {
    std::set<std::string> names;
    std::string out = support::Debugfs(image, "ls -p " + dir);
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        at = end + 1;
        // /inode/mode/uid/gid/name/size/
        std::vector<std::string> fields;
        size_t from = 1;
        for (int i = 0; i < 4 && from < line.size(); ++i) {
            size_t slash = line.find('/', from);
            if (slash == std::string::npos) break;
            fields.push_back(line.substr(from, slash - from));
            from = slash + 1;
        }
        size_t tail = line.rfind('/', line.size() >= 2 ? line.size() - 2 : 0);
        if (fields.size() != 4 || tail == std::string::npos || tail < from || fields[0] == "0") continue;
        names.insert(line.substr(from, tail - from));
    }
    return names;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

}  // namespace

TEST(TarnStatus, FixedTable) {
    const std::map<u32, u32> table = {
        {0x00000000, 0x00000000}, {0xA0000108, 0xC0000022}, {0xA0000111, 0xC0000022}, {0xA0001001, 0xC000000D},
        {0xA0001002, 0xC0000022}, {0xA0001003, 0xC0000022}, {0xA0001006, 0xC000014F}, {0xA0001007, 0xC000009A},
        {0xA0001009, 0xC0000022}, {0xA000100A, 0xC0000022}, {0xA000100E, 0xC0000034}, {0xA000100F, 0xC0000035},
        {0xA0001010, 0xC0000022}, {0xA0001012, 0xC0000022}, {0xA0001013, 0xC000000D}, {0xA0001014, 0xC000000D},
        {0xA0001015, 0xC0000039}, {0xA0001019, 0xC0000103}, {0xA000101B, 0xC00002EA}, {0xA0001020, 0xC00000A2},
        {0xA0001021, 0xC0000101}, {0xA0001024, 0xC0000002},
        // What a user meets while the volume is in use, as Windows reports it: a failing
        // medium, a damaged structure, a full volume, too many links, an inode that must
        // not be deleted, buffers that are too small, a file past its largest size.
        {0xA000100C, 0xC0000185}, {0xA000100D, 0xC0000185}, {0xA000101C, 0xC0000102}, {0xA0001017, 0xC0000102},
        {0xA0001022, 0xC0000102}, {0xA0000123, 0xC000007F}, {0xA0000138, 0xC0000265}, {0xA0001034, 0xC0000121},
        {0xA000101F, 0xC0000024}, {0xA0001025, 0xC0000023}, {0xA0001026, 0x80000005}, {0xA000012B, 0xC000014F},
        {0xA0001028, 0xC0000120}, {0xA0001029, 0xC00000BB}, {0xA000102A, 0xC0000904},
        // Everything else.
        {0x12345678, 0xFFFFFFFF}, {0xA0001FFF, 0xFFFFFFFF},
    };
    for (const auto& [engine, nt] : table)
        EXPECT_EQ(static_cast<u32>(tarnStatusToNtStatus(engine)), nt) << std::hex << engine;
    EXPECT_EQ(static_cast<u32>(STATUS_OBJECT_PATH_NOT_FOUND), 0xC000003Au);
}

TEST(NameMapping, UnitsBothWaysAndTheLastUnit) {
    const std::u16string ext = u"\x01\x1F\"*/<>?\\|:";
    const std::u16string windows = u"\uF001\uF01F\uF020\uF021\uF022\uF023\uF024\uF025\uF026\uF027\uF02B";
    EXPECT_EQ(nameToWindows(ext), windows);
    EXPECT_EQ(nameFromWindows(windows), ext);
    EXPECT_EQ(nameFromWindows(u"a:b"), u"a/b");  // a plain colon can name nothing
    EXPECT_EQ(nameToWindows(u"ab "), u"ab\uF028");
    EXPECT_EQ(nameToWindows(u"ab."), u"ab\uF029");
    EXPECT_EQ(nameToWindows(u"."), u".");
    EXPECT_EQ(nameToWindows(u".."), u"..");
    EXPECT_EQ(nameFromWindows(u"ab\uF028"), u"ab ");
    EXPECT_EQ(nameFromWindows(u"ab\uF029"), u"ab.");
    EXPECT_EQ(nameFromWindows(u"\uF028b"), u"\uF028b");  // only the last unit
    EXPECT_EQ(nameToWindows(u"é\u00A0x"), u"é\u00A0x");
}

// Ext names that hold the private-use units of the mapping themselves are escaped, so
// that every name comes back as it was: one unit at a time over the whole range, at the
// end of a name, next to the units that are mapped, and the escape unit itself.
TEST(NameMapping, EveryNameMapsBackToItself) {
    std::vector<std::u16string> names = {u"end\uF028", u"end\uF029", u"a\uF02Bb:c", u"\uF02C", u"x\uF02C\uF02C",
                                         u"\uF02Cend ", u"\uF022/\uF021*", u"\uF001\x01", u"tail.\uF029."};
    for (char16_t unit = 0xF000; unit <= 0xF030; ++unit) names.push_back(std::u16string(u"a") + unit + u"b");
    for (char16_t unit = 1; unit < 0x80; ++unit) names.push_back(std::u16string(u"n") + unit);
    std::set<std::u16string> shown;
    for (const std::u16string& name : names) {
        std::u16string windows = nameToWindows(name);
        EXPECT_EQ(nameFromWindows(windows), name);
        EXPECT_TRUE(shown.insert(windows).second) << "two names share a Windows form";
        // The Windows form holds none of the units Windows refuses and ends in neither a
        // space nor a ".".
        for (char16_t unit : windows) EXPECT_EQ(std::u16string_view(u"\"*/:<>?\\|").find(unit), std::u16string_view::npos);
        EXPECT_TRUE(windows.back() != u' ' && windows.back() != u'.');
    }
    EXPECT_EQ(nameToWindows(u"a\uF021b"), u"a\uF02C\uF021b");
    EXPECT_EQ(nameToWindows(u"end\uF028"), u"end\uF02C\uF028");
}

std::string LayoutName(const ::testing::TestParamInfo<Layout>& info) {
    static const char* const names[] = {"Whole", "Mbr", "Gpt", "DriveMbr", "DriveGpt"};
    return names[static_cast<int>(info.param)];
}

class AdapterOverLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(AdapterOverLayouts, CreateWriteRenameDeleteListThenToolsAgree) {
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("sgdisk");
    Image image(GetParam());
    const std::string data = support::Pattern(70000, 7);
    {
        Mounted m;
        ASSERT_TRUE(m.Mount(image));
        EXPECT_FALSE(m.volume->isReadOnly());
        EXPECT_EQ(image.State(), "not clean");

        CTarnObject* d = m.Create(u"/d", true);
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(d->isDir());
        CTarnObject* f = m.Create(u"/d/f.bin", false);
        ASSERT_NE(f, nullptr);
        m.Write(f, data.substr(0, 5000));
        m.Write(f, data.substr(5000), 5000);
        u64 size = 0;
        EXPECT_EQ(m.volume->getFileSize(f, &size), STATUS_SUCCESS);
        EXPECT_EQ(size, data.size());
        std::string back(data.size() + 10, '\0');
        u32 done = 0;
        EXPECT_EQ(m.volume->read(f, 0, back.data(), static_cast<u32>(back.size()), &done), STATUS_SUCCESS);
        EXPECT_EQ(done, data.size());
        EXPECT_EQ(back.substr(0, done), data);
        EXPECT_EQ(m.volume->close(f), STATUS_SUCCESS);
        EXPECT_EQ(m.volume->close(d), STATUS_SUCCESS);

        CTarnObject* a = m.Create(u"/a.txt", false);
        ASSERT_NE(a, nullptr);
        m.Write(a, "moved");
        EXPECT_EQ(m.volume->rename(u"/a.txt", a, u"/d/b.txt"), STATUS_SUCCESS);
        EXPECT_EQ(a->path(), "/d/b.txt");
        EXPECT_EQ(m.volume->close(a), STATUS_SUCCESS);

        CTarnObject* gone = m.Create(u"/gone", false);
        ASSERT_NE(gone, nullptr);
        EXPECT_EQ(m.volume->close(gone), STATUS_SUCCESS);
        EXPECT_EQ(m.volume->unlink(u"/gone"), STATUS_SUCCESS);
        EXPECT_EQ(m.volume->unlink(u"/gone"), STATUS_OBJECT_NAME_NOT_FOUND);
        CTarnObject* e = m.Create(u"/d/e", true);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(m.volume->close(e), STATUS_SUCCESS);

        std::vector<std::string> names = m.List(u"/d");
        std::multiset<std::string> got(names.begin(), names.end());
        EXPECT_EQ(got, (std::multiset<std::string>{".", "..", "f.bin", "b.txt", "e"}));
        EXPECT_FALSE(Has(m.List(u"/"), "gone"));
        EXPECT_EQ(m.volume->cachedObjects(), 1u);
        EXPECT_EQ(m.volume->root()->refCount(), 1);

        DokanVolumeInfo info;
        EXPECT_EQ(m.volume->getVolumeInfo(&info), STATUS_SUCCESS);
        EXPECT_EQ(info.bytesPerCluster, 1024u);
        // The data blocks: the volume without its fixed metadata, as statfs counts them.
        EXPECT_LT(info.totalClusters, kVolumeBytes / 1024);
        EXPECT_GT(info.totalClusters, kVolumeBytes / 1024 / 2);
        EXPECT_GT(info.freeClusters, 0u);
        EXPECT_LT(info.freeClusters, info.totalClusters);
        EXPECT_LE(info.availableClusters, info.freeClusters);
        EXPECT_EQ(info.bytesPerSector, 512u);
        EXPECT_EQ(info.maximumComponentLength, 260u);
        EXPECT_EQ(info.serialNumber, 0xE2F6336Bu);  // the first four bytes of the fixed id
        EXPECT_FALSE(info.fileSystemName.empty());
    }
    EXPECT_EQ(image.State(), "clean");
    support::ExpectFsckClean(image.volume);
    EXPECT_EQ(support::Debugfs(image.volume, "cat /d/f.bin"), data);
    EXPECT_EQ(support::Debugfs(image.volume, "cat /d/b.txt"), "moved");
    EXPECT_FALSE(Exists(image.volume, "/a.txt"));
    EXPECT_FALSE(Exists(image.volume, "/gone"));
    EXPECT_TRUE(Exists(image.volume, "/d/b.txt"));
    EXPECT_NE(support::Debugfs(image.volume, "stat /d/e").find("Type: directory"), std::string::npos);
    std::string stat = support::Debugfs(image.volume, "stat /d/f.bin");
    EXPECT_NE(stat.find("User:  1000"), std::string::npos) << stat;
}

INSTANTIATE_TEST_SUITE_P(Layouts, AdapterOverLayouts,
                         ::testing::Values(Layout::Whole, Layout::Mbr, Layout::Gpt, Layout::DriveMbr,
                                           Layout::DriveGpt),
                         LayoutName);

TEST(Adapter, LookupGivesReferencesAndTheMissingLastName) {
    LEDRA_REQUIRE_TOOL("debugfs");
    Image image(Layout::Whole);
    support::WriteFile(image.dir.File("x"), "x");
    support::DebugfsWrite(image.volume, "mkdir a\nwrite " + image.dir.File("x") + " file\n");
    Mounted m;
    ASSERT_TRUE(m.Mount(image, true));
    CTarnObject* root = m.volume->root();
    CTarnObject* object = nullptr;
    std::u16string last;
    ASSERT_EQ(m.volume->lookup(u"/", &object, &last), STATUS_SUCCESS);
    EXPECT_EQ(object, root);
    EXPECT_EQ(root->refCount(), 2);
    EXPECT_EQ(m.volume->close(object), STATUS_SUCCESS);
    EXPECT_EQ(root->refCount(), 1);

    // Below a file, below a missing directory: the path is not found; every reference the
    // walk took is given back.
    const std::vector<std::u16string> paths = {u"/file/b", u"/missing/b", u"/a/missing/b"};
    for (const auto& path : paths) {
        EXPECT_EQ(m.volume->lookup(path, &object, &last), STATUS_OBJECT_PATH_NOT_FOUND) << U8(path);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(root->refCount(), 1);
        EXPECT_EQ(m.volume->cachedObjects(), 1u);
    }
    // Only the last name missing: the parent, held, and the name.
    ASSERT_EQ(m.volume->lookup(u"/a/b", &object, &last), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->path(), "/a");
    EXPECT_EQ(last, u"b");
    EXPECT_EQ(object->refCount(), 1);
    EXPECT_EQ(root->refCount(), 2);
    EXPECT_EQ(m.volume->close(object), STATUS_SUCCESS);
    EXPECT_EQ(root->refCount(), 1);

    // One object per path, counted; the last close drops it from the cache.
    CTarnObject* first = nullptr;
    CTarnObject* second = nullptr;
    ASSERT_EQ(m.volume->lookup(u"/a", &first, &last), STATUS_SUCCESS);
    ASSERT_EQ(m.volume->lookup(u"/a", &second, &last), STATUS_SUCCESS);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->refCount(), 2);
    EXPECT_EQ(m.volume->cachedObjects(), 2u);
    EXPECT_EQ(m.volume->close(first), STATUS_SUCCESS);
    EXPECT_EQ(m.volume->cachedObjects(), 2u);
    EXPECT_EQ(m.volume->close(second), STATUS_SUCCESS);
    EXPECT_EQ(m.volume->cachedObjects(), 1u);
    EXPECT_EQ(root->refCount(), 1);

    // A read-only volume refuses to create and to remove.
    ASSERT_EQ(m.volume->lookup(u"/new", &object, &last), STATUS_OBJECT_NAME_NOT_FOUND);
    CTarnObject* made = nullptr;
    EXPECT_EQ(m.volume->create(object, last, m.owner, &made), STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(m.volume->close(object), STATUS_SUCCESS);
    EXPECT_EQ(m.volume->unlink(u"/file"), STATUS_MEDIA_WRITE_PROTECTED);
}

TEST(Adapter, NamesAtTheLimitAndThroughTheMapping) {
    LEDRA_REQUIRE_TOOL("debugfs");
    Image image(Layout::Whole);
    const std::u16string name255(255, u'n');
    const std::u16string name256(256, u'n');
    {
        Mounted m;
        ASSERT_TRUE(m.Mount(image));
        CTarnObject* f = m.Create(u"/" + name255, false);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(m.volume->close(f), STATUS_SUCCESS);
        CTarnObject* object = nullptr;
        std::u16string last;
        EXPECT_EQ(m.volume->lookup(u"/" + name256, &object, &last), STATUS_OBJECT_PATH_INVALID);
        EXPECT_EQ(object, nullptr);
        // 255 units of 2 bytes: 510 bytes, too long for an ext name.
        EXPECT_EQ(m.volume->lookup(u"/" + std::u16string(255, u'é'), &object, &last), STATUS_OBJECT_PATH_INVALID);
        EXPECT_EQ(m.volume->root()->refCount(), 1);

        // Mapped names: "a:b" and "c." arrive in their Windows forms; 255 colons are a
        // 765-byte Windows name but a 255-byte ext name.
        CTarnObject* mapped = m.Create(u"/a\uF02Bb", false);
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(mapped->path(), "/a:b");
        m.Write(mapped, "mapped");
        EXPECT_EQ(m.volume->close(mapped), STATUS_SUCCESS);
        CTarnObject* colons = m.Create(std::u16string(u"/") + std::u16string(255, u'\uF02B'), false);
        ASSERT_NE(colons, nullptr);
        EXPECT_EQ(m.volume->close(colons), STATUS_SUCCESS);
        CTarnObject* space = m.Create(u"/sp\uF028", true);
        ASSERT_NE(space, nullptr);
        EXPECT_EQ(m.volume->close(space), STATUS_SUCCESS);
        // A plain colon maps to "/", which names nothing and is never created.
        NTSTATUS status = 0;
        EXPECT_EQ(m.Create(u"/x:y", false, &status), nullptr);
        EXPECT_EQ(status, STATUS_OBJECT_NAME_INVALID);

        std::vector<std::string> names = m.List(u"/");
        EXPECT_TRUE(Has(names, "a:b"));
        EXPECT_TRUE(Has(names, "sp "));
        EXPECT_TRUE(Has(names, std::string(255, 'n')));

        ASSERT_EQ(m.volume->lookup(u"/a\uF02Bb", &object, &last), STATUS_SUCCESS);
        EXPECT_EQ(m.volume->rename(u"/a\uF02Bb", object, u"/c\uF029"), STATUS_SUCCESS);
        EXPECT_EQ(object->path(), "/c.");
        EXPECT_EQ(m.volume->close(object), STATUS_SUCCESS);
        ASSERT_EQ(m.volume->lookup(u"/sp\uF028", &object, &last), STATUS_SUCCESS);
        // "/" (U+F022) can be in no ext name; the double quote (U+F020) can.
        EXPECT_EQ(m.volume->rename(u"/sp\uF028", object, u"/\uF022q"), STATUS_OBJECT_NAME_INVALID);
        EXPECT_EQ(m.volume->rename(u"/sp\uF028", object, u"/\uF001\uF020q"), STATUS_SUCCESS);
        EXPECT_EQ(m.volume->close(object), STATUS_SUCCESS);
        // Removal takes the Windows form too.
        EXPECT_EQ(m.volume->unlink(std::u16string(u"/") + std::u16string(255, u'\uF02B')), STATUS_SUCCESS);
        EXPECT_EQ(m.volume->unlink(u"/" + name255), STATUS_SUCCESS);
        EXPECT_EQ(m.volume->cachedObjects(), 1u);
    }
    support::ExpectFsckClean(image.volume);
    EXPECT_EQ(support::Debugfs(image.volume, "cat \"/c.\""), "mapped");
    EXPECT_EQ(LiveNames(image.volume, "/").count("\x01\"q"), 1u);
    EXPECT_FALSE(Exists(image.volume, "/a:b"));
    EXPECT_FALSE(Exists(image.volume, "/sp "));
    EXPECT_FALSE(Exists(image.volume, "/" + std::string(255, ':')));
    EXPECT_FALSE(Exists(image.volume, "/" + std::string(255, 'n')));
}

TEST(Adapter, QuotaVolumeMountsReadOnlyAndIsNotWritten) {
    LEDRA_REQUIRE_TOOL("dumpe2fs");
    Image image(Layout::Whole, {"-t", "ext4", "-b", "1024", "-O", "quota"});
    const std::string before = support::ReadFile(image.volume);
    {
        Mounted m;
        ASSERT_TRUE(m.Mount(image));  // asked for read-write
        EXPECT_TRUE(m.volume->isReadOnly());
        EXPECT_NE(m.flags & TARN::LEDRA2_FLAGS_READONLY_SUPPORT, 0u);
        NTSTATUS status = 0;
        EXPECT_EQ(m.Create(u"/new", false, &status), nullptr);
        EXPECT_EQ(status, STATUS_MEDIA_WRITE_PROTECTED);
        EXPECT_TRUE(Has(m.List(u"/"), "lost+found"));
    }
    EXPECT_TRUE(support::ReadFile(image.volume) == before);
}

// The engines of the mounted volumes share one budget of cached metadata blocks: a volume
// alone has it all, two have half each, and the one that stays has it all again.
TEST(Adapter, MountedVolumesShareTheBlockCacheBudget) {
    auto limit = [](Mounted& m) {
        auto* fileSystem = static_cast<TARN::Ledra2::CLedraFileSystem*>(m.volume->fileSystem());
        return fileSystem->GetSuperBlock()->GetReleasedLimit();
    };
    constexpr u64 kBudget = CTarnVolume::kBlockCacheBudgetBytes;
    Image first(Layout::Whole), second(Layout::Whole, {"-t", "ext4", "-b", "4096"});
    Mounted a;
    ASSERT_TRUE(a.Mount(first));
    EXPECT_EQ(CTarnVolume::blockCacheShare(), kBudget);
    const u32 alone = limit(a);
    EXPECT_LE(static_cast<u64>(alone) * 1024, kBudget);
    {
        Mounted b;
        ASSERT_TRUE(b.Mount(second));
        EXPECT_EQ(CTarnVolume::blockCacheShare(), kBudget / 2);
        EXPECT_LT(limit(a), alone);
        EXPECT_LE(static_cast<u64>(limit(a)) * 1024, kBudget / 2);
        EXPECT_LE(static_cast<u64>(limit(b)) * 4096, kBudget / 2);
        EXPECT_GE(static_cast<u64>(limit(b)) * 4096, kBudget / 4);
    }
    EXPECT_EQ(CTarnVolume::blockCacheShare(), kBudget);
    EXPECT_EQ(limit(a), alone);
    a.Unmount();
    EXPECT_EQ(CTarnVolume::blockCacheShare(), 0u);
}

TEST(Adapter, AttributesAreWrittenOnlyWhenChanged) {
    LEDRA_REQUIRE_TOOL("debugfs");
    Image image(Layout::Whole);
    support::WriteFile(image.dir.File("x"), "x");
    std::string x = image.dir.File("x");
    // 0464: writable, but not by the owner. .ro 0444: hidden and read-only.
    support::DebugfsWrite(image.volume, "write " + x + " groupw\nsif groupw mode 0100464\nwrite " + x +
                                            " .ro\nsif .ro mode 0100444\nmkdir .hd\nwrite " + x +
                                            " plain\nsif plain mode 0100644\nwrite " + x + " lock\n" +
                                            "sif lock mode 0100644\n");
    {
        Mounted m;
        ASSERT_TRUE(m.Mount(image));
        struct Case {
            std::u16string path;
            u32 attributes;
        };
        const std::vector<Case> cases = {
            {u"/groupw", FILE_ATTRIBUTE_NORMAL},
            {u"/.ro", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN},
            {u"/.hd", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
            {u"/plain", FILE_ATTRIBUTE_NORMAL},
        };
        for (const auto& c : cases) {
            CTarnObject* object = nullptr;
            std::u16string last;
            ASSERT_EQ(m.volume->lookup(c.path, &object, &last), STATUS_SUCCESS);
            TarnAttributes attributes = {};
            TarnTimes times = {};
            EXPECT_EQ(m.volume->getAttr(object, &attributes, &times), STATUS_SUCCESS);
            EXPECT_EQ(attributes.attributes, c.attributes) << U8(c.path);
            EXPECT_EQ(attributes.linkCount, object->isDir() ? 2u : 1u);
            EXPECT_EQ(times.creation, (1700000000ull + 11644473600ull) * 10000000ull);
            EXPECT_EQ(m.volume->flush(object), STATUS_SUCCESS);
            EXPECT_EQ(m.volume->close(object), STATUS_SUCCESS);
        }
        EXPECT_EQ(m.volume->getAttr(m.volume->root(), nullptr, nullptr), STATUS_INVALID_PARAMETER);
        // Read-only set on one file: its write bits go at close.
        CTarnObject* lock = nullptr;
        std::u16string last;
        ASSERT_EQ(m.volume->lookup(u"/lock", &lock, &last), STATUS_SUCCESS);
        const u32 readOnly = FILE_ATTRIBUTE_READONLY;
        EXPECT_EQ(m.volume->setAttr(lock, &readOnly), STATUS_SUCCESS);
        TarnAttributes attributes = {};
        EXPECT_EQ(m.volume->getAttr(lock, &attributes, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(attributes.attributes, FILE_ATTRIBUTE_READONLY);
        EXPECT_EQ(m.volume->close(lock), STATUS_SUCCESS);
    }
    support::ExpectFsckClean(image.volume);
    EXPECT_NE(support::Debugfs(image.volume, "stat groupw").find("Mode:  0464"), std::string::npos);
    EXPECT_NE(support::Debugfs(image.volume, "stat plain").find("Mode:  0644"), std::string::npos);
    EXPECT_NE(support::Debugfs(image.volume, "stat .ro").find("Mode:  0444"), std::string::npos);
    EXPECT_NE(support::Debugfs(image.volume, "stat lock").find("Mode:  0444"), std::string::npos);
}

// A program's flush of a file (FlushFileBuffers, fsync) leaves the file as the disk holds
// it: after it a copy of the device is the file's whole content and a clean volume, and the
// device was flushed once. A flush with nothing written since the last one leaves the
// device alone.
TEST(Adapter, FlushOfAFileLeavesItOnTheDiskAndFlushesTheDeviceOnce) {
    LEDRA_REQUIRE_TOOL("debugfs");
    Image image(Layout::Whole);
    const std::string first = support::Pattern(3072, 5);
    support::WriteFile(image.dir.File("data"), first);
    support::DebugfsWrite(image.volume, "write " + image.dir.File("data") + " data\n");
    const std::string rewritten = support::Pattern(1024, 6);
    const std::string added = support::Pattern(2048, 7);
    const std::string inPlace = first.substr(0, 1024) + rewritten + first.substr(2048);
    const std::string expected = inPlace + added;
    auto flushedCopy = [&](const std::string& name) {
        std::string copy = image.dir.File(name);
        support::WriteFile(copy, support::ReadFile(image.volume));
        EXPECT_EQ(support::Run({"e2fsck", "-fn", copy}).exitCode, 0) << name;
        return support::Debugfs(copy, "cat data");
    };
    {
        Mounted m;
        ASSERT_TRUE(m.Mount(image));
        ASSERT_NE(m.device, nullptr);
        CTarnObject* file = nullptr;
        std::u16string last;
        ASSERT_EQ(m.volume->lookup(u"/data", &file, &last), STATUS_SUCCESS);

        m.Write(file, rewritten, 1024);
        host::IoCounters before = m.device->Counters();
        EXPECT_EQ(m.volume->flush(file), STATUS_SUCCESS);
        host::IoCounters after = m.device->Counters();
        EXPECT_EQ(after.syncs, before.syncs + 1);
        EXPECT_TRUE(flushedCopy("rewritten.img") == inPlace);
        // Again, with nothing written since: nothing is written and no flush reaches the
        // medium.
        EXPECT_EQ(m.volume->flush(file), STATUS_SUCCESS);
        EXPECT_EQ(m.device->Counters().syncs, after.syncs);
        EXPECT_EQ(m.device->Counters().writes, after.writes);

        // Grown by two blocks: size, mapping and bitmaps reach the disk with the data.
        m.Write(file, added, 3072);
        before = m.device->Counters();
        EXPECT_EQ(m.volume->flush(file), STATUS_SUCCESS);
        after = m.device->Counters();
        EXPECT_EQ(after.syncs, before.syncs + 1);
        EXPECT_GT(after.writes, before.writes);
        EXPECT_TRUE(flushedCopy("grown.img") == expected);
        EXPECT_EQ(m.volume->close(file), STATUS_SUCCESS);
    }
    support::ExpectFsckClean(image.volume);
    EXPECT_TRUE(support::Debugfs(image.volume, "cat data") == expected);
}

// The threads of this process now.
size_t ThreadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Without a flush, a change reaches the disk a few seconds after it was made, written back
// and flushed by the volume's own thread; a volume that is only looked at has no such
// thread.
TEST(Adapter, ChangesReachTheDiskWithoutAFlush) {
    LEDRA_REQUIRE_TOOL("debugfs");
    Image image(Layout::Whole);
    Mounted m;
    ASSERT_TRUE(m.Mount(image));
    size_t threads = ThreadCount();
    EXPECT_TRUE(Has(m.List(u"/"), "lost+found"));
    EXPECT_EQ(ThreadCount(), threads);

    host::IoCounters before = m.device->Counters();
    CTarnObject* dir = m.Create(u"/late", true);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(m.volume->close(dir), STATUS_SUCCESS);
    EXPECT_EQ(ThreadCount(), threads + 1);
    auto deadline = std::chrono::steady_clock::now() + CTarnVolume::kWriteBackDelay + std::chrono::seconds(5);
    while (m.device->Counters().syncs == before.syncs && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(m.device->Counters().syncs, before.syncs);
    std::string copy = image.dir.File("copy.img");
    support::WriteFile(copy, support::ReadFile(image.volume));
    EXPECT_EQ(support::Run({"e2fsck", "-fn", copy}).exitCode, 0);
    EXPECT_TRUE(Exists(copy, "/late"));
}

TEST(Adapter, FailedRenamesGiveBackEveryReference) {
    LEDRA_REQUIRE_TOOL("debugfs");
    Image image(Layout::Whole);
    support::WriteFile(image.dir.File("x"), "x");
    std::string x = image.dir.File("x");
    support::DebugfsWrite(image.volume, "mkdir d\nmkdir d/e\nwrite " + x + " d/e/f\nwrite " + x + " taken\n");
    {
        Mounted m;
        ASSERT_TRUE(m.Mount(image));
        CTarnObject* f = nullptr;
        std::u16string last;
        ASSERT_EQ(m.volume->lookup(u"/d/e/f", &f, &last), STATUS_SUCCESS);
        CTarnObject* e = f->parent();
        CTarnObject* d = e->parent();
        ASSERT_EQ(d->parent(), m.volume->root());
        auto counts = [&] { return std::vector<i32>{f->refCount(), e->refCount(), d->refCount(), m.volume->root()->refCount()}; };
        const std::vector<i32> held = counts();
        EXPECT_EQ(held, (std::vector<i32>{1, 1, 1, 2}));
        struct Case {
            std::u16string destination;
            NTSTATUS status;
        };
        const std::vector<Case> cases = {
            {u"/nowhere/f", STATUS_OBJECT_PATH_NOT_FOUND},  // the destination's walk fails
            {u"/taken", STATUS_OBJECT_NAME_COLLISION},      // the engine refuses
            {u"/d/e/f/g", STATUS_OBJECT_PATH_NOT_FOUND},    // below a file
            {u"/" + std::u16string(256, u'z'), STATUS_OBJECT_PATH_INVALID},
            {u"/a:b", STATUS_OBJECT_NAME_INVALID},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(m.volume->rename(u"/d/e/f", f, c.destination), c.status) << U8(c.destination);
            EXPECT_EQ(counts(), held) << U8(c.destination);
            EXPECT_EQ(f->path(), "/d/e/f");
        }
        EXPECT_EQ(m.volume->cachedObjects(), 4u);
        // A move to another directory: the chain follows the object.
        EXPECT_EQ(m.volume->rename(u"/d/e/f", f, u"/moved"), STATUS_SUCCESS);
        EXPECT_EQ(f->parent(), m.volume->root());
        EXPECT_EQ(f->path(), "/moved");
        EXPECT_EQ(m.volume->cachedObjects(), 2u);  // d and e went with their last reference
        CTarnObject* again = nullptr;
        EXPECT_EQ(m.volume->lookup(u"/moved", &again, &last), STATUS_SUCCESS);
        EXPECT_EQ(again, f);
        EXPECT_EQ(m.volume->close(again), STATUS_SUCCESS);
        EXPECT_EQ(m.volume->lookup(u"/d/e/f", &again, &last), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(m.volume->close(again), STATUS_SUCCESS);
        EXPECT_EQ(m.volume->close(f), STATUS_SUCCESS);
        EXPECT_EQ(m.volume->cachedObjects(), 1u);
        EXPECT_EQ(m.volume->root()->refCount(), 1);
    }
    support::ExpectFsckClean(image.volume);
    EXPECT_TRUE(Exists(image.volume, "/moved"));
    EXPECT_FALSE(Exists(image.volume, "/d/e/f"));
}

TEST(Adapter, RemovedWhileOpenIsNotFoundAgain) {
    LEDRA_REQUIRE_TOOL("debugfs");
    Image image(Layout::Whole);
    {
        Mounted m;
        ASSERT_TRUE(m.Mount(image));
        CTarnObject* old = m.Create(u"/f", false);
        ASSERT_NE(old, nullptr);
        m.Write(old, "old");
        EXPECT_EQ(m.volume->unlink(u"/f"), STATUS_SUCCESS);
        // The open object still reads its data.
        char buffer[8] = {};
        u32 done = 0;
        EXPECT_EQ(m.volume->read(old, 0, buffer, sizeof buffer, &done), STATUS_SUCCESS);
        EXPECT_EQ(std::string(buffer, done), "old");
        CTarnObject* fresh = m.Create(u"/f", false);
        ASSERT_NE(fresh, nullptr);
        EXPECT_NE(fresh, old);
        m.Write(fresh, "new");
        EXPECT_EQ(m.volume->close(old), STATUS_SUCCESS);
        CTarnObject* found = nullptr;
        std::u16string last;
        EXPECT_EQ(m.volume->lookup(u"/f", &found, &last), STATUS_SUCCESS);
        EXPECT_EQ(found, fresh);
        EXPECT_EQ(m.volume->close(found), STATUS_SUCCESS);
        EXPECT_EQ(m.volume->close(fresh), STATUS_SUCCESS);
        EXPECT_EQ(m.volume->cachedObjects(), 1u);
    }
    support::ExpectFsckClean(image.volume);
    EXPECT_EQ(support::Debugfs(image.volume, "cat /f"), "new");
}

TEST(Adapter, ListingsSkipNamesTooLongForTheFindRecord) {
    LEDRA_REQUIRE_TOOL("debugfs");
    Image image(Layout::Whole, {"-t", "ext4", "-b", "1024", "-O", "^dir_index"});
    support::WriteFile(image.dir.File("x"), "x");
    std::string x = image.dir.File("x");
    // Names of an encrypted directory are listed as digests: 255 bytes give 340 units.
    support::DebugfsWrite(image.volume, "mkdir e\nwrite " + x + " e/aa\nwrite " + x + " e/" + std::string(255, 'z') +
                                            "\nwrite " + x + " e/bb\nsif e flags 0x80800\n");
    Mounted m;
    ASSERT_TRUE(m.Mount(image, true));
    NTSTATUS end = 0;
    std::vector<std::string> names = m.List(u"/e", &end);
    EXPECT_EQ(end, STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(names.size(), 4u);  // ".", "..", and both short digests after the long one
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");
}

// A listing by names gives the full listing's names and kinds, in its order, and reads no
// inode: a file of a size and a folder are listed with their directory bits alone.
TEST(Adapter, ListingsByNamesGiveNamesAndKinds) {
    LEDRA_REQUIRE_TOOL("debugfs");
    Image image(Layout::Whole, {"-t", "ext4"});
    support::WriteFile(image.dir.File("x"), "some bytes");
    support::DebugfsWrite(image.volume, "mkdir d\nmkdir d/sub\nwrite " + image.dir.File("x") + " d/file\n");
    Mounted m;
    ASSERT_TRUE(m.Mount(image, true));
    auto list = [&](bool namesOnly) {
        std::vector<std::pair<std::string, WIN32_FIND_DATAW>> out;
        CTarnObject* dir = nullptr;
        std::u16string last;
        EXPECT_EQ(m.volume->lookup(u"/d", &dir, &last), STATUS_SUCCESS);
        if (dir == nullptr) return out;
        TARN::CEntryNumerator* listing = nullptr;
        WIN32_FIND_DATAW data;
        while (NT_SUCCESS(m.volume->readDir(dir, &data, &listing, namesOnly))) out.emplace_back(FindName(data), data);
        m.volume->closeFind(listing);
        EXPECT_EQ(m.volume->close(dir), STATUS_SUCCESS);
        return out;
    };
    auto full = list(false);
    auto names = list(true);
    ASSERT_EQ(names.size(), full.size());
    ASSERT_EQ(full.size(), 4u);  // ".", "..", sub, file
    for (size_t i = 0; i < full.size(); ++i) {
        EXPECT_EQ(names[i].first, full[i].first);
        const bool directory = (full[i].second.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        EXPECT_EQ((names[i].second.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, directory) << names[i].first;
        EXPECT_EQ(names[i].second.nFileSizeLow, 0u) << names[i].first;
        EXPECT_EQ(names[i].second.dwReserved1, 0u) << names[i].first;  // no link count: no inode read
        if (full[i].first == "file") {
            EXPECT_EQ(full[i].second.nFileSizeLow, 10u);
        }
    }
}

TEST(Adapter, MaskedSearchEmptinessAndZeroFill) {
    LEDRA_REQUIRE_TOOL("debugfs");
    Image image(Layout::Whole);
    {
        Mounted m;
        ASSERT_TRUE(m.Mount(image));
        CTarnObject* d = m.Create(u"/d", true);
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(m.volume->isDirEmpty(d));
        CTarnObject* f = m.Create(u"/d/a:b", false, nullptr);
        EXPECT_EQ(f, nullptr);
        f = m.Create(u"/d/a\uF02Bb", false);
        ASSERT_NE(f, nullptr);
        EXPECT_FALSE(m.volume->isDirEmpty(d));
        EXPECT_FALSE(m.volume->isDirEmpty(f));

        WIN32_FIND_DATAW data;
        TARN::CEntryNumerator* listing = nullptr;
        EXPECT_EQ(m.volume->readDir(d, u"a\uF02Bb", &data, &listing), STATUS_SUCCESS);
        EXPECT_EQ(FindName(data), "a:b");
        EXPECT_EQ(data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY), 0u);
        m.volume->closeFind(listing);
        listing = nullptr;
        EXPECT_EQ(m.volume->readDir(d, u"A\uF02BB", &data, &listing), STATUS_OBJECT_NAME_NOT_FOUND);
        m.volume->closeFind(listing);
        m.volume->closeFind(nullptr);

        // 5000 zeros after a gap of 3 bytes; ranges from 1 MiB on are left alone.
        m.Write(f, "abc");
        EXPECT_EQ(m.volume->setFileSize(f, 5003), STATUS_SUCCESS);
        EXPECT_EQ(zeroFileRange(f, 3, 5000), STATUS_SUCCESS);
        EXPECT_EQ(zeroFileRange(f, 5003, 2u << 20), STATUS_SUCCESS);
        EXPECT_EQ(zeroFileRange(f, 5003, 0), STATUS_SUCCESS);
        u64 size = 0;
        EXPECT_EQ(m.volume->getFileSize(f, &size), STATUS_SUCCESS);
        EXPECT_EQ(size, 5003u);
        EXPECT_EQ(m.volume->close(f), STATUS_SUCCESS);
        EXPECT_EQ(m.volume->close(d), STATUS_SUCCESS);
    }
    support::ExpectFsckClean(image.volume);
    EXPECT_EQ(support::Debugfs(image.volume, "cat \"/d/a:b\""), "abc" + std::string(5000, '\0'));
}

TEST(Adapter, NoSpaceSurfacesAsDiskFull) {
    LEDRA_REQUIRE_TOOL("debugfs");
    Image image(Layout::Whole);
    {
        Mounted m;
        ASSERT_TRUE(m.Mount(image));
        CTarnObject* f = m.Create(u"/big", false);
        ASSERT_NE(f, nullptr);
        const std::string chunk(1u << 20, 'q');
        NTSTATUS status = STATUS_SUCCESS;
        u64 offset = 0;
        for (int i = 0; i < 12 && NT_SUCCESS(status); ++i) {
            u32 done = 0;
            status = m.volume->write(f, offset, chunk.data(), static_cast<u32>(chunk.size()), &done);
            offset += done;
        }
        EXPECT_EQ(status, STATUS_DISK_FULL);
        EXPECT_EQ(m.volume->close(f), STATUS_SUCCESS);
    }
    support::ExpectFsckClean(image.volume);
}

// A random read of 4 KiB that misses takes one device read of exactly its bytes, once the
// file's metadata is cached; what comes from cached metadata (attributes, sizes, a second
// lookup, holes) reads nothing.
TEST(Adapter, RandomReadsTakeOneDeviceReadPerMiss) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    struct Case {
        const char* what;
        const char* blockSize;
        u32 stride;  // data every stride bytes, a hole between (the file in many extents)
    };
    const Case cases[] = {
        {"4 KiB blocks, an extent per block", "4096", 8192},
        {"1 KiB blocks, one extent", "1024", 4096},
    };
    constexpr u32 kChunk = 4096;
    constexpr u32 kChunks = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::TempDir source;
        std::string expected(static_cast<size_t>(kChunks) * c.stride, '\0');
        for (u32 i = 0; i < kChunks; ++i)
            for (u32 j = 0; j < kChunk; ++j) expected[static_cast<size_t>(i) * c.stride + j] = static_cast<char>('a' + (i * 7 + j) % 26);
        {
            // Written chunk by chunk, so the gaps stay holes.
            std::ofstream out(source.File("f"), std::ios::binary);
            for (u32 i = 0; i < kChunks; ++i) {
                out.seekp(static_cast<std::streamoff>(i) * c.stride);
                out.write(expected.data() + static_cast<size_t>(i) * c.stride, kChunk);
            }
            if (c.stride > kChunk) {
                out.seekp(static_cast<std::streamoff>(expected.size()) - 1);
                out.put('\0');
            }
        }
        Image image(Layout::Whole, {"-t", "ext4", "-b", c.blockSize, "-d", source.path()});
        Mounted m;
        ASSERT_TRUE(m.Mount(image, true));
        CTarnObject* file = nullptr;
        std::u16string last;
        ASSERT_EQ(m.volume->lookup(u"/f", &file, &last), STATUS_SUCCESS);
        std::string buffer(kChunk, '\0');
        u32 done = 0;
        // The first read brings the inode's and the mapping's blocks.
        ASSERT_EQ(m.volume->read(file, 0, buffer.data(), kChunk, &done), STATUS_SUCCESS);
        m.device->ResetCounters();
        u32 misses = 0;
        for (u32 n = 1; n < kChunks; ++n) {
            u32 i = (n * 113) % kChunks;  // every chunk once, out of order
            if (i == 0) continue;
            u64 offset = static_cast<u64>(i) * c.stride;
            done = 0;
            ASSERT_EQ(m.volume->read(file, offset, buffer.data(), kChunk, &done), STATUS_SUCCESS);
            ASSERT_EQ(done, kChunk);
            ASSERT_EQ(buffer, expected.substr(offset, kChunk)) << offset;
            ++misses;
            host::IoCounters counters = m.device->Counters();
            ASSERT_EQ(counters.reads, misses) << "at offset " << offset;
            ASSERT_EQ(counters.bytesRead, static_cast<u64>(misses) * kChunk);
        }
        // Holes, attributes, sizes and the cached object read nothing.
        if (c.stride > kChunk) {
            ASSERT_EQ(m.volume->read(file, kChunk, buffer.data(), kChunk, &done), STATUS_SUCCESS);
            EXPECT_EQ(buffer, std::string(kChunk, '\0'));
        }
        TarnAttributes attributes = {};
        TarnTimes times = {};
        u64 size = 0;
        EXPECT_EQ(m.volume->getAttr(file, &attributes, &times), STATUS_SUCCESS);
        EXPECT_EQ(m.volume->getFileSize(file, &size), STATUS_SUCCESS);
        EXPECT_EQ(size, expected.size());
        CTarnObject* again = nullptr;
        ASSERT_EQ(m.volume->lookup(u"/f", &again, &last), STATUS_SUCCESS);
        EXPECT_EQ(again, file);
        EXPECT_EQ(m.device->Counters().reads, misses);
        EXPECT_EQ(m.volume->close(again), STATUS_SUCCESS);
        EXPECT_EQ(m.volume->close(file), STATUS_SUCCESS);
    }
}

// A reader that reads on where it stopped gets the file in reads of 1 MiB from the device
// (FUSE asks 128 KiB at a time), and what it reads ahead never hides a change: a write, a
// new size, through the same name or another name of the file.
TEST(Adapter, SequentialReadsTakeMebibyteDeviceReads) {
    LEDRA_REQUIRE_TOOL("debugfs");
    constexpr u32 kRequest = 128u << 10;
    constexpr u32 kSize = (3u << 20) + 12345;
    support::TempDir source;
    std::string expected(kSize, '\0');
    for (u32 i = 0; i < kSize; ++i) expected[i] = static_cast<char>('a' + (i / 7 + i) % 26);
    support::WriteFile(source.File("f"), expected);
    Image image(Layout::Whole, {"-t", "ext4", "-b", "4096", "-O", "^has_journal", "-d", source.path()});
    // A second name of the same file.
    support::DebugfsWrite(image.volume, "ln /f /g\nsif /f links_count 2\n");
    {
        Mounted m;
        ASSERT_TRUE(m.Mount(image));
        CTarnObject* f = nullptr;
        CTarnObject* g = nullptr;
        std::u16string last;
        ASSERT_EQ(m.volume->lookup(u"/f", &f, &last), STATUS_SUCCESS);
        ASSERT_EQ(m.volume->lookup(u"/g", &g, &last), STATUS_SUCCESS);
        std::string buffer(kRequest, '\0');
        auto readAt = [&](CTarnObject* object, u64 offset) {
            u32 done = 0;
            EXPECT_EQ(m.volume->read(object, offset, buffer.data(), kRequest, &done), STATUS_SUCCESS);
            return buffer.substr(0, done);
        };

        // The first request alone, then the rest in 1 MiB windows (the file's last 3 MiB
        // are one extent); nothing is read twice.
        ASSERT_EQ(readAt(f, 0), expected.substr(0, kRequest));
        m.device->ResetCounters();
        for (u64 offset = kRequest; offset < kSize; offset += kRequest)
            ASSERT_EQ(readAt(f, offset), expected.substr(offset, kRequest)) << offset;
        host::IoCounters counters = m.device->Counters();
        EXPECT_EQ(counters.reads, (kSize - kRequest + (1u << 20) - 1) / (1u << 20)) << counters.bytesRead;
        EXPECT_EQ(counters.bytesRead, static_cast<u64>(kSize - kRequest + 4095) / 4096 * 4096);

        // Changes inside a window already read ahead: through the same name, through the
        // other one, and a smaller size.
        ASSERT_EQ(readAt(f, 0), expected.substr(0, kRequest));
        ASSERT_EQ(readAt(f, kRequest), expected.substr(kRequest, kRequest));
        m.Write(f, "SAME NAME", 3 * kRequest + 10);
        expected.replace(3 * kRequest + 10, 9, "SAME NAME");
        ASSERT_EQ(readAt(f, 2 * kRequest), expected.substr(2 * kRequest, kRequest));
        m.Write(g, "OTHER NAME", 3 * kRequest + 100);
        expected.replace(3 * kRequest + 100, 10, "OTHER NAME");
        EXPECT_EQ(readAt(f, 3 * kRequest), expected.substr(3 * kRequest, kRequest));
        ASSERT_EQ(m.volume->setFileSize(g, 4 * kRequest + 500), STATUS_SUCCESS);
        expected.resize(4 * kRequest + 500);
        EXPECT_EQ(readAt(f, 4 * kRequest), expected.substr(4 * kRequest));
        EXPECT_EQ(readAt(f, 5 * kRequest), "");
        // Growing again shows zeros, not the old bytes the window held.
        ASSERT_EQ(m.volume->setFileSize(g, 6 * kRequest), STATUS_SUCCESS);
        expected.resize(6 * kRequest, '\0');
        EXPECT_EQ(readAt(f, 4 * kRequest), expected.substr(4 * kRequest, kRequest));
        EXPECT_EQ(readAt(f, 5 * kRequest), expected.substr(5 * kRequest, kRequest));
        EXPECT_EQ(m.volume->close(g), STATUS_SUCCESS);
        EXPECT_EQ(m.volume->close(f), STATUS_SUCCESS);
    }
    support::ExpectFsckClean(image.volume);
    EXPECT_EQ(support::Debugfs(image.volume, "cat /g"), expected);
}

TEST(OpenFileRules, ShareAccessAndDispositions) {
    const u32 read = 0x1, write = 0x2, del = 0x10000, readAttributes = 0x80;
    const u32 shareRead = 1, shareWrite = 2, shareDelete = 4;
    struct Case {
        u32 firstDesired, firstShare, desired, share;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {readAttributes, 0, read, 0, true},                 // the new open becomes the recorded one
        {read, shareRead, write, shareRead, false},
        {read, shareRead, read, shareRead, true},
        {read, shareRead, read, shareWrite, false},
        {read, shareRead | shareWrite, write, shareRead | shareWrite, true},
        {read | write, shareRead | shareWrite, read, shareRead, false},
        {read, shareRead, del, 0, false},                   // delete not shared
        {read, shareRead | shareDelete, del, 0, true},
        {del, shareDelete | shareRead, read, shareRead, false},  // must share delete
        {read, 0, read, shareRead, false},
        {read, shareRead, readAttributes, 0, true},
    };
    for (const auto& c : cases) {
        OpenFile* open = new OpenFile(u"/f", c.firstDesired, c.firstShare, nullptr);
        EXPECT_EQ(open->checkShareAccess(c.desired, c.share), c.allowed)
            << std::hex << c.firstDesired << " " << c.firstShare << " " << c.desired << " " << c.share;
        EXPECT_EQ(open->addRef(), 2u);
        EXPECT_EQ(open->release(), 1u);
        EXPECT_EQ(open->release(), 0u);  // deletes the record
    }
    OpenFile recorded(u"/f", readAttributes, 0, nullptr);
    EXPECT_TRUE(recorded.checkShareAccess(read, shareRead));
    EXPECT_EQ(recorded.desiredAccess(), read);
    EXPECT_EQ(recorded.shareAccess(), shareRead);
}

TEST(OpenFileRules, ReadOnlyFilesRefuseOverwrite) {
    LEDRA_REQUIRE_TOOL("debugfs");
    Image image(Layout::Whole);
    support::WriteFile(image.dir.File("x"), "x");
    support::DebugfsWrite(image.volume, "write " + image.dir.File("x") + " ro\nsif ro mode 0100444\n");
    Mounted m;
    ASSERT_TRUE(m.Mount(image, true));
    CTarnObject* ro = nullptr;
    std::u16string last;
    ASSERT_EQ(m.volume->lookup(u"/ro", &ro, &last), STATUS_SUCCESS);
    OpenFile* open = new OpenFile(u"/ro", 0x1, 1, ro);
    const u32 supersede = 0, openExisting = 1, overwrite = 4, overwriteIf = 5;
    EXPECT_FALSE(open->accessForDisposition(overwrite, 0x1));
    EXPECT_FALSE(open->accessForDisposition(overwriteIf, 0x1));
    EXPECT_TRUE(open->accessForDisposition(openExisting, 0x1));
    EXPECT_TRUE(open->accessForDisposition(supersede, 0x1));  // delete is a right it grants
    EXPECT_FALSE(open->accessForDisposition(openExisting, 0x2));
    EXPECT_EQ(open->release(), 0u);  // closes the object in the adapter
    EXPECT_EQ(m.volume->cachedObjects(), 1u);
}
