// The open file: binding, information, reads clipped to the size, writes, sizes, the
// device mapping of file bytes and preallocation.
#include "unixfs/unixfile.h"

#include "ledra2/extinode.h"
#include "tarn/report.h"
#include "unixfs/inodeobject.h"
#include "unixfs/unixdir.h"
#include "unixfs/unixfs.h"
#include "unixfs/unixinode.h"
#include "unixfs/unixsuperblock.h"

namespace TARN {

static constexpr const char kSourceTag[] = "unixfs\\unixfile";

namespace {
constexpr u16 kModeTypeMask = 0xF000;
constexpr u16 kModeSymlink = 0xA000;
constexpr u16 kModeFile = 0x8000;
constexpr u32 kZeroChunkBytes = 1u << 16;
}  // namespace

CUnixFile::CUnixFile(api::IMemoryManager* memory, CUnixFileSystem* fileSystem)
    : CFile(memory), m_pFileSystem(fileSystem) {}

CUnixFile::~CUnixFile() {
    DropWindow();
    if (m_pInode != nullptr) m_pInode->Release();
    m_pInode = nullptr;
    FreeName();
    m_Link.Unlink();
    m_pParent = nullptr;
}

api::ILog* CUnixFile::Log() const { return m_pFileSystem != nullptr ? m_pFileSystem->GetLog() : nullptr; }

bool CUnixFile::IsReadOnly() const { return m_pInode->GetSuperBlock()->IsReadOnly(); }

u32 CUnixFile::Init(u64 number, CUnixDir* parent, u32 kind, const void* name, u32 length) {
    api::ILog* log = Log();
    if (m_pFileSystem == nullptr || m_pFileSystem->GetSuperBlock() == nullptr)
        return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    u32 status = m_pFileSystem->GetSuperBlock()->GetInode(number, &m_pInode, false);
    if (status != TARN_OK) {
        m_pInode = nullptr;
        return TARN_REPORT(log, status);
    }
    // A size past what the mapping can hold is no file Linux wrote: reading it would
    // never end.
    if (m_pInode->GetSize() > m_pInode->GetMappableSize()) {
        TARN_TRACE(log, TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                   "Inode %llu: size 0x%llx is past what its mapping can hold",
                   static_cast<unsigned long long>(number),
                   static_cast<unsigned long long>(m_pInode->GetSize()));
        return TARN_REPORT(log, TARN_ERR_CORRUPT);
    }
    m_Type = TARN_OBJECT_FILE;
    m_pParent = parent;
    status = SetName(kind, name, length);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

u64 CUnixFile::GetId() { return m_pInode != nullptr ? m_pInode->GetId() : 0; }

u32 CUnixFile::GetObjectInfo(ObjectInfo* info) {
    u32 status = InodeObject::GetInfo(this, m_pInode, Log(), info);
    if (status != TARN_OK) return status;
    if (m_pInode->IsResident()) info->Attributes |= TARN_ATTR_NO_DATA;
    return TARN_OK;
}

u32 CUnixFile::SetObjectInfo(const ObjectInfo* info, u32 fieldMask) {
    api::ILog* log = Log();
    if (info == nullptr || m_pInode == nullptr) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    // Nothing may change in memory that cannot reach the disk.
    if (IsReadOnly()) return TARN_REPORT(log, TARN_ERR_READ_ONLY);
    if ((fieldMask & TARN_INFO_SIZE) != 0) {
        u64 size = info->Size;
        u32 status = SetSize(&size, 0, nullptr);
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    return InodeObject::SetInfo(m_pInode, m_pFileSystem, log, info, fieldMask);
}

u32 CUnixFile::Flush(u8 close) { return InodeObject::Flush(this, m_pInode, Log(), close); }

u32 CUnixFile::ListEa(void* buffer, u32 bufferSize, u32* length) {
    return InodeObject::ListEa(m_pInode, Log(), buffer, bufferSize, length);
}

u32 CUnixFile::GetEa(const char* name, u32 nameLength, void* buffer, u32 size, u32* valueSize) {
    return InodeObject::GetEa(m_pInode, Log(), name, nameLength, buffer, size, valueSize);
}

u32 CUnixFile::SetEa(const char* name, u32 nameLength, const void* value, u32 valueSize, u32 flags) {
    return InodeObject::SetEa(m_pInode, Log(), name, nameLength, value, valueSize, flags);
}

u32 CUnixFile::ReadLink(void* buffer, u32 size, u32* length) {
    if (length != nullptr) *length = 0;
    if (buffer == nullptr || size == 0 || m_pInode == nullptr) return TARN_ERR_BAD_PARAMS;
    if ((m_pInode->GetMode() & kModeTypeMask) != kModeSymlink) return TARN_ERR_WRONG_TYPE;
    u64 offset = 0;
    u32 done = 0;
    u32 status = Read(&offset, &done, buffer, size);
    if (length != nullptr) *length = done;
    return status;
}

u32 CUnixFile::GetSize(u64* size, u64* validSize, u64* allocated) {
    if (m_pInode == nullptr) return TARN_REPORT(Log(), TARN_ERR_BAD_PARAMS);
    u64 bytes = m_pInode->GetSize();
    TARN_TRACE(Log(), TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CUnixFile::GetSize: BytesPerFile = %lld bytes",
               static_cast<long long>(bytes));
    if (size != nullptr) *size = bytes;
    if (validSize != nullptr) *validSize = bytes;
    if (allocated != nullptr)
        *allocated = m_pInode->GetAllocatedBlocks() * m_pInode->GetSuperBlock()->GetBlockSize();
    return TARN_OK;
}

u32 CUnixFile::SetSize(const u64* newSize, u32, u64* allocated) {
    api::ILog* log = Log();
    if (newSize == nullptr || m_pInode == nullptr) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    if (IsReadOnly()) return TARN_REPORT(log, TARN_ERR_READ_ONLY);
    TARN_TRACE(log, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CUnixFile::SetSize: BytesPerFile = 0x%llx bytes",
               static_cast<unsigned long long>(*newSize));
    u32 status = m_pInode->SetSize(*newSize);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    if (allocated != nullptr)
        *allocated = m_pInode->GetAllocatedBlocks() * m_pInode->GetSuperBlock()->GetBlockSize();
    return TARN_OK;
}

u32 CUnixFile::Read(const u64* offset, u32* done, void* buffer, u32 length) {
    if (done != nullptr) *done = 0;
    if (offset == nullptr || m_pInode == nullptr) return TARN_ERR_BAD_PARAMS;
    u64 size = m_pInode->GetSize();
    if (*offset >= size) return TARN_OK;
    if (length > size - *offset) length = static_cast<u32>(size - *offset);
    u64 at = *offset;
    bool sequential = at == m_NextRead && m_NextRead != 0;
    m_NextRead = at + length;
    if (length == 0) return TARN_OK;
    // A read that follows the one before it goes through the read-ahead window: the
    // window is filled from the read's position in one inode read (one device call where
    // the file is contiguous), and the reads after it are served from memory. A read that
    // runs past the window's end takes the window's bytes first and the next window
    // starts where this one ends, so that no byte comes from the device twice and the
    // windows follow each other on the disk.
    u32 head = 0;
    if (!InWindow(at, length) && sequential && length < kReadAheadBytes) {
        if (InWindow(at, 1)) {
            head = static_cast<u32>(m_AheadOffset + m_AheadLength - at);
            m_pMemoryManager->Memcpy(buffer, m_pAhead + (at - m_AheadOffset), head);
        }
        (void)FillWindow(at + head, size);
    }
    u8* rest = static_cast<u8*>(buffer) + head;
    if (InWindow(at + head, length - head)) {
        m_pMemoryManager->Memcpy(rest, m_pAhead + (at + head - m_AheadOffset), length - head);
        if (done != nullptr) *done = length;
        return TARN_OK;
    }
    u32 got = 0;
    u32 status = m_pInode->ReadWrite(at + head, &got, rest, length - head, false, false);
    if (done != nullptr) *done = head + got;
    return status;
}

bool CUnixFile::InWindow(u64 at, u32 length) const {
    return m_pAhead != nullptr && m_AheadLength != 0 && m_AheadGeneration == m_pInode->GetDataGeneration() &&
           at >= m_AheadOffset && at - m_AheadOffset <= m_AheadLength &&
           length <= m_AheadLength - (at - m_AheadOffset);
}

u32 CUnixFile::FillWindow(u64 at, u64 size) {
    m_AheadLength = 0;
    // Whole blocks, so that the window is one device read where the file is contiguous;
    // the bytes past the size in the last block are never served (reads stop at the size).
    u64 blockSize = m_pInode->GetSuperBlock()->GetBlockSize();
    at -= at % blockSize;
    u64 end = size + (blockSize - size % blockSize) % blockSize;
    u32 length = end - at < kReadAheadBytes ? static_cast<u32>(end - at) : kReadAheadBytes;
    if (m_pAhead != nullptr && m_AheadCapacity < length) DropWindow();
    if (m_pAhead == nullptr) {
        // A small file's window is no larger than what is left of it.
        m_pAhead = static_cast<u8*>(m_pMemoryManager->Alloc(length, 0));
        if (m_pAhead == nullptr) return TARN_ERR_NO_MEMORY;
        m_AheadCapacity = length;
    }
    u64 generation = m_pInode->GetDataGeneration();
    u32 done = 0;
    u32 status = m_pInode->ReadWrite(at, &done, m_pAhead, length, false, false);
    if (status != TARN_OK) return status;
    m_AheadOffset = at;
    m_AheadLength = done;
    m_AheadGeneration = generation;
    return TARN_OK;
}

void CUnixFile::DropWindow() {
    if (m_pAhead != nullptr) m_pMemoryManager->Free(m_pAhead);
    m_pAhead = nullptr;
    m_AheadCapacity = 0;
    m_AheadLength = 0;
}

u32 CUnixFile::Write(const u64* offset, u32* done, const void* buffer, u32 length) {
    api::ILog* log = Log();
    if (done != nullptr) *done = 0;
    if (offset == nullptr || m_pInode == nullptr) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    if (IsReadOnly()) return TARN_REPORT(log, TARN_ERR_READ_ONLY);
    m_pInode->NoteDataChange();
    u32 status = m_pInode->ReadWrite(*offset, done, const_cast<void*>(buffer), length, true, false);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

u32 CUnixFile::ZeroBlocks(u64 first, u32 count) {
    m_pInode->NoteDataChange();
    CUnixSuperBlock* superBlock = m_pInode->GetSuperBlock();
    u32 blockSize = superBlock->GetBlockSize();
    u32 perChunk = blockSize >= kZeroChunkBytes ? 1 : kZeroChunkBytes / blockSize;
    u32 chunk = count < perChunk ? count : perChunk;
    u8* zeros = static_cast<u8*>(m_pMemoryManager->Alloc(chunk * blockSize, TARN_ALLOC_ZERO));
    if (zeros == nullptr) return TARN_REPORT(Log(), TARN_ERR_NO_MEMORY);
    u32 status = TARN_OK;
    for (u32 done = 0; done < count && status == TARN_OK;) {
        u32 n = count - done < chunk ? count - done : chunk;
        status = superBlock->WriteBlocks(first + done, zeros, n);
        done += n;
    }
    m_pMemoryManager->Free(zeros);
    if (status != TARN_OK) return TARN_REPORT(Log(), status);
    return TARN_OK;
}

u32 CUnixFile::GetMap(const u64* offset, const u64* length, u32 flags, MapInfo* map) {
    api::ILog* log = Log();
    if (map == nullptr) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    // Whatever happens below, the caller never finds an old mapping in the record.
    map->Lbo = 0;
    map->Len = 0;
    map->Flags = 0;
    if (offset == nullptr || length == nullptr || m_pInode == nullptr) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    bool allocate = (flags & 1) != 0;
    if (allocate && IsReadOnly()) return TARN_REPORT(log, TARN_ERR_READ_ONLY);
    if ((m_pInode->GetMode() & kModeTypeMask) != kModeFile) return TARN_REPORT(log, TARN_ERR_WRONG_TYPE);
    TARN_TRACE(log, TARN_LOG_CALLS, TARN_LEVEL_CALLS,
               "CUnixFile::GetMap: Vbo = 0x%llx, Bytes = 0x%llx, Flags = 0x%x, mode = %s",
               static_cast<unsigned long long>(*offset), static_cast<unsigned long long>(*length), flags,
               allocate ? "alloc" : "read");
    if (m_pInode->IsResident()) {
        map->Lbo = TARN_LBO_RESIDENT;
        return TARN_OK;
    }
    CUnixSuperBlock* superBlock = m_pInode->GetSuperBlock();
    u64 blockSize = superBlock->GetBlockSize();
    u64 o = *offset;
    u64 n = *length;
    u64 fileBlock = o / blockSize;
    u64 inBlock = o % blockSize;
    u64 blocks = n > ~0ull - inBlock - blockSize ? ~0ull / blockSize : (inBlock + n + blockSize - 1) / blockSize;
    if (blocks == 0) blocks = 1;
    u32 count = blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(blocks);
    u64 freeBefore = allocate ? superBlock->GetFreeBlocksToCharge() : 0;
    u64 first = 0;
    u32 run = 0;
    bool allocated = false;
    u32 status = m_pInode->MapBlocks(fileBlock, count, &first, &run, allocate, &allocated);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    if (allocate && superBlock->GetFreeBlocksToCharge() < freeBefore) map->Flags |= 1;
    if (allocate && allocated && run != 0 && first != TARN_BLOCK_HOLE) {
        // Fresh blocks hold whatever the disk had there: they are zeroed before anything
        // can read them through the mapping or the file size.
        status = ZeroBlocks(first, run);
        if (status != TARN_OK) {
            // Blocks that may still hold old data must not stay where a read or a later
            // growth of the file would show them.
            (void)TARN_REPORT(log, m_pInode->GiveBackBlocks(fileBlock, run, first));
            return TARN_REPORT(log, status);
        }
    }
    if (first == TARN_BLOCK_HOLE || first == 0) {
        map->Lbo = ~0ull;
    } else {
        map->Lbo = first * blockSize + inBlock;
    }
    u64 covered = static_cast<u64>(run) * blockSize;
    covered = covered > inBlock ? covered - inBlock : 0;
    map->Len = covered < n ? covered : n;
    TARN_TRACE(log, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CUnixFile::GetMap:MapInfo: Lbo=0x%llx, Len=0x%llx, Flags=0x%x",
               static_cast<unsigned long long>(map->Lbo), static_cast<unsigned long long>(map->Len),
               map->Flags);
    return TARN_OK;
}

u32 CUnixFile::Allocate(const u64* offset, const u64* length, u32 flags, u64* out) {
    api::ILog* log = Log();
    if (offset == nullptr || length == nullptr || m_pInode == nullptr)
        return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    u64 o = *offset;
    u64 n = *length;
    if (n > ~0ull - o) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    if (IsReadOnly()) return TARN_REPORT(log, TARN_ERR_READ_ONLY);
    if (!m_pInode->IsResident()) {
        // A preallocation that cannot be held whole takes nothing.
        auto* inode = static_cast<Ledra2::CLedraInode*>(m_pInode);
        u64 blockSize = m_pInode->GetSuperBlock()->GetBlockSize();
        u32 status = inode->CheckSizeLimit(o + n);
        if (status == TARN_OK) status = inode->CheckBlockLimit((o % blockSize + n + blockSize - 1) / blockSize);
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    u64 done = 0;
    u64 firstLbo = 0;
    u32 status = TARN_OK;
    for (bool first = true; done < n; first = false) {
        MapInfo map;
        u64 at = o + done;
        u64 left = n - done;
        status = GetMap(&at, &left, 1, &map);
        if (status != TARN_OK) break;
        if (first) firstLbo = map.Lbo;
        if (map.Len == 0) break;
        done += map.Len;
    }
    if (out != nullptr) {
        out[0] = firstLbo;
        out[1] = done;
    }
    if (status != TARN_OK) return TARN_REPORT(log, status);
    if (o + n > m_pInode->GetSize()) {
        if ((flags & 1) == 0) {
            status = m_pInode->SetSize(o + n);
            if (status != TARN_OK) return TARN_REPORT(log, status);
        } else {
            // The blocks stay allocated past the size until the inode is released; only the
            // ext inode knows such a pending size.
            static_cast<Ledra2::CLedraInode*>(m_pInode)->SetPendingSize(o + n);
        }
    }
    return TARN_OK;
}

}  // namespace TARN
