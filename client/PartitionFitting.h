// Fitting a disk image's copy of its partition table sectors (the MBR, then the stored
// EBRs chain by chain) to a target disk: in proportion to the partitions' sizes, or as a
// resize parameter says. Partitions only grow or move; those of the NTFS family keep their
// size, and the room that would have been theirs stays free behind them.
//
// Every failing call leaves the table copy as it was.
#pragma once

#include <cstdint>

// Entry n - 1 of a request belongs to partition n; a parameter names partitions 1 to 9.
constexpr uint32_t RESIZE_ENTRY_COUNT = 16;

struct ResizeEntry {
    uint32_t partitionNumber = 0;  // 0: not requested
    uint64_t size = 0;             // sectors; 0 when none was given
    uint32_t percent = 0;          // of the target disk
    bool rest = false;             // "R": the rest of the disk (or of its extended partition)
    uint64_t growth = 0;           // sectors to add, worked out by the fitting
};

struct ResizeRequest {
    uint32_t itemCount = 0;  // partition items read
    uint32_t lValue = 0;     // from the "L" item; not used
    uint32_t alignment = 0;  // from the "A" item; 0 = none
    ResizeEntry entries[RESIZE_ENTRY_COUNT];
};

// The largest end (start + count) of the used MBR entries; 0 when none is used. It stands
// for the size of the image's disk.
uint64_t GetPartitionTableEnd(const uint8_t* table, uint32_t tableBytes);

// Automatic fitting to a disk of diskSectors sectors: 0 or -1.
int ResizePartitionsAuto(uint8_t* table, uint32_t tableBytes, uint32_t diskSectors);
// Fitting as the parameter says ("A:2048;1:20G;2:R"): 0 or -1.
int ResizePartitionsExplicit(const char* parameter, uint8_t* table, uint32_t tableBytes, uint32_t diskSectors);
// The table's partitions as debug lines.
void PrintPartitionLayout(const uint8_t* table, uint32_t tableBytes);

// Reads a resize parameter: 0, or -1 for a parameter that is refused.
int ParseResizeParameter(const char* parameter, ResizeRequest* request);
