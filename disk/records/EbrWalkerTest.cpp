/*
 * Runs WalkEbrChain over small made-up disks and over a list of stored sectors, and checks how
 * each chain ends and what was reported on the way. WalkDisk does the work for the disk tests: its
 * reader looks up sectors by offset and its observer records every callback in a Walk. Table
 * entries are written as type, start and sector count. An offset missing from a map reads as error
 * 30, so a link followed by mistake shows up as an Error end.
 */
#include "disk/records/EbrWalker.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "disk/records/RecordTestSupport.h"

using recordtest::EntrySpec;
using recordtest::TableSector;

namespace {

// A disk's EBRs by their offset from the extended partition's start.
struct Walk {
    std::vector<uint32_t> ebrs;
    std::vector<uint64_t> logicalStarts;
    std::vector<unsigned> entryIndexes;
    // Every offset asked for, even one whose read fails; ebrs holds just those that passed the
    // signature check.
    std::vector<uint32_t> reads;
    EbrChainEnd end = EbrChainEnd::Error;
    int result = 0;
};

// Walks the sectors of a map keyed by their offset from the extended partition's start. A sector
// must not be longer than SECTOR_SIZE, since it is copied into the walker's buffer of that size.
Walk WalkDisk(const std::map<uint32_t, std::vector<uint8_t>>& disk, uint32_t extendedSectors = 100000) {
    Walk walk;
    EbrReader read = [&](uint32_t offset, uint8_t* sector) {
        walk.reads.push_back(offset);
        auto it = disk.find(offset);
        if (it == disk.end()) return 30;  // a read error of the disk
        std::copy(it->second.begin(), it->second.end(), sector);
        return 0;
    };
    EbrWalkObserver observer;
    observer.onEbr = [&](uint32_t offset, const uint8_t*) { walk.ebrs.push_back(offset); };
    observer.onLogical = [&](const EbrLogical& logical) {
        walk.logicalStarts.push_back(logical.RelativeStart());
        walk.entryIndexes.push_back(logical.entryIndex);
    };
    walk.result = WalkEbrChain(extendedSectors, read, observer, &walk.end);
    return walk;
}

TEST(EbrWalker, FollowsLinksUntilAnEmptyEntry) {
    // The link to 5000 stands in the EBR at 2000 and still means offset 5000; adding the two would
    // ask for 7000, which is not there. Logical starts do count from their EBR: 2000 + 63 = 2063.
    // The last EBR has no entry 1, which ends the chain.
    Walk walk = WalkDisk({{0, TableSector({{0x83, 63, 1000}, {0x05, 2000, 1063}})},
                          {2000, TableSector({{0x07, 63, 500}, {0x0F, 5000, 563}})},
                          {5000, TableSector({{0x0B, 63, 700}})}});
    EXPECT_EQ(walk.result, 0);
    EXPECT_EQ(walk.end, EbrChainEnd::EmptyEntry);
    EXPECT_EQ(walk.ebrs, (std::vector<uint32_t>{0, 2000, 5000}));
    EXPECT_EQ(walk.logicalStarts, (std::vector<uint64_t>{63, 2063, 5063}));
}

TEST(EbrWalker, EndsAtAnEbrWithoutItsSignatureWithoutUsingIt) {
    Walk walk = WalkDisk({{0, TableSector({{0x83, 63, 1000}, {0x05, 2000, 1063}})},
                          {2000, TableSector({{0x07, 63, 500}}, false)}});
    EXPECT_EQ(walk.end, EbrChainEnd::NoSignature);
    EXPECT_EQ(walk.ebrs, (std::vector<uint32_t>{0}));
    EXPECT_EQ(walk.logicalStarts, (std::vector<uint64_t>{63}));
}

TEST(EbrWalker, EmptyFirstEntryEndsTheChain) {
    // The link in entry 1 must be ignored once entry 0 is empty: following it would give error 30.
    // The EBR itself is still reported.
    Walk walk = WalkDisk({{0, TableSector({{0, 0, 0}, {0x05, 2000, 1063}})}});
    EXPECT_EQ(walk.end, EbrChainEnd::EmptyEntry);
    EXPECT_TRUE(walk.logicalStarts.empty());
    EXPECT_EQ(walk.ebrs, (std::vector<uint32_t>{0}));
}

TEST(EbrWalker, FollowsALinkInEntryZero) {
    Walk walk = WalkDisk({{0, TableSector({{0x85, 3000, 100}})}, {3000, TableSector({{0x06, 63, 10}})}});
    EXPECT_EQ(walk.logicalStarts, (std::vector<uint64_t>{3063}));
    EXPECT_EQ(walk.ebrs, (std::vector<uint32_t>{0, 3000}));
}

TEST(EbrWalker, DataEntryOneIsASecondLogicalAndEndsTheChain) {
    // The third entry is a link that must have no effect, because the walk looks at entries 0 and
    // 1 alone.
    Walk walk = WalkDisk({{0, TableSector({{0x83, 63, 1000}, {0x83, 2000, 500}, {0x05, 9000, 10}})}});
    EXPECT_EQ(walk.end, EbrChainEnd::SecondLogical);
    EXPECT_EQ(walk.logicalStarts, (std::vector<uint64_t>{63, 2000}));
    EXPECT_EQ(walk.entryIndexes, (std::vector<unsigned>{0, 1}));
    EXPECT_EQ(walk.reads.size(), 1u);
}

TEST(EbrWalker, ChainsThatLoopOrLeaveTheExtendedPartitionEnd) {
    struct Case {
        const char* name;
        std::map<uint32_t, std::vector<uint8_t>> disk;
        size_t logicals;
    };
    // Offsets 0 to 99999 lie inside the default size, so the link to 100000 is the first one
    // outside. Partitions reported before the bad link stay reported, hence the counts.
    const Case cases[] = {
        {"link back to the first EBR", {{0, TableSector({{0x83, 63, 10}, {0x05, 0, 73}})}}, 1},
        {"two EBRs linking to each other",
         {{0, TableSector({{0x83, 63, 10}, {0x05, 500, 73}})}, {500, TableSector({{0x83, 63, 10}, {0x05, 0, 73}})}},
         2},
        {"a link in entry 0 to itself", {{0, TableSector({{0x05, 0, 10}})}}, 0},
        {"link outside the extended partition", {{0, TableSector({{0x83, 63, 10}, {0x05, 100000, 73}})}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Walk walk = WalkDisk(c.disk);
        EXPECT_EQ(walk.result, 0);
        EXPECT_EQ(walk.end, EbrChainEnd::Bound);
        EXPECT_EQ(walk.logicalStarts.size(), c.logicals);
    }
}

TEST(EbrWalker, ChainsEndAtTheMaximumCount) {
    std::map<uint32_t, std::vector<uint8_t>> disk;
    // The offsets are all new and below 1000000, so the count alone can stop this chain: the 256th
    // EBR lies at 25500, and its link to 25600 is refused unread.
    for (uint32_t i = 0; i < 1000; ++i) disk[i * 100] = TableSector({{0x83, 63, 10}, {0x05, (i + 1) * 100, 73}});
    Walk walk = WalkDisk(disk, 1000000);
    EXPECT_EQ(walk.end, EbrChainEnd::Bound);
    EXPECT_EQ(walk.ebrs.size(), EBR_CHAIN_MAX);
    EXPECT_EQ(walk.reads.size(), EBR_CHAIN_MAX);
}

TEST(EbrWalker, ReadErrorEndsTheWalkWithIt) {
    Walk walk = WalkDisk({{0, TableSector({{0x83, 63, 10}, {0x05, 700, 73}})}});
    EXPECT_EQ(walk.result, 30);
    EXPECT_EQ(walk.end, EbrChainEnd::Error);
    // What was reported before the failure is not taken back, so a caller can hold partitions
    // along with an error.
    EXPECT_EQ(walk.logicalStarts.size(), 1u);
}

TEST(EbrWalker, StoredCopiesAreTakenInTurnWhereTheDiskWouldBeRead) {
    std::vector<std::vector<uint8_t>> copies = {TableSector({{0x83, 63, 10}, {0x05, 700, 73}}),
                                                TableSector({{0x83, 63, 20}})};
    size_t next = 0;
    std::vector<uint64_t> starts;
    // The offset is ignored here, yet the walker keeps following the links: the second copy's
    // partition starts at 700 + 63 = 763, using the link stored in the first.
    EbrReader read = [&](uint32_t, uint8_t* sector) {
        if (next >= copies.size()) return EBR_READ_END;
        std::copy(copies[next].begin(), copies[next].end(), sector);
        ++next;
        return 0;
    };
    EbrWalkObserver observer;
    observer.onLogical = [&](const EbrLogical& l) { starts.push_back(l.RelativeStart()); };
    EbrChainEnd end;
    EXPECT_EQ(WalkEbrChain(100000, read, observer, &end), 0);
    EXPECT_EQ(starts, (std::vector<uint64_t>{63, 763}));
    EXPECT_EQ(end, EbrChainEnd::EmptyEntry);

    // The copies run out while the last one still links on.
    copies = {TableSector({{0x83, 63, 10}, {0x05, 700, 73}})};
    // The reader holds copies and next by reference, so resetting them rewinds it; starts must be
    // emptied because the observer appends.
    next = 0;
    starts.clear();
    EXPECT_EQ(WalkEbrChain(100000, read, observer, &end), 0);
    EXPECT_EQ(end, EbrChainEnd::SourceEnd);
    EXPECT_EQ(starts.size(), 1u);
}

}  // namespace
