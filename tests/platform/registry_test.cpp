// The machine's registry: typed values, names without regard to case, keys with subkeys,
// access rights, a private and durable file that survives a writer killed mid-update.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "support/support.h"

using namespace platform;

namespace {

// Each test builds its own machine root, drives the registry calls against it, and checks both the
// status codes and the "registry" file that holds the data. The helpers create a key below HKLM,
// read a value in two steps and set a DWORD, so the tests can concentrate on one rule at a time.
// Several tests keep a handle open while they change, cut or replace the file underneath it, which
// shows that a handle carries no private copy of the values. Others take the lock file or kill a
// forked writer, to test what a second process sees. Setup order matters: the machine root must
// exist before the first registry call.
constexpr std::u16string_view kService = u"SOFTWARE\\Velmora Software\\Ledra for Windows\\service";

// Creates path below HKLM and returns its handle (closed by the caller).
HKEY Create(std::u16string_view path, u32 access = KEY_ALL_ACCESS) {
    // Starts as null so that a failed create hands the caller something to test. The check is an
    // EXPECT because gtest's ASSERT macros only compile in functions that return void.
    HKEY key = nullptr;
    u32 disposition = 0;
    EXPECT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, path, access, &key, &disposition), ERROR_SUCCESS);
    return key;
}

// Reads a value of unknown length in two calls: a null buffer first gets the size, then a string
// of that size is filled. A failure of the first call returns an empty string, the same as an
// empty value, so callers must look at status to tell them apart.
std::string QueryBytes(HKEY key, std::u16string_view name, u32* type, u32* status) {
    u32 size = 0;
    *status = RegQueryValue(key, name, type, nullptr, &size);
    if (*status != ERROR_SUCCESS) return {};
    std::string data(size, '\0');
    *status = RegQueryValue(key, name, type, data.data(), &size);
    // The second call may report a different size from the first, so the string is set to the size
    // that came last.
    data.resize(size);
    return data;
}

// A failed ASSERT here returns from this helper alone; the test that called it is marked failed
// but runs on.
void SetDword(HKEY key, std::u16string_view name, u32 value) {
    ASSERT_EQ(RegSetValue(key, name, REG_DWORD, &value, sizeof value), ERROR_SUCCESS);
}

}  // namespace

