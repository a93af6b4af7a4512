/*
 * Builds small disk images, runs the partition fix on them and reads the sectors back to check
 * what changed and what stayed. Two tests call the CHS and boot sector helpers directly; the
 * others go through FixPartitionTables on an opened image or through FixDisk with a disk number.
 * SetEntry seeds its entries with CHS bytes of another geometry, so a correct address afterwards
 * proves a rewrite. Expected addresses rest on 255 heads of 63 sectors, which makes 16065 sectors
 * a cylinder. The FixPartitionTables tests fill the image before opening it for the fix and close
 * it before reading back.
 */
#include "disk/DiskFix.h"

#include <gtest/gtest.h>

#include <cstring>

#include "disk/DeviceTestSupport.h"
#include "disk/Disk.h"
#include "disk/DiskImageBuilder.h"
#include "platform/kernel/LittleEndian.h"

using platform::GetU16Le;
using platform::GetU32Le;
using platform::PutU16Le;
using platform::PutU32Le;

namespace {

// An address as plain numbers, not yet packed into the three table bytes. Cylinder and head count
// from 0 but sector from 1, so absolute sector 0 is {0, 0, 1}.
struct Chs {
    uint32_t cylinder, head, sector;
};

// Compares the parts with EXPECT, so one wrong part does not hide the others; what tells apart the
// several addresses checked in one test.
void ExpectChs(const uint8_t raw[3], Chs want, const char* what) {
    ChsAddress got = DecodeChs(raw);
    EXPECT_EQ(got.cylinder, want.cylinder) << what;
    EXPECT_EQ(got.head, want.head) << what;
    EXPECT_EQ(got.sector, want.sector) << what;
}

// Write access is needed because the fix puts changed sectors back in place. OPEN_EXISTING makes a
// wrong path fail instead of creating an empty file.
bool OpenForFix(CRawFile& file, const std::string& path) {
    return file.Open(GENERIC_READ | GENERIC_WRITE, path.c_str(), OPEN_EXISTING);
}

}  // namespace

