// Disks, volumes, letters and mount points on the shared disk fixtures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/storage/DiskMap.h"
#include "platform/storage/DriveLayout.h"
#include "platform/kernel/LittleEndian.h"
#include "platform/files/MachineState.h"
#include "platform/testing/TestSupport.h"
#include "platform/storage/VolumeReader.h"
#include "platform/Win32.h"
#include "tests/fixtures/DiskFixtures.h"

using fixtures::DiskFixtures;
using fixtures::FixtureVolume;

namespace {

// A private state directory whose disk map holds the fixture images (disk 0 mixed.img,
// disk 1 many.img), or a private copy of mixed.img for tests that write or open unshared.
class StorageTest : public ::testing::Test {
protected:
    // A fatal assertion returns from SetUp and gtest then skips the test body, so a test never
    // starts without fixture images or a state directory. The fixtures are checked first because
    // the map text comes from them.
    void SetUp() override {
        const auto& set = DiskFixtures::Get();
        ASSERT_TRUE(set.ok()) << set.error();
        ASSERT_FALSE(state_.dir().path().empty());
        UseMap(set.DiskMapText());
    }

    // The state lock is held from before the write until the function returns, since other code
    // may read or change the same state directory. A failed ASSERT here leaves only this helper:
    // it marks the test as failed, but the caller carries on with the old map.
    void UseMap(const std::string& text) {
        platform::StateLock lock;
        ASSERT_EQ(lock.Error(), 0u);
        ASSERT_EQ(platform::WriteStateFile("disks", text), 0u);
    }

    // Maps disk 0 to a private copy of mixed.img; returns its path.
    std::string UseWritableCopy() {
        // The copy lives inside the state directory, so each test writes to its own image. EXPECT
        // is used because gtest's ASSERT macros cannot return from a function that gives back a
        // value; if the copy fails the path is still returned and later opens fail.
        std::string copy = state_.dir() / "mixed.img";
        EXPECT_TRUE(DiskFixtures::CopyImage(DiskFixtures::Get().Image("mixed.img"), copy));
        UseMap("0 " + copy + " Fixture Mixed\n");
        return copy;
    }

    // gtest builds a new fixture object for each test, and this member is constructed before SetUp
    // and destroyed after the test body. Locals of a test, such as mounts or loop devices, are
    // therefore undone while the directory object still exists.
    platform::ScopedStateDir state_;
};

// Opens an existing disk unbuffered, the way raw disk access is done, so reads and writes through
// the handle must be whole sectors. On failure it gives INVALID_HANDLE_VALUE with the last error
// left for the caller to check; an opened handle is the caller's to close.
HANDLE OpenDisk(const char* name, DWORD access, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
    return CreateFileA(name, access, share, nullptr, OPEN_EXISTING, FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING,
                       nullptr);
}

const DWORD kRW = GENERIC_READ | GENERIC_WRITE;
const DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The drive layout read as the disk classes read it: 1024 bytes first, doubled while short.
std::vector<uint8_t> QueryLayout(HANDLE disk, DWORD code, DWORD firstSize, int* calls) {
    // Returns the buffer of the first call that succeeds, which may be longer than the answer in
    // it, or an empty vector on failure. *calls counts every attempt, including the successful
    // one, so a test can check how many doublings were needed. firstSize must not be 0, as
    // doubling would then never grow it.
    std::vector<uint8_t> buf(firstSize);
    *calls = 0;
    for (;;) {
        DWORD returned = 0;
        ++*calls;
        if (DeviceIoControl(disk, code, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &returned, nullptr))
            return buf;
        // Only a short buffer is worth another try; another error would repeat. The size limit
        // ends the loop if a call kept reporting a short buffer: from 1024 bytes, the last attempt
        // is made with 2 MiB.
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf.size() > (1u << 20)) return {};
        // assign fills the larger buffer with zeros, so nothing written by the short call can be
        // mistaken for part of the next answer.
        buf.assign(buf.size() * 2, 0);
    }
}

// The Windows partition number of the entry that starts at the sector.
DWORD WindowsNumberAt(int disk, unsigned long long startSector) {
    // Partition numbers depend on what else is on the disk, so tests that know only the start
    // sector of a volume look the number up in the layout. Entry offsets are in bytes: sector
    // 18432 is compared as 9437184. The result is 0 when the disk does not open, the layout cannot
    // be read or no entry starts there, and callers treat 0 as failure.
    std::string name = "\\\\.\\PHYSICALDRIVE" + std::to_string(disk);
    HANDLE h = OpenDisk(name.c_str(), GENERIC_READ);
    if (h == INVALID_HANDLE_VALUE) return 0;
    int calls;
    auto buf = QueryLayout(h, IOCTL_DISK_GET_DRIVE_LAYOUT, 1024, &calls);
    CloseHandle(h);
    if (buf.empty()) return 0;
    auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION*>(buf.data());
    for (DWORD i = 0; i < layout->PartitionCount; ++i)
        if (static_cast<unsigned long long>(layout->PartitionEntry[i].StartingOffset.QuadPart) == startSector * 512)
            return layout->PartitionEntry[i].PartitionNumber;
    return 0;
}

// Builds the target form that DefineDosDeviceA takes with DDD_RAW_TARGET_PATH; with \\?\GLOBALROOT
// in front it is also a name CreateFileA opens. Partition numbers start at 1, and partition 0
// names the whole disk.
std::string Harddisk(int disk, DWORD partition) {
    return "\\Device\\Harddisk" + std::to_string(disk) + "\\Partition" + std::to_string(partition);
}

// In-memory disks and partitions for the readers.
platform::SectorReader SectorsOf(const std::vector<std::vector<uint8_t>>& disk) {
    // The reader holds a reference to the disk, not a copy, so the vector must outlive it and must
    // not be a temporary. Each sector must be 512 bytes long because that many are copied. A
    // sector past the end gives false, as a failed device read would.
    return [&disk](uint64_t s, uint8_t* out) {
        if (s >= disk.size()) return false;
        std::memcpy(out, disk[s].data(), 512);
        return true;
    };
}

// Like the sector reader, this refers to the caller's vector, so changes made to the bytes before
// a read are seen by it.
platform::ByteReader BytesOf(const std::vector<uint8_t>& part) {
    return [&part](uint64_t off, void* out, size_t n) {
        // The offset is checked first so that the subtraction cannot wrap, and comparing n with
        // the rest avoids the sum off + n, which could overflow for offsets taken from damaged
        // structures. With 1000 bytes, offset 990 and n 20 fails because 20 is more than the 10
        // left.
        if (off > part.size() || n > part.size() - off) return false;
        std::memcpy(out, part.data() + off, n);
        return true;
    };
}

// Gives the first volume with that file system, or nullptr. The pointer is used after the loop, so
// volumes() has to hand out a container that lives on, not a temporary.
const FixtureVolume* FixtureVolumeOf(const std::string& fileSystem) {
    for (const auto& v : DiskFixtures::Get().volumes())
        if (v.fileSystem == fileSystem) return &v;
    return nullptr;
}

// The bytes of a fixture partition.
std::vector<uint8_t> ReadPartition(const FixtureVolume& v) {
    // Holds the whole partition in memory, so tests can damage it without touching the shared
    // image. The bytes come from mixed.img whatever v.disk says, so v must be a volume of that
    // image.
    std::vector<uint8_t> part(v.sectors * 512);
    int fd = open(DiskFixtures::Get().Image("mixed.img").c_str(), O_RDONLY);
    // A short read counts as failure just like an unopened file, and both leave an empty vector.
    // The signed cast keeps a result of -1 from being compared as a huge unsigned number.
    if (fd < 0 || pread(fd, part.data(), part.size(), static_cast<off_t>(v.start * 512)) !=
                      static_cast<ssize_t>(part.size()))
        part.clear();
    if (fd >= 0) close(fd);
    return part;
}

// ---- layout and numbering ----

struct EntryCase {
    unsigned type;
    // 0 for the extended entries and the empty ones, which take no number. The primary partitions
    // are numbered first, then the logical ones in chain order: the FAT12 partition in the last
    // MBR slot is 3, although the logical FAT16 partition 4 lies before it on the disk.
    DWORD number;
    // True for the FAT and NTFS types in the table, false for Linux, extended and empty entries. A
    // partition can thus have a number without being recognized, as partitions 1 and 6 do.
    bool recognized;
    unsigned long long startSector;  // 0 for empty entries
};

