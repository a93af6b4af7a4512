/*
 * Checks that a thread created suspended runs only after ResumeThread, and that its return value
 * becomes its exit code.
 */
#include <gtest/gtest.h>

#include "platform/Win32.h"

TEST(KernelSmoke, SuspendedThreadRunsOnResume) {
    static LONG ran = 0;
    unsigned tid = 0;
    uintptr_t h = _beginthreadex(nullptr, 0, [](void*) -> unsigned { InterlockedIncrement(&ran); return 7; },
                                 nullptr, CREATE_SUSPENDED, &tid);
    ASSERT_NE(h, 0u);
    HANDLE th = reinterpret_cast<HANDLE>(h);
    EXPECT_EQ(WaitForSingleObject(th, 50), WAIT_TIMEOUT);
    EXPECT_EQ(ran, 0);
    // ResumeThread returns the suspend count from before the call, so 1 means this call released
    // the thread.
    EXPECT_EQ(ResumeThread(th), 1u);
    EXPECT_EQ(WaitForSingleObject(th, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(th, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(ran, 1);
    CloseHandle(th);
}