TEST(DiskFix, ComputesChsForTwoHundredFiftyFiveHeadsAndSixtyThreeSectors) {
    struct Case {
        uint32_t start, count;
        // The end is the last sector inside the partition, start + count - 1. For {63, 160587}
        // that is 160649 = 9 x 16065 + 16064, and 16064 = 254 x 63 + 62, hence {9, 254, 63}. For
        // the limited case, 20000000 = 1244 x 16065 + 15140 gives head 240 and sector 21, while
        // its end lies one cylinder further with remainder 74, hence head 1 and sector 12.
        Chs begin, end;
    } cases[] = {
        {63, 160587, {0, 1, 1}, {9, 254, 63}},
        {2048, 8192, {0, 32, 33}, {0, 162, 34}},
        // Past cylinder 1023 the cylinder stays 1023, head and sector are the real ones.
        {20000000, 1000, {1023, 240, 21}, {1023, 1, 12}},
        {0, 1, {0, 0, 1}, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        PartitionTableEntry e;
        e.startSector = c.start;
        e.sectorCount = c.count;
        ComputeChs(e);
        ExpectChs(e.startChs, c.begin, "start");
        ExpectChs(e.endChs, c.end, "end");
    }
    // The raw bytes of a limited cylinder: bits 8-9 in the top of byte 2.
    PartitionTableEntry e;
    e.startSector = 20000000;
    e.sectorCount = 1;
    ComputeChs(e);
    EXPECT_EQ(e.startChs[0], 240);
    // Sector 21 is 0x15, and the two high cylinder bits, both set in 1023, add 0xC0. The low eight
    // cylinder bits fill the last byte with 0xFF.
    EXPECT_EQ(e.startChs[1], 0xD5);
    EXPECT_EQ(e.startChs[2], 0xFF);
}

// Bytes 24, 26 and 28 of a boot sector hold the sectors per track, the heads and the hidden
// sectors. A recognised label gets the new geometry on primary and logical partitions alike, but
// the hidden sectors take the partition start for a primary NTFS volume alone.
TEST(DiskFix, BootSectorGeometryByFileSystem) {
    struct Case {
        const char* what;
        // Each file system keeps its label at its own offset, so the same eight bytes count just
        // at that place.
        size_t signatureOffset;
        const char* signature;
        bool logical;
        bool fixed;
        uint32_t hidden;
    } cases[] = {
        {"NTFS primary", 3, "NTFS    ", false, true, 2048},
        {"NTFS logical", 3, "NTFS    ", true, true, 777},
        {"FAT16", 54, "FAT16   ", false, true, 777},
        {"FAT32", 82, "FAT32   ", false, true, 777},
        {"ext3", 0, "", false, false, 777},
        {"FAT12 label is not fixed", 54, "FAT12   ", false, false, 777},
    };
    for (const Case& c : cases) {
        uint8_t sector[512] = {};
        // These start values differ from 63, 255 and 2048, so both a rewrite and a field left
        // alone can be told from the result.
        PutU16Le(sector + 24, 32);
        PutU16Le(sector + 26, 16);
        PutU32Le(sector + 28, 777);
        // The copy takes eight bytes, more than an empty literal holds, so a case without a label
        // must skip it.
        if (*c.signature) std::memcpy(sector + c.signatureOffset, c.signature, 8);
        EXPECT_EQ(FixBootSectorBpb(sector, 2048, c.logical), c.fixed) << c.what;
        EXPECT_EQ(GetU16Le(sector + 24), c.fixed ? 63 : 32) << c.what;
        EXPECT_EQ(GetU16Le(sector + 26), c.fixed ? 255 : 16) << c.what;
        EXPECT_EQ(GetU32Le(sector + 28), c.hidden) << c.what;
    }
}

// Walks one primary partition and a chain of two EBRs. A logical partition's start counts from its
// own EBR, a link's start from the beginning of the extended partition, and both must be made
// absolute before the CHS is computed.
TEST(DiskFix, FixesMbrAndEbrEntriesFromAbsoluteSectors) {
    TempDir dir;
    DiskImageBuilder disk(dir / "disk.img", 110000);
    disk.SetEntry(0, 0, 0x07, 2048, 8192);
    disk.SetEntry(0, 1, 0x05, 100000, 9000);
    // EBR 0: a logical partition 63 sectors in and a link to the next EBR.
    disk.SetEntry(100000, 0, 0x06, 63, 2000);
    disk.SetEntry(100000, 1, 0x05, 5000, 3000);
    // EBR 1 at 105000: its logical partition, and no further link.
    disk.SetEntry(105000, 0, 0x83, 63, 2937);
    // Boot sectors: NTFS at the primary, FAT16 in the first logical partition.
    uint8_t boot[512] = {};
    std::memcpy(boot + 3, "NTFS    ", 8);
    PutU16Le(boot + 24, 32);
    PutU16Le(boot + 26, 16);
    // A hidden sector count that is wrong for this place; a primary NTFS volume must end up with
    // 2048.
    PutU32Le(boot + 28, 1);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    disk.Write(2048, boot);
    uint8_t fat[512] = {};
    std::memcpy(fat + 54, "FAT16   ", 8);
    PutU32Le(fat + 28, 4);
    // The first logical partition begins at 100000 + 63.
    disk.Write(100063, fat);
    ASSERT_TRUE(disk.Ok());

    CRawFile file;
    ASSERT_TRUE(OpenForFix(file, disk.Path()));
    ASSERT_TRUE(FixPartitionTables(file, 7));
    file.Close();

    uint8_t sector[512];
    disk.Read(0, sector);
    PartitionTableEntry primary = DecodePartitionEntry(sector, 0);
    ExpectChs(primary.startChs, {0, 32, 33}, "primary start");
    ExpectChs(primary.endChs, {0, 162, 34}, "primary end");
    // The MBR's extended entry is used to find the chain, yet its CHS bytes stay as SetEntry left
    // them, unlike those of the links inside the chain.
    PartitionTableEntry extended = DecodePartitionEntry(sector, 1);
    EXPECT_EQ(extended.startChs[0], 0xAB) << "the extended entry keeps its own CHS";

    disk.Read(100000, sector);
    PartitionTableEntry logical = DecodePartitionEntry(sector, 0);
    // 100000 + 0 + 63 = 100063 = cylinder 6, head 58, sector 20; its end 102062.
    ExpectChs(logical.startChs, {6, 58, 20}, "logical start");
    ExpectChs(logical.endChs, {6, 90, 3}, "logical end");
    PartitionTableEntry link = DecodePartitionEntry(sector, 1);
    // 100000 + 5000 = 105000 and its end 107999.
    ExpectChs(link.startChs, {6, 136, 43}, "link start");
    ExpectChs(link.endChs, {6, 184, 18}, "link end");
    // Just the CHS is rewritten. The stored start stays relative to the extended partition, or the
    // chain could no longer be followed.
    EXPECT_EQ(link.startSector, 5000u);

    disk.Read(105000, sector);
    PartitionTableEntry second = DecodePartitionEntry(sector, 0);
    // 105000 + 63 = 105063: 105063 - 6 x 16065 = 8673 -> head 137, sector 43.
    ExpectChs(second.startChs, {6, 137, 43}, "second logical start");
    PartitionTableEntry empty = DecodePartitionEntry(sector, 1);
    EXPECT_EQ(empty.startChs[0], 0) << "an empty entry is left alone";

    disk.Read(2048, sector);
    EXPECT_EQ(GetU16Le(sector + 24), 63);
    EXPECT_EQ(GetU16Le(sector + 26), 255);
    EXPECT_EQ(GetU32Le(sector + 28), 2048u);
    disk.Read(100063, sector);
    EXPECT_EQ(GetU16Le(sector + 24), 63);
    EXPECT_EQ(GetU16Le(sector + 26), 255);
    EXPECT_EQ(GetU32Le(sector + 28), 4u) << "FAT keeps its hidden sectors";
}

// The link's start of 0 means 50000 + 0, the EBR just handled. The walk must notice the repeat,
// still report success and not fix the logical partition a second time.
TEST(DiskFix, LoopingChainEndsAndEachLogicalBootSectorIsFixedOnce) {
    TempDir dir;
    DiskImageBuilder disk(dir / "loop.img", 60000);
    disk.SetEntry(0, 0, 0x0F, 50000, 9000);
    disk.SetEntry(50000, 0, 0x07, 63, 1000);
    // The link leads back to the first EBR.
    disk.SetEntry(50000, 1, 0x05, 0, 9000);
    uint8_t boot[512] = {};
    std::memcpy(boot + 3, "NTFS    ", 8);
    PutU32Le(boot + 28, 99);
    disk.Write(50063, boot);
    // A second pass would write the same bytes and leave no trace on the disk, so the captured log
    // is what shows how often the fix ran.
    LogCapture log(LogCapture::kEveryLevel);

    CRawFile file;
    ASSERT_TRUE(OpenForFix(file, disk.Path()));
    EXPECT_TRUE(FixPartitionTables(file, 3));
    file.Close();
    uint8_t sector[512];
    disk.Read(50063, sector);
    // This boot sector has no 0x55 0xAA at its end, so the NTFS label alone is enough for the fix.
    EXPECT_EQ(GetU16Le(sector + 26), 255);
    EXPECT_EQ(GetU32Le(sector + 28), 99u) << "a logical NTFS partition keeps its hidden sectors";
    std::string text = log.Text();
    size_t fixes = 0;
    for (size_t at = text.find("fix boot partition BPB"); at != std::string::npos;
         at = text.find("fix boot partition BPB", at + 1))
        ++fixes;
    EXPECT_EQ(fixes, 1u);
}

// A link normally sits in entry 1. Here entry 0 of the first EBR is of an extended type, so it
// must be followed by its type and not handled as a logical partition.
TEST(DiskFix, LinkInEntryZeroIsFollowedAndNeverTakenForABootSector) {
    TempDir dir;
    DiskImageBuilder disk(dir / "link0.img", 60000);
    disk.SetEntry(0, 0, 0x05, 40000, 10000);
    disk.SetEntry(40000, 0, 0x05, 2000, 4000);  // entry 0 links on
    disk.SetEntry(42000, 0, 0x0B, 63, 1000);
    uint8_t boot[512] = {};
    std::memcpy(boot + 82, "FAT32   ", 8);
    disk.Write(42063, boot);
    // What a link entry's start would point at, were it taken for a partition.
    uint8_t trap[512] = {};
    std::memcpy(trap + 3, "NTFS    ", 8);
    disk.Write(42000 + 0, trap);  // the EBR itself carries no boot sector; keep its table
    // Write replaced the whole sector, table included. SetEntry reads it back first, so the entry
    // and signature return while the NTFS label at offset 3 stays as bait.
    disk.SetEntry(42000, 0, 0x0B, 63, 1000);

    CRawFile file;
    ASSERT_TRUE(OpenForFix(file, disk.Path()));
    EXPECT_TRUE(FixPartitionTables(file, 3));
    file.Close();
    uint8_t sector[512];
    disk.Read(40000, sector);
    PartitionTableEntry link = DecodePartitionEntry(sector, 0);
    // 42000 = 2 x 16065 + 9870, and 9870 = 156 x 63 + 42, hence head 156 and sector 43.
    ExpectChs(link.startChs, {2, 156, 43}, "link in entry 0 from 40000 + 2000");
    disk.Read(42063, sector);
    EXPECT_EQ(GetU16Le(sector + 24), 63);
    EXPECT_EQ(GetU16Le(sector + 26), 255);
    disk.Read(42000, sector);
    EXPECT_EQ(GetU16Le(sector + 26), 0) << "the EBR was not fixed as a boot sector";
}

TEST(DiskFix, UnknownDiskFailsWithoutTouchingAnything) {
    EXPECT_FALSE(FixDisk(987654));
}

TEST(DiskFix, FixDiskWorksOnAMachineDiskByNumber) {
    TestMachine machine;
    std::string path = machine.AddDisk("", 60000ull * 512);
    // The builder truncates the machine's disk file and sets it to the same 60000 sectors, so the
    // size check below still holds.
    DiskImageBuilder disk(path, 60000);
    disk.SetEntry(0, 0, 0x0C, 2048, 10000);
    disk.SetEntry(0, 1, 0x83, 20000, 10000);
    uint8_t ext3[512] = {};  // no FAT or NTFS signature: left alone
    // A marker byte, so the comparison at the end is not one of an all-zero sector.
    ext3[100] = 0x77;
    disk.Write(20000, ext3);
    ASSERT_TRUE(disk.Ok());
    EXPECT_EQ(GetPhysicalDiskSize(0), 60000ull * 512);
    ASSERT_TRUE(FixDisk(0));
    uint8_t sector[512];
    disk.Read(0, sector);
    ExpectChs(DecodePartitionEntry(sector, 0).startChs, {0, 32, 33}, "FAT32 start");
    // 20000 = 1 x 16065 + 3935: head 62, sector 30.
    ExpectChs(DecodePartitionEntry(sector, 1).startChs, {1, 62, 30}, "Linux start");
    disk.Read(20000, sector);
    EXPECT_EQ(std::memcmp(sector, ext3, 512), 0);
}

// A real NTFS volume, primary and logical: its copy of the boot sector at the partition's
// end gets the same fields as the boot sector, so its checker finds both sound.
TEST(DiskFix, NtfsAlternateBootSectorGetsTheSameFields) {
    // The command succeeds when both tools are found; without them the test is skipped and does
    // not fail.
    if (std::system("command -v mkntfs >/dev/null && command -v ntfsfix >/dev/null") != 0)
        GTEST_SKIP() << "needs ntfs-3g (mkntfs, ntfsfix)";
    TempDir dir;
    const std::string path = dir / "disk.img";
    DiskImageBuilder disk(path, 40000);
    disk.SetEntry(0, 0, 0x07, 2048, 8192);
    disk.SetEntry(0, 1, 0x05, 20000, 10000);
    disk.SetEntry(20000, 0, 0x07, 63, 8192);
    ASSERT_TRUE(disk.Ok());
    // Made for another geometry and another start, as on the disk an image came from.
    for (uint64_t start : {2048, 20063}) {
        std::string p = dir / ("p" + std::to_string(start));
        // The 4 MiB volume is exactly the 8192 sectors of its table entry. It is made with start
        // 999, 16 heads and 32 sectors per track, all of which differ from what the fix writes.
        // With notrunc, dd replaces just the volume's range and keeps the tables and the other
        // volume.
        ASSERT_EQ(std::system(("truncate -s 4M " + p + " && mkntfs -F -f -q -p 999 -H 16 -S 32 " + p +
                               " >/dev/null 2>&1 && dd if=" + p + " of=" + path + " bs=512 seek=" +
                               std::to_string(start) + " conv=notrunc status=none")
                                  .c_str()),
                  0);
    }
    CRawFile file;
    ASSERT_TRUE(OpenForFix(file, path));
    ASSERT_TRUE(FixPartitionTables(file, 7));
    file.Close();
    for (uint64_t start : {2048, 20063}) {
        uint8_t boot[512], copy[512];
        disk.Read(start, boot);
        // NTFS keeps the copy in the partition's last sector, start + 8192 - 1.
        disk.Read(start + 8191, copy);
        EXPECT_EQ(std::memcmp(boot, copy, 512), 0) << start;
        EXPECT_EQ(GetU16Le(copy + 24), 63);
        EXPECT_EQ(GetU16Le(copy + 26), 255);
        EXPECT_EQ(GetU32Le(copy + 28), start == 2048 ? 2048u : 999u) << "hidden sectors only for a primary";
        std::string out = dir / "out";
        // The checker expects a volume at offset 0, so the partition is cut out into a file of its
        // own; -n keeps the check from changing it.
        ASSERT_EQ(std::system(("dd if=" + path + " of=" + out + " bs=512 skip=" + std::to_string(start) +
                               " count=8192 status=none")
                                  .c_str()),
                  0);
        EXPECT_EQ(std::system(("ntfsfix -n " + out + " >/dev/null 2>&1").c_str()), 0) << start;
    }
}
