// The older ext driver's volume object: opening the volume through the ext2fs library,
// flushing, volume information, open by id and the control requests it serves.
#include "ext2fs/ledra.h"

#include <cstring>

#include "ext2fs/ledradir.h"
#include "tarn/report.h"
#include "tarn/strings.h"
#include "unixfs/unixfs.h"

namespace TARN::Ledra {

namespace {

constexpr const char kSourceTag[] = "ext2fs\\ledra";
// Seconds between 1601-01-01 and 1970-01-01 are 11644473600; the first constant is that same gap
// in 100-nanosecond units, so the two must stay a factor of 10000000 apart for ToNtTime and
// FromNtTime to invert each other.
constexpr u64 kNtEpoch = 116444736000000000ull;
constexpr u64 kUnixEpochSeconds = 11644473600ull;

u64 ToNtTime(u32 seconds) { return static_cast<u64>(seconds) * 10000000ull + kNtEpoch; }
// Drops the part below a second, and gives 0 for a time at or before 1970, since the subtraction
// below is unsigned. For example 116444736010000000 becomes 11644473601 seconds and returns 1.
u32 FromNtTime(u64 value) {
    u64 seconds = value / 10000000ull;
    if (seconds <= kUnixEpochSeconds) return 0;
    return static_cast<u32>(seconds - kUnixEpochSeconds);
}

}  // namespace

// Turns a library result into an engine status. The order of the tests matters: engine statuses
// that travelled through the library as error codes are recognised first, before the sign and
// range tests can reinterpret them.
u32 MapExt2Error(errcode_t code) {
    if (code == 0) return TARN_OK;
    if (code == TARN_ERR_CANCELLED) return TARN_ERR_CANCELLED;
    // A resize refused until e2fsck has checked the volume.
    if (code == TARN_ERR_NEED_RECOVERY) return TARN_ERR_NEED_RECOVERY;
    // A code whose bit 31 is set counts as damage, whatever its value, apart from the two statuses
    // recognised above.
    if (static_cast<i32>(code) < 0) return TARN_ERR_CORRUPT;
    // Has to come before the range test, which would otherwise hand a small code back to the
    // caller untranslated.
    if (code == EXT2_ENOSPC) return TARN_ERR_NO_SPACE;
    // Codes below the library's own error table pass through unchanged; from here on the switch
    // deals with table codes, and one it does not list becomes TARN_ERR_CORRUPT.
    if (code < EXT2_ET_BASE) return code;
    switch (code) {
        case EXT2_ET_RO_FILSYS:
        case EXT2_ET_FILE_RO:
            return TARN_ERR_READ_ONLY;
        case EXT2_ET_DIR_NO_SPACE:
        case EXT2_ET_EXPAND_DIR_ERR:
        case EXT2_ET_BLOCK_ALLOC_FAIL:
        case EXT2_ET_INODE_ALLOC_FAIL:
        case EXT2_ET_TOO_MANY_INODES:
            return TARN_ERR_NO_SPACE;
        case EXT2_ET_UNSUPP_FEATURE:
        case EXT2_ET_RO_UNSUPP_FEATURE:
            return TARN_ERR_RESIZE_UNSUPPORTED;
        case EXT2_ET_NO_MEMORY:
            return TARN_ERR_NO_MEMORY;
        case EXT2_ET_INVALID_ARGUMENT:
            return TARN_ERR_BAD_PARAMS;
        case EXT2_ET_NO_DIRECTORY:
        case EXT2_ET_FILE_NOT_FOUND:
            return TARN_ERR_NOT_FOUND;
        case EXT2_ET_DIR_EXISTS:
            return TARN_ERR_ALREADY_EXISTS;
        case EXT2_ET_UNIMPLEMENTED:
            return TARN_ERR_NOT_IMPLEMENTED;
        default:
            return TARN_ERR_CORRUPT;
    }
}

// Writes the device's address as lower-case hex text, the form in which Init hands the device to
// ext2fs_open2. The caller's buffer must hold 11 prefix characters, two digits for each address
// byte and the terminator: 28 bytes with 64-bit addresses. Returns the length without the
// terminator.
u32 MakeRwBlockOption(char* text, const void* device) {
    const char prefix[] = "rw_block=0x";
    u32 n = 0;
    for (const char* p = prefix; *p != 0; ++p) text[n++] = *p;
    auto address = reinterpret_cast<std::uintptr_t>(device);
    char digits[sizeof(address) * 2];
    u32 count = 0;
    // Digits come out lowest first and are copied back in reverse: 0x1A2B is collected as b, 2, a,
    // 1 and written as 1a2b. A null device gives no digits at all, leaving just the prefix.
    while (address != 0) {
        u32 d = static_cast<u32>(address & 0xF);
        digits[count++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        address >>= 4;
    }
    while (count > 0) text[n++] = digits[--count];
    text[n] = 0;
    return n;
}

CExtFileSystem::CExtFileSystem(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                               api::ILog* log)
    : CFileSystem(memory), m_pMemory(memory), m_pStrings(strings), m_pTime(time), m_pLog(log) {
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CExtFileSystem::CExtFileSystem");
}

// The allocation is non-throwing, so the result is null when memory runs out and the caller has to
// test it. The volume is not open yet: until Init succeeds, m_Fs is null and the operations that
// check it refuse or do nothing.
CExtFileSystem* CExtFileSystem::Create(api::IMemoryManager* memory, api::IStringManager* strings,
                                       api::ITime* time, api::ILog* log) {
    return new (memory, TARN_ALLOC_ZERO) CExtFileSystem(memory, strings, time, log);
}

CExtFileSystem::~CExtFileSystem() {
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CExtFileSystem::~CExtFileSystem");
    CloseHandle();
    // The trace buffer is handed its memory manager on each call, so it is freed explicitly here,
    // after CloseHandle has torn down the objects of the volume.
    m_TraceBuffer.Free(m_pMemory);
}

// Tears down everything tied to the open volume, from the top down: saved names, then the root
// with its children, then the library handle. Open objects refer to inodes through the handle, so
// they must go before it. The pointers are nulled on the way, which makes a second call harmless.
void CExtFileSystem::CloseHandle() {
    // The names belong to this handle's volume.
    FreeLookupNames();
    if (m_pRoot != nullptr) {
        auto* root = static_cast<CExtDir*>(m_pRoot);
        root->DetachChildren(true);
        root->Destroy();
        m_pRoot = nullptr;
    }
    if (m_Fs != nullptr) {
        errcode_t rc = ext2fs_close(m_Fs);
        // A failed close is reported but cannot be passed on, as this method returns nothing; the
        // handle is then freed directly so that its memory is not kept.
        if (rc != 0) {
            (void)TARN_REPORT(m_pLog, MapExt2Error(rc));
            ext2fs_free(m_Fs);
        }
        m_Fs = nullptr;
    }
}

void CExtFileSystem::Destroy() { delete this; }

// Gives the library the host's clock as its current time, so that the timestamps it sets come from
// the same source as the engine's. Without a clock service, or with a time before 1970, the value
// is 0. Operations that may stamp inodes call this first.
void CExtFileSystem::UpdateNow() {
    if (m_Fs == nullptr) return;
    i64 seconds = m_pTime == nullptr ? 0 : static_cast<i64>(m_pTime->GetTime() / 10000000ull) - static_cast<i64>(kUnixEpochSeconds);
    m_Fs->now = seconds <= 0 ? 0 : static_cast<i64>(static_cast<u32>(seconds));
}

// Opens the volume on the first device; further devices are just counted. The out-flags argument
// is ignored by this driver. On success the root directory is open and GetRoot works; if only the
// root fails to open, the handle stays until CloseHandle or the next Init.
u32 CExtFileSystem::Init(api::IDeviceRWBlock** devices, u32 count, u32 options, u32*) {
    if (devices == nullptr || count == 0 || devices[0] == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    TARN_TRACE(m_pLog, TARN_LOG_INFO, TARN_LEVEL_INFO, "CExtFileSystem::Init rw=%p sect=%d",
               static_cast<void*>(devices[0]), static_cast<int>(devices[0]->GetSectorSize()));
    // Init on a mounted volume is a remount: pending changes are written while the old device
    // pointer is still in m_pDevice, and then the old handle and its objects go.
    if (m_Fs != nullptr) {
        (void)Flush(0);
        CloseHandle();
    }
    m_Options = options;
    m_pDevice = devices[0];
    m_DeviceCount = count;
    char text[48];
    // 48 bytes leave room beyond the 28 that a 64-bit address needs.
    MakeRwBlockOption(text, m_pDevice);
    errcode_t rc = ext2fs_open2(text, &m_Fs, m_pLog);
    // Whatever the library's reason, the caller sees TARN_ERR_FS_NOT_RECOGNIZED; the original code
    // and its mapped status appear in the trace alone.
    if (rc != 0) {
        TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR, "CExtFileSystem::Init rc=%ld err=%x",
                   static_cast<long>(rc), MapExt2Error(rc));
        m_Fs = nullptr;
        return TARN_REPORT(m_pLog, TARN_ERR_FS_NOT_RECOGNIZED);
    }
    // The state word is taken at the first successful open and kept across later Init calls. By
    // then SetState may have cleared the clean bit on disk, and reading it again would make a
    // volume that was clean at mount look unclean for good.
    if (!m_StateKnown) {
        m_StateAtMount = m_Fs->super->s_state;
        m_StateKnown = true;
    }
    UpdateNow();
    TARN_TRACE(m_pLog, TARN_LOG_DUMP, TARN_LEVEL_DUMP, "CExtFileSystem::Init type=%s f_c=%x f_ro_c=%x f_i=%x",
               GetFsName(), m_Fs->super->s_feature_compat.get(), m_Fs->super->s_feature_ro_compat.get(),
               m_Fs->super->s_feature_incompat.get());
    u32 status = OpenRoot();
    return status == TARN_OK ? TARN_OK : TARN_REPORT(m_pLog, status);
}

// Opens inode EXT2_ROOT_INO without a parent, under the name "/". m_pRoot is set after the
// directory has initialised, so a failure leaves no half-built root behind for CloseHandle to
// meet.
u32 CExtFileSystem::OpenRoot() {
    TARN_TRACE(m_pLog, TARN_LOG_INFO, TARN_LEVEL_INFO, "CExtFileSystem::OpenRoot");
    CExtDir* root = CExtDir::Make(m_pMemory, this);
    if (root == nullptr) return TARN_ERR_NO_MEMORY;
    u32 status = root->Init(EXT2_ROOT_INO, nullptr, TARN_STR_UTF8, "/", 1);
    if (status != TARN_OK) {
        root->Destroy();
        return status;
    }
    m_pRoot = root;
    return TARN_OK;
}

// Stores the options and nothing more: the handle, the open objects and the saved lookup names
// stay as they are. It succeeds even when no volume is open.
u32 CExtFileSystem::ReInit(u32 options, u32*) {
    m_Options = options;
    TARN_TRACE(m_pLog, TARN_LOG_INFO, TARN_LEVEL_INFO, "CExtFileSystem::ReInit");
    return TARN_OK;
}

// Writes from the outside in: open objects first, because flushing them can change inodes and the
// superblock, then the library's structures, then the device's own cache. Stops at the first
// failure. A volume that is read-only or not open has nothing to write and gives TARN_OK.
u32 CExtFileSystem::Flush(u8 writeBitmaps) {
    if (m_Fs == nullptr || IsReadOnly()) return TARN_OK;
    if (m_pRoot != nullptr) {
        u32 status = m_pRoot->Flush(0);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    }
    // The dirty flag covers the superblock and group data. When it is clear, bitmaps may still
    // have changed, and the other branch writes them if the caller asked for bitmaps and the
    // library has a writer installed.
    if ((m_Fs->flags & EXT2_FLAG_DIRTY) != 0) {
        errcode_t rc = ext2fs_flush(m_Fs, writeBitmaps != 0);
        if (rc != 0) return TARN_REPORT(m_pLog, MapExt2Error(rc));
    } else if (writeBitmaps != 0 && m_Fs->write_bitmaps != nullptr) {
        // Bitmaps changed without a superblock change still reach the disk.
        errcode_t rc = m_Fs->write_bitmaps(m_Fs);
        if (rc != 0) return TARN_REPORT(m_pLog, MapExt2Error(rc));
        // The direct bitmap write bypasses ext2fs_flush, so the library's I/O channel has to be
        // flushed here before the device is.
        rc = io_channel_flush(m_Fs->io);
        if (rc != 0) return TARN_REPORT(m_pLog, MapExt2Error(rc));
    }
    u32 status = m_pDevice->Flush(0);
    return status == TARN_OK ? TARN_OK : TARN_REPORT(m_pLog, status);
}

// Tests the newest features first, because a volume carrying both these and the ext3 bit must be
// called ext4. IoControl code 21 copies exactly four bytes of the result, so no name returned here
// may be shorter than four characters.
const char* CExtFileSystem::GetFsName() {
    if (m_Fs == nullptr || m_Fs->super == nullptr) return "ext???";
    const Ext2Super* sb = m_Fs->super;
    if ((sb->s_feature_ro_compat & 0x78) != 0 || (sb->s_feature_incompat & 0x3C0) != 0) return "ext4";
    if ((sb->s_feature_compat & 0x4) != 0) return "ext3";
    return "ext2";
}

// Each out-pointer may be null, and then that value is skipped. The values are stored in turn, so
// a call that fails on the serial or the label has already filled in the earlier ones.
u32 CExtFileSystem::GetVolumeInfo(u64* freeBlocks, u64* totalBlocks, u32* blockSize, void* serial, u32 serialSize,
                                  u32* serialLength, u32 labelKind, void* label, u32 labelCapacity, u32* state,
                                  u32* sectorSize) {
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CExtFileSystem::GetVolumeInfo");
    if (m_Fs == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NOT_MOUNTED);
    const Ext2Super* sb = m_Fs->super;
    if (sectorSize != nullptr) *sectorSize = m_pDevice->GetSectorSize();
    if (freeBlocks != nullptr) *freeBlocks = sb->s_free_blocks_count_lo;
    if (totalBlocks != nullptr) *totalBlocks = sb->s_blocks_count_lo;
    if (blockSize != nullptr) *blockSize = m_Fs->blocksize;
    if (serial != nullptr) {
        if (serialSize < 16) return TARN_REPORT(m_pLog, TARN_ERR_BUFFER_TOO_SMALL);
        std::memcpy(serial, sb->s_uuid, 16);
    }
    if (serialLength != nullptr) *serialLength = 16;
    if (label != nullptr && labelCapacity > 0) {
        u32 unit = getStringCharSize(labelKind);
        if (unit == 0) return TARN_REPORT(m_pLog, TARN_ERR_BAD_STRING);
        // One unit of the caller's buffer is kept for the terminator, and a label has at most 16
        // bytes. With a capacity of 8 units and an 11-byte label, 7 bytes are converted and the
        // zero unit goes behind them.
        u32 units = labelCapacity - 1 < 16 ? labelCapacity - 1 : 16;
        // A label of full length has no terminator on disk, so the scan is bounded by the field
        // and not by a zero byte.
        u32 nameLength = 0;
        while (nameLength < 16 && sb->s_volume_name[nameLength] != 0) nameLength++;
        u32 stored = 0;
        u32 status = m_pStrings->Convert(TARN_STR_UTF8, sb->s_volume_name, nameLength < units ? nameLength : units,
                                         labelKind, label, units, &stored);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        // Convert does not terminate its output. The zero is one whole unit of the requested kind,
        // placed at the byte offset of the units actually stored.
        std::memset(static_cast<u8*>(label) + static_cast<u64>(stored) * unit, 0, unit);
    }
    // State 2 means that bit 0 of the superblock's state is set, and 1 that it is not;
    // SetVolumeInfo takes the same two numbers.
    if (state != nullptr) *state = (sb->s_state & 1) != 0 ? 2 : 1;
    return TARN_OK;
}

// Changes the parts that were passed: a null serial, a null label and a newState of 0 each leave
// their field alone. The changes are made in the superblock in memory and one flush at the end
// writes them together, so an error on the way returns before that flush.
u32 CExtFileSystem::SetVolumeInfo(const void* serial, u32 serialLength, u32 labelKind, const void* label,
                                  u32 newState) {
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CExtFileSystem::SetVolumeInfo");
    if (m_Fs == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NOT_MOUNTED);
    if (IsReadOnly()) return TARN_REPORT(m_pLog, TARN_ERR_READ_ONLY);
    Ext2Super* sb = m_Fs->super;
    if (serial != nullptr) {
        if (serialLength < 16) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
        std::memcpy(sb->s_uuid, serial, 16);
        // Group descriptor checksums are computed over the volume's UUID as well, so a new UUID
        // invalidates them all until they are recomputed.
        errcode_t rc = ext2fs_set_gdt_csum(m_Fs);
        if (rc != 0) return TARN_REPORT(m_pLog, MapExt2Error(rc));
    }
    if (label != nullptr) {
        u32 length = m_pStrings->StrLen(labelKind, label);
        // Zeroed in advance, because the whole 16-byte field is copied and a shorter label has to
        // be padded with zeros. A longer label is cut by the capacity given to Convert.
        u8 name[16] = {};
        u32 stored = 0;
        u32 status = m_pStrings->Convert(labelKind, label, length, TARN_STR_UTF8, name, 16, &stored);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        std::memcpy(sb->s_volume_name, name, 16);
    }
    // State 1 clears the clean bit. State 2 puts back the bit found at mount and no more, so a
    // volume that was unclean when opened stays unclean.
    if (newState == 1) sb->s_state = static_cast<u16>(sb->s_state & ~1u);
    else if (newState == 2) sb->s_state = static_cast<u16>(sb->s_state | (m_StateAtMount & 1u));
    if (serial != nullptr || label != nullptr || newState != 0) {
        errcode_t rc = ext2fs_flush(m_Fs, true);
        if (rc != 0) return TARN_REPORT(m_pLog, MapExt2Error(rc));
    }
    return TARN_OK;
}

// One saved lookup name: the inode, the directory it was found in (its number, and the
// object while it is open) and the name as the library stores it, terminated.
struct CExtFileSystem::LookupName {
    // Records form a doubly linked list from m_pNewestName to m_pOldestName. Searches run from the
    // newest end and eviction takes from the oldest.
    LookupName* newer;
    LookupName* older;
    u32 inode;
    u32 dirInode;
    // Borrowed, and null once ForgetLookupDir has run for that directory; dirInode stays valid as
    // a number after that.
    CExtDir* dir;
    u32 length;
    // The last member is extended by the allocation: length further bytes are requested, and the
    // one declared here holds the terminator.
    char name[1];
};

// Remembers under which directory and name an inode was found, so that OpenById can later open it
// in the same place. An inode looked up twice gets two records, and the newer one is found first.
// The name is copied, but dir is borrowed, so ForgetLookupDir has to be called before that
// directory object is freed.
u32 CExtFileSystem::SaveLookupInfo(u32 inode, CExtDir* dir, const char* name, u32 length) {
    constexpr u32 kMostNames = 1024;
    auto* record = static_cast<LookupName*>(m_pMemory->Alloc(sizeof(LookupName) + length, TARN_ALLOC_ZERO));
    if (record == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    record->inode = inode;
    record->dirInode = static_cast<u32>(dir->GetId());
    record->dir = dir;
    record->length = length;
    std::memcpy(record->name, name, length);
    record->name[length] = 0;
    // Makes room before linking the new record, so the list stays at 1024 records or fewer. When
    // the last record goes, both ends must become null, or the new record would be linked to freed
    // memory.
    while (m_NameCount >= kMostNames && m_pOldestName != nullptr) {
        LookupName* oldest = m_pOldestName;
        m_pOldestName = oldest->newer;
        if (m_pOldestName != nullptr) m_pOldestName->older = nullptr;
        else m_pNewestName = nullptr;
        m_pMemory->Free(oldest);
        --m_NameCount;
    }
    record->older = m_pNewestName;
    if (m_pNewestName != nullptr) m_pNewestName->newer = record;
    else m_pOldestName = record;
    m_pNewestName = record;
    ++m_NameCount;
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CExtFileSystem::SaveLookupInfo [%lu]%s",
               static_cast<unsigned long>(length), record->name);
    return TARN_OK;
}

// Cuts the records loose from a directory object that is about to go, while keeping them in the
// list. OpenById then falls back to the root as the parent but can still resolve a relative link
// from the directory's inode number.
void CExtFileSystem::ForgetLookupDir(u32 dirInode) {
    for (LookupName* record = m_pNewestName; record != nullptr; record = record->older)
        if (record->dirInode == dirInode) record->dir = nullptr;
}

// A linear search from the newest record, so the latest name of an inode with several links is the
// one returned. The pointer is into the list and lasts until that record is evicted or the list is
// freed.
const CExtFileSystem::LookupName* CExtFileSystem::FindLookupName(u32 inode) const {
    for (const LookupName* record = m_pNewestName; record != nullptr; record = record->older)
        if (record->inode == inode) return record;
    return nullptr;
}

void CExtFileSystem::FreeLookupNames() {
    while (m_pNewestName != nullptr) {
        LookupName* record = m_pNewestName;
        m_pNewestName = record->older;
        m_pMemory->Free(record);
    }
    m_pOldestName = nullptr;
    m_NameCount = 0;
}

// Gives an empty string when the text cannot be produced, so the result can be passed straight to
// a %s in a trace.
const char* CExtFileSystem::TraceName(u32 kind, const void* name, u32 length) {
    const char* text = m_TraceBuffer.Text(m_pMemory, m_pStrings, kind, name, length);
    return text != nullptr ? text : "";
}

// Guards each inode number that comes from a directory entry, a link target or a caller, before an
// inode is read through it. A number refused by the library's test means a damaged volume here,
// hence TARN_ERR_CORRUPT.
u32 CExtFileSystem::CheckNamedInode(u32 inode) {
    if (m_Fs != nullptr && ext2fs_named_inode_ok(m_Fs->super, inode)) return TARN_OK;
    TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR, "Inode %u reached by a name is reserved or out of range",
               inode);
    return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
}

// Opens an inode by number. It checks the number and that the inode is still in use, picks a
// parent directory and a name from the saved lookups, follows a symbolic link when flags is not 0,
// and leaves the opening itself to the parent's OpenChild. *object is null on each failure before
// that call.
u32 CExtFileSystem::OpenById(u64 id, CFSObject** object, u32 flags) {
    if (m_Fs == nullptr || object == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    *object = nullptr;
    UpdateNow();
    if (id == 0 || id > m_Fs->super->s_inodes_count) return TARN_REPORT(m_pLog, TARN_ERR_NOT_FOUND);
    u32 inode = static_cast<u32>(id);
    // Only the root and the files of the volume, never a reserved inode.
    u32 checked = CheckNamedInode(inode);
    if (checked != TARN_OK) return TARN_REPORT(m_pLog, checked);
    InodeRef ref(m_Fs, inode);
    if (!ref.valid()) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    // A link count of 0 marks an inode that no name refers to any more, so the number is stale
    // even though it is in range.
    if (ref.inode()->i_links_count == 0) {
        (void)ref.release();
        return TARN_REPORT(m_pLog, TARN_ERR_NO_INTEGRITY);
    }
    auto* root = static_cast<CExtDir*>(m_pRoot);
    // The root is the volume's own object: the caller gets it, never a second one.
    if (inode == EXT2_ROOT_INO) {
        *object = root;
        return TARN_OK;
    }
    // Found again under the directory and name it was last looked up by, while that
    // directory is open; else under the root without a name.
    CExtDir* parent = root;
    u32 dirInode = EXT2_ROOT_INO;
    const char* name = "";
    u32 length = 0;
    // With a record whose directory is still open, parent, name and length all come from the
    // record. If the directory has been closed, its number alone is used, as the starting point
    // for a relative link.
    if (const LookupName* saved = FindLookupName(inode)) {
        dirInode = saved->dirInode;
        if (saved->dir != nullptr) {
            parent = saved->dir;
            name = saved->name;
            length = saved->length;
        }
    }
    // Links are resolved from the directory the link was found in, because a relative target is
    // meaningless without it. The target number is checked like any other, and the reference is
    // moved to it so that the type test below sees the target and not the link.
    if (flags != 0 && (ref.inode()->i_mode & 0xF000) == 0xA000) {
        ext2_ino_t target = 0;
        errcode_t rc = follow_link(m_Fs, EXT2_ROOT_INO, dirInode, inode, 0, nullptr, &target);
        if (rc != 0) return TARN_REPORT(m_pLog, MapExt2Error(rc));
        checked = CheckNamedInode(target);
        if (checked != TARN_OK) return TARN_REPORT(m_pLog, checked);
        if (ref.open(target) == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
        inode = target;
    }
    bool isDir = (ref.inode()->i_mode & 0xF000) == 0x4000;
    (void)ref.release();
    u32 status = parent->OpenChild(inode, TARN_STR_UTF8, name, length, isDir, object);
    return status == TARN_OK ? TARN_OK : TARN_REPORT(m_pLog, status);
}

// Builds an information record from an inode. The record is cleared first, so name must not point
// into it. The name is optional and is copied as given, without conversion.
u32 CExtFileSystem::GetInodeInfo(u32 inode, ObjectInfo* info, u32 kind, const void* name, u32 length) {
    std::memset(info, 0, sizeof(*info));
    InodeRef ref(m_Fs, inode);
    if (!ref.valid()) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    const Ext2Inode* in = ref.inode();
    u16 type = in->i_mode & 0xF000;
    info->Attributes = type == 0x4000 ? 0x10u : type == 0x8000 ? 0u : type == 0xA000 ? 0x400u : 0x80000000u;
    // Read-only is reported when none of the three write bits is set, which is exactly the state
    // SetInodeInfo produces when it is asked for read-only.
    if ((in->i_mode & 0222) == 0) info->Attributes |= 0x1;
    info->Attributes |= 0x8000000;
    if (in->i_file_acl_lo != 0) info->Attributes |= 0x20000000;
    info->Mode = in->i_mode;
    info->InodeFlags = in->i_flags;
    info->Uid = in->i_uid;
    info->Gid = in->i_gid;
    info->LinkCount = in->i_links_count;
    info->Id = inode;
    if (type == 0x2000 || type == 0x6000) {
        u32 major = 0;
        u32 minor = 0;
        // Device numbers are stored in one of two forms: the old one in the first block word with
        // 8 bits each for major and minor, or, when that word is 0, the wide one in the second
        // word.
        u32 b0 = in->i_block[0];
        if (b0 != 0) {
            major = (b0 >> 8) & 0xFF;
            minor = b0 & 0xFF;
        } else {
            u32 b1 = in->i_block[1];
            major = (b1 >> 8) & 0xFFF;
            minor = (b1 & 0xFF) | ((b1 >> 12) & 0xFFF00);
        }
        // Packs both forms into the wide layout: the low 8 bits of the minor, 12 bits of major
        // from bit 8, the rest of the minor from bit 20. Major 8 with minor 0x12345 gives
        // 0x12300845, and major 8 with minor 1 gives 0x801.
        info->Rdev = ((minor & 0xFFF00) << 12) | (major << 8) | (minor & 0xFF);
    }
    info->LastAccessTime = ToNtTime(in->i_atime);
    info->CreationTime = ToNtTime(in->i_mtime);
    info->LastWriteTime = ToNtTime(in->i_mtime);
    info->ChangeTime = ToNtTime(in->i_ctime);
    info->Size = ext2fs_inode_size_of(in);
    info->AllocationSize = static_cast<u64>(in->i_blocks_lo) * m_pDevice->GetSectorSize();
    if (name != nullptr) {
        u32 unit = getStringCharSize(kind);
        u32 bytes = length * unit;
        // A name too long for the record is cut to whole units: 300 UTF-16 units take 600 bytes,
        // which become 540 bytes and a NameLength of 270. An unsupported kind has unit 0, so
        // nothing is copied.
        if (bytes > sizeof(info->Name)) bytes = sizeof(info->Name) / (unit == 0 ? 1 : unit) * unit;
        info->NameKind = static_cast<u8>(kind);
        info->NameLength = static_cast<u16>(unit == 0 ? 0 : bytes / unit);
        std::memcpy(info->Name, name, bytes);
    }
    return TARN_OK;
}

// Applies the fields selected by mask to one inode and marks it dirty. The write happens when the
// reference is released, so the result of that release is the one that tells whether the change
// was stored.
u32 CExtFileSystem::SetInodeInfo(u32 inode, const ObjectInfo* info, u32 mask) {
    if (IsReadOnly()) return TARN_REPORT(m_pLog, TARN_ERR_READ_ONLY);
    InodeRef ref(m_Fs, inode);
    if (!ref.valid()) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    Ext2Inode* in = ref.inode();
    if ((mask & 0x2) != 0) {
        in->i_flags = (in->i_flags & ~0xF9u) | (info->InodeFlags & 0xF9u);
        ref.markDirty();
    }
    // Replaces the whole mode, type bits included, so the caller has to pass a complete mode and
    // not just permissions. This group takes precedence: when it is selected, the read-only bit of
    // mask is not looked at.
    if ((mask & 0x200) != 0) {
        in->i_mode = info->Mode;
        in->i_uid = static_cast<u16>(info->Uid);
        in->i_gid = static_cast<u16>(info->Gid);
        u16 type = in->i_mode & 0xF000;
        if (type == 0x2000 || type == 0x6000) {
            // A zero first word selects the wide form when GetInodeInfo reads the device number
            // back.
            in->i_block[0] = 0;
            in->i_block[1] = info->Rdev;
        }
        ref.markDirty();
    } else if ((mask & 0x1) != 0) {
        // Translates the read-only attribute into permission bits. With a umask of 022, clearing
        // read-only on mode 0444 adds 0200 and gives 0644; setting it on 0644 removes all write
        // bits and gives 0444. Attributes of exactly 0 add read permission as well.
        u16 mode = in->i_mode;
        if (info->Attributes == 0) mode = static_cast<u16>(mode | (0666 & ~m_Fs->umask));
        else if ((info->Attributes & 0x1) != 0) mode = static_cast<u16>(mode & ~0222);
        else mode = static_cast<u16>(mode | (0222 & ~m_Fs->umask));
        in->i_mode = mode;
        ref.markDirty();
    }
    if ((mask & 0x20) != 0) in->i_ctime = FromNtTime(info->ChangeTime);
    if ((mask & 0x10) != 0) in->i_atime = FromNtTime(info->LastAccessTime);
    if ((mask & 0x8) != 0) in->i_mtime = FromNtTime(info->CreationTime);
    // The inode has one modification time for both fields, so when a caller selects creation and
    // write time together, the write time stands because it is stored last.
    if ((mask & 0x4) != 0) in->i_mtime = FromNtTime(info->LastWriteTime);
    if ((mask & 0x3C) != 0) ref.markDirty();
    errcode_t rc = ref.release();
    return rc == 0 ? TARN_OK : TARN_REPORT(m_pLog, MapExt2Error(rc));
}

namespace {

// The attribute block of an inode, checked.
u32 ReadEaBlock(ext2_filsys fs, u32 inode, u8** out, api::ILog* log) {
    *out = nullptr;
    InodeRef ref(fs, inode);
    if (!ref.valid()) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    blk_t block = ref.inode()->i_file_acl_lo;
    // No attribute block is not an error: the result is TARN_OK with a null pointer, and callers
    // must test both. When a block is returned, the caller owns it and frees it with
    // ext2fs_free_mem.
    if (block == 0) return TARN_OK;
    // The number comes from the disk, so it is held against the volume's range before a block is
    // read through it.
    if (block < fs->super->s_first_data_block || block >= fs->super->s_blocks_count_lo)
        return TARN_REPORT(log, TARN_ERR_CORRUPT);
    u8* buf = nullptr;
    if (ext2fs_get_mem(fs->blocksize, &buf) != 0) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    errcode_t rc = io_channel_read_blk(fs->io, block, 1, buf);
    if (rc != 0) {
        ext2fs_free_mem(&buf);
        return TARN_REPORT(log, MapExt2Error(rc));
    }
    if (TARN::LoadLe32(buf) != 0xEA020000) {
        ext2fs_free_mem(&buf);
        return TARN_REPORT(log, TARN_ERR_CORRUPT);
    }
    *out = buf;
    return TARN_OK;
}

// Walks the entries of an attribute block; false ends the walk.
template <typename F>
u32 ForEachEa(const u8* block, u32 blockSize, F&& visit) {
    // Entries start behind a 32-byte header. Each has 16 fixed bytes followed by its name, while
    // its value lies elsewhere in the block at an offset counted from the block's start.
    u32 at = 32;
    // An entry takes at least 16 bytes, so no valid block holds more than blockSize / 16 of them.
    // Running out of turns without meeting the zero word that ends the list means damage.
    for (u32 guard = 0; guard < blockSize / 16; ++guard) {
        if (at + 16 > blockSize) return TARN_ERR_CORRUPT;
        if (TARN::LoadLe32(block + at) == 0) return TARN_OK;
        u32 nameLength = block[at];
        if (at + 16 + nameLength > blockSize) return TARN_ERR_CORRUPT;
        u32 valueOffset = TARN::LoadLe16(block + at + 2);
        u32 valueSize = TARN::LoadLe32(block + at + 8);
        // Summed in 64 bits, because a damaged valueSize near 4 GiB would wrap in 32 bits and pass
        // the test.
        if (static_cast<u64>(valueOffset) + valueSize > blockSize) return TARN_ERR_CORRUPT;
        if (!visit(reinterpret_cast<const char*>(block + at + 16), nameLength, block + valueOffset, valueSize))
            return TARN_OK;
        // The next entry starts at the following multiple of 4. An entry at 32 with a 5-byte name
        // ends at 53, and (32 + 5 + 19) & ~3 gives 56.
        at = (at + nameLength + 19) & ~3u;
    }
    return TARN_ERR_CORRUPT;
}

}  // namespace

// Writes the attribute names one after another, each with a terminating zero. *length receives the
// space that all names need, even when they do not fit, so a call with a null buffer finds out the
// size; it answers TARN_ERR_MORE_DATA if there are any names.
u32 CExtFileSystem::ListEa(u32 inode, void* buffer, u32 size, u32* length) {
    if (length == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    *length = 0;
    u8* block = nullptr;
    u32 status = ReadEaBlock(m_Fs, inode, &block, m_pLog);
    if (status != TARN_OK || block == nullptr) return status;
    u32 result = TARN_OK;
    u32 used = 0;
    status = ForEachEa(block, m_Fs->blocksize, [&](const char* name, u32 nameLength, const u8*, u32) {
        if (buffer != nullptr && used + nameLength + 1 <= size) {
            std::memcpy(static_cast<u8*>(buffer) + used, name, nameLength);
            static_cast<u8*>(buffer)[used + nameLength] = 0;
        } else {
            result = TARN_ERR_MORE_DATA;
        }
        // Counted for names that were left out too. Once one name does not fit, used exceeds size
        // and no later, shorter name can slip in behind the gap.
        used += nameLength + 1;
        return true;
    });
    ext2fs_free_mem(&block);
    *length = used;
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return result;
}

// Finds an attribute by an exact comparison of length and bytes. A name that does not exist gives
// TARN_OK with *length 0. With a null buffer just the size is reported; with one too small,
// *length holds the size needed and nothing is copied.
u32 CExtFileSystem::GetEa(u32 inode, const char* name, u32 nameLength, void* buffer, u32 size, u32* length) {
    if (length == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    *length = 0;
    u8* block = nullptr;
    u32 status = ReadEaBlock(m_Fs, inode, &block, m_pLog);
    if (status != TARN_OK || block == nullptr) return status;
    u32 result = TARN_OK;
    status = ForEachEa(block, m_Fs->blocksize, [&](const char* entry, u32 entryLength, const u8* value, u32 valueSize) {
        if (entryLength != nameLength || std::memcmp(entry, name, nameLength) != 0) return true;
        *length = valueSize;
        if (buffer != nullptr) {
            // Name and value as text, both bounded by their lengths (neither ends in a 0 on
            // the disk) and the value cut at 255 bytes.
            const int shown = static_cast<int>(valueSize < 255 ? valueSize : 255);
            m_pLog->Trace(TARN_LOG_CALLS, TARN_LEVEL_CALLS, "EA %.*s=%.*s", static_cast<int>(entryLength), entry, shown,
                          reinterpret_cast<const char*>(value));
            if (valueSize <= size) std::memcpy(buffer, value, valueSize);
            else result = TARN_ERR_MORE_DATA;
        }
        // Ends the walk at the match, so entries behind it are neither visited nor checked.
        return false;
    });
    ext2fs_free_mem(&block);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return result;
}

u32 CExtFileSystem::SetState(bool clean) {
    if (IsReadOnly()) return TARN_REPORT(m_pLog, TARN_ERR_READ_ONLY);
    Ext2Super* sb = m_Fs->super;
    // Clean only where the volume was clean at mount; the errors bit is never cleared.
    sb->s_state = static_cast<u16>(clean ? (sb->s_state | (m_StateAtMount & 1u)) : (sb->s_state & ~1u));
    m_Fs->flags |= EXT2_FLAG_DIRTY | EXT2_FLAG_MASTER_SB_ONLY;
    (void)ext2fs_flush(m_Fs, true);
    return TARN_OK;
}

// Copies part of the block bitmap out behind an 8-byte header: the first block covered, then the
// number of bits. IoControl guarantees at least 8 output bytes, so room cannot wrap below zero,
// and exactly 8 is refused because it leaves no space for bits.
u32 CExtFileSystem::VolumeBitmap(const void* input, void* output, u32 outputSize, u32* returned) {
    u32 first = TARN::LoadLe32(input);
    const Ext2Super* sb = m_Fs->super;
    if (first > sb->s_blocks_count_lo) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    if (outputSize == 8) return TARN_REPORT(m_pLog, TARN_ERR_BUFFER_TOO_SMALL);
    u64 bytesTotal = (static_cast<u64>(sb->s_blocks_count_lo) + 7) / 8;
    u8* bits = nullptr;
    if (ext2fs_get_memzero(bytesTotal + 8, &bits) != 0) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    u32 start = 0;
    u32 end = 0;
    u8* copy = nullptr;
    if (ext2fs_get_memzero(bytesTotal + 8, &copy) != 0 ||
        ext2fs_get_block_bitmap_bits(m_Fs, copy, &start, &end) == nullptr) {
        ext2fs_free_mem(&bits);
        ext2fs_free_mem(&copy);
        return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    }
    // Bit 0 is block 0: blocks before the first data block count as used.
    u32 shift = sb->s_first_data_block;
    for (u64 b = 0; b < sb->s_blocks_count_lo; ++b) {
        bool used = b < shift || ((copy[(b - shift) >> 3] >> ((b - shift) & 7)) & 1) != 0;
        if (used) bits[b >> 3] = static_cast<u8>(bits[b >> 3] | (1u << (b & 7)));
    }
    ext2fs_free_mem(&copy);
    // Rounded down so that the copy starts on a whole byte. With 1000 blocks and first 13, the
    // answer starts at block 8 and 124 bytes are available; an output of 108 bytes takes 100 of
    // them, reports 800 bits and returns TARN_ERR_MORE_DATA.
    u32 aligned = first & ~7u;
    u64 available = bytesTotal - aligned / 8;
    u64 room = outputSize - 8;
    u64 n = available < room ? available : room;
    u8* out = static_cast<u8*>(output);
    TARN::StoreLe32(out, aligned);
    TARN::StoreLe32(out + 4, static_cast<u32>(n * 8));
    std::memcpy(out + 8, bits + aligned / 8, n);
    ext2fs_free_mem(&bits);
    *returned = static_cast<u32>(8 + n);
    return n < available ? TARN_ERR_MORE_DATA : TARN_OK;
}

// Stores the full number of bad blocks, then as many pairs of block number and run length 1 as
// fit. The caller can see from the count how much was left out.
u32 CExtFileSystem::BadBlocks(void* output, u32 outputSize, u32* returned) {
    badblocks_list list = nullptr;
    errcode_t rc = ext2fs_read_bb_inode(m_Fs, &list);
    if (rc != 0) {
        ext2fs_badblocks_list_free(list);
        return TARN_REPORT(m_pLog, MapExt2Error(rc));
    }
    u8* out = static_cast<u8*>(output);
    // The table in IoControl demands 12 bytes, room for the count and one pair, so the subtraction
    // cannot wrap. An output of 28 bytes gives 16 / 8 + 1 = 3 pairs, which end exactly at byte 28.
    u32 fit = (outputSize - 12) / 8 + 1;
    TARN::StoreLe32(out, list->num);
    u32 stored = 0;
    for (; stored < list->num && stored < fit; ++stored) {
        TARN::StoreLe32(out + 4 + stored * 8, list->list[stored]);
        TARN::StoreLe32(out + 8 + stored * 8, 1);
    }
    *returned = 4 + 8 * stored;
    bool more = list->num > stored;
    ext2fs_badblocks_list_free(list);
    return more ? TARN_ERR_MORE_DATA : TARN_OK;
}

namespace {

// The inode of an open directory or file object.
u32 ObjectInode(CFSObject* object, u32* ino, CExtFile** file) {
    *file = nullptr;
    if (object->GetType() == TARN_OBJECT_DIR) {
        *ino = static_cast<u32>(object->GetId());
        return TARN_OK;
    }
    if (object->GetType() == TARN_OBJECT_FILE) {
        *file = static_cast<CExtFile*>(object);
        *ino = static_cast<u32>(object->GetId());
        return TARN_OK;
    }
    return TARN_ERR_NOT_A_DIR;
}

}  // namespace

// Looks a handle up by comparing it with the addresses of open objects, beginning with the root.
// Zero and unknown values give null, so callers can act on the result without having dereferenced
// the caller's number.
CFSObject* CExtFileSystem::FindOpenObject(u64 handle) {
    auto* root = static_cast<CExtDir*>(m_pRoot);
    if (root == nullptr || handle == 0) return nullptr;
    if (static_cast<u64>(reinterpret_cast<std::uintptr_t>(root)) == handle) return root;
    return root->FindOpen(handle);
}

// Lists an object's extents from a starting block. The output holds the number of extents, the
// starting block, then pairs of the block just behind each extent and its place on the volume. An
// extent's length is therefore its end minus the previous end.
u32 CExtFileSystem::ObjectExtents(CFSObject* object, const void* input, void* output, u32 outputSize, u32* returned) {
    const u8* in = static_cast<const u8*>(input);
    if (TARN::LoadLe16(in + 8) != 0 || TARN::LoadLe32(in + 12) != 0) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u32 ino = 0;
    CExtFile* file = nullptr;
    u32 status = ObjectInode(object, &ino, &file);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    InodeRef ref(m_Fs, ino);
    if (!ref.valid()) return TARN_REPORT(m_pLog, MapExt2Error(EXT2_ET_NO_MEMORY));
    // Rounded up: a size of 10000 with 4096-byte blocks gives 3. A start at or beyond this count
    // gives no extents, and the call still succeeds with 16 bytes returned.
    u64 blocks = (ext2fs_inode_size_of(ref.inode()) + m_Fs->blocksize - 1) / m_Fs->blocksize;
    u32 start = TARN::LoadLe32(in + 20);
    u8* out = static_cast<u8*>(output);
    // One pair fits the required minimum of 16 bytes and each further 8 bytes add one: 32 bytes
    // hold 3.
    u32 fit = (outputSize - 16) / 8 + 1;
    u32 count = 0;
    TARN::StoreLe32(out + 4, start);
    *returned = 16;
    u64 at = start;
    u32 result = TARN_OK;
    while (at < blocks) {
        if (count == fit) {
            result = TARN_ERR_MORE_DATA;
            break;
        }
        blk_t physical = 0;
        u32 length = 0;
        u64 want = blocks - at;
        errcode_t rc = ext2fs_map_blocks(m_Fs, ref, file != nullptr ? file->File()->extent : nullptr, 0,
                                         static_cast<blk_t>(at), static_cast<u32>(want > 0x80000000ull ? 0x80000000ull : want),
                                         &physical, &length, nullptr);
        if (rc != 0) return TARN_REPORT(m_pLog, MapExt2Error(rc));
        // Guarantees progress: a mapping of length 0 would otherwise leave the loop at the same
        // block until the output was full.
        if (length == 0) length = 1;
        TARN_TRACE(m_pLog, 0x20, 8, "IOCTL Extents vcn=%d lcn=%d len=%d", static_cast<int>(at),
                   static_cast<int>(physical), static_cast<int>(length));
        at += length;
        TARN::StoreLe32(out + 8 + count * 8, static_cast<u32>(at));
        // A physical block of 0 means a hole, which the caller sees as 0xFFFFFFFF.
        TARN::StoreLe32(out + 12 + count * 8, physical == 0 ? 0xFFFFFFFFu : physical);
        // The first pair is already part of the initial 16, so only later ones add to the byte
        // count.
        if (count > 0) *returned += 8;
        count++;
    }
    TARN::StoreLe32(out, count);
    return result;
}

u32 CExtFileSystem::ObjectSizes(CFSObject* object, void* output, u32* returned) {
    std::memset(output, 0, 32);
    *returned = 32;
    u32 ino = 0;
    CExtFile* file = nullptr;
    u32 status = ObjectInode(object, &ino, &file);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    InodeRef ref(m_Fs, ino);
    if (!ref.valid()) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    u8* out = static_cast<u8*>(output);
    TARN::StoreLe64(out, static_cast<u64>(ref.inode()->i_blocks_lo) * m_pDevice->GetSectorSize());
    TARN::StoreLe64(out + 8, ext2fs_inode_size_of(ref.inode()));
    return TARN_OK;
}

// Handles control requests in fixed stages: known code, buffer sizes, object handle, then the
// switch. The handlers rely on this order, since they read and write their minimum sizes without
// checking again. *returned starts at 0 and is set by the requests that produce output.
u32 CExtFileSystem::IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                              u32* returned) {
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CExtFileSystem::IoControl: %u, [0x%p, 0x%x], [0x%p, 0x%x]",
               code, input, inputSize, output, outputSize);
    u32 local = 0;
    if (returned == nullptr) returned = &local;
    *returned = 0;
    if (m_Fs == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NOT_MOUNTED);
    struct Entry {
        u32 code;
        u32 minIn;
        u32 minOut;
    };
    // Each entry is a code with the fewest input and output bytes it needs. Zero means that the
    // buffer is not checked at all, so a handler with a 0 must cope with a null or short buffer
    // itself, as the shrink request 34 does. A new request needs an entry here as well as a case
    // below.
    static const Entry table[] = {{1, 0, 4},   {10, 4, 8},  {12, 0, 8},  {13, 4, 8},  {14, 8, 4},
                                  {16, 0, 4},  {17, 0, 0},  {18, 0, 0},  {21, 0, 192}, {29, 0, 8},
                                  {30, 16, 0}, {33, 0, 8},  {34, 0, 0},  {40, 0, 12}, {51, 24, 16},
                                  {89, 8, 32}};
    const Entry* entry = nullptr;
    for (const Entry& e : table)
        if (e.code == code) entry = &e;
    if (entry == nullptr) {
        if (m_pLog != nullptr)
            (void)m_pLog->ErrorMsg(TARN_ERR_NOT_IMPLEMENTED, kSourceTag, __LINE__,
                                   "CExtFileSystem::IoControl: I/O code %u is not implemented", code);
        return TARN_ERR_NOT_IMPLEMENTED;
    }
    auto fail = [&](u32 line, const char* text) {
        if (m_pLog != nullptr) (void)m_pLog->ErrorMsg(TARN_ERR_BAD_PARAMS, kSourceTag, line, "%s", text);
        return TARN_ERR_BAD_PARAMS;
    };
    if (entry->minIn != 0 && (input == nullptr || inputSize < entry->minIn))
        return fail(__LINE__, "Input buffer is too small");
    if (entry->minOut != 0 && output == nullptr) return fail(__LINE__, "No output buffer");
    if (entry->minOut != 0 && outputSize < entry->minOut)
        return fail(__LINE__, "Output buffer is too small to return any data");
    CFSObject* object = nullptr;
    if (code == 51 || code == 89) {
        // The caller names the object by a handle word: it is looked up among this
        // volume's open objects, never followed as an address.
        u64 handle = TARN::LoadLe64(input);
        object = FindOpenObject(handle);
        if (object == nullptr) {
            if (m_pLog != nullptr)
                (void)m_pLog->ErrorMsg(TARN_ERR_BAD_PARAMS, kSourceTag, __LINE__, "Invalid object handle %p",
                                       reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle)));
            return TARN_ERR_BAD_PARAMS;
        }
    }
    UpdateNow();
    u8* out = static_cast<u8*>(output);
    u64 deviceSize = m_pDevice->GetSize();
    switch (code) {
        case 1:
            TARN::StoreLe32(out, TARN_FS_EXT);
            *returned = 4;
            return TARN_OK;
        case 10:
            return VolumeBitmap(input, output, outputSize, returned);
        case 12:
            TARN::StoreLe64(out, static_cast<u64>(m_Fs->super->s_blocks_count_lo) * m_Fs->blocksize);
            *returned = 8;
            return TARN_OK;
        case 13: {
            // Widened before multiplying, because the byte offset outgrows 32 bits long before the
            // block number does: block 0x200000 of 4096 bytes lies at 8 GiB.
            u64 offset = static_cast<u64>(TARN::LoadLe32(input)) * m_Fs->blocksize;
            if (offset >= deviceSize) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
            TARN::StoreLe64(out, offset);
            *returned = 8;
            return TARN_OK;
        }
        case 14: {
            u64 offset = TARN::LoadLe64(input);
            if (offset >= deviceSize) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
            TARN::StoreLe32(out, static_cast<u32>(offset / m_Fs->blocksize));
            *returned = 4;
            return TARN_OK;
        }
        case 16:
            // Answers 1 for a volume whose clean bit is not set, the reverse of the bit itself.
            TARN::StoreLe32(out, (m_Fs->super->s_state & 1) == 0 ? 1 : 0);
            *returned = 4;
            return TARN_OK;
        case 17:
            return SetState(false);
        case 18:
            return SetState(true);
        case 21: {
            std::memset(out, 0, 192);
            std::memcpy(out, GetFsName(), 4);
            std::memcpy(out + 16, m_Fs->super->s_volume_name, 128);
            std::memcpy(out + 144, m_Fs->super->s_uuid, 8);
            u64 apb = m_Fs->blocksize / 4;
            // The reach of a triple-indirect block, taken as the largest file size: with 4096-byte
            // blocks each indirect block holds 1024 numbers, giving 4096 * 1024^3 bytes, or 4 TiB.
            TARN::StoreLe64(out + 152, static_cast<u64>(m_Fs->blocksize) * apb * apb * apb);
            TARN::StoreLe32(out + 168, 255);
            TARN::StoreLe32(out + 172, TARN_VOLUME_FLAGS | (IsReadOnly() ? TARN_VOLUME_FLAG_READONLY : 0u));
            *returned = 192;
            return TARN_OK;
        }
        case 40:
            return BadBlocks(output, outputSize, returned);
        case 51:
            return ObjectExtents(object, input, output, outputSize, returned);
        case 89:
            return ObjectSizes(object, output, returned);
        case 29:
            return OnQueryLedraExtend(output, returned);
        case 30:
            return OnLedraExtend(input);
        case 33:
            return OnQueryLedraShrink(input, inputSize, output, returned);
        case 34:
            return OnLedraShrink(input, inputSize);
        default:
            return TARN_REPORT(m_pLog, TARN_ERR_NOT_IMPLEMENTED);
    }
}

// Yields a block count and not a block number: if the highest used block is 999, the result is
// 1000, the smallest size that keeps it without moving anything. The bitmap is read on first need.
u32 CExtFileSystem::GetLastUsedBlock(u32* block) {
    if (block == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    if (m_Fs->block_map == nullptr) {
        errcode_t rc = ext2fs_read_block_bitmap(m_Fs);
        if (rc != 0) return TARN_REPORT(m_pLog, MapExt2Error(rc));
    }
    u32 last = m_Fs->super->s_blocks_count_lo - 1;
    while (last > 0 && ext2fs_test_generic_bitmap(m_Fs->block_map, last) != 1) last--;
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "GetLastUsedBlock 0x%x", last);
    *block = last + 1;
    return TARN_OK;
}

// The largest block count the volume can grow to. Without descriptor groups, the limit is the room
// for group descriptors, used plus reserved: 256 such blocks of 128 descriptors with 32768 blocks
// per group allow 1073741824 blocks, plus the first data block.
u64 CExtFileSystem::LargestBlocks() {
    const Ext2Super* sb = m_Fs->super;
    if (sb->s_log_groups_per_flex == 0) return 0xFFFFFFFFull;
    if ((sb->s_feature_incompat & 0x10) == 0)
        return (static_cast<u64>(sb->s_reserved_gdt_blocks) + m_Fs->desc_blocks) * (m_Fs->blocksize / EXT2_DESC_SIZE) *
                   sb->s_blocks_per_group +
               sb->s_first_data_block;
    // With descriptor groups the descriptors are no limit of their own: only the 32-bit
    // block numbers are.
    return 0xFFFFFFFFull;
}

u32 CExtFileSystem::OnQueryLedraExtend(void* output, u32* returned) {
    u64 largest = LargestBlocks();
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "OnQueryLedraExtend %llx",
               static_cast<unsigned long long>(largest));
    TARN::StoreLe64(output, largest * m_Fs->blocksize);
    *returned = 8;
    return TARN_OK;
}

