// The service logger: the line format, per-thread nesting of traced scopes, the masks of
// each logging setting, cut lines, wide messages, and the log file's wrap at 100 MiB.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CLogger.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "support/support.h"

namespace {

class CCapture : public IOutput {
public:
    void write(const char* line, u32 length) override {
        std::lock_guard<std::mutex> hold(m_Lock);
        lines.emplace_back(line, length);
    }
    u32 open() override { return 0; }
    std::vector<std::string> lines;

private:
    std::mutex m_Lock;
};

// Attaches a capture with the given masks for one test and detaches it afterwards.
class LoggerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        CLogger::instance()->setMasks(LOG_MASK_FULL_A, LOG_MASK_FULL_B);
        CLogger::instance()->setOutput(&capture);
    }
    void TearDown() override {
        CLogger::instance()->setOutput(nullptr);
        CLogger::instance()->setMasks(0, 0);
    }
    CCapture capture;
};

// The line without its time stamp, which the test checks separately.
std::string WithoutStamp(const std::string& line) {
    size_t open = line.find('[');
    size_t close = line.find(']', open);
    if (open == std::string::npos || close == std::string::npos) return line;
    return line.substr(0, open) + line.substr(close + 1);
}

std::string ThreadPart() {
    char text[32];
    std::snprintf(text, sizeof text, "[0x%X] ", platform::GetCurrentThreadId());
    return text;
}

void Nest(int depth, int of) {
    if (depth > of) return;
    // Names are given as the service gives them, with their own parentheses.
    CFunctionTrace trace(("scope" + std::to_string(depth) + "()").c_str(), 0, LOG_B_SERVICE);
    Nest(depth + 1, of);
}

}  // namespace

using Logger = LoggerFixture;

TEST_F(Logger, LineHasIndentationTimeThreadAndMessage) {
    std::time_t before = std::time(nullptr);
    CLogger::instance()->log(0, 0, LOG_B_SERVICE, "Logger is initialized\n");
    std::time_t after = std::time(nullptr);
    ASSERT_EQ(capture.lines.size(), 1u);
    const std::string& line = capture.lines[0];
    ASSERT_EQ(line[0], '[');
    size_t close = line.find(']');
    unsigned long long stamp = std::stoull(line.substr(1, close - 1));
    EXPECT_GE(stamp, static_cast<unsigned long long>(before));
    EXPECT_LE(stamp, static_cast<unsigned long long>(after));
    EXPECT_EQ(line.substr(close + 1), ThreadPart() + "Logger is initialized\n");

    // An error line is the literal as it stands, arguments formatted in.
    CLogger::instance()->log(0, 0, LOG_B_ERROR,
                             "#####ERROR( src\\CService line 1212 ): Can't start service. Error - 0x%x\n",
                             0x426u);
    ASSERT_EQ(capture.lines.size(), 2u);
    EXPECT_EQ(WithoutStamp(capture.lines[1]),
              ThreadPart() + "#####ERROR( src\\CService line 1212 ): Can't start service. Error - 0x426\n");
    // The macro makes the same head with the line it stands on.
    int line_ = __LINE__ + 1;
    CLogger::instance()->log(0, 0, LOG_B_ERROR, ERROR_LINE("src\\CServer") "Bad pipe %d\n", 7);
    EXPECT_EQ(WithoutStamp(capture.lines[2]),
              ThreadPart() + "#####ERROR( src\\CServer line " + std::to_string(line_) + " ): Bad pipe 7\n");
}

