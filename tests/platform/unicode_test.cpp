// UTF-8 <-> UTF-16 conversion of the platform: the units needed, a destination too small,
// and the same units as the engine's own conversion.
#include <gtest/gtest.h>

#include <string>

#include "platform/unicode.h"
#include "tarn/stringops.h"
#include "tarn/strings.h"

namespace {

using namespace platform;

TEST(Unicode, MeasuresConvertsAndRefusesSmallDestinations) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"caf\xc3\xa9", u"caf\u00e9"},
        {"\xe2\x82\xac", u"\u20ac"},
        {"\xf0\x9f\x98\x80!", u"\U0001F600!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        // Starts at a value that is not ERROR_SUCCESS, so the check shows that success is stored
        // too.
        u32 error = 99;
        // A null destination of size 0 only measures. The count has no terminator: the emoji case
        // takes 5 bytes and gives 3 units, a surrogate pair and the exclamation mark.
        size_t units = MultiByteToWideChar(c.utf8.data(), c.utf8.size(), nullptr, 0, &error);
        EXPECT_EQ(error, ERROR_SUCCESS);
        ASSERT_EQ(units, c.utf16.size());
        // Two spare units act as a guard that must still hold # after the conversion.
        std::u16string wide(units + 2, u'#');
        EXPECT_EQ(MultiByteToWideChar(c.utf8.data(), c.utf8.size(), wide.data(), wide.size()), units);
        EXPECT_EQ(wide.substr(0, units), c.utf16);
        EXPECT_EQ(wide.substr(units), u"##");  // nothing written behind

        size_t bytes = WideCharToMultiByte(c.utf16.data(), c.utf16.size(), nullptr, 0, &error);
        ASSERT_EQ(bytes, c.utf8.size());
        std::string narrow(bytes, '#');
        EXPECT_EQ(WideCharToMultiByte(c.utf16.data(), c.utf16.size(), narrow.data(), bytes), bytes);
        EXPECT_EQ(narrow, c.utf8);
        // The empty case has no smaller destination; subtracting 1 from its size would wrap around
        // to a huge one.
        if (bytes != 0) {
            EXPECT_EQ(WideCharToMultiByte(c.utf16.data(), c.utf16.size(), narrow.data(), bytes - 1,
                                          &error),
                      0u);
            EXPECT_EQ(error, ERROR_INSUFFICIENT_BUFFER);
            EXPECT_EQ(MultiByteToWideChar(c.utf8.data(), c.utf8.size(), wide.data(), units - 1,
                                          &error),
                      0u);
            EXPECT_EQ(error, ERROR_INSUFFICIENT_BUFFER);
        }
    }
    u32 error = 0;
    // A null source with a nonzero length is an error, unlike the null destination above.
    EXPECT_EQ(MultiByteToWideChar(nullptr, 3, nullptr, 0, &error), 0u);
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
}

TEST(Unicode, InvalidInputGivesTheEngineSReplacementUnits) {
    // The first literal is split because \xffb would be read as a single hex escape.
    const std::string inputs[] = {"a\xff" "b", "\xc3", "\xe2\x82", "\xed\xa0\x80x", "\xc0\x80"};
    for (const std::string& input : inputs) {
        std::u16string platformUnits(MultiByteToWideChar(input.data(), input.size(), nullptr, 0), 0);
        MultiByteToWideChar(input.data(), input.size(), platformUnits.data(), platformUnits.size());
        // Ample room, as the longest input has 4 bytes.
        char16_t engine[16];
        u32 stored = 0;
        ASSERT_EQ(TARN::StringConvert(TARN_STR_UTF8, input.data(), static_cast<u32>(input.size()),
                                      TARN_STR_UTF16, engine, 16, &stored),
                  TARN_OK);
        EXPECT_EQ(platformUnits, std::u16string(engine, stored)) << input;
        // Equal results alone would also pass if both sides dropped the bad bytes, so a
        // replacement unit must be present.
        EXPECT_NE(platformUnits.find(u'\uFFFD'), std::u16string::npos) << input;
    }
    // A low surrogate without its high half becomes U+FFFD, three bytes in UTF-8, so 3 units give
    // 5 bytes.
    const char16_t lone[] = {u'x', 0xDC00, u'y'};
    std::string narrow(WideCharToMultiByte(lone, 3, nullptr, 0), '\0');
    WideCharToMultiByte(lone, 3, narrow.data(), narrow.size());
    EXPECT_EQ(narrow, "x\xef\xbf\xbdy");
}

}  // namespace
