// The engine adapter over the volume's read-ahead, as a mount serves it: one script of
// sequential reads beside writes, truncates, regrowth, reuse of freed blocks, holes and
// the end of the file, run with and without the read-ahead; both must give the same
// statuses and bytes, the bytes the script expects, and a volume e2fsck finds clean. A
// file whose extent points outside the volume fails the same way with or without it.
// And what a raw disk needs of the engine's own caches: a second listing of a folder of
// some thousands of files reads nothing from the device.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/host.h"
#include "mounter/tarn_classes/CReadAheadDevice.h"
#include "mounter/volumeManager/CTarnVolume.h"
#include "support/support.h"

namespace {

constexpr u32 kMiB = 1u << 20;
constexpr u32 kSize = 5 * kMiB + 12345;

std::string Pattern(size_t size, char base) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(base + (i / 7 + i) % 26);
    return bytes;
}

// The adapter over an image, through the read-ahead or straight on the image.
struct Mounted {
    host::CHost host;
    CTarnVolume* volume = nullptr;
    CReadAheadDevice* ahead = nullptr;
    host::CFileDevice* file = nullptr;
    OwnerMode owner = {1000, 1000, 0644};

    Mounted(const std::string& image, bool readAhead) {
        host.log.SetMask(TARN_LOG_ERROR);
        host.time.SetFixed(1700000100);
        std::string error;
        file = host::CFileDevice::Open(image, host::CFileDevice::Options{}, &error);
        EXPECT_NE(file, nullptr) << error;
        api::IDeviceRWBlock* device = file;
        if (device == nullptr) return;
        if (readAhead) {
            device = CReadAheadDevice::wrap(device);
            ahead = static_cast<CReadAheadDevice*>(device);
        }
        u32 flags = 0;
        volume = CTarnVolume::mount(&host.memory, &host.strings, &host.time, &host.log, device, nullptr, owner, 0,
                                    &flags);
        EXPECT_NE(volume, nullptr);
    }
    ~Mounted() {
        if (volume != nullptr) {
            EXPECT_EQ(volume->unmount(), STATUS_SUCCESS);
            delete volume;
        }
        EXPECT_EQ(host.memory.Outstanding(), 0u);
    }
    CTarnObject* Open(const std::u16string& path) {
        CTarnObject* object = nullptr;
        std::u16string last;
        EXPECT_EQ(volume->lookup(path, &object, &last), STATUS_SUCCESS);
        return object;
    }
    CTarnObject* Create(const std::u16string& name) {
        CTarnObject* root = nullptr;
        std::u16string last;
        EXPECT_EQ(volume->lookup(u"/" + name, &root, &last), STATUS_OBJECT_NAME_NOT_FOUND);
        OwnerMode mode = owner;
        mode.mode = 0x8000 | 0644;
        CTarnObject* made = nullptr;
        EXPECT_EQ(volume->create(root, last, mode, &made), STATUS_SUCCESS);
        return made;
    }
};

// What one step of the script gave: its status and the bytes read.
struct Outcome {
    NTSTATUS status;
    std::string bytes;
    bool operator==(const Outcome& other) const { return status == other.status && bytes == other.bytes; }
};

// Reads [from, to) of object in requests of request bytes, as FUSE asks.
void ReadRange(Mounted& m, CTarnObject* object, u64 from, u64 to, u32 request, std::vector<Outcome>* log) {
    std::string buffer(request, '\0');
    for (u64 at = from; at < to; at += request) {
        u32 done = 0;
        NTSTATUS status = m.volume->read(object, at, buffer.data(), request, &done);
        log->push_back({status, buffer.substr(0, done)});
    }
}

