// Time: tick counts and the local time.
#include <gtest/gtest.h>

#include "platform/Win32.h"
#include "platform/kernel/KernelTestSupport.h"

using platform::kSoon;

TEST(KernelTime, TickCountIsTheWrappingLowPartOfTheLongCount) {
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
    SYSTEMTIME fixed = {2009, 11, 1, 23, 15, 55, 7, 42};
    ASSERT_TRUE(SystemTimeToFileTime(&fixed, &ft));
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &round));
    EXPECT_EQ(round.wYear, 2009);
    EXPECT_EQ(round.wDay, 23);
    EXPECT_EQ(round.wSecond, 7);
    EXPECT_EQ(round.wMilliseconds, 42);
}
