// Linux implementation (plain POSIX) of the registry: one text file in the machine root,
// read whole for every call and replaced whole (temporary file, fsync, rename) for every
// change, under an exclusive lock file that serialises the writers of all processes.
//
// File format, one record per line:
//     ledra-registry 1
//     key HKLM\SOFTWARE\Velmora%20Software          a key, by its full path
//     value =Logging 4 01000000                      a value of the key above it:
//                                                    =name, type, data in hex ("-": none)
//     end
// Names are written in UTF-8 (lone surrogates kept), every byte outside [A-Za-z0-9-_.{}()]
// as %XX. A key's line comes before its subkeys' lines. A file without its "end" line or
// with any record that does not parse is refused whole (ERROR_BADDB), never half-used.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "internal.h"
#include "platform/machine.h"

namespace platform {

struct RegistryKey {
    std::vector<std::u16string> path;  // components below HKEY_LOCAL_MACHINE
    u32 access = 0;
    bool predefined = false;
};

static RegistryKey gLocalMachine{{}, KEY_ALL_ACCESS, true};
const HKEY HKEY_LOCAL_MACHINE = &gLocalMachine;

namespace {

constexpr const char kHeader[] = "ledra-registry 1";
constexpr const char kTrailer[] = "end";
constexpr const char kRootName[] = "HKLM";
constexpr u64 kFileLimit = 64ull << 20;

struct Value {
    std::u16string name;
    u32 type = REG_NONE;
    std::string data;
};

struct Key {
    std::u16string name;
    std::vector<Value> values;
    std::vector<std::unique_ptr<Key>> subkeys;
};

// Names compare after this folding of each unit: ASCII, Latin-1, Greek and Cyrillic
// letters fold to upper case; everything else compares as it is.
char16_t Fold(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
    if (c < 0x80) return c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
    if (c == 0xFF) return 0x178;
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 32);
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
    return c;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

Key* FindChild(Key* key, std::u16string_view name) {
    for (auto& child : key->subkeys)
        if (SameName(child->name, name)) return child.get();
    return nullptr;
}

Value* FindValue(Key* key, std::u16string_view name) {
    for (auto& value : key->values)
        if (SameName(value.name, name)) return &value;
    return nullptr;
}

Key* FindPath(Key* root, const std::vector<std::u16string>& path) {
    Key* key = root;
    for (const auto& component : path) {
        key = FindChild(key, component);
        if (key == nullptr) return nullptr;
    }
    return key;
}

// Splits a subkey path at its backslashes. A single trailing backslash is allowed; an
// empty component (leading or doubled backslash) is not.
u32 SplitPath(std::u16string_view subkey, std::vector<std::u16string>* components) {
    components->clear();
    if (!subkey.empty() && subkey.back() == u'\\') subkey.remove_suffix(1);
    if (subkey.empty()) return ERROR_SUCCESS;
    size_t start = 0;
    for (;;) {
        size_t end = subkey.find(u'\\', start);
        std::u16string_view part =
            subkey.substr(start, end == std::u16string_view::npos ? end : end - start);
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (part.size() > kRegMaxKeyName) return ERROR_INVALID_PARAMETER;
        components->emplace_back(part);
        if (end == std::u16string_view::npos) break;
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

// --- the file ------------------------------------------------------------------------

bool SafeNameByte(u8 c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c == '{' || c == '}' || c == '(' || c == ')';
}

void AppendName(std::string* out, std::u16string_view name) {
    static const char kHex[] = "0123456789ABCDEF";
    for (char byte : posix::ToWtf8(name)) {
        u8 c = static_cast<u8>(byte);
        if (SafeNameByte(c)) {
            *out += static_cast<char>(c);
        } else {
            *out += '%';
            *out += kHex[c >> 4];
            *out += kHex[c & 15];
        }
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseName(std::string_view token, std::u16string* name) {
    std::string bytes;
    for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '%') {
            if (i + 2 >= token.size()) return false;
            int high = HexDigit(token[i + 1]);
            int low = HexDigit(token[i + 2]);
            if (high < 0 || low < 0) return false;
            bytes += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (SafeNameByte(static_cast<u8>(token[i]))) {
            bytes += token[i];
        } else {
            return false;
        }
    }
    return posix::FromWtf8(bytes, name);
}

void AppendKey(std::string* out, const Key& key, std::string& path) {
    *out += "key ";
    *out += path;
    *out += '\n';
    static const char kHex[] = "0123456789abcdef";
    for (const auto& value : key.values) {
        *out += "value =";
        AppendName(out, value.name);
        *out += ' ';
        *out += std::to_string(value.type);
        *out += ' ';
        if (value.data.empty()) *out += '-';
        for (char byte : value.data) {
            *out += kHex[static_cast<u8>(byte) >> 4];
            *out += kHex[static_cast<u8>(byte) & 15];
        }
        *out += '\n';
    }
    for (const auto& child : key.subkeys) {
        size_t length = path.size();
        path += '\\';
        AppendName(&path, child->name);
        AppendKey(out, *child, path);
        path.resize(length);
    }
}

std::string Serialise(const Key& root) {
    std::string out = kHeader;
    out += '\n';
    std::string path = kRootName;
    AppendKey(&out, root, path);
    out += kTrailer;
    out += '\n';
    return out;
}

bool ParseKeyLine(std::string_view text, Key* root, Key** current) {
    if (text.substr(0, 4) != kRootName) return false;
    text.remove_prefix(4);
    Key* key = root;
    u32 depth = 0;
    while (!text.empty()) {
        if (text[0] != '\\') return false;
        text.remove_prefix(1);
        size_t end = text.find('\\');
        std::string_view token = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
        std::u16string name;
        if (token.empty() || !ParseName(token, &name) || name.empty() ||
            name.size() > kRegMaxKeyName || ++depth > kRegMaxDepth)
            return false;
        Key* child = FindChild(key, name);
        if (child == nullptr) {
            auto made = std::make_unique<Key>();
            made->name = name;
            child = made.get();
            key->subkeys.push_back(std::move(made));
        }
        key = child;
    }
    *current = key;
    return true;
}

bool ParseValueLine(std::string_view text, Key* key) {
    size_t space = text.find(' ');
    if (key == nullptr || space == std::string_view::npos || text.empty() || text[0] != '=')
        return false;
    Value value;
    if (!ParseName(text.substr(1, space - 1), &value.name) ||
        value.name.size() > kRegMaxValueName)
        return false;
    text.remove_prefix(space + 1);
    space = text.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 10) return false;
    u64 type = 0;
    for (char c : text.substr(0, space)) {
        if (c < '0' || c > '9') return false;
        type = type * 10 + static_cast<u64>(c - '0');
    }
    if (type > 0xFFFFFFFFull) return false;
    value.type = static_cast<u32>(type);
    std::string_view hex = text.substr(space + 1);
    if (hex != "-") {
        if (hex.empty() || hex.size() % 2 != 0 || hex.size() / 2 > kRegMaxData) return false;
        for (size_t i = 0; i < hex.size(); i += 2) {
            int high = HexDigit(hex[i]);
            int low = HexDigit(hex[i + 1]);
            if (high < 0 || low < 0) return false;
            value.data += static_cast<char>(high * 16 + low);
        }
    }
    if (Value* existing = FindValue(key, value.name)) {
        *existing = std::move(value);
    } else {
        key->values.push_back(std::move(value));
    }
    return true;
}

// fault (when given) receives what is wrong with a text that is refused.
u32 Parse(std::string_view text, Key* root, std::string* fault = nullptr) {
    auto refuse = [fault](std::string what) {
        if (fault != nullptr) *fault = std::move(what);
        return ERROR_BADDB;
    };
    if (text.empty()) return refuse("it is empty");
    bool sawHeader = false;
    bool sawTrailer = false;
    Key* current = nullptr;
    u64 number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        ++number;
        if (end == std::string_view::npos) return refuse("it is cut short in line " + std::to_string(number));
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (sawTrailer) return refuse("line " + std::to_string(number) + " follows its end");
        if (!sawHeader) {
            if (line != kHeader) return refuse("it does not begin with \"" + std::string(kHeader) + "\"");
            sawHeader = true;
        } else if (line == kTrailer) {
            sawTrailer = true;
        } else if (line.substr(0, 4) == "key ") {
            if (!ParseKeyLine(line.substr(4), root, &current))
                return refuse("line " + std::to_string(number) + " is no key");
        } else if (line.substr(0, 6) == "value ") {
            if (!ParseValueLine(line.substr(6), current))
                return refuse("line " + std::to_string(number) + " is no value");
        } else {
            return refuse("line " + std::to_string(number) + " is no record");
        }
    }
    return sawTrailer ? ERROR_SUCCESS : refuse("it is cut short (no end line)");
}

// Reads the registry file. ERROR_FILE_NOT_FOUND when there is none; ERROR_BADDB for
// anything that is not a regular file (a FIFO is never waited on); ERROR_CANTREAD when it
// cannot be read. fault (when given) receives why.
u32 ReadStore(const std::string& path, std::string* text, std::string* fault = nullptr) {
    text->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT) return ERROR_FILE_NOT_FOUND;
        if (fault != nullptr) *fault = std::string("it cannot be opened (") + std::strerror(error) + ")";
        return ERROR_CANTREAD;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (fault != nullptr) *fault = "it is not a regular file";
        return ERROR_BADDB;
    }
    u32 result = ERROR_SUCCESS;
    char chunk[65536];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (fault != nullptr) *fault = std::string("it cannot be read (") + std::strerror(errno) + ")";
            result = ERROR_CANTREAD;
            break;
        }
        if (got == 0) break;
        if (text->size() + static_cast<u64>(got) > kFileLimit) {
            if (fault != nullptr) *fault = "it is larger than " + std::to_string(kFileLimit >> 20) + " MiB";
            result = ERROR_BADDB;
            break;
        }
        text->append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    if (result != ERROR_SUCCESS) text->clear();
    return result;
}

