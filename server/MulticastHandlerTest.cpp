// The send control service, asked by the registry's own side of the channel and by a
// client that writes its own bytes, in the server's namespace; its groups' traffic is
// watched from another host.
#include "server/MulticastHandler.h"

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

Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A request as the registry sends it, written out here field by field.
Bytes ControlRequest(uint32_t type, const Bytes& names, uint32_t count, const Bytes& address = {0, 0, 0, 0},
                     const Bytes& port = {0, 0}) {
    return Join({Be32(0x01010101), Be32(static_cast<uint32_t>(32 + names.size())), Be32(type), address, port, {0, 0},
                 Be32(10), Be32(0), Be32(count), names});
}

TEST(SendControlDecode, RequestsAreFramedByTheirHeadAndRefusedWithoutNames) {
    const Bytes names = Join({Name("a.img"), Name("b.img")});
    const Bytes good = ControlRequest(10, names, 2);
    struct Case {
        const char* what;
        Bytes bytes;
        uint32_t have;
        FrameState state;
    } cases[] = {
        {"whole", good, 44, FrameState::Complete},
        {"head only so far", good, 32, FrameState::Partial},
        {"less than a head", good, 31, FrameState::Short},
        {"another magic", Join({Be32(0x01010102), Bytes(good.begin() + 4, good.end())}), 44, FrameState::BadHeader},
        {"no names", ControlRequest(10, {}, 0), 32, FrameState::BadHeader},
        {"longer than a context", Join({Be32(0x01010101), Be32(16385), Bytes(good.begin() + 8, good.end())}), 44,
         FrameState::TooLong},
        {"more than its length", Join({good, {1}}), 45, FrameState::Overrun},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckSendControlFrame(c.bytes.data(), c.have, SEND_CONTROL_BUFFER_SIZE), c.state) << c.what;

    Bytes converted = ControlRequest(11, names, 2, {0x0A, 0x0A, 0x0A, 0xE0}, {0x92, 0x7F});
    SendControlView view;
    ASSERT_TRUE(DecodeSendControlMsg(44, converted.data(), &view));
    EXPECT_EQ(view.type, 11u);
    EXPECT_EQ(view.address, inet_addr("224.10.10.10"));
    EXPECT_EQ(view.port, htons(32658));
    EXPECT_EQ(view.maxSend, 10u);
    EXPECT_EQ(view.nameCount, 2u);
    EXPECT_EQ(view.namesLength, names.size());
    // The head now in this host's order, the names as they came.
    EXPECT_EQ(Bytes(converted.begin(), converted.begin() + 12), Join({Le32(0x01010101), Le32(44), Le32(11)}));
    EXPECT_EQ(Bytes(converted.begin() + 32, converted.end()), names);
    Bytes exactlyHead = ControlRequest(10, {}, 0);
    EXPECT_FALSE(DecodeSendControlMsg(32, exactlyHead.data(), &view));
    Bytes shortened = good;
    EXPECT_FALSE(DecodeSendControlMsg(43, shortened.data(), &view));
}

// Host 1 runs the service on a small pool; host 2 watches the groups' traffic.
class ControlService : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = platform::Hosts::SkipReason();
        if (!why.empty()) GTEST_SKIP() << why;
        hosts = std::make_unique<platform::Hosts>(2);
        ASSERT_TRUE(hosts->ok()) << hosts->error();
        InitServerConfig(config);
        config.downloadFolder = dir.path();
        config.multicastAddress = inet_addr(platform::Hosts::Address(1).c_str());
        ASSERT_TRUE(WriteImageOf(dir / "a.img", PacketsOfSizes({3000, 5000})));
        ASSERT_TRUE(WriteImageOf(dir / "b.img", PacketsOfSizes({700})));
        int rc = -1;
        hosts->In(1, [&] {
            service = std::make_unique<CMulticastHandler>(config);
            rc = service->Init();
            for (int i = 0; i < 4 && rc == 0; ++i) pool.RunTask(service.get());
            conn = std::make_unique<CSendControlConn>(htons(MULTI_CONTROL_PORT), 5000);
            if (rc == 0) rc = ConnectSendServer(conn.get());
        });
        ASSERT_EQ(rc, 0);
    }
    void TearDown() override { StopService(); }

    void StopService() {
        pool.StopAll();
        conn.reset();
        service.reset();
    }

    // One exchange on the registry's channel; the reply's address and port, or 0.
    int Exchange(uint32_t type, const Bytes& names, uint32_t count, ULONG address, ULONG* replyAddress,
                 USHORT* replyPort = nullptr, Bytes* reply = nullptr, uint32_t maxSend = 1) {
        auto m = NewSendControlMsg(reinterpret_cast<const char*>(names.data()), static_cast<uint32_t>(names.size()),
                                   type, count, maxSend, 0, address, address ? htons(32658) : 0);
        Bytes request = EncodeSendControlRequest(*m);
        Bytes answer(request.size());
        int rc = -2;
        hosts->In(1, [&] {
            rc = SendControlRequest(conn.get(), request.data(), static_cast<uint32_t>(request.size()), answer.data());
        });
        USHORT port = 0;
        ULONG got = 0;
        if (rc == 0 && !ReadSendControlReply(answer.data(), static_cast<uint32_t>(answer.size()), request.data(), &got,
                                             &port))
            rc = -3;
        if (replyAddress) *replyAddress = got;
        if (replyPort) *replyPort = port;
        if (reply) *reply = answer;
        return rc;
    }

    platform::TempDir dir;
    std::unique_ptr<platform::Hosts> hosts;
    ServerConfig config;
    CThreadPoolMgt pool;
    std::unique_ptr<CMulticastHandler> service;
    std::unique_ptr<CSendControlConn> conn;
};

