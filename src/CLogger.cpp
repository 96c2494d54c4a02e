// The service's logger, its file output and the traced-scope object.
#include "CLogger.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <system_error>

#include "platform/threads.h"
#include "platform/unicode.h"

namespace {

// The lines a thread gathers while a batch of its own is open.
struct Batch {
    static constexpr u32 kTextSize = 32 * 1024;
    static constexpr u32 kMaxLines = 512;
    u32 depth = 0;
    u32 used = 0;
    u32 count = 0;
    char text[kTextSize];
    u32 lengths[kMaxLines];
};
thread_local std::unique_ptr<Batch> tBatch;

// The calling thread's id, asked of the system once per thread.
u32 currentThreadId() {
    thread_local u32 id = platform::GetCurrentThreadId();
    return id;
}

// --- wide formatting ---------------------------------------------------------------------

void appendNarrow(std::u16string* out, const char* text, size_t length) {
    size_t units = platform::MultiByteToWideChar(text, length, nullptr, 0);
    size_t at = out->size();
    out->resize(at + units);
    platform::MultiByteToWideChar(text, length, out->data() + at, units);
}

void appendPadded(std::u16string* out, std::u16string_view text, bool left, int width) {
    size_t pad = width > 0 && static_cast<size_t>(width) > text.size() ? width - text.size() : 0;
    if (!left) out->append(pad, u' ');
    out->append(text);
    if (left) out->append(pad, u' ');
}

// Formats a wide printf-style format. The conversions are those of the C library, except
// that %s and %c take wide (char16_t) arguments and %S and %C 8-bit ones. A conversion
// this formatter does not know ends the message there, since its argument's type is
// unknown.
std::u16string formatWide(const char16_t* format, va_list arguments) {
    std::u16string out;
    if (format == nullptr) return out;
    for (const char16_t* p = format; *p != 0; ++p) {
        if (*p != u'%') {
            out += *p;
            continue;
        }
        ++p;
        std::string spec = "%";
        bool left = false;
        while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
            if (*p == u'-') left = true;
            spec += static_cast<char>(*p++);
        }
        int width = -1;
        if (*p == u'*') {
            width = va_arg(arguments, int);
            if (width < 0) {
                left = true;
                width = -width;
            }
            spec += std::to_string(width);
            ++p;
        } else {
            while (*p >= u'0' && *p <= u'9') {
                width = (width < 0 ? 0 : width) * 10 + (*p - u'0');
                if (width > 1024) width = 1024;
                spec += static_cast<char>(*p++);
            }
        }
        int precision = -1;
        if (*p == u'.') {
            spec += '.';
            ++p;
            precision = 0;
            if (*p == u'*') {
                precision = va_arg(arguments, int);
                if (precision < 0) precision = -1;
                spec += std::to_string(precision < 0 ? 0 : precision);
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9') {
                    precision = precision * 10 + (*p - u'0');
                    if (precision > 1024) precision = 1024;
                    spec += static_cast<char>(*p++);
                }
            }
        }
        std::string length;
        while (*p == u'h' || *p == u'l' || *p == u'L' || *p == u'z' || *p == u'j' || *p == u't')
            length += static_cast<char>(*p++);
        char16_t conversion = *p;
        char buffer[512];
        int written = -1;
        switch (conversion) {
            case u'%':
                out += u'%';
                continue;
            case u's': {
                const char16_t* text = va_arg(arguments, const char16_t*);
                std::u16string_view view = text != nullptr ? std::u16string_view(text) : u"(null)";
                if (precision >= 0 && view.size() > static_cast<size_t>(precision))
                    view = view.substr(0, static_cast<size_t>(precision));
                appendPadded(&out, view, left, width);
                continue;
            }
            case u'S': {
                const char* text = va_arg(arguments, const char*);
                std::u16string wide;
                if (text == nullptr) text = "(null)";
                appendNarrow(&wide, text, std::char_traits<char>::length(text));
                if (precision >= 0 && wide.size() > static_cast<size_t>(precision))
                    wide.resize(static_cast<size_t>(precision));
                appendPadded(&out, wide, left, width);
                continue;
            }
            case u'c': {
                char16_t unit = static_cast<char16_t>(va_arg(arguments, int));
                appendPadded(&out, std::u16string_view(&unit, 1), left, width);
                continue;
            }
            case u'C': {
                char byte = static_cast<char>(va_arg(arguments, int));
                std::u16string wide;
                appendNarrow(&wide, &byte, 1);
                appendPadded(&out, wide, left, width);
                continue;
            }
            case u'd':
            case u'i':
            case u'u':
            case u'x':
            case u'X':
            case u'o': {
                spec += length;
                spec += static_cast<char>(conversion);
                bool isSigned = conversion == u'd' || conversion == u'i';
                if (length == "ll" || length == "j") {
                    written = isSigned ? std::snprintf(buffer, sizeof buffer, spec.c_str(),
                                                       va_arg(arguments, long long))
                                       : std::snprintf(buffer, sizeof buffer, spec.c_str(),
                                                       va_arg(arguments, unsigned long long));
                } else if (length == "l" || length == "z" || length == "t") {
                    written = isSigned ? std::snprintf(buffer, sizeof buffer, spec.c_str(),
                                                       va_arg(arguments, long))
                                       : std::snprintf(buffer, sizeof buffer, spec.c_str(),
                                                       va_arg(arguments, unsigned long));
                } else {
                    written = isSigned ? std::snprintf(buffer, sizeof buffer, spec.c_str(),
                                                       va_arg(arguments, int))
                                       : std::snprintf(buffer, sizeof buffer, spec.c_str(),
                                                       va_arg(arguments, unsigned int));
                }
                break;
            }
            case u'p':
                spec += 'p';
                written = std::snprintf(buffer, sizeof buffer, spec.c_str(), va_arg(arguments, void*));
                break;
            case u'f':
            case u'F':
            case u'e':
            case u'E':
            case u'g':
            case u'G':
            case u'a':
            case u'A':
                if (length == "L") {
                    spec += 'L';
                    spec += static_cast<char>(conversion);
                    written = std::snprintf(buffer, sizeof buffer, spec.c_str(),
                                            va_arg(arguments, long double));
                } else {
                    spec += static_cast<char>(conversion);
                    written = std::snprintf(buffer, sizeof buffer, spec.c_str(),
                                            va_arg(arguments, double));
                }
                break;
            default:
                // An unknown conversion (or %n): the message ends before it.
                return out;
        }
        if (written < 0) return out;
        size_t size = static_cast<size_t>(written) < sizeof buffer ? static_cast<size_t>(written)
                                                                    : sizeof buffer - 1;
        appendNarrow(&out, buffer, size);
    }
    return out;
}

}  // namespace

