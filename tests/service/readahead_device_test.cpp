// The volume's read-ahead over a device in memory that can hold a read back and fail a
// range: what a reader gets is always what the device holds (windows read ahead, on their
// way or done, and a write into them), reads of whole windows ahead of a sequential
// reader, nothing read past the device's end, errors as the device gives them, and a
// release that waits for the window on its way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mounter/tarn_classes/CReadAheadDevice.h"
#include "mounter/tarn_classes/CTransferGate.h"

namespace {

constexpr u32 kMiB = 1u << 20;

std::string Pattern(size_t size, u32 seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096 + seed) % 251);
    return bytes;
}

// The device under the read-ahead: its bytes in memory, each read recorded; a read that
// covers holdAt waits until Let is called; reads touching [failAt, failAt + failLength)
// fail.
class CMemoryDevice final : public api::IDeviceRWBlock {
public:
    struct Request {
        u64 offset;
        u32 length;
    };
    explicit CMemoryDevice(std::string bytes, bool* released) : m_Bytes(std::move(bytes)), m_Released(released) {}

    bool IsReadOnly() override { return false; }
    u32 GetSectorSize() override { return 512; }
    u64 GetSize() override { return m_Bytes.size(); }
    u32 Read(const u64* offset, void* buffer, u32 length, u32 flags) override {
        if (offset == nullptr || *offset > m_Bytes.size() || length > m_Bytes.size() - *offset)
            return TARN_ERR_BAD_PARAMS;
        if (flags != 0) {
            std::lock_guard<std::mutex> hold(m_Lock);
            flagged.push_back({*offset, length});
            return TARN_OK;
        }
        // Reads may run beside each other, never beside a write.
        EXPECT_EQ(m_Writing.load(), 0) << "a read beside a write";
        ++m_Reading;
        {
            std::unique_lock<std::mutex> hold(m_Lock);
            requests.push_back({*offset, length});
            if (holdAt != ~0ull && holdAt >= *offset && holdAt - *offset < length) {
                held = true;
                m_Changed.notify_all();
                m_Changed.wait(hold, [&] { return !held; });
            }
        }
        u32 status = TARN_OK;
        if (failLength != 0 && *offset < failAt + failLength && failAt < *offset + length) {
            status = TARN_ERR_READ_FAILED;
        } else {
            std::memcpy(buffer, m_Bytes.data() + *offset, length);
        }
        EXPECT_EQ(m_Writing.load(), 0) << "a write beside a read";
        --m_Reading;
        return status;
    }
    u32 Write(const u64* offset, const void* buffer, u32 length, u32) override {
        if (offset == nullptr || *offset > m_Bytes.size() || length > m_Bytes.size() - *offset)
            return TARN_ERR_BAD_PARAMS;
        EXPECT_EQ(++m_Writing, 1) << "two writes at once";
        EXPECT_EQ(m_Reading.load(), 0) << "a write beside a read";
        std::memcpy(m_Bytes.data() + *offset, buffer, length);
        ++writes;
        --m_Writing;
        return TARN_OK;
    }
    u32 Flush(u32) override { return TARN_OK; }
    u32 IoControl(u32, const void*, u32, void*, u32, u32*) override { return TARN_ERR_NOT_IMPLEMENTED; }
    void Release() override {
        *m_Released = true;
        delete this;
    }

    // Waits until a read is held at holdAt.
    void WaitHeld() {
        std::unique_lock<std::mutex> hold(m_Lock);
        m_Changed.wait(hold, [&] { return held; });
    }
    void Let() {
        std::lock_guard<std::mutex> hold(m_Lock);
        held = false;
        holdAt = ~0ull;
        m_Changed.notify_all();
    }
    std::vector<Request> Requests() {
        std::lock_guard<std::mutex> hold(m_Lock);
        return requests;
    }
    std::string Bytes(u64 offset, u32 length) { return m_Bytes.substr(offset, length); }

    u64 holdAt = ~0ull;
    u64 failAt = 0;
    u64 failLength = 0;
    std::atomic<u32> writes{0};
    std::vector<Request> requests;
    std::vector<Request> flagged;

private:
    ~CMemoryDevice() = default;
    std::string m_Bytes;
    bool* m_Released;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool held = false;
    std::atomic<int> m_Reading{0};
    std::atomic<int> m_Writing{0};
};

