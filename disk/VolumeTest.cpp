/*
 * Checks volume lookup, bitmaps and drive letters against disk images attached to a TestMachine.
 * Disks are opened by the order in which they were added, from 0, and tests that need images are
 * skipped when StorageFixtures returns no path. Network connections are set by writing the
 * machine's connections file, and claims are looked for in its letters file. Steps within a test
 * build on each other, because a letter mounted or defined earlier stays held until it is removed.
 */
#include "disk/Volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "disk/DeviceTestSupport.h"

namespace {

// number is the partition's own number in CDisk, windowsNumber the one from the Windows layout.
// They differ once an extended partition lies in between: partition 4 has Windows number 3.
struct Expected {
    int32_t number;
    uint32_t windowsNumber;
    char letter;
    const char* name;
};

// Covers two levels, the top-level partitions and their children. The pointers belong to the disk
// and end with it. A repeated number would overwrite the earlier node, which the size checks in
// the tests would show.
std::map<int32_t, PartitionNode*> ByNumber(CDisk& disk) {
    std::map<int32_t, PartitionNode*> out;
    for (PartitionNode* node = disk.m_firstPartition; node != nullptr; node = node->next) {
        out[node->partitionNumber] = node;
        for (PartitionNode* child = node->firstChild; child != nullptr; child = child->next)
            out[child->partitionNumber] = child;
    }
    return out;
}

}  // namespace

// Opens the same disk twice, without and with letters, because letters and labels are looked up
// while a disk is opened.
TEST(Volume, FixturePartitionsGetNumbersLettersNamesAndLabels) {
    std::string why;
    std::string fixtures = StorageFixtures(&why);
    if (fixtures.empty()) GTEST_SKIP() << "no storage fixtures: " << why;
    TestMachine machine;
    machine.AddDisk(fixtures + "/mixed.img");

    {
        CDisk disk;
        ASSERT_EQ(disk.Open(0), 0);
        EXPECT_EQ(disk.m_signature, 0x1234abcdu);
        EXPECT_STREQ(disk.m_model, "Fixture Disk");  // vendor and product of the disk map
        auto nodes = ByNumber(disk);
        // Without letters: recognised partitions get '?' and keep their type names; the
        // Linux partitions keep ' ' and Windows number 0; the extended one is "EXTEND".
        const Expected expected[] = {
            {1, 0, ' ', "Linux native partition"}, {2, 2, '?', "NTFS"}, {3, 0, ' ', "EXTEND"},
            {4, 3, '?', "FAT12"}, {5, 4, '?', "FAT16"}, {6, 5, '?', "FAT32"},
            {7, 0, ' ', "Linux native partition"},
        };
        ASSERT_EQ(nodes.size(), 7u);
        for (const Expected& e : expected) {
            ASSERT_TRUE(nodes.count(e.number)) << e.number;
            PartitionNode* node = nodes[e.number];
            EXPECT_EQ(node->windowsPartitionNumber, e.windowsNumber) << e.number;
            EXPECT_EQ(node->driveLetter, e.letter) << e.number;
            EXPECT_STREQ(node->name, e.name) << e.number;
            EXPECT_STREQ(node->label, "") << e.number;
        }
        // 96 MiB, or 100663296 bytes.
        EXPECT_EQ(disk.GetDiskSize(), 96ull << 20);
    }

    // With letters for the NTFS and the FAT32 partition (the Linux one lies before them).
    ASSERT_EQ(MountPartition(0, 'N', 2), 0);
    // MountPartition takes the Windows number, so 5 here is the FAT32 partition that CDisk numbers
    // 6.
    ASSERT_EQ(MountPartition(0, 'T', 5), 0);
    EXPECT_TRUE(GetLogicalDrives() & (1u << ('N' - 'A')));
    {
        CDisk disk;
        ASSERT_EQ(disk.Open(0), 0);
        auto nodes = ByNumber(disk);
        EXPECT_EQ(nodes[2]->driveLetter, 'N');
        EXPECT_STREQ(nodes[2]->name, "NTFS");
        EXPECT_STREQ(nodes[2]->label, "NTFSVOL");
        // Strictly greater, because the file system's own structures take up space even on an
        // empty volume.
        EXPECT_GT(nodes[2]->totalBytes, nodes[2]->totalFreeBytes);
        EXPECT_EQ(nodes[6]->driveLetter, 'T');
        EXPECT_STREQ(nodes[6]->name, "FAT32");
        EXPECT_STREQ(nodes[6]->label, "FAT32VOL");
        EXPECT_EQ(nodes[5]->driveLetter, '?');
        EXPECT_EQ(nodes[1]->driveLetter, ' ');
        // The lower-case letter must find the partition as well. This call and the next use
        // CDisk's own numbers, while FindVolumeLetter takes Windows numbers.
        EXPECT_EQ(disk.GetPartitionNumber('n'), 2);
        EXPECT_EQ(disk.GetPartitionLetter(6), 'T');
        EXPECT_EQ(FindVolumeLetter(0, 2), 'N');
        // Windows partition 1 is the Linux one, which has no letter, so the search runs through Z
        // and gives 0.
        EXPECT_EQ(FindVolumeLetter(0, 1), 0);
    }
    EXPECT_TRUE(DeleteVolumeMountPointA("N:\\"));
    EXPECT_TRUE(DeleteVolumeMountPointA("T:\\"));
    EXPECT_FALSE(GetLogicalDrives() & (1u << ('N' - 'A')));
}

