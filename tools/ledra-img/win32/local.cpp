// ledra-img's local calls on Windows: the wide command line and file names as UTF-8, the
// standard streams in binary mode, and the Win32 file calls. A local folder holds files
// and folders only: an entry that is a link is copied as what it names, a read-only file
// gets the mode 0444 and any other file 0644, a folder 0755, every owner is 0, and two
// names of one file (the same file index on the same volume) stay hard links.
#include "ledra-img/local.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>

#include "host/win32/file.h"

namespace ledraimg::local {

namespace {

bool Refuse(std::string* error) {
    if (error) *error = host::file::SystemText(GetLastError());
    return false;
}

bool Wide(const std::string& text, std::wstring* out, std::string* error) {
    out->clear();
    if (text.empty()) return true;
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0);
    if (units > 0) {
        out->resize(static_cast<size_t>(units));
        if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                out->data(), units) == units) {
            return true;
        }
    }
    if (error) *error = "the name is not valid UTF-8";
    return false;
}

bool Narrow(const wchar_t* text, std::string* out) {
    out->clear();
    int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    out->resize(static_cast<size_t>(bytes));
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out->data(), bytes, nullptr, nullptr) != bytes) {
        return false;
    }
    out->pop_back();  // the terminating zero
    return true;
}

// Seconds since 1970 of a FILETIME (100 ns units since 1601).
i64 UnixSeconds(const FILETIME& time) {
    u64 ticks = (static_cast<u64>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<i64>(ticks / 10000000ull) - 11644473600ll;
}

HANDLE OpenForReading(const std::wstring& name, DWORD flags) {
    return CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

class CHandleReader final : public CReader {
public:
    explicit CHandleReader(HANDLE file) : m_File(file) {}
    ~CHandleReader() override { CloseHandle(m_File); }

    bool Read(u8* buffer, u32 capacity, u32* got, std::string* error) override {
        DWORD done = 0;
        if (!ReadFile(m_File, buffer, capacity, &done, nullptr)) return Refuse(error);
        *got = done;
        return true;
    }

private:
    HANDLE m_File;
};

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> result;
    bool whole = words != nullptr;
    for (int i = 0; whole && i < count; ++i) {
        std::string word;
        whole = Narrow(words[i], &word);
        result.push_back(word);
    }
    if (words != nullptr) LocalFree(words);
    // A word that is not valid UTF-16 cannot name anything here; the C run-time's own
    // words then stand, as the console's code page gives them.
    if (!whole) return std::vector<std::string>(argv, argv + argc);
    return result;
}

void PrepareStandardStreams() {
    // Text mode would write "\r\n" for every "\n" and change a file's bytes on cat: the
    // output is the same bytes as on Linux.
    (void)_setmode(_fileno(stdout), _O_BINARY);
    (void)_setmode(_fileno(stderr), _O_BINARY);
    // Error lines reach their file as they are written, never only at the exit's flush.
    (void)std::setvbuf(stderr, nullptr, _IONBF, 0);
}

bool WriteOut(const u8* data, u32 length) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    while (length > 0) {
        DWORD done = 0;
        if (!WriteFile(out, data, length, &done, nullptr) || done == 0) {
            errno = EIO;
            return false;
        }
        data += done;
        length -= done;
    }
    return true;
}

bool RegularFileLength(const std::string& path, u64* length) {
    std::wstring name;
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!Wide(path, &name, nullptr) || !GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
        return false;
    }
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return false;
    *length = (static_cast<u64>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

bool SetFileLength(const std::string& path, u64 length, std::string* error) {
    std::wstring name;
    if (!Wide(path, &name, error)) return false;
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Refuse(error);
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    bool ok = SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != 0;
    if (!ok) Refuse(error);
    CloseHandle(file);
    return ok;
}

bool Describe(const std::string& path, bool, Entry* entry, std::string* error) {
    std::wstring name;
    if (!Wide(path, &name, error)) return false;
    // Backup semantics open folders too.
    HANDLE file = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Refuse(error);
    BY_HANDLE_FILE_INFORMATION info = {};
    bool ok = GetFileInformationByHandle(file, &info) != 0;
    if (!ok) Refuse(error);
    CloseHandle(file);
    if (!ok) return false;
    *entry = Entry{};
    bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    entry->kind = folder ? Entry::Kind::Directory : Entry::Kind::File;
    entry->permissions = folder ? 0755 : (readOnly ? 0444 : 0644);
    entry->accessTime = UnixSeconds(info.ftLastAccessTime);
    entry->modifyTime = UnixSeconds(info.ftLastWriteTime);
    entry->size = (static_cast<u64>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    entry->links = info.nNumberOfLinks != 0 ? info.nNumberOfLinks : 1;
    entry->identity[0] = info.dwVolumeSerialNumber;
    entry->identity[1] = (static_cast<u64>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

bool List(const std::string& path, std::vector<std::string>* names, std::string* error) {
    names->clear();
    std::wstring pattern;
    if (!Wide(path + "/*", &pattern, error)) return false;
    WIN32_FIND_DATAW found = {};
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return Refuse(error);
    bool ok = true;
    do {
        std::string name;
        if (!Narrow(found.cFileName, &name)) {
            if (error) *error = "a name in the folder is not valid UTF-16";
            ok = false;
            break;
        }
        if (name != "." && name != "..") names->push_back(name);
    } while (FindNextFileW(search, &found));
    if (ok && GetLastError() != ERROR_NO_MORE_FILES) ok = Refuse(error);
    FindClose(search);
    return ok;
}

bool ReadLink(const std::string&, std::string*, std::string* error) {
    if (error) *error = "no symbolic links are read on Windows";
    return false;
}

std::unique_ptr<CReader> OpenReader(const std::string& path, std::string* error) {
    std::wstring name;
    if (!Wide(path, &name, error)) return nullptr;
    HANDLE file = OpenForReading(name, FILE_FLAG_SEQUENTIAL_SCAN);
    if (file == INVALID_HANDLE_VALUE) {
        Refuse(error);
        return nullptr;
    }
    return std::make_unique<CHandleReader>(file);
}

}  // namespace ledraimg::local
