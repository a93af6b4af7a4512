#include "pxe/VeltaConfig.h"

#include <gtest/gtest.h>

#include <fstream>

#include "configdb/Database.h"
#include "netruntime/HostHelpers.h"
#include "platform/testing/TestSupport.h"

using Q5580::Data::CAdoConn;
using Q5580::Data::MakeConnectionString;

namespace {

// A database file with its default rows, and the PXE settings changed as a test says.
class PxeSettings : public ::testing::Test {
protected:
    PxeSettings() {
        CreateDatabase(dir_.path());
        conn_.SetConnectionString(MakeConnectionString(GetDatabasePath(dir_.path())));
        LoadPxeConfig(conn_, saved_);
    }
    void Save() { SavePxeConfig(saved_, conn_); }

    platform::TempDir dir_;
    CAdoConn conn_;
    PxeConfig saved_;
};

TEST_F(PxeSettings, EmptyPoolSettingsTakeTheDefaultsAndTheLeaseIsAlways2880Minutes) {
    saved_.ip_start = "";
    saved_.sub_mask = "";
    saved_.pool_size = "";
    Save();
    CVeltaConfig config;
    config.m_leaseMinutes = 5;
    ASSERT_EQ(config.Load(conn_), 0);
    EXPECT_EQ(config.m_poolStart, "192.168.10.2");
    EXPECT_EQ(config.m_poolMask, "255.255.0.0");
    EXPECT_EQ(config.m_poolSize, 1000u);
    EXPECT_EQ(config.m_leaseMinutes, 2880);
    EXPECT_EQ(config.m_pxeConfig.sub_mask, "");
}

TEST_F(PxeSettings, TheDefaultRowsServeEveryAddressAndAnnounceTheHostsFirst) {
    CVeltaConfig config;
    ASSERT_EQ(config.Load(conn_), 0);
    EXPECT_EQ(config.m_dhcpSwitch, 1);
    EXPECT_EQ(config.m_dhcpBindIp, 0u);
    EXPECT_EQ(config.m_tftpBindIp, 0u);
    EXPECT_EQ(config.m_hostIp, htonl(GetLocalIp()));
    EXPECT_EQ(config.m_serverIp, config.m_hostIp);
    EXPECT_EQ(config.m_poolStart, "192.168.1.2");
    EXPECT_EQ(config.m_poolSize, 200u);
    EXPECT_EQ(config.m_bootFile, "pxeboot.n12");
    EXPECT_EQ(config.m_hostName, GetLocalHostName());
}

TEST_F(PxeSettings, AnAdapterAddressIsBoundAndAnnouncedAndANonAddressGivesAllOnes) {
    struct Case {
        const char* interface;
        ULONG bind;
    } cases[] = {{"192.168.0.5", inet_addr("192.168.0.5")}, {"eth0", INADDR_NONE}, {"", INADDR_NONE}};
    for (const Case& c : cases) {
        saved_.dhcp_interface = c.interface;
        Save();
        CVeltaConfig config;
        ASSERT_EQ(config.Load(conn_), 0);
        EXPECT_EQ(config.m_dhcpBindIp, c.bind) << c.interface;
        EXPECT_EQ(config.m_serverIp, c.bind) << c.interface;
        EXPECT_EQ(config.m_hostIp, c.bind) << c.interface;
    }
}

TEST_F(PxeSettings, EveryLoadStartsAfreshSoAChangeTakesEffectAtTheNextStart) {
    saved_.dhcp_interface = "192.168.0.5";
    saved_.dhcp_enable = false;
    saved_.pool_size = "99999999999999";
    Save();
    CVeltaConfig config;
    ASSERT_EQ(config.Load(conn_), 0);
    EXPECT_EQ(config.m_serverIp, inet_addr("192.168.0.5"));
    EXPECT_EQ(config.m_dhcpSwitch, 0);
    EXPECT_EQ(config.m_poolSize, 0xFFFFFFFFu) << "the pool size saturates";
    saved_.dhcp_interface = "0.0.0.0";
    saved_.dhcp_enable = true;
    saved_.pool_size = "12abc";
    Save();
    ASSERT_EQ(config.Load(conn_), 0);
    EXPECT_EQ(config.m_serverIp, htonl(GetLocalIp())) << "not the address an earlier start announced";
    EXPECT_EQ(config.m_dhcpSwitch, 1);
    EXPECT_EQ(config.m_poolSize, 12u);
}

TEST(PxeConfigLoad, ADatabaseThatCannotBeReadFailsTheLoadWithDefaultsApplied) {
    platform::TempDir dir;
    std::ofstream(dir / DATABASE_FILE_NAME) << "not a database file";
    CAdoConn conn(MakeConnectionString(GetDatabasePath(dir.path())));
    CVeltaConfig config;
    EXPECT_EQ(config.Load(conn), -1);
    EXPECT_EQ(config.m_poolStart, "192.168.10.2");
    EXPECT_EQ(config.m_poolSize, 1000u);
}

TEST(PxeConfigLoad, LeadingNumbersSaturate) {
    struct Case {
        const char* text;
        ULONG value;
    } cases[] = {{"200", 200}, {"", 0}, {"x1", 0}, {"4294967295", 0xFFFFFFFFu}, {"4294967296", 0xFFFFFFFFu},
                 {"007 ", 7}};
    for (const Case& c : cases) EXPECT_EQ(LeadingNumber(c.text), c.value) << c.text;
}

}  // namespace
