#include "pxe/VeltaMgr.h"

#include <gtest/gtest.h>

#include "configdb/Database.h"
#include "platform/testing/TestSupport.h"

using Q5580::Data::CAdoConn;
using Q5580::Data::MakeConnectionString;

namespace {

// The manager on free ports of the loopback interface, its settings in a database of its own.
class Manager : public ::testing::Test {
protected:
    Manager() {
        CreateDatabase(dir_.path());
        conn_.SetConnectionString(MakeConnectionString(GetDatabasePath(dir_.path())));
        LoadPxeConfig(conn_, settings_);
        settings_.dhcp_interface = "127.0.0.1";
        settings_.root_dir = dir_.path();
        tuning_.tftpPort = 0;
        tuning_.dhcpPort = 0;
    }
    void Save() { SavePxeConfig(settings_, conn_); }

    platform::TempDir dir_;
    CAdoConn conn_;
    PxeConfig settings_;
    CVeltaConfig config_;
    CVeltaMgr::Tuning tuning_;
};

TEST_F(Manager, WithDhcpOffNoDhcpServerIsMade) {
    settings_.dhcp_enable = false;
    Save();
    CVeltaMgr manager(config_, tuning_);
    ASSERT_EQ(manager.Init(conn_), 0);
    EXPECT_EQ(manager.Start(), 0);
    EXPECT_EQ(manager.m_running, 1);
    EXPECT_NE(manager.m_tftp, nullptr);
    EXPECT_NE(manager.m_tftpHandle, nullptr);
    EXPECT_EQ(manager.m_dhcp, nullptr);
    manager.StopAll();
}

TEST_F(Manager, ASecondStartAfterAStopReadsTheSettingsAgain) {
    Save();
    {
        CVeltaMgr manager(config_, tuning_);
        ASSERT_EQ(manager.Init(conn_), 0);
        manager.Start();
        ASSERT_NE(manager.m_dhcp, nullptr);
        EXPECT_EQ(manager.m_dhcp->ContextsInUse(), 100u);
        EXPECT_EQ(manager.m_tftp->ContextsInUse(), 100u);
        manager.StopAll();
    }
    settings_.dhcp_enable = false;
    settings_.boot_file = "other.0";
    Save();
    CVeltaMgr manager(config_, tuning_);
    ASSERT_EQ(manager.Init(conn_), 0);
    manager.Start();
    EXPECT_EQ(manager.m_dhcp, nullptr);
    EXPECT_EQ(config_.m_bootFile, "other.0");
    manager.StopAll();
}

TEST_F(Manager, AFailingServiceFailsTheStartWithItsCode) {
    settings_.dhcp_interface = "eth-none";  // no address: all ones, which no interface holds
    Save();
    CVeltaMgr manager(config_, tuning_);
    EXPECT_EQ(manager.Init(conn_), WSAEADDRNOTAVAIL);
    EXPECT_NE(manager.m_tftp, nullptr) << "what was made stays with the manager";
}

}  // namespace
