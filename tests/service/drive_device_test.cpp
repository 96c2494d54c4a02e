// The physical drive's block device over image drives of the machine: byte-granular reads
// and writes that touch only their bytes, with 512- and 4096-byte sectors; bounds, flags,
// the drive record, failures of the drive, references and concurrent partial writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fdisk2/codes.h"
#include "fdisk2/records.h"
#include "drive_device.h"
#include "platform/physicaldrives.h"
#include "support/support.h"

namespace {

using namespace platform;
using drivetest::CCapture;
using drivetest::Held;
using drivetest::OpenDevice;

// How many descriptors of this process are open on path.
int OpenDescriptors(const std::string& path) {
    // Each entry of /proc/self/fd is a symbolic link to what the descriptor has open. The
    // error_code overload is needed because a link may not be readable by the time it is followed,
    // and the throwing form would end the test. Targets are compared as text, so path must be
    // spelled exactly as the kernel reports it: a relative path or one through a link would count
    // as 0.
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target == path) ++count;
    }
    return count;
}

// A drive image filled with a pattern, as drive 0 of a fresh machine.
class DriveImage {
public:
    // The product is formed in 64 bits because sectors is a u64. The image must exist before the
    // disk list names it and before a test calls OpenDevice(0). EXPECT_EQ is used because gtest's
    // fatal assertions return from the function, which a constructor does not allow.
    DriveImage(u32 sectorSize, u64 sectors) : m_Path(m_Machine.File("disk0.img")) {
        original = support::Pattern(static_cast<size_t>(sectorSize * sectors), sectorSize);
        support::WriteFile(m_Path, original);
        EXPECT_EQ(WriteDiskList({DiskListEntry{0, sectorSize, m_Path}}), ERROR_SUCCESS);
    }
    const std::string& path() const { return m_Path; }
    // Reads the whole file anew through its path and not through the device, so a comparison with
    // it also catches bytes changed outside the range that was written.
    std::string contents() const { return support::ReadFile(m_Path); }
    std::string original;

private:
    // Must stay declared before m_Path: members are constructed in declaration order, and m_Path
    // is initialised by a call on m_Machine.
    support::MachineRoot m_Machine;
    std::string m_Path;
};

// The parameter is the logical sector size in bytes. It goes both into the disk list and into the
// offsets the tests compute, so one table of cases means different alignments at 512 and at 4096.
class DriveDevice : public ::testing::TestWithParam<u32> {};

TEST_P(DriveDevice, ReadsAndWritesTouchOnlyTheirBytes) {
    const u32 s = GetParam();
    DriveImage image(s, 8);
    Held device{OpenDevice(0)};
    // This has to be a fatal assertion: Held's operator-> hands out the raw pointer, so the next
    // line would dereference null after a failed open.
    ASSERT_NE(device.device, nullptr);
    EXPECT_EQ(device->GetSectorSize(), s);
    EXPECT_EQ(device->GetSize(), 8ull * s);
    EXPECT_FALSE(device->IsReadOnly());

    // What a case exercises depends on s. {510, 10} ends at 520 and so crosses from sector 0 into
    // sector 1 at 512, but stays inside sector 0 at 4096. {2 * s, 1024} is two whole sectors at
    // 512 and a quarter of one at 4096. The last case ends at 5s + 1 + 3s - 1 = 8s, exactly the
    // size of the drive.
    struct Case {
        u64 offset;
        u32 length;
    } cases[] = {
        {0, s},                // whole sector
        {s, 3 * s},            // whole sectors
        {2 * s, 1024},         // sector-aligned start, partial sector
        {510, 10},             // across a boundary of 512-byte sectors
        {s - 2, 10},           // across a sector boundary
        {3 * s + 7, 1},        // one byte inside a sector
        {s + 100, 2 * s},      // partial sectors at both ends
        {8ull * s - 1, 1},     // the last byte of the drive
        {5ull * s + 1, 3 * s - 1},  // up to the end of the drive
    };
    // A model of the drive in memory. It is changed along with each write and never reset, so
    // later cases also check that the bytes of earlier, overlapping cases are still there.
    std::string expected = image.original;
    u32 seed = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        std::string read(c.length, '\0');
        // The read comes before this case's write, so it is checked against what the earlier cases
        // left and not only against this case's own data.
        ASSERT_EQ(device->Read(&c.offset, read.data(), c.length, 0), TARN_OK);
        EXPECT_EQ(read, expected.substr(c.offset, c.length));

        std::string data = support::Pattern(c.length, ++seed);
        ASSERT_EQ(device->Write(&c.offset, data.data(), c.length, 0), TARN_OK);
        expected.replace(c.offset, c.length, data);
        // The whole image is compared after each write, so a neighbouring byte damaged by
        // rewriting a partly covered sector shows up at the case that caused it. The read that
        // follows checks the same write through the device.
        ASSERT_EQ(image.contents(), expected);
        ASSERT_EQ(device->Read(&c.offset, read.data(), c.length, 0), TARN_OK);
        EXPECT_EQ(read, data);
    }
    EXPECT_EQ(device->Flush(0), TARN_OK);
}

