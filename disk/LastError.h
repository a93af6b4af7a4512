// The thread's last Windows error, or a stand-in when a failing call left none, so that a
// failure is never reported as 0.
#pragma once

#include "platform/Win32.h"

inline DWORD LastErrorOr(DWORD fallback) {
    DWORD code = GetLastError();
    return code != 0 ? code : fallback;
}
