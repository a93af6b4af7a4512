// The registry's side of the send control channel against a stand-in service.
#include "server/SendControlChannel.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/testing/LogCapture.h"
#include "server/ServerTestSupport.h"

namespace {

using namespace servertest;
using Answer = ControlStandIn::Answer;

// Each name takes 6 bytes with its terminating zero, so the block is 12 bytes and a whole message
// 32 + 12 = 44.
const Bytes kNames = Join({Name("a.img"), Name("b.img")});

// A start carries address and port 0, since the service chooses them and returns them in its
// reply.
std::vector<uint8_t> StartRequest() {
    auto m = NewSendControlMsg(reinterpret_cast<const char*>(kNames.data()), static_cast<uint32_t>(kNames.size()),
                               SEND_CTRL_START_GROUP, 2, 10, 30, 0, 0);
    return EncodeSendControlRequest(*m);
}

TEST(SendControlMessage, RequestsTravelBigEndianWithTheLeAddressForms) {
    // The expected bytes are written out by hand, field by field, so a moved offset or a changed
    // byte order shows up here.
    EXPECT_EQ(StartRequest(), Join({Be32(0x01010101), Be32(44), Be32(10), Be32(0), {0, 0, 0, 0}, Be32(10), Be32(30),
                                    Be32(2), kNames}));
    auto stop = NewSendControlMsg(reinterpret_cast<const char*>(kNames.data()), static_cast<uint32_t>(kNames.size()),
                                  SEND_CTRL_STOP_GROUP, 2, 10, 30, inet_addr("224.10.10.10"), htons(32658));
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->Length(), 44u);
    EXPECT_EQ(EncodeSendControlRequest(*stop), Join({Be32(0x01010101), Be32(44), Be32(11), {0x0A, 0x0A, 0x0A, 0xE0},
                                                     {0x92, 0x7F, 0, 0}, Be32(10), Be32(30), Be32(2), kNames}));
}

TEST(SendControlMessage, AReplyMustAnswerItsOwnRequest) {
    const Bytes request = StartRequest();
    // The service's answer: its head turned little-endian, the group at +12 and +16.
    auto le = [](uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
    const Bytes good = Join({le(0x01010101), le(44), le(10), {0x0B, 0x0A, 0x0A, 0xE0}, {0x92, 0x7F, 0, 0}, le(10),
                             le(30), le(2), kNames});
    ULONG address = 0;
    USHORT port = 0;
    ASSERT_TRUE(ReadSendControlReply(good.data(), 44, request.data(), &address, &port));
    EXPECT_EQ(address, inet_addr("224.10.10.11"));
    EXPECT_EQ(port, htons(32658));
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    } cases[] = {
        {"another magic", 0, 0x02}, {"another length", 4, 45}, {"a stop's answer", 8, 11}, {"other names", 33, 'x'},
    };
    // Each case spoils one byte of the good reply, so a refusal can be put down to that field
    // alone. Offset 33 is the second byte of the names block, the dot of "a.img".
    for (const Case& c : cases) {
        Bytes bad = good;
        bad[c.at] = c.value;
        EXPECT_FALSE(ReadSendControlReply(bad.data(), 44, request.data(), &address, &port)) << c.what;
    }
    // 31 bytes is one short of a head, so the reply must be refused on its length before any field
    // is read.
    EXPECT_FALSE(ReadSendControlReply(good.data(), 31, request.data(), &address, &port));
}

class SendControlExchange : public ::testing::Test {
protected:
    // The tests need a host of their own from platform::Hosts; where that is not available they
    // are skipped rather than failed.
    void SetUp() override {
        std::string why = platform::Hosts::SkipReason();
        if (!why.empty()) GTEST_SKIP() << why;
        hosts = std::make_unique<platform::Hosts>(1);
        ASSERT_TRUE(hosts->ok()) << hosts->error();
        bool started = false;
        // The service starts inside host 1, where Open and Exchange also run, so that both ends
        // meet on the same loopback address.
        hosts->In(1, [&] { started = service.Start(); });
        ASSERT_TRUE(started);
    }
    void TearDown() override {
        service.Stop();
        conn.reset();
    }
    // Connects (in the namespace) with the given reply time-out; later reconnects happen
    // on the exchanging thread, which the tests also run in the namespace.
    void Open(DWORD timeoutMs) {
        conn = std::make_unique<CSendControlConn>(htons(MULTI_CONTROL_PORT), timeoutMs);
        // Read before connecting, so that the wait below sees exactly this connection being added,
        // even when a test opens several.
        int before = service.connections();
        int rc = -1;
        hosts->In(1, [&] { rc = ConnectSendServer(conn.get()); });
        ASSERT_EQ(rc, 0);
        // Counted once the stand-in took it.
        ASSERT_TRUE(WaitFor([&] { return service.connections() == before + 1; }));
    }
    int Exchange(const Bytes& request, Bytes* reply) {
        reply->assign(request.size(), 0);
        // -2 is not a documented result of SendControlRequest, so it would show that the call did
        // not run.
        int rc = -2;
        hosts->In(1, [&] {
            rc = SendControlRequest(conn.get(), request.data(), static_cast<uint32_t>(request.size()), reply->data());
        });
        return rc;
    }

    std::unique_ptr<platform::Hosts> hosts;
    ControlStandIn service;
    std::unique_ptr<CSendControlConn> conn;
};

