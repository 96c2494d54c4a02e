// The disk manager's settings: the "ugm" key and its defaults, owner and mode set and
// stored only where a value exists, the "ReadOnly" and "AutoMount" switches, drive
// registrations that keep a handle only when registered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CDiskManager.h"
#include "RegistryHelpers.h"
#include "platform/machine.h"
#include "support/support.h"

using namespace platform;

namespace {

// Checks how CDiskManager combines settings held in memory with those in the service's registry
// key, and how it takes over drive handles. The fixture creates the key before a test first calls
// instance(), since the manager is shared and keeps the owner and mode it has read. Tests
// therefore write preset values first, and call release() when they want the store read again.
// TearDown releases the manager so that no settings pass to the next test. The case without a key
// stands outside the fixture and releases the manager itself.
class DiskManagerSettings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
        ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, kServiceKeyPath, KEY_ALL_ACCESS, &key, nullptr), ERROR_SUCCESS);
    }
    void TearDown() override {
        CDiskManager::release();
        RegCloseKey(key);
    }
    u32 Dword(std::u16string_view subkey, std::u16string_view name) {
        u32 value = 0xDEAD;
        EXPECT_EQ(regReadDword(key, subkey, name, &value), REG_HELPER_OK) << "no value";
        return value;
    }
    support::MachineRoot machine;
    HKEY key = nullptr;
};

}  // namespace

TEST_F(DiskManagerSettings, FirstStartCreatesOwnerModeKeyWithDefaults) {
    // With no "ugm" key present, asking for the manager's settings also writes the defaults, which
    // the checks below read back from the registry.
    DefaultOwnerMode owner = CDiskManager::instance()->getOwnerMode();
    EXPECT_EQ(owner.uid, 65534u);
    EXPECT_EQ(owner.gid, 65534u);
    // 438 is octal 0666: 6*64 + 6*8 + 6.
    EXPECT_EQ(owner.mode, 438u);
    EXPECT_EQ(Dword(u"ugm", u"uid"), 65534u);
    EXPECT_EQ(Dword(u"ugm", u"gid"), 65534u);
    EXPECT_EQ(Dword(u"ugm", u"mode"), 438u);
    u32 type = 0;
    ASSERT_EQ(regGetValueType(key, u"ugm", u"mode", &type), REG_HELPER_OK);
    EXPECT_EQ(type, REG_DWORD);
}

TEST_F(DiskManagerSettings, PartialOwnerModeKeyKeepsDefaultsAndWritesOnlyExistingValues) {
    // One value is enough for the key to exist, so the defaults for uid and mode apply in memory
    // only and are not written.
    ASSERT_EQ(regWriteDword(key, u"ugm", u"gid", 1000), REG_HELPER_OK);
    CDiskManager* manager = CDiskManager::instance();
    DefaultOwnerMode owner = manager->getOwnerMode();
    EXPECT_EQ(owner.uid, 65534u);
    EXPECT_EQ(owner.gid, 1000u);
    EXPECT_EQ(owner.mode, 0666u);

    // kKeepValue leaves a field as it is. The new uid 5 is used at once but not stored, because
    // the key has no uid value.
    manager->setOwnerMode(5, kKeepValue, kKeepValue);
    owner = manager->getOwnerMode();
    EXPECT_EQ(owner.uid, 5u);
    EXPECT_EQ(owner.gid, 1000u);
    EXPECT_FALSE(regValueExists(key, u"ugm", u"uid"));  // absent stays absent

    // The two fields part here: gid has a stored value and is overwritten with 7, while mode 0644
    // lives only in this manager.
    manager->setOwnerMode(kKeepValue, 7, 0644);
    owner = manager->getOwnerMode();
    EXPECT_EQ(owner.gid, 7u);
    EXPECT_EQ(owner.mode, 0644u);
    EXPECT_EQ(Dword(u"ugm", u"gid"), 7u);
    EXPECT_FALSE(regValueExists(key, u"ugm", u"mode"));

    // A fresh manager reads what was stored.
    CDiskManager::release();
    // The uid 5 was never stored, so it is lost with the old manager and the default returns; gid
    // 7 survives.
    owner = CDiskManager::instance()->getOwnerMode();
    EXPECT_EQ(owner.uid, 65534u);
    EXPECT_EQ(owner.gid, 7u);
}

TEST_F(DiskManagerSettings, StoredOwnerModeIsRead) {
    ASSERT_EQ(regWriteDword(key, u"ugm", u"uid", 1000), REG_HELPER_OK);
    ASSERT_EQ(regWriteDword(key, u"ugm", u"gid", 100), REG_HELPER_OK);
    ASSERT_EQ(regWriteDword(key, u"ugm", u"mode", 0600), REG_HELPER_OK);
    DefaultOwnerMode owner = CDiskManager::instance()->getOwnerMode();
    EXPECT_EQ(owner.uid, 1000u);
    EXPECT_EQ(owner.gid, 100u);
    EXPECT_EQ(owner.mode, 0600u);
}

