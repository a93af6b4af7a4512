/*
 * Opens no device: every call fails with ERROR_FILE_NOT_FOUND and, where out is given,
 * INVALID_HANDLE_VALUE.
 */
#include "platform/Storage.h"

#include "platform/WinError.h"

namespace platform {

BOOL OpenDeviceA(const char*, DWORD, DWORD, DWORD, DWORD, HANDLE* out) {
    if (out) *out = INVALID_HANDLE_VALUE;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
}

}  // namespace platform
