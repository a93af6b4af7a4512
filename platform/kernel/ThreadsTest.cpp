// Threads: suspended start, ids and exit codes, and the deferred termination that parks a
// thread at its next wait.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Win32.h"
#include "platform/kernel/KernelTestSupport.h"

using platform::LayerThread;
using platform::Handle;
using platform::kSoon;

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
    // The new thread is held in the trampoline by its suspend count of 1, so the wait has to time
    // out before the body has run.
    EXPECT_EQ(WaitForSingleObject(t.handle(), 50), WAIT_TIMEOUT);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(t.ExitCode(), STILL_ACTIVE);
    // ResumeThread returns the count from before the call: 1 here, and the drop to 0 is what
    // releases the thread.
    EXPECT_EQ(ResumeThread(t.handle()), 1u);
    EXPECT_EQ(WaitForSingleObject(t.handle(), kSoon), WAIT_OBJECT_0);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(t.ExitCode(), 7u);
    // The open handle keeps the thread object usable after the end; a count already at 0 stays
    // there and is returned as 0.
    EXPECT_EQ(ResumeThread(t.handle()), 0u);
}

TEST(KernelThread, ReportsItsOwnIdAndEndThreadExitCode) {
    std::atomic<DWORD> seen{0};
    LayerThread t([&]() -> unsigned {
        seen = GetCurrentThreadId();
        // Does not return, which is why the lambda names its return type and has no return
        // statement.
        _endthreadex(33);
    });
    ASSERT_EQ(WaitForSingleObject(t.handle(), kSoon), WAIT_OBJECT_0);
    // The id handed out at creation and the one the thread reads itself both come from gettid, so
    // they must agree.
    EXPECT_EQ(seen.load(), t.id());
    EXPECT_NE(seen.load(), GetCurrentThreadId());
    EXPECT_EQ(t.ExitCode(), 33u);
}

// ---- deferred termination ----

namespace {

// Sets its flag when it is destroyed: a terminated thread must never run it.
struct UnwindWitness {
    // Points at a flag in the test's frame, which must outlive the witness if its destructor runs.
    std::atomic<bool>* flag;
    ~UnwindWitness() { *flag = true; }
};

}  // namespace

