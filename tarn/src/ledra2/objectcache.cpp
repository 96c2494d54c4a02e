// The sorted object cache: binary search with a last-hit memo and first/last shortcuts;
// the array only grows, doubling from 256 entries.
#include "ledra2/objectcache.h"

#include "tarn/report.h"

namespace TARN {

// Keeps pointers to shared objects in one array of strictly rising ids, so that a look-up is a
// binary search. Find returns either the entry or the place where a new one belongs, and the
// caller then passes that index to InsertAt, or uses Append when Find gave kNoIndex. Both refuse
// an object that would break the order, and both call Grow when the array is full. Find also
// remembers its last result, and InsertAt and Remove must keep that memo in step with the array.
static constexpr const char kSourceTag[] = "ledra2\\extsuper";

CObjectCache* CObjectCache::Create(api::IMemoryManager* memory, api::ILog* log) {
    auto* cache = static_cast<CObjectCache*>(memory->Alloc(sizeof(CObjectCache), TARN_ALLOC_ZERO));
    if (cache == nullptr) {
        (void)TARN_REPORT(log, TARN_ERR_NO_MEMORY);
        return nullptr;
    }
    // No constructor runs on this memory, so each field gets its value here; a field added to the
    // class needs a line here too.
    cache->m_pMemory = memory;
    cache->m_pLog = log;
    cache->m_pArray = static_cast<ICacheable**>(
        memory->Alloc(kInitialCapacity * sizeof(ICacheable*), 0));
    if (cache->m_pArray == nullptr) {
        memory->Free(cache);
        (void)TARN_REPORT(log, TARN_ERR_NO_MEMORY);
        return nullptr;
    }
    cache->m_Count = 0;
    cache->m_Capacity = kInitialCapacity;
    cache->m_pLastHit = nullptr;
    cache->m_LastHitIndex = kNoIndex;
    return cache;
}

void CObjectCache::Destroy(CObjectCache* cache) {
    if (cache == nullptr) return;
    // The manager pointer is copied out first because the cache that holds it is freed last. The
    // objects in the array are left alone.
    api::IMemoryManager* memory = cache->m_pMemory;
    memory->Free(cache->m_pArray);
    memory->Free(cache);
}

// The array must be sorted by rising id. With ids 10, 20, 30 and a search for 25, mid 1 moves lo
// to 2, mid 2 moves hi to 1, and the miss reports hi + 1 = 2, the place before 30.
bool CObjectCache::Search(ICacheable* const* array, u32 count, u64 id, u32* index) {
    if (count == 0) {
        *index = 0;
        return false;
    }
    // Signed bounds so that hi can step below lo without wrapping.
    i64 lo = 0;
    i64 hi = static_cast<i64>(count) - 1;
    while (lo <= hi) {
        i64 mid = lo + (hi - lo) / 2;
        u64 midId = array[mid]->GetId();
        if (midId == id) {
            *index = static_cast<u32>(mid);
            return true;
        }
        if (midId < id) {
            lo = mid + 1;
        } else {
            if (mid == 0) {
                hi = -1;
                break;
            }
            hi = mid - 1;
        }
    }
    *index = static_cast<u32>(hi + 1);
    return false;
}

u32 CObjectCache::Find(u64 id, ICacheable** object) {
    *object = nullptr;
    // The memo is dereferenced here, as the array entries are below, so an object must leave the
    // cache through Remove before it is destroyed.
    if (m_Count != 0 && m_pLastHit != nullptr && m_pLastHit->GetId() == id) {
        *object = m_pLastHit;
        return m_LastHitIndex;
    }
    if (m_Count == 0) return kNoIndex;
    if (id > m_pArray[m_Count - 1]->GetId()) return kNoIndex;
    u32 index;
    if (m_pArray[0]->GetId() == id) {
        index = 0;
    } else if (m_pArray[m_Count - 1]->GetId() == id) {
        index = m_Count - 1;
    } else {
        (void)Search(m_pArray, m_Count, id, &index);
    }
    // index < m_Count: the id is at most the last entry's, so the insertion point is inside.
    *object = m_pArray[index];
    // The memo is set on a miss as well, when it holds the larger neighbour; the id test above
    // keeps that neighbour from being taken for a hit.
    m_pLastHit = *object;
    m_LastHitIndex = index;
    return index;
}

u32 CObjectCache::Grow() {
    // This bound keeps the doubled size in bytes within 32 bits: with 8-byte pointers the largest
    // capacity let through is 268435455, which gives 4294967280 bytes.
    if (m_Capacity > 0x7FFFFFFFu / sizeof(ICacheable*)) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    u32 newCapacity = m_Capacity * 2;
    ICacheable** temporary = static_cast<ICacheable**>(
        m_pMemory->Alloc(m_Count * static_cast<u32>(sizeof(ICacheable*)), 0));
    if (temporary == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    m_pMemory->Memcpy(temporary, m_pArray, m_Count * static_cast<u32>(sizeof(ICacheable*)));
    ICacheable** larger = static_cast<ICacheable**>(
        m_pMemory->Alloc(newCapacity * static_cast<u32>(sizeof(ICacheable*)), 0));
    if (larger == nullptr) {
        m_pMemory->Free(temporary);
        return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    }
    // The old array goes only after both allocations have succeeded, so a failed Grow leaves the
    // cache as it was.
    m_pMemory->Free(m_pArray);
    m_pArray = larger;
    m_Capacity = newCapacity;
    m_pMemory->Memcpy(m_pArray, temporary, m_Count * static_cast<u32>(sizeof(ICacheable*)));
    m_pMemory->Free(temporary);
    return TARN_OK;
}

u32 CObjectCache::Append(ICacheable* object) {
    if (object == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    // An equal id is refused too, since Search relies on ids being unique.
    if (m_Count != 0 && object->GetId() <= m_pArray[m_Count - 1]->GetId())
        return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    if (m_Count == m_Capacity) {
        u32 status = Grow();
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    }
    m_pArray[m_Count++] = object;
    return TARN_OK;
}

u32 CObjectCache::InsertAt(ICacheable* object, u32 index) {
    if (object == nullptr || index > m_Count) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    if (index == m_Count) return Append(object);
    // The caller found the index with Find; a stale index would break the order.
    u64 id = object->GetId();
    if (m_pArray[index]->GetId() <= id || (index > 0 && m_pArray[index - 1]->GetId() >= id))
        return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    // Growing comes before the move because the shift below needs one free slot at the end.
    if (m_Count == m_Capacity) {
        u32 status = Grow();
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    }
    m_pMemory->Memmove(&m_pArray[index + 1], &m_pArray[index],
                       (m_Count - index) * static_cast<u32>(sizeof(ICacheable*)));
    m_pArray[index] = object;
    ++m_Count;
    // The remembered entry moved up with the rest. After Find(25) over 10, 20, 30 the memo is
    // object 30 at index 2; inserting 25 at 2 puts 30 at index 3.
    if (m_LastHitIndex != kNoIndex && m_LastHitIndex >= index) ++m_LastHitIndex;
    return TARN_OK;
}

void CObjectCache::Remove(ICacheable* object) {
    if (object == nullptr) return;
    u64 id = object->GetId();
    u32 index;
    // Only this very object is taken out, never another one that carries the same id.
    if (!Search(m_pArray, m_Count, id, &index) || m_pArray[index] != object) return;
    m_pMemory->Memmove(&m_pArray[index], &m_pArray[index + 1],
                       (m_Count - index - 1) * static_cast<u32>(sizeof(ICacheable*)));
    --m_Count;
    // Ids are unique in the array, so an equal id means the memo is the object just taken out; it
    // is dropped because its owner may destroy it next.
    if (m_pLastHit != nullptr && m_pLastHit->GetId() == id) {
        m_pLastHit = nullptr;
        m_LastHitIndex = kNoIndex;
    } else if (m_LastHitIndex != kNoIndex && m_LastHitIndex > index) {
        --m_LastHitIndex;
    }
}

}  // namespace TARN