// mixed.img: Linux, NTFS, extended, FAT12 in the MBR; three EBRs with FAT16, FAT32, Linux.
const EntryCase kMixedLayout[] = {
    {0x83, 1, false, 2048},  {0x07, 2, true, 18432}, {0x05, 0, false, 51200}, {0x01, 3, true, 182272},
    {0x06, 4, true, 53248},  {0x05, 0, false, 86016}, {0, 0, false, 0},      {0, 0, false, 0},
    {0x0C, 5, true, 88064},  {0x05, 0, false, 161792}, {0, 0, false, 0},     {0, 0, false, 0},
    {0x83, 6, false, 163840}, {0, 0, false, 0},       {0, 0, false, 0},      {0, 0, false, 0},
};

// Reads the same disk through both layout codes and checks each against one table. The order of
// entries matters as much as their content: 4 MBR slots and then 4 for each of 3 EBRs make 16, and
// unused slots stay in the list as empty entries.
TEST_F(StorageTest, DriveLayoutListsMbrSlotsThenFourEntriesPerEbrNumberedAsWindows) {
    HANDLE h = OpenDisk("\\\\.\\PHYSICALDRIVE0", kRW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    int calls;
    auto buf = QueryLayout(h, IOCTL_DISK_GET_DRIVE_LAYOUT, 1024, &calls);
    ASSERT_FALSE(buf.empty());
    auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION*>(buf.data());
    EXPECT_EQ(layout->Signature, 0x1234abcdu);
    ASSERT_EQ(layout->PartitionCount, std::size(kMixedLayout));
    // 624 bytes are the 48-byte header and four entries of 144, enough for an MBR alone. The 16
    // entries here need 48 + 16 x 144 = 2352 bytes, so the buffer grows to 2496 before the call
    // succeeds.
    auto ex = QueryLayout(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, 624, &calls);
    ASSERT_FALSE(ex.empty());
    auto* layoutEx = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(ex.data());
    EXPECT_EQ(layoutEx->PartitionStyle, PARTITION_STYLE_MBR);
    EXPECT_EQ(layoutEx->Mbr.Signature, 0x1234abcdu);
    ASSERT_EQ(layoutEx->PartitionCount, std::size(kMixedLayout));
    // Type, number, recognition and start are held against the table. Length and hidden sectors
    // are not in it, so for those the two layouts are only required to agree with each other.
    for (size_t i = 0; i < std::size(kMixedLayout); ++i) {
        const auto& want = kMixedLayout[i];
        const auto& e = layout->PartitionEntry[i];
        const auto& x = layoutEx->PartitionEntry[i];
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(e.PartitionType, want.type);
        EXPECT_EQ(e.PartitionNumber, want.number);
        EXPECT_EQ(e.RecognizedPartition != 0, want.recognized);
        EXPECT_EQ(static_cast<unsigned long long>(e.StartingOffset.QuadPart), want.startSector * 512);
        EXPECT_EQ(x.Mbr.PartitionType, want.type);
        EXPECT_EQ(x.PartitionNumber, want.number);
        EXPECT_EQ(x.Mbr.RecognizedPartition != 0, want.recognized);
        EXPECT_EQ(x.StartingOffset.QuadPart, e.StartingOffset.QuadPart);
        EXPECT_EQ(x.PartitionLength.QuadPart, e.PartitionLength.QuadPart);
        EXPECT_EQ(x.Mbr.HiddenSectors, e.HiddenSectors);
    }
    // Logical partitions count their hidden sectors from their own EBR.
    EXPECT_EQ(layout->PartitionEntry[4].HiddenSectors, 2048u);
    // Entry 4 is the first slot of the first EBR. That EBR is at sector 51200 and its partition
    // starts at 53248, which gives the 2048 hidden sectors; the 32768 sectors of its length are 16
    // MiB.
    EXPECT_EQ(layout->PartitionEntry[4].PartitionLength.QuadPart, 32768LL * 512);
    CloseHandle(h);
}

TEST_F(StorageTest, ShortLayoutBuffersFailWith122AndDoublingReachesEveryEntry) {
    HANDLE h = OpenDisk("\\\\.\\PhysicalDrive1", GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    int calls;
    // 4 MBR slots and 8 EBRs: 36 entries, more than 1024 bytes hold.
    auto buf = QueryLayout(h, IOCTL_DISK_GET_DRIVE_LAYOUT, 1024, &calls);
    ASSERT_FALSE(buf.empty());
    // 36 entries of 32 bytes after the 8-byte header are 1160 bytes: the first buffer of 1024 is
    // short and the second, of 2048, holds them.
    EXPECT_EQ(calls, 2);
    auto* layout = reinterpret_cast<DRIVE_LAYOUT_INFORMATION*>(buf.data());
    ASSERT_EQ(layout->PartitionCount, 36u);
    // numbers goes up only at entries that have a number, so the comparison demands 1, 2, 3 and so
    // on in list order, with no gap and no repeat. The total of 9 then shows that the other 27
    // entries are extended or empty.
    DWORD numbers = 0;
    for (DWORD i = 0; i < layout->PartitionCount; ++i)
        if (layout->PartitionEntry[i].PartitionNumber) {
            EXPECT_EQ(layout->PartitionEntry[i].PartitionNumber, ++numbers);
        }
    EXPECT_EQ(numbers, 9u);
    auto ex = QueryLayout(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, 624, &calls);
    ASSERT_FALSE(ex.empty());
    EXPECT_EQ(calls, 5);  // 624, 1248, 2496, 4992 bytes are short of 48 + 36 x 144
    EXPECT_EQ(reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(ex.data())->PartitionCount, 36u);

    // One byte short of the whole layout is short.
    std::vector<uint8_t> exact(8 + 36 * 32 - 1);
    // 7 is a value the call would not produce here, so the later check for 0 proves that a failed
    // call clears the count instead of leaving it untouched.
    DWORD returned = 7;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, exact.data(),
                                 static_cast<DWORD>(exact.size()), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(returned, 0u);
    CloseHandle(h);
}

struct ChainCase {
    const char* name;
    // EBR of the extended partition at sector 100 (length 1000) and what it links to
    uint32_t linkStart;      // entry 1 link start, from the extended start; 0 for no link
    bool secondSignature;    // the linked EBR carries 0x55AA
    // 4 for the MBR slots plus 4 for each EBR that was accepted. An EBR that is refused, or
    // reached a second time, adds nothing, so 8 means the chain ended after the first EBR and 12
    // after the second.
    size_t expectEntries;
};

// The MBR puts an extended partition at sector 100 with 1000 sectors. A link start counts from
// there, so 200 leads to the EBR at sector 300, while 5000 leads to sector 5100, far outside. A
// broken chain is no error: the layout is still returned with the entries found up to that point.
TEST(EbrChain, EndsOnLoopsOutsideLinksAndMissingSignatures) {
    const ChainCase cases[] = {
        {"link to itself", 0, true, 8},  // entry 1 links to offset 0 again
        {"link to a second EBR", 200, true, 12},
        {"link outside the extended partition", 5000, true, 8},
        {"EBR without signature", 200, false, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint8_t>> disk(2000, std::vector<uint8_t>(512, 0));
        // Writes one 16-byte table entry: the table starts at byte 446, the type is at byte 4 of
        // the entry, the start at 8 and the sector count at 12. It also signs the sector each
        // time, so a case that wants no signature must clear it after its last put.
        auto put = [&](uint64_t sector, int slot, uint8_t type, uint32_t start, uint32_t count) {
            uint8_t* p = disk[sector].data() + 446 + 16 * slot;
            p[4] = type;
            platform::PutU32Le(p + 8, start);
            platform::PutU32Le(p + 12, count);
            disk[sector][510] = 0x55;
            disk[sector][511] = 0xAA;
        };
        put(0, 0, 0x05, 100, 1000);
        put(100, 0, 0x06, 10, 50);
        put(100, 1, 0x05, c.linkStart, 100);
        if (c.linkStart == 200) {
            put(300, 0, 0x07, 10, 50);
            put(300, 1, 0x05, 0, 100);  // and back to the first EBR
            if (!c.secondSignature) disk[300][510] = 0;
        }
        platform::DiskLayout layout;
        ASSERT_EQ(platform::ReadDiskLayout(SectorsOf(disk), &layout), 0u);
        EXPECT_EQ(layout.entries.size(), c.expectEntries);
        // A logical partition's start counts from its own EBR, not from the extended partition:
        // 100 + 10 is sector 110. It is number 1 because the extended entry before it takes no
        // number.
        EXPECT_EQ(layout.entries[4].offset, 110u * 512);
        EXPECT_EQ(layout.entries[4].number, 1u);
    }
}

// ---- the disk map ----

TEST_F(StorageTest, DiskMapKeepsWellFormedLinesOnly) {
    UseMap("0 /srv/a.img Vendor Some Product\nx /bad.img\n-1 /bad.img\n2 relative.img\n\n3 /srv/c.img\n"
           "12345678 /big.img\n");
    auto disks = platform::ReadDiskMap();
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].number, 0);
    EXPECT_EQ(disks[0].path, "/srv/a.img");
    EXPECT_EQ(disks[0].vendor, "Vendor");
    EXPECT_EQ(disks[0].product, "Some Product");
    EXPECT_EQ(disks[1].number, 3);
    EXPECT_EQ(disks[1].vendor, "");
    platform::DiskEntry e;
    EXPECT_FALSE(platform::FindDisk(2, &e));
    EXPECT_TRUE(platform::FindDisk(3, &e));
}

TEST_F(StorageTest, WithoutAMapTheDisksAreTheWholeBlockDevicesInNameOrder) {
    // SetUp has already written a map, so it must be removed to reach the fallback that lists the
    // machine's own block devices. What is found depends on the machine, so the loop checks
    // properties rather than names, and it passes with no disks at all.
    ASSERT_EQ(unlink(platform::StatePath("disks").c_str()), 0);
    auto disks = platform::ReadDiskMap();
    // Starts empty because an empty string sorts before every device name. The strict comparison
    // also rules out a device listed twice.
    std::string previous;
    for (size_t i = 0; i < disks.size(); ++i) {
        const auto& d = disks[i];
        SCOPED_TRACE(d.path);
        EXPECT_EQ(d.number, static_cast<int>(i));
        // Fatal because the next line cuts off these five characters; a path without them would
        // give a wrong name, or throw if it were shorter.
        ASSERT_EQ(d.path.rfind("/dev/", 0), 0u);
        std::string name = d.path.substr(5);
        for (const char* skipped : {"loop", "ram", "zram"}) EXPECT_NE(name.rfind(skipped, 0), 0u);
        EXPECT_LT(previous, name);
        previous = name;
        // sysfs gives the size in sectors. If the file cannot be read, sectors stays 0 and the
        // check fails, so a listed name must belong to a real block device that has a medium.
        std::ifstream size("/sys/block/" + name + "/size");
        unsigned long long sectors = 0;
        size >> sectors;
        EXPECT_GT(sectors, 0u);
    }
}

// ---- disk handles ----

TEST_F(StorageTest, DiskNamesOpenInAnyCaseAndUnknownNumbersFailWith2) {
    // Letter case and either prefix are accepted, but the number must be complete: a letter, a
    // sign, no digits or a trailing space are refused with the same error as a disk the map does
    // not hold. Here that is disk 2, as the fixture map ends at 1.
    struct Case {
        const char* name;
        DWORD error;  // 0: opens
    } const cases[] = {
        {"\\\\.\\PHYSICALDRIVE0", 0}, {"\\\\.\\physicaldrive1", 0}, {"\\\\?\\PhysicalDrive0", 0},
        {"\\\\?\\GLOBALROOT\\Device\\Harddisk1\\Partition0", 0},
        {"\\\\.\\PHYSICALDRIVE2", ERROR_FILE_NOT_FOUND}, {"\\\\?\\PhysicalDriveX", ERROR_FILE_NOT_FOUND},
        {"\\\\?\\PhysicalDrive-1", ERROR_FILE_NOT_FOUND}, {"\\\\.\\PHYSICALDRIVE", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\PHYSICALDRIVE0 ", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE h = OpenDisk(c.name, kRW);
        if (c.error == 0) {
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
            CloseHandle(h);
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

// Programs compare these identifiers to find out whether a path lies on the disk they are working
// on, so a disk handle has to answer with the identity of its image file.
TEST_F(StorageTest, DiskHandleNamesTheImageFileBehindIt) {
    std::string copy = UseWritableCopy();
    HANDLE disk = OpenDisk("\\\\.\\PHYSICALDRIVE0", GENERIC_READ);
    ASSERT_NE(disk, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE file = CreateFileA(copy.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE other = CreateFileA(DiskFixtures::Get().Image("many.img").c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
    BY_HANDLE_FILE_INFORMATION d{}, f{}, o{};
    ASSERT_TRUE(GetFileInformationByHandle(disk, &d));
    ASSERT_TRUE(GetFileInformationByHandle(file, &f));
    ASSERT_TRUE(GetFileInformationByHandle(other, &o));
    EXPECT_EQ(d.dwVolumeSerialNumber, f.dwVolumeSerialNumber);
    EXPECT_EQ(d.nFileIndexHigh, f.nFileIndexHigh);
    EXPECT_EQ(d.nFileIndexLow, f.nFileIndexLow);
    // One differing field is enough. Two images on one file system share the serial number, and
    // the file index is split into halves that may agree on one side, so only all three together
    // identify a file.
    EXPECT_FALSE(d.dwVolumeSerialNumber == o.dwVolumeSerialNumber && d.nFileIndexHigh == o.nFileIndexHigh &&
                 d.nFileIndexLow == o.nFileIndexLow);
    CloseHandle(disk);
    CloseHandle(file);
    CloseHandle(other);
}

TEST_F(StorageTest, ShareRulesOnDiskHandles) {
    UseWritableCopy();  // the shared images are open in other test processes
    struct Case {
        const char* name;
        // A handle opened with access 0 neither blocks others nor is blocked, whatever its share
        // mode. In the other cases both sides count: the later open must permit the access the
        // first handle has, and the first must permit what the later one asks for.
        DWORD firstAccess, firstShare, secondAccess, secondShare;
        bool secondOpens;
    } const cases[] = {
        {"both shared", kRW, kShareRW, kRW, kShareRW, true},
        {"unshared after a reader", GENERIC_READ, kShareRW, kRW, 0, false},
        {"unshared after a writer", kRW, kShareRW, kRW, 0, false},
        {"shared after unshared", kRW, 0, GENERIC_READ, kShareRW, false},
        {"no access after unshared", kRW, 0, 0, kShareRW, true},
        {"unshared after no access", 0, kShareRW, kRW, 0, true},
        {"unshared after no access unshared", 0, 0, kRW, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE first = OpenDisk("\\\\.\\PHYSICALDRIVE0", c.firstAccess, c.firstShare);
        ASSERT_NE(first, INVALID_HANDLE_VALUE) << GetLastError();
        // The second open uses the other spelling of the same disk, so the rule must hold for the
        // disk and not just for an equal name.
        HANDLE second = OpenDisk("\\\\?\\PhysicalDrive0", c.secondAccess, c.secondShare);
        if (c.secondOpens) {
            EXPECT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
        } else {
            EXPECT_EQ(second, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        }
        // Closed before the child starts; otherwise the child would be tested against two handles,
        // and the result could come from the second one instead of the first.
        if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
        // The same rule holds for an open from another process.
        int other = platform::RunInChild([&] {
            // The child reports through its exit code: 0 for opened, 32 for a sharing violation
            // and 1 for another error, so a failure for a wrong reason is not taken for the
            // expected refusal.
            HANDLE h = OpenDisk("\\\\.\\PHYSICALDRIVE0", c.secondAccess, c.secondShare);
            if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION ? 32 : 1;
            CloseHandle(h);
            return 0;
        });
        EXPECT_EQ(other, c.secondOpens ? 0 : 32);
        CloseHandle(first);
    }
}

TEST_F(StorageTest, HandleWithoutAccessAnswersGeometryButNotLayout) {
    UseWritableCopy();
    // The holder shares nothing, so a handle that asked for reading would be refused. The next
    // open succeeds because it asks for no access, which is how a disk can be identified while
    // another program has it to itself.
    HANDLE holder = OpenDisk("\\\\.\\PHYSICALDRIVE0", kRW, 0);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    HANDLE h = OpenDisk("\\\\.\\PhysicalDrive0", 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DISK_GEOMETRY g;
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof(g), &returned, nullptr));
    EXPECT_EQ(returned, 24u);
    EXPECT_EQ(g.TracksPerCylinder, 255u);
    EXPECT_EQ(g.SectorsPerTrack, 63u);
    EXPECT_EQ(g.BytesPerSector, 512u);
    // Whole cylinders only: 100663296 bytes divided by 255 x 63 x 512 = 8225280 give 12, and the
    // rest is dropped. Cylinders times cylinder size is therefore less than the disk, so the size
    // must come from the length query.
    EXPECT_EQ(g.Cylinders.QuadPart, 96LL * 1024 * 1024 / (255 * 63 * 512));
    // 4096 bytes are more than the 520 this layout needs, so the refusal can only come from the
    // missing read access and not from a short buffer.
    std::vector<uint8_t> layout(4096);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, layout.data(), 4096, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(h);
    CloseHandle(holder);
}

TEST_F(StorageTest, DiskQueriesGiveLengthGeometryExModelAndDeviceNumber) {
    HANDLE h = OpenDisk("\\\\.\\PHYSICALDRIVE0", GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    GET_LENGTH_INFORMATION len;
    DWORD returned;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof(len), &returned, nullptr));
    EXPECT_EQ(len.Length.QuadPart, 96LL << 20);
    // The 40 bytes are exactly the size of the structure, padding included. Its last member is an
    // open array, but no extra bytes are needed for the call to succeed.
    BYTE gx[40];
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, gx, sizeof(gx), &returned, nullptr));
    EXPECT_EQ(reinterpret_cast<DISK_GEOMETRY_EX*>(gx)->DiskSize.QuadPart, 96LL << 20);
    EXPECT_EQ(reinterpret_cast<DISK_GEOMETRY_EX*>(gx)->Geometry.SectorsPerTrack, 63u);
    BYTE small[20];
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, small, sizeof(small), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    STORAGE_PROPERTY_QUERY q = {};
    q.PropertyId = StorageDeviceProperty;
    q.QueryType = PropertyStandardQuery;
    std::vector<char> out(10000);
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof(q), out.data(), 10000, &returned, nullptr));
    auto* d = reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR*>(out.data());
    // The strings lie behind the fixed part and are found by offsets from the start of the
    // descriptor. An offset of 0 means there is no such string, and adding it would read the
    // descriptor's own header as text, hence the fatal check.
    ASSERT_NE(d->VendorIdOffset, 0u);
    EXPECT_STREQ(out.data() + d->VendorIdOffset, "Fixture");
    EXPECT_STREQ(out.data() + d->ProductIdOffset, "Mixed");
    EXPECT_EQ(returned, d->Size);

    STORAGE_DEVICE_NUMBER n;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof(n), &returned, nullptr));
    EXPECT_EQ(n.DeviceType, FILE_DEVICE_DISK);
    EXPECT_EQ(n.DeviceNumber, 0u);
    EXPECT_EQ(n.PartitionNumber, 0u);
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned, nullptr));
    CloseHandle(h);
}

