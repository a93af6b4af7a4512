// The socket engine: Linux sockets behind Winsock handles, and overlapped operations driven
// by edge-triggered epoll loops that complete them onto completion ports.
#include "platform/net/NetEngine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "platform/kernel/WinError.h"

namespace platform {

namespace {

// Winsock error values. The engine's calls return them directly, with 0 for success and
// kNetPending for an operation that will complete later.
constexpr int kWsaEintr = 10004;
constexpr int kWsaEbadf = 10009;
constexpr int kWsaEfault = 10014;
constexpr int kWsaEinval = 10022;
constexpr int kWsaEwouldblock = 10035;
constexpr int kWsaEnotsock = 10038;
constexpr int kWsaEmsgsize = 10040;
constexpr int kWsaEnoprotoopt = 10042;
constexpr int kWsaEopnotsupp = 10045;
constexpr int kWsaEisconn = 10056;
constexpr int kWsaEnotconn = 10057;
constexpr int kWsaEtimedout = 10060;
constexpr int kWsaEnobufs = 10055;
constexpr DWORD kAborted = 995;   // ERROR_OPERATION_ABORTED
constexpr DWORD kMoreData = 234;  // ERROR_MORE_DATA
// The fixed size keeps an Op in one allocation and lets the iovec arrays live on the stack.
// FillTransfer refuses a 17th buffer with 10022.
constexpr int kMaxBufs = 16;
// Blocking calls wait in slices so that a deferred TerminateThread can park them.
constexpr int kSliceMs = 100;
constexpr int kReactors = 4;

struct Socket;

// An Accept stands in the listener's queue. When its connection has come but its first data has
// not, TryAccept turns it into AcceptData and moves it to the accepted socket's receive queue.
enum class OpKind { Recv, Send, Accept, AcceptData };

// One pending overlapped operation. Owned by the queue it stands in; completed once.
struct Op {
    OpKind kind;
    // Caller's memory, written just before the completion is posted, so it must stay valid until
    // then. Plain calls leave it null.
    OVERLAPPED* ov = nullptr;
    // Port and key are copied from the socket when the operation is posted; an accept takes those
    // of its listener.
    std::shared_ptr<PortCore> port;
    ULONG_PTR key = 0;
    // Copies of the buffer descriptors; the memory they point to remains the caller's and must
    // outlive a pending operation.
    NetBuf bufs[kMaxBufs];
    DWORD count = 0;
    int flags = 0;
    sockaddr_in to{};
    bool hasTo = false;
    // Where a receive writes the source address and its length when it finishes, perhaps long
    // after the call returned.
    void* from = nullptr;
    int* fromlen = nullptr;
    // Accepts: the socket that becomes the connection and where its data and addresses go.
    std::shared_ptr<Socket> acceptor;
    char* acceptBuf = nullptr;
    // Layout of acceptBuf: recvLen bytes of data, then localLen for the local address, then
    // remoteLen for the peer's. With recvLen 1024 and localLen 64 the local address starts at 1024
    // and the peer's at 1088.
    DWORD recvLen = 0, localLen = 0, remoteLen = 0;
};

// The table holds one reference and each running call another, so the descriptor cannot be closed
// and its number reused under a call. Where two socket locks are held, the listener's is taken
// first and the acceptor's second; the other order could deadlock.
struct Socket {
    UINT_PTR id = 0;
    int fd = -1;
    int type = SOCK_STREAM;
    std::mutex lock;
    // Set under the lock by NetClose. A call may have found the socket just before its removal, so
    // code that queues or completes work checks this again once it has the lock.
    bool closed = false;
    // The caller's chosen mode only. The descriptor itself is non-blocking in either mode, and
    // WaitReady supplies the blocking.
    bool nonBlocking = false;
    bool listening = false;
    // The epoll set that watches the descriptor: a port's own (pollPort), so that the
    // threads dequeuing from that port drive its sockets, or a global loop's.
    int pollFd = -1;
    std::shared_ptr<PortCore> pollPort;
    // True means an attempt is worthwhile, not that data is there. An attempt that finds nothing
    // clears the mark and an epoll edge sets it again; starting at true costs at most one EAGAIN.
    bool readReady = true;
    bool writeReady = true;
    bool connected = false;  // accepted or connected: the AcceptEx target must not be
    bool bound = false;      // a datagram socket has a local port (bound, or by a send)
    std::shared_ptr<PortCore> port;
    ULONG_PTR key = 0;
    // First in, first out. The raw pointers are owned by the queue: whoever takes one out must
    // complete it, which also frees it, or move it to another queue.
    std::deque<Op*> recvs, sends, accepts;
    // A posted AcceptEx that names this socket and waits on a listener.
    std::weak_ptr<Socket> acceptListener;
    bool acceptPosted = false;
    std::chrono::steady_clock::time_point connectTime{};
    bool hasConnectTime = false;
    // Milliseconds for plain calls; 0 waits without limit.
    DWORD rcvTimeoutMs = 0, sndTimeoutMs = 0;
    // Threads inside a blocking call. Atomic because BlockingUse changes it without the lock.
    std::atomic<int> blockers{0};

    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// ---- the socket table: values are odd and never repeat, so a stale SOCKET fails with
// 10038 instead of reaching a newer socket (and never equals a kernel handle).

constexpr size_t kShards = 64;
struct Shard {
    std::mutex lock;
    std::unordered_map<UINT_PTR, std::shared_ptr<Socket>> map;
};
Shard* Shards() {
    static Shard* shards = new Shard[kShards];  // leaked: parked threads may still use it
    return shards;
}
// Starts odd and grows by 2, so it stays odd: 101, 103, 105.
std::atomic<UINT_PTR> g_nextId{101};

// The lowest bit is 1 in every id, so it is dropped first; otherwise half of the shards would stay
// empty. 101 gives 50, 103 gives 51, and 229 gives 114 % 64 = 50 again.
Shard& ShardOf(UINT_PTR s) { return Shards()[(s >> 1) % kShards]; }

// The returned reference keeps the socket and its descriptor alive after the shard lock is gone,
// even if another thread closes the handle meanwhile. An unknown or closed id gives null.
std::shared_ptr<Socket> Find(UINT_PTR s) {
    Shard& sh = ShardOf(s);
    std::lock_guard<std::mutex> g(sh.lock);
    auto it = sh.map.find(s);
    return it == sh.map.end() ? nullptr : it->second;
}

UINT_PTR Insert(std::shared_ptr<Socket> so) {
    UINT_PTR id = g_nextId.fetch_add(2);
    // Set before the socket enters the table, since Register uses the id as epoll data and other
    // threads can find the socket from then on.
    so->id = id;
    Shard& sh = ShardOf(id);
    std::lock_guard<std::mutex> g(sh.lock);
    sh.map.emplace(id, std::move(so));
    return id;
}

// Find and erase happen under one lock, so of two threads closing the same handle one gets the
// socket and the other null.
std::shared_ptr<Socket> Remove(UINT_PTR s) {
    Shard& sh = ShardOf(s);
    std::lock_guard<std::mutex> g(sh.lock);
    auto it = sh.map.find(s);
    if (it == sh.map.end()) return nullptr;
    auto so = std::move(it->second);
    sh.map.erase(it);
    return so;
}

int Wsa(int err) { return WsaErrorFromErrno(err); }

// ---- completion of operations ----

void Complete(Op* op, DWORD status, DWORD bytes) {
    if (op->ov) {
        // Written before the packet is posted: a thread that dequeues the packet may read, reuse
        // or free the OVERLAPPED at once.
        op->ov->Internal = status;
        op->ov->InternalHigh = bytes;
    }
    if (op->port) op->port->Post(PortPacket{bytes, op->key, op->ov, status});
    delete op;
}

// Immediate success of an overlapped call: still exactly one completion.
void CompleteNow(const std::shared_ptr<PortCore>& port, ULONG_PTR key, OVERLAPPED* ov, DWORD bytes) {
    if (ov) {
        ov->Internal = 0;
        ov->InternalHigh = bytes;
    }
    if (port) port->Post(PortPacket{bytes, key, ov, 0}, true);
}

// ---- the epoll loops ----

void ProcessEvents(Socket* so, uint32_t events);

struct Reactor {
    int ep = -1;
};

// The loops start on first use, once, under the language's guard for static initialisation. Each
// thread is detached and waits on its own epoll set.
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
                    // The event carries the socket's id, not a pointer. An event still in this
                    // batch after its socket was closed finds nothing in the table and is dropped.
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
    // Already watched, so callers can ask before every queued operation.
    if (so->pollFd >= 0) return 0;
    epoll_event ev{};
    // One registration serves both directions and is never re-armed. With EPOLLET an edge is
    // reported once, so the drain functions must go on until the queue is empty or the readiness
    // mark is cleared.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = so->id;
    const std::shared_ptr<PortCore>& port = so->port ? so->port : hint;
    // When the port does not take the descriptor, a global loop watches it instead.
    if (port && port->Watch(so->fd, so->id)) {
        so->pollFd = so->fd;  // a mark only: the port holds the set
        so->pollPort = port;
        return 0;
    }
    // Successive ids go round the loops: 101 gives 50 % 4 = 2, 103 gives 3, 105 gives 0.
    Reactor& r = Reactors()[(so->id >> 1) % kReactors];
    if (epoll_ctl(r.ep, EPOLL_CTL_ADD, so->fd, &ev) != 0) return Wsa(errno);
    so->pollFd = r.ep;
    return 0;
}

// The caller's array must hold kMaxBufs entries; count was checked against that in FillTransfer.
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
    // MSG_DONTWAIT matters because the socket's lock is held: a receive that slept here would
    // block the loops and NetClose.
    ssize_t n = recvmsg(so->fd, &msg, op->flags | MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Stops DrainRecvs and sends later receives to the queue until the next edge.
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
        // The rest of the datagram is lost. One of 100 bytes read into 64 finishes with 64 bytes
        // and status 234.
        if (msg.msg_flags & MSG_TRUNC) *status = kMoreData;
        if (op->from && op->fromlen) {
            // Copies no more than the caller has room for, but reports the full address size, so a
            // caller with 8 bytes gets the first 8 and a length of 16.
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

// The counterpart of TryRecv: false means that the send buffer is full and op stays as it was;
// true means that op is finished with *status and *bytes.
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
    // Without MSG_NOSIGNAL, a send to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    ssize_t n = sendmsg(so->fd, &msg, op->flags | MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            so->writeReady = false;
            return false;
        }
        if (errno == EINTR) return TrySend(so, op, status, bytes);
        // Linux reports a stream that never connected as a broken pipe.
        *status = static_cast<DWORD>(errno == EPIPE && !so->connected ? kWsaEnotconn : Wsa(errno));
        *bytes = 0;
        return true;
    }
    *status = 0;
    *bytes = static_cast<DWORD>(n);
    // A short send filled the kernel's buffer, for instance 8000 of 10000 bytes taken, so the next
    // queued send waits for a writable edge.
    if (static_cast<size_t>(n) < TotalLen(op->bufs, op->count)) so->writeReady = false;
    return true;
}

void WriteAcceptAddresses(Op* op, int fd) {
    sockaddr_in local{}, peer{};
    socklen_t l = sizeof(local), p = sizeof(peer);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l);
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &p);
    char* base = op->acceptBuf + op->recvLen;
    // Clears both areas whole, since an address fills only the first 16 bytes of each and the
    // caller's buffer may hold old data.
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
    // Fewer bytes than asked for means the stream is empty for now; the next data brings a new
    // edge.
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
        // The operation stays at the front, so the next round of DrainAccepts uses it again.
        if (errno == EINTR || errno == ECONNABORTED) return true;  // try again
        listener->accepts.pop_front();
        // Any other error uses up one accept and reaches its owner through the port.
        Complete(op, static_cast<DWORD>(Wsa(errno)), 0);
        return true;
    }
    listener->accepts.pop_front();
    std::shared_ptr<Socket> keep = op->acceptor;  // outlives the op, which Complete frees
    Socket* a = keep.get();
    // Taken while the listener's lock is held, which sets the lock order for the whole engine.
    std::lock_guard<std::mutex> g(a->lock);
    a->acceptPosted = false;
    a->acceptListener.reset();
    // NetClose marked the acceptor closed but has not yet reached the listener's queue. The new
    // connection is dropped and the operation aborted here; as it has left the queue, NetClose
    // will not find it and complete it twice.
    if (a->closed) {
        ::close(fd);
        Complete(op, kAborted, 0);
        return true;
    }
    // The pre-created socket becomes the connection.
    ::close(a->fd);
    // The handle keeps its id and only the descriptor changes. NetAcceptEx refuses an acceptor
    // that is already watched, because an epoll registration belongs to the old descriptor and
    // would be lost with it.
    a->fd = fd;
    a->connected = true;
    // Marks left from the old descriptor say nothing about the new one.
    a->readReady = a->writeReady = true;
    a->connectTime = std::chrono::steady_clock::now();
    a->hasConnectTime = true;
    // With no room for data the accept finishes at the connection itself, without waiting for the
    // peer to send.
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
    // The acceptor may have no port of its own yet, so the listener's serves as the hint;
    // NetAssociate moves the descriptor later if another port is chosen.
    int rc = Register(a, op->port);
    if (rc != 0) {
        Complete(op, static_cast<DWORD>(rc), 0);
        return true;
    }
    // The registration above may already have raised an event, but its handler needs a->lock, held
    // here, so it runs only after the operation is in the queue.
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

