// A machine for the service's tree tests: image disks (support::MachineDisks), the
// service key in its registry, and the service's log quiet.
#pragma once

#include <gtest/gtest.h>

#include "CLogger.h"
#include "mounter/items/CDiskTree.h"
#include "platform/registry.h"
#include "support/machinedisks.h"

namespace servicetest {

class ServiceMachine : public ::testing::Test {
protected:
    void SetUp() override {
        CLogger::instance()->setMasks(0, 0);
        platform::HKEY key = nullptr;
        ASSERT_EQ(platform::RegCreateKey(platform::HKEY_LOCAL_MACHINE, kServiceKeyPath, platform::KEY_ALL_ACCESS, &key,
                                         nullptr),
                  platform::ERROR_SUCCESS);
        platform::RegCloseKey(key);
    }
    // Sets a DWORD of the service key ("ReadOnly", "AutoMount").
    static void SetServiceDword(const char16_t* name, u32 value) {
        platform::HKEY key = nullptr;
        ASSERT_EQ(platform::RegOpenKey(platform::HKEY_LOCAL_MACHINE, kServiceKeyPath, platform::KEY_ALL_ACCESS, &key),
                  platform::ERROR_SUCCESS);
        EXPECT_EQ(platform::RegSetValue(key, name, platform::REG_DWORD, &value, 4), platform::ERROR_SUCCESS);
        platform::RegCloseKey(key);
    }

    support::MachineDisks machine;
};

}  // namespace servicetest
