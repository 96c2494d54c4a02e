// The service's log for the engine: traces under the engine category, error reports as
// error lines, both through the service logger (which serialises the lines).
#include "mounter/tarn_classes/CTARNLogManager.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>

#include "CLogger.h"

namespace {
// The one log manager of the process, made on first use by instance() and swapped by release();
// both touch the pointer only under g_LogLock.
CTARNLogManager* g_LogManager = nullptr;
std::mutex g_LogLock;

// The message of a report, cut to the buffer (vsnprintf always terminates it).
void Format(char (&message)[CTARNLogManager::kMessageSize], const char* format, va_list arguments) {
    // Taking the array by reference keeps sizeof equal to kMessageSize, so a longer text is cut to
    // kMessageSize - 1 characters.
    if (format == nullptr) {
        message[0] = 0;
        return;
    }
    std::vsnprintf(message, sizeof message, format, arguments);
}

// Passing null for %s is undefined, so a missing source prints as nothing.
const char* Text(const char* text) { return text != nullptr ? text : ""; }
}  // namespace

CTARNLogManager* CTARNLogManager::instance() {
    std::lock_guard<std::mutex> guard(g_LogLock);
    // A failed allocation leaves the pointer null: the caller gets null and the next call tries
    // again.
    if (g_LogManager == nullptr) g_LogManager = new (std::nothrow) CTARNLogManager();
    return g_LogManager;
}

// Puts object in place of the current manager and deletes the old one; after a null object, the
// next instance() makes a new manager.
void CTARNLogManager::release(CTARNLogManager* object) {
    CTARNLogManager* previous;
    {
        std::lock_guard<std::mutex> guard(g_LogLock);
        previous = g_LogManager;
        g_LogManager = object;
    }
    // Deleted outside the lock; passing the current manager again must not destroy it.
    if (previous != object) delete previous;
}

bool CTARNLogManager::IsEnabled(u32 mask) {
    // The engine's messages without a kind count as dumps.
    return (m_Mask & (mask != 0 ? mask : TARN_LOG_DUMP)) != 0;
}

u32 CTARNLogManager::Trace(u32 mask, u32, const char* format, ...) {
    // Tested first, so a masked-out trace costs no formatting.
    if (!IsEnabled(mask)) return 0;
    char message[kMessageSize];
    va_list arguments;
    va_start(arguments, format);
    Format(message, format, arguments);
    va_end(arguments);
    // The finished text goes in as an argument, so percent signs in it are not read as conversions
    // again.
    CLogger::instance()->log(0, 0, LOG_B_TARN, "TARN_SDK: %s\n", message);
    return 0;
}

// Errors skip the mask, and the result is 0 whatever the status.
u32 CTARNLogManager::ErrorMsg(u32 status, const char* source, u32 line, const char* format, ...) {
    char message[kMessageSize];
    va_list arguments;
    va_start(arguments, format);
    Format(message, format, arguments);
    va_end(arguments);
    CLogger::instance()->log(0, 0, LOG_B_ERROR,
                             "#####ERROR( src\\mounter\\tarn_classes\\CTARNLogManager line 119 ): "
                             "TARN_SDK: 0x%x %s %d: %s\n",
                             status, Text(source), static_cast<int>(line), message);
    return 0;
}

u32 CTARNLogManager::Error(u32 status, const char* source, u32 line) {
    CLogger::instance()->log(0, 0, LOG_B_ERROR,
                             "#####ERROR( src\\mounter\\tarn_classes\\CTARNLogManager line 101 ): "
                             "TARN_SDK: 0x%x %s %d\n",
                             status, Text(source), static_cast<int>(line));
    return 0;
}

u32 CTARNLogManager::CreateLog(const char*, api::ILog**) { return TARN_ERR_NOT_IMPLEMENTED; }
