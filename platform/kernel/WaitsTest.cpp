// Waits and synchronisation: events, semaphores, waits on one or many, critical sections,
// interlocked operations.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Win32.h"
#include "platform/kernel/KernelTestSupport.h"

using platform::LayerThread;
using platform::Handle;
using platform::kSoon;

// ---- waits and time-outs ----

TEST(KernelWait, TimesOutNoEarlierThanAsked) {
    // Nothing sets this event, so both waits below can end only by time-out.
    Handle ev(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(ev.h);
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(WaitForSingleObject(ev, 120), WAIT_TIMEOUT);
    ULONGLONG elapsed = GetTickCount64() - start;
    // One millisecond less than asked is accepted, because the tick count and the deadline of the
    // wait are read separately.
    EXPECT_GE(elapsed, 119);
    EXPECT_LT(elapsed, kSoon);

    start = GetTickCount64();
    // A time-out of 0 is a poll: it tests the event once and returns without blocking.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    EXPECT_LT(GetTickCount64() - start, kSoon);
}

TEST(KernelWait, WakesWhenSignalledFromAnotherThread) {
    Handle ev(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    LayerThread setter([&] {
        // Gives the main thread time to block first. The result does not depend on it: an event
        // set early stays set until the wait takes it.
        Sleep(50);
        SetEvent(ev);
        return 0u;
    });
    EXPECT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0);
    // A thread handle becomes signaled when its thread ends, so this confirms that the setter has
    // finished.
    EXPECT_EQ(WaitForSingleObject(setter.handle(), kSoon), WAIT_OBJECT_0);
}

TEST(KernelWait, RejectsBadArguments) {
    // The event is set, so a bad call that got past the checks would return WAIT_OBJECT_0 and not
    // merely time out.
    Handle ev(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    // One entry more than allowed, so that the oversized count still describes a fully filled
    // array.
    HANDLE handles[MAXIMUM_WAIT_OBJECTS + 1];
    for (auto& h : handles) h = ev;
    struct Case {
        DWORD count;
        const HANDLE* handles;
        DWORD error;
    } cases[] = {
        {0, handles, ERROR_INVALID_PARAMETER},
        {MAXIMUM_WAIT_OBJECTS + 1, handles, ERROR_INVALID_PARAMETER},
        {1, nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Cleared first, so that a code left by the previous case cannot satisfy the check.
        SetLastError(0);
        // Uses a wait for any, because the array repeats one handle and a wait for all could fail
        // for that reason instead.
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, FALSE, 0), WAIT_FAILED) << c.count;
        EXPECT_EQ(GetLastError(), c.error) << c.count;
    }
    // Count and array are valid here, so the failure has to come from the handle lookup, which
    // reports a different code.
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFF0000));
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// ---- events ----

TEST(KernelEvent, ManualResetReleasesEveryWaitUntilReset) {
    Handle ev(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    EXPECT_TRUE(SetEvent(ev));
    // Two waits in a row succeed because a wait does not clear a manual-reset event.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(ev));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
}

TEST(KernelEvent, AutoResetReleasesExactlyOneWait) {
    // Created set, so the first wait succeeds without SetEvent and consumes the signal; the second
    // finds it gone.
    Handle ev(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);

    // Two threads blocked on it, one SetEvent: exactly one of them returns.
    std::atomic<int> woke{0};
    // The limit of 400 ms lets the thread that gets no signal end by itself, so the test can wait
    // for both.
    auto waiter = [&] {
        if (WaitForSingleObject(ev, 400) == WAIT_OBJECT_0) ++woke;
        return 0u;
    };
    LayerThread a(waiter), b(waiter);
    // Time for both threads to block, so that SetEvent meets two waiters.
    Sleep(50);
    SetEvent(ev);
    HANDLE both[] = {a.handle(), b.handle()};
    // Both threads must have ended before woke is read, or a late second wake-up would be missed.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, kSoon), WAIT_OBJECT_0);
    EXPECT_EQ(woke.load(), 1);
    // The winner has consumed the signal, so nothing is left over.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
}

TEST(KernelEvent, PingPongLosesNoWakeUp) {
    Handle ping(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    Handle pong(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    constexpr int kRounds = 20000;
    // The two threads alternate strictly, so each event holds at most one unconsumed signal. A
    // lost wake-up would leave both sides waiting and show up as a time-out after 10 seconds, not
    // as a hang.
    LayerThread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (WaitForSingleObject(ping, 10000) != WAIT_OBJECT_0) return 1u;
            SetEvent(pong);
        }
        return 0u;
    });
    int rounds = 0;
    // rounds is declared outside the loop so that, after a break, it tells how many exchanges were
    // completed.
    for (; rounds < kRounds; ++rounds) {
        SetEvent(ping);
        if (WaitForSingleObject(pong, 10000) != WAIT_OBJECT_0) break;
    }
    EXPECT_EQ(rounds, kRounds);
    ASSERT_EQ(WaitForSingleObject(other.handle(), kSoon), WAIT_OBJECT_0);
    EXPECT_EQ(other.ExitCode(), 0u);
}

