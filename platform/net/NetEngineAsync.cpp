// Overlapped operations: queued on their socket, run when an epoll set reports it ready
// (the port's own, or a global loop's), completed exactly once onto the socket's port.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "platform/net/NetEngineSocket.h"
#include "platform/net/PortCore.h"

namespace platform::engine {

namespace {

constexpr int kReactors = 4;

constexpr size_t kOpCache = 64;

// The thread's spare ops; plain data, so that it stays usable while the thread ends.
thread_local Op* t_opCache[kOpCache];
thread_local size_t t_opCount = 0;
thread_local bool t_opCacheGone = false;
struct OpCacheOwner {
    ~OpCacheOwner() {
        while (t_opCount > 0) delete t_opCache[--t_opCount];
        t_opCacheGone = true;
    }
};

// Made by the first op the thread keeps, so that it empties the cache when the thread ends.
void OwnOpCache() {
    thread_local OpCacheOwner owner;
    (void)owner;
}

struct OpFree {
    void operator()(Op* op) const { FreeOp(op); }
};
using OpPtr = std::unique_ptr<Op, OpFree>;

// Immediate success of an overlapped call: still exactly one completion.
void CompleteNow(PortCore* port, ULONG_PTR key, OVERLAPPED* ov, DWORD bytes) {
    if (ov) {
        ov->Internal = 0;
        ov->InternalHigh = bytes;
    }
    if (port) port->Post(PortPacket{bytes, key, ov, 0}, true);
}

void ProcessEvents(Socket* so, uint32_t events);

struct Reactor {
    int ep = -1;
};

Reactor* Reactors() {
    static Reactor* reactors = [] {
        auto* r = new Reactor[kReactors];  // leaked: the loops run until the process ends
        for (int i = 0; i < kReactors; ++i) {
            r[i].ep = epoll_create1(EPOLL_CLOEXEC);
            int ep = r[i].ep;
            std::thread([ep] {
                epoll_event events[128];
                for (;;) {
                    int n = epoll_wait(ep, events, 128, -1);
                    for (int k = 0; k < n; ++k) NetProcessEvent(events[k].data.u64, events[k].events);
                }
            }).detach();
        }
        return r;
    }();
    return reactors;
}

// Under so->lock: makes sure readiness changes of the descriptor reach a loop: the
// port's own when the socket has one (or its completions go to hint), else a global loop.
// Adding an edge-triggered descriptor reports its present readiness, so nothing is lost.
int Register(Socket* so, const std::shared_ptr<PortCore>& hint = nullptr) {
    if (so->pollFd >= 0) return 0;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = so->id;
    const std::shared_ptr<PortCore>& port = so->port ? so->port : hint;
    if (port && port->Watch(so->fd, so->id)) {
        so->pollFd = so->fd;  // a mark only: the port holds the set
        so->pollPort = port;
        return 0;
    }
    Reactor& r = Reactors()[(so->id >> 1) % kReactors];
    if (epoll_ctl(r.ep, EPOLL_CTL_ADD, so->fd, &ev) != 0) return Wsa(errno);
    so->pollFd = r.ep;
    return 0;
}

void FillIov(const Op* op, iovec* iov) {
    for (DWORD i = 0; i < op->count; ++i) {
        iov[i].iov_base = op->bufs[i].buf;
        iov[i].iov_len = op->bufs[i].len;
    }
}

size_t TotalLen(const NetBuf* bufs, DWORD count) {
    size_t total = 0;
    for (DWORD i = 0; i < count; ++i) total += bufs[i].len;
    return total;
}

// One receive attempt for op. Returns false when the socket has nothing now (EAGAIN);
// otherwise the op is finished with *status and *bytes.
// A stream's single buffer takes the plain call, which spares the kernel the message
// header and its vector.
ssize_t RecvOnce(Socket* so, Op* op, msghdr* msg) {
    if (so->type == SOCK_STREAM && op->count == 1)
        return recv(so->fd, op->bufs[0].buf, op->bufs[0].len, op->flags | MSG_DONTWAIT);
    return recvmsg(so->fd, msg, op->flags | MSG_DONTWAIT);
}

bool TryRecv(Socket* so, Op* op, DWORD* status, DWORD* bytes) {
    iovec iov[kMaxBufs];
    FillIov(op, iov);
    sockaddr_in from{};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = op->count;
    if (so->type == SOCK_DGRAM) {
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
    }
    ssize_t n = RecvOnce(so, op, &msg);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            so->readReady = false;
            return false;
        }
        if (errno == EINTR) return TryRecv(so, op, status, bytes);
        *status = static_cast<DWORD>(Wsa(errno));
        *bytes = 0;
        return true;
    }
    *bytes = static_cast<DWORD>(n);
    *status = 0;
    if (so->type == SOCK_DGRAM) {
        if (msg.msg_flags & MSG_TRUNC) *status = ERROR_MORE_DATA;
        if (op->from && op->fromlen) {
            int room = *op->fromlen;
            if (room > 0) std::memcpy(op->from, &from, std::min<size_t>(room, sizeof(from)));
            *op->fromlen = sizeof(from);
        }
    } else if (n > 0 && static_cast<size_t>(n) < TotalLen(op->bufs, op->count)) {
        // A short read drained the stream; new data raises a new edge.
        so->readReady = false;
    }
    return true;
}

