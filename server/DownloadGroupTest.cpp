/*
 * Checks the steps of a download group that need no send control service: matching names, opening
 * images and packing the info block. Groups are made from names alone or from images written to a
 * temporary folder, and the packed block is decoded again and compared with the files on disk.
 * CDownloadGroupList is not used, so neither its lock nor a control connection plays a part.
 */
#include "server/DownloadGroup.h"

#include <gtest/gtest.h>

#include "server/ServerTestSupport.h"
#include "server/messages/Messages.h"

namespace {

using namespace servertest;

// Fills group->names by hand, since CreateDownloadGroup leaves it empty and OpenGroupFiles would
// need files on disk. An empty list gives a blank group for OpenGroupFiles to fill.
std::unique_ptr<DownloadGroup> GroupOf(const std::vector<std::string>& names) {
    Bytes block;
    for (const auto& n : names) block = Join({block, Name(n)});
    auto group = CreateDownloadGroup(static_cast<uint32_t>(names.size()), reinterpret_cast<const char*>(block.data()),
                                     static_cast<uint32_t>(block.size()));
    for (const auto& n : names) group->names.push_back(n);
    return group;
}

TEST(DownloadGroup, MatchesTheSameNamesInTheSameOrderOnly) {
    auto group = GroupOf({"a.img", "b.img"});
    struct Case {
        std::vector<std::string_view> names;
        bool match;
    } cases[] = {
        {{"a.img", "b.img"}, true},
        {{"b.img", "a.img"}, false},
        {{"a.img"}, false},
        {{"a.img", "b.img", "c.img"}, false},
        {{"A.img", "b.img"}, false},
        {{"a.img", "b.im"}, false},
    };
    // A.img differs only in case and b.im is only a prefix, so a looser comparison would fail
    // here.
    for (const Case& c : cases) EXPECT_EQ(MatchGroup(*group, c.names), c.match);
    EXPECT_EQ(group->nameCount, 2u);
    // Two names of five characters, each with its NUL: 2 * 6 = 12.
    EXPECT_EQ(group->namesLength, 12u);
}

TEST(DownloadGroup, InfoBlockHoldsEachFilesSizeOnDiskAndMeaningfulHeader) {
    platform::TempDir dir;
    ASSERT_TRUE(MakeDiskImage(dir / "d.img", {{0x07, 2048, 4096}, {0x0B, 8192, 4096}, {0x83, 16384, 4096}, {0x0C, 32768, 4096}}));
    ASSERT_TRUE(MakeFolderImage(dir / "f.img", {"data"}, 4));
    auto group = GroupOf({});
    ASSERT_EQ(OpenGroupFiles(group.get(), dir.path(), {"d.img", "f.img"}), 0);
    ASSERT_EQ(BuildFileInfoBlock(group.get()), 0);
    // Each entry puts 12 bytes before its header: 644 for the disk image and 125 for the folder
    // image, 769 in all.
    EXPECT_EQ(group->infoLength, 12u + 632 + 12 + 113);
    FileInfo first, second;
    ASSERT_TRUE(DecodeFileInfoEntry(group->infoBlock.get(), group->infoLength, 0, &first));
    // The second entry starts where the first one's entryLength ends.
    ASSERT_TRUE(DecodeFileInfoEntry(group->infoBlock.get(), group->infoLength, first.entryLength, &second));
    Bytes folderFile = platform::ReadWholeFileBytes(dir / "f.img");
    EXPECT_EQ(second.fileSize, folderFile.size());
    EXPECT_EQ(Bytes(second.header, second.header + second.headerLength), Bytes(folderFile.begin(), folderFile.begin() + 113));
    EXPECT_EQ(first.fileSize, platform::ReadWholeFileBytes(dir / "d.img").size());
    EXPECT_TRUE(GroupReplyFits(*group));
}

TEST(DownloadGroup, FilesThatAreNoImagesOrMissingFailWithTheirCode) {
    platform::TempDir dir;
    ASSERT_TRUE(MakeFolderImage(dir / "f.img", {"data"}));
    ASSERT_TRUE(platform::WriteWholeFile(dir / "text.img", std::string(8192, 'x')));
    struct Case {
        const char* name;
        int result;
    } cases[] = {
        {"missing.img", ERROR_FILE_NOT_FOUND},
        {"text.img", -1},
    };
    for (const Case& c : cases) {
        auto group = GroupOf({});
        EXPECT_EQ(OpenGroupFiles(group.get(), dir.path(), {"f.img", c.name}), c.result) << c.name;
        // The good file comes first, so a count of 1 shows that it was kept and the failing one
        // not added.
        EXPECT_EQ(group->files.size(), 1u) << c.name;
    }
}

}  // namespace
