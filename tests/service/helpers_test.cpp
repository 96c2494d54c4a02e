// The registry and text helpers: result codes, the DWORD and string rules, GUID order and
// parsing, UTF-8/UTF-16 conversion, disk layouts and disk ids (the MBR signature sfdisk
// sets; the id made from the disk number when it is zero), and the drive-letter tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DiskHelpers.h"
#include "RegistryHelpers.h"
#include "TextHelpers.h"
#include "fdisk2/records.h"
#include "platform/driveletters.h"
#include "platform/machine.h"
#include "platform/physicaldrives.h"
#include "support/support.h"

using namespace platform;

namespace {

// Also used to open the same key a second time with fewer rights, for the write that must be
// refused.
constexpr std::u16string_view kService = u"SOFTWARE\\Velmora Software\\Ledra for Windows\\service";

class RegistryHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        // A failure here keeps the test body from running with a null key. The machine member is
        // constructed before SetUp and destroyed after TearDown, so it exists for as long as the
        // key is open.
        ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, kService, KEY_ALL_ACCESS, &key, nullptr), ERROR_SUCCESS);
    }
    void TearDown() override { RegCloseKey(key); }
    // Stores the bytes exactly as given, past the helpers' own rules, which allows odd sizes,
    // missing terminators and types that do not fit the data. An empty subkey means the service
    // key itself. Data with zero bytes inside needs std::string's length argument, or it would be
    // cut at the first one.
    void Raw(std::u16string_view subkey, std::u16string_view name, u32 type, const std::string& data) {
        HKEY target = nullptr;
        ASSERT_EQ(RegCreateKey(key, subkey, KEY_ALL_ACCESS, &target, nullptr), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValue(target, name, type, data.data(), static_cast<u32>(data.size())), ERROR_SUCCESS);
        RegCloseKey(target);
    }
    // Asks for the type with no data buffer. The non-fatal EXPECT_EQ is needed because gtest's
    // fatal assertions cannot be used in a function that returns a value; 0xFFFF is what comes
    // back if the query fails without setting a type.
    u32 TypeOf(std::u16string_view subkey, std::u16string_view name) {
        HKEY target = nullptr;
        EXPECT_EQ(RegOpenKey(key, subkey, KEY_READ, &target), ERROR_SUCCESS);
        u32 type = 0xFFFF;
        u32 size = 0;
        EXPECT_EQ(RegQueryValue(target, name, &type, nullptr, &size), ERROR_SUCCESS);
        RegCloseKey(target);
        return type;
    }
    support::MachineRoot machine;
    HKEY key = nullptr;
};

GUID Make(u32 d1, u16 d2, u16 d3, std::initializer_list<u8> d4) {
    // Data4 starts as zeros and takes the bytes given from the front, so {1} sets the first byte
    // and {} leaves all eight zero. The list must not hold more than eight.
    GUID guid{d1, d2, d3, {}};
    int i = 0;
    for (u8 byte : d4) guid.Data4[i++] = byte;
    return guid;
}

}  // namespace

