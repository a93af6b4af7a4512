// The resize tool as an administrator meets it: the program run on copies of the fixture
// disks after sfdisk changed a partition's size, its output and exit status, and the file
// systems it leaves, checked by fsck, e2fsck, mtools and debugfs.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "partutil/resize/ResizeTestSupport.h"
#include "platform/Win32.h"

namespace {

using namespace resize_test;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- the file system fills its partition ----

struct ResizeCase {
    const char* image;
    int slot;
    unsigned long long mib;  // the partition's new size
    const char* passes;      // the engine's passes that must run
};

std::ostream& operator<<(std::ostream& out, const ResizeCase& c) {
    return out << c.image << " partition " << c.slot << " to " << c.mib << " MiB";
}

const ResizeCase kResizes[] = {
    {"extresize.img", 1, 40, "234"},  // ext2, 1 KiB blocks, 128-byte inodes
    {"extresize.img", 1, 96, "1"},
    {"extresize.img", 2, 100, "234"},  // ext3, 4 KiB blocks, 256-byte inodes: a whole group goes
    {"extresize.img", 2, 190, ""},     // its last group grows
    {"extresize.img", 5, 40, "234"},   // logical ext3, 1 KiB, in-inode attributes
    {"extresize.img", 5, 96, "1"},
    {"extresize.img", 6, 30, "234"},  // logical ext2, 4 KiB blocks, 128-byte inodes
    {"extresize.img", 6, 160, "1"},
    {"extresize.img", 7, 40, "23"},  // the journal lies past the new end
    {"fatresize.img", 1, 96, ""},    // FAT16, 2 KiB clusters
    {"fatresize.img", 1, 48, ""},    // files past the new end
    {"fatresize.img", 5, 320, ""},   // logical FAT32, 4 KiB clusters
    {"fatresize.img", 5, 270, ""},
    {"fatresize.img", 6, 96, ""},  // a logical FAT16 past the first logical partition
    {"fatresize.img", 6, 48, ""},
};

class FileSystemFillsItsPartition : public testing::TestWithParam<ResizeCase> {};

void ExpectExtFills(TestDisk& disk, const ResizeCase& c, const std::string& output) {
    for (const char* p = c.passes; *p; ++p) EXPECT_TRUE(Contains(output, std::string("Begin pass ") + *p)) << *p;
    const std::string fs = disk.Extract(c.slot, "after.fs");
    const std::string old_fs = disk.Extract(c.slot, "before.fs", true);
    CommandResult check = TestDisk::Sh("e2fsck -fn " + ShellQuote(fs));
    EXPECT_EQ(check.status, 0) << check.out;
    // Nothing for e2fsck to put right either, the journal's backup in the superblock included.
    TestDisk::Sh("cp --sparse=always " + ShellQuote(fs) + " " + ShellQuote(fs + ".y"));
    EXPECT_EQ(TestDisk::Sh("e2fsck -fy " + ShellQuote(fs + ".y")).status, 0);
    const std::string counts = TestDisk::Sh("dumpe2fs -h " + ShellQuote(fs) +
                                            " 2>/dev/null | awk -F: '/^Block count/ {c=$2} /^Block size/ {s=$2} "
                                            "END {print c * s}'")
                                   .out;
    EXPECT_EQ(std::strtoull(counts.c_str(), nullptr, 10), c.mib * kMiB * 512);
    EXPECT_EQ(ExtTree(fs, disk.Dir("after")), ExtTree(old_fs, disk.Dir("before")));
}

void ExpectFatFills(TestDisk& disk, const ResizeCase& c) {
    const std::string fs = disk.Extract(c.slot, "after.fs");
    const std::string old_fs = disk.Extract(c.slot, "before.fs", true);
    CommandResult check = TestDisk::Sh("fsck.fat -n -v " + ShellQuote(fs));
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_TRUE(Contains(check.out, " " + std::to_string(c.mib * kMiB) + " sectors total")) << check.out;
    EXPECT_EQ(FatTree(fs, disk.Dir("after")), FatTree(old_fs, disk.Dir("before")));
}

TEST_P(FileSystemFillsItsPartition, FilesKeptAndTableUnchanged) {
    const ResizeCase& c = GetParam();
    TestDisk disk;
    ASSERT_TRUE(disk.Make(c.image)) << disk.error();
    ASSERT_TRUE(disk.SetSize(c.slot, c.mib * kMiB));
    const std::string table = disk.Table();
    CommandResult run = disk.Lomax("0 " + std::to_string(c.slot));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(disk.Table(), table);  // starts, sizes, types and the disk signature
    if (std::string(c.image) == "extresize.img") {
        ExpectExtFills(disk, c, run.out);
    } else {
        ExpectFatFills(disk, c);
    }
}

INSTANTIATE_TEST_SUITE_P(Lomax, FileSystemFillsItsPartition, testing::ValuesIn(kResizes));

// ---- refused, the disk left byte for byte ----

struct RefusalCase {
    const char* name;
    const char* image;
    int slot;
    unsigned long long mib;
    std::function<bool(TestDisk&)> prepare;
    const char* message;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) { return out << c.name; }

// debugfs on the file system of slot inside the disk copy.
std::function<bool(TestDisk&)> Debugfs(int slot, const std::string& request) {
    return [=](TestDisk& disk) {
        const std::string at = disk.image() + "?offset=" + std::to_string(TestDisk::Start(disk.image(), slot) * 512);
        return TestDisk::Sh("debugfs -w -R " + ShellQuote(request) + " " + ShellQuote(at)).status == 0;
    };
}

// A fourth primary partition right behind the first one's new end.
bool PartitionBehindFirst(TestDisk& disk) {
    return TestDisk::Sh("echo 'start=98304, size=16384, type=83' | sfdisk -q --no-reread --no-tell-kernel -N 4 " +
                        ShellQuote(disk.image()))
               .status == 0;
}

// Directories nested deeper than the library's FAT walk goes (it stops on its own check
// when it opens the file system): 460 levels of 8-character names.
std::function<bool(TestDisk&)> DeepTree(int slot) {
    return [=](TestDisk& disk) {
        const std::string at = disk.image() + "@@" + std::to_string(TestDisk::Start(disk.image(), slot) * 512);
        return TestDisk::Sh("perl -e 'for my $i (1..460) { $p .= sprintf(\"/D%07d\", $i); print \"::$p\\0\" }' | "
                            "xargs -0 mmd -i " +
                            ShellQuote(at))
                   .status == 0;
    };
}

const RefusalCase kRefusals[] = {
    {"ExtBelowUsedSpace", "extresize.img", 1, 8, nullptr, "its file system needs at least"},
    {"FatBelowUsedSpace", "fatresize.img", 1, 12, nullptr, "its file system needs at least"},
    {"Ext4", "extresize.img", 8, 40, nullptr, "holds a ext4 file system"},
    {"Fat12", "fatresize.img", 7, 8, nullptr, "holds no file system that this tool resizes"},
    {"JournalNeedsRecovery", "extresize.img", 5, 96, Debugfs(5, "feature needs_recovery"), "its journal needs recovery"},
    {"NotCleanlyUnmounted", "extresize.img", 2, 190, Debugfs(2, "ssv state 0"), "not cleanly unmounted"},
    {"ErrorsRecorded", "extresize.img", 1, 96, Debugfs(1, "ssv state 3"), "or has errors"},
    {"ExtShrinkIntoNextPartition", "extresize.img", 1, 40, PartitionBehindFirst, "reaches into partition 4"},
    {"FatShrinkIntoNextPartition", "fatresize.img", 1, 40, PartitionBehindFirst, "reaches into partition 4"},
    // The library's FAT16 code stops on its own check half way through this one.
    {"Fat16LibraryStops", "fatresize.img", 2, 80, nullptr,
     "\nThe partition library stopped on a failed check while the resize was rehearsed in memory; nothing of it was "
     "written to the disk\n"},
    // It stops before it resizes anything; a FAT32, which it writes directly, says so.
    {"Fat16TreeDeeperThanTheLibraryWalks", "fatresize.img", 1, 96, DeepTree(1),
     "while the resize was rehearsed in memory; nothing of it was written to the disk\n"},
    {"Fat32TreeDeeperThanTheLibraryWalks", "fatresize.img", 5, 320, DeepTree(5),
     "\nThe partition library stopped on a failed check before it wrote to the disk; nothing of the resize was "
     "written to the disk\n"},
    // Below FAT32's least cluster count the library would make it FAT16.
    {"Fat32WouldBecomeFat16", "fatresize.img", 5, 240, nullptr, "The FAT type is kept"},
};

class ResizeRefused : public testing::TestWithParam<RefusalCase> {};

TEST_P(ResizeRefused, DiskUntouched) {
    const RefusalCase& c = GetParam();
    TestDisk disk;
    ASSERT_TRUE(disk.Make(c.image)) << disk.error();
    ASSERT_TRUE(disk.SetSize(c.slot, c.mib * kMiB));
    if (c.prepare) {
        ASSERT_TRUE(c.prepare(disk));
    }
    const std::string before = disk.Dir("before.img");
    ASSERT_EQ(TestDisk::Sh("cp --sparse=always " + ShellQuote(disk.image()) + " " + ShellQuote(before)).status, 0);
    CommandResult run = disk.Lomax("0 " + std::to_string(c.slot));
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(Contains(run.out, c.message)) << run.out;
    EXPECT_EQ(TestDisk::Sh("cmp " + ShellQuote(before) + " " + ShellQuote(disk.image())).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Lomax, ResizeRefused, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// ---- the command line, the walk over partitions and the exit codes ----

TEST(Lomax, WithoutArgumentsPrintsTheUsage) {
    TestDisk disk;
    CommandResult run = disk.Lomax("");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.out, "SVSoftware resize partition utility, 1.0\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Usage: Lomax <disk number> [partition number]\n")) << run.out;
}

TEST(Lomax, DiskNumberMustBeDecimalDigits) {
    TestDisk disk;
    ASSERT_TRUE(disk.Make("fatresize.img")) << disk.error();
    for (const char* number : {"0x0", "-1", "1a", "' '"}) {
        CommandResult run = disk.Lomax(number);
        EXPECT_EQ(run.status, 1) << number;
        EXPECT_TRUE(Contains(run.out, "The disk number must be decimal digits")) << run.out;
        EXPECT_TRUE(Contains(run.out, "Usage: Lomax")) << run.out;
    }
}

TEST(Lomax, DiskThatDoesNotExistGivesTheWindowsCode) {
    TestDisk disk;
    ASSERT_TRUE(disk.Make("fatresize.img")) << disk.error();
    CommandResult run = disk.Lomax("7");
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(Contains(run.out, "Failed to open disk 7, error: 2\n")) << run.out;
}

TEST(Lomax, DiskHeldUnsharedByAnotherProgramGivesSharingViolation) {
    TestDisk disk;
    ASSERT_TRUE(disk.Make("extresize.img")) << disk.error();
    ASSERT_TRUE(disk.SetSize(1, 96 * kMiB));
    const std::string before = disk.Dir("before.img");
    ASSERT_EQ(TestDisk::Sh("cp --sparse=always " + ShellQuote(disk.image()) + " " + ShellQuote(before)).status, 0);
    // Share modes hold across processes: this handle keeps the tool out.
    HANDLE holder = CreateFileA("\\\\.\\PHYSICALDRIVE0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    CommandResult run = disk.Lomax("0");
    CloseHandle(holder);
    EXPECT_EQ(run.status, 32);
    EXPECT_TRUE(Contains(run.out, "Failed to open disk 0, error: 32\n")) << run.out;
    EXPECT_EQ(TestDisk::Sh("cmp " + ShellQuote(before) + " " + ShellQuote(disk.image())).status, 0);
}

TEST(Lomax, PartitionFilterNamingNothingFails) {
    TestDisk disk;
    ASSERT_TRUE(disk.Make("extresize.img")) << disk.error();
    CommandResult run = disk.Lomax("0 9");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.out, "Disk 0 has no partition 9 to resize")) << run.out;
}

