// Messages across threads: senders wait and get 0 once the window is gone, a deferred
// TerminateThread reaches a blocked sender, posts for a window gone are dropped, and
// KillTimer and EndDialog work from any thread.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Windows.h"
#include "platform/windows/testing/WindowTesting.h"

namespace platform::testing {
namespace {

const DialogControl kControls[] = {
    {"Static", "messages", 1000, SS_LEFT | WS_VISIBLE, 0, 7, 7, 100, 10},
};
const DialogTemplate kDialogs[] = {
    {200, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT, 0, 10, 10, 150, 60, "Messages", "MS Shell Dlg", 8, kControls},
};
const ResourceTable kTable{kDialogs, {}, nullptr};
// Defined at namespace scope, so its constructor has run by the time a test asks for dialog 200.
ResourceRegistration registration(&kTable);

constexpr UINT kAsk = WM_APP + 1;

// A dialog that counts what reaches it. OnAsk answers with its WPARAM plus one, so for the values
// sent here a real answer is at least 1 and cannot be mistaken for the 0 that stands for a window
// that is gone.
class Answering : public CDialog {
public:
    Answering() : CDialog(200) {}
    std::atomic<int> asked{0};
    std::atomic<int> ticks{0};
    int initEnds = 0;  // OnInitDialog ends the dialog with this result when set
    std::atomic<bool> started{false};

protected:
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        if (initEnds) EndDialog(initEnds);
        // Set last, after any early EndDialog: another thread polls this flag and ends the dialog
        // as soon as it is true.
        started = true;
        return TRUE;
    }
    afx_msg LRESULT OnAsk(WPARAM w, LPARAM) {
        ++asked;
        return static_cast<LRESULT>(w) + 1;
    }
    afx_msg void OnTimer(UINT_PTR) { ++ticks; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Answering, CDialog)
    ON_MESSAGE(kAsk, &Answering::OnAsk)
    ON_WM_TIMER()
END_MESSAGE_MAP()

class MessagesTest : public WindowTest {};

TEST_F(MessagesTest, EightSendersReturnAndGetZeroOnceTheWindowEnds) {
    Answering dialog;
    ASSERT_TRUE(dialog.Create(200));
    HWND hwnd = dialog.m_hWnd;
    std::atomic<int> answered{0}, zeros{0}, finished{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0;; ++i) {
                // The numbers of sender t start at t * 1000: with t = 2 and i = 3 it sends 2003
                // and expects 2004, so an answer handed to the wrong sender is likely to show as a
                // mismatch.
                LRESULT r = SendMessageA(hwnd, kAsk, static_cast<WPARAM>(t * 1000 + i), 0);
                if (r == 0) {
                    ++zeros;
                    break;
                }
                EXPECT_EQ(r, t * 1000 + i + 1);
                ++answered;
            }
            ++finished;
        });
    // Eighty answers, ten per sender on average, make sure the senders are busy when the window is
    // destroyed under them.
    ASSERT_TRUE(PumpUntil([&] { return answered.load() >= 80; }));
    dialog.DestroyWindow();
    // Checked before the joins, so a stuck sender is reported here before join() blocks on it.
    EXPECT_TRUE(PumpUntil([&] { return finished.load() == 8; }, 5000)) << "a sender still waits";
    for (auto& s : senders) s.join();
    EXPECT_EQ(zeros.load(), 8);
    // No question may be handled without its sender getting the answer, so both counts must agree.
    EXPECT_EQ(dialog.asked.load(), answered.load());
    // A window without a handle answers 0 at once, on any thread.
    std::thread late([&] { EXPECT_EQ(SendMessageA(hwnd, kAsk, 1, 0), 0); });
    late.join();
}