// 25 nested scopes: entry lines go one space deeper up to 20, the level stops there, and
// the exits come back down to -1 and no further.
TEST_F(Logger, NestedScopesIndentUpToTwentyAndComeBack) {
    Nest(1, 25);
    ASSERT_EQ(capture.lines.size(), 50u);
    for (int k = 1; k <= 25; ++k) {
        std::string expected = std::string(static_cast<size_t>(std::min(k - 1, 20)), ' ') +
                               ThreadPart() + "+scope" + std::to_string(k) + "()()\n";
        EXPECT_EQ(WithoutStamp(capture.lines[k - 1]), expected) << "entry " << k;
    }
    // Exit lines, innermost first: each at the level the entries reached, then one less.
    int level = 20;
    for (int k = 25; k >= 1; --k) {
        std::string expected = std::string(static_cast<size_t>(std::max(level, 0)), ' ') +
                               ThreadPart() + "-scope" + std::to_string(k) + "()()\n";
        EXPECT_EQ(WithoutStamp(capture.lines[50 - k]), expected) << "exit " << k;
        if (level > -1) --level;
    }
    // Back at -1: plain messages and a new scope start at indentation 0.
    capture.lines.clear();
    CLogger::instance()->log(0, 0, LOG_B_SERVICE, "plain\n");
    Nest(1, 2);
    ASSERT_EQ(capture.lines.size(), 5u);
    EXPECT_EQ(WithoutStamp(capture.lines[0]), ThreadPart() + "plain\n");
    EXPECT_EQ(WithoutStamp(capture.lines[1]), ThreadPart() + "+scope1()()\n");
    EXPECT_EQ(WithoutStamp(capture.lines[2]), " " + ThreadPart() + "+scope2()()\n");
    EXPECT_EQ(WithoutStamp(capture.lines[3]), " " + ThreadPart() + "-scope2()()\n");
    EXPECT_EQ(WithoutStamp(capture.lines[4]), ThreadPart() + "-scope1()()\n");
}

TEST_F(Logger, EachThreadHasItsOwnLevel) {
    CFunctionTrace outer("outer", 0, LOG_B_SERVICE);
    CFunctionTrace inner("inner", 0, LOG_B_SERVICE);
    std::string other;
    std::thread worker([&] {
        CLogger::instance()->log(0, 0, LOG_B_SERVICE, "from a worker\n");
        other = ThreadPart();
    });
    worker.join();
    ASSERT_EQ(capture.lines.size(), 3u);
    EXPECT_EQ(WithoutStamp(capture.lines[2]), other + "from a worker\n");
    CLogger::instance()->log(0, 0, LOG_B_SERVICE, "here\n");
    EXPECT_EQ(WithoutStamp(capture.lines[3]), " " + ThreadPart() + "here\n");
}

TEST_F(Logger, MasksOfEachLoggingSetting) {
    struct Pair {
        u32 a;
        u32 b;
    };
    const Pair full{LOG_MASK_FULL_A, LOG_MASK_FULL_B};
    const Pair reduced{LOG_MASK_REDUCED_A, LOG_MASK_REDUCED_B};
    const Pair off{0, 0};
    struct Case {
        const char* what;
        u32 wordA;
        u32 wordB;
        bool full;
        bool reduced;
    };
    const Case cases[] = {
        {"pipe server", LOG_A_PIPE_SERVER, 0, false, false},
        {"error", 0, LOG_B_ERROR, true, true},
        {"service", 0, LOG_B_SERVICE, true, true},
        {"fdisk", 0, LOG_B_FDISK, true, true},
        {"engine", 0, LOG_B_TARN, true, false},
        {"finer trace", 0, 0x8000, true, false},
        {"word A 2", 2, 0, true, false},
        {"nothing", 0, 0, false, false},
    };
    for (const Case& c : cases) {
        for (int setting = 0; setting < 3; ++setting) {
            const Pair& masks = setting == 0 ? full : setting == 1 ? reduced : off;
            bool expected = setting == 0 ? c.full : setting == 1 ? c.reduced : false;
            CLogger::instance()->setMasks(masks.a, masks.b);
            capture.lines.clear();
            CLogger::instance()->log(0, c.wordA, c.wordB, "x\n");
            CLogger::instance()->logW(0, c.wordA, c.wordB, u"w\n");
            EXPECT_EQ(capture.lines.size(), expected ? 2u : 0u) << c.what << " setting " << setting;
        }
    }
    // A rejected scope leaves the level alone.
    CLogger::instance()->setMasks(0, 0);
    { CFunctionTrace hidden("hidden", 0, LOG_B_SERVICE); }
    CLogger::instance()->setMasks(LOG_MASK_FULL_A, LOG_MASK_FULL_B);
    capture.lines.clear();
    CLogger::instance()->log(0, 0, LOG_B_SERVICE, "x\n");
    EXPECT_EQ(WithoutStamp(capture.lines.at(0)), ThreadPart() + "x\n");
}

TEST_F(Logger, LongMessagesAreCutAt1023Bytes) {
    std::string longText(3000, 'L');
    CLogger::instance()->log(0, 0, LOG_B_SERVICE, "%s", longText.c_str());
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].size(), 1023u);
    EXPECT_EQ(capture.lines[0].back(), 'L');

    // Wide messages are cut at 1023 wide characters, then written in UTF-8 (and the whole
    // line again at 1023 bytes).
    capture.lines.clear();
    std::u16string wide(600, u'\u00e9');
    CLogger::instance()->logW(0, 0, LOG_B_SERVICE, u"%s", wide.c_str());
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].size(), 1023u);
}

