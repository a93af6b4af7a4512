/*
 * Draws the whole meter once and backs the cursor up to the bar's first cell; after that update()
 * writes just the cells that change. The cursor's place on the line is the shared state, so other
 * output to the same stream between updates would spoil the bar.
 */
#include "partutil/resize/TextMeter.h"

text_meter::text_meter(FILE* out, const char* label, uint64_t maximum)
    : out_(out), label_(label), maximum_(maximum) {
    draw();
}

text_meter::~text_meter() { std::fputc('\n', out_); }

void text_meter::draw() {
    std::fputs(label_.c_str(), out_);
    for (size_t i = label_.size(); i < label_width_; ++i) std::fputc(' ', out_);
    if (label_width_ + bar_width_ > 80) {
        std::fputc('\n', out_);
        for (unsigned i = 0; i < label_width_; ++i) std::fputc(' ', out_);
    }
    for (unsigned i = 0; i < bar_width_; ++i) std::fputc('-', out_);
    for (unsigned i = 0; i < bar_width_; ++i) std::fputc('\b', out_);
    std::fflush(out_);
}

void text_meter::update(uint64_t value) {
    if (maximum_ == 0) return;
    // Values past the maximum draw a full bar, never past its end.
    auto level = [this](uint64_t v) {
        // Division rounds down: value 50 of maximum 200 gives 40 * 50 / 200 = 10 cells.
        return static_cast<int64_t>(bar_width_ * (v < maximum_ ? v : maximum_) / maximum_);
    };
    int64_t old_level = level(current_), new_level = level(value);
    current_ = value;
    for (int64_t i = old_level; i < new_level; ++i) std::fputc('X', out_);
    // Falling from 10 cells to 7 steps back 3, overwrites them with dashes and steps back 3 again,
    // so the cursor ends at the new level.
    if (new_level < old_level) {
        for (int64_t i = new_level; i < old_level; ++i) std::fputc('\b', out_);
        for (int64_t i = new_level; i < old_level; ++i) std::fputc('-', out_);
        for (int64_t i = new_level; i < old_level; ++i) std::fputc('\b', out_);
    }
    std::fflush(out_);
}
