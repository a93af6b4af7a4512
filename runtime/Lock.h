// How the runtime and its users take their critical sections: entered through EnterLock,
// and held for a scope by ScopedLock wherever a return could otherwise leave one held.
#pragma once

#include "platform/Win32.h"

// Every lock of the pool, the queues and their users is entered through this one function.
void EnterLock(LPCRITICAL_SECTION cs);

// Holds a critical section from its construction to the end of its scope.
class ScopedLock {
public:
    explicit ScopedLock(LPCRITICAL_SECTION cs) : m_cs(cs) { EnterLock(m_cs); }
    ~ScopedLock() { LeaveCriticalSection(m_cs); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    LPCRITICAL_SECTION m_cs;
};
