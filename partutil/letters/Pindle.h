// Pindle, the drive letter tool: "Pindle <disk number>" gives every partition of the disk
// the lowest drive letter from C to Z that no volume and no network connection holds.
#pragma once

#include <cstdint>
#include <vector>

#include "partutil/letters/DriveLayoutQuery.h"

// 0, 1 (usage), a Windows error code, or -1 (no memory for the layout, no letter free).
int RunPindle(int argc, char** argv);

// The layout query, then a letter for each partition.
int assign_disk_letters(const char* disk_number);
// Defines "X:" for each partition of the layout as "\Device\Harddisk<disk>\Partition<n>".
// Letters given before a failure stay.
int assign_partition_letters(const std::vector<layout_partition>& layout, const char* disk_number);