// Answers the smallest size in bytes. Without input, or with bit 0 of the flags set, that is the
// size reachable without moving data; otherwise it is the library's estimate for a shrink that
// relocates blocks. OnLedraShrink without input aims for the first of these.
u32 CExtFileSystem::OnQueryLedraShrink(const void* input, u32 inputSize, void* output, u32* returned) {
    u32 flags = input != nullptr && inputSize >= 4 ? TARN::LoadLe32(input) : 0;
    u32 result = 0;
    if (input == nullptr || (flags & 1) != 0) {
        u32 status = GetLastUsedBlock(&result);
        if (status != TARN_OK) return status;
    } else {
        result = calculate_minimum_resize_size(m_Fs);
    }
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "OnQueryLedraShrink 0x%x", result);
    TARN::StoreLe64(output, static_cast<u64>(result) * m_Fs->blocksize);
    *returned = 8;
    return TARN_OK;
}

// Called by the resizer as it works through its passes. A return other than 0 stops the resize,
// and TARN_ERR_CANCELLED then comes back through resize_fs to RunResize. Without a progress
// object, or with an empty pass, there is nothing to show and the work goes on.
errcode_t ResizeProgressCallback(ext2_resize_t rfs, int pass, u32 current, u32 max) {
    auto* progress = static_cast<IResizeProgress*>(rfs->prog_data);
    if (progress == nullptr || max == 0) return 0;
    // A position of 0 marks the start of a pass: the range and title are set then, and cancelling
    // is not looked at until the next step.
    if (current == 0) {
        u64 total = max;
        progress->SetRange(0, &total, "%s", "");
        static const char* const titles[] = {"...", "Extending the inode table...", "Relocating blocks...",
                                             "Scanning inode table...", "Updating inode references...",
                                             "Moving inode table..."};
        progress->Message(1, "%s", pass >= 1 && pass <= 5 ? titles[pass] : titles[0]);
    } else if (progress->IsCancelRequested(0)) {
        i32 answer = progress->Ask(4, "%s",
                                   "If you break the operation file system may be inconsistancy.\n"
                                   "Do you really want to break the operation?");
        if (answer == 6) return TARN_ERR_CANCELLED;
    }
    u64 position = current;
    progress->SetPosition(&position);
    return 0;
}