TEST_F(Logger, WideMessagesFormatWideAndNarrowArguments) {
    CLogger::instance()->logW(0, 0, LOG_B_SERVICE, u"ThinOut group \"%s\"\n",
                              u"{11111111-2222-3333-4444-555555555555}");
    CLogger::instance()->logW(0, 0, LOG_B_SERVICE,
                              u"%c:%S %d %u %5d|%-4s|%X %llu %.2f %% %zu %ls\n", u'E', "narrow", -3, 7u,
                              42, u"ab", 0xBEEFu, 1ull << 40, 2.5, static_cast<size_t>(9), u"wide-l");
    CLogger::instance()->logW(0, 0, LOG_B_SERVICE, u"\u00e9\u4e2d %s\n", u"\u00fc");
    CLogger::instance()->logW(0, 0, LOG_B_SERVICE, u"before %n after\n");
    ASSERT_EQ(capture.lines.size(), 4u);
    EXPECT_EQ(WithoutStamp(capture.lines[0]),
              ThreadPart() + "ThinOut group \"{11111111-2222-3333-4444-555555555555}\"\n");
    EXPECT_EQ(WithoutStamp(capture.lines[1]),
              ThreadPart() + "E:narrow -3 7    42|ab  |BEEF 1099511627776 2.50 % 9 wide-l\n");
    EXPECT_EQ(WithoutStamp(capture.lines[2]), ThreadPart() + "\xc3\xa9\xe4\xb8\xad \xc3\xbc\n");
    EXPECT_EQ(WithoutStamp(capture.lines[3]), ThreadPart() + "before ");
}

TEST(LoggerOutput, NothingIsWrittenWithoutAnOutput) {
    CLogger::instance()->setOutput(nullptr);
    CLogger::instance()->setMasks(LOG_MASK_FULL_A, LOG_MASK_FULL_B);
    CLogger::instance()->log(0, 0, LOG_B_ERROR, "dropped\n");
    { CFunctionTrace trace("dropped", 0, LOG_B_SERVICE); }
    CLogger::instance()->setMasks(0, 0);

    // A log file that cannot be created reports why and writes nothing.
    support::TempDir dir;
    std::string missing = dir.File("no/such/folder/x.log");
    CFileOutput bad(std::u16string(missing.begin(), missing.end()));
    EXPECT_EQ(bad.open(), platform::ERROR_FILE_NOT_FOUND);
    bad.write("x\n", 2);
    CFileOutput empty(u"");
    EXPECT_EQ(empty.open(), platform::ERROR_INVALID_PARAMETER);
}

// The log file starts empty at every open and restarts at offset 0 once its position
// passes 100 MiB, without truncating.
TEST(LoggerOutput, LogFileWrapsBeyondOneHundredMebibytes) {
    support::TempDir dir;
    std::string path = dir.File("ledra_for_win 1.0.0.log");
    support::WriteFile(path, "an old log\n");
    CFileOutput output(std::u16string(path.begin(), path.end()));
    ASSERT_EQ(output.open(), 0u);
    EXPECT_EQ(support::ReadFile(path), "");
    output.write("first\n", 6);
    EXPECT_EQ(support::ReadFile(path), "first\n");

    // Exactly at the limit: no wrap yet.
    ASSERT_EQ(platform::SetFilePosition(output.handle(), CFileOutput::kWrapPosition), 0u);
    output.write("A\n", 2);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<u64>(st.st_size), CFileOutput::kWrapPosition + 2);
    // Beyond it: the next line goes to offset 0 over the oldest one.
    output.write("B\n", 2);
    output.write("C\n", 2);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<u64>(st.st_size), CFileOutput::kWrapPosition + 2);
    std::string head(6, '\0');
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fread(head.data(), 1, 6, file), 6u);
    std::fclose(file);
    EXPECT_EQ(head, "B\nC\nt\n");
}

