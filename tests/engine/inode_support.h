// Helpers of the inode and extended-attribute tests: what debugfs says of a set of paths
// (stat fields, location, the raw inode bytes) gathered in one debugfs run, and raw
// blocks of an image.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ledra2/inoderecord.h"
#include "support/support.h"

namespace inodetest {

inline u64 Number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 0); }

// "0x6b219c08:00000000" or "0x6b219c08" -> seconds.
inline u32 StatSeconds(const std::string& text) {
    return static_cast<u32>(std::strtoul(text.substr(0, text.find(':')).c_str(), nullptr, 16));
}

// "0x6b219c08:1a2b3c4c" or "0x6b219c08" -> Windows time. With an extra word the seconds
// are signed and the word adds the epoch bits and the nanoseconds; without one the engine
// reads the seconds unsigned.
inline u64 StatNtTime(const std::string& text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos)  // signed seconds
        return static_cast<u64>(static_cast<i32>(StatSeconds(text)) + 11644473600ll) * 10000000ull;
    u32 extra = static_cast<u32>(std::strtoul(text.substr(colon + 1).c_str(), nullptr, 16));
    i64 seconds = static_cast<i32>(StatSeconds(text)) + (static_cast<i64>(extra & 3) << 32);
    return static_cast<u64>(seconds + 11644473600ll) * 10000000ull + (extra >> 2) / 100;
}

// Runs the requests in one debugfs (read-only) and returns each request's output.
inline std::vector<std::string> DebugfsBatch(const std::string& image,
                                             const std::vector<std::string>& requests) {
    support::TempDir scratch;
    std::string script;
    for (const std::string& r : requests) script += r + "\n";
    support::WriteFile(scratch.File("script"), script);
    std::string out = support::MustRun({"debugfs", "-f", scratch.File("script"), image}).out;
    std::vector<std::string> outputs;
    size_t at = 0;
    for (const std::string& r : requests) {
        std::string marker = "debugfs: " + r + "\n";
        size_t start = out.find(marker, at);
        if (start == std::string::npos) {
            ADD_FAILURE() << "no output for " << r;
            outputs.emplace_back();
            continue;
        }
        start += marker.size();
        size_t end = out.find("debugfs: ", start);
        if (end == std::string::npos) end = out.size();
        outputs.push_back(out.substr(start, end - start));
        at = end;
    }
    return outputs;
}

// One inode as debugfs sees it.
struct InodeView {
    std::map<std::string, std::string> stat;  // "Mode", "Links", "ctime", ...
    u64 ino = 0;
    u64 block = 0;   // inode-table block
    u32 offset = 0;  // byte offset in it
    std::string bytes;  // the record
};

// Plain string search: std::regex is slow in sanitizer builds.
inline std::map<std::string, std::string> ParseStat(const std::string& out) {
    std::map<std::string, std::string> fields;
    static const char* const kKeys[] = {
        "Inode",  "Type",  "Mode",       "Flags", "Generation", "User",
        "Group",  "Size",  "File ACL",   "Links", "Blockcount", "ctime",
        "atime",  "mtime", "crtime", "Device major/minor number",  "Inode checksum"};
    for (const char* key : kKeys) {
        std::string needle = std::string(key) + ":";
        for (size_t at = out.find(needle); at != std::string::npos;
             at = out.find(needle, at + 1)) {
            // The key starts a word ("Size" is not the end of "Fragment ... Size").
            char before = at == 0 ? ' ' : out[at - 1];
            if (std::isalpha(static_cast<unsigned char>(before))) continue;
            size_t start = out.find_first_not_of(" \t", at + needle.size());
            if (start == std::string::npos) break;
            size_t end = out.find_first_of(" \t\n", start);
            fields[key] = out.substr(start, end == std::string::npos ? end : end - start);
            break;
        }
    }
    return fields;
}

struct ImageFacts {
    u32 blockSize = 0;
    u32 inodeSize = 0;
    std::string features;
};

inline ImageFacts FactsOf(const std::string& image) {
    std::string out = "\n" + support::MustRun({"dumpe2fs", "-h", image}).out;
    auto field = [&](const std::string& name) {
        size_t at = out.find("\n" + name + ":");
        if (at == std::string::npos) return std::string();
        size_t start = out.find_first_not_of(" \t", at + name.size() + 2);
        size_t end = out.find('\n', start);
        return out.substr(start, end == std::string::npos ? end : end - start);
    };
    return {static_cast<u32>(Number(field("Block size"))),
            static_cast<u32>(Number(field("Inode size"))), field("Filesystem features")};
}

// stat and imap of every path, and the record bytes from the image.
inline std::map<std::string, InodeView> ViewInodes(const std::string& image,
                                                   const std::vector<std::string>& paths) {
    std::vector<std::string> requests;
    for (const std::string& p : paths) {
        requests.push_back("stat " + p);
        requests.push_back("imap " + p);
    }
    std::vector<std::string> out = DebugfsBatch(image, requests);
    ImageFacts facts = FactsOf(image);
    std::string all = support::ReadFile(image);
    std::map<std::string, InodeView> views;
    for (size_t i = 0; i < paths.size(); ++i) {
        InodeView v;
        v.stat = ParseStat(out[2 * i]);
        v.ino = Number(v.stat["Inode"]);
        std::smatch m;
        if (!std::regex_search(out[2 * i + 1], m,
                               std::regex("block (\\d+), offset 0x([0-9a-fA-F]+)"))) {
            ADD_FAILURE() << "imap " << paths[i] << ": " << out[2 * i + 1];
            continue;
        }
        v.block = std::stoull(m[1]);
        v.offset = static_cast<u32>(std::stoul(m[2], nullptr, 16));
        v.bytes = all.substr(v.block * facts.blockSize + v.offset, facts.inodeSize);
        views[paths[i]] = v;
    }
    return views;
}

inline std::string BlockBytes(const std::string& image, u64 block, u32 blockSize) {
    return support::ReadFile(image).substr(block * blockSize, blockSize);
}

}  // namespace inodetest

namespace inodetest {

// debugfs "ea_list": lines like `  user.a (6) = "abcdef"` (long values without the value).
inline std::string EaListOf(const std::string& image, const std::string& path) {
    return support::Debugfs(image, "ea_list " + path);
}

// Every attribute of path as debugfs lists it, name -> value (each read with ea_get -V).
inline std::map<std::string, std::string> EaValues(const std::string& image,
                                                   const std::string& path) {
    std::string out = EaListOf(image, path);
    std::vector<std::string> names;
    std::vector<size_t> sizes;
    std::regex line("  (\\S+) \\((\\d+)\\)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line);
         it != std::sregex_iterator(); ++it) {
        names.push_back((*it)[1]);
        sizes.push_back(std::stoul((*it)[2]));
    }
    std::vector<std::string> requests;
    for (const std::string& name : names) requests.push_back("ea_get -V " + path + " " + name);
    std::vector<std::string> values = requests.empty() ? requests : DebugfsBatch(image, requests);
    std::map<std::string, std::string> map;
    for (size_t i = 0; i < names.size(); ++i) map[names[i]] = values[i].substr(0, sizes[i]);
    return map;
}

}  // namespace inodetest
