/*
 * Wraps the creation, binding and option calls of Winsock sockets and hands failures back as error
 * codes. A CNet object owns m_socket: the TCP and UDP constructors create it and the destructor
 * closes it. A constructor that fails leaves INVALID_SOCKET there, which is what callers have to
 * test. CTcpNet also looks up the AcceptEx functions, and a socket returned by CreateSocket
 * belongs to the caller. The free functions at the end work on bare sockets that they neither open
 * nor close.
 */
#include "netruntime/Net.h"

#include <climits>
#include <cstdio>

#include "runtime/LogFile.h"

namespace {

sockaddr_in MakeAddress(ULONG ip, USHORT port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr.s_addr = ip;
    return a;
}

int Membership(SOCKET s, int option, ULONG group) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = group;
    // Leaves the choice of interface to the system; joining and leaving use the same value, so a
    // leave matches its join.
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(s, IPPROTO_IP, option, reinterpret_cast<const char*>(&m), sizeof(m)) != 0)
        return WSAGetLastError();
    return 0;
}

// A send call's length is an int: a longer rest goes out in int-sized steps.
int Chunk(DWORD rest) { return rest > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(rest); }

}  // namespace

std::string AddressText(ULONG address) {
    in_addr a;
    a.s_addr = address;
    // inet_ntoa returns a buffer that a later call overwrites; building the returned string copies
    // the text at once.
    return inet_ntoa(a);
}

CWinSockInit::CWinSockInit() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) std::printf("WSAStartup() failed \n");
}

CWinSockInit::~CWinSockInit() { WSACleanup(); }

CNet::~CNet() {
    if (m_socket != INVALID_SOCKET) {
        closesocket(m_socket);
        m_socket = INVALID_SOCKET;
    }
}

SOCKET CNet::NewSocket(int type, int protocol) const {
    // Without the flag the socket cannot do overlapped operations, which work through a completion
    // port depends on.
    return WSASocketA(AF_INET, type, protocol, nullptr, 0, m_overlapped ? WSA_FLAG_OVERLAPPED : 0);
}

int CNet::Bind(USHORT port, ULONG ip) {
    // Recorded before the attempt, so the members hold the requested address even when bind fails.
    m_bindIp = ip;
    m_bindPort = port;
    sockaddr_in a = MakeAddress(ip, port);
    if (bind(m_socket, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return 0;
    // Fetched before logging, since calls made by the log may change the last error.
    int err = WSAGetLastError();
    g_LogFile.WriteLog(LOG_ERR, "bind(%s:%d) failed(%d). \n", AddressText(ip).c_str(), ntohs(port), err);
    return err;
}

int CNet::SetReuseAddr() {
    int on = 1;
    if (setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on)) == 0)
        return 0;
    int err = WSAGetLastError();
    g_LogFile.WriteLog(LOG_ERR, "set SO_REUSEADDR failed: %d\n", err);
    return err;
}

int CNet::JoinMulticast(ULONG group, USHORT port) {
    m_multicastGroup = group;
    m_multicastPort = port;
    int err = Membership(m_socket, IP_ADD_MEMBERSHIP, group);
    if (err) g_LogFile.WriteLog(LOG_ERR, "failed add multicast membership: %d\n", err);
    return err;
}

int CNet::DisableMulticastLoop() {
    DWORD off = 0;
    if (setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<const char*>(&off), sizeof(off)) == 0)
        return 0;
    int err = WSAGetLastError();
    g_LogFile.WriteLog(LOG_ERR, "failed set multicast loopback: %d\n", err);
    return err;
}

int CNet::LeaveMulticast(ULONG group) {
    int err = Membership(m_socket, IP_DROP_MEMBERSHIP, group);
    if (err) g_LogFile.WriteLog(LOG_ERR, "failed drop multicast membership: %d\n", err);
    return err;
}

int CNet::CheckSendBuffer() { return EnsureBufferAtLeast(m_socket, SO_SNDBUF, 0); }

