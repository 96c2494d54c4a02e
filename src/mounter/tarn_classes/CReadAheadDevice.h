// The read-ahead of one mounted volume: a block device over the volume's own, which reads
// the next windows of a sequential reader on threads of its own while the reader is still
// busy with the bytes it has. A raw disk has no cache and no read-ahead of the system's
// (Windows caches nothing of \\.\PhysicalDriveN, and the stand-in's drives are opened the
// same way): without this, each window of a file would be read only when the reader
// reaches it, and the disk would stand idle while the bytes before it travel to the
// program.
//
// What it holds is always what the volume holds: a window is kept only as the device
// gave it, every write through this device first drops the windows it touches, and no
// write runs beside a read (reads, the read-ahead's and the readers' own, run beside each
// other; a write waits for those running, then runs alone, before any read that comes
// after it). The volume's only writer is its mount, which holds the partition's lock.
// Windows lie inside the volume (never past its size); a window whose read fails is
// forgotten, so the reader's own read meets the error as it would have.
//
// A file whose extents lie apart is read as a run of streams: windows read ahead past
// the end of an extent the reader left are given up as soon as the reader is seen going
// on from where it went, so they do not hold slots the new stream needs.
//
// Memory: kSlots windows of kWindowBytes each, taken at the first read that uses them and
// given back with the device.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "mounter/tarn_classes/CTransferGate.h"
#include "tarn/api.h"

class CReadAheadDevice final : public api::IDeviceRWBlock {
public:
    // The unit of read-ahead: each device read it makes is one window.
    static constexpr u32 kWindowBytes = 1u << 20;
    // Windows in all, and how many a sequential reader gets read ahead of it.
    static constexpr u32 kSlots = 6;
    static constexpr u32 kAhead = 3;
    // The least read that starts or continues a sequential stream (file data comes in
    // runs this long or longer; single metadata blocks never start read-ahead).
    static constexpr u32 kStreamRead = 64u << 10;
    // Sequential readers followed at once.
    static constexpr u32 kStreams = 4;
    // Windows read at once, each by a thread of its own (a disk serves two requests in
    // flight faster than one after the other, and the reader's own read of a window no one
    // read ahead runs beside them).
    static constexpr u32 kReadsInFlight = 2;

    // The read-ahead over inner, which it takes over (one reference, given back at the
    // last Release). Without memory for the object, inner itself.
    static api::IDeviceRWBlock* wrap(api::IDeviceRWBlock* inner);

    CReadAheadDevice(const CReadAheadDevice&) = delete;
    CReadAheadDevice& operator=(const CReadAheadDevice&) = delete;

    bool IsReadOnly() override { return m_pInner->IsReadOnly(); }
    u32 GetSectorSize() override { return m_pInner->GetSectorSize(); }
    u64 GetSize() override { return m_pInner->GetSize(); }
    [[nodiscard]] u32 Read(const u64* offset, void* buffer, u32 length, u32 flags) override;
    [[nodiscard]] u32 Write(const u64* offset, const void* buffer, u32 length, u32 flags) override;
    [[nodiscard]] u32 Flush(u32 unused) override { return m_pInner->Flush(unused); }
    [[nodiscard]] u32 IoControl(u32 code, const void* input, u32 inputSize, void* output,
                                u32 outputSize, u32* returned) override;
    u32 Sync() override { return m_pInner->Sync(); }
    // Stops the read-ahead (a window being read is finished first), frees the windows and
    // gives the inner device back.
    void Release() override;

    // Windows read ahead and found by a reader, for tests and benchmarks.
    u64 aheadHits();

private:
    explicit CReadAheadDevice(api::IDeviceRWBlock* inner) : m_pInner(inner) {}
    ~CReadAheadDevice();

    struct Slot {
        enum State : u8 { Free, Queued, Reading, Held };
        State state = Free;
        bool ahead = false;  // read ahead, not yet found by a reader
        u64 start = 0;
        u32 length = 0;
        u64 ticket = 0;   // order of the queue
        u64 lastUse = 0;  // 0: read to its end, the first to go
        u64 stream = 0;   // the serial of the stream it was read ahead for
        u8* data = nullptr;
    };
    struct Stream {
        u64 end = 0;
        u64 lastUse = 0;
        u64 serial = 0;     // 0: none yet
        bool left = false;  // its reader went on elsewhere: its windows ahead may go
    };

    // All under m_State.
    Slot* covering(u64 at);
    // A slot for a new window (its buffer allocated): a free one, else the held one used
    // least lately; windows read ahead and not yet found only for a reader's own run, or
    // once they are left behind. Null when none.
    Slot* takeSlot(bool forAhead);
    // The serial of the stream a read at at continues (the stream then ends at end), or 0:
    // the read starts a stream in place of the one used least lately.
    u64 followStream(u64 at, u64 end);
    // Whether the ahead windows of the stream with this serial were left behind.
    bool streamLeft(u64 serial) const;
    void queueAhead(u64 from, u64 size, u64 stream);
    void dropOverlapping(u64 at, u64 length);

    void workerLoop();

    api::IDeviceRWBlock* m_pInner;
    // Every call to the inner device that moves data goes through it, reads shared and
    // writes alone; a window's read holds it until the window is published: a write never
    // runs beside a read of a window, nor slips between its read and its publication.
    CTransferGate m_Device;
    // Slots, streams, the queue, the worker's state. Taken after m_Device, never before.
    std::mutex m_State;
    std::condition_variable m_Changed;
    Slot m_Slots[kSlots];
    Stream m_Streams[kStreams];
    u64 m_Clock = 0;
    u64 m_Tickets = 0;
    u64 m_Hits = 0;
    u64 m_Serials = 0;
    // The last stream started and the stream followed before it: when the new one is
    // followed next, the reader of the old one went on there.
    u64 m_NewStream = 0;
    u64 m_StreamBefore = 0;
    u64 m_NewStreamAt = 0;  // m_Clock when the new stream started
    bool m_Stop = false;
    bool m_NoWorker = false;  // the thread could not be made: no read-ahead
    std::thread m_Workers[kReadsInFlight];
};
