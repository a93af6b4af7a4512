/*
 * Tests job set-up, target parsing, progress figures and the final write. The JobTest cases run
 * SetUpJob on prepared image headers against disk image files or folders made for the test, and
 * compare results, log lines and the members left in the job. The plain DownloadJob cases build
 * bitmaps, statistics and devices by hand, so they need no prepared image. Disk cases must call
 * MakeDisk before SetUpJob, as it writes the map from disk numbers to files.
 */
#include "client/DownloadJob.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/ClientTestSupport.h"
#include "disk/records/PartitionTable.h"
#include "platform/kernel/LittleEndian.h"
#include "imagestore/DiskDataFile.h"
#include "imagestore/FolderDataFile.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestSupport.h"

namespace {

using clienttest::Images;
using clienttest::Received;
using platform::LogCapture;
using platform::ShellQuote;

// A machine of the test's own whose disk 1 is an empty disk image file of a given size.
class JobTest : public testing::Test {
protected:
    // Without the prepared images no case can run, so each is skipped with the reason. The
    // directory has to exist before MakeDisk puts files in it.
    void SetUp() override {
        if (!Images().error.empty()) GTEST_SKIP() << Images().error;
        platform::Run("mkdir -p " + ShellQuote(state.path()));
    }

    // Creates the file by setting its length only, so even a huge disk takes little space and
    // reads as zeros. The map is rewritten from all lines gathered so far, which keeps disk 1
    // known when disk 2 is added.
    std::string MakeDisk(uint64_t sectors, int number = 1) {
        std::string path = state.dir() / ("disk" + std::to_string(number) + ".img");
        platform::Run("truncate -s " + std::to_string(sectors * 512) + " " + ShellQuote(path));
        disks += std::to_string(number) + " " + path + "\n";
        platform::WriteWholeFile(state.path() + "/disks", disks);
        return path;
    }

    // Builds a job outside any ClientState, with the image size that the packet count check needs.
    // Of the header only the file size is used; the caller passes the bytes to SetUpJob.
    std::unique_ptr<DownloadJob> Job(const std::string& target, const Received& header, const std::string& parameter = "") {
        auto job = std::make_unique<DownloadJob>();
        job->name = "image.gim";
        job->targetPath = target;
        job->parameter = parameter;
        job->imageSize = header.fileSize;
        return job;
    }

