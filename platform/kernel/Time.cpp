// Time: tick counts, the performance counter, the local time and the conversions between
// FILETIME and SYSTEMTIME.
#include "platform/kernel/Kernel.h"

#include <time.h>

#include "platform/kernel/Failure.h"
#include "platform/kernel/FileTime.h"

using namespace platform;

// Serves tick counts and the performance counter from the monotonic clock, and local time from the
// realtime clock. The conversions go through Unix seconds plus nanoseconds, in UTC, and share one
// routine with local time for filling a SYSTEMTIME. Nothing is kept between calls.
static ULONGLONG MonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}

// Keeps the low 32 bits, so the count wraps to 0 after 2^32 ms, about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(MonotonicMs()); }

ULONGLONG GetTickCount64() { return MonotonicMs(); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // One count is one nanosecond, which must match the fixed frequency reported below.
    count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    frequency->QuadPart = 1000000000LL;
    return TRUE;
}

// tm counts years from 1900 and months from 0, so 109 and 10 become 2009 and 11. Nanoseconds are
// cut, not rounded: 42999999 gives 42 ms.
static void FillSystemTime(const tm& t, long nsec, LPSYSTEMTIME st) {
    st->wYear = static_cast<WORD>(t.tm_year + 1900);
    st->wMonth = static_cast<WORD>(t.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
    st->wDay = static_cast<WORD>(t.tm_mday);
    st->wHour = static_cast<WORD>(t.tm_hour);
    st->wMinute = static_cast<WORD>(t.tm_min);
    st->wSecond = static_cast<WORD>(t.tm_sec);
    st->wMilliseconds = static_cast<WORD>(nsec / 1000000);
}

void GetLocalTime(LPSYSTEMTIME st) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    localtime_r(&ts.tv_sec, &t);
    FillSystemTime(t, ts.tv_nsec, st);
}

BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
    ULONGLONG ticks = FileTimeTicks(*ft);
    // Tick values with the top bit set are refused before any conversion.
    if (ticks >= 0x8000000000000000ULL) return Fail(ERROR_INVALID_PARAMETER);
    LONGLONG seconds;
    long nanoseconds;
    UnixFromFileTime(ticks, &seconds, &nanoseconds);
    time_t secs = static_cast<time_t>(seconds);
    tm t;
    if (!gmtime_r(&secs, &t)) return Fail(ERROR_INVALID_PARAMETER);
    FillSystemTime(t, nanoseconds, st);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
    // Checked first because timegm would normalise an hour of 24 into the next day instead of
    // failing. wDayOfWeek is not read.
    if (st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 || st->wHour > 23 ||
        st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999 || st->wYear < 1601)
        return Fail(ERROR_INVALID_PARAMETER);
    tm t{};
    t.tm_year = st->wYear - 1900;
    t.tm_mon = st->wMonth - 1;
    t.tm_mday = st->wDay;
    t.tm_hour = st->wHour;
    t.tm_min = st->wMinute;
    t.tm_sec = st->wSecond;
    *ft = FileTimeFromUnix(timegm(&t), static_cast<LONGLONG>(st->wMilliseconds) * 1000000);
    return TRUE;
}
