// The machine's physical drives: the disk list, raw I/O on image files (on a disk's file
// system and on tmpfs) without the page cache, through a bounce buffer where a request is
// not whole units, never outside the drive, and flushes that go to the system only
// when a handle of the file wrote something since the last one that did.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/physicaldrives.h"
#include "platform/virtualmemory.h"
#include "support/support.h"

using namespace platform;

namespace {

using support::Pattern;

bool SameEntries(const std::vector<DiskListEntry>& a, const std::vector<DiskListEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].number != b[i].number || a[i].sectorSize != b[i].sectorSize || a[i].path != b[i].path)
            return false;
    return true;
}

}  // namespace

TEST(PhysicalDrives, DiskListKeepsNumbersGapsAndSectorSizes) {
    support::MachineRoot machine;
    std::vector<DiskListEntry> entries;
    ASSERT_EQ(ReadDiskList(&entries), ERROR_SUCCESS);  // no list: no drives
    EXPECT_TRUE(entries.empty());

    const std::vector<DiskListEntry> written = {
        {3, 4096, "/images/with space.img"}, {0, 512, "/dev/loop7"}, {255, 512, "/x"}};
    ASSERT_EQ(WriteDiskList(written), ERROR_SUCCESS);
    ASSERT_EQ(ReadDiskList(&entries), ERROR_SUCCESS);
    EXPECT_TRUE(SameEntries(entries, {written[1], written[0], written[2]}));
    struct stat st;
    ASSERT_EQ(::stat(machine.File("disks").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Attach takes the lowest free number; detach frees it again.
    u32 number = 99;
    ASSERT_EQ(AttachDisk("/images/new.img", 512, &number), ERROR_SUCCESS);
    EXPECT_EQ(number, 1u);
    ASSERT_EQ(AttachDisk("/images/next.img", 4096, &number), ERROR_SUCCESS);
    EXPECT_EQ(number, 2u);
    ASSERT_EQ(DetachDisk(1), ERROR_SUCCESS);
    EXPECT_EQ(DetachDisk(1), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(AttachDisk("/images/again.img", 512, &number), ERROR_SUCCESS);
    EXPECT_EQ(number, 1u);
    ASSERT_EQ(ReadDiskList(&entries), ERROR_SUCCESS);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[1].path, "/images/again.img");

    // Lists that cannot be written.
    for (const auto& bad : std::vector<std::vector<DiskListEntry>>{
             {{256, 512, "/a"}}, {{0, 1024, "/a"}}, {{0, 512, "relative"}}, {{0, 512, ""}},
             {{0, 512, "/a\nb"}}, {{1, 512, "/a"}, {1, 512, "/b"}}}) {
        EXPECT_EQ(WriteDiskList(bad), ERROR_INVALID_PARAMETER);
    }
    // Lists that cannot be read.
    for (const char* text : {"0 512\n", "x 512 /a\n", "0 513 /a\n", "300 512 /a\n", "0 512 a\n",
                             "1 512 /a\n1 512 /b\n", "-1 512 /a\n", "0  512 /a\n"}) {
        support::WriteFile(machine.File("disks"), text);
        EXPECT_EQ(ReadDiskList(&entries), ERROR_INVALID_DATA) << text;
    }
    support::WriteFile(machine.File("disks"), "# comment\n\n2 4096 /b\n0 512 /a");
    ASSERT_EQ(ReadDiskList(&entries), ERROR_SUCCESS);
    EXPECT_TRUE(SameEntries(entries, {{0, 512, "/a"}, {2, 4096, "/b"}}));
}

TEST(PhysicalDrives, DevicePathsNameDriveNumbers) {
    u32 number = 0;
    EXPECT_TRUE(ParsePhysicalDrivePath(u"\\\\.\\physicaldrive0", &number));
    EXPECT_EQ(number, 0u);
    EXPECT_TRUE(ParsePhysicalDrivePath(u"\\\\.\\PhysicalDrive255", &number));
    EXPECT_EQ(number, 255u);
    for (std::u16string_view bad : {u"\\\\.\\physicaldrive", u"\\\\.\\physicaldrive256",
                                    u"\\\\.\\physicaldrive01", u"\\\\.\\physicaldrive1x",
                                    u"\\\\?\\physicaldrive1", u"physicaldrive1"})
        EXPECT_FALSE(ParsePhysicalDrivePath(bad, &number));
}

// Reads and writes of whole sectors on image files with 512- and 4096-byte sectors, on
// a disk's file system and on tmpfs.
TEST(PhysicalDrives, ImageDrivesTransferWholeSectorsInsideTheDrive) {
    struct Case {
        u32 sectorSize;
        bool tmpfs;
    };
    for (Case c : {Case{512, false}, Case{4096, false}, Case{512, true}, Case{4096, true}}) {
        SCOPED_TRACE(std::to_string(c.sectorSize) + (c.tmpfs ? " tmpfs" : " disk"));
        support::MachineRoot machine;
        std::string folder = machine.path();
        std::string shm;
        if (c.tmpfs) {
            if (::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
            char pattern[] = "/dev/shm/ledra-drive-XXXXXX";
            ASSERT_NE(::mkdtemp(pattern), nullptr);
            shm = folder = pattern;
        }
        // 9 MB and a half sector: the drive is the whole sectors only.
        const u64 size = 9ull * 1024 * 1024 + c.sectorSize / 2;
        // Sparse, with data in the two regions the test touches.
        std::string image = folder + "/disk.img";
        support::MakeImage(image, size);
        const u64 whole = size - size % c.sectorSize;
        const u64 region = 16ull * c.sectorSize;
        std::string head = Pattern(region, c.sectorSize);
        std::string tail = Pattern(region, c.sectorSize + 1);
        support::PatchFile(image, 0, head.data(), head.size());
        support::PatchFile(image, whole - region, tail.data(), tail.size());
        auto regions = [&] {
            std::string bytes = support::ReadFile(image);
            return bytes.substr(0, region) + bytes.substr(whole - region, region);
        };
        ASSERT_EQ(WriteDiskList({{2, c.sectorSize, image}}), ERROR_SUCCESS);

        DriveHandle drive = INVALID_DRIVE_HANDLE;
        ASSERT_EQ(OpenPhysicalDrive(2, DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE, &drive), ERROR_SUCCESS);
        EXPECT_FALSE(DriveIsBlockDevice(drive));
        DiskGeometry geometry;
        u64 driveSize = 0;
        ASSERT_EQ(GetDriveGeometryEx(drive, &geometry, &driveSize), ERROR_SUCCESS);
        EXPECT_EQ(driveSize, whole);
        EXPECT_EQ(geometry.bytesPerSector, c.sectorSize);
        EXPECT_EQ(geometry.tracksPerCylinder, 255u);
        EXPECT_EQ(geometry.sectorsPerTrack, 63u);
        EXPECT_EQ(geometry.mediaType, static_cast<u32>(FixedMedia));
        EXPECT_EQ(geometry.cylinders, whole / (255ull * 63 * c.sectorSize));
        u32 number = 0;
        ASSERT_EQ(GetDriveNumber(drive, &number), ERROR_SUCCESS);
        EXPECT_EQ(number, 2u);

        // Reads into a buffer that is not aligned, and into one that is.
        const u32 length = 3 * c.sectorSize;
        std::vector<char> unaligned(length + 1);
        u32 done = 0;
        ASSERT_EQ(ReadDrive(drive, 5ull * c.sectorSize, unaligned.data() + 1, length, &done), ERROR_SUCCESS);
        EXPECT_EQ(done, length);
        EXPECT_EQ(std::string(unaligned.data() + 1, length), head.substr(5ull * c.sectorSize, length));
        char* aligned = static_cast<char*>(VirtualAlloc(length));
        ASSERT_NE(aligned, nullptr);
        ASSERT_EQ(ReadDrive(drive, whole - length, aligned, length, &done), ERROR_SUCCESS);
        EXPECT_EQ(std::string(aligned, length), tail.substr(region - length, length));

        // Writes reach the file at their place and nowhere else.
        std::string fresh = Pattern(length, 77);
        ASSERT_EQ(WriteDrive(drive, c.sectorSize, fresh.data(), length, &done), ERROR_SUCCESS);
        head.replace(c.sectorSize, length, fresh);
        std::memcpy(aligned, fresh.data(), length);
        ASSERT_EQ(WriteDrive(drive, whole - length, aligned, length, &done), ERROR_SUCCESS);
        tail.replace(region - length, length, fresh);
        ASSERT_EQ(FlushDrive(drive), ERROR_SUCCESS);
        EXPECT_TRUE(regions() == head + tail);

        // Partial sectors and ranges outside the drive are refused; the image never grows.
        EXPECT_EQ(ReadDrive(drive, 1, aligned, c.sectorSize, &done), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(ReadDrive(drive, 0, aligned, c.sectorSize - 1, &done), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(WriteDrive(drive, whole, aligned, c.sectorSize, &done), ERROR_SECTOR_NOT_FOUND);
        EXPECT_EQ(WriteDrive(drive, whole - c.sectorSize, aligned, 2 * c.sectorSize, &done),
                  ERROR_SECTOR_NOT_FOUND);
        EXPECT_EQ(ReadDrive(drive, whole, aligned, c.sectorSize, &done), ERROR_SECTOR_NOT_FOUND);
        EXPECT_EQ(ReadDrive(drive, ~0ull - c.sectorSize + 1, aligned, c.sectorSize, &done),
                  ERROR_SECTOR_NOT_FOUND);
        EXPECT_EQ(ReadDrive(drive, whole, aligned, 0, &done), ERROR_SUCCESS);
        EXPECT_EQ(VerifyDrive(drive, 3, 10000), ERROR_SUCCESS);
        EXPECT_EQ(VerifyDrive(drive, whole - 1, 2), ERROR_SECTOR_NOT_FOUND);
        struct stat st;
        ASSERT_EQ(::stat(image.c_str(), &st), 0);
        EXPECT_EQ(static_cast<u64>(st.st_size), size);
        VirtualFree(aligned);
        ClosePhysicalDrive(drive);

        // Read-only access refuses writes.
        ASSERT_EQ(OpenPhysicalDrive(2, DRIVE_ACCESS_READ, &drive), ERROR_SUCCESS);
        EXPECT_EQ(WriteDrive(drive, 0, fresh.data(), c.sectorSize, &done), ERROR_ACCESS_DENIED);
        ClosePhysicalDrive(drive);
        if (!shm.empty()) support::Run({"rm", "-rf", shm});
    }
}

TEST(PhysicalDrives, MissingDrivesAndEntriesThatAreNoDisks) {
    support::MachineRoot machine;
    DriveHandle drive = INVALID_DRIVE_HANDLE;
    EXPECT_EQ(OpenPhysicalDrive(0, DRIVE_ACCESS_READ, &drive), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(WriteDiskList({{0, 512, machine.File("gone.img")}, {1, 512, machine.path()}}),
              ERROR_SUCCESS);
    EXPECT_EQ(OpenPhysicalDrive(0, DRIVE_ACCESS_READ, &drive), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenPhysicalDrive(1, DRIVE_ACCESS_READ, &drive), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OpenPhysicalDrive(2, DRIVE_ACCESS_READ, &drive), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenPhysicalDrive(0, 0, &drive), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(drive, INVALID_DRIVE_HANDLE);
}

namespace {

// The status flags of this process's descriptor of path (from /proc/self/fdinfo), or -1
// when no descriptor or more than one names it.
long DescriptorFlags(const std::string& path) {
    const std::filesystem::path file = std::filesystem::canonical(path);
    long flags = -1;
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (error || target != file) continue;
        ++found;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string name;
        std::string value;
        while (info >> name >> value)
            if (name == "flags:") flags = std::stol(value, nullptr, 8);
    }
    return found == 1 ? flags : -1;
}

}  // namespace

// A drive is opened as Windows opens a raw disk: without the page cache (O_DIRECT) and
// never for synchronous I/O (durability comes from the flushes the file system asks for);
// with LEDRA_CACHED_DRIVES=1 through the page cache. A drive opened for reading only
// cannot write.
TEST(PhysicalDrives, DrivesAreOpenedWithoutThePageCache) {
    support::MachineRoot machine;
    std::string image = machine.File("disk.img");
    support::MakeImage(image, 4ull << 20);
    ASSERT_EQ(WriteDiskList({{0, 512, image}}), ERROR_SUCCESS);
    for (bool cached : {false, true}) {
        if (cached) ::setenv("LEDRA_CACHED_DRIVES", "1", 1);
        for (u32 access : {u32(DRIVE_ACCESS_READ), u32(DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE)}) {
            SCOPED_TRACE(std::to_string(access) + (cached ? " cached" : " direct"));
            DriveHandle drive = INVALID_DRIVE_HANDLE;
            ASSERT_EQ(OpenPhysicalDrive(0, access, &drive), ERROR_SUCCESS);
            long flags = DescriptorFlags(image);
            EXPECT_FALSE(DriveFellBackToCache(drive));
            ClosePhysicalDrive(drive);
            ASSERT_NE(flags, -1);
            EXPECT_EQ(flags & O_DIRECT, cached ? 0 : O_DIRECT) << std::oct << flags;
            EXPECT_EQ(flags & (O_DSYNC | O_SYNC), 0) << std::oct << flags;
            EXPECT_EQ(flags & O_ACCMODE, (access & DRIVE_ACCESS_WRITE) != 0 ? O_RDWR : O_RDONLY);
        }
    }
    ::unsetenv("LEDRA_CACHED_DRIVES");
}

// Direct transfers need whole units (of the medium's alignment) in buffer, offset and
// length; requests of whole sectors that are not whole units go through a bounce buffer,
// and a write that covers a unit in part keeps the unit's other bytes. Each case: a drive
// with its sector size, the least unit the test asks for (4096 and 16384 make sectors of
// 512 and 4096 smaller than the unit on any file system), a table of transfers at odd
// buffer addresses and sector offsets, each checked against a model of the drive.
TEST(PhysicalDrives, DirectTransfersBounceWhatIsNotWholeUnits) {
    struct Case {
        u32 sectorSize;
        u32 unit;
    };
    for (Case c : {Case{512, 0}, Case{512, 4096}, Case{4096, 0}, Case{4096, 16384}}) {
        SCOPED_TRACE(std::to_string(c.sectorSize) + " unit " + std::to_string(c.unit));
        support::MachineRoot machine;
        std::string image = machine.File("disk.img");
        const u64 size = 2ull << 20;
        support::MakeImage(image, size);
        std::string model = Pattern(size, c.sectorSize + c.unit);
        support::PatchFile(image, 0, model.data(), model.size());
        ASSERT_EQ(WriteDiskList({{0, c.sectorSize, image}}), ERROR_SUCCESS);
        SetDriveDirectUnit(c.unit);
        DriveHandle drive = INVALID_DRIVE_HANDLE;
        ASSERT_EQ(OpenPhysicalDrive(0, DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE, &drive), ERROR_SUCCESS);
        SetDriveDirectUnit(0);
        EXPECT_FALSE(DriveFellBackToCache(drive));
        EXPECT_NE(DescriptorFlags(image) & O_DIRECT, 0);

        const u64 s = c.sectorSize;
        struct Transfer {
            u64 offset;    // in sectors
            u64 length;    // in sectors
            size_t shift;  // of the buffer from a page boundary
        };
        const std::vector<Transfer> transfers = {
            {0, 1, 0},          {1, 1, 1},         {3, 2, 8},          {7, 9, 512 + 3},
            {8, 8, 0},          {5, 600, 1},       {0, 1024 * 1024 / s, 4096 - 1},
            {size / s - 3, 3, 0}, {size / s - 1, 1, 17}, {31, 1, 0}};
        std::vector<char> space(size + 2 * 4096);
        char* page = space.data() + (4096 - reinterpret_cast<uintptr_t>(space.data()) % 4096);
        u32 round = 0;
        for (const Transfer& t : transfers) {
            const u64 offset = t.offset * s;
            const u64 length = std::min<u64>(t.length * s, size - offset);
            SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length) + " at " + std::to_string(t.shift));
            char* buffer = page + t.shift;
            u32 done = 0;
            ASSERT_EQ(ReadDrive(drive, offset, buffer, static_cast<u32>(length), &done), ERROR_SUCCESS);
            EXPECT_EQ(done, length);
            EXPECT_TRUE(std::string(buffer, length) == model.substr(offset, length));
            std::string fresh = Pattern(length, ++round);
            std::memcpy(buffer, fresh.data(), length);
            ASSERT_EQ(WriteDrive(drive, offset, buffer, static_cast<u32>(length), &done), ERROR_SUCCESS);
            model.replace(offset, length, fresh);
            // Read back through another buffer address: what the drive holds now.
            char* other = page + (t.shift + 1) % 4096;
            ASSERT_EQ(ReadDrive(drive, offset >= s ? offset - s : 0, other,
                                static_cast<u32>(std::min<u64>(length + 2 * s, size - (offset >= s ? offset - s : 0))),
                                &done),
                      ERROR_SUCCESS);
            EXPECT_TRUE(std::string(other, done) == model.substr(offset >= s ? offset - s : 0, done));
        }
        ASSERT_EQ(FlushDrive(drive), ERROR_SUCCESS);
        ClosePhysicalDrive(drive);
        std::string bytes = support::ReadFile(image);
        ASSERT_EQ(bytes.size(), size);
        EXPECT_TRUE(bytes == model);
    }
}

// Threads that write neighbouring sectors of the same units at once: a write that reads
// and writes back a whole unit never puts back a neighbour's sector as it was.
TEST(PhysicalDrives, PartialUnitWritesInThreadsLoseNoNeighbour) {
    support::MachineRoot machine;
    std::string image = machine.File("disk.img");
    support::MakeImage(image, 1 << 20);
    ASSERT_EQ(WriteDiskList({{0, 512, image}}), ERROR_SUCCESS);
    SetDriveDirectUnit(4096);
    constexpr u32 kThreads = 4;
    constexpr u32 kRounds = 60;
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            DriveHandle drive = INVALID_DRIVE_HANDLE;
            ASSERT_EQ(OpenPhysicalDrive(0, DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE, &drive), ERROR_SUCCESS);
            for (u32 round = 0; round < kRounds; ++round) {
                // Sector t of units 0 to 3, and a write of whole units now and then.
                std::string data = Pattern(512, t * kRounds + round);
                u32 done = 0;
                for (u32 unit = 0; unit < 4; ++unit)
                    EXPECT_EQ(WriteDrive(drive, unit * 4096ull + 512ull * t, data.data(), 512, &done),
                              ERROR_SUCCESS);
                std::string whole = Pattern(8192, t);
                EXPECT_EQ(WriteDrive(drive, 65536 + 8192ull * t, whole.data(), 8192, &done), ERROR_SUCCESS);
            }
            ClosePhysicalDrive(drive);
        });
    }
    for (std::thread& thread : threads) thread.join();
    SetDriveDirectUnit(0);
    std::string bytes = support::ReadFile(image);
    for (u32 unit = 0; unit < 4; ++unit)
        for (u32 t = 0; t < kThreads; ++t)
            EXPECT_EQ(bytes.substr(unit * 4096ull + 512ull * t, 512), Pattern(512, t * kRounds + kRounds - 1))
                << unit << " " << t;
    for (u32 t = 0; t < kThreads; ++t) EXPECT_EQ(bytes.substr(65536 + 8192ull * t, 8192), Pattern(8192, t));
}

// Where the units of direct transfers do not fit the image (its end is inside a unit, so a
// write of the last unit would make it grow), the drive goes through the page cache and
// says so; its writes land and the image keeps its size.
TEST(PhysicalDrives, ImagesThatDirectTransfersDoNotFitAreCached) {
    support::MachineRoot machine;
    std::string image = machine.File("disk.img");
    const u64 size = (1 << 20) + 512;
    support::MakeImage(image, size);
    ASSERT_EQ(WriteDiskList({{0, 512, image}}), ERROR_SUCCESS);
    SetDriveDirectUnit(4096);
    DriveHandle drive = INVALID_DRIVE_HANDLE;
    ASSERT_EQ(OpenPhysicalDrive(0, DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE, &drive), ERROR_SUCCESS);
    SetDriveDirectUnit(0);
    EXPECT_TRUE(DriveFellBackToCache(drive));
    EXPECT_EQ(DescriptorFlags(image) & O_DIRECT, 0);
    std::string data = Pattern(512, 5);
    u32 done = 0;
    ASSERT_EQ(WriteDrive(drive, size - 512, data.data(), 512, &done), ERROR_SUCCESS);
    ASSERT_EQ(FlushDrive(drive), ERROR_SUCCESS);
    ClosePhysicalDrive(drive);
    std::string bytes = support::ReadFile(image);
    ASSERT_EQ(bytes.size(), size);
    EXPECT_EQ(bytes.substr(size - 512), data);
}

namespace {

// The handles the flush tests use: two of drive 0, one of drive 1 (a symbolic link to the
// same image), one of drive 2 (another image) and a read-only one of drive 0.
struct FlushFixture {
    support::MachineRoot machine;
    std::string image = machine.File("disk.img");
    DriveHandle a = INVALID_DRIVE_HANDLE;
    DriveHandle b = INVALID_DRIVE_HANDLE;
    DriveHandle link = INVALID_DRIVE_HANDLE;
    DriveHandle other = INVALID_DRIVE_HANDLE;
    DriveHandle reader = INVALID_DRIVE_HANDLE;
    std::string sector = Pattern(512, 9);

    FlushFixture() {
        support::MakeImage(image, 1 << 20);
        support::MakeImage(machine.File("other.img"), 1 << 20);
        EXPECT_EQ(::symlink(image.c_str(), machine.File("link.img").c_str()), 0);
        EXPECT_EQ(WriteDiskList({{0, 512, image}, {1, 512, machine.File("link.img")},
                                 {2, 512, machine.File("other.img")}}),
                  ERROR_SUCCESS);
        Open();
    }
    ~FlushFixture() { Close(); }
    void Open() {
        EXPECT_EQ(OpenPhysicalDrive(0, DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE, &a), ERROR_SUCCESS);
        EXPECT_EQ(OpenPhysicalDrive(0, DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE, &b), ERROR_SUCCESS);
        EXPECT_EQ(OpenPhysicalDrive(1, DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE, &link), ERROR_SUCCESS);
        EXPECT_EQ(OpenPhysicalDrive(2, DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE, &other), ERROR_SUCCESS);
        EXPECT_EQ(OpenPhysicalDrive(0, DRIVE_ACCESS_READ, &reader), ERROR_SUCCESS);
    }
    void Close() {
        for (DriveHandle* drive : {&a, &b, &link, &other, &reader}) {
            ClosePhysicalDrive(*drive);
            *drive = INVALID_DRIVE_HANDLE;
        }
    }
    u32 Write(DriveHandle drive, u64 at = 4096) {
        u32 done = 0;
        return WriteDrive(drive, at, sector.data(), 512, &done);
    }
};

}  // namespace

// Each step, then a flush through one handle: the syncs of drive 0's file after it.
TEST(PhysicalDrives, FlushSyncsOnlyWhatAHandleOfTheFileWrote) {
    FlushFixture f;
    struct Step {
        const char* what;
        std::function<void(FlushFixture&)> run;
        DriveHandle FlushFixture::*flush;
        u64 syncs;
    };
    const Step steps[] = {
        {"fresh handles: what closed ones left is not known", [](FlushFixture&) {}, &FlushFixture::b, 1},
        {"nothing written since", [](FlushFixture&) {}, &FlushFixture::a, 1},
        {"a read",
         [](FlushFixture& f) {
             std::vector<char> buffer(512);
             u32 done = 0;
             ASSERT_EQ(ReadDrive(f.a, 0, buffer.data(), 512, &done), ERROR_SUCCESS);
         },
         &FlushFixture::b, 1},
        {"a write through the other handle", [](FlushFixture& f) { ASSERT_EQ(f.Write(f.a), ERROR_SUCCESS); },
         &FlushFixture::b, 2},
        {"flushed again through the writer", [](FlushFixture&) {}, &FlushFixture::a, 2},
        {"flushed through a read-only handle", [](FlushFixture&) {}, &FlushFixture::reader, 2},
        {"a write through the other path of the file", [](FlushFixture& f) { ASSERT_EQ(f.Write(f.link), ERROR_SUCCESS); },
         &FlushFixture::a, 3},
        {"a write to another file",
         [](FlushFixture& f) {
             ASSERT_EQ(f.Write(f.other), ERROR_SUCCESS);
             ASSERT_EQ(FlushDrive(f.other), ERROR_SUCCESS);
             EXPECT_EQ(DriveSyncCount(f.other), 1u);
         },
         &FlushFixture::a, 3},
        {"refused writes",
         [](FlushFixture& f) {
             EXPECT_EQ(f.Write(f.a, 1 << 20), ERROR_SECTOR_NOT_FOUND);
             EXPECT_EQ(f.Write(f.reader), ERROR_ACCESS_DENIED);
         },
         &FlushFixture::b, 3},
        {"a write that fails part-way",
         [](FlushFixture& f) {
             // Writes of this process end at 8 KiB: the first of two sectors lands, the
             // second fails.
             struct rlimit old;
             ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
             struct rlimit low = old;
             low.rlim_cur = 8192;
             auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
             ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
             std::string two = Pattern(1024, 3);
             u32 done = 0;
             u32 result = WriteDrive(f.a, 8192 - 512, two.data(), 1024, &done);
             ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
             std::signal(SIGXFSZ, oldHandler);
             EXPECT_EQ(result, ERROR_WRITE_FAULT);
             EXPECT_EQ(support::ReadFile(f.image).substr(8192 - 512, 1024), two.substr(0, 512) + std::string(512, '\0'));
         },
         &FlushFixture::b, 4},
        {"a write, then a sync that fails",
         [](FlushFixture& f) {
             ASSERT_EQ(f.Write(f.a), ERROR_SUCCESS);
             SetDriveSyncHook([](DriveHandle) { return u32(ERROR_WRITE_FAULT); });
             EXPECT_EQ(FlushDrive(f.b), ERROR_WRITE_FAULT);
             SetDriveSyncHook({});
         },
         &FlushFixture::b, 6},
        {"nothing since the flush that reached the medium", [](FlushFixture&) {}, &FlushFixture::a, 6},
        {"every handle closed and the file opened again",
         [](FlushFixture& f) {
             f.Close();
             f.Open();
             EXPECT_EQ(DriveSyncCount(f.a), 0u);
         },
         &FlushFixture::a, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.run(f);
        ASSERT_EQ(FlushDrive(f.*step.flush), ERROR_SUCCESS);
        EXPECT_EQ(DriveSyncCount(f.a), step.syncs);
        EXPECT_EQ(DriveSyncCount(f.link), step.syncs);
    }
    EXPECT_EQ(support::ReadFile(f.image).substr(4096, 512), f.sector);
}

// A write that ends while a sync runs is not covered by it: the next flush syncs again.
// A sync that ends after a later one does not undo what the later one covered.
TEST(PhysicalDrives, WritesDuringASyncAreNotSkipped) {
    FlushFixture f;
    ASSERT_EQ(f.Write(f.a), ERROR_SUCCESS);
    int calls = 0;
    SetDriveSyncHook([&](DriveHandle) {
        if (++calls == 1) {
            EXPECT_EQ(f.Write(f.a), ERROR_SUCCESS);
        }
        return u32(ERROR_SUCCESS);
    });
    ASSERT_EQ(FlushDrive(f.b), ERROR_SUCCESS);
    EXPECT_EQ(DriveSyncCount(f.a), 1u);
    ASSERT_EQ(FlushDrive(f.b), ERROR_SUCCESS);
    EXPECT_EQ(DriveSyncCount(f.a), 2u);
    ASSERT_EQ(FlushDrive(f.b), ERROR_SUCCESS);
    EXPECT_EQ(DriveSyncCount(f.a), 2u);

    // The first sync takes its count, a write lands and a second flush covers it while the
    // first still runs.
    calls = 0;
    SetDriveSyncHook([&](DriveHandle) {
        if (++calls == 1) {
            EXPECT_EQ(f.Write(f.a), ERROR_SUCCESS);
            EXPECT_EQ(FlushDrive(f.link), ERROR_SUCCESS);
        }
        return u32(ERROR_SUCCESS);
    });
    ASSERT_EQ(f.Write(f.a), ERROR_SUCCESS);
    ASSERT_EQ(FlushDrive(f.b), ERROR_SUCCESS);
    SetDriveSyncHook({});
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(DriveSyncCount(f.a), 4u);
    ASSERT_EQ(FlushDrive(f.a), ERROR_SUCCESS);
    EXPECT_EQ(DriveSyncCount(f.a), 4u);
}

// Threads that open, write, flush and close handles of one drive at once: every write is
// in the image, and once they are done the last write is covered.
TEST(PhysicalDrives, HandlesInThreadsShareOneFile) {
    FlushFixture f;
    constexpr u32 kThreads = 4;
    constexpr u32 kRounds = 40;
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (u32 round = 0; round < kRounds; ++round) {
                DriveHandle drive = INVALID_DRIVE_HANDLE;
                ASSERT_EQ(OpenPhysicalDrive(round % 2, DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE, &drive), ERROR_SUCCESS);
                std::string data = Pattern(512, t * kRounds + round);
                u32 done = 0;
                EXPECT_EQ(WriteDrive(drive, 512ull * t, data.data(), 512, &done), ERROR_SUCCESS);
                EXPECT_EQ(FlushDrive(drive), ERROR_SUCCESS);
                ClosePhysicalDrive(drive);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    u64 syncs = DriveSyncCount(f.a);
    EXPECT_GE(syncs, 1u);
    ASSERT_EQ(FlushDrive(f.b), ERROR_SUCCESS);
    EXPECT_EQ(DriveSyncCount(f.a), syncs);
    std::string bytes = support::ReadFile(f.image);
    for (u32 t = 0; t < kThreads; ++t)
        EXPECT_EQ(bytes.substr(512ull * t, 512), Pattern(512, t * kRounds + kRounds - 1)) << t;
}
