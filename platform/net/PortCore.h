// The queue of a completion port and the poller hand-over that drives its sockets.
// Internal to platform/.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/WinTypes.h"

namespace platform {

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

}  // namespace platform
