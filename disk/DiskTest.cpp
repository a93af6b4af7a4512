/*
 * Checks how CDisk turns MBR and EBR sectors into a tree of partitions, and what its lookups and
 * table copies return. Each image test writes tables with DiskImageBuilder, opens the image
 * through ImageDisk and calls ReadPartitionTable before asking anything else. Top-level nodes come
 * from the MBR, and logical partitions hang below their extended partition with numbers from 5 up.
 * Damaged, looping and unreadable tables are covered too, since the walk has to end on them.
 */
#include "disk/Disk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/DeviceTestSupport.h"
#include "disk/DiskImageBuilder.h"

namespace {

// A disk read from an image file opened directly (no disk number, no layer disk map).
struct ImageDisk {
    // Fills the disk's members directly in place of opening it by number. The -1 turns up again in
    // the messages of UncarriedTableReason. Open can fail, so opened should be checked before a
    // read is relied on.
    explicit ImageDisk(const std::string& path) {
        disk.m_diskNumber = -1;
        opened = disk.m_file.Open(GENERIC_READ, path.c_str(), OPEN_EXISTING);
    }
    CDisk disk;
    bool opened = false;
};

// "number:start:name" for every node, children after their parent.
std::vector<std::string> Describe(const CDisk& disk) {
    // Two levels are enough, since logical partitions are direct children of the extended one,
    // however long the EBR chain is. Absolute starts are used because a child's own start is
    // relative.
    std::vector<std::string> out;
    for (PartitionNode* node = disk.m_firstPartition; node != nullptr; node = node->next) {
        out.push_back(std::to_string(node->partitionNumber) + ":" + std::to_string(node->AbsoluteStart()) + ":" +
                      node->name);
        for (PartitionNode* child = node->firstChild; child != nullptr; child = child->next)
            out.push_back(std::to_string(child->partitionNumber) + ":" + std::to_string(child->AbsoluteStart()) +
                          ":" + child->name);
    }
    return out;
}

}  // namespace

