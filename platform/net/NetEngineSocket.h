// Internal to the socket engine: the socket record, the pending operation, the socket
// table and the steps that the engine's files share. Linux declarations only; the Windows
// ones never come here.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/net/NetEngine.h"

namespace platform::engine {

constexpr int kMaxBufs = 16;
// Blocking calls wait in slices so that a deferred TerminateThread can park them.
constexpr int kSliceMs = 100;

struct Socket;

enum class OpKind { Recv, Send, Accept, AcceptData };

// One pending overlapped operation. Owned by the queue it stands in; completed once.
struct Op {
    OpKind kind;
    OVERLAPPED* ov = nullptr;
    // Where the completion goes. A transfer's port is its socket's, which the socket holds
    // as long as the op stands in its queues; an accept's may outlive its listener, so the
    // op holds that one itself.
    PortCore* port = nullptr;
    std::shared_ptr<PortCore> portRef;
    ULONG_PTR key = 0;
    NetBuf bufs[kMaxBufs];
    DWORD count = 0;
    int flags = 0;
    sockaddr_in to{};
    bool hasTo = false;
    void* from = nullptr;
    int* fromlen = nullptr;
    // Accepts: the socket that becomes the connection and where its data and addresses go.
    std::shared_ptr<Socket> acceptor;
    char* acceptBuf = nullptr;
    DWORD recvLen = 0, localLen = 0, remoteLen = 0;
};

struct Socket {
    UINT_PTR id = 0;
    int fd = -1;
    int type = SOCK_STREAM;
    std::mutex lock;
    bool closed = false;
    bool nonBlocking = false;
    bool listening = false;
    // The epoll set that watches the descriptor: a port's own (pollPort), so that the
    // threads dequeuing from that port drive its sockets, or a global loop's.
    int pollFd = -1;
    std::shared_ptr<PortCore> pollPort;
    bool readReady = true;
    bool writeReady = true;
    bool connected = false;  // accepted or connected: the AcceptEx target must not be
    bool bound = false;      // a datagram socket has a local port (bound, or by a send)
    std::shared_ptr<PortCore> port;
    ULONG_PTR key = 0;
    std::deque<Op*> recvs, sends, accepts;
    // A posted AcceptEx that names this socket and waits on a listener.
    std::weak_ptr<Socket> acceptListener;
    bool acceptPosted = false;
    std::chrono::steady_clock::time_point connectTime{};
    bool hasConnectTime = false;
    DWORD rcvTimeoutMs = 0, sndTimeoutMs = 0;
    std::atomic<int> blockers{0};

    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// ---- the socket table: values are odd and never repeat, so a stale SOCKET fails with
// WSAENOTSOCK instead of reaching a newer socket (and never equals a kernel handle).

std::shared_ptr<Socket> Find(UINT_PTR s);
UINT_PTR Insert(std::shared_ptr<Socket> so);
std::shared_ptr<Socket> Remove(UINT_PTR s);

// ---- shared steps ----

// The Winsock code of an errno value.
inline int Wsa(int err) { return WsaErrorFromErrno(err); }

int SetIntOpt(int fd, int level, int name, int value);

// Overlapped operations come from a small per-thread cache instead of the allocator;
// nullptr when none can be had.
Op* NewOp();
void FreeOp(Op* op);

// Completes a queued operation through its port and frees it.
void Complete(Op* op, DWORD status, DWORD bytes);

// Fills a transfer: the buffers, the flags a call may pass, the destination of a send and
// where a receive puts its source.
int FillTransfer(Op* op, OpKind kind, const NetBuf* bufs, DWORD count, int flags, const void* to, int tolen,
                 void* from, int* fromlen);

// One attempt at a transfer without waiting: false when the socket has nothing now;
// otherwise the op is finished with *status and *bytes. Under so->lock.
bool TryTransfer(Socket* so, Op* op, DWORD* status, DWORD* bytes);

// A posted AcceptEx that names acceptor is gone: the socket may take another.
void ReleaseAcceptor(Socket* acceptor);

// Windows refuses receives on a datagram socket without a local port; Linux would wait
// for ever. Under so->lock or before the socket is shared.
bool DatagramUnbound(Socket* so);

}  // namespace platform::engine