namespace {

// Records each write the logger makes: a batch's lines arrive as one write.
class CWrites : public IOutput {
public:
    void write(const char* line, u32 length) override {
        std::lock_guard<std::mutex> hold(m_Lock);
        writes.push_back({std::string(line, length)});
    }
    void writeLines(const char* text, const u32* lengths, u32 count) override {
        std::lock_guard<std::mutex> hold(m_Lock);
        std::vector<std::string> lines;
        for (u32 i = 0; i < count; ++i) {
            lines.emplace_back(text, lengths[i]);
            text += lengths[i];
        }
        writes.push_back(lines);
    }
    u32 open() override { return 0; }
    std::vector<std::vector<std::string>> Messages() {
        std::lock_guard<std::mutex> hold(m_Lock);
        std::vector<std::vector<std::string>> out;
        for (const auto& write : writes) {
            out.emplace_back();
            for (const std::string& line : write) {
                // The message alone: past the indentation, the time and the thread.
                size_t thread = line.find("[0x");
                size_t end = thread == std::string::npos ? thread : line.find("] ", thread);
                out.back().push_back(end == std::string::npos ? line : line.substr(end + 2));
            }
        }
        return out;
    }
    std::vector<std::vector<std::string>> writes;

private:
    std::mutex m_Lock;
};

class LogBatchFixture : public ::testing::Test {
protected:
    void SetUp() override {
        CLogger::instance()->setMasks(LOG_MASK_FULL_A, LOG_MASK_FULL_B);
        CLogger::instance()->setOutput(&output);
    }
    void TearDown() override {
        CLogger::instance()->setOutput(nullptr);
        CLogger::instance()->setMasks(0, 0);
    }
    CWrites output;
};

using Messages = std::vector<std::vector<std::string>>;

}  // namespace

using LogBatch = LogBatchFixture;

// The lines of a batch (nested batches and traced scopes among them) go out together
// when the outermost batch ends, in their order and with their indentation.
TEST_F(LogBatch, GathersLinesUntilTheOutermostBatchEnds) {
    CLogger* logger = CLogger::instance();
    logger->log(0, 0, LOG_B_SERVICE, "before\n");
    {
        CLogBatch outer;
        CFunctionTrace trace("Callback", 0, LOG_B_SERVICE);
        {
            CLogBatch inner;
            logger->log(0, 0, LOG_B_SERVICE, "inside\n");
        }
        logger->logW(0, 0, LOG_B_SERVICE, u"wide %s\n", u"text");
        EXPECT_EQ(output.Messages(), (Messages{{"before\n"}}));
    }
    logger->log(0, 0, LOG_B_SERVICE, "after\n");
    EXPECT_EQ(output.Messages(),
              (Messages{{"before\n"}, {"+Callback()\n", "inside\n", "wide text\n", "-Callback()\n"}, {"after\n"}}));

    // A batch that gathered nothing writes nothing; a rejected line is not gathered.
    output.writes.clear();
    {
        CLogBatch empty;
        logger->log(0, 0, 0, "rejected\n");
    }
    EXPECT_TRUE(output.writes.empty());
}

// An error line does not wait for the batch to end: it goes out at once with what was
// gathered before it; what follows is gathered again.
TEST_F(LogBatch, AnErrorLineGoesOutAtOnce) {
    CLogger* logger = CLogger::instance();
    {
        CLogBatch batch;
        logger->log(0, 0, LOG_B_SERVICE, "trace\n");
        logger->log(0, 0, LOG_B_ERROR, "#####ERROR( x line 1 ): failed\n");
        EXPECT_EQ(output.Messages(), (Messages{{"trace\n", "#####ERROR( x line 1 ): failed\n"}}));
        logger->log(0, 0, LOG_B_SERVICE, "later\n");
        EXPECT_EQ(output.Messages().size(), 1u);
    }
    EXPECT_EQ(output.Messages(), (Messages{{"trace\n", "#####ERROR( x line 1 ): failed\n"}, {"later\n"}}));
}

// A batch is the calling thread's: another thread's lines are not held back by it.
TEST_F(LogBatch, OtherThreadsWriteAtOnce) {
    CLogBatch batch;
    CLogger::instance()->log(0, 0, LOG_B_SERVICE, "held\n");
    std::thread other([] { CLogger::instance()->log(0, 0, LOG_B_SERVICE, "other\n"); });
    other.join();
    ASSERT_EQ(output.writes.size(), 1u);
    EXPECT_NE(output.writes[0][0].find("other\n"), std::string::npos);
}

