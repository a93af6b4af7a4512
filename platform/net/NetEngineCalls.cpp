// The plain socket calls and the options: bind, listen, connect, accept, blocking
// transfers, non-blocking mode, the byte count waiting, socket options and names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/kernel/Handle.h"
#include "platform/net/NetEngineSocket.h"

namespace platform::engine {

namespace {

// Waits until fd is ready for events or the time-out passes; 0, WSAETIMEDOUT, or
// WSAEINTR when the socket is closed meanwhile.
int WaitReady(Socket* so, short events, DWORD timeoutMs) {
    BeforeBlock();
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int slice = kSliceMs;
        // A time-out of 0 means no limit. NetConnect and NetAccept pass 0, so their waits end only
        // on readiness, a closed socket or a poll error.
        if (timeoutMs != 0) {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
            if (elapsed >= timeoutMs) return WSAETIMEDOUT;
            // The last slice is cut to what remains. With 250 ms the waits are 100, 100 and 50;
            // the next pass then finds 250 elapsed and returns WSAETIMEDOUT.
            slice = static_cast<int>(std::min<int64_t>(slice, timeoutMs - elapsed));
        }
        // Parking is checked on both sides of the poll and outside so->lock, so a thread that
        // parks here does not hold the lock against others.
        ParkIfTerminated();
        pollfd p{so->fd, events, 0};
        int n = poll(&p, 1, slice);
        ParkIfTerminated();
        {
            // The closed flag is tested before the poll result, so a close wins over readiness.
            // Even when poll sees nothing, the flag is looked at again after each slice.
            std::lock_guard<std::mutex> g(so->lock);
            if (so->closed) return WSAEINTR;
        }
        // Readiness includes errors and hang-ups, which poll reports unasked. Callers learn the
        // real outcome by repeating their own call or, in NetConnect, by reading SO_ERROR.
        if (n > 0) return 0;
        if (n < 0 && errno != EINTR) return Wsa(errno);
    }
}

// Counts a thread in so->blockers for as long as the object lives, so each early return from a
// blocking call takes the count back. It keeps a raw pointer, so the caller's shared_ptr must
// outlive it.
struct BlockingUse {
    explicit BlockingUse(Socket* s) : so(s) { so->blockers++; }
    ~BlockingUse() { so->blockers--; }
    Socket* so;
};

bool IsAny(const sockaddr_in& a) { return a.sin_addr.s_addr == htonl(INADDR_ANY); }

// Works in host order, where the top byte is the first octet: 0x7F000001 >> 24 is 127, so loopback
// is refused along with the wildcard, broadcast and multicast.
bool IsUnicast(uint32_t netAddr) {
    uint32_t h = ntohl(netAddr);
    return h != INADDR_ANY && h != INADDR_BROADCAST && !IN_MULTICAST(h) && (h >> 24) != 127;
}

// A value shorter than four bytes is read as its first byte alone: length 1 holding 0x01 gives 1.
// From longer values the first four bytes count. *out is written only on success.
int ReadInt(const void* value, int len, int* out) {
    if (!value || len <= 0) return WSAEFAULT;
    if (len >= 4)
        std::memcpy(out, value, 4);
    else
        *out = *static_cast<const unsigned char*>(value);
    return 0;
}

// Refuses a buffer under four bytes instead of cutting the value short, and sets *len to 4 even
// when the caller offered more.
int WriteInt(void* value, int* len, int v) {
    if (!value || !len || *len < 4) return WSAEFAULT;
    std::memcpy(value, &v, 4);
    *len = 4;
    return 0;
}

// Buffer sizes above the kernel's limit take the forced form when the process may use it.
int SetBufferSize(int fd, int name, int forced, int value) {
    // The forced option needs a privilege. When it is refused, the plain one is tried, and the
    // kernel may then cap the size without an error, so a result of 0 does not prove that the full
    // size was granted.
    if (setsockopt(fd, SOL_SOCKET, forced, &value, sizeof(value)) == 0) return 0;
    return SetIntOpt(fd, SOL_SOCKET, name, value);
}

int Membership(Socket* so, int name, const void* value, int len) {
    // The value is a pair of group and interface address, four bytes each in network order, which
    // is also the layout of ip_mreq.
    if (!value || len < 8) return WSAEFAULT;
    ip_mreq m;
    std::memcpy(&m, value, 8);
    if (setsockopt(so->fd, IPPROTO_IP, name, &m, sizeof(m)) == 0) return 0;
    // Kept because getsockname and the second setsockopt can overwrite errno; when the fallback
    // does not help, the caller gets the first failure.
    int err = errno;
    if (err == ENODEV && m.imr_interface.s_addr == htonl(INADDR_ANY)) {
        // No route names an interface for the group: take the bound address, else the
        // first interface, as Windows takes its default interface.
        sockaddr_in bound{};
        socklen_t bl = sizeof(bound);
        getsockname(so->fd, reinterpret_cast<sockaddr*>(&bound), &bl);
        m.imr_interface.s_addr = IsAny(bound) ? FirstAdapterAddress() : bound.sin_addr.s_addr;
        // With the interface still 0 the second call would equal the first, so it is skipped.
        if (m.imr_interface.s_addr != 0 && setsockopt(so->fd, IPPROTO_IP, name, &m, sizeof(m)) == 0) return 0;
    }
    return Wsa(err);
}

// A plain call: tries, then waits for readiness (or fails at once in non-blocking mode).
int BlockingTransfer(Socket* so, Op* op, DWORD* done) {
    bool send = op->kind == OpKind::Send;
    if (!send) {
        // DatagramUnbound may write so->bound, so it needs the lock. Sends skip the test because
        // sending is itself what gives a datagram socket its port.
        std::lock_guard<std::mutex> g(so->lock);
        if (DatagramUnbound(so)) return WSAEINVAL;
    }
    BlockingUse use(so);
    for (;;) {
        DWORD status, bytes;
        bool finished;
        {
            // The closed test and the attempt share one hold of the lock, so the attempt runs on
            // the state just tested. The lock is released before WaitReady, which takes it again.
            std::lock_guard<std::mutex> g(so->lock);
            if (so->closed) return WSAEINTR;
            finished = TryTransfer(so, op, &status, &bytes);
            // A plain read must not leave a stale "drained" mark for the loops.
            if (!send) so->readReady = true;
        }
        if (finished) {
            *done = bytes;
            // A datagram larger than the buffers ends as ERROR_MORE_DATA in the overlapped form
            // and as WSAEMSGSIZE in a plain call. *done is set in that case too.
            return status == ERROR_MORE_DATA ? WSAEMSGSIZE : static_cast<int>(status);
        }
        if (so->nonBlocking) return WSAEWOULDBLOCK;
        // Readiness is only a hint: another thread may take the data first, so the loop goes back
        // to TryTransfer instead of assuming success.
        int rc = WaitReady(so, send ? POLLOUT : POLLIN, send ? so->sndTimeoutMs : so->rcvTimeoutMs);
        if (rc != 0) return rc;
    }
}

}  // namespace

