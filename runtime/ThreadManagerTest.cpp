#include "runtime/ThreadManager.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kSoon = 5000;

// A task that counts its runs and returns a fixed result; with a gate it first waits for
// the gate (polling its stop flag, unless told to ignore it).
class TestTask : public CTask {
public:
    explicit TestTask(int result = 0, HANDLE gate = nullptr, bool honoursStop = true)
        : result_(result), gate_(gate), honoursStop_(honoursStop) {}
    int Run() override {
        ++runs;
        if (gate_) {
            for (;;) {
                if (WaitForSingleObject(gate_, 10) == WAIT_OBJECT_0) break;
                if (honoursStop_ && m_stop) return -1;
            }
        }
        ++completed;
        return result_;
    }
    std::atomic<int> runs{0};
    std::atomic<int> completed{0};

private:
    int result_;
    HANDLE gate_;
    bool honoursStop_;
};

class RecordingListener : public CNotifyInterface {
public:
    void Finished(CTask* task, int result) override {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back({task, result});
    }
    struct Call {
        CTask* task;
        int result;
    };
    std::mutex lock;
    std::vector<Call> calls;
};

// The manager's own thread is never resumed here: these tests drive the pool directly.
class CountingManager : public CThreadManager {
public:
    using CThreadManager::CThreadManager;
    void OnThreadExit(CWorkThread* worker) override {
        ++exits;
        CThreadManager::OnThreadExit(worker);
    }
    std::atomic<int> exits{0};
};

struct Event {
    Event() : h(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() { CloseHandle(h); }
    HANDLE h;
};

// Waits for n finished tasks on the manager's task-done semaphore.
bool WaitTasksDone(CThreadManager& mgr, int n) {
    for (int i = 0; i < n; ++i)
        if (WaitForSingleObject(mgr.m_taskDoneSemaphore, kSoon) != WAIT_OBJECT_0) return false;
    return true;
}

}  // namespace

TEST(ThreadManager, NewWorkerWhenAllAreBusyAndIdleOneReused) {
    CThreadManager mgr;
    Event gate;
    TestTask first(0, gate.h), second(0, gate.h), third;
    EXPECT_EQ(mgr.AssignTask(&first), 0);
    EXPECT_EQ(mgr.m_all.count, 1u);
    EXPECT_EQ(mgr.AssignTask(&second), 0);
    EXPECT_EQ(mgr.m_all.count, 2u);
    EXPECT_EQ(mgr.GetBusyCount(), 2u);

    SetEvent(gate.h);
    ASSERT_TRUE(WaitTasksDone(mgr, 2));
    EXPECT_EQ(mgr.GetBusyCount(), 0u);
    EXPECT_EQ(mgr.m_idle.count, 2u);

    EXPECT_EQ(mgr.AssignTask(&third), 0);
    ASSERT_TRUE(WaitTasksDone(mgr, 1));
    EXPECT_EQ(mgr.m_all.count, 2u) << "an idle worker is reused, no new thread";
    EXPECT_EQ(first.runs + second.runs + third.runs, 3);
    EXPECT_EQ(third.completed, 1);
}

TEST(ThreadManager, FailedTaskIsReportedAndItsWorkerGoesBackIdle) {
    RecordingListener listener;
    CThreadManager mgr(&listener);
    TestTask failing(87);
    ASSERT_EQ(mgr.AssignTask(&failing), 0);
    ASSERT_TRUE(WaitTasksDone(mgr, 1));
    EXPECT_EQ(WaitForSingleObject(mgr.m_taskDoneSemaphore, 50), WAIT_TIMEOUT) << "released exactly once";
    ASSERT_EQ(listener.calls.size(), 1u);
    EXPECT_EQ(listener.calls[0].task, &failing);
    EXPECT_EQ(listener.calls[0].result, 87);
    EXPECT_EQ(mgr.GetBusyCount(), 0u);
    EXPECT_EQ(mgr.m_idle.count, 1u);
    EXPECT_EQ(mgr.m_idle.head->value->m_task.load(), nullptr);
}

