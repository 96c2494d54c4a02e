// The Windows open-file semantics of a mounted ext volume, through the direct driver:
// the service's own callbacks over a real image, request by request as Windows would
// make them (dispositions, share modes, several handles, delete-on-close, paging I/O,
// patterns, the security query). After every test that writes, e2fsck -fn is clean.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MounterPipe.h"
#include "host/host.h"
#include "mounter/tarn_thread.h"
#include "mounter/volumeManager/CDokanVolumeManager.h"
#include "platform/dokan_direct.h"
#include "support/support.h"

namespace {

using dokan::CHandle;
using dokan::CreateRequest;

// Prints a status as Windows headers write it, so access denied reads "0xC0000022". The cast keeps
// the negative value of an error from being printed with a sign.
std::string Hex(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}
// Compares the texts instead of the numbers, so a failed check shows both codes in hexadecimal.
// The expected status comes first.
#define EXPECT_NT(expected, actual) EXPECT_EQ(Hex(expected), Hex(actual))
#define ASSERT_NT(expected, actual) ASSERT_EQ(Hex(expected), Hex(actual))

// Meant for failure messages: ASCII units are kept and each other unit becomes one "?", so two
// different names can give the same text.
std::string Utf8(std::u16string_view text) {
    std::string out;
    for (char16_t unit : text) out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    return out;
}

// The names of an image's directory as debugfs lists them (entries in use only).
std::set<std::string> ExtNames(const std::string& image, const std::string& dir) {
    std::set<std::string> names;
    std::string listing = support::Debugfs(image, "ls -p " + dir);
    size_t from = 0;
    while (from < listing.size()) {
        size_t end = listing.find('\n', from);
        // The last line may come without a newline; it then ends with the listing.
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(from, end - from);
        from = end + 1;
        // /inode/mode/uid/gid/name/size/; a name may hold "/" only at its ends here.
        if (line.size() < 2 || line[0] != '/') continue;
        // Starts on the first slash and moves four further, past inode, mode, uid and gid. In
        // "/12/100644/0/0/f.txt/12/" it stops on the slash before "f.txt".
        size_t field = 0, at = 0;
        for (; field < 4 && at != std::string::npos; ++field) at = line.find('/', at + 1);
        // Searching from the last character but one skips the closing slash and finds the one
        // after the name. An empty size field, where the line ends in "//", works as well.
        size_t nameEnd = line.rfind('/', line.size() - 2);
        // Inode 0 marks a directory entry that is not in use, so its old name is left out.
        if (at == std::string::npos || line.compare(0, 3, "/0/") == 0) continue;
        names.insert(line.substr(at + 1, nameEnd - at - 1));
    }
    return names;
}

// By default a request reads and shares everything, so two opens do not get in each other's way
// unless a test narrows the share or the access.
CreateRequest Request(ULONG disposition, ULONG options = 0, ACCESS_MASK access = FILE_GENERIC_READ,
                      ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) {
    CreateRequest request;
    request.desiredAccess = access;
    request.shareAccess = share;
    request.createDisposition = disposition;
    request.createOptions = options;
    return request;
}

// An ext4 image shaped by a debugfs script, mounted through initFileSystem and served by
// the direct driver with the service's callbacks.
class Volume {
public:
    // Makes an image of 8192 blocks of 1024 bytes, lets debugfs shape it, and mounts it last. The
    // order matters: debugfs writes straight to the image, which must not happen under a mounted
    // volume.
    explicit Volume(const std::string& script = "", bool readOnly = false, u32 mode = 0644,
                    const std::vector<std::string>& mkfs = {"-t", "ext4", "-b", "1024", "-L", "abcdef"}) {
        m_Image = m_Dir.File("volume.img");
        support::Mke2fs(m_Image, mkfs, "8192");
        // Written even when no script uses them, because TreeVolume runs its own script later and
        // needs these files then.
        support::WriteFile(m_Dir.File("hello"), "hello world\n");
        support::WriteFile(m_Dir.File("hundred"), support::Pattern(100, 7));
        if (!script.empty()) support::DebugfsWrite(m_Image, script);
        Mount(readOnly, mode);
    }
    // Does nothing when the test has already unmounted, as Unmount clears the context.
    ~Volume() { Unmount(); }

    // Local files a script can write: "hello" (12 bytes) and "hundred" (100 bytes).
    std::string Local(const std::string& name) const { return m_Dir.File(name); }
    const std::string& image() const { return m_Image; }
    MountContext* context() const { return m_Context; }
    dokan::CDirectDriver& driver() { return *m_Driver; }

    // A function apart from the constructor because ASSERT needs one that returns nothing.
    // TreeVolume also calls it a second time on the same image.
    void Mount(bool readOnly, u32 mode) {
        host::CFileDevice::Options options;
        options.readOnly = readOnly;
        std::string error;
        // The device is handed on to initFileSystem; nothing in this class closes it.
        host::CFileDevice* device = host::CFileDevice::Open(m_Image, options, &error);
        ASSERT_NE(device, nullptr) << error;
        u32 flags = 0;
        ASSERT_EQ(initFileSystem(u"X:\\", m_Event, OwnerMode{0, 0, mode}, device, &m_Context, &flags),
                  static_cast<u32>(MOUNTER_STATUS_OK));
        ASSERT_NE(m_Context, nullptr);
        // Options and callbacks come from the service itself, so the tests run its own code with
        // only the driver replaced.
        m_Options = mountOptions(m_Context);
        m_Driver = std::make_unique<dokan::CDirectDriver>(m_Options, mountOperations());
    }
    void Unmount() {
        // Makes the call repeatable: a test unmounts to look at the image, and the destructor then
        // finds nothing to do.
        if (m_Context == nullptr) return;
        // The driver delivers its unmounted notice first, while the context is still alive, and is
        // dropped before the context it works on is deleted.
        EXPECT_NT(STATUS_SUCCESS, m_Driver->Unmounted());
        m_Driver.reset();
        delete m_Context;
        // Cleared so that neither a second Unmount nor the destructor deletes the context again.
        m_Context = nullptr;
    }