struct Fixture {
    bool released = false;
    CMemoryDevice* memory;
    api::IDeviceRWBlock* device;
    std::string original;

    explicit Fixture(size_t size, u32 seed = 1) : original(Pattern(size, seed)) {
        memory = new CMemoryDevice(original, &released);
        device = CReadAheadDevice::wrap(memory);
    }
    ~Fixture() {
        if (device != nullptr) device->Release();
        EXPECT_TRUE(released);
    }
    // Reads through the read-ahead into a buffer that is not aligned, as the engine's are.
    std::string Read(u64 offset, u32 length, u32* status = nullptr) {
        std::vector<char> buffer(length + 1);
        u32 result = device->Read(&offset, buffer.data() + 1, length, 0);
        if (status != nullptr) *status = result;
        else EXPECT_EQ(result, static_cast<u32>(TARN_OK)) << offset;
        return std::string(buffer.data() + 1, length);
    }
    u64 Hits() { return static_cast<CReadAheadDevice*>(device)->aheadHits(); }
    // Waits until the read-ahead has nothing on its way (the device's requests stop).
    void Settle() {
        size_t seen = ~size_t{0};
        for (int i = 0; i < 200; ++i) {
            size_t now = memory->Requests().size();
            if (now == seen) return;
            seen = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

// A reader that reads on where it stopped gets what the device holds, from windows the
// read-ahead read whole (1 MiB, ending on MiB lines) before the reader asked; every
// request stays inside the device, whose size is no multiple of a window.
TEST(ReadAhead, SequentialReadersGetTheDeviceBytesFromWholeWindows) {
    struct Case {
        const char* what;
        u64 start;
        u32 request;
    };
    const Case cases[] = {
        {"1 MiB requests off the MiB lines", 3 * 4096, kMiB},
        {"128 KiB requests", 0, 128u << 10},
        {"requests of odd length", 777, 300000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const u64 size = 9ull * kMiB + 12 * 1024;
        Fixture f(size);
        for (u64 at = c.start; at < size;) {
            u32 n = static_cast<u32>(std::min<u64>(c.request, size - at));
            ASSERT_EQ(f.Read(at, n), f.original.substr(at, n)) << at;
            at += n;
        }
        f.Settle();
        EXPECT_GT(f.Hits(), 5u);
        u64 bytes = 0;
        u32 whole = 0;
        for (const auto& r : f.memory->Requests()) {
            EXPECT_LE(r.offset + r.length, size);
            bytes += r.length;
            if (r.length == kMiB && r.offset % kMiB == 0) ++whole;
        }
        EXPECT_GE(whole, 6u);
        // Each byte once, and the windows the reader did not reach.
        EXPECT_LE(bytes, size - c.start + 3ull * kMiB);
    }
}

// Small reads (metadata blocks) and reads that go back start no read-ahead.
TEST(ReadAhead, SmallAndBackwardReadsReadOnlyTheirBytes) {
    Fixture f(8ull * kMiB);
    for (u64 at = 0; at < 64 * 4096; at += 4096) ASSERT_EQ(f.Read(at, 4096), f.original.substr(at, 4096));
    for (u64 at = 6ull * kMiB; at >= kMiB; at -= kMiB) ASSERT_EQ(f.Read(at, kMiB), f.original.substr(at, kMiB));
    f.Settle();
    u64 bytes = 0;
    for (const auto& r : f.memory->Requests()) bytes += r.length;
    EXPECT_EQ(bytes, 64u * 4096 + 6ull * kMiB);
    EXPECT_EQ(f.Hits(), 0u);
}

// A write into a window never leaves the window's old bytes to a reader: whether the
// window was read ahead and done, on its way (the write waits for it), or only queued.
TEST(ReadAhead, WritesIntoWindowsAreNeverHidden) {
    enum class When { Done, OnItsWay, Queued };
    const When cases[] = {When::Done, When::OnItsWay, When::Queued};
    for (When when : cases) {
        SCOPED_TRACE(static_cast<int>(when));
        Fixture f(8ull * kMiB);
        const u64 target = 3ull * kMiB + 5000;  // inside the second window ahead
        if (when != When::Done) f.memory->holdAt = when == When::OnItsWay ? target : 2ull * kMiB + 1;
        ASSERT_EQ(f.Read(0, kMiB), f.original.substr(0, kMiB));
        ASSERT_EQ(f.Read(kMiB, kMiB), f.original.substr(kMiB, kMiB));
        if (when == When::Done) f.Settle(); else f.memory->WaitHeld();
        const std::string change(10000, 'W');
        std::atomic<bool> written{false};
        std::thread writer([&] {
            u64 at = target;
            EXPECT_EQ(f.device->Write(&at, change.data(), static_cast<u32>(change.size()), 0), static_cast<u32>(TARN_OK));
            written = true;
        });
        if (when == When::OnItsWay) {
            // The write does not run beside the window's read.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_FALSE(written);
        }
        if (when != When::Done) f.memory->Let();
        writer.join();
        std::string expected = f.original;
        expected.replace(target, change.size(), change);
        for (u64 at = 2ull * kMiB; at < 8ull * kMiB; at += kMiB)
            ASSERT_EQ(f.Read(at, kMiB), expected.substr(at, kMiB)) << at;
        EXPECT_EQ(f.memory->Bytes(target, 10000), change);
    }
}

// A reader streaming through the device while another thread writes and reads back what
// it wrote: every read back shows its write, and at the end everything read equals the
// device.
TEST(ReadAhead, ReadersBesideWritersSeeEveryWrite) {
    const u64 size = 6ull * kMiB;
    Fixture f(size);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            for (u64 at = 0; at < size && !stop; at += 256u << 10) (void)f.Read(at, 256u << 10);
        }
    });
    for (u32 i = 0; i < 60; ++i) {
        u64 at = (static_cast<u64>(i) * 7919 * 4096) % (size - 8192);
        std::string change(4096 + i % 3 * 1000, static_cast<char>('A' + i % 26));
        ASSERT_EQ(f.device->Write(&at, change.data(), static_cast<u32>(change.size()), 0), static_cast<u32>(TARN_OK));
        ASSERT_EQ(f.Read(at, static_cast<u32>(change.size())), change) << i;
        // A whole window around it, as a sequential reader would get it.
        u64 window = at - at % kMiB;
        u32 n = static_cast<u32>(std::min<u64>(kMiB, size - window));
        ASSERT_EQ(f.Read(window, n), f.memory->Bytes(window, n)) << i;
    }
    stop = true;
    reader.join();
    f.Settle();
    for (u64 at = 0; at < size; at += kMiB) ASSERT_EQ(f.Read(at, kMiB), f.memory->Bytes(at, kMiB)) << at;
}

// A failed read-ahead is forgotten: the reader's own read meets the device's error, reads
// around it succeed; tests of a range go to the device as they are; past the end is the
// device's refusal.
TEST(ReadAhead, ErrorsAndRefusalsAreTheDevicesOwn) {
    const u64 size = 6ull * kMiB;
    Fixture f(size);
    f.memory->failAt = 3ull * kMiB + 4096;
    f.memory->failLength = 512;
    ASSERT_EQ(f.Read(0, kMiB), f.original.substr(0, kMiB));
    ASSERT_EQ(f.Read(kMiB, kMiB), f.original.substr(kMiB, kMiB));
    ASSERT_EQ(f.Read(2ull * kMiB, kMiB), f.original.substr(2ull * kMiB, kMiB));
    f.Settle();
    u32 status = 0;
    (void)f.Read(3ull * kMiB, kMiB, &status);
    EXPECT_EQ(status, static_cast<u32>(TARN_ERR_READ_FAILED));
    (void)f.Read(3ull * kMiB + 4096, 512, &status);
    EXPECT_EQ(status, static_cast<u32>(TARN_ERR_READ_FAILED));
    EXPECT_EQ(f.Read(3ull * kMiB, 4096), f.original.substr(3ull * kMiB, 4096));
    EXPECT_EQ(f.Read(4ull * kMiB, kMiB), f.original.substr(4ull * kMiB, kMiB));
    // Past the end, and a range test.
    (void)f.Read(size - 4096, 8192, &status);
    EXPECT_EQ(status, static_cast<u32>(TARN_ERR_BAD_PARAMS));
    u64 at = 0;
    EXPECT_EQ(f.device->Read(&at, nullptr, 4096, TARN_RW_TEST_RANGE), static_cast<u32>(TARN_OK));
    EXPECT_EQ(f.memory->flagged.size(), 1u);
    for (const auto& r : f.memory->Requests()) EXPECT_LE(r.offset + r.length, size);
}

// Releasing the device while a window is on its way waits for it, then gives the device
// back; nothing is read after.
TEST(ReadAhead, ReleaseWaitsForTheWindowOnItsWay) {
    Fixture f(8ull * kMiB);
    f.memory->holdAt = 2ull * kMiB + 1;
    ASSERT_EQ(f.Read(0, kMiB), f.original.substr(0, kMiB));
    ASSERT_EQ(f.Read(kMiB, kMiB), f.original.substr(kMiB, kMiB));
    f.memory->WaitHeld();
    std::atomic<bool> gone{false};
    std::thread releaser([&] {
        f.device->Release();
        gone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(gone);
    EXPECT_FALSE(f.released);
    f.memory->Let();
    releaser.join();
    f.device = nullptr;
    EXPECT_TRUE(f.released);
}

// Waits up to two seconds for done.
bool Within(const std::atomic<bool>& done) {
    for (int i = 0; i < 400 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done;
}

// Reads through the read-ahead run beside each other: a reader's own read is not held up
// by another's on its way. A write waits for the reads running, and what is read after it
// is its bytes.
TEST(ReadAhead, ReadsRunBesideEachOtherAndAWriteRunsAlone) {
    Fixture f(8ull * kMiB);
    f.memory->holdAt = 5ull * kMiB + 1;
    std::thread slow([&] { EXPECT_EQ(f.Read(5ull * kMiB, 4096), f.original.substr(5ull * kMiB, 4096)); });
    f.memory->WaitHeld();
    std::atomic<bool> read{false};
    std::thread beside([&] {
        EXPECT_EQ(f.Read(kMiB, 4096), f.original.substr(kMiB, 4096));
        read = true;
    });
    EXPECT_TRUE(Within(read)) << "a read waited for another";
    const std::string change(4096, 'W');
    std::atomic<bool> written{false};
    std::thread writer([&] {
        u64 at = 6ull * kMiB;
        EXPECT_EQ(f.device->Write(&at, change.data(), 4096, 0), static_cast<u32>(TARN_OK));
        written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(written) << "a write ran beside a read";
    f.memory->Let();
    slow.join();
    beside.join();
    writer.join();
    EXPECT_EQ(f.Read(6ull * kMiB, 4096), change);
}

// The gate under both devices: readers share it; a writer waits for them and, once it
// waits, readers that come after it wait for it, so a stream of reads never holds a write
// off and a read that starts after a write has begun sees it.
TEST(TransferGate, AWaitingWriteGoesBeforeLaterReads) {
    CTransferGate gate;
    gate.lock_shared();
    std::atomic<bool> second{false};
    std::thread reader([&] {
        gate.lock_shared();
        second = true;
        gate.unlock_shared();
    });
    EXPECT_TRUE(Within(second));
    reader.join();
    std::vector<char> order;
    std::mutex orderLock;
    auto note = [&](char what) {
        std::lock_guard<std::mutex> hold(orderLock);
        order.push_back(what);
    };
    std::thread writer([&] {
        gate.lock();
        note('W');
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        gate.unlock();
    });
    for (int i = 0; i < 400 && gate.writersWaiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(gate.writersWaiting(), 1u);
    std::atomic<bool> late{false};
    std::thread later([&] {
        gate.lock_shared();
        note('R');
        late = true;
        gate.unlock_shared();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(late) << "a read passed a waiting write";
    {
        std::lock_guard<std::mutex> hold(orderLock);
        EXPECT_TRUE(order.empty()) << "a write ran beside a read";
    }
    gate.unlock_shared();
    writer.join();
    later.join();
    EXPECT_EQ(std::string(order.begin(), order.end()), "WR");
}

}  // namespace