TEST(Registry, TypedValuesKeepTypeAndBytes) {
    support::MachineRoot machine;
    HKEY key = Create(kService);
    ASSERT_NE(key, nullptr);

    struct Case {
        std::u16string name;
        u32 type;
        std::string data;
    };
    // The constructor stops at the written NUL, so text holds 10 characters. The Label case takes
    // 10 * 2 + 2 = 22 bytes, the last two being the string's own terminator.
    const std::u16string text = u"ext4 label\0";
    // The explicit lengths matter: without them a string such as Blob, which starts with a zero
    // byte, would be built empty. The cases also cover a value of no bytes, an empty name, a type
    // number outside the usual set, and names with backslash, percent, equals sign and non-ASCII
    // letters.
    const std::vector<Case> cases = {
        {u"Logging", REG_DWORD, std::string("\x01\x00\x00\x00", 4)},
        {u"Label", REG_SZ, std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2 + 2)},
        {u"Blob", REG_BINARY, std::string("\x00\xff\x10 \n%", 6)},
        {u"Big", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
        {u"Empty", REG_SZ, std::string()},
        {u"", REG_SZ, std::string("d\0", 2)},  // the key's default value
        {u"odd name \\ % = \u00e9\u4e2d", 0x12345678, std::string("x")},
    };
    // All the values are written before any is read back, so a name that clashed with another or
    // spoilt its neighbour's record would show in the second loop.
    for (const auto& c : cases)
        ASSERT_EQ(RegSetValue(key, c.name, c.type, c.data.data(), static_cast<u32>(c.data.size())),
                  ERROR_SUCCESS);
    RegCloseKey(key);

    // A fresh handle reads everything back from the file.
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, kService, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    for (const auto& c : cases) {
        u32 type = 0;
        u32 status = 0;
        std::string data = QueryBytes(key, c.name, &type, &status);
        EXPECT_EQ(status, ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(data, c.data);
    }

    // A buffer too small: ERROR_MORE_DATA and the size needed.
    char small[3];
    // The size goes in as the room available, 3, and comes out as the room needed, 8.
    u32 size = sizeof small;
    EXPECT_EQ(RegQueryValue(key, u"Big", nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(RegQueryValue(key, u"Missing", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

TEST(Registry, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
    support::MachineRoot machine;
    HKEY key = Create(kService);
    SetDword(key, u"Logging", 1);
    RegCloseKey(key);

    HKEY other = nullptr;
    u32 disposition = 0;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, u"software\\VELMORA SOFTWARE\\ledra FOR windows\\SERVICE",
                           KEY_ALL_ACCESS, &other, &disposition),
              ERROR_SUCCESS);
    // The disposition proves that the differently spelled path found the existing key and did not
    // make a second one beside it.
    EXPECT_EQ(disposition, static_cast<u32>(REG_OPENED_EXISTING_KEY));
    u32 value = 0;
    u32 size = sizeof value;
    ASSERT_EQ(RegQueryValue(other, u"LOGGING", nullptr, &value, &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);
    SetDword(other, u"logging", 0);  // replaces the value, keeps its name
    std::vector<std::u16string> names;
    ASSERT_EQ(RegEnumValues(other, &names), ERROR_SUCCESS);
    // Exactly one name may come back: a second entry would mean the set added a value, and
    // "logging" would mean it renamed the old one.
    EXPECT_EQ(names, std::vector<std::u16string>{u"Logging"});
    // size is reused without a reset because the earlier successful query left it at 4, the size
    // of value.
    ASSERT_EQ(RegQueryValue(other, u"Logging", nullptr, &value, &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 0u);
    // Letters beyond ASCII fold too.
    SetDword(other, u"\u00e9t\u00e9", 7);
    ASSERT_EQ(RegQueryValue(other, u"\u00c9T\u00c9", nullptr, &value, &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 7u);
    RegCloseKey(other);

    HKEY root = nullptr;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, u"Software", KEY_READ, &root), ERROR_SUCCESS);
    ASSERT_EQ(RegEnumKeys(root, &names), ERROR_SUCCESS);
    // The list holds direct children only, in the spelling of the first create and not that of the
    // upper-case one. It also replaces what names held before, or "Logging" would still be in it.
    EXPECT_EQ(names, std::vector<std::u16string>{u"Velmora Software"});
    RegCloseKey(root);
}

TEST(Registry, KeyWithSubkeysIsNotDeleted) {
    support::MachineRoot machine;
    std::u16string group = std::u16string(kService) + u"\\{11111111-2222-3333-4444-555555555555}";
    std::u16string volume = group + u"\\{AAAAAAAA-2222-3333-4444-555555555555}";
    // One create makes the whole chain, service, group and volume, since none of them exists yet.
    // The handle is closed at once; the keys stay.
    RegCloseKey(Create(volume));
    HKEY service = nullptr;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, kService, KEY_ALL_ACCESS, &service), ERROR_SUCCESS);
    HKEY groupKey = nullptr;
    ASSERT_EQ(RegOpenKey(service, u"{11111111-2222-3333-4444-555555555555}", KEY_ALL_ACCESS, &groupKey),
              ERROR_SUCCESS);

    // The group still holds the volume key, so the delete is refused. Opening the volume
    // afterwards shows that the refusal removed nothing below the group either.
    EXPECT_EQ(RegDeleteKey(service, u"{11111111-2222-3333-4444-555555555555}"), ERROR_ACCESS_DENIED);
    HKEY probe = nullptr;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, volume, KEY_READ, &probe), ERROR_SUCCESS);
    RegCloseKey(probe);

    // Deletion has to go from the bottom up: once the volume is gone, the same delete of the group
    // that was refused above succeeds. The lower-case spelling here also shows that deletes ignore
    // case.
    EXPECT_EQ(RegDeleteKey(groupKey, u"{aaaaaaaa-2222-3333-4444-555555555555}"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKey(service, u"{11111111-2222-3333-4444-555555555555}"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKey(service, u"{11111111-2222-3333-4444-555555555555}"), ERROR_FILE_NOT_FOUND);
    // A handle to a deleted key fails from then on.
    u32 size = 0;
    // groupKey was opened before the delete. A stale handle gives ERROR_KEY_DELETED, while opening
    // the same key by path gives ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(RegQueryValue(groupKey, u"label", nullptr, nullptr, &size), ERROR_KEY_DELETED);
    u32 one = 1;
    EXPECT_EQ(RegSetValue(groupKey, u"label", REG_DWORD, &one, 4), ERROR_KEY_DELETED);
    EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, group, KEY_READ, &probe), ERROR_FILE_NOT_FOUND);
    // An empty name would mean the key of the handle itself, and this call does not accept that.
    EXPECT_EQ(RegDeleteKey(service, u""), ERROR_INVALID_PARAMETER);
    RegCloseKey(groupKey);
    RegCloseKey(service);
}

TEST(Registry, AccessRightsAndPathForms) {
    support::MachineRoot machine;
    RegCloseKey(Create(kService));
    HKEY reader = nullptr;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, kService, KEY_QUERY_VALUE, &reader), ERROR_SUCCESS);
    u32 one = 1;
    EXPECT_EQ(RegSetValue(reader, u"ReadOnly", REG_DWORD, &one, 4), ERROR_ACCESS_DENIED);
    HKEY child = nullptr;
    // The right to create is checked on the parent handle, which has KEY_QUERY_VALUE alone; the
    // access asked for the child does not help.
    EXPECT_EQ(RegCreateKey(reader, u"ugm", KEY_SET_VALUE, &child, nullptr), ERROR_ACCESS_DENIED);
    RegCloseKey(reader);

    HKEY writer = nullptr;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, kService, KEY_SET_VALUE | KEY_CREATE_SUB_KEY, &writer),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValue(writer, u"ReadOnly", REG_DWORD, &one, 4), ERROR_SUCCESS);
    u32 size = 4;
    // Rights do not imply one another: this handle has just written the value and still may not
    // read it.
    EXPECT_EQ(RegQueryValue(writer, u"ReadOnly", nullptr, &one, &size), ERROR_ACCESS_DENIED);
    RegCloseKey(writer);

    // The three forms are a leading backslash, an empty component in the middle, and two
    // backslashes at the end.
    for (std::u16string_view bad : {u"\\SOFTWARE", u"SOFTWARE\\\\x", u"a\\\\"}) {
        EXPECT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, bad, KEY_ALL_ACCESS, &child, nullptr),
                  ERROR_BAD_PATHNAME);
    }
    // A single component of 256 characters is too long, and is reported differently from a badly
    // formed path.
    EXPECT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, std::u16string(256, u'k'), KEY_ALL_ACCESS, &child,
                           nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nothing", KEY_READ, &child),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(child, nullptr);
}

