/*
 * Tests the disk image device from both ends: a reading device turns a disk into block records,
 * and a writing device puts such records back. The first tests use a negative disk number, a
 * missing disk or a bare boot sector, so they need no fixture disk. The fixture tests copy a mixed
 * disk onto a zeroed one of the same size and compare sectors, file systems and partition tables.
 * A copy keeps a fixed order: the reader is opened, an image header is built from it and parsed,
 * the data is read, and only then is the writer opened on that header, begun, fed the payloads and
 * ended.
 */
#include "disk/DeviceDisk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disk/DeviceTestSupport.h"
#include "disk/Devices.h"
#include "disk/DiskFix.h"
#include "imagestore/DiskDataFile.h"
#include "platform/kernel/LittleEndian.h"

using platform::PutU16Le;
using platform::PutU32Le;

namespace {

// A header-only disk image whose MBR copy has one primary partition at 2048.
std::unique_ptr<CDiskDataFile> HeaderWithOnePartition() {
    // The vector is zeroed, so a field that is not set below reads as 0; the header's own length,
    // 4096, is also stored in it at offset 16.
    std::vector<uint8_t> header(4096, 0);
    PutU32Le(header.data(), 0x09172635);
    PutU32Le(header.data() + 8, 0x01020304);
    PutU32Le(header.data() + 16, 4096);
    PutU32Le(header.data() + 32, 1024);
    PutU32Le(header.data() + 36, 102400);
    PutU32Le(header.data() + 48, 512);
    uint8_t* mbr = header.data() + 52;
    PartitionTableEntry e;
    e.type = 0x07;
    // The partition therefore has sectors 0 to 999 of its own, the range that the refusal cases
    // further down are measured against.
    e.startSector = 2048;
    e.sectorCount = 1000;
    EncodePartitionEntry(mbr, 0, e);
    // The usual boot signature in the last two bytes of the 512-byte sector marks it as a
    // partition table.
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    auto image = std::make_unique<CDiskDataFile>(static_cast<uint32_t>(header.size()), header.data());
    EXPECT_EQ(image->ParseHeader(), 0);
    return image;
}

// Builds one record of header plus sector data, every data byte 0x5A. With a count of 3 it is 12 +
// 3 * 512 = 1548 bytes long; with a count of 0 it is the header alone.
std::string BlockRecord(uint32_t partition, uint32_t first, uint32_t count) {
    std::string record(DISK_BLOCK_HEADER_SIZE + 512 * count, '\x5A');
    EncodeDiskBlockHeader(reinterpret_cast<uint8_t*>(record.data()), static_cast<uint32_t>(record.size()), partition,
                          first, count);
    return record;
}

}  // namespace

// Number -1 makes both forms run through their whole call order without a disk: each call succeeds
// and nothing is read.
TEST(DeviceDisk, NegativeDiskNumberReadsAndWritesNothing) {
    std::unique_ptr<CKespDeviceBase> reader(CreateReadDiskDevice(-1, {}));
    EXPECT_EQ(reader->OpenRead(), 0);
    EXPECT_EQ(reader->GetSize(), 0u);
    uint8_t buffer[512];
    // Starts at a value other than 0, so the check below passes only if the device itself stores
    // the zero.
    int32_t used = 99;
    EXPECT_EQ(reader->GetDiskPartMbr(buffer, sizeof(buffer), &used), 0);
    EXPECT_EQ(used, 0);
    TestReadControl control;
    EXPECT_EQ(reader->ReadData(&control), 0);
    EXPECT_TRUE(control.m_payloads.empty());

    auto image = HeaderWithOnePartition();
    std::unique_ptr<CKespDeviceBase> writer(CreateWriteDiskDevice(-1));
    EXPECT_EQ(writer->OpenWrite(image.get()), 0);
    EXPECT_EQ(writer->BeginWrite(), 0);
    // Two records lie back to back in one payload, so the second is found only when the length of
    // the first, 12 + 128 * 512 bytes, is reported correctly.
    std::vector<std::string> payloads = {BlockRecord(0, 0, 128) + BlockRecord(1, 8, 16)};
    EXPECT_EQ(ReplayPayloads(writer.get(), payloads), 0);
    EXPECT_EQ(writer->EndWrite(), 0);
}

