// The Winsock functions: argument checks and Winsock values here, the work in the engine.
#include "platform/net/Sockets.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/Failure.h"
#include "platform/net/NetEngine.h"

using namespace platform;

// inet_ntoa reads an in_addr as four bytes, and GetAcceptExSockaddrs reports a sockaddr_in's size
// as the address length, so these sizes are held at build time.
static_assert(sizeof(sockaddr_in) == 16 && sizeof(in_addr) == 4 && sizeof(ip_mreq) == 8);
// WSASendTo and WSARecvFrom cast the caller's WSABUF array to NetBuf without copying it. A
// difference in size or in the place of buf would send the engine to wrong addresses from the
// first buffer on.
static_assert(sizeof(WSABUF) == sizeof(NetBuf) && offsetof(WSABUF, buf) == offsetof(NetBuf, buf));

namespace {

// Sets the thread's last error and gives the Winsock failure result.
int SocketError(int code) { return Fail(code, SOCKET_ERROR); }

// 0 stays 0; anything else (WSA_IO_PENDING included) sets the last error and gives
// SOCKET_ERROR.
int Result(int code) { return code == 0 ? 0 : SocketError(code); }

// Scans the table for the pair of level and name, since a number has a meaning only within its
// level. On false *opt stays unset, so callers must return before they use it.
bool MapOption(int level, int name, NetOpt* opt) {
    struct Entry {
        int level, name;
        NetOpt opt;
    };
    static const Entry kOptions[] = {
        {SOL_SOCKET, SO_REUSEADDR, NetOpt::ReuseAddr},
        {SOL_SOCKET, SO_BROADCAST, NetOpt::Broadcast},
        {SOL_SOCKET, SO_SNDBUF, NetOpt::SndBuf},
        {SOL_SOCKET, SO_RCVBUF, NetOpt::RcvBuf},
        {SOL_SOCKET, SO_RCVTIMEO, NetOpt::RcvTimeo},
        {SOL_SOCKET, SO_SNDTIMEO, NetOpt::SndTimeo},
        {SOL_SOCKET, SO_KEEPALIVE, NetOpt::KeepAlive},
        {SOL_SOCKET, SO_LINGER, NetOpt::Linger},
        {SOL_SOCKET, SO_ERROR, NetOpt::Error},
        {SOL_SOCKET, SO_TYPE, NetOpt::Type},
        {SOL_SOCKET, SO_ACCEPTCONN, NetOpt::AcceptConn},
        {SOL_SOCKET, SO_CONNECT_TIME, NetOpt::ConnectTime},
        {SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, NetOpt::UpdateAcceptContext},
        {IPPROTO_TCP, TCP_NODELAY, NetOpt::TcpNoDelay},
        {IPPROTO_IP, IP_TTL, NetOpt::IpTtl},
        {IPPROTO_IP, IP_MULTICAST_IF, NetOpt::MulticastIf},
        {IPPROTO_IP, IP_MULTICAST_TTL, NetOpt::MulticastTtl},
        {IPPROTO_IP, IP_MULTICAST_LOOP, NetOpt::MulticastLoop},
        {IPPROTO_IP, IP_ADD_MEMBERSHIP, NetOpt::AddMembership},
        {IPPROTO_IP, IP_DROP_MEMBERSHIP, NetOpt::DropMembership},
    };
    for (const auto& e : kOptions) {
        if (e.level == level && e.name == name) {
            *opt = e.opt;
            return true;
        }
    }
    return false;
}

// The family is judged first, then the type together with the protocol. SOCK_STREAM with
// IPPROTO_UDP gives WSAEPROTONOSUPPORT, while a type that is neither stream nor datagram gives
// WSAESOCKTNOSUPPORT whatever the protocol. Protocol 0 takes the type's usual one.
int CheckFamily(int af, int type, int protocol) {
    if (af != AF_INET) return WSAEAFNOSUPPORT;
    if (type == SOCK_STREAM && (protocol == 0 || protocol == IPPROTO_TCP)) return 0;
    if (type == SOCK_DGRAM && (protocol == 0 || protocol == IPPROTO_UDP)) return 0;
    return type == SOCK_STREAM || type == SOCK_DGRAM ? WSAEPROTONOSUPPORT : WSAESOCKTNOSUPPORT;
}

SOCKET NewSocket(int af, int type, int protocol, bool overlapped) {
    if (int rc = CheckFamily(af, type, protocol)) return Fail(rc, INVALID_SOCKET);
    SOCKET s = INVALID_SOCKET;
    // NetSocket stores 0 in s when the socket table has no room, so the failure path returns
    // INVALID_SOCKET itself and not s.
    if (int rc = NetSocket(type, overlapped, &s)) return Fail(rc, INVALID_SOCKET);
    return s;
}

}  // namespace

