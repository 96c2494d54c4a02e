// The LVM2 metadata text parser: values, lists, comments, path lookup, and malformed
// texts that must fail cleanly.
#include <cstring>

#include "lvm_fixture.h"

namespace {

using lvmtest::LvmTest;

// Holds one text and the tree parsed from it. A new Parse replaces both, so node pointers from an
// earlier Parse must not be used afterwards.
class LvmConfig : public LvmTest {
protected:
    const fdisk::LVM_CONFIG_NODE* Parse(const std::string& text, u32* status = nullptr,
                                        u32* line = nullptr) {
        m_Text = text;
        // Frees the previous tree, which lets a test parse many texts in a row without leaking. On
        // the first call m_Root is still null.
        Free();
        // The length is passed along, so a text with a NUL inside reaches the parser whole. The
        // result is null when parsing fails, and status and line may be null if the caller does
        // not want them.
        m_Root = fdisk::ParseLvmMetadataText(&memory, m_Text.data(),
                                             static_cast<u32>(m_Text.size()), status, line);
        return m_Root;
    }
    void Free() {
        fdisk::FreeLvmConfigTree(&memory, m_Root);
        // Clearing the pointer keeps a second Free, such as the one in TearDown, from freeing the
        // same tree twice.
        m_Root = nullptr;
    }
    void TearDown() override {
        Free();
        LvmTest::TearDown();
    }

    // A copy of the caller's text, kept for as long as the tree is in use; callers often pass a
    // temporary.
    std::string m_Text;
    fdisk::LVM_CONFIG_NODE* m_Root = nullptr;
};

// A string value is the half-open range from start to end, without quotes and without a terminator
// to rely on.
std::string Str(const fdisk::LVM_CONFIG_VALUE& value) {
    return std::string(value.start, value.end);
}

TEST_F(LvmConfig, ScalarsAndLists) {
    // The list in e leaves out the comma between 2 and 3 on purpose: both separators must give the
    // same three items.
    const auto* root = Parse(
        "a = 1\nb = -1\nc = \"word\"\nd = []\ne = [1, 2 3]\nf = 'single'\n"
        "g = \"with \\\" quote\"\nh = +7\n");
    ASSERT_NE(root, nullptr);
    const auto* a = fdisk::FindLvmConfigNode(root, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->value.type, fdisk::LVM_VALUE_INT);
    EXPECT_EQ(a->value.number, 1);
    EXPECT_EQ(fdisk::FindLvmConfigNode(root, "b")->value.number, -1);
    const auto* c = fdisk::FindLvmConfigNode(root, "c");
    EXPECT_EQ(c->value.type, fdisk::LVM_VALUE_STRING);
    EXPECT_EQ(Str(c->value), "word");
    EXPECT_EQ(fdisk::FindLvmConfigNode(root, "d")->value.type, fdisk::LVM_VALUE_EMPTY_ARRAY);
    const auto* e = fdisk::FindLvmConfigNode(root, "e");
    std::vector<i64> items;
    // The first item of a list is the node's own value, and the others hang off it through next. A
    // scalar is read from the same place, so code that wants a single number has to tell the two
    // apart.
    for (const fdisk::LVM_CONFIG_VALUE* v = &e->value; v != nullptr; v = v->next) {
        EXPECT_EQ(v->type, fdisk::LVM_VALUE_INT);
        items.push_back(v->number);
    }
    EXPECT_EQ(items, (std::vector<i64>{1, 2, 3}));
    EXPECT_EQ(Str(fdisk::FindLvmConfigNode(root, "f")->value), "single");
    // Escapes stay as written.
    EXPECT_EQ(Str(fdisk::FindLvmConfigNode(root, "g")->value), "with \\\" quote");
    EXPECT_EQ(fdisk::FindLvmConfigNode(root, "h")->value.number, 7);
    u32 value = 0;
    // The getter fills a u32, a narrower type than the i64 the parser stores. For b the low bits
    // of -1 would read as 4294967295, hence the refusal.
    EXPECT_TRUE(fdisk::LvmCfgGetNumber(root, "a", &value));
    EXPECT_EQ(value, 1u);
    EXPECT_FALSE(fdisk::LvmCfgGetNumber(root, "b", &value));  // out of range, not its low bits
    EXPECT_FALSE(fdisk::LvmCfgGetNumber(root, "c", &value));
    EXPECT_FALSE(fdisk::LvmCfgGetNumber(root, "e", &value));  // a list is no number
    EXPECT_FALSE(fdisk::LvmCfgGetNumber(root, "zz", &value));
}

TEST_F(LvmConfig, PathLookupAndComments) {
    const auto* root = Parse("# head\nx {\n  # comment\n  y {\n    z = 5\n  }\n}\nw = 2\n");
    ASSERT_NE(root, nullptr);
    const auto* z = fdisk::FindLvmConfigNode(root, "x/y/z");
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->value.number, 5);
    // Empty path parts are skipped: the leading slash and the doubled one lead to the same node as
    // x/y.
    const auto* y = fdisk::FindLvmConfigNode(root, "/x//y");
    ASSERT_NE(y, nullptr);
    EXPECT_TRUE(y->section);
    EXPECT_TRUE(fdisk::LvmNameIs(y, "y"));
    EXPECT_EQ(fdisk::FindLvmConfigNode(root, "x/nothing"), nullptr);
    // The lookup stops at a node that is not a section and returns it, leaving the rest of the
    // path unused. A caller that gets a node back can't take it as proof that the full path
    // exists. Inside a section, an unknown name gives null, as the line above shows.
    EXPECT_EQ(fdisk::FindLvmConfigNode(root, "x/y/z/deeper"), z);
    EXPECT_EQ(fdisk::FindLvmConfigNode(root, "w")->value.number, 2);

