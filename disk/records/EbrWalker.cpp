/*
 * Follows a chain of EBRs through a caller's reader and reports what it finds to the observer as
 * it goes. Each round vets the offset, reads the sector, then decides from entries 0 and 1 whether
 * to report, follow a link or stop.
 */
#include "disk/records/EbrWalker.h"

#include <algorithm>
#include <vector>

int WalkEbrChain(uint32_t extendedSectors, const EbrReader& read, const EbrWalkObserver& observer,
                 EbrChainEnd* end) {
    EbrChainEnd how = EbrChainEnd::Bound;
    int result = 0;
    std::vector<uint32_t> seen;
    uint8_t sector[SECTOR_SIZE];
    uint32_t offset = 0;

    for (;;) {
        // Tested before the read, so a refused offset never reaches the reader; with
        // extendedSectors 0 nothing is read.
        if (seen.size() >= EBR_CHAIN_MAX || offset >= extendedSectors ||
            std::find(seen.begin(), seen.end(), offset) != seen.end()) {
            how = EbrChainEnd::Bound;
            break;
        }
        seen.push_back(offset);
        int status = read(offset, sector);
        if (status == EBR_READ_END) {
            how = EbrChainEnd::SourceEnd;
            break;
        }
        if (status != 0) {
            how = EbrChainEnd::Error;
            result = status;
            break;
        }
        if (!HasBootSignature(sector)) {
            how = EbrChainEnd::NoSignature;
            break;
        }
        // Reported before the entries are examined, so an EBR whose entry 0 is empty still counts.
        if (observer.onEbr) observer.onEbr(offset, sector);

        PartitionTableEntry first = DecodePartitionEntry(sector, 0);
        if (first.sectorCount == 0) {
            how = EbrChainEnd::EmptyEntry;
            break;
        }
        if (IsExtendedType(first.type)) {
            offset = first.startSector;
            continue;
        }
        if (observer.onLogical) observer.onLogical(EbrLogical{offset, 0, first});

        PartitionTableEntry second = DecodePartitionEntry(sector, 1);
        if (second.sectorCount == 0) {
            how = EbrChainEnd::EmptyEntry;
            break;
        }
        if (IsExtendedType(second.type)) {
            // A link counts from the extended partition's start, not from this EBR, so it replaces
            // offset.
            offset = second.startSector;
            continue;
        }
        if (observer.onLogical) observer.onLogical(EbrLogical{offset, 1, second});
        how = EbrChainEnd::SecondLogical;
        break;
    }
    if (end != nullptr) *end = how;
    return result;
}
