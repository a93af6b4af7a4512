/*
 * Checks the path rules with tables of inputs and expected results, and the letter table with real
 * processes that share one state directory. Tests that touch the table create a ScopedStateDir
 * first, since every table call finds its file through StateDir. Entries are put in with
 * UpdateLetterTable and then observed through TranslatePath, ResolveDriveLetter or the Win32 file
 * calls, so a mapping is followed from the stored line to the file it reaches.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files/MachineState.h"
#include "platform/files/Path.h"
#include "platform/testing/TestSupport.h"
#include "platform/Win32.h"

using platform::LetterEntry;
using platform::RunInChild;
using platform::ScopedStateDir;

TEST(NormalizePath, FollowsWin32Rules) {
    struct Case {
        const char* in;
        const char* out;
    };
    // In "/a/../../b" the first ".." removes "a"; the second finds nothing left and is ignored
    // because the path is absolute, which leaves "/b".
    const Case cases[] = {
        {"\\tmp\\a\\b", "/tmp/a/b"},
        {"/tmp//a\\\\b/", "/tmp/a/b"},
        {"\\", "/"},
        {"//", "/"},
        {"a\\b", "a/b"},
        {"a\\.\\b", "a/b"},
        {"a\\..\\b", "b"},
        {"a\\..", "."},
        {".", "."},
        {"..\\..\\x", "../../x"},
        {"/..", "/"},
        {"/a/../../b", "/b"},
        {"file.", "file"},           // one trailing dot goes
        {"file..", "file."},         // only one
        {"dir.\\x", "dir/x"},        // in every component
        {"...", ".."},               // so "..." is the parent
        {"/a/b/...", "/a"},
        {"a.b.", "a.b"},
        {".hidden", ".hidden"},
    };
    // The input is streamed into the message so that a failure names its row.
    for (const auto& c : cases) EXPECT_EQ(platform::NormalizePath(c.in), c.out) << c.in;
}

TEST(IsDeviceName, RoutesDeviceNamespacesOnly) {
    struct Case {
        const char* name;
        bool device;
    };
    // The prefix alone does not decide: "\\?\" needs a known device name after it, with digits for
    // a physical drive, while "\\.\" is a device unless a drive path follows. "\\server\share" has
    // two separators but neither '?' nor '.', so it has no namespace at all.
    const Case cases[] = {
        {"\\\\.\\PHYSICALDRIVE0", true},
        {"\\\\.\\PhysicalDrive12", true},
        {"\\\\?\\PhysicalDrive3", true},
        {"\\\\.\\C:", true},
        {"\\\\?\\D:", true},
        {"\\\\?\\Volume{0123-4567}\\", true},
        {"\\\\.\\C:\\dir\\file", false},   // a drive path through the device namespace
        {"\\\\?\\C:\\dir\\file", false},
        {"\\\\?\\PhysicalDrive", false},
        {"\\\\?\\PhysicalDriveX", false},
        {"C:\\file", false},
        {"/dev/sda", false},
        {"\\\\server\\share", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::IsDeviceName(c.name), c.device) << c.name;
}

TEST(TranslatePath, ResolvesDriveLettersThroughTheTable) {
    ScopedStateDir state;
    std::string root = state.dir() / "x-root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // X names a folder and V a volume, so V has an entry but no folder to resolve to. Returning
    // true is what gets the changed table written.
    ASSERT_EQ(platform::UpdateLetterTable([&](std::vector<LetterEntry>& t) {
                  t.push_back({'X', "dir", root});
                  t.push_back({'V', "volume", "0 1"});
                  return true;
              }),
              0u);
    struct Case {
        const char* in;
        std::string out;
        bool isRoot;
    };
    const Case cases[] = {
        {"X:\\a\\b", root + "/a/b", false},
        {"x:/a//b.", root + "/a/b", false},
        {"X:", root, true},
        {"X:\\", root, true},
        {"X:a", root + "/a", false},
        {"X:\\..\\..\\etc", root + "/etc", false},  // never above the drive's root
        {"\\\\?\\X:\\a", root + "/a", false},
        {"\\\\.\\X:\\a", root + "/a", false},
        {"/srv/x", "/srv/x", false},
        {"\\", "/", true},
    };
    for (const auto& c : cases) {
        std::string out;
        // Starts as the opposite of the expected value, so a call that left isRoot untouched would
        // fail the check below.
        bool isRoot = !c.isRoot;
        ASSERT_TRUE(platform::TranslatePath(c.in, &out, &isRoot)) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(isRoot, c.isRoot) << c.in;
    }
    std::string out;
    // Q has no entry and V has one of another kind; callers get the same error for both.
    for (const char* unmapped : {"Q:\\a", "V:\\a"}) {
        EXPECT_FALSE(platform::TranslatePath(unmapped, &out)) << unmapped;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    }
    // The second name is not empty itself, but nothing is left of it once the prefix is stripped.
    for (const char* empty : {"", "\\\\?\\"}) {
        EXPECT_FALSE(platform::TranslatePath(empty, &out)) << empty;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    }

    // The Win32 calls must follow the same mapping: the file made through X: has to appear under
    // root when looked up by its Linux path.
    HANDLE h = CreateFileA("X:\\made.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    struct stat st;
    EXPECT_EQ(stat((root + "/made.txt").c_str(), &st), 0);
    // A drive root lists no dot entries.
    WIN32_FIND_DATAA fd;
    // The folder was created empty above, so made.txt is its one entry and must be the first
    // result.
    HANDLE find = FindFirstFileA("X:\\*", &fd);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(fd.cFileName, "made.txt");
    FindClose(find);
}

TEST(LetterTable, OneProcessesMappingIsSeenByAnother) {
    ScopedStateDir state;
    std::string root = state.dir() / "shared";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // The child maps the letter and writes through it; the parent reads through it.
    int status = RunInChild([&] {
        DWORD err = platform::UpdateLetterTable([&](std::vector<LetterEntry>& t) {
            t.push_back({'M', "dir", root});
            return true;
        });
        if (err) return 1;
        HANDLE h = CreateFileA("M:\\from-child", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 2;
        CloseHandle(h);
        return 0;
    });
    ASSERT_EQ(status, 0);
    std::string dir;
    // The lower-case letter also checks that the lookup ignores case.
    ASSERT_TRUE(platform::ResolveDriveLetter('m', &dir));
    EXPECT_EQ(dir, root);
    EXPECT_EQ(GetFileAttributesA("M:\\from-child"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    // And back: the parent removes it, a child no longer sees it.
    ASSERT_EQ(platform::UpdateLetterTable([](std::vector<LetterEntry>& t) {
                  std::erase_if(t, [](const LetterEntry& e) { return e.letter == 'M'; });
                  return true;
              }),
              0u);
    // The child reports 0 when the lookup fails, because the file must no longer be reachable
    // through M:.
    EXPECT_EQ(RunInChild([] { return GetFileAttributesA("M:\\from-child") == INVALID_FILE_ATTRIBUTES ? 0 : 1; }), 0);
}

// Twelve children rewrite the whole table 20 times each, 240 rewrites in all. Each one reads the
// table, changes one letter and writes everything back, so without the lock around the full cycle
// one child would overwrite another's entry with an older copy.
TEST(LetterTable, ConcurrentUpdatesFromManyProcessesAreAllKept) {
    ScopedStateDir state;
    // Unknown kinds written by others survive our rewrites.
    ASSERT_EQ(platform::UpdateLetterTable([](std::vector<LetterEntry>& t) {
                  t.push_back({'Z', "volume", "3 2"});
                  return true;
              }),
              0u);
    std::vector<pid_t> children;
    const std::string letters = "ABCDEFGHIJKL";
    for (char letter : letters) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child must leave through _exit in both cases: returning would run the rest of
            // the test a second time, along with the destructor of state, which the parent still
            // uses.
            for (int round = 0; round < 20; ++round) {
                DWORD err = platform::UpdateLetterTable([&](std::vector<LetterEntry>& t) {
                    // Removing the old entry first keeps one line per letter over all rounds; the
                    // size check below relies on it.
                    std::erase_if(t, [&](const LetterEntry& e) { return e.letter == letter; });
                    // The blanks test the line format: only the first two spaces separate fields,
                    // and the rest runs to the end of the line.
                    t.push_back({letter, "dir", "/srv/" + std::string(1, letter) + " with space"});
                    return true;
                });
                if (err) _exit(1);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    // All writers must have ended before the table is read, or the count could be taken too early.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<LetterEntry> table;
    ASSERT_EQ(platform::ReadLetterTable(&table), 0u);
    // Twelve letters and the Z entry make 13.
    ASSERT_EQ(table.size(), letters.size() + 1);
    // Z was written before the forks, and the children only append after erasing their own letter,
    // so it stays first.
    EXPECT_EQ(table[0].letter, 'Z');
    EXPECT_EQ(table[0].kind, "volume");
    EXPECT_EQ(table[0].rest, "3 2");
    for (char letter : letters) {
        std::string dir;
        // These folders are never created; resolving a letter reads the table and does not look
        // for the folder.
        ASSERT_TRUE(platform::ResolveDriveLetter(letter, &dir)) << letter;
        EXPECT_EQ(dir, "/srv/" + std::string(1, letter) + " with space");
    }
}

TEST(StateDir, ComesFromTheEnvironmentAndIsCreated) {
    ScopedStateDir state;
    std::string dir = platform::StateDir();
    EXPECT_EQ(dir, state.dir() / "state");
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask removes the file type bits. StateDir sets the mode again with chmod after mkdir, so
    // a umask of 077, which would leave 0700, does not change the result.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}
