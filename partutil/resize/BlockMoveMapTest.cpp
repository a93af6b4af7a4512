/*
 * Checks the run map and the text meter through their visible results: run counts, translations,
 * walk order and the exact characters printed.
 */
#include "partutil/resize/BlockMoveMap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "partutil/resize/TextMeter.h"

TEST(BlockMoveMap, ConsecutivePairsMergeIntoOneRun) {
    block_move_map map;
    map.add(10, 100);
    map.add(11, 101);
    map.add(12, 102);
    EXPECT_EQ(map.run_count(), 1u);
    EXPECT_TRUE(map.sorted());
    map.add(5, 200);  // below the last run's end
    EXPECT_FALSE(map.sorted());
    EXPECT_EQ(map.translate(11), 101u);
    EXPECT_EQ(map.translate(5), 200u);
    // 13 lies just past the run 10 to 12, and 4 lies below every run, so neither has a
    // translation.
    EXPECT_EQ(map.translate(13), 0u);
    EXPECT_EQ(map.translate(4), 0u);
}

TEST(BlockMoveMap, WalkGivesRunsInTheOrderAdded) {
    block_move_map map;
    map.add(50, 7);
    map.add(51, 8);
    map.add(20, 9);
    // Run 20 was added after 50, so this lookup reorders the runs and the walk below starts at 20.
    map.translate(20);  // sorts
    map.reset_cursor();
    block_move_map::run r;
    ASSERT_TRUE(map.next_run(&r));
    EXPECT_EQ(r.old_start, 20u);
    ASSERT_TRUE(map.next_run(&r));
    EXPECT_EQ(r.old_start, 50u);
    EXPECT_EQ(r.length, 2u);
    EXPECT_FALSE(map.next_run(&r));
    EXPECT_EQ(r.length, 0u);
}

// Many runs of uneven spacing: interpolation must find every member and no gap.
TEST(BlockMoveMap, InterpolationFindsEveryRunAmongMany) {
    block_move_map map;
    uint32_t old_number = 3;
    for (uint32_t i = 0; i < 2000; ++i) {
        const uint32_t length = 1 + i % 7;
        // Runs hold 1 to 7 numbers and new numbers step by 10 per run, so neighbouring runs cannot
        // merge and the count stays 2000.
        for (uint32_t k = 0; k < length; ++k) map.add(old_number + k, 1000000 + i * 10 + k);
        old_number += length + 1 + (i * i) % 997;  // gaps of very different sizes
    }
    EXPECT_EQ(map.run_count(), 2000u);
    old_number = 3;
    for (uint32_t i = 0; i < 2000; ++i) {
        const uint32_t length = 1 + i % 7;
        for (uint32_t k = 0; k < length; ++k) ASSERT_EQ(map.translate(old_number + k), 1000000 + i * 10 + k);
        // At least one unused number follows each run, so the number just past its end must give
        // 0.
        ASSERT_EQ(map.translate(old_number + length), 0u);
        old_number += length + 1 + (i * i) % 997;
    }
    EXPECT_EQ(map.translate(0xFFFFFFFFu), 0u);
}

namespace {

std::string MeterOutput(uint64_t maximum, std::initializer_list<uint64_t> values) {
    FILE* f = std::tmpfile();
    {
        // The inner block ends the meter's life before the file is read back, so whatever it
        // writes on destruction is included.
        text_meter meter(f, "Relocating blocks", maximum);
        for (uint64_t v : values) meter.update(v);
    }
    std::rewind(f);
    std::string out;
    int c;
    while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<char>(c));
    std::fclose(f);
    return out;
}

}  // namespace

TEST(TextMeter, HalfWayShowsHalfTheBar) {
    // The label has 17 characters and is padded to 30 columns; 40 backspaces then return to the
    // start of the 40-column bar.
    const std::string head = "Relocating blocks" + std::string(13, ' ') + std::string(40, '-') + std::string(40, '\b');
    EXPECT_EQ(MeterOutput(100, {50}), head + std::string(20, 'X') + "\n");
    EXPECT_EQ(MeterOutput(100, {50, 100}), head + std::string(40, 'X') + "\n");
    // Going back rubs out what is no longer done.
    EXPECT_EQ(MeterOutput(100, {50, 25}),
              head + std::string(20, 'X') + std::string(10, '\b') + std::string(10, '-') + std::string(10, '\b') + "\n");
    // A value beyond the maximum fills the bar and no more.
    EXPECT_EQ(MeterOutput(3, {1000}), head + std::string(40, 'X') + "\n");
}