namespace platform {

// Adding a socket twice leaves one entry, which keeps select from counting it twice in this set.
// When the set is full the socket is dropped without any report.
void FdSetAdd(SOCKET s, WinsockFdSet* set) {
    for (u_int i = 0; i < set->fd_count; ++i)
        if (set->fd_array[i] == s) return;
    if (set->fd_count < FD_SETSIZE_WINSOCK) set->fd_array[set->fd_count++] = s;
}

void FdSetRemove(SOCKET s, WinsockFdSet* set) {
    for (u_int i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == s) {
            // The last entry fills the gap, so the order is not kept: removing 5 from {5, 7, 9}
            // leaves {9, 7}. When the socket is itself the last entry, it is copied onto itself
            // and only the count shrinks.
            set->fd_array[i] = set->fd_array[--set->fd_count];
            return;
        }
    }
}

}  // namespace platform

// select leaves only ready sockets in a set, so after it plain membership answers whether the
// socket is ready.
int __WSAFDIsSet(SOCKET s, WinsockFdSet* set) {
    for (u_int i = 0; i < set->fd_count; ++i)
        if (set->fd_array[i] == s) return 1;
    return 0;
}

// Errors come back as the result and are not put in the thread's last error, unlike in the other
// calls here.
int WSAStartup(WORD versionRequested, LPWSADATA data) {
    if (!data) return WSAEFAULT;
    std::memset(data, 0, sizeof(*data));
    // The low byte is the major version. A request for 1.1 is refused, yet data still names 2.2 so
    // that the caller can see what is offered; major version 2 or higher is accepted and also told
    // 2.2.
    if (LOBYTE(versionRequested) < 2) {
        data->wVersion = MAKEWORD(2, 2);
        data->wHighVersion = MAKEWORD(2, 2);
        return WSAVERNOTSUPPORTED;
    }
    data->wVersion = MAKEWORD(2, 2);
    data->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
    return 0;
}

// WSAStartup counts nothing and holds nothing, so there is nothing to undo; sockets that are still
// open stay open.
int WSACleanup() { return 0; }

// Winsock errors share the thread's ordinary last error, so a later call that sets it replaces the
// socket error. Read it straight after the failure.
int WSAGetLastError() { return static_cast<int>(GetLastError()); }

SOCKET socket(int af, int type, int protocol) { return NewSocket(af, type, protocol, true); }

SOCKET WSASocketA(int af, int type, int protocol, LPWSAPROTOCOL_INFOA, GROUP, DWORD flags) {
    return NewSocket(af, type, protocol, (flags & WSA_FLAG_OVERLAPPED) != 0);
}

// NetClose takes the socket out of the table first, so a second close of the same value gives
// WSAENOTSOCK. Operations still pending are completed with WSA_OPERATION_ABORTED before this
// returns.
int closesocket(SOCKET s) { return Result(NetClose(s)); }

int bind(SOCKET s, const sockaddr* name, int namelen) { return Result(NetBind(s, name, namelen)); }

int listen(SOCKET s, int backlog) { return Result(NetListen(s, backlog)); }

int connect(SOCKET s, const sockaddr* name, int namelen) { return Result(NetConnect(s, name, namelen)); }

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
    SOCKET out = INVALID_SOCKET;
    if (int rc = NetAccept(s, addr, addrlen, &out)) return Fail(rc, INVALID_SOCKET);
    return out;
}

int shutdown(SOCKET s, int how) { return Result(NetShutdown(s, how)); }

