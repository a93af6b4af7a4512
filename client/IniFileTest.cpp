/*
 * Checks the job file parser through real files in a temporary directory, and the two text helpers
 * directly. A table pairs each file text with the sections and values it must give, so a new
 * parsing rule mostly needs one more row. Separate tests cover what the lookups hide: comments,
 * entry kinds and the result for a file that cannot be read.
 */
#include "client/IniFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/TestSupport.h"

namespace {

// An empty value here stands for a lookup that finds nothing as well as for a key without a value,
// since IniGetValue gives the same text for both.
struct Lookup {
    const char* section;
    const char* key;
    const char* value;
};

// The text in what is added to a failed check's message, so it has to tell its row apart from the
// others.
struct Case {
    const char* what;
    const char* text;
    std::vector<std::string> sections;
    std::vector<Lookup> lookups;
};

TEST(IniFile, SectionsAndValues) {
    const Case cases[] = {
        {"plain", "[Job1]\nfile=a.img\npath=0\n", {"job1"}, {{"job1", "file", "a.img"}, {"Job1", "file", ""}, {"job1", "path", "0"}}},
        {"blank around = belongs to the key and the value", "[job1]\npath = 0\n", {"job1"},
         {{"job1", "path", ""}, {"job1", "path ", " 0"}}},
        {"leading blanks, tabs and Windows line ends", "  [Job1]\r\n\tfile=A.img\r\n   parameter=1:R \r\n", {"job1"},
         {{"job1", "file", "A.img"}, {"job1", "parameter", "1:R"}}},
        {"keys before any section and a line of text", "file=x.img\njunk\npath=1\n", {""},
         {{"", "file", "x.img"}, {"", "path", "1"}}},
        {"the first of two keys", "[a]\nfile=1\nfile=2\n", {"a"}, {{"a", "file", "1"}}},
        {"a value keeps its '['", "[j]\nfile=win[1].img\n", {"j"}, {{"j", "file", "win[1].img"}}},
        {"a value with '=' in it", "[j]\nparameter=a=b\n", {"j"}, {{"j", "parameter", "a=b"}}},
        {"a commented key is not used", "[j]\n;path=0\npath=1\n#path=2\n", {"j"}, {{"j", "path", "1"}}},
        {"a commented-out job and its keys are not used", "[a]\nfile=1\n;[b]\nfile=2\n#[c]\n", {"a"},
         {{"a", "file", "1"}, {"b", "file", ""}}},
        {"a section without ']'", "[open\nfile=z\n", {"open"}, {{"open", "file", "z"}}},
        {"text after ']' is cut", "[job] trailing\nfile=q\n", {"job"}, {{"job", "file", "q"}}},
        {"a comment with '[' inside is only a comment", "# see [docs]\n[s]\nfile=1\n", {"s"}, {{"s", "file", "1"}}},
        {"a section line is only a section", "[a=b]\nfile=1\n", {"a=b"}, {{"a=b", "file", "1"}}},
        {"a section named twice", "[a]\nfile=1\n[A]\nfile=2\n", {"a", "a"}, {{"a", "file", "1"}}},
        {"last line without a line end", "[x]\nfile=last", {"x"}, {{"x", "file", "last"}}},
        {"an empty file", "", {}, {{"", "file", ""}}},
    };
    platform::TempDir dir;
    for (const Case& c : cases) {
        // Each row uses the same path again, which works because the parser keeps nothing between
        // calls.
        std::string path = dir / "jobs.ini";
        platform::WriteWholeFile(path, std::string(c.text));
        // The whole list is compared, so order and repeats count: "[a]" and then "[A]" must give
        // "a" twice.
        EXPECT_EQ(IniGetSections(path.c_str()), c.sections) << c.what;
        for (const Lookup& l : c.lookups)
            EXPECT_EQ(IniGetValue(path.c_str(), l.section, l.key), l.value) << c.what << ": " << l.section << "/" << l.key;
    }
}

TEST(IniFile, EntriesKeepCommentsAndKinds) {
    platform::TempDir dir;
    std::string path = dir / "jobs.ini";
    platform::WriteWholeFile(path, std::string("; the jobs\n[Job1]\n# first\n#file=old.img\nfile=New.img\n"));
    std::vector<IniEntry> entries;
    ASSERT_TRUE(IniParse(path.c_str(), &entries));
    // Five lines give three entries: "; the jobs" and "# first" hold neither a section nor a '=',
    // so they become the comments of the entries after them.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].comment, "; the jobs\n");
    EXPECT_EQ(entries[0].section, "job1");
    EXPECT_EQ(entries[0].key, "");
    EXPECT_EQ(entries[1].comment, "# first\n");
    EXPECT_EQ(entries[1].kind, '#');
    EXPECT_EQ(entries[1].key, "file");
    EXPECT_EQ(entries[1].value, "old.img");
    EXPECT_EQ(entries[2].kind, ' ');
    EXPECT_EQ(entries[2].value, "New.img");
    // The commented "old.img" stands first in the file, so this also proves that IniFind passes
    // over it.
    EXPECT_EQ(IniFind(path.c_str(), "job1", "file").size(), 1u);
    EXPECT_EQ(IniFind(path.c_str(), "job1", "file").front().value, "New.img");
}

TEST(IniFile, MissingFileGivesNothing) {
    platform::TempDir dir;
    std::string path = dir / "none.ini";
    // Starts with one entry, so a failed parse that cleared the list would show.
    std::vector<IniEntry> entries(1);
    EXPECT_FALSE(IniParse(path.c_str(), &entries));
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_TRUE(IniGetSections(path.c_str()).empty());
    EXPECT_EQ(IniGetValue(path.c_str(), "a", "file"), "");
    EXPECT_FALSE(IniParse("", &entries));
}

TEST(IniFile, TrimAndLower) {
    std::string text = " \t x y \r\n";
    // The first character kept is at 3 and the last at 5, so 5 - 3 + 1 = 3 characters remain and
    // the inner blank survives.
    IniTrim(text, " \t\n\r");
    EXPECT_EQ(text, "x y");
    text = "\t \n";
    IniTrim(text, " \t\n\r");
    EXPECT_EQ(text, "");
    EXPECT_EQ(IniToLower("Job1 A.IMG"), "job1 a.img");
}

}  // namespace