    platform::ScopedStateDir state;
    std::string disks;  // the map's lines
};

// The known answer: mixed.img fitted automatically to twice its table end.
TEST_F(JobTest, DiskImageIsFittedToTheTargetDiskAndWritten) {
    // 380928 sectors are twice 190464, the end of the image's own table.
    std::string disk = MakeDisk(380928);
    const Received& header = Images().disk;
    ClientState client;
    ASSERT_EQ(AddJob(client, "disk.gim", "1", ""), 0);
    DownloadJob& job = *client.jobs[0];
    job.imageSize = header.fileSize;
    ASSERT_EQ(SetUpJob(job, header.bytes.data(), static_cast<uint32_t>(header.bytes.size())), 0);

    // The job keeps the header as received; the data file works from the fitted copy.
    ASSERT_EQ(job.headerLength, header.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(job.header.get(), job.header.get() + job.headerLength), header.bytes);
    auto* image = dynamic_cast<CDiskDataFile*>(job.dataFile.get());
    ASSERT_NE(image, nullptr);
    // Entry 3 spans sectors 100352 to 362496 and holds 5, 6 and 7, each starting 2048 sectors
    // after the start of 3 or the end of the one before: 102400 + 65536 + 2048 = 169984. Entry 4
    // begins where 3 ends and stops at 378880, which is 2048 sectors before the disk's end.
    struct Expected {
        int number;
        uint32_t start, count;
    } expected[] = {{1, 2048, 32768},    {2, 34816, 32768},  {3, 100352, 262144}, {4, 362496, 16384},
                    {5, 102400, 65536},  {6, 169984, 147456}, {7, 319488, 40960}};
    for (const Expected& e : expected) {
        const PartitionTableSlot* slot = image->GetPartitionEntry(e.number);
        ASSERT_NE(slot, nullptr) << e.number;
        EXPECT_EQ(slot->firstSector, e.start) << e.number;
        EXPECT_EQ(slot->sectors, e.count) << e.number;
    }
    uint32_t packets = platform::GetU32Le(header.bytes.data() + HEADER_PACKET_COUNT);
    ASSERT_NE(job.bitmap, nullptr);
    EXPECT_EQ(job.bitmap->bitCount, packets);
    EXPECT_EQ(job.bitmap->byteCount, (packets + 7) / 8);
    EXPECT_EQ(job.stats->total, packets);
    // Set-up alone marks no packet, so the job must not count as complete yet.
    EXPECT_FALSE(AllJobsComplete(client));

    // The device writes the fitted table at the end; the partitioning tool finds it sound.
    ASSERT_EQ(EndWriteAll(client), 0);
    // Destroys the device before the other tool reads the image file.
    ClearJobs(client);
    std::string dump = platform::RunCapture("sfdisk -d " + ShellQuote(disk) + " 2>&1");
    for (const Expected& e : expected) {
        char line[256];
        // The layout copies the tool's dump, numbers padded to 12 places. The comma after each
        // number keeps a shorter value from matching the start of a longer one.
        std::snprintf(line, sizeof(line), "%s%d : start=%12u, size=%12u,", disk.c_str(), e.number, e.start, e.count);
        EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
    }
    EXPECT_EQ(platform::Run("sfdisk --verify " + ShellQuote(disk) + " >/dev/null 2>&1"), 0)
        << platform::RunCapture("sfdisk --verify " + ShellQuote(disk) + " 2>&1");
}

TEST_F(JobTest, TargetsOfTwoTebibytesAndMoreAreFittedToTheLargestSectorNumber) {
    // 3 * 2^31 sectors do not fit in 32 bits; cut to 32 bits they would leave 2^31, a plausible
    // but wrong size.
    MakeDisk(3ull << 31);  // 3 TiB, sparse
    auto job = Job("1", Images().disk);
    ASSERT_EQ(SetUpJob(*job, Images().disk.bytes.data(), static_cast<uint32_t>(Images().disk.bytes.size())), 0);
    auto* image = dynamic_cast<CDiskDataFile*>(job->dataFile.get());
    const PartitionTableSlot* last = image->GetPartitionEntry(4);
    ASSERT_NE(last, nullptr);
    // Added in 64 bits, so an end beyond the 32-bit limit shows up as too large instead of
    // wrapping to a small number.
    uint64_t end = static_cast<uint64_t>(last->firstSector) + last->sectors;
    EXPECT_GT(end, 0xFFFFFFFFull - 190464);  // not the wrapped 2^31 sectors
    EXPECT_LE(end, 0xFFFFFFFFull);
}

TEST_F(JobTest, DiskTargets) {
    MakeDisk(380928);
    const Received& header = Images().disk;
    // Covers a plain fit, the test target, a disk that is not in the map, explicit parameters and
    // strings that are no disk number. The last target has 11 digits and fails on length alone.
    struct Case {
        const char* target;
        std::string parameter;
        int result;          // 1: any non-zero
        const char* logged;  // a line the set-up logs, or null
    } cases[] = {
        {"1", "", 0, nullptr},
        {"-1", "", 0, "write disk -1,only test.\n"},
        {"7", "", 1, "fialed to get disk 7 size("},
        {"1", "1:R", 0, "resize partition 1:R.\n"},
        {"1", "1:1000G", -1, "fialed to resize(-1).\n"},
        {"abc", "", -1, "is a disk image, target [abc] is no disk number"},
        {"0abc", "", -1, "is a disk image, target [0abc] is no disk number"},  // never disk 0
        {"", "", -1, "target [] is no disk number"},
        {"+1", "", -1, "target [+1] is no disk number"},
        {"1/2", "", -1, "target [1/2] is no disk number"},
        {"99999999999", "", -1, "target [99999999999] is no disk number"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so that a line logged by an earlier one cannot satisfy a
        // later check.
        LogCapture log;
        auto job = Job(c.target, header, c.parameter);
        int result = SetUpJob(*job, header.bytes.data(), static_cast<uint32_t>(header.bytes.size()));
        // The code for a missing disk comes from the system's last error, so the test asks only
        // for a failure.
        if (c.result == 1) {
            EXPECT_NE(result, 0) << c.target;
        } else {
            EXPECT_EQ(result, c.result) << c.target;
        }
        if (c.logged != nullptr) {
            EXPECT_NE(log.Text().find(c.logged), std::string::npos) << c.target << "\n" << log.Text();
        }
        // The device is created in the last stage of the set-up, so in these cases it exists
        // exactly when the set-up succeeded.
        EXPECT_EQ(job->device != nullptr, result == 0) << c.target;
    }
    // A disk smaller than the image's disk fails the job.
    MakeDisk(190463, 2);
    // Disk 2 is one sector short of the 190464 that the image covers, and the empty parameter
    // selects automatic fitting.
    auto job = Job("2", header);
    EXPECT_EQ(SetUpJob(*job, header.bytes.data(), static_cast<uint32_t>(header.bytes.size())), -1);
}

TEST_F(JobTest, FolderTargets) {
    const Received& header = Images().folder;
    platform::TempDir out;
    // Absolute folders written with '\', as a '/' would split them.
    std::string base = out.path();
    // With every '/' replaced, the whole absolute path counts as one piece of the target.
    for (char& ch : base) ch = ch == '/' ? '\\' : ch;
    std::string a = base + "\\a", b = base + "\\b";
    struct Case {
        std::string target;
        int result;
        // Compared only for accepted targets; the zeros of the refused ones are never looked at.
        size_t folders;
    } cases[] = {
        {a, 0, 1},
        {a + "/", 0, 1},
        {a + "/" + b + "/", 0, 2},
        {a + "//" + b, -1, 0},  // an empty piece would be a folder below "/"
        {out / "a", -1, 0},  // "/tmp/..." starts with an empty piece
        {"", -1, 0},
        {"/", -1, 0},
        {"12", -1, 0},  // a number names a disk
        {"-3", -1, 0},
    };
    for (const Case& c : cases) {
        auto job = Job(c.target, header);
        EXPECT_EQ(SetUpJob(*job, header.bytes.data(), static_cast<uint32_t>(header.bytes.size())), c.result) << c.target;
        if (c.result != 0) continue;
        ASSERT_NE(job->device, nullptr);
        ASSERT_NE(job->device->GetRoots(), nullptr);
        // The device gets every folder the target names, even when the image has a single root, as
        // the check of the data file below shows.
        EXPECT_EQ(job->device->GetRoots()->size(), c.folders) << c.target;
        ASSERT_NE(dynamic_cast<CFolderDataFile*>(job->dataFile.get()), nullptr);
        EXPECT_EQ(job->dataFile->GetRoots()->size(), 1u);
    }
}

// The image has two roots. One folder is refused before a device is made, and two folders joined
// by '/' are accepted.
TEST_F(JobTest, FolderImageNeedsAFolderForEachOfItsRoots) {
    const Received& header = Images().folders;
    platform::TempDir out;
    std::string base = out.path();
    for (char& ch : base) ch = ch == '/' ? '\\' : ch;
    LogCapture log;
    auto one = Job(base + "\\a", header);
    EXPECT_EQ(SetUpJob(*one, header.bytes.data(), static_cast<uint32_t>(header.bytes.size())), -1);
    // This text comes from the target check, which proves that the set-up failed for the folder
    // count and not for the header.
    EXPECT_NE(log.Text().find("has 2 folders"), std::string::npos);
    EXPECT_EQ(one->device, nullptr);
    auto two = Job(base + "\\a/" + base + "\\b", header);
    EXPECT_EQ(SetUpJob(*two, header.bytes.data(), static_cast<uint32_t>(header.bytes.size())), 0);
}

// Only '/' separates, so backslashes and drive letters stay inside a piece. The trailing slash
// adds no empty piece, while a doubled or leading one refuses the target.
TEST(DownloadJob, FolderTargetsSplitAtSlashes) {
    struct Case {
        const char* target;
        bool ok;
        std::vector<std::string> folders;
    } cases[] = {
        {"a/b/", true, {"a", "b"}},
        {"a/b", true, {"a", "b"}},
        {"\\srv\\out", true, {"\\srv\\out"}},
        {"C:\\data/D:\\x", true, {"C:\\data", "D:\\x"}},
        {"a//b", false, {}},
        {"/srv", false, {}},
        {"", false, {}},
        {"0", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> folders;
        EXPECT_EQ(SplitFolderTarget(c.target, &folders), c.ok) << c.target;
        if (c.ok) {
            EXPECT_EQ(folders, c.folders) << c.target;
        }
    }
    int32_t disk = 5;
    // Both limits have 10 digits and pass the length check. The range check then accepts
    // -2147483648 and refuses 2147483648, which is one above the largest 32-bit value.
    EXPECT_TRUE(ParseDiskTarget("-2147483648", &disk));
    EXPECT_EQ(disk, INT32_MIN);
    EXPECT_FALSE(ParseDiskTarget("2147483648", &disk));
    EXPECT_FALSE(ParseDiskTarget("-", &disk));
    EXPECT_FALSE(ParseDiskTarget(" 1", &disk));
}

// Refused headers: nothing of them is read past their own checks, and no job is built.
TEST_F(JobTest, RefusedHeaders) {
    MakeDisk(380928);
    const Received& disk = Images().disk;
    // Takes the bytes by value, so each case damages one field of its own copy and the shared
    // image header stays intact.
    auto changed = [](std::vector<uint8_t> bytes, uint32_t offset, uint32_t value) {
        platform::PutU32Le(bytes.data() + offset, value);
        return bytes;
    };
    std::vector<uint8_t> shortHeader(disk.bytes.begin(), disk.bytes.begin() + 39);
    std::vector<uint8_t> cut(disk.bytes.begin(), disk.bytes.begin() + 600);
    // The size of the table sectors locates the field right behind them, which one case overwrites
    // with 1000.
    uint32_t tableBytes = platform::GetU32Le(disk.bytes.data() + DISK_HEADER_TABLE_BYTES);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* target;
        // One case gives a size of 16 times the packet count less 1. For 10 packets that is 159,
        // and 159 / 16 = 9 is below 10, so a single missing byte is enough for refusal.
        uint64_t imageSize;
    } cases[] = {
        {"short", shortHeader, "1", disk.fileSize},
        {"no bytes", {}, "1", disk.fileSize},
        {"bad magic", changed(disk.bytes, HEADER_MAGIC, 0x09172634), "1", disk.fileSize},
        {"unknown type", changed(disk.bytes, HEADER_TYPE, 0x01020305), "1", disk.fileSize},
        {"table past the end", changed(disk.bytes, DISK_HEADER_TABLE_BYTES, 0x7FFFFFF0), "1", disk.fileSize},
        {"records past the end", changed(disk.bytes, DISK_HEADER_TABLE + tableBytes, 1000), "1", disk.fileSize},
        {"cut inside the table", cut, "1", disk.fileSize},
        {"huge packet count", changed(disk.bytes, HEADER_PACKET_COUNT, 0xFFFFFFFF), "1", disk.fileSize},
        {"more packets than the file holds", disk.bytes, "1", 16 * platform::GetU32Le(disk.bytes.data() + HEADER_PACKET_COUNT) - 1},
        {"folder roots past the end", changed(Images().folder.bytes, FOLDER_HEADER_ROOT_COUNT, 3), "out",
         Images().folder.fileSize},
    };
    for (const Case& c : cases) {
        LogCapture log;
        auto job = std::make_unique<DownloadJob>();
        job->name = "x.gim";
        job->targetPath = c.target;
        job->imageSize = c.imageSize;
        // The empty case passes a null pointer, which has to be refused before anything is read
        // through it.
        EXPECT_EQ(SetUpJob(*job, c.bytes.empty() ? nullptr : c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), -1)
            << c.what;
        // These members stay null because the header is checked before SetUpJob stores anything in
        // the job.
        EXPECT_EQ(job->header, nullptr) << c.what;
        EXPECT_EQ(job->dataFile, nullptr) << c.what;
        EXPECT_EQ(job->device, nullptr) << c.what;
        EXPECT_EQ(job->bitmap, nullptr) << c.what;
        EXPECT_FALSE(log.Text().empty()) << c.what;
    }
}

TEST(DownloadJob, BitmapsAndStatistics) {
    // Packet Count 9: 2 bytes.
    PacketBitmap bitmap;
    bitmap.bitCount = 9;
    bitmap.byteCount = 2;
    bitmap.bits.reset(new uint8_t[2]());
    // Packet 8 is bit 0 of byte 1, hence the value 1 there. Packet 9 would fit in the same byte
    // but lies outside the bit count, so IsSet must answer false.
    bitmap.Set(8);
    EXPECT_EQ(bitmap.bits[1], 1);
    EXPECT_TRUE(bitmap.IsSet(8));
    EXPECT_FALSE(bitmap.IsSet(9));

    // Each case lists cells that must be marked and cells that must stay clear. For 3 packets the
    // shares start at 0, 33 and 66, so the last marked cell is 98. For 200 packets, packet 199
    // falls in cell 19900 / 200 = 99.
    struct MapCase {
        uint32_t total;
        std::vector<uint32_t> packets;
        std::vector<int> set, clear;
    } maps[] = {
        {4, {0}, {0, 24}, {25, 99}},
        {4, {3}, {75, 99}, {74}},
        {3, {0, 1, 2}, {0, 98}, {99}},  // width 33
        {200, {0, 1}, {0}, {1}},
        {200, {199}, {99}, {98}},
    };
    for (const MapCase& c : maps) {
        ReceiveStats stats;
        stats.total = c.total;
        for (uint32_t p : c.packets) stats.AddPacket(1000, p);
        for (int cell : c.set) EXPECT_EQ(stats.map[cell], 1) << c.total << " cell " << cell;
        for (int cell : c.clear) EXPECT_EQ(stats.map[cell], 0) << c.total << " cell " << cell;
        EXPECT_EQ(stats.packets, c.packets.size());
        EXPECT_EQ(stats.bytes, 1000 * c.packets.size());
        EXPECT_NE(stats.firstTick, 0u);
    }

    ReceiveStats speed;
    EXPECT_EQ(ComputeReceiveSpeed(speed), 0);
    speed.bytes = 5000;
    speed.firstTick = 1000;
    speed.lastTick = 1000;
    // Bytes received within a single tick give no usable time span, and the result is 0 instead of
    // a division by zero.
    EXPECT_EQ(ComputeReceiveSpeed(speed), 0);
    speed.lastTick = 3000;
    // 5000 bytes in 2000 milliseconds are 2500 bytes per second.
    EXPECT_DOUBLE_EQ(ComputeReceiveSpeed(speed), 2500);
    speed.firstTick = 0xFFFFFF00u;  // across the tick counter's wrap
    // From 0xFFFFFF00 to 0x100 is 0x200, or 512 milliseconds, once the unsigned subtraction wraps.
    speed.lastTick = 0x00000100u;
    EXPECT_DOUBLE_EQ(ComputeReceiveSpeed(speed), 5000.0 * 1000 / 512);
}

TEST(DownloadJob, CompletenessAndPercent) {
    ClientState state;
    // With no jobs nothing is outstanding, yet the percentage is 0 because there are no packets to
    // count.
    EXPECT_TRUE(AllJobsComplete(state));
    EXPECT_EQ(ComputeDownloadPercent(state), 0u);
    for (uint32_t count : {10u, 30u}) {
        ASSERT_EQ(AddJob(state, "j", "1", ""), 0);
        auto& bitmap = state.jobs.back()->bitmap;
        bitmap.reset(new PacketBitmap);
        bitmap->bitCount = count;
        bitmap->byteCount = (count + 7) / 8;
        bitmap->bits.reset(new uint8_t[bitmap->byteCount]());
        // Sets the even packets: 5 of 10 and 15 of 30, together 20 of 40, which gives the 50
        // percent expected below.
        for (uint32_t i = 0; i < count / 2; ++i) bitmap->Set(i * 2);
    }
    EXPECT_EQ(ComputeDownloadPercent(state), 50u);
    EXPECT_FALSE(AllJobsComplete(state));
    for (auto& job : state.jobs)
        for (uint32_t i = 0; i < job->bitmap->bitCount; ++i) job->bitmap->Set(i);
    EXPECT_TRUE(AllJobsComplete(state));
    EXPECT_EQ(ComputeDownloadPercent(state), 100u);
    // A job that was never set up is not complete.
    ASSERT_EQ(AddJob(state, "k", "1", ""), 0);
    // The new job has no bitmap, which alone makes the list incomplete although every packet of
    // the others is set.
    EXPECT_FALSE(AllJobsComplete(state));
}

// A device whose EndWrite returns a chosen result. It counts calls through a pointer to the test's
// own variable, so the count outlives the devices.
class EndDevice : public CKespDeviceBase {
public:
    EndDevice(int result, int* calls) : m_result(result), m_calls(calls) {}
    int ReadData(CReadDeviceControl*) override { return 0; }
    int EndWrite() override {
        ++*m_calls;
        return m_result;
    }

private:
    int m_result;
    int* m_calls;
};

TEST(DownloadJob, EndWriteStopsAtTheFirstFailure) {
    LogCapture log;
    ClientState state;
    int calls = 0;
    // The middle device fails with 21, so only two calls are expected: the third device must not
    // be reached, and the code must come back unchanged.
    for (int result : {0, 21, 0}) {
        ASSERT_EQ(AddJob(state, "j", "1", ""), 0);
        state.jobs.back()->device.reset(new EndDevice(result, &calls));
    }
    EXPECT_EQ(EndWriteAll(state), 21);
    EXPECT_EQ(calls, 2);
    EXPECT_NE(log.Text().find("write tail failed(21).\n"), std::string::npos);
    ClearJobs(state);
    EXPECT_TRUE(state.jobs.empty());
    // An empty list has no device that could fail, so ending it succeeds.
    EXPECT_EQ(EndWriteAll(state), 0);
}

}  // namespace
