// Physical drives on Windows: the handles of one image file share what a flush may skip,
// whichever spelling of its path the disk list gives (the file system says which file a
// handle is, not the list's text); another file keeps its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "child.h"
#include "platform/physicaldrives.h"

using namespace platform;

namespace {

// A fresh machine folder named by LEDRA_MACHINE for the test's life, with two images.
class Machine {
public:
    Machine() {
        m_Path = std::filesystem::temp_directory_path() /
                 ("ledra-drives-" + std::to_string(win32test::ProcessId()) + "-" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(m_Path);
        win32test::SetEnvironment("LEDRA_MACHINE", m_Path.string().c_str());
        for (const char* name : {"disk.img", "other.img"}) {
            std::ofstream image(m_Path / name, std::ios::binary);
            image << std::string(1 << 16, '\0');
        }
    }
    ~Machine() {
        win32test::SetEnvironment("LEDRA_MACHINE", nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(m_Path, ignored);
    }
    std::string File(const char* name) const { return (m_Path / name).string(); }

private:
    std::filesystem::path m_Path;
};

std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return text;
}

}  // namespace

TEST(Win32PhysicalDrives, HandlesOfOneFileShareWhatAFlushMaySkip) {
    Machine machine;
    ASSERT_EQ(WriteDiskList({{0, 512, machine.File("disk.img")}, {1, 512, Upper(machine.File("disk.img"))},
                             {2, 512, machine.File("other.img")}}),
              ERROR_SUCCESS);
    DriveHandle a = INVALID_DRIVE_HANDLE;
    DriveHandle b = INVALID_DRIVE_HANDLE;
    DriveHandle other = INVALID_DRIVE_HANDLE;
    ASSERT_EQ(OpenPhysicalDrive(0, DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE, &a), ERROR_SUCCESS);
    ASSERT_EQ(OpenPhysicalDrive(1, DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE, &b), ERROR_SUCCESS);
    ASSERT_EQ(OpenPhysicalDrive(2, DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE, &other), ERROR_SUCCESS);
    std::string sector(512, 'x');
    u32 done = 0;
    // What closed handles left is not known: the first flush goes to the system.
    ASSERT_EQ(FlushDrive(b), ERROR_SUCCESS);
    ASSERT_EQ(FlushDrive(a), ERROR_SUCCESS);
    EXPECT_EQ(DriveSyncCount(a), 1u);
    ASSERT_EQ(WriteDrive(a, 512, sector.data(), 512, &done), ERROR_SUCCESS);
    ASSERT_EQ(FlushDrive(other), ERROR_SUCCESS);
    ASSERT_EQ(FlushDrive(b), ERROR_SUCCESS);
    EXPECT_EQ(DriveSyncCount(a), 2u);
    ASSERT_EQ(FlushDrive(a), ERROR_SUCCESS);
    EXPECT_EQ(DriveSyncCount(b), 2u);
    ASSERT_EQ(WriteDrive(b, 1024, sector.data(), 512, &done), ERROR_SUCCESS);
    ASSERT_EQ(FlushDrive(a), ERROR_SUCCESS);
    ASSERT_EQ(FlushDrive(other), ERROR_SUCCESS);
    EXPECT_EQ(DriveSyncCount(a), 3u);
    EXPECT_EQ(DriveSyncCount(other), 1u);
    for (DriveHandle drive : {a, b, other}) ClosePhysicalDrive(drive);
}
