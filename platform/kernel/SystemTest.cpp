// The machine and the process: processor and memory figures, the exit status.
#include <gtest/gtest.h>

#include "platform/Win32.h"

// Checks that the machine figures are plausible rather than exact, that a memory query is refused
// until dwLength is set, and how wide results fold into an exit status.
TEST(KernelSystem, ReportsProcessorsAndMemory) {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    EXPECT_GE(si.dwNumberOfProcessors, 1u);
    MEMORYSTATUSEX ms{};
    EXPECT_FALSE(GlobalMemoryStatusEx(&ms));
    ms.dwLength = sizeof(ms);
    ASSERT_TRUE(GlobalMemoryStatusEx(&ms));
    EXPECT_GT(ms.ullTotalPhys, 0u);
    EXPECT_LE(ms.ullAvailPhys, ms.ullTotalPhys);
}

// ---- exit status ----

TEST(KernelExitStatus, KeepsTheLowByteButNeverTurnsAFailureIntoSuccess) {
    // 400020 is 0x61A94, whose low byte 0x94 is 148; 256 has a zero low byte and so becomes 1.
    struct Case {
        long long result;
        int status;
    } cases[] = {
        {0, 0},        {1, 1},     {87, 87},       {255, 255},     {256, 1},
        {0x1FF, 255},  {400020, 148}, {-1, 255},   {-256, 1},      {0x100000000LL, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::ExitStatusFor(c.result), c.status) << c.result;
}
