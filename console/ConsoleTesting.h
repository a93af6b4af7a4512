// What the console's tests share: the hosts their main made (the test program lives in
// host 1, the server's namespace), a database of each test's own behind the program's
// connection, the logger caught, and the boxes and dialogs answered while the GUI thread
// waits in their modal loops.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "configdb/Database.h"
#include "configdb/Settings.h"
#include "platform/Windows.h"
#include "platform/testing/Hosts.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestSupport.h"
#include "platform/windows/testing/WindowTesting.h"

namespace consoletest {

// Host 1 is the server (this program), hosts 2 onwards the clients.
constexpr int kHostCount = 3;

// Null when the hosts could not be made (not root, or a command failed): NoHostsReason.
platform::Hosts* TestHosts();
const std::string& NoHostsReason();

#define CONSOLE_NEEDS_HOSTS()                                                \
    do {                                                                     \
        if (!::consoletest::TestHosts()) GTEST_SKIP() << ::consoletest::NoHostsReason(); \
    } while (0)

// A path the layer hands out ('\\' separators) as other programs take it.
inline std::string LinuxPath(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// A command that holds the database file with BEGIN EXCLUSIVE, says "held" and keeps it
// for seconds (longer than the connection's busy wait), for a HostProcess.
inline std::string ExclusiveHolder(const std::string& database, int seconds = 10) {
    return "exec python3 -c \"import sqlite3, sys, time; c = sqlite3.connect(sys.argv[1], isolation_level=None); "
           "c.execute('BEGIN EXCLUSIVE'); print('held', flush=True); time.sleep(" + std::to_string(seconds) + ")\" " +
           platform::ShellQuote(LinuxPath(database));
}

class ConsoleTest : public platform::testing::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(CreateDatabase(dir_.path()), 0);
        g_AdoConn.Close();
        InitDatabaseConnection(dir_.path());
    }
    void TearDown() override {
        g_AdoConn.Close();
        WindowTest::TearDown();
    }

    // Runs body once, on a timer of the GUI thread, while the test's next call waits in
    // a modal loop (a box or a dialog).
    static void During(const std::function<void()>& body) {
        static std::function<void()> current;
        current = body;
        SetTimer(nullptr, 0, 50, [](HWND, UINT, UINT_PTR id, DWORD) {
            KillTimer(nullptr, id);
            std::function<void()> run = std::move(current);
            current = nullptr;
            if (run) run();
        });
    }
    // A shown top-level dialog of that caption, the newest first; null after the time-out.
    static HWND WaitForDialog(const std::string& caption, int timeoutMs = 5000) {
        HWND found = nullptr;
        PumpUntil([&] { return (found = FindWindowA(WC_DIALOG, caption.c_str())) != nullptr && IsWindowVisible(found); },
                  timeoutMs);
        return found && IsWindowVisible(found) ? found : nullptr;
    }
    // The text of a message box.
    static std::string BoxText(HWND box) { return Text(GetDlgItem(box, 0xFFFF)); }
    // The next box of that caption is checked for its text and ended with button; its
    // text lands in *seen.
    static void AnswerBox(const std::string& caption, int button, std::string* seen = nullptr) {
        During([caption, button, seen] {
            HWND box = WaitForDialog(caption);
            if (!box) {
                ADD_FAILURE() << "no box \"" << caption << "\"";
                return;
            }
            if (seen) *seen = BoxText(box);
            Pump(50);
            EndDialog(box, button);
        });
    }
    // The text check inside a part of a control (client coordinates): the pixels near the
    // text colour span the text's extent in font (the glyphs' side bearings allowed for)
    // and start near the part's left edge. No golden images.
    static ::testing::AssertionResult TextInk(HWND control, const RECT& part, const std::string& text, HFONT font,
                                              COLORREF colour = GetSysColor(COLOR_BTNTEXT)) {
        RECT screen = platform::testing::ScreenClientRect(control);
        RECT r{screen.left + part.left, screen.top + part.top, screen.left + part.right, screen.top + part.bottom};
        HDC dc = GetDC(control);
        SelectObject(dc, font);
        SIZE extent{};
        GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &extent);
        ReleaseDC(control, dc);
        Ink ink = InkIn(Shot("text"), r, colour, 100);
        if (!ink.found()) return ::testing::AssertionFailure() << "no ink of the text colour";
        if (std::abs(ink.width() - extent.cx) > 4)
            return ::testing::AssertionFailure() << "ink " << ink.width() << " px wide, text extent " << extent.cx;
        if (ink.left - r.left > 8) return ::testing::AssertionFailure() << "ink starts at " << ink.left - r.left;
        return ::testing::AssertionSuccess();
    }
    // The caption of boxes owned by the program's windows: the program's name.
    static std::string AppName() { return AfxGetAppName(); }

    platform::TempDir dir_;
};

}  // namespace consoletest
