// A locked first-in first-out queue with an optional maximum length, and the same with a
// counting semaphore so that a consumer can block until something was pushed. Both own
// their nodes, never the elements.
#pragma once

#include <cstdio>

#include "platform/Win32.h"
#include "runtime/Lock.h"
#include "runtime/MemNodeMgr.h"

template <class T>
class CMultThreadQueue {
public:
    // maxCount 0: unlimited.
    explicit CMultThreadQueue(DWORD maxCount = 0) : m_maxCount(maxCount) {
        InitializeCriticalSection(&m_lock);
    }
    virtual ~CMultThreadQueue() {
        m_list.Clear();
        DeleteCriticalSection(&m_lock);
    }
    CMultThreadQueue(const CMultThreadQueue&) = delete;
    CMultThreadQueue& operator=(const CMultThreadQueue&) = delete;

    // Appends value unless the queue is full; a value that is not queued is dropped.
    void Push(T value) { PushValue(value); }

    // Takes the first value; a null value when the queue is empty.
    T Pop() {
        ScopedLock lock(&m_lock);
        return m_list.RemoveHead();
    }

    // Read without the lock, for display and polling.
    DWORD GetCount() const { return m_list.count.load(); }

    DWORD m_maxCount;
    NodeList<T> m_list;
    CRITICAL_SECTION m_lock;

protected:
    bool PushValue(T value) {
        ScopedLock lock(&m_lock);
        return (m_maxCount == 0 || m_list.count.load() < m_maxCount) && m_list.AddTail(value);
    }
};

template <class T>
class CSignalQueue : public CMultThreadQueue<T> {
public:
    explicit CSignalQueue(DWORD maxCount = 0) : CMultThreadQueue<T>(maxCount) {
        m_semaphore = CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr);
        if (!m_semaphore) std::printf("create semaphore error(%d) \n", static_cast<int>(GetLastError()));
    }
    ~CSignalQueue() override {
        if (m_semaphore) CloseHandle(m_semaphore);
    }

    // Pushes, then releases the semaphore once in every case, also when the value was
    // dropped: the semaphore counts pushes, so a waiting pop may then return null.
    void Push(T value) {
        this->PushValue(value);
        if (m_semaphore) ReleaseSemaphore(m_semaphore, 1, nullptr);
    }

    // Blocks until a push; null when the wait fails or the queue turns out empty.
    T WaitPop() { return WaitPop(INFINITE); }

    // As WaitPop, but null also when nothing was pushed within milliseconds, so that a loop
    // can test its stop flag between waits.
    T WaitPop(DWORD milliseconds) {
        if (!m_semaphore || WaitForSingleObject(m_semaphore, milliseconds) != WAIT_OBJECT_0) return T();
        return this->Pop();
    }

    HANDLE m_semaphore = nullptr;
};