// Runs on a private copy because it overwrites a sector, which the shared image must not see.
TEST_F(StorageTest, SectorIoIsPositionedWholeSectorsAndNeverGrowsTheImage) {
    std::string copy = UseWritableCopy();
    HANDLE h = OpenDisk("\\\\.\\PHYSICALDRIVE0", kRW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> sector(512, 0xA5), back(512);
    LARGE_INTEGER at;
    at.QuadPart = 4000LL * 512;
    DWORD done;
    ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    ASSERT_TRUE(WriteFile(h, sector.data(), 512, &done, nullptr));
    // The write moved the file pointer on by 512 bytes, so it has to be set back to read the same
    // sector.
    ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    ASSERT_TRUE(ReadFile(h, back.data(), 512, &done, nullptr));
    EXPECT_EQ(done, 512u);
    EXPECT_EQ(back, sector);

    // Moving the pointer to byte 100 is allowed; it is the read from there that fails. The read
    // after it starts at an aligned place but asks for 100 bytes, so start and length are each
    // checked on their own.
    at.QuadPart = 100;  // not a sector boundary
    ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    EXPECT_FALSE(ReadFile(h, back.data(), 512, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    at.QuadPart = 0;
    ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    EXPECT_FALSE(ReadFile(h, back.data(), 100, &done, nullptr));

    // The last sector starts at byte 100662784. A write of two sectors from there is refused as a
    // whole, whereas a read of two returns the one that exists. The pointer is set again between
    // them so that the read does not depend on where the failed write left it.
    at.QuadPart = (96LL << 20) - 512;  // the last sector, and one past it
    ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    std::vector<uint8_t> two(1024, 1);
    EXPECT_FALSE(WriteFile(h, two.data(), 1024, &done, nullptr));
    ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    ASSERT_TRUE(ReadFile(h, two.data(), 1024, &done, nullptr));
    EXPECT_EQ(done, 512u);
    CloseHandle(h);
    // An image is an ordinary file that the host would extend on a write past its end; an
    // unchanged size proves that this did not happen.
    struct stat st;
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 96LL << 20);
}

// A disk or volume handle's end is the device's: cutting the image file behind it at the
// handle's position would lose the disk's data from there on.
TEST_F(StorageTest, SetEndOfFileLeavesDisksAndVolumesWhole) {
    std::string copy = UseWritableCopy();
    // Covers a whole disk and a partition, whose handle positions count from different starts. The
    // first element is spelled as std::string so that both have one type and the list can be
    // deduced.
    for (const std::string& name : {std::string("\\\\.\\PHYSICALDRIVE0"), "\\\\?\\GLOBALROOT" + Harddisk(0, 2)}) {
        HANDLE h = OpenDisk(name.c_str(), kRW);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << name << ": " << GetLastError();
        LARGE_INTEGER at;
        // Position 4096 is well inside both devices. If the call did cut the file, the size check
        // at the end of the round would show it at once.
        at.QuadPart = 8LL * 512;
        ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
        EXPECT_FALSE(SetEndOfFile(h)) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION)) << name;
        CloseHandle(h);
        struct stat st;
        ASSERT_EQ(stat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 96LL << 20) << name;
    }
}

