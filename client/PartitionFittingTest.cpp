#include "client/PartitionFitting.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/records/PartitionTable.h"
#include "platform/kernel/LittleEndian.h"
#include "imagestore/DiskDataFile.h"
#include "platform/testing/LogCapture.h"

namespace {

struct Part {
    uint8_t type;
    uint32_t start;
    uint32_t count;
};

// A table copy as an image header stores it: the MBR, then the EBRs in chain order.
class Table {
public:
    explicit Table(const std::vector<Part>& mbr) : bytes(SECTOR_SIZE, 0) {
        Sign(0);
        for (size_t i = 0; i < mbr.size(); ++i) Put(0, static_cast<unsigned>(i), mbr[i]);
    }

    size_t AddEbr() {
        bytes.resize(bytes.size() + SECTOR_SIZE, 0);
        Sign(Sectors() - 1);
        return Sectors() - 1;
    }

    // A chain as the partitioning tools lay one out: each logical partition gap sectors
    // after its EBR, the next EBR right behind it, linked from entry 1.
    void AddChain(const std::vector<Part>& logicals, uint32_t gap = 2048) {
        uint32_t offset = 0;
        for (size_t k = 0; k < logicals.size(); ++k) {
            size_t sector = AddEbr();
            Put(sector, 0, {logicals[k].type, gap, logicals[k].count});
            if (k + 1 < logicals.size()) {
                uint32_t next = offset + gap + logicals[k].count;
                Put(sector, 1, {0x05, next, gap + logicals[k + 1].count});
                offset = next;
            }
        }
    }

    void Put(size_t sector, unsigned index, const Part& part) {
        PartitionTableEntry entry;
        entry.type = part.type;
        entry.startSector = part.start;
        entry.sectorCount = part.count;
        EncodePartitionEntry(bytes.data() + SECTOR_SIZE * sector, index, entry);
    }
    PartitionTableEntry Get(size_t sector, unsigned index) const {
        return DecodePartitionEntry(bytes.data() + SECTOR_SIZE * sector, index);
    }

    size_t Sectors() const { return bytes.size() / SECTOR_SIZE; }
    uint8_t* data() { return bytes.data(); }
    uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }

    std::vector<uint8_t> bytes;

private:
    void Sign(size_t sector) {
        bytes[SECTOR_SIZE * sector + 510] = 0x55;
        bytes[SECTOR_SIZE * sector + 511] = 0xAA;
    }
};

struct Placed {
    uint32_t start;
    uint32_t count;
    bool operator==(const Placed& o) const { return start == o.start && count == o.count; }
};
std::ostream& operator<<(std::ostream& out, const Placed& p) { return out << p.start << "+" << p.count; }

// The partitions as the image header's own parse places them: number -> absolute start+count.
std::map<int, Placed> Partitions(const Table& table) {
    std::vector<uint8_t> header(56 + table.size(), 0);
    platform::PutU32Le(header.data(), IMAGE_MAGIC);
    platform::PutU32Le(header.data() + 8, IMAGE_TYPE_DISK);
    platform::PutU32Le(header.data() + DISK_HEADER_TABLE_BYTES, table.size());
    std::copy(table.bytes.begin(), table.bytes.end(), header.begin() + DISK_HEADER_TABLE);
    CDiskDataFile image(static_cast<uint32_t>(header.size()), header.data());
    std::map<int, Placed> out;
    if (image.ParseHeader() != 0) return out;
    for (int n = 1; n <= DISK_TABLE_ENTRIES; ++n)
        if (const PartitionTableSlot* slot = image.GetPartitionEntry(n)) out[n] = {slot->firstSector, slot->sectors};
    return out;
}

void ExpectPlaced(const Table& table, const std::map<int, Placed>& expected) {
    EXPECT_EQ(Partitions(table), expected);
}