bool TrySend(Socket* so, Op* op, DWORD* status, DWORD* bytes) {
    iovec iov[kMaxBufs];
    FillIov(op, iov);
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = op->count;
    if (op->hasTo) {
        msg.msg_name = &op->to;
        msg.msg_namelen = sizeof(op->to);
    }
    ssize_t n = !op->hasTo && op->count == 1
                    ? send(so->fd, op->bufs[0].buf, op->bufs[0].len, op->flags | MSG_DONTWAIT | MSG_NOSIGNAL)
                    : sendmsg(so->fd, &msg, op->flags | MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            so->writeReady = false;
            return false;
        }
        if (errno == EINTR) return TrySend(so, op, status, bytes);
        // Linux reports a stream that never connected as a broken pipe.
        *status = static_cast<DWORD>(errno == EPIPE && !so->connected ? WSAENOTCONN : Wsa(errno));
        *bytes = 0;
        return true;
    }
    *status = 0;
    *bytes = static_cast<DWORD>(n);
    if (static_cast<size_t>(n) < TotalLen(op->bufs, op->count)) so->writeReady = false;
    return true;
}

void WriteAcceptAddresses(Op* op, int fd) {
    sockaddr_in local{}, peer{};
    socklen_t l = sizeof(local), p = sizeof(peer);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l);
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &p);
    char* base = op->acceptBuf + op->recvLen;
    std::memset(base, 0, op->localLen + op->remoteLen);
    std::memcpy(base, &local, sizeof(local));
    std::memcpy(base + op->localLen, &peer, sizeof(peer));
}

// Under so->lock: the first data (or the close) of an accepted connection.
bool TryAcceptData(Socket* so, Op* op, DWORD* status, DWORD* bytes) {
    ssize_t n = recv(so->fd, op->acceptBuf, op->recvLen, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            so->readReady = false;
            return false;
        }
        if (errno == EINTR) return TryAcceptData(so, op, status, bytes);
        *status = static_cast<DWORD>(Wsa(errno));
        *bytes = 0;
        return true;
    }
    if (static_cast<DWORD>(n) < op->recvLen) so->readReady = false;
    WriteAcceptAddresses(op, so->fd);
    *status = 0;
    *bytes = static_cast<DWORD>(n);
    return true;
}

// Under listener->lock: takes a pending connection for the first queued accept.
// Returns false when none is pending.
bool TryAccept(Socket* listener) {
    Op* op = listener->accepts.front();
    int fd = accept4(listener->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            listener->readReady = false;
            return false;
        }
        if (errno == EINTR || errno == ECONNABORTED) return true;  // try again
        listener->accepts.pop_front();
        Complete(op, static_cast<DWORD>(Wsa(errno)), 0);
        return true;
    }
    listener->accepts.pop_front();
    std::shared_ptr<Socket> keep = op->acceptor;  // outlives the op, which Complete frees
    Socket* a = keep.get();
    std::lock_guard<std::mutex> g(a->lock);
    a->acceptPosted = false;
    a->acceptListener.reset();
    if (a->closed) {
        ::close(fd);
        Complete(op, WSA_OPERATION_ABORTED, 0);
        return true;
    }
    // The pre-created socket becomes the connection.
    ::close(a->fd);
    a->fd = fd;
    a->connected = true;
    a->readReady = a->writeReady = true;
    a->connectTime = std::chrono::steady_clock::now();
    a->hasConnectTime = true;
    if (op->recvLen == 0) {
        WriteAcceptAddresses(op, fd);
        Complete(op, 0, 0);
        return true;
    }
    op->kind = OpKind::AcceptData;
    DWORD status, bytes;
    if (TryAcceptData(a, op, &status, &bytes)) {
        Complete(op, status, bytes);
        return true;
    }
    int rc = Register(a, op->portRef);
    if (rc != 0) {
        Complete(op, static_cast<DWORD>(rc), 0);
        return true;
    }
    a->recvs.push_back(op);
    return true;
}

