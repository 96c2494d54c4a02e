// The generic directory enumerator: one walk over the entry blocks of one directory,
// with a name mask ("*" matches every name), the position of the last entry reported,
// and one block buffer. Every directory object owns one for its lookups, inserts and
// removals; listings get their own.
//
// The enumerator holds a reference to the directory's inode for its whole life, so a
// listing stays valid after its directory object is gone.
#pragma once

#include "tarn/objects.h"

namespace TARN {

class CUnixFileSystem;
class CUnixInode;
class CUnixSuperBlock;

class CUnixEnumerator : public CEntryNumerator {
public:
    static constexpr u32 kMaskCapacity = 256;
    // Flags of Init.
    static constexpr u32 kNamesOnly = TARN_FIND_NAMES_ONLY;  // report names and file types, no inodes read
    static constexpr u32 kDigestMask = 0x10000;  // the mask is the digest form of an encrypted name
    static constexpr u32 kLiteralMask = 0x20000; // the mask is a name, even "*"

    void Destroy() override { delete this; }
    u64 GetPosition() override { return m_Position; }
    void SetPosition(const u64* position) override;
    // Back to the first entry.
    void Reset() override;
    virtual ~CUnixEnumerator();

    // Binds the enumerator to a directory inode and sets the mask (converted to 8-bit
    // text: 1 to 255 bytes, else TARN_ERR_BAD_NAME). May be called again with another mask
    // or inode; the walk starts over.
    [[nodiscard]] virtual u32 Init(CUnixFileSystem* fileSystem, CUnixInode* inode, u32 kind,
                                   const void* mask, u32 length, u32 flags);
    [[nodiscard]] virtual u32 AddEntry(u64 inode, const u8* name, u8 length, u8 fileType) = 0;
    // Reads or writes the current block (one block at byte offset block index x block
    // size) through the inode.
    [[nodiscard]] virtual u32 ReadWriteBlock(bool write);

    // The mask, already 8-bit text.
    [[nodiscard]] u32 SetMask(const u8* mask, u32 length);
    const u8* GetMask() const { return m_pMask; }
    u32 GetMaskLength() const { return m_MaskLength; }
    bool IsMatchAll() const { return m_MatchAll != 0; }
    u32 GetFlags() const { return m_Flags; }
    CUnixInode* GetInode() const { return m_pInode; }
    bool IsModified() const { return m_Modified != 0; }
    bool IsInitialized() const { return m_pInode != nullptr; }

protected:
    explicit CUnixEnumerator(api::IMemoryManager* memory) : CEntryNumerator(memory) {}

    u64 m_Position = 0;
    api::IStringManager* m_pStrings = nullptr;
    CUnixSuperBlock* m_pSuperBlock = nullptr;
    api::ILog* m_pLog = nullptr;
    u8* m_pMask = nullptr;
    u32 m_MaskCapacity = 0;
    u8 m_MaskLength = 0;
    u8 m_MatchAll = 0;
    u64 m_ScanPosition = 0;
    u32 m_Flags = 0;
    CUnixInode* m_pInode = nullptr;
    u8 m_Modified = 0;
    u8* m_pBlock = nullptr;
    u32 m_BlockSize = 0;
    // The directory block the buffer holds; kNoBlock when none.
    static constexpr u64 kNoBlock = ~0ull;
    u64 m_CurrentBlock = kNoBlock;
    // Bytes of the buffer that hold the block's records (the block size, or an inline
    // directory's view).
    u32 m_BlockBytes = 0;
    u32 m_SearchState = 0;
};

}  // namespace TARN
