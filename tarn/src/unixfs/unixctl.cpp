// The volume's numbered control requests: the table of minimum sizes, the dispatch and
// the handlers that need only the superblock object.
#include <cinttypes>

#include "tarn/report.h"
#include "tarn/strings.h"
#include "unixfs/unixdir.h"
#include "unixfs/unixfs.h"
#include "unixfs/unixinode.h"

namespace TARN {

// Serves the volume's control requests by table: IoControl finds the entry for a code, checks the
// buffers against its minimum sizes, stores them in members of the file system object, looks up an
// object handle where the entry asks for one, and calls the handler. Handlers take no arguments;
// they work on m_pInput and m_pOutput and set the returned byte count. Since the request lives in
// members, two requests on one file system object must not overlap. Handles are addresses of open
// objects, matched by walking the root's tree and then the objects opened by id.
static constexpr const char kSourceTag[] = "unixfs\\unixctl";

namespace {

using Handler = u32 (CUnixFileSystem::*)();

// Sizes are in bytes, and 0 means that the buffer is not checked, so the handler must not rely on
// it. An entry with handle set needs a minInput of at least 8, since IoControl loads a 64-bit
// handle from the start of the input before the handler runs.
struct Request {
    u32 code;
    u32 minInput;
    u32 minOutput;
    bool handle;
    Handler handler;
};

// Handlers use fixed offsets on the strength of these sizes: OnGetExtents loads a u32 at byte 20
// and so needs 24 input bytes. A handler that touches more needs a larger entry here.
constexpr Request kRequests[] = {
    {TARN_IOCTL_GET_FS_TYPE, 0, 4, false, &CUnixFileSystem::OnGetFsType},
    {TARN_IOCTL_GET_VOLUME_BITMAP, 4, 8, false, &CUnixFileSystem::OnGetVolumeBitmap},
    {TARN_IOCTL_GET_VERSION, 0, 4, false, &CUnixFileSystem::OnGetVersion},
    {TARN_IOCTL_GET_VOLUME_SIZE, 0, 8, false, &CUnixFileSystem::OnGetVolumeSize},
    {TARN_IOCTL_BLOCK_TO_OFFSET, 4, 8, false, &CUnixFileSystem::OnBlockToOffset},
    {TARN_IOCTL_OFFSET_TO_BLOCK, 8, 8, false, &CUnixFileSystem::OnOffsetToBlock},
    {TARN_IOCTL_GET_DIRTY, 0, 4, false, &CUnixFileSystem::OnGetDirty},
    {TARN_IOCTL_SET_DIRTY, 0, 0, false, &CUnixFileSystem::OnSetDirty},
    {TARN_IOCTL_CLEAR_DIRTY, 0, 0, false, &CUnixFileSystem::OnClearDirty},
    {TARN_IOCTL_GET_VOLUME_INFO_BLOCK, 0, kVolumeInfoBlockSize, false, &CUnixFileSystem::OnGetVolumeInfoBlock},
    {TARN_IOCTL_QUERY_EXTEND, 0, 8, false, &CUnixFileSystem::OnQueryFsExtend},
    {TARN_IOCTL_EXTEND, 16, 0, false, &CUnixFileSystem::OnFsExtend},
    {TARN_IOCTL_QUERY_SHRINK, 0, 8, false, &CUnixFileSystem::OnQueryFsShrink},
    {TARN_IOCTL_SHRINK, 0, 0, false, &CUnixFileSystem::OnFsShrink},
    {TARN_IOCTL_GET_BAD_BLOCKS, 0, 4, false, &CUnixFileSystem::OnGetBadBlocks},
    {TARN_IOCTL_GET_EXTENTS, 24, 16, true, &CUnixFileSystem::OnGetExtents},
    {TARN_IOCTL_GET_OBJECT_INFO, 8, 32, true, &CUnixFileSystem::OnGetObjectInfo},
};

}  // namespace

u32 CUnixFileSystem::IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                               u32* returned) {
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CUnixFileSystem::IoControl: %u, [%p, %x], [%p, %x]",
               code, input, inputSize, output, outputSize);
    u32 scratch = 0;
    if (returned == nullptr) returned = &scratch;
    *returned = 0;
    const Request* request = nullptr;
    // The loop runs to the end, so of two entries with one code the later would win; codes have to
    // be unique.
    for (const Request& r : kRequests)
        if (r.code == code) request = &r;
    if (request == nullptr) {
        if (m_pLog != nullptr)
            (void)m_pLog->ErrorMsg(TARN_ERR_NOT_IMPLEMENTED, kSourceTag, __LINE__,
                                   "CUnixFileSystem::IoControl(%u): is not implemented", code);
        return TARN_ERR_NOT_IMPLEMENTED;
    }
    if (request->minInput != 0 && (input == nullptr || inputSize < request->minInput)) {
        if (m_pLog != nullptr)
            (void)m_pLog->ErrorMsg(TARN_ERR_BAD_PARAMS, kSourceTag, __LINE__,
                                   "CUnixFileSystem::IoControl(%u): input buffer 0x%x is too small", code, inputSize);
        return TARN_ERR_BAD_PARAMS;
    }
    if (request->minOutput != 0) {
        if (output == nullptr) {
            if (m_pLog != nullptr)
                (void)m_pLog->ErrorMsg(TARN_ERR_BAD_PARAMS, kSourceTag, __LINE__,
                                       "CUnixFileSystem::IoControl(%u): output buffer required", code);
            return TARN_ERR_BAD_PARAMS;
        }
        if (outputSize < request->minOutput) {
            if (m_pLog != nullptr)
                (void)m_pLog->ErrorMsg(TARN_ERR_BUFFER_TOO_SMALL, kSourceTag, __LINE__,
                                       "CUnixFileSystem::IoControl(%u): output buffer %u is too small to return any data",
                                       code, outputSize);
            return TARN_ERR_BUFFER_TOO_SMALL;
        }
    }
    // The handlers use m_pSuperBlock without a test of their own and rely on this one.
    if (m_pSuperBlock == nullptr || m_super == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NOT_MOUNTED);
    m_pInput = static_cast<const u8*>(input);
    m_InputSize = inputSize;
    m_pOutput = static_cast<u8*>(output);
    m_OutputSize = outputSize;
    m_pReturned = returned;
    m_pObject = nullptr;
    if (request->handle) {
        // The object is named by a 64-bit handle, looked up among the open objects.
        u64 handle = LoadLe64(m_pInput);
        CFSObject* object = handle != 0 ? FindOpenObject(handle) : nullptr;
        if (object == nullptr) {
            if (m_pLog != nullptr)
                (void)m_pLog->ErrorMsg(TARN_ERR_BAD_PARAMS, kSourceTag, __LINE__,
                                       "CUnixFileSystem::IoControl(%u): invalid object handle %p", code,
                                       reinterpret_cast<void*>(static_cast<uintptr_t>(handle)));
            return TARN_ERR_BAD_PARAMS;
        }
        m_pObject = object;
    }
    u32 status = (this->*request->handler)();
    m_pInput = nullptr;
    m_pOutput = nullptr;
    m_pReturned = nullptr;
    m_pObject = nullptr;
    return status;
}

