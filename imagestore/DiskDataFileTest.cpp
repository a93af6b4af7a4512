/*
 * Builds disk image headers byte by byte and checks what CDiskDataFile reads from them, refuses
 * and writes. Most parsing tests make MBR and EBR sectors with TableSector and Chain, join them
 * with Concat, wrap them with DiskHeader, run ParseHeader through Parsed, and compare the
 * resulting partition table with ExpectTable. The write tests go the other way: a fake device
 * supplies table sectors and partition nodes, OpenWrite turns them into a header, and some tests
 * read the finished file back. Numbers follow the DOS scheme, with primaries in 1 to 4 and logical
 * partitions from 5. Refusals are checked by result and by log text, so a LogCapture is set up
 * before the call that logs.
 */
#include "imagestore/DiskDataFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <span>
#include <memory>
#include <sstream>
#include <vector>

#include "disk/records/EbrWalker.h"
#include "disk/records/RecordTestSupport.h"
#include "imagestore/FolderDataFile.h"
#include "imagestore/ImageTestSupport.h"
#include "platform/kernel/LittleEndian.h"
#include "platform/testing/LogCapture.h"

using recordtest::EntrySpec;
using recordtest::TableSector;
using platform::GetU32Le;
using platform::GetU64Le;
using platform::LogCapture;
using platform::PutU32Le;
using platform::PutU64Le;

namespace {

// The order of the sectors carries meaning: the MBR comes first and the EBRs follow in chain
// order, because the header stores them back to back without their disk positions.
std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>>& sectors) {
    std::vector<uint8_t> all;
    for (const auto& s : sectors) all.insert(all.end(), s.begin(), s.end());
    return all;
}

// A received header: base fields, then the disk part with the table sectors and records.
std::vector<uint8_t> DiskHeader(const std::vector<uint8_t>& table, const std::vector<PartitionRecord>& records = {}) {
    // The 56 is 52 bytes up to the table plus the 4-byte record count behind it. One sector and
    // one record of 16 bytes give 56 + 512 + 16 = 584 bytes.
    std::vector<uint8_t> bytes(56 + table.size() + 16 * records.size(), 0);
    PutU32Le(bytes.data(), IMAGE_MAGIC);
    PutU32Le(bytes.data() + 8, IMAGE_TYPE_DISK);
    PutU32Le(bytes.data() + 48, static_cast<uint32_t>(table.size()));
    std::copy(table.begin(), table.end(), bytes.begin() + 52);
    // The count sits directly behind the table, so its offset moves with the table size: 564 for
    // one sector, 1588 for three.
    PutU32Le(bytes.data() + 52 + table.size(), static_cast<uint32_t>(records.size()));
    for (size_t i = 0; i < records.size(); ++i) EncodePartitionRecord(bytes.data() + 56 + table.size() + 16 * i, records[i]);
    return bytes;
}

// Hands back the image even when parsing was refused, so that callers can check what a refused
// image still shows. The result is checked with EXPECT because a gtest ASSERT cannot be used in a
// function that returns a value.
std::unique_ptr<CDiskDataFile> Parsed(const std::vector<uint8_t>& bytes, int expected = 0) {
    auto image = std::make_unique<CDiskDataFile>(static_cast<uint32_t>(bytes.size()), bytes.data());
    EXPECT_EQ(image->ParseHeader(), expected);
    return image;
}

struct Start {
    int number;
    uint32_t first;
    uint32_t sectors;
};

// Probes each number from 0 to 20, so a partition that should be absent is checked as strictly as
// one that should be there. List each number once: the map keeps one entry per number, while the
// final count compares with the length of the list. A failed ASSERT in here leaves this helper,
// not the calling test.
void ExpectTable(CDiskDataFile& image, const std::vector<Start>& starts) {
    std::map<int, Start> byNumber;
    for (const Start& s : starts) byNumber[s.number] = s;
    for (int number = 0; number <= 20; ++number) {
        auto it = byNumber.find(number);
        const PartitionTableSlot* slot = image.GetPartitionEntry(number);
        if (it == byNumber.end()) {
            EXPECT_EQ(slot, nullptr) << number;
            EXPECT_EQ(image.GetPartitionStart(number), 0u) << number;
        } else {
            ASSERT_NE(slot, nullptr) << number;
            EXPECT_EQ(image.GetPartitionStart(number), it->second.first) << number;
            EXPECT_EQ(slot->sectors, it->second.sectors) << number;
        }
    }
    EXPECT_EQ(image.GetTableCount(), starts.size());
}

