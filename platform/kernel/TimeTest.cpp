// Time: tick counts, the performance counter, the local time and its FILETIME form.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/Win32.h"
#include "platform/kernel/KernelTestSupport.h"

using platform::kSoon;

// Exercises the clocks and the time conversions through the public calls. Clock tests use Sleep
// and wide upper bounds, since a loaded machine may wake late. Conversion tests use fixed dates
// with known tick values and go both ways, then feed values just outside the accepted ranges.
TEST(KernelTime, TickCountIsTheWrappingLowPartOfTheLongCount) {
    ULONGLONG before = GetTickCount64();
    DWORD tick = GetTickCount();
    ULONGLONG after = GetTickCount64();
    // Differences in DWORD arithmetic stay right across a wrap.
    EXPECT_LE(static_cast<DWORD>(tick - static_cast<DWORD>(before)), static_cast<DWORD>(after - before));

    DWORD start = GetTickCount();
    Sleep(60);
    // Unsigned subtraction gives the right span even if the count wraps in between: 5 - 0xFFFFFFFB
    // is 10.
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
    // The third field is the day of the week, so this is Monday the 23rd, not the 1st.
    SYSTEMTIME fixed = {2009, 11, 1, 23, 15, 55, 7, 42};
    ASSERT_TRUE(SystemTimeToFileTime(&fixed, &ft));
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &round));
    EXPECT_EQ(round.wYear, 2009);
    EXPECT_EQ(round.wDay, 23);
    EXPECT_EQ(round.wSecond, 7);
    EXPECT_EQ(round.wMilliseconds, 42);
}

TEST(KernelTime, SystemTimeAndFileTimeConvertAtTheirKnownValues) {
    struct Case {
        SYSTEMTIME st;  // wDayOfWeek as FileTimeToSystemTime gives it (Sunday 0)
        ULONGLONG ticks;
    };
    // Tick 0 is the start of 1601, and the second row is the Unix epoch in 100 ns ticks. The last
    // row is 2^31 seconds after that epoch, one more than a signed 32-bit time holds, plus 999 ms.
    const Case cases[] = {
        {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
        {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ULL},
        {{2009, 11, 1, 23, 15, 55, 7, 42}, 129034653070420000ULL},
        {{2038, 1, 2, 19, 3, 14, 8, 999}, 137919572489990000ULL},
    };
    for (const Case& c : cases) {
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft)) << c.st.wYear;
        EXPECT_EQ((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, c.ticks) << c.st.wYear;
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back)) << c.st.wYear;
        // Compares all the fields at once, so the weekday worked out on the way back is checked
        // too.
        EXPECT_EQ(std::memcmp(&back, &c.st, sizeof(back)), 0) << c.st.wYear;
    }
}

TEST(KernelTime, OutOfRangeTimesAreRefusedWithInvalidParameter) {
    // Each row breaks one limit: month 13, day 0, hour 24, 1000 ms, and a year before 1601.
    const SYSTEMTIME bad[] = {
        {2009, 13, 0, 1, 0, 0, 0, 0}, {2009, 11, 0, 0, 0, 0, 0, 0},  {2009, 11, 0, 23, 24, 0, 0, 0},
        {2009, 11, 0, 23, 0, 0, 0, 1000}, {1600, 12, 0, 31, 0, 0, 0, 0},
    };
    for (const SYSTEMTIME& st : bad) {
        FILETIME ft{};
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // The low half comes first, so this is 2^63 ticks, the smallest value refused.
    FILETIME negative{0, 0x80000000u};
    SYSTEMTIME st;
    SetLastError(0);
    EXPECT_FALSE(FileTimeToSystemTime(&negative, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(KernelTime, PerformanceCounterAdvancesAtItsFrequency) {
    LARGE_INTEGER frequency, before, after;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    ASSERT_GT(frequency.QuadPart, 0);
    ASSERT_TRUE(QueryPerformanceCounter(&before));
    Sleep(20);
    ASSERT_TRUE(QueryPerformanceCounter(&after));
    // Multiplying before dividing keeps the milliseconds: 20000000 counts * 1000 / 1000000000 is
    // 20.
    LONGLONG elapsedMs = (after.QuadPart - before.QuadPart) * 1000 / frequency.QuadPart;
    EXPECT_GE(elapsedMs, 20);
    EXPECT_LT(elapsedMs, static_cast<LONGLONG>(kSoon));
}