TEST_F(StorageTest, BlockDevicesServeAsDisksAndVolumes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a loop device";
    std::string copy = UseWritableCopy();
    std::string cmd = "losetup -f --show '" + copy + "' > '" + (state_.dir() / "loop") + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "no loop device to be had";
    // Detaches the loop device when a failed assertion leaves the test early. An empty name means
    // there is nothing to detach, which is also how the normal path below switches this off.
    struct Detach {
        std::string device;
        ~Detach() {
            if (!device.empty()) std::system(("losetup -d " + device).c_str());
        }
    } loop;
    // Reading with >> takes one word and so drops the newline that losetup prints after the device
    // name.
    std::ifstream(state_.dir() / "loop") >> loop.device;
    const std::string& device = loop.device;
    ASSERT_EQ(device.rfind("/dev/loop", 0), 0u);
    UseMap("0 " + device + "\n");
    HANDLE h = OpenDisk("\\\\.\\PHYSICALDRIVE0", kRW);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    if (h != INVALID_HANDLE_VALUE) {
        GET_LENGTH_INFORMATION len;
        DWORD returned;
        EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof(len), &returned, nullptr));
        EXPECT_EQ(len.Length.QuadPart, 96LL << 20);
        int calls;
        auto buf = QueryLayout(h, IOCTL_DISK_GET_DRIVE_LAYOUT, 1024, &calls);
        ASSERT_FALSE(buf.empty());
        EXPECT_EQ(reinterpret_cast<DRIVE_LAYOUT_INFORMATION*>(buf.data())->PartitionCount, 16u);
        STORAGE_PROPERTY_QUERY q = {};
        std::vector<char> out(1000);
        EXPECT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof(q), out.data(), 1000, &returned, nullptr));
        std::vector<uint8_t> sector(512, 0x5A), back(512);
        LARGE_INTEGER at;
        at.QuadPart = 4000LL * 512;
        DWORD done;
        EXPECT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
        EXPECT_TRUE(WriteFile(h, sector.data(), 512, &done, nullptr));
        CloseHandle(h);
        // Goes from the disk handle to a volume on the same device: partition 2 is the NTFS one,
        // so a letter over a block device must give the same answers as one over an image file.
        EXPECT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "N:", Harddisk(0, 2).c_str()));
        char fs[32];
        EXPECT_TRUE(GetVolumeInformationA("N:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof(fs)));
        EXPECT_STREQ(fs, "NTFS");
    }
    // The device is detached before the image is opened, so the sector written through the disk
    // handle must have reached the file itself. Clearing the name afterwards keeps the destructor
    // from detaching a device number that something else may have taken by then.
    std::system(("losetup -d " + device).c_str());
    loop.device.clear();
    int fd = open(copy.c_str(), O_RDONLY);
    std::vector<uint8_t> back(512);
    EXPECT_EQ(pread(fd, back.data(), 512, 4000LL * 512), 512);
    close(fd);
    EXPECT_EQ(back, std::vector<uint8_t>(512, 0x5A));
}

