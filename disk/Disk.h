// The physical disk's partition tree.
#pragma once

#include <cstdint>

#include "disk/PartitionTable.h"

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
};