unsigned long long ExtBytes(const std::string& fs) {
    return std::strtoull(TestDisk::Sh("dumpe2fs -h " + ShellQuote(fs) +
                                      " 2>/dev/null | awk -F: '/^Block count/ {c=$2} /^Block size/ {s=$2} END {print c * s}'")
                             .out.c_str(),
                         nullptr, 10);
}

// The filter is the library's number: logical partitions count from 5 in chain order,
// whatever numbers Windows gives them (here 3 and 4).
TEST(Lomax, PartitionFilterResizesOnlyThatLogicalPartition) {
    TestDisk disk;
    ASSERT_TRUE(disk.Make("extresize.img")) << disk.error();
    ASSERT_TRUE(disk.SetSize(5, 96 * kMiB));
    ASSERT_TRUE(disk.SetSize(6, 96 * kMiB));
    CommandResult run = disk.Lomax("0 6");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(ExtBytes(disk.Extract(6, "p6.fs")), 96 * kMiB * 512);
    EXPECT_EQ(ExtBytes(disk.Extract(5, "p5.fs")), 64 * kMiB * 512);
}

// Every partition is processed; a failure does not stop the walk, the first failure prints
// the result so far (0), a later one 1, and the library's numbers name them.
TEST(Lomax, FailuresAreCountedAndTheWalkGoesOn) {
    TestDisk disk;
    ASSERT_TRUE(disk.Make("extresize.img")) << disk.error();
    ASSERT_TRUE(Debugfs(5, "ssv state 0")(disk));
    ASSERT_TRUE(disk.SetSize(6, 96 * kMiB));
    ASSERT_TRUE(disk.SetSize(7, 96 * kMiB));
    CommandResult run = disk.Lomax("0");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.out, "\nFailed to resize disk 0 partition 5, error code: 0\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "\nFailed to resize disk 0 partition 8, error code: 1\n")) << run.out;
    EXPECT_EQ(ExtBytes(disk.Extract(6, "p6.fs")), 96 * kMiB * 512);
    EXPECT_EQ(ExtBytes(disk.Extract(7, "p7.fs")), 96 * kMiB * 512);
}

