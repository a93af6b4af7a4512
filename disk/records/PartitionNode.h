// The partition tree's node: what the disk reads of each partition (disk/Disk.h builds the
// tree) and what a disk image header records of it, in a header of its own so that the image
// store needs no more of the disk than this.
#pragma once

#include <cstdint>

#include "disk/records/PartitionTable.h"

// One partition of the tree read from the MBR and the EBR chain.
struct PartitionNode {
    PartitionTableEntry entry;  // for a logical partition, start rewritten to count from the extended start
    PartitionNode* next = nullptr;
    PartitionNode* parent = nullptr;      // the extended partition of a logical one
    PartitionNode* firstChild = nullptr;  // the first logical partition of an extended one
    int32_t partitionNumber = -1;
    uint32_t windowsPartitionNumber = 0;
    char driveLetter = ' ';
    char name[128] = {};
    char label[128] = {};
    uint64_t freeBytesForCaller = 0;
    uint64_t totalBytes = 0;
    uint64_t totalFreeBytes = 0;
    uint32_t start = 0;
    uint32_t length = 0;

    // The first sector on the disk: a logical partition's start counts from its parent's.
    uint64_t AbsoluteStart() const {
        return parent != nullptr ? static_cast<uint64_t>(parent->start) + start : start;
    }

    // Whether every sector of the partition has a 32-bit number, as the disk's sector
    // I/O, disk block records and image headers count them.
    bool EndsWithin32Bits() const { return AbsoluteStart() + length <= 0x100000000ull; }

    // Gives the partition its volume's file-system name, label and space (false when the
    // letter's volume cannot be queried; nothing changes then). With the volumes, in the
    // disk library (disk/Volume.cpp).
    bool ReadVolumeInfo();
};