// Needs so->lock, like DrainRecvs.
void DrainSends(Socket* so) {
    while (!so->sends.empty() && so->writeReady) {
        Op* op = so->sends.front();
        DWORD status, bytes;
        if (!TrySend(so, op, &status, &bytes)) break;
        so->sends.pop_front();
        Complete(op, status, bytes);
    }
}

// If the queue runs empty first, readReady stays true. Connections still waiting raise no second
// edge, so that mark is what makes the next NetAcceptEx try at once.
void DrainAccepts(Socket* so) {
    while (!so->accepts.empty() && so->readReady) {
        if (!TryAccept(so)) break;
    }
}

void ProcessEvents(Socket* so, uint32_t events) {
    std::lock_guard<std::mutex> g(so->lock);
    // The handler found the socket before NetClose removed it; the queues are already emptied.
    if (so->closed) return;
    // A hang-up or an error counts as readable because the next receive then returns 0 or the
    // error, which finishes the waiting operation instead of leaving it pending.
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) so->readReady = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) so->writeReady = true;
    if (so->listening)
        DrainAccepts(so);
    else
        DrainRecvs(so);
    DrainSends(so);
}

// ---- blocking waits ----

// Waits until fd is ready for events or the time-out passes; 0, kWsaEtimedout, or
// kWsaEintr when the socket is closed meanwhile.
int WaitReady(Socket* so, short events, DWORD timeoutMs) {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int slice = kSliceMs;
        if (timeoutMs != 0) {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
            if (elapsed >= timeoutMs) return kWsaEtimedout;
            // The last slice is cut to what remains: a time-out of 250 ms waits 100, 100 and 50.
            slice = static_cast<int>(std::min<int64_t>(slice, timeoutMs - elapsed));
        }
        ParkIfTerminated();
        pollfd p{so->fd, events, 0};
        int n = poll(&p, 1, slice);
        ParkIfTerminated();
        {
            std::lock_guard<std::mutex> g(so->lock);
            // Looked at before the poll result, because NetClose wakes the poll with a shutdown
            // and the descriptor then seems ready.
            if (so->closed) return kWsaEintr;
        }
        if (n > 0) return 0;
        // A slice that ran out or a signal falls through to another round.
        if (n < 0 && errno != EINTR) return Wsa(errno);
    }
}