// Compares the whole tree and the list of data partitions for each layout. An extended partition
// is in the tree but counts as a leaf just when it has no logical partitions.
TEST(Disk, PartitionTreesAndNumbers) {
    struct Case {
        const char* what;
        void (*build)(DiskImageBuilder&);
        std::vector<std::string> tree;
        std::vector<int32_t> leaves;  // the partitions that hold data, in tree order
    } cases[] = {
        {"empty slot ends the MBR",
         [](DiskImageBuilder& d) {
             // Slot index 2 stays empty, so the entry in index 3 is not reached.
             d.SetEntry(0, 0, 0x07, 2048, 1000);
             d.SetEntry(0, 1, 0x0C, 4096, 1000);
             d.SetEntry(0, 3, 0x83, 8192, 1000);
         },
         {"1:2048:NTFS", "2:4096:FAT32"},
         {1, 2}},
        {"an extended partition without logical ones stands for itself",
         [](DiskImageBuilder& d) {
             d.SetEntry(0, 0, 0x83, 2048, 1000);
             // Nothing is written at 10000, so no signed EBR is found there.
             d.SetEntry(0, 1, 0x05, 10000, 30000);
         },
         {"1:2048:Linux native partition", "2:10000:EXTEND"},
         {1, 2}},
        {"three logical partitions",
         [](DiskImageBuilder& d) {
             d.SetEntry(0, 0, 0x83, 2048, 1000);
             d.SetEntry(0, 1, 0x05, 10000, 30000);
             d.SetEntry(10000, 0, 0x06, 63, 1000);
             // Links count from the extended partition's start, logical starts from their own EBR.
             // The next EBR is thus at 10000 + 2000 = 12000 and the third at 10000 + 8000 = 18000,
             // not at 12000 + 8000, and its partition begins at 18063.
             d.SetEntry(10000, 1, 0x05, 2000, 5000);
             d.SetEntry(12000, 0, 0x0B, 63, 1000);
             d.SetEntry(12000, 1, 0x05, 8000, 5000);
             d.SetEntry(18000, 0, 0x83, 63, 1000);
         },
         {"1:2048:Linux native partition", "2:10000:EXTEND", "5:10063:FAT16", "6:12063:FAT32",
          "7:18063:Linux native partition"},
         {1, 5, 6, 7}},
        {"a data entry 1 is one more logical partition and ends the chain",
         [](DiskImageBuilder& d) {
             d.SetEntry(0, 0, 0x0F, 10000, 30000);
             d.SetEntry(10000, 0, 0x07, 63, 1000);
             // A data partition where a link would be: it starts at 10000 + 5000 = 15000 and gets
             // the next number. The extended entry in index 2 is not followed.
             d.SetEntry(10000, 1, 0x07, 5000, 1000);
             d.SetEntry(10000, 2, 0x05, 9000, 1000);
         },
         {"1:10000:EXTEND", "5:10063:NTFS", "6:15000:NTFS"},
         {5, 6}},
        {"numbers go on across two extended partitions",
         [](DiskImageBuilder& d) {
             // Both chains share one run of logical numbers, so the second begins with 7 after 5
             // and 6. The extended partitions keep their MBR slot numbers 1 and 2.
             d.SetEntry(0, 0, 0x05, 10000, 5000);
             d.SetEntry(0, 1, 0x05, 20000, 5000);
             d.SetEntry(10000, 0, 0x06, 63, 1000);
             d.SetEntry(10000, 1, 0x05, 2000, 2000);
             d.SetEntry(12000, 0, 0x06, 63, 1000);
             d.SetEntry(20000, 0, 0x0B, 63, 1000);
         },
         {"1:10000:EXTEND", "5:10063:FAT16", "6:12063:FAT16", "2:20000:EXTEND", "7:20063:FAT32"},
         {5, 6, 7}},
        {"a chain that loops ends",
         [](DiskImageBuilder& d) {
             d.SetEntry(0, 0, 0x05, 10000, 30000);
             d.SetEntry(10000, 0, 0x06, 63, 1000);
             d.SetEntry(10000, 1, 0x05, 2000, 5000);
             d.SetEntry(12000, 0, 0x06, 63, 1000);
             // Start 0 leads to 10000 again, the first EBR, which must not be listed twice.
             d.SetEntry(12000, 1, 0x05, 0, 5000);
         },
         {"1:10000:EXTEND", "5:10063:FAT16", "6:12063:FAT16"},
         {5, 6}},
        {"an EBR without its signature ends the chain",
         [](DiskImageBuilder& d) {
             d.SetEntry(0, 0, 0x05, 10000, 30000);
             d.SetEntry(10000, 0, 0x06, 63, 1000);
             d.SetEntry(10000, 1, 0x05, 2000, 5000);
             // The entry itself is sound and just the signature is absent, so partition 6 is
             // missing for that reason alone.
             d.SetEntry(12000, 0, 0x06, 63, 1000, false);
         },
         {"1:10000:EXTEND", "5:10063:FAT16"},
         {5}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        DiskImageBuilder image(dir / "disk.img", 50000);
        c.build(image);
        ASSERT_TRUE(image.Ok()) << c.what;
        ImageDisk disk(image.Path());
        ASSERT_TRUE(disk.opened) << c.what;
        ASSERT_EQ(disk.disk.ReadPartitionTable(), 0) << c.what;
        EXPECT_EQ(Describe(disk.disk), c.tree) << c.what;
        std::vector<int32_t> leaves;
        for (const PartitionNode* node : disk.disk.LeafPartitions()) leaves.push_back(node->partitionNumber);
        EXPECT_EQ(leaves, c.leaves) << c.what;
    }
}

// ReadPartitionTable succeeds on these tables even where it leaves partitions out.
// UncarriedTableReason is then what tells a truly empty disk from one whose partitions were not
// reached.
TEST(Disk, TablesAnImageCannotCarryAreNamed) {
    struct Case {
        const char* what;
        void (*build)(DiskImageBuilder&);
        size_t partitions;
        const char* reason;  // empty when an image carries the table
    } cases[] = {
        {"a sound table", [](DiskImageBuilder& d) { d.SetEntry(0, 0, 0x07, 2048, 1000); }, 1, ""},
        {"a signed MBR without partitions", [](DiskImageBuilder& d) { d.SetEntry(0, 0, 0, 0, 0); }, 0, ""},
        {"no signature", [](DiskImageBuilder& d) { d.SetEntry(0, 0, 0x07, 2048, 1000, false); }, 0,
         "disk -1 is not partitioned: its MBR has no 0x55AA signature.\n"},
        {"the first slot deleted",
         [](DiskImageBuilder& d) {
             // Messages count slots from 1, so index 1 is slot 2. Reading stops at the empty slot
             // 1, hence zero partitions although two are stored.
             d.SetEntry(0, 1, 0x07, 2048, 1000);
             d.SetEntry(0, 2, 0x0C, 4096, 1000);
         },
         0, "disk -1 has a partition in MBR slot 2 after the empty slot 1"},
        {"a gap in the middle",
         [](DiskImageBuilder& d) {
             d.SetEntry(0, 0, 0x07, 2048, 1000);
             d.SetEntry(0, 3, 0x0C, 4096, 1000);
         },
         1, "MBR slot 4 after the empty slot 2"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        DiskImageBuilder image(dir / "disk.img", 50000);
        c.build(image);
        ImageDisk disk(image.Path());
        ASSERT_EQ(disk.disk.ReadPartitionTable(), 0) << c.what;
        EXPECT_EQ(disk.disk.LeafPartitions().size(), c.partitions) << c.what;
        std::string reason = disk.disk.UncarriedTableReason();
        if (*c.reason == 0) {
            EXPECT_EQ(reason, "") << c.what;
        } else {
            // The expected text is just a part of the message, so wording around it may change.
            EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
        }
    }
}

TEST(Disk, LookupsNeverFindAnExtendedPartition) {
    TempDir dir;
    DiskImageBuilder image(dir / "disk.img", 50000);
    image.SetEntry(0, 0, 0x07, 2048, 1000);
    image.SetEntry(0, 1, 0x05, 10000, 30000);
    image.SetEntry(10000, 0, 0x06, 63, 1000);
    ImageDisk disk(image.Path());
    ASSERT_EQ(disk.disk.ReadPartitionTable(), 0);
    // Number 2 belongs to the extended partition, which is in the tree but holds no data.
    EXPECT_EQ(disk.disk.FindPartition(2), nullptr);
    ASSERT_NE(disk.disk.FindPartition(5), nullptr);
    EXPECT_EQ(disk.disk.FindPartition(5)->start, 63u) << "a logical start counts from the extended start";
    // The extended partition is reached as the node after partition 1, because a lookup by its
    // number gives nullptr.
    EXPECT_EQ(disk.disk.FindPartition(5)->parent, disk.disk.FindPartition(1)->next);
    disk.disk.FindPartition(5)->driveLetter = 'F';
    // Letters are matched without regard to case, while GetPartitionLetter returns the stored one.
    // An unknown number or letter gives 0.
    EXPECT_EQ(disk.disk.GetPartitionNumber('f'), 5);
    EXPECT_EQ(disk.disk.GetPartitionLetter(5), 'F');
    EXPECT_EQ(disk.disk.GetPartitionLetter(9), 0);
    EXPECT_EQ(disk.disk.GetPartitionNumber('Q'), 0);
}

TEST(Disk, PartitionTableSectorsNeedRoomForEveryEbr) {
    TempDir dir;
    DiskImageBuilder image(dir / "disk.img", 50000);
    image.SetEntry(0, 0, 0x05, 10000, 30000);
    image.SetEntry(10000, 0, 0x06, 63, 1000);
    image.SetEntry(10000, 1, 0x05, 2000, 5000);
    image.SetEntry(12000, 0, 0x06, 63, 1000);
    image.SetEntry(12000, 1, 0x05, 8000, 5000);
    image.SetEntry(18000, 0, 0x83, 63, 1000);
    ImageDisk disk(image.Path());
    ASSERT_EQ(disk.disk.ReadPartitionTable(), 0);

    std::vector<uint8_t> small(512), big(4608);
    // A value no call should leave behind, so the failed call is seen to reset the count.
    int32_t used = 77;
    // The MBR alone would fit in 512 bytes, but a table without its EBRs is refused as a whole.
    EXPECT_EQ(disk.disk.GetDiskPartMbr(small.data(), 512, &used), -1);
    EXPECT_EQ(used, 0);
    ASSERT_EQ(disk.disk.GetDiskPartMbr(big.data(), 4608, &used), 0);
    // One MBR and three EBRs make 4 x 512 = 2048 bytes. The count covers what was stored, not the
    // size of the buffer.
    EXPECT_EQ(used, 2048);
    uint8_t sector[512];
    // The sectors are stored one after another, the MBR first and then the EBRs in chain order.
    const uint64_t order[] = {0, 10000, 12000, 18000};
    for (int i = 0; i < 4; ++i) {
        image.Read(order[i], sector);
        EXPECT_EQ(std::memcmp(big.data() + 512 * i, sector, 512), 0) << i;
    }
}

TEST(Disk, LoopingChainStoresEachEbrOnce) {
    TempDir dir;
    DiskImageBuilder image(dir / "disk.img", 50000);
    image.SetEntry(0, 0, 0x05, 10000, 30000);
    image.SetEntry(10000, 0, 0x06, 63, 1000);
    image.SetEntry(10000, 1, 0x05, 0, 5000);  // back to itself
    ImageDisk disk(image.Path());
    ASSERT_EQ(disk.disk.ReadPartitionTable(), 0);
    // Room for 2048 sectors, so the buffer's size cannot be what ends the walk at 1024 bytes, the
    // MBR and one EBR.
    std::vector<uint8_t> buffer(1 << 20);
    int32_t used = 0;
    ASSERT_EQ(disk.disk.GetDiskPartMbr(buffer.data(), static_cast<int32_t>(buffer.size()), &used), 0);
    EXPECT_EQ(used, 1024);
}

TEST(Disk, UnreadableMbrReturnsTheError) {
    TempDir dir;
    // Four bytes: the file opens, but a full 512-byte MBR cannot be read from it.
    WriteWholeFile(dir / "short.img", "tiny");
    ImageDisk disk(dir / "short.img");
    ASSERT_TRUE(disk.opened);
    EXPECT_NE(disk.disk.ReadPartitionTable(), 0);
    EXPECT_EQ(disk.disk.m_firstPartition, nullptr);
}

// The number -1, which ImageDisk also uses, counts as existing, while a number with no disk behind
// it does not and has size 0.
TEST(Disk, NegativeDiskNumberExistsWithoutTouchingADisk) {
    EXPECT_TRUE(CDisk::DiskExists(-1));
    EXPECT_FALSE(CDisk::DiskExists(987654));
    EXPECT_EQ(GetPhysicalDiskSize(987654), 0u);
}
