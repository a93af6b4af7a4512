/*
 * Checks the creator's option table by running whole command lines through it and comparing the
 * parameter block that results. Most cases go through Parse, which repeats the programs' argument
 * loop and reports both acceptance and the values filled in. The tables pin down prefix matching,
 * partition lists, repeated options, number conversion and the initial values.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "imagetool/CreatorParameter.h"

namespace {

// When accepted is false, params still holds whatever the options before the refused one have set.
struct Parsed {
    bool accepted;
    CreatorParams params;
};

// Walks a command line as the programs do; argv[0] is "grelm".
Parsed Parse(std::vector<std::string> args) {
    // The program name goes in before the pointers are taken, because inserting later could move
    // the strings and leave argv dangling.
    args.insert(args.begin(), "grelm");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // A real argv ends in a null pointer that argc does not count, so the size passed below comes
    // from args and not from argv.
    argv.push_back(nullptr);
    Parsed result{true, {}};
    CCreatorParameter set(static_cast<int>(args.size()), argv.data(), result.params);
    set.AddOptions();
    // The loop has no step of its own: each handler's count moves it on, as with 2 for "-d 1". A
    // count of 0 means refusal and must end the loop, or the same argument would be parsed
    // forever.
    for (int i = 1; i < static_cast<int>(args.size());) {
        int n = set.ParseArgument(i);
        if (n == 0) {
            result.accepted = false;
            break;
        }
        i += n;
    }
    return result;
}

// The usage text starts with argv[0] exactly as given, path included, and GetUsage returns the
// very string it was handed.
TEST(CreatorParameter, UsageTextIsExact) {
    char name[] = "/usr/bin/grelm";
    char* argv[] = {name, nullptr};
    CCreatorParameter set(1, argv);
    std::string usage;
    EXPECT_EQ(&set.GetUsage(usage), &usage);
    EXPECT_EQ(usage,
              "/usr/bin/grelm [create | recover | verify] [ [-r <folder path>] [-u <refuse path>] "
              "[-n <refuse name>] | [-d <disk id>] ] [-p <partition_id,...>] -f <file path>\n"
              "\tcreate  -c <compress ratio> -d <disk id> [-p <partition_id,...>] -f <file path>\n"
              "\tcreate  -c <compress ratio> -r <folder path> [-u <refuse path>] [-n <refuse name>] -f <file path>\n"
              "\tverify  -f <file path>\n"
              "\trecover -d <disk id> -f <file path>\n"
              "\trecover -r <folder path> -f <file path>\n"
              "\n");
}

// The partitions field is compared only for accepted lines, so the refused cases leave it empty
// without claiming anything about the block.
struct PartitionCase {
    std::vector<std::string> args;
    bool accepted;
    std::vector<uint32_t> partitions;
};

TEST(CreatorParameter, PartitionListsAcceptedAndRefused) {
    // Numbers from 1 to 16 stand for themselves, while an item starting with a letter gives that
    // letter's character code with its case kept: "C" is 67 and "d" is 100. One trailing comma is
    // allowed but an empty item before another comma is not, and a second "-p" adds to the list.
    const PartitionCase cases[] = {
        {{"-p", "1,3,C"}, true, {1, 3, 67}},
        {{"-p", "2", "-p", "5,6"}, true, {2, 5, 6}},
        {{"-p", "d"}, true, {100}},
        {{"-p", "C:"}, true, {67}},
        {{"-p", "1,"}, true, {1}},
        {{"-p", ""}, true, {}},
        {{"-p", "15"}, true, {15}},
        {{"-p", "16"}, true, {16}},
        {{"-p", " 7"}, true, {7}},  // atoi skips leading blanks
        {{"-p", "1,,2"}, false, {}},
        {{"-p", ",1"}, false, {}},
        {{"-p", "1,,"}, false, {}},
        {{"-p", ","}, false, {}},
        {{"-p", "0"}, false, {}},
        {{"-p", "17"}, false, {}},
        {{"-p", "-3"}, false, {}},
        {{"-p", "x9"}, true, {'x'}},
        {{"-p", "1234567890123456789012345678901234567890"}, false, {}},
        // Only the first 31 characters are read: the 32nd digit would make it 15.
        {{"-p", std::string(30, '0') + "15"}, true, {1}},
        {{"-p"}, false, {}},
    };
    for (const PartitionCase& c : cases) {
        Parsed p = Parse(c.args);
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        EXPECT_EQ(p.accepted, c.accepted) << line;
        if (c.accepted) {
            EXPECT_EQ(p.params.partitions, c.partitions) << line;
        }
    }
}

TEST(CreatorParameter, OptionsSelectedByPrefixWithoutCase) {
    struct Case {
        std::vector<std::string> args;
        bool accepted;
    };
    // Names match as prefixes, so "-d1x" is taken as "-d" and its value is still the next
    // argument, not the "1x" attached to it. The single options without a value show that a
    // missing value is refused.
    const Case cases[] = {
        {{"create", "-d", "1", "-f", "a.img"}, true},
        {{"CREATExyz"}, true},  // passes the table; main refuses it as a command
        {{"-D", "1"}, true},
        {{"-d1x", "1"}, true},
        {{"-x"}, false},
        {{"-"}, false},
        {{"cre"}, false},  // shorter than the name
        {{"verify", "-f"}, false},
        {{"-r"}, false},
        {{"-u"}, false},
        {{"-n"}, false},
        {{"-d"}, false},
        {{"-c"}, false},
        {{"recover", "-r", "a", "-u", "b", "-n", "c", "-f", "x"}, true},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        EXPECT_EQ(Parse(c.args).accepted, c.accepted) << line;
    }
}

TEST(CreatorParameter, ValuesFillTheParameterBlock) {
    // For options with one value the last one wins: disk 3 replaces 1 and path "b" replaces "a",
    // even though the spellings differ in case and tail.
    Parsed p = Parse({"create", "-D", "1", "-d1x", "3", "-f", "a", "-F", "b", "-c", "35"});
    ASSERT_TRUE(p.accepted);
    EXPECT_EQ(p.params.imageType, IMAGE_TYPE_DISK);
    EXPECT_EQ(p.params.diskNumber, 3);
    EXPECT_EQ(p.params.imagePath, "b");
    EXPECT_EQ(p.params.compressRatio, 35);

    // Folders, refused paths and refused names collect in the order given, and without "-c" the
    // ratio stays at 20.
    p = Parse({"-r", "a", "-r", "b", "-u", "x", "-n", "y", "-n", "z"});
    EXPECT_EQ(p.params.folders, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(p.params.refusedPaths, (std::vector<std::string>{"x"}));
    EXPECT_EQ(p.params.refusedNames, (std::vector<std::string>{"y", "z"}));
    EXPECT_EQ(p.params.imageType, IMAGE_TYPE_FOLDER);
    EXPECT_EQ(p.params.compressRatio, 20);

    // Whichever of "-d" and "-r" comes last sets the image type, but the disk number given earlier
    // is kept.
    p = Parse({"-d", "1", "-r", "a"});
    EXPECT_EQ(p.params.imageType, IMAGE_TYPE_FOLDER);
    EXPECT_EQ(p.params.diskNumber, 1);
    p = Parse({"-r", "a", "-d", "1"});
    EXPECT_EQ(p.params.imageType, IMAGE_TYPE_DISK);

    // Values that are not numbers read as 0; huge ones stay inside the int range.
    p = Parse({"-d", "abc", "-c", "99999999999999999999"});
    EXPECT_EQ(p.params.diskNumber, 0);
    EXPECT_EQ(p.params.compressRatio, INT_MAX);
    // Blanks are skipped, the sign is read and the digits stop at "x", giving -12; the parser
    // itself does not refuse a negative ratio.
    p = Parse({"-c", "  -12x"});
    EXPECT_EQ(p.params.compressRatio, -12);
}

TEST(CreatorParameter, FreshBlockHoldsInitialValues) {
    // Default construction alone must give these values, since Parse and the programs' options
    // only overwrite what the command line names.
    CreatorParams fresh;
    EXPECT_EQ(fresh.imageType, 0u);
    EXPECT_EQ(fresh.compressRatio, 20);
    EXPECT_EQ(fresh.diskNumber, 0);
    EXPECT_EQ(fresh.runningChecksum, 0u);
    EXPECT_TRUE(fresh.imagePath.empty() && fresh.partitions.empty() && fresh.folders.empty());
}

}  // namespace