TEST(DiskDataFile, OnePrimaryPartition) {
    auto image = Parsed(DiskHeader(TableSector({{0x07, 2048, 100000}}), {{1, 0, 0x07, 2048, 100000, 5000}}));
    ExpectTable(*image, {{1, 2048, 100000}});
    EXPECT_EQ(image->GetHeadLength(), 56u + 512 + 16);
    ASSERT_EQ(image->GetRecords().size(), 1u);
    EXPECT_EQ(image->GetRecords()[0].usedSectors, 5000u);
    // The needed size reaches to the end of the partition and is not reduced to the 5000 used
    // sectors: (2048 + 100000) * 512 = 52248576 bytes.
    EXPECT_EQ(image->GetNeededSize(), (2048ull + 100000) * 512);
}

// An empty slot hides whatever follows it. In the first table slot 1 is empty, so the partition in
// slot 3 is not seen; in the second the empty slot 3 hides the one in slot 4. Both headers still
// parse with result 0.
TEST(DiskDataFile, ReadingStopsAtTheFirstEmptySlot) {
    auto slotTwoOnly = Parsed(DiskHeader(TableSector({{0, 0, 0}, {0, 0, 0}, {0x0C, 4096, 1000}})));
    ExpectTable(*slotTwoOnly, {});
    auto gap = Parsed(DiskHeader(TableSector({{0x07, 63, 1000}, {0x0C, 2048, 1000}, {0, 0, 0}, {0x83, 9000, 10}})));
    ExpectTable(*gap, {{1, 63, 1000}, {2, 2048, 1000}});
}

// The EBRs of a chain whose logical partitions have the given sizes, each EBR one track
// before its partition, linked as disk tools write them.
std::vector<std::vector<uint8_t>> Chain(const std::vector<uint32_t>& sizes) {
    // Two bases are in play. A partition entry counts from its own EBR, hence the constant 63,
    // while a link counts from the start of the extended partition. For sizes 1000 and 2000 the
    // first EBR is at offset 0 and links to 0 + 63 + 1000 = 1063, where the second EBR lies.
    std::vector<std::vector<uint8_t>> ebrs;
    uint32_t offset = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        uint32_t next = offset + 63 + sizes[i];
        std::vector<EntrySpec> entries = {{0x83, 63, sizes[i]}};
        // The link's length covers the next EBR's track and its partition, 63 + 2000 = 2063 in the
        // same example. The last EBR gets no link, and that ends the chain.
        if (i + 1 < sizes.size()) entries.push_back({0x05, next, 63 + sizes[i + 1]});
        ebrs.push_back(TableSector(entries));
        offset = next;
    }
    return ebrs;
}

// An absolute start is the extended start plus the EBR offset plus 63. The second EBR is at offset
// 1063, so partition 6 starts at 20000 + 1063 + 63 = 21126; the third is at 1063 + 2063 = 3126, so
// partition 7 starts at 23189.
TEST(DiskDataFile, LogicalPartitionsStartFromTheirExtendedPartition) {
    std::vector<std::vector<uint8_t>> sectors = {TableSector({{0x07, 2048, 10000}, {0x0F, 20000, 100000}})};
    for (auto& ebr : Chain({1000, 2000, 3000})) sectors.push_back(ebr);
    auto image = Parsed(DiskHeader(Concat(sectors), {{2, PARTITION_KIND_EXTENDED, 0x0F, 20000, 100000, 0}}));
    // One MBR and three EBRs make four sectors of 512 bytes.
    EXPECT_EQ(Concat(sectors).size(), 2048u);
    ExpectTable(*image, {{1, 2048, 10000},
                         {2, 20000, 100000},
                         {5, 20000 + 63, 1000},
                         {6, 20000 + 1063 + 63, 2000},
                         {7, 20000 + 1063 + 2063 + 63, 3000}});
    EXPECT_EQ(image->GetRecords()[0].kind, PARTITION_KIND_EXTENDED);
}

// Numbers 5 to 16 hold twelve logical partitions. The thirteenth would be 17; it is left out of
// the table, but the header is still accepted.
TEST(DiskDataFile, ThirteenLogicalPartitionsEnterNumbersUpTo16) {
    std::vector<std::vector<uint8_t>> sectors = {TableSector({{0x05, 1000, 1000000}})};
    std::vector<uint32_t> sizes(13, 100);
    for (auto& ebr : Chain(sizes)) sectors.push_back(ebr);
    auto image = Parsed(DiskHeader(Concat(sectors)));
    std::vector<Start> starts = {{1, 1000, 1000000}};
    // Each EBR with its partition takes 63 + 100 = 163 sectors, so the last one kept, k = 11,
    // starts at 1000 + 1793 + 63 = 2856.
    for (int k = 0; k < 12; ++k) starts.push_back({5 + k, 1000 + 163u * k + 63, 100});
    ExpectTable(*image, starts);
    EXPECT_EQ(image->GetPartitionStart(16), 1000 + 163u * 11 + 63);
    EXPECT_EQ(image->GetPartitionStart(17), 0u);
}

