#include "netruntime/ThreadPoolMgt.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "runtime/Lock.h"

CWorkThreadItem::CWorkThreadItem(CThreadPoolMgt* owner) : m_owner(owner) {
    m_wakeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!m_wakeEvent) std::printf("create event error(%d) \n", static_cast<int>(GetLastError()));
}

CWorkThreadItem::~CWorkThreadItem() {
    // The thread must be gone (ended or parked for good) before its event and object go.
    EndThread();
    WaitThreadGone();
    if (m_wakeEvent) CloseHandle(m_wakeEvent);
}

void CWorkThreadItem::Run() {
    m_stop = false;
    for (;;) {
        WaitForSingleObject(m_wakeEvent, INFINITE);
        ResetEvent(m_wakeEvent);
        if (ITask* task = m_task) task->Run();
        m_task = nullptr;
        // Decided before the worker shows itself idle: from then on the pool may take it
        // again (an ended one is not used) or free it.
        bool stop = m_stop;
        if (stop) m_state = STATE_ENDED;
        m_owner->WorkerDone(this);
        if (stop) break;
    }
}

// A worker that a stop woke while it was already idle is not listed twice.
void CThreadPoolMgt::WorkerDone(CWorkThreadItem* worker) { ReturnNode(worker); }

CWorkThreadItem* CThreadPoolMgt::NewNode() {
    auto* worker = new (std::nothrow) CWorkThreadItem(this);
    if (!worker) return nullptr;
    if (!worker->IsUsable()) {
        delete worker;
        return nullptr;
    }
    LONG state = worker->m_state.load();
    if (state == CThreadBase::STATE_CREATED || state == CThreadBase::STATE_SUSPENDED) {
        worker->m_state = CThreadBase::STATE_RUNNING;
        if (ResumeThread(worker->m_thread) == static_cast<DWORD>(-1)) GetLastError();
    }
    return worker;
}

void CThreadPoolMgt::FreeNode(CWorkThreadItem* worker) { delete worker; }

bool CThreadPoolMgt::RunTask(ITask* task) {
    CWorkThreadItem* worker = GetIdleNode();
    // Workers that a stop ended wait in the idle list with no thread behind them.
    while (worker && worker->m_state.load() == CThreadBase::STATE_ENDED) {
        EnterLock(&m_busyLock);
        m_busy.Remove(worker);
        LeaveCriticalSection(&m_busyLock);
        EnterLock(&m_allLock);
        m_all.Remove(worker);
        LeaveCriticalSection(&m_allLock);
        delete worker;
        worker = GetIdleNode();
    }
    if (!worker) return false;
    worker->m_task = task;
    SetEvent(worker->m_wakeEvent);
    return true;
}

void CThreadPoolMgt::StopAll() {
    {
        ScopedLock lock(&m_busyLock);
        // Every worker's flag is set and its task taken before any task is stopped: a
        // stop may end another worker's run (an exit packet goes to whichever worker
        // dequeues it), and that worker must leave as stopped while the stop meant for it
        // still reaches its task for the worker that remains.
        std::vector<std::pair<CWorkThreadItem*, ITask*>> busy;
        busy.reserve(m_busy.count.load());
        for (auto* node = m_busy.head; node; node = node->next) {
            node->value->m_stop = true;
            busy.emplace_back(node->value, node->value->m_task);
        }
        for (auto& [worker, task] : busy) {
            if (task) task->Stop();
            worker->m_task = nullptr;
            SetEvent(worker->m_wakeEvent);
        }
    }
    Sleep(500);
    EnterLock(&m_busyLock);
    bool busy = m_busy.count.load() > 0;
    LeaveCriticalSection(&m_busyLock);
    if (busy) TerminateAll();
}

void CThreadPoolMgt::TerminateAll() {
    // Deferred: a worker parks for good at its next wait in the layer and never returns
    // into its task; its object stays until the pool goes.
    std::vector<HANDLE> ending;
    {
        ScopedLock lock(&m_busyLock);
        for (auto* node = m_busy.head; node; node = node->next) {
            CWorkThreadItem* worker = node->value;
            HANDLE copy = nullptr;
            if (worker->m_thread &&
                DuplicateHandle(GetCurrentProcess(), worker->m_thread, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS))
                ending.push_back(copy);
            worker->EndThread();
        }
    }
    // Until they are parked the owner must not free what their tasks use (the services);
    // waited outside the lock, which a finishing worker may still take.
    for (HANDLE h : ending) {
        WaitForSingleObject(h, 5000);
        CloseHandle(h);
    }
}

CThreadPoolMgt::~CThreadPoolMgt() {
    // Idle workers still wait on their events: wake them without a task to end them.
    std::vector<CWorkThreadItem*> all;
    EnterLock(&m_allLock);
    for (auto* node = m_all.head; node; node = node->next) all.push_back(node->value);
    LeaveCriticalSection(&m_allLock);
    {
        ScopedLock lock(&m_idleLock);
        for (auto* node = m_idle.head; node; node = node->next) {
            node->value->m_stop = true;
            node->value->m_task = nullptr;
            SetEvent(node->value->m_wakeEvent);
        }
    }
    // Workers still busy have not stopped in time: end them in the deferred way.
    TerminateAll();
    for (CWorkThreadItem* worker : all) delete worker;
}

void DeleteLock(LPCRITICAL_SECTION cs) { DeleteCriticalSection(cs); }

void CloseHandleRef(HANDLE* handle) {
    if (handle && *handle) {
        CloseHandle(*handle);
        *handle = nullptr;
    }
}
