// Waits and synchronisation: events and semaphores, the waits on them, Sleep, critical
// sections and interlocked operations.
#include "platform/kernel/Kernel.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <vector>

#include "platform/kernel/Failure.h"
#include "platform/kernel/Handle.h"

namespace platform {

namespace {

// The signaled flag is tested, consumed and set under DispatcherLock(), so a wait sees a state
// that no other thread is changing.
class EventObject : public KernelObject {
public:
    EventObject(bool manual, bool initial) : manualReset(manual), signaled(initial) {}
    bool IsWaitable() const override { return true; }
    bool IsSignaled() const override { return signaled; }
    void Acquire() override {
        // A successful wait uses up an auto-reset event, so one SetEvent satisfies one wait. A
        // manual-reset event stays set until ResetEvent.
        if (!manualReset) signaled = false;
    }
    const bool manualReset;
    bool signaled;
};

// Keeps 0 <= count <= maximum: CreateSemaphoreA checks the start value, ReleaseSemaphore the upper
// bound, and WaitFor calls Acquire() only after IsSignaled().
class SemaphoreObject : public KernelObject {
public:
    SemaphoreObject(LONG initial, LONG maximum) : count(initial), maximum(maximum) {}
    bool IsWaitable() const override { return true; }
    bool IsSignaled() const override { return count > 0; }
    // No check here: the caller must have seen IsSignaled() under the same hold of the lock.
    void Acquire() override { --count; }
    LONG count;
    const LONG maximum;
};

std::chrono::steady_clock::time_point DeadlineAfter(DWORD ms) {
    // As a plain number INFINITE would end after about 49.7 days; max() is the marker that
    // BlockUntil tests for a wait without a deadline.
    if (ms == INFINITE) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

// Waits on wb until pred() holds or the deadline passes; parks on a pending termination.
// Returns pred()'s last value. Runs under DispatcherLock().
template <class Pred>
bool BlockUntil(std::unique_lock<std::mutex>& lock, WaitBlock* wb,
                std::chrono::steady_clock::time_point deadline, Pred pred) {
    BeginLayerWait(lock, wb);
    // Tested before the first sleep, because a wake-up sent earlier is not repeated.
    bool ok = pred();
    while (!ok) {
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            wb->cv.wait(lock);
        } else if (wb->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            // The state may have changed between the time-out and retaking the lock, so pred()
            // gets one last try before the wait reports failure.
            ok = pred();
            break;
        }
        // Comes before pred(), which may consume a signal: a thread about to be parked must not
        // take one that another waiter could use.
        ParkIfTerminated(lock);
        ok = pred();
    }
    EndLayerWait(lock);
    return ok;
}

// Timed, so that a thread blocked on a critical section still reaches a pending
// TerminateThread (a lock held by a thread parked for good is never released).
using CsLock = std::recursive_timed_mutex;

// The mutex lives inside the caller's CRITICAL_SECTION bytes, so the result is valid only between
// InitializeCriticalSection and DeleteCriticalSection.
CsLock* CsMutex(LPCRITICAL_SECTION cs) {
    static_assert(sizeof(CsLock) <= sizeof(CRITICAL_SECTION::opaque));
    static_assert(alignof(CsLock) <= alignof(CRITICAL_SECTION));
    return std::launder(reinterpret_cast<CsLock*>(cs->opaque));
}

DWORD WaitFor(DWORD count, const HANDLE* handles, bool waitAll, DWORD ms) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    // The shared pointers keep the objects alive for the whole wait, even if a handle is closed
    // meanwhile.
    std::vector<std::shared_ptr<KernelObject>> objs;
    objs.reserve(count);
    // All handles are resolved before anything is acquired, so a bad one at the end leaves the
    // earlier objects untouched.
    for (DWORD i = 0; i < count; ++i) {
        auto obj = LookupHandle(handles[i]);
        if (!obj || !obj->IsWaitable()) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
        // Windows refuses duplicates in a wait for all; taking both would consume one
        // semaphore count or event twice (and drive a count below zero).
        if (waitAll && std::find(objs.begin(), objs.end(), obj) != objs.end())
            return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
        objs.push_back(std::move(obj));
    }
    WaitBlock wb;
    DWORD result = WAIT_TIMEOUT;
    // Tests and consumes in one step under the dispatcher lock. A false result has changed
    // nothing, so it can be repeated after each wake-up; after true it must not run again.
    auto satisfied = [&]() {
        if (waitAll) {
            // Two passes: with a set event and an empty semaphore, a single pass would consume the
            // event and then find the wait unsatisfied.
            for (auto& o : objs)
                if (!o->IsSignaled()) return false;
            for (auto& o : objs) o->Acquire();
            result = WAIT_OBJECT_0;
            return true;
        }
        // The lowest signaled index wins: for {unset, set, set} the result is WAIT_OBJECT_0 + 1
        // and the third object stays set.
        for (DWORD i = 0; i < count; ++i) {
            if (objs[i]->IsSignaled()) {
                objs[i]->Acquire();
                result = WAIT_OBJECT_0 + i;
                return true;
            }
        }
        return false;
    };
    // Called before the dispatcher lock is taken, and skipped for a poll with ms 0.
    if (ms != 0) BeforeBlock();
    std::unique_lock<std::mutex> lock(DispatcherLock());
    ParkIfTerminated(lock);
    if (satisfied()) return result;
    if (ms == 0) return WAIT_TIMEOUT;
    // Registered under the same hold of the lock as the failed test above, so a signal cannot slip
    // in between.
    for (auto& o : objs) o->waiters.push_back(&wb);
    bool ok = BlockUntil(lock, &wb, DeadlineAfter(ms), satisfied);
    // wb is on this stack and must leave every list before the return. std::erase removes all
    // copies, which matters when a wait for any names one object twice.
    for (auto& o : objs) std::erase(o->waiters, &wb);
    return ok ? result : WAIT_TIMEOUT;
}

}  // namespace
}  // namespace platform

