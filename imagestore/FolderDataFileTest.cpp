/*
 * Checks the folder header from both ends: a fake device's roots are written into a real image
 * file, and the resulting bytes are then parsed again from memory or from the file. The fixture's
 * helper runs the writing steps in order (open, finish, mark complete) and cuts the file down to
 * its header. Expected offsets are spelled out as numbers, so a layout change shared by the writer
 * and the parser still fails here. The last tests feed the parser headers that are minimal or
 * damaged and check how many roots remain.
 */
#include "imagestore/FolderDataFile.h"

#include <gtest/gtest.h>

#include <vector>

#include "imagestore/ImageTestSupport.h"
#include "platform/kernel/LittleEndian.h"
#include "platform/testing/LogCapture.h"

using platform::GetU32Le;
using platform::GetU64Le;
using platform::LogCapture;
using platform::PutU32Le;

namespace {

class FolderDataFileTest : public ::testing::Test {
protected:
    // Builds the header of an image made from device's roots and gives its bytes.
    std::vector<uint8_t> BuildHeaderBytes() {
        std::string path = dir / "f.img";
        CFolderDataFile image(path.c_str());
        EXPECT_EQ(image.OpenWrite(&device), 0);
        EXPECT_EQ(image.FinishImage(), 0);
        EXPECT_EQ(image.MarkComplete(), 0);
        std::vector<uint8_t> bytes = platform::ReadWholeFileBytes(path);
        // Offset 16 holds the rounded head length. Cutting there drops the directories that follow
        // the header but keeps its padding.
        bytes.resize(GetU32Le(bytes.data() + 16));
        return bytes;
    }

    platform::TempDir dir;
    imagetest::FakeDevice device;
};

// A root takes 60 fixed bytes, its name and a terminating zero, hence the 61 in the cases.
// "C:\data" has 7 characters, so the sum is 48 + 61 + 7 = 116, stored as 4096. A name of 3987
// characters fills 4096 exactly, and one character more moves the header to 8192.
TEST_F(FolderDataFileTest, HeadLengthRoundsTheRootRecordsUpTo4096) {
    struct Case {
        std::vector<std::string> roots;
        uint32_t unrounded;
        uint32_t headLength;
    };
    const Case cases[] = {
        {{"C:\\data"}, 48 + 61 + 7, 4096},
        {{std::string(4096 - 48 - 61, 'r')}, 4096, 4096},
        {{std::string(4096 - 48 - 61 + 1, 'r')}, 4097, 8192},
        {{"a", "bb", "ccc"}, 48 + 62 + 63 + 64, 4096},
    };
    for (const Case& c : cases) {
        device.roots = c.roots;
        std::vector<uint8_t> bytes = BuildHeaderBytes();
        EXPECT_EQ(bytes.size(), c.headLength);
        EXPECT_EQ(GetU32Le(bytes.data() + 8), IMAGE_TYPE_FOLDER);
        EXPECT_EQ(GetU32Le(bytes.data() + 44), c.roots.size());
        // The first root's name length counts its terminating zero.
        EXPECT_EQ(GetU32Le(bytes.data() + 48 + 56), c.roots[0].size() + 1);
        CFolderDataFile received(static_cast<uint32_t>(bytes.size()), bytes.data());
        ASSERT_EQ(received.ParseHeader(), 0);
        EXPECT_EQ(*received.GetRoots(), c.roots);
        // After parsing, the length is the plain sum of the records, while the bytes handed in
        // have the rounded size.
        EXPECT_EQ(received.GetHeadLength(), c.unrounded);
    }
}

TEST_F(FolderDataFileTest, RootRecordsCarryTheRootsAttributesAndTimes) {
    // The first root exists on disk and has attributes to read; the second does not, yet must
    // still get a record with its name.
    device.roots = {dir.path(), dir / "missing"};
    std::vector<uint8_t> bytes = BuildHeaderBytes();
    const uint8_t* first = bytes.data() + 48;
    EXPECT_NE(GetU32Le(first) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_NE(GetU64Le(first + 24), 0u);
    CFolderDataFile received(static_cast<uint32_t>(bytes.size()), bytes.data());
    std::vector<RootFolderRecord> roots = received.GetRootRecords();
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0].attributes, GetU32Le(first));
    EXPECT_EQ(roots[0].lastWriteTime.dwLowDateTime, GetU32Le(first + 24));
    EXPECT_EQ(roots[0].lastWriteTime.dwHighDateTime, GetU32Le(first + 28));
    EXPECT_EQ(roots[1].name, dir / "missing");
    EXPECT_EQ(roots[1].attributes, 0u);
    // A root whose attributes cannot be read gets zeros.
    const uint8_t* second = first + 60 + GetU32Le(first + 56);
    // The 56 bytes cover attributes, times and counts. The name length at offset 56 is left out
    // because it is filled in even for an unreadable root.
    for (int i = 0; i < 56; ++i) EXPECT_EQ(second[i], 0) << i;
}

