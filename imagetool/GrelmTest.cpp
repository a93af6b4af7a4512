// The image tool as its users meet it: the program run on fixture disks and folders, its
// output and exit status, and the images and disks it leaves, checked by the file-system
// tools.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "disk/DiskImageBuilder.h"
#include "disk/records/DeviceBase.h"
#include "imagestore/CompressCls.h"
#include "imagestore/DataFile.h"
#include "imagestore/DiskDataFile.h"
#include "imagestore/ImageTestSupport.h"
#include "platform/testing/TestSupport.h"
#include "tests/fixtures/DiskFixtures.h"

namespace {

using platform::ReadWholeFile;
using platform::ShellQuote;
using platform::WriteWholeFile;
using Shell = platform::CommandResult;

// The command's status and what it printed on either stream.
Shell Sh(const std::string& command) { return platform::RunCommand("( " + command + " ) 2>&1"); }

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A run that hangs (a recover of a damaged image, one of two runs at once) is stopped
// after this many seconds.
constexpr int kRecoverBound = 60;

using Volume = fixtures::FixtureVolume;

// The file systems of the fixture disk 0.
std::vector<Volume> FixtureVolumes() {
    std::vector<Volume> volumes;
    for (const Volume& v : fixtures::DiskFixtures::Get().volumes())
        if (v.disk == 0) volumes.push_back(v);
    return volumes;
}

std::string FixtureDir() {
    const fixtures::DiskFixtures& set = fixtures::DiskFixtures::Get();
    return set.ok() ? set.dir() : std::string();
}

// A test's machine: a state folder for the tool's disk map and the tool's working folder.
class GrelmTest : public testing::Test {
protected:
    void SetUp() override {
        work = dir / "work";
        ASSERT_EQ(Sh("mkdir -p " + ShellQuote(work) + " " + ShellQuote(dir / "state")).status, 0);
    }

    Shell Grelm(const std::string& args) { return Sh(GrelmCommand(args)); }

    // A run that must end by itself: one that hangs is killed after the bound and shows
    // status 124.
    Shell GrelmWithin(int seconds, const std::string& args) {
        return Sh("timeout -k 5 " + std::to_string(seconds) + " sh -c " + ShellQuote(GrelmCommand(args)));
    }

    std::string GrelmCommand(const std::string& args, const std::string& in = std::string()) {
        return "cd " + ShellQuote(in.empty() ? work : in) + " && DEPLOY_STATE_DIR=" + ShellQuote(dir / "state") +
               " " GRELM_PATH " " + args + " </dev/null";
    }

    // Two runs started at once, each in a working folder of its own (made when missing)
    // and each bounded; their statuses and what they printed.
    std::pair<Shell, Shell> GrelmPair(const std::string& first, const std::string& firstIn, const std::string& second,
                                      const std::string& secondIn) {
        std::string script;
        const std::pair<std::string, std::string> runs[] = {{first, firstIn}, {second, secondIn}};
        for (int i = 0; i < 2; ++i) {
            std::string out = dir / ("pair" + std::to_string(i));
            script += "(mkdir -p " + ShellQuote(runs[i].second) + "; timeout -k 5 " + std::to_string(kRecoverBound) +
                      " sh -c " + ShellQuote(GrelmCommand(runs[i].first, runs[i].second)) + " >" + ShellQuote(out) +
                      " 2>&1; echo $? >" + ShellQuote(out + ".status") + ") & ";
        }
        Sh(script + "wait");
        auto result = [&](int i) {
            Shell r;
            std::string out = dir / ("pair" + std::to_string(i));
            r.out = ReadWholeFile(out);
            r.status = std::atoi(ReadWholeFile(out + ".status").c_str());
            return r;
        };
        return {result(0), result(1)};
    }

    std::string Log() { return ReadWholeFile(work + "/create.log"); }

    platform::TempDir dir;
    std::string work;
};

// Disk 0 is a copy of the fixture disk, disk 1 an empty disk of the same size.
class GrelmDiskTest : public GrelmTest {
protected:
    void SetUp() override {
        GrelmTest::SetUp();
        if (FixtureDir().empty()) GTEST_SKIP() << "no disk fixtures: " << fixtures::DiskFixtures::Get().error();
        source = dir / "source.img";
        target = dir / "target.img";
        ASSERT_TRUE(fixtures::DiskFixtures::CopyImage(FixtureDir() + "/mixed.img", source));
        ASSERT_EQ(Sh("truncate -s $(stat -c %s " + ShellQuote(source) + ") " + ShellQuote(target)).status, 0);
        ASSERT_TRUE(WriteWholeFile(dir / "state/disks",
                                   "0 " + source + " Fixture Source\n1 " + target + " Fixture Target\n"));
    }

    // The partition's sectors of a disk image, as a file of their own.
    std::string Extract(const std::string& disk, const Volume& v, const std::string& name) {
        std::string out = dir / name;
        Sh("dd if=" + ShellQuote(disk) + " of=" + ShellQuote(out) + " bs=512 skip=" + std::to_string(v.start) +
           " count=" + std::to_string(v.sectors) + " conv=sparse status=none");
        return out;
    }

    // The file system's checker on a partition file; 0 when it is sound.
    int Check(const Volume& v, const std::string& part) {
        if (v.fileSystem.rfind("FAT", 0) == 0) return Sh("fsck.fat -n " + ShellQuote(part)).status;
        if (v.fileSystem == "NTFS") return Sh("ntfsfix -n " + ShellQuote(part)).status;
        return Sh("e2fsck -fn " + ShellQuote(part)).status;
    }

    // KNOWN.BIN read back from a partition file.
    std::string Known(const Volume& v, const std::string& part) {
        std::string out = part + ".known";
        if (v.fileSystem.rfind("FAT", 0) == 0) {
            Sh("MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mcopy -n -i " + ShellQuote(part) + " ::/KNOWN.BIN " + ShellQuote(out));
        } else if (v.fileSystem == "NTFS") {
            Sh("ntfscat -f " + ShellQuote(part) + " KNOWN.BIN > " + ShellQuote(out));
        } else {
            Sh("debugfs -R " + ShellQuote("dump KNOWN.BIN " + out) + " " + ShellQuote(part));
        }
        return ReadWholeFile(out);
    }

    bool SectorsZero(const std::string& disk, uint64_t start, uint64_t count) {
        return Sh("cmp -s -n " + std::to_string(count * 512) + " -i " + std::to_string(start * 512) + ":0 " +
                  ShellQuote(disk) + " /dev/zero").status == 0;
    }