// Runs a grow or a shrink to newBlocks. On success the library handle is gone and m_Fs is null, so
// the caller must call Init before using the volume again; until then IoControl answers
// TARN_ERR_NOT_MOUNTED. An unchanged size returns at once and keeps the volume mounted.
u32 CExtFileSystem::RunResize(u32 newBlocks, IResizeProgress* progress, const char* title) {
    if (newBlocks == m_Fs->super->s_blocks_count_lo) return TARN_OK;
    if (progress != nullptr) progress->Begin("%s", title);
    const Ext2Super* sb = m_Fs->super;
    errcode_t rc = 0;
    bool refused = false;
    if ((sb->s_feature_compat & ~0x3Fu) != 0) {
        if (progress != nullptr) progress->Message(1, "%s", "ERROR init resize for unsupported feature");
        // Refusals are noted and not returned here, so that End is still called for the Begin
        // above.
        refused = true;
    } else if ((sb->s_feature_incompat & 0x200) != 0 && (sb->s_feature_compat & 0x10) == 0 &&
               (sb->s_feature_incompat & 0x10) == 0) {
        // Without reserved descriptor blocks a grow past the descriptor room moves group
        // tables; META_BG descriptors never outgrow their room, so they pass.
        if (progress != nullptr)
            progress->Message(1, "%s", "ERROR init resize for unsupported combination FLEX_BG and RESIZE_INODE");
        refused = true;
    } else {
        // The root directory's record lives in the cache the resize ends with the handle.
        auto* root = static_cast<CExtDir*>(m_pRoot);
        if (root != nullptr) (void)root->Inode().release();
        u32 blocks = newBlocks;
        rc = resize_fs(m_Fs, &blocks, ResizeProgressCallback, progress);
        TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "Resize to 0x%x rc=%ld", blocks, static_cast<long>(rc));
        if (rc == 0) {
            // A successful resize has disposed of the handle, so the pointer is dropped without a
            // close. The root's reference is told to forget its record too, because a normal
            // release would reach into the freed cache.
            m_Fs = nullptr;
            if (root != nullptr) root->Inode().forget();
        } else if (root != nullptr) {
            (void)root->Inode().open(EXT2_ROOT_INO);
        }
    }
    if (progress != nullptr) progress->End();
    if (refused) return TARN_REPORT(m_pLog, TARN_ERR_RESIZE_UNSUPPORTED);
    if (rc == TARN_ERR_CANCELLED) return TARN_REPORT(m_pLog, TARN_ERR_CANCELLED);
    return rc == 0 ? TARN_OK : TARN_REPORT(m_pLog, MapExt2Error(rc));
}