// The library stopping fails its partition alone: the walk goes on to the next one.
TEST(Lomax, ALibraryStopFailsOnlyItsPartition) {
    TestDisk disk;
    ASSERT_TRUE(disk.Make("fatresize.img")) << disk.error();
    ASSERT_TRUE(DeepTree(1)(disk));
    ASSERT_TRUE(disk.SetSize(1, 96 * kMiB));
    ASSERT_TRUE(disk.SetSize(6, 96 * kMiB));
    const std::string before = disk.Extract(1, "p1-before.fs");
    CommandResult run = disk.Lomax("0");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(Contains(run.out, "nothing of it was written to the disk\n\nFailed to resize disk 0 partition 1, error code: 0\n"))
        << run.out;
    EXPECT_EQ(TestDisk::Sh("cmp " + ShellQuote(before) + " " + ShellQuote(disk.Extract(1, "p1-after.fs"))).status, 0);
    const std::string fs = disk.Extract(6, "p6.fs");
    CommandResult check = TestDisk::Sh("fsck.fat -n -v " + ShellQuote(fs));
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_TRUE(Contains(check.out, " " + std::to_string(96 * kMiB) + " sectors total")) << check.out;
}

// Without a filter every partition is fitted (mkfs.fat left each FAT a little short of its
// partition; the ext file systems fill theirs already and come out as they were).
class WithoutFilter : public testing::TestWithParam<const char*> {};