// Slots 1 and 3 are extended, with types 0x05 and 0x85. The stored EBRs of slot 1 come first and
// those of slot 3 follow, and the numbering runs on across them: 5 and 6 from the first chain, 7
// to 9 from the second. Each chain counts from its own extended partition, so partition 7 starts
// at 70000 + 63.
TEST(DiskDataFile, ChainsOfSeveralExtendedPartitionsAreFollowedInSlotOrder) {
    std::vector<std::vector<uint8_t>> sectors = {
        TableSector({{0x05, 1000, 50000}, {0x07, 60000, 1000}, {0x85, 70000, 50000}})};
    for (auto& ebr : Chain({100, 200})) sectors.push_back(ebr);
    for (auto& ebr : Chain({300, 400, 500})) sectors.push_back(ebr);
    auto image = Parsed(DiskHeader(Concat(sectors)));
    ExpectTable(*image, {{1, 1000, 50000},
                         {2, 60000, 1000},
                         {3, 70000, 50000},
                         {5, 1063, 100},
                         {6, 1000 + 163 + 63, 200},
                         {7, 70063, 300},
                         {8, 70000 + 363 + 63, 400},
                         {9, 70000 + 363 + 463 + 63, 500}});
}

// The second entry of the first EBR has type 0x07, which is no link, so it becomes partition 6 at
// 1000 + 500 = 1500. With no link to follow, the stored sector after it must not turn into a
// partition 7.
TEST(DiskDataFile, SecondDataEntryIsALogicalPartitionThatEndsTheChain) {
    std::vector<std::vector<uint8_t>> sectors = {TableSector({{0x05, 1000, 50000}}),
                                                 TableSector({{0x83, 63, 100}, {0x07, 500, 200}}),
                                                 TableSector({{0x83, 63, 999}})};
    auto image = Parsed(DiskHeader(Concat(sectors)));
    ExpectTable(*image, {{1, 1000, 50000}, {5, 1063, 100}, {6, 1500, 200}});
}

// In both headers another sector is stored behind the first EBR, and it must not become partition
// 6. The first link has offset 0, which is the EBR already read. The second has offset 50000 in an
// extended partition of 50000 sectors, whose last valid offset is 49999. Neither is an error: the
// chain just ends and partition 5 stays.
TEST(DiskDataFile, LoopingOrEndlessChainsEnd) {
    // A link back to the first EBR, then EBRs whose links lead outside the extended partition.
    std::vector<std::vector<uint8_t>> loop = {TableSector({{0x05, 1000, 50000}}),
                                              TableSector({{0x83, 63, 100}, {0x05, 0, 163}}),
                                              TableSector({{0x83, 63, 100}})};
    ExpectTable(*Parsed(DiskHeader(Concat(loop))), {{1, 1000, 50000}, {5, 1063, 100}});

    std::vector<std::vector<uint8_t>> outside = {TableSector({{0x05, 1000, 50000}}),
                                                 TableSector({{0x83, 63, 100}, {0x05, 50000, 163}}),
                                                 TableSector({{0x83, 63, 100}})};
    ExpectTable(*Parsed(DiskHeader(Concat(outside))), {{1, 1000, 50000}, {5, 1063, 100}});
}

// 0xFFFFF000 + 0x2000 is 0x100001000, which in 32 bits would wrap to sector 0x1000 near the start
// of the disk. The header has to be refused rather than give that start.
TEST(DiskDataFile, RefusesALogicalStartBeyond32Bits) {
    std::vector<std::vector<uint8_t>> sectors = {TableSector({{0x05, 0xFFFFF000u, 0x1000}}),
                                                 TableSector({{0x83, 0x2000, 100}})};
    LogCapture log;
    Parsed(DiskHeader(Concat(sectors)), -1);
    EXPECT_NE(log.Text().find("logical partition start error"), std::string::npos);
}

