// The whole server as the console runs it: started from a fresh database in the server's
// namespace (host 1), used by a client in host 2 that writes its own bytes, its groups'
// traffic watched from host 3, stopped and started again.
#include "server/ServerMgr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/testing/LogCapture.h"
#include "server/MulticastTestSupport.h"
#include "server/ServerTestSupport.h"

namespace {

using namespace servertest;
using enginetest::GroupListener;
using enginetest::PacketsOfSizes;
using enginetest::WriteImageOf;

// The registry's address and port from the answer to a broadcast query, or empty.
std::string QueryByBroadcast() {
    // A socket belongs to the network namespace of the thread that makes it, so the caller runs
    // this inside the client's host.
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SetBroadcast(s);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(QUERY_PORT);
    to.sin_addr.s_addr = inet_addr("255.255.255.255");
    Bytes query = Message(1, Mac(1));
    std::string found;
    if (sendto(s, reinterpret_cast<const char*>(query.data()), static_cast<int>(query.size()), 0,
               reinterpret_cast<sockaddr*>(&to), sizeof(to)) == static_cast<int>(query.size()) &&
        WaitReadable(s, 3000) == 0) {
        Bytes b(64);
        int n = recv(s, reinterpret_cast<char*>(b.data()), static_cast<int>(b.size()), 0);
        // An answer is 18 bytes of type 13: 12 of header, 4 of address from byte 12 and 2 of port
        // from byte 16. Anything else, or 3 seconds of silence, leaves the result empty.
        if (n == 18 && ReadBe32(b, 0) == 13) found = LeAddressAt(b, 12) + ":" + std::to_string(LePortAt(b, 16));
    }
    closesocket(s);
    return found;
}

class ServerManager : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = platform::Hosts::SkipReason();
        if (!why.empty()) GTEST_SKIP() << why;
        // Host 1 runs the server, host 2 the client, and host 3 only watches the multicast groups.
        hosts = std::make_unique<platform::Hosts>(3);
        ASSERT_TRUE(hosts->ok()) << hosts->error();
        for (const char* folder : {"download", "other"}) platform::Run("mkdir -p " + platform::ShellQuote(dir / folder));
        ASSERT_TRUE(WriteImageOf(dir / "download/a.img", PacketsOfSizes({3000, 5000})));
        ASSERT_TRUE(WriteImageOf(dir / "download/b.img", PacketsOfSizes({700})));
        ASSERT_TRUE(WriteImageOf(dir / "other/c.img", PacketsOfSizes({900})));
        CreateDatabase(dir.path());
        // The connection is the program's global one and may still be open on another database, so
        // it is closed before being pointed at this test's folder.
        g_AdoConn.Close();
        InitDatabaseConnection(dir.path());
        SaveFolder(dir / "download");
        InitServerConfig(config);
    }
    void TearDown() override {
        // The manager goes before the connection closes, because sessions released on its workers
        // write their history rows through g_AdoConn.
        manager.reset();
        g_AdoConn.Close();
    }

    void SaveFolder(const std::string& folder) {
        ServerSettings settings;
        settings.download_root_dir = folder;
        settings.multicast_bind_ip = "0.0.0.0";
        // An unusual speed of 1, which the info reply has to bring back, shows that the value
        // travelled from the database to the client.
        settings.rule_group.send_speed = 1;
        settings.rule_group.write_speed = 0;
        SaveServerSettings(settings, g_AdoConn);
    }

    // As the console starts the service: made, initialised, started, in the server's
    // namespace. Init's result.
    int StartManager() {
        // Construction, Init and Start share one visit to host 1: sockets and new threads take the
        // namespace of the thread that makes them. After a failed Init the manager stays, without
        // workers, for the test to inspect.
        int rc = -1;
        hosts->In(1, [&] {
            manager = std::make_unique<CServerMgr>(&sink, config, g_AdoConn);
            rc = manager->Init();
            if (rc == 0) manager->Start();
        });
        return rc;
    }
    void StopManager() {
        if (!manager) return;
        // Stop is called separately from the deletion so that the busy count can be read between
        // the two.
        manager->Stop();
        // Every worker left its task by itself: none had to be ended.
        EXPECT_EQ(manager->BusyCount(), 0u);
        manager.reset();
    }

    // A registry connection from host 2 that asked to download names; the reply.
    Bytes Download(TestConnection& c, const std::vector<std::string>& names) {
        // Only the connect has to happen in host 2. The socket keeps its namespace, so the
        // exchange can run on the test's own thread.
        bool ok = false;
        hosts->In(2, [&] { ok = c.Connect(platform::Hosts::Address(1), REGISTRY_PORT); });
        if (!ok) return {};
        return c.Exchange(DownloadRequest(Mac(2), names));
    }

    platform::TempDir dir;
    std::unique_ptr<platform::Hosts> hosts;
    ServerConfig config;
    HistorySink sink;
    std::unique_ptr<CServerMgr> manager;
};

