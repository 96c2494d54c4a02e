// The generic directory enumerator: mask, positions, the inode reference and the block
// buffer.
#include "unixfs/unixenum.h"

#include "tarn/report.h"
#include "tarn/strings.h"
#include "unixfs/unixfs.h"
#include "unixfs/unixinode.h"
#include "unixfs/unixsuperblock.h"

namespace TARN {

// Holds the state of one directory walk (mask, two positions, inode reference, block buffer) and
// moves single blocks between that buffer and the inode. Init has to succeed before ReadWriteBlock
// can work, and it leaves m_CurrentBlock at kNoBlock, so a block must be chosen before the first
// transfer. A read sets m_BlockBytes, which is the length a later write sends back.
static constexpr const char kSourceTag[] = "unixfs\\unixenum";

CUnixEnumerator::~CUnixEnumerator() {
    if (m_pInode != nullptr) m_pInode->Release();
    m_pInode = nullptr;
    m_pMemoryManager->Free(m_pMask);
    m_pMemoryManager->Free(m_pBlock);
}

// A null position leaves the walk where it is; otherwise both positions move together, so scanning
// resumes from the given point.
void CUnixEnumerator::SetPosition(const u64* position) {
    if (position == nullptr) return;
    m_Position = *position;
    m_ScanPosition = *position;
}

void CUnixEnumerator::Reset() {
    m_Position = 0;
    m_ScanPosition = 0;
}

u32 CUnixEnumerator::SetMask(const u8* mask, u32 length) {
    if (length == 0 || length >= kMaskCapacity) return TARN_REPORT(m_pLog, TARN_ERR_BAD_NAME);
    if (m_pMask == nullptr || m_MaskCapacity < length) {
        // The new buffer is obtained before the old one is freed, so a failed allocation leaves
        // the previous mask intact.
        u8* buffer = static_cast<u8*>(m_pMemoryManager->Alloc(length, 0));
        if (buffer == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
        m_pMemoryManager->Free(m_pMask);
        m_pMask = buffer;
        m_MaskCapacity = length;
    }
    m_pMemoryManager->Memcpy(m_pMask, mask, length);
    // The cast loses nothing, because the check above limits length to 255.
    m_MaskLength = static_cast<u8>(length);
    // A lone "*" gives 1; "*a", or "*" under kLiteralMask, gives 0. This reads m_Flags, so Init
    // must store the flags before calling SetMask.
    m_MatchAll = (length == 1 && mask[0] == '*' && (m_Flags & kLiteralMask) == 0) ? 1 : 0;
    return TARN_OK;
}

u32 CUnixEnumerator::Init(CUnixFileSystem* fileSystem, CUnixInode* inode, u32 kind,
                          const void* mask, u32 length, u32 flags) {
    if (inode == nullptr || inode->GetSuperBlock() == nullptr || mask == nullptr)
        return TARN_ERR_BAD_PARAMS;
    CUnixSuperBlock* superBlock = inode->GetSuperBlock();
    m_pSuperBlock = superBlock;
    m_pLog = fileSystem != nullptr ? fileSystem->GetLog() : superBlock->GetLog();
    m_pStrings = fileSystem != nullptr && fileSystem->GetStrings() != nullptr
                     ? fileSystem->GetStrings()
                     : superBlock->GetStrings();

    u8 text[kMaskCapacity];
    u32 textLength = 0;
    u32 unit = getStringCharSize(kind);
    if (unit == 0) return TARN_REPORT(m_pLog, TARN_ERR_BAD_STRING);
    // Only kinds with wider units need the string manager; one-byte text is copied unchanged,
    // after a length check that protects the stack buffer.
    if (m_pStrings != nullptr && unit != 1) {
        u32 status = m_pStrings->Convert(kind, mask, length, TARN_STR_UTF8, text, kMaskCapacity,
                                         &textLength);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    } else if (unit == 1) {
        if (length >= kMaskCapacity) return TARN_REPORT(m_pLog, TARN_ERR_BAD_NAME);
        m_pMemoryManager->Memcpy(text, mask, length);
        textLength = length;
    } else {
        return TARN_REPORT(m_pLog, TARN_ERR_BAD_STRING);
    }
    if (textLength == 0 || textLength >= kMaskCapacity) return TARN_REPORT(m_pLog, TARN_ERR_BAD_NAME);

    m_Flags = flags;
    m_ScanPosition = 0;
    m_Position = 0;
    u32 status = SetMask(text, textLength);
    if (status != TARN_OK) return status;
    m_SearchState = 0;

    if (m_pInode != inode) {
        // The new reference is taken before the old one is dropped; rebinding to the same inode
        // keeps the single reference already held.
        inode->AddRef();
        if (m_pInode != nullptr) m_pInode->Release();
        m_pInode = inode;
    }
    // The buffer may still hold a block of the previous inode, so it must not count as loaded.
    m_CurrentBlock = kNoBlock;
    if (m_pBlock == nullptr || m_BlockSize != superBlock->GetBlockSize()) {
        m_BlockSize = superBlock->GetBlockSize();
        m_pMemoryManager->Free(m_pBlock);
        m_pBlock = static_cast<u8*>(m_pMemoryManager->Alloc(m_BlockSize, TARN_ALLOC_ZERO));
        if (m_pBlock == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    }
    return TARN_OK;
}

u32 CUnixEnumerator::ReadWriteBlock(bool write) {
    if (m_pInode == nullptr || m_pBlock == nullptr || m_CurrentBlock == kNoBlock)
        return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    // With 4096-byte blocks, block 3 starts at byte 12288.
    u64 offset = m_CurrentBlock * m_BlockSize;
    u32 done = 0;
    u32 length = write ? m_BlockBytes : m_BlockSize;
    // Clearing first means a short read leaves zeros behind its data instead of stale records.
    if (!write) m_pMemoryManager->Memset(m_pBlock, 0, m_BlockSize);
    u32 status = m_pInode->ReadWrite(offset, &done, m_pBlock, length, write, false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (write) {
        m_Modified = 1;
    } else {
        m_BlockBytes = done <= m_BlockSize ? done : m_BlockSize;
    }
    return TARN_OK;
}

}  // namespace TARN
