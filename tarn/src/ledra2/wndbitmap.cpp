// The windowed bitmap: per-window free counters, one window in memory, windows produced
// without I/O when their counter says all used or all free (once the counter has been
// counted from the window's bits), marking across windows, and the two-pass free-run
// search.
#include "ledra2/wndbitmap.h"

#include "tarn/report.h"

namespace TARN {

// Gives access to a large on-disk bitmap, where a set bit means used, through a single window
// buffer and a free counter per window. Queries, marking and searches split their bit range at
// window borders and bring windows in through LoadWindow, which first writes back the dirty one.
// Where a counter taken from the bits says that a window is uniform, its contents are filled in or
// its bits are not looked at. Marking changes the buffer and the counters together, and the last
// window marked stays in memory until FlushWindow runs. Init must succeed before any of this.
static constexpr const char kSourceTag[] = "ledra2\\wndbitmap";

CWndBitmap::CWndBitmap(api::IMemoryManager* memory, api::ILog* log)
    : UMemBased(memory), m_pLog(log) {}

CWndBitmap::~CWndBitmap() {
    m_pMemoryManager->Free(m_pWindow);
    m_pMemoryManager->Free(m_pFree);
    m_pMemoryManager->Free(m_pChecked);
}

// May be called again: buffers of the right size are kept, and the counters start at 0 and
// unconfirmed. A dirty window from an earlier use is dropped without being written, so it has to
// be flushed first. m_Initialised is cleared at the start, so after a failed call the other
// operations refuse to work.
u32 CWndBitmap::Init(u32 totalBits, u32 bytesPerWindow, const WndBitmapIo* io, void* context) {
    m_Initialised = 0;
    CBitOps::Init(&m_Ops, false);
    if (io == nullptr || io->Read == nullptr || io->Write == nullptr || bytesPerWindow == 0 ||
        bytesPerWindow > 0xFFFFFFFFu / 8)
        return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u32 bitsPerWindow = bytesPerWindow * 8;
    // 100 bits with 4-byte windows give 3 full windows of 32 bits and a fourth with lastBits 4.
    u32 windows = totalBits / bitsPerWindow;
    u32 lastBits = bitsPerWindow;
    if (totalBits % bitsPerWindow != 0) {
        lastBits = totalBits % bitsPerWindow;
        ++windows;
    }
    if (static_cast<u64>(windows) * sizeof(u32) > 0xFFFFFFFFull)
        return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);

