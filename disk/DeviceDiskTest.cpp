#include "disk/DeviceDisk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disk/DeviceTestSupport.h"
#include "disk/DiskFix.h"
#include "imagestore/ByteOrder.h"
#include "imagestore/DiskDataFile.h"

namespace {

std::string FixtureScript() {
    const char* source = std::getenv("DEPLOY_SOURCE_DIR");
    std::string path = std::string(source != nullptr ? source : ".") + "/tests/fixtures/make-disks.sh";
    return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

// Runs a command and gives its standard output.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// A header-only disk image whose MBR copy has one primary partition at 2048.
std::unique_ptr<CDiskDataFile> HeaderWithOnePartition() {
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
    e.startSector = 2048;
    e.sectorCount = 1000;
    EncodePartitionEntry(mbr, 0, e);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    auto image = std::make_unique<CDiskDataFile>(static_cast<uint32_t>(header.size()), header.data());
    EXPECT_EQ(image->ParseHeader(), 0);
    return image;
}

std::string BlockRecord(uint32_t partition, uint32_t first, uint32_t count) {
    std::string record(DISK_BLOCK_HEADER_SIZE + 512 * count, '\x5A');
    EncodeDiskBlockHeader(reinterpret_cast<uint8_t*>(record.data()), static_cast<uint32_t>(record.size()), partition,
                          first, count);
    return record;
}

}  // namespace

TEST(DeviceDisk, NegativeDiskNumberReadsAndWritesNothing) {
    std::unique_ptr<CKespDeviceBase> reader(CreateReadDiskDevice(-1, {}));
    EXPECT_EQ(reader->OpenRead(), 0);
    EXPECT_EQ(reader->GetSize(), 0u);
    uint8_t buffer[512];
    int32_t used = 99;
    EXPECT_EQ(reader->GetDiskPartMbr(buffer, sizeof(buffer), &used), 0);
    EXPECT_EQ(used, 0);
    TestReadControl control;
    EXPECT_EQ(reader->ReadData(&control), 0);
    EXPECT_TRUE(control.m_filled.empty());

    auto image = HeaderWithOnePartition();
    std::unique_ptr<CKespDeviceBase> writer(CreateWriteDiskDevice(-1));
    EXPECT_EQ(writer->OpenWrite(image.get()), 0);
    EXPECT_EQ(writer->BeginWrite(), 0);
    std::vector<std::string> payloads = {BlockRecord(0, 0, 128) + BlockRecord(1, 8, 16)};
    EXPECT_EQ(ReplayPayloads(writer.get(), payloads), 0);
    EXPECT_EQ(writer->EndWrite(), 0);
}

TEST(DeviceDisk, RecordsWithoutAPlaceAreRefused) {
    auto image = HeaderWithOnePartition();
    std::unique_ptr<CKespDeviceBase> writer(CreateWriteDiskDevice(-1));
    ASSERT_EQ(writer->OpenWrite(image.get()), 0);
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
    };
    PutU32Le(reinterpret_cast<uint8_t*>(cases[4].record.data()) + 8, 0xFFFFFFFFu);
    for (Case& c : cases) {
        uint32_t left = c.bytesLeft != 0 ? c.bytesLeft : static_cast<uint32_t>(c.record.size());
        uint32_t consumed = 4321;
        EXPECT_EQ(writer->WriteData(reinterpret_cast<const uint8_t*>(c.record.data()), left, &consumed), -1) << c.what;
        EXPECT_EQ(consumed, 4321u) << c.what;
    }
}

TEST(DeviceDisk, WritingFormFailsToOpenAMissingDisk) {
    TempDir state;
    setenv("DEPLOY_STATE_DIR", state.Path().c_str(), 1);
    WriteWholeFile(state / "disks", "0 " + (state / "none.img") + "\n");
    auto image = HeaderWithOnePartition();
    std::unique_ptr<CKespDeviceBase> writer(CreateWriteDiskDevice(5));
    EXPECT_NE(writer->OpenWrite(image.get()), 0);
    unsetenv("DEPLOY_STATE_DIR");
}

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
    PutU16Le(boot + 22, 0);
    PutU32Le(boot + 36, 1000);  // FAT32: sectors per FAT further on, no root entries
    PutU16Le(boot + 17, 0);
    EXPECT_EQ(FatDataStart(boot), 4u + 2000u);
    boot[16] = 0;
    EXPECT_EQ(FatDataStart(boot), 0u) << "no FAT: not a FAT boot sector";
}