// --- CFileOutput -------------------------------------------------------------------------

CFileOutput::~CFileOutput() {
    if (m_hFile != platform::INVALID_FILE_HANDLE) platform::CloseFile(m_hFile);
}

u32 CFileOutput::open() {
    if (m_Path.empty()) return platform::ERROR_INVALID_PARAMETER;
    if (m_hFile != platform::INVALID_FILE_HANDLE) {
        platform::CloseFile(m_hFile);
        m_hFile = platform::INVALID_FILE_HANDLE;
    }
    m_Wrapped = false;
    return platform::CreateFileAlways(m_Path, &m_hFile);
}

void CFileOutput::write(const char* line, u32 length) { writeLines(line, &length, 1); }

void CFileOutput::writeLines(const char* text, const u32* lengths, u32 count) {
    if (m_hFile == platform::INVALID_FILE_HANDLE || count == 0) return;
    u64 position = 0;
    if (platform::GetFilePosition(m_hFile, &position) != platform::ERROR_SUCCESS) position = 0;
    // Until the first wrap the lines go at the end: a line another process added to the
    // machine's log (a second service that was refused) is never overwritten.
    u64 size = 0;
    if (!m_Wrapped && platform::GetFileSize(m_hFile, &size) == platform::ERROR_SUCCESS && size > position &&
        platform::SetFilePosition(m_hFile, size) == platform::ERROR_SUCCESS)
        position = size;
    // The wrap is decided line by line, before each line, as if each went alone: the lines
    // up to the first that would start beyond the wrap position go in one write, the rest
    // from offset 0.
    const char* run = text;
    u32 runLength = 0;
    for (u32 i = 0; i < count; ++i) {
        if (position > kWrapPosition) {
            u32 written = 0;
            if (runLength != 0) (void)platform::WriteFile(m_hFile, run, runLength, &written);
            (void)platform::SetFilePosition(m_hFile, 0);
            m_Wrapped = true;
            position = 0;
            run += runLength;
            runLength = 0;
        }
        runLength += lengths[i];
        position += lengths[i];
    }
    u32 written = 0;
    if (runLength != 0) (void)platform::WriteFile(m_hFile, run, runLength, &written);
}

