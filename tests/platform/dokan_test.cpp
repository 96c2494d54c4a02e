// The Dokan stand-in without FUSE: the NTSTATUS to errno table, mount point folders,
// listing patterns, the direct driver's request sequences over the toy file system, and
// DokanMain's refusals that come before any mount.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "dokan_toy.h"
#include "platform/dokan.h"
#include "platform/dokan_direct.h"
#include "support/support.h"

namespace {

using dokan::CHandle;
using dokan::CreateRequest;
using dokan::IoFlags;

// Widens one char to one UTF-16 unit without decoding, so it is correct for ASCII text alone. The
// bytes of a UTF-8 character would each become a separate, wrong unit.
std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Several statuses share one errno, so the mapping cannot be reversed: EIO, for example, stands
// for a corrupt file, a device error and codes without an entry of their own.
TEST(DokanStatus, MapsToErrno) {
    struct Case {
        NTSTATUS status;
        int error;
    } cases[] = {
        {STATUS_SUCCESS, 0},
        {NtStatus(0x40000000), 0},  // information: a success
        {STATUS_OBJECT_NAME_NOT_FOUND, ENOENT},
        {STATUS_OBJECT_PATH_NOT_FOUND, ENOENT},
        {STATUS_OBJECT_NAME_COLLISION, EEXIST},
        {STATUS_ACCESS_DENIED, EACCES},
        {STATUS_SHARING_VIOLATION, EBUSY},
        {STATUS_INVALID_PARAMETER, EINVAL},
        {NtStatusFromWin32(ERROR_INVALID_PARAMETER), EINVAL},
        {STATUS_OBJECT_NAME_INVALID, EINVAL},
        {STATUS_NAME_TOO_LONG, ENAMETOOLONG},
        {STATUS_OBJECT_PATH_INVALID, EINVAL},
        {STATUS_MEDIA_WRITE_PROTECTED, EROFS},
        {STATUS_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
        {STATUS_NOT_A_DIRECTORY, ENOTDIR},
        {STATUS_FILE_IS_A_DIRECTORY, EISDIR},
        {STATUS_CANNOT_DELETE, EPERM},
        {STATUS_INSUFFICIENT_RESOURCES, ENOMEM},
        {STATUS_NOT_IMPLEMENTED, ENOSYS},
        {STATUS_BUFFER_OVERFLOW, ERANGE},
        {STATUS_UNRECOGNIZED_VOLUME, EIO},
        {STATUS_CANNOT_MAKE, EIO},
        {STATUS_DISK_FULL, ENOSPC},
        {STATUS_IO_DEVICE_ERROR, EIO},
        {STATUS_FILE_CORRUPT_ERROR, EIO},
        {STATUS_TOO_MANY_LINKS, EMLINK},
        {STATUS_FILE_TOO_LARGE, EFBIG},
        {STATUS_OBJECT_TYPE_MISMATCH, EINVAL},
        {STATUS_FILE_CLOSED, EBADF},
        {STATUS_INVALID_HANDLE, EBADF},
        {NtStatus(0xFFFFFFFF), EIO},  // the catch-all of the engine adapter
        {NtStatus(0xC0DE0001), EIO},
    };
    // The failing status is streamed in hex, because a table row is otherwise hard to find from a
    // decimal NTSTATUS.
    for (const Case& c : cases)
        EXPECT_EQ(dokan::NtStatusToErrno(c.status), c.error) << std::hex << c.status;
    // ERROR_INVALID_PARAMETER is 87, or 0x57. Wrapping puts it in the low word under 0xC007,
    // giving 0xC0070057, the same value the table expects to become EINVAL.
    EXPECT_EQ(NtStatusFromWin32(ERROR_INVALID_PARAMETER), NtStatus(0xC0070057));
}

// A drive letter is upper-cased and becomes a folder under the machine root's drives folder, with
// one trailing backslash dropped. A path that starts with a slash is taken as it stands and
// ignores the root. The text after the drive is converted to UTF-8, so U+00E9 becomes the bytes C3
// A9.
TEST(DokanMountPoint, MapsToMachineFolders) {
    struct Case {
        std::u16string_view mountPoint;
        int result;
        const char* path;
    } cases[] = {
        {u"D:\\", DOKAN_SUCCESS, "/m/drives/D"},
        {u"d:", DOKAN_SUCCESS, "/m/drives/D"},
        {u"X:\\a\\b", DOKAN_SUCCESS, "/m/drives/X/a/b"},
        {u"X:\\a\\b\\", DOKAN_SUCCESS, "/m/drives/X/a/b"},
        {u"Z:\\caf\u00E9", DOKAN_SUCCESS, "/m/drives/Z/caf\xC3\xA9"},
        {u"/tmp/folder", DOKAN_SUCCESS, "/tmp/folder"},
        {u"1:\\", DOKAN_DRIVE_LETTER_ERROR, ""},
        {u"\u00C4:\\", DOKAN_DRIVE_LETTER_ERROR, ""},
        {u"", DOKAN_MOUNT_POINT_ERROR, ""},
        {u"D", DOKAN_MOUNT_POINT_ERROR, ""},
        {u"D:a", DOKAN_MOUNT_POINT_ERROR, ""},
        {u"D:\\\\", DOKAN_MOUNT_POINT_ERROR, ""},
        {u"D:\\a\\\\b", DOKAN_MOUNT_POINT_ERROR, ""},
        {u"D:\\a\\..", DOKAN_MOUNT_POINT_ERROR, ""},
        {u"D:\\.", DOKAN_MOUNT_POINT_ERROR, ""},
        {u"D:\\a:b", DOKAN_MOUNT_POINT_ERROR, ""},
        {u"D:\\a/b", DOKAN_MOUNT_POINT_ERROR, ""},
        {u"D:\\trailing ", DOKAN_MOUNT_POINT_ERROR, ""},
    };
    for (const Case& c : cases) {
        // Starts with a non-empty value so that the refusal rows, which expect an empty path,
        // prove that a failed call clears the output and does not leave the old text behind.
        std::string path = "unchanged";
        EXPECT_EQ(dokan::MountPointPath(c.mountPoint, "/m", path), c.result) << toy::Text(c.mountPoint);
        EXPECT_EQ(path, c.path) << toy::Text(c.mountPoint);
    }
    std::string path;
    // A drive mount point needs a machine root to live under, so an empty root is refused even for
    // a well-formed drive.
    EXPECT_EQ(dokan::MountPointPath(u"D:\\", "", path), DOKAN_MOUNT_POINT_ERROR);
}

// Matching ignores case and must consume the whole name. For "*a*b" against "xaxxb" the first star
// takes "x" and the second "xx"; with "xaxxbc" the last "c" is left over and the match fails.
// Beside the usual wildcards, "<" acts as a star, ">" as a question mark and the double quote as a
// dot in these rows.
TEST(DokanPattern, MatchesLikeWindows) {
    struct Case {
        std::u16string_view pattern, name;
        bool match;
    } cases[] = {
        {u"*", u"anything", true},      {u"*", u"", true},
        {u"*.txt", u"a.txt", true},     {u"*.txt", u"A.TXT", true},
        {u"*.txt", u"a.txt.bak", false}, {u"a?c", u"abc", true},
        {u"a?c", u"ac", false},         {u"a>c", u"abc", true},
        {u"<.c", u"main.c", true},      {u"main\"c", u"main.c", true},
        {u"main\"c", u"mainxc", false}, {u"*a*b", u"xaxxb", true},
        {u"*a*b", u"xaxxbc", false},    {u"", u"", true},
        {u"", u"a", false},             {u"abc", u"abcd", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dokan::IsNameInExpression(c.pattern, c.name), c.match)
            << toy::Text(c.pattern) << " " << toy::Text(c.name);
    }
}

// Gives each test a fresh toy file system and a driver that calls its callbacks directly. Tests
// issue requests through handles, then compare the returned statuses with the callback log and the
// stored data.
class DirectDriver : public ::testing::Test {
protected:
    // Seeding leaves nothing in the log, so the first entry a test sees is its own first open. The
    // mixed case of the names matters to the pattern tests.
    DirectDriver() : driver(fs.options, fs.operations) {
        fs.AddDirectory(u"\\docs");
        fs.Add(u"\\docs\\a.txt", "alpha");
        fs.Add(u"\\docs\\B.TXT", "bravo");
        fs.Add(u"\\docs\\c.log", "charlie");
    }

    // Reports a failed open but still returns, since a fatal gtest assertion cannot be used in a
    // function that returns a value. The result may therefore be null, and callers assert on it
    // before using it.
    std::unique_ptr<CHandle> MustOpen(std::u16string_view name, const CreateRequest& request = {}) {
        std::unique_ptr<CHandle> handle;
        NTSTATUS status = driver.Open(name, request, handle);
        EXPECT_EQ(status, STATUS_SUCCESS) << toy::Text(name);
        return handle;
    }

    // Keeps the order of the entries, so the listing tests check the order as well as the names.
    static std::vector<std::string> Names(const std::vector<WIN32_FIND_DATAW>& entries) {
        std::vector<std::string> names;
        for (const WIN32_FIND_DATAW& entry : entries) names.push_back(toy::Text(dokan::EntryName(entry)));
        return names;
    }

    // Must stay declared before the driver: members are built in declaration order, and the
    // driver's constructor takes this object's options and operations. Destruction runs the other
    // way, so the driver goes first.
    toy::CToyFs fs;
    dokan::CDirectDriver driver;
};

TEST_F(DirectDriver, CreateWriteReadCleanupClose) {
    // These values reappear in the expected log line: read and write access combine as 0x120089 |
    // 0x120116 = 0x12019f, FILE_CREATE is 2, the non-directory option is 0x40 and the normal
    // attribute is 0x80.
    CreateRequest request{FILE_GENERIC_READ | FILE_GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL,
                          FILE_SHARE_READ, FILE_CREATE, FILE_NON_DIRECTORY_FILE};
    std::unique_ptr<CHandle> handle = MustOpen(u"\\new.txt", request);
    ASSERT_TRUE(handle);
    // The context is filled in by the create callback, so a non-zero value shows that it travelled
    // back into the handle's file information.
    EXPECT_NE(handle->Info().Context, 0u);
    EXPECT_EQ(handle->Info().IsDirectory, 0);
    DWORD done = 0;
    EXPECT_EQ(handle->Write("hello", 5, done, 0), STATUS_SUCCESS);
    EXPECT_EQ(done, 5u);
    char buffer[16] = {};
    // Asks for 16 bytes from offset 1 of a 5-byte file. The short read still succeeds, and the
    // count of 4 tells how much of the buffer is valid.
    EXPECT_EQ(handle->Read(buffer, sizeof buffer, done, 1), STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, done), "ello");
    EXPECT_EQ(handle->Cleanup(), STATUS_SUCCESS);
    EXPECT_EQ(handle->Close(), STATUS_SUCCESS);
    EXPECT_EQ(handle->Info().Context, 0u);  // the close callback cleared it
    // Compares the complete log, so a missing, repeated or reordered callback fails the test as
    // surely as a wrong argument does.
    std::vector<std::string> expected = {
        "ZwCreateFile \\new.txt access=0x12019f share=0x1 disposition=2 options=0x40 attributes=0x80",
        "WriteFile \\new.txt offset=0 length=5 paging=0 toEnd=0",
        "ReadFile \\new.txt offset=1 length=16",
        "Cleanup \\new.txt delete=0",
        "CloseFile \\new.txt",
    };
    EXPECT_EQ(fs.Log(), expected);
    EXPECT_EQ(fs.Data(u"\\new.txt"), "hello");
    EXPECT_EQ(fs.OpenCount(), 0);
    // A closed handle takes no more requests and calls nothing.
    fs.ClearLog();
    EXPECT_EQ(handle->Read(buffer, sizeof buffer, done, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(handle->Close(), STATUS_INVALID_HANDLE);
    EXPECT_TRUE(fs.Log().empty());
}

TEST_F(DirectDriver, FailedCreateLeavesNoHandle) {
    std::unique_ptr<CHandle> handle;
    // An empty request opens an existing file and does not create one, so a missing name is an
    // error here.
    EXPECT_EQ(driver.Open(u"\\missing", {}, handle), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(handle);
    // The share value 7 is read, write and delete together (1 | 2 | 4). FILE_CREATE demands a new
    // name, so the existing file causes the collision.
    EXPECT_EQ(driver.Open(u"\\docs\\a.txt", {FILE_GENERIC_READ, 0, 7, FILE_CREATE, 0}, handle),
              STATUS_OBJECT_NAME_COLLISION);
    // Forces the status for this one path, which makes the create callback fail although the file
    // exists.
    fs.failCreate[u"\\docs\\c.log"] = STATUS_SHARING_VIOLATION;
    EXPECT_EQ(driver.Open(u"\\docs\\c.log", {}, handle), STATUS_SHARING_VIOLATION);
    EXPECT_FALSE(handle);
    // Finding the prefix at position 0 means the line starts with it. A failed create must not be
    // followed by Cleanup or CloseFile, as there is no open to end.
    for (const std::string& line : fs.Log()) EXPECT_EQ(line.rfind("ZwCreateFile ", 0), 0u) << line;
    EXPECT_EQ(fs.OpenCount(), 0);
}

TEST_F(DirectDriver, HandlesOnOneFileShareItsData) {
    // The two requests are compatible under Windows sharing rules: the writer lets others read,
    // and the reader lets others write. If the reader did not share write access, it would
    // conflict with the writer already open.
    CreateRequest writer{FILE_GENERIC_WRITE, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0};
    CreateRequest reader{FILE_GENERIC_READ, 0, FILE_SHARE_WRITE, FILE_OPEN, 0};
    std::unique_ptr<CHandle> first = MustOpen(u"\\docs\\a.txt", writer);
    std::unique_ptr<CHandle> second = MustOpen(u"\\docs\\a.txt", reader);
    ASSERT_TRUE(first && second);
    // The context belongs to an open, not to a file, so two handles on the same path must carry
    // different values.
    EXPECT_NE(first->Info().Context, second->Info().Context);
    DWORD done = 0;
    // With this flag the offset of 0 passed to Write is not used: the two bytes land after the
    // five of "alpha", which makes "alpha-x".
    IoFlags append;
    append.writeToEndOfFile = true;
    EXPECT_EQ(first->Write("-x", 2, done, 0, append), STATUS_SUCCESS);
    char buffer[16];
    EXPECT_EQ(second->Read(buffer, sizeof buffer, done, 0), STATUS_SUCCESS);
    // The buffer is not initialised and holds no terminator, so the text has to be built from the
    // returned count.
    EXPECT_EQ(std::string(buffer, done), "alpha-x");
    EXPECT_EQ(fs.OpenCount(), 2);
    std::vector<std::string> log = fs.Log();
    ASSERT_GE(log.size(), 2u);
    // Each open reaches the create callback with its own access and share values: 0x120116 is
    // generic write and 0x120089 generic read.
    EXPECT_EQ(log[0], "ZwCreateFile \\docs\\a.txt access=0x120116 share=0x3 disposition=1 options=0x0 attributes=0x0");
    EXPECT_EQ(log[1], "ZwCreateFile \\docs\\a.txt access=0x120089 share=0x2 disposition=1 options=0x0 attributes=0x0");
    first.reset();  // the destructor cleans up and closes what was left open
    EXPECT_EQ(fs.OpenCount(), 1);
    second.reset();
    EXPECT_EQ(fs.OpenCount(), 0);
}

TEST_F(DirectDriver, PagingIoAfterCleanupOnly) {
    CreateRequest request{FILE_GENERIC_WRITE, 0, 7, FILE_OPEN, 0};
    std::unique_ptr<CHandle> handle = MustOpen(u"\\docs\\a.txt", request);
    ASSERT_TRUE(handle);
    // Cleanup ends ordinary use of the handle, but the handle stays open until Close. In between,
    // normal requests are refused and paging I/O still goes through.
    ASSERT_EQ(handle->Cleanup(), STATUS_SUCCESS);
    DWORD done = 0;
    EXPECT_EQ(handle->Write("zz", 2, done, 0), STATUS_FILE_CLOSED);
    BY_HANDLE_FILE_INFORMATION information;
    EXPECT_EQ(handle->GetInformation(information), STATUS_FILE_CLOSED);
    IoFlags paging;
    paging.pagingIo = true;
    // A paging write past the end is cut by the file system, never extending the file.
    EXPECT_EQ(handle->Write("ALPHA!", 6, done, 0, paging), STATUS_SUCCESS);
    // "alpha" has 5 bytes, so of the 6 offered the final "!" is dropped, and the call still
    // reports success with the smaller count.
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(handle->Cleanup(), STATUS_FILE_CLOSED);
    EXPECT_EQ(handle->Close(), STATUS_SUCCESS);
    EXPECT_EQ(fs.Data(u"\\docs\\a.txt"), "ALPHA");
    std::vector<std::string> log = fs.Log();
    // The four entries are the open, the cleanup, the paging write and the close. The refused
    // write, the refused information query and the second cleanup were stopped before they reached
    // a callback.
    ASSERT_EQ(log.size(), 4u);
    // The callback receives the full length of 6, which shows that the driver does not trim the
    // request itself.
    EXPECT_EQ(log[2], "WriteFile \\docs\\a.txt offset=0 length=6 paging=1 toEnd=0");
}

TEST_F(DirectDriver, DeleteOnCloseFromDispositionAndOption) {
    // The disposition: the mark is set only when the callback allows the delete.
    CreateRequest forDelete{DELETE | SYNCHRONIZE, 0, 7, FILE_OPEN, 0};
    // A second open of the same file, there to show that the delete mark belongs to one handle and
    // does not spread to others.
    std::unique_ptr<CHandle> other = MustOpen(u"\\docs\\B.TXT");
    std::unique_ptr<CHandle> handle = MustOpen(u"\\docs\\B.TXT", forDelete);
    ASSERT_TRUE(handle && other);
    EXPECT_EQ(handle->Info().DeleteOnClose, 0);
    EXPECT_EQ(handle->Delete(), STATUS_SUCCESS);
    EXPECT_EQ(handle->Info().DeleteOnClose, 1);
    EXPECT_EQ(other->Info().DeleteOnClose, 0);
    // Delete sets a mark and removes nothing yet. The file goes when the marked handle is cleaned
    // up, here through the destructor, even though the other handle is still open.
    EXPECT_TRUE(fs.Has(u"\\docs\\B.TXT"));
    handle.reset();
    EXPECT_FALSE(fs.Has(u"\\docs\\B.TXT"));

    // The create option marks the handle from its open on.
    CreateRequest temporary{FILE_GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL, 7, FILE_CREATE,
                            FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE};
    handle = MustOpen(u"\\temp", temporary);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->Info().DeleteOnClose, 1);
    // The file is already gone after Cleanup, before Close runs, so the removal hangs on the first
    // of the two steps.
    EXPECT_EQ(handle->Cleanup(), STATUS_SUCCESS);
    EXPECT_FALSE(fs.Has(u"\\temp"));
    EXPECT_EQ(handle->Close(), STATUS_SUCCESS);

    // A refused delete leaves no mark: a folder that is not empty.
    handle = MustOpen(u"\\docs", {DELETE, 0, 7, FILE_OPEN, FILE_DIRECTORY_FILE});
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->Info().IsDirectory, 1);
    fs.ClearLog();
    EXPECT_EQ(handle->Delete(), STATUS_DIRECTORY_NOT_EMPTY);
    EXPECT_EQ(handle->Info().DeleteOnClose, 0);
    // The handle is a directory, so the request goes to DeleteDirectory. Clearing the log
    // beforehand leaves this as the one expected line.
    EXPECT_EQ(fs.Log(), std::vector<std::string>{"DeleteDirectory \\docs"});
}

TEST_F(DirectDriver, MoveRenamesTheHandle) {
    std::unique_ptr<CHandle> handle = MustOpen(u"\\docs\\c.log", {DELETE | SYNCHRONIZE, 0, 7, FILE_OPEN, 0});
    ASSERT_TRUE(handle);
    // Without replace an existing target is a collision, and the handle must keep its old name, or
    // later callbacks would be given a path that this file never had.
    EXPECT_EQ(handle->Move(u"\\docs\\a.txt", false), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(handle->Name(), u"\\docs\\c.log");
    EXPECT_EQ(handle->Move(u"\\moved.log", true), STATUS_SUCCESS);
    EXPECT_EQ(handle->Name(), u"\\moved.log");
    handle.reset();
    std::vector<std::string> log = fs.Log();
    // The open, two moves, the cleanup and the close. The last two carry the new name, so the
    // handle's name is updated as soon as the move succeeds.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1], "MoveFile \\docs\\c.log \\docs\\a.txt replace=0");
    EXPECT_EQ(log[2], "MoveFile \\docs\\c.log \\moved.log replace=1");
    EXPECT_EQ(log[3], "Cleanup \\moved.log delete=0");
    EXPECT_EQ(log[4], "CloseFile \\moved.log");
    EXPECT_EQ(fs.Data(u"\\moved.log"), "charlie");
}

TEST_F(DirectDriver, ListingPatterns) {
    std::unique_ptr<CHandle> folder = MustOpen(u"\\docs", {FILE_LIST_DIRECTORY, 0, 7, FILE_OPEN, FILE_DIRECTORY_FILE});
    ASSERT_TRUE(folder);
    std::vector<WIN32_FIND_DATAW> entries;
    fs.ClearLog();
    // The file system gets the pattern and does the matching itself.
    EXPECT_EQ(folder->Find(u"*.txt", entries), STATUS_SUCCESS);
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"B.TXT", "a.txt"}));
    // The vector still holds two entries from the previous call. Five names afterwards, not seven,
    // show that a listing replaces its contents.
    EXPECT_EQ(folder->FindFiles(entries), STATUS_SUCCESS);
    EXPECT_EQ(Names(entries), (std::vector<std::string>{".", "..", "B.TXT", "a.txt", "c.log"}));
    EXPECT_EQ(fs.Log(), (std::vector<std::string>{"FindFilesWithPattern \\docs *.txt", "FindFiles \\docs"}));

