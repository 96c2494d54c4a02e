// A machine with image disks, the service key, the disk manager and a hosted command
// server with the service's handlers: the client side of the pipe commands (each request
// on a connection of its own, its reply read whole) and the ids of the test disks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CDiskManager.h"
#include "CLogger.h"
#include "CServer.h"
#include "DiskHelpers.h"
#include "PipeCommands.h"
#include "TextHelpers.h"
#include "platform/machine.h"
#include "service_machine.h"

namespace servicetest {

// As a u64 it makes each product with it 64-bit, so sizes and offsets such as 20 * kMiB = 20971520
// bytes are computed in full width.
constexpr u64 kMiB = 1 << 20;

// Log lines kept for the test to look into.
class LogCapture : public IOutput {
public:
    // The lock lets lines arrive from one thread while the test searches from another. The newline
    // after each line keeps the end of one line from joining the start of the next into a false
    // match.
    void write(const char* line, u32 length) override {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Text.append(line, length);
        m_Text += '\n';
    }
    u32 open() override { return 0; }
    // A plain substring search over everything captured so far: it tells that a text was logged,
    // not how often or in what order.
    bool Contains(const std::string& text) {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Text.find(text) != std::string::npos;
    }

private:
    std::mutex m_Lock;
    std::string m_Text;
};

// Same order as the pair Status() returns, code first, so the two compare directly.
inline std::pair<u32, u32> Reply(u32 code, u32 status) { return {code, status}; }

// record.volumeCount is the count the service sent; volumes holds what could really be read, which
// is fewer when the reply is cut short.
struct ListedGroup {
    DiskDescription record;
    std::vector<VolumeDescription> volumes;
};

class PipeMachine : public ServiceMachine {
protected:
    // The pipe is created before the thread starts, so a request made once SetUp() has returned
    // finds it. When an assertion stops SetUp() early, the thread is never started, which is why
    // TearDown() asks joinable() first.
    void SetUp() override {
        ServiceMachine::SetUp();
        LEDRA_REQUIRE_TOOL("sfdisk");
        LEDRA_REQUIRE_TOOL("sgdisk");
        LEDRA_REQUIRE_TOOL("mke2fs");
        ASSERT_EQ(platform::machine::Prepare(), platform::ERROR_SUCCESS);
        ASSERT_TRUE(server.create(kMounterPipeName, pipeCommandCallbacks()));
        thread = std::thread([this] { server.run(); });
    }
    // The order matters: shutDown() lets run() return, the join waits for that, and only then is
    // the disk manager released, so the server thread no longer uses it.
    void TearDown() override {
        server.shutDown();
        if (thread.joinable()) thread.join();
        CDiskManager::release();
    }

    // An MBR disk of signature 0x11223344: an ext4 (1, labelled firstLabel) and an ext2
    // "beta" (2), 8 MiB each at sectors 2048 and 18432.
    void MbrDisk(const std::string& name, const std::string& firstLabel = "alpha") {
        // The second partition ends at sector 18432 + 16384 = 34816, which is 17 MiB, so both fit
        // in the 20 MiB image.
        u32 n = machine.AddDisk(name, 20 * kMiB);
        machine.Sfdisk(n, "label: dos\nlabel-id: 0x11223344\nstart=2048, size=16384, type=83\n"
                          "start=18432, size=16384, type=83\n");
        // PlaceExt takes byte offsets: sector 2048 * 512 is 1 MiB and sector 18432 * 512 is 9 MiB,
        // the same places the partition table names. Change both together.
        machine.PlaceExt(n, 2048 * 512, 8 * kMiB, {"-t", "ext4", "-L", firstLabel});
        machine.PlaceExt(n, 18432 * 512, 8 * kMiB, {"-t", "ext2", "-L", "beta"});
    }
    // The MBR disk's partitions as images of their own, for e2fsck and debugfs.
    std::string MbrPartition(u32 disk, u8 partition) {
        // Any number other than 1 selects the second partition. Disk and partition are both in the
        // file name, so extracts do not overwrite each other: disk 0, partition 2 gives
        // "part0-2.fs".
        u64 start = partition == 1 ? 2048 : 18432;
        return machine.Extract(disk, start * 512, 8 * kMiB, "part" + std::to_string(disk) + "-" +
                                                               std::to_string(partition) + ".fs");
    }

