// The queue of a completion port and the polling that drives its sockets.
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

    // Watches a descriptor for readiness (events come back as id) in one of the port's
    // epoll sets, made on first use; false when they cannot be made. The threads that
    // dequeue from the port wait on the sets and run the socket work themselves, so that
    // a completion needs no hand-over from another thread.
    bool Watch(int fd, uint64_t id);
    void Unwatch(int fd, uint64_t id);

private:
    using Clock = std::chrono::steady_clock;
    enum { kAgain = -1 };
    static constexpr int kMaxSets = 8;

    int Poll(Clock::time_point deadline, bool zeroWait, PortPacket* out);
    void Harvest(int set);
    bool TakeHarvest(PortPacket* out);
    bool MakeSetsLocked();
    int SetOf(uint64_t id) const { return static_cast<int>((id >> 1) % static_cast<uint64_t>(m_setCount)); }
    int Sleep(Clock::time_point deadline, PortPacket* out);
    bool PopLocked(PortPacket* out);
    void PushLocked(const PortPacket& packet);
    void WakePoller();

    std::mutex m_lock;  // after DispatcherLock() when both are held
    std::deque<PortPacket> m_queue;
    std::atomic<size_t> m_queued{0};  // m_queue's size, read without the lock
    // Threads asleep on a port without sockets; most recent last: woken first, as on Windows.
    std::vector<PortWaiter*> m_waiters;
    bool m_closed = false;
    std::atomic<bool> m_closedFast{false};  // m_closed, read without the lock

    // Made on the first Watch and unchanged after. Each socket stands in one of the sets;
    // the top set holds the sets (edge-triggered: a set is reported to one thread when a
    // socket in it turns ready) and an eventfd that wakes a poller for a posted packet. A
    // thread claims its polling turn by waiting on the top set, without a lock; the kernel
    // hands each report to one waiter, most recent waiter first, so the sets are taken in
    // parallel and a burst is shared.
    std::atomic<bool> m_haveSet{false};
    int m_top = -1;
    int m_wakeFd = -1;
    int m_sets[kMaxSets];
    int m_setCount = 0;
    std::atomic<int> m_polling{0};  // threads waiting on the top set
};

}  // namespace platform
