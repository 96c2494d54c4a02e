// A bitmap far larger than memory should hold at once (the block bitmap of a large
// volume), kept as fixed-size windows with a free counter each and exactly one window's
// bits in memory. A window whose counter says all used or all free is produced in memory
// without I/O; any other is read and written through the owner's callbacks, at byte
// offset window x bytes per window. Bit order: least significant bit first.
//
// Invariant: a window's counter is the number of clear bits among its valid bits, and
// the free total is the sum of the counters. The mark operations count only the bits
// they actually change, and a window read from the owner resets its counter to what the
// bits say, so a wrong count can never make a used window look empty.
#pragma once

#include "ledra2/bitops.h"
#include "tarn/api.h"
#include "tarn/umembased.h"

namespace TARN {

struct WndBitmapIo {
    u32 (*Read)(void* context, const u64* byteOffset, u32 byteCount, void* buffer);
    u32 (*Write)(void* context, const u64* byteOffset, u32 byteCount, const void* buffer);
    // Optional: told when a window's counter disagreed with its bits and was set to them.
    void (*Corrected)(void* context, u32 window, u32 before, u32 after) = nullptr;
};

class CWndBitmap : public UMemBased<CWndBitmap> {
public:
    static constexpr u32 kNoWindow = 0xFFFFFFFF;
    // FindFree flag: do not wrap around to bit 0.
    static constexpr u32 kNoWrap = 4;

    CWndBitmap(api::IMemoryManager* memory, api::ILog* log);
    ~CWndBitmap();
    CWndBitmap(const CWndBitmap&) = delete;
    CWndBitmap& operator=(const CWndBitmap&) = delete;

    // Windows of bytesPerWindow x 8 bits over totalBits, read and written through io (which
    // must be given); every counter and the free total start at 0 for the owner to seed.
    [[nodiscard]] u32 Init(u32 totalBits, u32 bytesPerWindow, const WndBitmapIo* io,
                           void* context);
    [[nodiscard]] u32 LoadWindow(u32 window);
    [[nodiscard]] u32 FlushWindow();
    // Set (clear) a run across windows; *changed (may be null) receives the number of
    // bits that were clear (set) before.
    [[nodiscard]] u32 MarkUsed(u32 first, u32 count, u32* changed);
    [[nodiscard]] u32 MarkFree(u32 first, u32 count, u32* changed);
    // Set bits in a run, without changing anything.
    [[nodiscard]] u32 CountUsed(u32 first, u32 count, u32* used);
    // The highest set bit of a window (its offset in the window), kNoWindow when none.
    [[nodiscard]] u32 FindLastUsed(u32 window, u32* bit);
    // A bit beyond the end answers true; a window that cannot be loaded answers false.
    bool IsFree(u32 bit);
    bool IsUsed(u32 bit);
    // Raw bitmap bytes, with the unflushed changes of the cached window.
    [[nodiscard]] u32 ReadBits(void* buffer, u32 byteOffset, u32 byteCount);
    // count when a run of count free bits was found (*first is its first bit), else the
    // longest free run seen (0 when none). end: the bit the search stops at, or null for
    // the end of the bitmap.
    u32 FindFree(u32 count, u32 hint, const u32* end, u32 flags, u32* first);

    bool IsInitialised() const { return m_Initialised != 0; }
    u32 GetTotalBits() const { return m_TotalBits; }
    u32 GetBitsPerWindow() const { return m_BitsPerWindow; }
    u32 GetWindowCount() const { return m_WindowCount; }
    u32 GetWindowBits(u32 window) const;
    u32 GetFreeCount(u32 window) const;
    // The owner seeds the counters from its on-disk counts; a count above the window's
    // bits is refused. A seeded counter is checked against the bits the first time its
    // window is needed.
    [[nodiscard]] u32 SetFreeCount(u32 window, u32 count);
    u32 GetFreeTotal() const { return m_FreeTotal; }
    void SetFreeTotal(u32 total) { m_FreeTotal = total; }
    u32 GetCachedWindow() const { return m_CachedWindow; }
    // The bits of the window when it is the one in memory (padded after its last valid
    // bit), else null.
    const u8* GetCachedBits(u32 window) const { return window == m_CachedWindow ? m_pWindow : nullptr; }
    bool IsWindowDirty() const { return m_WindowDirty != 0; }
    void SetPadWithOnes(bool pad) { m_PadWithOnes = pad ? 1 : 0; }
    const CBitOps& Ops() const { return m_Ops; }

private:
    struct LongestRun {
        u32 length;
        u32 first;
    };

    u64 WindowOffset(u32 window) const { return static_cast<u64>(window) * (m_BitsPerWindow / 8); }
    // Bits from the last window's bit count to its byte boundary follow the pad flag.
    void Pad(u32 window);
    // Makes the window the cached one with all bits clear (or set), no I/O.
    [[nodiscard]] u32 ProduceWindow(u32 window, bool set);
    // Whether the window's counter says all used (all free) and may be taken at its word:
    // only once it was counted from the window's bits, never as the disk's descriptors
    // gave it (a count that ran ahead of its bitmap would let used bits be taken as free).
    bool AllUsed(u32 window) const { return m_pFree[window] == 0 && m_pChecked[window] != 0; }
    bool AllFree(u32 window) const { return m_pFree[window] == GetWindowBits(window) && m_pChecked[window] != 0; }
    [[nodiscard]] u32 Mark(u32 first, u32 count, bool used, u32* changed);
    // One pass over [start, stop); true when a run of count was found.
    bool FindPass(u32 count, u32 start, u32 stop, LongestRun* longest, u32* found);
    static void Candidate(LongestRun* longest, u32 length, u32 first);

    CBitOps m_Ops{};
    u32 m_BitsPerWindow = 0;
    u8* m_pWindow = nullptr;
    u32 m_WindowBytes = 0;  // size of m_pWindow
    const WndBitmapIo* m_pIo = nullptr;
    void* m_pContext = nullptr;
    u32 m_FreeTotal = 0;
    // One per window. 32-bit, so a window may hold any group size a volume can describe.
    u32* m_pFree = nullptr;
    // One per window: 1 once its counter was counted from its bits.
    u8* m_pChecked = nullptr;
    u32 m_WindowCount = 0;
    u32 m_LastWindowBits = 0;
    u32 m_CachedWindow = kNoWindow;
    u8 m_WindowDirty = 0;
    u8 m_PadWithOnes = 0;
    u8 m_Initialised = 0;
    api::ILog* m_pLog;
    u32 m_TotalBits = 0;
};

}  // namespace TARN
