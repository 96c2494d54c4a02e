// The main service's device and power events in this process, over a machine of image
// disks: records that are missing or of another kind, a disk interface arrival that reads
// the disk into the tree, the USB interface that is passed over, a removal of a handle
// that is not registered, and the power events that do nothing or only notify.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "CDiskManager.h"
#include "CLogger.h"
#include "CService.h"
#include "mounter/items/CGroup.h"
#include "mounter/items/CVolume.h"
#include "MounterPipe.h"
#include "notify_listener.h"
#include "platform/devices.h"
#include "platform/machine.h"
#include "platform/power.h"
#include "service_machine.h"

using namespace platform;

namespace {

constexpr u64 kMiB = 1024 * 1024;

struct CCapture : IOutput {
    void write(const char* line, u32 length) override {
        std::lock_guard<std::mutex> hold(lock);
        text.append(line, length);
    }
    u32 open() override { return 0; }
    std::string take() {
        std::lock_guard<std::mutex> hold(lock);
        std::string out;
        out.swap(text);
        return out;
    }
    std::mutex lock;
    std::string text;
};

struct CCountingListener : INotification {
    void notify(u32 event) override {
        std::lock_guard<std::mutex> hold(lock);
        events.push_back(event);
    }
    std::vector<u32> take() {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<u32> out;
        out.swap(events);
        return out;
    }
    std::mutex lock;
    std::vector<u32> events;
};

std::vector<u8> InterfaceRecord(const GUID& classGuid, std::u16string_view name) {
    constexpr size_t head = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    std::vector<u8> bytes(head + (name.size() + 1) * 2, 0);
    DEV_BROADCAST_DEVICEINTERFACE_W record = {};
    record.dbcc_size = static_cast<u32>(bytes.size());
    record.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    record.dbcc_classguid = classGuid;
    std::memcpy(bytes.data(), &record, head);
    std::memcpy(bytes.data() + head, name.data(), name.size() * 2);
    return bytes;
}

class ServiceEvents : public servicetest::ServiceMachine {
protected:
    void SetUp() override {
        ServiceMachine::SetUp();
        ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
        CDiskManager::release();
        CLogger::instance()->setOutput(&capture);
        CLogger::instance()->setMasks(LOG_MASK_FULL_A, LOG_MASK_FULL_B);
        service = CService::instance();
    }
    void TearDown() override {
        service->waitForDeviceWorkers();
        CDiskManager::release();
        CLogger::instance()->setOutput(nullptr);
        CLogger::instance()->setMasks(0, 0);
    }
    u32 AddExtDisk(const std::string& name) {
        u32 n = machine.AddDisk(name, 12 * kMiB);
        machine.Sfdisk(n, "label: dos\nlabel-id: 0x5eed000" + std::to_string(n) +
                              "\nstart=2048, size=16384, type=83\n");
        machine.PlaceExt(n, 2048 * 512, 8 * kMiB, {"-t", "ext4", "-L", "alpha"});
        return n;
    }

