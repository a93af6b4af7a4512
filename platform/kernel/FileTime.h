// FILETIME, 100-nanosecond ticks since 1601-01-01 UTC, against Unix time. Internal to
// platform/.
#pragma once

#include "platform/kernel/WinTypes.h"

namespace platform {

constexpr LONGLONG kFileTimeEpochSeconds = 11644473600LL;  // 1601-01-01 to 1970-01-01
constexpr ULONGLONG kFileTimeTicksPerSecond = 10000000ULL;

inline ULONGLONG FileTimeTicks(const FILETIME& ft) {
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

inline FILETIME FileTimeOfTicks(ULONGLONG ticks) {
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Unix seconds and nanoseconds as a FILETIME; a time before 1601 gives 0.
inline FILETIME FileTimeFromUnix(LONGLONG seconds, LONGLONG nanoseconds) {
    if (seconds < -kFileTimeEpochSeconds) return FILETIME{0, 0};
    return FileTimeOfTicks(static_cast<ULONGLONG>(seconds + kFileTimeEpochSeconds) * kFileTimeTicksPerSecond +
                           static_cast<ULONGLONG>(nanoseconds) / 100);
}

// The Unix seconds and nanoseconds of a count of FILETIME ticks.
inline void UnixFromFileTime(ULONGLONG ticks, LONGLONG* seconds, long* nanoseconds) {
    *seconds = static_cast<LONGLONG>(ticks / kFileTimeTicksPerSecond) - kFileTimeEpochSeconds;
    *nanoseconds = static_cast<long>((ticks % kFileTimeTicksPerSecond) * 100);
}

}  // namespace platform
