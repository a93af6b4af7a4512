// The resize driver: each selected partition of the disk is resized by the partition
// library to the extent it has now, which fits the file system inside to it and rewrites
// the partition's table entry. FAT16 and FAT32 go to the library's own resizer, ext2 and
// ext3 to the ext2 bridge; nothing else is resized.
#pragma once

#include <parted/parted.h>

#include <cstdint>

// The timer's handler: at most one line a second of the timer's clock, from the first
// second on.
struct timer_progress_context {
    uint64_t last_time = 0;
    uint64_t seconds_left = 0;
};
void print_timer_progress(PedTimer* timer, void* context);

// Resizes the file system of partition number (the library's: 1-4 by MBR slot, 5 up in
// chain order) to the partition's extent and commits the table. 1 for success (also when
// there is no such partition), 0 for failure.
int resize_partition_file_system(PedDevice* device, int number, PedTimer* timer);

// Largest amount of writes a FAT16 resize may hold back for its rehearsal.
constexpr uint64_t kFat16RehearsalBytes = 512ull << 20;
