// Internal to platform/: the socket engine behind the Winsock functions and the completion
// ports. It is written against neutral types so that the Linux socket headers (in
// NetEngine.cpp) and the Windows declarations (Sockets.h) never meet in one file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/Handle.h"
#include "platform/kernel/WinTypes.h"

namespace platform {

// ---- completion ports ----

struct PortPacket {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    DWORD status = 0;  // 0, or the error that GetQueuedCompletionStatus reports
};

struct PortWaiter;

// The queue of one completion port; shared by its handle and by the sockets associated
// with it, so that completions of a port whose handle was closed are dropped safely.
class PortCore : public std::enable_shared_from_this<PortCore> {
public:
    // False when the port is closed (the packet is dropped). fromCaller: the completion
    // of a call that a thread made while handling a packet of this port; that thread takes
    // it on its next dequeue, so no sleeping thread is woken for it.
    bool Post(const PortPacket& packet, bool fromCaller = false);
    // 0 with a packet, WAIT_TIMEOUT, or ERROR_ABANDONED_WAIT_0 when the port was closed.
    DWORD Dequeue(DWORD milliseconds, PortPacket* packet);
    // Last handle closed: later posts are dropped, waiting dequeues fail.
    void Close();
    bool IsClosed();
    bool IsClosedFast() const { return m_closedFast.load(std::memory_order_acquire); }
    ~PortCore();

    // Watches a descriptor for readiness (events come back as id) in the port's epoll
    // set, made on first use; false when it cannot be made. The threads that dequeue
    // from the port wait on the set and run the socket work themselves, so that a
    // completion needs no hand-over from another thread.
    bool Watch(int fd, uint64_t id);
    void Unwatch(int fd);

private:
    enum { kAgain = -1 };
    int Poll(std::chrono::steady_clock::time_point deadline, PortPacket* out);
    bool MakeSetLocked();
    int Sleep(std::chrono::steady_clock::time_point deadline, PortPacket* out);
    bool PopLocked(PortPacket* out);
    void PushLocked(const PortPacket& packet);
    void WakePoller();

    std::mutex m_lock;  // after DispatcherLock() when both are held
    std::deque<PortPacket> m_queue;
    std::atomic<size_t> m_queued{0};  // m_queue's size, read without the lock
    std::vector<PortWaiter*> m_waiters;  // most recent last: woken first, as on Windows
    bool m_closed = false;
    std::atomic<bool> m_closedFast{false};  // m_closed, read without the lock
    // The port's epoll set, made on first use and unchanged after.
    std::atomic<bool> m_haveSet{false};
    int m_epoll = -1;
    int m_wakeFd = -1;  // an eventfd in m_epoll (data 0) that interrupts the poller
    // Threads waiting on m_epoll at once; each edge reaches one of them, as when a server
    // runs one loop per thread.
    static constexpr int kMaxPollers = 8;
    int m_pollers = 0;
};

// The handle-table object of a port.
class PortHandleObject : public KernelObject {
public:
    explicit PortHandleObject(std::shared_ptr<PortCore> c) : core(std::move(c)) {}
    ~PortHandleObject() override { core->Close(); }
    std::shared_ptr<PortCore> core;
};

std::shared_ptr<PortCore> LookupPort(HANDLE port);

// ---- sockets ----
// Results: 0 success, 997 (ERROR_IO_PENDING) for an operation left pending, else a
// Winsock error code. Addresses are IPv4 sockaddr_in bytes (the layout is the same on both
// systems); SOCKET values are UINT_PTR.

struct NetBuf {
    uint32_t len;
    char* buf;
};

constexpr int kNetPending = 997;

enum class NetOpt {
    ReuseAddr,
    Broadcast,
    SndBuf,
    RcvBuf,
    RcvTimeo,
    SndTimeo,
    KeepAlive,
    Linger,
    Error,
    Type,
    ConnectTime,
    UpdateAcceptContext,
    AcceptConn,
    TcpNoDelay,
    IpTtl,
    MulticastIf,
    MulticastTtl,
    MulticastLoop,
    AddMembership,
    DropMembership,
};

int NetSocket(int type, bool overlapped, UINT_PTR* out);  // type 1 stream, 2 datagram
int NetClose(UINT_PTR s);
bool NetIsSocket(UINT_PTR s);
int NetBind(UINT_PTR s, const void* addr, int len);
int NetListen(UINT_PTR s, int backlog);
// Ties the socket to a network interface by name (Linux's SO_BINDTODEVICE).
int NetBindToDevice(UINT_PTR s, const char* device);
int NetConnect(UINT_PTR s, const void* addr, int len);
int NetAccept(UINT_PTR s, void* addr, int* len, UINT_PTR* out);
int NetShutdown(UINT_PTR s, int how);
int NetSetOpt(UINT_PTR s, NetOpt opt, const void* value, int len);
int NetGetOpt(UINT_PTR s, NetOpt opt, void* value, int* len);
int NetSockName(UINT_PTR s, void* addr, int* len, bool peer);
int NetSetNonBlocking(UINT_PTR s, bool on);
int NetBytesReadable(UINT_PTR s, uint32_t* count);

// Blocking (or non-blocking mode) transfers; *done is the byte count.
int NetSend(UINT_PTR s, const NetBuf* bufs, DWORD count, int flags, const void* to, int tolen, DWORD* done);
int NetRecv(UINT_PTR s, const NetBuf* bufs, DWORD count, int flags, void* from, int* fromlen, DWORD* done);

// Overlapped transfers: each success or pending result queues exactly one completion on
// the socket's port. from/fromlen (receives) must stay valid until the completion.
int NetSendAsync(UINT_PTR s, const NetBuf* bufs, DWORD count, int flags, const void* to, int tolen,
                 OVERLAPPED* ov, DWORD* done);
int NetRecvAsync(UINT_PTR s, const NetBuf* bufs, DWORD count, void* from, int* fromlen, OVERLAPPED* ov,
                 DWORD* done);
int NetAcceptEx(UINT_PTR listener, UINT_PTR acceptor, void* buffer, DWORD recvLen, DWORD localLen,
                DWORD remoteLen, OVERLAPPED* ov);
// Where the accept wrote the addresses into its buffer.
constexpr DWORD kAcceptAddrLen = 16;

int NetAssociate(UINT_PTR s, std::shared_ptr<PortCore> port, ULONG_PTR key);
// Runs the pending operations of a socket that an epoll set reported ready.
void NetProcessEvent(uint64_t id, uint32_t events);

// select over poll: events 1 read, 2 write, 4 except; the result is written back per entry.
struct NetPollEntry {
    UINT_PTR s;
    int events;
    int revents;
};
int NetPoll(NetPollEntry* entries, size_t count, int64_t timeoutMs, int* ready);

// The first IPv4 address of the adapter list (network order), or 0 when there is none.
uint32_t FirstAdapterAddress();

int NetHostName(char* name, int len);
// The first IPv4 address of a name (network order), 0 when there is none, or an error.
int NetResolve(const char* name, std::vector<uint32_t>* addrs);

}  // namespace platform
