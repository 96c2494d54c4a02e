// One mounted volume on the Dokan side: its mount context (mount point, open-file table,
// engine adapter, security descriptor, mounted event), its preparation (initFileSystem),
// its mount thread (tarn_thread, which runs DokanMain until the volume is unmounted) and
// the table of callbacks that DokanMain is given. Each callback builds a
// CDokanVolumeManager view from the request's file information and forwards to it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mounter/volumeManager/CTarnVolume.h"
#include "platform/dokan.h"
#include "tarn/api.h"

class OpenFileTable;

// The mounted event: an auto-reset event that the Mounted callback sets once the volume
// is visible. The mount context closes it when it is destroyed (the mount thread's last
// act), so a waiter also wakes when the thread ends before the volume was mounted.
class CMountedEvent {
public:
    void set();
    void close();
    // Waits without a time limit until the event is set (true; it is reset again) or
    // closed (false).
    bool wait();

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Set = false;
    bool m_Closed = false;
};

// The way from outside the mount thread to a mounted volume's adapter, for the flush
// before the machine sleeps: open while the thread serves the volume, closed before the
// adapter is unmounted (the Unmounted callback, or the context's end), so a flush never
// meets an adapter that is going.
class CVolumeFlushGate {
public:
    void open(CTarnVolume* volume);
    void close();
    // Everything the volume holds in memory to the device, and the device flushed;
    // STATUS_SUCCESS for a read-only volume or a closed gate.
    NTSTATUS flush();

private:
    std::mutex m_Lock;
    CTarnVolume* m_pVolume = nullptr;
};

// Dokan's global context of one mounted volume; owned by its mount thread.
struct MountContext {
    MountContext(std::u16string mountPoint, OpenFileTable* table, CTarnVolume* volume,
                 std::shared_ptr<CMountedEvent> mountedEvent);
    // Deletes the table and the adapter (with it the engine object and the block device),
    // frees the descriptor and closes the event. An adapter the Unmounted callback did
    // not unmount is unmounted first (flushed and marked clean), so a context may be
    // destroyed on any path.
    ~MountContext();
    MountContext(const MountContext&) = delete;
    MountContext& operator=(const MountContext&) = delete;

    std::u16string mountPoint;                   // as handed to DokanMain
    OpenFileTable* openFileTable;
    CTarnVolume* volume;
    std::vector<u8> securityDescriptor;          // self-relative; empty when building it failed
    std::shared_ptr<CMountedEvent> mountedEvent;  // null: none
    bool unmounted = false;                      // the Unmounted callback has run
    std::shared_ptr<CVolumeFlushGate> flushGate;  // null: none
};

// Prepares a volume for its mount thread: the engine's service objects, the engine
// adapter over device (read-only when the device is), the open-file table, the context
// and its security descriptor. The device belongs to the mount from this call on: it is
// released on every failure. Only the permission bits of owner.mode are used.
// Result: MOUNTER_STATUS_OK with *context set, MOUNTER_STATUS_NO_DEVICE (no device or
// an empty mount point), MOUNTER_STATUS_UNSUPPORTED (the engine refuses the volume's
// incompatible features) or MOUNTER_STATUS_FAILED. *outFlags receives the engine's
// mount flags.
u32 initFileSystem(const std::u16string& mountPoint, std::shared_ptr<CMountedEvent> mountedEvent,
                   const OwnerMode& owner, api::IDeviceRWBlock* device, MountContext** context,
                   u32* outFlags);

// The mount thread: DokanMain with the context's mount point and the callbacks; returns
// once the volume is unmounted, after destroying the context (which unmounts a volume
// DokanMain never served, so it is left clean). Exit codes: 0 success,
// 2..7 for DokanMain's -1..-6, 1 for any other failure, 22 for a null context.
u32 tarn_thread(MountContext* context);

// The descriptor every file reports: owner and group Everyone (S-1-1-0), a DACL with one
// entry granting Everyone 0x1FFFFF; self-relative form.
bool createDefaultSecurityDescriptor(std::vector<u8>* descriptor);

// The options and callbacks tarn_thread hands to DokanMain (tests call the callbacks
// through the direct driver with the same records).
DOKAN_OPTIONS mountOptions(MountContext* context);
const DOKAN_OPERATIONS& mountOperations();