TEST_F(RegistryHelpers, ReadDwordPadsShortValuesAndRefusesLongOnes) {
    Raw(u"", u"Logging", REG_DWORD, std::string("\x05\x00\x00\x00", 4));
    // The bytes 34 12 are low byte first, so they read as 0x1234. The values here have three
    // different types, which shows that the DWORD read goes by size and not by type.
    Raw(u"ugm", u"uid", REG_BINARY, std::string("\x34\x12", 2));
    Raw(u"ugm", u"gid", REG_SZ, std::string("1\0\0\0\0\0", 6));
    Raw(u"ugm", u"mode", REG_SZ, std::string("\x01\x02\x03", 3));
    u32 value = 0xDEADBEEF;
    EXPECT_EQ(regReadDword(key, u"", u"Logging", &value), REG_HELPER_OK);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(regReadDword(key, u"ugm", u"uid", &value), REG_HELPER_OK);
    EXPECT_EQ(value, 0x1234u);  // the missing bytes are zeros
    EXPECT_EQ(regReadDword(key, u"ugm", u"mode", &value), REG_HELPER_OK);
    EXPECT_EQ(value, 0x030201u);
    // A fresh marker: the six-byte value is refused and must leave the caller's variable alone, so
    // a default set beforehand survives.
    value = 77;
    EXPECT_EQ(regReadDword(key, u"ugm", u"gid", &value), REG_HELPER_NO_VALUE);
    EXPECT_EQ(value, 77u);
    // A missing value and a missing subkey give different codes, while a value that is too long
    // gives the same code as a missing one.
    EXPECT_EQ(regReadDword(key, u"ugm", u"none", &value), REG_HELPER_NO_VALUE);
    EXPECT_EQ(regReadDword(key, u"nokey", u"uid", &value), REG_HELPER_NO_SUBKEY);
    EXPECT_EQ(regReadDword(nullptr, u"", u"uid", &value), REG_HELPER_BAD_ARGUMENT);
    // An empty value name is refused here, so a key's unnamed default value cannot be read through
    // this helper.
    EXPECT_EQ(regReadDword(key, u"", u"", &value), REG_HELPER_BAD_ARGUMENT);
    EXPECT_EQ(regReadDword(key, u"", u"Logging", nullptr), REG_HELPER_BAD_ARGUMENT);
}

TEST_F(RegistryHelpers, ReadStringStopsAtItsTerminatorOrItsBytes) {
    std::u16string point = u"E:\\";
    // Three characters and the terminator, 8 bytes. It is the one well-formed string of the four.
    Raw(u"{G}\\{V}", u"Mount Point",
        REG_SZ, std::string(reinterpret_cast<const char*>(point.c_str()), point.size() * 2 + 2));
    Raw(u"{G}\\{V}", u"Label", REG_SZ, std::string("a\0b\0c", 5));  // no terminator, odd size
    Raw(u"{G}\\{V}", u"Read Only", REG_SZ, std::string("1\0\0\0x\0", 6));
    Raw(u"{G}\\{V}", u"Empty", REG_SZ, std::string());
    std::u16string text;
    EXPECT_EQ(regReadString(key, u"{G}\\{V}", u"Mount Point", &text), REG_HELPER_OK);
    EXPECT_EQ(text, u"E:\\");
    // Subkey and value names match without regard to case. The five stored bytes end in half a
    // character, and the missing high byte counts as zero, so the final c is kept.
    EXPECT_EQ(regReadString(key, u"{g}\\{v}", u"label", &text), REG_HELPER_OK);
    EXPECT_EQ(text, u"abc");
    // The x stored after the terminator must not appear in the result.
    EXPECT_EQ(regReadString(key, u"{G}\\{V}", u"Read Only", &text), REG_HELPER_OK);
    EXPECT_EQ(text, u"1");
    // A value of zero bytes is an existing empty string and not a missing value, so the result is
    // OK and the text from the previous read is cleared.
    EXPECT_EQ(regReadString(key, u"{G}\\{V}", u"Empty", &text), REG_HELPER_OK);
    EXPECT_EQ(text, u"");
    EXPECT_EQ(regReadString(key, u"{G}\\{V}", u"No Automount", &text), REG_HELPER_NO_VALUE);
    EXPECT_EQ(regReadString(key, u"{G}\\{W}", u"Label", &text), REG_HELPER_NO_SUBKEY);
    EXPECT_EQ(regReadString(key, u"{G}", u"", &text), REG_HELPER_BAD_ARGUMENT);
}

