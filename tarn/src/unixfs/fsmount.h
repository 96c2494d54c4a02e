// The engine's volume layer: finds the driver that recognises a block device, mounts its
// volume object and holds it until Close. Used to probe a volume.
#pragma once

#include "tarn/objects.h"

namespace TARN {

struct TarnManagers {
    api::IMemoryManager* memory;
    api::IStringManager* strings;
    api::ILog* log;
    u32 reserved;
    api::ITime* time;
};

class CFsMount {
public:
    CFsMount(api::IMemoryManager* memory, const TarnManagers& managers);
    ~CFsMount() { Close(); }
    CFsMount(const CFsMount&) = delete;
    CFsMount& operator=(const CFsMount&) = delete;

    // Probes and mounts the first device of the array. *type receives the recognised
    // file-system type (0 when none); *outFlags the volume's Init out flags.
    [[nodiscard]] u32 Mount(u32 reserved1, api::IDeviceRWBlock** devices, u32 reserved2, api::ITime* time,
                            api::ILog* logFactory, u32* type, u32 reserved3, u32* outFlags);
    // The root directory "/" with one more reference.
    [[nodiscard]] u32 OpenPath(CDir** object);
    // Unmounts and frees everything held.
    void Close();

    CFileSystem* GetFileSystem() const { return m_pFileSystem; }

private:
    api::IMemoryManager* m_pMemory;
    TarnManagers m_Managers;
    api::ILog* m_pChildLog = nullptr;
    api::IStringManager* m_pStrings;
    CFileSystem* m_pFileSystem = nullptr;
    api::IDeviceRWBlock** m_pDevices = nullptr;
    u32 m_DeviceCount = 0;
};

}  // namespace TARN