namespace {
// A handle is the address of the CFSObject part widened to 64 bits, so a handle given out must be
// made from that same pointer type.
bool IsObject(CFSObject* object, void* handle) {
    return static_cast<u64>(reinterpret_cast<uintptr_t>(object)) == *static_cast<u64*>(handle);
}

// The handle among a directory's open objects, at any depth: the handle is only compared,
// never followed, until it is found.
CFSObject* FindBelow(CUnixDir* dir, u64 handle) {
    CFSObject* found = nullptr;
    struct Search {
        u64 handle;
        CFSObject** found;
    } search{handle, &found};
    // The walk hands one context pointer to each call, so the wanted handle and the place for the
    // result travel together in Search. Returning true ends the walk.
    auto match = [](CFSObject* object, void* context) {
        auto* s = static_cast<Search*>(context);
        if (!IsObject(object, &s->handle)) return false;
        *s->found = object;
        return true;
    };
    bool stop = false;
    (void)dir->ForEachOpenDir(match, &search, &stop);
    if (!stop) (void)dir->ForEachOpenFile(match, &search, &stop);
    return found;
}
}  // namespace

// The tree under the root comes first. Objects opened by id, and those whose directory was closed
// before them, hang on the m_OpenedById ring instead, and a directory there can have open children
// of its own.
CFSObject* CUnixFileSystem::FindOpenObject(u64 handle) {
    if (m_pRoot != nullptr) {
        if (IsObject(m_pRoot, &handle)) return m_pRoot;
        if (CFSObject* found = FindBelow(static_cast<CUnixDir*>(m_pRoot), handle)) return found;
    }
    for (ObjectLink* link = m_OpenedById.next; link != &m_OpenedById; link = link->next) {
        if (IsObject(link->object, &handle)) return link->object;
        if (link->object->GetType() == TARN_OBJECT_DIR)
            if (CFSObject* found = FindBelow(static_cast<CUnixDir*>(link->object), handle)) return found;
    }
    return nullptr;
}

