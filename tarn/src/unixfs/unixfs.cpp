// The Unix-style volume object: Init, ReInit, Flush, volume information, destruction.
#include "unixfs/unixfs.h"

#include "tarn/report.h"
#include "tarn/strings.h"
#include "unixfs/unixdir.h"
#include "unixfs/unixinode.h"

namespace TARN {

static constexpr const char kSourceTag[] = "unixfs\\unixfs";

// Both the volume id and the stored label are handled at this width, so a change made for one also
// changes the other.
static constexpr u32 kIdBytes = 16;

CUnixFileSystem::CUnixFileSystem(api::IMemoryManager* memory, api::IStringManager* strings,
                                 api::ITime* time, api::ILog* log)
    : CFileSystem(memory), m_pStrings(strings), m_pTime(time), m_pLog(log) {
    // The list head carries no object of its own; CloseAll reads IsLinked on it as "something is
    // still open".
    m_OpenedById.Init(nullptr);
}

// The order matters. The first Flush runs while the root and the superblock object still exist,
// and CloseAll then lets go of the open objects before the superblock object is deleted. m_super
// was obtained from that object, so it is cleared along with it.
CUnixFileSystem::~CUnixFileSystem() {
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "~CUnixFileSystem");
    (void)Flush(0);
    CloseAll();
    FreeDevices();
    delete m_pSuperBlock;
    m_pSuperBlock = nullptr;
    m_super = nullptr;
    CloseAll();
    m_TraceBuffer.Free(m_pMemoryManager);
}

void CUnixFileSystem::Destroy() { delete this; }

void CUnixFileSystem::CloseAll() {
    // Objects opened by id and never closed hold inode references that must go before the
    // superblock object does; a directory among them closes its own open children.
    bool lost = m_OpenedById.IsLinked();
    while (m_OpenedById.IsLinked()) {
        CFSObject* object = m_OpenedById.next->object;
        TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR, "Close lost %s %p, r=%llx, rf=%d",
                   object->GetType() == TARN_OBJECT_DIR ? "dir" : "file", static_cast<void*>(object),
                   static_cast<unsigned long long>(object->GetId()), static_cast<int>(object->GetOpenCount()));
        // The loop takes the head's next link each time, so unlinking is what moves it on. A
        // failed flush is ignored so that one bad object does not keep the rest open, and the
        // object is not touched again afterwards.
        object->GetLink()->Unlink();
        (void)object->Flush(1);
    }
    CUnixDir::CloseAll(this);
    m_pBaseDir = nullptr;
    // The destructor's own Flush ran before these objects were closed, so whatever their closing
    // changed needs another one, this time down to the device. Once the superblock object is gone
    // there is nothing to flush.
    if (lost && m_pSuperBlock != nullptr) (void)TARN_REPORT(m_pLog, Flush(1));
}

const char* CUnixFileSystem::TraceName(u32 kind, const void* name, u32 length) {
    return m_TraceBuffer.Text(m_pMemoryManager, m_pStrings, kind, name, length);
}

// Frees only the pointer array that Init copied; the devices themselves are not released here.
void CUnixFileSystem::FreeDevices() {
    if (m_pDevices != nullptr) m_pMemoryManager->Free(m_pDevices);
    m_pDevices = nullptr;
}

// Before a superblock object exists the device alone decides; with neither, the answer is false.
bool CUnixFileSystem::IsReadOnly() {
    if (m_pSuperBlock != nullptr && m_pSuperBlock->IsReadOnly()) return true;
    return m_pDevice != nullptr && m_pDevice->IsReadOnly();
}