TEST_F(FolderDataFileTest, RootStatsReachOnlyTheirRecordAndTheFile) {
    device.roots = {"C:\\one", "C:\\two"};
    std::string path = dir / "f.img";
    {
        CFolderDataFile image(path.c_str());
        ASSERT_EQ(image.OpenWrite(&device), 0);
        LogCapture log;
        // The arguments go folders first, then files, but the record stores files at offset 32 and
        // folders at 40. Using 7 and 9 makes a swap visible, and the byte count needs more than 32
        // bits, so a truncated one would show too.
        image.SetRootStats(1, 7, 9, 123456789012ull);
        image.SetRootStats(2, 1, 1, 1);  // no such root: ignored
        EXPECT_NE(log.Text().find("root folder C:\\two folder count 7 file count 9."), std::string::npos);
        EXPECT_EQ(image.GetNeededSize(), 123456789012ull);
        ASSERT_EQ(image.FinishImage(), 0);
        ASSERT_EQ(image.MarkComplete(), 0);
    }
    std::vector<uint8_t> bytes = platform::ReadWholeFileBytes(path);
    const uint8_t* first = bytes.data() + 48;
    // "C:\one" takes 7 bytes with its zero, so the second record starts 67 bytes after the first.
    const uint8_t* second = first + 60 + 7;
    EXPECT_EQ(GetU64Le(first + 32), 0u);
    EXPECT_EQ(GetU64Le(first + 40), 0u);
    EXPECT_EQ(GetU64Le(first + 48), 0u);
    EXPECT_EQ(GetU64Le(second + 32), 9u);
    EXPECT_EQ(GetU64Le(second + 40), 7u);
    EXPECT_EQ(GetU64Le(second + 48), 123456789012ull);

    CFolderDataFile image(path.c_str());
    ASSERT_EQ(image.OpenRead(), 0);
    EXPECT_EQ(image.GetNeededSize(), 123456789012ull);
    // Callers that hold the base read the records through it.
    std::vector<RootFolderRecord> roots = static_cast<const CKESPDataFile&>(image).GetRootRecords();
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0].name, "C:\\one");
    EXPECT_EQ(roots[0].files + roots[0].folders + roots[0].bytes, 0u);
    EXPECT_EQ(roots[1].name, "C:\\two");
    EXPECT_EQ(roots[1].files, 9u);
    EXPECT_EQ(roots[1].folders, 7u);
    EXPECT_EQ(roots[1].bytes, 123456789012ull);
    EXPECT_TRUE(image.GetTableSectors().empty());
    LogCapture log;
    image.PrintInfo();
    EXPECT_NE(log.Text().find("Folder[1] C:\\two include 9 file, 7 folder , 123456789012 byte."), std::string::npos);
}

TEST_F(FolderDataFileTest, HeaderWithoutRootsParsesToAnEmptyList) {
    // 48 bytes is the shortest header that still holds the root count at offset 44. The other
    // fields are zero as well, so parsing must not depend on them.
    std::vector<uint8_t> bytes(48, 0);
    CFolderDataFile received(48, bytes.data());
    EXPECT_EQ(received.ParseHeader(), 0);
    EXPECT_TRUE(received.GetRoots()->empty());
}

// One way to damage a sound header, with the number of leading roots that must survive it.
struct BadHeader {
    const char* name;
    void (*apply)(std::vector<uint8_t>& bytes);
    size_t rootsKept;
};

TEST_F(FolderDataFileTest, RefusesReceivedHeadersThatRunPastTheirBytes) {
    device.roots = {"C:\\one", "C:\\two"};
    std::vector<uint8_t> good = BuildHeaderBytes();
    // Without the padding the bytes end exactly at the second name's zero, at 182. Left in, the
    // padding would let a name length of 9, which ends at 184, still lie inside the header.
    good.resize(48 + 67 + 67);
    // The first name starts at 108, so a length of 0xFFFFFFFF added in 32 bits would wrap to 107
    // and seem to fit. Cutting at 145 leaves 30 of the second record's 60 fixed bytes, and 46
    // bytes end in the middle of the root count.
    const BadHeader cases[] = {
        {"root count beyond the records", [](auto& b) { PutU32Le(b.data() + 44, 3); }, 2},
        {"root count near 2^32", [](auto& b) { PutU32Le(b.data() + 44, 0xFFFFFFFFu); }, 2},
        {"second name length past the end", [](auto& b) { PutU32Le(b.data() + 48 + 67 + 56, 9); }, 1},
        {"name length near 2^32", [](auto& b) { PutU32Le(b.data() + 48 + 56, 0xFFFFFFFFu); }, 0},
        {"name without its zero", [](auto& b) { b[48 + 60 + 6] = 'x'; }, 0},
        {"name length 0", [](auto& b) { PutU32Le(b.data() + 48 + 56, 0); }, 0},
        {"header cut inside a record", [](auto& b) { b.resize(48 + 67 + 30); }, 1},
        {"header shorter than the root count", [](auto& b) { b.resize(46); }, 0},
    };
    for (const BadHeader& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        c.apply(bytes);
        CFolderDataFile received(static_cast<uint32_t>(bytes.size()), bytes.data());
        EXPECT_EQ(received.ParseHeader(), -1);
        // A refused header keeps the roots ahead of the bad record, and both ways of listing them
        // must agree.
        EXPECT_EQ(received.GetRoots()->size(), c.rootsKept);
        EXPECT_EQ(received.GetRootRecords().size(), c.rootsKept);
        // No result is checked for these three calls: they have to return normally on a header
        // that failed to parse, even one without a whole root count.
        received.PrintInfo();
        received.SetRootStats(0, 1, 1, 1);
        received.GetNeededSize();
    }
}

}  // namespace
