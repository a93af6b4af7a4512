// The completion queue: packets handed straight to sleeping threads, a thread-private queue
// for the caller's own completions, and one polling thread at a time driving the port's
// sockets through its epoll set.
#include "platform/net/PortCore.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/kernel/Handle.h"
#include "platform/kernel/WinError.h"
#include "platform/net/NetEngine.h"

namespace platform {

namespace {

constexpr int kPollSliceMs = 50;  // a poller looks for a pending termination this often
constexpr int kSleepSliceMs = 100;  // a sleeper checks whether nobody polls this often

}  // namespace

// One sleeping dequeue. Its fields are written only under DispatcherLock(), which the
// waiter holds whenever it is not asleep, so a poster never touches a waiter that is gone.
struct PortWaiter {
    WaitBlock wb;
    PortPacket packet;
    bool delivered = false;
    bool abandoned = false;
    bool promoted = false;  // asked to take over the polling
};

// The port whose packet the calling thread is handling (it dequeued and has not come
// back yet), and the port whose socket work it is doing as poller.
thread_local const PortCore* t_handling = nullptr;
thread_local const PortCore* t_polling = nullptr;

// Packets of the caller's own work (see Post), kept by the thread without a lock until
// its next dequeue from that port.
struct PrivateQueue {
    const PortCore* port = nullptr;
    std::weak_ptr<PortCore> owner;
    std::deque<PortPacket> packets;
};
thread_local PrivateQueue t_private;
thread_local bool t_lastTurnServed = false;  // the thread's last polling turn gave it a packet

// A thread that turns to another port first gives its packets back to their own.
void FlushPrivate() {
    std::deque<PortPacket> packets;
    packets.swap(t_private.packets);
    auto owner = t_private.owner.lock();
    t_private.port = nullptr;
    t_private.owner.reset();
    if (owner)
        for (const auto& p : packets) owner->Post(p);
}

PortCore::~PortCore() {
    if (m_epoll >= 0) close(m_epoll);
    if (m_wakeFd >= 0) close(m_wakeFd);
}

bool PortCore::MakeSetLocked() {
    if (m_haveSet.load(std::memory_order_relaxed)) return true;
    if (m_closed) return false;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;  // one write wakes one poller
    ev.data.u64 = 0;
    if (ep < 0 || wake < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
        if (ep >= 0) close(ep);
        if (wake >= 0) close(wake);
        return false;
    }
    m_wakeFd = wake;
    m_epoll = ep;
    m_haveSet.store(true, std::memory_order_release);
    return true;
}

bool PortCore::Watch(int fd, uint64_t id) {
    if (!m_haveSet.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(m_lock);
        if (!MakeSetLocked()) return false;
    }
    // The set never changes once made.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    return epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void PortCore::Unwatch(int fd) {
    if (m_haveSet.load(std::memory_order_acquire)) epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
}

bool PortCore::PopLocked(PortPacket* out) {
    if (m_queue.empty()) return false;
    *out = m_queue.front();
    m_queue.pop_front();
    m_queued.store(m_queue.size(), std::memory_order_release);
    return true;
}

void PortCore::PushLocked(const PortPacket& packet) {
    m_queue.push_back(packet);
    m_queued.store(m_queue.size(), std::memory_order_release);
}

void PortCore::WakePoller() {
    uint64_t one = 1;
    if (m_wakeFd >= 0 && write(m_wakeFd, &one, sizeof(one)) < 0) {
        // The counter is full: the poller is being woken anyway.
    }
}

bool PortCore::Post(const PortPacket& packet, bool fromCaller) {
    // The caller's own work goes to the caller's next dequeue.
    if ((fromCaller && t_handling == this) || t_polling == this) {
        if (t_private.port != this) {
            if (t_private.port) FlushPrivate();
            t_private.port = this;
            t_private.owner = weak_from_this();
        }
        t_private.packets.push_back(packet);
        return true;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_closed) return false;
        if (m_waiters.empty()) {
            PushLocked(packet);
            wake = m_pollers > 0;
            if (wake) WakePoller();
            return true;
        }
    }
    // A thread sleeps on the port: hand the packet over under the dispatcher lock.
    std::lock_guard<std::mutex> d(DispatcherLock());
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed) return false;
    if (m_waiters.empty()) {
        PushLocked(packet);
        if (m_pollers > 0) WakePoller();
        return true;
    }
    PortWaiter* w = m_waiters.back();
    m_waiters.pop_back();
    w->packet = packet;
    w->delivered = true;
    w->wb.cv.notify_one();
    return true;
}