std::vector<Outcome> RunScript(const std::string& image, const std::string& holesBytes, bool readAhead,
                               std::string* expected) {
    std::vector<Outcome> log;
    Mounted m(image, readAhead);
    if (m.volume == nullptr) return log;
    CTarnObject* f = m.Open(u"/f");
    CTarnObject* holes = m.Open(u"/holes");
    if (f == nullptr || holes == nullptr) return log;
    // Reads [from, to) and checks the bytes against what the file holds.
    auto readAndCheck = [&](CTarnObject* object, u64 from, u64 to, u32 request, const std::string& holds) {
        size_t first = log.size();
        ReadRange(m, object, from, to, request, &log);
        std::string got;
        for (size_t i = first; i < log.size(); ++i) got += log[i].bytes;
        EXPECT_TRUE(got == holds.substr(from, to - from)) << "from " << from << (readAhead ? " with" : " without");
    };
    auto write = [&](CTarnObject* object, u64 at, const std::string& data) {
        u32 done = 0;
        NTSTATUS status = m.volume->write(object, at, data.data(), static_cast<u32>(data.size()), &done);
        log.push_back({status, std::string(done, '.')});
    };
    // Two windows in, so that the read-ahead holds the next ones; a write into them, then
    // on to the end and past it.
    readAndCheck(f, 0, 2 * kMiB, kMiB, *expected);
    write(f, 3 * kMiB + 100, "CHANGED IN A WINDOW READ AHEAD");
    expected->replace(3 * kMiB + 100, 30, "CHANGED IN A WINDOW READ AHEAD");
    readAndCheck(f, 2 * kMiB, kSize + kMiB, 128u << 10, *expected);
    // A truncate behind a reader's windows, then the file grown again: zeros, not the bytes
    // the blocks had.
    readAndCheck(f, 0, 3 * kMiB, kMiB, *expected);
    log.push_back({m.volume->setFileSize(f, 3 * kMiB + 5000), ""});
    log.push_back({m.volume->setFileSize(f, kSize), ""});
    expected->replace(3 * kMiB + 5000, kSize - (3 * kMiB + 5000), std::string(kSize - (3 * kMiB + 5000), '\0'));
    readAndCheck(f, 3 * kMiB, kSize + 1, kMiB, *expected);
    // Another file in the freed blocks: its own bytes.
    CTarnObject* g = m.Create(u"g");
    if (g == nullptr) return log;
    const std::string gBytes = Pattern(2 * kMiB, 'A');
    for (u64 at = 0; at < gBytes.size(); at += kMiB) write(g, at, gBytes.substr(at, kMiB));
    readAndCheck(g, 0, gBytes.size() + kMiB, kMiB, gBytes);
    // A sparse file: data, a hole, data, a hole to the end.
    readAndCheck(holes, 0, 7 * kMiB, kMiB, holesBytes);
    // The windows were read ahead and found.
    if (readAhead) {
        EXPECT_GT(m.ahead->aheadHits(), 6u);
    }
    EXPECT_EQ(m.volume->close(g), STATUS_SUCCESS);
    EXPECT_EQ(m.volume->close(holes), STATUS_SUCCESS);
    EXPECT_EQ(m.volume->close(f), STATUS_SUCCESS);
    return log;
}

struct Fixture {
    support::TempDir dir;
    std::string original = Pattern(kSize, 'a');
    std::string holes = std::string(6 * kMiB, '\0');
    std::string image = dir.File("volume.img");

    Fixture() {
        support::TempDir source;
        support::WriteFile(source.File("f"), original);
        holes.replace(0, kMiB, Pattern(kMiB, 'k'));
        holes.replace(3 * kMiB, kMiB, Pattern(kMiB, 'p'));
        {
            std::ofstream out(source.File("holes"), std::ios::binary);
            out.write(holes.data(), kMiB);
            out.seekp(3 * kMiB);
            out.write(holes.data() + 3 * kMiB, kMiB);
            out.seekp(6 * kMiB - 1);
            out.put('\0');
        }
        support::MakeImage(image, 32ull * kMiB);
        support::Mke2fs(image, {"-t", "ext4", "-b", "4096", "-d", source.path()});
    }
};

TEST(ReadAheadVolume, ReadsBesideWritesTruncatesAndHolesGiveWhatTheFileHolds) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    Fixture plain;
    Fixture ahead;
    std::string expectedPlain = plain.original;
    std::string expected = ahead.original;
    std::vector<Outcome> without = RunScript(plain.image, plain.holes, false, &expectedPlain);
    std::vector<Outcome> with = RunScript(ahead.image, ahead.holes, true, &expected);
    ASSERT_EQ(with.size(), without.size());
    for (size_t i = 0; i < with.size(); ++i) {
        EXPECT_EQ(with[i].status, without[i].status) << i;
        EXPECT_TRUE(with[i].bytes == without[i].bytes) << "step " << i;
    }
    for (const Outcome& o : with) EXPECT_EQ(o.status, STATUS_SUCCESS);
    support::ExpectFsckClean(ahead.image);
    EXPECT_EQ(support::Debugfs(ahead.image, "cat /f"), expected);
    EXPECT_EQ(support::Debugfs(ahead.image, "cat /holes"), ahead.holes);
}