    // The MBR's partition entries agree in type, start and length (the disk fix may
    // rewrite their CHS fields) and the sector carries its signature.
    void ExpectSameTable() {
        std::string a = ReadWholeFile(source).substr(0, 512), b = ReadWholeFile(target).substr(0, 512);
        ASSERT_EQ(b.size(), 512u);
        EXPECT_EQ(b.substr(510), "\x55\xAA");
        for (int e = 0; e < 4; ++e) {
            size_t at = 446 + 16 * e;
            EXPECT_EQ(a[at + 4], b[at + 4]) << "entry " << e;
            EXPECT_EQ(a.substr(at + 8, 8), b.substr(at + 8, 8)) << "entry " << e;
        }
    }

    std::string source, target;
};

std::string Usage() {
    return std::string(GRELM_PATH) +
           " [create | recover | verify] [ [-r <folder path>] [-u <refuse path>] [-n <refuse name>] | [-d <disk id>] ] "
           "[-p <partition_id,...>] -f <file path>\n"
           "\tcreate  -c <compress ratio> -d <disk id> [-p <partition_id,...>] -f <file path>\n"
           "\tcreate  -c <compress ratio> -r <folder path> [-u <refuse path>] [-n <refuse name>] -f <file path>\n"
           "\tverify  -f <file path>\n"
           "\trecover -d <disk id> -f <file path>\n"
           "\trecover -r <folder path> -f <file path>\n"
           "\n\n\n";
}

const std::string kBanner = "Kesp image file create tool.\n\n";
// How often the tests of two runs at once start their pair: often enough that a race
// between them shows within the test.
constexpr int kPairRounds = 50;

// The check sum of a complete image file (0 for a file that is not one).
uint32_t ImageCheckSum(const std::string& path) {
    std::string bytes = ReadWholeFile(path);
    if (bytes.size() < 8) return 0;
    std::vector<uint8_t> head(bytes.begin(), bytes.begin() + 8);
    if (imagetest::ReadImage::U32(head, 0) != IMAGE_MAGIC) return 0;
    return imagetest::ReadImage::U32(head, 4);
}
const std::string kSuccess = "finish......................................[Success].\n";

// A packet of no data with every check value right: 16 bytes, original length 0.
std::vector<uint8_t> PacketOfNoData() {
    std::vector<uint8_t> packet(16, 0);
    imagetest::PutU32At(packet, 0, PACKET_FLAG);
    imagetest::ResealPacket(packet);
    return packet;
}

TEST_F(GrelmTest, RefusedCommandLinesPrintUsageAndFail) {
    ASSERT_EQ(Sh("touch " + ShellQuote(work + "/plain")).status, 0);
    struct Case {
        std::string args;
        std::string message;  // printed between the banner and the usage
        int status;
    };
    const Case cases[] = {
        {"", "", 255},
        {"-x", "", 255},
        {"-f a.img verify", "", 255},  // the command must come first
        {"createx -d 0 -f a.img", "", 255},
        {"verify -f", "", 255},
        {"create -f a.img", "", 255},  // neither -d nor -r
        {"verify -f missing.img", "file missing.img not exist!\n", 255},
        {"verify", "-f <file path> not exist!\n", 255},
        {"recover -r plain -f plain", "exist file plain, please choose other folder.\n", 255},
        {"create -r nothere -f a.img", "-r <nothere> error(2)\n", 2},
        {"create -r plain -f a.img", "-r plain is not folder.\n", 255},
        {"recover -d 7 -f plain", "disk 7 not exist!\n", 255},
    };
    for (const Case& c : cases) {
        Shell r = Grelm(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_EQ(r.out, kBanner + c.message + Usage()) << c.args;
    }
    EXPECT_FALSE(FileExists(work + "/create.log"));  // refused commands do not start the log
}

TEST_F(GrelmDiskTest, CreateRefusesMissingPartitionBeforeLogging) {
    Shell r = Grelm("create -d 0 -p 9 -f a.img");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("partition: 9 not exist!\n"), std::string::npos) << r.out;
    EXPECT_FALSE(FileExists(work + "/create.log"));
    EXPECT_FALSE(FileExists(work + "/a.img"));
}

TEST_F(GrelmDiskTest, DriveLetterSelectsItsPartition) {
    // Windows numbers partition 6 (the second logical one) 5: slots 1, 2 and 4 come first.
    ASSERT_TRUE(WriteWholeFile(dir / "state/letters", "C volume 0 5\n"));
    Shell r = Grelm("create -d 0 -p C -f c.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    EXPECT_NE(r.out.find("partition 6: [C: FAT32] \n"), std::string::npos) << r.out;
    r = Grelm("create -d 0 -p z -f z.img");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("partition z not exist!\n"), std::string::npos) << r.out;
}

TEST_F(GrelmDiskTest, DiskRoundTripPassesTheCheckers) {
    Shell r = Grelm("create -d 0 -f out/sub/disk.img");  // folders of the path are made
    ASSERT_EQ(r.status, 0) << r.out << Log();
    // Every partition, the logical ones in place of their extended partition.
    size_t at = 0;
    for (const char* number : {"1", "2", "5", "6", "7", "4"}) {
        at = r.out.find(std::string("\npartition ") + number + ": [", at);
        ASSERT_NE(at, std::string::npos) << "partition " << number << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find("partition 3: ["), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("finish......................................[Success].\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("create image file out/sub/disk.img from disk 0.\n\n"), std::string::npos) << r.out;
    std::string image = work + "/out/sub/disk.img";
    ASSERT_TRUE(FileExists(image));

    r = Grelm("verify -f out/sub/disk.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    EXPECT_NE(r.out.find("[Success]"), std::string::npos);

    r = Grelm("recover -d 1 -f out/sub/disk.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    ExpectSameTable();
    std::string known = ReadWholeFile(FixtureDir() + "/known.bin");
    for (const Volume& v : FixtureVolumes()) {
        std::string part = Extract(target, v, "copy" + std::to_string(v.slot));
        EXPECT_EQ(Check(v, part), 0) << v.fileSystem << " partition " << v.slot;
        EXPECT_EQ(Known(v, part), known) << v.fileSystem << " partition " << v.slot;
    }
}

TEST_F(GrelmDiskTest, SelectedPartitionsOnly) {
    Shell r = Grelm("create -d 0 -p 2,6 -f sel.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    r = Grelm("recover -d 1 -f sel.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    std::string known = ReadWholeFile(FixtureDir() + "/known.bin");
    for (const Volume& v : FixtureVolumes()) {
        if (v.slot == 2 || v.slot == 6) {
            std::string part = Extract(target, v, "copy" + std::to_string(v.slot));
            EXPECT_EQ(Check(v, part), 0) << v.fileSystem;
            EXPECT_EQ(Known(v, part), known) << v.fileSystem;
        } else if (v.start >= 128) {
            EXPECT_TRUE(SectorsZero(target, v.start, v.sectors)) << "partition " << v.slot << " was written";
        }
    }
}

TEST_F(GrelmTest, FolderRoundTripKeepsFilesAndTimes) {
    std::string a = dir / "srcA", b = dir / "srcB";
    ASSERT_EQ(Sh("mkdir -p " + ShellQuote(a + "/deep/er") + " " + ShellQuote(b + "/skip") + " " + ShellQuote(b + "/keep") +
                 " && head -c 3000000 /dev/urandom > " + ShellQuote(a + "/deep/er/random.bin") +
                 " && yes text | head -c 2500000 > " + ShellQuote(a + "/text.txt") + " && : > " + ShellQuote(a + "/empty") +
                 " && echo one > " + ShellQuote(b + "/keep/one.txt") + " && echo no > " + ShellQuote(b + "/skip/no.txt") +
                 " && echo drop > " + ShellQuote(b + "/keep/drop.tmp") +
                 " && touch -d '2011-05-06 07:08:09' " + ShellQuote(a + "/text.txt") + " " + ShellQuote(b + "/keep/one.txt"))
                  .status,
              0);
    Shell r = Grelm("create -r " + ShellQuote(a) + " -r " + ShellQuote(b) + " -u " + ShellQuote(b + "\\skip") +
                    " -n drop.tmp -f folders.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    r = Grelm("verify -f folders.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    std::string da = dir / "dstA", db = dir / "dstB";
    r = Grelm("recover -r " + ShellQuote(da) + " -r " + ShellQuote(db) + " -f folders.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();

    EXPECT_EQ(Sh("diff -r " + ShellQuote(a) + " " + ShellQuote(da)).status, 0);
    EXPECT_EQ(Sh("diff -r " + ShellQuote(b + "/keep") + " " + ShellQuote(db + "/keep")).out,
              "Only in " + b + "/keep: drop.tmp\n");
    EXPECT_FALSE(FileExists(db + "/skip"));
    for (const std::string& f : {std::string("/text.txt"), std::string("/deep/er/random.bin")}) {
        struct stat s1{}, s2{};
        ASSERT_EQ(stat((a + f).c_str(), &s1), 0);
        ASSERT_EQ(stat((da + f).c_str(), &s2), 0);
        EXPECT_EQ(s1.st_mtim.tv_sec, s2.st_mtim.tv_sec) << f;
    }
}

// Corrupt copies of one sound disk image, each refused with its own message.
TEST_F(GrelmTest, CorruptImagesAreRefused) {
    std::string src = dir / "src";
    ASSERT_EQ(Sh("mkdir -p " + ShellQuote(src) + " && head -c 2500000 /dev/urandom > " + ShellQuote(src + "/random.bin")).status, 0);
    Shell r = Grelm("create -r " + ShellQuote(src) + " -f sound.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    std::string sound = ReadWholeFile(work + "/sound.img");
    CKESPDataFile image((work + "/sound.img").c_str());
    ASSERT_EQ(image.OpenRead(), 0);
    uint32_t packets = image.GetHeaderField(HEADER_PACKET_COUNT);
    ASSERT_GE(packets, 2u);
    // Where packet 1 lies in the file: find its bytes.
    std::vector<uint8_t> packet(PACKET_MAX_SIZE);
    uint32_t length = 0;
    ASSERT_EQ(image.ReadPacket(1, packet.data(), PACKET_MAX_SIZE, &length), 0);
    size_t at = sound.find(std::string(reinterpret_cast<char*>(packet.data()), 64));
    ASSERT_NE(at, std::string::npos);

    struct Case {
        std::string name;
        std::string bytes;
        std::string logged;
        int status;
    };
    std::string flipped = sound;
    flipped[at + length - 1] ^= 0x01;
    std::string checksum = sound;
    checksum[HEADER_CHECK_SUM] ^= 0x10;
    std::string truncated = sound.substr(0, at + length / 2);
    std::string text(8192, 'x');
    const Case cases[] = {
        {"flipped payload byte", flipped, "uncompress check sum", 255},
        {"changed header checksum", checksum, "verify checksum", 255},
        {"truncated", truncated, "", -2},
        {"not an image", text, "is not vaild.", 255},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(WriteWholeFile(work + "/bad.img", c.bytes));
        r = GrelmWithin(kRecoverBound, "verify -f bad.img");
        if (c.status == -2) {
            EXPECT_NE(r.status, 0) << c.name << "\n" << r.out;
        } else {
            EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
        }
        EXPECT_NE(r.out.find("[Failed("), std::string::npos) << c.name << "\n" << r.out;
        if (!c.logged.empty()) {
            EXPECT_NE(Log().find(c.logged), std::string::npos) << c.name << "\n" << Log();
        }
    }

    // A file that is not an image writes nothing to the target.
    r = GrelmWithin(kRecoverBound, "recover -r " + ShellQuote(dir / "restored") + " -f bad.img");
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_EQ(Sh("ls -A " + ShellQuote(dir / "restored")).out, "");
}

TEST_F(GrelmDiskTest, BadFirstPacketWritesOnlyThePartitionTables) {
    Shell r = Grelm("create -d 0 -f disk.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    std::string bytes = ReadWholeFile(work + "/disk.img");
    CKESPDataFile image((work + "/disk.img").c_str());
    ASSERT_EQ(image.OpenRead(), 0);
    std::vector<uint8_t> packet(PACKET_MAX_SIZE);
    uint32_t length = 0;
    ASSERT_EQ(image.ReadPacket(0, packet.data(), PACKET_MAX_SIZE, &length), 0);
    size_t at = bytes.find(std::string(reinterpret_cast<char*>(packet.data()), 64));
    ASSERT_NE(at, std::string::npos);
    bytes[at + length - 1] ^= 0x40;
    ASSERT_TRUE(WriteWholeFile(work + "/disk.img", bytes));
    r = GrelmWithin(kRecoverBound, "recover -d 1 -f disk.img");
    EXPECT_NE(r.status, 0) << r.out;
    // The partition-table sectors come from the header, the rest of the disk stays empty.
    ExpectSameTable();
    EXPECT_TRUE(SectorsZero(target, 1, 127));
    for (const Volume& v : FixtureVolumes()) EXPECT_TRUE(SectorsZero(target, v.start, 64)) << v.slot;
}

// A target disk too small for the image's partition table is refused before anything is
// written, naming both sizes, even when the used data would fit.
TEST_F(GrelmDiskTest, RecoverOntoADiskSmallerThanTheTableIsRefusedBeforeWriting) {
    // The target ends where the extended partition begins: every record of partitions 1
    // and 2 has its place, the table's extended partition has none.
    Shell r = Grelm("create -d 0 -p 1,2 -f two.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    uint64_t end = 0;
    for (const Volume& v : FixtureVolumes())
        if (v.slot == 1 || v.slot == 2) end = std::max<uint64_t>(end, v.start + v.sectors);
    ASSERT_GT(end, 0u);
    ASSERT_EQ(Sh("truncate -s " + std::to_string(end * 512) + " " + ShellQuote(target)).status, 0);
    std::unique_ptr<CKESPDataFile> image(CreateDataFile(IMAGE_TYPE_DISK, (work + "/two.img").c_str()));
    ASSERT_EQ(image->OpenRead(), 0);
    uint64_t needed = image->GetNeededSize();
    ASSERT_GT(needed, end * 512);

    r = GrelmWithin(kRecoverBound, "recover -d 1 -f two.img");
    EXPECT_EQ(r.status, 255) << r.out << Log();
    EXPECT_NE(r.out.find("disk 1 has " + std::to_string(end * 512) + " bytes, the image's partition table needs " +
                         std::to_string(needed) + " bytes.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << r.out;
    EXPECT_TRUE(SectorsZero(target, 0, end)) << "something was written";
}

// Recover onto the disk whose mapped file is the image itself, by another name: refused
// before a byte of the image is overwritten.
TEST_F(GrelmDiskTest, RecoverOntoTheImageFileItselfIsRefused) {
    Shell r = Grelm("create -d 0 -p 1 -f self.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    ASSERT_EQ(link((work + "/self.img").c_str(), (dir / "disk2.img").c_str()), 0);
    ASSERT_TRUE(WriteWholeFile(dir / "state/disks", "0 " + source + "\n1 " + target + "\n2 " + dir / "disk2.img" + "\n"));
    std::string before = ReadWholeFile(work + "/self.img");
    r = GrelmWithin(kRecoverBound, "recover -d 2 -f self.img");
    EXPECT_EQ(r.status, 255) << r.out << Log();
    EXPECT_NE(r.out.find("disk 2 is the image file self.img itself: writing it would destroy the image.\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(ReadWholeFile(work + "/self.img") == before);
    r = Grelm("verify -f self.img");
    EXPECT_EQ(r.status, 0) << r.out << Log();
}

// A target disk that cannot be opened for writing is reported with the open's error, not
// as a disk that does not exist.
TEST_F(GrelmDiskTest, ReadOnlyTargetDiskGivesTheOpenError) {
    if (Sh("unshare -rm true").status != 0) GTEST_SKIP() << "needs unshare -rm for a read-only mount";
    Shell r = Grelm("create -d 0 -p 1 -f one.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    std::string ro = dir / "ro";
    ASSERT_EQ(Sh("mkdir " + ShellQuote(ro) + " && mv " + ShellQuote(target) + " " + ShellQuote(ro)).status, 0);
    ASSERT_TRUE(WriteWholeFile(dir / "state/disks", "0 " + source + "\n1 " + ro + "/target.img\n"));
    std::string mount = "mount --bind " + ShellQuote(ro) + " " + ShellQuote(ro) + " && mount -o remount,bind,ro " +
                        ShellQuote(ro) + " " + ShellQuote(ro) + " && ";
    r = Sh("unshare -rm sh -c " + ShellQuote(mount + GrelmCommand("recover -d 1 -f one.img")));
    EXPECT_EQ(r.status, ERROR_WRITE_PROTECT) << r.out;
    EXPECT_NE(r.out.find("open disk 1 failed(19). \n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not exist!"), std::string::npos) << r.out;
}

// Where the first record of each packet of a disk image lands on the disk: its absolute
// first sector, read through the image's own header.
std::vector<uint64_t> FirstSectorsOfPackets(const std::string& path) {
    std::vector<uint64_t> sectors;
    std::unique_ptr<CKESPDataFile> image(CreateDataFile(IMAGE_TYPE_DISK, path.c_str()));
    if (!image || image->OpenRead() != 0) return sectors;
    CCompressCls codec;
    std::vector<uint8_t> packet(PACKET_MAX_SIZE), data(PACKET_MAX_SIZE);
    for (uint32_t i = 0; i < image->GetHeaderField(HEADER_PACKET_COUNT); ++i) {
        uint32_t length = 0, expanded = 0;
        DiskBlockRecord record;
        if (image->ReadPacket(i, packet.data(), PACKET_MAX_SIZE, &length) != 0 ||
            codec.ExpandPacket(packet.data(), data.data(), PACKET_MAX_SIZE, &expanded, length) != 0 ||
            DecodeDiskBlockRecord(data.data(), expanded, &record) != 0) {
            return {};
        }
        uint64_t start = record.partition == 0 ? 0 : image->GetPartitionStart(static_cast<int>(record.partition));
        sectors.push_back(start + record.firstSector);
    }
    return sectors;
}

TEST_F(GrelmDiskTest, NoPacketFromTheBadOneOnIsWritten) {
    Shell r = Grelm("create -d 0 -f disk.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    std::vector<uint64_t> firsts = FirstSectorsOfPackets(work + "/disk.img");
    ASSERT_GE(firsts.size(), 4u);
    size_t bad = firsts.size() / 2;
    std::string bytes = ReadWholeFile(work + "/disk.img");
    {
        CKESPDataFile image((work + "/disk.img").c_str());
        ASSERT_EQ(image.OpenRead(), 0);
        std::vector<uint8_t> packet(PACKET_MAX_SIZE);
        uint32_t length = 0;
        ASSERT_EQ(image.ReadPacket(static_cast<uint32_t>(bad), packet.data(), PACKET_MAX_SIZE, &length), 0);
        size_t at = bytes.find(std::string(reinterpret_cast<char*>(packet.data()), 64));
        ASSERT_NE(at, std::string::npos);
        bytes[at + length - 1] ^= 0x01;
    }
    ASSERT_TRUE(WriteWholeFile(work + "/disk.img", bytes));
    r = GrelmWithin(kRecoverBound, "recover -d 1 -f disk.img");
    EXPECT_EQ(r.status, 255) << r.out;
    std::string src = ReadWholeFile(source), dst = ReadWholeFile(target);
    // Packets before the bad one may or may not be written (the failure stops the writer
    // at its next round); none from the bad one on is.
    for (size_t i = bad; i < firsts.size(); ++i) {
        std::string from = src.substr(firsts[i] * 512, 512), to = dst.substr(firsts[i] * 512, 512);
        if (from != std::string(512, '\0')) {
            EXPECT_EQ(to, std::string(512, '\0')) << "packet " << i << " was written";
        }
    }
    ExpectSameTable();
}

TEST_F(GrelmDiskTest, CreateThatFailsMidwayLeavesNoImage) {
    // The disk ends inside partition 7 (its last logical one, read sector by sector):
    // the partitions before it are read, then reading fails.
    ASSERT_EQ(Sh("truncate -s 85M " + ShellQuote(source)).status, 0);
    Shell r = Grelm("create -d 0 -p 1,2,5,6,7 -f cut.img");
    EXPECT_NE(r.status, 0) << r.out << Log();
    EXPECT_NE(r.out.find("[Failed("), std::string::npos) << r.out;
    ASSERT_TRUE(FileExists(work + "/cut.img"));
    r = GrelmWithin(kRecoverBound, "verify -f cut.img");
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(Log().find("is not vaild."), std::string::npos) << Log();
}

TEST_F(GrelmDiskTest, ProgressRedrawsInPlaceOnTheLastRowOfATerminal) {
    if (Sh("command -v tmux").status != 0) GTEST_SKIP() << "needs tmux";
    std::string socket = "-S " + ShellQuote(dir / "tmux.sock");
    std::string script = dir / "run.sh";
    ASSERT_TRUE(WriteWholeFile(script, "cd " + ShellQuote(work) + "\nfor i in $(seq 60); do echo filler $i; done\n" +
                                           "DEPLOY_STATE_DIR=" + ShellQuote(dir / "state") + " " GRELM_PATH
                                           " create -d 0 -f t.img\n" +
                                           "echo status $? > " + ShellQuote(dir / "status") + "\nsleep 60\n"));
    ASSERT_EQ(Sh("tmux " + socket + " new-session -d -x 120 -y 40 'bash " + script + "'").status, 0);
    for (int i = 0; i < 600 && !FileExists(dir / "status"); ++i) usleep(100 * 1000);
    std::string screen = Sh("tmux " + socket + " capture-pane -p").out;
    Sh("tmux " + socket + " kill-server");
    ASSERT_TRUE(FileExists(dir / "status")) << screen;
    EXPECT_EQ(ReadWholeFile(dir / "status"), "status 0\n") << screen;
    ASSERT_NE(screen.find("\nProgress 100%"), std::string::npos) << screen;
    size_t count = 0;
    for (size_t p = screen.find("\nProgress "); p != std::string::npos; p = screen.find("\nProgress ", p + 1)) ++count;
    EXPECT_EQ(count, 1u) << screen;  // one disk line; a trail of pictures would show several
    EXPECT_NE(screen.find("create image file t.img from disk 0."), std::string::npos) << screen;
    EXPECT_NE(screen.find("[Success]"), std::string::npos) << screen;
}

// A sealed packet of no data in place of a real one: verify and recover refuse it, and
// recover neither ends early with success nor waits for ever on the packets after it.
TEST_F(GrelmDiskTest, PacketOfNoDataFailsVerifyAndRecover) {
    Shell r = Grelm("create -d 0 -f disk.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    imagetest::ImageEditor image(work + "/disk.img");
    ASSERT_GE(image.packets.size(), 4u);
    image.packets[image.packets.size() / 2] = PacketOfNoData();
    ASSERT_TRUE(image.Save(work + "/empty.img"));
    for (const std::string& command : {std::string("verify -f empty.img"), std::string("recover -d 1 -f empty.img")}) {
        r = GrelmWithin(kRecoverBound, command);
        EXPECT_NE(r.status, 124) << command << ": did not end";
        EXPECT_NE(r.status, 0) << command << "\n" << r.out;
        EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << command << "\n" << r.out;
        EXPECT_NE(Log().find("packet original length 0 error"), std::string::npos) << command << "\n" << Log();
    }
}

// A directory entry of length 0 in place of a packet (its CRC, of no bytes, is 0 and
// leaves the check sum as it was): nothing read is no packet, nor the end of the stream.
TEST_F(GrelmTest, EmptyDirectoryEntryFailsVerifyAndRecover) {
    std::string src = dir / "src";
    ASSERT_EQ(Sh("mkdir -p " + ShellQuote(src) + " && truncate -s 70M " + ShellQuote(src + "/zeros.bin")).status, 0);
    Shell r = Grelm("create -c 0 -r " + ShellQuote(src) + " -f zeros.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    imagetest::ImageEditor image(work + "/zeros.img");
    ASSERT_GE(image.packets.size(), 60u);
    image.packets.insert(image.packets.begin() + 3, std::vector<uint8_t>());
    ASSERT_TRUE(image.Save(work + "/empty.img"));
    for (const std::string& command :
         {std::string("verify -f empty.img"), "recover -r " + ShellQuote(dir / "restored") + " -f empty.img"}) {
        r = GrelmWithin(kRecoverBound, command);
        EXPECT_NE(r.status, 124) << command << ": did not end";
        EXPECT_NE(r.status, 0) << command << "\n" << r.out;
        EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << command << "\n" << r.out;
    }
}

TEST_F(GrelmTest, PacketOfNoDataBeforeManyOthersEndsTheRecover) {
    // More packets after the bad one than the pipeline has buffers.
    std::string src = dir / "src";
    ASSERT_EQ(Sh("mkdir -p " + ShellQuote(src) + " && truncate -s 70M " + ShellQuote(src + "/zeros.bin")).status, 0);
    Shell r = Grelm("create -c 0 -r " + ShellQuote(src) + " -f zeros.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    imagetest::ImageEditor image(work + "/zeros.img");
    ASSERT_GE(image.packets.size(), 60u);
    // Put in among the others, so that the image still holds all of the file's data.
    image.packets.insert(image.packets.begin() + 3, PacketOfNoData());
    ASSERT_TRUE(image.Save(work + "/empty.img"));
    r = GrelmWithin(kRecoverBound, "recover -r " + ShellQuote(dir / "restored") + " -f empty.img");
    EXPECT_NE(r.status, 124) << "recover did not end";
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << r.out;
    EXPECT_NE(Log().find("packet original length 0 error"), std::string::npos) << Log();
}

// The stored MBR changed by one byte of partition 2's start, which then lies inside
// partition 1: the header no longer agrees with its records, and neither verify nor
// recover goes on with it.
TEST_F(GrelmDiskTest, StoredTableThatDisagreesWithTheRecordsIsRefused) {
    Shell r = Grelm("create -d 0 -f disk.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    imagetest::ImageEditor image(work + "/disk.img");
    const size_t start = DISK_HEADER_TABLE + 446 + 16 + 8;  // slot 2's first sector
    uint32_t before = imagetest::ReadImage::U32(image.header, start);
    image.header[start + 1] = 0x10;
    uint32_t after = imagetest::ReadImage::U32(image.header, start);
    ASSERT_NE(before, after);
    ASSERT_LT(after, FixtureVolumes().at(0).start + FixtureVolumes().at(0).sectors);  // inside partition 1
    ASSERT_TRUE(image.Save(work + "/moved.img"));

    r = GrelmWithin(kRecoverBound, "verify -f moved.img");
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(Log().find("disk header partitions 1 and 2 overlap"), std::string::npos) << Log();
    r = GrelmWithin(kRecoverBound, "recover -d 1 -f moved.img");
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << r.out;
    EXPECT_TRUE(SectorsZero(target, 0, 2048)) << "the table was written";
    for (const Volume& v : FixtureVolumes()) EXPECT_TRUE(SectorsZero(target, v.start, 64)) << v.slot;
}

// Disks whose partition table an image cannot carry: create says why and makes no image,
// where it used to succeed with an image of a few sectors and no file systems.
TEST_F(GrelmDiskTest, CreateRefusesATableAnImageCannotCarry) {
    std::string gap = dir / "gap.img";
    ASSERT_TRUE(fixtures::DiskFixtures::CopyImage(FixtureDir() + "/gap.img", gap));
    ASSERT_EQ(Sh("printf '\\000\\000' | dd of=" + ShellQuote(source) + " bs=1 seek=510 conv=notrunc status=none").status, 0);
    ASSERT_TRUE(WriteWholeFile(dir / "state/disks", "0 " + source + "\n2 " + gap + "\n"));
    struct Case {
        int disk;
        std::string message;
    };
    const Case cases[] = {
        {0, "disk 0 is not partitioned: its MBR has no 0x55AA signature.\n"},
        {2, "disk 2 has a partition in MBR slot 2 after the empty slot 1: an image holds the slots up to the first "
            "empty one only.\n"},
    };
    for (const Case& c : cases) {
        Shell r = Grelm("create -d " + std::to_string(c.disk) + " -f t.img");
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_FALSE(FileExists(work + "/t.img")) << c.disk;
    }
    EXPECT_FALSE(FileExists(work + "/create.log"));
}

// NTFS volumes of 1024-, 2048- and 4096-byte sectors count their length in those sectors:
// the copy keeps their alternate boot sector, past the last cluster.
TEST_F(GrelmDiskTest, NtfsOfLargerSectorsKeepsItsAlternateBootSector) {
    ASSERT_TRUE(fixtures::DiskFixtures::CopyImage(FixtureDir() + "/sectors.img", source));
    ASSERT_EQ(Sh("rm -f " + ShellQuote(target) + " && truncate -s $(stat -c %s " + ShellQuote(source) + ") " +
                 ShellQuote(target)).status, 0);
    Shell r = Grelm("create -d 0 -f sectors.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    r = GrelmWithin(kRecoverBound, "recover -d 1 -f sectors.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    std::unique_ptr<CKESPDataFile> image(CreateDataFile(IMAGE_TYPE_DISK, (work + "/sectors.img").c_str()));
    ASSERT_EQ(image->OpenRead(), 0);
    ASSERT_EQ(image->GetRecords().size(), 3u);
    std::string known = ReadWholeFile(FixtureDir() + "/known.bin");
    for (const PartitionRecord& record : image->GetRecords()) {
        Volume v;
        v.slot = record.number;
        v.fileSystem = "NTFS";
        v.start = record.firstSector;
        v.sectors = record.sectors;
        std::string part = Extract(target, v, "copy" + std::to_string(v.slot));
        Shell check = Sh("ntfsfix -n " + ShellQuote(part));
        EXPECT_EQ(check.status, 0) << "partition " << v.slot << "\n" << check.out;
        EXPECT_EQ(check.out.find("BAD"), std::string::npos) << "partition " << v.slot << "\n" << check.out;
        EXPECT_EQ(Known(v, part), known) << "partition " << v.slot;
    }
}

// -p names every partition a disk image can hold, 16 included, and no other.
TEST_F(GrelmDiskTest, PartitionSixteenCanBeNamedAndSeventeenCannot) {
    ASSERT_TRUE(fixtures::DiskFixtures::CopyImage(FixtureDir() + "/sixteen.img", source));
    ASSERT_EQ(Sh("dd if=/dev/urandom of=" + ShellQuote(source) + " bs=512 seek=51200 count=1025 conv=notrunc status=none")
                  .status, 0);  // partition 16's sectors
    Shell r = Grelm("create -d 0 -p 16 -f p16.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    EXPECT_NE(r.out.find("partition 16: ["), std::string::npos) << r.out;
    ASSERT_EQ(Sh("truncate -s $(stat -c %s " + ShellQuote(source) + ") " + ShellQuote(target)).status, 0);
    r = GrelmWithin(kRecoverBound, "recover -d 1 -f p16.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    EXPECT_EQ(Sh("cmp -n " + std::to_string(1025 * 512) + " -i " + std::to_string(51200 * 512) + " " + ShellQuote(source) +
                 " " + ShellQuote(target)).status, 0);

    r = Grelm("create -d 0 -p 17 -f p17.img");
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find(Usage()), std::string::npos) << r.out;
    EXPECT_FALSE(FileExists(work + "/p17.img"));
}

// A folder image written by the tool, recovered where a file stands in the place of one
// of its folders: that folder is not taken as made, and the restore fails.
TEST_F(GrelmTest, FolderWhereAFileStandsFailsTheRecover) {
    std::string src = dir / "src", dst = dir / "dst";
    ASSERT_EQ(Sh("mkdir -p " + ShellQuote(src + "/sub/deeper") + " " + ShellQuote(dst) + " && echo one > " +
                 ShellQuote(src + "/sub/deeper/one.txt") + " && echo mine > " + ShellQuote(dst + "/sub"))
                  .status, 0);
    Shell r = Grelm("create -r " + ShellQuote(src) + " -f folders.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    r = GrelmWithin(kRecoverBound, "recover -r " + ShellQuote(dst) + " -f folders.img");
    EXPECT_EQ(r.status, ERROR_ALREADY_EXISTS) << r.out << Log();
    EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << r.out;
    EXPECT_EQ(ReadWholeFile(dst + "/sub"), "mine\n");
}

// The first record of a file in a payload, or null.
uint8_t* FirstFileRecord(std::vector<uint8_t>& payload) {
    for (uint32_t at = 0; at + 4 <= payload.size();) {
        uint32_t left = static_cast<uint32_t>(payload.size()) - at;
        if (IsFolderRecord(payload.data() + at)) {
            FolderRecord folder;
            if (DecodeFolderRecord(payload.data() + at, left, &folder) != 0) return nullptr;
            at += folder.length;
            continue;
        }
        FileRecord file;
        if (DecodeFileRecord(payload.data() + at, left, &file) != 0) return nullptr;
        return payload.data() + at;
    }
    return nullptr;
}

// A file record whose size claims far more than the image holds: the restore refuses it
// instead of making a sparse file of that size.
TEST_F(GrelmTest, FileLargerThanTheImageDataIsRefused) {
    std::string src = dir / "src", dst = dir / "dst";
    ASSERT_EQ(Sh("mkdir -p " + ShellQuote(src) + " && echo small > " + ShellQuote(src + "/small.txt")).status, 0);
    Shell r = Grelm("create -r " + ShellQuote(src) + " -f folders.img");
    ASSERT_EQ(r.status, 0) << r.out << Log();
    imagetest::ImageEditor image(work + "/folders.img");
    ASSERT_EQ(image.packets.size(), 1u);
    std::vector<uint8_t> payload = imagetest::PayloadOf(image.packets[0]);
    uint8_t* record = FirstFileRecord(payload);
    ASSERT_NE(record, nullptr);
    const uint64_t claimed = 1ull << 40;
    for (int i = 0; i < 8; ++i) record[36 + i] = static_cast<uint8_t>(claimed >> (8 * i));  // the file size
    image.packets[0] = imagetest::PacketOf(payload);
    ASSERT_TRUE(image.Save(work + "/huge.img"));

    r = GrelmWithin(kRecoverBound, "recover -r " + ShellQuote(dst) + " -f huge.img");
    EXPECT_EQ(r.status, 255) << r.out << Log();
    EXPECT_EQ(r.out.find(kSuccess), std::string::npos) << r.out;
    EXPECT_NE(Log().find("is more than the image's"), std::string::npos) << Log();
    struct stat st{};
    EXPECT_TRUE(stat((dst + "/small.txt").c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) < claimed);
}

// A logical partition starting past sector 2^32 - 1 of a disk of more than 2 TiB: the
// image has no place for it, and create says so with its own code, where it failed with
// the stale code of an earlier call.
TEST_F(GrelmDiskTest, PartitionPastTheThirtyTwoBitSectorsIsRefusedWithItsOwnCode) {
    const uint64_t ebr = 4096 + 0xFFF00000ull;  // the second EBR, below 2^32
    const uint64_t far = ebr + 0x200000;        // its partition, past 2^32
    ASSERT_GT(far, 0xFFFFFFFFull);
    ASSERT_EQ(Sh("rm -f " + ShellQuote(source)).status, 0);
    DiskImageBuilder disk(source, far + 4096);
    disk.SetEntry(0, 0, 0x83, 2048, 2048);
    disk.SetEntry(0, 1, 0x05, 4096, 0xFFFFF000u);
    disk.SetEntry(4096, 0, 0x07, 63, 1000);
    disk.SetEntry(4096, 1, 0x05, 0xFFF00000u, 0x300000);
    disk.SetEntry(ebr, 0, 0x07, 0x200000, 1000);
    ASSERT_TRUE(disk.Ok());

    // Also when it is not selected: the header keeps the whole table.
    for (const std::string& selection : {std::string(), std::string("-p 1,5 ")}) {
        Shell r = Grelm("create -d 0 " + selection + "-f far.img");
        EXPECT_EQ(r.status, ERROR_INVALID_PARAMETER) << r.out << Log();
        EXPECT_NE(r.out.find("[Failed(87)]"), std::string::npos) << r.out;
        EXPECT_NE(Log().find("partition 6 lies past sector 4294967295"), std::string::npos) << Log();
    }
}

// A create of a disk while a recover writes it, the two started at once again and again:
// they never work on the disk together. The second to open it fails with 32 and says so,
// and an image that create makes is one of the disk before the recover or after it,
// never of a disk half written.
TEST_F(GrelmTest, DiskIsNeverReadWhileItIsWritten) {
    if (FixtureDir().empty()) GTEST_SKIP() << "no disk fixtures: " << fixtures::DiskFixtures::Get().error();
    std::string ntfs = dir / "ntfs.img", disk = dir / "disk.img", fat = FixtureDir() + "/pair-fat.img";
    ASSERT_TRUE(fixtures::DiskFixtures::CopyImage(FixtureDir() + "/pair-ntfs.img", ntfs));
    ASSERT_TRUE(fixtures::DiskFixtures::CopyImage(fat, disk));
    ASSERT_TRUE(WriteWholeFile(dir / "state/disks", "0 " + ntfs + "\n1 " + disk + "\n"));
    // The disk's two states: the FAT32 disk it starts as, and the NTFS disk it is made.
    ASSERT_EQ(Grelm("create -d 1 -f before.img").status, 0) << Log();
    ASSERT_EQ(Grelm("create -d 0 -f ntfs-image.img").status, 0) << Log();
    ASSERT_EQ(GrelmWithin(kRecoverBound, "recover -d 1 -f ntfs-image.img").status, 0) << Log();
    ASSERT_EQ(Grelm("create -d 1 -f after.img").status, 0) << Log();
    const uint32_t before = ImageCheckSum(work + "/before.img"), after = ImageCheckSum(work + "/after.img");
    ASSERT_NE(before, 0u);
    ASSERT_NE(after, 0u);
    ASSERT_NE(before, after);

    const std::string reader = dir / "reader", writer = dir / "writer";
    int refused = 0;
    for (int round = 0; round < kPairRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(fixtures::DiskFixtures::CopyImage(fat, disk));
        Sh("rm -f " + ShellQuote(reader + "/c.img"));
        auto [create, recover] =
            GrelmPair("create -d 1 -f c.img", reader, "recover -d 1 -f " + ShellQuote(work + "/ntfs-image.img"), writer);
        ASSERT_NE(create.status, 124) << "create did not end";
        ASSERT_NE(recover.status, 124) << "recover did not end";
        EXPECT_TRUE(create.status == 0 || create.status == ERROR_SHARING_VIOLATION) << create.out;
        EXPECT_TRUE(recover.status == 0 || recover.status == ERROR_SHARING_VIOLATION) << recover.out;
        EXPECT_FALSE(create.status != 0 && recover.status != 0) << create.out << recover.out;
        for (const Shell* failed : {&create, &recover}) {
            if (failed->status == 0) continue;
            ++refused;
            bool told = failed->out.find("disk 1 is in use") != std::string::npos ||
                        failed->out.find("[Failed(32)]") != std::string::npos;
            EXPECT_TRUE(told) << failed->out;
        }
        if (create.status == 0) {
            uint32_t sum = ImageCheckSum(reader + "/c.img");
            EXPECT_TRUE(sum == before || sum == after) << "an image of a disk half written";
        }
        if (HasFailure()) break;
    }
    // The pair did meet on the disk.
    EXPECT_GT(refused, 0);
}

// The letter table as the state holds it.
std::string Letters(const std::string& state) { return ReadWholeFile(state + "/letters"); }

// Two creates at once on one state, of two disks whose volumes have no letters, again
// and again: each gets a temporary letter of its own that leads to its own partition, so
// each image is the one a create alone makes, and no letter is left behind.
TEST_F(GrelmTest, ConcurrentCreatesEachReadTheirOwnVolume) {
    if (FixtureDir().empty()) GTEST_SKIP() << "no disk fixtures: " << fixtures::DiskFixtures::Get().error();
    std::string fat = dir / "fat.img", ntfs = dir / "ntfs.img";
    ASSERT_TRUE(fixtures::DiskFixtures::CopyImage(FixtureDir() + "/pair-fat.img", fat));
    ASSERT_TRUE(fixtures::DiskFixtures::CopyImage(FixtureDir() + "/pair-ntfs.img", ntfs));
    ASSERT_TRUE(WriteWholeFile(dir / "state/disks", "0 " + fat + "\n1 " + ntfs + "\n"));
    ASSERT_EQ(Grelm("create -d 0 -f fat.img").status, 0) << Log();
    ASSERT_NE(Log().find("assign letter(C) to hide partition 1 ."), std::string::npos) << Log();
    ASSERT_EQ(Grelm("create -d 1 -f ntfs.img").status, 0) << Log();
    const uint32_t fatSum = ImageCheckSum(work + "/fat.img"), ntfsSum = ImageCheckSum(work + "/ntfs.img");
    ASSERT_NE(fatSum, 0u);
    ASSERT_NE(ntfsSum, 0u);

    const std::string a = dir / "a", b = dir / "b";
    for (int round = 0; round < kPairRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto [first, second] = GrelmPair("create -d 0 -f fat.img", a, "create -d 1 -f ntfs.img", b);
        EXPECT_EQ(first.status, 0) << first.out;
        EXPECT_EQ(second.status, 0) << second.out;
        EXPECT_EQ(ImageCheckSum(a + "/fat.img"), fatSum) << ReadWholeFile(a + "/create.log");
        EXPECT_EQ(ImageCheckSum(b + "/ntfs.img"), ntfsSum) << ReadWholeFile(b + "/create.log");
        for (const std::string& log : {ReadWholeFile(a + "/create.log"), ReadWholeFile(b + "/create.log")}) {
            EXPECT_NE(log.find("to hide partition 1 ."), std::string::npos) << log;
            EXPECT_EQ(log.find("is not recognised"), std::string::npos) << "read whole without a letter\n" << log;
        }
        EXPECT_EQ(Letters(dir / "state"), "");
        if (HasFailure()) break;
    }
}

// A create killed while it holds its temporary letter leaves the letter to the next
// program that changes the table: the next create gets the same first letter again.
TEST_F(GrelmTest, LetterOfAKilledCreateIsFreedAgain) {
    if (FixtureDir().empty()) GTEST_SKIP() << "no disk fixtures: " << fixtures::DiskFixtures::Get().error();
    std::string fat = dir / "fat.img";
    ASSERT_TRUE(fixtures::DiskFixtures::CopyImage(FixtureDir() + "/pair-fat.img", fat));
    ASSERT_TRUE(WriteWholeFile(dir / "state/disks", "0 " + fat + "\n"));
    // Killed the moment its letter shows in the table (the shell's own tests only, so that
    // the kill follows at once): tried until a kill lands before the create gives the
    // letter back.
    const std::string letters = dir / "state/letters";
    bool left = false;
    for (int attempt = 0; attempt < 20 && !left; ++attempt) {
        Sh("rm -f " + ShellQuote(letters));
        std::string watch = "while [ ! -s " + ShellQuote(letters) + " ]; do read -r stat < /proc/$pid/stat || break; " +
                            "case $stat in *') Z '*) break;; esac; done; kill -9 $pid; wait $pid";
        // The create replaces its shell, so that the process killed is the create itself.
        std::string create = "export DEPLOY_STATE_DIR=" + ShellQuote(dir / "state") + "; cd " + ShellQuote(work) +
                             " && { exec " GRELM_PATH " create -d 0 -f killed.img </dev/null >/dev/null; } & pid=$!; ";
        Sh("timeout -k 5 " + std::to_string(kRecoverBound) + " sh -c " + ShellQuote(create + watch));
        left = Letters(dir / "state").find("C ") == 0;
    }
    if (!left) GTEST_SKIP() << "no create could be killed while it held its letter";
    Shell r = Grelm("create -d 0 -f next.img");
    EXPECT_EQ(r.status, 0) << r.out << Log();
    EXPECT_NE(Log().find("assign letter(C) to hide partition 1 ."), std::string::npos) << Log();
    EXPECT_EQ(Letters(dir / "state"), "");
}

}  // namespace