u32 CUnixFileSystem::OnGetFsType() {
    StoreLe32(m_pOutput, GetFsType());
    SetReturned(4);
    return TARN_OK;
}

u32 CUnixFileSystem::OnGetVersion() {
    u8 major = 0;
    u8 minor = 0;
    GetVersion(&major, &minor);
    // Major goes in the low byte and minor in the next: version 1.2 is stored as 0x0201.
    StoreLe32(m_pOutput, static_cast<u32>(major) | static_cast<u32>(minor) << 8);
    SetReturned(4);
    return TARN_OK;
}

u32 CUnixFileSystem::OnGetVolumeSize() {
    // Widened before the multiplication: 4096-byte blocks times 1048576 blocks is 2^32, which no
    // longer fits a u32.
    StoreLe64(m_pOutput, static_cast<u64>(m_pSuperBlock->GetBlockSize()) * m_pSuperBlock->GetBlocksCount());
    SetReturned(8);
    return TARN_OK;
}

u32 CUnixFileSystem::OnBlockToOffset() {
    u32 block = LoadLe32(m_pInput);
    if (block > m_pSuperBlock->GetBlocksCount()) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    StoreLe64(m_pOutput, static_cast<u64>(block) * m_pSuperBlock->GetBlockSize());
    SetReturned(8);
    return TARN_OK;
}

u32 CUnixFileSystem::OnOffsetToBlock() {
    // The block number is a u64: the table asks for 8 output bytes, so nothing is ever
    // written past the caller's buffer.
    u32 blockSize = m_pSuperBlock->GetBlockSize();
    if (blockSize == 0) return TARN_REPORT(m_pLog, TARN_ERR_NOT_MOUNTED);
    // Rounds down to the block that contains the offset: 10000 / 4096 gives block 2.
    StoreLe64(m_pOutput, LoadLe64(m_pInput) / blockSize);
    SetReturned(8);
    return TARN_OK;
}

u32 CUnixFileSystem::OnGetDirty() {
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CUnixFileSystem::OnGetDirty");
    StoreLe32(m_pOutput, IsDirty() ? 1 : 0);
    SetReturned(4);
    return TARN_OK;
}

u32 CUnixFileSystem::OnSetDirty() {
    if (IsReadOnly()) return TARN_REPORT(m_pLog, TARN_ERR_READ_ONLY);
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CUnixFileSystem::OnSetDirty");
    SetDirty(true);
    return TARN_OK;
}

u32 CUnixFileSystem::OnClearDirty() {
    if (IsReadOnly()) return TARN_REPORT(m_pLog, TARN_ERR_READ_ONLY);
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CUnixFileSystem::OnClearDirty");
    SetDirty(false);
    return TARN_OK;
}

u32 CUnixFileSystem::OnGetVolumeInfoBlock() {
    u8* out = m_pOutput;
    m_pMemoryManager->Memset(out, 0, kVolumeInfoBlockSize);
    const char* name = GetFsName();
    // The length counts the terminator. A name of 20 characters gives 21, is cut to 16, and the
    // zero stored at byte 15 then leaves 15 characters.
    u32 nameLength = m_pStrings->StrLen(TARN_STR_UTF8, name) + 1;
    if (nameLength > 16) nameLength = 16;
    m_pMemoryManager->Memcpy(out, name, nameLength);
    out[15] = 0;
    // These copies have fixed sizes, so the label must have 16 readable bytes behind it and the
    // volume id 8.
    m_pMemoryManager->Memcpy(out + 16, GetVolumeLabel(nullptr), 16);
    m_pMemoryManager->Memcpy(out + 144, GetVolumeId(nullptr), 8);
    StoreLe64(out + 152, GetMaxFileSize());
    StoreLe32(out + 168, GetMaxNameLength());
    StoreLe32(out + 172, static_cast<u32>(TARN_VOLUME_FLAGS) | (IsReadOnly() ? static_cast<u32>(TARN_VOLUME_FLAG_READONLY) : 0u));
    u64 inodes = m_pSuperBlock->GetInodesCount();
    u64 freeInodes = m_pSuperBlock->GetFreeInodes();
    // Inconsistent counts, with more free inodes than inodes, give 0 in use rather than a huge
    // wrapped number.
    StoreLe64(out + 176, inodes >= freeInodes ? inodes - freeInodes : 0);
    StoreLe64(out + 184, inodes);
    SetReturned(kVolumeInfoBlockSize);
    return TARN_OK;
}