TEST_F(ServerManager, EveryServiceAnswersOnItsWorkersAndAStopSilencesEveryGroup) {
    ASSERT_EQ(StartManager(), 0);
    EXPECT_TRUE(manager->IsRunning());
    // Five tasks, the four services and the recover sender, with 4 workers per processor: 40 on a
    // machine with 2 processors.
    EXPECT_EQ(manager->BusyCount(), 5 * 4 * config.processorCount);
    CRegistrySession* pool = nullptr;
    EXPECT_EQ(manager->GetSessionPool(&pool), manager->Registry()->GetSessionPool());
    EXPECT_EQ(pool, manager->Registry()->GetSessionPool());
    const std::string server = platform::Hosts::Address(1);

    std::string registry;
    hosts->In(2, [&] { registry = QueryByBroadcast(); });
    EXPECT_EQ(registry, server + ":32654");

    // Both listeners are in place before the downloads that form the groups are requested.
    GroupListener first(*hosts, 3, "224.10.10.10"), second(*hosts, 3, "224.10.10.11");
    TestConnection a, b;
    hosts->In(2, [&] { ASSERT_TRUE(a.Connect(server, REGISTRY_PORT)); });
    Bytes info = a.Exchange(InfoRequest(Mac(2)));
    ASSERT_EQ(info.size(), 36u);
    // The speed is the last 4 bytes of the 36-byte reply, at offset 32.
    EXPECT_EQ(ReadBe32(info, 32), 1u);  // the database's send speed
    Bytes reply = a.Exchange(DownloadRequest(Mac(2), {"a.img"}));
    ASSERT_GE(reply.size(), 22u);
    EXPECT_EQ(ReadBe32(reply, 0), 15u);
    EXPECT_EQ(LeAddressAt(reply, 12), "224.10.10.10");
    EXPECT_EQ(LePortAt(reply, 16), 32658u);
    reply = Download(b, {"b.img"});
    ASSERT_GE(reply.size(), 22u);
    // A different list of names forms a group of its own, which gets the next address after
    // 224.10.10.10.
    EXPECT_EQ(LeAddressAt(reply, 12), "224.10.10.11");
    EXPECT_TRUE(first.WaitForCount(3, 5000));
    EXPECT_TRUE(second.WaitForCount(3, 5000));

    TestConnection recover;
    hosts->In(2, [&] { ASSERT_TRUE(recover.Connect(server, RECOVER_PORT)); });
    // The recover connection first names the image with a type 10 message and only then asks for
    // data from it with type 11.
    Bytes opened = recover.Exchange(Message(10, Name("a.img")));
    ASSERT_EQ(opened.size(), 16u);
    EXPECT_EQ(ReadBe32(opened, 12), 0u);
    Bytes data = recover.Exchange(Message(11, Join({Be32(1), Be32(0)})));
    // 34 + 4062 makes 4096 bytes in all, so the 5000-byte packet of a.img does not fit into one
    // answer.
    EXPECT_EQ(data.size(), 34u + 4062);

    // A connection that ends in state 2 leaves its history row, failed.
    b.Close();
    // The sink raises this count after it has inserted the row, so the query below cannot come too
    // early.
    ASSERT_TRUE(WaitFor([&] { return sink.releases.load() == 1; }));
    std::vector<HistoryRow> rows = History();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].file, "b.img");
    EXPECT_EQ(rows[0].state, 6);
    EXPECT_EQ(rows[0].ip, platform::Hosts::Address(2));
    Sleep(300);  // its group's stop has gone out
    // The count is taken after the pause and compared 500 ms later; a group still sending would
    // have raised it.
    size_t stopped = second.Count();
    Sleep(500);
    EXPECT_EQ(second.Count(), stopped);

    // Another group sends beside a's; the stop silences both before the manager is gone.
    TestConnection c;
    ASSERT_GE(Download(c, {"a.img", "b.img"}).size(), 22u);
    GroupListener third(*hosts, 3, "224.10.10.12");
    ASSERT_TRUE(third.WaitForCount(3, 5000));
    auto start = std::chrono::steady_clock::now();
    StopManager();
    // Bounds the stop together with the deletion of the services, while two groups are sending and
    // clients are still connected.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    Sleep(200);
    // The 200 ms before this let datagrams already under way arrive, so a later rise would mean a
    // sender that outlived the manager.
    size_t one = first.Count(), two = third.Count();
    Sleep(600);
    EXPECT_EQ(first.Count(), one);
    EXPECT_EQ(third.Count(), two);
    EXPECT_TRUE(a.ClosedByServer(1000));
    EXPECT_TRUE(recover.ClosedByServer(1000));
}