// Under so->lock.
void DrainRecvs(Socket* so) {
    while (!so->recvs.empty() && so->readReady) {
        Op* op = so->recvs.front();
        DWORD status, bytes;
        bool done = op->kind == OpKind::AcceptData ? TryAcceptData(so, op, &status, &bytes)
                                                  : TryRecv(so, op, &status, &bytes);
        if (!done) break;
        so->recvs.pop_front();
        Complete(op, status, bytes);
    }
}

void DrainSends(Socket* so) {
    while (!so->sends.empty() && so->writeReady) {
        Op* op = so->sends.front();
        DWORD status, bytes;
        if (!TrySend(so, op, &status, &bytes)) break;
        so->sends.pop_front();
        Complete(op, status, bytes);
    }
}

void DrainAccepts(Socket* so) {
    while (!so->accepts.empty() && so->readReady) {
        if (!TryAccept(so)) break;
    }
}

void ProcessEvents(Socket* so, uint32_t events) {
    std::lock_guard<std::mutex> g(so->lock);
    if (so->closed) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) so->readReady = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) so->writeReady = true;
    if (so->listening)
        DrainAccepts(so);
    else
        DrainRecvs(so);
    DrainSends(so);
}

// An overlapped call: completes at once when the socket is ready and nothing is queued
// before it (still one completion through the port), else waits in the socket's queue.
int PostTransfer(Socket* so, OpPtr op, DWORD* done) {
    bool send = op->kind == OpKind::Send;
    std::lock_guard<std::mutex> g(so->lock);
    if (so->closed) return WSAENOTSOCK;
    if (!send && so->listening) return WSAENOTCONN;
    if (!send && DatagramUnbound(so)) return WSAEINVAL;
    op->port = so->port.get();
    op->key = so->key;
    std::deque<Op*>& queue = send ? so->sends : so->recvs;
    if (queue.empty() && (send ? so->writeReady : so->readReady)) {
        DWORD status, bytes;
        if (TryTransfer(so, op.get(), &status, &bytes)) {
            if (done) *done = bytes;
            if (status == 0) {
                CompleteNow(op->port, op->key, op->ov, bytes);
                return 0;
            }
            if (status != ERROR_MORE_DATA) return static_cast<int>(status);
            // An oversized datagram completes through the port with 234, as it would
            // have had it been pending.
            Complete(op.release(), status, bytes);
            return WSA_IO_PENDING;
        }
    }
    if (int rc = Register(so)) return rc;
    queue.push_back(op.release());
    return WSA_IO_PENDING;
}

}  // namespace

void Complete(Op* op, DWORD status, DWORD bytes) {
    if (op->ov) {
        op->ov->Internal = status;
        op->ov->InternalHigh = bytes;
    }
    if (op->port) op->port->Post(PortPacket{bytes, op->key, op->ov, status});
    FreeOp(op);
}

Op* NewOp() {
    if (t_opCount > 0) return t_opCache[--t_opCount];
    return new (std::nothrow) Op{};
}

void FreeOp(Op* op) {
    if (!op) return;
    if (t_opCacheGone || t_opCount == kOpCache) {
        delete op;
        return;
    }
    // Back to what a new op holds, where the posting calls do not set every field again.
    op->ov = nullptr;
    op->port = nullptr;
    op->portRef.reset();
    op->key = 0;
    op->count = 0;
    op->flags = 0;
    op->hasTo = false;
    op->from = nullptr;
    op->fromlen = nullptr;
    op->acceptor.reset();
    op->acceptBuf = nullptr;
    op->recvLen = op->localLen = op->remoteLen = 0;
    OwnOpCache();
    t_opCache[t_opCount++] = op;
}

int FillTransfer(Op* op, OpKind kind, const NetBuf* bufs, DWORD count, int flags, const void* to, int tolen,
                 void* from, int* fromlen) {
    if (count == 0 || count > kMaxBufs) return WSAEINVAL;
    op->kind = kind;
    std::memcpy(op->bufs, bufs, count * sizeof(NetBuf));
    op->count = count;
    op->flags = flags & (kind == OpKind::Recv ? (MSG_PEEK | MSG_OOB) : MSG_OOB);
    op->from = from;
    op->fromlen = fromlen;
    if (to) {
        if (tolen < static_cast<int>(sizeof(sockaddr_in))) return WSAEFAULT;
        std::memcpy(&op->to, to, sizeof(op->to));
        op->hasTo = true;
    }
    return 0;
}