void CopyKey(const Key& from, Key* to) {
    to->name = from.name;
    to->values = from.values;
    to->subkeys.clear();
    to->subkeys.reserve(from.subkeys.size());
    for (const auto& subkey : from.subkeys) {
        to->subkeys.push_back(std::make_unique<Key>());
        CopyKey(*subkey, to->subkeys.back().get());
    }
}

// The text last parsed and its tree: the file is read at every call, and the same bytes
// need not be parsed again (each query and each change of a value loads the registry).
std::mutex gParsedLock;
std::string gParsedText;
Key gParsedTree;
bool gParsed = false;

u32 Load(Key* root) {
    root->values.clear();
    root->subkeys.clear();
    std::string path;
    u32 result = machine::Path("registry", &path);
    if (result != ERROR_SUCCESS) return result;
    std::string text;
    result = ReadStore(path, &text);
    if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // an empty registry
    if (result != ERROR_SUCCESS) return result;
    {
        std::lock_guard<std::mutex> hold(gParsedLock);
        if (gParsed && text == gParsedText) {
            CopyKey(gParsedTree, root);
            return ERROR_SUCCESS;
        }
    }
    result = Parse(text, root);
    if (result != ERROR_SUCCESS) {
        root->values.clear();
        root->subkeys.clear();
        return result;
    }
    std::lock_guard<std::mutex> hold(gParsedLock);
    gParsedText = std::move(text);
    CopyKey(*root, &gParsedTree);
    gParsed = true;
    return result;
}

