/*
 * Stores moved numbers as runs and looks them up by interpolation search. Adding only appends or
 * lengthens the last run; the first lookup after an out-of-order add sorts the runs in place,
 * which also changes the order a later walk sees.
 */
#include "partutil/resize/BlockMoveMap.h"

#include <algorithm>

namespace {

constexpr size_t kFirstCapacity = 50;
constexpr size_t kGrowth = 100;

}  // namespace

block_move_map::block_move_map() { runs_.reserve(kFirstCapacity); }

void block_move_map::add(uint32_t old_number, uint32_t new_number) {
    if (!runs_.empty()) {
        run& last = runs_.back();
        if (old_number == last.old_start + last.length && new_number == last.new_start + last.length) {
            ++last.length;
            return;
        }
        // Comparing with the last run is enough: while the runs are sorted, it holds the highest
        // old numbers.
        if (old_number < last.old_start + last.length) sorted_ = false;
    }
    if (runs_.size() == runs_.capacity()) runs_.reserve(runs_.size() + kGrowth);
    runs_.push_back({old_number, new_number, 1});
}

uint32_t block_move_map::translate(uint32_t old_number) {
    if (runs_.empty()) return 0;
    if (!sorted_) {
        std::sort(runs_.begin(), runs_.end(), [](const run& a, const run& b) { return a.old_start < b.old_start; });
        sorted_ = true;
    }
    // Interpolation: moved blocks cluster in ranges, so the probe lands close.
    int64_t low = 0, high = static_cast<int64_t>(runs_.size()) - 1;
    while (low <= high) {
        int64_t probe;
        if (low == high) {
            probe = low;
        } else {
            const uint32_t low_start = runs_[low].old_start, high_start = runs_[high].old_start;
            // The two bounds checks keep the unsigned subtractions below from wrapping.
            float r;
            if (old_number < low_start) r = 0.0f;
            else if (old_number > high_start) r = 1.0f;
            else r = static_cast<float>(old_number - low_start) / static_cast<float>(high_start - low_start);
            // With low 0, high 10, starts 100 and 300 and old number 150, r is 0.25 and the probe
            // is 2.
            probe = low + static_cast<int64_t>(static_cast<float>(high - low) * r);
        }
        const run& p = runs_[probe];
        if (old_number < p.old_start) high = probe - 1;
        else if (old_number - p.old_start < p.length) return p.new_start + (old_number - p.old_start);
        else low = probe + 1;
    }
    return 0;
}

bool block_move_map::next_run(run* out) {
    if (cursor_ >= runs_.size()) {
        *out = {0, 0, 0};
        return false;
    }
    *out = runs_[cursor_++];
    return true;
}