bool PortCore::IsClosed() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_closed;
}

void PortCore::Close() {
    {
        std::lock_guard<std::mutex> d(DispatcherLock());
        std::lock_guard<std::mutex> g(m_lock);
        m_closed = true;
        m_closedFast.store(true, std::memory_order_release);
        m_queue.clear();
        m_queued.store(0);
        for (PortWaiter* w : m_waiters) {
            w->abandoned = true;
            w->wb.cv.notify_one();
        }
        m_waiters.clear();
    }
    WakePoller();
}

// The poller's turn: waits on the port's epoll set, runs the ready sockets' operations
// (their completions queue here without waking anyone), keeps one packet and hands the
// rest, and the polling, to sleeping threads.
int PortCore::Poll(std::chrono::steady_clock::time_point deadline, PortPacket* out) {
    int timeout = kPollSliceMs;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count();
        timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(timeout, left)));
    }
    // A few events per turn, so that concurrent pollers share a burst.
    epoll_event events[16];
    int n = epoll_wait(m_epoll, events, 16, timeout);
    t_polling = this;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == 0) {
            uint64_t count;
            while (read(m_wakeFd, &count, sizeof(count)) > 0) {
            }
        } else {
            NetProcessEvent(events[i].data.u64, events[i].events);
        }
    }
    t_polling = nullptr;
    bool expired = deadline != std::chrono::steady_clock::time_point::max() &&
                   std::chrono::steady_clock::now() >= deadline;
    // The poller keeps the first completion it made; the rest are shared.
    bool mine = false;
    if (t_private.port == this && !t_private.packets.empty()) {
        *out = t_private.packets.front();
        t_private.packets.pop_front();
        mine = true;
    }
    auto share = [&]() {
        if (t_private.port != this) return;
        for (const auto& p : t_private.packets) PushLocked(p);
        t_private.packets.clear();
    };
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_waiters.empty() || m_closed) {
            --m_pollers;
            if (m_closed) return ERROR_ABANDONED_WAIT_0;
            share();
            if (mine || PopLocked(out)) return 0;
            return expired ? WAIT_TIMEOUT : kAgain;
        }
    }
    std::lock_guard<std::mutex> d(DispatcherLock());
    std::lock_guard<std::mutex> g(m_lock);
    --m_pollers;
    if (m_closed) return ERROR_ABANDONED_WAIT_0;
    share();
    bool got = mine || PopLocked(out);
    while (!m_waiters.empty() && !m_queue.empty()) {
        PortWaiter* w = m_waiters.back();
        m_waiters.pop_back();
        PopLocked(&w->packet);
        w->delivered = true;
        w->wb.cv.notify_one();
    }
    // A poller that leaves with a packet hands the polling to no one: it is usually back
    // within microseconds, and a sleeper takes over after its slice when it is not.
    if (got) return 0;
    if (expired) {
        if (!m_waiters.empty()) {
            PortWaiter* w = m_waiters.back();
            m_waiters.pop_back();
            w->promoted = true;
            w->wb.cv.notify_one();
        }
        return got ? 0 : WAIT_TIMEOUT;
    }
    return kAgain;
}