// The input holds the new size in bytes at offset 0 and the progress object at offset 8. The size
// is first limited to what the descriptors allow, and then must fit the device.
u32 CExtFileSystem::OnLedraExtend(const void* input) {
    if (IsReadOnly()) return TARN_REPORT(m_pLog, TARN_ERR_READ_ONLY);
    const u8* in = static_cast<const u8*>(input);
    u32 old = m_Fs->super->s_blocks_count_lo;
    u32 blocks = static_cast<u32>(TARN::LoadLe64(in) / m_Fs->blocksize);
    // The progress object's address fills the 8 bytes from offset 8 (a 32-bit address
    // leaves the upper half 0).
    auto* progress = reinterpret_cast<IResizeProgress*>(static_cast<std::uintptr_t>(TARN::LoadLe64(in + 8)));
    TARN_TRACE(m_pLog, TARN_LOG_INFO, TARN_LEVEL_INFO, "OnLedraExtend 0x%x->0x%x", old, blocks);
    u64 largest = LargestBlocks();
    if (largest <= 0xFFFFFFFFull && largest < blocks) {
        blocks = static_cast<u32>(largest);
        TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR, "Limit to 0x%x", blocks);
    }
    // A grow writes the new groups' tables: a size past the device's end is refused
    // before anything is written.
    u64 deviceBlocks = m_pDevice->GetSize() / m_Fs->blocksize;
    if (blocks > deviceBlocks) {
        if (m_pLog != nullptr)
            (void)m_pLog->ErrorMsg(TARN_ERR_BAD_PARAMS, kSourceTag, __LINE__,
                                   "OnLedraExtend: 0x%x blocks do not fit the device of 0x%llx blocks", blocks,
                                   static_cast<unsigned long long>(deviceBlocks));
        return TARN_ERR_BAD_PARAMS;
    }
    return RunResize(blocks, progress, "Extending ledra volume...");
}