TEST_F(RegistryHelpers, WritesCreateSubkeysAndKeepExistingTypes) {
    // The subkey ugm does not exist yet, so the write has to create it; a new value gets
    // REG_DWORD.
    EXPECT_EQ(regWriteDword(key, u"ugm", u"uid", 65534), REG_HELPER_OK);
    EXPECT_EQ(TypeOf(u"ugm", u"uid"), static_cast<u32>(REG_DWORD));
    u32 value = 0;
    EXPECT_EQ(regReadDword(key, u"ugm", u"uid", &value), REG_HELPER_OK);
    EXPECT_EQ(value, 65534u);

    EXPECT_EQ(regWriteString(key, u"{G}\\{V}", u"Label", u"root fs"), REG_HELPER_OK);
    EXPECT_EQ(TypeOf(u"{G}\\{V}", u"Label"), static_cast<u32>(REG_SZ));
    HKEY volume = nullptr;
    ASSERT_EQ(RegOpenKey(key, u"{G}\\{V}", KEY_READ, &volume), ERROR_SUCCESS);
    char16_t data[16];
    // The size is in bytes, 32 on the way in. On return it holds the stored length, (7 + 1) * 2 =
    // 16.
    u32 size = sizeof data;
    ASSERT_EQ(RegQueryValue(volume, u"Label", nullptr, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 16u);  // 7 characters and the terminator
    RegCloseKey(volume);

    // An existing value below a subkey keeps its own type.
    Raw(u"ugm", u"gid", REG_SZ, std::string("x\0", 2));
    // The data becomes the four bytes of 1000 while the type stays REG_SZ. Reading it back still
    // works because the DWORD read does not look at the type.
    EXPECT_EQ(regWriteDword(key, u"ugm", u"gid", 1000), REG_HELPER_OK);
    EXPECT_EQ(TypeOf(u"ugm", u"gid"), static_cast<u32>(REG_SZ));
    EXPECT_EQ(regReadDword(key, u"ugm", u"gid", &value), REG_HELPER_OK);
    EXPECT_EQ(value, 1000u);
    Raw(u"{G}", u"label", REG_DWORD, std::string(4, '\0'));
    EXPECT_EQ(regWriteString(key, u"{G}", u"label", u"Disk\n"), REG_HELPER_OK);
    EXPECT_EQ(TypeOf(u"{G}", u"label"), static_cast<u32>(REG_DWORD));
    // On the key itself the type is not read: the write's own type is used.
    Raw(u"", u"AutoMount", REG_SZ, std::string("1\0", 2));
    // The marker shows what regGetValueType does for an empty subkey: it reports OK without
    // setting the type, so a caller has to initialise the variable. The write that follows turns
    // the REG_SZ value into a REG_DWORD one.
    u32 type = 12345;
    EXPECT_EQ(regGetValueType(key, u"", u"AutoMount", &type), REG_HELPER_OK);
    EXPECT_EQ(type, 12345u);
    EXPECT_EQ(regWriteDword(key, u"", u"AutoMount", 1), REG_HELPER_OK);
    EXPECT_EQ(TypeOf(u"", u"AutoMount"), static_cast<u32>(REG_DWORD));

    EXPECT_EQ(regWriteDword(nullptr, u"", u"x", 1), REG_HELPER_BAD_ARGUMENT);
    EXPECT_EQ(regWriteString(key, u"", u"", u"x"), REG_HELPER_BAD_ARGUMENT);
    // A key opened for reading only cannot be written through.
    HKEY reader = nullptr;
    // KEY_QUERY_VALUE allows neither setting values nor creating subkeys. The two calls below fail
    // at different steps: on the key itself the write fails, below a new subkey the open does.
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, kService, KEY_QUERY_VALUE, &reader), ERROR_SUCCESS);
    EXPECT_EQ(regWriteDword(reader, u"", u"ReadOnly", 1), REG_HELPER_WRITE_FAILED);
    EXPECT_EQ(regWriteDword(reader, u"newkey", u"ReadOnly", 1), REG_HELPER_OPEN_FAILED);
    RegCloseKey(reader);
}