TEST_F(MessagesTest, TerminateThreadReachesASenderWaitingForTheGuiThread) {
    Answering dialog;
    ASSERT_TRUE(dialog.Create(200));
    HWND hwnd = dialog.m_hWnd;
    // Static because a lambda without captures is needed to convert to the thread function
    // pointer, and such a lambda can still use a static local.
    static HWND target;
    target = hwnd;
    HANDLE sender = CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return static_cast<DWORD>(SendMessageA(target, kAsk, 41, 0)); }, nullptr, 0,
        nullptr);
    ASSERT_NE(sender, nullptr);
    // The GUI thread does not pump: the sender stays blocked in its wait.
    EXPECT_EQ(WaitForSingleObject(sender, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(TerminateThread(sender, 9));
    EXPECT_EQ(WaitForSingleObject(sender, 2000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(sender, &code);
    // 9 is the code given to TerminateThread; a send that was answered would have ended the thread
    // with 41 + 1 = 42.
    EXPECT_EQ(code, 9u);
    // The message it left behind is still handled safely.
    Pump(50);
    EXPECT_EQ(dialog.asked.load(), 1);
    CloseHandle(sender);
}

TEST_F(MessagesTest, PostsForAWindowThatIsGoneAreDropped) {
    Answering dialog;
    ASSERT_TRUE(dialog.Create(200));
    HWND hwnd = dialog.m_hWnd;
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(PostMessageA(hwnd, kAsk, 1, 0));
    });
    poster.join();
    // Nothing has pumped since the posts, so the three messages are still waiting when the window
    // goes. The Pump that follows gives them their chance to arrive.
    dialog.DestroyWindow();
    Pump(50);
    EXPECT_EQ(dialog.asked.load(), 0);
    // Cleared first, so that the 1400 below can only come from the failed post.
    SetLastError(0);
    EXPECT_FALSE(PostMessageA(hwnd, kAsk, 1, 0));
    EXPECT_EQ(GetLastError(), 1400u);
}

TEST_F(MessagesTest, KillTimerFromAnotherThreadStopsTheTicks) {
    Answering dialog;
    ASSERT_TRUE(dialog.Create(200));
    ASSERT_NE(dialog.SetTimer(1, 10), 0u);
    ASSERT_TRUE(PumpUntil([&] { return dialog.ticks.load() >= 3; }));
    std::thread killer([&] { EXPECT_TRUE(dialog.KillTimer(1)); });
    killer.join();
    int seen = dialog.ticks.load();
    // At 10 ms a tick, a timer still alive would add several ticks in this time.
    Pump(100);
    EXPECT_EQ(dialog.ticks.load(), seen);
    // The timer is already gone, so a second kill has nothing to stop and answers FALSE.
    EXPECT_FALSE(dialog.KillTimer(1));
    dialog.DestroyWindow();
}

TEST_F(MessagesTest, EndDialogWorksFromAThreadAndBeforeTheRunStarts) {
    {
        Answering dialog;
        std::thread ender([&] {
            while (!dialog.started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            dialog.EndDialog(7);
        });
        EXPECT_EQ(dialog.DoModal(), 7);
        ender.join();
    }
    {
        Answering dialog;
        dialog.EndDialog(5);  // no window yet: the run ends as it starts
        EXPECT_EQ(dialog.DoModal(), 5);
    }
    {
        Answering dialog;
        // Here EndDialog runs inside OnInitDialog, on the GUI thread, while DoModal is still
        // setting up.
        dialog.initEnds = 3;
        EXPECT_EQ(dialog.DoModal(), 3);
        EXPECT_EQ(dialog.m_hWnd, nullptr);
    }
}

TEST_F(MessagesTest, AWindowCallOffTheGuiThreadFailsTheCheck) {
    Answering dialog;
    ASSERT_TRUE(dialog.Create(200));
    HWND hwnd = dialog.m_hWnd;
    // Buffered output is written out before the fork; otherwise parent and child would both hold a
    // copy of it.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        // The check is expected to abort the process, so the call is made in a child. If it does
        // not fire, the child reaches _exit(0) and the SIGABRT expectation in the parent fails.
        std::thread off([&] { SetWindowTextA(hwnd, "from another thread"); });
        off.join();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
    dialog.DestroyWindow();
}

}  // namespace
}  // namespace platform::testing
