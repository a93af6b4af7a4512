/*
 * Exercises the kernel layer's handles, waits, synchronisation objects, threads, clocks and exit
 * status through its public calls. A test makes its own objects, drives them from the test thread
 * and, where blocking or ordering matters, from threads started through LayerThread or
 * std::thread, then compares return values, exit codes and shared atomics. Where the last error is
 * checked, it is set to 0 first, so a code left by an earlier call cannot pass. Short sleeps give
 * another thread time to block. The termination tests rely on a stopped thread being parked rather
 * than unwound, so its handle becomes signalled while its stack frames stay as they were.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/Win32.h"

namespace {

// Generous upper bound for anything that should happen "at once".
constexpr DWORD kSoon = 5000;

// A thread started through the layer, its handle closed at the end of the test.
class LayerThread {
public:
    // The new thread receives this as its argument and calls body_ through it, so the object must
    // keep its address and outlive the body. The three members are initialised before the
    // constructor's own block runs, so body_ is complete when the thread starts. F must be
    // callable with no arguments and give a value that converts to unsigned, which becomes the
    // exit code.
    template <class F>
    explicit LayerThread(F body, bool suspended = false) : body_(std::move(body)) {
        uintptr_t h = _beginthreadex(
            nullptr, 0, [](void* p) -> unsigned { return static_cast<LayerThread*>(p)->body_(); }, this,
            suspended ? CREATE_SUSPENDED : 0, &id_);
        // A failed start returns 0, which becomes a null handle here, and the destructor then
        // closes nothing.
        handle_ = reinterpret_cast<HANDLE>(h);
    }
    // Closes the handle without waiting for the thread or stopping it. A test therefore waits on
    // handle() before the object goes out of scope, since a running body still uses body_ and the
    // locals it captured by reference.
    ~LayerThread() {
        if (handle_) CloseHandle(handle_);
    }
    HANDLE handle() const { return handle_; }
    unsigned id() const { return id_; }
    // Gives STILL_ACTIVE until the thread has ended or has been parked by a termination request. A
    // failed query is recorded as a test failure and does not end the test.
    DWORD ExitCode() const {
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(handle_, &code));
        return code;
    }

private:
    // Called on the new thread, not on the one that built the object.
    std::function<unsigned()> body_;
    HANDLE handle_ = nullptr;
    // Filled in by _beginthreadex; 0 until then.
    unsigned id_ = 0;
};

// Owns a handle for one scope and converts to HANDLE, so it can be passed straight to the layer's
// calls. Declare it before the threads that use it: locals are destroyed in reverse order, so the
// object is closed after them.
struct Handle {
    explicit Handle(HANDLE h) : h(h) {}
    ~Handle() {
        if (h) CloseHandle(h);
    }
    operator HANDLE() const { return h; }
    HANDLE h;
};

}  // namespace

// ---- waits and time-outs ----

TEST(KernelWait, TimesOutNoEarlierThanAsked) {
    Handle ev(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(ev.h);
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(WaitForSingleObject(ev, 120), WAIT_TIMEOUT);
    ULONGLONG elapsed = GetTickCount64() - start;
    // The bound is 119 rather than 120 to allow one millisecond of rounding between the wait and
    // the tick count.
    EXPECT_GE(elapsed, 119);
    EXPECT_LT(elapsed, kSoon);

    // A time-out of 0 only polls: an unset event gives WAIT_TIMEOUT without blocking.
    start = GetTickCount64();
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    EXPECT_LT(GetTickCount64() - start, kSoon);
}

// The 50 ms sleep makes it likely that the test thread is already blocked when the event is set.
// The result does not depend on it: an auto-reset event set early stays set until a wait consumes
// it.
TEST(KernelWait, WakesWhenSignalledFromAnotherThread) {
    Handle ev(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    LayerThread setter([&] {
        Sleep(50);
        SetEvent(ev);
        return 0u;
    });
    EXPECT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(setter.handle(), kSoon), WAIT_OBJECT_0);
}

TEST(KernelWait, RejectsBadArguments) {
    // Created set, so a call that skipped its argument check would return WAIT_OBJECT_0 instead of
    // failing.
    Handle ev(CreateEventA(nullptr, TRUE, TRUE, nullptr));
    // One slot more than the limit, 65 in all, so the oversized count in the cases still describes
    // real array elements.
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
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, FALSE, 0), WAIT_FAILED) << c.count;
        EXPECT_EQ(GetLastError(), c.error) << c.count;
    }
    // A non-null value that no create call returned. It has to fail as an invalid handle and not
    // look like an object that is merely unset.
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFF0000));
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// ---- events ----

TEST(KernelEvent, ManualResetReleasesEveryWaitUntilReset) {
    Handle ev(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    EXPECT_TRUE(SetEvent(ev));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(ev));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
}

// The event starts set, so the first wait succeeds and resets it, and the second finds it unset.
TEST(KernelEvent, AutoResetReleasesExactlyOneWait) {
    Handle ev(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);

    // Two threads blocked on it, one SetEvent: exactly one of them returns.
    std::atomic<int> woke{0};
    // The 400 ms limit is what lets the losing thread finish. With one SetEvent, one waiter adds 1
    // to woke and the other times out and returns without counting.
    auto waiter = [&] {
        if (WaitForSingleObject(ev, 400) == WAIT_OBJECT_0) ++woke;
        return 0u;
    };
    LayerThread a(waiter), b(waiter);
    Sleep(50);
    SetEvent(ev);
    HANDLE both[] = {a.handle(), b.handle()};
    // Waits for both threads to end, so woke is final when it is read.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, kSoon), WAIT_OBJECT_0);
    EXPECT_EQ(woke.load(), 1);
    // The winning waiter consumed the signal, so nothing is left over for a later wait.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
}

// The two threads alternate strictly: each sets the other's event and then waits for its own. A
// signal may arrive before the other side has begun to wait, and the event must hold it until
// then. One lost signal would stall both sides, and the 10-second limits turn that into a failure
// instead of a hang.
TEST(KernelEvent, PingPongLosesNoWakeUp) {
    Handle ping(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    Handle pong(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    constexpr int kRounds = 20000;
    LayerThread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (WaitForSingleObject(ping, 10000) != WAIT_OBJECT_0) return 1u;
            SetEvent(pong);
        }
        return 0u;
    });
    int rounds = 0;
    // Counts completed exchanges only; a time-out leaves the loop early with rounds below kRounds.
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
    // Starts at 2 with a maximum of 3. Two waits bring the count to 0 and the third times out.
    Handle sem(CreateSemaphoreA(nullptr, 2, 3, nullptr));
    ASSERT_TRUE(sem.h);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);

    LONG previous = -1;
    // The count goes from 0 to 3, exactly the maximum, and previous receives the value before the
    // release.
    EXPECT_TRUE(ReleaseSemaphore(sem, 3, &previous));
    EXPECT_EQ(previous, 0);
    // Above the maximum: refused, and the count stays as it was.
    SetLastError(0);
    EXPECT_FALSE(ReleaseSemaphore(sem, 1, &previous));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0) << i;
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);

    // A release of 0 is an invalid argument, unlike exceeding the maximum, which has its own error
    // code. The previous count is optional, so null is passed.
    SetLastError(0);
    EXPECT_FALSE(ReleaseSemaphore(sem, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The maximum must be at least 1 and the initial count must lie between 0 and the maximum: 6 of 5
// is refused, and so is 0 of 0.
TEST(KernelSemaphore, RejectsBadCounts) {
    struct Case {
        LONG initial, maximum;
    } cases[] = {{0, 0}, {-1, 5}, {6, 5}, {0, -1}};
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(CreateSemaphoreA(nullptr, c.initial, c.maximum, nullptr), nullptr) << c.initial << "/" << c.maximum;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // The largest LONG is a legal maximum. At that count, adding 1 in signed 32-bit arithmetic
    // would overflow, so the limit check has to refuse the release without forming that sum.
    Handle big(CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr));
    EXPECT_TRUE(big.h);
    EXPECT_TRUE(ReleaseSemaphore(big, 0x7FFFFFFF, nullptr));
    EXPECT_FALSE(ReleaseSemaphore(big, 1, nullptr));
}

// A consumer stops when 300 ms pass without a count to take, which is how it learns that the
// producers are done. Two producers release 5000 each, so taken must be 10000: a lower total means
// a lost release, a higher one means a release taken twice.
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
    EXPECT_EQ(taken.load(), 2 * kPerProducer);
}

// ---- waits on several objects ----

TEST(KernelWaitMultiple, AnyTakesTheLowestSignalledOnly) {
    Handle e0(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    Handle e1(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    Handle e2(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    HANDLE hs[] = {e0, e1, e2};
    // e0 is unset while e1 and e2 are set, so index 1 is returned and only e1 is reset. The next
    // call finds e2 at index 2, and the third finds nothing.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
    // Only the one returned was consumed.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 50), WAIT_TIMEOUT);
}

TEST(KernelWaitMultiple, AllWaitsForEveryObjectAndTakesNothingBefore) {
    Handle ev(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    Handle sem(CreateSemaphoreA(nullptr, 0, 5, nullptr));
    HANDLE hs[] = {ev, sem};
    EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 50), WAIT_TIMEOUT);
    // The event that was set alone was not consumed by the failed wait.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    // The check above consumed the auto-reset event, so it is set again before the wait that
    // should succeed.
    SetEvent(ev);

    LayerThread releaser([&] {
        Sleep(50);
        // Releases 2 although the wait for all needs 1, so the count left over shows how many it
        // took.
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
    // The refused call must leave the count at 1: one wait succeeds and the next times out.
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
    // In a wait for any, a duplicate is harmless.
    ReleaseSemaphore(sem, 1, nullptr);
    // Both entries are ready, and the lower index, 0, is reported.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
}

// ---- critical sections ----

TEST(KernelCriticalSection, IsRecursiveAndExcludesOtherThreads) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    // Tries the lock from a fresh thread, because the owner itself could always enter again. A
    // successful try is undone at once, so the probe leaves the lock as it found it.
    auto tryOther = [&] {
        std::atomic<bool> got{false};
        std::thread t([&] {
            if (TryEnterCriticalSection(&cs)) {
                got = true;
                LeaveCriticalSection(&cs);
            }
        });
        t.join();
        return got.load();
    };
    // The owner has entered twice, so the lock stays held after the first leave and is free only
    // after the second.
    EXPECT_FALSE(tryOther());
    LeaveCriticalSection(&cs);
    EXPECT_FALSE(tryOther());
    LeaveCriticalSection(&cs);
    EXPECT_TRUE(tryOther());
    DeleteCriticalSection(&cs);
}

// ---- threads ----

TEST(KernelThread, SuspendedThreadRunsOnlyOnResume) {
    std::atomic<int> ran{0};
    LayerThread t(
        [&] {
            ++ran;
            return 7u;
        },
        true);
    ASSERT_TRUE(t.handle());
    EXPECT_NE(t.id(), 0u);
    EXPECT_EQ(WaitForSingleObject(t.handle(), 50), WAIT_TIMEOUT);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(t.ExitCode(), STILL_ACTIVE);
    // ResumeThread returns the suspend count from before the call: 1 here, and 0 for the later
    // call on the ended thread.
    EXPECT_EQ(ResumeThread(t.handle()), 1u);
    EXPECT_EQ(WaitForSingleObject(t.handle(), kSoon), WAIT_OBJECT_0);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(t.ExitCode(), 7u);
    EXPECT_EQ(ResumeThread(t.handle()), 0u);
}

TEST(KernelThread, ReportsItsOwnIdAndEndThreadExitCode) {
    std::atomic<DWORD> seen{0};
    // The return type is written out because _endthreadex does not return and the body has no
    // return statement from which to deduce unsigned.
    LayerThread t([&]() -> unsigned {
        seen = GetCurrentThreadId();
        _endthreadex(33);
    });
    ASSERT_EQ(WaitForSingleObject(t.handle(), kSoon), WAIT_OBJECT_0);
    EXPECT_EQ(seen.load(), t.id());
    EXPECT_NE(seen.load(), GetCurrentThreadId());
    EXPECT_EQ(t.ExitCode(), 33u);
}

// The thread is held on go, so it is still running when the duplicate is closed. That close must
// invalidate only the duplicate's value: the original handle still has to report the end of the
// thread and its exit code.
TEST(KernelThread, HandleOutlivesCloseOfAnotherHandle) {
    Handle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    LayerThread t([&] { return WaitForSingleObject(go, kSoon) == WAIT_OBJECT_0 ? 5u : 6u; });
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), t.handle(), GetCurrentProcess(), &dup, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    ASSERT_NE(dup, t.handle());
    EXPECT_TRUE(CloseHandle(dup));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(dup));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(t.handle(), kSoon), WAIT_OBJECT_0);
    EXPECT_EQ(t.ExitCode(), 5u);
}

TEST(KernelThread, HandleValuesAreNotReused) {
    // Kept as a plain HANDLE because the test closes it by hand; a Handle wrapper would close it a
    // second time.
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(first));
    Handle second(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    EXPECT_NE(second.h, first);
    // The stale value must be refused and must not reach the newer event. Windows itself may reuse
    // a closed handle's value, so this is a stricter rule of the layer.
    EXPECT_FALSE(SetEvent(first));
}

// ---- deferred termination ----

namespace {

// Sets its flag when it is destroyed: a terminated thread must never run it.
struct UnwindWitness {
    std::atomic<bool>* flag;
    ~UnwindWitness() { *flag = true; }
};

}  // namespace

TEST(KernelTerminate, ParksAThreadBlockedInAWait) {
    Handle never(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    std::atomic<bool> pastWait{false}, unwound{false}, caught{false};
    // The body captures locals by reference. After the request it is parked for good inside the
    // wait, so it does not touch them again once the test has returned.
    LayerThread t([&]() -> unsigned {
        try {
            UnwindWitness w{&unwound};
            // A noexcept frame and a catch-all around the wait: a forced unwind would
            // abort the process here.
            [&]() noexcept { WaitForSingleObject(never, INFINITE); }();
            pastWait = true;
        } catch (...) {
            caught = true;
        }
        return 0;
    });
    // Gives the thread time to block, so the request meets it inside the wait; the poll below
    // confirms that it has not ended.
    Sleep(50);
    EXPECT_EQ(WaitForSingleObject(t.handle(), 0), WAIT_TIMEOUT);
    EXPECT_TRUE(TerminateThread(t.handle(), 42));
    ASSERT_EQ(WaitForSingleObject(t.handle(), kSoon), WAIT_OBJECT_0);
    EXPECT_EQ(t.ExitCode(), 42u);
    EXPECT_FALSE(pastWait.load());
    EXPECT_FALSE(unwound.load());
    EXPECT_FALSE(caught.load());
    // A second request on an ended thread changes nothing.
    EXPECT_TRUE(TerminateThread(t.handle(), 43));
    EXPECT_EQ(t.ExitCode(), 42u);
}

TEST(KernelTerminate, ParksAThreadInSleep) {
    std::atomic<bool> pastSleep{false};
    LayerThread t([&] {
        Sleep(INFINITE);
        pastSleep = true;
        return 0u;
    });
    Sleep(50);
    // Exit codes are unsigned 32-bit values, so -1 is read back as 0xFFFFFFFF.
    EXPECT_TRUE(TerminateThread(t.handle(), static_cast<DWORD>(-1)));
    ASSERT_EQ(WaitForSingleObject(t.handle(), kSoon), WAIT_OBJECT_0);
    EXPECT_EQ(t.ExitCode(), 0xFFFFFFFFu);
    EXPECT_FALSE(pastSleep.load());
}

// The request arrives while the thread spins outside the layer, so it can only be left pending.
// Once released, the thread sets beforeWait, reaches Sleep and is parked there, which leaves
// afterWait false.
TEST(KernelTerminate, BusyThreadParksAtItsNextWait) {
    std::atomic<bool> release{false}, started{false}, beforeWait{false}, afterWait{false};
    LayerThread t([&] {
        started = true;
        while (!release) {
        }  // busy, outside the layer
        beforeWait = true;
        // Even a sleep of 0 counts as a wait at which a pending request takes effect.
        Sleep(0);
        afterWait = true;
        return 0u;
    });
    while (!started) std::this_thread::yield();
    EXPECT_TRUE(TerminateThread(t.handle(), 9));
    // Not stopped asynchronously: it runs on and its handle is not yet signalled.
    EXPECT_EQ(WaitForSingleObject(t.handle(), 100), WAIT_TIMEOUT);
    EXPECT_EQ(t.ExitCode(), STILL_ACTIVE);
    release = true;
    ASSERT_EQ(WaitForSingleObject(t.handle(), kSoon), WAIT_OBJECT_0);
    EXPECT_TRUE(beforeWait.load());
    EXPECT_FALSE(afterWait.load());
    EXPECT_EQ(t.ExitCode(), 9u);
}

// This thread reaches no wait after the request, so the pending request is applied when its
// function returns. The requested code 11 replaces the returned 3.
TEST(KernelTerminate, ThreadThatReturnsBeforeItsNextWaitEndsAsTerminated) {
    std::atomic<bool> release{false}, started{false};
    LayerThread t([&] {
        started = true;
        while (!release) {
        }
        return 3u;
    });
    while (!started) std::this_thread::yield();
    EXPECT_TRUE(TerminateThread(t.handle(), 11));
    release = true;
    ASSERT_EQ(WaitForSingleObject(t.handle(), kSoon), WAIT_OBJECT_0);
    EXPECT_EQ(t.ExitCode(), 11u);
}

TEST(KernelTerminate, SuspendedThreadNeverRuns) {
    std::atomic<bool> ran{false};
    LayerThread t(
        [&] {
            ran = true;
            return 0u;
        },
        true);
    EXPECT_TRUE(TerminateThread(t.handle(), 4));
    ASSERT_EQ(WaitForSingleObject(t.handle(), kSoon), WAIT_OBJECT_0);
    // Resuming after termination must not start the body. The short sleep gives a wrongly started
    // thread time to set ran.
    ResumeThread(t.handle());
    Sleep(20);
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(t.ExitCode(), 4u);
}

TEST(KernelTerminate, WaitersOnTheThreadAreWoken) {
    Handle never(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    LayerThread victim([&] {
        WaitForSingleObject(never, INFINITE);
        return 0u;
    });
    // Starts as WAIT_FAILED, so the final check passes only if the watcher's wait really returned
    // WAIT_OBJECT_0.
    std::atomic<DWORD> seen{WAIT_FAILED};
    LayerThread watcher([&] {
        seen = WaitForSingleObject(victim.handle(), INFINITE);
        return 0u;
    });
    Sleep(50);
    TerminateThread(victim.handle(), 1);
    ASSERT_EQ(WaitForSingleObject(watcher.handle(), kSoon), WAIT_OBJECT_0);
    EXPECT_EQ(seen.load(), WAIT_OBJECT_0);
}

TEST(KernelTerminate, ThreadTerminatingItselfStopsThere) {
    std::atomic<HANDLE> self{nullptr};
    std::atomic<bool> after{false};
    Handle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    // The handle is known only after the constructor has returned, so the thread waits on go until
    // self has been stored. Terminating itself must not return to the body, which is why after
    // stays false.
    LayerThread t([&] {
        WaitForSingleObject(go, kSoon);
        TerminateThread(self.load(), 12);
        after = true;
        return 0u;
    });
    self = t.handle();
    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(t.handle(), kSoon), WAIT_OBJECT_0);
    EXPECT_FALSE(after.load());
    EXPECT_EQ(t.ExitCode(), 12u);
}

TEST(KernelTerminate, ReachesAThreadBlockedOnACriticalSection) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    // The test thread owns the lock throughout, so t can only block in its own enter call.
    EnterCriticalSection(&cs);
    std::atomic<bool> entered{false}, started{false};
    LayerThread t([&] {
        started = true;
        EnterCriticalSection(&cs);
        entered = true;
        LeaveCriticalSection(&cs);
        return 0u;
    });
    while (!started) std::this_thread::yield();
    // started is set just before the enter call, so a short pause lets the thread actually block
    // there.
    Sleep(30);
    EXPECT_TRUE(TerminateThread(t.handle(), 2));
    ASSERT_EQ(WaitForSingleObject(t.handle(), kSoon), WAIT_OBJECT_0);
    EXPECT_FALSE(entered.load());
    LeaveCriticalSection(&cs);
    // The lock still works for everyone else.
    std::thread other([&] {
        EnterCriticalSection(&cs);
        LeaveCriticalSection(&cs);
    });
    // The join returns only if the lock could be entered, which shows that the parked waiter was
    // not made its owner.
    other.join();
    DeleteCriticalSection(&cs);
}

TEST(KernelCriticalSection, ContendedEnterWaitsForTheOwner) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    LONG volatile inside = 0;
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 2000; ++j) {
                EnterCriticalSection(&cs);
                // InterlockedIncrement returns the new value, so a thread alone in the section
                // sees 1; a result of 2 or more means that another was inside too. The counter is
                // interlocked so that it stays exact even if the lock fails to exclude.
                if (InterlockedIncrement(&inside) != 1) ++overlaps;
                InterlockedDecrement(&inside);
                LeaveCriticalSection(&cs);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    DeleteCriticalSection(&cs);
}

// The event handle is valid but of the wrong kind, and that is reported as an invalid handle too.
TEST(KernelTerminate, RefusesWhatIsNotAThread) {
    Handle ev(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    SetLastError(0);
    EXPECT_FALSE(TerminateThread(ev, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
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
                // Each step adds 2 to the power 32, which changes only the upper half of the
                // value, so an addition done in 32 bits would leave wide at 0.
                InterlockedExchangeAdd64(&wide, 0x100000000LL);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(wide, 80000LL * 0x100000000LL);
    // The old value is returned whether or not the exchange happens. Comparand 1 does not match
    // 80000, so nothing is stored; the next call matches and stores 5.
    EXPECT_EQ(InterlockedCompareExchange(&counter, 5, 1), 80000);
    EXPECT_EQ(InterlockedCompareExchange(&counter, 5, 80000), 80000);
    EXPECT_EQ(counter, 5);
}

// ---- time ----

TEST(KernelTime, TickCountIsTheWrappingLowPartOfTheLongCount) {
    // tick is read between the two long counts, so its distance from before cannot exceed the
    // whole interval. If the low part of before is 0xFFFFFFFE and tick is 1, the unsigned
    // difference is 3.
    ULONGLONG before = GetTickCount64();
    DWORD tick = GetTickCount();
    ULONGLONG after = GetTickCount64();
    // Differences in DWORD arithmetic stay right across a wrap.
    EXPECT_LE(static_cast<DWORD>(tick - static_cast<DWORD>(before)), static_cast<DWORD>(after - before));

    DWORD start = GetTickCount();
    Sleep(60);
    DWORD elapsed = GetTickCount() - start;
    EXPECT_GE(elapsed, 59u);
    EXPECT_LT(elapsed, kSoon);
}

TEST(KernelTime, LocalTimeIsAPlausibleDate) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    EXPECT_GE(st.wYear, 2020);
    EXPECT_GE(st.wMonth, 1);
    EXPECT_LE(st.wMonth, 12);
    EXPECT_LE(st.wHour, 23);
    EXPECT_LE(st.wMilliseconds, 999);

    FILETIME ft;
    SYSTEMTIME round;
    // The third value is the day of the week, so the day of the month is the 23. The conversion to
    // FILETIME and back must keep the fields down to the milliseconds.
    SYSTEMTIME fixed = {2009, 11, 1, 23, 15, 55, 7, 42};
    ASSERT_TRUE(SystemTimeToFileTime(&fixed, &ft));
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &round));
    EXPECT_EQ(round.wYear, 2009);
    EXPECT_EQ(round.wDay, 23);
    EXPECT_EQ(round.wSecond, 7);
    EXPECT_EQ(round.wMilliseconds, 42);
}

TEST(KernelSystem, ReportsProcessorsAndMemory) {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    EXPECT_GE(si.dwNumberOfProcessors, 1u);
    MEMORYSTATUSEX ms{};
    // dwLength is still 0 here, and the call must refuse a structure whose size the caller has not
    // filled in.
    EXPECT_FALSE(GlobalMemoryStatusEx(&ms));
    ms.dwLength = sizeof(ms);
    ASSERT_TRUE(GlobalMemoryStatusEx(&ms));
    EXPECT_GT(ms.ullTotalPhys, 0u);
    EXPECT_LE(ms.ullAvailPhys, ms.ullTotalPhys);
}

// ---- exit status ----

TEST(KernelExitStatus, KeepsTheLowByteButNeverTurnsAFailureIntoSuccess) {
    // 400020 is 0x61A94, whose low byte 0x94 gives 148, and -1 gives 255. 256 and -256 have a low
    // byte of 0 but are not zero, so they give 1. 0x100000000 also gives 1, which requires the
    // non-zero test to look at all 64 bits and not at a truncated int.
    struct Case {
        long long result;
        int status;
    } cases[] = {
        {0, 0},        {1, 1},     {87, 87},       {255, 255},     {256, 1},
        {0x1FF, 255},  {400020, 148}, {-1, 255},   {-256, 1},      {0x100000000LL, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::ExitStatusFor(c.result), c.status) << c.result;
}