TEST_F(RegistryHelpers, ExistenceTypesAndKeyCreation) {
    EXPECT_FALSE(regValueExists(key, u"", u"Logging"));
    Raw(u"", u"Logging", REG_DWORD, std::string(4, '\0'));
    EXPECT_TRUE(regValueExists(key, u"", u"logging"));
    // The subkey ugm does not exist at this point, and that is answered with false like a missing
    // value. A null key gives false as well, so the caller cannot tell these cases apart.
    EXPECT_FALSE(regValueExists(key, u"ugm", u"logging"));
    EXPECT_FALSE(regValueExists(nullptr, u"", u"Logging"));
    Raw(u"ugm", u"mode", REG_BINARY, std::string(4, '\0'));
    u32 type = 0;
    EXPECT_EQ(regGetValueType(key, u"ugm", u"mode", &type), REG_HELPER_OK);
    EXPECT_EQ(type, static_cast<u32>(REG_BINARY));
    EXPECT_EQ(regGetValueType(key, u"ugm", u"uid", &type), REG_HELPER_NO_VALUE);
    EXPECT_EQ(regGetValueType(key, u"nokey", u"uid", &type), REG_HELPER_NO_SUBKEY);
    // The value uid is missing too, yet the answer is BAD_ARGUMENT and not NO_VALUE: the null
    // pointer is the error that gets reported.
    EXPECT_EQ(regGetValueType(key, u"ugm", u"uid", nullptr), REG_HELPER_BAD_ARGUMENT);

    EXPECT_EQ(regCreateKey(key, u"{11111111-2222-3333-4444-555555555555}"), REG_HELPER_OK);
    // Creating a key that exists counts as a failure, with the same code as an invalid name such
    // as one with a leading backslash. A caller that only needs the key to be there cannot treat
    // this code as fatal.
    EXPECT_EQ(regCreateKey(key, u"{11111111-2222-3333-4444-555555555555}"), REG_HELPER_KEY_NOT_CREATED);
    EXPECT_EQ(regCreateKey(key, u"\\bad"), REG_HELPER_KEY_NOT_CREATED);
    EXPECT_EQ(regCreateKey(nullptr, u"x"), REG_HELPER_BAD_ARGUMENT);
}

TEST(TextHelpers, GuidOrderIsFieldByFieldUnsigned) {
    // Each entry is larger than all before it, chosen so that an earlier field outweighs later
    // ones: Data2 = 1 sorts after Data3 = 0xFFFF, and the first byte of Data4 outweighs its last.
    // The final entry would sort first if Data1 were compared as signed.
    const std::vector<GUID> ascending = {
        Make(0, 0, 0, {}),
        Make(0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}),
        Make(0, 0, 0, {1}),
        Make(0, 0, 1, {}),
        Make(0, 0, 0xFFFF, {}),
        Make(0, 1, 0, {}),
        Make(1, 0, 0, {0xFF, 0xFF}),
        Make(0x80000000, 0, 0, {}),
    };
    for (size_t i = 0; i < ascending.size(); ++i) {
        EXPECT_FALSE(guidLess(ascending[i], ascending[i]));
        // Checks each pair in both directions, and each entry against itself above. A comparison
        // that is true both ways would break sorted containers that use it.
        for (size_t k = i + 1; k < ascending.size(); ++k) {
            EXPECT_TRUE(guidLess(ascending[i], ascending[k])) << i << " < " << k;
            EXPECT_FALSE(guidLess(ascending[k], ascending[i])) << k << " !< " << i;
        }
    }
    EXPECT_TRUE(guidIsZero(ascending[0]));
    EXPECT_FALSE(guidIsZero(ascending[1]));
}