// As Windows keeps raw writers out of mounted volumes: while a partition of a block device
// is mounted, a write open that shares no writing fails with 32; shared writers, readers and
// the disk after the unmount open.
TEST_F(StorageTest, BlockDeviceInUseRefusesAWriterThatSharesNoWriting) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a loop device and a mount";
    std::string copy = UseWritableCopy();
    struct Machine {
        std::string loop, node, mountPoint;
        bool mounted = false;
        // The order matters: a mounted loop device is busy, so the unmount comes before the
        // detach, and the device node goes last. Each step depends on its own member, so leaving
        // the test at whatever point undoes only what was set up.
        ~Machine() {
            if (mounted) platform::Run("umount " + platform::ShellQuote(mountPoint));
            if (!loop.empty()) platform::Run("losetup -d " + loop);
            if (!node.empty()) unlink(node.c_str());
        }
    } m;
    platform::CommandResult loop = platform::RunCommand("losetup -P -f --show " + platform::ShellQuote(copy) + " 2>/dev/null");
    if (loop.status != 0) GTEST_SKIP() << "no loop device to be had";
    // Keeps only the first line of the output, because the name is put into further commands and
    // paths.
    m.loop = loop.out.substr(0, loop.out.find('\n'));
    ASSERT_EQ(m.loop.rfind("/dev/loop", 0), 0u);
    // Partition 1 (ext3) as the kernel numbers it; without udev its node is made here.
    const std::string name = m.loop.substr(5);
    // Adds the partitions for kernels that did not scan them when the device was attached. It
    // fails where they already exist, so its result is ignored and the next read decides whether
    // they are there.
    platform::Run("partx -a " + m.loop + " 2>/dev/null");
    const std::string dev = platform::RunCapture("cat /sys/block/" + name + "/" + name + "p1/dev 2>/dev/null");
    unsigned maj = 0, min = 0;
    // The kernel gives the device as "major:minor", and both numbers are needed for mknod. Without
    // them the test is skipped, since the machine and not the code under test is lacking.
    if (std::sscanf(dev.c_str(), "%u:%u", &maj, &min) != 2) GTEST_SKIP() << "the kernel lists no partitions of " << m.loop;
    m.node = state_.dir() / "part1";
    m.mountPoint = state_.dir() / "mnt";
    ASSERT_EQ(platform::Run("mknod " + platform::ShellQuote(m.node) + " b " + std::to_string(maj) + " " +
                            std::to_string(min) + " && mkdir -p " + platform::ShellQuote(m.mountPoint)),
              0);
    UseMap("0 " + m.loop + "\n");
    // The same open that is refused later must succeed first. This shows that the refusal comes
    // from the mount and not from the loop device or the rights of the process.
    HANDLE h = OpenDisk("\\\\.\\PHYSICALDRIVE0", kRW, 0);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
    if (platform::Run("mount -o ro " + platform::ShellQuote(m.node) + " " + platform::ShellQuote(m.mountPoint) +
                      " 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot mount here";
    // Set right after the mount succeeds, so that the destructor unmounts even when one of the
    // following checks ends the test.
    m.mounted = true;
    struct Case {
        DWORD access, share;
        bool opens;
    };
    // A refusal needs both a write access and a share mode without FILE_SHARE_WRITE. The last case
    // shares nothing but only reads, so it opens.
    for (const Case& c : {Case{kRW, 0, false}, Case{GENERIC_WRITE, FILE_SHARE_READ, false}, Case{kRW, kShareRW, true},
                          Case{GENERIC_READ, 0, true}}) {
        // Clears the error of the round before, so that the check for a sharing violation cannot
        // pass on a leftover value.
        SetLastError(0);
        h = OpenDisk("\\\\.\\PHYSICALDRIVE0", c.access, c.share);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.access << " " << c.share;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        else EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    ASSERT_EQ(platform::Run("umount " + platform::ShellQuote(m.mountPoint)), 0);
    m.mounted = false;
    h = OpenDisk("\\\\.\\PHYSICALDRIVE0", kRW, 0);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
}

// ---- volumes ----

class FixtureVolumeTest : public StorageTest, public ::testing::WithParamInterface<const char*> {};

// Marks: which sectors of the partition hold KNOWN.BIN (its sectors carry their index).
std::vector<unsigned long long> KnownFileSectors(const std::string& image, const FixtureVolume& v) {
    // Returns sector numbers counted from the start of the partition, in ascending order, or none
    // if the image does not open. It looks only at raw bytes, which makes it a witness independent
    // of the volume code it is compared with.
    std::vector<unsigned long long> found;
    int fd = open(image.c_str(), O_RDONLY);
    if (fd < 0) return found;
    std::vector<char> buf(1 << 20);
    // The buffer holds 1 MiB, so s moves on by 2048 sectors each time and n may be less only at
    // the end of the image.
    for (unsigned long long s = 0; s < v.sectors; s += buf.size() / 512) {
        ssize_t n = pread(fd, buf.data(), buf.size(), static_cast<off_t>((v.start + s) * 512));
        if (n <= 0) break;
        for (ssize_t off = 0; off + 512 <= n; off += 512)
            if (std::memcmp(buf.data() + off, "KNOWNFILE block ", 16) == 0) found.push_back(s + off / 512);
    }
    close(fd);
    return found;
}

// The same facts are asked for in several ways, through a letter, a volume handle and the bitmap,
// and must agree with each other and with the values recorded for the fixture.
TEST_P(FixtureVolumeTest, BitmapFreeSpaceLabelAndNameAgreeWithTheFileSystemTools) {
    const FixtureVolume* found = FixtureVolumeOf(GetParam());
    ASSERT_NE(found, nullptr);
    const FixtureVolume& v = *found;
    DWORD number = WindowsNumberAt(v.disk, v.start);
    ASSERT_NE(number, 0u);
    ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "V:", Harddisk(v.disk, number).c_str())) << GetLastError();

    char label[256], fs[32];
    DWORD serial, maxLen, flags;
    ASSERT_TRUE(GetVolumeInformationA("V:\\", label, sizeof(label), &serial, &maxLen, &flags, fs, sizeof(fs)))
        << GetLastError();
    EXPECT_EQ(std::string(label), v.label);
    // FAT12 and FAT16 are both reported as "FAT", as Windows does; only FAT32 has a name of its
    // own.
    EXPECT_EQ(std::string(fs), v.fileSystem == "NTFS" ? "NTFS" : v.fileSystem == "FAT32" ? "FAT32" : "FAT");

    DWORD spc, bps, freeClusters, totalClusters;
    ASSERT_TRUE(GetDiskFreeSpaceA("V:\\", &spc, &bps, &freeClusters, &totalClusters));
    // Widened before the multiplication so that the product is formed in 64 bits.
    EXPECT_EQ(static_cast<unsigned long long>(spc) * bps, v.clusterBytes);
    EXPECT_EQ(totalClusters, v.totalClusters);
    EXPECT_EQ(freeClusters, v.freeClusters);
    ULARGE_INTEGER callerFree, totalBytes, totalFree;
    ASSERT_TRUE(GetDiskFreeSpaceExA("V:\\", &callerFree, &totalBytes, &totalFree));
    EXPECT_EQ(totalFree.QuadPart, v.freeClusters * v.clusterBytes);
    EXPECT_EQ(totalBytes.QuadPart, v.totalClusters * v.clusterBytes);

    // Without a trailing backslash the name means the volume itself; "V:\" is the root directory,
    // the form the calls above take.
    HANDLE h = CreateFileA("\\\\.\\V:", kRW, kShareRW, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD returned;
    for (DWORD code : {FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME, FSCTL_UNLOCK_VOLUME})
        EXPECT_TRUE(DeviceIoControl(h, code, nullptr, 0, nullptr, 0, &returned, nullptr));
    STORAGE_DEVICE_NUMBER dn;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &dn, sizeof(dn), &returned, nullptr));
    EXPECT_EQ(dn.DeviceNumber, static_cast<DWORD>(v.disk));
    EXPECT_EQ(dn.PartitionNumber, number);

    // The protocol: a short buffer fails with 234 after its header is filled.
    STARTING_LCN_INPUT_BUFFER start = {};
    // 24 bytes hold the 16-byte header and 8 bytes of bitmap, enough for 64 clusters. The call
    // still fills in the header, and that is how a caller learns the cluster count and the buffer
    // size it needs.
    BYTE head[24];
    EXPECT_FALSE(DeviceIoControl(h, FSCTL_GET_VOLUME_BITMAP, &start, sizeof(start), head, sizeof(head), &returned,
                                 nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    auto* hb = reinterpret_cast<VOLUME_BITMAP_BUFFER*>(head);
    EXPECT_EQ(hb->StartingLcn.QuadPart, 0);
    ASSERT_EQ(static_cast<unsigned long long>(hb->BitmapSize.QuadPart), v.totalClusters);
    // One bit for each cluster, plus 25 bytes: 16 for the header, 1 because the division drops a
    // begun byte, and 8 to spare.
    std::vector<BYTE> full(v.totalClusters / 8 + 25);
    ASSERT_TRUE(DeviceIoControl(h, FSCTL_GET_VOLUME_BITMAP, &start, sizeof(start), full.data(),
                                static_cast<DWORD>(full.size()), &returned, nullptr))
        << GetLastError();
    auto* bb = reinterpret_cast<VOLUME_BITMAP_BUFFER*>(full.data());
    // The lowest bit of a byte is its first cluster, and a set bit means in use. Cluster 11 is bit
    // 3 of byte 1. The index counts from the StartingLcn of this answer, which is 0 here.
    auto used = [&](unsigned long long c) { return (bb->Buffer[c / 8] >> (c % 8)) & 1; };
    unsigned long long usedCount = 0;
    for (unsigned long long c = 0; c < v.totalClusters; ++c) usedCount += used(c);
    EXPECT_EQ(usedCount, v.totalClusters - v.freeClusters);
    // A later start is rounded down to a whole byte of the bitmap.
    STARTING_LCN_INPUT_BUFFER later = {};
    // Bits cannot be shifted within the answer, so a start at cluster 11 becomes 8. The caller
    // must read StartingLcn back instead of assuming its own value. The size is what remains from
    // there, and the first byte equals the second byte of the full bitmap.
    later.StartingLcn.QuadPart = 11;
    std::vector<BYTE> tail(full.size());
    ASSERT_TRUE(DeviceIoControl(h, FSCTL_GET_VOLUME_BITMAP, &later, sizeof(later), tail.data(),
                                static_cast<DWORD>(tail.size()), &returned, nullptr));
    auto* tb = reinterpret_cast<VOLUME_BITMAP_BUFFER*>(tail.data());
    EXPECT_EQ(tb->StartingLcn.QuadPart, 8);
    EXPECT_EQ(static_cast<unsigned long long>(tb->BitmapSize.QuadPart), v.totalClusters - 8);
    EXPECT_EQ(tb->Buffer[0], bb->Buffer[1]);
    // Clusters run from 0 to the total less one, so the total itself is the first start that names
    // no cluster.
    later.StartingLcn.QuadPart = static_cast<LONGLONG>(v.totalClusters);
    EXPECT_FALSE(DeviceIoControl(h, FSCTL_GET_VOLUME_BITMAP, &later, sizeof(later), tail.data(),
                                 static_cast<DWORD>(tail.size()), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Cluster 0 of the bitmap is the first data sector (FAT) or the partition's first (NTFS).
    auto sectors = KnownFileSectors(DiskFixtures::Get().Image("mixed.img"), v);
    // The exact count guards the loop below, which would pass without checking anything if no
    // marked sector were found.
    ASSERT_EQ(sectors.size(), 600u);
    unsigned long long spcFixture = v.clusterBytes / 512;
    for (auto s : sectors) {
        // Has to hold before the subtraction, because the values are unsigned: a sector in front
        // of the data area would wrap to a huge cluster number and index far outside the bitmap.
        ASSERT_GE(s, v.firstDataSector);
        ASSERT_TRUE(used((s - v.firstDataSector) / spcFixture)) << "sector " << s;
    }
    CloseHandle(h);
    EXPECT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, "V:",
                                 Harddisk(v.disk, number).c_str()));
}

// The file system name becomes part of the test name, which must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Volumes, FixtureVolumeTest, ::testing::Values("NTFS", "FAT12", "FAT16", "FAT32"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_F(StorageTest, PartitionsWithoutACheckedFileSystemAreNotVolumes) {
    // many.img's partition 3 is of a FAT type but holds no file system; mixed.img's
    // partition 1 is Linux.
    struct Case {
        const char* target;
    } const cases[] = {{"\\Device\\Harddisk1\\Partition3"}, {"\\Device\\Harddisk0\\Partition1"},
                       {"\\Device\\Harddisk0\\Partition9"}, {"\\Device\\Harddisk7\\Partition1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Defining a letter does not check its target, so this succeeds even for partition 9 and
        // disk 7, which do not exist. The check comes when the letter is used, and there a missing
        // partition and one without a known file system end the same way.
        ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "W:", c.target));
        EXPECT_EQ(CreateFileA("\\\\.\\W:", kRW, kShareRW, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
        char name[MAX_PATH];
        EXPECT_FALSE(GetVolumeNameForVolumeMountPointA("W:\\", name, sizeof(name)));
        EXPECT_FALSE(GetVolumeInformationA("W:\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
        // Removed after each case; definitions of one letter stack, and the next case should start
        // with an undefined W:.
        ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, "W:",
                                     c.target));
    }
}

// Each case changes a single byte of an otherwise good partition, so the rejection can be put down
// to that byte. Byte 510, for example, is half of the 0x55AA signature, and byte 48 of an NTFS
// boot sector belongs to the cluster number of the MFT.
TEST(VolumeReaders, RejectCorruptBootSectorsWithoutReadingOutside) {
    const auto& set = DiskFixtures::Get();
    ASSERT_TRUE(set.ok()) << set.error();
    struct Case {
        const char* fs;
        size_t offset;
        uint8_t value;
    } const cases[] = {
        {"FAT16", 12, 0},  {"FAT16", 13, 3},  {"FAT16", 14, 0},    {"FAT16", 16, 0},  {"FAT16", 22, 0},
        {"FAT16", 510, 0}, {"FAT16", 20, 0xFF}, {"FAT32", 47, 0xFF}, {"FAT32", 36, 0}, {"NTFS", 3, 'X'},
        {"NTFS", 13, 0},   {"NTFS", 64, 0x7F}, {"NTFS", 48, 0xFF},  {"NTFS", 47, 0x7F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fs) + " byte " + std::to_string(c.offset));
        const FixtureVolume* v = FixtureVolumeOf(c.fs);
        ASSERT_NE(v, nullptr);
        // Read afresh for each case, or the damage of earlier cases would add up and hide a byte
        // that the reader does not check.
        std::vector<uint8_t> part = ReadPartition(*v);
        ASSERT_FALSE(part.empty());
        part[c.offset] = c.value;
        platform::ByteReader read = BytesOf(part);
        platform::VolumeFacts facts;
        // One reader serves the three FAT kinds. Both get the partition size as well as the bytes,
        // so they can reject structures that claim more than the partition holds.
        bool ok = std::string(c.fs) == "NTFS" ? platform::ReadNtfsVolume(read, part.size(), &facts)
                                              : platform::ReadFatVolume(read, part.size(), &facts);
        EXPECT_FALSE(ok);
    }
}

