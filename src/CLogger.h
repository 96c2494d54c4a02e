// The service's log: one process-wide logger that writes every trace and error line into
// one output (the log file), filtered by two category masks and indented per thread by
// the nesting of traced scopes.
//
// Each message carries two category words A and B; it is written when (mask A & A) or
// (mask B & B) is non-zero. A line is "<indentation>[<seconds since 1970>][0x<thread id>] "
// and the message, at most 1023 bytes; messages carry their own "\n".
//
// With write-behind on (the service's log file), the lines of callbacks gather in one
// buffer of the logger and reach the output in one write when it fills, when a line
// outside a callback or an error line comes (which goes out at once, behind them), within
// about a second by the logger's writer thread, and when write-behind stops. A process
// killed outright loses at most the last second's callback traces, never an error line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>

#include "platform/files.h"
#include "tarn/api.h"

// Category words.
enum : u32 {
    LOG_A_PIPE_SERVER = 0x1,      // word A: command-pipe server messages
    LOG_B_ERROR = 0x80000000,     // word B: error lines and other failure messages
    LOG_B_SERVICE = 0x100000,     // word B: service information and function traces
    LOG_B_FDISK = 0x80000,        // word B: partition-library traces and errors
    LOG_B_TARN = 0x40000,         // word B: engine traces
};

// The mask pairs in use.
enum : u32 {
    LOG_MASK_FULL_A = 0xFFFFFFFE,
    LOG_MASK_FULL_B = 0x801FFFFF,
    LOG_MASK_REDUCED_A = 0,
    LOG_MASK_REDUCED_B = 0x80180000,
};

#define LEDRA_TEXT_OF_(x) #x
#define LEDRA_TEXT_OF(x) LEDRA_TEXT_OF_(x)
// The head of an error line of a source (its path below src without extension) at the
// current line: ERROR_LINE("src\\CServer") "Can't do it\n". Where the system's text fixes
// a line number, the whole literal is written out instead.
#define ERROR_LINE(source) "#####ERROR( " source " line " LEDRA_TEXT_OF(__LINE__) " ): "

// Where the logger's lines go.
class IOutput {
public:
    virtual ~IOutput() = default;
    // Writes one line (its bytes, no terminator).
    virtual void write(const char* line, u32 length) = 0;
    // Writes lines gathered by a batch, in their order: count lines of the given lengths,
    // back to back in text. By default one write per line.
    virtual void writeLines(const char* text, const u32* lengths, u32 count);
    // Prepares the output; a Win32 error code, 0 for success.
    virtual u32 open() = 0;
};

// The log file. Every start of the process begins an empty file; lines go at its end, and
// once the file position passes 100 MiB, writing starts again at offset 0 without
// truncating, so new lines overwrite the oldest ones.
class CFileOutput : public IOutput {
public:
    static constexpr u64 kWrapPosition = 0x6400000;

    explicit CFileOutput(std::u16string path) : m_Path(std::move(path)) {}
    ~CFileOutput() override;
    CFileOutput(const CFileOutput&) = delete;
    CFileOutput& operator=(const CFileOutput&) = delete;

    void write(const char* line, u32 length) override;
    // The lines of a batch go into the file in one write, or two where the wrap falls
    // among them: the file holds the same bytes as if each line had been written alone.
    void writeLines(const char* text, const u32* lengths, u32 count) override;
    u32 open() override;
    platform::FileHandle handle() const { return m_hFile; }

private:
    std::u16string m_Path;
    platform::FileHandle m_hFile = platform::INVALID_FILE_HANDLE;
    bool m_Wrapped = false;  // the position went back to 0 once
};

class CLogger {
public:
    // Nesting levels run from -1 (no traced scope) to kMaxLevel.
    static constexpr i32 kMaxLevel = 20;
    static constexpr u32 kLineSize = 1024;

    // The logger, created on first use; never destroyed.
    static CLogger* instance();

