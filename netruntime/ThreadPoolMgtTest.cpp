#include "netruntime/ThreadPoolMgt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

// Waits on an event of its own until Stop sets it, or never returns when told to ignore it.
class WaitingTask : public ITask {
public:
    explicit WaitingTask(bool ignoreStop = false) : m_ignoreStop(ignoreStop) {
        m_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~WaitingTask() override { CloseHandle(m_event); }
    void Stop() override {
        if (!m_ignoreStop) SetEvent(m_event);
    }
    int Run() override {
        ++m_runs;
        WaitForSingleObject(m_event, INFINITE);
        return 0;
    }
    std::atomic<int> m_runs{0};
    bool m_ignoreStop;
    HANDLE m_event;
};

// A service's shape: each Stop lets exactly one run end, whichever worker that is (an exit
// packet on a completion port goes to the worker that dequeues it).
class OneRunPerStopTask : public ITask {
public:
    OneRunPerStopTask() { m_semaphore = CreateSemaphoreA(nullptr, 0, 1000, nullptr); }
    ~OneRunPerStopTask() override { CloseHandle(m_semaphore); }
    void Stop() override { ReleaseSemaphore(m_semaphore, 1, nullptr); }
    int Run() override {
        ++m_runs;
        WaitForSingleObject(m_semaphore, INFINITE);
        return 0;
    }
    std::atomic<int> m_runs{0};
    HANDLE m_semaphore;
};

bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        Sleep(10);
    }
    return done();
}

TEST(ThreadPoolMgt, StopAllWithoutBusyWorkersTerminatesNothing) {
    CThreadPoolMgt pool;
    auto start = std::chrono::steady_clock::now();
    pool.StopAll();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    EXPECT_EQ(pool.BusyCount(), 0u);
}

TEST(ThreadPoolMgt, WorkersThatStopInTimeEndUpIdleWithTheirThreadsEnded) {
    CThreadPoolMgt pool;
    WaitingTask task;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.RunTask(&task));
    ASSERT_TRUE(WaitUntil([&] { return task.m_runs.load() == 4; }));
    EXPECT_EQ(pool.BusyCount(), 4u);
    pool.StopAll();
    EXPECT_EQ(pool.BusyCount(), 0u);
    EXPECT_EQ(pool.IdleCount(), 4u);
    for (auto* node = pool.m_idle.head; node; node = node->next)
        EXPECT_EQ(node->value->m_state.load(), CThreadBase::STATE_ENDED);
}

// A worker whose run ends on another worker's stop must still count as stopped, and the
// stop meant for it must still reach its task: otherwise one worker is left running and
// terminated.
TEST(ThreadPoolMgt, EveryWorkerEndsWhenEachStopEndsAnyOneRun) {
    for (int round = 0; round < 4; ++round) {
        CThreadPoolMgt pool;
        OneRunPerStopTask task;
        for (int i = 0; i < 16; ++i) ASSERT_TRUE(pool.RunTask(&task));
        ASSERT_TRUE(WaitUntil([&] { return task.m_runs.load() == 16; }));
        pool.StopAll();
        EXPECT_EQ(pool.BusyCount(), 0u) << "round " << round;
    }
}

TEST(ThreadPoolMgt, TaskIgnoringStopIsTerminatedAndStaysBusy) {
    CThreadPoolMgt pool;
    WaitingTask stubborn(true);
    ASSERT_TRUE(pool.RunTask(&stubborn));
    ASSERT_TRUE(WaitUntil([&] { return stubborn.m_runs.load() == 1; }));
    CWorkThreadItem* worker = pool.m_busy.head->value;
    pool.StopAll();
    EXPECT_EQ(pool.BusyCount(), 1u);
    EXPECT_EQ(worker->m_thread, nullptr) << "terminated and its handle closed";
    EXPECT_EQ(worker->m_state.load(), CThreadBase::STATE_ENDED);
    // The pool goes away with the parked worker; nothing runs on in the task.
}

TEST(ThreadPoolMgt, NewWorkersWhenNoneIsIdleAndAWakeWithoutTaskReturnsToIdle) {
    CThreadPoolMgt pool;
    WaitingTask task;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.RunTask(&task));
    EXPECT_EQ(pool.m_all.count.load(), 3u);
    ASSERT_TRUE(pool.RunTask(nullptr));
    EXPECT_TRUE(WaitUntil([&] { return pool.IdleCount() == 1; }));
    // The idle worker is taken again instead of a new one.
    ASSERT_TRUE(pool.RunTask(&task));
    EXPECT_EQ(pool.m_all.count.load(), 4u);
    EXPECT_TRUE(WaitUntil([&] { return task.m_runs.load() == 4; }));
    pool.StopAll();
}

TEST(ThreadPoolMgt, PoolRunsAgainAfterAStopAndCanBeMadeAgain) {
    for (int round = 0; round < 3; ++round) {
        CThreadPoolMgt pool;
        WaitingTask first;
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.RunTask(&first));
        ASSERT_TRUE(WaitUntil([&] { return first.m_runs.load() == 2; }));
        pool.StopAll();
        // Workers ended by the stop are not handed out again.
        WaitingTask second;
        ASSERT_TRUE(pool.RunTask(&second));
        EXPECT_TRUE(WaitUntil([&] { return second.m_runs.load() == 1; }));
        pool.StopAll();
        EXPECT_EQ(pool.BusyCount(), 0u);
    }
}

}  // namespace