// An extent that points past the end of the volume: every read of the file fails as it
// does without the read-ahead, and nothing is read outside the volume.
TEST(ReadAheadVolume, AnExtentOutsideTheVolumeFailsAsWithout) {
    LEDRA_REQUIRE_TOOL("debugfs");
    std::vector<Outcome> results[2];
    for (int readAhead = 0; readAhead < 2; ++readAhead) {
        Fixture fixture;
        // The first extent's start (its low 32 bits, the inode's sixth block word).
        support::DebugfsWrite(fixture.image, "sif /f block[5] 0x7fffff00\n");
        Mounted m(fixture.image, readAhead != 0);
        ASSERT_NE(m.volume, nullptr);
        CTarnObject* f = m.Open(u"/f");
        ASSERT_NE(f, nullptr);
        ReadRange(m, f, 0, 3 * kMiB, kMiB, &results[readAhead]);
        EXPECT_EQ(m.volume->close(f), STATUS_SUCCESS);
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    for (size_t i = 0; i < results[0].size(); ++i) {
        EXPECT_NE(results[1][i].status, STATUS_SUCCESS) << i;
        EXPECT_TRUE(results[0][i] == results[1][i]) << i;
    }
}

// The engine's own windows follow each other: a reader whose requests do not divide the
// window gets each block of the file from the device once, in reads of 1 MiB.
TEST(ReadAheadVolume, WindowsOfOddRequestsReadEachBlockOnce) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    constexpr u32 kRequest = 300000;
    Fixture fixture;
    Mounted m(fixture.image, false);
    ASSERT_NE(m.volume, nullptr);
    CTarnObject* f = m.Open(u"/f");
    ASSERT_NE(f, nullptr);
    std::vector<Outcome> log;
    ReadRange(m, f, 0, kRequest, kRequest, &log);
    m.file->ResetCounters();
    ReadRange(m, f, kRequest, kSize, kRequest, &log);
    std::string got;
    for (const Outcome& o : log) {
        EXPECT_EQ(o.status, STATUS_SUCCESS);
        got += o.bytes;
    }
    EXPECT_TRUE(got == fixture.original);
    host::IoCounters counters = m.file->Counters();
    const u64 blocks = (kSize + 4095) / 4096 - kRequest / 4096;
    EXPECT_EQ(counters.bytesRead, blocks * 4096);
    EXPECT_EQ(counters.reads, (blocks * 4096 + kMiB - 1) / kMiB);
    EXPECT_EQ(m.volume->close(f), STATUS_SUCCESS);
}

// A listing with every file's size and times reads each inode-table block once, and the
// next listing of the folder reads nothing from the device.
TEST(ReadAheadVolume, ASecondListingOfAFolderReadsNothing) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    constexpr u32 kFiles = 3000;
    support::TempDir source;
    std::filesystem::create_directory(source.File("many"));
    for (u32 i = 0; i < kFiles; ++i)
        support::WriteFile(source.File("many/f" + std::to_string(i)), std::string(i % 97, 'x'));
    support::TempDir dir;
    std::string image = dir.File("volume.img");
    support::MakeImage(image, 32ull * kMiB);
    support::Mke2fs(image, {"-t", "ext4", "-b", "4096", "-I", "256", "-d", source.path()});
    // The folder indexed, as Linux makes a big one: it lists in hash order, its records
    // are looked at all over the table.
    (void)support::Run({"e2fsck", "-fyD", image});
    support::ExpectFsckClean(image);
    Mounted m(image, false);
    ASSERT_NE(m.volume, nullptr);
    auto list = [&]() {
        std::map<std::string, u32> sizes;
        CTarnObject* folder = m.Open(u"/many");
        if (folder == nullptr) return sizes;
        TARN::CEntryNumerator* listing = nullptr;
        WIN32_FIND_DATAW data;
        while (NT_SUCCESS(m.volume->readDir(folder, &data, &listing))) {
            std::string name;
            for (size_t i = 0; i < MAX_PATH && data.cFileName[i] != 0; ++i) name += static_cast<char>(data.cFileName[i]);
            sizes[name] = data.nFileSizeLow;
        }
        m.volume->closeFind(listing);
        EXPECT_EQ(m.volume->close(folder), STATUS_SUCCESS);
        return sizes;
    };
    m.file->ResetCounters();
    std::map<std::string, u32> first = list();
    ASSERT_EQ(first.size(), kFiles + 2);
    for (u32 i = 0; i < kFiles; ++i) EXPECT_EQ(first["f" + std::to_string(i)], i % 97);
    // The records of 3000 files fill 188 table blocks: each read once, by runs.
    EXPECT_LE(m.file->Counters().bytesRead, 2ull * kMiB);
    m.file->ResetCounters();
    EXPECT_EQ(list(), first);
    EXPECT_EQ(m.file->Counters().reads, 0u);
}

}  // namespace
