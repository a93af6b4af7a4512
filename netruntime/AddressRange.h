// IPv4 addresses handed out one by one from a start address inside a masked network
// (host byte order throughout).
#pragma once

#include "platform/Win32.h"

struct AddressRange {
    ULONG start = 0;
    ULONG mask = 0;
    ULONG limit = 0;
    ULONG current = 0;  // 0 once the range is exhausted
    ULONG handedOut = 0;

    // The multicast group pool's form: limit 25,500.
    void Init(const char* maskText, const char* startText);
    // The next address, or 0 when none is left.
    ULONG Next();
};
