// Threads: started suspended, resumed, ended, waited on; the deferred termination that
// parks a thread at its next wait in the layer.
#include "platform/kernel/Kernel.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/kernel/Failure.h"
#include "platform/kernel/Handle.h"

namespace platform {

namespace {

class ThreadObject : public KernelObject {
public:
    bool IsWaitable() const override { return true; }
    bool IsSignaled() const override { return ended; }

    // Under DispatcherLock().
    DWORD suspendCount = 0;
    bool ended = false;
    bool terminateRequested = false;
    // terminateRequested, read by the thread itself without the lock on its busy paths.
    std::atomic<bool> terminatePending{false};
    DWORD exitCode = STILL_ACTIVE;
    DWORD terminateCode = 0;
    DWORD tid = 0;
    WaitBlock* currentWait = nullptr;
    std::condition_variable resumed;

    // Set once before the thread runs.
    _beginthreadex_proc_type start = nullptr;
    LPTHREAD_START_ROUTINE startWin = nullptr;
    void* arg = nullptr;
};

// The layer's record of the calling thread; threads the layer did not start get one on
// first use so that they can be waited on and terminated like the others.
thread_local std::shared_ptr<ThreadObject> t_self;

ThreadObject* Self() {
    if (!t_self) {
        t_self = std::make_shared<ThreadObject>();
        t_self->tid = static_cast<DWORD>(syscall(SYS_gettid));
    }
    return t_self.get();
}

[[noreturn]] void ParkForGood(std::unique_lock<std::mutex>& lock, ThreadObject* self) {
    self->ended = true;
    self->exitCode = self->terminateCode;
    self->currentWait = nullptr;
    WakeWaiters(self);
    lock.unlock();
    // Never returns to the code that called the layer; nothing here touches shared state.
    for (;;) pause();
}

void* ThreadTrampoline(void* p) {
    auto* holder = static_cast<std::shared_ptr<ThreadObject>*>(p);
    t_self = *holder;
    delete holder;
    ThreadObject* self = t_self.get();
    {
        std::unique_lock<std::mutex> lock(DispatcherLock());
        self->tid = static_cast<DWORD>(syscall(SYS_gettid));
        self->resumed.notify_all();
        while (self->suspendCount > 0 && !self->terminateRequested) self->resumed.wait(lock);
        if (self->terminateRequested) ParkForGood(lock, self);
    }
    DWORD code = self->start ? self->start(self->arg) : self->startWin(self->arg);
    ExitThread(code);
}

HANDLE StartThread(std::shared_ptr<ThreadObject> obj, bool suspended, size_t stackSize,
                   DWORD* threadId) {
    obj->suspendCount = suspended ? 1 : 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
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
        obj->terminatePending.store(true);
        obj->terminateCode = static_cast<DWORD>(-1);
        obj->resumed.notify_all();
    }
    return h;
}

}  // namespace

void BeginLayerWait(std::unique_lock<std::mutex>& lock, WaitBlock* wb) {
    ThreadObject* self = Self();
    if (self->terminateRequested) ParkForGood(lock, self);
    self->currentWait = wb;
}

void EndLayerWait(std::unique_lock<std::mutex>& lock) {
    ThreadObject* self = Self();
    self->currentWait = nullptr;
    if (self->terminateRequested) ParkForGood(lock, self);
}

void ParkIfTerminated(std::unique_lock<std::mutex>& lock) {
    ThreadObject* self = Self();
    if (self->terminateRequested) ParkForGood(lock, self);
}

namespace {
thread_local BeforeBlockHook t_beforeBlock = nullptr;
}  // namespace

void SetBeforeBlockHook(BeforeBlockHook hook) { t_beforeBlock = hook; }

void BeforeBlock() {
    if (BeforeBlockHook hook = t_beforeBlock) {
        t_beforeBlock = nullptr;
        hook();
    }
}

void ParkIfTerminated() {
    // Busy threads pass here often: the dispatcher lock only when a termination is pending.
    if (!Self()->terminatePending.load()) return;
    std::unique_lock<std::mutex> lock(DispatcherLock());
    ParkIfTerminated(lock);
}

}  // namespace platform

using namespace platform;

uintptr_t _beginthreadex(void*, unsigned stackSize, _beginthreadex_proc_type start, void* arg,
                         unsigned initFlag, unsigned* threadId) {
    if (!start) {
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
    if (t->suspendCount > 0 && --t->suspendCount == 0) t->resumed.notify_all();
    return previous;
}

BOOL TerminateThread(HANDLE thread, DWORD exitCode) {
    auto t = LookupHandleAs<ThreadObject>(thread);
    if (!t) return Fail(ERROR_INVALID_HANDLE);
    std::unique_lock<std::mutex> lock(DispatcherLock());
    if (t->ended || t->terminateRequested) return TRUE;
    t->terminateRequested = true;
    t->terminatePending.store(true);
    t->terminateCode = exitCode;
    if (t.get() == Self()) ParkForGood(lock, t.get());
    t->resumed.notify_all();
    if (t->currentWait) t->currentWait->cv.notify_all();
    return TRUE;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    auto t = LookupHandleAs<ThreadObject>(thread);
    if (!t || !exitCode) return Fail(ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> g(DispatcherLock());
    *exitCode = t->ended ? t->exitCode : STILL_ACTIVE;
    return TRUE;
}

DWORD GetCurrentThreadId() {
    static thread_local DWORD tid = static_cast<DWORD>(syscall(SYS_gettid));
    return tid;
}
