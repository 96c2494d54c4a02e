// The service's string manager: the string operations the engine's library shares with
// every host (the same unit sizes through getStringCharSize).
#include "mounter/tarn_classes/CTARNStringManager.h"

#include <mutex>
#include <new>

#include "tarn/stringops.h"

namespace {
// Null means no object exists yet, because it was never asked for, could not be made, or was
// released with null.
CTARNStringManager* g_StringManager = nullptr;
std::mutex g_StringLock;
}  // namespace

CTARNStringManager* CTARNStringManager::instance() {
    std::lock_guard<std::mutex> guard(g_StringLock);
    // The nothrow form turns a failed allocation into null. The pointer then stays null, so the
    // next call tries again.
    if (g_StringManager == nullptr) g_StringManager = new (std::nothrow) CTARNStringManager();
    return g_StringManager;
}

void CTARNStringManager::release(CTARNStringManager* object) {
    CTARNStringManager* previous;
    {
        // Only the swap needs the lock; the previous object is deleted after the lock is dropped.
        std::lock_guard<std::mutex> guard(g_StringLock);
        previous = g_StringManager;
        g_StringManager = object;
    }
    // Passing the current object back in keeps it. Passing null frees the current one, and the
    // next instance() makes a fresh one.
    if (previous != object) delete previous;
}

u32 CTARNStringManager::StrLen(u32 kind, const void* string) {
    return TARN::StringLength(kind, string);
}

u32 CTARNStringManager::ToUpper(u32 character) { return TARN::StringToUpper(character); }

i32 CTARNStringManager::StrICmp(u32 kind, const void* a, const void* b) {
    return TARN::StringCompareNoCase(kind, a, b);
}

const void* CTARNStringManager::StrChr(u32 kind, const void* string, u32 character) {
    // The last argument picks the direction: false here finds the first match, true in StrRChr the
    // last.
    return TARN::StringFind(kind, string, character, false);
}

const void* CTARNStringManager::StrRChr(u32 kind, const void* string, u32 character) {
    return TARN::StringFind(kind, string, character, true);
}

u32 CTARNStringManager::Convert(u32 sourceKind, const void* source, u32 sourceLength,
                                u32 destinationKind, void* destination, u32 capacity,
                                u32* length) {
    return TARN::StringConvert(sourceKind, source, sourceLength, destinationKind, destination,
                               capacity, length);
}
