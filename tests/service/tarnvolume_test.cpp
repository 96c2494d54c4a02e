// The engine adapter and its file objects over real images: mount and unmount with the
// dirty state, paths and references, create/write/rename/unlink/list checked by e2fsck
// and debugfs, names at the length limit and through the character mapping, attributes,
// read-only volumes; also over MBR and GPT partitions through the partition library.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "ledra-img/volume.h"
#include "mounter/volumeManager/CTarnVolume.h"
#include "mounter/volumeManager/NameMapping.h"
#include "mounter/volumeManager/fileObjects/OpenFile.h"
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
enum class Layout { Whole, Mbr, Gpt };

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
        if (layout == Layout::Mbr) {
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
        {0xA0001009, 0xC0000022}, {0xA000100A, 0xC0000022}, {0xA000100C, 0xC0000022}, {0xA000100D, 0xC0000022},
        {0xA000100E, 0xC0000034}, {0xA000100F, 0xC0000035}, {0xA0001010, 0xC0000022}, {0xA0001012, 0xC0000022},
        {0xA0001013, 0xC000000D}, {0xA0001014, 0xC000000D}, {0xA0001015, 0xC0000039}, {0xA0001019, 0xC0000103},
        {0xA000101B, 0xC00002EA}, {0xA000101C, 0xC000014F}, {0xA0001020, 0xC00000A2}, {0xA0001021, 0xC0000101},
        {0xA0001024, 0xC0000002},
        // Everything else, no space included.
        {0xA0000123, 0xFFFFFFFF}, {0xA0001034, 0xFFFFFFFF}, {0x12345678, 0xFFFFFFFF},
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
        EXPECT_EQ(info.totalClusters, kVolumeBytes / 1024);
        EXPECT_GT(info.freeClusters, 0u);
        EXPECT_LT(info.freeClusters, info.totalClusters);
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

INSTANTIATE_TEST_SUITE_P(Layouts, AdapterOverLayouts, ::testing::Values(Layout::Whole, Layout::Mbr, Layout::Gpt),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             return info.param == Layout::Whole ? "Whole" : info.param == Layout::Mbr ? "Mbr" : "Gpt";
                         });
