#include "platform/CompletionPort.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "platform/Kernel.h"
#include "platform/NetEngine.h"

namespace platform {

// One blocked dequeue. Its fields are written only under DispatcherLock(), which the
// waiter holds whenever it is not asleep, so a poster never touches a waiter that is gone.
struct PortWaiter {
    WaitBlock wb;
    PortPacket packet;
    bool delivered = false;
    bool abandoned = false;
};

// The port whose packet the calling thread is handling (it dequeued and has not come
// back yet), or null.
thread_local const PortCore* t_handling = nullptr;

bool PortCore::Post(const PortPacket& packet, bool fromCaller) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_closed) return false;
        if (m_waiters.empty() || (fromCaller && t_handling == this)) {
            m_queue.push_back(packet);
            m_queued.store(m_queue.size(), std::memory_order_release);
            return true;
        }
    }
    // A thread is asleep on the port: hand the packet over under the dispatcher lock.
    std::lock_guard<std::mutex> d(DispatcherLock());
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed) return false;
    if (m_waiters.empty()) {
        m_queue.push_back(packet);
        m_queued.store(m_queue.size(), std::memory_order_release);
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
    std::lock_guard<std::mutex> d(DispatcherLock());
    std::lock_guard<std::mutex> g(m_lock);
    m_closed = true;
    m_queue.clear();
    m_queued.store(0);
    for (PortWaiter* w : m_waiters) {
        w->abandoned = true;
        w->wb.cv.notify_one();
    }
    m_waiters.clear();
}

DWORD PortCore::Dequeue(DWORD ms, PortPacket* out) {
    t_handling = nullptr;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_closed) return ERROR_ABANDONED_WAIT_0;
        if (!m_queue.empty()) {
            *out = m_queue.front();
            m_queue.pop_front();
            m_queued.store(m_queue.size(), std::memory_order_release);
            t_handling = this;
            return 0;
        }
        if (ms == 0) return WAIT_TIMEOUT;
    }
    // Completions often follow within microseconds: a short spin saves going to sleep
    // and being woken.
    auto spinEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    for (int i = 0; m_queued.load(std::memory_order_acquire) == 0; ++i) {
        __builtin_ia32_pause();
        if ((i & 63) == 63 && std::chrono::steady_clock::now() >= spinEnd) break;
    }
    if (m_queued.load(std::memory_order_acquire) != 0) {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_closed && !m_queue.empty()) {
            *out = m_queue.front();
            m_queue.pop_front();
            m_queued.store(m_queue.size(), std::memory_order_release);
            t_handling = this;
            return 0;
        }
    }
    auto deadline = ms == INFINITE ? std::chrono::steady_clock::time_point::max()
                                   : std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    PortWaiter w;
    std::unique_lock<std::mutex> d(DispatcherLock());
    // Registers the waiter, or takes a packet that arrived meanwhile. Under both locks.
    auto enlist = [&]() {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_closed) {
            w.abandoned = true;
        } else if (!m_queue.empty()) {
            w.packet = m_queue.front();
            m_queue.pop_front();
            m_queued.store(m_queue.size(), std::memory_order_release);
            w.delivered = true;
        } else {
            m_waiters.push_back(&w);
        }
    };
    auto withdraw = [&]() {
        std::lock_guard<std::mutex> g(m_lock);
        std::erase(m_waiters, &w);
    };
    BeginLayerWait(d, &w.wb);
    enlist();
    bool timedOut = false;
    while (!w.delivered && !w.abandoned) {
        bool expired = false;
        if (deadline == std::chrono::steady_clock::time_point::max())
            w.wb.cv.wait(d);
        else
            expired = w.wb.cv.wait_until(d, deadline) == std::cv_status::timeout;
        if (w.delivered || w.abandoned) break;
        // Woken without a packet: a time-out, a spurious wake or a pending termination,
        // which parks the thread in EndLayerWait once it no longer stands in the list.
        withdraw();
        EndLayerWait(d);
        if (expired) {
            timedOut = true;
            break;
        }
        BeginLayerWait(d, &w.wb);
        enlist();
    }
    if (!timedOut) EndLayerWait(d);
    if (w.delivered) {
        *out = w.packet;
        t_handling = this;
        return 0;
    }
    return w.abandoned ? ERROR_ABANDONED_WAIT_0 : WAIT_TIMEOUT;
}

std::shared_ptr<PortCore> LookupPort(HANDLE port) {
    auto obj = LookupHandleAs<PortHandleObject>(port);
    if (!obj) return nullptr;
    std::shared_ptr<PortCore> core = obj->core;
    // Dropping the handle object here may run its destructor (the handle was closed
    // meanwhile); no lock of the layer is held yet.
    obj.reset();
    return core;
}

}  // namespace platform

using namespace platform;

static HANDLE NewPort() {
    std::shared_ptr<PortHandleObject> obj;
    try {
        obj = std::make_shared<PortHandleObject>(std::make_shared<PortCore>());
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return InsertHandle(std::move(obj));
}

HANDLE CreateIoCompletionPort(HANDLE fileHandle, HANDLE existingPort, ULONG_PTR key, DWORD) {
    if (fileHandle == INVALID_HANDLE_VALUE) {
        if (existingPort != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return NewPort();
    }
    UINT_PTR s = reinterpret_cast<UINT_PTR>(fileHandle);
    if (!NetIsSocket(s)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HANDLE port = existingPort;
    bool created = false;
    if (!port) {
        port = NewPort();
        if (!port) return nullptr;
        created = true;
    }
    auto core = LookupPort(port);
    if (!core) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    int rc = NetAssociate(s, std::move(core), key);
    if (rc != 0) {
        if (created) CloseHandle(port);
        SetLastError(static_cast<DWORD>(rc));
        return nullptr;
    }
    return port;
}

BOOL GetQueuedCompletionStatus(HANDLE completionPort, LPDWORD numberOfBytes, ULONG_PTR* completionKey,
                               LPOVERLAPPED* overlapped, DWORD milliseconds) {
    if (overlapped) *overlapped = nullptr;
    auto core = LookupPort(completionPort);
    if (!core) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    PortPacket packet;
    DWORD rc = core->Dequeue(milliseconds, &packet);
    core.reset();
    if (rc != 0) {
        SetLastError(rc);
        return FALSE;
    }
    if (numberOfBytes) *numberOfBytes = packet.bytes;
    if (completionKey) *completionKey = packet.key;
    if (overlapped) *overlapped = packet.overlapped;
    if (packet.status != 0) {
        SetLastError(packet.status);
        return FALSE;
    }
    return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE completionPort, DWORD numberOfBytes, ULONG_PTR completionKey,
                                LPOVERLAPPED overlapped) {
    auto core = LookupPort(completionPort);
    if (!core || !core->Post(PortPacket{numberOfBytes, completionKey, overlapped, 0})) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