TEST_F(ServerManager, AStartAfterAStopReadsTheDatabaseAgain) {
    ASSERT_EQ(StartManager(), 0);
    TestConnection a;
    Bytes reply = Download(a, {"a.img"});
    ASSERT_GE(reply.size(), 22u);
    EXPECT_EQ(LeAddressAt(reply, 12), "224.10.10.10");
    StopManager();

    // Only the database changes here. The config record is reused as the first run left it, so the
    // new folder can reach the server only through the load in Init.
    SaveFolder(dir / "other");
    ASSERT_EQ(StartManager(), 0);
    TestConnection c, old;
    reply = Download(c, {"c.img"});
    ASSERT_GE(reply.size(), 22u);
    // A new service hands out its range from the start again.
    EXPECT_EQ(LeAddressAt(reply, 12), "224.10.10.10");
    // a.img exists only in the first folder. The server now answers with no message and ends the
    // connection.
    EXPECT_TRUE(Download(old, {"a.img"}).empty());
    EXPECT_TRUE(old.ClosedByServer(1000));
    GroupListener listener(*hosts, 3, "224.10.10.10");
    EXPECT_TRUE(listener.WaitForCount(3, 5000));
    // c.img holds one packet of 900 bytes, while those of a.img have 3000 and 5000, so the length
    // shows which folder the data comes from.
    for (const enginetest::Datagram& d : listener.Take()) EXPECT_EQ(d.packetLength, 900u);
    StopManager();
}

TEST_F(ServerManager, ATakenPortFailsInitAndTheManagerDeletesCleanly) {
    // The registry's port is occupied in host 1, so Init fails at its third step, when the address
    // query and send control services already exist and have to be cleaned up.
    SOCKET taken = INVALID_SOCKET;
    hosts->In(1, [&] {
        taken = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(REGISTRY_PORT);
        ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ASSERT_EQ(listen(taken, 1), 0);
    });
    platform::LogCapture log;
    // The socket error passes unchanged from the registry through Init to the caller; 10048 in the
    // log line is WSAEADDRINUSE.
    EXPECT_EQ(StartManager(), WSAEADDRINUSE);
    EXPECT_NE(log.Text().find("init server error(10048), exit! "), std::string::npos);
    EXPECT_EQ(manager->BusyCount(), 0u);
    // Deleted without a Stop, since StartManager skips Start after a failed Init and no worker
    // ever ran.
    manager.reset();
    closesocket(taken);
    // Everything the failed manager had made is gone: its ports are free again.
    ASSERT_EQ(StartManager(), 0);
    std::string registry;
    // An answer to the broadcast shows that the second manager's services run, not merely that its
    // Init succeeded.
    hosts->In(2, [&] { registry = QueryByBroadcast(); });
    EXPECT_EQ(registry, platform::Hosts::Address(1) + ":32654");
    StopManager();
}

}  // namespace
