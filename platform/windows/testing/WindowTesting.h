// The harness of every window test: a display of the test's own (Xvfb, started by the
// first fixture that needs it, never at test discovery), openbox when a test asks for a
// window manager, a fixed toolkit environment, and helpers that find windows and
// controls, read texts, press and type through the X server (xdotool), grab and probe
// the screen, and check that a text is on screen where its control shows it.
//
// Link platform_windows. A test that needs a window manager overrides
// WindowTest::UseWindowManager. Screen grabs go to ./screenshots under the test's build
// folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/Kernel.h"
#include "platform/windows/WinGdi.h"
#include "platform/windows/WinUser.h"
#include "platform/windows/testing/Probe.h"

namespace platform::testing {

// Starts a program with the test's display; it ends with the test process.
inline pid_t Spawn(const std::vector<std::string>& argv, int keepFd = -1) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    if (!std::getenv("DEPLOY_TEST_VERBOSE")) dup2(null, 2);
    for (int fd = 3; fd < 256; ++fd)
        if (fd != keepFd) close(fd);
    execvp(args[0], args.data());
    _exit(127);
}

inline void Reap(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    pid = -1;
}

// The process's own X display.
class TestDisplay {
public:
    static TestDisplay& Get() {
        static TestDisplay* display = new TestDisplay;  // kept to the end: atexit reaps it
        return *display;
    }
    bool ok() const { return !name_.empty(); }
    const std::string& name() const { return name_; }
    // The socket file through which programs in other network namespaces reach it.
    std::string socketPath() const { return "/tmp/.X11-unix/X" + name_.substr(1); }

