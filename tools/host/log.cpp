// The image host's log: captures every line with its mask for tests, and echoes them to
// a stream when asked (ledra-img echoes errors to stderr).
#include <cstdarg>
#include <cstdio>

#include "host/host.h"
#include "tarn/status.h"

namespace host {

namespace {
// Formats log messages into strings and keeps them as LogLine records behind one lock. The tracing
// and error calls all end in Add, which echoes a line to the stream, if one is set, and then
// stores it. Only tracing is filtered by the mask; errors are recorded whatever it holds. The
// query methods take the same lock and return copies or plain values, so a caller can use the
// results while other threads go on logging.
std::string Format(const char* format, va_list args) {
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}
}  // namespace

bool CHostLog::IsEnabled(u32 mask) {
    // A mask of 0 is tested as 8, but only here: Trace still stores the 0 it was given.
    if (mask == 0) mask = 8;
    return (m_Mask & mask) != 0;
}

u32 CHostLog::Trace(u32 mask, u32, const char* format, ...) {
    if (!IsEnabled(mask)) return 0;
    va_list args;
    va_start(args, format);
    std::string text = Format(format, args);
    va_end(args);
    Add({mask, false, 0, text});
    return 0;
}

u32 CHostLog::ErrorMsg(u32 status, const char* source, u32 line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = Format(format, args);
    va_end(args);
    // The prefix has its own buffer, so a long source path is cut at 255 characters without
    // costing the message any room.
    char head[256];
    std::snprintf(head, sizeof head, "error 0x%08X (%s) at %s line %u: ", status,
                  TARN::StatusName(status) ? TARN::StatusName(status) : "?", source, line);
    Add({TARN_LOG_ERROR, true, status, head + message});
    return 0;
}

u32 CHostLog::Error(u32 status, const char* source, u32 line) {
    char text[256];
    std::snprintf(text, sizeof text, "error 0x%08X (%s) at %s line %u", status,
                  TARN::StatusName(status) ? TARN::StatusName(status) : "?", source, line);
    Add({TARN_LOG_ERROR, true, status, text});
    return 0;
}

void CHostLog::Add(LogLine line) {
    std::lock_guard<std::mutex> guard(m_Lock);
    if (m_Echo != nullptr) {
        std::fputs(line.text.c_str(), m_Echo);
        // The newline goes to the stream only; the stored text stays as it was given.
        if (line.text.empty() || line.text.back() != '\n') std::fputc('\n', m_Echo);
    }
    // The move comes last because the echo above still reads the text.
    m_Lines.push_back(std::move(line));
}

std::vector<LogLine> CHostLog::Lines() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Lines;
}

void CHostLog::Clear() {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Lines.clear();
}

bool CHostLog::Contains(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_Lock);
    for (const auto& line : m_Lines)
        if (line.text.find(text) != std::string::npos) return true;
    return false;
}

std::vector<u32> CHostLog::ErrorStatuses() {
    std::lock_guard<std::mutex> guard(m_Lock);
    std::vector<u32> statuses;
    for (const auto& line : m_Lines)
        if (line.error) statuses.push_back(line.status);
    return statuses;
}

}  // namespace host