TEST_P(WithoutFilter, EveryPartitionIsFitted) {
    const char* image = GetParam();
    TestDisk disk;
    ASSERT_TRUE(disk.Make(image)) << disk.error();
    const bool ext = std::string(image) == "extresize.img";
    // Without the partition nothing here resizes (ext4, FAT12).
    ASSERT_EQ(TestDisk::Sh("sfdisk -q --no-reread --no-tell-kernel --delete " + ShellQuote(disk.image()) +
                           (ext ? " 8" : " 7"))
                  .status,
              0);
    const std::string table = disk.Table();
    CommandResult run = disk.Lomax("0");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(disk.Table(), table);
    for (int slot : ext ? std::vector<int>{1, 2, 5, 6, 7} : std::vector<int>{1, 2, 5, 6}) {
        SCOPED_TRACE(slot);
        const std::string fs = disk.Extract(slot, "after.fs"), old_fs = disk.Extract(slot, "before.fs", true);
        const unsigned long long sectors = TestDisk::Size(disk.image(), slot);
        if (ext) {
            EXPECT_EQ(TestDisk::Sh("e2fsck -fn " + ShellQuote(fs)).status, 0);
            EXPECT_EQ(ExtBytes(fs), sectors * 512);
            EXPECT_EQ(ExtTree(fs, disk.Dir("a")), ExtTree(old_fs, disk.Dir("b")));
        } else {
            CommandResult check = TestDisk::Sh("fsck.fat -n -v " + ShellQuote(fs));
            EXPECT_EQ(check.status, 0) << check.out;
            EXPECT_TRUE(Contains(check.out, " " + std::to_string(sectors) + " sectors total")) << check.out;
            EXPECT_EQ(FatTree(fs, disk.Dir("a")), FatTree(old_fs, disk.Dir("b")));
        }
    }
}

