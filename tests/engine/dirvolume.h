// The directory tests' volume (the volume object over an image file), a crash after each
// of a work's writes, helpers that open paths and list directories, and what debugfs says
// of a directory (ls -l).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "drivedevice.h"
#include "host/host.h"
#include "ledra2/extdir.h"
#include "ledra2/extenum.h"
#include "support/support.h"
#include "tarn/strings.h"
#include "unixfs/unixfile.h"
#include "ledra2/ledra2.h"

namespace dirtest {

// The image device, with a switch that fails every write from the nth on: what a crash
// leaves is the writes before it.
class FailingDevice final : public api::IDeviceRWBlock {
public:
    explicit FailingDevice(api::IDeviceRWBlock* inner) : m_pInner(inner) {}
    bool IsReadOnly() override { return m_pInner->IsReadOnly(); }
    u32 GetSectorSize() override { return m_pInner->GetSectorSize(); }
    u64 GetSize() override { return m_pInner->GetSize(); }
    u32 Read(const u64* offset, void* buffer, u32 length, u32 flags) override {
        ++reads;
        return m_pInner->Read(offset, buffer, length, flags);
    }
    u32 Write(const u64* offset, const void* buffer, u32 length, u32 flags) override {
        ++writes;
        if ((failFrom != 0 && writes >= failFrom) || (failOnly != 0 && writes == failOnly)) return TARN_ERR_WRITE_FAILED;
        if (offset != nullptr) {
            written.push_back({*offset, length, {}});
            if (keepData && buffer != nullptr) written.back().data.assign(static_cast<const char*>(buffer), length);
        }
        return m_pInner->Write(offset, buffer, length, flags);
    }
    u32 Flush(u32 unused) override {
        ++flushes;
        return m_pInner->Flush(unused);
    }
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override {
        return m_pInner->IoControl(code, input, inputSize, output, outputSize, returned);
    }
    void Release() override {}

    u64 writes = 0;
    u64 reads = 0;
    u64 flushes = 0;
    u64 failFrom = 0;  // 0: never
    u64 failOnly = 0;  // the one write that fails (a medium error the next writes do not have); 0: none
    bool keepData = false;  // whether written keeps the bytes of each write too
    struct Span {
        u64 offset;
        u32 length;
        std::string data;  // with keepData
    };
    std::vector<Span> written;  // the writes that reached the image, in order

private:
    api::IDeviceRWBlock* m_pInner;
};

// A mounted volume: the volume object over an image file (through the host's file device,
// or as an uncached drive while an UncachedDrives lives). A writable one is flushed (device
// too) when it goes; Crash() instead drops everything without another write.
struct DirVolume {
    host::CHost host;
    host::CFileDevice* device = nullptr;  // the image through the page cache
    DriveDevice* drive = nullptr;         // the image as an uncached drive
    FailingDevice* failing = nullptr;
    TARN::Ledra2::CLedraFileSystem* fs = nullptr;
    bool writable = false;
    u32 outFlags = 0;

    DirVolume() {
        host.log.SetMask(TARN_LOG_ERROR);
        host.time.SetFixed(1700000100);
    }
    ~DirVolume() {
        if (fs != nullptr) {
            EXPECT_EQ(Unmount(), TARN_OK);
        }
        EXPECT_EQ(host.memory.Outstanding(), 0u);
    }

    u32 Mount(const std::string& image, bool readOnly = false) {
        std::string error;
        api::IDeviceRWBlock* opened = nullptr;
        if (UncachedDrives::Current() != nullptr) {
            opened = drive = DriveDevice::Open(image, readOnly, &error);
        } else {
            host::CFileDevice::Options options;
            options.readOnly = readOnly;
            opened = device = host::CFileDevice::Open(image, options, &error);
        }
        EXPECT_NE(opened, nullptr) << error;
        if (opened == nullptr) return TARN_ERR_BAD_PARAMS;
        writable = !readOnly;
        fs = new (&host.memory, TARN_ALLOC_ZERO)
            TARN::Ledra2::CLedraFileSystem(&host.memory, &host.strings, &host.time, &host.log);
        if (fs == nullptr) return TARN_ERR_NO_MEMORY;
        failing = new FailingDevice(opened);
        api::IDeviceRWBlock* devices[1] = {failing};
        return fs->Init(devices, 1, 0, &outFlags);
    }
    TARN::Ledra2::CLedraDir* Root() const { return static_cast<TARN::Ledra2::CLedraDir*>(fs->GetRoot()); }
    TARN::Ledra2::CExtSuperBlock* Super() const { return fs->GetExtSuperBlock(); }
    u32 Unmount() {
        u32 result = TARN_OK;
        if (fs != nullptr) {
            if (writable) result = fs->Flush(1);
            fs->Destroy();
            fs = nullptr;
        }
        ReleaseDevice();
        return result;
    }
    // Nothing more reaches the disk: the device refuses writes from now on.
    void Crash() {
        if (device != nullptr) device->SetReadOnly(true);
        if (drive != nullptr) drive->SetReadOnly(true);
        if (fs != nullptr) fs->Destroy();
        fs = nullptr;
        ReleaseDevice();
    }
    void ReleaseDevice() {
        delete failing;
        failing = nullptr;
        if (device != nullptr) device->Release();
        device = nullptr;
        if (drive != nullptr) drive->Release();
        drive = nullptr;
    }
};

// What a crash after any prefix of a work's writes leaves. The work runs once whole on a
// fresh copy of bytes in image, to count its writes: e2fsck -fn must find that image
// clean, and whole (when given) looks further. Then, for each n up to the count, on a fresh
// copy, the device refuses every write of the work from the nth on, the volume crashes
// after it, and crashed judges the image. The work's statuses are not for it to check:
// once the device fails, the work fails too. Stops at the first failure.
inline void CrashAfterEachWrite(const std::string& bytes, const std::string& image,
                                const std::function<void(DirVolume&)>& work,
                                const std::function<void(const std::string&)>& crashed,
                                const std::function<void(const std::string&)>& whole = {}) {
    u64 total = 0;
    support::WriteFile(image, bytes);
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        u64 before = volume.failing->writes;
        work(volume);
        total = volume.failing->writes - before;
    }
    support::ExpectFsckClean(image);
    if (whole) whole(image);
    ASSERT_GT(total, 4u);
    for (u64 n = 1; n <= total; ++n) {
        SCOPED_TRACE("writes failing from the " + std::to_string(n) + "th of " + std::to_string(total));
        support::WriteFile(image, bytes);
        {
            DirVolume volume;
            ASSERT_EQ(volume.Mount(image), TARN_OK);
            volume.failing->failFrom = volume.failing->writes + n;
            work(volume);
            volume.Crash();
        }
        crashed(image);
        if (::testing::Test::HasFailure()) return;
    }
}