// ---- semaphores ----

TEST(KernelSemaphore, CountsAndMaximum) {
    // Starts at 2 of at most 3, so two polls succeed and the third finds a count of 0.
    Handle sem(CreateSemaphoreA(nullptr, 2, 3, nullptr));
    ASSERT_TRUE(sem.h);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);

    LONG previous = -1;
    // Fills the semaphore from 0 to its maximum in one call; previous receives the count from
    // before the release.
    EXPECT_TRUE(ReleaseSemaphore(sem, 3, &previous));
    EXPECT_EQ(previous, 0);
    // Above the maximum: refused, and the count stays as it was.
    SetLastError(0);
    EXPECT_FALSE(ReleaseSemaphore(sem, 1, &previous));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    // Exactly three waits succeed, which shows that the refused release added nothing.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0) << i;
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);

    SetLastError(0);
    // A release of 0 is an error even though it would not exceed the maximum.
    EXPECT_FALSE(ReleaseSemaphore(sem, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(KernelSemaphore, RejectsBadCounts) {
    struct Case {
        LONG initial, maximum;
    } cases[] = {{0, 0}, {-1, 5}, {6, 5}, {0, -1}};
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(CreateSemaphoreA(nullptr, c.initial, c.maximum, nullptr), nullptr) << c.initial << "/" << c.maximum;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // The largest LONG as maximum: releasing all of it from 0 just fits, and one more must be
    // refused without the sum wrapping to a negative number.
    Handle big(CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr));
    EXPECT_TRUE(big.h);
    EXPECT_TRUE(ReleaseSemaphore(big, 0x7FFFFFFF, nullptr));
    EXPECT_FALSE(ReleaseSemaphore(big, 1, nullptr));
}

TEST(KernelSemaphore, EveryReleaseIsConsumedOnceAcrossThreads) {
    Handle sem(CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr));
    constexpr int kPerProducer = 5000;
    std::atomic<int> taken{0};
    auto consumer = [&] {
        while (WaitForSingleObject(sem, 300) == WAIT_OBJECT_0) ++taken;
        return 0u;
    };
    auto producer = [&] {
        for (int i = 0; i < kPerProducer; ++i) ReleaseSemaphore(sem, 1, nullptr);
        return 0u;
    };
    LayerThread c1(consumer), c2(consumer), p1(producer), p2(producer);
    HANDLE all[] = {c1.handle(), c2.handle(), p1.handle(), p2.handle()};
    EXPECT_EQ(WaitForMultipleObjects(4, all, TRUE, 20000), WAIT_OBJECT_0);
    // 2 * 5000 = 10000: a smaller number would mean a lost release, a larger one a count taken
    // twice.
    EXPECT_EQ(taken.load(), 2 * kPerProducer);
}

// ---- waits on several objects ----