// Damaged structures in every field the readers use: each read stays inside the
// partition (the reader bounds it, the sanitizer build checks the rest) and no input
// makes a reader crash or loop.
TEST(VolumeReaders, SurviveRandomDamageToBootSectorsAndMftRecords) {
    const auto& set = DiskFixtures::Get();
    ASSERT_TRUE(set.ok()) << set.error();
    // The fixed seed makes each run do the same damage, so a failure can be repeated.
    std::mt19937 random(4711);
    for (const char* fs : {"NTFS", "FAT12", "FAT16", "FAT32"}) {
        SCOPED_TRACE(fs);
        const FixtureVolume* v = FixtureVolumeOf(fs);
        ASSERT_NE(v, nullptr);
        std::vector<uint8_t> pristine = ReadPartition(*v);
        ASSERT_FALSE(pristine.empty());
        // Where the damage goes: the boot sector, and for NTFS the first MFT records.
        std::vector<std::pair<size_t, size_t>> areas = {{0, 512}};
        if (std::string(fs) == "NTFS") {
            // The boot sector gives the start of the MFT as a cluster number at byte 48;
            // multiplied by the cluster size it is a byte offset. The check after it keeps the 8
            // KiB area inside the partition, as the damage loop writes there without testing
            // bounds.
            uint64_t mft = platform::GetU64Le(&pristine[48]) * v->clusterBytes;
            ASSERT_LT(mft + 8 * 1024, pristine.size());
            areas.push_back({mft, 8 * 1024});
        } else {
            areas.push_back({512, 32 * 1024});  // reserved sectors, FAT and root directory
        }
        std::vector<uint8_t> part = pristine;
        int accepted = 0;
        for (int round = 0; round < 300; ++round) {
            // Only the damaged areas are restored from the good copy. Copying the whole partition
            // 300 times would give the same bytes far more slowly.
            for (const auto& [at, len] : areas) std::memcpy(&part[at], &pristine[at], len);
            // 1 to 8 bytes in each round: few enough that some volumes remain readable and the
            // readers get past their first checks, rather than turning everything down at the
            // start.
            int hits = 1 + static_cast<int>(random() % 8);
            for (int i = 0; i < hits; ++i) {
                const auto& [at, len] = areas[random() % areas.size()];
                part[at + random() % len] = static_cast<uint8_t>(random());
            }
            platform::ByteReader read = BytesOf(part);
            platform::VolumeFacts facts;
            bool ok = std::string(fs) == "NTFS" ? platform::ReadNtfsVolume(read, part.size(), &facts)
                                                : platform::ReadFatVolume(read, part.size(), &facts);
            if (ok) {
                ++accepted;
                // Damage may be accepted, but the result must be consistent. The bitmap has one
                // bit for each cluster, rounded up to bytes: 11 clusters need (11 + 7) / 8 = 2.
                EXPECT_EQ(facts.bitmap.size(), (facts.clusters + 7) / 8);
                EXPECT_LE(facts.freeClusters, facts.clusters);
            }
        }
        EXPECT_GT(accepted, 0);  // damage to unused bytes leaves a volume
    }
}

