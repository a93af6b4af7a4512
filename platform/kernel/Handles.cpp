// The kernel-object base: the handle table that gives every area's objects their handle
// values, the dispatcher lock over their signal states, and the calls on handles as such.
#include "platform/kernel/Kernel.h"

#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/kernel/Failure.h"
#include "platform/kernel/Handle.h"

namespace platform {

namespace {

// Maps handle values to shared objects. lock guards both the map and next, and is separate from
// the dispatcher lock over signal states.
struct HandleTable {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
    uintptr_t next = 0x1000;
};

// Leaked on purpose: threads parked at exit may still hold handles.
HandleTable& Table() {
    static HandleTable* table = new HandleTable;
    return *table;
}

}  // namespace

std::mutex& DispatcherLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Waking is only a hint: a woken wait checks its own condition again under the lock.
void WakeWaiters(KernelObject* obj) {
    for (WaitBlock* wb : obj->waiters) wb->cv.notify_one();
}

HANDLE InsertHandle(std::shared_ptr<KernelObject> obj) {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    uintptr_t value = t.next;
    // Values go up by 4, from 0x1000 to 0x1004 and so on. A value is used up even when the
    // insertion below fails.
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
    // The share moves out to the caller, so an object losing its last share is destroyed after the
    // table lock is released.
    auto obj = std::move(it->second);
    t.objects.erase(it);
    return obj;
}

}  // namespace platform

using namespace platform;

BOOL CloseHandle(HANDLE h) {
    if (!RemoveHandle(h)) return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

// The pseudo handle -1 is not an entry of the table.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

// The new value is a second entry for the same object, so both handles see one signal state and
// closing one leaves the other usable.
BOOL DuplicateHandle(HANDLE, HANDLE src, HANDLE, HANDLE* dst, DWORD, BOOL, DWORD) {
    auto obj = LookupHandle(src);
    if (!obj || !dst) return Fail(ERROR_INVALID_HANDLE);
    HANDLE h = InsertHandle(std::move(obj));
    if (!h) return FALSE;
    *dst = h;
    return TRUE;
}