// Sleeps until a packet is handed over, the port closes, the polling is handed over or a
// slice passes; kAgain sends the caller round its loop once more.
int PortCore::Sleep(std::chrono::steady_clock::time_point deadline, PortPacket* out) {
    PortWaiter w;
    std::unique_lock<std::mutex> d(DispatcherLock());
    BeginLayerWait(d, &w.wb);
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_closed) {
            w.abandoned = true;
        } else if (PopLocked(&w.packet)) {
            w.delivered = true;
        } else if (m_haveSet && m_pollers < kMaxPollers) {
            w.promoted = true;
        } else {
            m_waiters.push_back(&w);
        }
    }
    if (!w.delivered && !w.abandoned && !w.promoted) {
        auto until = deadline;
        if (m_haveSet) until = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(kSleepSliceMs));
        if (until == std::chrono::steady_clock::time_point::max())
            w.wb.cv.wait(d);
        else
            w.wb.cv.wait_until(d, until);
        if (!w.delivered && !w.abandoned && !w.promoted) {
            std::lock_guard<std::mutex> g(m_lock);
            std::erase(m_waiters, &w);
        }
    }
    // A pending termination parks here, once the waiter stands in no list.
    EndLayerWait(d);
    if (w.delivered) {
        *out = w.packet;
        return 0;
    }
    if (w.abandoned) return ERROR_ABANDONED_WAIT_0;
    if (!w.promoted && deadline != std::chrono::steady_clock::time_point::max() &&
        std::chrono::steady_clock::now() >= deadline)
        return WAIT_TIMEOUT;
    return kAgain;
}

DWORD PortCore::Dequeue(DWORD ms, PortPacket* out) {
    t_handling = nullptr;
    if (t_private.port == this) {
        if (!t_private.packets.empty()) {
            *out = t_private.packets.front();
            t_private.packets.pop_front();
            t_handling = this;
            return 0;
        }
    } else if (t_private.port) {
        FlushPrivate();
    }
    auto deadline = ms == INFINITE ? std::chrono::steady_clock::time_point::max()
                                   : std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (bool first = true;; first = false) {
        // A terminated thread parks before it takes a polling turn (never during one,
        // which would leave the turn taken): on every sixteenth turn of a busy thread,
        // which spares the dispatcher lock, and always after a turn without a packet.
        // The pool waits for the park before its owner frees anything.
        static thread_local unsigned turns = 0;
        if (m_haveSet.load(std::memory_order_relaxed) && ((++turns & 15) == 0 || !t_lastTurnServed))
            ParkIfTerminated();
        bool poll = false;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_closed) return ERROR_ABANDONED_WAIT_0;
            if (PopLocked(out)) {
                t_handling = this;
                return 0;
            }
            poll = m_haveSet && m_pollers < kMaxPollers;
            // A zero wait still gives the sockets one look, unless another thread polls.
            if (ms == 0 && (!first || !poll)) return WAIT_TIMEOUT;
            if (!first && std::chrono::steady_clock::now() >= deadline) return WAIT_TIMEOUT;
            if (poll) ++m_pollers;
        }
        if (poll) {
            int rc = Poll(deadline, out);
            t_lastTurnServed = rc == 0;
            if (rc == 0) t_handling = this;
            if (rc != kAgain) return static_cast<DWORD>(rc);
            continue;
        }
        // Completions often follow within microseconds: a short spin saves going to
        // sleep and being woken.
        auto spinEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        for (int i = 0; m_queued.load(std::memory_order_acquire) == 0; ++i) {
            __builtin_ia32_pause();
            if ((i & 63) == 63 && std::chrono::steady_clock::now() >= spinEnd) break;
        }
        if (m_queued.load(std::memory_order_acquire) != 0) continue;
        int rc = Sleep(deadline, out);
        if (rc == 0) t_handling = this;
        if (rc != kAgain) return static_cast<DWORD>(rc);
    }
}

}  // namespace platform
