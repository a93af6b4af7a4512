/*
 * Checks the socket layer with real sockets: binding, buffer sizes, waiting, complete sends and
 * overlapped accepts. Listeners that ask for port 0 get a free one from the system, and PortOf
 * reads it back in the network order that the calls expect. Failures come back as Winsock error
 * codes with 0 for success, while WaitReadable adds -1 for a time-out.
 */
#include "netruntime/Net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Gives 0 when getsockname fails, because the address starts zeroed.
USHORT PortOf(SOCKET s) {
    sockaddr_in a{};
    int len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return a.sin_port;  // network order
}

TEST(Net, BindToAPortInUseFailsAndStillRecordsTheAddress) {
    CTcpNet first(true);
    ASSERT_NE(first.m_socket, INVALID_SOCKET);
    ASSERT_EQ(first.Listen(0, htonl(INADDR_LOOPBACK), 50), 0);
    USHORT port = PortOf(first.m_socket);
    CTcpNet second(true);
    int rc = second.Listen(port, htonl(INADDR_LOOPBACK), 50);
    EXPECT_EQ(rc, WSAEADDRINUSE);
    // The address is recorded even though the bind failed, so these fields do not show that the
    // socket is bound.
    EXPECT_EQ(second.m_bindPort, port);
    EXPECT_EQ(second.m_bindIp, htonl(INADDR_LOOPBACK));
    CUdpNet u(true);
    EXPECT_EQ(u.Bind(htons(1), inet_addr("192.0.2.7")), WSAEADDRNOTAVAIL);
    EXPECT_EQ(u.m_bindIp, inet_addr("192.0.2.7"));
}

TEST(Net, TcpObjectsCarryTheAcceptExPointers) {
    CTcpNet t(true);
    // Both pointers must be there after construction alone; no Listen has run yet.
    EXPECT_NE(t.m_acceptEx, nullptr);
    EXPECT_NE(t.m_getAcceptExSockaddrs, nullptr);
    SOCKET extra = t.CreateSocket();
    EXPECT_NE(extra, INVALID_SOCKET);
    EXPECT_NE(extra, t.m_socket);
    // The caller owns a socket from CreateSocket and has to close it.
    closesocket(extra);
}

TEST(Net, UdpBindAddressWithoutASocketDoesNothing) {
    CUdpNet u(true);
    closesocket(u.m_socket);
    u.m_socket = INVALID_SOCKET;
    // The 0 does not mean that a bind took place; the port still at 0 is what shows that nothing
    // was done.
    EXPECT_EQ(u.BindAddress("127.0.0.1", htons(9)), 0);
    EXPECT_EQ(u.m_bindPort, 0);
}

TEST(Net, ClientUdpSocketIsBoundAtOnceOrInvalid) {
    // The cast selects the constructor that takes a port instead of the one called with a bool.
    CUdpNet taken(static_cast<USHORT>(0));
    ASSERT_NE(taken.m_socket, INVALID_SOCKET);
    CUdpNet same(PortOf(taken.m_socket));
    EXPECT_EQ(same.m_socket, INVALID_SOCKET) << "the port is taken";
}

TEST(Net, BufferRuleRaisesButNeverLowers) {
    CUdpNet u(true);
    int before = 0, len = sizeof(before);
    getsockopt(u.m_socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&before), &len);
    EXPECT_EQ(u.CheckSendBuffer(), 0);
    int after = 0;
    getsockopt(u.m_socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&after), &len);
    // The default send buffer already satisfies the rule, so the check leaves it alone.
    EXPECT_EQ(after, before);
    EXPECT_EQ(u.RaiseRecvBuffer(1048576), 0);
    int raised = 0;
    getsockopt(u.m_socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&raised), &len);
    EXPECT_GE(raised, 1048576);
    // A smaller request still reports success; 4096 is below the current size, so the buffer keeps
    // it.
    EXPECT_EQ(u.RaiseRecvBuffer(4096), 0);
    int kept = 0;
    getsockopt(u.m_socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&kept), &len);
    EXPECT_EQ(kept, raised);
}

