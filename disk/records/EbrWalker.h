// The one walk of an extended partition's EBR chain, for the disk itself and for the copies
// of its EBRs that an image header stores.
//
// Rules: an EBR without 0x55 0xAA ends the chain and is neither stored nor used; entry 0
// with 0 sectors ends it; a link (an extended type) in entry 0 or entry 1 is followed; a
// data entry 1 is a second logical partition and ends the chain. Every offset must be new
// and inside the extended partition, and a chain holds at most EBR_CHAIN_MAX EBRs, so a
// chain that loops or runs on ends like one that stops.
#pragma once

#include <cstdint>
#include <functional>

#include "disk/records/PartitionTable.h"

constexpr uint32_t EBR_CHAIN_MAX = 256;
// The most partition-table bytes a disk can give: the MBR and a full chain per MBR slot.
constexpr uint32_t PARTITION_TABLE_BYTES_MAX = SECTOR_SIZE * (1 + MBR_ENTRY_COUNT * EBR_CHAIN_MAX);

// What a reader answers when it has no further EBR to give (the stored copies ran out).
constexpr int EBR_READ_END = -2;

// Reads the EBR at offset sectors from the extended partition's start into sector (512
// bytes): 0, EBR_READ_END, or an error code that ends the walk with it. A reader over
// stored copies ignores the offset and hands out the next copy.
using EbrReader = std::function<int(uint32_t offset, uint8_t* sector)>;

struct EbrLogical {
    uint32_t ebrOffset = 0;  // the EBR's offset from the extended partition's start
    unsigned entryIndex = 0;
    PartitionTableEntry entry;  // as stored: its start counts from the EBR

    // Sectors from the extended partition's start to the partition (64 bits: the sum of
    // two stored 32-bit values).
    uint64_t RelativeStart() const { return static_cast<uint64_t>(ebrOffset) + entry.startSector; }
};

enum class EbrChainEnd {
    NoSignature,    // an EBR without 0x55 0xAA
    EmptyEntry,     // entry 0, or entry 1 after a logical entry 0, has 0 sectors
    SecondLogical,  // entry 1 was a second logical partition
    SourceEnd,      // the reader had no further EBR
    Bound,          // an offset seen before, outside the extended partition, or too many EBRs
    Error,          // the reader failed
};

struct EbrWalkObserver {
    // Each EBR that belongs to the chain (it has its signature), in chain order.
    std::function<void(uint32_t offset, const uint8_t* sector)> onEbr;
    // Each logical partition, in chain order.
    std::function<void(const EbrLogical&)> onLogical;
};

// Walks one chain whose extended partition has extendedSectors sectors. Returns 0 however
// the chain ended, or the reader's error; *end (when given) says how it ended.
int WalkEbrChain(uint32_t extendedSectors, const EbrReader& read, const EbrWalkObserver& observer,
                 EbrChainEnd* end = nullptr);