TEST(EbrChain, SurvivesRandomPartitionTables) {
    std::mt19937 random(815);
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::vector<uint8_t>> disk(64, std::vector<uint8_t>(512, 0));
        for (auto& sector : disk) {
            for (int i = 446; i < 512; ++i) sector[i] = static_cast<uint8_t>(random());
            // About three sectors in four get a valid signature, so chains run on for some links;
            // the rest keep random bytes there and usually end them.
            if (random() % 4) sector[510] = 0x55, sector[511] = 0xAA;
            for (int slot = 0; slot < 4; ++slot) {
                uint8_t* e = &sector[446 + 16 * slot];
                if (random() % 2) e[4] = 0x05;  // links in plenty
                // Starts and counts from 0 to 69 on a disk of 64 sectors: most links hit a sector
                // that exists, some point past the end, and loops are frequent.
                platform::PutU32Le(e + 8, static_cast<uint32_t>(random() % 70));
                platform::PutU32Le(e + 12, static_cast<uint32_t>(random() % 70));
            }
        }
        platform::DiskLayout layout;
        // A random MBR is no error either: the call has to return 0 each time. It fails only if
        // the chain is followed without end or the reader breaks.
        ASSERT_EQ(platform::ReadDiskLayout(SectorsOf(disk), &layout), 0u);
        ASSERT_LE(layout.entries.size(), 4u + 4u * 4 * 256);
        // Exactly the size needed, a 48-byte header and 144 for each entry, so a write beyond the
        // last entry would leave the buffer.
        std::vector<uint8_t> out(48 + 144 * layout.entries.size());
        DWORD returned;
        ASSERT_EQ(platform::FillDriveLayoutEx(layout, out.data(), static_cast<DWORD>(out.size()), &returned), 0u);
    }
}

// ---- letters, DOS devices, mount points ----

TEST_F(StorageTest, LettersDosDevicesAndMountPointsOfOneProcessAreSeenByAnother) {
    const std::string ntfs = Harddisk(0, 2);
    // Defined in lower case and asked for in upper case from here on, so the letter table must not
    // distinguish the two.
    ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "p:", ntfs.c_str()));
    char mine[MAX_PATH];
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointA("P:\\", mine, sizeof(mine))) << GetLastError();
    // 11 characters for \\?\Volume{, 36 for the GUID and 2 for the closing brace and backslash.
    EXPECT_EQ(std::strlen(mine), 49u);
    EXPECT_EQ(std::string(mine).rfind("\\\\?\\Volume{", 0), 0u);

    // Each step of the child has its own exit code, so the parent's check shows which one failed.
    // The child works on the same state directory, and what it removes and mounts must be visible
    // to the parent afterwards.
    int child = platform::RunInChild([&] {
        if (!(GetLogicalDrives() & (1u << ('P' - 'A')))) return 1;
        char targets[512];
        DWORD n = QueryDosDeviceA("P:", targets, sizeof(targets));
        if (n == 0 || ntfs != targets) return 2;
        char name[MAX_PATH];
        if (!GetVolumeNameForVolumeMountPointA("P:\\", name, sizeof(name)) || std::strcmp(name, mine) != 0) return 3;
        // As the disk device gives a hidden partition a letter.
        if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, "P:",
                              ntfs.c_str()))
            return 4;
        if (!SetVolumeMountPointA("Q:\\", name)) return 5;
        return 0;
    });
    ASSERT_EQ(child, 0);
    DWORD drives = GetLogicalDrives();
    EXPECT_FALSE(drives & (1u << ('P' - 'A')));
    EXPECT_TRUE(drives & (1u << ('Q' - 'A')));
    char name[MAX_PATH];
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointA("Q:\\", name, sizeof(name)));
    // The volume name belongs to the partition and not to the letter: reached through Q: it is the
    // same as it was through P:.
    EXPECT_STREQ(name, mine);
    // The volume name itself opens the volume and names its root.
    char fs[32];
    ASSERT_TRUE(GetVolumeInformationA(name, nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof(fs)));
    EXPECT_STREQ(fs, "NTFS");
    // Cuts off the trailing backslash. With it the name is the root directory, which
    // GetVolumeInformationA takes; without it CreateFileA opens the volume itself.
    std::string device(name, std::strlen(name) - 1);
    HANDLE h = CreateFileA(device.c_str(), GENERIC_READ, kShareRW, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
    // A taken letter is refused.
    EXPECT_FALSE(SetVolumeMountPointA("Q:\\", name));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));

    child = platform::RunInChild([] { return DeleteVolumeMountPointA("Q:\\") ? 0 : 1; });
    ASSERT_EQ(child, 0);
    EXPECT_EQ(GetLogicalDrives(), 0u);
    EXPECT_FALSE(GetVolumeNameForVolumeMountPointA("Q:\\", name, sizeof(name)));
    EXPECT_FALSE(DeleteVolumeMountPointA("Q:\\"));
}

