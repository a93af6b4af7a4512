// Display names of the MBR partition type bytes.
#pragma once

#include <cstdint>

struct PartitionTypeNameRow {
    uint32_t type;  // equal to the row's position
    const char* name;
};

// One row per type byte 0x00-0xFF, in type order; types without a name of their own are
// "Unused".
extern const PartitionTypeNameRow PartitionTypeName[256];

// The name of type t: a direct index, so every byte has one.
inline const char* GetPartitionTypeName(uint8_t type) { return PartitionTypeName[type].name; }
