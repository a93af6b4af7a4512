/*
 * Moves partition entries between a sector and PartitionTableEntry at fixed byte offsets. Entry
 * 0's start sector lies at byte 454, not a multiple of 4, so no struct is laid over the sector.
 */
#include "disk/records/PartitionTable.h"

#include <cstring>

#include "platform/kernel/LittleEndian.h"

using platform::GetU32Le;
using platform::PutU32Le;

// index must be 0 to 3: entry 3 ends at byte 510, where the signature begins.
PartitionTableEntry DecodePartitionEntry(const uint8_t* sector, unsigned index) {
    const uint8_t* p = sector + PARTITION_TABLE_OFFSET + PARTITION_ENTRY_SIZE * index;
    PartitionTableEntry entry;
    entry.bootFlag = p[0];
    std::memcpy(entry.startChs, p + 1, 3);
    entry.type = p[4];
    std::memcpy(entry.endChs, p + 5, 3);
    entry.startSector = GetU32Le(p + 8);
    entry.sectorCount = GetU32Le(p + 12);
    return entry;
}

void EncodePartitionEntry(uint8_t* sector, unsigned index, const PartitionTableEntry& entry) {
    uint8_t* p = sector + PARTITION_TABLE_OFFSET + PARTITION_ENTRY_SIZE * index;
    p[0] = entry.bootFlag;
    std::memcpy(p + 1, entry.startChs, 3);
    p[4] = entry.type;
    std::memcpy(p + 5, entry.endChs, 3);
    PutU32Le(p + 8, entry.startSector);
    PutU32Le(p + 12, entry.sectorCount);
}