// Counts a thread as blocked for as long as the scope lasts. It keeps a plain pointer, so the
// caller must hold a reference to the socket.
struct BlockingUse {
    explicit BlockingUse(Socket* s) : so(s) { so->blockers++; }
    ~BlockingUse() { so->blockers--; }
    Socket* so;
};

bool IsAny(const sockaddr_in& a) { return a.sin_addr.s_addr == htonl(INADDR_ANY); }

bool IsUnicast(uint32_t netAddr) {
    uint32_t h = ntohl(netAddr);
    return h != INADDR_ANY && h != INADDR_BROADCAST && !IN_MULTICAST(h) && (h >> 24) != 127;
}

// Windows refuses receives on a datagram socket without a local port; Linux would wait
// for ever. Under so->lock or before the socket is shared.
bool DatagramUnbound(Socket* so) {
    if (so->type != SOCK_DGRAM || so->bound) return false;
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    // Asks the kernel, since a send also gives a port to a socket that was never bound. Only a yes
    // is remembered; a no is asked again next time.
    if (getsockname(so->fd, reinterpret_cast<sockaddr*>(&a), &l) == 0 && a.sin_port != 0) so->bound = true;
    return !so->bound;
}

int SetIntOpt(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof(value)) == 0 ? 0 : Wsa(errno);
}

}  // namespace

// ---- the engine's entry points ----

int NetSocket(int type, bool, UINT_PTR* out) {
    // Winsock's type numbers, 1 for a stream and 2 for datagrams. The unnamed bool has no effect.
    int linuxType = type == 1 ? SOCK_STREAM : type == 2 ? SOCK_DGRAM : -1;
    if (linuxType < 0) return 10044;  // WSAESOCKTNOSUPPORT
    // Non-blocking from the start, so that no kernel call made under a lock can sleep.
    int fd = ::socket(AF_INET, linuxType | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Wsa(errno);
    if (linuxType == SOCK_STREAM) {
        // As on Windows, a restarted service rebinds while old connections linger in
        // TIME_WAIT; a live listener on the port still refuses the bind.
        SetIntOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    } else {
        // Each socket sees only the groups it joined itself.
        SetIntOpt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
    }
    std::shared_ptr<Socket> so;
    try {
        so = std::make_shared<Socket>();
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return kWsaEnobufs;
    }
    so->fd = fd;
    so->type = linuxType;
    *out = Insert(std::move(so));
    return 0;
}

bool NetIsSocket(UINT_PTR s) { return Find(s) != nullptr; }

// Proceeds in a fixed order: leave the table so that new calls fail, mark closed and empty the
// queues under the lock, withdraw a posted accept from its listener, then complete what was
// gathered with no lock held.
int NetClose(UINT_PTR s) {
    auto so = Remove(s);
    if (!so) return kWsaEnotsock;
    std::vector<Op*> aborted;
    std::shared_ptr<Socket> listener;
    {
        std::lock_guard<std::mutex> g(so->lock);
        so->closed = true;
        for (auto* q : {&so->recvs, &so->sends, &so->accepts}) {
            aborted.insert(aborted.end(), q->begin(), q->end());
            q->clear();
        }
        // Null when the listener is already gone; its own close then aborted the accept.
        if (so->acceptPosted) listener = so->acceptListener.lock();
        // Wakes threads waiting in poll at once; without it they would notice the close only at
        // the end of their slice, up to 100 ms later.
        if (so->blockers.load() > 0) ::shutdown(so->fd, SHUT_RDWR);
    }
    if (listener) {
        // The socket's own lock has been released by now. Taking the listener's lock while holding
        // it would reverse the order TryAccept uses.
        std::lock_guard<std::mutex> g(listener->lock);
        for (auto it = listener->accepts.begin(); it != listener->accepts.end(); ++it) {
            // At most one operation can match, as acceptPosted allows one posted accept for each
            // acceptor.
            if ((*it)->acceptor.get() == so.get()) {
                aborted.push_back(*it);
                listener->accepts.erase(it);
                break;
            }
        }
    }
    for (Op* op : aborted) {
        // The closing socket is a listener here: its waiting acceptors are released, so that they
        // can be used in another NetAcceptEx.
        if (op->kind == OpKind::Accept && op->acceptor && op->acceptor != so) {
            std::lock_guard<std::mutex> g(op->acceptor->lock);
            op->acceptor->acceptPosted = false;
            op->acceptor->acceptListener.reset();
        }
        Complete(op, kAborted, 0);
    }
    // The descriptor closes with the last reference, after every completion was queued.
    return 0;
}

int NetBind(UINT_PTR s, const void* addr, int len) {
    auto so = Find(s);
    if (!so) return kWsaEnotsock;
    if (!addr || len < static_cast<int>(sizeof(sockaddr_in))) return kWsaEfault;
    sockaddr_in a;
    // Copied out, since the caller's bytes need not be aligned for a sockaddr_in.
    std::memcpy(&a, addr, sizeof(a));
    if (a.sin_family != AF_INET) return 10047;  // WSAEAFNOSUPPORT
    if (::bind(so->fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return Wsa(errno);
    // The multicast sender's outgoing interface is the address it is bound to.
    if (so->type == SOCK_DGRAM && IsUnicast(a.sin_addr.s_addr)) {
        // A bind to the wildcard address or to a group skips this and leaves the choice of
        // interface to routing. The result is not checked; the bind itself has succeeded.
        in_addr ifa = a.sin_addr;
        setsockopt(so->fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof(ifa));
    }
    return 0;
}

int NetBindToDevice(UINT_PTR s, const char* device) {
    auto so = Find(s);
    if (!so) return kWsaEnotsock;
    if (!device) return kWsaEfault;
    // The length includes the terminating zero.
    if (setsockopt(so->fd, SOL_SOCKET, SO_BINDTODEVICE, device, static_cast<socklen_t>(std::strlen(device) + 1)) != 0)
        return Wsa(errno);
    return 0;
}

int NetListen(UINT_PTR s, int backlog) {
    auto so = Find(s);
    if (!so) return kWsaEnotsock;
    if (so->type != SOCK_STREAM) return kWsaEopnotsupp;
    if (::listen(so->fd, backlog) != 0) return Wsa(errno);
    std::lock_guard<std::mutex> g(so->lock);
    // Set only after the kernel accepted the listen. From here on ProcessEvents treats readability
    // as waiting connections, and receives are refused with 10057.
    so->listening = true;
    return 0;
}

// In blocking mode the kernel still starts the connection in the background, and this call waits
// for the outcome.
int NetConnect(UINT_PTR s, const void* addr, int len) {
    auto so = Find(s);
    if (!so) return kWsaEnotsock;
    if (!addr || len < static_cast<int>(sizeof(sockaddr_in))) return kWsaEfault;
    sockaddr_in a;
    std::memcpy(&a, addr, sizeof(a));
    // Entered before the connect, so that a close from another thread wakes the wait below.
    BlockingUse use(so.get());
    if (::connect(so->fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        if (errno != EINPROGRESS) return Wsa(errno);
        if (so->nonBlocking) return kWsaEwouldblock;
        int rc = WaitReady(so.get(), POLLOUT, 0);
        if (rc != 0) return rc;
        int err = 0;
        socklen_t el = sizeof(err);
        // The socket turns writable when the attempt ends, whether it worked or not; SO_ERROR
        // tells which.
        getsockopt(so->fd, SOL_SOCKET, SO_ERROR, &err, &el);
        if (err != 0) return Wsa(err);
    }
    std::lock_guard<std::mutex> g(so->lock);
    so->connected = true;
    so->hasConnectTime = true;
    so->connectTime = std::chrono::steady_clock::now();
    return 0;
}

// Tries first and waits after, so a pending connection is taken even in non-blocking mode. The new
// socket gets an id of its own and starts in blocking mode.
int NetAccept(UINT_PTR s, void* addr, int* len, UINT_PTR* out) {
    auto so = Find(s);
    if (!so) return kWsaEnotsock;
    if (!so->listening) return kWsaEinval;
    BlockingUse use(so.get());
    for (;;) {
        sockaddr_in peer{};
        socklen_t pl = sizeof(peer);
        int fd = accept4(so->fd, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            auto a = std::make_shared<Socket>();
            a->fd = fd;
            a->type = SOCK_STREAM;
            a->connected = true;
            a->hasConnectTime = true;
            a->connectTime = std::chrono::steady_clock::now();
            if (addr && len && *len > 0) {
                // Cuts the peer's address to the caller's room, as TryRecv does.
                std::memcpy(addr, &peer, std::min<size_t>(*len, sizeof(peer)));
                *len = sizeof(peer);
            }
            *out = Insert(std::move(a));
            return 0;
        }
        // Another thread may take the connection between the wait and the accept, so EAGAIN leads
        // to another wait and is no failure. A connection aborted before it was taken is skipped
        // the same way.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) return Wsa(errno);
        if (so->nonBlocking) return kWsaEwouldblock;
        int rc = WaitReady(so.get(), POLLIN, 0);
        if (rc != 0) return rc;
    }
}

int NetShutdown(UINT_PTR s, int how) {
    auto so = Find(s);
    if (!so) return kWsaEnotsock;
    // Winsock numbers the directions 0 for receive, 1 for send and 2 for both; others give 10022.
    int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : how == 2 ? SHUT_RDWR : -1;
    if (h < 0) return kWsaEinval;
    return ::shutdown(so->fd, h) == 0 ? 0 : Wsa(errno);
}

int NetSetNonBlocking(UINT_PTR s, bool on) {
    auto so = Find(s);
    if (!so) return kWsaEnotsock;
    // Changes only how later calls react when the socket is not ready; overlapped calls do not
    // look at it.
    so->nonBlocking = on;
    return 0;
}

int NetBytesReadable(UINT_PTR s, uint32_t* count) {
    auto so = Find(s);
    if (!so) return kWsaEnotsock;
    int n = 0;
    // On a datagram socket Linux reports the size of the next datagram, not the sum of all that
    // wait.
    if (ioctl(so->fd, FIONREAD, &n) != 0) return Wsa(errno);
    *count = static_cast<uint32_t>(n);
    return 0;
}

namespace {

// Callers may pass a BOOL of 4 bytes or a single byte. Lengths 1 to 3 read the first byte as
// unsigned, so 0xFF becomes 255.
int ReadInt(const void* value, int len, int* out) {
    if (!value || len <= 0) return kWsaEfault;
    if (len >= 4)
        std::memcpy(out, value, 4);
    else
        *out = *static_cast<const unsigned char*>(value);
    return 0;
}

// Needs room for 4 bytes and sets the length to 4; a smaller buffer is left untouched with 10014.
int WriteInt(void* value, int* len, int v) {
    if (!value || !len || *len < 4) return kWsaEfault;
    std::memcpy(value, &v, 4);
    *len = 4;
    return 0;
}

// Buffer sizes above the kernel's limit take the forced form when the process may use it.
int SetBufferSize(int fd, int name, int forced, int value) {
    // The forced form needs CAP_NET_ADMIN. Without it this fails, and the plain form below is
    // capped at the system limit without an error.
    if (setsockopt(fd, SOL_SOCKET, forced, &value, sizeof(value)) == 0) return 0;
    return SetIntOpt(fd, SOL_SOCKET, name, value);
}

int Membership(Socket* so, int name, const void* value, int len) {
    // The value is two IPv4 addresses of 4 bytes each, the group and the interface.
    if (!value || len < 8) return kWsaEfault;
    ip_mreq m;
    std::memcpy(&m, value, 8);
    if (setsockopt(so->fd, IPPROTO_IP, name, &m, sizeof(m)) == 0) return 0;
    // Kept because the calls below overwrite errno. If the second attempt fails too, the caller
    // gets the first error.
    int err = errno;
    if (err == ENODEV && m.imr_interface.s_addr == htonl(INADDR_ANY)) {
        // No route names an interface for the group: take the bound address, else the
        // first interface, as Windows takes its default interface.
        sockaddr_in bound{};
        socklen_t bl = sizeof(bound);
        getsockname(so->fd, reinterpret_cast<sockaddr*>(&bound), &bl);
        m.imr_interface.s_addr = IsAny(bound) ? FirstAdapterAddress() : bound.sin_addr.s_addr;
        // The address is 0 when no adapter was found, and repeating the call with it would change
        // nothing.
        if (m.imr_interface.s_addr != 0 && setsockopt(so->fd, IPPROTO_IP, name, &m, sizeof(m)) == 0) return 0;
    }
    return Wsa(err);
}

}  // namespace

// Works in two steps: options whose value is not a plain integer, or is not used as one, return
// from the first switch; the rest are read by ReadInt and handled in the second.
int NetSetOpt(UINT_PTR s, NetOpt opt, const void* value, int len) {
    auto so = Find(s);
    if (!so) return kWsaEnotsock;
    int v = 0;
    switch (opt) {
        case NetOpt::AddMembership:
            return Membership(so.get(), IP_ADD_MEMBERSHIP, value, len);
        case NetOpt::DropMembership:
            return Membership(so.get(), IP_DROP_MEMBERSHIP, value, len);
        case NetOpt::MulticastIf: {
            if (!value || len < 4) return kWsaEfault;
            in_addr a;
            std::memcpy(&a, value, 4);
            return setsockopt(so->fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a)) == 0 ? 0 : Wsa(errno);
        }
        case NetOpt::Linger: {
            if (!value || len < 4) return kWsaEfault;
            // Winsock's linger holds two 16-bit fields, Linux's two ints, so it is rebuilt: the
            // words {1, 5} become on with 5 seconds.
            unsigned short w[2];
            std::memcpy(w, value, 4);
            linger l{w[0] != 0, w[1]};
            return setsockopt(so->fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) == 0 ? 0 : Wsa(errno);
        }
        case NetOpt::UpdateAcceptContext:
            // The accepted socket already carries the listener's properties.
            if (!value || len < static_cast<int>(sizeof(UINT_PTR))) return kWsaEfault;
            return so->connected ? 0 : kWsaEnotconn;
        default:
            break;
    }
    if (int rc = ReadInt(value, len, &v)) return rc;
    switch (opt) {
        case NetOpt::ReuseAddr:
            // Stream sockets always reuse (see NetSocket); datagram sockets share a port.
            return SetIntOpt(so->fd, SOL_SOCKET, SO_REUSEADDR, so->type == SOCK_STREAM ? 1 : (v != 0));
        case NetOpt::Broadcast:
            return SetIntOpt(so->fd, SOL_SOCKET, SO_BROADCAST, v != 0);
        case NetOpt::KeepAlive:
            return SetIntOpt(so->fd, SOL_SOCKET, SO_KEEPALIVE, v != 0);
        case NetOpt::SndBuf:
            return SetBufferSize(so->fd, SO_SNDBUF, SO_SNDBUFFORCE, v);
        case NetOpt::RcvBuf:
            return SetBufferSize(so->fd, SO_RCVBUF, SO_RCVBUFFORCE, v);
        case NetOpt::RcvTimeo:
            // Kept here and applied by WaitReady; a kernel time-out would have no effect on a
            // non-blocking descriptor.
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
            return kWsaEnoprotoopt;
    }
}

int NetGetOpt(UINT_PTR s, NetOpt opt, void* value, int* len) {
    auto so = Find(s);
    if (!so) return kWsaEnotsock;
    // Reads an integer option from the kernel and hands it to the caller as 4 bytes.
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
            // Reading SO_ERROR also clears it, so a second query gives 0 unless a new error has
            // come. The value is an errno and is translated before it is returned.
            if (getsockopt(so->fd, SOL_SOCKET, SO_ERROR, &v, &l) != 0) return Wsa(errno);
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
            int v = -1;
            // Until a connection exists v stays -1, which is the "all bits set" answer.
            if (so->hasConnectTime)
                v = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - so->connectTime)
                                         .count());
            return WriteInt(value, len, v);
        }
        default:
            return kWsaEnoprotoopt;
    }
}