// No disk is behind this writer, so the refusals must come from checking each record against its
// payload and the header's partition table.
TEST(DeviceDisk, RecordsWithoutAPlaceAreRefused) {
    auto image = HeaderWithOnePartition();
    std::unique_ptr<CKespDeviceBase> writer(CreateWriteDiskDevice(-1));
    ASSERT_EQ(writer->OpenWrite(image.get()), 0);
    // A bytesLeft of 0 stands for the record's full size; another value pretends that the payload
    // ends early. The bounds follow from the 1000-sector partition: 990 + 16 = 1006 runs past the
    // end, and 1000 is the first sector outside. In 32 bits 0xFFFFFFF0 + 32 would wrap to 16 and
    // seem to fit, so that case needs a wider sum or a check of the first sector.
    struct Case {
        const char* what;
        std::string record;
        uint32_t bytesLeft;
    } cases[] = {
        {"partition the header does not give", BlockRecord(5, 0, 1), 0},
        {"partition 16", BlockRecord(16, 0, 1), 0},
        {"sectors past the payload", BlockRecord(1, 0, 4), 12 + 512 * 3},
        {"header cut short", BlockRecord(0, 0, 1), 8},
        {"count near 2^32", BlockRecord(0, 0, 0), 0},
        {"sectors running past the partition's end", BlockRecord(1, 990, 16), 0},
        {"first sector past the partition's end", BlockRecord(1, 1000, 1), 0},
        {"first sector near 2^32", BlockRecord(1, 0xFFFFFFF0u, 32), 0},
    };
    // The sector count is at offset 8 of the record header. It now claims 4294967295 sectors while
    // the record has only its 12 header bytes.
    PutU32Le(reinterpret_cast<uint8_t*>(cases[4].record.data()) + 8, 0xFFFFFFFFu);
    for (Case& c : cases) {
        uint32_t left = c.bytesLeft != 0 ? c.bytesLeft : static_cast<uint32_t>(c.record.size());
        // A refused record must leave the consumed length alone, which shows as 4321 still
        // standing there afterwards.
        uint32_t consumed = 4321;
        EXPECT_EQ(writer->WriteData(reinterpret_cast<const uint8_t*>(c.record.data()), left, &consumed), -1) << c.what;
        EXPECT_EQ(consumed, 4321u) << c.what;
    }
}

TEST(DeviceDisk, WritingFormFailsToOpenAMissingDisk) {
    TestMachine machine;
    // This is the machine's only disk, number 0, so number 5 has nothing behind it and the open
    // has to report the system's error code.
    machine.AddDisk("", 1 << 20);
    auto image = HeaderWithOnePartition();
    std::unique_ptr<CKespDeviceBase> writer(CreateWriteDiskDevice(5));
    EXPECT_EQ(writer->OpenWrite(image.get()), ERROR_FILE_NOT_FOUND);
}

// The data area starts after the reserved sectors, all FAT copies and the root directory. Here 512
// root entries of 32 bytes fill 16384 bytes, or 32 sectors, giving 4 + 2 * 100 + 32 = 236.
TEST(DeviceDisk, FatDataStartFromTheBootSector) {
    uint8_t boot[512] = {};
    PutU16Le(boot + 11, 512);
    PutU16Le(boot + 14, 4);     // reserved
    boot[16] = 2;               // FATs
    PutU16Le(boot + 17, 512);   // root entries: 32 sectors
    PutU16Le(boot + 22, 100);   // sectors per FAT
    boot[510] = 0x55;
    boot[511] = 0xAA;
    EXPECT_EQ(FatDataStart(boot), 4u + 200u + 32u);
    // A zero in the 16-bit field sends the calculation to the 32-bit field at offset 36: 4 + 2 *
    // 1000 = 2004.
    PutU16Le(boot + 22, 0);
    PutU32Le(boot + 36, 1000);  // FAT32: sectors per FAT further on, no root entries
    PutU16Le(boot + 17, 0);
    EXPECT_EQ(FatDataStart(boot), 4u + 2000u);
    boot[16] = 0;
    EXPECT_EQ(FatDataStart(boot), 0u) << "no FAT: not a FAT boot sector";
}

