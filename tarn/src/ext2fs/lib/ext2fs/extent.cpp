// Extent trees through extent handles.
#include "ext2fs.h"

errcode_t extent_block_iterate(ext2_filsys, InodeRef&, int, ext2_block_func, void*, bool*) {
    return EXT2_ET_UNIMPLEMENTED;
}

errcode_t extent_inode_trunc(ext2_filsys, InodeRef&, blk_t, ext2_extent_handle_t) { return EXT2_ET_UNIMPLEMENTED; }