// Each finished task's listener call assigns the next one at once, so assignments land on
// workers that are just finishing: every task must run exactly once and be reported with
// itself, never as a null task with result 0.
TEST(ThreadManager, TaskAssignedFromTheListenerRunsExactlyOnce) {
    constexpr int kTasks = 5000;
    std::vector<std::unique_ptr<TestTask>> tasks;
    for (int i = 0; i < kTasks; ++i) tasks.push_back(std::make_unique<TestTask>(i % 7));

    struct Chain : CNotifyInterface {
        CThreadManager* mgr = nullptr;
        std::vector<std::unique_ptr<TestTask>>* tasks = nullptr;
        std::atomic<int> next{0};
        std::atomic<int> nullReports{0};
        std::atomic<int> reports{0};
        std::atomic<int> assignFailures{0};
        void Finished(CTask* task, int) override {
            if (!task) ++nullReports;
            ++reports;
            // Two chains run side by side, so a worker is always finishing as another is handed work.
            int i = next++;
            if (i < static_cast<int>(tasks->size()) && mgr->AssignTask((*tasks)[i].get()) != 0) ++assignFailures;
        }
    } chain;
    CThreadManager mgr(&chain);
    chain.mgr = &mgr;
    chain.tasks = &tasks;
    chain.next = 2;
    ASSERT_EQ(mgr.AssignTask(tasks[0].get()), 0);
    ASSERT_EQ(mgr.AssignTask(tasks[1].get()), 0);
    ULONGLONG start = GetTickCount64();
    while (chain.reports < kTasks && GetTickCount64() - start < 30000) Sleep(5);
    ASSERT_EQ(chain.reports.load(), kTasks);
    EXPECT_EQ(chain.nullReports.load(), 0);
    EXPECT_EQ(chain.assignFailures.load(), 0);
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(tasks[i]->runs.load(), 1) << "task " << i;
    mgr.TerminateAll();
}

TEST(ThreadManager, TasksAssignedFromManyThreadsEachRunOnce) {
    constexpr int kPerThread = 2000, kThreads = 4;
    std::vector<std::unique_ptr<TestTask>> tasks;
    for (int i = 0; i < kPerThread * kThreads; ++i) tasks.push_back(std::make_unique<TestTask>());
    CThreadManager mgr;
    std::vector<std::thread> assigners;
    for (int t = 0; t < kThreads; ++t)
        assigners.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) mgr.AssignTask(tasks[t * kPerThread + i].get());
        });
    for (auto& a : assigners) a.join();
    ASSERT_TRUE(WaitTasksDone(mgr, kPerThread * kThreads));
    for (auto& task : tasks) ASSERT_EQ(task->runs.load(), 1);
    EXPECT_EQ(mgr.GetBusyCount(), 0u);
    EXPECT_EQ(mgr.m_idle.count.load(), mgr.m_all.count.load());
    mgr.TerminateAll();
}

TEST(ThreadManager, StopAllStopsPollingTasksAndLetsOthersRunToTheirEnd) {
    CThreadManager mgr;
    mgr.StopAll();  // nothing busy: nothing happens

    Event gate;
    TestTask polling(0, gate.h, true), ignoring(0, gate.h, false);
    ASSERT_EQ(mgr.AssignTask(&polling), 0);
    ASSERT_EQ(mgr.AssignTask(&ignoring), 0);
    while (polling.runs == 0 || ignoring.runs == 0) Sleep(1);
    mgr.StopAll();
    ASSERT_TRUE(WaitForSingleObject(mgr.m_taskDoneSemaphore, kSoon) == WAIT_OBJECT_0);
    EXPECT_EQ(polling.completed, 0);
    EXPECT_TRUE(ignoring.m_stop);
    EXPECT_EQ(ignoring.completed, 0) << "still waiting for its gate";
    SetEvent(gate.h);
    ASSERT_TRUE(WaitTasksDone(mgr, 1));
    EXPECT_EQ(ignoring.completed, 1);
}

// A StopAll that comes while an assignment has put its worker on the busy list but not
// yet given it the task must still stop that task (the busy count already shows it), and
// a stop is never kept for tasks assigned after it. The hook holds each assignment in that
// window until a StopAll from another thread has run; the stress part lets the two race.
TEST(ThreadManager, StopAllDuringAnAssignmentStopsTheTaskButNotLaterOnes) {
    struct WindowManager : CThreadManager {
        Event inWindow, stopDone;
        std::atomic<bool> hold{true};
        void ResetNode(CWorkThread* worker) override {
            if (!worker) return;
            SetEvent(inWindow.h);
            if (hold) WaitForSingleObject(stopDone.h, kSoon);
            else Sleep(0);
        }
    } mgr;
    // Ends when stopped; a missed stop shows as a run that waited the whole second.
    struct StopWaiter : CTask {
        std::atomic<bool> stopped{false};
        int Run() override {
            for (int i = 0; i < 1000 && !m_stop; ++i) Sleep(1);
            stopped = m_stop.load();
            return 0;
        }
    };
    constexpr int kRounds = 300;
    std::vector<std::unique_ptr<StopWaiter>> tasks;
    for (int i = 0; i < 2 * kRounds; ++i) tasks.push_back(std::make_unique<StopWaiter>());
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        while (!done) {
            if (WaitForSingleObject(mgr.inWindow.h, 20) != WAIT_OBJECT_0) continue;
            ResetEvent(mgr.inWindow.h);
            // Unheld rounds: stop as soon as the busy list shows the worker.
            while (!mgr.hold && mgr.GetBusyCount() == 0) {}
            mgr.StopAll();
            SetEvent(mgr.stopDone.h);
        }
    });
    for (int i = 0; i < 2 * kRounds; ++i) {
        mgr.hold = i < kRounds;
        ResetEvent(mgr.stopDone.h);
        ASSERT_EQ(mgr.AssignTask(tasks[i].get()), 0);
        ASSERT_TRUE(WaitTasksDone(mgr, 1));
        ASSERT_TRUE(tasks[i]->stopped) << "round " << i << ": the stop during the assignment was lost";
    }
    done = true;
    stopper.join();

    // Not sticky: a task assigned after every stop has ended runs to its end.
    mgr.hold = false;
    mgr.StopAll();
    TestTask later;
    ASSERT_EQ(mgr.AssignTask(&later), 0);
    ASSERT_TRUE(WaitTasksDone(mgr, 1));
    EXPECT_EQ(later.completed, 1);
    EXPECT_FALSE(later.m_stop);
    mgr.TerminateAll();
}

TEST(ThreadManager, TerminateAllEndsIdleWorkersAtOnce) {
    CountingManager mgr;
    Event gate;
    TestTask a(0, gate.h), b(0, gate.h), c(0, gate.h);
    for (TestTask* t : {&a, &b, &c}) ASSERT_EQ(mgr.AssignTask(t), 0);
    SetEvent(gate.h);
    ASSERT_TRUE(WaitTasksDone(mgr, 3));
    ASSERT_EQ(mgr.m_all.count, 3u);

    ULONGLONG start = GetTickCount64();
    mgr.TerminateAll();
    EXPECT_LT(GetTickCount64() - start, 4000) << "each idle worker wakes, sees quit and ends";
    EXPECT_EQ(mgr.exits.load(), 3);
    for (auto* node = mgr.m_all.head; node; node = node->next) {
        EXPECT_EQ(node->value->m_thread, nullptr);
        EXPECT_EQ(node->value->m_state.load(), CThreadBase::STATE_ENDED);
    }
}

// The one slow test: a task that never polls its stop flag costs the full 5000 ms.
TEST(ThreadManager, TerminateAllForcesATaskThatIgnoresStopAfterItsWait) {
    CountingManager mgr;
    Event never;
    std::atomic<bool> pastWait{false};
    struct Stubborn : CTask {
        HANDLE gate;
        std::atomic<bool>* past;
        std::atomic<bool> started{false};
        int Run() override {
            started = true;
            WaitForSingleObject(gate, INFINITE);
            *past = true;
            return 0;
        }
    } stubborn;
    stubborn.gate = never.h;
    stubborn.past = &pastWait;
    ASSERT_EQ(mgr.AssignTask(&stubborn), 0);
    while (!stubborn.started) Sleep(1);

    ULONGLONG start = GetTickCount64();
    mgr.TerminateAll();
    ULONGLONG elapsed = GetTickCount64() - start;
    EXPECT_GE(elapsed, 4900);
    EXPECT_LT(elapsed, 15000);
    EXPECT_TRUE(stubborn.m_stop);
    EXPECT_FALSE(pastWait.load());
    EXPECT_EQ(mgr.exits.load(), 0) << "a forced end runs nothing more on the worker";
    EXPECT_EQ(mgr.m_all.head->value->m_thread, nullptr);
}

