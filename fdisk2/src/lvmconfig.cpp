// The LVM2 metadata text: tokenizer, parser, path lookup and value getters.
#include "lvmconfig.h"

#include "lvmlabel.h"
#include "trace.h"

namespace fdisk {

namespace {

// Turns LVM2 metadata text into a linked tree of sections and keys, then answers typed queries on
// it. ParseLvmMetadataText sets up one parser state and runs a recursive descent over it: sibling
// lists hold nodes, and a node holds either a child list or a value list. The single current token
// in that state drives each step, so a function that accepts a token must advance past it before
// it returns. Nodes are linked into the tree before their contents are parsed, which lets one
// FreeLvmConfigTree call clean up after any failure. The lookups and getters afterwards only read
// the tree.
static constexpr const char kSourceTag[] = "fdisk2\\src\\lvmconfig";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool EndsIdentifier(char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '#' ||
           c == '=' || c == '{' || c == '}';
}

// Passes the current token's type as the previous one, because the tokenizer needs it to tell a
// number from a name.
u32 Next(LVM_CONFIG_PARSER* parser) { return GetLvmConfigToken(parser, parser->token); }

// Sets *node's value from the current token when it is a number or a string and moves
// on; returns false (value left empty, token not consumed) for any other token, and
// *bad when the token is a malformed scalar.
bool ParseLvmConfigScalar(LVM_CONFIG_PARSER* parser, LVM_CONFIG_VALUE* value, bool* bad) {
    *bad = false;
    switch (parser->token) {
    case LVM_TOKEN_INT: {
        const char* p = parser->tokenStart;
        bool negative = false;
        if (*p == '-' || *p == '+') negative = *p++ == '-';
        // A sign with no digit after it still arrives as a number token, so "-" alone is rejected
        // here.
        if (p == parser->tokenEnd) {
            *bad = true;
            return false;
        }
        // Accumulated as a negative number so that the most negative value fits too.
        i64 number = 0;
        for (; p < parser->tokenEnd; ++p) {
            i64 digit = *p - '0';
            // Tests for overflow before it can happen. With number at -922337203685477580, digit 8
            // gives a bound of the same value and passes, reaching INT64_MIN exactly; digit 9
            // raises the bound to -922337203685477579 and is refused.
            if (number < (INT64_MIN + digit) / 10) {
                *bad = true;
                return false;
            }
            number = number * 10 - digit;
        }
        // The text "42" has become -42 by now and is turned back here. INT64_MIN has no positive
        // counterpart, so 9223372036854775808 is malformed without its minus sign.
        if (!negative) {
            if (number == INT64_MIN) {
                *bad = true;
                return false;
            }
            number = -number;
        }
        value->type = LVM_VALUE_INT;
        value->number = number;
        Next(parser);
        return true;
    }
    case LVM_TOKEN_STRING_SQ:
    case LVM_TOKEN_STRING_DQ:
        value->type = LVM_VALUE_STRING;
        // Drops the quote at each end without copying, so the string has no terminator and must be
        // read with its length. An empty string gives start equal to end.
        value->start = parser->tokenStart + 1;
        value->end = parser->tokenEnd - 1;
        Next(parser);
        return true;
    case LVM_TOKEN_BAD_STRING:
        *bad = true;
        return false;
    default:
        return false;
    }
}

// Stores a scalar or the first list item inside the node itself and allocates only the later
// items. A key followed by neither a scalar nor "[" keeps LVM_VALUE_NONE and is still accepted;
// the token is left for the next sibling.
u32 ParseLvmConfigValue(LVM_CONFIG_PARSER* parser, LVM_CONFIG_NODE* node) {
    bool bad = false;
    if (parser->token != LVM_TOKEN_ARRAY_BEGIN) {
        ParseLvmConfigScalar(parser, &node->value, &bad);
        return bad ? TARN_ERR_CORRUPT : TARN_OK;
    }
    Next(parser);
    // An empty list gets its own type, so it can be told from a key without a value.
    if (parser->token == LVM_TOKEN_ARRAY_END) {
        node->value.type = LVM_VALUE_EMPTY_ARRAY;
        Next(parser);
        return TARN_OK;
    }
    LVM_CONFIG_VALUE* last = nullptr;
    while (true) {
        LVM_CONFIG_VALUE* value = &node->value;
        if (last != nullptr) {
            value = static_cast<LVM_CONFIG_VALUE*>(
                parser->memory->Alloc(sizeof(LVM_CONFIG_VALUE), TARN_ALLOC_ZERO));
            if (value == nullptr) return TARN_ERR_NO_MEMORY;
            // Linked before it is filled, so that a failure on this very item still leaves it
            // reachable for FreeLvmConfigTree.
            last->next = value;
        }
        last = value;
        // A list holds scalars only; anything else (the end of the text included) is
        // malformed.
        if (!ParseLvmConfigScalar(parser, value, &bad)) return TARN_ERR_CORRUPT;
        // At most one comma is skipped per item: "[1, 2,]" and "[1 2]" are accepted, while "[,1]"
        // and "[1,,2]" fail because a comma is no scalar.
        if (parser->token == LVM_TOKEN_COMMA) Next(parser);
        if (parser->token == LVM_TOKEN_ARRAY_END) {
            Next(parser);
            return TARN_OK;
        }
    }
}

u32 ParseLvmConfigNodes(LVM_CONFIG_PARSER* parser, LVM_CONFIG_NODE** first, bool top);

u32 ParseLvmConfigSection(LVM_CONFIG_PARSER* parser, LVM_CONFIG_NODE** out) {
    // Every node begins with a name, so each one consumes at least one token.
    if (parser->token != LVM_TOKEN_IDENTIFIER) return TARN_ERR_CORRUPT;
    // The zeroed node starts with no sibling, no child and an empty value, which is what the error
    // paths and the getters rely on.
    auto* node = static_cast<LVM_CONFIG_NODE*>(
        parser->memory->Alloc(sizeof(LVM_CONFIG_NODE), TARN_ALLOC_ZERO));
    if (node == nullptr) return TARN_ERR_NO_MEMORY;
    *out = node;
    node->nameStart = parser->tokenStart;
    node->nameEnd = parser->tokenEnd;
    Next(parser);
    if (parser->token == LVM_TOKEN_SECTION_BEGIN) {
        // Limits the recursion of both the parser and FreeLvmConfigTree. With the limit at 32, the
        // 33rd nested "{" makes the text malformed.
        if (parser->depth >= LVM_CONFIG_MAX_DEPTH) return TARN_ERR_CORRUPT;
        node->section = true;
        ++parser->depth;
        Next(parser);
        u32 status = ParseLvmConfigNodes(parser, &node->child, false);
        if (status != TARN_OK) return status;
        // ParseLvmConfigNodes stops only at "}" below the top level.
        --parser->depth;
        Next(parser);
        return TARN_OK;
    }
    // The "=" is optional before a string or a list. A number does need it, since after a name a
    // digit starts another name.
    if (parser->token == LVM_TOKEN_EQ) Next(parser);
    return ParseLvmConfigValue(parser, node);
}

// Parses siblings up to the end of the text (top level) or up to "}" (inside a section).
u32 ParseLvmConfigNodes(LVM_CONFIG_PARSER* parser, LVM_CONFIG_NODE** first, bool top) {
    // Points at the slot the next node goes into: first the caller's head pointer, then the next
    // field of the latest node. Siblings thus keep the order of the text, and duplicate names are
    // all kept.
    LVM_CONFIG_NODE** link = first;
    while (true) {
        if (parser->token == LVM_TOKEN_EOF) return top ? TARN_OK : TARN_ERR_CORRUPT;
        if (parser->token == LVM_TOKEN_SECTION_END) return top ? TARN_ERR_CORRUPT : TARN_OK;
        u32 status = ParseLvmConfigSection(parser, link);
        if (*link != nullptr) link = &(*link)->next;
        if (status != TARN_OK) return status;
    }
}

// Compares lengths first, so memcmp stays inside the unterminated name and "pv1" does not match
// "pv10".
bool SegmentIs(const LVM_CONFIG_NODE* node, const char* segment, u32 length) {
    return LvmNameLength(node) == length &&
           __builtin_memcmp(node->nameStart, segment, length) == 0;
}

}  // namespace

// Continues at tokenEnd, so the parser state is the only read position. A NUL byte where a token
// would start counts as the end of the text, even before parser->end.
u32 GetLvmConfigToken(LVM_CONFIG_PARSER* parser, u32 previous) {
    const char* p = parser->tokenEnd;
    const char* end = parser->end;
    while (p < end) {
        if (IsBlank(*p)) {
            ++p;
        } else if (*p == '\n') {
            ++parser->line;
            ++p;
        } else if (*p == '#') {
            while (p < end && *p != '\n') ++p;
        } else {
            break;
        }
    }
    parser->tokenStart = p;
    if (p == end || *p == '\0') {
        parser->tokenEnd = p;
        return parser->token = LVM_TOKEN_EOF;
    }
    // Every token from here on is at least one character long, so the parser keeps advancing and
    // no name is empty.
    const char* q = p + 1;
    u32 token;
    switch (*p) {
    case '=': token = LVM_TOKEN_EQ; break;
    case '{': token = LVM_TOKEN_SECTION_BEGIN; break;
    case '}': token = LVM_TOKEN_SECTION_END; break;
    case '[': token = LVM_TOKEN_ARRAY_BEGIN; break;
    case ']': token = LVM_TOKEN_ARRAY_END; break;
    case ',': token = LVM_TOKEN_COMMA; break;
    // A single-quoted string knows no escapes: the next single quote ends it, whatever stands
    // before.
    case '\'':
        while (q < end && *q != '\'') ++q;
        token = LVM_TOKEN_STRING_SQ;
        if (q == end) token = LVM_TOKEN_BAD_STRING;
        else ++q;
        break;
    // A backslash takes the following character with it, so an escaped quote does not end the
    // string. The q + 1 < end test keeps the two-character step from passing the end of the text.
    case '"':
        while (q < end && *q != '"') q += (*q == '\\' && q + 1 < end) ? 2 : 1;
        token = LVM_TOKEN_STRING_DQ;
        if (q >= end) {
            q = end;
            token = LVM_TOKEN_BAD_STRING;
        } else {
            ++q;
        }
        break;
    // The same characters read differently by context: in "10 = 10" at the start of a line after
    // "}", the first 10 is a name and the second a number. A number stops at the first non-digit,
    // and the rest becomes a token of its own.
    default:
        // A list may leave out its commas: a number also follows a number or a string.
        if ((IsDigit(*p) || *p == '-' || *p == '+') &&
            (previous == LVM_TOKEN_EQ || previous == LVM_TOKEN_ARRAY_BEGIN ||
             previous == LVM_TOKEN_COMMA || previous == LVM_TOKEN_INT ||
             previous == LVM_TOKEN_STRING_SQ || previous == LVM_TOKEN_STRING_DQ)) {
            while (q < end && IsDigit(*q)) ++q;
            token = LVM_TOKEN_INT;
        } else {
            while (q < end && !EndsIdentifier(*q)) ++q;
            token = LVM_TOKEN_IDENTIFIER;
        }
        break;
    }
    parser->tokenEnd = q;
    return parser->token = token;
}

LVM_CONFIG_NODE* ParseLvmMetadataText(api::IMemoryManager* memory, const char* text,
                                      u32 length, u32* status, u32* line) {
    u32 result = TARN_OK;
    LVM_CONFIG_NODE* root = nullptr;
    LVM_CONFIG_PARSER parser{};
    if (memory == nullptr || text == nullptr) {
        result = TARN_ERR_BAD_PARAMS;
    } else {
        parser.memory = memory;
        parser.start = text;
        parser.end = text + length;
        parser.tokenStart = text;
        parser.tokenEnd = text;
        parser.line = 1;
        // Makes the first token read as if it followed a closed section, so a leading digit starts
        // a name and not a number.
        parser.token = LVM_TOKEN_SECTION_END;
        Next(&parser);
        result = ParseLvmConfigNodes(&parser, &root, true);
        if (result != TARN_OK) {
            // A partly built tree is never returned; root already reaches each node and list item
            // allocated so far.
            FreeLvmConfigTree(memory, root);
            root = nullptr;
            result = FDISK_REPORT(result);
        }
    }
    if (status != nullptr) *status = result;
    if (line != nullptr) *line = parser.line;
    return root;
}

void FreeLvmConfigTree(api::IMemoryManager* memory, LVM_CONFIG_NODE* root) {
    // Recursion follows the section depth, which the parser bounds.
    while (root != nullptr) {
        // Both links are read before the node is freed. The first value is part of the node, so
        // only the chain behind it is freed separately.
        LVM_CONFIG_NODE* next = root->next;
        FreeLvmConfigTree(memory, root->child);
        LVM_CONFIG_VALUE* value = root->value.next;
        while (value != nullptr) {
            LVM_CONFIG_VALUE* after = value->next;
            memory->Free(value);
            value = after;
        }
        memory->Free(root);
        root = next;
    }
}

// Of several siblings with one name the first wins. For "a/b/c" where b is a plain key, the result
// is b, so a caller that needs the full path must check the name of the node it gets.
const LVM_CONFIG_NODE* FindLvmConfigNode(const LVM_CONFIG_NODE* first, const char* path) {
    if (path == nullptr) return nullptr;
    const LVM_CONFIG_NODE* level = first;
    while (true) {
        while (*path == '/') ++path;
        const char* segmentEnd = path;
        while (*segmentEnd != '\0' && *segmentEnd != '/') ++segmentEnd;
        u32 length = static_cast<u32>(segmentEnd - path);
        const LVM_CONFIG_NODE* match = level;
        while (match != nullptr && !SegmentIs(match, path, length)) match = match->next;
        // A path of slashes only, or an empty one, ends here too: its segment has length 0 and no
        // parsed name is that short.
        if (match == nullptr) return nullptr;
        path = segmentEnd;
        while (*path == '/') ++path;
        if (*path == '\0' || match->child == nullptr) return match;
        level = match->child;
    }
}

u32 LvmNameLength(const LVM_CONFIG_NODE* node) {
    return static_cast<u32>(node->nameEnd - node->nameStart);
}

bool LvmNameIs(const LVM_CONFIG_NODE* node, const char* name) {
    u32 length = 0;
    while (name[length] != '\0') ++length;
    return SegmentIs(node, name, length);
}

u32 LvmStringLength(const LVM_CONFIG_VALUE* value) {
    return static_cast<u32>(value->end - value->start);
}

// Takes null, so a result of LvmCfgGetString can be passed straight in. Escapes are compared as
// written, backslash included.
bool LvmStringIs(const LVM_CONFIG_VALUE* value, const char* text) {
    if (value == nullptr || value->type != LVM_VALUE_STRING) return false;
    u32 length = 0;
    while (text[length] != '\0') ++length;
    return LvmStringLength(value) == length && __builtin_memcmp(value->start, text, length) == 0;
}

// Only the first node of that name counts: if it is a section the result is null, even when a key
// of the same name follows.
const LVM_CONFIG_NODE* LvmCfgFindKey(const LVM_CONFIG_NODE* first, const char* key) {
    const LVM_CONFIG_NODE* node = first;
    while (node != nullptr && !LvmNameIs(node, key)) node = node->next;
    return node != nullptr && !node->section ? node : nullptr;
}

bool LvmCfgGetInt64(const LVM_CONFIG_NODE* first, const char* key, i64* value) {
    const LVM_CONFIG_NODE* node = LvmCfgFindKey(first, key);
    // A list of two or more items is no number. A list of one, such as "[5]", is stored just like
    // the plain 5 and is accepted. On failure *value is left untouched.
    if (node == nullptr || node->value.type != LVM_VALUE_INT || node->value.next != nullptr)
        return false;
    *value = node->value.number;
    return true;
}

bool LvmCfgGetNumber(const LVM_CONFIG_NODE* first, const char* key, u32* value) {
    i64 number = 0;
    // Refuses what a cast would wrap: 4294967295 passes, 4294967296 and -1 do not.
    if (!LvmCfgGetInt64(first, key, &number) || number < 0 || number > 0xFFFFFFFFll) return false;
    *value = static_cast<u32>(number);
    return true;
}

bool LvmCfgGetNumber64(const LVM_CONFIG_NODE* first, const char* key, u64* value) {
    i64 number = 0;
    if (!LvmCfgGetInt64(first, key, &number) || number < 0) return false;
    *value = static_cast<u64>(number);
    return true;
}

const LVM_CONFIG_VALUE* LvmCfgGetString(const LVM_CONFIG_NODE* first, const char* key) {
    const LVM_CONFIG_NODE* node = LvmCfgFindKey(first, key);
    if (node == nullptr || node->value.type != LVM_VALUE_STRING || node->value.next != nullptr)
        return nullptr;
    // Points into the tree, so it is valid only while both the tree and the text exist.
    return &node->value;
}

bool LvmCfgGetId(const LVM_CONFIG_NODE* first, char* id) {
    const LVM_CONFIG_VALUE* value = LvmCfgGetString(first, "id");
    return value != nullptr && LvmParseId(value->start, LvmStringLength(value), id);
}

}  // namespace fdisk
