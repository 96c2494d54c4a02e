// The registry on Windows: values written by one process are read by another (ledractl),
// in both directions; the value types the service stores; names without regard to case; a
// key with subkeys stays; sizes and ERROR_MORE_DATA as the service's helpers rely on them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RegistryHelpers.h"
#include "child.h"
#include "platform/registry.h"
#include "platform/threads.h"

using namespace platform;

namespace {

// The service's view of the registry (the 32-bit one), which ledractl uses as well.
constexpr u32 kView = KEY_ALL_ACCESS | KEY_WOW64_32KEY;

// A key of this test's own, removed with its subkeys at the end.
class TestKey {
public:
    // The thread id in the path keeps test runs going on at the same time apart. The path is kept
    // twice: narrow for ledractl's arguments, wide for the calls of this process.
    explicit TestKey(const std::string& name) {
        m_Path = "SOFTWARE\\LedraTests\\" + std::to_string(::platform::GetCurrentThreadId()) + "-" + name;
        for (char c : m_Path) m_Wide += static_cast<char16_t>(c);
        // EXPECT, since the ASSERT macros return from their function and cannot be used in a
        // constructor.
        EXPECT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, m_Wide, kView, &m_Key, nullptr), ERROR_SUCCESS);
    }
    ~TestKey() {
        // Closed before the removal, since Windows keeps a deleted key until its last handle is
        // closed.
        RegCloseKey(m_Key);
        Remove(m_Wide);
    }
    HKEY key() const { return m_Key; }
    const std::string& path() const { return m_Path; }
    const std::u16string& wide() const { return m_Wide; }

private:
    // Removes the deepest keys first, because a key that still has subkeys cannot be deleted. The
    // names are all read before the first deletion, so the enumeration is not disturbed by it.
    static void Remove(const std::u16string& path) {
        HKEY key = nullptr;
        if (RegOpenKey(HKEY_LOCAL_MACHINE, path, kView, &key) == ERROR_SUCCESS) {
            std::vector<std::u16string> names;
            (void)RegEnumKeys(key, &names);
            RegCloseKey(key);
            for (const std::u16string& name : names) Remove(path + u"\\" + name);
        }
        HKEY root = nullptr;
        // The empty path opens the root itself, in the same 32-bit view the key was made in; the
        // full path is then deleted below it.
        if (RegOpenKey(HKEY_LOCAL_MACHINE, u"", kView, &root) != ERROR_SUCCESS) return;
        (void)RegDeleteKey(root, path);
        RegCloseKey(root);
    }

    std::string m_Path;
    std::u16string m_Wide;
    HKEY m_Key = nullptr;
};

}  // namespace

TEST(Win32Registry, ValuesCrossProcessesBothWays) {
    TestKey test("cross");
    // This process writes, ledractl reads.
    ASSERT_EQ(regWriteDword(test.key(), u"", u"Logging", 0), REG_HELPER_OK);
    // Nothing has made the subkey "vol" before: the helper is expected to create it with the
    // value.
    ASSERT_EQ(regWriteString(test.key(), u"vol", u"Mount Point", u"E:\\"), REG_HELPER_OK);
    auto dword = win32test::RunSibling("ledractl.exe", {"machine", "reg", "get", test.path(), "Logging"});
    ASSERT_TRUE(dword.started);
    EXPECT_EQ(dword.exitCode, 0u) << dword.output;
    // The line end is a plain "\n" because RunSibling drops the '\r' characters.
    EXPECT_EQ(dword.output, "0\n");
    // The value was written as "Mount Point"; asking for it in small letters also checks that case
    // does not matter across processes.
    auto text = win32test::RunSibling("ledractl.exe", {"machine", "reg", "get", test.path() + "\\vol", "mount point"});
    EXPECT_EQ(text.exitCode, 0u) << text.output;
    EXPECT_EQ(text.output, "E:\\\n");

    // ledractl writes, this process reads.
    auto setDword = win32test::RunSibling("ledractl.exe", {"machine", "reg", "set", test.path(), "AutoMount", "dword", "1"});
    EXPECT_EQ(setDword.exitCode, 0u) << setDword.output;
    // "Read Only" reaches ledractl as one argument, since the child's command line quotes
    // arguments with spaces.
    auto setText = win32test::RunSibling(
        "ledractl.exe", {"machine", "reg", "set", test.path() + "\\vol", "Read Only", "string", "1"});
    EXPECT_EQ(setText.exitCode, 0u) << setText.output;
    // Starts at 7, so a helper that reports success without storing anything is noticed.
    u32 value = 7;
    EXPECT_EQ(regReadDword(test.key(), u"", u"automount", &value), REG_HELPER_OK);
    EXPECT_EQ(value, 1u);
    std::u16string read;
    EXPECT_EQ(regReadString(test.key(), u"VOL", u"Read Only", &read), REG_HELPER_OK);
    EXPECT_EQ(read, u"1");
    u32 type = 0;
    // Shows that ledractl's "string" is stored as REG_SZ, not merely as bytes that read back
    // alike.
    EXPECT_EQ(regGetValueType(test.key(), u"vol", u"Read Only", &type), REG_HELPER_OK);
    EXPECT_EQ(type, u32(REG_SZ));
}