    NTSTATUS Open(std::u16string_view name, const CreateRequest& request,
                  std::unique_ptr<CHandle>& handle) {
        return m_Driver->Open(name, request, handle);
    }
    // Opens, or fails the test.
    std::unique_ptr<CHandle> MustOpen(std::u16string_view name, const CreateRequest& request = Request(FILE_OPEN)) {
        // EXPECT records the failure but does not end the test, since ASSERT cannot be used in a
        // function that returns a value. A failed open gives a null handle, which the caller has
        // to check before using it.
        std::unique_ptr<CHandle> handle;
        NTSTATUS status = Open(name, request, handle);
        EXPECT_NT(STATUS_SUCCESS, status) << Utf8(name);
        return handle;
    }
    // The names of a directory's listing with a pattern.
    std::set<std::u16string> List(std::u16string_view dir, std::u16string_view pattern = u"*") {
        // The result is a set, so the order of the listing does not matter and a name listed twice
        // would not be noticed. The handle closes on return and leaves the count of cached objects
        // as it was.
        std::set<std::u16string> names;
        auto handle = MustOpen(dir, Request(FILE_OPEN, FILE_DIRECTORY_FILE, FILE_LIST_DIRECTORY));
        if (!handle) return names;
        std::vector<WIN32_FIND_DATAW> entries;
        EXPECT_NT(STATUS_SUCCESS, handle->Find(pattern, entries));
        for (const auto& entry : entries) names.insert(dokan::EntryName(entry));
        return names;
    }
    std::string Read(std::u16string_view name) {
        auto handle = MustOpen(name);
        if (!handle) return "";
        // Reads once from offset 0 and returns at most 65536 bytes, more than the tests write to a
        // file.
        std::string data(1 << 16, '\0');
        DWORD done = 0;
        EXPECT_NT(STATUS_SUCCESS, handle->Read(data.data(), static_cast<DWORD>(data.size()), done, 0));
        data.resize(done);
        return data;
    }
    // Objects the adapter holds (the root included): 1 once every handle is closed.
    size_t Cached() const { return m_Context->volume->cachedObjects(); }

private:
    // Declared first because m_Image is made from it, and so destroyed last.
    support::TempDir m_Dir;
    std::string m_Image;
    // Shared with the mount and kept for a later one, as one object may mount its image several
    // times.
    std::shared_ptr<CMountedEvent> m_Event = std::make_shared<CMountedEvent>();
    MountContext* m_Context = nullptr;
    DOKAN_OPTIONS m_Options{};
    std::unique_ptr<dokan::CDirectDriver> m_Driver;
};

// VOLUME stands for the folder of the local files until Script puts in its path. Mode 0100444 is a
// regular file without write bits, which makes ro.txt read-only, and "cd d" places inner below d.
const char* kTree =
    "write VOLUME/hello f.txt\n"
    "write VOLUME/hello ro.txt\n"
    "set_inode_field ro.txt mode 0100444\n"
    "mkdir d\n"
    "cd d\n"
    "write VOLUME/hundred inner\n";

std::string Script(const Volume& volume, std::string script) {
    // The path of the empty name ends in a separator; it is dropped because the script has its own
    // slash after VOLUME.
    std::string dir = volume.Local("");
    dir.pop_back();
    // Searches from the start after each replacement until none is left. The path itself must not
    // contain VOLUME, or the loop would find it again without end.
    for (size_t at; (at = script.find("VOLUME")) != std::string::npos;) script.replace(at, 6, dir);
    return script;
}

// A volume with the tree above.
class TreeVolume : public Volume {
public:
    // The script needs the path of the temporary folder, which exists only once the base is built.
    // So the plain volume is mounted first, then unmounted, shaped with debugfs and mounted again.
    explicit TreeVolume(bool readOnly = false, u32 mode = 0644) : Volume("", readOnly, mode) {
        Unmount();
        support::DebugfsWrite(image(), Script(*this, kTree));
        Mount(readOnly, mode);
    }
};

TEST(DokanVolume, CreateDispositionsAndOptions) {
    TreeVolume volume;
    struct Case {
        std::u16string path;
        CreateRequest request;
        NTSTATUS expected;
    };
    // A missing last part gives "name not found", as with \missing, while a missing folder or a
    // file used as one gives "path not found", as with \nodir\x and \f.txt\x. The read-only file
    // refuses opens for writing but allows reading and an open for delete.
    const Case cases[] = {
        {u"\\", Request(FILE_OPEN, FILE_NON_DIRECTORY_FILE), STATUS_FILE_IS_A_DIRECTORY},
        {u"\\", Request(FILE_OPEN, FILE_DELETE_ON_CLOSE), STATUS_CANNOT_DELETE},
        {u"\\lost+found", Request(FILE_OPEN, FILE_DELETE_ON_CLOSE), STATUS_CANNOT_DELETE},
        {u"\\f.txt", Request(FILE_OPEN, FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE), STATUS_INVALID_PARAMETER},
        {u"\\f.txt", Request(FILE_OPEN, FILE_OPEN_BY_FILE_ID), STATUS_NOT_IMPLEMENTED},
        {u"\\newdir", Request(FILE_OVERWRITE_IF, FILE_DIRECTORY_FILE), STATUS_INVALID_PARAMETER},
        {u"\\missing", Request(FILE_OPEN), STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\missing", Request(FILE_OVERWRITE), STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\nodir\\x", Request(FILE_OPEN), STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\nodir\\x", Request(FILE_CREATE), STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\f.txt\\x", Request(FILE_OPEN), STATUS_OBJECT_PATH_NOT_FOUND},
        // "." and ".." never reach a Windows file system: NTFS refuses them as names.
        {u"\\d\\..\\f.txt", Request(FILE_OPEN), STATUS_OBJECT_NAME_INVALID},
        {u"\\.\\f.txt", Request(FILE_OPEN), STATUS_OBJECT_NAME_INVALID},
        {u"\\d\\..", Request(FILE_OPEN, FILE_DIRECTORY_FILE), STATUS_OBJECT_NAME_INVALID},
        {u"\\f.txt", Request(FILE_CREATE), STATUS_OBJECT_NAME_COLLISION},
        {u"\\d", Request(FILE_CREATE, FILE_DIRECTORY_FILE), STATUS_OBJECT_NAME_COLLISION},
        {u"\\f.txt", Request(FILE_OPEN, FILE_DIRECTORY_FILE), STATUS_NOT_A_DIRECTORY},
        {u"\\d", Request(FILE_OPEN, FILE_NON_DIRECTORY_FILE), STATUS_FILE_IS_A_DIRECTORY},
        {u"\\ro.txt", Request(FILE_OVERWRITE, 0, FILE_GENERIC_WRITE), STATUS_ACCESS_DENIED},
        {u"\\ro.txt", Request(FILE_OPEN, 0, FILE_GENERIC_WRITE), STATUS_ACCESS_DENIED},
        {u"\\ro.txt", Request(FILE_OPEN, 0, FILE_GENERIC_READ), STATUS_SUCCESS},
        {u"\\ro.txt", Request(FILE_OPEN, 0, DELETE), STATUS_SUCCESS},
        {u"\\f.txt", Request(FILE_OPEN), STATUS_SUCCESS},
        {u"\\f.txt", Request(FILE_OPEN_IF), STATUS_SUCCESS},
        {u"\\d\\", Request(FILE_OPEN, FILE_DIRECTORY_FILE), STATUS_SUCCESS},
        {u"\\d\\inner", Request(FILE_OPEN, FILE_NON_DIRECTORY_FILE), STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CHandle> handle;
        EXPECT_NT(c.expected, volume.Open(c.path, c.request, handle)) << Utf8(c.path);
        // A handle must exist exactly when the open succeeds; a refused open leaves the pointer
        // empty.
        EXPECT_EQ(handle != nullptr, NT_SUCCESS(c.expected)) << Utf8(c.path);
        if (handle) {
            // Closed explicitly so that the status of the close is checked, which a plain
            // destruction would not show.
            EXPECT_NT(STATUS_SUCCESS, handle->Close());
        }
        // A failed open leaves no reference behind.
        EXPECT_EQ(volume.Cached(), 1u) << Utf8(c.path);
    }
    // The refused creations left nothing behind: newdir is not listed and the tree is as the
    // script made it.
    EXPECT_EQ(volume.List(u"\\"), (std::set<std::u16string>{u".", u"..", u"lost+found", u"f.txt", u"ro.txt", u"d"}));
    EXPECT_EQ(volume.Read(u"\\f.txt"), "hello world\n");
    volume.Unmount();
    support::ExpectFsckClean(volume.image());
}

TEST(DokanVolume, CreatesTruncatesAndMarksReadOnly) {
    TreeVolume volume;
    {
        // The inner scope closes the handle before the next step, so the later open count and the
        // image see a finished file.
        auto file = volume.MustOpen(u"\\new.txt", Request(FILE_CREATE, FILE_NON_DIRECTORY_FILE, FILE_GENERIC_WRITE));
        ASSERT_TRUE(file);
        EXPECT_EQ(file->Info().IsDirectory, 0);
        DWORD done = 0;
        EXPECT_NT(STATUS_SUCCESS, file->Write("new data", 8, done, 0));
        EXPECT_EQ(done, 8u);
    }
    {
        // With nothing under that name, FILE_OPEN_IF has to create it, and the directory option
        // decides that it becomes a directory.
        auto dir = volume.MustOpen(u"\\sub", Request(FILE_OPEN_IF, FILE_DIRECTORY_FILE, FILE_LIST_DIRECTORY));
        ASSERT_TRUE(dir);
        EXPECT_EQ(dir->Info().IsDirectory, 1);
    }
    CreateRequest readOnly = Request(FILE_CREATE, FILE_NON_DIRECTORY_FILE, FILE_GENERIC_WRITE);
    // The creating handle still gets write access; the attribute shapes the stored mode. The
    // default 0644 loses its write bit and becomes 0444, as checked at the end.
    readOnly.fileAttributes = FILE_ATTRIBUTE_READONLY;
    volume.MustOpen(u"\\sub\\locked", readOnly).reset();
    // Each overwriting disposition empties an existing file.
    for (ULONG disposition : {FILE_OVERWRITE, FILE_OVERWRITE_IF, FILE_SUPERSEDE}) {
        // Opens the file without emptying it, and has to close again before the overwriting open
        // below.
        volume.MustOpen(u"\\d\\inner", Request(FILE_OPEN_IF, 0, FILE_GENERIC_WRITE)).reset();
        {
            auto file = volume.MustOpen(u"\\d\\inner", Request(disposition, 0, FILE_GENERIC_WRITE));
            ASSERT_TRUE(file);
            BY_HANDLE_FILE_INFORMATION info{};
            EXPECT_NT(STATUS_SUCCESS, file->GetInformation(info));
            // The file holds 100 bytes in the first round and two in the later ones, so a size of
            // 0 comes from the disposition.
            EXPECT_EQ(info.nFileSizeLow, 0u) << disposition;
            DWORD done = 0;
            EXPECT_NT(STATUS_SUCCESS, file->Write("xy", 2, done, 0));
        }
    }
    // Only the two bytes of the last round remain, with nothing of the earlier content behind
    // them.
    EXPECT_EQ(volume.Read(u"\\d\\inner"), "xy");
    EXPECT_EQ(volume.Cached(), 1u);
    volume.Unmount();
    support::ExpectFsckClean(volume.image());
    // debugfs reads the image independently of the adapter, so this runs after the unmount has
    // written everything out.
    EXPECT_EQ(support::Debugfs(volume.image(), "cat /new.txt"), "new data");
    EXPECT_NE(support::Debugfs(volume.image(), "stat /sub").find("Type: directory"), std::string::npos);
    std::string locked = support::Debugfs(volume.image(), "stat /sub/locked");
    EXPECT_NE(locked.find("Type: regular"), std::string::npos) << locked;
    EXPECT_NE(locked.find("Mode:  0444"), std::string::npos) << locked;
}

// The default owner mode may carry type bits (from the registry or the pipe): only its
// permission bits reach new entries.
TEST(DokanVolume, DefaultModeKeepsOnlyPermissionBits) {
    // The type bits stand for a symbolic link, a block device, a socket and an invalid type with
    // all bits set. If they reached an inode, the new file would no longer be a regular one.
    for (u32 mode : {0120755u, 0060640u, 0140777u, 0170600u}) {
        // A fresh volume for each mode, as the default mode is fixed when the volume is mounted.
        Volume volume("", false, mode);
        volume.MustOpen(u"\\file", Request(FILE_CREATE, FILE_NON_DIRECTORY_FILE, FILE_GENERIC_WRITE)).reset();
        volume.MustOpen(u"\\dir", Request(FILE_CREATE, FILE_DIRECTORY_FILE, FILE_LIST_DIRECTORY)).reset();
        volume.Unmount();
        support::ExpectFsckClean(volume.image());
        char want[32];
        std::string file = support::Debugfs(volume.image(), "stat /file");
        // The permission bits go through unchanged for a file: 0120755 gives "0755" and 0060640
        // gives "0640".
        std::snprintf(want, sizeof want, "Mode:  %04o", mode & 0777);
        EXPECT_NE(file.find("Type: regular"), std::string::npos) << std::oct << mode << "\n" << file;
        EXPECT_NE(file.find(want), std::string::npos) << file;
        std::string dir = support::Debugfs(volume.image(), "stat /dir");
        // A directory also gets the execute bits, without which it could not be entered: 0640
        // becomes 0751 and 0600 becomes 0711.
        std::snprintf(want, sizeof want, "Mode:  %04o", (mode & 0777) | 0111);
        EXPECT_NE(dir.find("Type: directory"), std::string::npos) << dir;
        EXPECT_NE(dir.find(want), std::string::npos) << dir;
    }
}

TEST(DokanVolume, ShareAccessBetweenHandles) {
    TreeVolume volume;
    constexpr ULONG R = FILE_SHARE_READ, W = FILE_SHARE_WRITE, D = FILE_SHARE_DELETE;
    struct Case {
        ACCESS_MASK firstAccess;
        ULONG firstShare;
        ACCESS_MASK secondAccess;
        ULONG secondShare;
        NTSTATUS expected;
    };
    // Two tests apply at once: the first open must share what the second wants to do, and the
    // second must share what the first already does. A reader sharing R refuses a writer; a reader
    // sharing R and W refuses a second reader that shares only W, because that one does not allow
    // the first one's reading.
    const Case cases[] = {
        // A first open without data access is replaced by the next one.
        {FILE_READ_ATTRIBUTES, 0, FILE_READ_DATA, 0, STATUS_SUCCESS},
        {FILE_READ_ATTRIBUTES, 0, FILE_READ_ATTRIBUTES, 0, STATUS_SUCCESS},
        {FILE_READ_DATA, 0, FILE_READ_ATTRIBUTES, 0, STATUS_SUCCESS},
        {FILE_READ_DATA, R, FILE_READ_DATA, R, STATUS_SUCCESS},
        {FILE_READ_DATA, R, FILE_WRITE_DATA, R | W, STATUS_SHARING_VIOLATION},
        {FILE_READ_DATA, 0, FILE_READ_DATA, R | W | D, STATUS_SHARING_VIOLATION},
        {FILE_READ_DATA, R | W, FILE_READ_DATA, W, STATUS_SHARING_VIOLATION},
        {FILE_READ_DATA | FILE_WRITE_DATA, R | W, FILE_READ_DATA, R, STATUS_SHARING_VIOLATION},
        {FILE_READ_DATA | FILE_WRITE_DATA, R | W, FILE_WRITE_DATA, R | W, STATUS_SUCCESS},
        {FILE_WRITE_DATA, W, FILE_READ_DATA, R | W | D, STATUS_SHARING_VIOLATION},
        {FILE_WRITE_DATA, R | W, FILE_WRITE_DATA, W, STATUS_SUCCESS},
        // Delete access needs the first open to share delete, and the other way round.
        {FILE_READ_DATA, R | W, DELETE, R | W | D, STATUS_SHARING_VIOLATION},
        {FILE_READ_DATA, R | W | D, DELETE, R | W | D, STATUS_SUCCESS},
        {DELETE, R | W | D, FILE_READ_DATA, R | W, STATUS_SHARING_VIOLATION},
        // A first open for delete alone shares no data access.
        {DELETE, R | W | D, FILE_READ_DATA, R | W | D, STATUS_SHARING_VIOLATION},
        {DELETE | FILE_READ_DATA, R | W | D, FILE_READ_DATA, R | W | D, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CHandle> first, second;
        ASSERT_NT(STATUS_SUCCESS, volume.Open(u"\\f.txt", Request(FILE_OPEN, 0, c.firstAccess, c.firstShare), first));
        // Opened while the first handle is still held, since sharing is judged only against
        // handles that are open.
        EXPECT_NT(c.expected, volume.Open(u"\\f.txt", Request(FILE_OPEN, 0, c.secondAccess, c.secondShare), second))
            << std::hex << c.firstAccess << "/" << c.firstShare << " then " << c.secondAccess << "/" << c.secondShare;
        second.reset();
        // Both handles are closed before the next row, or the file would keep the share mode of
        // this one.
        first.reset();
    }
    // FILE_CREATE of an open file, and an overwrite of an open directory, collide.
    auto file = volume.MustOpen(u"\\f.txt");
    auto dir = volume.MustOpen(u"\\d", Request(FILE_OPEN, FILE_DIRECTORY_FILE, FILE_LIST_DIRECTORY));
    std::unique_ptr<CHandle> other;
    // The file is already open here, so these three requests are judged against an open object and
    // not against a fresh lookup.
    EXPECT_NT(STATUS_OBJECT_NAME_COLLISION, volume.Open(u"\\f.txt", Request(FILE_CREATE), other));
    EXPECT_NT(STATUS_OBJECT_NAME_COLLISION, volume.Open(u"\\d", Request(FILE_OVERWRITE_IF), other));
    EXPECT_NT(STATUS_NOT_A_DIRECTORY, volume.Open(u"\\f.txt", Request(FILE_OPEN, FILE_DIRECTORY_FILE), other));
    file.reset();
    dir.reset();
    // The refused opens took no reference on the two objects, so only the root is left.
    EXPECT_EQ(volume.Cached(), 1u);
}

TEST(DokanVolume, DeleteOnCloseWithTwoHandles) {
    TreeVolume volume;
    // The default request shares delete; without that the open for delete below would be refused.
    auto reader = volume.MustOpen(u"\\f.txt");
    ASSERT_TRUE(reader);
    // The delete is asked for in the open itself and takes effect as handles close, without a
    // separate delete call.
    auto deleter = volume.MustOpen(u"\\f.txt", Request(FILE_OPEN, FILE_DELETE_ON_CLOSE, DELETE));
    ASSERT_TRUE(deleter);
    // Closing the handle that asked for the delete does not remove the file, because the reader
    // still holds it.
    EXPECT_NT(STATUS_SUCCESS, deleter->Close());
    // The file stays listed and readable until its last handle closes; a new open that
    // does not share delete is refused meanwhile.
    EXPECT_TRUE(volume.List(u"\\").count(u"f.txt"));
    std::unique_ptr<CHandle> late;
    EXPECT_NT(STATUS_ACCESS_DENIED, volume.Open(u"\\f.txt", Request(FILE_OPEN, 0, FILE_GENERIC_READ, FILE_SHARE_READ), late));
    char data[5] = {};
    DWORD done = 0;
    EXPECT_NT(STATUS_SUCCESS, reader->Read(data, 5, done, 0));
    EXPECT_EQ(std::string(data, done), "hello");
    // This was the last handle, so the name disappears with it.
    EXPECT_NT(STATUS_SUCCESS, reader->Close());
    EXPECT_FALSE(volume.List(u"\\").count(u"f.txt"));

    // The delete disposition on an open handle works the same way.
    auto first = volume.MustOpen(u"\\d\\inner");
    auto second = volume.MustOpen(u"\\d\\inner", Request(FILE_OPEN, 0, DELETE));
    // Succeeds at once but only marks the file; the entry is still listed after this handle closes
    // and goes with the first handle.
    EXPECT_NT(STATUS_SUCCESS, second->Delete());
    second.reset();
    EXPECT_TRUE(volume.List(u"\\d").count(u"inner"));
    first.reset();
    EXPECT_FALSE(volume.List(u"\\d").count(u"inner"));
    EXPECT_EQ(volume.Cached(), 1u);
    volume.Unmount();
    support::ExpectFsckClean(volume.image());
    // Read from the image itself, so the entry is gone from the disk and not just hidden by the
    // adapter.
    EXPECT_EQ(ExtNames(volume.image(), "/d"), (std::set<std::string>{".", ".."}));
}

// Symbolic links, FIFOs, sockets and device nodes keep their target or device number in
// the inode: an open that would write, append or truncate is refused and changes nothing;
// a link reads as its target, the others read as empty.
TEST(DokanVolume, SpecialFilesTakeNoData) {
    // With its leading slash the target has 71 characters, too long for the 60 bytes an inode has
    // for it, so it goes to a data block. The other target, with 13, fits in the inode. Both kinds
    // of link must behave alike.
    const std::string longTarget(70, 't');
    Volume volume("symlink fast /short/target\n"
                  "symlink slow /" + longTarget + "\n"
                  "mknod fifo p\n"
                  "mknod chr c 1 3\n"
                  "mknod blk b 8 1\n");
    const std::u16string names[] = {u"\\fast", u"\\slow", u"\\fifo", u"\\chr", u"\\blk"};
    // Each of these would write, append or empty the file. FILE_OVERWRITE is here with read access
    // alone, as the disposition by itself would already change the file.
    const CreateRequest refused[] = {
        Request(FILE_OPEN, 0, FILE_GENERIC_WRITE),
        Request(FILE_OPEN, FILE_NON_DIRECTORY_FILE, FILE_APPEND_DATA | SYNCHRONIZE),
        Request(FILE_OPEN, 0, 0x40000000),  // GENERIC_WRITE
        Request(FILE_OPEN_IF, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE),
        Request(FILE_OVERWRITE, 0, FILE_GENERIC_READ),
        Request(FILE_OVERWRITE_IF, 0, FILE_GENERIC_WRITE),
        Request(FILE_SUPERSEDE, 0, FILE_GENERIC_WRITE),
    };
    for (const std::u16string& name : names) {
        for (const CreateRequest& request : refused) {
            std::unique_ptr<CHandle> handle;
            // With no other handle open, the request goes through the path for a file that is not
            // yet held.
            EXPECT_NT(STATUS_ACCESS_DENIED, volume.Open(name, request, handle)) << Utf8(name);
            // The same once another handle holds the file open.
            auto reader = volume.MustOpen(name);
            EXPECT_NT(STATUS_ACCESS_DENIED, volume.Open(name, request, handle)) << Utf8(name);
            if (reader) {
                DWORD done = 1;
                // The open handle must refuse these too, since a write or a new size would
                // overwrite the target or device number in the inode.
                EXPECT_NT(STATUS_ACCESS_DENIED, reader->Write("x", 1, done, 0));
                EXPECT_NT(STATUS_ACCESS_DENIED, reader->SetEndOfFile(0));
            }
        }
    }
    // Reading a link gives the text of its target and does not follow it; neither target exists on
    // the volume.
    EXPECT_EQ(volume.Read(u"\\fast"), "/short/target");
    EXPECT_EQ(volume.Read(u"\\slow"), "/" + longTarget);
    for (const char16_t* name : {u"\\fifo", u"\\chr", u"\\blk"}) EXPECT_EQ(volume.Read(name), "");
    // Deleting one is still allowed.
    auto chr = volume.MustOpen(u"\\chr", Request(FILE_OPEN, 0, DELETE));
    ASSERT_TRUE(chr);
    EXPECT_NT(STATUS_SUCCESS, chr->Delete());
    chr.reset();
    EXPECT_EQ(volume.Cached(), 1u);
    volume.Unmount();
    support::ExpectFsckClean(volume.image());
    // Checked on the image as well: the target in the inode and the device number 8:1 came through
    // every refused request unchanged.
    EXPECT_NE(support::Debugfs(volume.image(), "stat fast").find("Fast link dest: \"/short/target\""),
              std::string::npos);
    EXPECT_NE(support::Debugfs(volume.image(), "stat blk").find("Device major/minor number: 08:01"),
              std::string::npos);
    EXPECT_FALSE(ExtNames(volume.image(), "/").count("chr"));
}

// A delete with POSIX semantics frees the name as its handle closes while another handle
// keeps the file: a new file under the name is another object, and the old one goes with
// its last handle without touching the new one.
TEST(DokanVolume, PosixDeleteFreesTheNameAtOnce) {
    TreeVolume volume;
    auto reader = volume.MustOpen(u"\\f.txt");
    ASSERT_TRUE(reader);
    {
        // The scope closes this handle, and that close is what frees the name, while the reader
        // stays open.
        auto deleter = volume.MustOpen(u"\\f.txt", Request(FILE_OPEN, 0, DELETE));
        ASSERT_TRUE(deleter);
        // The argument asks for POSIX semantics. Without it the name would stay until the reader
        // closed, as in the test with two handles.
        EXPECT_NT(STATUS_SUCCESS, deleter->Delete(true));
    }
    EXPECT_FALSE(volume.List(u"\\").count(u"f.txt"));
    std::unique_ptr<CHandle> missing;
    EXPECT_NT(STATUS_OBJECT_NAME_NOT_FOUND, volume.Open(u"\\f.txt", Request(FILE_OPEN), missing));
    // FILE_CREATE fails on an existing name, so its success shows that the name is really free.
    auto fresh = volume.MustOpen(u"\\f.txt", Request(FILE_CREATE, 0, FILE_GENERIC_WRITE));
    ASSERT_TRUE(fresh);
    // Longer than one block of 1024 bytes and unlike the old text, so a mix-up of the two files
    // would show in the size or the content.
    const std::string data(1500, 'n');
    DWORD done = 0;
    EXPECT_NT(STATUS_SUCCESS, fresh->Write(data.data(), static_cast<DWORD>(data.size()), done, 0));
    fresh.reset();
    char old[12] = {};
    EXPECT_NT(STATUS_SUCCESS, reader->Read(old, sizeof old, done, 0));
    EXPECT_EQ(std::string(old, done), "hello world\n");
    BY_HANDLE_FILE_INFORMATION information{};
    EXPECT_NT(STATUS_SUCCESS, reader->GetInformation(information));
    // The old handle reports the 12 bytes of its own file and not the 1500 of the new one under
    // the same name.
    EXPECT_EQ(information.nFileSizeLow, 12u);
    // The file has no name left, so there is nothing to rename.
    EXPECT_NT(STATUS_ACCESS_DENIED, reader->Move(u"\\g.txt", false));
    // Closing the last handle frees the old file; the read that follows shows that the new file
    // kept its name and data.
    reader.reset();
    EXPECT_EQ(volume.Read(u"\\f.txt"), data);
    // The last handle deleting with POSIX semantics removes the name as before.
    {
        auto last = volume.MustOpen(u"\\d\\inner", Request(FILE_OPEN, 0, DELETE));
        ASSERT_TRUE(last);
        EXPECT_NT(STATUS_SUCCESS, last->Delete(true));
    }
    EXPECT_FALSE(volume.List(u"\\d").count(u"inner"));
    EXPECT_EQ(volume.Cached(), 1u);
    volume.Unmount();
    support::ExpectFsckClean(volume.image());
    EXPECT_EQ(support::Debugfs(volume.image(), "cat /f.txt"), data);
}

TEST(DokanVolume, DeleteDirectory) {
    TreeVolume volume;
    {
        // Not empty: refused at the delete request, not at close.
        auto dir = volume.MustOpen(u"\\d", Request(FILE_OPEN, FILE_DIRECTORY_FILE, DELETE));
        // The directory still holds inner. Reporting this now lets the caller see it, which a
        // failure at close would not.
        EXPECT_NT(STATUS_DIRECTORY_NOT_EMPTY, dir->Delete());
        auto lost = volume.MustOpen(u"\\lost+found", Request(FILE_OPEN, FILE_DIRECTORY_FILE, DELETE));
        // This directory belongs to the file system check and may not be deleted, whether it is
        // empty or not.
        EXPECT_NT(STATUS_CANNOT_DELETE, lost->Delete());
        auto file = volume.MustOpen(u"\\f.txt", Request(FILE_OPEN, 0, DELETE));
        // The file goes when the scope ends, in contrast to the two directories, and is missing
        // from the listing at the end.
        EXPECT_NT(STATUS_SUCCESS, file->Delete());
    }
    volume.MustOpen(u"\\empty", Request(FILE_CREATE, FILE_DIRECTORY_FILE, FILE_LIST_DIRECTORY)).reset();
    {
        // The first open did not share delete: the directory cannot be deleted.
        auto keeper = volume.MustOpen(u"\\empty", Request(FILE_OPEN, FILE_DIRECTORY_FILE, FILE_LIST_DIRECTORY,
                                                          FILE_SHARE_READ | FILE_SHARE_WRITE));
        // Opens without trouble because it asks for no delete access; the missing share shows only
        // when the delete is requested.
        auto dir = volume.MustOpen(u"\\empty", Request(FILE_OPEN, FILE_DIRECTORY_FILE, FILE_READ_ATTRIBUTES));
        EXPECT_NT(STATUS_SHARING_VIOLATION, dir->Delete());
    }
    {
        auto dir = volume.MustOpen(u"\\empty", Request(FILE_OPEN, FILE_DIRECTORY_FILE, DELETE));
        EXPECT_NT(STATUS_SUCCESS, dir->Delete());
        // Marked for delete but still listed, as its handle is open. It goes at the end of this
        // scope.
        EXPECT_TRUE(volume.List(u"\\").count(u"empty"));
    }
    EXPECT_EQ(volume.List(u"\\"), (std::set<std::u16string>{u".", u"..", u"lost+found", u"ro.txt", u"d"}));
    volume.Unmount();
    support::ExpectFsckClean(volume.image());
}

TEST(DokanVolume, ReadsAndWritesClippedAtTheEnd) {
    TreeVolume volume;
    auto file = volume.MustOpen(u"\\d\\inner", Request(FILE_OPEN, 0, FILE_GENERIC_READ | FILE_GENERIC_WRITE));
    ASSERT_TRUE(file);
    const std::string original = support::Pattern(100, 7);
    char buffer[256];
    // Starts at another value, so the 0 below must have been set by the read.
    DWORD done = 99;
    // A read that starts at the end succeeds with no bytes instead of reporting an error.
    EXPECT_NT(STATUS_SUCCESS, file->Read(buffer, 100, done, 100));
    EXPECT_EQ(done, 0u);
    // From offset 90 of 100 only 10 bytes are left, so a request for 100 returns 10.
    EXPECT_NT(STATUS_SUCCESS, file->Read(buffer, 100, done, 90));
    ASSERT_EQ(done, 10u);
    EXPECT_EQ(std::string(buffer, 10), original.substr(90));

    // Paging writes never extend the file.
    dokan::IoFlags paging;
    paging.pagingIo = true;
    // Starts at the end of the file, where a paging write has nothing to cover: it succeeds and
    // writes nothing.
    EXPECT_NT(STATUS_SUCCESS, file->Write("PPPPPPPPPPPPPPPPPPPP", 20, done, 100, paging));
    EXPECT_EQ(done, 0u);
    // Of the 20 bytes from offset 90, the first 10 lie inside the file and are written; the rest
    // is dropped.
    EXPECT_NT(STATUS_SUCCESS, file->Write("PPPPPPPPPPPPPPPPPPPP", 20, done, 90, paging));
    EXPECT_EQ(done, 10u);
    dokan::IoFlags pagingAppend = paging;
    pagingAppend.writeToEndOfFile = true;
    // An append starts at the end, so with the paging flag set there is no room for it and again
    // nothing is written.
    EXPECT_NT(STATUS_SUCCESS, file->Write("QQ", 2, done, 0, pagingAppend));
    EXPECT_EQ(done, 0u);
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_NT(STATUS_SUCCESS, file->GetInformation(info));
    EXPECT_EQ(info.nFileSizeLow, 100u);

    // A write 4 KiB past the end extends the file and zero-fills the gap; an append goes
    // to the end whatever its offset.
    EXPECT_NT(STATUS_SUCCESS, file->Write("tail", 4, done, 100 + 4096));
    EXPECT_EQ(done, 4u);
    dokan::IoFlags append;
    append.writeToEndOfFile = true;
    // The offset 0 is ignored. The two bytes go to 4200 and the size becomes 4202, which is 100 +
    // 4096 + 6.
    EXPECT_NT(STATUS_SUCCESS, file->Write("++", 2, done, 0, append));
    EXPECT_NT(STATUS_SUCCESS, file->GetInformation(info));
    EXPECT_EQ(info.nFileSizeLow, 100u + 4096 + 6);
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    // The end of file moves both ways; growing reads back as zeros.
    EXPECT_NT(STATUS_SUCCESS, file->SetEndOfFile(50));
    // Grows again after the cut to 50. The 10 bytes gained must be zeros and not the old content
    // that stood there before the cut.
    EXPECT_NT(STATUS_SUCCESS, file->SetEndOfFile(60));
    file.reset();
    std::string expected = original.substr(0, 50) + std::string(10, '\0');
    EXPECT_EQ(volume.Read(u"\\d\\inner"), expected);
    volume.Unmount();
    support::ExpectFsckClean(volume.image());
    // The same bytes are on the disk, so the cleared tail was written out and did not exist just
    // in memory.
    EXPECT_EQ(support::Debugfs(volume.image(), "cat /d/inner"), expected);
}

TEST(DokanWildcard, Table) {
    struct Case {
        std::u16string pattern;
        std::u16string name;
        bool match;
    };
    // "<" works like "*", ">" like "?" and a double quote stands for the dot. Matching is
    // case-sensitive and covers the whole name. "*a*b" on "xaab" and "*ab" on "aab" need a star to
    // take more characters after a first try fails; "a*?" needs one character beyond the "a".
    const Case cases[] = {
        {u"*", u"", true},           {u"", u"", true},           {u"", u"a", false},
        {u"<", u"abc", true},        {u"*.txt", u"a.txt", true}, {u"*.txt", u"A.TXT", false},
        {u"?.txt", u"a.txt", true},  {u"?.txt", u"ab.txt", false}, {u">.txt", u"b.txt", true},
        {u"a\"txt", u"a.txt", true}, {u"a\"txt", u"axtxt", false}, {u"*a*b", u"xaab", true},
        {u"*a*b", u"xaabc", false},  {u"a*", u"a", true},         {u"a*?", u"a", false},
        {u"*ab", u"aab", true},      {u"**", u"x", true},         {u"x", u"xy", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CDokanVolumeManager::matchWildcard(c.pattern, c.name), c.match)
            << Utf8(c.pattern) << " ~ " << Utf8(c.name);
    // The root keeps its slash, while a trailing separator is dropped from a longer path: "\a\b\"
    // becomes "/a/b".
    EXPECT_EQ(CDokanVolumeManager::normalizePath(u"\\"), u"/");
    EXPECT_EQ(CDokanVolumeManager::normalizePath(u"\\a\\b\\"), u"/a/b");
}

TEST(DokanVolume, PatternsAndMappedNames) {
    TreeVolume volume;
    // Windows names with the private-use units make ext names Windows could not hold.
    const std::u16string made[] = {u"a.txt", u"A.TXT", u"b.dat", u"a\uF02Bb", u"tail\uF028",
                                   u"dot\uF029", u"ctl\uF001x", u"q\uF025"};
    // Each name is created and closed before the next. "a.txt" and "A.TXT" are two files, because
    // names on this volume differ by case.
    for (const auto& name : made)
        volume.MustOpen(u"\\d\\" + name, Request(FILE_CREATE, FILE_NON_DIRECTORY_FILE, FILE_GENERIC_WRITE)).reset();
    std::set<std::u16string> all = {u".", u"..", u"inner"};
    all.insert(std::begin(made), std::end(made));
    EXPECT_EQ(volume.List(u"\\d"), all);
    // The pattern matches by case too, so "A.TXT" is not in the result.
    EXPECT_EQ(volume.List(u"\\d", u"*.txt"), (std::set<std::u16string>{u"a.txt"}));
    EXPECT_EQ(volume.List(u"\\d", u"?.TXT"), (std::set<std::u16string>{u"A.TXT"}));
    EXPECT_EQ(volume.List(u"\\d", u"<.dat"), (std::set<std::u16string>{u"b.dat"}));
    // ">" takes one character, here the dot of "a.txt".
    EXPECT_EQ(volume.List(u"\\d", u"a>txt"), (std::set<std::u16string>{u"a.txt"}));
    EXPECT_EQ(volume.List(u"\\d", u"a\uF02B*"), (std::set<std::u16string>{u"a\uF02Bb"}));
    // A pattern without wildcards works as a lookup of one name, and the private-use unit in it is
    // compared like any other.
    EXPECT_EQ(volume.List(u"\\d", u"tail\uF028"), (std::set<std::u16string>{u"tail\uF028"}));
    // A pattern that matches nothing gives an empty list with a success status; List checks that
    // status itself.
    EXPECT_EQ(volume.List(u"\\d", u"nothing*"), (std::set<std::u16string>{}));
    // A plain ":" is taken as "/" and finds nothing.
    std::unique_ptr<CHandle> none;
    EXPECT_NT(STATUS_OBJECT_NAME_NOT_FOUND, volume.Open(u"\\d\\a:b", Request(FILE_OPEN), none));
    // Mapped names open, rename and delete.
    {
        auto file = volume.MustOpen(u"\\d\\a\uF02Bb", Request(FILE_OPEN, 0, FILE_GENERIC_WRITE | DELETE));
        DWORD done = 0;
        EXPECT_NT(STATUS_SUCCESS, file->Write("colon", 5, done, 0));
        // Held open because a rename needs its target folder open, even when it stays in the same
        // folder.
        auto dir = volume.MustOpen(u"\\d", Request(FILE_OPEN, FILE_DIRECTORY_FILE, FILE_ADD_FILE));
        // The name the handle was opened with is left behind. On the disk the new one reads
        // "c:d.", as U+F02B stands for the colon and U+F029 for a dot at the end.
        EXPECT_NT(STATUS_SUCCESS, file->Move(u"\\d\\c\uF02Bd\uF029", false));
    }
    EXPECT_EQ(volume.Read(u"\\d\\c\uF02Bd\uF029"), "colon");
    {
        auto file = volume.MustOpen(u"\\d\\ctl\uF001x", Request(FILE_OPEN, 0, DELETE));
        EXPECT_NT(STATUS_SUCCESS, file->Delete());
    }
    volume.Unmount();
    support::ExpectFsckClean(volume.image());
    // The names as ext stores them: U+F028 became a trailing space, U+F029 a trailing dot and
    // U+F025 a question mark. The renamed file appears under its new name only, and the deleted
    // one is gone.
    EXPECT_EQ(ExtNames(volume.image(), "/d"),
              (std::set<std::string>{".", "..", "inner", "a.txt", "A.TXT", "b.dat", "tail ", "dot.", "c:d.", "q?"}));
}

TEST(DokanVolume, RenameRules) {
    TreeVolume volume;
    volume.MustOpen(u"\\d\\sub", Request(FILE_CREATE, FILE_DIRECTORY_FILE, FILE_LIST_DIRECTORY)).reset();
    // The root and \d stay open as the target folders of the renames below. Without them a move
    // would be refused for that reason and not for the one being tested.
    auto root = volume.MustOpen(u"\\", Request(FILE_OPEN, FILE_DIRECTORY_FILE, FILE_ADD_FILE));
    auto dirD = volume.MustOpen(u"\\d", Request(FILE_OPEN, FILE_DIRECTORY_FILE, FILE_ADD_FILE));
    {
        auto file = volume.MustOpen(u"\\f.txt", Request(FILE_OPEN, 0, DELETE));
        // Onto a directory: a collision even with replace asked.
        EXPECT_NT(STATUS_OBJECT_NAME_COLLISION, file->Move(u"\\d\\sub", true));
        // Onto an open path: refused.
        EXPECT_NT(STATUS_ACCESS_DENIED, file->Move(u"\\d", true));
        // Onto a file: only with replace.
        EXPECT_NT(STATUS_OBJECT_NAME_COLLISION, file->Move(u"\\ro.txt", false));
        // The root can never be the target of a rename, even with replace asked.
        EXPECT_NT(STATUS_INVALID_PARAMETER, file->Move(u"\\", true));
        EXPECT_NT(STATUS_ACCESS_DENIED, file->Move(u"\\lost+found", true));
        // The name is refused for its ".." part before the path is resolved.
        EXPECT_NT(STATUS_OBJECT_NAME_INVALID, file->Move(u"\\d\\..\\moved", false));
        // The target's folder must be open, as Windows opens it for a rename.
        EXPECT_NT(STATUS_ACCESS_DENIED, file->Move(u"\\d\\sub\\moved", false));
        // The read-only mark of ro.txt does not protect it from being replaced: the file that had
        // the name f.txt takes it over.
        EXPECT_NT(STATUS_SUCCESS, file->Move(u"\\ro.txt", true));
        // The handle follows its file and now reports the new name.
        EXPECT_EQ(file->Name(), u"\\ro.txt");
    }
    EXPECT_EQ(volume.Read(u"\\ro.txt"), "hello world\n");
    {
        auto dir = volume.MustOpen(u"\\d", Request(FILE_OPEN, FILE_DIRECTORY_FILE, DELETE));
        // Open so that the second move below has its target folder held and fails only because it
        // would put the directory below itself.
        auto sub = volume.MustOpen(u"\\d\\sub", Request(FILE_OPEN, FILE_DIRECTORY_FILE, FILE_ADD_SUBDIRECTORY));
        // A directory never moves into itself or below itself.
        EXPECT_NT(STATUS_INVALID_PARAMETER, dir->Move(u"\\d\\inside", false));
        EXPECT_NT(STATUS_INVALID_PARAMETER, dir->Move(u"\\d\\sub\\deeper", false));
        // Closed here, leaving inner as the path below \d that stands in the way of the next move.
        sub.reset();
        // A directory with an open path below it stays where it is.
        auto inner = volume.MustOpen(u"\\d\\inner");
        EXPECT_NT(STATUS_ACCESS_DENIED, dir->Move(u"\\e", false));
        inner.reset();
        // A directory does not replace a file: refused before the file is touched.
        EXPECT_NT(STATUS_ACCESS_DENIED, dir->Move(u"\\ro.txt", true));
        // Closes the other handle on \d, so that the directory is moved through its only open
        // handle.
        dirD.reset();
        EXPECT_NT(STATUS_SUCCESS, dir->Move(u"\\e", false));
    }
    root.reset();
    EXPECT_EQ(volume.Read(u"\\ro.txt"), "hello world\n");
    // The children went along with the directory without being renamed themselves.
    EXPECT_EQ(volume.List(u"\\e"), (std::set<std::u16string>{u".", u"..", u"inner", u"sub"}));
    EXPECT_EQ(volume.Cached(), 1u);
    volume.Unmount();
    support::ExpectFsckClean(volume.image());
}

// A rename with POSIX semantics replaces a target that is open, in one step: the target's
// handles keep the old file, without a name, to their last close. Without POSIX semantics,
// or when a handle of the target does not share delete, the open target stays.
TEST(DokanVolume, PosixRenameReplacesAnOpenTarget) {
    TreeVolume volume;
    // The folder of the target, held open as every rename here needs it.
    auto root = volume.MustOpen(u"\\", Request(FILE_OPEN, FILE_DIRECTORY_FILE, FILE_ADD_FILE));
    {
        auto fresh = volume.MustOpen(u"\\new.txt", Request(FILE_CREATE, 0, FILE_GENERIC_WRITE));
        ASSERT_TRUE(fresh);
        DWORD done = 0;
        EXPECT_NT(STATUS_SUCCESS, fresh->Write("new text", 8, done, 0));
    }
    // Shares delete by default, which is what later allows the target to be replaced under it.
    auto reader = volume.MustOpen(u"\\f.txt");
    ASSERT_TRUE(reader);
    {
        auto source = volume.MustOpen(u"\\new.txt", Request(FILE_OPEN, 0, DELETE));
        // Replace is asked but not POSIX semantics, so the open target stops the rename.
        EXPECT_NT(STATUS_ACCESS_DENIED, source->Move(u"\\f.txt", true));
        // POSIX semantics do not imply replace: an existing target is still a collision.
        EXPECT_NT(STATUS_OBJECT_NAME_COLLISION, source->Move(u"\\ro.txt", false, true));
        {
            // Does not share delete, so even a POSIX rename has to leave this target alone. It
            // closes with its scope.
            auto unshared = volume.MustOpen(u"\\ro.txt", Request(FILE_OPEN, 0, FILE_GENERIC_READ, FILE_SHARE_READ));
            EXPECT_NT(STATUS_ACCESS_DENIED, source->Move(u"\\ro.txt", true, true));
        }
        // The three refusals before left the source where it was, so the same handle can still
        // make this move.
        EXPECT_NT(STATUS_SUCCESS, source->Move(u"\\f.txt", true, true));
    }
    EXPECT_EQ(volume.Read(u"\\f.txt"), "new text");
    EXPECT_FALSE(volume.List(u"\\").count(u"new.txt"));
    char old[12] = {};
    DWORD done = 0;
    EXPECT_NT(STATUS_SUCCESS, reader->Read(old, sizeof old, done, 0));
    EXPECT_EQ(std::string(old, done), "hello world\n");
    BY_HANDLE_FILE_INFORMATION information{};
    EXPECT_NT(STATUS_SUCCESS, reader->GetInformation(information));
    // The old file has no name any more but lives on through this handle, with its content intact.
    EXPECT_EQ(information.nNumberOfLinks, 0u);
    EXPECT_NT(STATUS_ACCESS_DENIED, reader->Move(u"\\g.txt", false));
    reader.reset();
    root.reset();
    EXPECT_EQ(volume.Read(u"\\f.txt"), "new text");
    volume.Unmount();
    support::ExpectFsckClean(volume.image());
    EXPECT_EQ(support::Debugfs(volume.image(), "cat /f.txt"), "new text");
}

// On a read-only volume everything that would change it fails with the write-protect
// status, and the image keeps every byte.
TEST(DokanVolume, ReadOnlyVolumeRefusesChanges) {
    TreeVolume volume(true);
    // Taken after the mount and the tree script, so the comparison at the end covers just what
    // happens on the read-only volume.
    const std::string before = support::ReadFile(volume.image());
    std::unique_ptr<CHandle> handle;
    // The dispositions that would empty the file are refused in the open already, before a handle
    // exists.
    for (ULONG disposition : {FILE_OVERWRITE, FILE_OVERWRITE_IF, FILE_SUPERSEDE})
        EXPECT_NT(STATUS_MEDIA_WRITE_PROTECTED, volume.Open(u"\\f.txt", Request(disposition, 0, FILE_GENERIC_WRITE), handle));
    EXPECT_NT(STATUS_MEDIA_WRITE_PROTECTED, volume.Open(u"\\f.txt", Request(FILE_OPEN, FILE_DELETE_ON_CLOSE, DELETE), handle));
    EXPECT_NT(STATUS_MEDIA_WRITE_PROTECTED, volume.Open(u"\\new", Request(FILE_CREATE), handle));
    {
        // Held so that the move below cannot fail for want of an open target folder.
        auto root = volume.MustOpen(u"\\", Request(FILE_OPEN, FILE_DIRECTORY_FILE, FILE_ADD_FILE));
        // Delete access is granted even here. It is the later change that fails, and so the tests
        // can reach each of those calls.
        auto file = volume.MustOpen(u"\\f.txt", Request(FILE_OPEN, 0, FILE_GENERIC_READ | DELETE));
        ASSERT_TRUE(file);
        // Overwrite-opens of an open file fail the same way.
        EXPECT_NT(STATUS_MEDIA_WRITE_PROTECTED, volume.Open(u"\\f.txt", Request(FILE_OVERWRITE_IF, 0, FILE_GENERIC_WRITE), handle));
        DWORD done = 0;
        // The handle has no write access either, yet the status names the protected volume, which
        // tells the caller the real cause.
        EXPECT_NT(STATUS_MEDIA_WRITE_PROTECTED, file->Write("x", 1, done, 0));
        EXPECT_NT(STATUS_MEDIA_WRITE_PROTECTED, file->Delete());
        EXPECT_NT(STATUS_MEDIA_WRITE_PROTECTED, file->Move(u"\\g.txt", false));
        auto dir = volume.MustOpen(u"\\d", Request(FILE_OPEN, FILE_DIRECTORY_FILE, DELETE));
        EXPECT_NT(STATUS_MEDIA_WRITE_PROTECTED, dir->Delete());
        FILETIME time{1, 2};
        EXPECT_NT(STATUS_MEDIA_WRITE_PROTECTED, file->SetTime(&time, &time, &time));
        dokan::VolumeInformation info;
        EXPECT_NT(STATUS_SUCCESS, root->GetVolumeInformation(info));
        // The usual flags, as a writable volume reports them, with the read-only flag added.
        EXPECT_EQ(info.fileSystemFlags, 0x107u | FILE_READ_ONLY_VOLUME);
    }
    EXPECT_EQ(volume.Read(u"\\f.txt"), "hello world\n");
    EXPECT_EQ(volume.List(u"\\"), (std::set<std::u16string>{u".", u"..", u"lost+found", u"f.txt", u"ro.txt", u"d"}));
    volume.Unmount();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both images, 8 MiB each, on a
    // failure.
    EXPECT_TRUE(support::ReadFile(volume.image()) == before) << "a read-only volume was written";
}

TEST(DokanVolume, SecurityQueryWithShortBuffer) {
    Volume volume;
    // Owner and group Everyone, a DACL granting Everyone 0x1FFFFF: self-relative.
    const std::vector<unsigned char> expected = {
        0x01, 0x00, 0x04, 0x80, 0x30, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x14, 0x00, 0x00, 0x00,                                                  // header
        0x02, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x00,                          // ACL
        0x00, 0x00, 0x14, 0x00, 0xFF, 0xFF, 0x1F, 0x00,                          // ACE
        0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  // its SID
        0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  // owner
        0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  // group
    };
    auto root = volume.MustOpen(u"\\", Request(FILE_OPEN, FILE_DIRECTORY_FILE, READ_CONTROL));
    ASSERT_TRUE(root);
    // One byte too short and filled with a pattern, to see both the refusal and what becomes of
    // the buffer.
    std::vector<unsigned char> buffer(expected.size() - 1, 0xAA);
    ULONG needed = 0;
    EXPECT_NT(STATUS_BUFFER_OVERFLOW, root->GetSecurity(DACL_SECURITY_INFORMATION, buffer, needed));
    // The full size is reported although nothing fitted: a header of 20 bytes, 8 for the ACL, 8
    // for the ACE and three SIDs of 12, together 72.
    EXPECT_EQ(needed, expected.size());
    // The short buffer is cleared and no partial descriptor is left in it.
    EXPECT_EQ(buffer, std::vector<unsigned char>(expected.size() - 1, 0));
    // Eight bytes more than needed; they are cut off again before the comparison.
    buffer.assign(expected.size() + 8, 0xAA);
    // Only the owner is asked for here, and the whole descriptor is returned all the same.
    EXPECT_NT(STATUS_SUCCESS, root->GetSecurity(OWNER_SECURITY_INFORMATION, buffer, needed));
    buffer.resize(expected.size());
    EXPECT_EQ(buffer, expected);
    // An empty buffer is an invalid parameter, not one that is merely too short.
    buffer.clear();
    EXPECT_NT(NtStatusFromWin32(ERROR_INVALID_PARAMETER), root->GetSecurity(DACL_SECURITY_INFORMATION, buffer, needed));
}

TEST(DokanVolume, VolumeInformationAndFreeSpace) {
    Volume volume;
    auto root = volume.MustOpen(u"\\", Request(FILE_OPEN, FILE_DIRECTORY_FILE, FILE_READ_ATTRIBUTES));
    ASSERT_TRUE(root);
    dokan::VolumeInformation info;
    EXPECT_NT(STATUS_SUCCESS, root->GetVolumeInformation(info));
    EXPECT_EQ(dokan::BufferText(info.name), u"abcdef");
    EXPECT_EQ(dokan::BufferText(info.fileSystemName), u"ext4");
    // The same number must appear in the information of a file on the volume, which is checked
    // further down.
    EXPECT_EQ(info.serialNumber, 0xE2F6336Bu);
    EXPECT_EQ(info.maximumComponentLength, 260u);
    EXPECT_EQ(info.fileSystemFlags, 0x107u);
    // Short buffers: cut, and terminated inside the buffer.
    EXPECT_NT(STATUS_SUCCESS, root->GetVolumeInformation(info, 3, 4));
    // The sizes count units including the terminator: 3 leave room for "ab" and 4 for "ext".
    ASSERT_EQ(info.name.size(), 3u);
    EXPECT_EQ(info.name, (std::vector<WCHAR>{u'a', u'b', 0}));
    EXPECT_EQ(info.fileSystemName, (std::vector<WCHAR>{u'e', u'x', u't', 0}));
    EXPECT_NT(STATUS_SUCCESS, root->GetVolumeInformation(info, 1, 0));
    // With room for one unit only the terminator is stored. A size of 0 for the other name stores
    // nothing at all and still succeeds.
    EXPECT_EQ(info.name, (std::vector<WCHAR>{0}));
    EXPECT_TRUE(info.fileSystemName.empty());

    ULONGLONG available = 0, total = 0, totalFree = 0;
    EXPECT_NT(STATUS_SUCCESS, root->GetDiskFreeSpace(available, total, totalFree));
    // As statfs: the data blocks, the free blocks, and those free beyond the root reserve.
    u64 overhead = std::stoull(support::DumpeField(volume.image(), "Overhead clusters"));
    // The total leaves out the blocks the file system needs for itself, which are its overhead.
    EXPECT_EQ(total, (8192ull - overhead) * 1024);
    u64 freeBlocks = std::stoull(support::DumpeField(volume.image(), "Free blocks"));
    u64 reserved = std::stoull(support::DumpeField(volume.image(), "Reserved block count"));
    EXPECT_EQ(totalFree, freeBlocks * 1024);
    // Linux keeps 2% of an extent volume back as well.
    EXPECT_EQ(available, (freeBlocks - reserved - 8192 / 50) * 1024);
    BY_HANDLE_FILE_INFORMATION file{};
    EXPECT_NT(STATUS_SUCCESS, root->GetInformation(file));
    EXPECT_EQ(file.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(file.dwVolumeSerialNumber, 0xE2F6336Bu);
    // A directory is linked by its own "." and by the ".." of each directory below it. The root is
    // its own parent, so it has two, and lost+found adds the third.
    EXPECT_EQ(file.nNumberOfLinks, 3u);
    // Times are set (0 leaves one as it is); attributes 0 and locks change nothing.
    FILETIME time{0x12345678, 30000000};
    FILETIME none{0, 0};
    // The order is creation, last access, last write, so the creation time is the one left alone
    // here.
    EXPECT_NT(STATUS_SUCCESS, root->SetTime(&none, &time, &time));
    BY_HANDLE_FILE_INFORMATION timed{};
    EXPECT_NT(STATUS_SUCCESS, root->GetInformation(timed));
    EXPECT_EQ(timed.ftLastWriteTime.dwLowDateTime, time.dwLowDateTime);
    EXPECT_EQ(timed.ftLastWriteTime.dwHighDateTime, time.dwHighDateTime);
    EXPECT_EQ(timed.ftLastAccessTime.dwHighDateTime, time.dwHighDateTime);
    // Compared with the value read before SetTime, which shows that a zero time did not overwrite
    // it.
    EXPECT_EQ(timed.ftCreationTime.dwHighDateTime, file.ftCreationTime.dwHighDateTime);
    EXPECT_NT(STATUS_SUCCESS, root->SetAttributes(0));
    EXPECT_NT(STATUS_SUCCESS, root->Lock(0, 10));
    EXPECT_NT(STATUS_SUCCESS, root->Unlock(0, 10));
    // Unlike the locks, which are accepted without effect, this request is answered as not
    // supported.
    EXPECT_NT(STATUS_NOT_IMPLEMENTED, root->SetAllocationSize(10));
}

// A DokanMain that fails before mounting: the thread still unmounts the adapter, so the
// volume that initFileSystem marked dirty is clean again, and the waiter wakes.
TEST(DokanMountThread, FailedDokanMainLeavesVolumeClean) {
    support::TempDir dir;
    std::string image = dir.File("volume.img");
    support::Mke2fs(image, {"-t", "ext4", "-b", "1024"}, "8192");
    struct Case {
        std::u16string mountPoint;
        u32 exitCode;
    };
    // All three mount points pass initFileSystem and fail later in the thread. "1:\" is no drive
    // letter and gives exit code 3; a path with ".." and a relative one give 7. The same image is
    // used each time, so a round that left it dirty would be noticed.
    for (const Case& c : {Case{u"1:\\", 3}, Case{u"X:\\a\\..\\b", 7}, Case{u"relative", 7}}) {
        std::string error;
        host::CFileDevice* device = host::CFileDevice::Open(image, {}, &error);
        ASSERT_NE(device, nullptr) << error;
        // A new event for each round, as it carries the outcome of a single mount.
        auto event = std::make_shared<CMountedEvent>();
        MountContext* context = nullptr;
        u32 flags = 0;
        ASSERT_EQ(initFileSystem(c.mountPoint, event, OwnerMode{0, 0, 0644}, device, &context, &flags), 0u);
        // Called directly on the test's own thread, so the unmount is complete when it returns.
        // The context is not deleted or used here afterwards.
        EXPECT_EQ(tarn_thread(context), c.exitCode) << Utf8(c.mountPoint);
        // The wait returns false because the mount failed. It comes back at all only because the
        // thread signalled the event on its way out.
        EXPECT_FALSE(event->wait());
        EXPECT_EQ(support::DumpeField(image, "Filesystem state"), "clean");
        support::ExpectFsckClean(image);
    }
    // Without a context there is nothing to mount or unmount, and the call returns at once with an
    // error code.
    EXPECT_EQ(tarn_thread(nullptr), 22u);
    // A context destroyed without a thread (its start failed) leaves the volume clean too.
    std::string error;
    host::CFileDevice* device = host::CFileDevice::Open(image, {}, &error);
    ASSERT_NE(device, nullptr) << error;
    MountContext* context = nullptr;
    u32 flags = 0;
    // No event is needed when nobody waits for the mount.
    ASSERT_EQ(initFileSystem(u"X:\\", nullptr, OwnerMode{0, 0, 0644}, device, &context, &flags), 0u);
    // The destruction has to do the unmounting that the thread would have done.
    delete context;
    EXPECT_EQ(support::DumpeField(image, "Filesystem state"), "clean");
    support::ExpectFsckClean(image);
}

TEST(DokanMountThread, InitFileSystemRefusals) {
    support::TempDir dir;
    std::string image = dir.File("zeros.img");
    // An image of 4 MiB on which no file system was made, so the last call finds nothing to mount.
    support::MakeImage(image, 4 << 20);
    auto event = std::make_shared<CMountedEvent>();
    MountContext* context = nullptr;
    u32 flags = 0;
    // A missing device is refused with the same code as the empty mount point below.
    EXPECT_EQ(initFileSystem(u"X:\\", event, OwnerMode{0, 0, 0644}, nullptr, &context, &flags), 22u);
    std::string error;
    host::CFileDevice* device = host::CFileDevice::Open(image, {}, &error);
    ASSERT_NE(device, nullptr) << error;
    EXPECT_EQ(initFileSystem(u"", event, OwnerMode{0, 0, 0644}, device, &context, &flags), 22u);
    // Opened again for the next call; the device given to a refused call is not used a second
    // time.
    device = host::CFileDevice::Open(image, {}, &error);
    ASSERT_NE(device, nullptr) << error;
    // Mount point and device are both acceptable now, so the refusal comes from the content of the
    // image and has another code.
    EXPECT_EQ(initFileSystem(u"X:\\", event, OwnerMode{0, 0, 0644}, device, &context, &flags), 1u);
    // None of the three refusals stored a context, so the caller has nothing to delete.
    EXPECT_EQ(context, nullptr);
}

}  // namespace
