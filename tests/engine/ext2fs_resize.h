// Test helpers for volume resizes through the older driver's control requests: a volume
// object over an image file, and a progress object that records what it is shown.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "ext2fs/ledra.h"
#include "ext2fs_volume.h"

namespace enginetest {

using TARN::Ledra::CExtFileSystem;

// Stands in for a user interface: the calls are recorded in order for the tests to compare, while
// cancel and answer are set beforehand to steer the resize.
class Progress final : public TARN::Ledra::IResizeProgress {
public:
    // Keeps the format string unexpanded, so a title passed as an argument is recorded as
    // "begin:%s". Message below expands its arguments and cuts the text at 255 characters.
    void Begin(const char* format, ...) override { texts.push_back(std::string("begin:") + format); }
    void End() override { ended = true; }
    void SetRange(u32, const u64* total, const char*, ...) override { ranges.push_back(*total); }
    void SetPosition(const u64* position) override { positions.push_back(*position); }
    void Message(u32, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        char text[256];
        std::vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        texts.push_back(text);
    }
    // Counts the questions and gives the preset answer; with cancel set, an answer of 6 stops the
    // resize.
    i32 Ask(u32, const char*, ...) override {
        ++asked;
        return answer;
    }
    bool IsCancelRequested(u32) override { return cancel; }

    std::vector<std::string> texts;
    std::vector<u64> ranges;
    std::vector<u64> positions;
    bool ended = false;
    bool cancel = false;
    i32 answer = 7;
    int asked = 0;
};

struct ResizeVolume {
    host::CHost host;
    host::CFileDevice* device = nullptr;
    CExtFileSystem* fs = nullptr;

    explicit ResizeVolume(const std::string& image) {
        host.log.SetMask(TARN_LOG_ERROR);
        std::string error;
        device = host::CFileDevice::Open(image, {}, &error);
        EXPECT_NE(device, nullptr) << error;
        host.time.SetFixed(1700000400);
        fs = CExtFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
        api::IDeviceRWBlock* devices[1] = {device};
        EXPECT_EQ(fs->Init(devices, 1, 0, nullptr), TARN_OK);
    }
    // The file system goes before the device it works on, and only then can the memory count be
    // expected to be zero.
    ~ResizeVolume() {
        fs->Destroy();
        device->Release();
        EXPECT_EQ(host.memory.Outstanding(), 0u);
    }
    // The request holds the new size in bytes 0 to 7 and the progress pointer, or 0, in bytes 8 to
    // 15. A size below the current one shrinks the volume.
    u32 Extend(u64 bytes, Progress* progress = nullptr) {
        u8 in[16] = {};
        TARN::StoreLe64(in, bytes);
        TARN::StoreLe64(in + 8, reinterpret_cast<std::uintptr_t>(progress));
        return fs->IoControl(30, in, 16, nullptr, 0, nullptr);
    }
    // Here the size goes in the second eight bytes and the first eight stay zero.
    u32 Shrink(u64 bytes) {
        u8 in[16] = {};
        TARN::StoreLe64(in + 8, bytes);
        return fs->IoControl(34, in, 16, nullptr, 0, nullptr);
    }
    u64 Query(u32 code, const void* input = nullptr, u32 size = 0) {
        u8 out[8] = {};
        u32 returned = 0;
        EXPECT_EQ(fs->IoControl(code, input, size, out, 8, &returned), TARN_OK);
        EXPECT_EQ(returned, 8u);
        return TARN::LoadLe64(out);
    }
};

// Lengthens only the image file; the volume inside keeps its size until a resize.
inline void Grow(const std::string& image, u64 size) { support::MustRun({"truncate", "-s", std::to_string(size), image}); }

}  // namespace enginetest
