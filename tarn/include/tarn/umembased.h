// Base of every engine and partition-library class whose objects live in memory from the
// host's memory manager.
//
//     CThing* thing = new (memoryManager) CThing(memoryManager, ...);
//     if (thing == nullptr) return TARN_ERR_NO_MEMORY;
//     ...
//     delete thing;   // memory goes back to the manager it came from
//
// The allocation function is non-throwing, so a failed allocation makes the new
// expression yield null without running the constructor. The manager that gave the
// memory is remembered in a small header in front of the object, so the deleting
// destructor needs nothing of the (already destroyed) object to give it back.
#pragma once

#include <cstddef>

#include "tarn/api.h"

namespace TARN {

namespace detail {
struct alignas(std::max_align_t) MemHeader {
    api::IMemoryManager* manager;
};

inline void* AllocObject(std::size_t size, api::IMemoryManager* manager, u32 flags) noexcept {
    if (manager == nullptr || size > 0xFFFFFFFFu - sizeof(MemHeader)) return nullptr;
    void* block = manager->Alloc(static_cast<u32>(size + sizeof(MemHeader)), flags);
    if (block == nullptr) return nullptr;
    auto* header = static_cast<MemHeader*>(block);
    header->manager = manager;
    return header + 1;
}

inline void FreeObject(void* object) noexcept {
    if (object == nullptr) return;
    MemHeader* header = static_cast<MemHeader*>(object) - 1;
    header->manager->Free(header);
}
}  // namespace detail

template <typename T>
class UMemBased {
public:
    static void* operator new(std::size_t size, api::IMemoryManager* manager) noexcept {
        return detail::AllocObject(size, manager, 0);
    }
    // flags as for IMemoryManager::Alloc: TARN_ALLOC_ZERO asks for zero-filled memory.
    static void* operator new(std::size_t size, api::IMemoryManager* manager, u32 flags) noexcept {
        return detail::AllocObject(size, manager, flags);
    }
    static void operator delete(void* object) noexcept { detail::FreeObject(object); }
    static void operator delete(void* object, api::IMemoryManager*) noexcept {
        detail::FreeObject(object);
    }
    static void operator delete(void* object, api::IMemoryManager*, u32) noexcept {
        detail::FreeObject(object);
    }
    static void* operator new(std::size_t) = delete;
    static void* operator new[](std::size_t) = delete;

    api::IMemoryManager* GetMemoryManager() const { return m_pMemoryManager; }

protected:
    explicit UMemBased(api::IMemoryManager* manager) : m_pMemoryManager(manager) {}
    ~UMemBased() = default;

    api::IMemoryManager* m_pMemoryManager;
};

}  // namespace TARN