// Runs read over the registry as the file holds it now. The file is read at every call;
// where its text is the one last parsed, read sees that tree itself, under the lock, with
// no copy of it made (each query of a value or a key loads the registry, and copying the
// whole tree for each was most of their cost).
template <typename Read>
u32 WithTree(Read&& read) {
    std::string path;
    u32 result = machine::Path("registry", &path);
    if (result != ERROR_SUCCESS) return result;
    std::string text;
    result = ReadStore(path, &text);
    if (result == ERROR_FILE_NOT_FOUND) {  // an empty registry
        Key empty;
        return read(&empty);
    }
    if (result != ERROR_SUCCESS) return result;
    std::lock_guard<std::mutex> hold(gParsedLock);
    if (!gParsed || text != gParsedText) {
        Key parsed;
        result = Parse(text, &parsed);
        if (result != ERROR_SUCCESS) return result;
        gParsedText = std::move(text);
        gParsedTree = std::move(parsed);
        gParsed = true;
    }
    return read(&gParsedTree);
}

u32 Save(const Key& root) {
    std::string path;
    std::string temporary;
    u32 result = machine::Path("registry", &path);
    if (result != ERROR_SUCCESS) return result;
    (void)machine::Path("registry.new", &temporary);
    std::string text = Serialise(root);
    if (text.size() > kFileLimit) return ERROR_CANTWRITE;
    return posix::ReplaceFileDurably(path, temporary, text, 0600) == ERROR_SUCCESS
               ? ERROR_SUCCESS
               : ERROR_CANTWRITE;
}

// Set once a writer gave up waiting for the lock: until the lock is had again, writers
// only try it, so that a lock nobody releases costs one wait, not one per change.
std::atomic<bool> gLockAbandoned{false};