int send(SOCKET s, const char* buf, int len, int flags) {
    // A negative length must stop here, because the cast below would turn -1 into 4294967295
    // bytes. A null buffer is accepted only with length 0.
    if (len < 0 || (!buf && len > 0)) return SocketError(WSAEFAULT);
    NetBuf b{static_cast<uint32_t>(len), const_cast<char*>(buf)};
    DWORD done = 0;
    if (int rc = NetSend(s, &b, 1, flags, nullptr, 0, &done)) return SocketError(rc);
    return static_cast<int>(done);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
    if (len < 0 || (!buf && len > 0)) return SocketError(WSAEFAULT);
    NetBuf b{static_cast<uint32_t>(len), const_cast<char*>(buf)};
    DWORD done = 0;
    if (int rc = NetSend(s, &b, 1, flags, to, tolen, &done)) return SocketError(rc);
    return static_cast<int>(done);
}

int recv(SOCKET s, char* buf, int len, int flags) {
    if (len < 0 || (!buf && len > 0)) return SocketError(WSAEFAULT);
    NetBuf b{static_cast<uint32_t>(len), buf};
    DWORD done = 0;
    if (int rc = NetRecv(s, &b, 1, flags, nullptr, nullptr, &done)) return SocketError(rc);
    return static_cast<int>(done);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    if (len < 0 || (!buf && len > 0)) return SocketError(WSAEFAULT);
    // Checked before the receive, so that a call with too little room for the address fails
    // without having taken a datagram off the socket.
    if (from && (!fromlen || *fromlen < static_cast<int>(sizeof(sockaddr_in)))) return SocketError(WSAEFAULT);
    NetBuf b{static_cast<uint32_t>(len), buf};
    DWORD done = 0;
    if (int rc = NetRecv(s, &b, 1, flags, from, fromlen, &done)) return SocketError(rc);
    return static_cast<int>(done);
}

// Folds the three sets into one list with an entry per socket, polls that once, then cuts each set
// down to its ready members. The first argument is ignored because a set is a counted array and
// needs no highest descriptor. If the poll fails, the sets are left as the caller filled them.
int select(int, WinsockFdSet* readfds, WinsockFdSet* writefds, WinsockFdSet* exceptfds, const timeval* timeout) {
    std::vector<NetPollEntry> entries;
    auto collect = [&](WinsockFdSet* set, int bit) {
        if (!set) return;
        for (u_int i = 0; i < set->fd_count; ++i) {
            bool merged = false;
            // A socket already listed only gains another bit: one that stands in readfds and
            // writefds becomes a single entry with events 1 | 2 = 3.
            for (auto& e : entries) {
                if (e.s == set->fd_array[i]) {
                    e.events |= bit;
                    merged = true;
                }
            }
            if (!merged) entries.push_back(NetPollEntry{set->fd_array[i], bit, 0});
        }
    };
    collect(readfds, 1);
    collect(writefds, 2);
    collect(exceptfds, 4);
    // With no sockets and no time-out nothing could ever end the wait. Empty sets with a time-out
    // do go on to the poll.
    if (entries.empty() && !timeout) return SocketError(WSAEINVAL);
    int64_t ms = -1;
    // Microseconds are rounded down to whole milliseconds: 1 s and 500999 us give 1500, and
    // anything under 1000 us gives 0. Without a time-out ms stays -1.
    if (timeout) ms = static_cast<int64_t>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
    int ready = 0;
    if (int rc = NetPoll(entries.data(), entries.size(), ms, &ready)) return SocketError(rc);
    // As on Windows, each set keeps only its sockets that are ready; the result counts
    // every set membership.
    int total = 0;
    // Packs the ready sockets to the front of the same array; out never passes i, so no entry is
    // overwritten before it is read. A socket ready for both reading and writing adds 2 to the
    // total, and when nothing is ready every given set ends up empty.
    auto keep = [&](WinsockFdSet* set, int bit) {
        if (!set) return;
        u_int out = 0;
        for (u_int i = 0; i < set->fd_count; ++i) {
            for (const auto& e : entries) {
                if (e.s == set->fd_array[i] && (e.revents & bit)) {
                    set->fd_array[out++] = set->fd_array[i];
                    break;
                }
            }
        }
        set->fd_count = out;
        total += static_cast<int>(out);
    };
    keep(readfds, 1);
    keep(writefds, 2);
    keep(exceptfds, 4);
    return total;
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    NetOpt opt;
    // An unknown option still has to tell a bad socket from a bad option, so the handle is looked
    // up just to choose the error.
    if (!MapOption(level, optname, &opt)) return SocketError(NetIsSocket(s) ? WSAENOPROTOOPT : WSAENOTSOCK);
    return Result(NetSetOpt(s, opt, optval, optlen));
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    NetOpt opt;
    if (!MapOption(level, optname, &opt)) return SocketError(NetIsSocket(s) ? WSAENOPROTOOPT : WSAENOTSOCK);
    return Result(NetGetOpt(s, opt, optval, optlen));
}

