// Rewrites a written disk's partition tables and boot sectors for 255 heads and 63
// sectors per track: the CHS fields of every MBR and EBR entry, and the geometry (and
// for primary NTFS partitions the hidden sectors) of FAT16, FAT32 and NTFS boot sectors.
#pragma once

#include <cstdint>

#include "disk/records/PartitionTable.h"
#include "imagestore/RawFile.h"

constexpr uint32_t FIX_HEADS = 255;
constexpr uint32_t FIX_SECTORS_PER_TRACK = 63;

// True when every table was read, recomputed and written back.
bool FixDisk(int32_t diskNumber);
// The same on a disk that is already open (diskNumber only names it in the log).
bool FixPartitionTables(CRawFile& disk, int32_t diskNumber);

// The six CHS bytes of an entry from the absolute sector where it starts.
void ComputeChs(PartitionTableEntry& entry, uint64_t absoluteStart);
// For MBR entries, whose start field is absolute.
inline void ComputeChs(PartitionTableEntry& entry) { ComputeChs(entry, entry.startSector); }

// The boot sector at sector, and for NTFS also its copy at the volume's end (sectors: the
// partition's length; 0 leaves the copy alone).
bool FixBootSector(CRawFile& disk, uint64_t sector, bool logical, uint64_t sectors = 0);
bool FixBootSectorBpb(uint8_t* buffer, uint64_t sector, bool logical);
void LogPartitionEntry(const PartitionTableEntry& entry);

// Start or end CHS fields decoded: cylinder (10 bits), head, sector (1-63).
struct ChsAddress {
    uint32_t cylinder = 0;
    uint32_t head = 0;
    uint32_t sector = 0;
};
ChsAddress DecodeChs(const uint8_t chs[3]);