    // The line count includes comment lines: the error is reported on line 4.
    u32 status = 0;
    // The Parse below frees the tree that root, z and y point into, so the lookups had to come
    // first.
    u32 line = 0;
    EXPECT_EQ(Parse("a = 1\n# one\n# two\n}\n", &status, &line), nullptr);
    EXPECT_EQ(status, TARN_ERR_CORRUPT);
    EXPECT_EQ(line, 4u);
}

TEST_F(LvmConfig, MalformedTextsFailCleanly) {
    // The sections are balanced and well formed, so depth is the one reason to refuse this text.
    std::string deep;
    for (int i = 0; i < 1000; ++i) deep += "s" + std::to_string(i) + " {\n";
    for (int i = 0; i < 1000; ++i) deep += "}\n";
    std::string nested31;  // the deepest nesting accepted
    // Opens 32 sections around one key and closes them again. Wrapping the result in one more
    // section gives the 33 that a row below expects to fail.
    for (int i = 0; i < 32; ++i) nested31 += "s {";
    nested31 += "k = 1";
    for (int i = 0; i < 32; ++i) nested31 += "}";
    // The number rows sit on the edge of a signed 64-bit value: 9223372036854775808 is one more
    // than the largest, while its negative is exactly the smallest and must parse. The row with a
    // NUL passes its length of 15, since a plain literal would be cut at the NUL and the
    // unbalanced brace behind it would go untested.
    const struct {
        const char* what;
        std::string text;
        u32 status;
    } cases[] = {
        {"unbalanced open", "a {\n b = 1\n", TARN_ERR_CORRUPT},
        {"unbalanced close", "a { b = 1 } }", TARN_ERR_CORRUPT},
        {"nesting 1000 deep", deep, TARN_ERR_CORRUPT},
        {"nesting 32 deep", nested31, TARN_OK},
        {"nesting 33 deep", "x {" + nested31 + "}", TARN_ERR_CORRUPT},
        {"number past 2^63", "n = 9223372036854775808", TARN_ERR_CORRUPT},
        {"most negative number", "n = -9223372036854775808", TARN_OK},
        {"forty digits", "n = 1234567890123456789012345678901234567890", TARN_ERR_CORRUPT},
        {"sign without digits", "n = -", TARN_ERR_CORRUPT},
        {"list of names", "l = [a, b]", TARN_ERR_CORRUPT},
        {"list without its end", "l = [1, 2", TARN_ERR_CORRUPT},
        {"nested list", "l = [[1]]", TARN_ERR_CORRUPT},
        {"string without its end", "s = \"abc", TARN_ERR_CORRUPT},
        {"escape at the end", "s = \"abc\\", TARN_ERR_CORRUPT},
        {"stray equals", "= 1", TARN_ERR_CORRUPT},
        {"stray bracket", "]", TARN_ERR_CORRUPT},
        {"key without value then key", "a\nb = 1", TARN_OK},
        {"text up to a NUL", std::string("a = 1\0garbage {", 15), TARN_OK},
        {"empty", "", TARN_OK},
    };
    for (const auto& c : cases) {
        // Starts at a value no row expects, so a parser that returns without setting the status
        // fails the comparison even in rows that expect TARN_OK.
        u32 status = 0xFFFFFFFF;
        Parse(c.text, &status);
        EXPECT_EQ(status, c.status) << c.what;
    }
    // A long string is no problem of its own.
    std::string big = "d = \"" + std::string(1 << 20, 'x') + "\"\n";
    const auto* root = Parse(big);
    ASSERT_NE(root, nullptr);
    // The length counts the characters between the quotes: 1 << 20, not two more.
    EXPECT_EQ(fdisk::LvmStringLength(&root->value), 1u << 20);
}

TEST_F(LvmConfig, OutOfMemoryAtEveryAllocation) {
    std::string text = lvmtest::Fixture("vg_full.txt");
    // Parsing once without a failure shows the text itself is good. A null root in the loop then
    // comes from the failed allocation.
    Parse(text);
    ASSERT_NE(m_Root, nullptr);
    Free();
    // Fails the first allocation, then the second, and so on. The loop ends when nth is beyond the
    // number the parse needs, so it adapts to the text and the parser without a fixed count.
    for (u64 nth = 1;; ++nth) {
        memory.FailAllocation(nth);
        u32 status = 0;
        Parse(text, &status);
        // Switched off right after the parse, so the failure hits nothing but the parser.
        memory.FailAllocation(0);
        // Success leaves a complete tree in m_Root, which TearDown frees.
        if (m_Root != nullptr) break;
        EXPECT_EQ(status, TARN_ERR_NO_MEMORY) << nth;
        // A parse that fails halfway has to give back the nodes it had already built. The caller
        // gets a null root and could not free them.
        EXPECT_EQ(memory.Outstanding(), 0u) << nth;
        // A bound that ends the test if parsing keeps failing for another reason.
        ASSERT_LT(nth, 100000u);
    }
}

}  // namespace