TEST(Win32Registry, TypesSizesAndTooSmallBuffers) {
    TestKey test("types");
    struct Case {
        const char16_t* name;
        u32 type;
        std::vector<u8> data;
    };
    // The strings are UTF-16 bytes with the low byte first: "text" is "ab" and its null, 6 bytes;
    // "multi" is "a", "b" and the closing null, 10 bytes.
    const std::vector<Case> cases = {
        {u"dword", REG_DWORD, {1, 2, 3, 4}},
        {u"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"binary", REG_BINARY, {0, 0xFF, 0x10}},
        {u"text", REG_SZ, {'a', 0, 'b', 0, 0, 0}},
        {u"expand", REG_EXPAND_SZ, {'%', 0, 'x', 0, 0, 0}},
        {u"multi", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
        {u"empty", REG_BINARY, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        ASSERT_EQ(RegSetValue(test.key(), c.name, c.type, c.data.data(), static_cast<u32>(c.data.size())),
                  ERROR_SUCCESS);
        u32 type = 0;
        u32 size = 0;
        // With no buffer the call gives only the type and the size.
        ASSERT_EQ(RegQueryValue(test.key(), c.name, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.data.size());
        // Four spare bytes check that the size comes down from the room given to what is stored:
        // for "binary", 7 goes in and 3 comes out.
        std::vector<u8> back(c.data.size() + 4, 0xEE);
        size = static_cast<u32>(back.size());
        ASSERT_EQ(RegQueryValue(test.key(), c.name, &type, back.data(), &size), ERROR_SUCCESS);
        ASSERT_EQ(size, c.data.size());
        EXPECT_EQ(std::vector<u8>(back.begin(), back.begin() + size), c.data);
        // One byte is too little for each value but "empty", which has nothing to cut off. The
        // call must then report the full size, so that a caller can make room and ask again.
        if (c.data.size() > 1) {
            size = 1;
            EXPECT_EQ(RegQueryValue(test.key(), c.name, &type, back.data(), &size), ERROR_MORE_DATA);
            EXPECT_EQ(size, c.data.size());
        }
    }
    std::vector<std::u16string> names;
    ASSERT_EQ(RegEnumValues(test.key(), &names), ERROR_SUCCESS);
    // The value without data must be listed too, and nothing beyond the cases.
    EXPECT_EQ(names.size(), cases.size());
    // A string longer than 4 bytes is no DWORD; an existing value keeps its type.
    u32 number = 0;
    EXPECT_EQ(regReadDword(test.key(), u"", u"multi", &number), REG_HELPER_NO_VALUE);
    // The helper keeps the type of a value of a subkey it writes again.
    HKEY kept = nullptr;
    ASSERT_EQ(RegCreateKey(test.key(), u"kept", kView, &kept, nullptr), ERROR_SUCCESS);
    const u8 three[3] = {1, 2, 3};
    ASSERT_EQ(RegSetValue(kept, u"v", REG_BINARY, three, 3), ERROR_SUCCESS);
    // The value holds 3 bytes of REG_BINARY. Writing the number replaces the data, so the size
    // becomes 4, but the type must stay.
    ASSERT_EQ(regWriteDword(test.key(), u"kept", u"v", 5), REG_HELPER_OK);
    u32 type = 0;
    u32 size = 0;
    ASSERT_EQ(RegQueryValue(kept, u"v", &type, nullptr, &size), ERROR_SUCCESS);
    RegCloseKey(kept);
    EXPECT_EQ(type, u32(REG_BINARY));
    EXPECT_EQ(size, 4u);
    // Deleted under another case than it was written with; the query below then finds nothing.
    EXPECT_EQ(RegDeleteValue(test.key(), u"BINARY"), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValue(test.key(), u"binary", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST(Win32Registry, KeysOpenWithoutCaseAndStayWhileTheyHaveSubkeys) {
    TestKey test("keys");
    HKEY child = nullptr;
    u32 disposition = 0;
    // One call makes both levels; the disposition speaks of the last one, "Volume".
    ASSERT_EQ(RegCreateKey(test.key(), u"Group\\Volume", KEY_ALL_ACCESS, &child, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, u32(REG_CREATED_NEW_KEY));
    RegCloseKey(child);
    // The same path in another case must find the existing keys and not make a second pair.
    ASSERT_EQ(RegCreateKey(test.key(), u"GROUP\\volume", KEY_ALL_ACCESS, &child, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, u32(REG_OPENED_EXISTING_KEY));
    RegCloseKey(child);
    std::vector<std::u16string> names;
    ASSERT_EQ(RegEnumKeys(test.key(), &names), ERROR_SUCCESS);
    EXPECT_EQ(names, std::vector<std::u16string>{u"Group"});  // the case it was made with
    // "Group" still holds "Volume", so it is refused; further down the deletion works from the
    // bottom up.
    EXPECT_EQ(RegDeleteKey(test.key(), u"group"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKey(test.key(), u"group\\VOLUME", KEY_READ, &child), ERROR_SUCCESS);
    RegCloseKey(child);
    EXPECT_EQ(RegDeleteKey(test.key(), u"group\\volume"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKey(test.key(), u"group"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKey(test.key(), u"group", KEY_READ, &child), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKey(test.key(), u"group"), ERROR_FILE_NOT_FOUND);
    // An empty name must not be taken as the key of the handle itself, which would remove the
    // test's own key.
    EXPECT_EQ(RegDeleteKey(test.key(), u""), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(regCreateKey(test.key(), u"fresh"), REG_HELPER_OK);
    // A key that exists already is told apart from a new one. "fresh" is left for the TestKey
    // destructor, which removes subkeys as well.
    EXPECT_EQ(regCreateKey(test.key(), u"fresh"), REG_HELPER_KEY_NOT_CREATED);
}