// The input is laid out the other way round from the extend request: progress object at offset 0,
// new size in bytes at offset 8. With no input at all, the volume shrinks to just behind its last
// used block and reports no progress.
u32 CExtFileSystem::OnLedraShrink(const void* input, u32 inputSize) {
    if (IsReadOnly()) return TARN_REPORT(m_pLog, TARN_ERR_READ_ONLY);
    u32 old = m_Fs->super->s_blocks_count_lo;
    u32 blocks = 0;
    IResizeProgress* progress = nullptr;
    // IoControl's table sets no minimum for this request because null input is valid, so the
    // length is tested here.
    if (input != nullptr && inputSize >= 16) {
        const u8* in = static_cast<const u8*>(input);
        progress = reinterpret_cast<IResizeProgress*>(static_cast<std::uintptr_t>(TARN::LoadLe64(in)));
        blocks = static_cast<u32>(TARN::LoadLe64(in + 8) / m_Fs->blocksize);
    } else if (input != nullptr) {
        // A shorter input holds no size: refused rather than read past its end.
        return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    } else {
        u32 status = GetLastUsedBlock(&blocks);
        if (status != TARN_OK) return status;
    }
    TARN_TRACE(m_pLog, TARN_LOG_INFO, TARN_LEVEL_INFO, "OnLedraShrink 0x%x->0x%x", old, blocks);
    return RunResize(blocks, progress, "Shrinking ledra volume...");
}

}  // namespace TARN::Ledra