TEST(Net, WaitReadableTimesOutOrSeesData) {
    CUdpNet rx(static_cast<USHORT>(0));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitReadable(rx.m_socket, 300), -1);
    auto waited = std::chrono::steady_clock::now() - start;
    // 50 ms less than the requested 300, to allow for coarse timers.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(5));
    CUdpNet tx(false);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = PortOf(rx.m_socket);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::thread late([&] {
        // The delay lets the wait below begin on an empty socket, so it has to be woken by the
        // data.
        Sleep(100);
        EXPECT_EQ(SendToAll(tx.m_socket, "data", 4, &to), 0);
    });
    EXPECT_EQ(WaitReadable(rx.m_socket, INFINITE), 0);
    late.join();
    // A value that is no open socket gives the Winsock error, not the -1 of a time-out.
    EXPECT_EQ(WaitReadable(static_cast<SOCKET>(77777), 10), WSAENOTSOCK);
}

TEST(Net, SendLoopsSendEverythingAndNothingForZero) {
    CTcpNet l(true);
    ASSERT_EQ(l.Listen(0, htonl(INADDR_LOOPBACK), 5), 0);
    CTcpNet c(true);
    // The connect completes through the listen backlog, so one thread can connect first and accept
    // afterwards.
    ASSERT_EQ(ConnectSocket(c.m_socket, htonl(INADDR_LOOPBACK), PortOf(l.m_socket)), 0);
    SOCKET a = accept(l.m_socket, nullptr, nullptr);
    // A null pointer is allowed when the length is 0.
    EXPECT_EQ(SendAll(c.m_socket, nullptr, 0), 0);
    std::vector<char> data(4 << 20, 'k');
    // 4 MiB is more than the socket buffers normally hold, so SendAll may block until the loop
    // below reads; on one thread the two could wait for each other.
    std::thread writer([&] { EXPECT_EQ(SendAll(c.m_socket, data.data(), static_cast<DWORD>(data.size())), 0); });
    size_t got = 0;
    char buf[65536];
    while (got < data.size()) {
        int n = recv(a, buf, sizeof(buf), 0);
        ASSERT_GT(n, 0);
        // TCP keeps no message borders: each recv brings at most 65536 bytes, and the pieces are
        // added up to 4194304.
        got += n;
    }
    writer.join();
    closesocket(a);
    EXPECT_EQ(SendAll(static_cast<SOCKET>(77777), "x", 1), WSAENOTSOCK);
}

TEST(Net, AsynAcceptAsksForAtMostSizeMinus64Bytes) {
    CTcpNet l(true);
    ASSERT_EQ(l.Listen(0, htonl(INADDR_LOOPBACK), 5), 0);
    // The listening socket must belong to the port before the accept starts, as the completion is
    // queued there.
    HANDLE port = CreateIoCompletionPort(reinterpret_cast<HANDLE>(l.m_socket), nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    // AcceptEx takes a socket that already exists, unlike accept, which creates one.
    SOCKET a = l.CreateSocket();
    std::vector<char> buffer(4096);
    OVERLAPPED ov;
    DWORD bytes = 0;
    ASSERT_EQ(l.AsynAccept(a, buffer.data(), 4096, &ov, &bytes), 0);
    CTcpNet c(true);
    ASSERT_EQ(ConnectSocket(c.m_socket, htonl(INADDR_LOOPBACK), PortOf(l.m_socket)), 0);
    std::vector<char> data(8000, 'd');
    // With room for data in its buffer, AcceptEx completes only when the first data arrives, so
    // the connect alone queues nothing.
    ASSERT_EQ(SendAll(c.m_socket, data.data(), 8000), 0);
    Sleep(100);
    OVERLAPPED* got = nullptr;
    ULONG_PTR key;
    ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 5000));
    EXPECT_EQ(got, &ov);
    // The buffer's end is kept for two addresses, each a 16-byte sockaddr_in plus the 16 bytes
    // AcceptEx demands: 4096 - 2 * 32 = 4032, although 8000 bytes were sent.
    EXPECT_EQ(bytes, 4032u);
    closesocket(a);
    CloseHandle(port);
}

}  // namespace