// Every logical partition lies inside its extended partition, and no two partitions of
// the disk overlap.
void ExpectNoOverlap(const Table& table, uint64_t diskSectors) {
    std::map<int, Placed> parts = Partitions(table);
    std::vector<std::pair<int, Placed>> list(parts.begin(), parts.end());
    for (size_t i = 0; i < list.size(); ++i) {
        const Placed& a = list[i].second;
        EXPECT_LE(static_cast<uint64_t>(a.start) + a.count, diskSectors) << "partition " << list[i].first;
        for (size_t j = i + 1; j < list.size(); ++j) {
            const Placed& b = list[j].second;
            bool nested = (list[i].first <= 4 && IsExtendedType(table.Get(0, list[i].first - 1).type)) ||
                          (list[j].first <= 4 && IsExtendedType(table.Get(0, list[j].first - 1).type));
            if (nested) continue;
            bool apart = static_cast<uint64_t>(a.start) + a.count <= b.start ||
                         static_cast<uint64_t>(b.start) + b.count <= a.start;
            EXPECT_TRUE(apart) << list[i].first << " " << a << " and " << list[j].first << " " << b;
        }
    }
}

// The layout of the fixture disk mixed.img: ext3, NTFS, an extended partition with FAT16,
// FAT32 and ext3, then FAT12; its table ends at 190464.
Table MixedTable() {
    Table t({{0x83, 2048, 16384}, {0x07, 18432, 32768}, {0x05, 51200, 131072}, {0x01, 182272, 8192}});
    t.AddChain({{0x06, 0, 32768}, {0x0C, 0, 73728}, {0x83, 0, 16384}});
    return t;
}

TEST(PartitionFitting, AutomaticFittingOfTheMixedDiskToTwiceItsSize) {
    Table t = MixedTable();
    EXPECT_EQ(GetPartitionTableEnd(t.data(), t.size()), 190464u);
    ASSERT_EQ(ResizePartitionsAuto(t.data(), t.size(), 380928), 0);
    ExpectPlaced(t, {{1, {2048, 32768}},
                     {2, {34816, 32768}},  // NTFS: moved, size kept
                     {3, {100352, 262144}},
                     {4, {362496, 16384}},
                     {5, {102400, 65536}},
                     {6, {169984, 147456}},
                     {7, {319488, 40960}}});
}

TEST(PartitionFitting, AutomaticFittingExamples) {
    {
        // One FAT32 partition: its share rounded down to 2 MB; the rest of 1089 stays free.
        Table t({{0x0C, 63, 1000000}});
        ASSERT_EQ(ResizePartitionsAuto(t.data(), t.size(), 3000000), 0);
        ExpectPlaced(t, {{1, {63, 2998848}}});
    }
    {
        // NTFS keeps its size; FAT32 starts later by the NTFS share and grows by its own.
        Table t({{0x07, 2048, 1000000}, {0x0C, 1002048, 1000000}});
        ASSERT_EQ(ResizePartitionsAuto(t.data(), t.size(), 4004096), 0);
        ExpectPlaced(t, {{1, {2048, 1000000}}, {2, {1002048 + 999424, 1000000 + 999424}}});
    }
    {
        // An equal disk leaves the table alone; a smaller one fails it.
        Table t({{0x0C, 2048, 100000}});
        std::vector<uint8_t> before = t.bytes;
        EXPECT_EQ(ResizePartitionsAuto(t.data(), t.size(), 102048), 0);
        EXPECT_EQ(ResizePartitionsAuto(t.data(), t.size(), 102047), -1);
        EXPECT_EQ(t.bytes, before);
    }
}