int SetIntOpt(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof(value)) == 0 ? 0 : Wsa(errno);
}

// A send can give the socket a port without any bind call, so the kernel is asked until it reports
// a non-zero port; that answer is then kept in so->bound. If getsockname fails, the socket counts
// as unbound.
bool DatagramUnbound(Socket* so) {
    if (so->type != SOCK_DGRAM || so->bound) return false;
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    if (getsockname(so->fd, reinterpret_cast<sockaddr*>(&a), &l) == 0 && a.sin_port != 0) so->bound = true;
    return !so->bound;
}

}  // namespace platform::engine

namespace platform {

using namespace engine;

int NetBind(UINT_PTR s, const void* addr, int len) {
    auto so = Find(s);
    if (!so) return WSAENOTSOCK;
    if (!addr || len < static_cast<int>(sizeof(sockaddr_in))) return WSAEFAULT;
    sockaddr_in a;
    std::memcpy(&a, addr, sizeof(a));
    if (a.sin_family != AF_INET) return WSAEAFNOSUPPORT;
    // so->bound is not set here; DatagramUnbound finds the new port through getsockname when a
    // receive first needs to know.
    if (::bind(so->fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return Wsa(errno);
    // The multicast sender's outgoing interface is the address it is bound to.
    if (so->type == SOCK_DGRAM && IsUnicast(a.sin_addr.s_addr)) {
        in_addr ifa = a.sin_addr;
        // The bind has already succeeded, so a failure here does not change the result. Wildcard
        // and loopback binds do not get this far and leave the interface setting as it was.
        setsockopt(so->fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof(ifa));
    }
    return 0;
}

int NetBindToDevice(UINT_PTR s, const char* device) {
    auto so = Find(s);
    if (!so) return WSAENOTSOCK;
    if (!device) return WSAEFAULT;
    // The length counts the terminating zero. An empty name removes an earlier device binding.
    if (setsockopt(so->fd, SOL_SOCKET, SO_BINDTODEVICE, device, static_cast<socklen_t>(std::strlen(device) + 1)) != 0)
        return Wsa(errno);
    return 0;
}

int NetListen(UINT_PTR s, int backlog) {
    auto so = Find(s);
    if (!so) return WSAENOTSOCK;
    if (so->type != SOCK_STREAM) return WSAEOPNOTSUPP;
    if (::listen(so->fd, backlog) != 0) return Wsa(errno);
    std::lock_guard<std::mutex> g(so->lock);
    // Set only after the kernel has agreed. NetAccept answers WSAEINVAL without this flag, and
    // NetOpt::AcceptConn reports it.
    so->listening = true;
    return 0;
}

int NetConnect(UINT_PTR s, const void* addr, int len) {
    auto so = Find(s);
    if (!so) return WSAENOTSOCK;
    if (!addr || len < static_cast<int>(sizeof(sockaddr_in))) return WSAEFAULT;
    sockaddr_in a;
    std::memcpy(&a, addr, sizeof(a));
    BlockingUse use(so.get());
    if (::connect(so->fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        // EINPROGRESS means that the handshake goes on in the background: a non-blocking caller is
        // told so at once, any other waits below for its end.
        if (errno != EINPROGRESS) return Wsa(errno);
        if (so->nonBlocking) return WSAEWOULDBLOCK;
        int rc = WaitReady(so.get(), POLLOUT, 0);
        if (rc != 0) return rc;
        // The socket turns writable whether the connect succeeded or failed; SO_ERROR tells which,
        // with 0 for success.
        int err = 0;
        socklen_t el = sizeof(err);
        getsockopt(so->fd, SOL_SOCKET, SO_ERROR, &err, &el);
        if (err != 0) return Wsa(err);
    }
    // The flag and the time change under one hold of the lock, because NetOpt::ConnectTime reads
    // them as a pair under the same lock.
    std::lock_guard<std::mutex> g(so->lock);
    so->connected = true;
    so->hasConnectTime = true;
    so->connectTime = std::chrono::steady_clock::now();
    return 0;
}

int NetAccept(UINT_PTR s, void* addr, int* len, UINT_PTR* out) {
    auto so = Find(s);
    if (!so) return WSAENOTSOCK;
    if (!so->listening) return WSAEINVAL;
    BlockingUse use(so.get());
    for (;;) {
        sockaddr_in peer{};
        socklen_t pl = sizeof(peer);
        // On Linux an accepted descriptor does not inherit the listener's non-blocking flag, so it
        // is asked for here. A descriptor that blocks could hold a thread in the kernel, beyond
        // the reach of WaitReady's time-out and closed check.
        int fd = accept4(so->fd, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            auto a = std::make_shared<Socket>();
            // From here the record owns the descriptor: its destructor closes it when the last
            // reference goes.
            a->fd = fd;
            a->type = SOCK_STREAM;
            a->connected = true;
            a->hasConnectTime = true;
            a->connectTime = std::chrono::steady_clock::now();
            if (addr && len && *len > 0) {
                // A short buffer gets only the leading bytes of the address, while *len is still
                // set to the full size.
                std::memcpy(addr, &peer, std::min<size_t>(*len, sizeof(peer)));
                *len = sizeof(peer);
            }
            *out = Insert(std::move(a));
            // A SOCKET value of 0 from Insert means that the connection got no place in the table.
            return *out ? 0 : WSAEMFILE;
        }
        // These four do not end the call: nothing is queued, a signal came, or a client gave up
        // before it was accepted.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) return Wsa(errno);
        if (so->nonBlocking) return WSAEWOULDBLOCK;
        int rc = WaitReady(so.get(), POLLIN, 0);
        if (rc != 0) return rc;
    }
}

int NetShutdown(UINT_PTR s, int how) {
    auto so = Find(s);
    if (!so) return WSAENOTSOCK;
    // Values outside 0 to 2 become -1 and are refused before the kernel sees them.
    int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : how == 2 ? SHUT_RDWR : -1;
    if (h < 0) return WSAEINVAL;
    return ::shutdown(so->fd, h) == 0 ? 0 : Wsa(errno);
}

int NetSetNonBlocking(UINT_PTR s, bool on) {
    auto so = Find(s);
    if (!so) return WSAENOTSOCK;
    // Only the record changes, not the descriptor. Transfers, connects and accepts read the flag
    // at the point where they would wait, so a call already inside WaitReady goes on waiting.
    so->nonBlocking = on;
    return 0;
}

int NetBytesReadable(UINT_PTR s, uint32_t* count) {
    auto so = Find(s);
    if (!so) return WSAENOTSOCK;
    int n = 0;
    // For a stream this is all that is queued; for a datagram socket Linux gives the size of the
    // next datagram only.
    if (ioctl(so->fd, FIONREAD, &n) != 0) return Wsa(errno);
    *count = static_cast<uint32_t>(n);
    return 0;
}

// Works in two passes. The first switch takes the options whose value has its own layout; the rest
// fall through to ReadInt and the second switch. An unknown option with a bad value therefore
// yields WSAEFAULT, not WSAENOPROTOOPT.
int NetSetOpt(UINT_PTR s, NetOpt opt, const void* value, int len) {
    auto so = Find(s);
    if (!so) return WSAENOTSOCK;
    int v = 0;
    switch (opt) {
        case NetOpt::AddMembership:
            return Membership(so.get(), IP_ADD_MEMBERSHIP, value, len);
        case NetOpt::DropMembership:
            return Membership(so.get(), IP_DROP_MEMBERSHIP, value, len);
        case NetOpt::MulticastIf: {
            if (!value || len < 4) return WSAEFAULT;
            in_addr a;
            std::memcpy(&a, value, 4);
            return setsockopt(so->fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a)) == 0 ? 0 : Wsa(errno);
        }
        case NetOpt::Linger: {
            if (!value || len < 4) return WSAEFAULT;
            unsigned short w[2];
            std::memcpy(w, value, 4);
            // Windows passes two 16-bit fields where Linux has two ints, so each is widened: the
            // pair 1, 5 becomes on with 5 seconds.
            linger l{w[0] != 0, w[1]};
            return setsockopt(so->fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) == 0 ? 0 : Wsa(errno);
        }
        case NetOpt::UpdateAcceptContext:
            // The accepted socket already carries the listener's properties.
            if (!value || len < static_cast<int>(sizeof(UINT_PTR))) return WSAEFAULT;
            return so->connected ? 0 : WSAENOTCONN;
        default:
            break;
    }
    if (int rc = ReadInt(value, len, &v)) return rc;
    switch (opt) {
        case NetOpt::ReuseAddr:
            // Stream sockets always reuse (see NetSocket); datagram sockets share a port.
            return SetIntOpt(so->fd, SOL_SOCKET, SO_REUSEADDR, so->type == SOCK_STREAM ? 1 : (v != 0));
        case NetOpt::Broadcast:
            // Any non-zero value is turned into 1, as for the other on/off options here.
            return SetIntOpt(so->fd, SOL_SOCKET, SO_BROADCAST, v != 0);
        case NetOpt::KeepAlive:
            return SetIntOpt(so->fd, SOL_SOCKET, SO_KEEPALIVE, v != 0);
        case NetOpt::SndBuf:
            return SetBufferSize(so->fd, SO_SNDBUF, SO_SNDBUFFORCE, v);
        case NetOpt::RcvBuf:
            return SetBufferSize(so->fd, SO_RCVBUF, SO_RCVBUFFORCE, v);
        case NetOpt::RcvTimeo:
            // Kept in the record, not given to the kernel, because BlockingTransfer does the
            // waiting and hands this value to WaitReady. A value of -1 becomes 4294967295 ms,
            // about 49 days.
            so->rcvTimeoutMs = static_cast<DWORD>(v);
            return 0;
        case NetOpt::SndTimeo:
            so->sndTimeoutMs = static_cast<DWORD>(v);
            return 0;
        case NetOpt::TcpNoDelay:
            return SetIntOpt(so->fd, IPPROTO_TCP, TCP_NODELAY, v != 0);
        case NetOpt::IpTtl:
            return SetIntOpt(so->fd, IPPROTO_IP, IP_TTL, v);
        case NetOpt::MulticastTtl:
            return SetIntOpt(so->fd, IPPROTO_IP, IP_MULTICAST_TTL, v);
        case NetOpt::MulticastLoop:
            return SetIntOpt(so->fd, IPPROTO_IP, IP_MULTICAST_LOOP, v != 0);
        default:
            return WSAENOPROTOOPT;
    }
}

int NetGetOpt(UINT_PTR s, NetOpt opt, void* value, int* len) {
    auto so = Find(s);
    if (!so) return WSAENOTSOCK;
    // Reads an int option from the kernel and passes it through WriteInt, which checks the
    // caller's buffer.
    auto get = [&](int level, int name) {
        int v = 0;
        socklen_t l = sizeof(v);
        if (getsockopt(so->fd, level, name, &v, &l) != 0) return Wsa(errno);
        return WriteInt(value, len, v);
    };
    switch (opt) {
        case NetOpt::ReuseAddr:
            return get(SOL_SOCKET, SO_REUSEADDR);
        case NetOpt::Broadcast:
            return get(SOL_SOCKET, SO_BROADCAST);
        case NetOpt::KeepAlive:
            return get(SOL_SOCKET, SO_KEEPALIVE);
        case NetOpt::SndBuf:
            return get(SOL_SOCKET, SO_SNDBUF);
        case NetOpt::RcvBuf:
            return get(SOL_SOCKET, SO_RCVBUF);
        case NetOpt::AcceptConn:
            return WriteInt(value, len, so->listening ? 1 : 0);
        case NetOpt::TcpNoDelay:
            return get(IPPROTO_TCP, TCP_NODELAY);
        case NetOpt::IpTtl:
            return get(IPPROTO_IP, IP_TTL);
        case NetOpt::MulticastTtl:
            return get(IPPROTO_IP, IP_MULTICAST_TTL);
        case NetOpt::MulticastLoop:
            return get(IPPROTO_IP, IP_MULTICAST_LOOP);
        case NetOpt::Error: {
            int v = 0;
            socklen_t l = sizeof(v);
            if (getsockopt(so->fd, SOL_SOCKET, SO_ERROR, &v, &l) != 0) return Wsa(errno);
            // Reading SO_ERROR also clears it, so a second query gives 0 unless a new error has
            // come. The errno value is translated, since callers expect Winsock codes.
            return WriteInt(value, len, v ? Wsa(v) : 0);
        }
        case NetOpt::Type:
            return WriteInt(value, len, so->type == SOCK_STREAM ? 1 : 2);
        case NetOpt::RcvTimeo:
            return WriteInt(value, len, static_cast<int>(so->rcvTimeoutMs));
        case NetOpt::SndTimeo:
            return WriteInt(value, len, static_cast<int>(so->sndTimeoutMs));
        case NetOpt::ConnectTime: {
            // Seconds since the connection was made; all bits set while there is none.
            std::lock_guard<std::mutex> g(so->lock);
            // Whole seconds, rounded down: 2.9 s after the connect gives 2.
            int v = -1;
            if (so->hasConnectTime)
                v = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - so->connectTime)
                                         .count());
            return WriteInt(value, len, v);
        }
        default:
            return WSAENOPROTOOPT;
    }
}

int NetSockName(UINT_PTR s, void* addr, int* len) {
    auto so = Find(s);
    if (!so) return WSAENOTSOCK;
    // Unlike the peer address in NetAccept, a buffer too short for the whole address is refused.
    if (!addr || !len || *len < static_cast<int>(sizeof(sockaddr_in))) return WSAEFAULT;
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    if (getsockname(so->fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) return Wsa(errno);
    std::memcpy(addr, &a, sizeof(a));
    *len = sizeof(a);
    return 0;
}

int NetSend(UINT_PTR s, const NetBuf* bufs, DWORD count, int flags, const void* to, int tolen, DWORD* done) {
    auto so = Find(s);
    if (!so) return WSAENOTSOCK;
    // The operation lives on this stack frame and is never queued, so it needs neither NewOp nor
    // Complete; BlockingTransfer finishes it before returning.
    Op op{};
    if (int rc = FillTransfer(&op, OpKind::Send, bufs, count, flags, to, tolen, nullptr, nullptr)) return rc;
    return BlockingTransfer(so.get(), &op, done);
}

int NetRecv(UINT_PTR s, const NetBuf* bufs, DWORD count, int flags, void* from, int* fromlen, DWORD* done) {
    auto so = Find(s);
    if (!so) return WSAENOTSOCK;
    Op op{};
    // from and fromlen go into the operation as pointers, so they must stay valid until the call
    // returns.
    if (int rc = FillTransfer(&op, OpKind::Recv, bufs, count, flags, nullptr, 0, from, fromlen)) return rc;
    return BlockingTransfer(so.get(), &op, done);
}

}  // namespace platform
