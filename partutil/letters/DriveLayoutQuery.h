// A disk's drive layout as Windows reports it after re-reading the partition table, for
// the two disk utilities. Plain types, so that files holding a library's declarations can
// use it without the platform's header.
#pragma once

#include <cstdint>
#include <vector>

struct layout_partition {
    uint64_t starting_offset = 0;  // bytes
    uint64_t length = 0;           // bytes
    uint32_t partition_number = 0;  // Windows' number; 0 for empty slots and link entries
    uint8_t partition_type = 0;
};

// True when text is a disk number: decimal digits only.
bool is_disk_number(const char* text);

// Opens "\\?\PhysicalDrive<disk_number>" sharing reading and writing, has Windows re-read
// its partition table ("Update disk %s successfully\n" when report_update), reads the
// extended drive layout, growing the buffer from 624 bytes while it is too small, and
// closes the disk. 0, the Windows code of the failed call (its message printed), or -1
// when the buffer cannot be had.
int query_drive_layout(const char* disk_number, bool report_update, std::vector<layout_partition>* out);