TEST(PartitionFitting, ExplicitFittingExamples) {
    struct Case {
        const char* parameter;
        uint32_t disk;
        std::map<int, Placed> expected;  // empty: refused
    };
    // Partition 1 FAT32 at 2048 of 100000, partition 2 FAT32 behind it.
    const Case cases[] = {
        {"2:R", 1000000, {{1, {2048, 100000}}, {2, {102048, 100000 + 797952}}}},
        {"1:R", 1000000, {{1, {2048, 100000 + 797952}}, {2, {102048 + 797952, 100000}}}},
        {"A:2048;1:R", 1000000, {{1, {2048, 100000 + 796672}}, {2, {102048 + 796672, 100000}}}},
        // Megabytes: 2048 sectors.
        {"1:100M;2:R", 1000000, {{1, {2048, 204800}}, {2, {206848, 1000000 - 206848}}}},
        {"1:40%", 1000000, {{1, {2048, 400000}}, {2, {402048, 100000}}}},
        {"L:5;1:1G", 3000000, {{1, {2048, 2097152}}, {2, {2099200, 100000}}}},
        {"2:100000M;A:7", 1000000, {}},  // does not fit
        {"1:1G", 1000000, {}},
    };
    for (const Case& c : cases) {
        Table t({{0x0C, 2048, 100000}, {0x0C, 102048, 100000}});
        std::vector<uint8_t> before = t.bytes;
        int result = ResizePartitionsExplicit(c.parameter, t.data(), t.size(), c.disk);
        if (c.expected.empty()) {
            EXPECT_EQ(result, -1) << c.parameter;
            EXPECT_EQ(t.bytes, before) << c.parameter;
            continue;
        }
        EXPECT_EQ(result, 0) << c.parameter;
        ExpectPlaced(t, c.expected);
        ExpectNoOverlap(t, c.disk);
    }
}

TEST(PartitionFitting, NtfsKeepsItsSizeByParameterAndItsRoomStaysFree) {
    Table t({{0x07, 2048, 100000}, {0x0C, 102048, 100000}});
    ASSERT_EQ(ResizePartitionsExplicit("1:100M;2:R", t.data(), t.size(), 1000000), 0);
    ExpectPlaced(t, {{1, {2048, 100000}}, {2, {102048 + 104800, 1000000 - 102048 - 104800}}});
    Table logical({{0x05, 2048, 2048 + 30000 + 2048 + 30000}});
    logical.AddChain({{0x07, 0, 30000}, {0x06, 0, 30000}});
    ASSERT_EQ(ResizePartitionsAuto(logical.data(), logical.size(), 4 * 66144), 0);
    std::map<int, Placed> parts = Partitions(logical);
    EXPECT_EQ(parts[5].count, 30000u);
    EXPECT_GT(parts[6].start, 2048u + 32048 + 2048);  // moved by the NTFS share
    ExpectNoOverlap(logical, 4 * 66144);
}

TEST(PartitionFitting, RefusedParametersLeaveTheTableAndSaySo) {
    const char* refused[] = {
        "1:10G;2:R;3:R",  // a second R
        "1:3%",           // smaller than partition 1
        "X:5G",           // not a partition number
        "0:5G",
        "1:5K",   // no such unit: it would have become the rest
        "1:5",    // neither
        "3:1G",   // an empty MBR slot
        "5:1G",   // no extended partition
        "1:101%",
        "1:0G",
        "1:1G;1:2G",     // named twice
        "1:xG", "1:G",   // no number
        "1:2048G",       // beyond 32 bits
        "A:x;1:R",       // alignment not a number
        "1:",            // shorter than 3 characters
        "",
    };
    platform::LogCapture log;
    for (const char* parameter : refused) {
        Table t({{0x0C, 2048, 100000}, {0x0C, 102048, 100000}});
        std::vector<uint8_t> before = t.bytes;
        EXPECT_EQ(ResizePartitionsExplicit(parameter, t.data(), t.size(), 1000000), -1) << parameter;
        EXPECT_EQ(t.bytes, before) << parameter;
        EXPECT_NE(log.Text().find("parse parameter (" + std::string(parameter) + ") error.\n"), std::string::npos)
            << parameter;
    }
}