TEST_F(DiskManagerSettings, ReadOnlyAndAutoMountSwitches) {
    CDiskManager* manager = CDiskManager::instance();
    // Absent switches read as off.
    EXPECT_FALSE(manager->isReadOnly());
    EXPECT_FALSE(manager->isAutoMount());
    ASSERT_EQ(regWriteDword(key, u"", u"ReadOnly", 1), REG_HELPER_OK);
    ASSERT_EQ(regWriteDword(key, u"", u"AutoMount", 0), REG_HELPER_OK);
    EXPECT_TRUE(manager->isReadOnly());  // read at every call
    EXPECT_FALSE(manager->isAutoMount());
    // 2 turns the switch on as well, so the value is not compared with 1.
    ASSERT_EQ(regWriteDword(key, u"", u"AutoMount", 2), REG_HELPER_OK);
    EXPECT_TRUE(manager->isAutoMount());
}

// A plain TEST, because the fixture's SetUp would create the service key that must be absent here.
TEST(DiskManagerNoKey, DefaultsApplyAndNothingIsStored) {
    support::MachineRoot machine;
    ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
    CDiskManager* manager = CDiskManager::instance();
    EXPECT_EQ(manager->serviceKey(), nullptr);
    manager->setOwnerMode(1, 2, 3);
    DefaultOwnerMode owner = manager->getOwnerMode();
    EXPECT_EQ(owner.uid, 1u);
    EXPECT_EQ(owner.mode, 3u);
    EXPECT_FALSE(manager->isReadOnly());
    HKEY service = nullptr;
    // Neither creating the manager nor setting the owner made the key.
    EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, kServiceKeyPath, KEY_READ, &service), ERROR_FILE_NOT_FOUND);
    CDiskManager::release();
}

namespace {

// Records registrations; refuses the disk numbers it is told to.
struct FakeNotifications : IDriveNotifications {
    std::vector<u32> registered;
    std::vector<void*> unregistered;
    u32 refuse = 0xFFFFFFFF;
    // A refusal returns before anything is recorded. The token is the disk number plus one, so
    // disk 0 gets 1 and not a null pointer.
    bool registerDrive(u32 diskNumber, DriveHandle, void** notification) override {
        if (diskNumber == refuse) return false;
        registered.push_back(diskNumber);
        *notification = reinterpret_cast<void*>(static_cast<uintptr_t>(diskNumber + 1));
        return true;
    }
    void unregisterDrive(void* notification) override { unregistered.push_back(notification); }
};

}  // namespace

TEST_F(DiskManagerSettings, DrivesAreRegisteredOnceAndHandlesNotKeptAreClosed) {
    support::TempDir dir;
    std::vector<DiskListEntry> disks;
    for (u32 n : {0u, 1u, 2u}) {
        std::string image = dir.File("disk" + std::to_string(n));
        support::MakeImage(image, 1 << 20);
        disks.push_back({n, 512, image});
    }
    ASSERT_EQ(WriteDiskList(disks), ERROR_SUCCESS);

    CDiskManager* manager = CDiskManager::instance();
    FakeNotifications receiver;
    receiver.refuse = 2;
    manager->setDriveNotifications(&receiver);

    auto open = [](u32 n) {
        DriveHandle drive = INVALID_DRIVE_HANDLE;
        // EXPECT and not ASSERT, since ASSERT needs a function that returns void.
        EXPECT_EQ(OpenPhysicalDrive(n, DRIVE_ACCESS_READ, &drive), ERROR_SUCCESS);
        return drive;
    };
    // Drive 0 comes twice with a separate handle each time, and drive 2 will be refused, so two of
    // the four handles are kept.
    std::vector<DriveWithoutGeometry> drives = {{0, open(0)}, {1, open(1)}, {0, open(0)}, {2, open(2)}};
    // Taken now because registerDrives empties the vector.
    DriveHandle kept0 = drives[0].drive;
    manager->registerDrives(&drives);
    EXPECT_TRUE(drives.empty());
    // The second drive 0 is skipped without asking the receiver again.
    EXPECT_EQ(receiver.registered, (std::vector<u32>{0, 1}));
    EXPECT_TRUE(manager->isDriveRegistered(0));
    EXPECT_TRUE(manager->isDriveRegistered(1));
    EXPECT_FALSE(manager->isDriveRegistered(2));
    u32 number = 99;
    EXPECT_TRUE(manager->findDeviceByHandle(kept0, &number));
    EXPECT_EQ(number, 0u);

    // The handles the manager does not keep (drive 0 again, drive 2 refused) were closed:
    // AddressSanitizer's leak check at exit sees any that were not.
    CDiskManager::release();
    // One unregistration for each kept drive, 0 and 1. The release above cannot be left to
    // TearDown: it calls the receiver, a local that is gone by then.
    EXPECT_EQ(receiver.unregistered.size(), 2u);
}