TEST(KernelWaitMultiple, AnyTakesTheLowestSignalledOnly) {
    // All three reset themselves when waited on, and only e1 and e2 start set.
    Handle e0(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    Handle e1(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    Handle e2(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    HANDLE hs[] = {e0, e1, e2};
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
    // Only the one returned was consumed.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 2);
    // Both signals are used up by now. The 50 ms take the call through the blocking path, not just
    // the poll.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 50), WAIT_TIMEOUT);
}

TEST(KernelWaitMultiple, AllWaitsForEveryObjectAndTakesNothingBefore) {
    Handle ev(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    Handle sem(CreateSemaphoreA(nullptr, 0, 5, nullptr));
    HANDLE hs[] = {ev, sem};
    // The event is set but the semaphore is at 0, so the wait for all cannot complete.
    EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 50), WAIT_TIMEOUT);
    // The event that was set alone was not consumed by the failed wait.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    // Set again, because the check above consumed it.
    SetEvent(ev);

    LayerThread releaser([&] {
        Sleep(50);
        // Releases 2 although the wait needs 1, so the count left over shows how many were taken.
        ReleaseSemaphore(sem, 2, nullptr);
        return 0u;
    });
    EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, kSoon), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    // One of the two counts was taken.
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
}

TEST(KernelWaitMultiple, AllRefusesTheSameObjectTwice) {
    // Windows refuses duplicates in a wait for all; taking a count of 1 twice would drive
    // the semaphore below zero.
    Handle sem(CreateSemaphoreA(nullptr, 1, 5, nullptr));
    HANDLE twice[] = {sem, sem};
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The one count is still there, so the refused call consumed nothing.
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
    // In a wait for any, a duplicate is harmless.
    ReleaseSemaphore(sem, 1, nullptr);
    // The search stops at index 0 after a single acquire, so the count goes from 1 to 0.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
}

// ---- critical sections ----

TEST(KernelCriticalSection, IsRecursiveAndExcludesOtherThreads) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    // The attempt needs a thread of its own: on the owning thread it would succeed as a recursive
    // enter.
    auto tryOther = [&] {
        std::atomic<bool> got{false};
        std::thread t([&] {
            if (TryEnterCriticalSection(&cs)) {
                got = true;
                // Left by the thread that entered, since only the owner may unlock.
                LeaveCriticalSection(&cs);
            }
        });
        t.join();
        return got.load();
    };
    EXPECT_FALSE(tryOther());
    LeaveCriticalSection(&cs);
    // Entered twice and left once, the section still belongs to this thread.
    EXPECT_FALSE(tryOther());
    LeaveCriticalSection(&cs);
    EXPECT_TRUE(tryOther());
    DeleteCriticalSection(&cs);
}

TEST(KernelCriticalSection, ContendedEnterWaitsForTheOwner) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    // The number of threads inside the section. It is changed with interlocked calls, so that an
    // overlap would be counted correctly even if the section failed to exclude.
    LONG volatile inside = 0;
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 2000; ++j) {
                EnterCriticalSection(&cs);
                if (InterlockedIncrement(&inside) != 1) ++overlaps;
                InterlockedDecrement(&inside);
                LeaveCriticalSection(&cs);
            }
        });
    // All threads must be out of the section before it is deleted below.
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    DeleteCriticalSection(&cs);
}

// ---- interlocked ----

TEST(KernelInterlocked, CountsFromManyThreadsWithoutLoss) {
    LONG volatile counter = 0;
    LONGLONG volatile wide = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 20000; ++j) {
                InterlockedIncrement(&counter);
                // Adds 2^32, which changes only the upper half of the value; an addition cut to 32
                // bits would leave wide at 0.
                InterlockedExchangeAdd64(&wide, 0x100000000LL);
            }
        });
    for (auto& t : threads) t.join();
    // 4 threads * 20000 rounds = 80000.
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(wide, 80000LL * 0x100000000LL);
    // The comparand 1 does not match, so the current value is returned and nothing is stored. The
    // next call matches, returns the old 80000 and stores 5.
    EXPECT_EQ(InterlockedCompareExchange(&counter, 5, 1), 80000);
    EXPECT_EQ(InterlockedCompareExchange(&counter, 5, 80000), 80000);
    EXPECT_EQ(counter, 5);
}