// One call for both ends: the peer's address when peer is true, else the socket's own. The buffer
// must hold a whole sockaddr_in, as nothing is cut here.
int NetSockName(UINT_PTR s, void* addr, int* len, bool peer) {
    auto so = Find(s);
    if (!so) return kWsaEnotsock;
    if (!addr || !len || *len < static_cast<int>(sizeof(sockaddr_in))) return kWsaEfault;
    sockaddr_in a{};
    socklen_t l = sizeof(a);
    int rc = peer ? getpeername(so->fd, reinterpret_cast<sockaddr*>(&a), &l)
                  : getsockname(so->fd, reinterpret_cast<sockaddr*>(&a), &l);
    if (rc != 0) return Wsa(errno);
    std::memcpy(addr, &a, sizeof(a));
    *len = sizeof(a);
    return 0;
}

namespace {

// Fills a transfer: the buffers, the flags a call may pass, the destination of a send and
// where a receive puts its source.
int FillTransfer(Op* op, OpKind kind, const NetBuf* bufs, DWORD count, int flags, const void* to, int tolen,
                 void* from, int* fromlen) {
    // Checked before the copy, which would otherwise run past op->bufs.
    if (count == 0 || count > kMaxBufs) return kWsaEinval;
    op->kind = kind;
    std::memcpy(op->bufs, bufs, count * sizeof(NetBuf));
    op->count = count;
    // Drops other flag bits without an error. A receive may peek or read urgent data; a send may
    // only mark urgent data.
    op->flags = flags & (kind == OpKind::Recv ? (MSG_PEEK | MSG_OOB) : MSG_OOB);
    op->from = from;
    op->fromlen = fromlen;
    // Without a destination, hasTo stays false and the send goes to the connected peer.
    if (to) {
        if (tolen < static_cast<int>(sizeof(sockaddr_in))) return kWsaEfault;
        std::memcpy(&op->to, to, sizeof(op->to));
        op->hasTo = true;
    }
    return 0;
}

bool TryTransfer(Socket* so, Op* op, DWORD* status, DWORD* bytes) {
    return op->kind == OpKind::Send ? TrySend(so, op, status, bytes) : TryRecv(so, op, status, bytes);
}

// A plain call: tries, then waits for readiness (or fails at once in non-blocking mode).
int BlockingTransfer(Socket* so, Op* op, DWORD* done) {
    bool send = op->kind == OpKind::Send;
    if (!send) {
        std::lock_guard<std::mutex> g(so->lock);
        if (DatagramUnbound(so)) return kWsaEinval;
    }
    BlockingUse use(so);
    for (;;) {
        DWORD status, bytes;
        bool finished;
        {
            // The lock covers one attempt that cannot sleep. It is released before the wait, so
            // the loops and NetClose can get in.
            std::lock_guard<std::mutex> g(so->lock);
            if (so->closed) return kWsaEintr;
            finished = TryTransfer(so, op, &status, &bytes);
            // A plain read must not leave a stale "drained" mark for the loops.
            if (!send) so->readReady = true;
        }
        if (finished) {
            *done = bytes;
            // A cut datagram is 234 on a port but 10040 from a plain call; other statuses already
            // have their final value. *done holds the bytes that fitted.
            return status == kMoreData ? kWsaEmsgsize : static_cast<int>(status);
        }
        if (so->nonBlocking) return kWsaEwouldblock;
        int rc = WaitReady(so, send ? POLLOUT : POLLIN, send ? so->sndTimeoutMs : so->rcvTimeoutMs);
        if (rc != 0) return rc;
    }
}

// An overlapped call: completes at once when the socket is ready and nothing is queued
// before it (still one completion through the port), else waits in the socket's queue.
int PostTransfer(Socket* so, std::unique_ptr<Op> op, DWORD* done) {
    bool send = op->kind == OpKind::Send;
    std::lock_guard<std::mutex> g(so->lock);
    if (so->closed) return kWsaEnotsock;
    if (!send && so->listening) return kWsaEnotconn;
    if (!send && DatagramUnbound(so)) return kWsaEinval;
    op->port = so->port;
    op->key = so->key;
    std::deque<Op*>& queue = send ? so->sends : so->recvs;
    // With older operations waiting, the new one must queue behind them even if the socket is
    // ready, or data would be delivered out of order.
    if (queue.empty() && (send ? so->writeReady : so->readReady)) {
        DWORD status, bytes;
        if (TryTransfer(so, op.get(), &status, &bytes)) {
            if (done) *done = bytes;
            if (status == 0) {
                CompleteNow(op->port, op->key, op->ov, bytes);
                return 0;
            }
            // A failure found at once is only returned, with no packet for it.
            if (status != kMoreData) return static_cast<int>(status);
            // An oversized datagram completes through the port with 234, as it would
            // have had it been pending.
            Complete(op.release(), status, bytes);
            return kNetPending;
        }
    }
    // Comes before the push, so that op is still owned here and freed if it fails. An event raised
    // in between waits for so->lock and then finds the operation queued.
    if (int rc = Register(so)) return rc;
    queue.push_back(op.release());
    return kNetPending;
}

}  // namespace