    CCapture capture;
    CCountingListener listener;
    CService* service = nullptr;
};

TEST_F(ServiceEvents, MissingRecordsAreLoggedAndNothingElseHappens) {
    struct Case {
        u32 eventType;
        const char* logged;
    };
    const Case cases[] = {
        {DBT_DEVICEARRIVAL, "DBT_DEVICEARRIVAL\n#####ERROR( src\\CService line 926 ): pEventData is nullptr\n"},
        {DBT_DEVICEREMOVECOMPLETE,
         "DBT_DEVICEREMOVECOMPLETE\n#####ERROR( src\\CService line 974 ): pEventData is nullptr\n"},
        {DBT_DEVICEQUERYREMOVE, "DBT_DEVICEQUERYREMOVE\n#####ERROR( src\\CService line 991 ): pEventData is nullptr\n"},
        {DBT_CUSTOMEVENT, "#####ERROR( src\\CService line 1008 ): pEventData is nullptr\n"},
        {DBT_DEVICEQUERYREMOVEFAILED, "DBT_DEVICEQUERYREMOVEFAILED\n"},
        {DBT_DEVICEREMOVEPENDING, "DBT_DEVICEREMOVEPENDING\n"},
    };
    for (const Case& c : cases) {
        capture.take();
        service->deviceEventHandler(c.eventType, nullptr);
        std::string log = capture.take();
        // The lines of the event, between the handler's trace lines.
        std::string body;
        size_t at = 0;
        while (at < log.size()) {
            size_t end = log.find('\n', at);
            std::string line = log.substr(at, end - at + 1);
            at = end + 1;
            size_t text = line.find("] ");
            line = line.substr(text + 2);
            if (line.find("CService::deviceEventHandler") == std::string::npos) body += line;
        }
        EXPECT_EQ(body, c.logged) << c.eventType;
    }
    EXPECT_TRUE(CDiskManager::instance()->getGroups().empty());
}

TEST_F(ServiceEvents, ADiskInterfaceArrivalReadsTheDiskAndNotifiesOnce) {
    AddExtDisk("a.img");
    u32 second = AddExtDisk("b.img");
    CDiskManager* manager = CDiskManager::instance();
    std::vector<INotification*> listeners = {&listener};
    // The USB device interface of the same stick is passed over, and so is another kind.
    std::vector<u8> usb = InterfaceRecord(GUID_DEVINTERFACE_USB_DEVICE, u"\\\\?\\USB#VID_1234#1");
    service->onDeviceArrival(usb.data(), listeners);
    DEV_BROADCAST_HANDLE handle = {};
    handle.dbch_size = sizeof handle;
    handle.dbch_devicetype = DBT_DEVTYP_HANDLE;
    service->onDeviceArrival(&handle, listeners);
    service->waitForDeviceWorkers();
    EXPECT_TRUE(listener.take().empty());
    EXPECT_TRUE(manager->getGroups().empty());

    std::vector<u8> disk = InterfaceRecord(GUID_DEVINTERFACE_DISK, DiskInterfaceName(second));
    service->onDeviceArrival(disk.data(), listeners);
    service->waitForDeviceWorkers();
    EXPECT_EQ(listener.take(), (std::vector<u32>{NOTIFY_EVENT_TREE_READY}));
    std::vector<CGroup*> groups = manager->getGroups();
    ASSERT_EQ(groups.size(), 1u);
    u32 number = 99;
    ASSERT_TRUE(CDiskManager::groupDiskNumber(groups[0], &number));
    EXPECT_EQ(number, second);

    // A name that runs to the end of its record without a terminator ends there.
    std::vector<u8> cut = InterfaceRecord(GUID_DEVINTERFACE_DISK, DiskInterfaceName(0));
    cut.resize(cut.size() - 2);
    reinterpret_cast<DEV_BROADCAST_HDR*>(cut.data())->dbch_size = static_cast<u32>(cut.size());
    cut.resize(cut.size() + 2, 0x41);  // what lies behind the record is not read
    service->onDeviceArrival(cut.data(), listeners);
    service->waitForDeviceWorkers();
    EXPECT_EQ(listener.take(), (std::vector<u32>{NOTIFY_EVENT_TREE_READY}));
    EXPECT_EQ(manager->getGroups().size(), 2u);
}

TEST_F(ServiceEvents, RemovalOfAnUnregisteredHandleIsLoggedAndStillNotifies) {
    AddExtDisk("a.img");
    CDiskManager::instance()->createTree();
    ASSERT_EQ(CDiskManager::instance()->getGroups().size(), 1u);
    std::vector<INotification*> listeners = {&listener};
    DriveHandle drive = INVALID_DRIVE_HANDLE;
    ASSERT_EQ(OpenPhysicalDrive(0, DRIVE_ACCESS_READ, &drive), ERROR_SUCCESS);
    DEV_BROADCAST_HANDLE record = {};
    record.dbch_size = sizeof record;
    record.dbch_devicetype = DBT_DEVTYP_HANDLE;
    record.dbch_handle = drive;
    capture.take();
    service->onDeviceQueryRemove(&record, &listeners);  // waits for its worker
    EXPECT_NE(capture.take().find("This disk HANDLE is not registered\n"), std::string::npos);
    EXPECT_EQ(listener.take(), (std::vector<u32>{NOTIFY_EVENT_TREE_READY}));
    EXPECT_EQ(CDiskManager::instance()->getGroups().size(), 1u);
    // A media arrival for it attaches nothing: the handle is not one the service holds.
    record.dbch_eventguid = GUID_IO_MEDIA_ARRIVAL;
    service->onCustomEvent(&record, &listeners);
    service->waitForDeviceWorkers();
    EXPECT_EQ(listener.take(), (std::vector<u32>{NOTIFY_EVENT_TREE_READY}));
    // Another custom event does nothing at all.
    record.dbch_eventguid = GUID_DEVINTERFACE_DISK;
    service->onCustomEvent(&record, &listeners);
    service->waitForDeviceWorkers();
    EXPECT_TRUE(listener.take().empty());
    ClosePhysicalDrive(drive);
}

TEST_F(ServiceEvents, PowerEventsWithNothingMountedOnlyNotify) {
    AddExtDisk("a.img");
    CDiskManager::instance()->createTree();
    servicetest::NotifyListener pipe;
    // Suspend with nothing mounted: 0 and a notification. Resume without "AutoMount":
    // nothing mounted, a notification all the same.
    EXPECT_EQ(service->powerEventHandler(PBT_APMQUERYSUSPEND, nullptr), 0u);
    EXPECT_EQ(service->powerEventHandler(PBT_APMRESUMESUSPEND, nullptr), 0u);
    for (CGroup* group : CDiskManager::instance()->getGroups())
        for (CVolume* volume : group->sortedVolumes()) EXPECT_FALSE(volume->isMounted());
    // Events it does not act on, and away-mode data it does not act on.
    EXPECT_EQ(service->powerEventHandler(PBT_APMRESUMEAUTOMATIC, nullptr), 0u);
    EXPECT_EQ(service->powerEventHandler(PBT_APMPOWERSTATUSCHANGE, nullptr), 0u);
    u8 setting[24] = {};
    POWERBROADCAST_SETTING head = {};
    head.PowerSetting = GUID_SYSTEM_AWAYMODE;
    head.DataLength = 4;
    std::memcpy(setting, &head, 20);
    EXPECT_EQ(service->powerEventHandler(PBT_POWERSETTINGCHANGE, setting), 0u);  // value 0
    head.PowerSetting = GUID_IO_MEDIA_ARRIVAL;
    std::memcpy(setting, &head, 20);
    setting[20] = 1;
    EXPECT_EQ(service->powerEventHandler(PBT_POWERSETTINGCHANGE, setting), 0u);  // another setting
    std::vector<std::string> records = pipe.Wait(2);
    EXPECT_EQ(records, (std::vector<std::string>{servicetest::Record(MOUNTER_NOTIFY_CHANGED, 8),
                                                 servicetest::Record(MOUNTER_NOTIFY_CHANGED, 8)}));
}

// A wake brings PBT_APMRESUMEAUTOMATIC and, when the user is there, PBT_APMRESUMESUSPEND
// (in either order here): the volumes are mounted again once per wake, on the first.
TEST_F(ServiceEvents, AWakeMountsAgainOnce) {
    AddExtDisk("a.img");
    CDiskManager::instance()->createTree();
    struct Step {
        u32 event;
        bool mounts;
    };
    const Step steps[] = {
        {PBT_APMSUSPEND, false},         {PBT_APMRESUMEAUTOMATIC, true}, {PBT_APMRESUMESUSPEND, false},
        {PBT_APMSUSPEND, false},         {PBT_APMRESUMEAUTOMATIC, true},  // woken by a timer: no second event
        {PBT_APMSUSPEND, false},         {PBT_APMRESUMESUSPEND, true},   {PBT_APMRESUMEAUTOMATIC, false},
        {PBT_APMRESUMECRITICAL, true},   {PBT_APMQUERYSUSPENDFAILED, true},
    };
    (void)capture.take();
    int index = 0;
    for (const Step& step : steps) {
        EXPECT_EQ(service->powerEventHandler(step.event, nullptr), 0u) << index;
        std::string log = capture.take();
        EXPECT_EQ(log.find("CDiskManager::mount()") != std::string::npos, step.mounts) << "step " << index << "\n" << log;
        if (step.event == PBT_APMSUSPEND) {
            EXPECT_NE(log.find("CDiskManager::flushMounted()"), std::string::npos) << log;
        }
        ++index;
    }
}

}  // namespace
