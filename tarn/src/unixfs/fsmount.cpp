// The volume layer: probe and mount through the drivers' type bits.
#include "unixfs/fsmount.h"

#include "ledra2/ledra2.h"
#include "tarn/report.h"

namespace TARN {

// Mounts one block device by creating the driver for the matching type bit and letting its Init
// decide whether the volume is recognised. A successful mount holds two opens on the root
// directory: one for the mount itself and one, taken through OpenPath, as the base directory.
// Close gives both back before the volume object is destroyed. Failures after the device pointer
// is copied go through Close too, so Mount can be called again afterwards.
static constexpr const char kSourceTag[] = "unixfs\\fsmount";

CFsMount::CFsMount(api::IMemoryManager* memory, const TarnManagers& managers)
    : m_pMemory(memory), m_Managers(managers), m_pStrings(managers.strings) {}

u32 CFsMount::Mount(u32, api::IDeviceRWBlock** devices, u32, api::ITime* time, api::ILog* logFactory, u32* type,
                    u32, u32* outFlags) {
    u32 scratchType = 0;
    // With a null type the local stands in, so the later writes to *type need no check.
    if (type == nullptr) type = &scratchType;
    *type = 0;
    if (devices == nullptr || devices[0] == nullptr) return TARN_REPORT(m_Managers.log, TARN_ERR_BAD_PARAMS);
    // One object holds one mount: Close must run before another Mount.
    if (m_pFileSystem != nullptr) return TARN_REPORT(m_Managers.log, TARN_ERR_BAD_PARAMS);
    if (m_pDevices != nullptr) m_pMemory->Free(m_pDevices);
    m_pDevices = static_cast<api::IDeviceRWBlock**>(m_pMemory->Alloc(sizeof(api::IDeviceRWBlock*), 0));
    if (m_pDevices == nullptr) return TARN_REPORT(m_Managers.log, TARN_ERR_NO_MEMORY);
    m_pDevices[0] = devices[0];
    m_DeviceCount = 1;
    // Each bit is a candidate type. Bits without a driver are skipped, and a driver that does not
    // recognise the volume lets the search go on.
    for (u32 bit = 0; bit < 32; ++bit) {
        u32 fsType = 1u << bit;
        if (fsType != TARN_FS_EXT) continue;
        *type = fsType;
        // The driver logs to its own child log when one can be created, else to the managers' log.
        api::ILog* log = m_Managers.log;
        if (logFactory != nullptr) {
            if (m_pChildLog != nullptr) m_pChildLog->Release();
            m_pChildLog = nullptr;
            if (logFactory->CreateLog("tarn.ext2", &m_pChildLog) == TARN_OK && m_pChildLog != nullptr)
                log = m_pChildLog;
            else
                m_pChildLog = nullptr;
        }
        CFileSystem* fs = new (m_pMemory, TARN_ALLOC_ZERO) Ledra2::CLedraFileSystem(m_pMemory, m_pStrings, time, log);
        if (fs == nullptr) {
            *type = 0;
            Close();
            return TARN_REPORT(m_Managers.log, TARN_ERR_NO_MEMORY);
        }
        if (logFactory != nullptr) m_Managers.log = logFactory;
        u32 status = fs->Init(m_pDevices, 1, TARN_MOUNT_PROBE, outFlags);
        if (status == TARN_OK) {
            // Must be set before OpenPath, which refuses to work without a file system.
            m_pFileSystem = fs;
            // The mount's own reference, then the base directory's through OpenPath.
            CDir* root = fs->GetRoot();
            if (root != nullptr) root->AddOpen();
            CDir* base = nullptr;
            status = OpenPath(&base);
            if (status == TARN_OK) {
                static_cast<CUnixFileSystem*>(fs)->SetBaseDir(base);
                return TARN_OK;
            }
            // Undoes the mount's open. Clearing the pointer keeps Close from destroying the object
            // a second time after the Destroy below.
            if (root != nullptr) root->DropOpen();
            m_pFileSystem = nullptr;
        }
        fs->Destroy();
        // Only "not recognised" continues the search; any other error ends it and reaches the
        // caller unchanged.
        if (status != TARN_ERR_FS_NOT_RECOGNIZED) {
            *type = 0;
            Close();
            return status;
        }
    }
    // Nothing mounted: nothing taken for the mount stays held.
    *type = 0;
    Close();
    return TARN_ERR_FS_NOT_RECOGNIZED;
}

u32 CFsMount::OpenPath(CDir** object) {
    if (object == nullptr) return TARN_REPORT(m_Managers.log, TARN_ERR_BAD_PARAMS);
    *object = nullptr;
    if (m_pFileSystem == nullptr) return TARN_REPORT(m_Managers.log, TARN_ERR_NOT_MOUNTED);
    CDir* root = m_pFileSystem->GetRoot();
    if (root == nullptr) return TARN_REPORT(m_Managers.log, TARN_ERR_NO_ROOT);
    // The root object is the volume's own: the open count says how many hold it.
    root->AddOpen();
    *object = root;
    return TARN_OK;
}

void CFsMount::Close() {
    if (m_pFileSystem != nullptr) {
        auto* fs = static_cast<CUnixFileSystem*>(m_pFileSystem);
        (void)fs->Flush(0);
        // The base directory's open goes first, so the root's count should fall from 2 to 1 when
        // nobody else holds it. Another count is only logged; the teardown continues.
        CDir* base = fs->GetBaseDir();
        fs->SetBaseDir(nullptr);
        if (base != nullptr) base->DropOpen();
        CDir* root = fs->GetRoot();
        if (root != nullptr) {
            // Only the mount's own reference may be left.
            if (root->GetOpenCount() != 1)
                TARN_TRACE(m_Managers.log, TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                           "Error: Refference counter of Root Directory is %d!", static_cast<int>(root->GetOpenCount()));
            root->DropOpen();
        }
        m_pFileSystem->Destroy();
        m_pFileSystem = nullptr;
    }
    // Released after the volume object, which was given this log. Every pointer is cleared, so a
    // second Close, such as the destructor's, does nothing.
    if (m_pChildLog != nullptr) m_pChildLog->Release();
    m_pChildLog = nullptr;
    if (m_pDevices != nullptr) m_pMemory->Free(m_pDevices);
    m_pDevices = nullptr;
    m_DeviceCount = 0;
}

}  // namespace TARN
