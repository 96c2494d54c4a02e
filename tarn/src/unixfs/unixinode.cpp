// The generic inode's reference counting against the superblock's inode cache.
#include "unixfs/unixinode.h"

#include "unixfs/unixsuperblock.h"

namespace TARN {

void CUnixInode::Release() {
    if (m_RefCount == 0) return;
    if (--m_RefCount != 0) return;
    // Remove only takes out this very object: a newer inode of the same number (this one
    // was freed and its number handed out again) keeps its place in the cache.
    if (m_pSuperBlock != nullptr && m_pSuperBlock->GetInodeCache() != nullptr)
        m_pSuperBlock->GetInodeCache()->Remove(this);
    delete this;
}

}  // namespace TARN