TEST_F(StorageTest, DosDeviceDefinitionsStackAndRemoveByExactMatch) {
    // Partition 2 is NTFS and partition 4 is FAT16, so the file system reported for R: tells which
    // of the two definitions is in force.
    const std::string a = Harddisk(0, 2), b = Harddisk(0, 4);
    ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "R:", a.c_str()));
    ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "R:", b.c_str()));
    char targets[512];
    DWORD n = QueryDosDeviceA("R:", targets, sizeof(targets));
    // The answer is a list of strings, each with its terminator, closed by one more zero. With two
    // targets of 28 characters that is 29 + 29 + 1 = 59.
    ASSERT_EQ(n, b.size() + 1 + a.size() + 1 + 1);
    EXPECT_EQ(std::string(targets), b);  // the most recent first
    EXPECT_EQ(std::string(targets + b.size() + 1), a);
    EXPECT_EQ(QueryDosDeviceA("R:", targets, 10), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    char fs[32];
    ASSERT_TRUE(GetVolumeInformationA("R:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof(fs)));
    EXPECT_STREQ(fs, "FAT");
    // An exact match removes the older one; a target that matches nothing fails.
    DWORD remove = DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE;
    // The target is only the beginning of a stored one, so an exact match must not find it. The
    // failed call leaves both definitions in place.
    EXPECT_FALSE(DefineDosDeviceA(remove, "R:", "\\Device\\Harddisk0\\Partition"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Takes the older definition from beneath the newer one; FAT as the answer afterwards shows
    // that the newer one was left alone.
    ASSERT_TRUE(DefineDosDeviceA(remove, "R:", a.c_str()));
    ASSERT_TRUE(GetVolumeInformationA("R:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof(fs)));
    EXPECT_STREQ(fs, "FAT");
    ASSERT_TRUE(DefineDosDeviceA(remove, "R:", b.c_str()));
    EXPECT_EQ(QueryDosDeviceA("R:", targets, sizeof(targets)), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "RR", a.c_str()));
}

TEST_F(StorageTest, ConcurrentLetterChangesOfSeveralProcessesAreAllKept) {
    std::vector<pid_t> children;
    for (char l = 'D'; l <= 'O'; ++l) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string target = Harddisk(0, 2);
            char name[3] = {l, ':', 0};
            // Five definitions but only four removals, so each child ends with its letter defined.
            // The repeated changes make the processes rewrite the shared table at the same time,
            // and a change lost between reading and writing would show as a missing letter.
            for (int i = 0; i < 5; ++i) {
                if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, name, target.c_str())) _exit(1);
                if (i < 4 && !DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION, name, nullptr)) _exit(2);
            }
            // _exit ends the child at once. A return or exit would run the rest of the test
            // program, or its exit handlers, a second time.
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    DWORD want = 0;
    // D to O are bits 3 to 14, which makes 0x7FF8.
    for (char l = 'D'; l <= 'O'; ++l) want |= 1u << (l - 'A');
    EXPECT_EQ(GetLogicalDrives(), want);
}

// Temporary letters: a claim is one process's, taken atomically, and freed with whatever
// was defined on it once its process is gone.
TEST_F(StorageTest, ClaimedLettersBelongToTheirProcessAndGoWithIt) {
    auto bit = [](char l) { return 1u << (l - 'A'); };
    // The 26 letter bits without A and B, so C is the first candidate.
    const DWORD fromC = 0x3FFFFFFu & ~(bit('A') | bit('B'));
    char name[MAX_PATH];
    ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "T:", Harddisk(0, 2).c_str()));
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointA("T:\\", name, sizeof(name))) << GetLastError();

    char mine = 0, second = 0;
    ASSERT_EQ(platform::ClaimDriveLetter(fromC, &mine), 0u);
    EXPECT_EQ(mine, 'C');
    // The same candidates again give the next letter, because a claim alone, with nothing mounted,
    // already occupies C. It counts among the logical drives too.
    ASSERT_EQ(platform::ClaimDriveLetter(fromC, &second), 0u);
    EXPECT_EQ(second, 'D');  // C is held
    EXPECT_EQ(GetLogicalDrives(), bit('C') | bit('D') | bit('T'));
    // Its owner mounts on it; another process finds it taken, and its own claim is freed
    // after it ends without giving it up.
    int child = platform::RunInChild([&] {
        char root[] = "C:\\";
        // To another process a claimed letter looks like one in use. Releasing it is refused
        // further down as well, so a claim can be ended only by its owner.
        if (SetVolumeMountPointA(root, name) || GetLastError() != ERROR_DIR_NOT_EMPTY) return 1;
        char own = 0;
        if (platform::ClaimDriveLetter(fromC, &own) != 0 || own != 'E') return 2;
        if (!SetVolumeMountPointA("E:\\", name)) return 3;
        if (platform::ReleaseDriveLetter('C') != ERROR_FILE_NOT_FOUND) return 4;
        return 0;  // killed, as it were, while it holds E
    });
    ASSERT_EQ(child, 0);
    // The letter of a process that is gone is free at once, with its mount point.
    EXPECT_FALSE(GetLogicalDrives() & bit('E'));
    char gone[MAX_PATH];
    EXPECT_FALSE(GetVolumeNameForVolumeMountPointA("E:\\", gone, sizeof(gone)));
    // The line of the ended process is still in the file: reading the table ignores it but does
    // not write. It disappears with the next change, the mount on C: below.
    EXPECT_NE(platform::ReadWholeFile(state_.path() + "/letters").find("E claim "), std::string::npos)
        << "no change of the table since";
    ASSERT_TRUE(SetVolumeMountPointA("C:\\", name)) << GetLastError();
    EXPECT_EQ(platform::ReadWholeFile(state_.path() + "/letters").find("E "), std::string::npos)
        << "a change of the table removes its lines";
    char again = 0;
    ASSERT_EQ(platform::ClaimDriveLetter(bit('E') | bit('F'), &again), 0u);
    EXPECT_EQ(again, 'E') << "the letter of the process that is gone is free again";
    EXPECT_EQ(GetLogicalDrives(), bit('C') | bit('D') | bit('E') | bit('T'));
    char none = 0;
    EXPECT_EQ(platform::ClaimDriveLetter(bit('C') | bit('T'), &none), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

    // Giving up the claims leaves what was mounted until it is removed.
    for (char l : {'C', 'D', 'E'}) EXPECT_EQ(platform::ReleaseDriveLetter(l), 0u) << l;
    EXPECT_EQ(platform::ReleaseDriveLetter('D'), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Release ends the claim and nothing else. C stays because a volume is mounted on it, while D
    // and E had only their claims and are gone.
    EXPECT_EQ(GetLogicalDrives(), bit('C') | bit('T'));
    EXPECT_TRUE(DeleteVolumeMountPointA("C:\\"));
    EXPECT_EQ(GetLogicalDrives(), bit('T'));
}

TEST_F(StorageTest, FolderLettersAnswerFromTheirOwnFileSystem) {
    std::string folder = state_.dir() / "f";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // Puts a line of kind "dir" straight into the table, a letter that stands for a folder and not
    // for a partition.
    ASSERT_EQ(platform::UpdateLetterTable([&](std::vector<platform::LetterEntry>& t) {
                  t.push_back(platform::LetterEntry{'F', "dir", folder});
                  return true;
              }),
              0u);
    // The label starts as "x" so that an empty result proves it was written. The name of the file
    // system depends on where the tests run, so it is only required not to be empty.
    char label[64] = "x", fs[32];
    ASSERT_TRUE(GetVolumeInformationA("F:\\", label, sizeof(label), nullptr, nullptr, nullptr, fs, sizeof(fs)));
    EXPECT_STREQ(label, "");
    EXPECT_STRNE(fs, "");
    ULARGE_INTEGER total;
    ASSERT_TRUE(GetDiskFreeSpaceExA("F:\\", nullptr, &total, nullptr));
    EXPECT_GT(total.QuadPart, 0u);
    // A folder has no block device behind it, so its letter answers questions about the volume but
    // cannot be opened as one.
    EXPECT_EQ(CreateFileA("\\\\.\\F:", GENERIC_READ, kShareRW, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_FALSE(GetVolumeInformationA("G:\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
}

TEST_F(StorageTest, NetUseEnumListsOnlyTheConnectionsOfTheState) {
    // The starting values are ones the call must replace. That includes the pointer: even with no
    // connections it has to be set, because the buffer is freed afterwards in every case.
    LPBYTE buf = reinterpret_cast<LPBYTE>(1);
    DWORD read = 9, total = 9;
    ASSERT_EQ(NetUseEnum(nullptr, 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr), NERR_Success);
    EXPECT_EQ(read, 0u);
    NetApiBufferFree(buf);
    {
        // The inner block releases the state lock before the connections are listed.
        platform::StateLock lock;
        ASSERT_EQ(platform::WriteStateFile("connections", "G: \\\\server\\share\n- \\\\other\\ipc\n"), 0u);
    }
    ASSERT_EQ(NetUseEnum(nullptr, 0, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr), NERR_Success);
    ASSERT_EQ(read, 2u);
    auto* uses = reinterpret_cast<USE_INFO_0*>(buf);
    EXPECT_EQ(uses[0].ui0_local[0], L'G');
    // A "-" in the state file stands for a connection without a local device, and it is returned
    // as an empty string rather than a null pointer.
    EXPECT_EQ(uses[1].ui0_local[0], L'\0');
    EXPECT_EQ(std::wstring(uses[0].ui0_remote), L"\\\\server\\share");
    NetApiBufferFree(buf);
    // Only level 0 is used with success here; level 1 is refused with its own error.
    EXPECT_EQ(NetUseEnum(nullptr, 1, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr),
              static_cast<NET_API_STATUS>(ERROR_INVALID_LEVEL));
}

}  // namespace