const Bytes kA = Name("a.img");
const Bytes kAB = Join({Name("a.img"), Name("b.img")});

TEST_F(ControlService, StartsHandOutTheRangeFromItsFirstAddressAndTheGroupsSend) {
    GroupListener first(*hosts, 2, "224.10.10.10"), second(*hosts, 2, "224.10.10.11");
    ULONG address = 0;
    USHORT port = 0;
    Bytes reply;
    ASSERT_EQ(Exchange(SEND_CTRL_START_GROUP, kAB, 2, 0, &address, &port, &reply, 10), 0);
    EXPECT_EQ(address, inet_addr("224.10.10.10"));
    EXPECT_EQ(port, htons(32658));
    EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 18), (Bytes{0x0A, 0x0A, 0x0A, 0xE0, 0x92, 0x7F}));
    ASSERT_EQ(Exchange(SEND_CTRL_START_GROUP, kA, 1, 0, &address), 0);
    EXPECT_EQ(address, inet_addr("224.10.10.11"));
    EXPECT_TRUE(first.WaitForCount(3, 5000));
    EXPECT_TRUE(second.WaitForCount(3, 5000));
    EXPECT_EQ(service->GroupCount(), 2u);

    // A start that forms no group is answered with address 0 and uses up its address.
    ASSERT_EQ(Exchange(SEND_CTRL_START_GROUP, Name("none.img"), 1, 0, &address), 0);
    EXPECT_EQ(address, 0u);
    ASSERT_EQ(Exchange(SEND_CTRL_START_GROUP, kA, 1, 0, &address), 0);
    EXPECT_EQ(address, inet_addr("224.10.10.13"));

    // Stops by address; one for a group already stopped is answered and changes nothing.
    ASSERT_EQ(Exchange(SEND_CTRL_STOP_GROUP, kA, 1, inet_addr("224.10.10.11"), &address), 0);
    ASSERT_EQ(Exchange(SEND_CTRL_STOP_GROUP, kA, 1, inet_addr("224.10.10.11"), &address), 0);
    EXPECT_EQ(service->GroupAddresses(), (std::vector<ULONG>{inet_addr("224.10.10.10"), inet_addr("224.10.10.13")}));
    Sleep(200);
    size_t before = second.Count();
    Sleep(500);
    EXPECT_EQ(second.Count(), before);
    // Speed requests step the group's sender (10 MB/s: 10485 bytes per ms, steps of 1048),
    // which starts a new window with the statistics line; one for no group is answered.
    platform::LogCapture log;
    EXPECT_EQ(Exchange(SEND_CTRL_SPEED_DOWN, kAB, 2, inet_addr("224.10.10.10"), &address), 0);
    EXPECT_TRUE(WaitFor([&] { return log.Text().find("send speed 8 MB/S write speed 0 MB/S. down count 0") !=
                                     std::string::npos; }));
    EXPECT_EQ(Exchange(SEND_CTRL_SPEED_UP, kAB, 2, inet_addr("224.10.10.10"), &address), 0);
    EXPECT_TRUE(WaitFor([&] { return log.Text().find("send speed 9 MB/S write speed 0 MB/S. down count 0") !=
                                     std::string::npos; }));
    EXPECT_EQ(Exchange(SEND_CTRL_SPEED_UP, kAB, 2, inet_addr("224.10.10.99"), &address), 0);
}