TEST(PartitionFitting, SizesAndSumsAreCountedIn64Bits) {
    // Two 1500 GB requests would wrap to a small sum in 32 bits and pass.
    Table t({{0x0C, 2048, 100000}, {0x0C, 102048, 100000}});
    std::vector<uint8_t> before = t.bytes;
    EXPECT_EQ(ResizePartitionsExplicit("1:1500G;2:1500G", t.data(), t.size(), 0xFFFFFFFFu), -1);
    EXPECT_EQ(t.bytes, before);
    EXPECT_EQ(ResizePartitionsExplicit("1:1000G;2:R", t.data(), t.size(), 0xFFFFFFFFu), 0);
    ExpectPlaced(t, {{1, {2048, 2097152000u}}, {2, {2097154048u, 0xFFFFFFFFu - 2097154048u}}});
}

TEST(PartitionFitting, TableWithoutPartitionsIsLeftAlone) {
    Table t({});
    std::vector<uint8_t> before = t.bytes;
    EXPECT_EQ(GetPartitionTableEnd(t.data(), t.size()), 0u);
    EXPECT_EQ(ResizePartitionsAuto(t.data(), t.size(), 1000000), 0);
    EXPECT_EQ(ResizePartitionsExplicit("A:2048", t.data(), t.size(), 1000000), 0);
    EXPECT_EQ(ResizePartitionsExplicit("1:R", t.data(), t.size(), 1000000), -1);
    EXPECT_EQ(t.bytes, before);
    // An entry with a start but no sectors, or sectors at 0, is not a partition either.
    Table u({{0x0C, 2048, 0}});
    u.Put(0, 1, {0x0C, 0, 5000});
    before = u.bytes;
    EXPECT_EQ(ResizePartitionsAuto(u.data(), u.size(), 1000000), 0);
    EXPECT_EQ(u.bytes, before);
}

TEST(PartitionFitting, ExtendedPartitionTakingTheRestHoldsItsGrownLogicals) {
    // Partition 1, then the extended partition 2 with logical partitions 5 and 6.
    Table t({{0x0C, 2048, 100000}, {0x05, 102048, 2048 + 30000 + 2048 + 30000}});
    t.AddChain({{0x06, 0, 30000}, {0x06, 0, 30000}});
    ASSERT_EQ(ResizePartitionsExplicit("2:R;5:100M", t.data(), t.size(), 1000000), 0);
    std::map<int, Placed> parts = Partitions(t);
    EXPECT_EQ(parts[2], (Placed{102048, 1000000 - 102048}));
    EXPECT_EQ(parts[5], (Placed{102048 + 2048, 204800}));
    EXPECT_EQ(parts[6], (Placed{102048 + 2048 + 204800 + 2048, 30000}));
    ExpectNoOverlap(t, 1000000);

    // A sized extended partition must hold what its logical partitions grow by; its rest
    // item takes what is left inside it.
    Table u({{0x0C, 2048, 100000}, {0x05, 102048, 64096}});
    u.AddChain({{0x06, 0, 30000}, {0x06, 0, 30000}});
    std::vector<uint8_t> before = u.bytes;
    EXPECT_EQ(ResizePartitionsExplicit("2:100M;5:200M", u.data(), u.size(), 1000000), -1);
    EXPECT_EQ(ResizePartitionsExplicit("2:64096M", u.data(), u.size(), 1000000), -1);  // too big for the disk
    EXPECT_EQ(u.bytes, before);
    ASSERT_EQ(ResizePartitionsExplicit("2:200M;6:R", u.data(), u.size(), 1000000), 0);
    parts = Partitions(u);
    EXPECT_EQ(parts[2], (Placed{102048, 409600}));
    EXPECT_EQ(parts[6].start + parts[6].count, 102048u + 409600u);
    ExpectNoOverlap(u, 1000000);
}