// Serves both the first mount and a remount through ReInit. The devices must outlive the volume,
// but the caller's array need not, since its pointers are copied.
u32 CUnixFileSystem::Init(api::IDeviceRWBlock** devices, u32 count, u32 options, u32* outFlags) {
    if (m_pLog != nullptr && devices != nullptr && count != 0 && devices[0] != nullptr)
        TARN_TRACE(m_pLog, TARN_LOG_INFO, TARN_LEVEL_INFO, "CLedraFileSystem::Init rw sect=%d opt 0x%x",
                   static_cast<int>(devices[0]->GetSectorSize()), options);
    if (devices == nullptr || count == 0 || devices[0] == nullptr)
        return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    m_pDevice = devices[0];
    m_Options = options;
    // ReInit passes m_pDevices itself; without this test the array would be freed and then copied
    // from.
    if (devices != m_pDevices) {
        FreeDevices();
        m_DeviceCount = 0;
        // Keeps the byte count within 32 bits. With 8-byte pointers the largest count is
        // 536870911; one more would make 4294967296 bytes, which the cast turns into 0.
        if (count > 0xFFFFFFFFu / sizeof(api::IDeviceRWBlock*)) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
        auto** copy = static_cast<api::IDeviceRWBlock**>(
            m_pMemoryManager->Alloc(static_cast<u32>(count * sizeof(api::IDeviceRWBlock*)), 0));
        if (copy == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
        for (u32 i = 0; i < count; ++i) copy[i] = devices[i];
        m_pDevices = copy;
    }
    m_DeviceCount = count;
    if (outFlags != nullptr) *outFlags = 0;
    // A remount keeps the existing superblock object and only initialises it again. If that fails,
    // the object stays and the destructor deletes it.
    if (m_pSuperBlock == nullptr) {
        u32 status = CreateSuperBlock(&m_pSuperBlock);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    }
    u32 status = m_pSuperBlock->Init(m_pDevice, m_pStrings, m_pTime, outFlags,
                                     (options & TARN_MOUNT_NO_REPLAY) == 0, 0, 0);
    if (status != TARN_OK) return status;
    // Set only after a successful load: on a first mount that fails, m_super stays null and the
    // volume information calls answer TARN_ERR_NOT_MOUNTED.
    m_super = m_pSuperBlock->GetRawSuperBlock();
    return OpenRoot();
}

u32 CUnixFileSystem::OpenRoot() {
    TARN_TRACE(m_pLog, TARN_LOG_INFO, TARN_LEVEL_INFO, "CUnixFileSystem::OpenRoot");
    // A remount arrives here with the root still open; it is kept, and the call succeeds.
    if (m_pRoot != nullptr) {
        TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR, "Root is already opened");
        return TARN_OK;
    }
    CDir* root = nullptr;
    u32 status = CreateRootDir(&root);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    m_pRoot = root;
    return TARN_OK;
}

u32 CUnixFileSystem::ReInit(u32 options, u32* outFlags) {
    bool readOnlyDevice = m_pDevice == nullptr || m_pDevice->IsReadOnly();
    TARN_TRACE(m_pLog, TARN_LOG_INFO, TARN_LEVEL_INFO, "CUnixFs::ReInit %s", readOnlyDevice ? "ro" : "rw");
    // Nothing is reloaded in this case: the new options are not stored and *outFlags is not
    // written.
    if (readOnlyDevice) return TARN_OK;
    // Changes must be written before the block cache is emptied; if the flush fails, the cache is
    // left alone.
    u32 status = Flush(0);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (m_pSuperBlock != nullptr) {
        status = m_pSuperBlock->EmptyBlockCache();
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    }
    return Init(m_pDevices, m_DeviceCount, options, outFlags);
}

// Works from the top down: the root's tree, then the superblock object, then the device if asked.
// The first failure stops the steps below it. A read-only or unloaded volume succeeds without
// writing.
u32 CUnixFileSystem::Flush(u8 alsoDevice) {
    bool readOnly = IsReadOnly();
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CUnixFileSystem::Flush, ReadOnly = %d", readOnly ? 1 : 0);
    if (readOnly || m_pSuperBlock == nullptr || !m_pSuperBlock->IsLoaded()) return TARN_OK;
    u32 status = TARN_OK;
    if (m_pRoot != nullptr) {
        status = m_pRoot->Flush(0);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    }
    status = m_pSuperBlock->Flush();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (alsoDevice != 0 && m_pDevice != nullptr) {
        status = m_pDevice->Flush(0);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    }
    return TARN_OK;
}

