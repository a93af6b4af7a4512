// Windows of other processes, under a window manager: a second process finds a window by
// the dialog class and its caption, restores and raises it when it is minimised, and
// brings its open box to the front too.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/Windows.h"
#include "platform/windows/testing/WindowTesting.h"

namespace platform::testing {
namespace {

const char kTitle[] = "云梭部署服务器(v1.0)";
const DialogTemplate kDialogs[] = {
    {700, WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_SETFONT, WS_EX_APPWINDOW, 40, 40, 200, 80, "Omra",
     "MS Shell Dlg", 8, {}},
};
const ResourceTable kTable{kDialogs, {}, nullptr};
// Registered during static initialisation, so template 700 is there before a test creates its
// dialog.
ResourceRegistration registration(&kTable);

class ProcessesTest : public WindowTest {
protected:
    bool UseWindowManager() const override { return true; }

    // Runs the second process with the caption, pumping meanwhile; its output and status.
    static int RunProbe(const std::string& caption, std::string* output) {
        // The pipe carries the probe's standard output. A result of -1 means that the pipe could
        // not be made or that the probe did not exit normally, for instance because a signal ended
        // it.
        int fds[2];
        if (pipe(fds) != 0) return -1;
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            execl(WINDOWS_RESTORE_PROBE, WINDOWS_RESTORE_PROBE, caption.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails; _exit leaves without running the test process's exit
            // handlers in the child.
            _exit(127);
        }
        close(fds[1]);
        // An empty pipe must not block the read: the windows the probe acts on belong to this
        // process, so the loop has to get back to Pump.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        int status = 0;
        char buf[256];
        for (;;) {
            ssize_t n;
            while ((n = read(fds[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
            if (waitpid(pid, &status, WNOHANG) == pid) break;
            Pump(10);
        }
        // The probe may write between the last read and its exit, so what is left in the pipe is
        // collected here.
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
        close(fds[0]);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits for a client area on screen before minimising. A failed ASSERT returns from this
    // helper only, not from the calling test.
    void Minimise(CDialog& main) {
        main.ShowWindow(SW_SHOW);
        ASSERT_TRUE(PumpUntil([&] { return ScreenClientRect(main.m_hWnd).right > 0; }));
        Pump(300);
        Shot("shown");
        main.ShowWindow(SW_MINIMIZE);
        ASSERT_TRUE(PumpUntil([&] { return main.IsIconic() != FALSE; }, 5000)) << "the window did not minimise";
    }
};

TEST_F(ProcessesTest, PlacesTheProgramSetsHoldUnderTheWindowManager) {
    CDialog main(700);
    ASSERT_TRUE(main.Create(700));
    main.ShowWindow(SW_SHOW);
    ASSERT_TRUE(PumpUntil([&] { return ScreenClientRect(main.m_hWnd).right > 0; }));
    Pump(300);
    // The template's place, 40 x 40 dialog units: the frame there, the client area just
    // inside it, under the title bar.
    RECT r = ScreenClientRect(main.m_hWnd);
    // With base units of 6 x 13 pixels, 40 units across are 40 * 6 / 4 = 60 and 40 down are 40 *
    // 13 / 8 = 65. The upper limit for the top leaves 40 pixels for the title bar.
    EXPECT_NEAR(r.left, 60, 4);
    EXPECT_GE(r.top, 65);
    EXPECT_LE(r.top, 65 + 40);
    main.SetWindowPos(nullptr, 300, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    Pump(300);
    r = ScreenClientRect(main.m_hWnd);
    EXPECT_NEAR(r.left, 300, 4);
    EXPECT_GE(r.top, 200);
    EXPECT_LE(r.top, 200 + 40);
    main.DestroyWindow();
}

TEST_F(ProcessesTest, ASecondProcessRestoresAndRaisesAMinimisedWindow) {
    CDialog main(700);
    ASSERT_TRUE(main.Create(700));
    main.SetWindowText(kTitle);
    Minimise(main);
    std::string output;
    EXPECT_EQ(RunProbe(kTitle, &output), 0);
    EXPECT_EQ(output, "window\n");
    EXPECT_TRUE(PumpUntil([&] { return !main.IsIconic(); }, 5000)) << "the window stayed minimised";
    Pump(400);  // the window manager's restore animation
    Shot("restored");
    std::string none;
    EXPECT_EQ(RunProbe("no such window", &none), 1);
    main.DestroyWindow();
}

TEST_F(ProcessesTest, ASecondProcessBringsTheOpenBoxToTheFront) {
    CDialog main(700);
    ASSERT_TRUE(main.Create(700));
    // Replaces the template's caption "Omra", which the message box uses too, so that the search
    // by that caption below finds the box and not this dialog.
    main.SetWindowText(kTitle);
    main.ShowWindow(SW_SHOW);
    Pump(300);
    // Static because the timer callback is a plain function pointer and its lambda cannot capture
    // locals.
    static CDialog* owner;
    static std::string output;
    static int status;
    owner = &main;
    output.clear();
    // Set before MessageBox, which blocks until the box closes; the callback runs from the box's
    // own message loop.
    SetTimer(nullptr, 0, 50, [](HWND, UINT, UINT_PTR id, DWORD) {
        // The callback pumps messages itself, so a timer left running could enter it again.
        KillTimer(nullptr, id);
        HWND box = nullptr;
        PumpUntil([&] { return (box = FindWindowA(nullptr, "Omra")) != nullptr && IsWindowVisible(box); });
        Pump(300);
        owner->ShowWindow(SW_MINIMIZE);
        PumpUntil([] { return owner->IsIconic() != FALSE; }, 3000);
        status = RunProbe(kTitle, &output);
        PumpUntil([&] { return GetActiveWindow() == box; }, 3000);
        EXPECT_EQ(GetActiveWindow(), box) << "the box is not in front";
        Pump(400);
        Shot("box");
        // Closes the box, which lets the MessageBox call below return and the checks after it run.
        EndDialog(box, IDOK);
    });
    main.MessageBox("停止服务确定?", "Omra", MB_OKCANCEL);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "popup\n");
    main.DestroyWindow();
}

}  // namespace
}  // namespace platform::testing
