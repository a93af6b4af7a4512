/*
 * Checks how the configuration record is filled, refused and printed, using real database files
 * instead of fakes. A load test makes a database, runs InitServerConfig on a fresh record, then
 * calls LoadServerConfig inside a network namespace, because the local address it finds depends on
 * where the calling thread stands. Results come back through captured references, and failures are
 * recognised by return code and captured log text. The last two tests need neither namespace nor
 * database: they cover the refused-MAC match and the life of the recover queues.
 */
#include "server/ServerConfig.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "configdb/Database.h"
#include "platform/testing/Hosts.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestSupport.h"
#include "server/messages/Messages.h"

namespace {

using Q5580::Data::CAdoConn;

// A database file made with its default rows, then the server settings saved over them.
class ConfigDatabase {
public:
    explicit ConfigDatabase(const std::string& multicast = "0.0.0.0", int send = 10, int write = 30) {
        CreateDatabase(dir.path());
        conn = std::make_unique<CAdoConn>(Q5580::Data::MakeConnectionString(GetDatabasePath(dir.path())));
        ServerSettings s;
        s.download_root_dir = dir / "download";
        s.multicast_bind_ip = multicast;
        s.rule_group.send_speed = send;
        s.rule_group.write_speed = write;
        SaveServerSettings(s, *conn);
    }
    // Declared before conn, so it is destroyed after it: the connection goes before the folder
    // that holds its file.
    platform::TempDir dir;
    std::unique_ptr<CAdoConn> conn;
};

// Runs fn on a thread with a network namespace of its own that has no adapter (its
// loopback down) and the host name given, so the local address comes from that name alone.
void OnIsolatedHost(const std::string& hostName, const std::function<void()>& fn) {
    // unshare changes the calling thread only, so the work gets a thread of its own and the test's
    // thread keeps its network and host name.
    std::thread t([&] {
        // CLONE_NEWUTS keeps the host name change below private to this thread. If unshare fails,
        // the return comes before sethostname could rename the real machine.
        if (unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0) {
            ADD_FAILURE() << "unshare failed";
            return;
        }
        sethostname(hostName.c_str(), hostName.size());
        fn();
    });
    // fn writes to the caller's locals by reference, so the thread must have ended before this
    // function returns.
    t.join();
}

class ServerConfigLoad : public ::testing::Test {
protected:
    // The namespaces need rights that a machine may not grant; the tests of this fixture are then
    // skipped with the reason, not failed.
    void SetUp() override {
        std::string why = platform::Hosts::SkipReason();
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

TEST(ServerConfigInit, HoldsTheFixedPortsAndNoAddresses) {
    ServerConfig c;
    // A leftover value, so that the zero expected below proves InitServerConfig clears the field
    // and does not lean on the member's initialiser.
    c.registryAddress = 5;
    InitServerConfig(c);
    EXPECT_GE(c.processorCount, 1u);
    // Ports are held in network byte order: 32657 is 0x7F91, which a little-endian machine holds
    // as 0x917F.
    EXPECT_EQ(c.multiControlPort, htons(32657));
    EXPECT_EQ(c.queryPort, htons(32653));
    EXPECT_EQ(c.registryPort, htons(32654));
    EXPECT_EQ(c.recoverPort, htons(32656));
    EXPECT_EQ(c.multicastPort, htons(32658));
    EXPECT_EQ(c.registryAddress, 0u);
    EXPECT_EQ(c.recoverAddress, 0u);
}

TEST_F(ServerConfigLoad, LoadsTheSettingsAndTakesTheLocalAddressForEachZero) {
    platform::Hosts hosts(2);
    ASSERT_TRUE(hosts.ok()) << hosts.error();
    ConfigDatabase db;
    ServerConfig c;
    InitServerConfig(c);
    platform::LogCapture log;
    // The load returns 0 or -1, so -2 still standing afterwards would mean that the lambda never
    // ran.
    int rc = -2;
    hosts.In(1, [&] {
        rc = LoadServerConfig(c, *db.conn);
        PrintServerConfig(c);
    });
    ASSERT_EQ(rc, 0);
    const ULONG host1 = inet_addr(platform::Hosts::Address(1).c_str());
    EXPECT_EQ(c.registryAddress, host1);
    EXPECT_EQ(c.recoverAddress, host1);
    EXPECT_EQ(c.multicastAddress, host1);
    EXPECT_EQ(c.downloadFolder, db.dir / "download");
    EXPECT_EQ(c.maxFileCount, 10u);
    EXPECT_EQ(c.clientInclude, 1u);
    EXPECT_EQ(c.settings.rule_group.send_speed, 10);
    EXPECT_EQ(c.settings.rule_group.write_speed, 30);
    // ConfigDatabase adds no refused MAC itself; this entry comes with the default rows.
    ASSERT_EQ(c.settings.refused_macs.size(), 1u);
    EXPECT_EQ(c.settings.refused_macs[0], "00:00:00:00:00:00");
    // The database's speed control keys say yes; this server always holds both controls off.
    EXPECT_EQ(c.speedControl, 0u);
    EXPECT_EQ(c.speedRangeLow, 0u);
    EXPECT_EQ(c.retryControl, 0u);
    // The printed ports are in host order. Printed without conversion on a little-endian machine,
    // 32658 (0x7F92) would appear as 37503 (0x927F).
    std::string text = log.Text();
    for (const char* line : {"multicast interface  : 10.213.0.1:32658 \n", "registry server      : 10.213.0.1:32654 \n",
                             "speed control        : no \n", "retry control        : no \n",
                             "max send speed       : 10 MB/S\n", "max write speed      : 30 MB/S\n",
                             "query port           : 32653 \n", "client include       : yes \n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;

    // A restart on another host takes that host's address, not the first one's.
    hosts.In(2, [&] { rc = LoadServerConfig(c, *db.conn); });
    // The record still holds host 1's addresses and is not initialised again, so a load that
    // filled only fields that are zero would fail the checks below.
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(c.registryAddress, inet_addr(platform::Hosts::Address(2).c_str()));
    EXPECT_EQ(c.recoverAddress, inet_addr(platform::Hosts::Address(2).c_str()));
}

TEST_F(ServerConfigLoad, AnAdapterAddressGivenIsKept) {
    platform::Hosts hosts(1);
    ASSERT_TRUE(hosts.ok()) << hosts.error();
    // Not host 1's own address, which is 10.213.0.1. The load still takes it for multicast, while
    // the registry address continues to come from the host.
    ConfigDatabase db("10.213.0.77");
    ServerConfig c;
    InitServerConfig(c);
    int rc = -2;
    hosts.In(1, [&] { rc = LoadServerConfig(c, *db.conn); });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(c.multicastAddress, inet_addr("10.213.0.77"));
    EXPECT_EQ(c.registryAddress, inet_addr("10.213.0.1"));
}

TEST_F(ServerConfigLoad, RefusesWhatNoServiceCouldUse) {
    platform::Hosts hosts(1);
    ASSERT_TRUE(hosts.ok()) << hosts.error();
    struct Case {
        const char* what;
        std::string multicast;
        int send, write;
        const char* log;
    } cases[] = {
        {"negative send speed", "0.0.0.0", -1, 30, "send speed -1 MB/S"},
        {"negative write speed", "0.0.0.0", 10, -5, "write speed -5 MB/S"},
        {"adapter that is no address", "adapter one", 10, 30, "multicast interface [adapter one] is not an address"},
    };
    // Every case spoils one value and leaves the others valid, so the refusal can be traced to
    // that value. Here rc starts at 0, the success code, so a load that never ran cannot pass as a
    // refusal.
    for (const Case& k : cases) {
        ConfigDatabase db(k.multicast, k.send, k.write);
        ServerConfig c;
        InitServerConfig(c);
        platform::LogCapture log;
        int rc = 0;
        hosts.In(1, [&] { rc = LoadServerConfig(c, *db.conn); });
        EXPECT_EQ(rc, -1) << k.what;
        EXPECT_NE(log.Text().find(k.log), std::string::npos) << k.what << "\n" << log.Text();
    }
    // A database without the tables: the wrapper's exception becomes -1 and a log line.
    platform::TempDir empty;
    CAdoConn conn(Q5580::Data::MakeConnectionString(empty / "omradb.db"));
    ServerConfig c;
    platform::LogCapture log;
    EXPECT_EQ(LoadServerConfig(c, conn), -1);
    EXPECT_NE(log.Text().find("config error, system exit(-1)! \n"), std::string::npos);
}

TEST_F(ServerConfigLoad, NoUsableLocalAddressFailsTheLoad) {
    // Made outside the isolated thread, which changes its network and host name but not its view
    // of the files, so the same database serves both names.
    ConfigDatabase db;
    // No adapter: the host name decides, and neither a loopback name nor one that names
    // nothing gives an address a client could reach.
    for (const std::string& name : {std::string("localhost"), "no-such-host-" + std::to_string(getpid()) + ".invalid"}) {
        ServerConfig c;
        InitServerConfig(c);
        platform::LogCapture log;
        int rc = 0;
        OnIsolatedHost(name, [&] { rc = LoadServerConfig(c, *db.conn); });
        EXPECT_NE(rc, 0) << name;
        EXPECT_NE(log.Text().find("local address"), std::string::npos) << name;
        // A failed load must not leave an address behind that a service could take for a usable
        // one.
        EXPECT_EQ(c.registryAddress, 0u) << name;
    }
}

TEST(RefusedMacs, MatchWithoutRegardToCase) {
    ServerConfig c;
    c.settings.refused_macs = {"00:00:00:00:00:00", "0a:1b:2c:3d:4e:5f", "FF-FF-FF-FF-FF-FF"};
    struct Case {
        uint8_t mac[6];
        bool refused;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0}, true},
        {{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}, true},
        {{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x50}, false},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},  // the list's form is colons
    };
    // The second case matches upper-case hex digits against a lower-case entry; the third differs
    // from it only in the last byte, 0x50 against 0x5F.
    for (const Case& k : cases) EXPECT_EQ(IsRefusedMac(c, k.mac), k.refused) << FormatMac(k.mac);
}

TEST(RecoverQueues, StartWithAThousandIdleRecordsAndFreeThemAll) {
    RecoverQueues q;
    ASSERT_EQ(InitRecoverQueues(q), 0);
    EXPECT_EQ(q.idle.GetCount(), 1000u);
    EXPECT_EQ(q.work.GetCount(), 0u);
    // A wait of 0 ms is enough because the queue is already filled. This leaves 999 records idle.
    Recover_Info* info = q.idle.WaitPop(0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->packet, 0u);
    EXPECT_EQ(info->context, nullptr);
    // One record now sits in the work queue, so the free below has to empty both queues, 999
    // records from one and 1 from the other.
    q.work.Push(info);
    FreeRecoverQueues(q);
    EXPECT_EQ(q.idle.GetCount(), 0u);
    EXPECT_EQ(q.work.GetCount(), 0u);
}

}  // namespace
