/*
 * Hands out consecutive host-order addresses until the limit is reached or the next one would
 * leave the masked network.
 */
#include "netruntime/AddressRange.h"

void AddressRange::Init(const char* maskText, const char* startText) {
    start = current = ntohl(inet_addr(startText));
    mask = ntohl(inet_addr(maskText));
    handedOut = 0;
    limit = 25500;
}

ULONG AddressRange::Next() {
    if (handedOut >= limit || current == 0) return 0;
    ULONG result = current;
    current += 1;
    // Carrying past .255 skips .255, .0 and .1 of each octet below the top one.
    for (int shift = 0; shift <= 16; shift += 8) {
        if (((current >> shift) & 0xFF) == 255) current = (current & ~(0xFFu << shift)) + (2u << shift) + (1u << (shift + 8));
    }
    // Ends the range for the next call; result is still returned.
    if ((current & mask) != (start & mask)) current = 0;
    ++handedOut;
    return result;
}