TEST(ThreadManager, AssignFailsWithOutOfMemoryWhenNoWorkerCanBeMade) {
    struct NoWorkers : CThreadManager {
        CWorkThread* NewNode() override { return nullptr; }
    } mgr;
    RecordingListener listener;
    mgr.m_listener = &listener;
    TestTask task;
    EXPECT_EQ(mgr.AssignTask(&task), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(WaitForSingleObject(mgr.m_taskDoneSemaphore, 50), WAIT_TIMEOUT);
    EXPECT_EQ(task.runs, 0);
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_EQ(mgr.m_all.count, 0u);
    EXPECT_EQ(mgr.m_busy.count, 0u);
}

// A worker whose thread cannot be started is discarded rather than handed out with no
// thread to run its task.
TEST(ThreadManager, WorkerWithoutAThreadIsNeverHandedOut) {
    CThreadManager mgr;
    pthread_attr_t saved, huge;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t(1) << 46);  // no machine can map this stack
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    TestTask task;
    int rc = mgr.AssignTask(&task);
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    if (rc == 0 && mgr.m_all.count == 1 && mgr.m_all.head->value->m_thread) {
        WaitTasksDone(mgr, 1);
        GTEST_SKIP() << "thread creation did not fail with a huge default stack";
    }
    EXPECT_EQ(rc, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(mgr.m_all.count, 0u);
    EXPECT_EQ(mgr.m_busy.count, 0u);
    EXPECT_EQ(task.runs, 0);
    // Workers can be made again once threads can.
    ASSERT_EQ(mgr.AssignTask(&task), 0);
    ASSERT_TRUE(WaitTasksDone(mgr, 1));
    EXPECT_EQ(task.runs, 1);
}

TEST(ThreadManager, DestroyingTheManagerEndsItsWorkers) {
    Event gate;
    TestTask busy(0, gate.h, false), idle;
    {
        CThreadManager mgr;
        ASSERT_EQ(mgr.AssignTask(&idle), 0);
        ASSERT_TRUE(WaitTasksDone(mgr, 1));
        ASSERT_EQ(mgr.AssignTask(&busy), 0);
        while (busy.runs == 0) Sleep(1);
    }
    // The busy worker was parked at its next wait, inside its task.
    SetEvent(gate.h);
    Sleep(30);
    EXPECT_EQ(busy.completed, 0);
}

// ---- the thread base ----

namespace {

class GatedThread : public CThreadBase {
public:
    explicit GatedThread(HANDLE gate) : gate_(gate) {}
    ~GatedThread() override {
        EndThread();
        WaitThreadGone();
    }
    void Run() override {
        ++runs;
        WaitForSingleObject(gate_, INFINITE);
        CThreadBase::Run();
    }
    std::atomic<int> runs{0};

private:
    HANDLE gate_;
};

}  // namespace

TEST(ThreadBase, RunsOnlyAfterResumeAndASecondResumeDoesNothing) {
    Event gate;
    GatedThread t(gate.h);
    ASSERT_NE(t.m_thread, nullptr);
    EXPECT_NE(t.m_threadId, 0u);
    EXPECT_EQ(t.m_state.load(), CThreadBase::STATE_CREATED);
    Sleep(20);
    EXPECT_EQ(t.runs.load(), 0);
    t.Resume();
    EXPECT_EQ(t.m_state.load(), CThreadBase::STATE_RUNNING);
    t.Resume();
    EXPECT_EQ(t.m_state.load(), CThreadBase::STATE_RUNNING);
    SetEvent(gate.h);
    ASSERT_EQ(WaitForSingleObject(t.m_thread, kSoon), WAIT_OBJECT_0);
    EXPECT_EQ(t.runs.load(), 1);
    EXPECT_EQ(t.m_state.load(), CThreadBase::STATE_ENDED);
    DWORD code = 1;
    GetExitCodeThread(t.m_thread, &code);
    EXPECT_EQ(code, 0u);
    t.Resume();  // ended: nothing
    EXPECT_EQ(t.m_state.load(), CThreadBase::STATE_ENDED);
}

TEST(ThreadBase, DestroyingABlockedThreadEndsItBeforeTheObjectGoes) {
    Event never;
    auto t = std::make_unique<GatedThread>(never.h);
    t->Resume();
    while (t->runs == 0) Sleep(1);
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), t->m_thread, GetCurrentProcess(), &dup, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    t.reset();
    EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(dup, &code);
    EXPECT_EQ(code, 0xFFFFFFFFu);
    CloseHandle(dup);
}

TEST(ThreadBase, NeverResumedThreadIsEndedByTheDestructor) {
    Event never;
    { GatedThread t(never.h); }
    SUCCEED();
}