int getsockname(SOCKET s, sockaddr* name, int* namelen) { return Result(NetSockName(s, name, namelen)); }

int ioctlsocket(SOCKET s, long cmd, u_long* argp) {
    if (!argp) return SocketError(WSAEFAULT);
    // The cast drops the sign extension that a negative long would bring where long is wider than
    // 32 bits; without it the value would not match the unsigned FIONBIO.
    if (static_cast<DWORD>(cmd) == FIONBIO) return Result(NetSetNonBlocking(s, *argp != 0));
    if (static_cast<DWORD>(cmd) == FIONREAD) {
        // The engine fills a 32-bit count, which need not be the width of u_long. The local also
        // leaves *argp alone when the call fails.
        uint32_t n = 0;
        if (int rc = NetBytesReadable(s, &n)) return SocketError(rc);
        *argp = n;
        return 0;
    }
    return SocketError(NetIsSocket(s) ? WSAEINVAL : WSAENOTSOCK);
}

// Dotted forms as inet_addr accepts them: a.b.c.d, a.b.c (c 16 bits), a.b (b 24 bits), a;
// each part decimal, octal (leading 0) or hexadecimal (0x).
ULONG inet_addr(const char* cp) {
    if (!cp) return INADDR_NONE;
    // 64-bit parts let the digit loop see an overflow: v is at most 0xFFFFFFFF before each step,
    // so v * base + d cannot wrap before it is compared.
    uint64_t parts[4];
    int n = 0;
    const char* p = cp;
    while (*p == ' ') ++p;
    for (;;) {
        // Reached with n == 4 only after a fourth part that was followed by a dot, so both
        // "1.2.3.4.5" and "1.2.3.4." are refused.
        if (n == 4) return INADDR_NONE;
        int base = 10;
        if (*p == '0' && (p[1] == 'x' || p[1] == 'X')) {
            base = 16;
            p += 2;
        } else if (*p == '0' && p[1] >= '0' && p[1] <= '9') {
            // The leading 0 is skipped only when another digit follows, so a lone "0" is read as
            // decimal zero. "010" gives 8.
            base = 8;
            ++p;
        }
        uint64_t v = 0;
        int digits = 0;
        for (;; ++p, ++digits) {
            int d;
            if (*p >= '0' && *p <= '9')
                d = *p - '0';
            else if (base == 16 && *p >= 'a' && *p <= 'f')
                d = *p - 'a' + 10;
            else if (base == 16 && *p >= 'A' && *p <= 'F')
                d = *p - 'A' + 10;
            else
                break;
            // Catches 8 and 9 in an octal part, so "08" fails instead of being read as decimal.
            if (d >= base) return INADDR_NONE;
            v = v * base + d;
            if (v > 0xFFFFFFFFull) return INADDR_NONE;
        }
        // A part without digits fails, as in "1..2" or a bare "0x".
        if (digits == 0 && base != 8) return INADDR_NONE;
        parts[n++] = v;
        if (*p == '.') {
            ++p;
            continue;
        }
        break;
    }
    // A space ends the address and whatever follows it is not looked at; any other leftover
    // character makes the whole text invalid.
    if (*p != 0 && *p != ' ') return INADDR_NONE;
    uint64_t host;
    switch (n) {
        case 1:
            host = parts[0];
            break;
        case 2:
            if (parts[0] > 255 || parts[1] > 0xFFFFFF) return INADDR_NONE;
            host = parts[0] << 24 | parts[1];
            break;
        case 3:
            if (parts[0] > 255 || parts[1] > 255 || parts[2] > 0xFFFF) return INADDR_NONE;
            host = parts[0] << 24 | parts[1] << 16 | parts[2];
            break;
        default:
            for (int i = 0; i < 4; ++i)
                if (parts[i] > 255) return INADDR_NONE;
            host = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
            break;
    }
    return htonl(static_cast<ULONG>(host));
}

