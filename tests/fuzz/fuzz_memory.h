// The harnesses' allocator: the image host's, except that blocks above the buffer pool's
// sizes (a partition database, a resize's tables: hundreds of kilobytes each) come from
// mappings kept from one input to the next. The sanitizer's heap maps every such block
// afresh and unmaps it again; in the harnesses that cost more than the parsing (page
// faults, and the unmap's TLB flushes on every core). The sanitizer still sees what its
// heap shows: a kept block is addressable only up to its size (an overflow is reported),
// and poisoned from its free until it serves again (a use after free is reported), which
// is not before a few more blocks of its class were freed. A block is zeroed where the
// caller asks for that; otherwise it holds what it held, as a block of the sanitizer's heap
// does under tools/fuzz.sh (which has the heap fill nothing: zeroing each block cost a
// sixth of the partition harness's time, for buffers that a read fills at once).
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "host/host.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LEDRA_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define LEDRA_FUZZ_ASAN 1
#endif
#if defined(LEDRA_FUZZ_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define LEDRA_FUZZ_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define LEDRA_FUZZ_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define LEDRA_FUZZ_POISON(address, size) ((void)(address), (void)(size))
#define LEDRA_FUZZ_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

// The harness's own bookkeeping: no coverage of it for the fuzzer to chase.
#if defined(__clang__)
#define LEDRA_FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define LEDRA_FUZZ_NO_COVERAGE
#endif

namespace fuzz {

class CKeptMemory final : public api::IMemoryManager {
public:
    explicit CKeptMemory(host::CHostMemory* heap = nullptr) : m_pHeap(heap) {}
    CKeptMemory(const CKeptMemory&) = delete;
    CKeptMemory& operator=(const CKeptMemory&) = delete;

    void* Memset(void* destination, u8 value, u32 size) override { return m_pHeap->Memset(destination, value, size); }
    void* Memcpy(void* destination, const void* source, u32 size) override {
        return m_pHeap->Memcpy(destination, source, size);
    }
    i32 Memcmp(const void* a, const void* b, u32 size) override { return m_pHeap->Memcmp(a, b, size); }
    void* Memmove(void* destination, const void* source, u32 size) override {
        return m_pHeap->Memmove(destination, source, size);
    }
    // The heap of the input that runs now (the mappings stay from one input to the next).
    void SetHeap(host::CHostMemory* heap) { m_pHeap = heap; }

    void* AllocEx(u32 size, u32, u32, u32 flags) override { return Alloc(size, flags); }
    LEDRA_FUZZ_NO_COVERAGE void* Alloc(u32 size, u32 flags) override {
        if (size <= kLargest || size > kKeptLargest) return m_pHeap->Alloc(size, flags);
        unsigned sizeClass = ClassOf(size);
        std::lock_guard<std::mutex> hold(m_Lock);
        std::deque<uint8_t*>& parked = m_Parked[sizeClass];
        uint8_t* block = nullptr;
        if (parked.size() > kQuarantine) {
            block = parked.front();
            parked.pop_front();
        } else {
            void* mapped = ::mmap(nullptr, MappedBytes(sizeClass), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapped == MAP_FAILED) return nullptr;
            block = static_cast<uint8_t*>(mapped);
            m_Classes[block] = sizeClass;
#if defined(LEDRA_FUZZ_ASAN)
            // The leak checker looks for pointers in the C heap's blocks; these hold them too.
            __lsan_register_root_region(block, MappedBytes(sizeClass));
#endif
        }
        LEDRA_FUZZ_UNPOISON(block, size);
        if ((flags & TARN_ALLOC_ZERO) != 0) std::memset(block, 0, size);
        LEDRA_FUZZ_POISON(block + size, MappedBytes(sizeClass) - size);
        ++m_Outstanding;
        return block;
    }
    LEDRA_FUZZ_NO_COVERAGE void Free(void* pointer) override {
        if (pointer == nullptr) return;
        std::lock_guard<std::mutex> hold(m_Lock);
        auto found = m_Classes.find(static_cast<uint8_t*>(pointer));
        if (found == m_Classes.end()) {
            m_pHeap->Free(pointer);
            return;
        }
        // A block given back twice would serve two callers: stop, as the C heap does.
        for (uint8_t* parked : m_Parked[found->second])
            if (parked == found->first) std::abort();
        LEDRA_FUZZ_POISON(found->first, MappedBytes(found->second));
        m_Parked[found->second].push_back(found->first);
        --m_Outstanding;
    }

    // Blocks not given back, of the heap's and of these mappings.
    u64 Outstanding() const { return m_pHeap->Outstanding() + m_Outstanding; }

private:
    // The buffer pool serves up to this; the C heap's large blocks are what is kept here.
    static constexpr u32 kLargest = 64 * 1024;
    // Larger requests (a damaged size field's) stay the C heap's, whose limit the fuzzer
    // reports as running out of memory.
    static constexpr u32 kKeptLargest = 16 << 20;
    static constexpr size_t kQuarantine = 4;
    static constexpr unsigned kClasses = 24;

    static unsigned ClassOf(u32 size) {
        unsigned sizeClass = 17;
        while ((size_t{1} << sizeClass) < size) ++sizeClass;
        return sizeClass;
    }
    static size_t ClassBytes(unsigned sizeClass) { return size_t{1} << sizeClass; }
    // A block's class, and a page that stays poisoned behind it for an overflow to hit.
    static size_t MappedBytes(unsigned sizeClass) { return ClassBytes(sizeClass) + 4096; }

    host::CHostMemory* m_pHeap;
    std::mutex m_Lock;
    std::map<uint8_t*, unsigned> m_Classes;  // every mapping: its class
    std::deque<uint8_t*> m_Parked[kClasses + 1];
    u64 m_Outstanding = 0;
};

}  // namespace fuzz