TEST(PartitionFitting, LogicalPartitionsFromSixOnAreMeasuredByTheirLink) {
    Table t({{0x05, 2048, 2048 + 30000 + 2048 + 30000}});
    t.AddChain({{0x06, 0, 30000}, {0x06, 0, 30000}});
    // 6 is measured by its link (2048 + 30000): it grows by 100M less that.
    ASSERT_EQ(ResizePartitionsExplicit("5:100M;6:100M", t.data(), t.size(), 1000000), 0);
    std::map<int, Placed> parts = Partitions(t);
    EXPECT_EQ(parts[5], (Placed{4096, 204800}));
    EXPECT_EQ(parts[6], (Placed{4096 + 204800 + 2048, 204800 - 2048}));
    EXPECT_EQ(t.Get(1, 1).sectorCount, 204800u);  // the link covers 6 and its track
    EXPECT_EQ(parts[1].count, 2048u + 204800 + 204800);
}

TEST(PartitionFitting, EachExtendedPartitionHasItsOwnChain) {
    // Two extended partitions; the first chain's second EBR is empty, which ends only that
    // chain: the second extended partition is still fitted.
    Table t({{0x0C, 2048, 100000}, {0x05, 102048, 40000}, {0x0F, 142048, 40000}});
    size_t a = t.AddEbr();
    t.Put(a, 0, {0x06, 2048, 20000});
    t.Put(a, 1, {0x05, 30000, 8000});
    t.AddEbr();  // both entries empty
    t.AddChain({{0x06, 0, 15000}, {0x0C, 0, 15000}});
    ASSERT_EQ(ResizePartitionsAuto(t.data(), t.size(), 4 * 182048), 0);
    std::map<int, Placed> parts = Partitions(t);
    ASSERT_EQ(parts.size(), 6u);
    EXPECT_GT(parts[3].start, 142048u);                // moved
    EXPECT_GT(parts[7].count, 15000u);                  // and its logical partitions grown
    EXPECT_GE(parts[6].start, parts[3].start + 2048);   // inside it
    EXPECT_LE(parts[7].start + parts[7].count, parts[3].start + parts[3].count);
    EXPECT_LE(parts[5].start + parts[5].count, parts[2].start + parts[2].count);
    ExpectNoOverlap(t, 4 * 182048);
}

TEST(PartitionFitting, LinksInEntryZeroMoveToo) {
    // EBR 1 holds logical 5 and links on; EBR 2 only links on from entry 0; EBR 3 holds 6.
    Table t({{0x05, 2048, 100000}});
    size_t e1 = t.AddEbr(), e2 = t.AddEbr(), e3 = t.AddEbr();
    t.Put(e1, 0, {0x06, 2048, 30000});
    t.Put(e1, 1, {0x05, 40000, 2048});
    t.Put(e2, 0, {0x05, 50000, 2048 + 30000});
    t.Put(e3, 0, {0x06, 2048, 30000});
    ASSERT_EQ(ResizePartitionsAuto(t.data(), t.size(), 204096), 0);
    std::map<int, Placed> parts = Partitions(t);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[5].count, 30000u + 28672);
    // 6 and the EBR before it moved by 5's growth.
    EXPECT_EQ(t.Get(e1, 1).startSector, 40000u + 28672);
    EXPECT_EQ(t.Get(e2, 0).startSector, 50000u + 28672);
    EXPECT_EQ(parts[6].start, 2048u + 50000 + 28672 + 2048);
    ExpectNoOverlap(t, 204096);
}

TEST(PartitionFitting, SlotsOutOfDiskOrder) {
    // Slot 1 lies behind slot 2 on the disk: the table ends at 300000, not at slot 2's end.
    Table t({{0x0C, 200000, 100000}, {0x0C, 2048, 100000}});
    EXPECT_EQ(GetPartitionTableEnd(t.data(), t.size()), 300000u);
    std::vector<uint8_t> before = t.bytes;
    EXPECT_EQ(ResizePartitionsAuto(t.data(), t.size(), 250000), -1);
    EXPECT_EQ(ResizePartitionsExplicit("2:R", t.data(), t.size(), 250000), -1);
    EXPECT_EQ(t.bytes, before);

    ASSERT_EQ(ResizePartitionsAuto(t.data(), t.size(), 600000), 0);
    // Growth moves only what lies behind: slot 2 first, slot 1 after it, with the rest.
    ExpectPlaced(t, {{1, {200000 + 98304, 100000 + 98304 + 102400}}, {2, {2048, 100000 + 98304}}});
    ExpectNoOverlap(t, 600000);

    Table u({{0x0C, 200000, 100000}, {0x0C, 2048, 100000}});
    ASSERT_EQ(ResizePartitionsExplicit("2:100M", u.data(), u.size(), 600000), 0);
    ExpectPlaced(u, {{1, {200000 + 104800, 100000}}, {2, {2048, 204800}}});
}

