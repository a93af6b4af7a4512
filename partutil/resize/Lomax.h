// Lomax, the resize tool: "Lomax <disk number> [partition number]" makes the FAT16,
// FAT32, ext2 and ext3 file systems of a disk's partitions fill their partitions again.
#pragma once

// 0, 1 (usage; the partition library could not open the disk or resize a partition), a
// Windows error code, or -1 (no memory for the drive layout).
int RunLomax(int argc, char** argv);
