// Partition table entries of the MBR and of EBRs, read and written field by field.
#pragma once

#include <cstdint>

constexpr uint32_t SECTOR_SIZE = 512;
constexpr uint32_t PARTITION_TABLE_OFFSET = 446;  // entry 0; entry k at 446 + 16 k
constexpr uint32_t PARTITION_ENTRY_SIZE = 16;
constexpr uint32_t MBR_ENTRY_COUNT = 4;

struct PartitionTableEntry {
    uint8_t bootFlag = 0;
    uint8_t startChs[3] = {};
    uint8_t type = 0;
    uint8_t endChs[3] = {};
    uint32_t startSector = 0;
    uint32_t sectorCount = 0;
};

// Entry index of a 512-byte MBR or EBR sector.
PartitionTableEntry DecodePartitionEntry(const uint8_t* sector, unsigned index);
void EncodePartitionEntry(uint8_t* sector, unsigned index, const PartitionTableEntry& entry);

// 0x05, 0x0F and 0x85: an extended partition in the MBR, a link in an EBR.
inline bool IsExtendedType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// Bytes 510 and 511 are 0x55 0xAA.
inline bool HasBootSignature(const uint8_t* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }
