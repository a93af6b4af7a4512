/*
 * Implements Windows threads, events, semaphores, critical sections, waits, clocks and system
 * queries on pthreads and Linux calls. Handles lead through one table to shared objects, and the
 * signal state of these objects changes under a single dispatcher lock. A wait registers a block
 * with its objects, sleeps on it and retests after each wake; setters change the state first and
 * then wake. Terminating a thread is deferred: the request is a flag, and the target parks for
 * good when it next reaches a check in the layer.
 */
#include "platform/kernel/Kernel.h"

#include <pthread.h>
#include <sys/sysinfo.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>

#include "platform/kernel/Failure.h"
#include "platform/kernel/FileTime.h"
#include "platform/kernel/Handle.h"

namespace platform {

namespace {

struct HandleTable {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
    // The first handle is 0x1000 and each later one 4 higher, so 0 stays free to mean failure.
    uintptr_t next = 0x1000;
};

// Leaked on purpose: threads parked at exit may still hold handles.
HandleTable& Table() {
    static HandleTable* table = new HandleTable;
    return *table;
}

// An event stays signaled until it is reset by hand, or, when manualReset is false, until one wait
// takes it.
class EventObject : public KernelObject {
public:
    EventObject(bool manual, bool initial) : manualReset(manual), signaled(initial) {}
    bool IsWaitable() const override { return true; }
    bool IsSignaled() const override { return signaled; }
    void Acquire() override {
        if (!manualReset) signaled = false;
    }
    const bool manualReset;
    bool signaled;
};

class SemaphoreObject : public KernelObject {
public:
    SemaphoreObject(LONG initial, LONG maximum) : count(initial), maximum(maximum) {}
    bool IsWaitable() const override { return true; }
    bool IsSignaled() const override { return count > 0; }
    // Call only while IsSignaled() holds and under the same hold of DispatcherLock(); otherwise
    // the count could drop below zero.
    void Acquire() override { --count; }
    LONG count;
    const LONG maximum;
};

// State of one thread, shared by its handles, its waiters and the thread itself. It turns signaled
// when the thread ends and stays so.
class ThreadObject : public KernelObject {
public:
    bool IsWaitable() const override { return true; }
    bool IsSignaled() const override { return ended; }

    // Under DispatcherLock().
    DWORD suspendCount = 0;
    bool ended = false;
    // Never cleared once set, so each later check in the layer sees it.
    bool terminateRequested = false;
    DWORD exitCode = STILL_ACTIVE;
    DWORD terminateCode = 0;
    // 0 until the new thread has recorded its id; StartThread waits for that change.
    DWORD tid = 0;
    // Set only between BeginLayerWait and EndLayerWait. It often points into the waiting thread's
    // stack, so it must be cleared before that frame goes.
    WaitBlock* currentWait = nullptr;
    // Serves two waits: the creator's for tid, and the new thread's for its suspend count to reach
    // zero.
    std::condition_variable resumed;

    // Set once before the thread runs.
    _beginthreadex_proc_type start = nullptr;
    // Exactly one of start and startWin is set; the trampoline calls that one.
    LPTHREAD_START_ROUTINE startWin = nullptr;
    void* arg = nullptr;
};

// The layer's record of the calling thread; threads the layer did not start get one on
// first use so that they can be waited on and terminated like the others.
thread_local std::shared_ptr<ThreadObject> t_self;

// Takes no lock, so it can be called with or without DispatcherLock() held.
ThreadObject* Self() {
    if (!t_self) {
        t_self = std::make_shared<ThreadObject>();
        t_self->tid = static_cast<DWORD>(syscall(SYS_gettid));
    }
    return t_self.get();
}

// Reports the thread as ended and then sleeps forever. Its stack is never unwound, so a WaitBlock
// still listed with some object stays valid memory, and locks held by its callers stay held. The
// dispatcher lock must be given up first, or every other wait would stop with it.
[[noreturn]] void ParkForGood(std::unique_lock<std::mutex>& lock, ThreadObject* self) {
    self->ended = true;
    self->exitCode = self->terminateCode;
    self->currentWait = nullptr;
    WakeWaiters(self);
    lock.unlock();
    // Never returns to the code that called the layer; nothing here touches shared state.
    for (;;) pause();
}

std::chrono::steady_clock::time_point DeadlineAfter(DWORD ms) {
    // max() only marks the absence of a deadline; BlockUntil then waits untimed.
    if (ms == INFINITE) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

// Waits on wb until pred() holds or the deadline passes; parks on a pending termination.
// Returns pred()'s last value. Runs under DispatcherLock().
template <class Pred>
bool BlockUntil(std::unique_lock<std::mutex>& lock, WaitBlock* wb,
                std::chrono::steady_clock::time_point deadline, Pred pred) {
    ThreadObject* self = Self();
    BeginLayerWait(lock, wb);
    // pred() is tested before the first sleep, under the lock that setters take, so a signal given
    // earlier is not slept through.
    bool ok = pred();
    while (!ok) {
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            wb->cv.wait(lock);
        } else if (wb->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last test, so that a signal arriving together with the timeout still counts as
            // success.
            ok = pred();
            break;
        }
        // Tested before pred(), which may consume a signal that a parked thread could no longer
        // use.
        if (self->terminateRequested) ParkForGood(lock, self);
        ok = pred();
    }
    EndLayerWait(lock);
    return ok;
}

// Owns the heap-allocated share passed through pthread_create: it is copied to t_self, which keeps
// the object alive while the thread runs, and then freed.
void* ThreadTrampoline(void* p) {
    auto* holder = static_cast<std::shared_ptr<ThreadObject>*>(p);
    t_self = *holder;
    delete holder;
    ThreadObject* self = t_self.get();
    {
        std::unique_lock<std::mutex> lock(DispatcherLock());
        self->tid = static_cast<DWORD>(syscall(SYS_gettid));
        // Announced before the suspended wait below; StartThread would otherwise block until
        // somebody resumed a thread whose handle it had not yet returned.
        self->resumed.notify_all();
        while (self->suspendCount > 0 && !self->terminateRequested) self->resumed.wait(lock);
        // A thread terminated while still suspended ends here without running its start routine.
        if (self->terminateRequested) ParkForGood(lock, self);
    }
    DWORD code = self->start ? self->start(self->arg) : self->startWin(self->arg);
    // Returning from the start routine takes the same path as an explicit ExitThread, so waiters
    // are woken either way.
    ExitThread(code);
}

HANDLE StartThread(std::shared_ptr<ThreadObject> obj, bool suspended, size_t stackSize,
                   DWORD* threadId) {
    // No lock is needed yet: the thread that will read this does not exist before pthread_create.
    obj->suspendCount = suspended ? 1 : 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // No one joins these threads; their end is seen through ended and the waiters.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A size below the pthread minimum, such as the usual 0, keeps the default stack.
    if (stackSize >= static_cast<size_t>(PTHREAD_STACK_MIN)) pthread_attr_setstacksize(&attr, stackSize);
    auto* holder = new (std::nothrow) std::shared_ptr<ThreadObject>(obj);
    if (!holder) {
        pthread_attr_destroy(&attr);
        return Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    pthread_t pt;
    int rc = pthread_create(&pt, &attr, ThreadTrampoline, holder);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread was made to take the share over, so it is freed here.
        delete holder;
        return Fail(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : Win32ErrorFromErrno(rc), nullptr);
    }
    {
        // The id is known once the thread has run its first lines.
        std::unique_lock<std::mutex> lock(DispatcherLock());
        while (obj->tid == 0) obj->resumed.wait(lock);
        if (threadId) *threadId = obj->tid;
    }
    HANDLE h = InsertHandle(obj);
    if (!h) {
        // No handle to give back: the caller cannot resume, wait for or end this thread, so
        // it is ended (before its start routine when it was created suspended).
        std::lock_guard<std::mutex> g(DispatcherLock());
        obj->terminateRequested = true;
        obj->terminateCode = static_cast<DWORD>(-1);
        obj->resumed.notify_all();
    }
    return h;
}

// Timed, so that a thread blocked on a critical section still reaches a pending
// TerminateThread (a lock held by a thread parked for good is never released).
using CsLock = std::recursive_timed_mutex;

// The mutex lives inside the caller's opaque bytes; the asserts prove that it fits and is aligned.
// InitializeCriticalSection must have built it before this pointer is used.
CsLock* CsMutex(LPCRITICAL_SECTION cs) {
    static_assert(sizeof(CsLock) <= sizeof(CRITICAL_SECTION::opaque));
    static_assert(alignof(CsLock) <= alignof(CRITICAL_SECTION));
    return std::launder(reinterpret_cast<CsLock*>(cs->opaque));
}

// Turns the handles into objects, tries to satisfy the wait at once, and only then registers a
// block and sleeps. One invalid handle fails the whole call before any signal is consumed.
DWORD WaitFor(DWORD count, const HANDLE* handles, bool waitAll, DWORD ms) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    // These shares keep the objects alive through the wait even if another thread closes the
    // handles meanwhile.
    std::vector<std::shared_ptr<KernelObject>> objs;
    objs.reserve(count);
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
    // Tests and consumes in one step under DispatcherLock(), so no other wait can take a signal in
    // between. It sets result only on success.
    auto satisfied = [&]() {
        if (waitAll) {
            // Nothing is consumed until everything is signaled: with a semaphore at 2 and an unset
            // event the count stays 2.
            for (auto& o : objs)
                if (!o->IsSignaled()) return false;
            for (auto& o : objs) o->Acquire();
            result = WAIT_OBJECT_0;
            return true;
        }
        // The lowest signaled index wins and only that object is consumed: if 1 and 2 are both
        // signaled, the result is WAIT_OBJECT_0 + 1.
        for (DWORD i = 0; i < count; ++i) {
            if (objs[i]->IsSignaled()) {
                objs[i]->Acquire();
                result = WAIT_OBJECT_0 + i;
                return true;
            }
        }
        return false;
    };
    std::unique_lock<std::mutex> lock(DispatcherLock());
    if (Self()->terminateRequested) ParkForGood(lock, Self());
    if (satisfied()) return result;
    if (ms == 0) return WAIT_TIMEOUT;
    // Registered under the same hold of the lock as the failed test, so a signal cannot slip in
    // between. An object listed twice gets two entries, and the first erase below removes both.
    for (auto& o : objs) o->waiters.push_back(&wb);
    bool ok = BlockUntil(lock, &wb, DeadlineAfter(ms), satisfied);
    for (auto& o : objs) std::erase(o->waiters, &wb);
    return ok ? result : WAIT_TIMEOUT;
}

}  // namespace