// The fixture disk read into records and written back onto a zeroed disk of its size.
TEST(DeviceDisk, FixtureDiskWrittenBackIsEqualAndClean) {
    std::string script = FixtureScript();
    if (script.empty()) GTEST_SKIP() << "the storage fixtures are not in this tree";
    std::string fixtures = std::string(std::getenv("PWD") ? std::getenv("PWD") : ".") + "/disk-fixtures";
    ASSERT_EQ(TempDir::Run("bash '" + script + "' '" + fixtures + "' >/dev/null"), 0);

    TempDir state;
    std::string source = state / "source.img";
    std::string target = state / "target.img";
    ASSERT_EQ(TempDir::Run("cp --sparse=always '" + fixtures + "/mixed.img' '" + source + "'"), 0);
    struct stat st;
    ASSERT_EQ(stat(source.c_str(), &st), 0);
    ASSERT_EQ(TempDir::Run("truncate -s " + std::to_string(st.st_size) + " '" + target + "'"), 0);
    setenv("DEPLOY_STATE_DIR", state.Path().c_str(), 1);
    WriteWholeFile(state / "disks", "0 " + source + " Fixture Mixed\n1 " + target + " Fixture Zero\n");
    TempDir logDir;
    LogCapture log(logDir / "disk.log", 15);

    std::unique_ptr<CKespDeviceBase> reader(CreateReadDiskDevice(0, {}));
    ASSERT_EQ(reader->OpenRead(), 0) << log.Text();
    CDiskDataFile image((state / "unused.img").c_str());
    ASSERT_EQ(image.OpenWrite(reader.get()), 0);
    ASSERT_EQ(image.ParseHeader(), 0);
    TestReadControl control;
    ASSERT_EQ(reader->ReadData(&control), 0) << log.Text();
    EXPECT_EQ(control.m_outstanding, 0);
    std::vector<std::string> payloads = control.Payloads();
    ASSERT_FALSE(payloads.empty());
    // Only the ext3 partitions have no volume and are read whole; the others go through
    // their bitmaps under a lent letter that is taken back.
    std::string text = log.Text();
    for (int n : {1, 7})
        EXPECT_NE(text.find("partition " + std::to_string(n) + " is not recognised"), std::string::npos) << n;
    for (int n : {2, 4, 5, 6}) {
        EXPECT_EQ(text.find("partition " + std::to_string(n) + " is not recognised"), std::string::npos) << n;
        EXPECT_NE(text.find("to hide partition " + std::to_string(n) + " "), std::string::npos) << n;
    }

    std::unique_ptr<CKespDeviceBase> writer(CreateWriteDiskDevice(1));
    ASSERT_EQ(writer->OpenWrite(&image), 0);
    ASSERT_EQ(writer->BeginWrite(), 0);
    ASSERT_EQ(ReplayPayloads(writer.get(), payloads), 0) << log.Text();
    ASSERT_EQ(writer->EndWrite(), 0) << log.Text();
    writer.reset();
    reader.reset();
    unsetenv("DEPLOY_STATE_DIR");

    // Every recorded sector is on the target where it came from.
    std::string src = ReadWholeFile(source), dst = ReadWholeFile(target);
    ASSERT_EQ(src.size(), dst.size());
    uint64_t checked = 0;
    for (const std::string& payload : payloads) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(payload.data());
        uint32_t left = static_cast<uint32_t>(payload.size());
        while (left > 0) {
            DiskBlockRecord r;
            ASSERT_EQ(DecodeDiskBlockRecord(p, left, &r), 0);
            uint64_t at = (static_cast<uint64_t>(r.partition == 0 ? 0 : image.GetPartitionStart(r.partition)) +
                           r.firstSector) * 512;
            ASSERT_LE(at + 512ull * r.sectorCount, dst.size());
            EXPECT_EQ(std::memcmp(dst.data() + at, src.data() + at, 512ull * r.sectorCount), 0)
                << "partition " << r.partition << " sector " << r.firstSector;
            checked += r.sectorCount;
            p += r.length;
            left -= r.length;
        }
    }
    EXPECT_GT(checked, 128u);

    // Each file system on the copy checks clean and holds the same known file.
    std::string volumes = ReadWholeFile(fixtures + "/volumes");
    std::string known = ReadWholeFile(fixtures + "/known.bin");
    std::istringstream lines(volumes);
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string disk, slot, type, fs, start, sectors;
        f >> disk >> slot >> type >> fs >> start >> sectors;
        if (fs.empty()) continue;
        std::string part = state / ("p" + slot + ".img");
        ASSERT_EQ(TempDir::Run("dd if='" + target + "' of='" + part + "' bs=512 skip=" + start + " count=" + sectors +
                               " status=none"),
                  0);
        std::string out = state / ("known" + slot);
        int check = -1, read = -1;
        if (fs.rfind("FAT", 0) == 0) {
            check = TempDir::Run("fsck.fat -n '" + part + "' >'" + out + ".check' 2>&1");
            read = TempDir::Run("MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mcopy -n -i '" + part + "' ::/KNOWN.BIN '" + out +
                                "' >/dev/null 2>&1");
        } else if (fs == "NTFS") {
            check = TempDir::Run("ntfsfix -n '" + part + "' >'" + out + ".check' 2>&1");
            read = TempDir::Run("ntfscat -f '" + part + "' KNOWN.BIN > '" + out + "' 2>'" + out + ".err'");
            if (read != 0) std::printf("ntfscat: %s\n", ReadWholeFile(out + ".err").c_str());
        } else {
            check = TempDir::Run("e2fsck -fn '" + part + "' >'" + out + ".check' 2>&1");
            read = TempDir::Run("debugfs -R 'dump KNOWN.BIN " + out + "' '" + part + "' >/dev/null 2>&1");
        }
        EXPECT_EQ(check, 0) << fs << " partition " << slot << ": " << ReadWholeFile(out + ".check");
        EXPECT_EQ(read, 0) << fs << " partition " << slot;
        EXPECT_TRUE(ReadWholeFile(out) == known) << fs << " partition " << slot;
        ++seen;
    }
    EXPECT_GE(seen, 5);
}
