// Multicast between hosts, played by network namespaces on one bridge. Needs root.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/Win32.h"
#include "platform/testing/Hosts.h"

namespace {

using platform::Hosts;

// Shared by both ends: receivers bind it on the wildcard address and the sender binds it on its
// own address, so a socket's membership, not its port, must tell the groups apart.
const USHORT kPort = 32658;

// Returns a socket that has joined one group and gives up a receive after 300 ms without data. The
// zeroed address binds it to INADDR_ANY.
SOCKET Receiver(const char* group) {
    SOCKET s = WSASocketA(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    DWORD off = 0;
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<char*>(&off), sizeof(off));
    ip_mreq m{};
    m.imr_multiaddr.s_addr = inet_addr(group);
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<char*>(&m), sizeof(m)), 0)
        << WSAGetLastError();
    DWORD ms = 300;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), sizeof(ms));
    return s;
}

// Every datagram that arrives before a quiet spell, by its text.
std::map<std::string, int> Drain(SOCKET s) {
    std::map<std::string, int> got;
    char buf[64];
    for (;;) {
        int n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) break;
        ++got[std::string(buf, n)];
    }
    return got;
}

// The sender as the send engine makes it: bound to its interface address at the group
// port, which also chooses the outgoing interface.
SOCKET Sender(int host) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = inet_addr(Hosts::Address(host).c_str());
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    DWORD off = 0;
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<char*>(&off), sizeof(off));
    return s;
}

void SendEach(SOCKET s, const char* group, int count) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = inet_addr(group);
    for (int i = 0; i < count; ++i) {
        std::string text = std::string(group) + "#" + std::to_string(i);
        // ASSERT leaves this function only: the sending stops, but the calling test goes on to its
        // own checks.
        ASSERT_EQ(sendto(s, text.data(), static_cast<int>(text.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                  static_cast<int>(text.size()))
            << WSAGetLastError();
        // Pauses after i = 19, 39 and so on, which makes ten pauses for 200 datagrams, so the
        // receiver's buffer is not hit by one long burst.
        if (i % 20 == 19) Sleep(1);
    }
}

void ExpectOnly(const std::map<std::string, int>& got, const char* group, int count) {
    EXPECT_EQ(got.size(), static_cast<size_t>(count)) << group;
    for (const auto& [text, times] : got) {
        EXPECT_EQ(text.rfind(std::string(group) + "#", 0), 0u) << text << " reached a receiver of " << group;
        EXPECT_EQ(times, 1) << text;
    }
}

class Multicast : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = Hosts::SkipReason();
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

TEST_F(Multicast, ReceiversInOtherHostsGetTheirOwnGroupOnly) {
    Hosts hosts(3);
    ASSERT_TRUE(hosts.ok()) << hosts.error();
    SOCKET r1 = INVALID_SOCKET, r2 = INVALID_SOCKET, tx = INVALID_SOCKET;
    // A socket stays in the network namespace it was created in, so only its creation runs inside
    // In; the sends and receives below work from the test's own thread.
    hosts.In(2, [&] { r1 = Receiver("224.10.10.10"); });
    hosts.In(3, [&] { r2 = Receiver("224.10.10.11"); });
    hosts.In(1, [&] { tx = Sender(1); });
    // The joins must be in effect before the first send, as a datagram that misses its receiver is
    // not repeated.
    Sleep(200);
    SendEach(tx, "224.10.10.10", 200);
    SendEach(tx, "224.10.10.11", 150);
    ExpectOnly(Drain(r1), "224.10.10.10", 200);
    ExpectOnly(Drain(r2), "224.10.10.11", 150);
    for (SOCKET s : {r1, r2, tx}) closesocket(s);
}

TEST_F(Multicast, TwoGroupsOnOnePortInOneHostStayApart) {
    Hosts hosts(2);
    ASSERT_TRUE(hosts.ok()) << hosts.error();
    SOCKET r1 = INVALID_SOCKET, r2 = INVALID_SOCKET, tx = INVALID_SOCKET;
    // Both sockets share the port and the host, so the host receives both groups. NetSocket turns
    // IP_MULTICAST_ALL off; with it on, r1 would also get the 60 datagrams of the other group.
    hosts.In(2, [&] {
        r1 = Receiver("224.10.10.10");
        r2 = Receiver("224.10.10.12");
    });
    hosts.In(1, [&] { tx = Sender(1); });
    Sleep(200);
    SendEach(tx, "224.10.10.10", 100);
    SendEach(tx, "224.10.10.12", 60);
    ExpectOnly(Drain(r1), "224.10.10.10", 100);
    ExpectOnly(Drain(r2), "224.10.10.12", 60);
    for (SOCKET s : {r1, r2, tx}) closesocket(s);
}

}  // namespace
