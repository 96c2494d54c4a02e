// The volume's read-ahead: windows of the volume in page-aligned buffers, read on the
// read-ahead thread for sequential readers, or by a reader whose run no window holds (one
// device request for the whole run, whatever the reader's buffer); writes drop what they
// touch before they reach the device.
#include "mounter/tarn_classes/CReadAheadDevice.h"

#include <cstring>
#include <new>
#include <shared_mutex>
#include <system_error>

#include "platform/virtualmemory.h"

namespace {

// A window read ahead and not found within this many reads is taken to be left behind by
// its reader, and may make room for another reader's.
constexpr u64 kStaleAfter = 64;

u64 Min(u64 a, u64 b) { return a < b ? a : b; }

}  // namespace

api::IDeviceRWBlock* CReadAheadDevice::wrap(api::IDeviceRWBlock* inner) {
    if (inner == nullptr) return nullptr;
    auto* made = new (std::nothrow) CReadAheadDevice(inner);
    return made != nullptr ? static_cast<api::IDeviceRWBlock*>(made) : inner;
}

CReadAheadDevice::~CReadAheadDevice() {
    {
        std::lock_guard<std::mutex> state(m_State);
        m_Stop = true;
    }
    m_Changed.notify_all();
    for (std::thread& worker : m_Workers) {
        if (worker.joinable()) worker.join();
    }
    for (Slot& slot : m_Slots) platform::VirtualFree(slot.data);
    m_pInner->Release();
}

void CReadAheadDevice::Release() { delete this; }

u64 CReadAheadDevice::aheadHits() {
    std::lock_guard<std::mutex> state(m_State);
    return m_Hits;
}

CReadAheadDevice::Slot* CReadAheadDevice::covering(u64 at) {
    for (Slot& slot : m_Slots) {
        if (slot.state != Slot::Free && at >= slot.start && at - slot.start < slot.length) return &slot;
    }
    return nullptr;
}

CReadAheadDevice::Slot* CReadAheadDevice::takeSlot(bool forAhead) {
    Slot* best = nullptr;
    auto rank = [&](const Slot& slot) -> int {
        if (slot.state == Slot::Free) return 0;
        if (slot.state != Slot::Held) return -1;
        if (!slot.ahead) return 1;
        // Another reader's windows are its own until they are left behind; a reader's own
        // run may take the one found least lately.
        if (!forAhead || slot.lastUse + kStaleAfter < m_Clock || streamLeft(slot.stream)) return 2;
        return -1;
    };
    int bestRank = -1;
    for (Slot& slot : m_Slots) {
        int r = rank(slot);
        if (r < 0) continue;
        if (best == nullptr || r < bestRank || (r == bestRank && slot.lastUse < best->lastUse)) {
            best = &slot;
            bestRank = r;
        }
    }
    if (best == nullptr) return nullptr;
    if (best->data == nullptr) best->data = static_cast<u8*>(platform::VirtualAlloc(kWindowBytes));
    if (best->data == nullptr) return nullptr;
    best->state = Slot::Free;
    best->ahead = false;
    return best;
}

bool CReadAheadDevice::streamLeft(u64 serial) const {
    for (const Stream& stream : m_Streams) {
        if (stream.serial == serial) return stream.left;
    }
    return true;  // its stream made room for another
}

