// The sender's pacing rules: rates in bytes per millisecond, stepped down and up by the
// send control service's speed requests, and the pause that keeps a window's bytes to a
// rate. Kept apart from the sockets and threads so that the rules are tested alone.
#pragma once

#include <cstdint>

// MB/s as bytes per millisecond (MB/s x 1048576 / 1000), in 64 bits and at most
// 0xFFFFFFFF; 0 stays 0, which means no pacing.
uint32_t RateBytesPerMs(uint32_t mbPerSecond);
// A rate in bytes per millisecond as whole MB/s, as the statistics line shows it.
uint32_t RateMbPerSecond(uint32_t bytesPerMs);

// One of the sender's two rates.
struct RateControl {
    uint32_t max = 0;      // bytes per millisecond; 0: not paced
    uint32_t step = 0;     // max / 10
    uint32_t current = 0;  // starts at max

    explicit RateControl(uint32_t mbPerSecond = 0);
    // A step down while the rate stays above one step; a step up while below the max.
    void Down();
    void Up();
};

// Milliseconds to pause before more bytes go out: bytes at rate take due = bytes / rate
// whole milliseconds; a window elapsedMs old that is behind pauses the difference. 0
// when the rate is 0, the window is younger than a millisecond or it is not behind.
uint64_t PacingPause(uint64_t elapsedMs, uint64_t bytes, uint32_t rate);

// Where the file reader stands: cycle, file of the group, packet of the file.
struct ReadPosition {
    uint32_t cycle = 0;
    uint32_t file = 0;
    uint32_t packet = 0;
};
// The next packet: the file's next, else the next file's first, and after the last file
// the next cycle. False, leaving the position, when the file's packet count is 0 (a
// damaged header) or the group has no files: there is no next packet to read.
bool AdvanceReadPosition(ReadPosition* position, uint32_t packetCount, uint32_t fileCount);