TEST_F(SendControlExchange, RepliesWholeOrInPiecesAreRead) {
    Open(2000);
    // One scripted answer per request. The second reply arrives in pieces and must be joined
    // without a retry.
    service.Script({Answer::Whole, Answer::Pieces});
    for (const char* address : {"224.10.10.10", "224.10.10.11"}) {
        Bytes reply;
        ASSERT_EQ(Exchange(StartRequest(), &reply), 0) << address;
        ULONG a = 0;
        USHORT p = 0;
        ASSERT_TRUE(ReadSendControlReply(reply.data(), 44, StartRequest().data(), &a, &p));
        EXPECT_EQ(a, inet_addr(address));
    }
    // Still the connection from Open: a reply in pieces must not be taken for a failure that calls
    // for a reconnect.
    EXPECT_EQ(service.connections(), 1);
}

// A start whose answer is late or lost may still have started a send group: on a new
// connection it is undone by a stop of its names, then asked once more.
TEST_F(SendControlExchange, AFailedStartIsUndoneOnANewConnectionAndRepeatedOnce) {
    struct Case {
        const char* what;
        Answer first;
        Answer repeat;
        int result;
    } cases[] = {
        {"late", Answer::Late, Answer::Whole, 0},
        {"closed", Answer::Close, Answer::Whole, 0},
        {"never, twice", Answer::Never, Answer::Never, -1},
    };
    for (const Case& c : cases) {
        // 700 ms lies well past the 300 ms time-out below, so the late answer comes after the
        // exchange has given up on it.
        service.lateMs = 700;
        Open(300);
        int connectionsBefore = service.connections();
        size_t typesBefore = service.types().size();
        // The three answers meet the start, the stop that undoes it and the repeated start, in
        // that order.
        service.Script({c.first, Answer::Whole, c.repeat});
        platform::LogCapture log;
        Bytes reply;
        int rc = Exchange(StartRequest(), &reply);
        // Success or failure is compared, not the exact code.
        EXPECT_EQ(rc == 0, c.result == 0) << c.what << " " << rc;
        std::vector<uint32_t> types = service.types();
        EXPECT_EQ(std::vector<uint32_t>(types.begin() + typesBefore, types.end()), (std::vector<uint32_t>{10, 11, 10}))
            << c.what;
        EXPECT_EQ(service.connections() - connectionsBefore, 1) << c.what;  // one reconnect
        // A closed connection is noticed at once, so the time-out line is expected only where the
        // answer stays away.
        if (c.first != Answer::Close) {
            EXPECT_NE(log.Text().find("Time Out.\n"), std::string::npos) << c.what;
        }
        // Only the repeat's send group runs; the first one was stopped.
        EXPECT_EQ(service.running(), 1u) << c.what;
        // Let a late answer land on the old connection, which nothing reads any more.
        Sleep(c.first == Answer::Late ? 500 : 0);
        // Clean up for the next case: stop what runs.
        Bytes stopReply;
        // Address and port stay 0, so the group to stop is found by its names. The stop also shows
        // that the connection still works after the late answer.
        auto stop = NewSendControlMsg(reinterpret_cast<const char*>(kNames.data()),
                                      static_cast<uint32_t>(kNames.size()), SEND_CTRL_STOP_GROUP, 2, 10, 30, 0, 0);
        EXPECT_EQ(Exchange(EncodeSendControlRequest(*stop), &stopReply), 0) << c.what;
        EXPECT_EQ(service.running(), 0u) << c.what;
    }
}

TEST_F(SendControlExchange, AFailedStopIsRepeatedOnceWithoutUndo) {
    Open(300);
    service.Script({Answer::Never, Answer::Whole});
    auto stop = NewSendControlMsg(reinterpret_cast<const char*>(kNames.data()), static_cast<uint32_t>(kNames.size()),
                                  SEND_CTRL_STOP_GROUP, 2, 10, 30, inet_addr("224.10.10.10"), htons(32658));
    Bytes reply;
    EXPECT_EQ(Exchange(EncodeSendControlRequest(*stop), &reply), 0);
    // Two stops and no third request: repeating a stop cannot leave a second group behind, so
    // nothing is undone first.
    EXPECT_EQ(service.types(), (std::vector<uint32_t>{11, 11}));
}

TEST_F(SendControlExchange, ShutdownEndsAnExchangeAtOnceAndNoReconnectFollows) {
    // With a 60 s time-out, only the shutdown can end this exchange within the 3 s allowed below.
    Open(60000);
    service.Script({Answer::Never});
    std::thread stopper([&] {
        // Waits until the service has the start, then 100 ms more, so the shutdown meets an
        // exchange already waiting for its reply.
        WaitFor([&] { return service.types().size() == 1; });
        Sleep(100);
        conn->Shutdown();
    });
    auto begin = std::chrono::steady_clock::now();
    Bytes reply;
    EXPECT_NE(Exchange(StartRequest(), &reply), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    stopper.join();
    EXPECT_LT(ms, 3000);
    Sleep(100);
    EXPECT_EQ(service.connections(), 1);
    // Just the first start arrived; neither an undo nor a repeat may follow a shutdown.
    EXPECT_EQ(service.types().size(), 1u);
    // Every later exchange fails at once too.
    EXPECT_NE(Exchange(StartRequest(), &reply), 0);
    EXPECT_EQ(service.connections(), 1);
}

}  // namespace
