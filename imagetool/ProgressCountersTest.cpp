/*
 * Checks the speed and duration arithmetic, its limits, and which counters a reset spares. The
 * tests use local ProgressCounters objects with ticks set by hand, so neither the clock nor
 * g_Progress plays a part.
 */
#include <gtest/gtest.h>

#include "imagetool/ProgressCounters.h"

namespace {

// Ticks are in milliseconds: 5000 bytes in 1000 ms give speed 5, and 12000 expected bytes then
// take 2400 ms.
struct Case {
    uint32_t start, now;
    uint64_t done, expected;
    double speed;
    int64_t total;
};

TEST(ProgressCounters, SpeedAndTotalTime) {
    const Case cases[] = {
        {1000, 1000, 500, 1000, 0, 0},          // no time has passed
        {1000, 900, 500, 1000, 0, 0},           // now before start
        {0, 1000, 0, 1000, 0, 0},               // nothing read yet
        {0, 1000, 5000, 0, 5, 0},               // a create expects nothing
        {0, 1000, 5000, 12000, 5, 2400},
        {0, 2, 3, 10, 1.5, 6},                  // 6.67 truncated toward zero
        {0xFFFFFF00u, 0xFFFFFF00u + 1, 1, UINT64_MAX, 1, INT64_MAX},  // held in range
    };
    for (const Case& c : cases) {
        ProgressCounters p;
        p.start = c.start;
        p.now = c.now;
        p.bytesDone = c.done;
        p.bytesExpected = c.expected;
        EXPECT_DOUBLE_EQ(p.Speed(), c.speed) << c.start << " " << c.now;
        EXPECT_EQ(p.TotalTime(), c.total) << c.start << " " << c.now;
    }
}

TEST(ProgressCounters, PartitionSpeedUsesPartitionStart) {
    ProgressCounters p;
    p.start = 0;
    p.partitionStart = 2000;
    p.now = 2000;
    p.partitionBytesDone = 100;
    p.partitionBytesTotal = 1000;
    // The job began 2000 ms earlier, so a rate measured from start would be 0.05 instead of 0.
    EXPECT_EQ(p.PartitionSpeed(), 0);
    EXPECT_EQ(p.PartitionTime(), 0);
    p.now = 2010;
    // 100 bytes in the 10 ms since partitionStart; the 1000 bytes in total then take 100 ms.
    EXPECT_DOUBLE_EQ(p.PartitionSpeed(), 10);
    EXPECT_EQ(p.PartitionTime(), 100);
}

TEST(ProgressCounters, ResetLeavesFolderCountersAlone) {
    ProgressCounters p;
    p.bytesDone = 5;
    p.packetsRead = 3;
    p.partitionBytesTotal = 9;
    // files and the root folder lie outside the reset and must come through it.
    p.files = 4;
    p.SetRootFolder("r");
    p.ResetImageCounters();
    EXPECT_EQ(p.bytesDone, 0u);
    EXPECT_EQ(p.packetsRead, 0u);
    EXPECT_EQ(p.partitionBytesTotal, 0u);
    EXPECT_EQ(p.files, 4u);
    EXPECT_EQ(p.RootFolder(), "r");
}

}  // namespace
