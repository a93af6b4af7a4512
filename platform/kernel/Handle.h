// The layer's handle table and the kernel-object base shared by every area
// (kernel objects, files, devices, completion ports). Internal to platform/.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/kernel/Failure.h"
#include "platform/kernel/WinTypes.h"

namespace platform {

struct WaitBlock;

class KernelObject {
public:
    virtual ~KernelObject() = default;

    // Waitable objects override these; both run under DispatcherLock().
    virtual bool IsWaitable() const { return false; }
    virtual bool IsSignaled() const { return false; }
    // Consumes the signal of a satisfied wait (auto-reset event, semaphore count).
    virtual void Acquire() {}

    // Under DispatcherLock(): the waits currently blocked on this object.
    std::vector<WaitBlock*> waiters;
};

// Every wait, sleep and blocking call of the layer parks on one of these.
struct WaitBlock {
    std::condition_variable cv;
};

// The one lock that guards the signal state of every waitable object, as the Windows
// dispatcher does; never destroyed, so it outlives threads still parked at exit.
std::mutex& DispatcherLock();

// Under DispatcherLock(): wake every wait blocked on obj.
void WakeWaiters(KernelObject* obj);

// Handles never repeat within a process, so a stale handle cannot reach a newer object.
HANDLE InsertHandle(std::shared_ptr<KernelObject> obj);
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);
// Removes the handle; the object lives on while others still hold it.
std::shared_ptr<KernelObject> RemoveHandle(HANDLE h);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
    return std::dynamic_pointer_cast<T>(LookupHandle(h));
}

// A new T made from args, in the table: its handle, or null with the last error set
// (ERROR_NOT_ENOUGH_MEMORY when the object cannot be made).
template <class T, class... Args>
HANDLE InsertNewHandle(Args&&... args) {
    std::shared_ptr<T> obj;
    try {
        obj = std::make_shared<T>(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, nullptr);
    }
    return InsertHandle(std::move(obj));
}

// A blocking call of the layer that waits on a WaitBlock of its own (a completion port,
// say) brackets its wait with these, holding DispatcherLock(), so that a deferred
// TerminateThread can wake the thread and park it. BeginLayerWait parks at once when a
// termination is already pending; so does EndLayerWait when one arrived meanwhile.
void BeginLayerWait(std::unique_lock<std::mutex>& lock, WaitBlock* wb);
void EndLayerWait(std::unique_lock<std::mutex>& lock);

// Work a thread keeps for itself (completions that its port's other threads could take)
// is handed back before the thread blocks in the layer: a hook set per thread runs once,
// without a lock held, at the start of a wait or sleep that may block.
using BeforeBlockHook = void (*)();
void SetBeforeBlockHook(BeforeBlockHook hook);
void BeforeBlock();

// Parks the calling thread for good when a TerminateThread is pending for it. Blocking
// system calls (socket reads, say) call it before and after they block; a wait that
// already holds DispatcherLock() passes its lock.
void ParkIfTerminated();
void ParkIfTerminated(std::unique_lock<std::mutex>& lock);

}  // namespace platform