// The expected totals come from the fixture's own records, so the bitmap is compared with figures
// this program did not compute.
TEST(Volume, BitmapAgreesWithTheFileSystemTools) {
    std::string why;
    std::string fixtures = StorageFixtures(&why);
    if (fixtures.empty()) GTEST_SKIP() << "no storage fixtures: " << why;
    TestMachine machine;
    machine.AddDisk(fixtures + "/mixed.img");
    char letter = 'G';
    int checked = 0;
    for (const fixtures::FixtureVolume& v : fixtures::DiskFixtures::Get().volumes()) {
        // Windows has no volume to mount for ext3, and just the first disk is attached here.
        if (v.disk != 0 || v.fileSystem == "ext3") continue;
        const std::string slot = std::to_string(v.slot), fs = v.fileSystem, label = v.label;
        const uint64_t clusterBytes = v.clusterBytes, total = v.totalClusters, free = v.freeClusters;
        CDisk probe;
        ASSERT_EQ(probe.Open(0), 0);
        PartitionNode* node = probe.FindPartition(std::stoi(slot));
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(MountPartition(0, letter, node->windowsPartitionNumber), 0) << fs;
        // Passes the letter in lower case to show that the constructor raises it.
        CVolume volume(static_cast<char>(letter - 'A' + 'a'));
        EXPECT_EQ(volume.m_letter, letter);
        ASSERT_TRUE(volume.GetVolumeBitMap()) << fs << " " << GetLastError();
        // Must come before the check of GetUsedSectors, which multiplies by the cluster size read
        // here.
        ASSERT_TRUE(volume.GetVolumeParam()) << fs;
        EXPECT_EQ(volume.m_clusters, total) << fs;
        EXPECT_EQ(volume.m_bitmapBytes, (total + 7) / 8) << fs;
        EXPECT_EQ(volume.GetUsedClusters(), total - free) << fs;
        // Counts in 512-byte sectors: a 4096-byte cluster makes 8 of them.
        EXPECT_EQ(volume.GetUsedSectors(), (total - free) * clusterBytes / 512) << fs;
        EXPECT_EQ(static_cast<uint64_t>(volume.m_sectorsPerCluster) * volume.m_bytesPerSector, clusterBytes) << fs;
        EXPECT_STREQ(volume.m_label, label.c_str()) << fs;
        // Clusters count from 0, so the number equal to the total is the first one past the end.
        EXPECT_TRUE(volume.IsClusterUsed(total)) << "past the end counts as used";
        EXPECT_TRUE(volume.IsClusterUsed(total + 1000)) << fs;
        char root[4] = {letter, ':', '\\', 0};
        EXPECT_TRUE(DeleteVolumeMountPointA(root));
        ++letter;
        ++checked;
    }
    // Keeps the test from passing when the fixture list is empty or nearly so.
    EXPECT_GE(checked, 4);
}

// Opens the second disk added, whose many logical partitions make the layout longer; the exact
// buffer size shows how far it was grown.
TEST(Volume, ManyLogicalPartitionsNeedALargerLayoutBuffer) {
    std::string why;
    std::string fixtures = StorageFixtures(&why);
    if (fixtures.empty()) GTEST_SKIP() << "no storage fixtures: " << why;
    TestMachine machine;
    machine.AddDisk(fixtures + "/mixed.img");
    machine.AddDisk(fixtures + "/many.img");
    CDisk disk;
    ASSERT_EQ(disk.Open(1), 0);
    EXPECT_EQ(disk.m_driveLayout.size(), 2048u);
    auto nodes = ByNumber(disk);
    EXPECT_EQ(nodes.size(), 10u);  // 1, the extended 2, and 5-12
    // Logical partitions are numbered from 5, since 1 to 4 belong to the slots of the primary
    // table, and each must hang under the extended partition 2.
    for (int32_t n = 5; n <= 12; ++n) {
        ASSERT_TRUE(nodes.count(n)) << n;
        EXPECT_EQ(nodes[n]->parent, nodes[2]);
    }
    EXPECT_EQ(disk.m_signature, 0x5678ef01u);
}

