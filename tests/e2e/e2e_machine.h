// The whole system on a machine of its own: image disks, the service executable running
// on them, ledractl as the client, a listener on the client's notification pipe, and the
// drive folders where the mounted volumes appear.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/machinedisks.h"
#include "support/service.h"
#include "support/support.h"
#include "tarn/types.h"

namespace e2e {

constexpr u64 kMiB = 1 << 20;

// One volume line and one group of `ledractl list`.
struct ListedVolume {
    u32 partition = 0;
    std::string id;
    std::string fs;
    bool mounted = false;
    std::string mountPoint;  // "-" when none
    std::string label;
};
struct ListedGroup {
    std::string id;
    std::string kind;
    std::vector<ListedVolume> volumes;
};

// Parses the table `ledractl list` prints.
std::vector<ListedGroup> ParseList(const std::string& text);

// Whether a file system is mounted on the folder (this process's mount table).
bool IsMounted(const std::string& folder);
// How many mounts lie at or below the folder.
size_t MountsBelow(const std::string& folder);

// The client's notification pipe: every 8-byte record the service sends, in order.
class NotifyListener {
public:
    NotifyListener();
    ~NotifyListener();
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    std::vector<std::pair<u32, u32>> Records();
    // Waits (bounded) until a record {type, size} came after the first skip records.
    bool WaitFor(u32 type, u32 size, size_t skip = 0);

private:
    void* m_Pipe = nullptr;
    std::atomic<bool> m_Done{false};
    std::mutex m_Lock;
    std::vector<std::pair<u32, u32>> m_Records;
    std::thread m_Thread;
};

// A fresh machine with disks; the service is started and stopped by the test.
class SystemTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts ledra-service on the machine; fails the test when it does not reach RUNNING.
    void StartService();
    // SIGTERM; expects exit 0 within the bound.
    void StopService();

    // ledractl with the arguments on this machine.
    support::RunResult Ctl(const std::vector<std::string>& args);
    std::vector<ListedGroup> List();
    // The volume with this label in the list (its group's id in group).
    bool Find(const std::string& label, ListedVolume* volume, std::string* group = nullptr);
    // The folder of a letter or of a path below one ("E", "C/mnt").
    std::string Drive(const std::string& relative) const { return machine.root() + "/drives/" + relative; }
    // Sets a DWORD of the service key before the start.
    void SetServiceValue(const std::string& name, u32 value);

    // e2fsck -fn on every file system the test placed.
    void ExpectAllClean();
    // A file system of size bytes at offset of the disk, remembered for ExpectAllClean.
    void PlaceExt(u32 disk, u64 offset, u64 size, const std::vector<std::string>& extra);
    std::string ExtractFs(u32 disk, u64 offset);

    support::MachineDisks machine;
    std::unique_ptr<NotifyListener> notes;
    std::unique_ptr<support::RunningService> service;

private:
    struct Placed {
        u32 disk;
        u64 offset;
        u64 size;
    };
    std::vector<Placed> m_Placed;
    u32 m_Extracts = 0;
};

}  // namespace e2e