u64 CReadAheadDevice::followStream(u64 at, u64 end) {
    Stream* oldest = &m_Streams[0];
    Stream* latest = nullptr;
    for (Stream& stream : m_Streams) {
        // A read that takes up where one before it ended (or a little before, as a reader
        // whose windows overlap) and goes past it.
        if (stream.end != 0 && at <= stream.end && end > stream.end) {
            // The stream started last is followed before the one followed before it
            // started: that stream's reader went on here (a file's next extent), and what
            // was read ahead of it past its extent will not be wanted.
            if (stream.serial == m_NewStream && m_StreamBefore != 0) {
                for (Stream& before : m_Streams) {
                    if (before.serial == m_StreamBefore && before.lastUse < m_NewStreamAt) before.left = true;
                }
            }
            m_NewStream = 0;
            m_StreamBefore = 0;
            stream.end = end;
            stream.lastUse = m_Clock;
            stream.left = false;
            return stream.serial;
        }
        if (stream.lastUse < oldest->lastUse) oldest = &stream;
        if (stream.serial != 0 && (latest == nullptr || stream.lastUse > latest->lastUse)) latest = &stream;
    }
    m_StreamBefore = latest != nullptr && latest != oldest ? latest->serial : 0;
    oldest->end = end;
    oldest->lastUse = m_Clock;
    oldest->serial = ++m_Serials;
    oldest->left = false;
    m_NewStream = oldest->serial;
    m_NewStreamAt = m_Clock;
    return 0;
}

