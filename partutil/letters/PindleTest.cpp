// The drive letter tool run on the fixture disk: which letters it takes, what it prints,
// and the volumes the new letters open.
#include <gtest/gtest.h>

#include <string>

#include "platform/Win32.h"
#include "platform/testing/TestSupport.h"
#include "tests/fixtures/DiskFixtures.h"

namespace {

using platform::ShellQuote;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// mixed.img as disk 0 with the given letters and network connections.
class Pindle : public testing::Test {
protected:
    void SetUp() override {
        const fixtures::DiskFixtures& set = fixtures::DiskFixtures::Get();
        ASSERT_TRUE(set.ok()) << set.error();
        ASSERT_EQ(platform::Run("mkdir -p " + ShellQuote(state_.path())), 0);
        ASSERT_TRUE(platform::WriteWholeFile(state_.path() + "/disks", "0 " + set.Image("mixed.img") + "\n"));
    }
    void Letters(const std::string& text) { ASSERT_TRUE(platform::WriteWholeFile(state_.path() + "/letters", text)); }
    void Connections(const std::string& text) {
        ASSERT_TRUE(platform::WriteWholeFile(state_.path() + "/connections", text));
    }
    platform::CommandResult Run(const std::string& arguments) {
        return platform::RunCommand("DEPLOY_STATE_DIR=" + ShellQuote(state_.path()) + " " + ShellQuote(PINDLE_PATH) +
                                    " " + arguments + " 2>&1");
    }
    std::string Label(char letter) {
        const char root[4] = {letter, ':', '\\', 0};
        char label[256] = {}, fs[32] = {};
        if (!GetVolumeInformationA(root, label, sizeof label, nullptr, nullptr, nullptr, fs, sizeof fs)) return "-";
        return label;
    }

    platform::ScopedStateDir state_;
};

TEST_F(Pindle, WithoutArgumentPrintsTheUsageWithItsPath) {
    platform::CommandResult run = Run("");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Contains(run.out, "SVSoftware assign disk partition utility, 1.0\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, std::string("\tUsage: ") + PINDLE_PATH + " <disk number>\n")) << run.out;
}

TEST_F(Pindle, DiskNumberMustBeDecimalDigits) {
    for (const char* number : {"0x0", "-1", "0\\\\..\\\\1"}) {
        platform::CommandResult run = Run(number);
        EXPECT_EQ(run.status, 1) << number;
        EXPECT_TRUE(Contains(run.out, "The disk number must be decimal digits")) << run.out;
    }
    EXPECT_EQ(platform::ReadWholeFile(state_.path() + "/letters"), "");
}

TEST_F(Pindle, DiskThatDoesNotExistGivesTheWindowsCode) {
    platform::CommandResult run = Run("5");
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(Contains(run.out, "Failed to open disk 5, error: 2\n")) << run.out;
}

// C to F held by a volume and folders, G by a network connection: the partitions get H
// on, in Windows' numbering, empty slots and link entries taking none; each new letter
// opens its partition's volume.
TEST_F(Pindle, EachPartitionGetsTheLowestFreeLetter) {
    Letters("C volume 0 2\nD dir /tmp\nE dir /tmp\nF dir /tmp\n");
    Connections("G: \\\\server\\share\n- \\\\server\\other\n");
    platform::CommandResult run = Run("0");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(Contains(run.out, "Update disk 0 successfully\nThere are 16 partitions\n")) << run.out;
    const char letters[] = "HIJKLM";
    for (int n = 1; n <= 6; ++n) {
        const std::string line = std::string("Assign ") + letters[n - 1] + ": to \\Device\\Harddisk0\\Partition" +
                                 std::to_string(n) + " successfully\n";
        EXPECT_TRUE(Contains(run.out, line)) << line << run.out;
    }
    EXPECT_FALSE(Contains(run.out, "Assign N:")) << run.out;
    // Windows numbers 2-5: the NTFS, FAT12, FAT16 and FAT32 volumes; 1 and 6 are Linux.
    EXPECT_EQ(Label('I'), "NTFSVOL");
    EXPECT_EQ(Label('J'), "FAT12VOL");
    EXPECT_EQ(Label('K'), "FAT16VOL");
    EXPECT_EQ(Label('L'), "FAT32VOL");
    EXPECT_EQ(Label('H'), "-");
}

TEST_F(Pindle, EveryLetterHeldFailsWithTheMask) {
    std::string letters;
    for (char c = 'C'; c <= 'Y'; ++c) letters += std::string(1, c) + " dir /tmp\n";
    Letters(letters);
    Connections("Z: \\\\server\\share\n");
    platform::CommandResult run = Run("0");
    EXPECT_EQ(run.status, 255);  // -1
    EXPECT_TRUE(Contains(run.out, "Could not get available drive to be assigned(03FFFFFC)\n")) << run.out;
}

// Letters taken before the last free one ran out stay taken.
TEST_F(Pindle, LettersGivenBeforeTheyRunOutStay) {
    std::string letters;
    for (char c = 'C'; c <= 'W'; ++c) letters += std::string(1, c) + " dir /tmp\n";
    Letters(letters);
    platform::CommandResult run = Run("0");
    EXPECT_EQ(run.status, 255);
    EXPECT_TRUE(Contains(run.out, "Assign X: to \\Device\\Harddisk0\\Partition1 successfully\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Assign Z: to \\Device\\Harddisk0\\Partition3 successfully\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "Could not get available drive to be assigned(03FFFFFC)\n")) << run.out;
    EXPECT_EQ(Label('Z'), "FAT12VOL");
}

}  // namespace
