/*
 * Plain integer arithmetic without clocks or locks: callers bring the elapsed time and the read
 * position, and a zero rate or count is answered before it can become a divisor.
 */
#include "server/SendRate.h"

uint32_t RateBytesPerMs(uint32_t mbPerSecond) {
    uint64_t rate = static_cast<uint64_t>(mbPerSecond) * 1048576 / 1000;
    return rate > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(rate);
}

uint32_t RateMbPerSecond(uint32_t bytesPerMs) {
    return static_cast<uint32_t>(static_cast<uint64_t>(bytesPerMs) * 1000 / 1048576);
}

RateControl::RateControl(uint32_t mbPerSecond)
    : max(RateBytesPerMs(mbPerSecond)), step(max / 10), current(max) {}

void RateControl::Down() {
    // At 10 MB/s ten steps of 1048 take 10485 down to 5, where it stays. The strict comparison
    // keeps the rate above 0, which would switch pacing off.
    if (max > 0 && current > step) current -= step;
}

void RateControl::Up() {
    if (max > 0 && current < max) {
        uint64_t up = static_cast<uint64_t>(current) + step;
        current = up > max ? max : static_cast<uint32_t>(up);
    }
}

uint64_t PacingPause(uint64_t elapsedMs, uint64_t bytes, uint32_t rate) {
    if (rate == 0 || elapsedMs == 0) return 0;
    uint64_t due = bytes / rate;
    return due > elapsedMs ? due - elapsedMs : 0;
}

bool AdvanceReadPosition(ReadPosition* p, uint32_t packetCount, uint32_t fileCount) {
    if (packetCount == 0 || fileCount == 0) return false;
    p->packet = (p->packet + 1) % packetCount;
    if (p->packet != 0) return true;
    p->file = (p->file + 1) % fileCount;
    if (p->file == 0) ++p->cycle;
    return true;
}