std::mutex& DispatcherLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

void WakeWaiters(KernelObject* obj) {
    // Each block is notified, even if there is signal enough for only one; the waits that find
    // nothing left sleep again.
    for (WaitBlock* wb : obj->waiters) wb->cv.notify_one();
}

HANDLE InsertHandle(std::shared_ptr<KernelObject> obj) {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    uintptr_t value = t.next;
    // Advanced before the insertion, so a failed one leaves a gap and never a repeated value.
    t.next += 4;
    try {
        t.objects.emplace(value, std::move(obj));
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> RemoveHandle(HANDLE h) {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.objects.end()) return nullptr;
    // Moved out so that a last share is dropped by the caller, outside the table lock; the
    // object's destructor may then use the table itself.
    auto obj = std::move(it->second);
    t.objects.erase(it);
    return obj;
}

void BeginLayerWait(std::unique_lock<std::mutex>& lock, WaitBlock* wb) {
    ThreadObject* self = Self();
    if (self->terminateRequested) ParkForGood(lock, self);
    // Published under the lock that TerminateThread takes: either the request was seen above, or
    // TerminateThread finds this block and wakes it.
    self->currentWait = wb;
}

void EndLayerWait(std::unique_lock<std::mutex>& lock) {
    ThreadObject* self = Self();
    // Cleared before the check: the caller may destroy its block as soon as this returns.
    self->currentWait = nullptr;
    if (self->terminateRequested) ParkForGood(lock, self);
}

void ParkIfTerminated() {
    std::unique_lock<std::mutex> lock(DispatcherLock());
    ThreadObject* self = Self();
    if (self->terminateRequested) ParkForGood(lock, self);
}

// Fits a result into the 8-bit exit status without turning a failure into success: 256 has a low
// byte of 0 and gives 1, 259 gives 3, -1 gives 255, and 0 stays 0.
int ExitStatusFor(long long result) {
    int low = static_cast<int>(static_cast<unsigned long long>(result) & 0xFF);
    return (result != 0 && low == 0) ? 1 : low;
}

}  // namespace platform

