// Tasks run on a self-growing pool of worker threads under a manager thread.
#pragma once

#include <atomic>
#include <memory>

#include "platform/Win32.h"
#include "runtime/MemNodeMgr.h"
#include "runtime/ThreadBase.h"

class CThreadManager;

// A unit of work. Run polls m_stop and ends early when it is set.
class CTask {
public:
    CTask() = default;
    virtual ~CTask() = default;
    CTask(const CTask&) = delete;
    CTask& operator=(const CTask&) = delete;

    // The task's work; its result, 0 for success.
    virtual int Run() = 0;
    // Asks the task to end early.
    virtual void Stop() { m_stop = true; }
    // Deletes the task through its virtual destructor.
    virtual void Release() { delete this; }

    std::atomic<bool> m_stop{false};
};

// How the client side reports to the window that listens: the manager calls Finished with
// each finished task and its result, and once with no task at the end of the run. Called
// from any thread. Never deleted through this interface.
class CNotifyInterface {
public:
    virtual void Finished(CTask* task, int result) = 0;
    // Only for the status that carries a value to show.
    virtual void Status(int status, int value) {
        (void)status;
        (void)value;
    }
    virtual void Status(int status) { (void)status; }

protected:
    ~CNotifyInterface() = default;
};

// One worker: sleeps on its wake semaphore, runs the task it was given, reports to its
// manager and sleeps again until it is told to quit.
class CWorkThread : public CThreadBase {
public:
    // Creates the semaphore and starts the thread, which then waits for work. A worker
    // whose semaphore or thread could not be made is not started (see IsUsable).
    explicit CWorkThread(CThreadManager* owner);
    ~CWorkThread() override;

    void Run() override;
    // The task's result; 0 when no task is set.
    virtual int DoTask();

    bool IsUsable() const { return m_thread != nullptr && m_wakeSemaphore != nullptr; }

    // Each of these is set before the semaphore release that wakes the worker.
    std::atomic<bool> m_quit{false};
    std::atomic<CTask*> m_task{nullptr};  // not owned; null while idle
    CThreadManager* m_owner;
    HANDLE m_wakeSemaphore = nullptr;
};

// The manager is a thread of its own (derived managers supply the job's main flow as Run)
// and the pool of its workers: the pool's idle, busy and all lists are the worker lists.
class CThreadManager : public CThreadBase, public CMemNodeMgr<CWorkThread*> {
public:
    // The manager's thread is created suspended; the creator resumes it once set up.
    explicit CThreadManager(CNotifyInterface* listener = nullptr);
    // Ends the manager's own thread, then every worker (which the manager owns).
    ~CThreadManager() override;

    // On the worker's thread when its task has ended: the listener's Finished(task, result),
    // the worker's task cleared, the worker back on the idle list, the task-done semaphore
    // released once. An override reads or copies the worker's task before it calls this.
    virtual void OnTaskDone(CWorkThread* worker, int result);
    // On a worker's thread just before it ends; nothing here.
    virtual void OnThreadExit(CWorkThread* worker);

    // A new started worker of this manager; null when it cannot be made whole.
    CWorkThread* NewNode() override;
    void FreeNode(CWorkThread* worker) override;
    void ResetNode(CWorkThread* worker) override;

    // Runs task on an idle or a new worker: 0, or 8 (ERROR_NOT_ENOUGH_MEMORY) when no
    // worker could be had; the task then does not run. A StopAll that runs while the
    // assignment is under way stops the task too (so one that counts its worker busy
    // never misses it); one that ended before the assignment began does not.
    int AssignTask(CTask* task);
    // Asks every running task to stop, including those being assigned at the same time.
    void StopAll();
    // Ends every worker thread, waiting at most 5000 ms for each before forcing it.
    void TerminateAll();

    // Polled without a lock: whether any task still runs.
    DWORD GetBusyCount() const { return m_busy.count.load(); }

    HANDLE m_taskDoneSemaphore = nullptr;  // released once per finished task
    std::atomic<CNotifyInterface*> m_listener;
    HANDLE m_wakeEvent = nullptr;  // auto-reset; only for a derived manager's timed pauses

private:
    // Counts the StopAll calls, under the busy lock: an assignment that sees it change
    // while its worker had no task yet stops the task itself.
    std::atomic<unsigned> m_stopGeneration{0};
};
