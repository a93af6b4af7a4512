// The one way a call of the layer fails. Internal to platform/.
#pragma once

#include "platform/kernel/WinError.h"
#include "platform/kernel/WinTypes.h"

namespace platform {

// Sets the thread's last error to code and gives the call's failure result: FALSE unless
// the call names its own (a null handle, INVALID_HANDLE_VALUE, WAIT_FAILED, SOCKET_ERROR).
template <class Result = BOOL>
Result Fail(DWORD code, Result failure = Result()) {
    SetLastError(code);
    return failure;
}

}  // namespace platform