bool TryTransfer(Socket* so, Op* op, DWORD* status, DWORD* bytes) {
    return op->kind == OpKind::Send ? TrySend(so, op, status, bytes) : TryRecv(so, op, status, bytes);
}

void ReleaseAcceptor(Socket* acceptor) {
    std::lock_guard<std::mutex> g(acceptor->lock);
    acceptor->acceptPosted = false;
    acceptor->acceptListener.reset();
}

}  // namespace platform::engine

namespace platform {

using namespace engine;

int NetSendAsync(UINT_PTR s, const NetBuf* bufs, DWORD count, int flags, const void* to, int tolen,
                 OVERLAPPED* ov, DWORD* done) {
    auto so = Find(s);
    if (!so) return WSAENOTSOCK;
    OpPtr op(NewOp());
    if (!op) return WSAENOBUFS;
    if (int rc = FillTransfer(op.get(), OpKind::Send, bufs, count, flags, to, tolen, nullptr, nullptr)) return rc;
    op->ov = ov;
    return PostTransfer(so.get(), std::move(op), done);
}

int NetRecvAsync(UINT_PTR s, const NetBuf* bufs, DWORD count, void* from, int* fromlen, OVERLAPPED* ov,
                 DWORD* done) {
    auto so = Find(s);
    if (!so) return WSAENOTSOCK;
    OpPtr op(NewOp());
    if (!op) return WSAENOBUFS;
    if (int rc = FillTransfer(op.get(), OpKind::Recv, bufs, count, 0, nullptr, 0, from, fromlen)) return rc;
    op->ov = ov;
    return PostTransfer(so.get(), std::move(op), done);
}

int NetAcceptEx(UINT_PTR listenerId, UINT_PTR acceptorId, void* buffer, DWORD recvLen, DWORD localLen,
                DWORD remoteLen, OVERLAPPED* ov) {
    auto listener = Find(listenerId);
    auto acceptor = Find(acceptorId);
    if (!listener || !acceptor) return WSAENOTSOCK;
    if (!ov || !buffer || localLen < 2 * kAcceptAddrLen || remoteLen < 2 * kAcceptAddrLen) return WSAEFAULT;
    if (acceptor.get() == listener.get() || acceptor->type != SOCK_STREAM) return WSAEINVAL;
    Op* op = NewOp();
    if (!op) return WSAENOBUFS;
    op->kind = OpKind::Accept;
    op->ov = ov;
    op->acceptor = acceptor;
    op->acceptBuf = static_cast<char*>(buffer);
    op->recvLen = recvLen;
    op->localLen = localLen;
    op->remoteLen = remoteLen;
    {
        std::lock_guard<std::mutex> g(acceptor->lock);
        if (acceptor->closed || acceptor->connected || acceptor->listening || acceptor->acceptPosted ||
            acceptor->pollFd >= 0) {
            FreeOp(op);
            return acceptor->connected ? WSAEISCONN : WSAEINVAL;
        }
        acceptor->acceptPosted = true;
        acceptor->acceptListener = listener;
    }
    std::lock_guard<std::mutex> g(listener->lock);
    if (listener->closed || !listener->listening) {
        ReleaseAcceptor(acceptor.get());
        FreeOp(op);
        return listener->closed ? WSAENOTSOCK : WSAEINVAL;
    }
    op->port = listener->port.get();
    op->portRef = listener->port;
    op->key = listener->key;
    if (int rc = Register(listener.get())) {
        ReleaseAcceptor(acceptor.get());
        FreeOp(op);
        return rc;
    }
    listener->accepts.push_back(op);
    if (listener->accepts.size() == 1) DrainAccepts(listener.get());
    return WSA_IO_PENDING;
}

int NetAssociate(UINT_PTR s, std::shared_ptr<PortCore> port, ULONG_PTR key) {
    auto so = Find(s);
    if (!so) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> g(so->lock);
    if (so->port) return ERROR_INVALID_PARAMETER;
    so->port = std::move(port);
    so->key = key;
    // Watched elsewhere so far (an accepted socket, say): move it to its port's set.
    if (so->pollFd >= 0 && so->pollPort != so->port) {
        if (so->pollPort)
            so->pollPort->Unwatch(so->fd, so->id);
        else
            epoll_ctl(so->pollFd, EPOLL_CTL_DEL, so->fd, nullptr);
        so->pollFd = -1;
        so->pollPort.reset();
        if (int rc = Register(so.get())) return rc;
    }
    return 0;
}

void NetProcessEvent(uint64_t id, uint32_t events) {
    auto so = Find(static_cast<UINT_PTR>(id));
    if (so) ProcessEvents(so.get(), events);
}

}  // namespace platform
