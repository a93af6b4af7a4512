/*
 * Tests the bar and the cursor arithmetic directly, and the redrawn picture in a real terminal.
 * For the latter the test starts its own executable again inside tmux with DISPLAY_PROBE set, and
 * a static initializer there draws the picture in place of running tests. The two processes meet
 * through a marker file: the probe creates it when drawing is done, and the test waits for it
 * before capturing the screen.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "imagetool/ConsoleDisplay.h"
#include "platform/testing/TestSupport.h"

using platform::RunCapture;

namespace {

TEST(ConsoleDisplay, BarShowsFiftieths) {
    struct Case {
        int percent;
        int full;
    };
    // Each mark stands for two percent, rounded down, so 1 still shows none and 99 shows 49.
    const Case cases[] = {{0, 0}, {1, 0}, {2, 1}, {50, 25}, {99, 49}, {100, 50}};
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        PrintBar(c.percent);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        std::string expected = "[" + std::string(c.full, '>') + std::string(50 - c.full, '-') + "](" +
                               std::to_string(c.percent) + "%)";
        EXPECT_EQ(out, expected) << c.percent;
    }
}

TEST(ConsoleDisplay, CursorAfterCountsLinesAndWraps) {
    struct Case {
        COORD start;
        std::string text;
        int width;
        SHORT column, row;
    };
    // In the 25-character case the text starts at column 5, so it fills the rest of row 2 and all
    // of rows 3 and 4, and the cursor rests in column 9 of row 4 with its wrap pending.
    const Case cases[] = {
        {{0, 0}, "", 80, 0, 0},
        {{0, 3}, "abc\n", 80, 0, 4},
        {{0, 3}, "abc\nde", 80, 2, 4},
        {{0, 0}, std::string(10, 'x'), 10, 9, 0},         // last column: the wrap is still pending
        {{0, 0}, std::string(10, 'x') + "\n", 10, 0, 1},  // the line break takes the pending wrap
        {{0, 0}, std::string(11, 'x'), 10, 1, 1},
        {{5, 2}, std::string(25, 'x'), 10, 9, 4},
        {{0, 0}, "\tx", 80, 9, 0},
    };
    for (const Case& c : cases) {
        COORD end = CursorAfter(c.start, c.text, c.width);
        EXPECT_EQ(end.X, c.column) << c.text;
        EXPECT_EQ(end.Y, c.row) << c.text;
    }
}

// Runs in a terminal of 40 rows: fills the screen, prints a header on its last row and
// redraws a picture of six lines 30 times, as the image tool's display does.
void Probe(const char* done) {
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    // These 39 lines and the header fill all 40 rows, and the header's line break scrolls once, so
    // the picture is anchored on the bottom row and its first drawing must scroll.
    for (int i = 0; i < 39; ++i) ConsolePrint("filler %d\n", i);
    ConsolePrint("HEADER\n");
    ProgressPicture picture(console);
    picture.Anchor();
    for (int round = 0; round < 30; ++round) {
        picture.BeginDraw();
        ConsolePrint("\n");
        PrintBar(round);
        ConsolePrint("\nround %d\n\nline four\nline five %d\n", round, round);
        picture.EndDraw();
        // The last round is not blanked, so its picture is still standing when the screen is
        // captured.
        if (round < 29) {
            usleep(5000);
            picture.Blank();
        }
    }
    fflush(stdout);
    // The marker is created only after the flush, so once it exists the whole picture has been
    // written to the terminal.
    FILE* f = fopen(done, "w");
    if (f) fclose(f);
    // Leaves at once, without running the tests or any exit handlers; _exit does not flush stdio
    // either, hence the explicit flush above.
    _exit(0);
}

// Initialized before main, so the probe takes over before gtest starts; without the variable it
// does nothing.
const bool probeStarted = [] {
    const char* done = getenv("DISPLAY_PROBE");
    if (done && *done) Probe(done);
    return false;
}();

TEST(ConsoleDisplay, PictureStaysInPlaceWhenDrawingScrollsTheScreen) {
    if (!platform::HaveCommand("tmux")) GTEST_SKIP() << "needs tmux";
    platform::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string done = dir / "done";
    // A private socket gives the test its own tmux server, so kill-server below cannot end the
    // user's sessions.
    std::string socket = "-S " + platform::ShellQuote(dir / "tmux.sock");
    char self[4096];
    // readlink adds no terminating zero, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // The sleep keeps the pane open after the probe exits, as its screen would otherwise be gone
    // before the capture.
    std::string command = "tmux " + socket + " new-session -d -x 100 -y 40 'DISPLAY_PROBE=" + done + " " + self +
                          "; sleep 60'";
    ASSERT_EQ(platform::Run(command), 0);
    bool finished = false;
    // Polls 200 times at 50 ms, about ten seconds at most.
    for (int i = 0; i < 200 && !finished; ++i) {
        finished = access(done.c_str(), F_OK) == 0;
        if (!finished) usleep(50 * 1000);
    }
    std::string screen = RunCapture("tmux " + socket + " capture-pane -p");
    platform::Run("tmux " + socket + " kill-server >/dev/null 2>&1");
    // Checked only after the server has been stopped, so a probe that never finishes leaves no
    // tmux running.
    ASSERT_TRUE(finished) << screen;

    std::vector<std::string> rows;
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    int header = -1, rounds = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] == "HEADER") header = static_cast<int>(i);
        // A start position that failed to follow the scroll would leave older pictures above the
        // new one, each with its own "round" line.
        if (rows[i].rfind("round ", 0) == 0) ++rounds;
    }
    ASSERT_GE(header, 0) << screen;
    EXPECT_EQ(rounds, 1) << screen;  // one picture, not a trail of them
    ASSERT_GE(rows.size(), static_cast<size_t>(header + 6)) << screen;
    EXPECT_EQ(rows[header + 1], "") << screen;
    // Round 29 gives 29 * 50 / 100 = 14 marks; the bar stands two rows below the header because
    // the picture opens with a line break.
    EXPECT_EQ(rows[header + 2], "[" + std::string(14, '>') + std::string(36, '-') + "](29%)") << screen;
    EXPECT_EQ(rows[header + 3], "round 29") << screen;
    EXPECT_EQ(rows[header + 6], "line five 29") << screen;
    EXPECT_EQ(rows[header - 1], "filler 38") << screen;
}

}  // namespace
