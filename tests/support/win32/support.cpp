// Shared fixture helpers for the Windows test programs: temporary folders and files through
// the C++ library. Only programs that run no Linux program use them, so the helpers that
// run tools, attach loop devices or mount are not here (a test that calls one does not
// link into a Windows program).
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/support.h"

namespace support {

bool InCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::strcmp(ci, "0") != 0 &&
           std::strcmp(ci, "false") != 0;
}

TempDir::TempDir() {
    static std::atomic<u32> counter{0};
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) {
        ADD_FAILURE() << "no temporary folder: " << ec.message();
        return;
    }
    for (u32 attempt = 0; attempt < 1000; ++attempt) {
        std::filesystem::path candidate =
            base / ("ledra-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
        if (std::filesystem::create_directory(candidate, ec)) {
            m_Path = candidate.generic_string();
            return;
        }
    }
    ADD_FAILURE() << "cannot make a temporary folder in " << base.string();
}

TempDir::~TempDir() {
    if (m_Path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(m_Path, ec);
}

std::string Pattern(size_t size, u32 seed) {
    std::string data(size, '\0');
    u32 state = seed;
    for (auto& c : data) {
        state = state * 1103515245 + 12345;
        c = static_cast<char>(state >> 16);
    }
    return data;
}

void MakeImage(const std::string& path, u64 size) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        ASSERT_TRUE(out.good()) << path;
    }
    std::error_code ec;
    std::filesystem::resize_file(path, size, ec);
    ASSERT_FALSE(ec) << path << ": " << ec.message();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void PatchFile(const std::string& path, u64 offset, const void* data, size_t length) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    ASSERT_TRUE(file.good()) << path;
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(static_cast<const char*>(data), static_cast<std::streamsize>(length));
    ASSERT_TRUE(file.good()) << path;
}

}  // namespace support