// Covers both edges of the letter range: '1' and '-' lie below 'A', and '[' comes directly after
// 'Z'. X and D remain, bits 23 and 3.
TEST(Volume, NetworkLettersComeOnlyFromLetterNames) {
    TestMachine machine;
    WriteWholeFile(machine.Dir() / "connections",
                   "X: \\\\srv\\a\n- \\\\srv\\b\n1: \\\\srv\\c\n[: \\\\srv\\d\nD: \\\\srv\\e\n");
    EXPECT_EQ(network_letters_in_use(), (1u << ('X' - 'A')) | (1u << ('D' - 'A')));
    // Emptying the list must empty the mask, so the connections are read anew on each call.
    WriteWholeFile(machine.Dir() / "connections", "");
    EXPECT_EQ(network_letters_in_use(), 0u);
}

TEST(Volume, TemporaryLetterIsTheFirstFreeFromCAndAWhenAllAreTaken) {
    std::string why;
    std::string fixtures = StorageFixtures(&why);
    if (fixtures.empty()) GTEST_SKIP() << "no storage fixtures: " << why;
    TestMachine machine;
    machine.AddDisk(fixtures + "/mixed.img");
    // C is held by a connection alone, so passing over it shows that network letters count as well
    // as drives.
    WriteWholeFile(machine.Dir() / "connections", "C: \\\\srv\\a\n");
    char first = ChooseTemporaryLetter();
    // Not an exact match, because D itself may already be held by a drive.
    EXPECT_GE(first, 'D');
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
        if (GetLogicalDrives() & (1u << (letter - 'A'))) continue;
        // C is left undefined, so the final 'A' still depends on the network letter being
        // respected.
        if (letter == 'C') continue;
        char device[3] = {letter, ':', 0};
        ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, device, "\\Device\\Harddisk0\\Partition2")) << letter;
    }
    EXPECT_EQ(ChooseTemporaryLetter(), 'A');
}

// A temporary letter is claimed, leads to its partition and goes with the reading; letters
// held meanwhile are passed over, A last.
TEST(Volume, TemporaryLetterIsClaimedMountedAndGivenBack) {
    std::string why;
    std::string fixtures = StorageFixtures(&why);
    if (fixtures.empty()) GTEST_SKIP() << "no storage fixtures: " << why;
    TestMachine machine;
    machine.AddDisk(fixtures + "/mixed.img");
    CDisk probe;
    ASSERT_EQ(probe.Open(0), 0);
    // MountTemporaryLetter expects the Windows number, not the 2 that CDisk uses.
    const uint32_t ntfs = probe.FindPartition(2)->windowsPartitionNumber;
    WriteWholeFile(machine.Dir() / "connections", "D: \\\\srv\\a\n");
    ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "C:", "\\Device\\Harddisk0\\Partition4"));

    char letter = 0;
    ASSERT_EQ(MountTemporaryLetter(0, ntfs, &letter), 0);
    EXPECT_EQ(letter, 'E') << "C is defined, D a network letter";
    EXPECT_TRUE(LetterLeadsTo('E', 0, ntfs));
    EXPECT_FALSE(LetterLeadsTo('C', 0, ntfs));
    // The claim must outlast the call, since the caller is still using the letter.
    EXPECT_NE(ReadWholeFile(machine.Dir() / "letters").find("E claim "), std::string::npos);
    RemoveTemporaryLetter('E');
    EXPECT_EQ(ReadWholeFile(machine.Dir() / "letters").find("E "), std::string::npos);
    EXPECT_FALSE(LetterLeadsTo('E', 0, ntfs));

    // With C defined and D a network letter from before, this takes the rest of the range and
    // leaves A.
    for (char l = 'E'; l <= 'Z'; ++l) {
        char device[3] = {l, ':', 0};
        ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, device, "\\Device\\Harddisk0\\Partition4")) << l;
    }
    ASSERT_EQ(MountTemporaryLetter(0, ntfs, &letter), 0);
    EXPECT_EQ(letter, 'A');
    EXPECT_TRUE(LetterLeadsTo('A', 0, ntfs));
    RemoveTemporaryLetter('A');
    // A partition that is no volume gets no letter, and none is left held.
    EXPECT_NE(MountTemporaryLetter(0, probe.FindPartition(2)->windowsPartitionNumber + 100, &letter), 0);
    EXPECT_EQ(ReadWholeFile(machine.Dir() / "letters").find("claim"), std::string::npos);
}

