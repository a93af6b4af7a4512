/*
 * Runs the socket calls against real loopback sockets and checks both results and Winsock error
 * codes, including cases where plain Linux calls behave differently. Tests bind to port 0 and ask
 * for the port the system picked, so they need no fixed numbers. Where a call must block, a second
 * thread does the waiting or the waking, and its results are read after join. The last test checks
 * the adapter list and its buffer size handshake.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/SocketTestSupport.h"
#include "platform/Win32.h"

namespace {

using platform::LocalPortOf;
using platform::SocketAddress;


// Returns 0 or the Winsock code, fetched at once, before another call can change it, so a test can
// compare the outcome with one expected error. Port 0 asks the system for a free port.
int Bind(SOCKET s, ULONG hostAddr, USHORT port) {
    sockaddr_in a = SocketAddress(hostAddr, port);
    return bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? 0 : WSAGetLastError();
}

int Connect(SOCKET s, USHORT port) {
    sockaddr_in a = SocketAddress(INADDR_LOOPBACK, port);
    return connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? 0 : WSAGetLastError();
}

TEST(Winsock, StartupGivesVersionTwoTwo) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(WSACleanup(), 0);
}

TEST(Winsock, InetAddrAndNtoa) {
    // The expected values are in host order, hence the ntohl on each result; INADDR_NONE is all
    // ones and survives the swap. In short forms the last number fills the remaining bytes, so
    // 10.1 becomes 0x0A000001, while 256 in the last of four places does not fit and fails.
    struct Case {
        const char* text;
        ULONG host;
    } cases[] = {
        {"224.10.10.10", 0xE00A0A0A}, {"255.255.0.0", 0xFFFF0000}, {"127.0.0.1", 0x7F000001},
        {"0.0.0.0", 0},               {"10.1", 0x0A000001},        {"0x7f.1", 0x7F000001},
        {"192.168.1.256", INADDR_NONE}, {"abc", INADDR_NONE},      {"1.2.3.4.5", INADDR_NONE},
        {"", INADDR_NONE},
    };
    for (const Case& c : cases) EXPECT_EQ(ntohl(inet_addr(c.text)), c.host) << c.text;
    in_addr a;
    a.s_addr = inet_addr("192.168.1.10");
    EXPECT_STREQ(inet_ntoa(a), "192.168.1.10");
    EXPECT_EQ(htons(0x1234), 0x3412);
}

TEST(Winsock, ErrorsUseWinsockCodes) {
    SOCKET dead = 12345677;
    EXPECT_EQ(closesocket(dead), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAENOTSOCK)) << "one last error for both";

    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The probe borrows a free port and gives it back, which leaves a port where nobody listens.
    // The connect is refused as long as no other process takes that port in between.
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(Bind(probe, INADDR_LOOPBACK, 0), 0);
    USHORT freePort = LocalPortOf(probe);
    closesocket(probe);
    EXPECT_EQ(Connect(c, freePort), WSAECONNREFUSED);
    closesocket(c);

    SOCKET u = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    char buf[4];
    // On Linux this receive would wait instead; Winsock refuses it because the socket has no local
    // port yet.
    EXPECT_EQ(recv(u, buf, 4, 0), SOCKET_ERROR) << "a datagram socket without a port";
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(Bind(u, 0x01020304, 0), WSAEADDRNOTAVAIL);
    // Two bytes are too few for an int option. Linux would cut the value short, while Winsock
    // reports WSAEFAULT.
    int v = 0, len = 2;
    EXPECT_EQ(getsockopt(u, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&v), &len), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    // 70000 bytes exceed what the 16-bit UDP length field can express, so the send must fail
    // whatever the buffer sizes are.
    std::vector<char> huge(70000);
    sockaddr_in to = SocketAddress(INADDR_LOOPBACK, 9);
    EXPECT_EQ(sendto(u, huge.data(), static_cast<int>(huge.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
    closesocket(u);
    SOCKET t = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(send(t, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
    closesocket(t);
}

TEST(Winsock, ListenerHoldsItsPortButTimeWaitDoesNot) {
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(Bind(l, INADDR_ANY, 0), 0);
    ASSERT_EQ(listen(l, 5), 0);
    USHORT port = LocalPortOf(l);
    SOCKET other = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The clash may show at bind or only at listen, so the listen is tried when bind succeeds and
    // the first error of the two is compared.
    int err = Bind(other, INADDR_ANY, port);
    if (err == 0) err = listen(other, 5) == 0 ? 0 : WSAGetLastError();
    EXPECT_EQ(err, WSAEADDRINUSE);
    closesocket(other);
    // A connection closed by the server side leaves TIME_WAIT on the port.
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(Connect(c, port), 0);
    SOCKET a = accept(l, nullptr, nullptr);
    ASSERT_NE(a, INVALID_SOCKET);
    // The accepted side must close first, since the side that closes first is the one left in
    // TIME_WAIT. The receive of 0 below proves that its end of stream arrived before the client
    // closes.
    closesocket(a);
    char x;
    EXPECT_EQ(recv(c, &x, 1, 0), 0);
    closesocket(c);
    closesocket(l);
    SOCKET again = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(Bind(again, INADDR_ANY, port), 0);
    EXPECT_EQ(listen(again, 5), 0);
    closesocket(again);
}

TEST(Winsock, SelectWaitsForReadabilityOrTimesOut) {
    SOCKET rx = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_EQ(Bind(rx, INADDR_LOOPBACK, 0), 0);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(rx, &set);
    // 200 ms, given as microseconds. The check below asks for only 150 ms, which leaves slack for
    // timer rounding.
    timeval tv{0, 200 * 1000};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(select(0, &set, nullptr, nullptr, &tv), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    // A timeout empties the set, which is why rx is added again before the second select.
    EXPECT_EQ(set.fd_count, 0u);
    SOCKET tx = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in to = SocketAddress(INADDR_LOOPBACK, LocalPortOf(rx));
    // The delay lets the main thread enter select first, so the null timeout, which waits without
    // limit, is really put to use.
    std::thread late([&] {
        Sleep(100);
        sendto(tx, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    });
    FD_ZERO(&set);
    FD_SET(rx, &set);
    EXPECT_EQ(select(0, &set, nullptr, nullptr, nullptr), 1);
    EXPECT_TRUE(FD_ISSET(rx, &set));
    late.join();
    char buf[8];
    sockaddr_in from{};
    int fromlen = sizeof(from);
    EXPECT_EQ(recvfrom(rx, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromlen), 4);
    // The first sendto gave tx a port of its own without a bind. LocalPortOf returns host order,
    // so the sender's port is converted before the comparison.
    EXPECT_EQ(ntohs(from.sin_port), LocalPortOf(tx));
    closesocket(tx);
    closesocket(rx);
}

TEST(Winsock, BlockingTimeoutsAndNonBlockingMode) {
    SOCKET rx = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_EQ(Bind(rx, INADDR_LOOPBACK, 0), 0);
    // Winsock takes this timeout as a DWORD in milliseconds, where Linux expects a timeval.
    DWORD ms = 200;
    ASSERT_EQ(setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), sizeof(ms)), 0);
    char buf[8];
    EXPECT_EQ(recv(rx, buf, sizeof(buf), 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    // The 200 ms timeout is still set, but non-blocking mode wins: the error is now WSAEWOULDBLOCK
    // and not WSAETIMEDOUT.
    u_long on = 1;
    ASSERT_EQ(ioctlsocket(rx, static_cast<long>(FIONBIO), &on), 0);
    EXPECT_EQ(recv(rx, buf, sizeof(buf), 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    closesocket(rx);
}

TEST(Winsock, ClosingASocketEndsABlockedReceive) {
    SOCKET rx = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_EQ(Bind(rx, INADDR_LOOPBACK, 0), 0);
    int result = 0, error = 0;
    std::thread reader([&] {
        char buf[8];
        result = recv(rx, buf, sizeof(buf), 0);
        // The last error belongs to a thread, so the reader must fetch its own; the main thread
        // would see a different one.
        error = WSAGetLastError();
    });
    // Gives the reader time to block in recv. A plain Linux close would not wake it, so this
    // checks that closesocket does.
    Sleep(100);
    closesocket(rx);
    reader.join();
    EXPECT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(error, WSAEINTR);
}

TEST(Winsock, ShutdownEndsTheStreamForThePeerAndABlockedReceive) {
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(Bind(l, INADDR_LOOPBACK, 0), 0);
    ASSERT_EQ(listen(l, 5), 0);
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(Connect(c, LocalPortOf(l)), 0);
    SOCKET a = accept(l, nullptr, nullptr);
    ASSERT_NE(a, INVALID_SOCKET);
    char buf[8];
    // Sending side shut: the peer reads the end of the stream, the shut side still reads.
    ASSERT_EQ(shutdown(c, SD_SEND), 0);
    // Zero is the end of the stream, not an error. The other direction stays open, as the next
    // send and receive show.
    EXPECT_EQ(recv(a, buf, sizeof(buf), 0), 0);
    ASSERT_EQ(send(a, "x", 1, 0), 1);
    EXPECT_EQ(recv(c, buf, sizeof(buf), 0), 1);
    // Both ways, from another thread: a receive blocked on the socket returns.
    int result = -2;
    std::thread reader([&] { result = recv(a, buf, sizeof(buf), 0); });
    Sleep(100);
    ASSERT_EQ(shutdown(a, SD_BOTH), 0);
    reader.join();
    EXPECT_EQ(result, 0);

    // 3 lies just beyond SD_BOTH. The socket is still open here, so the error concerns the
    // argument; after the close below, the same call fails on the socket itself.
    EXPECT_EQ(shutdown(a, 3), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    for (SOCKET s : {a, c, l}) closesocket(s);
    EXPECT_EQ(shutdown(a, SD_BOTH), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST(Winsock, BufferSizesAndOptions) {
    SOCKET u = WSASocketA(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    int v = 0, len = sizeof(v);
    ASSERT_EQ(getsockopt(u, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&v), &len), 0);
    EXPECT_EQ(v, SOCK_DGRAM);
    int want = 1 << 20;
    ASSERT_EQ(setsockopt(u, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&want), sizeof(want)), 0);
    ASSERT_EQ(getsockopt(u, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&v), &len), 0);
    // At least the wanted size, not exactly it, because Linux reports more than was asked for to
    // cover its own bookkeeping.
    EXPECT_GE(v, want);
    int on = 1;
    EXPECT_EQ(setsockopt(u, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&on), sizeof(on)), 0);
    EXPECT_EQ(setsockopt(u, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof(on)), 0);
    int off = 0;
    EXPECT_EQ(setsockopt(u, IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<char*>(&off), sizeof(off)), 0);
    EXPECT_EQ(setsockopt(u, SOL_SOCKET, 0x4242, reinterpret_cast<char*>(&on), sizeof(on)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
    closesocket(u);
}

TEST(Winsock, OverlappedSocketWorksAsABlockingOne) {
    SOCKET l = WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_EQ(Bind(l, INADDR_LOOPBACK, 0), 0);
    ASSERT_EQ(listen(l, 5), 0);
    SOCKET c = WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_EQ(Connect(c, LocalPortOf(l)), 0);
    SOCKET a = accept(l, nullptr, nullptr);
    ASSERT_NE(a, INVALID_SOCKET);
    std::vector<char> data(1 << 20, 'z');
    // One MiB can be more than the socket buffers hold, so a send on the main thread could wait
    // forever for a reader. The blocking send must report the full length, not a part.
    std::thread writer([&] { EXPECT_EQ(send(c, data.data(), static_cast<int>(data.size()), 0), static_cast<int>(data.size())); });
    size_t got = 0;
    char buf[65536];
    while (got < data.size()) {
        // A stream keeps no message borders, so each receive may bring any part of the data and
        // the counts are summed.
        int n = recv(a, buf, sizeof(buf), 0);
        ASSERT_GT(n, 0);
        got += n;
    }
    writer.join();
    // Starts at -1 so that the check below fails if the call leaves it untouched; a fresh
    // connection may well report 0 seconds.
    int ct = -1, len = sizeof(ct);
    EXPECT_EQ(getsockopt(a, SOL_SOCKET, SO_CONNECT_TIME, reinterpret_cast<char*>(&ct), &len), 0);
    EXPECT_GE(ct, 0);
    for (SOCKET s : {a, c, l}) closesocket(s);
}

TEST(Winsock, HostNameResolves) {
    char name[256];
    ASSERT_EQ(gethostname(name, sizeof(name)), 0);
    EXPECT_GT(std::strlen(name), 0u);
    hostent* h = gethostbyname("localhost");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->h_length, 4);
    in_addr a;
    std::memcpy(&a, h->h_addr, 4);
    // Only the top byte is compared, so any 127.x.x.x address for localhost passes.
    EXPECT_EQ(ntohl(a.s_addr) >> 24, 127u);
    // The .invalid domain is reserved and never resolves.
    EXPECT_EQ(gethostbyname("no-such-host.invalid"), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
}

TEST(Adapters, BufferProtocolAndNoLoopback) {
    ULONG size = 0;
    DWORD rc = GetAdaptersInfo(nullptr, &size);
    if (rc == ERROR_NO_DATA) GTEST_SKIP() << "no adapter besides loopback on this machine";
    ASSERT_EQ(rc, static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    ASSERT_GE(size, sizeof(IP_ADAPTER_INFO));
    // One byte too few must fail like no buffer at all, and the call must write the needed size
    // back over shortSize.
    ULONG shortSize = size - 1;
    std::vector<char> buf(size);
    EXPECT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buf.data()), &shortSize),
              static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(shortSize, size);
    ASSERT_EQ(GetAdaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buf.data()), &size), static_cast<DWORD>(ERROR_SUCCESS));
    DWORD lastIndex = 0;
    for (auto* a = reinterpret_cast<PIP_ADAPTER_INFO>(buf.data()); a; a = a->Next) {
        // Searching backwards from position 0 can match only at the start, so the result is 0 for
        // a 127. address and npos for others.
        EXPECT_NE(std::string(a->IpAddressList.IpAddress.String).rfind("127.", 0), 0u) << a->AdapterName;
        EXPECT_NE(inet_addr(a->IpAddressList.IpAddress.String), INADDR_NONE);
        // Starting from 0, this demands that indexes are at least 1 and strictly rising, which
        // also rules out duplicates.
        EXPECT_GT(a->Index, lastIndex);
        lastIndex = a->Index;
    }
}

}  // namespace