int NetSend(UINT_PTR s, const NetBuf* bufs, DWORD count, int flags, const void* to, int tolen, DWORD* done) {
    auto so = Find(s);
    if (!so) return kWsaEnotsock;
    // On the stack, because a plain call never queues its operation; with ov and port null nothing
    // is posted.
    Op op{};
    if (int rc = FillTransfer(&op, OpKind::Send, bufs, count, flags, to, tolen, nullptr, nullptr)) return rc;
    return BlockingTransfer(so.get(), &op, done);
}

int NetRecv(UINT_PTR s, const NetBuf* bufs, DWORD count, int flags, void* from, int* fromlen, DWORD* done) {
    auto so = Find(s);
    if (!so) return kWsaEnotsock;
    Op op{};
    if (int rc = FillTransfer(&op, OpKind::Recv, bufs, count, flags, nullptr, 0, from, fromlen)) return rc;
    return BlockingTransfer(so.get(), &op, done);
}

int NetSendAsync(UINT_PTR s, const NetBuf* bufs, DWORD count, int flags, const void* to, int tolen,
                 OVERLAPPED* ov, DWORD* done) {
    auto so = Find(s);
    if (!so) return kWsaEnotsock;
    // An allocation failure becomes 10055 instead of an exception.
    std::unique_ptr<Op> op(new (std::nothrow) Op{});
    if (!op) return kWsaEnobufs;
    if (int rc = FillTransfer(op.get(), OpKind::Send, bufs, count, flags, to, tolen, nullptr, nullptr)) return rc;
    op->ov = ov;
    return PostTransfer(so.get(), std::move(op), done);
}