// A second run finds every FAT filling its partition and leaves the disk as it is: the
// library would rewrite a FAT at its own size, with other clusters at times.
TEST(Lomax, FatsThatFillTheirPartitionsAreLeftAlone) {
    TestDisk disk;
    ASSERT_TRUE(disk.Make("fatresize.img")) << disk.error();
    ASSERT_EQ(TestDisk::Sh("sfdisk -q --no-reread --no-tell-kernel --delete " + ShellQuote(disk.image()) + " 7").status, 0);
    ASSERT_EQ(disk.Lomax("0").status, 0);
    const std::string before = disk.Dir("before.img");
    ASSERT_EQ(TestDisk::Sh("cp --sparse=always " + ShellQuote(disk.image()) + " " + ShellQuote(before)).status, 0);
    CommandResult run = disk.Lomax("0");
    EXPECT_EQ(run.status, 0) << run.out;
    for (int slot : {1, 2, 5, 6})
        EXPECT_TRUE(Contains(run.out, "The file system of partition " + std::to_string(slot) + " fills its partition already"))
            << run.out;
    EXPECT_EQ(TestDisk::Sh("cmp " + ShellQuote(before) + " " + ShellQuote(disk.image())).status, 0);
}

// Windows lists partitions that the library does not find (it refuses overlapping ones):
// each such entry fails, none counts as done.
TEST(Lomax, EntriesTheLibraryDoesNotFindFail) {
    TestDisk disk;
    ASSERT_TRUE(disk.Make("fatresize.img")) << disk.error();
    // MBR slot 4: type 0x83 at sector 4096 for 8192 sectors, inside partition 1.
    ASSERT_EQ(TestDisk::Sh("printf '\\000\\000\\000\\000\\203\\000\\000\\000\\000\\020\\000\\000\\000\\040\\000\\000' | "
                           "dd of=" + ShellQuote(disk.image()) + " bs=1 seek=494 conv=notrunc status=none")
                  .status,
              0);
    const std::string before = disk.Dir("before.img");
    ASSERT_EQ(TestDisk::Sh("cp --sparse=always " + ShellQuote(disk.image()) + " " + ShellQuote(before)).status, 0);
    CommandResult run = disk.Lomax("0");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(Contains(run.out, "The partition library cannot read the partition table of disk 0\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "the partition table read here has no partition at byte 1048576\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "the partition table read here has no partition at byte 2097152\n")) << run.out;
    EXPECT_EQ(TestDisk::Sh("cmp " + ShellQuote(before) + " " + ShellQuote(disk.image())).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Lomax, WithoutFilter, testing::Values("extresize.img", "fatresize.img"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(0, 3);
                         });

// The engine's meters as a terminal shows them: the label, then the bar filled with X.
TEST(Lomax, ProgressMetersOnATerminal) {
    if (!platform::HaveCommand("tmux")) GTEST_SKIP() << "needs tmux";
    TestDisk disk;
    ASSERT_TRUE(disk.Make("extresize.img")) << disk.error();
    ASSERT_TRUE(disk.SetSize(1, 40 * kMiB));
    const std::string socket = "lomax-test-" + std::to_string(getpid());
    const std::string done = disk.Dir("done");
    const std::string command = "DEPLOY_STATE_DIR=" + ShellQuote(disk.Dir("state")) + " " + ShellQuote(LOMAX_PATH) +
                                " 0 1; touch " + ShellQuote(done) + "; sleep 30";
    ASSERT_EQ(platform::Run("tmux -L " + socket + " new-session -d -x 120 -y 40 " + ShellQuote(command)), 0);
    for (int i = 0; i < 300 && access(done.c_str(), F_OK) != 0; ++i) usleep(50000);
    const std::string screen = platform::RunCapture("tmux -L " + socket + " capture-pane -p");
    platform::Run("tmux -L " + socket + " kill-server >/dev/null 2>&1");
    EXPECT_TRUE(Contains(screen, "Begin pass 2 (max = ")) << screen;
    EXPECT_TRUE(Contains(screen, "Relocating blocks             " + std::string(40, 'X'))) << screen;
    EXPECT_TRUE(Contains(screen, "Updating inode references     " + std::string(40, 'X'))) << screen;
    EXPECT_TRUE(Contains(screen, "Resize ext2 file system successfully")) << screen;
}

}  // namespace