namespace {

// Calls fn for every disk block record of the payloads, in order.
void ForEachBlockRecord(const std::vector<std::string>& payloads, const std::function<void(const DiskBlockRecord&)>& fn) {
    // Records follow one another without gaps, so each decoded length leads to the next. The
    // assertion leaves only this function: a bad record fails the test, but the caller carries on
    // after the call.
    for (const std::string& payload : payloads) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(payload.data());
        uint32_t left = static_cast<uint32_t>(payload.size());
        while (left > 0) {
            DiskBlockRecord r;
            ASSERT_EQ(DecodeDiskBlockRecord(p, left, &r), 0);
            fn(r);
            p += r.length;
            left -= r.length;
        }
    }
}

// The fixture fills in the two paths before a copy; CopyFixtureDisk fills in the rest.
struct Copied {
    std::string source, target;
    std::vector<std::string> payloads;
    std::vector<std::string> events;
    std::string log;
};

// Reads disk 0 (a copy of the mixed fixture) with the selection and writes the records onto
// disk 1, a zeroed disk of the same size, through a header built from the reading device.
void CopyFixtureDisk(const TestMachine& machine, const std::vector<int32_t>& selection,
                     uint32_t bufferCapacity, Copied* out) {
    // Created before the devices and set to every level, so that it also catches the messages the
    // tests search for later.
    LogCapture log(LogCapture::kEveryLevel);
    std::unique_ptr<CKespDeviceBase> reader(CreateReadDiskDevice(0, selection));
    ASSERT_EQ(reader->OpenRead(), 0) << log.Text();
    CDiskDataFile image((machine.Dir() / "unused.img").c_str());
    // The header is built from the opened reader and then parsed, because the writer and the
    // sector check below take the partition starts from it.
    ASSERT_EQ(image.OpenWrite(reader.get()), 0);
    ASSERT_EQ(image.ParseHeader(), 0);
    TestReadControl control;
    control.m_capacity = bufferCapacity;
    const DWORD lettersBefore = GetLogicalDrives();
    ASSERT_EQ(reader->ReadData(&control), 0) << log.Text();
    EXPECT_EQ(GetLogicalDrives(), lettersBefore) << "every lent letter is taken back";
    EXPECT_EQ(control.m_outstanding, 0);
    out->payloads = control.Payloads();
    out->events = control.m_events;
    ASSERT_FALSE(out->payloads.empty());

    std::unique_ptr<CKespDeviceBase> writer(CreateWriteDiskDevice(1));
    ASSERT_EQ(writer->OpenWrite(&image), 0);
    ASSERT_EQ(writer->BeginWrite(), 0);
    ASSERT_EQ(ReplayPayloads(writer.get(), out->payloads), 0) << log.Text();
    ASSERT_EQ(writer->EndWrite(), 0) << log.Text();
    out->log = log.Text();

    // Every recorded sector is on the target where it came from.
    std::string src = ReadWholeFile(out->source), dst = ReadWholeFile(out->target);
    ASSERT_EQ(src.size(), dst.size());
    uint64_t checked = 0;
    ForEachBlockRecord(out->payloads, [&](const DiskBlockRecord& r) {
        // A record counts sectors from its partition's start, and partition 0 means the disk
        // itself. With a start of 2048 and a first sector of 8, the byte offset is 2056 * 512 =
        // 1052672. The sum is made in 64 bits so that large disks do not wrap.
        uint64_t at =
            (static_cast<uint64_t>(r.partition == 0 ? 0 : image.GetPartitionStart(r.partition)) + r.firstSector) * 512;
        ASSERT_LE(at + 512ull * r.sectorCount, dst.size());
        EXPECT_EQ(std::memcmp(dst.data() + at, src.data() + at, 512ull * r.sectorCount), 0)
            << "partition " << r.partition << " sector " << r.firstSector;
        checked += r.sectorCount;
    });
    // More than 128 sectors shows that partition data was recorded, not just the start of the
    // disk.
    EXPECT_GT(checked, 128u);
}