int EnsureBufferAtLeast(SOCKET s, int option, int minimum) {
    int value = 0, len = sizeof(value);
    if (getsockopt(s, SOL_SOCKET, option, reinterpret_cast<char*>(&value), &len) != 0) return WSAGetLastError();
    // With a minimum of 65536, a buffer of 131072 stays as it is, while for one of 8192 a size of
    // 65536 is requested.
    if (value >= minimum) return 0;
    if (setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&minimum), sizeof(minimum)) != 0)
        return WSAGetLastError();
    return 0;
}

CTcpNet::CTcpNet(bool overlapped) : CNet(overlapped) {
    // Called from a constructor, the virtual function resolves to this class's own version, so the
    // socket is a TCP one.
    m_socket = CreateSocket();
    if (m_socket == INVALID_SOCKET) {
        g_LogFile.WriteLog(LOG_ERR, "create tcp socket error : %u \n", WSAGetLastError());
        return;
    }
    // Both functions are looked up by GUID through the socket's provider at run time. An accept
    // needs the pair, one to post it and one to read its addresses, so if either is missing the
    // socket is given up.
    GUID acceptExId = WSAID_ACCEPTEX, sockaddrsId = WSAID_GETACCEPTEXSOCKADDRS;
    DWORD bytes = 0;
    // The output buffers are the pointers themselves: pointer-sized in this build.
    if (WSAIoctl(m_socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &acceptExId, sizeof(acceptExId), &m_acceptEx,
                 sizeof(m_acceptEx), &bytes, nullptr, nullptr) == 0) {
        WSAIoctl(m_socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &sockaddrsId, sizeof(sockaddrsId),
                 &m_getAcceptExSockaddrs, sizeof(m_getAcceptExSockaddrs), &bytes, nullptr, nullptr);
    }
    if (!m_acceptEx || !m_getAcceptExSockaddrs) {
        int err = WSAGetLastError();
        closesocket(m_socket);
        m_socket = INVALID_SOCKET;
        g_LogFile.WriteLog(LOG_ERR, "Get AcceptEx, GetAcceptExSockaddrs failed: %d", err);
    }
}

SOCKET CTcpNet::CreateSocket() { return NewSocket(SOCK_STREAM, IPPROTO_TCP); }

int CTcpNet::ListenAs(USHORT port, ULONG ip, int backlog, const char* ipText) {
    int err = Bind(port, ip);
    // A failed bind skips listen and keeps its own error code.
    if (err == 0 && listen(m_socket, backlog) != 0) err = WSAGetLastError();
    if (err == 0) return 0;
    if (ipText)
        g_LogFile.WriteLog(LOG_ERR, "bind(%s:%d) failed(%d). \n", ipText, ntohs(port), err);
    else if (ip == 0)
        g_LogFile.WriteLog(LOG_ERR, "bind(%d) failed(%d). \n", ntohs(port), err);
    else
        g_LogFile.WriteLog(LOG_ERR, "bind(%s:%d) failed(%d). \n", AddressText(ip).c_str(), ntohs(port), err);
    return err;
}

int CTcpNet::Listen(USHORT port, ULONG ip, int backlog) {
    return ListenAs(port, ip == 0 ? htonl(INADDR_ANY) : ip, backlog, nullptr);
}

int CTcpNet::BindAddress(const char* ip, USHORT port) {
    if (!ip) return ListenAs(port, htonl(INADDR_ANY), 20, nullptr);
    return ListenAs(port, inet_addr(ip), 20, ip);
}