// After a lost stop the old group of the same files still runs: a later group's stop by
// its address ends that one only, and a stop by names (after a failed start) the newest.
TEST_F(ControlService, StopsMatchTheGroupsAddressAndByNamesTheNewestGroup) {
    ULONG old = 0, later = 0, newest = 0, unused = 0;
    ASSERT_EQ(Exchange(SEND_CTRL_START_GROUP, kA, 1, 0, &old), 0);
    ASSERT_EQ(Exchange(SEND_CTRL_START_GROUP, kA, 1, 0, &later), 0);
    ASSERT_EQ(Exchange(SEND_CTRL_START_GROUP, kA, 1, 0, &newest), 0);
    ASSERT_EQ(Exchange(SEND_CTRL_STOP_GROUP, kA, 1, later, &unused), 0);
    EXPECT_EQ(service->GroupAddresses(), (std::vector<ULONG>{old, newest}));
    ASSERT_EQ(Exchange(SEND_CTRL_STOP_GROUP, kA, 1, 0, &unused), 0);
    EXPECT_EQ(service->GroupAddresses(), (std::vector<ULONG>{old}));
    // Other names match nothing.
    ASSERT_EQ(Exchange(SEND_CTRL_STOP_GROUP, kAB, 2, 0, &unused), 0);
    EXPECT_EQ(service->GroupCount(), 1u);
}

TEST_F(ControlService, LargestRequestsAndPiecesAreJoinedAndBadMessagesCloseTheConnection) {
    // Names up to what a registry request can carry: 12266 bytes.
    Bytes names = kA;
    for (int i = 0; names.size() + 12 <= 12266; ++i) names = Join({names, Name("n" + std::to_string(100000 + i))});
    names.resize(12266, 'x');
    names.back() = 0;
    ULONG address = 1;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Exchange(SEND_CTRL_START_GROUP, names, 2, 0, &address), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(address, 0u);  // its second name is no file

    TestConnection raw;
    bool connected = false;
    hosts->In(1, [&] { connected = raw.Connect("127.0.0.1", MULTI_CONTROL_PORT); });
    ASSERT_TRUE(connected);
    Bytes request = ControlRequest(10, kA, 1);
    for (size_t at = 0; at < request.size(); at += 10) {
        ASSERT_TRUE(raw.Send(Bytes(request.begin() + at, request.begin() + std::min(at + 10, request.size()))));
        Sleep(30);
    }
    Bytes reply(request.size());
    for (size_t have = 0; have < reply.size();) {
        ASSERT_EQ(WaitReadable(raw.Socket(), 3000), 0);
        int n = recv(raw.Socket(), reinterpret_cast<char*>(reply.data() + have), static_cast<int>(reply.size() - have), 0);
        ASSERT_GT(n, 0);
        have += static_cast<size_t>(n);
    }
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 12), Join({Le32(0x01010101), Le32(38), Le32(10)}));
    EXPECT_EQ(Bytes(reply.begin() + 15, reply.begin() + 16), Bytes{0xE0});  // a group address
    EXPECT_EQ(Bytes(reply.begin() + 32, reply.end()), kA);

    // A message of exactly its head gets no answer: the connection ends.
    ASSERT_TRUE(raw.Send(ControlRequest(10, {}, 0)));
    EXPECT_TRUE(raw.ClosedByServer(3000));
    // The service takes the next connection as before.
    EXPECT_EQ(Exchange(SEND_CTRL_START_GROUP, kA, 1, 0, &address), 0);
    EXPECT_NE(address, 0u);
}

TEST_F(ControlService, OnlyTheLoopbackAddressIsServed) {
    TestConnection outside;
    bool connected = true;
    hosts->In(2, [&] { connected = outside.Connect(platform::Hosts::Address(1), MULTI_CONTROL_PORT); });
    EXPECT_FALSE(connected);
}

TEST_F(ControlService, ServiceEndStopsEveryGroupBeforeItIsGone) {
    GroupListener first(*hosts, 2, "224.10.10.10"), second(*hosts, 2, "224.10.10.11");
    ULONG address = 0;
    ASSERT_EQ(Exchange(SEND_CTRL_START_GROUP, kAB, 2, 0, &address), 0);
    ASSERT_EQ(Exchange(SEND_CTRL_START_GROUP, kA, 1, 0, &address), 0);
    ASSERT_TRUE(first.WaitForCount(3, 5000));
    ASSERT_TRUE(second.WaitForCount(3, 5000));
    auto start = std::chrono::steady_clock::now();
    StopService();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    Sleep(200);
    size_t a = first.Count(), b = second.Count();
    Sleep(600);
    EXPECT_EQ(first.Count(), a);
    EXPECT_EQ(second.Count(), b);
}

}  // namespace
