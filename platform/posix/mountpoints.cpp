// Linux implementation (plain POSIX) of the folder mount points: a small table in the
// machine root, keyed by the folder each path resolves to.
#include "platform/mountpoints.h"

#include "internal.h"
#include "platform/driveletters.h"
#include "platform/machine.h"

namespace platform {

namespace {

// Records which target belongs to which folder in a text file, one tab-separated line per pair,
// loaded whole and rewritten whole on a change. The public calls first resolve the drive path to a
// real folder, which is the key, then search the loaded records. Setting and deleting hold
// TableLock from load to save, so that neither overwrites the other's change.
constexpr u64 kTableLimit = 1 << 20;

struct Record {
    std::string folder;
    std::string target;  // WTF-8
};

// Held until the end of the scope. The lock has a file of its own because Save renames a new file
// over the table, and a lock on the old one would no longer keep others out.
class TableLock : public posix::FileLock {
public:
    TableLock() : FileLock("mountpoints.lock") {}
};

u32 Load(std::vector<Record>* records) {
    records->clear();
    std::string path;
    u32 result = machine::Path("mountpoints", &path);
    if (result != ERROR_SUCCESS) return result;
    std::string text;
    result = posix::ReadWholeFile(path, &text, kTableLimit);
    // No table yet means no mount points; the first Save creates it.
    if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (result != ERROR_SUCCESS) return result;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a newline is taken whole, which also ends the loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        size_t tab = line.find('\t');
        // A line without a tab is skipped, and the next Save drops it.
        if (line.empty() || tab == std::string_view::npos) continue;
        records->push_back(Record{std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
    }
    return ERROR_SUCCESS;
}

u32 Save(const std::vector<Record>& records) {
    std::string path;
    std::string temporary;
    u32 result = machine::Path("mountpoints", &path);
    if (result != ERROR_SUCCESS) return result;
    (void)machine::Path("mountpoints.new", &temporary);
    std::string text;
    for (const Record& record : records) text += record.folder + "\t" + record.target + "\n";
    return posix::ReplaceFileDurably(path, temporary, text, 0600);
}

// The folder a mount-point path names: below a letter, not its root.
u32 Resolve(std::u16string_view path, std::string* folder) {
    // What follows the "D:\" part, less one closing backslash: "D:\data\" leaves "data", while
    // "D:\" leaves nothing and is refused as a root. Paths under three characters go on to
    // ResolveDrivePath, which answers ERROR_BAD_PATHNAME.
    std::u16string_view below = path.size() >= 3 ? path.substr(3) : std::u16string_view();
    if (!below.empty() && below.back() == u'\\') below.remove_suffix(1);
    if (path.size() >= 3 && below.empty()) return ERROR_INVALID_PARAMETER;
    return ResolveDrivePath(path, folder);
}

}  // namespace

u32 SetVolumeMountPoint(std::u16string_view folder, std::u16string_view target) {
    if (target.empty()) return ERROR_INVALID_PARAMETER;
    // Tabs and newlines separate the table's fields and records, so a target holding one would be
    // read back wrongly.
    for (char16_t c : target)
        if (c == u'\t' || c == u'\n' || c == u'\r' || c == 0) return ERROR_INVALID_PARAMETER;
    std::string resolved;
    u32 result = Resolve(folder, &resolved);
    if (result != ERROR_SUCCESS) return result;
    TableLock lock;
    if (lock.result() != ERROR_SUCCESS) return lock.result();
    std::vector<Record> records;
    if ((result = Load(&records)) != ERROR_SUCCESS) return result;
    // Spellings such as "d:\data" and "D:\data\" resolve to the same folder, so the second is
    // found here as a duplicate.
    for (const Record& record : records)
        if (record.folder == resolved) return ERROR_ALREADY_EXISTS;
    // A folder that can't be opened also counts as not empty.
    if (!FolderIsEmpty(resolved)) return ERROR_DIR_NOT_EMPTY;
    records.push_back(Record{resolved, posix::ToWtf8(target)});
    return Save(records);
}

u32 DeleteVolumeMountPoint(std::u16string_view folder) {
    std::string resolved;
    // The folder must still exist, as the record is looked up by its resolved path.
    u32 result = Resolve(folder, &resolved);
    if (result != ERROR_SUCCESS) return result;
    TableLock lock;
    if (lock.result() != ERROR_SUCCESS) return lock.result();
    std::vector<Record> records;
    if ((result = Load(&records)) != ERROR_SUCCESS) return result;
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].folder != resolved) continue;
        records.erase(records.begin() + static_cast<std::ptrdiff_t>(i));
        // SetVolumeMountPoint admits one record per folder, so the search ends at the first match.
        return Save(records);
    }
    return ERROR_NOT_A_REPARSE_POINT;
}

u32 QueryVolumeMountPoint(std::u16string_view folder, std::u16string* target) {
    if (target == nullptr) return ERROR_INVALID_PARAMETER;
    target->clear();
    std::string resolved;
    u32 result = Resolve(folder, &resolved);
    if (result != ERROR_SUCCESS) return result;
    std::vector<Record> records;
    // Read without the lock: Save swaps the table in by rename, so a reader gets the old or the
    // new one, not a half-written mix.
    if ((result = Load(&records)) != ERROR_SUCCESS) return result;
    for (const Record& record : records)
        if (record.folder == resolved)
            return posix::FromWtf8(record.target, target) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
    return ERROR_NOT_A_REPARSE_POINT;
}

}  // namespace platform