// The writers' lock: held from loading the registry to renaming the new file into place,
// so that two writers never lose each other's change. A lock that another process holds
// longer than kRegistryLockWait fails the change with ERROR_SEM_TIMEOUT.
class WriterLock : public posix::FileLock {
public:
    WriterLock() : FileLock("registry.lock", gLockAbandoned.load() ? 0 : kRegistryLockWait) {
        gLockAbandoned = result() == ERROR_SEM_TIMEOUT;
    }
};

bool Allowed(HKEY key, u32 right) { return (key->access & right) == right; }

// The key a handle names, in a freshly loaded tree.
u32 Resolve(HKEY key, Key* root, Key** found) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    u32 result = Load(root);
    if (result != ERROR_SUCCESS) return result;
    *found = FindPath(root, key->path);
    return *found == nullptr ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

HKEY MakeHandle(const std::vector<std::u16string>& base,
                const std::vector<std::u16string>& components, Key* root, u32 access) {
    auto* handle = new RegistryKey;
    handle->access = access;
    // Keep the names as stored, so the handle follows the key whatever case it was asked in.
    Key* key = root;
    for (const auto& part : base) {
        key = FindChild(key, part);
        handle->path.push_back(key->name);
    }
    for (const auto& part : components) {
        key = FindChild(key, part);
        handle->path.push_back(key->name);
    }
    return handle;
}

}  // namespace

u32 RegOpenKey(HKEY key, std::u16string_view subkey, u32 access, HKEY* result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::u16string> components;
    u32 status = SplitPath(subkey, &components);
    if (status != ERROR_SUCCESS) return status;
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    return WithTree([&](Key* root) -> u32 {
        Key* base = FindPath(root, key->path);
        if (base == nullptr) return ERROR_KEY_DELETED;
        if (FindPath(base, components) == nullptr) return ERROR_FILE_NOT_FOUND;
        *result = MakeHandle(key->path, components, root, access);
        return ERROR_SUCCESS;
    });
}

