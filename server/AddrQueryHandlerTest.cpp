// The address query service in the server's namespace; clients broadcast from others.
#include "server/AddrQueryHandler.h"

#include <gtest/gtest.h>

#include "platform/testing/LogCapture.h"
#include "server/ServerTestSupport.h"

namespace {

using namespace servertest;

// Clients send to this port, and a reply must also come from it. The registry's own port in
// kAnswer is one higher, 32654.
constexpr USHORT kQuery = 32653;

// A client's UDP socket with broadcast on, bound to port (0: any).
SOCKET ClientSocket(USHORT port = 0) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SetBroadcast(s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return s;
}

void SendTo(SOCKET s, const Bytes& b, const std::string& to) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kQuery);
    a.sin_addr.s_addr = inet_addr(to.c_str());
    EXPECT_EQ(sendto(s, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0,
                     reinterpret_cast<sockaddr*>(&a), sizeof(a)),
              static_cast<int>(b.size()))
        << WSAGetLastError();
}

// The next datagram within ms and where it came from; empty when none came.
Bytes Receive(SOCKET s, DWORD ms, sockaddr_in* from = nullptr) {
    if (WaitReadable(s, ms) != 0) return {};
    // Far larger than the 18-byte answer, so a reply with extra bytes shows up in the comparison
    // instead of being cut to fit.
    Bytes b(512);
    sockaddr_in a{};
    int len = sizeof(a);
    int n = recvfrom(s, reinterpret_cast<char*>(b.data()), static_cast<int>(b.size()), 0,
                     reinterpret_cast<sockaddr*>(&a), &len);
    // An empty result can thus also mean a failed recvfrom or a zero-byte datagram, not only a
    // timeout.
    if (n < 0) return {};
    b.resize(static_cast<size_t>(n));
    if (from) *from = a;
    return b;
}

// Type 1 with a 6-byte MAC after the 12-byte header: 18 bytes in all, the length that the bad
// cases below depart from.
const Bytes kQueryBytes = Message(1, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
// The registry at 10.213.0.1:32654 in the LE forms.
const Bytes kAnswer = Join({Be32(13), Be32(0x12563467), Be32(18), {0x01, 0x00, 0xD5, 0x0A, 0x8E, 0x7F}});

class AddressQuery : public ::testing::Test {
protected:
    // A skip or a failed Start keeps the test body from running; TearDown still runs, and
    // resetting a null front does nothing.
    void SetUp() override {
        std::string why = platform::Hosts::SkipReason();
        if (!why.empty()) GTEST_SKIP() << why;
        front = std::make_unique<ServerFront>(3);
        ASSERT_TRUE(front->Start());
    }
    void TearDown() override { front.reset(); }
    std::unique_ptr<ServerFront> front;
};

TEST_F(AddressQuery, BroadcastQueryIsAnsweredToItsSourcePort) {
    // Limited broadcast, the network's broadcast address and plain unicast must all reach the same
    // service socket.
    for (const std::string& to : {std::string("255.255.255.255"), platform::Hosts::Broadcast(), front->ServerIp()}) {
        front->AsClient(2, [&] {
            SOCKET s = ClientSocket(40001);
            SendTo(s, kQueryBytes, to);
            sockaddr_in from{};
            EXPECT_EQ(Receive(s, 3000, &from), kAnswer) << to;
            EXPECT_EQ(from.sin_addr.s_addr, inet_addr(front->ServerIp().c_str()));
            EXPECT_EQ(ntohs(from.sin_port), kQuery);
            closesocket(s);
        });
    }
}

TEST_F(AddressQuery, OnlyWholeQueriesAreAnswered) {
    platform::LogCapture log;
    struct Case {
        const char* what;
        Bytes datagram;
    } cases[] = {
        {"a registry info request", Message(2, {0, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E})},
        {"13 bytes of a query whose length is 18", Bytes(kQueryBytes.begin(), kQueryBytes.begin() + 13)},
        {"a query header without its MAC", Message(1, {})},
        {"magic 12 56 34 66", Join({Be32(1), Be32(0x12563466), Be32(18), Bytes(6, 0)})},
        {"length 11", Join({Be32(1), Be32(0x12563467), Be32(11), Bytes(6, 0)})},
        {"11 bytes", Bytes(11, 0)},
        {"a query and a byte more", Join({kQueryBytes, {0}})},
    };
    front->AsClient(2, [&] {
        SOCKET s = ClientSocket();
        for (const Case& c : cases) {
            SendTo(s, c.datagram, front->ServerIp());
            // Silence is the expected result, so each of the seven cases waits the full 200 ms,
            // about 1.4 s in all.
            EXPECT_TRUE(Receive(s, 200).empty()) << c.what;
        }
        // A valid query on the same socket shows that the silence came from rejection and not from
        // a service that had stopped answering.
        SendTo(s, kQueryBytes, front->ServerIp());
        EXPECT_EQ(Receive(s, 3000), kAnswer);
        closesocket(s);
    });
    // Magic, type and length in hex, as OnRecv logs them: the last field, 00000012, is 18.
    EXPECT_NE(log.Text().find("msg is invaild(12563466/00000001/00000012)"), std::string::npos);
    EXPECT_EQ(front->query_->ContextsInUse(), 20u);
}

// Zero-byte and oversized datagrams, and replies to a port already closed, each cost a
// receive that is posted again: twenty of each leave the twenty-first query answered.
TEST_F(AddressQuery, TwentyBadEventsLeaveTwentyReceivesPosted) {
    front->AsClient(2, [&] {
        SOCKET s = ClientSocket();
        for (int i = 0; i < 20; ++i) SendTo(s, {}, front->ServerIp());
        for (int i = 0; i < 20; ++i) SendTo(s, Bytes(300, 0x55), front->ServerIp());
        for (int i = 0; i < 20; ++i) {
            SOCKET gone = ClientSocket();
            SendTo(gone, kQueryBytes, front->ServerIp());
            // Closed without reading, so the reply can reach a port nobody holds and come back to
            // the service as an error.
            closesocket(gone);
        }
        Sleep(200);
        // No reply to s may be pending, or the answer read next could belong to an earlier
        // datagram.
        EXPECT_TRUE(Receive(s, 100).empty());
        SendTo(s, kQueryBytes, front->ServerIp());
        EXPECT_EQ(Receive(s, 3000), kAnswer);
        closesocket(s);
    });
    EXPECT_TRUE(WaitFor([&] { return front->query_->ContextsInUse() == 20u; }));
    // Many clients at once all get their answer.
    front->AsClient(3, [&] {
        // Fifty queries against twenty receives: those beyond the posted ones wait in the socket's
        // receive buffer until a context receives again.
        std::vector<SOCKET> sockets;
        for (int i = 0; i < 50; ++i) {
            sockets.push_back(ClientSocket());
            SendTo(sockets.back(), kQueryBytes, "255.255.255.255");
        }
        for (SOCKET s : sockets) {
            EXPECT_EQ(Receive(s, 3000), kAnswer);
            closesocket(s);
        }
    });
}

}  // namespace