    // Without the pattern slot the driver filters what FindFiles lists.
    DOKAN_OPERATIONS withoutPattern = fs.operations;
    withoutPattern.FindFilesWithPattern = nullptr;
    dokan::CDirectDriver plain(fs.options, withoutPattern);
    std::unique_ptr<CHandle> again;
    ASSERT_EQ(plain.Open(u"\\docs", {FILE_LIST_DIRECTORY, 0, 7, FILE_OPEN, FILE_DIRECTORY_FILE}, again),
              STATUS_SUCCESS);
    fs.ClearLog();
    // "?" takes one character, ".t" matches in either case and "<" takes the rest, so "a.txt" and
    // "B.TXT" pass. The entries "." and ".." have no "t" and drop out.
    EXPECT_EQ(again->Find(u"?.t<", entries), STATUS_SUCCESS);
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"B.TXT", "a.txt"}));
    EXPECT_EQ(again->Find(u"c\"log", entries), STATUS_SUCCESS);
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"c.log"}));
    // Two pattern searches arrive as two plain FindFiles calls, and the pattern does not show up
    // in the log.
    EXPECT_EQ(fs.Log(), (std::vector<std::string>{"FindFiles \\docs", "FindFiles \\docs"}));

    // Without either slot a listing is not implemented.
    DOKAN_OPERATIONS none = fs.operations;
    none.FindFiles = nullptr;
    none.FindFilesWithPattern = nullptr;
    dokan::CDirectDriver bare(fs.options, none);
    ASSERT_EQ(bare.Open(u"\\docs", {FILE_LIST_DIRECTORY, 0, 7, FILE_OPEN, FILE_DIRECTORY_FILE}, again),
              STATUS_SUCCESS);
    EXPECT_EQ(again->Find(u"*", entries), STATUS_NOT_IMPLEMENTED);
    // The vector held "c.log" from the search before, so this also checks that a failed listing
    // empties it.
    EXPECT_TRUE(entries.empty());
}

