// The open files of one mounted volume: one OpenFile per open path, under the path's
// normalised form ("/dir/file"). Every handle of a path shares its OpenFile, which counts
// them. The table lock is the outermost lock of the file path: it is taken before an
// OpenFile's lock and before the adapter's volume lock.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "mounter/volumeManager/fileObjects/OpenFile.h"

class OpenFileTable {
public:
    using Map = std::unordered_map<std::u16string, OpenFile*>;

    OpenFileTable() : m_Files(8) { m_Files.max_load_factor(1.0f); }
    // Records still in the table (no unmount ran) are dropped without closing their
    // objects: the adapter owns those.
    ~OpenFileTable() { dropAll(); }
    OpenFileTable(const OpenFileTable&) = delete;
    OpenFileTable& operator=(const OpenFileTable&) = delete;

    std::recursive_mutex& lock() { return m_Lock; }

    // The calls below expect the table lock to be held.
    OpenFile* find(const std::u16string& path) const {
        auto found = m_Files.find(path);
        return found == m_Files.end() ? nullptr : found->second;
    }
    void insert(OpenFile* file) { m_Files[file->path()] = file; }
    void erase(const std::u16string& path) { m_Files.erase(path); }
    const Map& files() const { return m_Files; }
    // Deletes every record without closing its object.
    void dropAll() {
        for (auto& entry : m_Files) {
            entry.second->forgetObject();
            delete entry.second;
        }
        m_Files.clear();
    }

private:
    std::recursive_mutex m_Lock;
    Map m_Files;
};