// More lines than a batch holds: it writes what it has and goes on, losing nothing.
TEST_F(LogBatch, ALongBatchLosesNoLine) {
    constexpr int kLines = 3000;
    {
        CLogBatch batch;
        std::string text(100, 'x');
        for (int i = 0; i < kLines; ++i) CLogger::instance()->log(0, 0, LOG_B_SERVICE, "%d %s\n", i, text.c_str());
    }
    Messages messages = output.Messages();
    EXPECT_GT(messages.size(), 1u);
    int next = 0;
    for (const auto& write : messages)
        for (const std::string& line : write) EXPECT_EQ(line, std::to_string(next++) + " " + std::string(100, 'x') + "\n");
    EXPECT_EQ(next, kLines);
}

// Into the log file a batch goes as one write of its lines, after what came before.
TEST(LoggerOutput, ABatchReachesTheLogFileInOrder) {
    support::TempDir dir;
    std::string path = dir.File("ledra_for_win 1.0.0.log");
    CFileOutput output(std::u16string(path.begin(), path.end()));
    ASSERT_EQ(output.open(), 0u);
    output.write("first\n", 6);
    const char text[] = "one\ntwo\nthree\n";
    const u32 lengths[] = {4, 4, 6};
    output.writeLines(text, lengths, 3);
    EXPECT_EQ(support::ReadFile(path), "first\none\ntwo\nthree\n");
}