TEST(Registry, FileIsPrivateAndABrokenFileIsRefusedWhole) {
    support::MachineRoot machine;
    HKEY key = Create(kService);
    SetDword(key, u"AutoMount", 1);
    struct stat st;
    ASSERT_EQ(::stat(machine.File("registry").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A file cut short (no closing line) is not half-read, and is not overwritten.
    std::string text = support::ReadFile(machine.File("registry"));
    ASSERT_GT(text.size(), 10u);
    // The last four characters are the closing line, "end" and its newline, so every record is
    // still complete and only the end mark is missing.
    std::string cut = text.substr(0, text.size() - 4);
    support::WriteFile(machine.File("registry"), cut);
    u32 value = 0;
    u32 size = sizeof value;
    EXPECT_EQ(RegQueryValue(key, u"AutoMount", nullptr, &value, &size), ERROR_BADDB);
    EXPECT_EQ(RegSetValue(key, u"AutoMount", REG_DWORD, &value, 4), ERROR_BADDB);
    // The failed set must leave the damaged bytes exactly as they were, so that they can still be
    // examined or repaired.
    EXPECT_EQ(support::ReadFile(machine.File("registry")), cut);
    support::WriteFile(machine.File("registry"), text + "garbage\n");
    EXPECT_EQ(RegQueryValue(key, u"AutoMount", nullptr, &value, &size), ERROR_BADDB);
    support::WriteFile(machine.File("registry"), text);
    // The same handle works again as soon as the file is whole: the earlier ERROR_BADDB is not
    // remembered.
    EXPECT_EQ(RegQueryValue(key, u"AutoMount", nullptr, &value, &size), ERROR_SUCCESS);
    RegCloseKey(key);

    ::unsetenv("LEDRA_MACHINE");
    EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, kService, KEY_READ, &key), ERROR_PATH_NOT_FOUND);
}