    if (m_pWindow == nullptr || m_WindowBytes != bytesPerWindow) {
        m_pMemoryManager->Free(m_pWindow);
        m_WindowBytes = 0;
        m_pWindow = static_cast<u8*>(m_pMemoryManager->Alloc(bytesPerWindow, 0));
        if (m_pWindow == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
        m_WindowBytes = bytesPerWindow;
    }
    u32 counterBytes = windows * static_cast<u32>(sizeof(u32));
    if (m_pFree == nullptr || m_WindowCount != windows) {
        m_pMemoryManager->Free(m_pFree);
        // This also makes the size test for m_pChecked below fail for any nonzero window count, so
        // both arrays are replaced together.
        m_WindowCount = 0;
        m_pFree = static_cast<u32*>(m_pMemoryManager->Alloc(counterBytes, TARN_ALLOC_ZERO));
        if (m_pFree == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    } else {
        m_pMemoryManager->Memset(m_pFree, 0, counterBytes);
    }
    if (m_pChecked == nullptr || m_WindowCount != windows) {
        m_pMemoryManager->Free(m_pChecked);
        m_pChecked = static_cast<u8*>(m_pMemoryManager->Alloc(windows != 0 ? windows : 1, TARN_ALLOC_ZERO));
        if (m_pChecked == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    } else {
        m_pMemoryManager->Memset(m_pChecked, 0, windows);
    }
    m_BitsPerWindow = bitsPerWindow;
    m_WindowCount = windows;
    m_LastWindowBits = windows != 0 ? lastBits : 0;
    m_TotalBits = totalBits;
    m_CachedWindow = kNoWindow;
    m_WindowDirty = 0;
    m_pIo = io;
    m_pContext = context;
    m_FreeTotal = 0;
    m_Initialised = 1;
    return TARN_OK;
}

u32 CWndBitmap::GetWindowBits(u32 window) const {
    if (window >= m_WindowCount) return 0;
    return window + 1 == m_WindowCount ? m_LastWindowBits : m_BitsPerWindow;
}

u32 CWndBitmap::GetFreeCount(u32 window) const {
    return window < m_WindowCount ? m_pFree[window] : 0;
}

u32 CWndBitmap::SetFreeCount(u32 window, u32 count) {
    if (window >= m_WindowCount || count > GetWindowBits(window))
        return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    // A changed counter no longer comes from the window's bits, so its confirmation is withdrawn
    // and the next load has to count them.
    if (count != m_pFree[window]) m_pChecked[window] = 0;
    m_pFree[window] = count;
    return TARN_OK;
}

// Sets the unused bits of the last byte to the chosen filler before a write and after a fill or
// read. With 4 valid bits it fills bits 4 to 7; with 32 there is nothing to fill.
void CWndBitmap::Pad(u32 window) {
    u32 bits = GetWindowBits(window);
    u32 end = (bits + 7) & ~7u;
    if (end == bits) return;
    if (m_PadWithOnes != 0) m_Ops.SetBits(m_pWindow, bits, end - bits);
    else m_Ops.ClearBits(m_pWindow, bits, end - bits);
}

u32 CWndBitmap::FlushWindow() {
    if (m_CachedWindow == kNoWindow || m_WindowDirty == 0) return TARN_OK;
    if (m_CachedWindow >= m_WindowCount) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    Pad(m_CachedWindow);
    u32 bytes = (GetWindowBits(m_CachedWindow) + 7) / 8;
    u64 offset = WindowOffset(m_CachedWindow);
    // On failure the dirty flag stays set, so the changes remain in the buffer and a later flush
    // tries again.
    u32 status = m_pIo->Write(m_pContext, &offset, bytes, m_pWindow);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    m_WindowDirty = 0;
    return TARN_OK;
}

// Fills the buffer from what the counter says instead of reading it. The flush comes first because
// the fill destroys the window held before. The result is left clean, so a caller that changes it
// must set m_WindowDirty.
u32 CWndBitmap::ProduceWindow(u32 window, bool set) {
    u32 status = FlushWindow();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    u32 bytes = (GetWindowBits(window) + 7) / 8;
    FillBytes(m_pWindow, set ? 0xFF : 0x00, bytes);
    Pad(window);
    m_CachedWindow = window;
    return TARN_OK;
}

u32 CWndBitmap::LoadWindow(u32 window) {
    if (m_Initialised == 0 || window >= m_WindowCount) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    if (window == m_CachedWindow) return TARN_OK;
    u32 bits = GetWindowBits(window);
    u32 counter = m_pFree[window];
    if (AllUsed(window) || AllFree(window)) {
        // A counter of 0 means no free bits, so the window is filled with ones; the other case is
        // a wholly free window of zeros.
        u32 status = ProduceWindow(window, counter == 0);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        return TARN_OK;
    }
    u32 status = FlushWindow();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    // The buffer is about to be overwritten: whatever the read does, it no longer holds
    // the window cached before (which the flush above wrote back).
    m_CachedWindow = kNoWindow;
    u64 offset = WindowOffset(window);
    status = m_pIo->Read(m_pContext, &offset, (bits + 7) / 8, m_pWindow);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    Pad(window);
    m_CachedWindow = window;
    // The bits are the truth: a counter that disagrees with them is corrected, so that it
    // can never make this window look all free.
    u32 clear = bits - m_Ops.CountSetBits(m_pWindow, 0, bits);
    if (clear != counter) {
        // The total moves by the same difference: with 32 bits, 20 of them set and a counter of
        // 10, clear is 12 and the total rises by 2.
        m_FreeTotal = m_FreeTotal - counter + clear;
        m_pFree[window] = clear;
        if (m_pIo->Corrected != nullptr) m_pIo->Corrected(m_pContext, window, counter, clear);
    }
    // From here on the counter is known to match the bits, which is what lets later calls skip
    // reading this window.
    m_pChecked[window] = 1;
    return TARN_OK;
}

// Sets or clears a range window by window. If a window fails, the earlier ones stay changed and
// *changed holds the number of bits flipped in them, so the caller can tell that work was done.
u32 CWndBitmap::Mark(u32 first, u32 count, bool used, u32* changed) {
    if (changed != nullptr) *changed = 0;
    if (m_Initialised == 0 || static_cast<u64>(first) + count > m_TotalBits)
        return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u32 total = 0;
    u32 bit = first;
    u32 left = count;
    while (left != 0) {
        u32 window = bit / m_BitsPerWindow;
        u32 offset = bit % m_BitsPerWindow;
        u32 bits = GetWindowBits(window);
        // The part of the range inside this window: with 32-bit windows, first 30 and count 10,
        // the first round takes 2 bits at offset 30 and the second 8 bits at offset 0.
        u32 n = bits - offset < left ? bits - offset : left;
        u32 flipped;
        // A window that holds none of the bits to flip is produced, not read.
        if (used ? AllFree(window) : AllUsed(window)) {
            u32 status = ProduceWindow(window, !used);
            if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
            flipped = n;
        } else {
            u32 status = LoadWindow(window);
            if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
            // Counted before the bits change, so that bits already in the wanted state do not move
            // the counters. Marking 8 bits used when 3 are set flips 5.
            u32 set = m_Ops.CountSetBits(m_pWindow, offset, n);
            flipped = used ? n - set : set;
        }
        if (used) {
            m_Ops.SetBits(m_pWindow, offset, n);
            m_pFree[window] -= flipped;
            m_FreeTotal -= flipped;
        } else {
            m_Ops.ClearBits(m_pWindow, offset, n);
            m_pFree[window] += flipped;
            m_FreeTotal += flipped;
        }
        m_WindowDirty = 1;
        total += flipped;
        if (changed != nullptr) *changed = total;
        bit += n;
        left -= n;
    }
    return TARN_OK;
}

u32 CWndBitmap::MarkUsed(u32 first, u32 count, u32* changed) {
    u32 status = Mark(first, count, true, changed);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CWndBitmap::MarkFree(u32 first, u32 count, u32* changed) {
    u32 status = Mark(first, count, false, changed);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

// Uniform windows are answered from their counters; only mixed or unconfirmed ones are loaded.
// After a failure *used holds just the sum of the windows before it.
u32 CWndBitmap::CountUsed(u32 first, u32 count, u32* used) {
    *used = 0;
    if (m_Initialised == 0 || static_cast<u64>(first) + count > m_TotalBits)
        return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u32 bit = first;
    u32 left = count;
    while (left != 0) {
        u32 window = bit / m_BitsPerWindow;
        u32 offset = bit % m_BitsPerWindow;
        u32 bits = GetWindowBits(window);
        u32 n = bits - offset < left ? bits - offset : left;
        if (AllUsed(window)) {
            *used += n;
        } else if (!AllFree(window)) {
            u32 status = LoadWindow(window);
            if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
            *used += m_Ops.CountSetBits(m_pWindow, offset, n);
        }
        bit += n;
        left -= n;
    }
    return TARN_OK;
}

// kNoWindow in *bit means that the window has no set bit. The bit number is relative to the
// window, not to the whole bitmap.
u32 CWndBitmap::FindLastUsed(u32 window, u32* bit) {
    *bit = kNoWindow;
    if (m_Initialised == 0 || window >= m_WindowCount) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u32 bits = GetWindowBits(window);
    if (AllFree(window)) return TARN_OK;
    if (AllUsed(window)) {
        *bit = bits - 1;
        return TARN_OK;
    }
    u32 status = LoadWindow(window);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    // n is one above the bit tested, so the unsigned loop can reach bit 0 and still end.
    for (u32 n = bits; n > 0; --n) {
        if (m_Ops.TestBit(m_pWindow, n - 1)) {
            *bit = n - 1;
            break;
        }
    }
    return TARN_OK;
}

// Not the exact opposite of IsUsed: both return true past the end and false when the window cannot
// be loaded, so a false from one does not prove the other.
bool CWndBitmap::IsFree(u32 bit) {
    if (bit >= m_TotalBits) return true;
    u32 window = bit / m_BitsPerWindow;
    if (AllFree(window)) return true;
    if (AllUsed(window)) return false;
    if (LoadWindow(window) != TARN_OK) return false;
    return !m_Ops.TestBit(m_pWindow, bit % m_BitsPerWindow);
}

bool CWndBitmap::IsUsed(u32 bit) {
    if (bit >= m_TotalBits) return true;
    u32 window = bit / m_BitsPerWindow;
    if (AllUsed(window)) return true;
    if (AllFree(window)) return false;
    if (LoadWindow(window) != TARN_OK) return false;
    return m_Ops.TestBit(m_pWindow, bit % m_BitsPerWindow);
}

// Copies raw bitmap bytes straight through the Read callback, without moving the cached window.
// Only changes still waiting in a dirty window are laid over the result.
u32 CWndBitmap::ReadBits(void* buffer, u32 byteOffset, u32 byteCount) {
    if (m_Initialised == 0 || buffer == nullptr ||
        static_cast<u64>(byteOffset) + byteCount > static_cast<u64>(m_WindowCount) * (m_BitsPerWindow / 8))
        return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    if (byteCount == 0) return TARN_OK;
    u64 offset = byteOffset;
    u32 status = m_pIo->Read(m_pContext, &offset, byteCount, buffer);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (m_CachedWindow != kNoWindow && m_WindowDirty != 0) {
        // Only the window's valid bytes: the rest of the buffer belongs to no window.
        u64 windowStart = WindowOffset(m_CachedWindow);
        u64 windowEnd = windowStart + (GetWindowBits(m_CachedWindow) + 7) / 8;
        // The overlap of the request with the dirty window. With 4-byte windows and window 1 dirty
        // (bytes 4 to 7), a request for 4 bytes from 2 gets bytes 4 and 5 from the buffer, placed
        // at index 2.
        u64 from = windowStart > byteOffset ? windowStart : byteOffset;
        u64 to = windowEnd < offset + byteCount ? windowEnd : offset + byteCount;
        if (from < to)
            m_pMemoryManager->Memcpy(static_cast<u8*>(buffer) + (from - byteOffset),
                                     m_pWindow + (from - windowStart), static_cast<u32>(to - from));
    }
    return TARN_OK;
}

void CWndBitmap::Candidate(LongestRun* longest, u32 length, u32 first) {
    // Only a longer run replaces the record, so of equal runs the one found first stays.
    if (length > longest->length) {
        longest->length = length;
        longest->first = first;
    }
}

// Looks for count clear bits in a row within [start, stop). carried is the length of the run that
// reaches the current position from earlier windows and carriedFirst its first bit; carried stays
// below count, because reaching count returns at once. Each run that ends too short goes to
// Candidate.
bool CWndBitmap::FindPass(u32 count, u32 start, u32 stop, LongestRun* longest, u32* found) {
    u32 carried = 0;
    u32 carriedFirst = 0;
    if (start >= stop) return false;
    // stop - 1 names the last window with bits to search; a stop on a border, such as 64 with
    // 32-bit windows, must not bring in window 2.
    for (u32 window = start / m_BitsPerWindow; window <= (stop - 1) / m_BitsPerWindow; ++window) {
        u32 windowFirst = window * m_BitsPerWindow;
        u32 bits = GetWindowBits(window);
        u32 from = start > windowFirst ? start - windowFirst : 0;
        u32 to = stop - windowFirst < bits ? stop - windowFirst : bits;
        if (AllUsed(window)) {
            if (carried != 0) Candidate(longest, carried, carriedFirst);
            carried = 0;
            continue;
        }
        // Only a window searched in full may be added whole. A free window cut by start or stop
        // goes on to LoadWindow and is scanned within from and to.
        if (from == 0 && to == bits && AllFree(window)) {
            // A wholly free window extends the run without being read.
            if (carried == 0) carriedFirst = windowFirst;
            carried += bits;
            if (carried >= count) {
                *found = carriedFirst;
                return true;
            }
            continue;
        }
        // A window that cannot be read counts as used: it ends the run, and the search goes on
        // behind it.
        if (LoadWindow(window) != TARN_OK) {
            if (carried != 0) Candidate(longest, carried, carriedFirst);
            carried = 0;
            continue;
        }
        u32 position = from;
        while (position < to) {
            u32 set = m_Ops.CountSetRun(m_pWindow, position, to - position);
            if (set != 0) {
                if (carried != 0) Candidate(longest, carried, carriedFirst);
                carried = 0;
                position += set;
                if (position >= to) break;
            }
            // Only the missing bits are asked for. With count 6 and 8-bit windows, 4 clear bits at
            // the end of window 0 leave 2 to find at the start of window 1, and the run begins at
            // bit 4.
            u32 want = count - carried;
            u32 ask = want < to - position ? want : to - position;
            u32 clear = m_Ops.CountClearRun(m_pWindow, position, ask);
            if (carried == 0) carriedFirst = windowFirst + position;
            if (carried + clear >= count) {
                *found = carriedFirst;
                return true;
            }
            if (position + clear >= to) {
                carried += clear;  // carried into the next window
                break;
            }
            // The run ended at a set bit.
            Candidate(longest, carried + clear, carriedFirst);
            carried = 0;
            // The extra 1 steps over the set bit that ended the run.
            position += clear + 1;
        }
    }
    if (carried != 0) Candidate(longest, carried, carriedFirst);
    return false;
}

// Returns count when a full run exists. Otherwise it returns the length of the longest shorter run
// seen, with its start in *first, or 0 when there is none, so the caller must compare the result
// with count. Nothing is marked used here.
u32 CWndBitmap::FindFree(u32 count, u32 hint, const u32* end, u32 flags, u32* first) {
    if (first != nullptr) *first = 0;
    if (m_Initialised == 0 || count == 0 || m_WindowCount == 0) return 0;
    // *end is exclusive and can only narrow the search, never extend it past the bitmap.
    u32 stop = end != nullptr && *end < m_TotalBits ? *end : m_TotalBits;
    // A hint at or beyond the limit restarts at 0, unless kNoWrap forbids looking below the hint.
    if (hint >= stop) {
        if ((flags & kNoWrap) != 0) return 0;
        hint = 0;
    }
    LongestRun longest = {0, 0};
    u32 found = 0;
    if (FindPass(count, hint, stop, &longest, &found)) {
        if (first != nullptr) *first = found;
        return count;
    }
    if (hint != 0 && (flags & kNoWrap) == 0) {
        // From the start up to the hint and a run's length past it, so that runs crossing
        // the hint are found too.
        u64 wrapStop = static_cast<u64>(hint) + count;
        // With hint 100 and count 8 the second pass stops at 108. A run from 97 to 104 looked only
        // 5 long from the hint and is now found whole. The sum is formed in 64 bits so that a
        // large count cannot wrap.
        if (wrapStop > stop) wrapStop = stop;
        if (FindPass(count, 0, static_cast<u32>(wrapStop), &longest, &found)) {
            if (first != nullptr) *first = found;
            return count;
        }
    }
    if (first != nullptr) *first = longest.first;
    return longest.length;
}

}  // namespace TARN