char* inet_ntoa(in_addr in) {
    // Sixteen bytes hold the longest form, 15 characters and the terminator. Each thread has its
    // own buffer, and the thread's next call overwrites it, so two results cannot be used in one
    // expression.
    static thread_local char text[16];
    // The address lies in memory in network order, so its bytes are already in printing order on
    // any host.
    const UCHAR* b = &in.S_un.S_un_b.s_b1;
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

int gethostname(char* name, int namelen) { return Result(NetHostName(name, namelen)); }

// The result points into a record owned by the calling thread. It stays valid until that thread's
// next successful lookup, and the caller must not free it.
hostent* gethostbyname(const char* name) {
    struct Record {
        hostent h;
        std::string name;
        std::vector<uint32_t> addrs;
        std::vector<char*> list;
        char* aliases[1] = {nullptr};
    };
    static thread_local Record record;
    // Resolved into a local first, so a failed lookup leaves the thread's earlier result intact.
    std::vector<uint32_t> addrs;
    if (int rc = NetResolve(name, &addrs)) return Fail(rc, nullptr);
    record.name = name;
    record.addrs = std::move(addrs);
    record.list.clear();
    // These pointers lead into record.addrs itself, so the list is built only after that vector
    // has its final content; growing it later would leave them dangling.
    for (auto& a : record.addrs) record.list.push_back(reinterpret_cast<char*>(&a));
    record.list.push_back(nullptr);
    record.h.h_name = record.name.data();
    record.h.h_aliases = record.aliases;
    record.h.h_addrtype = AF_INET;
    record.h.h_length = 4;
    record.h.h_addr_list = record.list.data();
    return &record.h;
}

int WSAIoctl(SOCKET s, DWORD code, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer, DWORD outSize,
             LPDWORD bytesReturned, LPWSAOVERLAPPED, LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
    // The handle is judged before the code and the buffers, so a bad socket gives WSAENOTSOCK
    // whatever else is wrong.
    if (!NetIsSocket(s)) return SocketError(WSAENOTSOCK);
    if (code == SIO_GET_EXTENSION_FUNCTION_POINTER) {
        static const GUID kAcceptEx = WSAID_ACCEPTEX;
        static const GUID kSockaddrs = WSAID_GETACCEPTEXSOCKADDRS;
        if (!inBuffer || inSize < sizeof(GUID)) return SocketError(WSAEFAULT);
        // Function pointers are pointer-sized in this build; a shorter buffer fails.
        if (!outBuffer || outSize < sizeof(void*)) return SocketError(WSAEFAULT);
        void* fn = nullptr;
        // The caller names the function by GUID, and all its bytes must match. An unknown GUID
        // fails with WSAEINVAL and leaves outBuffer untouched.
        if (std::memcmp(inBuffer, &kAcceptEx, sizeof(GUID)) == 0)
            fn = reinterpret_cast<void*>(&AcceptEx);
        else if (std::memcmp(inBuffer, &kSockaddrs, sizeof(GUID)) == 0)
            fn = reinterpret_cast<void*>(&GetAcceptExSockaddrs);
        else
            return SocketError(WSAEINVAL);
        // Copied as bytes because the caller's buffer need not be aligned for a pointer.
        std::memcpy(outBuffer, &fn, sizeof(fn));
        if (bytesReturned) *bytesReturned = sizeof(fn);
        return 0;
    }
    if (code == FIONBIO || code == FIONREAD) {
        if (code == FIONBIO && (!inBuffer || inSize < 4)) return SocketError(WSAEFAULT);
        if (code == FIONREAD && (!outBuffer || outSize < 4)) return SocketError(WSAEFAULT);
        if (code == FIONBIO) {
            // Reads the 32-bit ULONG that the size check covers and widens it into a u_long of its
            // own, since ioctlsocket takes a pointer to that type.
            u_long on = *static_cast<ULONG*>(inBuffer);
            return ioctlsocket(s, static_cast<long>(code), &on);
        }
        uint32_t n = 0;
        if (int rc = NetBytesReadable(s, &n)) return SocketError(rc);
        std::memcpy(outBuffer, &n, 4);
        if (bytesReturned) *bytesReturned = 4;
        return 0;
    }
    return SocketError(WSAEINVAL);
}

int WSASend(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD bytesSent, DWORD flags, LPWSAOVERLAPPED ov,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
    return WSASendTo(s, buffers, count, bytesSent, flags, nullptr, 0, ov, routine);
}

int WSASendTo(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD bytesSent, DWORD flags, const sockaddr* to,
              int tolen, LPWSAOVERLAPPED ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
    if (!buffers || count == 0) return SocketError(WSAEFAULT);
    // Completion routines are not supported. Refusing here, before any data moves, keeps a caller
    // from waiting for a callback that would not come.
    if (routine) return SocketError(WSAEOPNOTSUPP);
    auto* bufs = reinterpret_cast<const NetBuf*>(buffers);
    // Without an OVERLAPPED the call finishes here, and *bytesSent is written only on success.
    if (!ov) {
        DWORD done = 0;
        if (int rc = NetSend(s, bufs, count, static_cast<int>(flags), to, tolen, &done)) return SocketError(rc);
        if (bytesSent) *bytesSent = done;
        return 0;
    }
    // A started operation comes back as WSA_IO_PENDING, which Result turns into SOCKET_ERROR with
    // that last error. The caller must check for it before treating the send as failed.
    return Result(NetSendAsync(s, bufs, count, static_cast<int>(flags), to, tolen, ov, bytesSent));
}

int WSARecv(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD bytesRecvd, LPDWORD flags, LPWSAOVERLAPPED ov,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
    return WSARecvFrom(s, buffers, count, bytesRecvd, flags, nullptr, nullptr, ov, routine);
}

int WSARecvFrom(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD bytesRecvd, LPDWORD flags, sockaddr* from,
                LPINT fromlen, LPWSAOVERLAPPED ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
    if (!buffers || count == 0) return SocketError(WSAEFAULT);
    if (routine) return SocketError(WSAEOPNOTSUPP);
    if (from && (!fromlen || *fromlen < static_cast<int>(sizeof(sockaddr_in)))) return SocketError(WSAEFAULT);
    auto* bufs = reinterpret_cast<const NetBuf*>(buffers);
    if (!ov) {
        DWORD done = 0;
        int f = flags ? static_cast<int>(*flags) : 0;
        if (int rc = NetRecv(s, bufs, count, f, from, fromlen, &done)) return SocketError(rc);
        if (bytesRecvd) *bytesRecvd = done;
        // flags is both input and output: the caller's value was read above, and 0 now reports
        // that no flag applies to the received data.
        if (flags) *flags = 0;
        return 0;
    }
    return Result(NetRecvAsync(s, bufs, count, from, fromlen, ov, bytesRecvd));
}

BOOL AcceptEx(SOCKET listenSocket, SOCKET acceptSocket, PVOID outputBuffer, DWORD receiveDataLength,
              DWORD localAddressLength, DWORD remoteAddressLength, LPDWORD bytesReceived, LPOVERLAPPED ov) {
    // Cleared first so that the caller never reads a stale count, whether the call fails or is
    // still pending.
    if (bytesReceived) *bytesReceived = 0;
    int rc = NetAcceptEx(listenSocket, acceptSocket, outputBuffer, receiveDataLength, localAddressLength,
                         remoteAddressLength, ov);
    // Every nonzero code, WSA_IO_PENDING included, becomes the last error, so a failure result can
    // also mean that the accept is under way.
    return rc == 0 ? TRUE : Fail(rc);
}

// Finds the addresses in an AcceptEx buffer, which holds the received data, then the local block,
// then the remote block. The lengths must be those given to AcceptEx: with 0 and 32 the local
// address is at offset 0 and the remote one at 32. Nothing is copied, so the results live only as
// long as the buffer.
void GetAcceptExSockaddrs(PVOID outputBuffer, DWORD receiveDataLength, DWORD localAddressLength,
                          DWORD, sockaddr** localSockaddr, LPINT localSockaddrLength, sockaddr** remoteSockaddr,
                          LPINT remoteSockaddrLength) {
    char* base = static_cast<char*>(outputBuffer) + receiveDataLength;
    if (localSockaddr) *localSockaddr = reinterpret_cast<sockaddr*>(base);
    if (localSockaddrLength) *localSockaddrLength = sizeof(sockaddr_in);
    if (remoteSockaddr) *remoteSockaddr = reinterpret_cast<sockaddr*>(base + localAddressLength);
    if (remoteSockaddrLength) *remoteSockaddrLength = sizeof(sockaddr_in);
}