// Another program may rewrite the file in place between two queries, keeping its size and
// even its times: every query reads what the file holds now.
TEST(Registry, AFileRewrittenInPlaceIsReadAgain) {
    support::MachineRoot machine;
    HKEY key = Create(kService);
    ASSERT_NE(key, nullptr);
    const std::string path = machine.File("registry");
    SetDword(key, u"AutoMount", 1);
    const std::string one = support::ReadFile(path);
    SetDword(key, u"AutoMount", 2);
    const std::string two = support::ReadFile(path);
    // The test rests on this: the two texts differ in content but not in length, so the size gives
    // no hint of a change.
    ASSERT_EQ(one.size(), two.size());
    ASSERT_NE(one, two);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file holds the text for 2 at the start, so writing 1, 2, 1, 2 in turn changes it in each
    // round.
    for (int round = 0; round < 4; ++round) {
        const std::string& text = round % 2 == 0 ? one : two;
        // Opened without O_TRUNC and written from offset 0, the file keeps its inode and size;
        // putting the saved times back then hides the modification time as well.
        int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
        u32 value = 0;
        u32 size = sizeof value;
        ASSERT_EQ(RegQueryValue(key, u"AutoMount", nullptr, &value, &size), ERROR_SUCCESS);
        EXPECT_EQ(value, round % 2 == 0 ? 1u : 2u) << "round " << round;
    }
    // A change made through the registry after that starts from the file's text.
    SetDword(key, u"Other", 7);
    u32 value = 0;
    u32 size = sizeof value;
    ASSERT_EQ(RegQueryValue(key, u"AutoMount", nullptr, &value, &size), ERROR_SUCCESS);
    // The last round left 2 in the file. Had the set of Other started from an older text, such as
    // the 1 of the round before, AutoMount would have gone back with it.
    EXPECT_EQ(value, 2u);
    RegCloseKey(key);
}

