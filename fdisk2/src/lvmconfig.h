// The LVM2 metadata text: the tokenizer, the parser that turns the text into a tree of
// named sections and keys, the lookup of nodes by path and the typed value getters.
//
// Names and string values point into the text, which must outlive the tree. Sections
// nest at most LVM_CONFIG_MAX_DEPTH deep; lvm2 itself writes four levels.
#pragma once

#include "tarn/api.h"

namespace fdisk {

enum : u32 {
    LVM_TOKEN_INT = 0,
    LVM_TOKEN_STRING_SQ = 1,
    LVM_TOKEN_STRING_DQ = 2,
    LVM_TOKEN_EQ = 3,
    LVM_TOKEN_SECTION_BEGIN = 4,
    LVM_TOKEN_SECTION_END = 5,
    LVM_TOKEN_ARRAY_BEGIN = 6,
    LVM_TOKEN_ARRAY_END = 7,
    LVM_TOKEN_IDENTIFIER = 8,
    LVM_TOKEN_COMMA = 9,
    LVM_TOKEN_EOF = 10,
    LVM_TOKEN_BAD_STRING = 11,  // a string without its closing quote
};

enum : u32 {
    LVM_VALUE_NONE = 0,
    LVM_VALUE_STRING = 1,
    LVM_VALUE_INT = 3,
    LVM_VALUE_EMPTY_ARRAY = 4,
};

constexpr u32 LVM_CONFIG_MAX_DEPTH = 32;

struct LVM_CONFIG_PARSER {
    api::IMemoryManager* memory;
    const char* start;
    const char* end;
    const char* tokenStart;
    const char* tokenEnd;
    u32 token;
    u32 line;
    u32 depth;
};

struct LVM_CONFIG_VALUE {
    u32 type;
    const char* start;  // strings: the text without its quotes, escapes as written
    const char* end;
    i64 number;
    LVM_CONFIG_VALUE* next;  // the next item of a list (allocated)
};

struct LVM_CONFIG_NODE {
    LVM_CONFIG_NODE* next;   // next sibling
    LVM_CONFIG_NODE* child;  // first child of a section
    LVM_CONFIG_VALUE value;  // a key's value (the first item of a list)
    const char* nameStart;
    const char* nameEnd;
    bool section;  // written as "name { ... }"
};

// Reads the next token after the one of type previous (a sign or digit starts a number
// after "=", "[", "," or another scalar, an identifier otherwise).
u32 GetLvmConfigToken(LVM_CONFIG_PARSER* parser, u32 previous);

// Parses the text into its top-level sibling list; null for an empty or malformed text or
// when memory runs out (*status tells which: TARN_ERR_CORRUPT or TARN_ERR_NO_MEMORY; 0
// for an empty text). *line receives the line where parsing stopped.
LVM_CONFIG_NODE* ParseLvmMetadataText(api::IMemoryManager* memory, const char* text,
                                      u32 length, u32* status = nullptr, u32* line = nullptr);
void FreeLvmConfigTree(api::IMemoryManager* memory, LVM_CONFIG_NODE* root);

// The node at a "/"-separated path below a sibling list: leading "/" are skipped, each
// segment matches a name among the siblings, the next one is looked for among the
// match's children; a match without children ends the walk.
const LVM_CONFIG_NODE* FindLvmConfigNode(const LVM_CONFIG_NODE* first, const char* path);

bool LvmNameIs(const LVM_CONFIG_NODE* node, const char* name);
u32 LvmNameLength(const LVM_CONFIG_NODE* node);
u32 LvmStringLength(const LVM_CONFIG_VALUE* value);
bool LvmStringIs(const LVM_CONFIG_VALUE* value, const char* text);

// Getters over a section's children. The number getters accept integers in range only:
// LvmCfgGetNumber from 0 to 2^32 - 1, LvmCfgGetNumber64 from 0 to 2^63 - 1; a value out of
// range is no number at all rather than its low bits.
bool LvmCfgGetNumber(const LVM_CONFIG_NODE* first, const char* key, u32* value);
bool LvmCfgGetNumber64(const LVM_CONFIG_NODE* first, const char* key, u64* value);
bool LvmCfgGetInt64(const LVM_CONFIG_NODE* first, const char* key, i64* value);
// The key (not a section) among the siblings, or null.
const LVM_CONFIG_NODE* LvmCfgFindKey(const LVM_CONFIG_NODE* first, const char* key);
// The key holds a single string.
const LVM_CONFIG_VALUE* LvmCfgGetString(const LVM_CONFIG_NODE* first, const char* key);
// "id" is a string that LvmParseId accepts.
bool LvmCfgGetId(const LVM_CONFIG_NODE* first, char* id);

}  // namespace fdisk