int CTcpNet::AsynAccept(SOCKET acceptSocket, char* buffer, DWORD size, OVERLAPPED* overlapped, DWORD* bytes) {
    *overlapped = OVERLAPPED{};
    *bytes = 0;
    // size is unsigned, so below 64 the subtraction would wrap to a huge length. With 4096, 4032
    // bytes take data and each address gets 32: the 16 of a sockaddr_in plus the 16 extra that
    // AcceptEx demands.
    if (!m_acceptEx || size < 64) return WSAEINVAL;
    if (m_acceptEx(m_socket, acceptSocket, buffer, size - 64, 32, 32, bytes, overlapped)) return 0;
    int err = WSAGetLastError();
    // Pending is the normal case. It and immediate success both lead to a completion, so callers
    // treat them alike; after another code none comes and the caller still owns the buffer and
    // socket.
    return err == ERROR_IO_PENDING || err == 0 ? 0 : err;
}

CUdpNet::CUdpNet(bool overlapped) : CNet(overlapped) {
    m_socket = CreateSocket();
    if (m_socket == INVALID_SOCKET) g_LogFile.WriteLog(LOG_ERR, "create udp socket error : %u \n", WSAGetLastError());
}

CUdpNet::CUdpNet(USHORT port) : CNet(true) {
    m_socket = CreateSocket();
    if (m_socket == INVALID_SOCKET) {
        g_LogFile.WriteLog(LOG_ERR, "create udp socket error : %u \n", WSAGetLastError());
        return;
    }
    int err = Bind(port, htonl(INADDR_ANY));
    if (err) {
        // A constructor has no result, so giving up the socket is how the caller learns of the
        // failed bind.
        closesocket(m_socket);
        m_socket = INVALID_SOCKET;
        g_LogFile.WriteLog(LOG_ERR, "create udp socket error : %u \n", err);
    }
}

SOCKET CUdpNet::CreateSocket() { return NewSocket(SOCK_DGRAM, IPPROTO_UDP); }

int CUdpNet::BindAddress(const char* ip, USHORT port) {
    if (m_socket == INVALID_SOCKET) return 0;
    return Bind(port, ip ? inet_addr(ip) : htonl(INADDR_ANY));
}

int CUdpNet::RaiseRecvBuffer(int minimum) { return EnsureBufferAtLeast(m_socket, SO_RCVBUF, minimum); }

int SetBroadcast(SOCKET s) {
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof(on)) != 0)
        return WSAGetLastError();
    return 0;
}

int ConnectSocket(SOCKET s, ULONG ip, USHORT port) {
    sockaddr_in a = MakeAddress(ip, port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return WSAGetLastError();
    return 0;
}

int SendToAll(SOCKET s, const char* data, DWORD length, const sockaddr_in* to) {
    for (DWORD sent = 0; sent < length;) {
        // 16 is the size of a sockaddr_in. On a UDP socket each call sends a datagram of its own.
        int n = sendto(s, data + sent, Chunk(length - sent), 0, reinterpret_cast<const sockaddr*>(to), 16);
        if (n == SOCKET_ERROR) return WSAGetLastError();
        sent += static_cast<DWORD>(n);
    }
    return 0;
}

int SendAll(SOCKET s, const char* data, DWORD length) {
    // A send may take fewer bytes than offered: if 1000 of 3000 are taken, the next call starts at
    // offset 1000. A length of zero sends nothing and succeeds. After an error, part of the data
    // may already have gone out.
    for (DWORD sent = 0; sent < length;) {
        int n = send(s, data + sent, Chunk(length - sent), 0);
        if (n == SOCKET_ERROR) return WSAGetLastError();
        sent += static_cast<DWORD>(n);
    }
    return 0;
}

int WaitReadable(SOCKET s, DWORD milliseconds) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // For example, 2500 ms become 2 seconds and 500000 microseconds.
    timeval tv{static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
    // Winsock ignores the first argument. A null time-out makes select wait without limit, so tv
    // goes unused for INFINITE.
    int n = select(0, &set, nullptr, nullptr, milliseconds == INFINITE ? nullptr : &tv);
    if (n == 0) return -1;
    if (n == SOCKET_ERROR) return WSAGetLastError();
    return 0;
}