void IOutput::writeLines(const char* text, const u32* lengths, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        write(text, lengths[i]);
        text += lengths[i];
    }
}

// --- CLogger -----------------------------------------------------------------------------

// What write-behind holds: whole lines, back to back, and the length of each.
struct CLogger::Lines {
    static constexpr u32 kTextSize = 128 * 1024;
    static constexpr u32 kMaxLines = 8192;
    u32 used = 0;
    u32 count = 0;
    char text[kTextSize];
    u32 lengths[kMaxLines];
};

namespace {

// The calling thread's node in the logger's table (nodes live as long as the process).
thread_local void* tNode = nullptr;

// The head of the calling thread's lines: its time stamp, formatted again only when the
// second changes, and its thread id.
struct Head {
    std::time_t second = 0;
    bool known = false;
    int stampLength = 0;
    char stamp[32];
    int threadLength = -1;
    char thread[24];
};
thread_local Head tHead;

// Appends bytes to a line, cut where the line would pass CLogger::kLineSize - 1 bytes.
void appendCut(char* line, int* used, const char* bytes, size_t length) {
    size_t room = CLogger::kLineSize - 1 - static_cast<size_t>(*used);
    if (length > room) length = room;
    std::memcpy(line + *used, bytes, length);
    *used += static_cast<int>(length);
}

}  // namespace

CLogger* CLogger::instance() {
    static CLogger* const logger = new CLogger;
    return logger;
}

void CLogger::setMasks(u32 maskA, u32 maskB) {
    m_MaskA.store(maskA, std::memory_order_relaxed);
    m_MaskB.store(maskB, std::memory_order_relaxed);
}

void CLogger::setOutput(IOutput* output) {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    // What write-behind holds belongs to the output it was logged for.
    writePending();
    m_Output.store(output);
}

bool CLogger::admits(u32 wordA, u32 wordB) const {
    return (maskA() & wordA) != 0 || (maskB() & wordB) != 0;
}

CLogger::ThreadNode* CLogger::threadNode(u32 threadId) {
    ThreadNode*& bucket = m_Threads[threadId & (kBuckets - 1)];
    for (ThreadNode* node = bucket; node != nullptr; node = node->next)
        if (node->threadId == threadId) return node;
    // Nodes are never removed: a thread's level lives as long as the process.
    bucket = new ThreadNode{threadId, -1, bucket};
    ++m_ThreadCount;
    return bucket;
}

void CLogger::step(i32* level, i32 delta) {
    i64 next = static_cast<i64>(*level) + delta;
    if (next >= -1 && next <= kMaxLevel) *level = static_cast<i32>(next);
}

void CLogger::log(i32 indentDelta, u32 wordA, u32 wordB, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    logV(indentDelta, wordA, wordB, format, arguments);
    va_end(arguments);
}

void CLogger::logV(i32 indentDelta, u32 wordA, u32 wordB, const char* format,
                   va_list arguments) {
    if (m_Output.load() == nullptr || !admits(wordA, wordB)) return;
    // A message without conversions is its own text.
    if (format != nullptr && std::strchr(format, '%') == nullptr) {
        emit(indentDelta, wordB, nullptr, nullptr, format, std::strlen(format));
        return;
    }
    va_list copy;
    va_copy(copy, arguments);
    emit(indentDelta, wordB, format, &copy, nullptr, 0);
    va_end(copy);
}

