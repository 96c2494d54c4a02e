// Shared pieces of the LVM2 tests: the trace lines and failure reports of the LVM2 code,
// the metadata text fixtures, and text patches that break them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/drive.h"
#include "host/host.h"
#include "lvmdiscover.h"
#include "support/support.h"

namespace lvmtest {

// The log that the partition library's traces and error reports go to during a test.
inline host::CHostLog& Log() {
    static host::CHostLog log;
    return log;
}

inline bool Traced(const std::string& text) { return Log().Contains(text); }
inline std::vector<u32> Errors() { return Log().ErrorStatuses(); }

// Every test starts with an empty log and checks that memory went back.
class LvmTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log().Clear();
        host::SetFDiskLog(&Log());
    }
    void TearDown() override {
        host::SetFDiskLog(nullptr);
        EXPECT_EQ(memory.Outstanding(), 0u) << "memory not given back";
    }

    host::CHostMemory memory;
};

inline std::string Fixture(const std::string& name) {
    return support::ReadFile(std::string(LEDRA_SOURCE_DIR) + "/tests/fdisk/lvmtext/" + name);
}

// The text with the first occurrence of from replaced by to (the test fails when from is
// not there).
inline std::string Patched(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "patch target not found: " << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A copy of the text in memory of the manager, as a metadata read leaves it.
inline char* TextCopy(api::IMemoryManager* memory, const std::string& text) {
    char* copy = static_cast<char*>(memory->Alloc(static_cast<u32>(text.size()), 0));
    if (copy != nullptr) memory->Memcpy(copy, text.data(), static_cast<u32>(text.size()));
    return copy;
}

}  // namespace lvmtest
