// The machine's drive-letter table: letters in use are folders, C always; DOS-device
// targets; paths below a letter resolved without symlinks or "..".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/driveletters.h"
#include "platform/machine.h"
#include "support/support.h"

using namespace platform;

TEST(DriveLetters, LettersInUseAreTheFoldersOfTheTable) {
    support::MachineRoot machine;
    // C counts even before the machine is prepared.
    EXPECT_EQ(GetLogicalDrives(), 1u << 2);
    ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
    EXPECT_EQ(GetLogicalDrives(), 1u << 2);
    EXPECT_EQ(GetDriveType(u'C'), DRIVE_FIXED);
    EXPECT_EQ(GetDriveType(u'c'), DRIVE_FIXED);
    EXPECT_EQ(GetDriveType(u'E'), DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(GetDriveType(u'1'), DRIVE_UNKNOWN);
    EXPECT_EQ(OpenVolume(u'E'), ERROR_FILE_NOT_FOUND);
    std::u16string target;
    EXPECT_EQ(QueryDosDevice(u'E', &target), ERROR_FILE_NOT_FOUND);

    ASSERT_EQ(DefineDosDevice(u'e', u"\\Device\\Volume{1234}"), ERROR_SUCCESS);
    EXPECT_EQ(DefineDosDevice(u'E', u"\\Device\\Other"), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(DefineDosDevice(u'#', u"x"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 4));
    EXPECT_EQ(GetDriveType(u'E'), DRIVE_FIXED);
    EXPECT_EQ(OpenVolume(u'e'), ERROR_SUCCESS);
    ASSERT_EQ(QueryDosDevice(u'E', &target), ERROR_SUCCESS);
    EXPECT_EQ(target, u"\\Device\\Volume{1234}");
    struct stat st;
    ASSERT_EQ(::stat(machine.File("drives/E").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    std::string folder;
    ASSERT_EQ(DriveFolder(u'e', &folder), ERROR_SUCCESS);
    EXPECT_EQ(folder, machine.File("drives/E"));

    // A folder made by hand is a letter in use too, with a target of its own.
    ASSERT_EQ(::mkdir(machine.File("drives/F").c_str(), 0755), 0);
    EXPECT_EQ(GetDriveType(u'F'), DRIVE_FIXED);
    ASSERT_EQ(QueryDosDevice(u'F', &target), ERROR_SUCCESS);
    EXPECT_FALSE(target.empty());
    // A symlink in the table is not a letter.
    ASSERT_EQ(::symlink("/tmp", machine.File("drives/G").c_str()), 0);
    EXPECT_EQ(GetDriveType(u'G'), DRIVE_NO_ROOT_DIR);

    // A defined letter with no volume mounted on it takes nothing (root may make it so).
    if (::geteuid() == 0) {
        EXPECT_NE(::mkdir(machine.File("drives/E/folder").c_str(), 0755), 0);
        EXPECT_LT(::open(machine.File("drives/E/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), 0);
    }

    // Giving letters back: C never, a busy folder not while it holds something.
    EXPECT_EQ(RemoveDosDevice(u'C'), ERROR_ACCESS_DENIED);
    support::WriteFile(machine.File("drives/F/file"), "x");
    EXPECT_EQ(RemoveDosDevice(u'F'), ERROR_DIR_NOT_EMPTY);
    ASSERT_EQ(::unlink(machine.File("drives/F/file").c_str()), 0);
    EXPECT_EQ(RemoveDosDevice(u'F'), ERROR_SUCCESS);
    EXPECT_EQ(RemoveDosDevice(u'E'), ERROR_SUCCESS);
    EXPECT_EQ(RemoveDosDevice(u'E'), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetDriveType(u'E'), DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(::access(machine.File("drives/E.target").c_str(), F_OK), -1);
}

// A volume device's letter left behind by a process that ended without giving it back: with
// nothing mounted on its folder it has no root (its volume went with that process), and it
// is given back as any other. One defined by this process waits for its mount.
TEST(DriveLetters, AVolumeLetterOfAnEndedProcessHasNoRootWithoutItsMount) {
    support::MachineRoot machine;
    ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
    ASSERT_EQ(::mkdir(machine.File("drives/G").c_str(), 0755), 0);
    support::WriteFile(machine.File("drives/G.target"), "\\Device\\Volume{0e0d7a2c-5b1f-4c55-9a47-0c8d2b1e6f30}");
    ASSERT_EQ(::mkdir(machine.File("drives/H").c_str(), 0755), 0);
    support::WriteFile(machine.File("drives/H.target"), "\\Device\\Harddisk0\\Partition1");
    ASSERT_EQ(DefineDosDevice(u'I', u"\\Device\\Volume{1d2c3b4a-0000-4000-8000-000000000001}"), ERROR_SUCCESS);
    std::string folder;
    EXPECT_EQ(GetDriveType(u'G'), DRIVE_FIXED);
    EXPECT_EQ(ResolveDrivePath(u"G:\\", &folder), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(ResolveDrivePath(u"H:\\", &folder), ERROR_SUCCESS);
    EXPECT_EQ(ResolveDrivePath(u"I:\\", &folder), ERROR_SUCCESS);
    EXPECT_EQ(RemoveDosDevice(u'G'), ERROR_SUCCESS);
    EXPECT_EQ(GetDriveType(u'G'), DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(RemoveDosDevice(u'I'), ERROR_SUCCESS);
}

TEST(DriveLetters, PathsBelowALetterResolveWithoutSymlinks) {
    support::MachineRoot machine;
    ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
    ASSERT_EQ(::mkdir(machine.File("drives/C/mnt").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(machine.File("drives/C/mnt/ext4").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(machine.File("drives/C/mnt").c_str(), machine.File("drives/C/link").c_str()), 0);
    support::WriteFile(machine.File("drives/C/file"), "x");
    std::string folder;
    struct Case {
        std::u16string_view path;
        u32 result;
        std::string folder;
    };
    for (const Case& c : {
             Case{u"C:\\", ERROR_SUCCESS, "drives/C"},
             Case{u"c:\\mnt\\ext4", ERROR_SUCCESS, "drives/C/mnt/ext4"},
             Case{u"C:\\mnt\\ext4\\", ERROR_SUCCESS, "drives/C/mnt/ext4"},
             Case{u"C:\\mnt\\missing", ERROR_PATH_NOT_FOUND, ""},
             Case{u"E:\\", ERROR_PATH_NOT_FOUND, ""},
             Case{u"C:\\link", ERROR_ACCESS_DENIED, ""},
             Case{u"C:\\link\\ext4", ERROR_ACCESS_DENIED, ""},
             Case{u"C:\\file", ERROR_ACCESS_DENIED, ""},
             Case{u"C:\\mnt\\..\\mnt", ERROR_BAD_PATHNAME, ""},
             Case{u"C:\\.\\mnt", ERROR_BAD_PATHNAME, ""},
             Case{u"C:\\mnt\\\\ext4", ERROR_BAD_PATHNAME, ""},
             Case{u"C:\\mnt/ext4", ERROR_BAD_PATHNAME, ""},
             Case{u"C:", ERROR_BAD_PATHNAME, ""},
             Case{u"C:mnt", ERROR_BAD_PATHNAME, ""},
             Case{u"1:\\", ERROR_BAD_PATHNAME, ""},
         }) {
        EXPECT_EQ(ResolveDrivePath(c.path, &folder), c.result)
            << std::string(c.path.begin(), c.path.end());
        if (c.result == ERROR_SUCCESS) {
            EXPECT_EQ(folder, machine.File(c.folder));
        }
    }
    EXPECT_TRUE(FolderIsEmpty(machine.File("drives/C/mnt/ext4")));
    EXPECT_FALSE(FolderIsEmpty(machine.File("drives/C/mnt")));
    EXPECT_FALSE(FolderIsEmpty(machine.File("drives/C/nothing")));
}