void CLogger::emit(i32 indentDelta, u32 wordB, const char* format, va_list* arguments, const char* text,
                   size_t length) {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    IOutput* output = m_Output.load();
    if (output == nullptr) return;
    u32 threadId = currentThreadId();
    ThreadNode* node = static_cast<ThreadNode*>(tNode);
    if (node == nullptr) {
        node = threadNode(threadId);
        tNode = node;
    }
    if (indentDelta > 0) step(&node->level, indentDelta);
    i32 indentation = node->level < 0 ? 0 : node->level % (kMaxLevel + 1);

    char line[kLineSize];
    int used = indentation;
    std::memset(line, ' ', static_cast<size_t>(indentation));
    Head& head = tHead;
    std::time_t now = std::time(nullptr);
    if (!head.known || now != head.second) {
        head.stampLength = now < 0 ? -1
                                   : std::snprintf(head.stamp, sizeof head.stamp, "[%llu]",
                                                   static_cast<unsigned long long>(now));
        if (head.stampLength < 0) head.stampLength = std::snprintf(head.stamp, sizeof head.stamp, "[XX:XX:XX]");
        head.second = now;
        head.known = true;
    }
    if (head.threadLength < 0) head.threadLength = std::snprintf(head.thread, sizeof head.thread, "[0x%X] ", threadId);
    std::memcpy(line + used, head.stamp, static_cast<size_t>(head.stampLength));
    used += head.stampLength;
    std::memcpy(line + used, head.thread, static_cast<size_t>(head.threadLength));
    used += head.threadLength;
    if (format != nullptr) {
        int message = std::vsnprintf(line + used, kLineSize - used, format, *arguments);
        if (message > 0) used += std::min(message, static_cast<int>(kLineSize) - 1 - used);
    } else if (text != nullptr) {
        appendCut(line, &used, text, length);
    }
    if (indentDelta < 0) step(&node->level, indentDelta);

    bool error = (wordB & LOG_B_ERROR) != 0;
    Batch* batch = tBatch.get();
    bool gathering = batch != nullptr && batch->depth != 0;
    if (m_Pending != nullptr) {
        // Lines this thread gathered before write-behind began go first.
        if (batch != nullptr && batch->count != 0) writeBatch();
        Lines* pending = m_Pending;
        if (pending->used + static_cast<u32>(used) > Lines::kTextSize || pending->count == Lines::kMaxLines)
            writePending();
        bool first = pending->count == 0;
        std::memcpy(pending->text + pending->used, line, static_cast<size_t>(used));
        pending->used += static_cast<u32>(used);
        pending->lengths[pending->count++] = static_cast<u32>(used);
        // Outside a callback a line waits for nothing; an error may be the last thing
        // this process says; without a writer thread nothing may wait.
        if (!gathering || error) {
            writePending();
        } else if (first) {
            m_PendingSince = std::chrono::steady_clock::now();
            if (!startWriter()) writePending();
            else if (m_WriterIdle) m_WriterWake.notify_one();
        }
    } else if (gathering) {
        if (batch->used + static_cast<u32>(used) > Batch::kTextSize || batch->count == Batch::kMaxLines)
            writeBatch();
        std::memcpy(batch->text + batch->used, line, static_cast<size_t>(used));
        batch->used += static_cast<u32>(used);
        batch->lengths[batch->count++] = static_cast<u32>(used);
        // An error may be the last thing this process says: it does not wait.
        if (error) writeBatch();
    } else {
        output->write(line, static_cast<u32>(used));
    }
}

void CLogger::writeBatch() {
    Batch* batch = tBatch.get();
    if (batch == nullptr || batch->count == 0) return;
    // Write-behind's lines came before this thread's next ones only when they are older.
    writePending();
    IOutput* output = m_Output.load();
    if (output != nullptr) output->writeLines(batch->text, batch->lengths, batch->count);
    batch->used = 0;
    batch->count = 0;
}

void CLogger::writePending() {
    Lines* pending = m_Pending;
    if (pending == nullptr || pending->count == 0) return;
    IOutput* output = m_Output.load();
    if (output != nullptr) output->writeLines(pending->text, pending->lengths, pending->count);
    pending->used = 0;
    pending->count = 0;
}

bool CLogger::startWriteBehind() {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    if (m_Pending != nullptr) return true;
    Lines* lines = new (std::nothrow) Lines;
    if (lines == nullptr) return false;
    m_WriterStop = false;
    m_WriterIdle = false;
    m_WriterFailed = false;
    m_Pending = lines;
    return true;
}

// The writer thread starts with the first line it is to write, as a child of the thread
// that logs it: in the service a callback's thread, started inside the service dispatcher,
// whose threads leave the stop signals to its watcher. A thread started before the
// dispatcher would take SIGTERM and end the process without a stop.
bool CLogger::startWriter() {
    if (m_Writer.joinable()) return true;
    // While write-behind stops, lines go out at once: no writer is left behind unjoined.
    if (m_WriterFailed || m_WriterStop) return false;
    try {
        m_Writer = std::thread(&CLogger::writerLoop, this);
    } catch (const std::system_error&) {
        m_WriterFailed = true;
        return false;
    }
    return true;
}

