// The completion queue: packets handed straight to sleeping threads, a thread-private queue
// for the caller's own completions, and the port's sockets driven by the threads that
// dequeue, through the port's epoll sets.
#include "platform/net/PortCore.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/kernel/Handle.h"
#include "platform/kernel/WinError.h"
#include "platform/net/NetEngine.h"

namespace platform {

namespace {

constexpr int kPollSliceMs = 50;  // a poller looks for a pending termination this often
constexpr int kBatch = 32;        // events taken from a set at once
constexpr uint32_t kWakeId = 0;   // the eventfd's entry in the top set; set i is i + 1

}  // namespace

// One sleeping dequeue. Its fields are written only under DispatcherLock(), which the
// waiter holds whenever it is not asleep, so a poster never touches a waiter that is gone.
struct PortWaiter {
    WaitBlock wb;
    PortPacket packet;
    bool delivered = false;
    bool abandoned = false;
    bool promoted = false;  // the port got sockets: poll them instead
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
    for (int i = 0; i < m_setCount; ++i) close(m_sets[i]);
    if (m_top >= 0) close(m_top);
    if (m_wakeFd >= 0) close(m_wakeFd);
}

bool PortCore::MakeSetsLocked() {
    if (m_haveSet.load(std::memory_order_relaxed)) return true;
    if (m_closed) return false;
    unsigned cpus = std::thread::hardware_concurrency();
    int count = static_cast<int>(std::clamp(cpus / 2, 1u, static_cast<unsigned>(kMaxSets)));
    int top = epoll_create1(EPOLL_CLOEXEC);
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int made = 0;
    bool ok = top >= 0 && wake >= 0;
    if (ok) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;  // one write wakes one poller
        ev.data.u32 = kWakeId;
        ok = epoll_ctl(top, EPOLL_CTL_ADD, wake, &ev) == 0;
    }
    for (; ok && made < count; ++made) {
        m_sets[made] = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u32 = static_cast<uint32_t>(made + 1);
        if (m_sets[made] < 0 || epoll_ctl(top, EPOLL_CTL_ADD, m_sets[made], &ev) != 0) {
            if (m_sets[made] >= 0) close(m_sets[made]);
            ok = false;
            break;
        }
    }
    if (!ok) {
        for (int i = 0; i < made; ++i) close(m_sets[i]);
        if (top >= 0) close(top);
        if (wake >= 0) close(wake);
        return false;
    }
    m_top = top;
    m_wakeFd = wake;
    m_setCount = count;
    m_haveSet.store(true, std::memory_order_release);
    // Threads asleep on the queue turn to polling the new sockets.
    for (PortWaiter* w : m_waiters) {
        w->promoted = true;
        w->wb.cv.notify_one();
    }
    m_waiters.clear();
    return true;
}

bool PortCore::Watch(int fd, uint64_t id) {
    if (!m_haveSet.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> d(DispatcherLock());
        std::lock_guard<std::mutex> g(m_lock);
        if (!MakeSetsLocked()) return false;
    }
    // The sets never change once made.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    return epoll_ctl(m_sets[SetOf(id)], EPOLL_CTL_ADD, fd, &ev) == 0;
}

void PortCore::Unwatch(int fd, uint64_t id) {
    if (m_haveSet.load(std::memory_order_acquire)) epoll_ctl(m_sets[SetOf(id)], EPOLL_CTL_DEL, fd, nullptr);
}

bool PortCore::PopLocked(PortPacket* out) {
    if (m_queue.empty()) return false;
    *out = m_queue.front();
    m_queue.pop_front();
    m_queued.store(m_queue.size());
    return true;
}

void PortCore::PushLocked(const PortPacket& packet) {
    m_queue.push_back(packet);
    m_queued.store(m_queue.size());
}

void PortCore::WakePoller() {
    uint64_t one = 1;
    if (m_wakeFd >= 0 && write(m_wakeFd, &one, sizeof(one)) < 0) {
        // The counter is full: a poller is being woken anyway.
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
        SetBeforeBlockHook(&FlushPrivate);
        return true;
    }
    bool queued = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_closed) return false;
        if (m_waiters.empty()) {
            PushLocked(packet);
            queued = true;
        }
    }
    // Seen by a poller that is about to wait (it counts itself, then looks at the queue).
    if (queued) {
        if (m_polling.load() > 0) WakePoller();
        return true;
    }
    // A thread sleeps on the port: hand the packet over under the dispatcher lock.
    std::lock_guard<std::mutex> d(DispatcherLock());
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed) return false;
    if (m_waiters.empty()) {
        PushLocked(packet);
        if (m_polling.load() > 0) WakePoller();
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
        m_closedFast.store(true);
        m_queue.clear();
        m_queued.store(0);
        for (PortWaiter* w : m_waiters) {
            w->abandoned = true;
            w->wb.cv.notify_one();
        }
        m_waiters.clear();
    }
    // Each poller that wakes for it wakes the next.
    WakePoller();
}