int NetRecvAsync(UINT_PTR s, const NetBuf* bufs, DWORD count, void* from, int* fromlen, OVERLAPPED* ov,
                 DWORD* done) {
    auto so = Find(s);
    if (!so) return kWsaEnotsock;
    std::unique_ptr<Op> op(new (std::nothrow) Op{});
    if (!op) return kWsaEnobufs;
    if (int rc = FillTransfer(op.get(), OpKind::Recv, bufs, count, 0, nullptr, 0, from, fromlen)) return rc;
    op->ov = ov;
    return PostTransfer(so.get(), std::move(op), done);
}

// Reserves the acceptor first, then queues the operation on the listener. The two steps take
// separate locks, so each failure in the second must undo the reservation.
int NetAcceptEx(UINT_PTR listenerId, UINT_PTR acceptorId, void* buffer, DWORD recvLen, DWORD localLen,
                DWORD remoteLen, OVERLAPPED* ov) {
    auto listener = Find(listenerId);
    auto acceptor = Find(acceptorId);
    if (!listener || !acceptor) return kWsaEnotsock;
    // Both address areas are checked here, before WriteAcceptAddresses fills them.
    if (!ov || !buffer || localLen < 2 * kAcceptAddrLen || remoteLen < 2 * kAcceptAddrLen) return kWsaEfault;
    if (acceptor.get() == listener.get() || acceptor->type != SOCK_STREAM) return kWsaEinval;
    auto* op = new (std::nothrow) Op{};
    if (!op) return kWsaEnobufs;
    op->kind = OpKind::Accept;
    op->ov = ov;
    op->acceptor = acceptor;
    op->acceptBuf = static_cast<char*>(buffer);
    op->recvLen = recvLen;
    op->localLen = localLen;
    op->remoteLen = remoteLen;
    {
        std::lock_guard<std::mutex> g(acceptor->lock);
        // The acceptor must be fresh: not connected, not listening, not named by another accept
        // and not watched by epoll. A connected one gives 10056, the others 10022.
        if (acceptor->closed || acceptor->connected || acceptor->listening || acceptor->acceptPosted ||
            acceptor->pollFd >= 0) {
            delete op;
            return acceptor->connected ? kWsaEisconn : kWsaEinval;
        }
        // From here a second NetAcceptEx with this acceptor is refused, and NetClose knows which
        // listener to search.
        acceptor->acceptPosted = true;
        acceptor->acceptListener = listener;
    }
    std::lock_guard<std::mutex> g(listener->lock);
    if (listener->closed || !listener->listening) {
        std::lock_guard<std::mutex> ga(acceptor->lock);
        acceptor->acceptPosted = false;
        acceptor->acceptListener.reset();
        delete op;
        return listener->closed ? kWsaEnotsock : kWsaEinval;
    }
    // The completion goes to the listener's port with the listener's key, whatever the acceptor is
    // associated with.
    op->port = listener->port;
    op->key = listener->key;
    if (int rc = Register(listener.get())) {
        std::lock_guard<std::mutex> ga(acceptor->lock);
        acceptor->acceptPosted = false;
        acceptor->acceptListener.reset();
        delete op;
        return rc;
    }
    listener->accepts.push_back(op);
    // With older accepts in the queue no connection is waiting, or they would have taken it. A
    // connection taken here is still reported as pending, and its result comes through the port.
    if (listener->accepts.size() == 1) DrainAccepts(listener.get());
    return kNetPending;
}