    // Sends the request on a connection of its own; the reply read whole ("" when the
    // command has none: a second request then shows that the first was served).
    std::string Ask(const void* request, u32 size, bool reply = true) {
        using namespace platform;
        PipeHandle pipe = INVALID_PIPE_HANDLE;
        // These checks are EXPECT and not ASSERT because a fatal assertion can only be used in a
        // function returning void; after a failure the calls below still run.
        EXPECT_EQ(WaitNamedPipe(kMounterPipeName, 5000), ERROR_SUCCESS);
        EXPECT_EQ(OpenPipe(kMounterPipeName, &pipe), ERROR_SUCCESS);
        EXPECT_EQ(SetPipeReadTimeout(pipe, 60000), ERROR_SUCCESS);
        EXPECT_EQ(WritePipe(pipe, request, size, nullptr), ERROR_SUCCESS);
        // The probe goes down the same connection behind the real request, so the read below has
        // an answer to wait for. That answer is dropped at the end.
        if (!reply) {
            MounterHeader probe{};
            probe.type = MOUNTER_CMD_RESERVED_1;
            EXPECT_EQ(WritePipe(pipe, &probe, sizeof probe, nullptr), ERROR_SUCCESS);
        }
        std::string answer;
        std::vector<char> buffer(1 << 16);
        u32 status;
        // ERROR_MORE_DATA means the message is longer than the buffer, so the rest is fetched in
        // further passes: a reply of 100000 bytes comes as 65536 and then 34464. read starts at 0
        // in each pass, so a failed read that leaves it alone appends nothing.
        do {
            u32 read = 0;
            status = ReadPipe(pipe, buffer.data(), static_cast<u32>(buffer.size()), &read);
            answer.append(buffer.data(), read);
        } while (status == ERROR_MORE_DATA);
        EXPECT_EQ(status, ERROR_SUCCESS);
        ClosePipe(pipe);
        return reply ? answer : std::string();
    }
    // Splits a reply of two little-endian u32 values into code and status. A wrong size fails the
    // test, and a short reply gives {0xFFFF, 0xFFFF} instead of loading past its end.
    static std::pair<u32, u32> Status(const std::string& reply) {
        EXPECT_EQ(reply.size(), 8u);
        if (reply.size() < 8) return {0xFFFF, 0xFFFF};
        return {TARN::LoadLe32(reply.data()), TARN::LoadLe32(reply.data() + 4)};
    }
    // Returns only after the probe was answered, so a List() that follows sees the tree as this
    // action left it. The tests build with 1 and clear with 0.
    void Tree(u32 action) {
        MounterTreeRequest request{};
        request.header.type = MOUNTER_CMD_TREE;
        request.action = action;
        Ask(&request, sizeof request, false);
    }
    void MountUnmounted() {
        MounterHeader request{};
        request.type = MOUNTER_CMD_MOUNT_UNMOUNTED;
        Ask(&request, sizeof request, false);
    }
    std::string ListBytes() {
        MounterHeader request{};
        request.type = MOUNTER_CMD_LIST_VOLUMES;
        return Ask(&request, sizeof request);
    }
    // Walks the reply in order: the header, then for each group its record followed by its
    // volumes. size receives the raw byte count, which lets a test notice bytes that the walk
    // skipped or did not find.
    std::vector<ListedGroup> List(size_t* size = nullptr) {
        std::string bytes = ListBytes();
        if (size) *size = bytes.size();
        std::vector<ListedGroup> groups;
        VolumeListHeader head;
        if (bytes.size() < sizeof head) return groups;
        std::memcpy(&head, bytes.data(), sizeof head);
        size_t at = sizeof head;
        for (u32 g = 0; g < head.diskCount.get(); ++g) {
            ListedGroup group;
            // at moves only past bytes already checked to be there, so the unsigned subtraction
            // cannot wrap. A cut reply ends the walk with the groups read so far.
            if (bytes.size() - at < sizeof group.record) break;
            std::memcpy(&group.record, bytes.data() + at, sizeof group.record);
            at += sizeof group.record;
            for (u32 v = 0; v < group.record.volumeCount.get() && bytes.size() - at >= sizeof(VolumeDescription); ++v) {
                VolumeDescription volume;
                std::memcpy(&volume, bytes.data() + at, sizeof volume);
                at += sizeof volume;
                group.volumes.push_back(volume);
            }
            groups.push_back(group);
        }
        return groups;
    }
    // The request is zeroed first, so whatever is not set here is sent as zero.
    std::pair<u32, u32> Mount(const platform::GUID& group, const platform::GUID& volume,
                              const std::u16string& point = u"", u8 readOnly = 0) {
        MounterMountRequest request{};
        request.header.type = MOUNTER_CMD_MOUNT;
        request.groupId.set(group);
        request.volumeId.set(volume);
        request.readOnly = readOnly;
        setWideField(request.mountPoint, point);
        return Status(Ask(&request, sizeof request));
    }
    std::pair<u32, u32> Unmount(const platform::GUID& group, const platform::GUID& volume) {
        MounterUnmountRequest request{};
        request.header.type = MOUNTER_CMD_UNMOUNT;
        request.groupId.set(group);
        request.volumeId.set(volume);
        return Status(Ask(&request, sizeof request));
    }
    // Mind the order, partition before disk: Refresh(GUID{}, 0, 300) names disk 300.
    std::pair<u32, u32> Refresh(const platform::GUID& group, u32 partition, u32 disk) {
        MounterRefreshRequest request{};
        request.header.type = MOUNTER_CMD_REFRESH_VOLUME;
        request.groupId.set(group);
        request.partitionNumber = partition;
        request.diskNumber = disk;
        return Status(Ask(&request, sizeof request));
    }
    // Reads the id from the disk itself rather than from the service, so it can serve as the
    // expected value for a reply.
    static platform::GUID MbrGroup(u32 disk) {
        platform::GUID id{};
        u32 style = 0;
        EXPECT_TRUE(getDiskId(disk, &id, &style));
        return id;
    }
    // group is a copy; only its last byte is replaced, so volumes 1 and 2 of a disk differ in that
    // byte alone.
    static platform::GUID MbrVolume(platform::GUID group, u8 partition) {
        group.Data4[7] = partition;
        return group;
    }

    // Declared before thread, which runs server.run(). TearDown() must have joined the thread by
    // the time these members are destroyed, as destroying a joinable std::thread ends the process.
    CServer server;
    std::thread thread;
};

}  // namespace servicetest