using namespace platform;

// ---- critical sections ----

void InitializeCriticalSection(LPCRITICAL_SECTION cs) { new (cs->opaque) CsLock; }

// No thread may hold the section at this point: destroying a locked mutex is undefined.
void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    CsMutex(cs)->~CsLock();
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    CsLock* m = CsMutex(cs);
    // Also the path of a recursive enter, since the owner's try_lock succeeds at once.
    if (m->try_lock()) return;
    // Contended: the lock is taken as soon as it is free; between tries a pending
    // termination parks the thread.
    BeforeBlock();
    while (!m->try_lock_for(std::chrono::milliseconds(50))) ParkIfTerminated();
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) { return CsMutex(cs)->try_lock() ? TRUE : FALSE; }

// Must be called by the owning thread, once for each successful enter; the last call frees the
// section.
void LeaveCriticalSection(LPCRITICAL_SECTION cs) { CsMutex(cs)->unlock(); }

// ---- events and semaphores ----

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR) {
    return InsertNewHandle<EventObject>(manualReset != FALSE, initialState != FALSE);
}

// A how of 0 clears the event, any other value sets it.
static BOOL SetEventState(HANDLE h, int how) {
    auto ev = LookupHandleAs<EventObject>(h);
    if (!ev) return Fail(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> g(DispatcherLock());
    if (how == 0) {
        ev->signaled = false;
    } else {
        ev->signaled = true;
        // Woken threads run their own test again, so for an auto-reset event the first to get the
        // lock takes the signal and the others go back to waiting.
        WakeWaiters(ev.get());
    }
    return TRUE;
}

BOOL SetEvent(HANDLE h) { return SetEventState(h, 1); }

BOOL ResetEvent(HANDLE h) { return SetEventState(h, 0); }

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCSTR) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount)
        return Fail(ERROR_INVALID_PARAMETER, nullptr);
    return InsertNewHandle<SemaphoreObject>(initialCount, maximumCount);
}

BOOL ReleaseSemaphore(HANDLE h, LONG releaseCount, LONG* previousCount) {
    auto sem = LookupHandleAs<SemaphoreObject>(h);
    if (!sem) return Fail(ERROR_INVALID_HANDLE);
    if (releaseCount <= 0) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> g(DispatcherLock());
    // Added in 64 bits: a count of 0x7FFFFFFF plus 1 would overflow a LONG. The release is all or
    // nothing.
    if (static_cast<long long>(sem->count) + releaseCount > sem->maximum) return Fail(ERROR_TOO_MANY_POSTS);
    if (previousCount) *previousCount = sem->count;
    sem->count += releaseCount;
    WakeWaiters(sem.get());
    return TRUE;
}

// ---- waits ----

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) { return WaitFor(1, &h, false, milliseconds); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    return WaitFor(count, handles, waitAll != FALSE, milliseconds);
}

void Sleep(DWORD milliseconds) {
    if (milliseconds != 0) BeforeBlock();
    WaitBlock wb;
    std::unique_lock<std::mutex> lock(DispatcherLock());
    if (milliseconds == 0) {
        BeginLayerWait(lock, &wb);
        EndLayerWait(lock);
        // Dropped before yielding, so that other threads can use the dispatcher lock meanwhile.
        lock.unlock();
        sched_yield();
        return;
    }
    // The predicate never holds, so a stray wake-up goes back to waiting and only the deadline
    // ends the sleep; INFINITE has none.
    BlockUntil(lock, &wb, DeadlineAfter(milliseconds), [] { return false; });
}

// ---- interlocked ----

LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    // On a mismatch the builtin stores the current value in comparand; on a match comparand
    // already equals the old value. Either way the old value is returned.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// Returns the value before the addition, whereas InterlockedIncrement and InterlockedDecrement
// return the new one.
LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* p, LONGLONG v) {
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