// Takes the ready events of one set and runs their sockets' operations; their completions
// go to this thread. The top set reports the set again when a socket in it turns ready;
// events left behind by a full batch raise no such edge, so a full batch re-arms the set.
void PortCore::Harvest(int set) {
    epoll_event events[kBatch];
    int n = epoll_wait(m_sets[set], events, kBatch, 0);
    if (n == kBatch) {
        epoll_event rearm{};
        rearm.events = EPOLLIN | EPOLLET;
        rearm.data.u32 = static_cast<uint32_t>(set + 1);
        epoll_ctl(m_top, EPOLL_CTL_MOD, m_sets[set], &rearm);
    }
    t_polling = this;
    for (int i = 0; i < n; ++i) NetProcessEvent(events[i].data.u64, events[i].events);
    t_polling = nullptr;
}

// The poller serves the completions it made itself, one per dequeue, as a plain epoll
// loop would, instead of handing each to another thread and its processor. Should it block
// in the layer before it is done (a wait, a sleep, a blocking socket call), the rest go to
// the port's other threads first (FlushPrivate as the thread's before-block hook).
bool PortCore::TakeHarvest(PortPacket* out) {
    if (t_private.port != this || t_private.packets.empty()) return false;
    *out = t_private.packets.front();
    t_private.packets.pop_front();
    return true;
}

// One polling turn: waits on the top set for a set with events or a wake-up, and runs
// the socket work of what it got.
int PortCore::Poll(Clock::time_point deadline, bool zeroWait, PortPacket* out) {
    int timeout = 0;
    if (!zeroWait) {
        timeout = kPollSliceMs;
        if (deadline != Clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(timeout, left + 1)));
        }
    }
    // Counted before the queue is looked at, so that a post either is seen here or sees
    // this poller and wakes it.
    m_polling.fetch_add(1);
    if (m_queued.load() != 0 || m_closedFast.load()) {
        m_polling.fetch_sub(1);
        return kAgain;
    }
    epoll_event ev;
    int n = epoll_wait(m_top, &ev, 1, timeout);
    m_polling.fetch_sub(1);
    if (m_closedFast.load()) {
        WakePoller();
        return ERROR_ABANDONED_WAIT_0;
    }
    if (n == 1) {
        if (ev.data.u32 == kWakeId) {
            uint64_t count;
            while (read(m_wakeFd, &count, sizeof(count)) > 0) {
            }
        } else {
            Harvest(static_cast<int>(ev.data.u32) - 1);
            if (TakeHarvest(out)) return 0;
        }
    }
    if (!zeroWait && deadline != Clock::time_point::max() && Clock::now() >= deadline) return WAIT_TIMEOUT;
    return kAgain;
}

// Sleeps on a port without sockets until a packet is handed over, the port closes or gets
// sockets, or the time-out passes; kAgain sends the caller round its loop once more.
int PortCore::Sleep(Clock::time_point deadline, PortPacket* out) {
    PortWaiter w;
    std::unique_lock<std::mutex> d(DispatcherLock());
    BeginLayerWait(d, &w.wb);
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_closed) {
            w.abandoned = true;
        } else if (PopLocked(&w.packet)) {
            w.delivered = true;
        } else if (m_haveSet.load(std::memory_order_relaxed)) {
            w.promoted = true;
        } else {
            m_waiters.push_back(&w);
        }
    }
    if (!w.delivered && !w.abandoned && !w.promoted) {
        if (deadline == Clock::time_point::max())
            w.wb.cv.wait(d);
        else
            w.wb.cv.wait_until(d, deadline);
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
    if (!w.promoted && deadline != Clock::time_point::max() && Clock::now() >= deadline) return WAIT_TIMEOUT;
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
    auto deadline = ms == INFINITE ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
    for (bool first = true;; first = false) {
        // A terminated thread parks between turns, holding nothing of the port.
        ParkIfTerminated();
        if (m_closedFast.load(std::memory_order_acquire)) return ERROR_ABANDONED_WAIT_0;
        if (m_queued.load() != 0) {
            bool got;
            {
                std::lock_guard<std::mutex> g(m_lock);
                if (m_closed) return ERROR_ABANDONED_WAIT_0;
                got = PopLocked(out);
            }
            if (got) {
                t_handling = this;
                return 0;
            }
        }
        if (!first && (ms == 0 || (deadline != Clock::time_point::max() && Clock::now() >= deadline)))
            return WAIT_TIMEOUT;
        if (m_haveSet.load(std::memory_order_acquire)) {
            // A zero wait still gives the sockets one look.
            int rc = Poll(deadline, ms == 0, out);
            if (rc == 0) t_handling = this;
            if (rc != kAgain) return static_cast<DWORD>(rc);
            continue;
        }
        if (ms == 0) return WAIT_TIMEOUT;
        // No spin first: it costs each empty dequeue its length in processor time, and
        // on a busy machine it delays the very thread that would post.
        int rc = Sleep(deadline, out);
        if (rc == 0) t_handling = this;
        if (rc != kAgain) return static_cast<DWORD>(rc);
    }
}

}  // namespace platform