void CLogger::stopWriteBehind() {
    {
        std::lock_guard<std::recursive_mutex> hold(m_Lock);
        if (m_Pending == nullptr) return;
        m_WriterStop = true;
        m_WriterWake.notify_all();
    }
    if (m_Writer.joinable()) m_Writer.join();
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    writePending();
    delete m_Pending;
    m_Pending = nullptr;
}

// Sleeps while nothing waits; once a line does, sleeps until it is kWriteBehindDelay old
// (unless the buffer went out meanwhile), then writes out everything.
void CLogger::writerLoop() {
    std::unique_lock<std::recursive_mutex> hold(m_Lock);
    while (!m_WriterStop) {
        // m_Pending is set before this thread may take the lock.
        if (m_Pending == nullptr || m_Pending->count == 0) {
            m_WriterIdle = true;
            m_WriterWake.wait(hold);
            m_WriterIdle = false;
            continue;
        }
        auto due = m_PendingSince + kWriteBehindDelay;
        if (std::chrono::steady_clock::now() < due) {
            m_WriterWake.wait_until(hold, due);
            continue;
        }
        writePending();
    }
}

void CLogger::logW(i32 indentDelta, u32 wordA, u32 wordB, const char16_t* format, ...) {
    if (!admits(wordA, wordB)) return;
    va_list arguments;
    va_start(arguments, format);
    std::u16string message = formatWide(format, arguments);
    va_end(arguments);
    if (message.size() > kLineSize - 1) message.resize(kLineSize - 1);
    u32 error = 0;
    size_t bytes = platform::WideCharToMultiByte(message.data(), message.size(), nullptr, 0, &error);
    if (error != platform::ERROR_SUCCESS) return;
    std::string text(bytes, '\0');
    if (bytes != 0 &&
        platform::WideCharToMultiByte(message.data(), message.size(), text.data(), bytes, &error) != bytes)
        return;
    if (m_Output.load() == nullptr) return;
    // As "%s" would take it: up to its first zero byte.
    emit(indentDelta, wordB, nullptr, nullptr, text.c_str(), std::strlen(text.c_str()));
}

// --- CFunctionTrace ----------------------------------------------------------------------

CFunctionTrace::CFunctionTrace(const char* name, u32 wordA, u32 wordB) : m_WordA(wordA), m_WordB(wordB) {
    if (name == nullptr) name = "";
    m_Length = std::strlen(name);
    if (m_Length < kInlineName) {
        std::memcpy(m_Inline, name, m_Length + 1);
        m_Name = m_Inline;
    } else {
        m_Long.assign(name, m_Length);
        m_Name = m_Long.c_str();
    }
    logScope('+', 1);
}

CFunctionTrace::~CFunctionTrace() { logScope('-', -1); }

void CFunctionTrace::logScope(char sign, i32 indentDelta) const {
    CLogger* logger = CLogger::instance();
    if (logger->m_Output.load() == nullptr || !logger->admits(m_WordA, m_WordB)) return;
    if (m_Length >= kInlineName) {
        logger->log(indentDelta, m_WordA, m_WordB, sign == '+' ? "+%s()\n" : "-%s()\n", m_Name);
        return;
    }
    char message[kInlineName + 4];
    message[0] = sign;
    std::memcpy(message + 1, m_Name, m_Length);
    std::memcpy(message + 1 + m_Length, "()\n", 3);
    logger->emit(indentDelta, m_WordB, nullptr, nullptr, message, m_Length + 4);
}

// --- CLogBatch ---------------------------------------------------------------------------

CLogBatch::CLogBatch() {
    if (tBatch == nullptr) tBatch.reset(new (std::nothrow) Batch);
    if (tBatch != nullptr) ++tBatch->depth;
}

CLogBatch::~CLogBatch() {
    Batch* batch = tBatch.get();
    if (batch == nullptr || batch->depth == 0) return;
    if (--batch->depth != 0 || batch->count == 0) return;
    CLogger* logger = CLogger::instance();
    std::lock_guard<std::recursive_mutex> hold(logger->m_Lock);
    logger->writeBatch();
}