    // Replaces both masks.
    void setMasks(u32 maskA, u32 maskB);
    u32 maskA() const { return m_MaskA.load(std::memory_order_relaxed); }
    u32 maskB() const { return m_MaskB.load(std::memory_order_relaxed); }
    // Attaches the output (null detaches it: nothing is written while there is none). The
    // output stays the caller's.
    void setOutput(IOutput* output);
    // Whether a message with these words would be written.
    bool admits(u32 wordA, u32 wordB) const;
    // Starts write-behind (see the top of this file; its writer thread starts with the first
    // line it holds); false when its buffer cannot be had, and lines then go out as before.
    bool startWriteBehind();
    // Writes out what write-behind holds and ends it: later lines go out as before.
    void stopWriteBehind();

    void log(i32 indentDelta, u32 wordA, u32 wordB, const char* format, ...) TARN_PRINTF(5, 6);
    void logV(i32 indentDelta, u32 wordA, u32 wordB, const char* format, va_list arguments);
    // A wide format: "%s" takes a wide (char16_t) string and "%c" a wide character, "%S"
    // and "%C" their 8-bit kinds; the message is cut at 1023 wide characters and written in
    // UTF-8.
    void logW(i32 indentDelta, u32 wordA, u32 wordB, const char16_t* format, ...);

    // How long a line waits in write-behind at most (about: the writer thread's wake-up).
    static constexpr std::chrono::milliseconds kWriteBehindDelay{1000};

private:
    friend class CLogBatch;
    friend class CFunctionTrace;
    struct ThreadNode {
        u32 threadId;
        i32 level;
        ThreadNode* next;
    };
    struct Lines;
    static constexpr u32 kBuckets = 64;

    CLogger() = default;
    ThreadNode* threadNode(u32 threadId);
    static void step(i32* level, i32 delta);
    // Formats the head of a line, then the message (a format and its arguments, or, with
    // format null, text of the given length), and sends the line on.
    void emit(i32 indentDelta, u32 wordB, const char* format, va_list* arguments, const char* text,
              size_t length);
    // Writes out the calling thread's gathered lines; called with m_Lock held.
    void writeBatch();
    // Writes out what write-behind holds; called with m_Lock held.
    void writePending();
    bool startWriter();
    void writerLoop();

    std::recursive_mutex m_Lock;  // one line at a time; guards the thread table
    std::atomic<u32> m_MaskA{0};
    std::atomic<u32> m_MaskB{0};
    std::atomic<IOutput*> m_Output{nullptr};
    ThreadNode* m_Threads[kBuckets] = {};
    u32 m_ThreadCount = 0;

    // Write-behind; all guarded by m_Lock.
    Lines* m_Pending = nullptr;  // null while write-behind is off
    std::chrono::steady_clock::time_point m_PendingSince;  // when its first line came
    std::condition_variable_any m_WriterWake;
    bool m_WriterIdle = false;  // the writer sleeps until a first line comes
    bool m_WriterStop = false;
    bool m_WriterFailed = false;  // its thread could not be started
    std::thread m_Writer;
};

// Gathers the lines the calling thread logs while it lives and writes them in one go when
// it ends, so that a callback's dozens of trace lines cost one file write, not one each.
// An error line goes out at once, with the lines gathered before it. Batches nest; the
// outermost one writes. Lines of other threads may land between two batches, never
// inside one line. Under write-behind a batch's lines go to the logger's buffer as they
// come and may wait there (see the top of this file); lines outside any batch do not.
class CLogBatch {
public:
    CLogBatch();
    ~CLogBatch();
    CLogBatch(const CLogBatch&) = delete;
    CLogBatch& operator=(const CLogBatch&) = delete;
};

// A traced scope: "+<name>()\n" one level deeper on entry, "-<name>()\n" on exit.
class CFunctionTrace {
public:
    CFunctionTrace(const char* name, u32 wordA, u32 wordB);
    ~CFunctionTrace();
    CFunctionTrace(const CFunctionTrace&) = delete;
    CFunctionTrace& operator=(const CFunctionTrace&) = delete;

private:
    // Writes the scope's "+name()" (sign '+') or "-name()" line.
    void logScope(char sign, i32 indentDelta) const;
    // Names are copied (a caller may pass a temporary); the usual ones fit in place.
    static constexpr size_t kInlineName = 64;
    char m_Inline[kInlineName];
    std::string m_Long;
    const char* m_Name;
    size_t m_Length;
    u32 m_WordA;
    u32 m_WordB;
};