// The calls go through a const reference to the base class, so they show that the disk answers are
// reached without knowing the concrete type, and that a folder image gives empty answers to the
// same questions.
TEST(DiskDataFile, TypePartIsReadThroughTheBaseClass) {
    std::vector<std::vector<uint8_t>> sectors = {TableSector({{0x07, 2048, 10000}, {0x05, 20000, 100000}})};
    for (auto& ebr : Chain({1000})) sectors.push_back(ebr);
    std::vector<uint8_t> table = Concat(sectors);
    std::vector<uint8_t> bytes = DiskHeader(table, {{5, PARTITION_KIND_LOGICAL, 0x83, 20063, 1000, 10}});
    // DiskHeader leaves this field zero. The value needs more than 32 bits, so a reader that took
    // just the low half would give 0.
    PutU64Le(bytes.data() + 40, 3ull << 40);
    auto disk = Parsed(bytes);
    const CKESPDataFile& image = *disk;
    EXPECT_EQ(image.GetDiskSize(), 3ull << 40);
    std::span<const uint8_t> stored = image.GetTableSectors();
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), table.begin(), table.end()));
    ASSERT_NE(image.GetPartitionEntry(5), nullptr);
    EXPECT_EQ(image.GetPartitionEntry(5)->firstSector, 20063u);
    EXPECT_EQ(image.GetTableCount(), 3u);
    ASSERT_EQ(image.GetRecords().size(), 1u);
    EXPECT_EQ(image.GetRecords()[0].usedSectors, 10u);
    EXPECT_TRUE(image.GetRootRecords().empty());

    // An image of the other kind has no disk part.
    std::vector<uint8_t> folder(48, 0);
    CFolderDataFile folders(48, folder.data());
    const CKESPDataFile& other = folders;
    EXPECT_EQ(other.GetDiskSize(), 0u);
    EXPECT_TRUE(other.GetTableSectors().empty());
    EXPECT_EQ(other.GetPartitionEntry(1), nullptr);
    EXPECT_EQ(other.GetTableCount(), 0u);
    EXPECT_TRUE(other.GetRecords().empty());
}

