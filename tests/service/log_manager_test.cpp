// The service's log for the engine: which traces are written, the "TARN_SDK: " lines of
// traces and error reports, cut messages, and the answers of the unused slots.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "CLogger.h"
#include "mounter/tarn_classes/CTARNLogManager.h"

namespace {

// Drives the engine's log interface and compares the lines that reach the service logger's output.
// The fixture attaches a CCapture to the process-wide CLogger and opens two categories, engine and
// error; Trace, Error and ErrorMsg then pass through CTARNLogManager into it. The logger outlives
// each test, so TearDown must detach the capture before it is destroyed. The last test uses the
// manager alone, to check release and instance.
class CCapture : public IOutput {
public:
    void write(const char* line, u32 length) override {
        // Guards writers only: messages() and the tests read lines without the lock, so they must
        // wait until logging is over.
        std::lock_guard<std::mutex> hold(m_Lock);
        lines.emplace_back(line, length);
    }
    u32 open() override { return 0; }
    // The message of each line (after "[time][0xthread] ").
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& line : lines) {
            // The first "] " ends the thread part. The bracket closing the time is followed by
            // "[", not a space, so it doesn't match.
            size_t at = line.find("] ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 2));
        }
        return out;
    }
    std::vector<std::string> lines;

private:
    std::mutex m_Lock;
};

class LogManager : public ::testing::Test {
protected:
    void SetUp() override {
        // With only these two categories open, lines of other categories can't add to the captured
        // ones.
        CLogger::instance()->setMasks(0, LOG_B_TARN | LOG_B_ERROR);
        CLogger::instance()->setOutput(&capture);
        log = CTARNLogManager::instance();
        ASSERT_NE(log, nullptr);
    }
    void TearDown() override {
        CLogger::instance()->setOutput(nullptr);
        CLogger::instance()->setMasks(0, 0);
    }
    CCapture capture;
    api::ILog* log = nullptr;
};

TEST_F(LogManager, TracesOfTheEngineKindsAreWrittenAndCallTracesAreNot) {
    // One written kind in the mask is enough: TARN_LOG_CALLS alone is dropped, but together with
    // TARN_LOG_ERROR it passes.
    struct Case {
        u32 mask;
        bool written;
    } cases[] = {
        {0, true},  // 0 stands for the dump kind
        {1, true},  {TARN_LOG_ERROR, true}, {TARN_LOG_INFO, true}, {TARN_LOG_DUMP, true},
        {TARN_LOG_CALLS, false}, {TARN_LOG_CALLS | TARN_LOG_ERROR, true}, {0x20, false},
    };
    for (const Case& c : cases) {
        capture.lines.clear();
        EXPECT_EQ(log->IsEnabled(c.mask), c.written) << c.mask;
        // Returns 0 even for a dropped trace. The format has no newline; the manager adds it.
        EXPECT_EQ(log->Trace(c.mask, TARN_LEVEL_INFO, "mount %s at %u", "vol", 7u), 0u);
        if (c.written) {
            ASSERT_EQ(capture.messages(), std::vector<std::string>{"TARN_SDK: mount vol at 7\n"})
                << c.mask;
        } else {
            EXPECT_TRUE(capture.lines.empty()) << c.mask;
        }
    }
}

TEST_F(LogManager, TracesBelongToTheEngineCategoryAndErrorsToTheErrorCategory) {
    // With only the error category open, the trace is dropped although its kind is TARN_LOG_ERROR:
    // the method called decides the category, not the kind.
    CLogger::instance()->setMasks(0, LOG_B_ERROR);
    (void)log->Trace(TARN_LOG_ERROR, TARN_LEVEL_ERROR, "hidden");
    EXPECT_EQ(log->Error(TARN_ERR_CORRUPT, "ledra2\\extsuper", 321), 0u);
    CLogger::instance()->setMasks(0, LOG_B_TARN);
    EXPECT_EQ(log->ErrorMsg(TARN_ERR_READ_FAILED, "x", 1, "hidden"), 0u);
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{
                  "#####ERROR( src\\mounter\\tarn_classes\\CTARNLogManager line 101 ): "
                  "TARN_SDK: 0xa000101c ledra2\\extsuper 321\n"});
}

TEST_F(LogManager, ErrorMessagesCarryStatusSourceLineAndText) {
    EXPECT_EQ(log->ErrorMsg(TARN_ERR_NO_SPACE, "ledra2\\extalloc", 88, "group %d full", 3), 0u);
    // A null source prints as nothing, which leaves two spaces between "0x0" and "0" in the
    // expected line.
    EXPECT_EQ(log->Error(0, nullptr, 0), 0u);
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{
                  "#####ERROR( src\\mounter\\tarn_classes\\CTARNLogManager line 119 ): "
                  "TARN_SDK: 0xa0000123 ledra2\\extalloc 88: group 3 full\n",
                  "#####ERROR( src\\mounter\\tarn_classes\\CTARNLogManager line 101 ): "
                  "TARN_SDK: 0x0  0\n"}));
}

TEST_F(LogManager, LongMessagesAreCut) {
    std::string text(3000, 'm');
    (void)log->Trace(TARN_LOG_INFO, TARN_LEVEL_INFO, "%s", text.c_str());
    (void)log->ErrorMsg(1, "s", 2, "%s", text.c_str());
    ASSERT_EQ(capture.lines.size(), 2u);
    for (const std::string& line : capture.lines) {
        // The limit covers the whole line, with time, thread and heading, so less than that
        // remains for the text.
        EXPECT_LE(line.size(), CLogger::kLineSize - 1);
        EXPECT_NE(line.find("mmmmmmmm"), std::string::npos);
    }
    // The cut takes the tail, so the prefix survives.
    EXPECT_EQ(capture.messages()[0].substr(0, 10), "TARN_SDK: ");
}

TEST_F(LogManager, ChildLogsAreRefusedAndTheUnusedSlotsAnswerTheirValues) {
    // A marker that is never dereferenced. Finding it unchanged shows that a refused CreateLog
    // leaves the caller's pointer alone.
    api::ILog* child = reinterpret_cast<api::ILog*>(0x1234);
    EXPECT_EQ(log->CreateLog("tarn.ext2", &child), TARN_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(child, reinterpret_cast<api::ILog*>(0x1234));
    log->Release();  // ignored: the object stays the process-wide one
    EXPECT_EQ(CTARNLogManager::instance(), log);
    // This slot answers -1, unlike the two below.
    EXPECT_EQ(log->Reserved12(), -1);
    EXPECT_EQ(log->Reserved2(), TARN_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(log->Reserved15(), TARN_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(capture.lines.empty());
}

TEST(LogManagerInstance, ReleaseReplacesTheObject) {
    CTARNLogManager* first = CTARNLogManager::instance();
    ASSERT_NE(first, nullptr);
    CTARNLogManager::release(nullptr);
    // Not compared with first, since a new object may get the same address. After the release,
    // first must not be used.
    CTARNLogManager* second = CTARNLogManager::instance();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(CTARNLogManager::instance(), second);
}

}  // namespace