void CReadAheadDevice::queueAhead(u64 from, u64 size, u64 stream) {
    const u64 reach = static_cast<u64>(kAhead) * kWindowBytes;
    const u64 limit = from > ~0ull - reach ? ~0ull : from + reach;
    bool queued = false;
    for (u64 at = from; at < limit && at < size;) {
        if (Slot* there = covering(at)) {
            at = there->start + there->length;
            continue;
        }
        Slot* slot = takeSlot(true);
        if (slot == nullptr) break;
        slot->state = Slot::Queued;
        slot->ahead = true;
        slot->stream = stream;
        slot->start = at;
        // Windows end on multiples of their size: a request that crosses no such line is
        // served faster by disks whose own units are large (and by the host's file of a
        // virtual disk).
        slot->length = static_cast<u32>(Min(kWindowBytes - at % kWindowBytes, size - at));
        slot->ticket = ++m_Tickets;
        at += slot->length;
        queued = true;
    }
    if (!queued) return;
    if (!m_Workers[0].joinable()) {
        try {
            m_Workers[0] = std::thread([this] { workerLoop(); });
        } catch (const std::system_error&) {
            // Without the thread every read is the reader's own, as without read-ahead.
            m_NoWorker = true;
            for (Slot& slot : m_Slots) {
                if (slot.state == Slot::Queued) slot.state = Slot::Free;
            }
            return;
        }
        // The others only add reads in flight: without them the first reads alone.
        for (u32 i = 1; i < kReadsInFlight; ++i) {
            try {
                m_Workers[i] = std::thread([this] { workerLoop(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    m_Changed.notify_all();
}

void CReadAheadDevice::dropOverlapping(u64 at, u64 length) {
    const u64 end = at > ~0ull - length ? ~0ull : at + length;
    for (Slot& slot : m_Slots) {
        if (slot.state == Slot::Free) continue;
        if (slot.start < end && at < slot.start + slot.length) {
            slot.state = Slot::Free;
            slot.ahead = false;
        }
    }
}

void CReadAheadDevice::workerLoop() {
    auto next = [this]() -> Slot* {
        Slot* first = nullptr;
        for (Slot& slot : m_Slots) {
            if (slot.state == Slot::Queued && (first == nullptr || slot.ticket < first->ticket)) first = &slot;
        }
        return first;
    };
    for (;;) {
        {
            std::unique_lock<std::mutex> state(m_State);
            m_Changed.wait(state, [&] { return m_Stop || next() != nullptr; });
            if (m_Stop) return;
        }
        std::shared_lock<CTransferGate> device(m_Device);
        Slot* slot = nullptr;
        u64 start = 0;
        u32 length = 0;
        {
            std::lock_guard<std::mutex> state(m_State);
            if (m_Stop) return;
            // A write may have dropped the window meanwhile.
            slot = next();
            if (slot == nullptr) continue;
            slot->state = Slot::Reading;
            start = slot->start;
            length = slot->length;
        }
        u32 status = m_pInner->Read(&start, slot->data, length, 0);
        {
            // Published before the device is let go, so that no write comes between.
            std::lock_guard<std::mutex> state(m_State);
            if (status == TARN_OK) {
                slot->state = Slot::Held;
                slot->lastUse = m_Clock;
            } else {
                // The reader reads these bytes itself and meets the error there.
                slot->state = Slot::Free;
                slot->ahead = false;
            }
        }
        m_Changed.notify_all();
    }
}

u32 CReadAheadDevice::Read(const u64* offset, void* buffer, u32 length, u32 flags) {
    const u64 size = m_pInner->GetSize();
    // Tests of a range, verifies and what the device refuses go to it as they are.
    if (offset == nullptr || buffer == nullptr || flags != 0 || length == 0 || *offset > size ||
        length > size - *offset) {
        std::shared_lock<CTransferGate> device(m_Device);
        return m_pInner->Read(offset, buffer, length, flags);
    }
    const u64 at = *offset;
    u8* out = static_cast<u8*>(buffer);
    u32 done = 0;
    {
        std::unique_lock<std::mutex> state(m_State);
        ++m_Clock;
        // The bytes the windows hold, from the start of the read; a window on its way is
        // waited for.
        while (done < length) {
            Slot* slot = covering(at + done);
            if (slot == nullptr) break;
            if (slot->state != Slot::Held) {
                m_Changed.wait(state);
                continue;
            }
            const u64 from = at + done;
            const u32 n = static_cast<u32>(Min(slot->start + slot->length - from, length - done));
            std::memcpy(out + done, slot->data + (from - slot->start), n);
            if (slot->ahead) ++m_Hits;
            slot->ahead = false;
            // A window read to its end is the first to make room.
            slot->lastUse = from + n == slot->start + slot->length ? 0 : m_Clock;
            done += n;
        }
        // A reader that goes on where it stopped has the windows after this read queued
        // before it reads what no window holds, so that the device reads on beside it.
        if (length >= kStreamRead) {
            const u64 stream = followStream(at, at + length);
            if (stream != 0 && !m_NoWorker) queueAhead(at + length, size, stream);
        }
    }
    if (done < length) {
        u64 from = at + done;
        const u32 rest = length - done;
        std::shared_lock<CTransferGate> device(m_Device);
        Slot* slot = nullptr;
        if (rest >= kStreamRead && rest <= kWindowBytes) {
            std::lock_guard<std::mutex> state(m_State);
            slot = takeSlot(false);
            if (slot != nullptr) {
                slot->state = Slot::Reading;
                slot->start = from;
                slot->length = rest;
            }
        }
        if (slot == nullptr) {
            u32 status = m_pInner->Read(&from, out + done, rest, 0);
            if (status != TARN_OK) return status;
        } else {
            // One aligned request for the run, whatever the reader's buffer.
            u32 status = m_pInner->Read(&from, slot->data, rest, 0);
            {
                std::lock_guard<std::mutex> state(m_State);
                if (status == TARN_OK) {
                    std::memcpy(out + done, slot->data, rest);
                    slot->state = Slot::Held;
                    slot->lastUse = m_Clock;
                } else {
                    slot->state = Slot::Free;
                }
            }
            m_Changed.notify_all();
            if (status != TARN_OK) return status;
        }
    }
    return TARN_OK;
}

u32 CReadAheadDevice::Write(const u64* offset, const void* buffer, u32 length, u32 flags) {
    std::unique_lock<CTransferGate> device(m_Device);
    if (offset != nullptr) {
        std::lock_guard<std::mutex> state(m_State);
        dropOverlapping(*offset, length);
    }
    // A reader waiting for a dropped window reads the bytes itself.
    m_Changed.notify_all();
    return m_pInner->Write(offset, buffer, length, flags);
}

u32 CReadAheadDevice::IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                                u32* returned) {
    std::unique_lock<CTransferGate> device(m_Device);
    return m_pInner->IoControl(code, input, inputSize, output, outputSize, returned);
}