TEST_P(DriveDevice, ZeroingWritesNeedNoBuffer) {
    const u32 s = GetParam();
    DriveImage image(s, 4);
    Held device{OpenDevice(0)};
    ASSERT_NE(device.device, nullptr);
    std::string expected = image.original;
    for (u32 flag : {TARN_RW_WRITE_ZEROS, TARN_RW_VERIFY}) {
        // One range is aligned and the other is not. WRITE_ZEROS clears exactly sector 2. VERIFY
        // starts at s - 5, for example 507 to 1018 with 512-byte sectors, so it covers two sectors
        // in part and the bytes around it must survive. On a write VERIFY stores zeros, while on a
        // read it moves no data.
        u64 at = flag == TARN_RW_VERIFY ? s - 5 : 2ull * s;
        ASSERT_EQ(device->Write(&at, nullptr, s, flag), TARN_OK) << flag;
        expected.replace(at, s, std::string(s, '\0'));
        ASSERT_EQ(image.contents(), expected) << flag;
    }
    // Without a zeroing flag a missing buffer is refused and nothing changes.
    u64 at = 0;
    EXPECT_EQ(device->Write(&at, nullptr, 16, 0), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(image.contents(), expected);
}

// A flush goes to the drive only when something was written since the last one that
// returned (the first always goes): a second fsync, or one after reads only, has nothing
// of ours for the medium. A write of any kind, a partial or zeroing one too, marks it.
TEST_P(DriveDevice, AFlushGoesToTheDriveOnlyAfterAWrite) {
    const u32 s = GetParam();
    DriveImage image(s, 4);
    Held device{OpenDevice(0)};
    ASSERT_NE(device.device, nullptr);
    // Nothing has been written yet, but the first flush still reaches the drive, so the counter
    // starts at 1 and not at 0.
    ASSERT_EQ(device->Flush(0), TARN_OK);
    EXPECT_EQ(device->driveFlushes(), 1u);
    ASSERT_EQ(device->Flush(0), TARN_OK);
    std::string buffer(s, 'x');
    u64 at = 0;
    // The read between two flushes shows that reading does not mark the device as changed: three
    // flushes so far, and still one at the drive.
    ASSERT_EQ(device->Read(&at, buffer.data(), s, 0), TARN_OK);
    ASSERT_EQ(device->Flush(0), TARN_OK);
    EXPECT_EQ(device->driveFlushes(), 1u);
    struct Write {
        u64 at;
        u32 length;
        // A whole sector, then 7 bytes inside sector 1, then a zeroing write of sector 2. Each
        // takes a different form of write, and each has to mark the device.
        u32 flags;
    } writes[] = {{0, s, 0}, {s + 3, 7, 0}, {2ull * s, s, TARN_RW_WRITE_ZEROS}};
    u64 expected = 1;
    for (const Write& w : writes) {
        ASSERT_EQ(device->Write(&w.at, buffer.data(), w.length, w.flags), TARN_OK);
        ASSERT_EQ(device->Flush(0), TARN_OK);
        // The second flush after the same write must not be counted, so the total rises by one for
        // each write although Flush is called twice: 2, 3, 4.
        ASSERT_EQ(device->Flush(0), TARN_OK);
        EXPECT_EQ(device->driveFlushes(), ++expected) << w.at;
    }
}

// Each TEST_P above runs once with 512 and once with 4096. The tests below choose their own sector
// size.
INSTANTIATE_TEST_SUITE_P(SectorSizes, DriveDevice, ::testing::Values(512u, 4096u));

TEST(DriveDeviceBounds, RangesAtAndBeyondTheEndAreRefused) {
    DriveImage image(512, 4);
    Held device{OpenDevice(0)};
    ASSERT_NE(device.device, nullptr);
    const u64 size = device->GetSize();
    char buffer[1024] = {};
    // The drive has 4 * 512 = 2048 bytes. An empty transfer exactly at the end is accepted for a
    // read but refused for a write, and one byte further both are refused. In the wrapping case
    // the sum of offset and length overflows to 9, so a check that only compares that sum with the
    // size would let it through.
    struct Case {
        u64 offset;
        u32 length;
        u32 read;
        u32 write;
    } cases[] = {
        {size, 0, TARN_OK, TARN_ERR_BAD_PARAMS},
        {size - 1, 0, TARN_OK, TARN_OK},
        {size, 1, TARN_ERR_BAD_PARAMS, TARN_ERR_BAD_PARAMS},
        {size - 1, 2, TARN_ERR_BAD_PARAMS, TARN_ERR_BAD_PARAMS},
        {size + 1, 0, TARN_ERR_BAD_PARAMS, TARN_ERR_BAD_PARAMS},
        {ULLONG_MAX - 10, 20, TARN_ERR_BAD_PARAMS, TARN_ERR_BAD_PARAMS},  // would wrap
        {1, 1024, TARN_OK, TARN_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        EXPECT_EQ(device->Read(&c.offset, buffer, c.length, 0), c.read);
        EXPECT_EQ(device->Write(&c.offset, buffer, c.length, 0), c.write);
    }
    // The offset is passed by pointer, and a null one is reported as a bad parameter for both
    // directions.
    EXPECT_EQ(device->Read(nullptr, buffer, 1, 0), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(device->Write(nullptr, buffer, 1, 0), TARN_ERR_BAD_PARAMS);
}

TEST(DriveDeviceBounds, AlignedLengthsAreComputedIn64Bits) {
    // start is the offset rounded down to a sector, and aligned is the distance from there to the
    // end rounded up. For 510 and 10 the end 520 rounds up to 1024. For 4095 and 0xFFFFFFFF the
    // end is 0x100000FFE, which rounds up to 0x100001000; 32-bit arithmetic would leave 0x1000.
    struct Case {
        u64 offset;
        u32 length;
        u32 sectorSize;
        u64 start;
        u64 aligned;
    } cases[] = {
        {510, 10, 512, 0, 1024},
        {4096, 1024, 4096, 4096, 4096},
        {4095, 0xFFFFFFFF, 4096, 0, 0x100001000ULL},
        {1, 0xFFFFFFFF, 512, 0, 0x100000000ULL},
        {0x200000000ULL + 3, 0xFFFFFE00, 512, 0x200000000ULL, 0x100000000ULL},
    };
    for (const Case& c : cases) {
        u64 start = 0;
        u64 aligned = 0;
        // alignedRange is static and works on numbers alone, so lengths near 4 GiB can be tested
        // without a drive or a buffer of that size.
        CFDISKRwBlock::alignedRange(c.offset, c.length, c.sectorSize, &start, &aligned);
        EXPECT_EQ(start, c.start) << c.offset;
        EXPECT_EQ(aligned, c.aligned) << c.offset;
    }
}

TEST(DriveDeviceFlags, RangeTestsAndVerifiesMoveNoData) {
    DriveImage image(512, 4);
    Held device{OpenDevice(0)};
    ASSERT_NE(device.device, nullptr);
    std::string buffer(100, 'x');
    u64 at = 300;
    EXPECT_EQ(device->Read(&at, buffer.data(), 100, TARN_RW_TEST_RANGE), TARN_OK);
    // VERIFY on a read accepts a null buffer because nothing is copied.
    EXPECT_EQ(device->Read(&at, nullptr, 100, TARN_RW_VERIFY), TARN_OK);
    EXPECT_EQ(buffer, std::string(100, 'x'));
    // 2000 + 100 passes the end at 2048, so a range test answers with the same error a real read
    // would give.
    at = 2000;
    EXPECT_EQ(device->Read(&at, buffer.data(), 100, TARN_RW_TEST_RANGE), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(image.contents(), image.original);
}

TEST(DriveDeviceFlags, AReadOnlyDeviceRefusesWrites) {
    DriveImage image(512, 4);
    // The drive itself is still opened for reading and writing; the refusal comes from the
    // readOnly flag given to the device. It has to cover zeroing writes as well, which bring no
    // buffer but would change the drive.
    Held device{OpenDevice(0, true)};
    ASSERT_NE(device.device, nullptr);
    EXPECT_TRUE(device->IsReadOnly());
    u64 at = 10;
    char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(device->Write(&at, data, 4, 0), TARN_ERR_READ_ONLY);
    EXPECT_EQ(device->Write(&at, nullptr, 4, TARN_RW_WRITE_ZEROS), TARN_ERR_READ_ONLY);
    EXPECT_EQ(device->Read(&at, data, 4, 0), TARN_OK);
    EXPECT_EQ(image.contents(), image.original);
}

TEST(DriveDeviceRecord, DriveInfoFromSizeAndSectors) {
    support::MachineRoot machine;
    std::string path = machine.File("big.img");
    // 1000000000 / 512 is exactly 1953125 sectors. With 256 tracks of 63 sectors a cylinder holds
    // 16128 sectors, and 1953125 / 16128 = 121.1 is cut to 121.
    support::MakeImage(path, 1000000000ULL);
    ASSERT_EQ(WriteDiskList({DiskListEntry{3, 512, path}}), ERROR_SUCCESS);
    Held device{OpenDevice(3)};
    ASSERT_NE(device.device, nullptr);

    // The buffer is larger than the record and filled with 0xEE, so both a write by a refused call
    // and a write past byte 159 can be seen.
    std::vector<u8> output(200, 0xEE);
    u32 returned = 77;
    // 159 bytes is one too few. The refused calls must leave the buffer alone, which the check of
    // output[0] below confirms.
    EXPECT_EQ(device->IoControl(FDISK_IOCTL_DISK_GET_DRIVE_INFO, nullptr, 0, output.data(), 159,
                                &returned),
              TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(device->IoControl(FDISK_IOCTL_DISK_GET_DRIVE_INFO, nullptr, 0, nullptr, 160, &returned),
              TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(device->IoControl(FDISK_IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, output.data(), 200,
                                &returned),
              TARN_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(output[0], 0xEE);
    ASSERT_EQ(device->IoControl(FDISK_IOCTL_DISK_GET_DRIVE_INFO, nullptr, 0, output.data(), 160,
                                &returned),
              TARN_OK);
    // The byte count is left alone even on success, so callers cannot learn the record's length
    // from it.
    EXPECT_EQ(returned, 77u);  // not written
    fdisk::FDISK_DRIVE_INFO info;
    // Copied out because a byte vector promises no alignment for the record's wider fields.
    std::memcpy(&info, output.data(), sizeof info);
    EXPECT_EQ(info.TotalSectors, 1953125u);
    EXPECT_EQ(info.Cylinders, 121u);
    EXPECT_EQ(info.MediaType, 0u);
    EXPECT_EQ(info.TracksPerCylinder, 256u);
    EXPECT_EQ(info.SectorsPerTrack, 63u);
    EXPECT_EQ(info.BytesPerSector, 512u);
    // The number comes from the disk list's entry, 3 here, and not from its position in the list.
    EXPECT_EQ(info.DiskNumber, 3u);
    EXPECT_EQ(info.Model[0], 0);
    EXPECT_EQ(info.FirmwareRev[0], 0);
    EXPECT_EQ(info.SerialNumber[0], 0);
    EXPECT_EQ(output[160], 0xEE);  // nothing beyond the record
}

TEST(DriveDeviceFailures, AShrunkenDriveFailsReadsAndPartialWrites) {
    CCapture capture;
    // The mask and the output belong to the shared logger instance, so they are set before the
    // drive is opened and put back before capture goes out of scope; otherwise the logger would
    // keep a pointer to a destroyed object.
    CLogger::instance()->setMasks(0, LOG_B_ERROR);
    CLogger::instance()->setOutput(&capture);
    {
        DriveImage image(512, 8);
        Held device{OpenDevice(0)};
        ASSERT_NE(device.device, nullptr);
        // The device keeps the size it was opened with, 4096, so 3000 to 3600 still passes the
        // bounds check. The sectors it needs, 2560 to 4096, now lie past the end of the file, and
        // the failure has to come from the drive.
        ASSERT_EQ(::truncate(image.path().c_str(), 2048), 0);
        char buffer[600] = {};
        u64 at = 3000;
        EXPECT_EQ(device->Read(&at, buffer, 600, 0), TARN_ERR_READ_FAILED);
        EXPECT_EQ(device->Write(&at, buffer, 600, 0), TARN_ERR_WRITE_FAILED);
        // Bytes 100 to 700 lie in the part that is left, so a failed transfer does not disable the
        // device for later ones.
        at = 100;
        EXPECT_EQ(device->Read(&at, buffer, 600, 0), TARN_OK);
    }
    CLogger::instance()->setOutput(nullptr);
    CLogger::instance()->setMasks(0, 0);
    // The location is part of the expected text and is compared literally. The failed read and the
    // failed write log the same code, 0x1e.
    EXPECT_NE(capture.text.find("#####ERROR( src\\mounter\\tarn_classes\\CFDISKRwBlock line 315 ): "
                                "ReadFile error 0x1e\n"),
              std::string::npos)
        << capture.text;
    EXPECT_NE(capture.text.find("#####ERROR( src\\mounter\\tarn_classes\\CFDISKRwBlock line 385 ): "
                                "WriteFile error 0x1e\n"),
              std::string::npos)
        << capture.text;
}

TEST(DriveDeviceReferences, TheLastReleaseClosesTheDrive) {
    DriveImage image(512, 4);
    // A plain pointer is used instead of Held, since the test gives back each reference itself and
    // a Held would release once more.
    CFDISKRwBlock* device = OpenDevice(0);
    ASSERT_NE(device, nullptr);
    // The count after opening is kept as the baseline instead of assuming a single descriptor. It
    // must stay the same until the last reference goes.
    int open = OpenDescriptors(image.path());
    EXPECT_GT(open, 0);
    EXPECT_EQ(device->addRef(), 2u);
    EXPECT_EQ(device->addRef(), 3u);
    device->Release();
    device->Release();
    EXPECT_EQ(OpenDescriptors(image.path()), open);
    u64 at = 0;
    char byte = 0;
    // Two of the three references are gone, and the device must still work. After the next Release
    // the pointer is dead, so only the process's descriptors are looked at.
    EXPECT_EQ(device->Read(&at, &byte, 1, 0), TARN_OK);
    device->Release();
    EXPECT_EQ(OpenDescriptors(image.path()), 0);
}

TEST(DriveDeviceConcurrency, PartialWritesIntoSharedSectorsAllLand) {
    DriveImage image(4096, 2);
    Held device{OpenDevice(0)};
    ASSERT_NE(device.device, nullptr);
    // Each thread owns every fourth byte of both sectors; every write is a read, a change
    // and a write of a whole sector, so without the device's lock updates would be lost.
    constexpr u32 kThreads = 4;
    constexpr u32 kWrites = 48;
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (u32 k = 0; k < kWrites; ++k) {
                // 171 is odd and so shares no factor with 2048, which gives the 48 values of k 48
                // different groups of four bytes: k = 1 gives 684, k = 12 gives 2052 % 2048 = 4.
                // Adding t picks the thread's own byte in the group, so no two writes share a
                // byte, and the largest possible offset is 8191, the last byte of sector 1.
                u64 at = (k * 171 % 2048) * kThreads + t;
                char value = static_cast<char>('a' + t);
                EXPECT_EQ(device->Write(&at, &value, 1, 0), TARN_OK);
            }
        });
    }
    // The joins must come before the image is read, or writes could still be under way. As no byte
    // is written twice, the expected image does not depend on how the threads interleaved.
    for (auto& thread : threads) thread.join();
    std::string expected = image.original;
    for (u32 t = 0; t < kThreads; ++t)
        for (u32 k = 0; k < kWrites; ++k) expected[(k * 171 % 2048) * kThreads + t] = 'a' + t;
    EXPECT_EQ(image.contents(), expected);
}

}  // namespace

// Reads run beside each other and beside nothing else: a read that starts after a write
// returned shows that write's bytes, and no read shows half of a write, also where the
// write reads and rewrites sectors it covers only in part.
TEST(DriveDeviceConcurrency, ReadsBesideWritesSeeEachCompletedWriteWhole) {
    DriveImage image(512, 256);
    Held device{OpenDevice(0)};
    ASSERT_NE(device.device, nullptr);
    constexpr u32 kLength = 20000;
    const u64 kAt = 1000;  // no sector line at either end
    // Must stay at or below 255: each write's number is stored as the fill byte, and the readers
    // compare those bytes by size to tell old data from new.
    constexpr u32 kWrites = 200;
    std::vector<u8> data(kLength);
    // Write k fills the range with k.
    auto write = [&](u32 k) {
        // The lambda fills one shared buffer, which works because only the main thread calls it.
        std::memset(data.data(), static_cast<int>(k), kLength);
        u64 at = kAt;
        return device->Write(&at, data.data(), kLength, 0);
    };
    // The range must hold a uniform value before any reader starts; the image's original pattern
    // would be counted as torn.
    ASSERT_EQ(write(1), TARN_OK);
    std::atomic<u32> completed{1};
    std::atomic<bool> stop{false};
    std::atomic<u32> torn{0}, stale{0}, reads{0};
    std::vector<std::thread> readers;
    for (u32 t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            std::vector<u8> seen(kLength);
            while (!stop) {
                // Taken before the read begins. The read may show this write or a later one, but
                // not an earlier one, so the stale check below is a lower bound and not an
                // equality.
                const u32 before = completed.load();
                u64 at = kAt;
                if (device->Read(&at, seen.data(), kLength, 0) != TARN_OK) {
                    // A failed read is counted as torn too, so an error inside a reader thread
                    // still fails the test at the end.
                    ++torn;
                    continue;
                }
                ++reads;
                for (u32 i = 1; i < kLength; ++i) {
                    if (seen[i] != seen[0]) {
                        ++torn;
                        break;
                    }
                }
                if (seen[0] < static_cast<u8>(before)) ++stale;
            }
        });
    }
    for (u32 k = 2; k <= kWrites; ++k) {
        ASSERT_EQ(write(k), TARN_OK);
        // Published only after the write has returned. Set any earlier, a reader could expect a
        // value that the drive may not hold yet.
        completed = k;
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    // Without at least one finished read, the two zero counts below would prove nothing.
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(stale.load(), 0u);
    EXPECT_EQ(torn.load(), 0u);
    std::string expected = image.original;
    std::memset(expected.data() + kAt, static_cast<int>(kWrites), kLength);
    EXPECT_EQ(image.contents(), expected);
}