// Each output is optional. The counts are filled in before the serial buffer is checked, so they
// may be set even when the call fails.
u32 CUnixFileSystem::GetVolumeInfo(u64* freeBlocks, u64* totalBlocks, u32* blockSize, void* serial,
                                   u32 serialSize, u32* serialLength, u32 labelKind, void* label,
                                   u32 labelCapacity, u32* state, u32* sectorSize) {
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CUnixFileSystem::GetVolumeInfo");
    if (m_pSuperBlock == nullptr || m_super == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NOT_MOUNTED);
    if (freeBlocks != nullptr) *freeBlocks = m_pSuperBlock->GetFreeBlocks();
    if (totalBlocks != nullptr) *totalBlocks = m_pSuperBlock->GetBlocksCount();
    if (blockSize != nullptr) *blockSize = m_pSuperBlock->GetBlockSize();
    // The same values SetVolumeInfo takes as newState: 1 is dirty, 2 is clean.
    if (state != nullptr) *state = IsDirty() ? 1 : 2;
    if (sectorSize != nullptr) *sectorSize = m_pDevice != nullptr ? m_pDevice->GetSectorSize() : 0;
    if (serial != nullptr) {
        if (serialSize < kIdBytes) return TARN_REPORT(m_pLog, TARN_ERR_BUFFER_TOO_SMALL);
        m_pMemoryManager->Memcpy(serial, GetVolumeId(nullptr), kIdBytes);
    }
    if (serialLength != nullptr) *serialLength = kIdBytes;
    if (label != nullptr && labelCapacity != 0) {
        const u8* name = GetVolumeLabel(nullptr);
        // The stored label ends at its first zero byte (or fills all 16).
        u32 n = 0;
        while (n < kIdBytes && name[n] != 0) ++n;
        // Leaves room for the terminator: a 16-byte label with a capacity of 8 is cut to 7 bytes.
        // With a capacity of 1, n becomes 0 and only the terminator is written.
        if (n >= labelCapacity) n = labelCapacity - 1;
        u32 stored = 0;
        if (n != 0)
            (void)m_pStrings->Convert(TARN_STR_UTF8, name, n, labelKind, label, labelCapacity - 1, &stored);
        u32 unit = getStringCharSize(labelKind);
        if (unit == 1) static_cast<u8*>(label)[stored] = 0;
        else if (unit == 2) static_cast<char16_t*>(label)[stored] = 0;
    }
    return TARN_OK;
}

// All checks and the label conversion come before the first write, so a refused call leaves the
// volume id, label and state as they were.
u32 CUnixFileSystem::SetVolumeInfo(const void* serial, u32 serialLength, u32 labelKind, const void* label,
                                   u32 newState) {
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CUnixFileSystem::SetVolumeInfo NewState=%x", newState);
    if (m_pSuperBlock == nullptr || m_super == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NOT_MOUNTED);
    if (IsReadOnly()) return TARN_REPORT(m_pLog, TARN_ERR_READ_ONLY);
    // Both pointers are written through below, so a derived class must return the live fields and
    // not copies.
    u8* uuid = const_cast<u8*>(GetVolumeId(nullptr));
    u8* name = const_cast<u8*>(GetVolumeLabel(nullptr));
    if (serial != nullptr && serialLength < kIdBytes) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    // Descriptor and metadata checksums are seeded by the volume id: a new id would leave
    // every one of them wrong.
    if (serial != nullptr && m_pMemoryManager->Memcmp(uuid, serial, kIdBytes) != 0 && !CanChangeVolumeId())
        return TARN_REPORT(m_pLog, TARN_ERR_NOT_IMPLEMENTED);
    u8 newName[kIdBytes] = {};
    if (label != nullptr) {
        u32 units = m_pStrings->StrLen(labelKind, label);
        // Only a first bound, as it counts units and not bytes: ten two-byte letters pass but need
        // 20 bytes in UTF-8, so Convert is also given the field's capacity. An empty label skips
        // the conversion and clears the field.
        if (units > kIdBytes) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
        u32 stored = 0;
        if (units != 0) {
            u32 status = m_pStrings->Convert(labelKind, label, units, TARN_STR_UTF8, newName, kIdBytes, &stored);
            if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        }
    }
    if (serial != nullptr) m_pMemoryManager->Memcpy(uuid, serial, kIdBytes);
    // The whole field is replaced: a shorter label leaves nothing of the old one.
    if (label != nullptr) m_pMemoryManager->Memcpy(name, newName, kIdBytes);
    // 0 keeps the present state, 1 marks the volume dirty and any other value marks it clean.
    if (newState != 0) SetDirty(newState == 1);
    // Flush is not called here; the change is only marked for a later one.
    m_pSuperBlock->SetSuperModified();
    return TARN_OK;
}

u32 CUnixFileSystem::OpenById(u64, CFSObject**, u32) { return TARN_REPORT(m_pLog, TARN_ERR_NOT_IMPLEMENTED); }

}  // namespace TARN