TEST(TextHelpers, GuidFromStringUsesTheSystemsDigitArithmetic) {
    const GUID id = Make(0x6b33f6e2, 0x2b2a, 0x4c8e, {0x9d, 0x1d, 0x2b, 0x4f, 0x1e, 0x7c, 0x9a, 0x01});
    EXPECT_TRUE(guidFromString("6b33f6e2-2b2a-4c8e-9d1d-2b4f1e7c9a01") == id);
    // The key name is upper case and in braces, so it is not the inverse of guidFromString, which
    // expects lower case and no braces.
    EXPECT_EQ(guidKeyName(id), u"{6B33F6E2-2B2A-4C8E-9D1D-2B4F1E7C9A01}");
    // Upper-case letters count as 17 to 22: "A" at the top nibble leaves only its low bit.
    GUID upper = guidFromString("6B33F6E2-2B2A-4C8E-9D1D-2B4F1E7C9A01");
    EXPECT_FALSE(upper == id);
    EXPECT_EQ(guidFromString("A0000000-0000-0000-0000-000000000000").Data1, 0x10000000u);
    // Other characters fall outside 0 to 15 and are ORed in as they are.
    EXPECT_EQ(guidFromString("00000000-0000-0000-0000-00000000000g").Data4[7], 0x37);
    // A character's value is its distance from '0', so '-' is 0x2D - 0x30 = -3, or 0xFFFFFFFD.
    // Shifted to the top nibble, 0xD0000000 remains.
    EXPECT_EQ(guidFromString("-0000000-0000-0000-0000-000000000000").Data1, 0xD0000000u);
    // Digits are taken from fixed positions and not by looking for the hyphens. With one digit
    // missing, the hyphen falls on Data2's last position and its -3 sets all the higher bits:
    // 0xFFFD.
    EXPECT_EQ(guidFromString("00000000-000-0000-0000-000000000000").Data2, 0xFFFDu);
    // A short text stops at its end.
    GUID shortText = guidFromString("1234");
    // The digits keep the positions they would have in a full text, so 1234 fills the upper half
    // of Data1 and the lower half stays zero.
    EXPECT_TRUE(shortText == Make(0x12340000, 0, 0, {}));
    EXPECT_TRUE(guidFromString("") == Make(0, 0, 0, {}));
    std::string cut = "6b33f6e2-2b2a-4c8e-9d1d-2b4f1e7c9a01";
    // The view ends after 26 characters while the buffer behind it goes on, so the function has to
    // stop at the view's length and not at a terminator.
    EXPECT_TRUE(guidFromString(std::string_view(cut).substr(0, 26)) ==
                Make(0x6b33f6e2, 0x2b2a, 0x4c8e, {0x9d, 0x1d, 0x2b, 0, 0, 0, 0, 0}));
}

TEST(TextHelpers, Utf8AndUtf16ConvertBothWays) {
    std::u16string wide;
    u32 length = 99;
    // Five ASCII characters, then one character each of two, three and four UTF-8 bytes: 14 bytes
    // in all. In UTF-16 that is 9 units, because the last character takes a surrogate pair; the
    // reported length counts units, not characters.
    const std::string text = "ext4 \xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";
    ASSERT_TRUE(utf8ToUtf16(text.data(), static_cast<u32>(text.size()), &wide, &length));
    EXPECT_EQ(wide, u"ext4 \u00e9\u4e2d\U0001F600");
    EXPECT_EQ(length, wide.size());
    std::string back;
    ASSERT_TRUE(utf16ToUtf8(wide.data(), static_cast<u32>(wide.size()), &back, &length));
    EXPECT_EQ(back, text);
    EXPECT_EQ(length, text.size());
    // What cannot be converted becomes U+FFFD.
    ASSERT_TRUE(utf8ToUtf16("a\xff" "b\xc3", 4, &wide, &length));
    // The byte FF is never valid in UTF-8, and C3 begins a two-byte sequence that the text cuts
    // off. Each gives one replacement character, and the b between them is kept.
    EXPECT_EQ(wide, u"a\uFFFDb\uFFFD");
    // A high surrogate without its low half. It becomes the three bytes of U+FFFD in UTF-8, and
    // the conversion still reports success.
    const char16_t lone[] = {u'x', 0xD800, u'y'};
    ASSERT_TRUE(utf16ToUtf8(lone, 3, &back, &length));
    EXPECT_EQ(back, "x\xef\xbf\xbdy");
    // Empty text converts to empty text; missing text fails with length 0.
    ASSERT_TRUE(utf8ToUtf16("", 0, &wide, &length));
    EXPECT_EQ(wide, u"");
    EXPECT_EQ(length, 0u);
    // Set to a non-zero value so that the reset to 0 on failure can be seen.
    length = 5;
    EXPECT_FALSE(utf8ToUtf16(nullptr, 3, &wide, &length));
    EXPECT_EQ(length, 0u);
}