using namespace platform;

// ---- critical sections ----

void InitializeCriticalSection(LPCRITICAL_SECTION cs) { new (cs->opaque) CsLock; }

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    // Runs only the destructor, as the memory belongs to the caller. No thread may hold or await
    // the lock at this point.
    CsMutex(cs)->~CsLock();
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    CsLock* m = CsMutex(cs);
    // Succeeds at once for a free lock and also for its current owner, since the mutex is
    // recursive; each success needs its own LeaveCriticalSection.
    if (m->try_lock()) return;
    // Contended: the lock is taken as soon as it is free; between tries a pending
    // termination parks the thread.
    while (!m->try_lock_for(std::chrono::milliseconds(50))) ParkIfTerminated();
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) { return CsMutex(cs)->try_lock() ? TRUE : FALSE; }

void LeaveCriticalSection(LPCRITICAL_SECTION cs) { CsMutex(cs)->unlock(); }

// ---- handles ----

BOOL CloseHandle(HANDLE h) {
    // Closing a thread's handle does not end the thread, which holds a share of its own object.
    if (!RemoveHandle(h)) return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

BOOL DuplicateHandle(HANDLE, HANDLE src, HANDLE, HANDLE* dst, DWORD, BOOL, DWORD) {
    // This share keeps the object alive until the new entry exists, even if src is closed in the
    // meantime.
    auto obj = LookupHandle(src);
    if (!obj || !dst) return Fail(ERROR_INVALID_HANDLE);
    HANDLE h = InsertHandle(std::move(obj));
    if (!h) return FALSE;
    *dst = h;
    return TRUE;
}

// ---- events and semaphores ----

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR) {
    std::shared_ptr<EventObject> ev;
    try {
        ev = std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE);
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    return InsertHandle(std::move(ev));
}

// Resets the event when how is 0 and sets it otherwise. A reset wakes no one, since it can satisfy
// no wait.
static BOOL SetEventState(HANDLE h, int how) {
    auto ev = LookupHandleAs<EventObject>(h);
    if (!ev) return Fail(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> g(DispatcherLock());
    if (how == 0) {
        ev->signaled = false;
    } else {
        ev->signaled = true;
        // All waits wake, but with an auto-reset event the first to get the lock clears the signal
        // and the others sleep on.
        WakeWaiters(ev.get());
    }
    return TRUE;
}

BOOL SetEvent(HANDLE h) { return SetEventState(h, 1); }

BOOL ResetEvent(HANDLE h) { return SetEventState(h, 0); }

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCSTR) {
    // Keeps 0 <= count <= maximum from the start; ReleaseSemaphore holds the upper bound
    // afterwards.
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount)
        return Fail(ERROR_INVALID_PARAMETER, nullptr);
    std::shared_ptr<SemaphoreObject> sem;
    try {
        sem = std::make_shared<SemaphoreObject>(initialCount, maximumCount);
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    return InsertHandle(std::move(sem));
}