// Returns Win32 error codes, not Winsock ones.
int NetAssociate(UINT_PTR s, std::shared_ptr<PortCore> port, ULONG_PTR key) {
    auto so = Find(s);
    if (!so) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> g(so->lock);
    // A socket gets one port for its life; a second association is refused, even with the same
    // port.
    if (so->port) return ERROR_INVALID_PARAMETER;
    so->port = std::move(port);
    so->key = key;
    // Watched elsewhere so far (an accepted socket, say): move it to its port's set.
    if (so->pollFd >= 0 && so->pollPort != so->port) {
        if (so->pollPort)
            so->pollPort->Unwatch(so->fd);
        else
            epoll_ctl(so->pollFd, EPOLL_CTL_DEL, so->fd, nullptr);
        // Register returns early for a watched socket, so the old mark must go first. Adding the
        // descriptor to the new set reports its present state, which covers a change during the
        // move.
        so->pollFd = -1;
        so->pollPort.reset();
        if (int rc = Register(so.get())) return rc;
    }
    return 0;
}

// The way in for the epoll loops, which know a socket by its id alone. The reference from Find
// lasts for the whole event.
void NetProcessEvent(uint64_t id, uint32_t events) {
    auto so = Find(static_cast<UINT_PTR>(id));
    if (so) ProcessEvents(so.get(), events);
}

// Event bits are 1 for readable, 2 for writable and 4 for urgent data. A negative time-out waits
// without limit.
int NetPoll(NetPollEntry* entries, size_t count, int64_t timeoutMs, int* ready) {
    // These references keep every descriptor open during the poll; otherwise a closed one's number
    // could be reused by another socket.
    std::vector<std::shared_ptr<Socket>> socks(count);
    std::vector<pollfd> fds(count);
    for (size_t i = 0; i < count; ++i) {
        socks[i] = Find(entries[i].s);
        if (!socks[i]) return kWsaEnotsock;
        short ev = 0;
        if (entries[i].events & 1) ev |= POLLIN;
        if (entries[i].events & 2) ev |= POLLOUT;
        if (entries[i].events & 4) ev |= POLLPRI;
        fds[i] = pollfd{socks[i]->fd, ev, 0};
    }
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int slice = kSliceMs;
        if (timeoutMs >= 0) {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
            // Never below 0, which poll would take as waiting for ever. A time-out of 0 polls once
            // with slice 0 and then returns at the check below.
            slice = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(slice, timeoutMs - elapsed)));
        }
        ParkIfTerminated();
        // With no entries there is nothing to poll, so the call just sleeps its time-out away.
        int n = count ? poll(fds.data(), fds.size(), slice) : (std::this_thread::sleep_for(std::chrono::milliseconds(slice)), 0);
        ParkIfTerminated();
        if (n < 0 && errno != EINTR) return Wsa(errno);
        if (n > 0) {
            int total = 0;
            for (size_t i = 0; i < count; ++i) {
                int r = 0;
                short re = fds[i].revents;
                // A closed or failed connection reads as readable, as on Windows.
                if ((entries[i].events & 1) && (re & (POLLIN | POLLHUP | POLLERR))) r |= 1;
                if ((entries[i].events & 2) && (re & (POLLOUT | POLLERR))) r |= 2;
                if ((entries[i].events & 4) && (re & POLLPRI)) r |= 4;
                entries[i].revents = r;
                if (r) ++total;
            }
            if (total > 0) {
                *ready = total;
                return 0;
            }
        }
        // Checked after the poll, so even an expired time-out has looked at the sockets once.
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeoutMs)) {
            for (size_t i = 0; i < count; ++i) entries[i].revents = 0;
            *ready = 0;
            return 0;
        }
    }
}

int NetHostName(char* name, int len) {
    if (!name || len <= 0) return kWsaEfault;
    char buf[256];
    if (::gethostname(buf, sizeof(buf)) != 0) return Wsa(errno);
    // A name cut to fit the buffer may come without a terminator.
    buf[sizeof(buf) - 1] = 0;
    // The terminator counts: "node" needs 5 bytes, and a smaller buffer gives 10014 and stays
    // untouched.
    if (std::strlen(buf) + 1 > static_cast<size_t>(len)) return kWsaEfault;
    std::strcpy(name, buf);
    return 0;
}

int NetResolve(const char* name, std::vector<uint32_t>* addrs) {
    if (!name) return kWsaEfault;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo would list each address once for every type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) return rc == EAI_NONAME || rc == EAI_NODATA ? 11001 : 11002;  // WSAHOST_NOT_FOUND, WSATRY_AGAIN
    for (addrinfo* p = res; p; p = p->ai_next) {
        uint32_t a = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
        // Adds each address once, in the resolver's order, behind what the vector already holds.
        if (std::find(addrs->begin(), addrs->end(), a) == addrs->end()) addrs->push_back(a);
    }
    freeaddrinfo(res);
    return addrs->empty() ? 11001 : 0;
}

}  // namespace platform
