// The server's thread pool: workers that sleep on their own event, run one task when
// woken and return to the idle list; a new worker whenever none is idle.
#pragma once

#include "platform/Win32.h"
#include "runtime/MemNodeMgr.h"
#include "runtime/ThreadBase.h"

class ITask {
public:
    virtual ~ITask() = default;
    // Asks the running task to end soon; must not wait for a worker.
    virtual void Stop() {}
    virtual int Run() = 0;
};

class CThreadPoolMgt;

class CWorkThreadItem : public CThreadBase {
public:
    explicit CWorkThreadItem(CThreadPoolMgt* owner);
    ~CWorkThreadItem() override;

    void Run() override;

    bool IsUsable() const { return m_thread != nullptr && m_wakeEvent != nullptr; }

    volatile bool m_stop = true;
    HANDLE m_wakeEvent = nullptr;
    ITask* volatile m_task = nullptr;
    CThreadPoolMgt* m_owner;
};

class CThreadPoolMgt : public CMemNodeMgr<CWorkThreadItem*> {
public:
    CThreadPoolMgt() = default;
    // Ends the idle workers and frees every worker: a pool can be made again in the same
    // process without leaving threads behind.
    ~CThreadPoolMgt() override;

    CWorkThreadItem* NewNode() override;
    void FreeNode(CWorkThreadItem* worker) override;
    void ResetNode(CWorkThreadItem*) override {}

    // Hands the task to an idle or a new worker; false when no worker could be had.
    bool RunTask(ITask* task);
    // Stops every busy worker; those still busy after 500 ms are terminated.
    void StopAll();
    void TerminateAll();

    DWORD BusyCount() const { return m_busy.count.load(); }
    DWORD IdleCount() const { return m_idle.count.load(); }

    // Called by a worker after its task: busy list to idle list.
    void WorkerDone(CWorkThreadItem* worker);
};

void DeleteLock(LPCRITICAL_SECTION cs);
void CloseHandleRef(HANDLE* handle);
