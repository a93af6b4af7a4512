/*
 * Ties UDP sockets to a network interface through BindToAdapter, then checks that loopback traffic
 * still reaches them and that unheld addresses and a non-socket are refused. TiedSocket ties first
 * and binds second, the order BindToAdapter needs, and reports either step's error through rc.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/Win32.h"
#include "platform/net/SocketTestSupport.h"

namespace {

using platform::BindToAdapter;
using platform::LocalPortOf;
using platform::SocketAddress;

// A datagram socket tied to the interface of address, then bound to any address.
SOCKET TiedSocket(ULONG hostAddr, int* rc) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    *rc = BindToAdapter(s, htonl(hostAddr));
    // A failed tie skips the bind, so rc keeps the first error. The socket is returned either way,
    // and the caller closes it.
    if (*rc == 0) {
        sockaddr_in any = SocketAddress(INADDR_ANY, 0);
        if (bind(s, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) *rc = WSAGetLastError();
    }
    return s;
}

TEST(BindToAdapter, TiesToTheInterfaceHoldingTheAddressAndStillReceives) {
    int rc = -1;
    SOCKET s = TiedSocket(INADDR_LOOPBACK, &rc);
    ASSERT_EQ(rc, 0);
    sockaddr_in to = SocketAddress(INADDR_LOOPBACK, LocalPortOf(s));
    ASSERT_EQ(sendto(s, "tie", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 3);
    char buf[8] = {};
    DWORD ms = 2000;
    // The two-second limit turns a lost datagram into a failed recv instead of a hang.
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), sizeof(ms));
    EXPECT_EQ(recv(s, buf, sizeof(buf), 0), 3);
    EXPECT_STREQ(buf, "tie");
    closesocket(s);
}

TEST(BindToAdapter, RefusesAnAddressNoInterfaceHoldsAndAForeignSocket) {
    struct Case {
        const char* address;
    } cases[] = {{"192.0.2.77"}, {"255.255.255.255"}, {"0.0.0.0"}};
    for (const Case& c : cases) {
        SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        EXPECT_EQ(BindToAdapter(s, inet_addr(c.address)), WSAEADDRNOTAVAIL) << c.address;
        closesocket(s);
    }
    EXPECT_EQ(BindToAdapter(static_cast<SOCKET>(12345677), htonl(INADDR_LOOPBACK)), WSAENOTSOCK);
}

}  // namespace