// Checks each listed file system of the copy with its own checker and reads its known file.
int CheckCopiedFileSystems(const std::string& fixtures, const Copied& copy, const TempDir& work,
                           const std::vector<std::string>& slots) {
    // The target began as zeros, so a cluster the reader wrongly left out shows up as damage in
    // the checker or as a wrong known file.
    std::string known = ReadWholeFile(fixtures + "/known.bin");
    int seen = 0;
    for (const fixtures::FixtureVolume& v : fixtures::DiskFixtures::Get().volumes()) {
        if (v.disk != 0) continue;
        const std::string slot = std::to_string(v.slot), fs = v.fileSystem, start = std::to_string(v.start),
                          sectors = std::to_string(v.sectors);
        // An empty list checks every volume of disk 0.
        if (!slots.empty() && std::find(slots.begin(), slots.end(), slot) == slots.end()) continue;
        std::string part = work / ("p" + slot + ".img");
        // The tools work on a single volume, so the partition is first cut out into an image of
        // its own.
        EXPECT_EQ(Run("dd if='" + copy.target + "' of='" + part + "' bs=512 skip=" + start +
                               " count=" + sectors + " status=none"),
                  0);
        std::string out = work / ("known" + slot);
        std::string report = out + ".check";
        int check = -1, read = -1;
        if (fs.rfind("FAT", 0) == 0) {
            // The checkers run in modes that change nothing, so they cannot repair a faulty copy
            // before the known file is read.
            check = Run("fsck.fat -n '" + part + "' >'" + report + "' 2>&1");
            read = Run("MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mcopy -n -i '" + part + "' ::/KNOWN.BIN '" +
                                out + "' >/dev/null 2>&1");
        } else if (fs == "NTFS") {
            check = Run("ntfsfix -n '" + part + "' >'" + report + "' 2>&1");
            read = Run("ntfscat -f '" + part + "' KNOWN.BIN > '" + out + "' 2>/dev/null");
        } else {
            check = Run("e2fsck -fn '" + part + "' >'" + report + "' 2>&1");
            read = Run("debugfs -R 'dump KNOWN.BIN " + out + "' '" + part + "' >/dev/null 2>&1");
        }
        EXPECT_EQ(check, 0) << fs << " partition " << slot << ": " << ReadWholeFile(report);
        EXPECT_EQ(read, 0) << fs << " partition " << slot;
        EXPECT_TRUE(ReadWholeFile(out) == known) << fs << " partition " << slot;
        ++seen;
    }
    // Callers compare this count, since a loop that matched no volume would otherwise pass
    // unnoticed.
    return seen;
}

}  // namespace

// Disk 0 is a copy of the mixed fixture disk, disk 1 a zeroed disk of the same size.
class FixtureDiskCopy : public ::testing::Test {
protected:
    // The order of the two AddDisk calls matters: CopyFixtureDisk reads disk 0 and writes disk 1.
    void SetUp() override {
        std::string why;
        fixtures = StorageFixtures(&why);
        if (fixtures.empty()) GTEST_SKIP() << "no storage fixtures: " << why;
        machine = std::make_unique<TestMachine>();
        copy.source = machine->AddDisk(fixtures + "/mixed.img");
        struct stat st;
        ASSERT_EQ(stat(copy.source.c_str(), &st), 0);
        copy.target = machine->AddDisk("", static_cast<uint64_t>(st.st_size));
    }

    std::string fixtures;
    std::unique_ptr<TestMachine> machine;
    Copied copy;
};

