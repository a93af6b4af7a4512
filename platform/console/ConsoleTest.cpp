/*
 * Checks the console calls by running this same test binary a second time as a probe, since the
 * calls act on a process's own standard output. A test starts it with CONSOLE_PROBE set to a
 * report path; a static initialiser sees the variable, makes the calls, writes their answers to
 * the report and exits before main. The test then reads the report into a map and compares it. In
 * one test the probe's output is a pipe and the calls must fail; in the other it is an 80 by 24
 * tmux pane, whose captured text is checked as well.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <vector>
#include <sstream>
#include <string>

#include "platform/Win32.h"
#include "platform/testing/TestSupport.h"

using platform::RunCapture;
using platform::TempDir;

namespace {

std::string SelfPath() {
    char path[4096];
    // readlink adds no terminating zero, so one byte of the buffer is held back for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    path[n] = 0;
    return path;
}

// Runs inside the terminal: exercises the console calls and writes what they answered to
// the file named by CONSOLE_PROBE, one "name value" line each.
void Probe(const char* report) {
    FILE* r = fopen(report, "w");
    if (!r) _exit(2);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    fprintf(r, "same-handle %d\n", out == GetStdHandle(STD_OUTPUT_HANDLE));
    // "abc" ends without a newline and nothing here flushes it, yet the test expects the cursor
    // right after it: the query has to see output that stdio may still hold.
    printf("first line\nabc");
    CONSOLE_SCREEN_BUFFER_INFO info{};
    BOOL ok = GetConsoleScreenBufferInfo(out, &info);
    fprintf(r, "info %d %d %d %d %d\n", ok, info.dwSize.X, info.dwSize.Y, info.dwCursorPosition.X,
            info.dwCursorPosition.Y);
    ok = SetConsoleCursorPosition(out, COORD{10, 5});
    printf("HERE");
    fprintf(r, "move %d\n", ok);
    ok = SetConsoleCursorPosition(out, COORD{0, 7});
    printf("AAAAAAAAAAAAAAAAAAAA");
    DWORD written = 0;
    CONSOLE_SCREEN_BUFFER_INFO before{}, after{};
    GetConsoleScreenBufferInfo(out, &before);
    BOOL filled = FillConsoleOutputCharacterA(out, '.', 4, COORD{2, 7}, &written);
    GetConsoleScreenBufferInfo(out, &after);
    fprintf(r, "fill %d %u %d %d %d %d\n", filled, written, before.dwCursorPosition.X,
            before.dwCursorPosition.Y, after.dwCursorPosition.X, after.dwCursorPosition.Y);
    // A fill that wraps onto the next row and one clipped at the screen's last cell.
    SetConsoleCursorPosition(out, COORD{0, 9});
    printf("BBBBBBBBBB\nBBBBBBBBBB");
    // 80 + 3 = 83 characters from column 5: 75 fill row 9 to its end and 8 go on to row 10.
    FillConsoleOutputCharacterA(out, ' ', info.dwSize.X + 3, COORD{5, 9}, &written);
    fprintf(r, "wrap %u\n", written);
    FillConsoleOutputCharacterA(out, '#', 100000, COORD{static_cast<SHORT>(info.dwSize.X - 3),
                                                       static_cast<SHORT>(info.dwSize.Y - 1)}, &written);
    fprintf(r, "clip %u\n", written);
    // Cleared first so that the code reported below comes from this call. A row equal to the
    // height is the first one below the screen.
    SetLastError(0);
    ok = SetConsoleCursorPosition(out, COORD{0, static_cast<SHORT>(info.dwSize.Y)});
    fprintf(r, "outside %d %u\n", ok, GetLastError());
    SetConsoleCursorPosition(out, COORD{0, 12});
    // _exit does not flush stdio, so both streams are written out by hand; "done" goes last to
    // mark a complete report.
    fflush(stdout);
    fprintf(r, "done 1\n");
    fclose(r);
    _exit(0);
}

// The probe runs before main when its environment variable is set.
const bool probeStarted = [] {
    const char* report = getenv("CONSOLE_PROBE");
    if (report && *report) Probe(report);
    return false;
}();

// A file that does not exist yet gives an empty map, which lets a caller poll. Lines split at
// their first space, so "info 1 80 24 3 1" is stored as "info" with "1 80 24 3 1".
std::map<std::string, std::string> ReadReport(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t space = line.find(' ');
        if (space != std::string::npos) values[line.substr(0, space)] = line.substr(space + 1);
    }
    return values;
}

}  // namespace

TEST(Console, CallsFailWhenOutputIsNotATerminal) {
    // The probe's stdout is a pipe here; its report names what each call answered.
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string report = dir / "report";
    RunCapture("CONSOLE_PROBE=" + report + " " + SelfPath() + " </dev/null 2>&1");
    auto values = ReadReport(report);
    EXPECT_EQ(values["same-handle"], "1");
    // Compares the success flag alone; what a failed call leaves in info is not fixed by this
    // test.
    EXPECT_EQ(values["info"].substr(0, 1), "0");
    EXPECT_EQ(values["move"], "0");
    EXPECT_EQ(values["fill"].substr(0, 3), "0 0");
    EXPECT_EQ(values["outside"], "0 6");
    EXPECT_EQ(values["done"], "1");
}

TEST(Console, CursorAndFillWorkOnTerminalScreen) {
    if (!platform::HaveCommand("tmux")) GTEST_SKIP() << "needs tmux";
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string report = dir / "report";
    // A socket of its own gives the test a separate tmux server, so kill-server below ends no
    // other session.
    std::string socket = "-S " + platform::ShellQuote(dir / "tmux.sock");
    // The sleep keeps the pane open after the probe exits; without it the screen would be gone
    // before the capture.
    std::string command = "tmux " + socket + " new-session -d -x 80 -y 24 'CONSOLE_PROBE=" + report + " " +
                          SelfPath() + "; sleep 60'";
    ASSERT_EQ(platform::Run(command), 0);
    std::map<std::string, std::string> values;
    // new-session -d returns without waiting for the probe, so the report is polled, sleeping 200
    // times 50 ms or ten seconds at most.
    for (int i = 0; i < 200; ++i) {
        values = ReadReport(report);
        if (values.count("done")) break;
        usleep(50 * 1000);
    }
    std::string screen = RunCapture("tmux " + socket + " capture-pane -p");
    // Stopped before the assertions, since a failed ASSERT returns at once and would leave the
    // server running.
    platform::Run("tmux " + socket + " kill-server >/dev/null 2>&1");
    ASSERT_EQ(values["done"], "1") << screen;

    EXPECT_EQ(values["info"], "1 80 24 3 1");  // screen size, cursor after "abc" on row 1
    EXPECT_EQ(values["move"], "1");
    EXPECT_EQ(values["fill"], "1 4 20 7 20 7");  // the cursor did not move
    EXPECT_EQ(values["wrap"], "83");
    EXPECT_EQ(values["clip"], "3");
    EXPECT_EQ(values["outside"], "0 87");

    std::vector<std::string> rows;
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    ASSERT_GE(rows.size(), 24u) << screen;
    EXPECT_EQ(rows[0], "first line");
    EXPECT_EQ(rows[5], "          HERE");
    EXPECT_EQ(rows[7], "AA....AAAAAAAAAAAAAA");
    EXPECT_EQ(rows[9], "BBBBB");   // the rest of row 9 and the first 8 columns of row 10 blanked
    EXPECT_EQ(rows[10], "        BB");
    EXPECT_EQ(rows[23], std::string(77, ' ') + "###");
}