BOOL ReleaseSemaphore(HANDLE h, LONG releaseCount, LONG* previousCount) {
    auto sem = LookupHandleAs<SemaphoreObject>(h);
    if (!sem) return Fail(ERROR_INVALID_HANDLE);
    if (releaseCount <= 0) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> g(DispatcherLock());
    // Added in 64 bits because a LONG could overflow: 1 + 2147483647 is 2147483648, above any
    // maximum. A refused release leaves the count and *previousCount unchanged.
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

// Sleeps on a WaitBlock so that TerminateThread can cut the sleep short.
void Sleep(DWORD milliseconds) {
    WaitBlock wb;
    std::unique_lock<std::mutex> lock(DispatcherLock());
    if (milliseconds == 0) {
        // Even a zero sleep is a point where a pending termination takes effect; the lock is
        // released before the processor is yielded.
        BeginLayerWait(lock, &wb);
        EndLayerWait(lock);
        lock.unlock();
        sched_yield();
        return;
    }
    // The condition never holds, so only the deadline ends the sleep; with INFINITE it does not
    // return.
    BlockUntil(lock, &wb, DeadlineAfter(milliseconds), [] { return false; });
}

// ---- threads ----

uintptr_t _beginthreadex(void*, unsigned stackSize, _beginthreadex_proc_type start, void* arg,
                         unsigned initFlag, unsigned* threadId) {
    if (!start) {
        // Callers of this function look at errno, so each failure sets it besides the last error.
        errno = EINVAL;
        return Fail(ERROR_INVALID_PARAMETER, 0);
    }
    std::shared_ptr<ThreadObject> obj;
    try {
        obj = std::make_shared<ThreadObject>();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return Fail(ERROR_NOT_ENOUGH_MEMORY, 0);
    }
    obj->start = start;
    obj->arg = arg;
    DWORD tid = 0;
    HANDLE h = StartThread(obj, (initFlag & CREATE_SUSPENDED) != 0, stackSize, &tid);
    if (!h) {
        errno = EAGAIN;
        return 0;
    }
    // The thread may already be running its start routine when this is written, so it must not
    // rely on finding its id there.
    if (threadId) *threadId = tid;
    return reinterpret_cast<uintptr_t>(h);
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID arg, DWORD flags, LPDWORD threadId) {
    if (!start) return Fail(ERROR_INVALID_PARAMETER, nullptr);
    std::shared_ptr<ThreadObject> obj;
    try {
        obj = std::make_shared<ThreadObject>();
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    obj->startWin = start;
    obj->arg = arg;
    return StartThread(obj, (flags & CREATE_SUSPENDED) != 0, stackSize, threadId);
}

// Marks the thread as ended, wakes its waiters and leaves through pthread_exit, in that order, so
// that a waiter finds the exit code in place.
void ExitThread(DWORD exitCode) {
    ThreadObject* self = Self();
    {
        std::lock_guard<std::mutex> g(DispatcherLock());
        self->ended = true;
        // A thread told to terminate that ends before its next wait still ends as
        // terminated, as it would on Windows.
        self->exitCode = self->terminateRequested ? self->terminateCode : exitCode;
        WakeWaiters(self);
    }
    // The handle table or a waiter keeps the object alive; the thread drops its own share.
    t_self.reset();
    pthread_exit(nullptr);
}

void _endthreadex(unsigned exitCode) { ExitThread(exitCode); }

DWORD ResumeThread(HANDLE thread) {
    auto t = LookupHandleAs<ThreadObject>(thread);
    if (!t) return Fail(ERROR_INVALID_HANDLE, static_cast<DWORD>(-1));
    std::lock_guard<std::mutex> g(DispatcherLock());
    DWORD previous = t->suspendCount;
    // The test for zero keeps the unsigned count from wrapping. A thread created suspended goes
    // from 1 to 0, starts, and the call returns 1; on a running thread it returns 0.
    if (t->suspendCount > 0 && --t->suspendCount == 0) t->resumed.notify_all();
    return previous;
}

// Only requests the end: a thread busy in its own code runs on until its next check in the layer,
// so success does not mean it has stopped. Wait on the handle to know that.
BOOL TerminateThread(HANDLE thread, DWORD exitCode) {
    auto t = LookupHandleAs<ThreadObject>(thread);
    if (!t) return Fail(ERROR_INVALID_HANDLE);
    std::unique_lock<std::mutex> lock(DispatcherLock());
    // The first request decides the exit code; later ones succeed without changing it.
    if (t->ended || t->terminateRequested) return TRUE;
    t->terminateRequested = true;
    t->terminateCode = exitCode;
    if (t.get() == Self()) ParkForGood(lock, t.get());
    // Reaches a thread still suspended at its start; the line below reaches one blocked in a layer
    // wait.
    t->resumed.notify_all();
    if (t->currentWait) t->currentWait->cv.notify_all();
    return TRUE;
}

// A thread that really exits with the value of STILL_ACTIVE looks like a running one here; only a
// wait tells them apart.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    auto t = LookupHandleAs<ThreadObject>(thread);
    if (!t || !exitCode) return Fail(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> g(DispatcherLock());
    *exitCode = t->ended ? t->exitCode : STILL_ACTIVE;
    return TRUE;
}

DWORD GetCurrentThreadId() {
    // Asks the system once per thread and keeps the answer; it is the same id as in
    // ThreadObject::tid.
    static thread_local DWORD tid = static_cast<DWORD>(syscall(SYS_gettid));
    return tid;
}

// ---- interlocked ----

LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
// Returns the old value, whereas the increment and decrement above return the new one.
LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    // On a mismatch the builtin stores the current value in comparand; on a match comparand
    // already equals it, so the old value is returned either way. With 5 in *p, comparand 5 swaps
    // and 4 does not, and both return 5.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
LONGLONG InterlockedExchangeAdd64(LONGLONG volatile* p, LONGLONG v) {
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
// ---- time ----

static ULONGLONG MonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Fractions are cut: 12 s and 345678901 ns give 12345.
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}

// Wraps to 0 after 2^32 ms, about 49.7 days; unsigned subtraction still gives the right interval
// across one wrap.
DWORD GetTickCount() { return static_cast<DWORD>(MonotonicMs()); }

ULONGLONG GetTickCount64() { return MonotonicMs(); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Counts nanoseconds, so QueryPerformanceFrequency must keep reporting 1000000000 per second.
    count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    frequency->QuadPart = 1000000000LL;
    return TRUE;
}

// tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1; both sides count
// weekdays from Sunday as 0.
static void FillSystemTime(const tm& t, long nsec, LPSYSTEMTIME st) {
    st->wYear = static_cast<WORD>(t.tm_year + 1900);
    st->wMonth = static_cast<WORD>(t.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
    st->wDay = static_cast<WORD>(t.tm_mday);
    st->wHour = static_cast<WORD>(t.tm_hour);
    st->wMinute = static_cast<WORD>(t.tm_min);
    st->wSecond = static_cast<WORD>(t.tm_sec);
    st->wMilliseconds = static_cast<WORD>(nsec / 1000000);
}

void GetLocalTime(LPSYSTEMTIME st) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    localtime_r(&ts.tv_sec, &t);
    FillSystemTime(t, ts.tv_nsec, st);
}

BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
    ULONGLONG ticks = FileTimeTicks(*ft);
    // Values with the top bit set are refused, so the tick count stays within a signed 64-bit
    // range.
    if (ticks >= 0x8000000000000000ULL) return Fail(ERROR_INVALID_PARAMETER);
    LONGLONG seconds;
    long nanoseconds;
    // Seconds are negative before 1970 while nanoseconds never are: 0 ticks give -11644473600 s,
    // which is 1601-01-01.
    UnixFromFileTime(ticks, &seconds, &nanoseconds);
    time_t secs = static_cast<time_t>(seconds);
    tm t;
    if (!gmtime_r(&secs, &t)) return Fail(ERROR_INVALID_PARAMETER);
    FillSystemTime(t, nanoseconds, st);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
    // FILETIME starts in 1601, hence the lowest year. wDayOfWeek is neither checked nor used.
    if (st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999 || st->wYear < 1601)
        return Fail(ERROR_INVALID_PARAMETER);
    // The fields are read as UTC by timegm, without the local time zone. Milliseconds travel as
    // nanoseconds: 250 become 250000000, or 2500000 ticks.
    tm t{};
    t.tm_year = st->wYear - 1900;
    t.tm_mon = st->wMonth - 1;
    t.tm_mday = st->wDay;
    t.tm_hour = st->wHour;
    t.tm_min = st->wMinute;
    t.tm_sec = st->wSecond;
    *ft = FileTimeFromUnix(timegm(&t), static_cast<LONGLONG>(st->wMilliseconds) * 1000000);
    return TRUE;
}

// ---- system ----

void GetSystemInfo(LPSYSTEM_INFO info) {
    std::memset(info, 0, sizeof(*info));
    info->wProcessorArchitecture = 9;  // x64
    info->dwPageSize = static_cast<DWORD>(sysconf(_SC_PAGESIZE));
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure; callers then see one processor, never zero.
    info->dwNumberOfProcessors = n > 0 ? static_cast<DWORD>(n) : 1;
    info->dwActiveProcessorMask = 0;
    // One bit per processor: 4 processors give 0xF. The mask stops at 64 because a wider shift is
    // undefined.
    for (DWORD i = 0; i < info->dwNumberOfProcessors && i < 64; ++i) info->dwActiveProcessorMask |= (1ULL << i);
    info->dwAllocationGranularity = 65536;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFULL);
}

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
    // The caller must set dwLength first; a different structure size is refused before anything is
    // written.
    if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) return Fail(ERROR_INVALID_PARAMETER);
    struct sysinfo si;
    if (sysinfo(&si) != 0) return Fail(Win32ErrorFromErrno(errno));
    // sysinfo counts memory in blocks of mem_unit bytes; 0 is taken as single bytes.
    ULONGLONG unit = si.mem_unit ? si.mem_unit : 1;
    status->ullTotalPhys = si.totalram * unit;
    status->ullAvailPhys = (si.freeram + si.bufferram) * unit;
    // The page file figures include physical memory, as on Windows, where they describe what can
    // be committed.
    status->ullTotalPageFile = (si.totalram + si.totalswap) * unit;
    status->ullAvailPageFile = (si.freeram + si.bufferram + si.freeswap) * unit;
    status->ullTotalVirtual = 0x7FFFFFFEFFFFULL;
    status->ullAvailVirtual = 0x7FFFFFFEFFFFULL;
    status->ullAvailExtendedVirtual = 0;
    // With 16 GiB in total and 4 available the load is 100 - 25 = 75. The test avoids a division
    // by zero.
    status->dwMemoryLoad = status->ullTotalPhys
                               ? static_cast<DWORD>(100 - (status->ullAvailPhys * 100) / status->ullTotalPhys)
                               : 0;
    return TRUE;
}

void ExitProcess(UINT exitCode) {
    // _exit skips stdio buffers, atexit handlers and static destructors, so pending output has to
    // be flushed here.
    std::fflush(nullptr);
    _exit(static_cast<int>(exitCode));
}