// The usable length is the smaller of the stated length and the bytes present, rounded down to
// whole sectors. A claim of 700 gives 512; a claim of 4096 with 1100 bytes behind offset 52 gives
// two sectors, 1024.
TEST(DiskDataFile, StoredTableSectorsAreWholeSectorsInsideTheHeader) {
    struct Case {
        const char* what;
        uint32_t claimed;     // the table bytes the header states
        size_t headerBytes;   // what the header holds
        size_t sectors;       // bytes given back
    };
    const Case cases[] = {
        {"two sectors", 1024, 52 + 1024 + 4, 1024},
        {"a part sector is left out", 700, 52 + 700 + 4, 512},
        {"a claim past the header is cut to it", 4096, 52 + 1100, 1024},
        {"less than a sector", 511, 52 + 511 + 4, 0},
        {"a header without the table field", 512, 50, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(c.headerBytes, 0);
        // The length field takes bytes 48 to 51, so a 50-byte header has no room for it and
        // writing it would run past the vector.
        if (bytes.size() >= 52) PutU32Le(bytes.data() + 48, c.claimed);
        // ParseHeader is not called here: GetTableSectors has to work out its bounds from the raw
        // header by itself.
        CDiskDataFile image(static_cast<uint32_t>(bytes.size()), bytes.data());
        std::span<const uint8_t> stored = image.GetTableSectors();
        EXPECT_EQ(stored.size(), c.sectors) << c.what;
        if (!stored.empty()) {
            // The span points into the image's own header instead of a copy, so it must not be
            // used after the image is gone.
            EXPECT_EQ(stored.data(), image.GetHeader() + 52) << c.what;
        }
    }
}

// One way to damage a good header. The lambdas in the table capture nothing, which is what lets
// them convert to this plain function pointer.
struct BadHeader {
    const char* name;
    void (*apply)(std::vector<uint8_t>& bytes);
};

TEST(DiskDataFile, RefusesReceivedHeadersThatReachPastTheirBytes) {
    std::vector<uint8_t> good = DiskHeader(TableSector({{0x07, 2048, 100000}}), {{1, 0, 0x07, 2048, 100000, 0}});
    // The good header has 584 bytes, and most cases claim more than that; a count of 2 would need
    // 600. The two values near 2^32 aim at 32-bit sums: 0xFFFFFFF0 + 52 would wrap to 36, and
    // 0x10000000 records of 16 bytes would wrap to 0, so both would look as if they fit.
    const BadHeader cases[] = {
        {"table bytes past the end", [](auto& b) { PutU32Le(b.data() + 48, 1024); }},
        {"table bytes near 2^32", [](auto& b) { PutU32Le(b.data() + 48, 0xFFFFFFF0u); }},
        {"record count past the end", [](auto& b) { PutU32Le(b.data() + 52 + 512, 2); }},
        {"record count near 2^32", [](auto& b) { PutU32Le(b.data() + 52 + 512, 0x10000000u); }},
        {"header cut in the record", [](auto& b) { b.pop_back(); }},
        {"header cut before the table bytes", [](auto& b) { b.resize(50); }},
    };
    for (const BadHeader& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        c.apply(bytes);
        auto image = Parsed(bytes, -1);
        ExpectTable(*image, {});
        EXPECT_TRUE(image->GetRecords().empty());
        // The results of these three calls are not compared. They are here to run on a refused
        // image, whose header bytes still hold the bad lengths.
        image->PrintInfo();
        image->GetNeededSize();
        image->GetHeadLength();
    }
}

// A header whose table sectors or records were changed after the tool wrote them: each
// disagreement between the records, the stored table and its signatures is refused.
TEST(DiskDataFile, RefusesHeadersWhoseRecordsDisagreeWithTheStoredTable) {
    std::vector<std::vector<uint8_t>> sectors = {TableSector({{0x07, 2048, 10000}, {0x05, 20000, 100000}})};
    for (auto& ebr : Chain({1000, 2000})) sectors.push_back(ebr);
    const std::vector<uint8_t> table = Concat(sectors);
    // The records repeat what the table says, with absolute starts: partition 6 is at 20000 + 1063
    // + 63 = 21126. The extended partition 2 has no record, and that is accepted.
    const std::vector<PartitionRecord> records = {{1, PARTITION_KIND_PRIMARY, 0x07, 2048, 10000, 10},
                                                  {5, PARTITION_KIND_LOGICAL, 0x83, 20063, 1000, 0},
                                                  {6, PARTITION_KIND_LOGICAL, 0x83, 21126, 2000, 0}};
    // The unchanged header must parse first; otherwise a refusal below would not show that the
    // change caused it.
    Parsed(DiskHeader(table, records));

    struct Case {
        const char* name;
        void (*change)(std::vector<uint8_t>& table, std::vector<PartitionRecord>& records);
        const char* logged;
    };
    // The changes poke single bytes of little-endian entry fields: slots begin at 446, are 16
    // bytes long, and hold the start at 8 and the length at 12. Partition 2's start 20000 is
    // 0x4E20, so 0x10 in its second byte gives 0x1020 = 4128, inside partition 1. Partition 1's
    // length 10000 is 0x2710, and flipping 0x20 gives 0x0710 = 1808, shorter than its record.
    // Offsets from 512 on are in the first EBR.
    const Case cases[] = {
        {"partition 2 moved inside partition 1 in the MBR", [](auto& t, auto&) { t[446 + 16 + 8 + 1] = 0x10; },
         "disk header partitions 1 and 2 overlap"},
        {"partition 1 made longer, into partition 2", [](auto& t, auto&) { t[446 + 12 + 2] ^= 1; },
         "disk header partitions 1 and 2 overlap"},
        {"partition 1 made shorter than its record", [](auto& t, auto&) { t[446 + 12 + 1] ^= 0x20; },
         "disk header partition 1 record (type 07 start 2048 length 10000) differs"},
        {"partition 1 moved before its record's start", [](auto& t, auto&) { t[446 + 8 + 1] = 0x07; },
         "disk header partition 1 record"},
        {"a logical partition moved out of the extended one", [](auto& t, auto&) { t[512 + 446 + 8 + 3] = 0x10; },
         "disk header partition 5 lies outside its extended partition"},
        {"two logical partitions made to overlap", [](auto& t, auto&) { t[512 + 446 + 12 + 1] = 0x10; },
         "disk header partitions 5 and 6 overlap"},
        {"a record's start", [](auto&, auto& r) { r[0].firstSector += 1; }, "differs from its table entry"},
        {"a record's length", [](auto&, auto& r) { r[2].sectors += 8; }, "differs from its table entry"},
        {"a record's type", [](auto&, auto& r) { r[1].type = 0x07; }, "(type 07 start 20063 length 1000)"},
        {"a record of an unused number", [](auto&, auto& r) { r[1].number = 7; }, "partition 7 has a record but no"},
        {"a record of number 0", [](auto&, auto& r) { r[0].number = 0; }, "partition 0 has a record but no"},
        {"a record of the extended number 3", [](auto&, auto& r) { r[0].number = 3; }, "partition 3 has a record"},
        {"an EBR without its signature", [](auto& t, auto&) { t[512 + 511] = 0; },
         "partition table sector 1 has no signature"},
        {"an MBR without its signature", [](auto& t, auto&) { t[510] = 0; },
         "partition table sector 0 has no signature"},
    };
    // A copy fitted to a larger disk, as the client makes it: partitions grown and moved
    // further on, the records as the tool wrote them.
    std::vector<std::vector<uint8_t>> fitted = {TableSector({{0x07, 4096, 20000}, {0x05, 40000, 200000}})};
    fitted.push_back(TableSector({{0x83, 63, 5000}, {0x05, 5063, 2063}}));
    fitted.push_back(TableSector({{0x83, 63, 2000}}));
    // Records may differ from the table in one direction: an entry may start later and be longer
    // than its record. Partition 1 is at 4096 against 2048 and has 20000 sectors against 10000;
    // partition 6 is at 40000 + 5063 + 63 = 45126 against 21126. The cases above that start
    // earlier or come out shorter are refused.
    auto grown = Parsed(DiskHeader(Concat(fitted), records));
    ExpectTable(*grown, {{1, 4096, 20000}, {2, 40000, 200000}, {5, 40063, 5000}, {6, 45126, 2000}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes fresh copies, so one damage cannot carry over into the next.
        std::vector<uint8_t> t = table;
        std::vector<PartitionRecord> r = records;
        c.change(t, r);
        LogCapture log;
        auto image = Parsed(DiskHeader(t, r), -1);
        // Parsed reports a wrong result without stopping, so this ends the test there and shows
        // the log. HasFailure also sees failures from earlier cases in the loop.
        ASSERT_FALSE(HasFailure()) << log.Text();
        EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
        ExpectTable(*image, {});
        EXPECT_TRUE(image->GetRecords().empty());
    }
}

// Gtest builds a new fixture for each test, so each starts with its own folder and an unused fake
// device.
class DiskImageWriteTest : public ::testing::Test {
protected:
    platform::TempDir dir;
    imagetest::FakeDevice device;
};

// The nodes are locals and the device keeps pointers to them, so they have to stay alive until
// OpenWrite has run.
TEST_F(DiskImageWriteTest, BuildsTheHeaderFromTheDeviceAndReadsItBack) {
    std::vector<std::vector<uint8_t>> sectors = {TableSector({{0x07, 2048, 10000}, {0x0F, 20000, 100000}})};
    for (auto& ebr : Chain({1000, 2000})) sectors.push_back(ebr);
    device.tableSectors = Concat(sectors);
    device.diskSize = 1ull << 40;
    PartitionNode primary, extended, logical;
    primary.partitionNumber = 1;
    primary.entry.type = 0x07;
    primary.start = 2048;
    primary.length = 10000;
    primary.totalBytes = 10000ull * 512;
    primary.totalFreeBytes = 4000ull * 512;
    extended.partitionNumber = 2;
    extended.entry.type = 0x0F;
    extended.start = 20000;
    extended.length = 100000;
    logical.partitionNumber = 6;
    logical.entry.type = 0x83;
    logical.parent = &extended;
    // A logical node's start counts from its parent, so 1126 here must come out as 20000 + 1126 =
    // 21126 in the record.
    logical.start = 1063 + 63;
    logical.length = 2000;
    // The extended node is not listed and is reached through logical.parent alone, so the header
    // gets two records although its table holds four partitions.
    device.partitions = {&primary, &logical};

    std::string path = dir / "d.img";
    {
        // The inner block ends the writing object before the file is read back by path.
        CDiskDataFile image(path.c_str());
        ASSERT_EQ(image.OpenWrite(&device), 0);
        ASSERT_EQ(image.FinishImage(), 0);
        ASSERT_EQ(image.MarkComplete(), 0);
    }
    std::vector<uint8_t> bytes = platform::ReadWholeFileBytes(path);
    // The fields in use take 56 + 1536 + 32 = 1624 bytes, but the header's stated length is 4096.
    // GetHeadLength, checked further down, gives the 1624.
    EXPECT_EQ(GetU32Le(bytes.data() + 16), 4096u);
    EXPECT_EQ(GetU32Le(bytes.data() + 8), IMAGE_TYPE_DISK);
    EXPECT_EQ(GetU64Le(bytes.data() + 40), 1ull << 40);
    EXPECT_EQ(GetU32Le(bytes.data() + 48), 1536u);
    EXPECT_TRUE(std::equal(device.tableSectors.begin(), device.tableSectors.end(), bytes.begin() + 52));
    EXPECT_EQ(GetU32Le(bytes.data() + 52 + 1536), 2u);
    PartitionRecord first = DecodePartitionRecord(bytes.data() + 56 + 1536);
    PartitionRecord second = DecodePartitionRecord(bytes.data() + 56 + 1536 + 16);
    EXPECT_EQ(first.number, 1);
    EXPECT_EQ(first.kind, PARTITION_KIND_PRIMARY);
    // Used sectors are total minus free, 10000 - 4000 = 6000. The logical node was given no byte
    // totals, and its record shows 0.
    EXPECT_EQ(first.usedSectors, 6000u);
    EXPECT_EQ(second.number, 6);
    EXPECT_EQ(second.kind, PARTITION_KIND_LOGICAL);
    EXPECT_EQ(second.firstSector, 20000u + 1063 + 63);
    EXPECT_EQ(second.usedSectors, 0u);

    CDiskDataFile image(path.c_str());
    ASSERT_EQ(image.OpenRead(), 0);
    ExpectTable(image, {{1, 2048, 10000}, {2, 20000, 100000}, {5, 20063, 1000}, {6, 20000 + 1063 + 63, 2000}});
    EXPECT_EQ(image.GetHeadLength(), 56u + 1536 + 32);
    LogCapture log;
    image.PrintInfo();
    // This counts sectors, one MBR and two EBRs, not partitions. The space after the 3 keeps a
    // longer number such as 30 from matching.
    EXPECT_NE(log.Text().find("mbr count   : 3 "), std::string::npos);
    EXPECT_NE(log.Text().find("partition 6 start 21126 length 2000 used 0."), std::string::npos);
}

TEST_F(DiskImageWriteTest, TableSectorBufferGrowsUntilTheyFit) {
    std::vector<std::vector<uint8_t>> sectors = {TableSector({{0x05, 1000, 1000000}})};
    for (auto& ebr : Chain(std::vector<uint32_t>(12, 100))) sectors.push_back(ebr);
    device.tableSectors = Concat(sectors);  // 13 sectors: 6656 bytes
    std::string path = dir / "d.img";
    CDiskDataFile image(path.c_str());
    ASSERT_EQ(image.OpenWrite(&device), 0);
    // The first request of 4096 bytes is too small for 6656, so a second follows with twice the
    // size. The header has to grow too: 6656 + 56 = 6712 bytes no longer fit in 4096.
    EXPECT_EQ(device.askedSizes, (std::vector<int32_t>{4096, 8192}));
    EXPECT_EQ(GetU32Le(image.GetHeader() + 16), 8192u);
}

// Fourteen logical partitions get the numbers 5 to 18, while the table read from the header ends
// at 16. A device partition numbered 17 or 18 would have no entry to match its record, so writing
// fails instead of leaving it out silently.
TEST_F(DiskImageWriteTest, PartitionsBeyondTheHeaderTableAreRefused) {
    std::vector<std::vector<uint8_t>> sectors = {TableSector({{0x05, 1000, 1000000}})};
    for (auto& ebr : Chain(std::vector<uint32_t>(14, 100))) sectors.push_back(ebr);
    device.tableSectors = Concat(sectors);
    struct Case {
        int32_t number;
        int result;
    } cases[] = {{16, 0}, {17, -1}, {18, -1}};
    for (const Case& c : cases) {
        PartitionNode logical;
        logical.partitionNumber = c.number;
        logical.entry.type = 0x83;
        logical.length = 99;
        device.partitions = {&logical};
        std::string path = dir / "d.img";
        CDiskDataFile image(path.c_str());
        LogCapture log;
        EXPECT_EQ(image.OpenWrite(&device), c.result) << c.number;
        bool refused = log.Text().find("partition " + std::to_string(c.number) + " cannot be kept in a disk image") !=
                       std::string::npos;
        // Ties the message to the failure in both directions: 16 must be written without it, and
        // 17 and 18 must fail with it.
        EXPECT_EQ(refused, c.result != 0) << c.number;
    }
}

TEST_F(DiskImageWriteTest, EndsWhenTheDeviceNeverHasRoom) {
    // A result of -1 makes OpenWrite ask again with a larger buffer. Since this device gives it
    // each time, the growth needs an upper limit, and the last size asked must have reached
    // PARTITION_TABLE_BYTES_MAX.
    device.mbrResult = -1;
    std::string path = dir / "d.img";
    CDiskDataFile image(path.c_str());
    LogCapture log;
    EXPECT_EQ(image.OpenWrite(&device), -1);
    EXPECT_NE(log.Text().find("GetDiskPartMbr error("), std::string::npos);
    EXPECT_GE(device.askedSizes.back(), static_cast<int32_t>(PARTITION_TABLE_BYTES_MAX));
}

TEST_F(DiskImageWriteTest, DeviceErrorEndsTheHeader) {
    // Unlike -1, this code is no request for a larger buffer, so OpenWrite passes it on unchanged.
    device.mbrResult = 5;
    std::string path = dir / "d.img";
    CDiskDataFile image(path.c_str());
    LogCapture log;
    EXPECT_EQ(image.OpenWrite(&device), 5);
    EXPECT_NE(log.Text().find("GetDiskPartMbr error(5)!"), std::string::npos);
}

// A disk made by sfdisk: its chain is walked on the disk and stored as an image header
// stores it; the header's partition starts are the ones sfdisk reports.
TEST_F(DiskImageWriteTest, HeaderOfARealPartitionTableGivesTheStartsSfdiskReports) {
    if (!platform::HaveCommand("sfdisk")) GTEST_SKIP() << "needs sfdisk (package fdisk)";
    std::string disk = dir / "disk.img";
    std::string script = dir / "layout";
    ASSERT_TRUE(platform::WriteWholeFile(script,
                                         "label: dos\n"
                                         "disk.img1 : start=2048, size=8192, type=c\n"
                                         "disk.img2 : size=61440, type=f\n"
                                         "disk.img5 : size=8192, type=83\n"
                                         "disk.img6 : size=8192, type=7\n"
                                         "disk.img7 : size=4096, type=83\n"
                                         "disk.img8 : size=2048, type=b\n"));
    std::string cd = "cd " + platform::ShellQuote(dir.path()) + " && ";
    // The commands run inside the folder because the script and the dump name the disk by its
    // relative name. The disk is a plain file, so sfdisk is told not to reread the table or inform
    // the kernel.
    ASSERT_EQ(platform::Run(cd + "truncate -s 64M disk.img && sfdisk -q --no-reread --no-tell-kernel disk.img < layout"), 0);
    std::string dump = dir / "dump";
    ASSERT_EQ(platform::Run(cd + "sfdisk -d disk.img > dump"), 0);

    std::vector<uint8_t> bytes = platform::ReadWholeFileBytes(disk);
    std::vector<uint8_t> table(bytes.begin(), bytes.begin() + 512);
    // Index 1 is the second slot, the type f partition that holds the four logical ones.
    PartitionTableEntry extended = DecodePartitionEntry(table.data(), 1);
    EbrReader read = [&](uint32_t offset, uint8_t* sector) {
        // The walker asks for offsets from the extended partition, and they become byte positions
        // here. The cast comes before the multiplication by 512, which could overflow 32 bits.
        uint64_t at = (static_cast<uint64_t>(extended.startSector) + offset) * 512;
        if (at + 512 > bytes.size()) return 30;
        std::copy(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + 512), sector);
        return 0;
    };
    EbrWalkObserver store;
    // Appends each EBR in the order it is visited, behind the MBR already in the vector, which is
    // the order the header needs.
    store.onEbr = [&](uint32_t, const uint8_t* sector) { table.insert(table.end(), sector, sector + 512); };
    ASSERT_EQ(WalkEbrChain(extended.sectorCount, read, store), 0);
    // One MBR and one EBR for each of partitions 5 to 8.
    ASSERT_EQ(table.size(), 512u * 5);
    device.tableSectors = table;

    std::string path = dir / "d.img";
    {
        CDiskDataFile image(path.c_str());
        ASSERT_EQ(image.OpenWrite(&device), 0);
        ASSERT_EQ(image.FinishImage(), 0);
        ASSERT_EQ(image.MarkComplete(), 0);
    }
    CDiskDataFile image(path.c_str());
    ASSERT_EQ(image.OpenRead(), 0);

    std::istringstream in(platform::ReadWholeFile(dump));
    std::string line;
    std::vector<Start> starts;
    while (std::getline(in, line)) {
        Start start{};
        // Lines without all three values, such as the label, are skipped. A space in the format
        // matches a run of blanks of any length, which covers padded numbers.
        if (std::sscanf(line.c_str(), "disk.img%d : start= %u, size= %u", &start.number, &start.first,
                        &start.sectors) == 3) {
            starts.push_back(start);
        }
    }
    // Partitions 1, 2 and 5 to 8. Checking this first tells a dump that was not understood from a
    // header that is wrong.
    ASSERT_EQ(starts.size(), 6u);
    ExpectTable(image, starts);
}

}  // namespace