TEST(DriveLetterHelpers, OnlyUnusedLettersFromDToZAreFree) {
    support::MachineRoot machine;
    ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
    // '@' and '[' are the characters directly before 'A' and after 'Z', so they test the edges of
    // the letter range. A to C are refused although nothing has been defined for them here.
    for (char16_t letter : {u'A', u'B', u'C', u'c', u'1', u'@', u'['}) EXPECT_FALSE(isDriveLetterFree(letter));
    EXPECT_TRUE(isDriveLetterFree(u'D'));
    EXPECT_TRUE(isDriveLetterFree(u'z'));
    EXPECT_EQ(firstFreeDriveLetter(), u'D');
    ASSERT_EQ(DefineDosDevice(u'D', u"\\Device\\Taken"), ERROR_SUCCESS);
    // D was defined in upper case, and asking for it in lower case must find it taken.
    EXPECT_FALSE(isDriveLetterFree(u'd'));
    EXPECT_EQ(firstFreeDriveLetter(), u'E');
    for (char16_t letter = u'E'; letter <= u'Z'; ++letter)
        ASSERT_EQ(DefineDosDevice(letter, u"\\Device\\Taken"), ERROR_SUCCESS);
    // A space is the answer when no letter is free. It is not a zero character, so a caller has to
    // compare with u' ' before using the result as a letter.
    EXPECT_EQ(firstFreeDriveLetter(), u' ');
    ASSERT_EQ(RemoveDosDevice(u'Q'), ERROR_SUCCESS);
    EXPECT_EQ(firstFreeDriveLetter(), u'Q');
}

TEST(DiskId, MbrDisksAreNamedByTheirSignature) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::MachineRoot machine;
    std::string image = machine.File("mbr.img");
    support::MakeImage(image, 32u << 20);
    support::MustRun({"sfdisk", "-q", image}, {},
                     "label: dos\nlabel-id: 0x1a2b3c4d\nstart=2048, size=1024, type=83\n"
                     "start=4096, size=1024, type=83\n");
    // The same image as a drive of 512-byte and of 4096-byte sectors (the table fits both).
    ASSERT_EQ(WriteDiskList({{0, 512, image}, {3, 4096, image}}), ERROR_SUCCESS);
    // Both numbers name the same image, so the id must not depend on the drive's number or on its
    // sector size.
    for (u32 number : {0u, 3u}) {
        SCOPED_TRACE(number);
        GUID id{};
        // A value that is neither style, so the check below fails if getDiskId does not set it.
        u32 style = 99;
        ASSERT_TRUE(getDiskId(number, &id, &style));
        EXPECT_EQ(style, static_cast<u32>(fdisk::PARTITION_STYLE_MBR));
        // The 32-bit signature becomes Data1 and all other fields stay zero.
        EXPECT_TRUE(id == Make(0x1a2b3c4d, 0, 0, {}));
    }

    // sfdisk --disk-id changes it, and the id follows.
    support::MustRun({"sfdisk", "--disk-id", image, "0x55aa1234"});
    // Asked again for the same drive number after the image changed on disk, so an id remembered
    // from the first call would fail here.
    GUID changed{};
    u32 style = 99;
    ASSERT_TRUE(getDiskId(0, &changed, &style));
    EXPECT_TRUE(changed == Make(0x55aa1234, 0, 0, {}));

    std::vector<u8> layout;
    // A cylinder is 255 * 63 * 512 = 8225280 bytes. Four of them fit into the 33554432 bytes of
    // the image, so the reported size is 32901120 and not the size of the file.
    u64 size = 0;
    ASSERT_TRUE(readDiskLayout(0, &layout, &size));
    // The size by whole cylinders of 255 heads and 63 sectors.
    EXPECT_EQ(size, (32ull << 20) / (255 * 63 * 512) * 255 * 63 * 512);
    // The buffer must have room for the header and two entries before anything is copied out of
    // it.
    ASSERT_GE(layout.size(), fdisk::LayoutExSize(2));
    fdisk::DRIVE_LAYOUT_INFORMATION_EX head;
    std::memcpy(&head, layout.data(), sizeof head);
    EXPECT_EQ(head.Mbr.Signature, 0x55aa1234u);
    EXPECT_EQ(layout.size(), fdisk::LayoutExSize(head.PartitionCount));
    fdisk::PARTITION_INFORMATION_EX first;
    // The partition entries begin 48 bytes into the buffer, after the header. They are copied out
    // because the byte vector promises no alignment.
    std::memcpy(&first, layout.data() + 48, sizeof first);
    EXPECT_EQ(first.StartingOffset, 2048 * 512);
    EXPECT_EQ(first.PartitionLength, 1024 * 512);
}