TEST(PartitionFitting, ChainOutOfOrderIsNotFitted) {
    Table t({{0x05, 2048, 100000}});
    size_t e1 = t.AddEbr(), e2 = t.AddEbr();
    t.Put(e1, 0, {0x06, 2048, 10000});
    t.Put(e1, 1, {0x05, 60000, 12048});
    t.Put(e2, 0, {0x06, 2048, 10000});
    t.Put(e2, 1, {0x05, 30000, 12048});  // back towards the start
    size_t e3 = t.AddEbr();
    t.Put(e3, 0, {0x06, 2048, 10000});
    std::vector<uint8_t> before = t.bytes;
    EXPECT_EQ(ResizePartitionsAuto(t.data(), t.size(), 1000000), -1);
    EXPECT_EQ(ResizePartitionsExplicit("5:R", t.data(), t.size(), 1000000), -1);
    EXPECT_EQ(t.bytes, before);
}

TEST(PartitionFitting, LinksCoverTheirPartitionsAfterLargeGrowth) {
    // A hundredfold disk: a link grows as its partition does, not by a share of its own,
    // so it never reaches into the next EBR or past the extended partition.
    Table t({{0x05, 2048, 3 * (2048 + 10000)}});
    t.AddChain({{0x06, 0, 10000}, {0x06, 0, 10000}, {0x06, 0, 10000}});
    uint32_t disk = 100 * (2048 + 3 * 12048);
    ASSERT_EQ(ResizePartitionsAuto(t.data(), t.size(), disk), 0);
    std::map<int, Placed> parts = Partitions(t);
    uint32_t extendedStart = parts[1].start;
    for (size_t k = 1; k + 1 < t.Sectors(); ++k) {
        PartitionTableEntry link = t.Get(k, 1);
        PartitionTableEntry next = t.Get(k + 1, 0);
        EXPECT_EQ(link.sectorCount, next.startSector + next.sectorCount) << "link of EBR " << k;
        EXPECT_LE(static_cast<uint64_t>(link.startSector) + link.sectorCount, parts[1].count);
    }
    EXPECT_LE(parts[7].start + parts[7].count, extendedStart + parts[1].count);
    ExpectNoOverlap(t, disk);
}

TEST(PartitionFitting, LayoutIsLoggedAsStored) {
    platform::LogCapture log(platform::LogCapture::kEveryLevel);
    Table t = MixedTable();
    PrintPartitionLayout(t.data(), t.size());
    std::string text = log.Text();
    const char* lines[] = {
        "image disk size 190464  or 93 MB\n",
        "[pri] 2048  to 18432 [8MB]\n",
        "[pri] 18432  to 51200 [16MB]\n",
        "[ext] 51200  to 182272 [64MB]\n",
        "    [lgc] 2048  to 34816 [16MB]\n",
        "    [lgc] 34816  to 110592 [37MB] - [lgc] 2048  to 75776 [36MB] \n",
        "    [lgc] 110592  to 129024 [9MB] - [lgc] 2048  to 18432 [8MB] \n",
        "[pri] 182272  to 190464 [4MB]\n",
    };
    size_t at = 0;
    for (const char* line : lines) {
        size_t found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << line;
        if (found != std::string::npos) at = found;
    }
}

}  // namespace