u32 CUnixFileSystem::OnGetVolumeBitmap() { return TARN_REPORT(m_pLog, TARN_ERR_NOT_IMPLEMENTED); }

// The input has the object handle at 0, a u16 count of trailing bytes at 8 and the first file
// block wanted at 20. The output has the number of pairs at 0, the first block at 4 and then
// 8-byte pairs: the file block after the run, and the volume block where the run starts. Runs of 2
// blocks at 100 and 1 at 500 give 2, 0, (2, 100), (3, 500).
u32 CUnixFileSystem::OnGetExtents() {
    u32 trailing = LoadLe16(m_pInput + 8);
    if (m_InputSize < 24 + trailing) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    StoreLe32(m_pOutput, 0);
    SetReturned(8);
    u32 vcn = LoadLe32(m_pInput + 20);
    CUnixInode* inode = nullptr;
    u32 status = m_pSuperBlock->GetInode(m_pObject->GetId(), &inode, false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    u32 blockSize = m_pSuperBlock->GetBlockSize();
    // Rounds up, so a partly filled last block counts: 10000 bytes in 4096-byte blocks make 3.
    u64 total = (inode->GetSize() + blockSize - 1) / blockSize;
    // The 8-byte header comes off first; the table's minimum of 16 output bytes keeps this from
    // wrapping and leaves room for one pair.
    u32 capacity = (m_OutputSize - 8) / 8;
    u32 pairs = 0;
    status = TARN_OK;
    // Each run advances vcn by at least one block, so the walk ends within total steps.
    while (vcn < total) {
        // Tested only while blocks remain, so a buffer that is exactly filled is no error. The
        // pairs already stored are valid, and the caller can go on from the end block of the last
        // one.
        if (pairs == capacity) {
            status = TARN_ERR_MORE_DATA;
            break;
        }
        u64 remaining = total - vcn;
        u32 want = remaining > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(remaining);
        u64 lcn = 0;
        u32 length = 0;
        status = inode->MapBlocks(vcn, want, &lcn, &length, false, nullptr);
        if (status != TARN_OK) {
            status = TARN_REPORT(m_pLog, status);
            break;
        }
        TARN_TRACE(m_pLog, 0x20, 8, "vcn = %x, TotalVcn = %" PRIx64 ", lcn = %" PRIx64 ", len = %x", vcn, total, lcn,
                   length);
        // An empty run would leave vcn where it is, and the loop would not end.
        if (length == 0) {
            status = TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
            break;
        }
        if (pairs == 0) StoreLe32(m_pOutput + 4, vcn);
        u64 next = static_cast<u64>(vcn) + length;
        StoreLe32(m_pOutput + 8 + 8 * pairs, static_cast<u32>(next));
        StoreLe32(m_pOutput + 12 + 8 * pairs, static_cast<u32>(lcn));
        ++pairs;
        // The count and the returned size grow with each pair, so a failure in the middle leaves a
        // consistent partial answer.
        StoreLe32(m_pOutput, pairs);
        *m_pReturned += 8;
        if (next >= total) break;
        vcn = static_cast<u32>(next);
    }
    // The breaks all lead here, so the reference from GetInode is given back on failure too.
    inode->Release();
    return status;
}

u32 CUnixFileSystem::OnGetObjectInfo() {
    CUnixInode* inode = nullptr;
    u32 status = m_pSuperBlock->GetInode(m_pObject->GetId(), &inode, false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    m_pMemoryManager->Memset(m_pOutput, 0, 32);
    u64 allocated = inode->GetAllocatedBlocks() * m_pSuperBlock->GetBlockSize();
    u64 size = inode->GetSize();
    StoreLe64(m_pOutput, allocated);
    StoreLe64(m_pOutput + 8, size);
    StoreLe64(m_pOutput + 16, size);
    StoreLe64(m_pOutput + 24, allocated);
    SetReturned(32);
    inode->Release();
    return TARN_OK;
}

}  // namespace TARN
