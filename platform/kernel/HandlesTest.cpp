// Handles: a duplicate closes on its own, and a closed handle value never comes back.
#include <gtest/gtest.h>

#include "platform/Win32.h"
#include "platform/kernel/KernelTestSupport.h"

using platform::LayerThread;
using platform::Handle;
using platform::kSoon;

// The duplicate is closed while the thread still waits for go, so the original handle must still
// reach the running thread.
TEST(KernelHandle, DuplicateOutlivesTheCloseOfTheOther) {
    Handle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    LayerThread t([&] { return WaitForSingleObject(go, kSoon) == WAIT_OBJECT_0 ? 5u : 6u; });
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), t.handle(), GetCurrentProcess(), &dup, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    ASSERT_NE(dup, t.handle());
    EXPECT_TRUE(CloseHandle(dup));
    // Clears the last error so that the code checked below can only come from the second
    // CloseHandle.
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(dup));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(t.handle(), kSoon), WAIT_OBJECT_0);
    EXPECT_EQ(t.ExitCode(), 5u);
}

// The second event is made right after the first is closed, when a table that recycled values
// would hand the old one out again. The stale handle must then fail, not set the new event.
TEST(KernelHandle, ValuesAreNotReused) {
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(first));
    Handle second(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    EXPECT_NE(second.h, first);
    EXPECT_FALSE(SetEvent(first));
}