// The work on a fresh copy of bytes in image, then a crash with nothing more written.
inline void CrashRightAfter(const std::string& bytes, const std::string& image,
                            const std::function<void(DirVolume&)>& work) {
    support::WriteFile(image, bytes);
    DirVolume volume;
    ASSERT_EQ(volume.Mount(image), TARN_OK);
    work(volume);
    volume.Crash();
}

// An open object that closes itself (Flush with close) at scope end.
template <typename T>
struct Opened {
    T* object = nullptr;
    ~Opened() { Close(); }
    void Close() {
        if (object != nullptr) (void)object->Flush(1);
        object = nullptr;
    }
    T* operator->() const { return object; }
    T** Out() { return &object; }
};

// Opens a directory by path ("a/b/c") below a directory; the caller closes it.
inline u32 OpenPath(TARN::CDir* from, const std::string& path, TARN::CDir** out) {
    *out = nullptr;
    TARN::CDir* current = from;
    std::vector<TARN::CDir*> chain;
    std::stringstream parts(path);
    std::string part;
    u32 status = TARN_OK;
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        TARN::CDir* next = nullptr;
        status = current->OpenDir(TARN_STR_UTF8, part.data(), static_cast<u32>(part.size()), &next);
        if (status != TARN_OK) break;
        current = next;
        chain.push_back(next);
    }
    if (status != TARN_OK) {
        if (!chain.empty()) (void)chain.front()->Flush(1);
        return status;
    }
    // Each object lives under the one before; the last one is adopted by the start so the
    // others can go.
    if (!chain.empty()) {
        static_cast<TARN::CUnixDir*>(from)->AdoptOpenObject(chain.back());
        if (chain.size() > 1) (void)chain.front()->Flush(1);
        *out = chain.back();
    }
    return TARN_OK;
}

struct Entry {
    u64 inode = 0;
    u32 type = 0;
    bool operator==(const Entry& other) const { return inode == other.inode && type == other.type; }
};
using Listing = std::map<std::string, Entry>;

// debugfs ls -l: name -> inode number and directory-entry file type.
inline Listing DebugfsListing(const std::string& image, const std::string& dir) {
    std::string out = support::Debugfs(image, "ls -l \"" + dir + "\"");
    Listing listing;
    std::istringstream lines(out);
    std::string line;
    static const std::regex row(R"(^\s*(\d+)\s+\d+\s+\((\d+)\)\s+\d+\s+\d+\s+[\d, ]+\s+\S+\s+\S+\s(.*)$)");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        listing[m[3]] = {std::stoull(m[1]), static_cast<u32>(std::stoul(m[2]))};
    }
    return listing;
}

// The engine's listing of a directory: names with inode numbers and the file types from
// the entries (flags 8 reads no inode).
inline Listing EngineListing(TARN::CDir* dir, u32* status = nullptr) {
    Listing listing;
    TARN::CEntryNumerator* enumerator = nullptr;
    u32 result = dir->StartFind(&enumerator, 0);
    if (result == TARN_OK) {
        TARN::ObjectInfo info = {};
        while ((result = dir->FindNext(enumerator, &info)) == TARN_OK) {
            std::string name(reinterpret_cast<const char*>(info.Name), info.NameLength);
            auto* e = static_cast<TARN::Ledra2::CLedraEntryNumerator*>(enumerator);
            const auto* entry = e->GetFoundEntry();
            listing[name] = {info.Id, entry != nullptr ? entry->file_type : 0u};
            info = {};
        }
        enumerator->Destroy();
    }
    if (status != nullptr) *status = result == TARN_ERR_NOT_FOUND ? TARN_OK : result;
    return listing;
}

inline std::string Name(size_t length, char fill, size_t salt = 0) {
    std::string name(length, fill);
    std::string tag = std::to_string(salt);
    for (size_t i = 0; i < tag.size() && i < length; ++i) name[length - 1 - i] = tag[tag.size() - 1 - i];
    return name;
}

}  // namespace dirtest