TEST(KernelTerminate, ParksAThreadBlockedInAWait) {
    Handle never(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    std::atomic<bool> pastWait{false}, unwound{false}, caught{false};
    LayerThread t([&]() -> unsigned {
        try {
            // Lives on the stack of the thread being terminated. Parking keeps that stack in place
            // without unwinding it, so the destructor must not run.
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
    // Gives the thread time to block, so that the termination has to wake it from inside the wait.
    Sleep(50);
    EXPECT_EQ(WaitForSingleObject(t.handle(), 0), WAIT_TIMEOUT);
    EXPECT_TRUE(TerminateThread(t.handle(), 42));
    // A parked thread counts as ended and signals its handle, although the underlying system
    // thread stays in its pause loop.
    ASSERT_EQ(WaitForSingleObject(t.handle(), kSoon), WAIT_OBJECT_0);
    EXPECT_EQ(t.ExitCode(), 42u);
    EXPECT_FALSE(pastWait.load());
    EXPECT_FALSE(unwound.load());
    EXPECT_FALSE(caught.load());
    // A second request on an ended thread changes nothing.
    EXPECT_TRUE(TerminateThread(t.handle(), 43));
    // The second call returns TRUE as soon as it sees the ended thread, before it stores 43, so
    // the first code stands.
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
    EXPECT_TRUE(TerminateThread(t.handle(), static_cast<DWORD>(-1)));
    ASSERT_EQ(WaitForSingleObject(t.handle(), kSoon), WAIT_OBJECT_0);
    // The exit code is an unsigned 32-bit value, so the -1 passed in reads back as 0xFFFFFFFF.
    EXPECT_EQ(t.ExitCode(), 0xFFFFFFFFu);
    EXPECT_FALSE(pastSleep.load());
}

TEST(KernelTerminate, BusyThreadParksAtItsNextWait) {
    std::atomic<bool> release{false}, started{false}, beforeWait{false}, afterWait{false};
    LayerThread t([&] {
        started = true;
        while (!release) {
        }  // busy, outside the layer
        beforeWait = true;
        // Even a zero sleep enters the layer, and that is where the pending request takes effect.
        Sleep(0);
        afterWait = true;
        return 0u;
    });
    while (!started) std::this_thread::yield();
    EXPECT_TRUE(TerminateThread(t.handle(), 9));
    // Not stopped asynchronously: it runs on and its handle is not yet signalled.
    EXPECT_EQ(WaitForSingleObject(t.handle(), 100), WAIT_TIMEOUT);
    // TerminateThread has only recorded the request and the code 9; the exit code stays
    // STILL_ACTIVE until the thread itself parks or exits.
    EXPECT_EQ(t.ExitCode(), STILL_ACTIVE);
    release = true;
    ASSERT_EQ(WaitForSingleObject(t.handle(), kSoon), WAIT_OBJECT_0);
    EXPECT_TRUE(beforeWait.load());
    EXPECT_FALSE(afterWait.load());
    EXPECT_EQ(t.ExitCode(), 9u);
}

TEST(KernelTerminate, ThreadThatReturnsBeforeItsNextWaitEndsAsTerminated) {
    std::atomic<bool> release{false}, started{false};
    LayerThread t([&] {
        started = true;
        while (!release) {
        }
        // The 3 goes to ExitThread, which replaces it with the recorded 11 because a termination
        // was requested first.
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
    // The request ends the trampoline's suspend loop although the count is still 1, and the thread
    // parks before its body is called.
    EXPECT_TRUE(TerminateThread(t.handle(), 4));
    ASSERT_EQ(WaitForSingleObject(t.handle(), kSoon), WAIT_OBJECT_0);
    // Takes the leftover count from 1 to 0; the thread is already parked, so even this must not
    // start the body.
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
    std::atomic<DWORD> seen{WAIT_FAILED};
    LayerThread watcher([&] {
        // Blocks on the victim's handle without a timeout, so the watcher can finish only if
        // parking the victim wakes its waiters.
        seen = WaitForSingleObject(victim.handle(), INFINITE);
        return 0u;
    });
    Sleep(50);
    TerminateThread(victim.handle(), 1);
    ASSERT_EQ(WaitForSingleObject(watcher.handle(), kSoon), WAIT_OBJECT_0);
    EXPECT_EQ(seen.load(), WAIT_OBJECT_0);
}

TEST(KernelTerminate, ThreadTerminatingItselfStopsThere) {
    // The thread needs its own handle, which exists only once the LayerThread constructor is done;
    // the event holds it back until the handle is stored.
    std::atomic<HANDLE> self{nullptr};
    std::atomic<bool> after{false};
    Handle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    LayerThread t([&] {
        WaitForSingleObject(go, kSoon);
        // The target is the calling thread, so it parks inside this call and the next line is not
        // reached.
        TerminateThread(self.load(), 12);
        after = true;
        return 0u;
    });
    self = t.handle();
    // Must follow the store to self, or the thread could pass a null handle to TerminateThread.
    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(t.handle(), kSoon), WAIT_OBJECT_0);
    EXPECT_FALSE(after.load());
    EXPECT_EQ(t.ExitCode(), 12u);
}

TEST(KernelTerminate, ReachesAThreadBlockedOnACriticalSection) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    // The test thread owns the section for the whole first half, so the other thread can only
    // block on it.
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
    Sleep(30);
    EXPECT_TRUE(TerminateThread(t.handle(), 2));
    ASSERT_EQ(WaitForSingleObject(t.handle(), kSoon), WAIT_OBJECT_0);
    EXPECT_FALSE(entered.load());
    // The parked thread never became the owner, so this release has to leave the section free for
    // the next one to enter.
    LeaveCriticalSection(&cs);
    // The lock still works for everyone else.
    std::thread other([&] {
        EnterCriticalSection(&cs);
        LeaveCriticalSection(&cs);
    });
    other.join();
    DeleteCriticalSection(&cs);
}

TEST(KernelTerminate, RefusesWhatIsNotAThread) {
    // A valid handle of another kind: the lookup asks for a thread object and gets none, so the
    // call fails as for a bad handle.
    Handle ev(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    SetLastError(0);
    EXPECT_FALSE(TerminateThread(ev, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}
