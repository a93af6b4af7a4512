// The buffer a reading device is filling: taking an empty one from the reader's control
// and handing it on.
#pragma once

#include <cstdint>

#include "disk/records/DeviceBase.h"
#include "runtime/LogFile.h"

// What a buffer holds when it arrives: room for the packet header.
constexpr uint32_t READ_BUFFER_HEADER = 16;

// Waits until *current holds an empty buffer; false when a stop was asked for first.
inline bool TakeIdleBuffer(CReadDeviceControl* control, data_queue** current, const char* waitMessage) {
    while (*current == nullptr) {
        if (control->IsStopped()) return false;
        *current = control->GetIdleBuffer();
        if (*current == nullptr) g_LogFile.WriteLog(LOG_DBG, waitMessage);
    }
    return true;
}

// Only a buffer with a record becomes a packet; an unused one goes back.
inline void HandOnBuffer(CReadDeviceControl* control, data_queue** current) {
    if (*current == nullptr) return;
    if ((*current)->length > READ_BUFFER_HEADER)
        control->PushFilled(*current);
    else
        control->ReturnIdle(*current);
    *current = nullptr;
}
