// The translation of moved blocks (or inodes) of a file system being resized: runs of
// consecutive numbers that moved together, found again by interpolation search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class block_move_map {
public:
    struct run {
        uint32_t old_start;
        uint32_t new_start;
        uint32_t length;
    };

    block_move_map();

    // Records old -> new; a pair that continues the last run lengthens it.
    void add(uint32_t old_number, uint32_t new_number);
    // The new number of old, or 0 when old did not move (block and inode 0 never move).
    uint32_t translate(uint32_t old_number);

    // Walks the runs in the order they were added.
    void reset_cursor() { cursor_ = 0; }
    // The next run; false after the last.
    bool next_run(run* out);

    size_t run_count() const { return runs_.size(); }
    bool sorted() const { return sorted_; }

private:
    std::vector<run> runs_;
    size_t cursor_ = 0;
    bool sorted_ = true;
};