// At a service's start: a file that cannot be used is put aside whole, with what is wrong
// with it, never overwritten; a FIFO or a folder in its place is never waited on or read.
TEST(Registry, AnUnusableFileIsPutAsideWithItsFault) {
    support::MachineRoot machine;
    HKEY key = Create(kService);
    SetDword(key, u"AutoMount", 1);
    RegCloseKey(key);
    const std::string good = support::ReadFile(machine.File("registry"));
    RegistryFileCheck check = RegCheckFile();
    EXPECT_EQ(check.status, ERROR_SUCCESS);
    EXPECT_TRUE(check.movedTo.empty());

    struct Case {
        const char* what;
        std::string text;  // the file's bytes, or a FIFO ("fifo") or a folder ("folder")
        // A part of the expected message, looked for anywhere in check.fault, so the rest of the
        // wording may change.
        const char* fault;
    };
    const Case cases[] = {
        {"cut short", good.substr(0, good.size() - 3), "it is cut short"},
        {"cut in a line", good.substr(0, good.size() / 2), "it is cut short"},
        {"empty", "", "it is empty"},
        {"foreign", "hello\n", "it does not begin with"},
        {"a bad record", good.substr(0, good.find('\n') + 1) + "key HKLM\\%zz\nend\n", "line 2 is no key"},
        {"after its end", good + "more\n", "follows its end"},
        {"fifo", "fifo", "it is not a regular file"},
        {"folder", "folder", "it is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = machine.File("registry");
        ::unlink(path.c_str());
        if (c.text == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else if (c.text == "folder") {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        } else {
            support::WriteFile(path, c.text);
        }
        check = RegCheckFile();
        EXPECT_NE(check.status, ERROR_SUCCESS);
        // Tells a bad file from a lock that could not be taken; in the second case the file itself
        // has not been judged.
        EXPECT_FALSE(check.lockFailed);
        EXPECT_EQ(check.path, path);
        EXPECT_NE(check.fault.find(c.fault), std::string::npos) << check.fault;
        ASSERT_FALSE(check.movedTo.empty());
        struct stat st;
        // lstat looks at the entry itself and opens nothing, which matters for the FIFO: opening
        // one to read would wait for a writer.
        EXPECT_NE(::lstat(path.c_str(), &st), 0);
        ASSERT_EQ(::lstat(check.movedTo.c_str(), &st), 0);
        // Only a regular file can be compared byte for byte. For the FIFO and the folder it is
        // enough that the entry was moved.
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(support::ReadFile(check.movedTo), c.text);
        }
        // A new registry begins where the old one was.
        key = Create(kService);
        SetDword(key, u"AutoMount", 1);
        RegCloseKey(key);
        EXPECT_EQ(RegCheckFile().status, ERROR_SUCCESS);
        // st still describes the moved entry from the lstat above, and a folder needs rmdir where
        // the others need unlink.
        if (S_ISDIR(st.st_mode)) ::rmdir(check.movedTo.c_str());
        else ::unlink(check.movedTo.c_str());
    }
}

// A lock another process keeps: writers give up after a bounded wait (then only try it),
// readers are not held at all, and the start-up check says whose lock it is.
TEST(Registry, AHeldLockTimesOut) {
    support::MachineRoot machine;
    HKEY key = Create(kService);
    SetDword(key, u"Logging", 1);
    // There is no O_CREAT, so this relies on the set above having left the lock file in place.
    int held = ::open(machine.File("registry.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A flock lock belongs to the open file description, so this separate open shuts out the
    // registry's own even in the same process and can play the part of another one.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    RegistryFileCheck check = RegCheckFile();
    EXPECT_EQ(check.status, ERROR_SEM_TIMEOUT);
    EXPECT_TRUE(check.lockFailed);
    EXPECT_NE(check.fault.find("registry.lock is held by another process"), std::string::npos) << check.fault;
    u32 value = 2;
    EXPECT_EQ(RegSetValue(key, u"Logging", REG_DWORD, &value, 4), ERROR_SEM_TIMEOUT);
    u32 size = sizeof value;
    EXPECT_EQ(RegQueryValue(key, u"Logging", nullptr, &value, &size), ERROR_SUCCESS);
    // value held 2 before the query, so reading 1 proves both that the refused set changed nothing
    // and that the read went through under the lock.
    EXPECT_EQ(value, 1u);
    ::close(held);
    value = 3;
    EXPECT_EQ(RegSetValue(key, u"Logging", REG_DWORD, &value, 4), ERROR_SUCCESS);
    EXPECT_EQ(RegCheckFile().status, ERROR_SUCCESS);
    RegCloseKey(key);
}

// A writer killed at any moment of an update leaves the old or the new value, never a
// broken file, and every other value stays.
TEST(Registry, WriterKilledMidUpdateLeavesOldOrNewValue) {
    support::MachineRoot machine;
    HKEY key = Create(kService);
    SetDword(key, u"Logging", 5);
    const std::string first(100000, 'A');
    const std::string second(100000, 'B');
    ASSERT_EQ(RegSetValue(key, u"Data", REG_BINARY, first.data(), static_cast<u32>(first.size())),
              ERROR_SUCCESS);

    // Checks the whole state after a kill: Data must be one of the two complete texts, never a
    // mixture, and Logging, which the writers do not touch, must still be 5. It reads through the
    // parent's handle, opened before any fork.
    auto expectIntact = [&](const char* when) {
        u32 type = 0;
        u32 result = 0;
        std::string data = QueryBytes(key, u"Data", &type, &result);
        ASSERT_EQ(result, ERROR_SUCCESS) << when;
        EXPECT_EQ(type, static_cast<u32>(REG_BINARY));
        EXPECT_TRUE(data == first || data == second) << when;
        u32 logging = 0;
        u32 size = sizeof logging;
        ASSERT_EQ(RegQueryValue(key, u"Logging", nullptr, &logging, &size), ERROR_SUCCESS) << when;
        EXPECT_EQ(logging, 5u);
    };

    // A writer that updates in a loop, killed at whatever point of an update it has reached.
    for (int round = 0; round < 4; ++round) {
        // The child sends one byte after each finished update, which lets the parent time its
        // kill. The parent closes its write end, so if the child dies early the read returns 0 and
        // fails the test where it would otherwise wait forever.
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(progress[0]);
            for (u32 i = 0;; ++i) {
                const std::string& data = i % 2 == 0 ? second : first;
                // The child leaves by _exit, so it never returns into the test or runs the
                // parent's exit handlers.
                if (RegSetValue(key, u"Data", REG_BINARY, data.data(), static_cast<u32>(data.size())) !=
                    ERROR_SUCCESS)
                    ::_exit(2);
                char tick = 1;
                if (::write(progress[1], &tick, 1) != 1) ::_exit(3);
            }
        }
        ::close(progress[1]);
        // Waits for round % 3 + 1 updates, that is 1, 2, 3 and 1 over the four rounds, so the
        // kills fall after different numbers of writes.
        for (int i = 0; i <= round % 3; ++i) {  // some updates done, the next one under way
            char tick;
            ASSERT_EQ(::read(progress[0], &tick, 1), 1);
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child's loop has no end, so it must have died from the signal; a normal exit would
        // mean that one of its updates failed.
        ASSERT_TRUE(WIFSIGNALED(status));
        ::close(progress[0]);
        expectIntact("killed in a loop of updates");
    }

    // A writer killed for certain while its new file is half written: the new file is a
    // FIFO here, so the writer blocks inside it once the FIFO is full.
    std::string temporary = machine.File("registry.new");
    ::unlink(temporary.c_str());
    ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)RegSetValue(key, u"Data", REG_BINARY, second.data(), static_cast<u32>(second.size()));
        ::_exit(0);
    }
    // O_NONBLOCK lets the reading end open at once, even if the child has not reached the FIFO
    // yet. The child's open for writing needs this reader to go on.
    int fifo = ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    struct pollfd ready = {fifo, POLLIN, 0};
    // Waits up to 20 seconds for the first bytes, so the kill cannot come before the write has
    // begun. At most 4096 bytes are then taken; with the usual Linux pipe capacity of 65536 that
    // makes 69632, less than the 100000 bytes of Data, so the child cannot finish.
    bool wrote = ::poll(&ready, 1, 20000) == 1 && (ready.revents & POLLIN) != 0;
    char part[4096];
    if (wrote) wrote = ::read(fifo, part, sizeof part) > 0;
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ::close(fifo);
    ::unlink(temporary.c_str());
    // Checked only after the child is reaped and the FIFO removed, so a failure leaves neither
    // behind, and the queries that follow find the ordinary file layout.
    EXPECT_TRUE(wrote) << "the writer never wrote its new file";
    expectIntact("killed inside the write of its new file");

    // The lock a dead writer held is free again.
    SetDword(key, u"Logging", 6);
    RegCloseKey(key);
}