u32 RegCreateKey(HKEY key, std::u16string_view subkey, u32 access, HKEY* result,
                 u32* disposition) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    std::vector<std::u16string> components;
    u32 status = SplitPath(subkey, &components);
    if (status != ERROR_SUCCESS) return status;
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (key->path.size() + components.size() > kRegMaxDepth) return ERROR_INVALID_PARAMETER;
    WriterLock lock;
    if (lock.result() != ERROR_SUCCESS) return lock.result();
    Key root;
    Key* base = nullptr;
    if ((status = Resolve(key, &root, &base)) != ERROR_SUCCESS) return status;
    bool created = false;
    Key* walk = base;
    for (const auto& part : components) {
        Key* child = FindChild(walk, part);
        if (child == nullptr) {
            if (!created && !Allowed(key, KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
            auto made = std::make_unique<Key>();
            made->name = part;
            child = made.get();
            walk->subkeys.push_back(std::move(made));
            created = true;
        }
        walk = child;
    }
    if (created && (status = Save(root)) != ERROR_SUCCESS) return status;
    if (disposition != nullptr)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = MakeHandle(key->path, components, &root, access);
    return ERROR_SUCCESS;
}

u32 RegCloseKey(HKEY key) {
    if (key != nullptr && !key->predefined) delete key;
    return ERROR_SUCCESS;
}

u32 RegQueryValue(HKEY key, std::u16string_view name, u32* type, void* data, u32* size) {
    if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (!Allowed(key, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    return WithTree([&](Key* root) -> u32 {
        Key* found = FindPath(root, key->path);
        if (found == nullptr) return ERROR_KEY_DELETED;
        Value* value = FindValue(found, name);
        if (value == nullptr) return ERROR_FILE_NOT_FOUND;
        if (type != nullptr) *type = value->type;
        u32 needed = static_cast<u32>(value->data.size());
        if (data == nullptr) {
            if (size != nullptr) *size = needed;
            return ERROR_SUCCESS;
        }
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        if (needed != 0) std::memcpy(data, value->data.data(), needed);
        *size = needed;
        return ERROR_SUCCESS;
    });
}

u32 RegSetValue(HKEY key, std::u16string_view name, u32 type, const void* data, u32 size) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (size > kRegMaxData || name.size() > kRegMaxValueName || (size != 0 && data == nullptr))
        return ERROR_INVALID_PARAMETER;
    if (!Allowed(key, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    WriterLock lock;
    if (lock.result() != ERROR_SUCCESS) return lock.result();
    Key root;
    Key* found = nullptr;
    u32 status = Resolve(key, &root, &found);
    if (status != ERROR_SUCCESS) return status;
    Value* value = FindValue(found, name);
    if (value == nullptr) {
        found->values.push_back(Value{std::u16string(name), type, {}});
        value = &found->values.back();
    }
    value->type = type;
    value->data.assign(static_cast<const char*>(data), size);
    return Save(root);
}

u32 RegDeleteValue(HKEY key, std::u16string_view name) {
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (!Allowed(key, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    WriterLock lock;
    if (lock.result() != ERROR_SUCCESS) return lock.result();
    Key root;
    Key* found = nullptr;
    u32 status = Resolve(key, &root, &found);
    if (status != ERROR_SUCCESS) return status;
    for (auto it = found->values.begin(); it != found->values.end(); ++it) {
        if (SameName(it->name, name)) {
            found->values.erase(it);
            return Save(root);
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

u32 RegDeleteKey(HKEY key, std::u16string_view subkey) {
    std::vector<std::u16string> components;
    u32 status = SplitPath(subkey, &components);
    if (status != ERROR_SUCCESS) return status;
    if (components.empty()) return ERROR_INVALID_PARAMETER;
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    WriterLock lock;
    if (lock.result() != ERROR_SUCCESS) return lock.result();
    Key root;
    Key* base = nullptr;
    if ((status = Resolve(key, &root, &base)) != ERROR_SUCCESS) return status;
    std::u16string last = components.back();
    components.pop_back();
    Key* parent = FindPath(base, components);
    if (parent == nullptr) return ERROR_FILE_NOT_FOUND;
    for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it) {
        if (!SameName((*it)->name, last)) continue;
        if (!(*it)->subkeys.empty()) return ERROR_ACCESS_DENIED;
        parent->subkeys.erase(it);
        return Save(root);
    }
    return ERROR_FILE_NOT_FOUND;
}

namespace {

// The names of a key's subkeys (or values), read under the right they need.
u32 EnumNames(HKEY key, u32 right, bool subkeys, std::vector<std::u16string>* names) {
    if (names == nullptr) return ERROR_INVALID_PARAMETER;
    names->clear();
    if (key == nullptr) return ERROR_INVALID_HANDLE;
    if (!Allowed(key, right)) return ERROR_ACCESS_DENIED;
    return WithTree([&](Key* root) -> u32 {
        Key* found = FindPath(root, key->path);
        if (found == nullptr) return ERROR_KEY_DELETED;
        if (subkeys) {
            for (const auto& child : found->subkeys) names->push_back(child->name);
        } else {
            for (const auto& value : found->values) names->push_back(value.name);
        }
        return ERROR_SUCCESS;
    });
}

}  // namespace

u32 RegEnumKeys(HKEY key, std::vector<std::u16string>* names) {
    return EnumNames(key, KEY_ENUMERATE_SUB_KEYS, true, names);
}

u32 RegEnumValues(HKEY key, std::vector<std::u16string>* names) {
    return EnumNames(key, KEY_QUERY_VALUE, false, names);
}

RegistryFileCheck RegCheckFile() {
    RegistryFileCheck check;
    if ((check.status = machine::Path("registry", &check.path)) != ERROR_SUCCESS) return check;
    // Under the writers' lock: nobody replaces the file while it is looked at or moved.
    WriterLock lock;
    if (lock.result() != ERROR_SUCCESS) {
        check.status = lock.result();
        check.lockFailed = true;
        std::string lockPath;
        (void)machine::Path("registry.lock", &lockPath);
        check.fault = lock.result() == ERROR_SEM_TIMEOUT
                          ? "its lock " + lockPath + " is held by another process (given up after " +
                                std::to_string(kRegistryLockWait / 1000) + " s)"
                          : "its lock " + lockPath + " cannot be taken (error " + std::to_string(lock.result()) + ")";
        return check;
    }
    std::string text;
    u32 status = ReadStore(check.path, &text, &check.fault);
    if (status == ERROR_FILE_NOT_FOUND) return check;
    if (status == ERROR_SUCCESS) {
        Key root;
        status = Parse(text, &root, &check.fault);
        if (status == ERROR_SUCCESS) return check;
    }
    check.status = status;
    // Kept for whoever wants its values back; a name nothing else takes.
    std::string aside = check.path + ".damaged-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    std::string free = aside;
    for (u32 n = 1; n < 1000; ++n) {
        struct stat st;
        if (::lstat(free.c_str(), &st) != 0 && errno == ENOENT) break;
        free = aside + "-" + std::to_string(n);
    }
    if (::rename(check.path.c_str(), free.c_str()) == 0) check.movedTo = free;
    return check;
}

}  // namespace platform