TEST(DiskId, GptDisksAreNamedByTheirDiskGuid) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    support::MachineRoot machine;
    std::string image = machine.File("gpt.img");
    support::MakeImage(image, 16u << 20);
    // The disk GUID is set explicitly so that the id can be compared. The first partition starts
    // at sector 2048 and is 4 MiB long; the second is placed by the tool.
    support::MustRun({"sgdisk", "-U", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "-n", "1:2048:+4M",
                      "-t", "1:8300", "-n", "2:0:+4M", image});
    ASSERT_EQ(WriteDiskList({{1, 512, image}}), ERROR_SUCCESS);
    GUID id{};
    u32 style = 99;
    ASSERT_TRUE(getDiskId(1, &id, &style));
    EXPECT_EQ(style, static_cast<u32>(fdisk::PARTITION_STYLE_GPT));
    // Data1 to Data3 must have the values the text shows, although GPT stores these fields low
    // byte first on disk. The last eight bytes keep the order of the text.
    EXPECT_TRUE(id == Make(0x0f1e2d3c, 0x4b5a, 0x6978, {0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0}));
    std::vector<u8> layout;
    // The size is optional, and null is accepted when it is not wanted.
    ASSERT_TRUE(readDiskLayout(1, &layout, nullptr));
    fdisk::DRIVE_LAYOUT_INFORMATION_EX head;
    std::memcpy(&head, layout.data(), sizeof head);
    // Only a lower bound, since the layout may list more entries than there are partitions. The
    // length check that follows uses the reported count.
    ASSERT_GE(head.PartitionCount, 2u);
    EXPECT_EQ(layout.size(), fdisk::LayoutExSize(head.PartitionCount));
    fdisk::PARTITION_INFORMATION_EX first;
    std::memcpy(&first, layout.data() + 48, sizeof first);
    EXPECT_EQ(first.StartingOffset, 2048 * 512);
    EXPECT_EQ(first.PartitionLength, 4 << 20);
}

// Disks without an id get one from the disk number (the generator of the system's C
// runtime, seeded with the number): disk 0 leaves Data4 zero, the others fill it.
TEST(DiskId, ZeroSignaturesGiveTheGeneratedIdOfTheDiskNumber) {
    support::MachineRoot machine;
    std::string blank = machine.File("blank.img");
    support::MakeImage(blank, 4u << 20);
    ASSERT_EQ(WriteDiskList({{0, 512, blank}, {1, 512, blank}}), ERROR_SUCCESS);
    // The second round must give the same ids, so the generator has to start from the disk number
    // on each call and not go on from where the last call left it.
    for (int run = 0; run < 2; ++run) {
        GUID id{};
        u32 style = 99;
        ASSERT_TRUE(getDiskId(0, &id, &style));
        EXPECT_TRUE(id == Make(38, 7719, 21238, {}));
        // id still holds disk 0's id here and must be replaced: for a drive that can be read, an
        // id passed in is not kept.
        ASSERT_TRUE(getDiskId(1, &id, &style));
        EXPECT_TRUE(id == Make(41, 18467, 6334, {0x49, 0x90, 0x52, 0xae, 0xd6, 0x6c, 0xe1, 0x84}));
    }
    // A drive that cannot be read keeps the caller's id when it is not zero, and gets the
    // generated one when it is.
    GUID id = Make(7, 0, 0, {});
    u32 style = 99;
    // The result is true although no drive 9 is listed, and style is not touched. A caller
    // therefore cannot use the return value to learn whether the drive exists; readDiskLayout does
    // report the failure.
    ASSERT_TRUE(getDiskId(9, &id, &style));
    EXPECT_TRUE(id == Make(7, 0, 0, {}));
    EXPECT_EQ(style, 99u);
    std::vector<u8> layout;
    EXPECT_FALSE(readDiskLayout(9, &layout, nullptr));
}