// The bytes of the log file when the same lines cross the wrap position one write each and
// as one batch: the wrap falls before the first line that would start beyond it, in both.
TEST(LoggerOutput, ABatchAcrossTheWrapLeavesTheBytesOfSingleWrites) {
    support::TempDir dir;
    const char text[] = "aaaa\nbb\ncc\n";
    const u32 lengths[] = {5, 3, 3};
    struct Case {
        const char* what;
        u64 start;  // the file position before the lines
    } cases[] = {
        {"the first line starts at the limit", CFileOutput::kWrapPosition},
        {"the first line ends beyond it", CFileOutput::kWrapPosition - 4},
        {"the limit falls inside the second line", CFileOutput::kWrapPosition - 6},
        {"the first line starts beyond it", CFileOutput::kWrapPosition + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string files[2];
        for (int batched = 0; batched < 2; ++batched) {
            std::string path = dir.File(std::to_string(batched) + ".log");
            CFileOutput output(std::u16string(path.begin(), path.end()));
            ASSERT_EQ(output.open(), 0u);
            output.write("first\n", 6);
            ASSERT_EQ(platform::SetFilePosition(output.handle(), c.start), 0u);
            if (batched == 1) {
                output.writeLines(text, lengths, 3);
            } else {
                const char* line = text;
                for (u32 length : lengths) {
                    output.write(line, length);
                    line += length;
                }
            }
            // Then more lines: the position after the batch is the one single writes reach.
            output.write("dd\n", 3);
            struct stat st;
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            // The size, the head and the bytes around the limit say where each line went.
            std::string head(32, '\0');
            std::string around(32, '\0');
            FILE* file = std::fopen(path.c_str(), "rb");
            ASSERT_NE(file, nullptr);
            head.resize(std::fread(head.data(), 1, head.size(), file));
            ASSERT_EQ(std::fseek(file, static_cast<long>(CFileOutput::kWrapPosition - 8), SEEK_SET), 0);
            around.resize(std::fread(around.data(), 1, around.size(), file));
            std::fclose(file);
            files[batched] = std::to_string(st.st_size) + "|" + head + "|" + around;
        }
        EXPECT_EQ(files[1], files[0]);
    }
}

namespace {

class WriteBehindFixture : public LogBatchFixture {
protected:
    void SetUp() override {
        LogBatchFixture::SetUp();
        ASSERT_TRUE(CLogger::instance()->startWriteBehind());
    }
    void TearDown() override {
        CLogger::instance()->stopWriteBehind();
        LogBatchFixture::TearDown();
    }
    // The messages of every write so far, one after another.
    std::vector<std::string> Flat() {
        std::vector<std::string> flat;
        for (const auto& write : output.Messages()) flat.insert(flat.end(), write.begin(), write.end());
        return flat;
    }
};

// Polls until the condition holds, at most the given time.
bool Within(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

using WriteBehind = WriteBehindFixture;

// Callbacks' lines wait, across callbacks, and go out in one write with the first line
// logged outside a callback, or with an error line, at once; the stop writes the rest.
TEST_F(WriteBehind, CallbackLinesWaitUntilALineOutsideOrAnErrorOrTheStop) {
    CLogger* logger = CLogger::instance();
    for (int i = 0; i < 3; ++i) {
        CLogBatch batch;
        CFunctionTrace trace("Callback", 0, LOG_B_SERVICE);
        logger->log(0, 0, LOG_B_SERVICE, "inside %d\n", i);
    }
    EXPECT_TRUE(output.writes.empty());
    logger->log(0, 0, LOG_B_SERVICE, "outside\n");
    Messages expected{{"+Callback()\n", "inside 0\n", "-Callback()\n", "+Callback()\n", "inside 1\n",
                       "-Callback()\n", "+Callback()\n", "inside 2\n", "-Callback()\n", "outside\n"}};
    EXPECT_EQ(output.Messages(), expected);

    {
        CLogBatch batch;
        logger->log(0, 0, LOG_B_SERVICE, "trace\n");
        logger->log(0, 0, LOG_B_ERROR, "#####ERROR( x line 1 ): failed\n");
        expected.push_back({"trace\n", "#####ERROR( x line 1 ): failed\n"});
        EXPECT_EQ(output.Messages(), expected);
        logger->log(0, 0, LOG_B_SERVICE, "later\n");
    }
    EXPECT_EQ(output.Messages(), expected);
    logger->stopWriteBehind();
    expected.push_back({"later\n"});
    EXPECT_EQ(output.Messages(), expected);

    // Stopped: a batch writes at its end again.
    {
        CLogBatch batch;
        logger->log(0, 0, LOG_B_SERVICE, "again\n");
        EXPECT_EQ(output.Messages(), expected);
    }
    expected.push_back({"again\n"});
    EXPECT_EQ(output.Messages(), expected);
}

// Nothing else logged: the writer thread writes the waiting lines within about a second.
// Lines a thread gathered in a batch open when write-behind began keep their place.
TEST_F(WriteBehind, WaitingLinesReachTheOutputWithinAboutASecond) {
    CLogger* logger = CLogger::instance();
    logger->stopWriteBehind();
    {
        CLogBatch batch;
        logger->log(0, 0, LOG_B_SERVICE, "gathered before\n");
        ASSERT_TRUE(logger->startWriteBehind());
        logger->log(0, 0, LOG_B_SERVICE, "held\n");
    }
    auto since = std::chrono::steady_clock::now();
    EXPECT_TRUE(Within(std::chrono::seconds(10), [&] { return Flat().size() == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - since, std::chrono::milliseconds(500));
    EXPECT_EQ(Flat(), (std::vector<std::string>{"gathered before\n", "held\n"}));
    // The writer sleeps until the next line and writes it as well.
    {
        CLogBatch batch;
        logger->log(0, 0, LOG_B_SERVICE, "next\n");
    }
    EXPECT_TRUE(Within(std::chrono::seconds(10), [&] { return Flat().size() == 3; }));
}

// Several threads' callbacks, more than the buffer holds: each thread's lines arrive all,
// in their order, with their indentation.
TEST_F(WriteBehind, ManyThreadsLoseNoLineAndKeepTheirOrder) {
    constexpr int kThreads = 4;
    constexpr int kCallbacks = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::string text(60, static_cast<char>('a' + t));
            for (int i = 0; i < kCallbacks; ++i) {
                CLogBatch batch;
                CFunctionTrace trace("Callback", 0, LOG_B_SERVICE);
                CFunctionTrace inner("Inner", 0, LOG_B_SERVICE);
                CLogger::instance()->log(0, 0, LOG_B_SERVICE, "%d %d %s\n", t, i, text.c_str());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    CLogger::instance()->stopWriteBehind();
    EXPECT_GT(output.writes.size(), 1u);  // the buffer filled at least once
    std::vector<int> next(kThreads, 0);
    for (const auto& write : output.writes) {
        for (const std::string& line : write) {
            size_t thread = line.find("[0x");
            ASSERT_NE(thread, std::string::npos) << line;
            std::string message = line.substr(line.find("] ", thread) + 2);
            std::string indentation = line.substr(0, line.find('['));
            if (message == "+Callback()\n" || message == "-Callback()\n") {
                EXPECT_EQ(indentation, "");
                continue;
            }
            if (message == "+Inner()\n" || message == "-Inner()\n") {
                EXPECT_EQ(indentation, " ");
                continue;
            }
            int t = message[0] - '0';
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            EXPECT_EQ(indentation, " ");
            EXPECT_EQ(message, std::to_string(t) + " " + std::to_string(next[t]++) + " " +
                                   std::string(60, static_cast<char>('a' + t)) + "\n");
        }
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kCallbacks) << t;
}