    bool StartWindowManager() {
        if (wm_ > 0) return true;
        wm_ = Spawn({"openbox", "--sm-disable"});
        for (int i = 0; i < 200; ++i) {
            if (WindowManagerRunning()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

private:
    // A server that ends before it names its display (seen once in a while on a loaded
    // machine) is tried again.
    TestDisplay() {
        for (int attempt = 0; attempt < 3 && name_.empty(); ++attempt) Start();
    }
    void Start() {
        int fds[2];
        if (pipe(fds) != 0) return;
        std::string fd = std::to_string(fds[1]);
        xvfb_ = Spawn({"Xvfb", "-displayfd", fd, "-screen", "0", "1280x1024x24", "-dpi", "96", "-nolisten", "tcp"},
                      fds[1]);
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (poll(&p, 1, 10000) > 0) {
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) {
            Reap(xvfb_);
            return;
        }
        name_ = ":" + number;
        setenv("DISPLAY", name_.c_str(), 1);
        std::atexit([] {
            TestDisplay& d = Get();
            Reap(d.wm_);
            Reap(d.xvfb_);
        });
    }
    std::string name_;
    pid_t xvfb_ = -1;
    pid_t wm_ = -1;
};

inline std::string Hex(COLORREF c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", GetRValue(c), GetGValue(c), GetBValue(c));
    return buf;
}

class WindowTest : public ::testing::Test {
protected:
    virtual bool UseWindowManager() const { return false; }

    // Runs the dialog modally; script runs once, on the first tick of a timer of every
    // `ms`, inside the run on the window's thread.
    template <class Dialog>
    static INT_PTR RunModal(Dialog& dialog, const std::function<void()>& script, UINT ms = 30) {
        static const std::function<void()>* current;
        static bool done;
        current = &script;
        done = false;
        UINT_PTR timer = SetTimer(nullptr, 0, ms, [](HWND, UINT, UINT_PTR, DWORD) {
            if (done) return;
            done = true;
            (*current)();
        });
        INT_PTR result = dialog.DoModal();
        KillTimer(nullptr, timer);
        return result;
    }

    void SetUp() override {
        // A window test that hangs ends its process instead of holding the run.
        alarm(90);
        // The toolkit's environment is fixed, whatever the machine's.
        setenv("GDK_BACKEND", "x11", 1);
        setenv("GTK_THEME", "Adwaita", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("G_DEBUG", "fatal-criticals", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        unsetenv("WAYLAND_DISPLAY");
        static std::string runtime = [] {
            char dir[] = "/tmp/deploy-xdg-XXXXXX";
            return std::string(mkdtemp(dir) ? dir : "/tmp");
        }();
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        TestDisplay& display = TestDisplay::Get();
        ASSERT_TRUE(display.ok()) << "Xvfb did not start";
        if (UseWindowManager()) {
            ASSERT_TRUE(display.StartWindowManager()) << "openbox did not start";
        }
        static char name[] = "windowtest";
        static char* argv[] = {name, nullptr};
        ASSERT_TRUE(platform::StartWindows(1, argv)) << "the window library did not start on " << display.name();
        OnToolkitAssertion([](const char* file, int line, const char* condition, const char* message) {
            ADD_FAILURE() << "toolkit assertion at " << file << ":" << line << ": " << condition << " " << message;
        });
    }

    void TearDown() override { alarm(0); }

    // Lets messages, paints and the toolkit run for a while.
    static void Pump(int milliseconds = 0) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        do {
            platform::PumpWindows();
            if (milliseconds) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < end);
    }

    // Pumps until done() holds; false after the time-out.
    static bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            platform::PumpWindows();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        platform::PumpWindows();
        return done();
    }

    // Runs xdotool against the test's display, the GUI thread pumping meanwhile.
    static bool Xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t pid = Spawn(argv);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            platform::PumpWindows();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        Pump(30);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Keys as xdotool names them ("ctrl+c", "Return", "KP_3"), typed into the window that
    // has the X focus; the pointer is moved into hwnd's window first when one is given.
    static bool Key(const std::string& keys, HWND hwnd = nullptr) {
        if (hwnd) MovePointerInto(hwnd);
        return Xdotool({"key", keys});
    }

    static void MovePointerInto(HWND hwnd) {
        RECT r = ScreenClientRect(hwnd);
        Xdotool({"mousemove", std::to_string((r.left + r.right) / 2), std::to_string((r.top + r.bottom) / 2)});
    }

    // A press by the path a real click takes: the X server's pointer, button 1, at the
    // middle of the control (or at x, y of its client area).
    static bool Click(HWND control, int x = -1, int y = -1) {
        RECT r = ScreenClientRect(control);
        int px = x < 0 ? (r.left + r.right) / 2 : r.left + x, py = y < 0 ? (r.top + r.bottom) / 2 : r.top + y;
        return Xdotool({"mousemove", std::to_string(px), std::to_string(py), "click", "1"});
    }

    // Moves the pointer over the control (to x, y of its client area), as a user's hand
    // does before a press.
    static bool Hover(HWND control, int x, int y) {
        RECT r = ScreenClientRect(control);
        bool ok = Xdotool({"mousemove", std::to_string(r.left + x - 3), std::to_string(r.top + y)});
        ok = Xdotool({"mousemove", std::to_string(r.left + x), std::to_string(r.top + y)}) && ok;
        Pump(100);
        return ok;
    }

    // The window manager's (or the X server's) resize of a top-level window.
    static bool ResizeFromOutside(HWND top, int width, int height) {
        return Xdotool({"windowsize", std::to_string(XWindowOf(top)), std::to_string(width), std::to_string(height)});
    }

    static std::string Text(HWND hwnd) {
        char buffer[4096];
        GetWindowTextA(hwnd, buffer, sizeof buffer);
        return buffer;
    }

    // Saves the screen as ./screenshots/<test name>-<tag>.png and returns the grab.
    static ScreenShot Shot(const std::string& tag) {
        Pump(20);
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "shot";
        for (char& c : name)
            if (c == '/') c = '_';
        mkdir("screenshots", 0755);
        SaveScreen("screenshots/" + name + "-" + tag + ".png");
        return GrabScreen();
    }

    // The columns and rows inside rect (screen coordinates) holding ink of the colour: a
    // pixel nearer to it than to the background (the commonest colour there), or, with a
    // tolerance, within that distance of it in every channel.
    struct Ink {
        int left = 0, right = -1, top = 0, bottom = -1;
        bool found() const { return right >= left; }
        int width() const { return right - left + 1; }
    };
    static int Distance(COLORREF a, COLORREF b) {
        int r = GetRValue(a) - GetRValue(b), g = GetGValue(a) - GetGValue(b), bl = GetBValue(a) - GetBValue(b);
        return r * r + g * g + bl * bl;
    }
    static Ink InkIn(const ScreenShot& shot, const RECT& rect, COLORREF colour, int tolerance = -1) {
        std::map<COLORREF, int> counts;
        for (int y = rect.top; y < rect.bottom; ++y)
            for (int x = rect.left; x < rect.right; ++x) counts[shot.At(x, y)]++;
        COLORREF background = 0;
        int most = -1;
        for (auto& [c, n] : counts)
            if (n > most) most = n, background = c;
        Ink ink{rect.right, rect.left - 1, rect.bottom, rect.top - 1};
        for (int y = rect.top; y < rect.bottom; ++y)
            for (int x = rect.left; x < rect.right; ++x) {
                COLORREF p = shot.At(x, y);
                bool near = tolerance >= 0 ? std::abs(GetRValue(p) - GetRValue(colour)) <= tolerance &&
                                                 std::abs(GetGValue(p) - GetGValue(colour)) <= tolerance &&
                                                 std::abs(GetBValue(p) - GetBValue(colour)) <= tolerance
                                           : p != background && Distance(p, colour) < Distance(background, colour) &&
                                                 Distance(p, background) * 16 >= Distance(background, colour);
                if (!near) continue;
                ink.left = std::min(ink.left, x), ink.right = std::max(ink.right, x);
                ink.top = std::min(ink.top, y), ink.bottom = std::max(ink.bottom, y);
            }
        return ink;
    }

    enum class Align { Left, Centre, Right };

    // The text check: in the control's client area on screen, the pixels near the text
    // colour span the library's extent of the expected text (with the control's font)
    // within 2 pixels, placed as the alignment says within 2 pixels. No golden images.
    // A tolerance (per channel) picks the ink over a background of several colours.
    static ::testing::AssertionResult ShowsText(HWND control, const std::string& text, COLORREF colour, Align align,
                                                HFONT font = nullptr, int tolerance = -1) {
        RECT r = ScreenClientRect(control);
        ScreenShot shot = Shot("text");
        HDC hdc = GetDC(control);
        HFONT f = font ? font : reinterpret_cast<HFONT>(SendMessageA(control, WM_GETFONT, 0, 0));
        if (f) SelectObject(hdc, f);
        SIZE extent{0, 0};
        GetTextExtentPoint32A(hdc, text.c_str(), static_cast<int>(text.size()), &extent);
        ReleaseDC(control, hdc);
        Ink ink = InkIn(shot, r, colour, tolerance);
        if (!ink.found()) return ::testing::AssertionFailure() << "no pixel near " << Hex(colour) << " in the control";
        if (std::abs(ink.width() - extent.cx) > 2)
            return ::testing::AssertionFailure() << "ink " << ink.width() << " px wide, text extent " << extent.cx;
        int expected = align == Align::Left    ? r.left
                       : align == Align::Right ? r.right - extent.cx
                                               : r.left + (r.right - r.left - extent.cx) / 2;
        if (std::abs(ink.left - expected) > 2)
            return ::testing::AssertionFailure() << "ink starts at " << ink.left - r.left << ", expected "
                                                 << expected - r.left;
        return ::testing::AssertionSuccess();
    }
};

}  // namespace platform::testing
