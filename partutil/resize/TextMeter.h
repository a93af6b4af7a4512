// The resize engine's text progress meter: a label padded to a column, then a bar of
// dashes that fills with "X" as the work advances.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class text_meter {
public:
    // Draws the empty meter.
    text_meter(FILE* out, const char* label, uint64_t maximum);
    // Ends the meter's line.
    ~text_meter();
    text_meter(const text_meter&) = delete;
    text_meter& operator=(const text_meter&) = delete;

    void update(uint64_t value);

private:
    void draw();

    FILE* out_;
    std::string label_;
    unsigned label_width_ = 30;
    unsigned bar_width_ = 40;
    uint64_t maximum_;
    uint64_t current_ = 0;
};