TEST_F(DirectDriver, SecurityQuery) {
    std::unique_ptr<CHandle> handle = MustOpen(u"\\docs\\a.txt", {READ_CONTROL, 0, 7, FILE_OPEN, 0});
    ASSERT_TRUE(handle);
    SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    // One byte too short on purpose, to follow the usual two-step query: the first call fails but
    // reports the length needed, and the second uses a buffer of that size.
    std::vector<unsigned char> buffer(toy::kDescriptorLength - 1, 0xEE);
    ULONG needed = 0;
    EXPECT_EQ(handle->GetSecurity(what, buffer, needed), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, toy::kDescriptorLength);
    buffer.assign(needed, 0);
    EXPECT_EQ(handle->GetSecurity(what, buffer, needed), STATUS_SUCCESS);
    EXPECT_EQ(buffer[0], 1);
    // The toy descriptor is 20 bytes long and its last byte holds that length, so checking both
    // ends shows that the whole of it was copied.
    EXPECT_EQ(buffer[toy::kDescriptorLength - 1], toy::kDescriptorLength);
    std::vector<std::string> log = fs.Log();
    ASSERT_EQ(log.size(), 3u);
    // The mask 0x5 is owner (0x1) plus DACL (0x4), followed by the buffer size: 19 for the short
    // attempt, then 20.
    EXPECT_EQ(log[1], "GetFileSecurity \\docs\\a.txt 0x5 19");
    EXPECT_EQ(log[2], "GetFileSecurity \\docs\\a.txt 0x5 20");
}

