// The engine's sorted cache of shared objects by 64-bit id: one instance holds a volume's
// cached inodes (ids = inode numbers), another its cached metadata blocks (ids = block
// numbers). The cache neither owns nor references its objects; their owners insert and
// remove them.
//
// Look-up-or-create:
//     u32 index = cache->Find(id, &object);
//     if (object != nullptr && object->GetId() == id) -> use it
//     else create, then InsertAt(index) when Find returned a neighbour, else Append.
#pragma once

#include "tarn/api.h"
#include "tarn/objects.h"

namespace TARN {

class CObjectCache {
public:
    static constexpr u32 kInitialCapacity = 256;
    static constexpr u32 kNoIndex = 0xFFFFFFFF;

    // Null when memory is exhausted.
    static CObjectCache* Create(api::IMemoryManager* memory, api::ILog* log);
    static void Destroy(CObjectCache* cache);

    // The entry with the id, or the next larger neighbour at the insertion point, or
    // kNoIndex with a null object (empty cache, or an id above every entry).
    u32 Find(u64 id, ICacheable** object);
    // Binary search; on a miss *index is the insertion point.
    static bool Search(ICacheable* const* array, u32 count, u64 id, u32* index);
    [[nodiscard]] u32 Append(ICacheable* object);
    [[nodiscard]] u32 InsertAt(ICacheable* object, u32 index);
    // Takes out this object; nothing when it is not in the cache (another object with
    // the same id stays).
    void Remove(ICacheable* object);
    [[nodiscard]] u32 Grow();

    u32 GetCount() const { return m_Count; }
    u32 GetCapacity() const { return m_Capacity; }
    ICacheable* At(u32 index) const { return index < m_Count ? m_pArray[index] : nullptr; }

private:
    CObjectCache() = default;

    api::IMemoryManager* m_pMemory;
    ICacheable** m_pArray;  // strictly increasing ids
    u32 m_Count;
    u32 m_Capacity;
    ICacheable* m_pLastHit;
    u32 m_LastHitIndex;
    api::ILog* m_pLog;
};

}  // namespace TARN
