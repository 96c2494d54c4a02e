// The mounted ext2/ext3/ext4 volume: the Unix-style volume object over the ext superblock
// object, with the ext accessors of the on-disk superblock and the ext control requests.
#pragma once

#include "ledra2/extsuper.h"
#include "unixfs/unixfs.h"

namespace TARN::Ledra2 {

class CLedraFileSystem : public CUnixFileSystem {
public:
    // Allocated zero-filled: new (memory, TARN_ALLOC_ZERO) CLedraFileSystem(...).
    CLedraFileSystem(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                     api::ILog* log);
    ~CLedraFileSystem() override;

    [[nodiscard]] u32 OpenById(u64 id, CFSObject** object, u32 flags) override;
    const char* GetFsName() override;
    u32 GetFsType() override { return TARN_FS_EXT; }
    void GetVersion(u8* major, u8* minor) override;
    const u8* GetVolumeId(u32* length) override;
    const u8* GetVolumeLabel(u32* length) override;
    bool IsDirty() override;
    void SetDirty(bool dirty) override;
    u64 GetMaxFileSize() override;
    u32 GetMaxNameLength() override { return 255; }
    bool CanChangeVolumeId() override;

    [[nodiscard]] u32 OnGetVolumeBitmap() override;
    [[nodiscard]] u32 OnGetBadBlocks() override;
    [[nodiscard]] u32 OnQueryFsExtend() override;
    [[nodiscard]] u32 OnFsExtend() override;
    [[nodiscard]] u32 OnQueryFsShrink() override;
    [[nodiscard]] u32 OnFsShrink() override;

    CExtSuperBlock* GetExtSuperBlock() const { return static_cast<CExtSuperBlock*>(m_pSuperBlock); }

    // The space figures Linux's statfs gives: the data blocks (the volume without its
    // fixed metadata: superblock copies, descriptors and their reserve, bitmaps, inode
    // tables, the journal) and the free blocks a writer may use without the root reserve
    // and the pool Linux keeps back on extent volumes.
    [[nodiscard]] u32 GetSpace(u64* dataBlocks, u64* availableBlocks);

protected:
    [[nodiscard]] u32 CreateSuperBlock(CUnixSuperBlock** superBlock) override;
    [[nodiscard]] u32 CreateRootDir(CDir** dir) override;

private:
    // The object an absolute symbolic-link target names (id and mode replaced); a relative
    // target leaves them as they are.
    [[nodiscard]] u32 ResolveAbsoluteLink(CUnixInode* link, u64* id, u16* mode);
    ExtSuperBlock* Super() const { return reinterpret_cast<ExtSuperBlock*>(m_super); }
    // The fixed metadata blocks, counted over the groups (for volumes whose superblock
    // does not record them).
    u64 CountOverhead();
    u64 m_Overhead;  // 0 until first counted
    // The requests the older driver carries out; not available in this build.
    [[nodiscard]] u32 RedirectIoctl(u32 code, bool reinit);
};

}  // namespace TARN::Ledra2