TEST_F(DirectDriver, VolumeQueriesAndEmptySlots) {
    std::unique_ptr<CHandle> root = MustOpen(u"\\", {FILE_LIST_DIRECTORY, 0, 7, FILE_OPEN, FILE_DIRECTORY_FILE});
    ASSERT_TRUE(root);
    dokan::VolumeInformation volume;
    EXPECT_EQ(root->GetVolumeInformation(volume), STATUS_SUCCESS);
    EXPECT_EQ(dokan::BufferText(volume.name), u"TOYVOLUME");
    EXPECT_EQ(dokan::BufferText(volume.fileSystemName), u"toyfs");
    EXPECT_EQ(volume.serialNumber, 0x1234ABCDu);
    EXPECT_EQ(volume.maximumComponentLength, 255u);
    // Short buffers: the text is cut and still terminated inside them.
    EXPECT_EQ(root->GetVolumeInformation(volume, 4, 3), STATUS_SUCCESS);
    EXPECT_EQ(volume.name, (std::vector<WCHAR>{u'T', u'O', u'Y', 0}));
    EXPECT_EQ(volume.fileSystemName, (std::vector<WCHAR>{u't', u'o', 0}));
    ULONGLONG available, total, free;
    EXPECT_EQ(root->GetDiskFreeSpace(available, total, free), STATUS_SUCCESS);
    EXPECT_EQ(total, toy::kTotalBytes);
    EXPECT_EQ(available, toy::kFreeBytes);
    EXPECT_EQ(root->SetAllocationSize(10), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(root->Lock(0, 10), STATUS_SUCCESS);

    // Cleanup, CloseFile, Mounted and Unmounted left empty succeed.
    DOKAN_OPERATIONS few{};
    few.ZwCreateFile = fs.operations.ZwCreateFile;
    dokan::CDirectDriver sparse(fs.options, few);
    std::unique_ptr<CHandle> handle;
    ASSERT_EQ(sparse.Open(u"\\docs\\a.txt", {}, handle), STATUS_SUCCESS);
    // Taken while the handle is open, because the test itself has to free this record at the end.
    ULONG64 context = handle->Info().Context;
    BY_HANDLE_FILE_INFORMATION information;
    EXPECT_EQ(handle->GetInformation(information), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(handle->Cleanup(), STATUS_SUCCESS);
    EXPECT_EQ(handle->Close(), STATUS_SUCCESS);
    EXPECT_EQ(sparse.Mounted(), STATUS_SUCCESS);
    EXPECT_EQ(sparse.Unmounted(), STATUS_SUCCESS);
    // No close callback freed the toy's record of that open.
    delete reinterpret_cast<toy::OpenFile*>(static_cast<uintptr_t>(context));
}

// DokanMain checks its arguments and the mount point before anything is mounted: a
// refusal calls no callback and needs no FUSE.
TEST(DokanMainRefusals, BeforeAnyMount) {
    // Builds a small machine tree in a temporary folder, where drives/C plays the system drive.
    // Parents come first, since mkdir creates a single level.
    support::TempDir machine;
    support::ScopedEnv machineRoot("LEDRA_MACHINE", machine.path());
    ASSERT_EQ(::mkdir(machine.File("drives").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(machine.File("drives/C").c_str(), 0755), 0);
    support::WriteFile(machine.File("drives/C/system"), "x");
    ASSERT_EQ(::mkdir(machine.File("drives/C/full").c_str(), 0755), 0);
    support::WriteFile(machine.File("drives/C/full/file"), "x");
    ASSERT_EQ(::mkdir(machine.File("elsewhere").c_str(), 0755), 0);
    // The link's target is an empty folder, which leaves the link itself as the reason for the
    // refusal.
    ASSERT_EQ(::symlink(machine.File("elsewhere").c_str(), machine.File("drives/C/link").c_str()), 0);
    ASSERT_EQ(::mkdir(machine.File("empty").c_str(), 0755), 0);
    support::WriteFile(machine.File("plain"), "x");

    toy::CToyFs fs;
    EXPECT_EQ(DokanMain(nullptr, &fs.operations), DOKAN_ERROR);
    EXPECT_EQ(DokanMain(&fs.options, nullptr), DOKAN_ERROR);
    // Works on a copy, so the changed version does not leak into the cases below. The mount point
    // is well formed, and the general error code sets this refusal apart from the mount point
    // errors.
    DOKAN_OPTIONS old = fs.options;
    old.Version = 600;
    old.MountPoint = u"D:\\";
    EXPECT_EQ(DokanMain(&old, &fs.operations), DOKAN_ERROR);

    std::u16string emptyFolder = U16(machine.File("empty"));
    std::u16string plainFile = U16(machine.File("plain"));
    std::u16string missing = U16(machine.File("missing"));
    // Owns its text, unlike the view used in the earlier tables, because the options take a raw
    // pointer that must stay valid and terminated during the call.
    struct Case {
        std::u16string mountPoint;
        int result;
    } cases[] = {
        {u"", DOKAN_MOUNT_POINT_ERROR},
        {u"1:\\", DOKAN_DRIVE_LETTER_ERROR},
        {u"C:\\", DOKAN_DRIVE_LETTER_ERROR},           // the system drive is in use
        {u"C:\\missing", DOKAN_MOUNT_POINT_ERROR},
        {u"C:\\full", DOKAN_MOUNT_POINT_ERROR},        // not empty
        {u"C:\\system", DOKAN_MOUNT_POINT_ERROR},      // not a folder
        {u"C:\\link", DOKAN_MOUNT_POINT_ERROR},        // reached through a symbolic link
        {u"C:\\bad|name", DOKAN_MOUNT_POINT_ERROR},
        {plainFile, DOKAN_MOUNT_POINT_ERROR},
        {missing, DOKAN_MOUNT_POINT_ERROR},
    };
    for (const Case& c : cases) {
        // Starts from a fresh copy for each row, so that the mount point is the one thing that
        // differs between calls.
        DOKAN_OPTIONS options = fs.options;
        options.MountPoint = c.mountPoint.c_str();
        EXPECT_EQ(DokanMain(&options, &fs.operations), c.result) << toy::Text(c.mountPoint);
    }
    // Covers the calls above together, including those with a null argument and the wrong version:
    // none of them reached a callback.
    EXPECT_TRUE(fs.Log().empty());
    // Nothing is mounted at this point, so a drive, an existing empty folder and a null pointer
    // all report FALSE.
    EXPECT_EQ(DokanRemoveMountPoint(u"D:\\"), FALSE);
    EXPECT_EQ(DokanRemoveMountPoint(emptyFolder.c_str()), FALSE);
    EXPECT_EQ(DokanRemoveMountPoint(nullptr), FALSE);
}

}  // namespace
