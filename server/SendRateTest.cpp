#include "server/SendRate.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SendRate, RatesAreMegabytesPerSecondInBytesPerMillisecondWithoutOverflow) {
    struct Case {
        uint32_t mbPerSecond, rate, step;
    } cases[] = {
        {0, 0, 0},
        {1, 1048, 104},
        {10, 10485, 1048},
        {30, 31457, 3145},
        {4095, 4293918, 429391},
        // 4096 x 1048576 is 2^32: the product no longer fits 32 bits.
        {4096, 4294967, 429496},
        {100000, 104857600, 10485760},
        {4095999, 4294966247u, 429496624},
        {4096000, 0xFFFFFFFFu, 429496729},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 429496729},
    };
    for (const Case& c : cases) {
        RateControl rate(c.mbPerSecond);
        EXPECT_EQ(RateBytesPerMs(c.mbPerSecond), c.rate) << c.mbPerSecond;
        EXPECT_EQ(rate.max, c.rate) << c.mbPerSecond;
        EXPECT_EQ(rate.step, c.step) << c.mbPerSecond;
        EXPECT_EQ(rate.current, c.rate) << c.mbPerSecond;
    }
    EXPECT_EQ(RateMbPerSecond(10485), 9u);
    EXPECT_EQ(RateMbPerSecond(31457), 29u);
    EXPECT_EQ(RateMbPerSecond(0xFFFFFFFFu), 4095999u);
}

TEST(SendRate, DownStepsStopAboveOneStepAndUpStepsRestoreTheMax) {
    RateControl rate(10);
    rate.Down();
    EXPECT_EQ(rate.current, 9437u);
    for (int i = 1; i < 10; ++i) rate.Down();
    EXPECT_EQ(rate.current, 5u);
    rate.Down();  // 5 is not above the step
    EXPECT_EQ(rate.current, 5u);
    std::vector<uint32_t> ups;
    for (int i = 0; i < 11; ++i) {
        rate.Up();
        ups.push_back(rate.current);
    }
    EXPECT_EQ(ups[0], 1053u);
    EXPECT_EQ(ups[9], 10485u);
    EXPECT_EQ(ups[10], 10485u);

    RateControl unpaced(0);
    unpaced.Down();
    unpaced.Up();
    EXPECT_EQ(unpaced.current, 0u);
}

TEST(SendRate, PauseKeepsAWindowsBytesToTheRate) {
    struct Case {
        uint64_t elapsedMs, bytes;
        uint32_t rate;
        uint64_t pause;
    } cases[] = {
        {50, 10485 * 100, 10485, 50},   // a window half as old as its bytes need
        {100, 10485 * 100, 10485, 0},   // on time
        {150, 10485 * 100, 10485, 0},   // behind: no catching up beyond the rate
        {0, 10485 * 100, 10485, 0},     // younger than a millisecond: a short burst
        {50, 10485 * 100, 0, 0},        // no pacing
        {1, 10484, 10485, 0},           // less than one millisecond's worth
        {1, 4130 * 1000, 4294967, 0},   // 4096 MB/s paces a little only
        {10, 0xFFFFFFFFFFull, 4294967, 256000 - 10},
        {1, 0xFFFFFFFFFFFFull, 1, 0xFFFFFFFFFFFFull - 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PacingPause(c.elapsedMs, c.bytes, c.rate), c.pause) << c.elapsedMs << " " << c.bytes << " " << c.rate;
}

TEST(SendRate, ReadPositionWalksPacketsFilesAndCycles) {
    // Two files of 3 and 1 packets.
    const uint32_t counts[] = {3, 1};
    ReadPosition at;
    std::vector<std::vector<uint32_t>> seen;
    for (int i = 0; i < 9; ++i) {
        seen.push_back({at.cycle, at.file, at.packet});
        ASSERT_TRUE(AdvanceReadPosition(&at, counts[at.file], 2));
    }
    std::vector<std::vector<uint32_t>> expected = {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 1, 0}, {1, 0, 0},
                                                   {1, 0, 1}, {1, 0, 2}, {1, 1, 0}, {2, 0, 0}};
    EXPECT_EQ(seen, expected);

    // One file of 3: the cycle grows each time packet 0 comes again.
    ReadPosition one;
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(AdvanceReadPosition(&one, 3, 1));
    EXPECT_EQ(one.cycle, 2u);
    EXPECT_EQ(one.packet, 0u);

    // A header that counts no packets stops the reader where it stands.
    ReadPosition damaged{4, 1, 7};
    EXPECT_FALSE(AdvanceReadPosition(&damaged, 0, 2));
    EXPECT_EQ(damaged.cycle, 4u);
    EXPECT_EQ(damaged.packet, 7u);
    EXPECT_FALSE(AdvanceReadPosition(&damaged, 5, 0));
}

}  // namespace
