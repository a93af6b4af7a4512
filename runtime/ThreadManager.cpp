#include "runtime/ThreadManager.h"

#include <cstdio>

#include "runtime/Lock.h"

namespace {

constexpr DWORD kWorkerEndWaitMs = 5000;

HANDLE NewCountingSemaphore() {
    HANDLE h = CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr);
    if (!h) std::printf("create semaphore error(%d) \n", static_cast<int>(GetLastError()));
    return h;
}

}  // namespace

// ---- worker ----

CWorkThread::CWorkThread(CThreadManager* owner) : m_owner(owner) {
    m_wakeSemaphore = NewCountingSemaphore();
    // A worker without its semaphore can never be woken: it stays suspended and its
    // manager discards it.
    if (m_wakeSemaphore) Resume();
}

CWorkThread::~CWorkThread() {
    EndThread();
    WaitThreadGone();
    if (m_wakeSemaphore) CloseHandle(m_wakeSemaphore);
}

void CWorkThread::Run() {
    for (;;) {
        // A failed wait would otherwise run the loop without a wake-up: quit instead.
        if (WaitForSingleObject(m_wakeSemaphore, INFINITE) != WAIT_OBJECT_0) break;
        if (m_quit) break;
        int result = DoTask();
        // The manager clears the task before the worker becomes idle: clearing it here,
        // after the worker is back on the idle list, could wipe the next assignment.
        if (m_owner) m_owner->OnTaskDone(this, result);
    }
    if (m_owner) m_owner->OnThreadExit(this);
}

int CWorkThread::DoTask() {
    CTask* task = m_task.load();
    return task ? task->Run() : 0;
}

// ---- manager ----

CThreadManager::CThreadManager(CNotifyInterface* listener) : m_listener(listener) {
    m_taskDoneSemaphore = NewCountingSemaphore();
    m_wakeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!m_wakeEvent) std::printf("create event error(%d) \n", static_cast<int>(GetLastError()));
}

CThreadManager::~CThreadManager() {
    // The manager's own thread first, so nothing assigns while the workers are ended.
    EndThread();
    WaitThreadGone();
    // The workers are this manager's: each is ended (a worker blocked on its semaphore is
    // parked at once) before it is freed, and before the handles its task may still signal.
    // One at a time, outside the lock: a finishing worker's listener may still take it.
    for (;;) {
        EnterLock(&m_allLock);
        CWorkThread* worker = m_all.RemoveHead();
        LeaveCriticalSection(&m_allLock);
        if (!worker) break;
        delete worker;
    }
    if (m_wakeEvent) CloseHandle(m_wakeEvent);
    if (m_taskDoneSemaphore) CloseHandle(m_taskDoneSemaphore);
}

void CThreadManager::OnTaskDone(CWorkThread* worker, int result) {
    CNotifyInterface* listener = m_listener.load();
    if (listener) listener->Finished(worker ? worker->m_task.load() : nullptr, result);
    if (worker) {
        worker->m_task = nullptr;
        ReturnNode(worker);
    }
    if (m_taskDoneSemaphore) ReleaseSemaphore(m_taskDoneSemaphore, 1, nullptr);
}

void CThreadManager::OnThreadExit(CWorkThread*) {}

CWorkThread* CThreadManager::NewNode() {
    CWorkThread* worker = new (std::nothrow) CWorkThread(this);
    if (worker && !worker->IsUsable()) {
        delete worker;
        worker = nullptr;
    }
    return worker;
}

void CThreadManager::FreeNode(CWorkThread* worker) { delete worker; }

void CThreadManager::ResetNode(CWorkThread*) {}

int CThreadManager::AssignTask(CTask* task) {
    // The worker is on the busy list before it has its task: a StopAll in between finds
    // no task to stop there, so the assignment looks for one afterwards.
    const unsigned generation = m_stopGeneration.load();
    CWorkThread* worker = GetIdleNode();
    if (!worker) return ERROR_NOT_ENOUGH_MEMORY;
    bool stopped;
    {
        ScopedLock lock(&m_busyLock);
        worker->m_task = task;
        stopped = m_stopGeneration.load() != generation;
    }
    if (stopped) task->Stop();
    ReleaseSemaphore(worker->m_wakeSemaphore, 1, nullptr);
    return 0;
}

void CThreadManager::StopAll() {
    ScopedLock lock(&m_busyLock);
    m_stopGeneration.fetch_add(1);
    for (auto* node = m_busy.head; node; node = node->next) {
        // A worker just taken from the pool may not have its task yet: its assignment
        // sees the new generation and stops the task itself.
        if (CTask* task = node->value->m_task.load()) task->Stop();
    }
}

void CThreadManager::TerminateAll() {
    // Held during the waits: finishing workers take only the busy and idle locks.
    ScopedLock lock(&m_allLock);
    for (auto* node = m_all.head; node; node = node->next) {
        CWorkThread* worker = node->value;
        if (CTask* task = worker->m_task.load()) task->Stop();
        if (!worker->m_quit.exchange(true)) ReleaseSemaphore(worker->m_wakeSemaphore, 1, nullptr);
        if (worker->m_thread) WaitForSingleObject(worker->m_thread, kWorkerEndWaitMs);
        // Bounded: the forced end does not wait; freeing the worker later does.
        worker->EndThread();
    }
}