TEST_F(FixtureDiskCopy, WrittenBackIsEqualAndClean) {
    CopyFixtureDisk(*machine, {}, 0, &copy);
    // A failed assertion inside the helper returns only from the helper, so the test has to stop
    // itself here.
    if (HasFatalFailure()) return;

    // Only the ext3 partitions have no volume and are read whole; the others go through
    // their bitmaps under a lent letter that is taken back.
    for (int n : {1, 7})
        EXPECT_NE(copy.log.find("partition " + std::to_string(n) + " is not recognised"), std::string::npos) << n;
    for (int n : {2, 4, 5, 6}) {
        EXPECT_EQ(copy.log.find("partition " + std::to_string(n) + " is not recognised"), std::string::npos) << n;
        EXPECT_NE(copy.log.find("to hide partition " + std::to_string(n) + " "), std::string::npos) << n;
    }
    EXPECT_GE(CheckCopiedFileSystems(fixtures, copy, machine->Dir(), {}), 6);
    // The partition table sectors came back from the header, the disk fix changing
    // nothing on tables made for 255 heads and 63 sectors: MBR and the three EBRs.
    std::vector<uint8_t> tables[2];
    const std::string* paths[2] = {&copy.source, &copy.target};
    for (int i = 0; i < 2; ++i) {
        CDisk disk;
        ASSERT_TRUE(disk.m_file.Open(GENERIC_READ, paths[i]->c_str(), OPEN_EXISTING));
        // The buffer is larger than the tables and is cut to the used length, so the comparison
        // covers just the four sectors, 2048 bytes.
        tables[i].assign(8192, 0);
        int32_t used = 0;
        ASSERT_EQ(disk.GetDiskPartMbr(tables[i].data(), 8192, &used), 0);
        tables[i].resize(static_cast<size_t>(used));
    }
    EXPECT_EQ(tables[0].size(), 4u * 512);
    EXPECT_TRUE(tables[0] == tables[1]);
}

TEST_F(FixtureDiskCopy, SelectionReadsTheFirstSectorsAndOnlyTheSelectedPartition) {
    CopyFixtureDisk(*machine, {5}, 0, &copy);
    if (HasFatalFailure()) return;
    std::set<uint32_t> partitions;
    ForEachBlockRecord(copy.payloads, [&](const DiskBlockRecord& r) { partitions.insert(r.partition); });
    EXPECT_EQ(partitions, (std::set<uint32_t>{0, 5}));
    // The first record is the disk's first 128 sectors, in a buffer of its own.
    ASSERT_GE(copy.payloads[0].size(), 12u);
    EXPECT_EQ(copy.payloads[0].size(), 12u + 128 * 512);
    int partitionEvents = 0;
    // Each comparison adds 1 when the event starts with that text; one event means one partition
    // was read.
    for (const std::string& e : copy.events) partitionEvents += e.rfind("partition ", 0) == 0;
    EXPECT_EQ(partitionEvents, 1);
    EXPECT_EQ(CheckCopiedFileSystems(fixtures, copy, machine->Dir(), {"5"}), 1);
}

TEST_F(FixtureDiskCopy, SelectingAnExtendedOrMissingPartitionFails) {
    // Partition 3 is the extended one, 8 is past the last, and 0 is no partition that can be
    // selected.
    for (int32_t number : {3, 8, 0}) {
        std::unique_ptr<CKespDeviceBase> reader(CreateReadDiskDevice(0, {number}));
        EXPECT_EQ(reader->OpenRead(), -1) << number;
    }
}

TEST_F(FixtureDiskCopy, ClustersLargerThanAnEmptyBufferAreSplitBySectors) {
    // Buffers of three sectors: no NTFS cluster of 4 KB fits even an empty one.
    CopyFixtureDisk(*machine, {2}, 16 + DISK_BLOCK_HEADER_SIZE + 3 * 512, &copy);
    if (HasFatalFailure()) return;
    EXPECT_EQ(CheckCopiedFileSystems(fixtures, copy, machine->Dir(), {"2"}), 1);
}

TEST_F(FixtureDiskCopy, BuffersTooSmallForOneSectorFailTheReading) {
    std::unique_ptr<CKespDeviceBase> reader(CreateReadDiskDevice(0, {}));
    ASSERT_EQ(reader->OpenRead(), 0);
    TestReadControl control;
    // After the fixed part only 100 bytes remain, less than one 512-byte sector, even in an empty
    // buffer.
    control.m_capacity = 16 + DISK_BLOCK_HEADER_SIZE + 100;
    EXPECT_EQ(reader->ReadData(&control), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(control.m_outstanding, 0);
    // The small bound catches a reader that keeps exchanging empty buffers instead of giving up.
    EXPECT_LE(control.m_bufferRequests, 2);
}
