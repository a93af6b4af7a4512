// Input through the X server: keys reach PreTranslateMessage as virtual keys before the
// dialog keys, also in a dialog of statics only; Alt+Space opens the system menu and its
// items arrive as WM_SYSCOMMAND; a size change from outside passes WM_SIZING, then
// WM_SIZE.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Windows.h"
#include "platform/windows/testing/WindowTesting.h"

namespace platform::testing {
namespace {

const DialogControl kStatics[] = {
    {"Static", "status", 1002, SS_CENTER | SS_CENTERIMAGE | WS_VISIBLE, 0, 7, 47, 340, 39},
    {"Static", "title", 1004, SS_CENTER | WS_VISIBLE, 0, 7, 7, 340, 16},
};
const DialogTemplate kDialogs[] = {
    {300, WS_POPUP | WS_SYSMENU | WS_THICKFRAME | DS_SETFONT, 0, 20, 20, 354, 132, "Keys", "MS Shell Dlg", 8, kStatics},
};
const StringResource kStrings[] = {{101, "&About Keys..."}};
const ResourceTable kTable{kDialogs, kStrings, nullptr};
ResourceRegistration registration(&kTable);

constexpr UINT kAboutCommand = 16;

// Shaped as the client's windows: Ctrl+C or Ctrl+keypad 3 ends it, Enter and Esc are
// swallowed, the system menu gets an About entry, sizes are held in limits.
class KeyDialog : public CDialog {
public:
    KeyDialog() : CDialog(300) {}
    std::vector<UINT> keys;
    std::vector<UINT> commands;
    std::atomic<bool> commanded{false};
    std::vector<RECT> sizings;
    std::vector<SIZE> sizes;
    int maxWidth = 600, maxHeight = 300;

protected:
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        CMenu* menu = GetSystemMenu(FALSE);
        CString about;
        if (menu && about.LoadString(101)) {
            menu->AppendMenu(MF_SEPARATOR);
            menu->AppendMenu(MF_STRING, kAboutCommand, about);
        }
        return TRUE;
    }
    BOOL PreTranslateMessage(MSG* msg) override {
        if (msg->message == WM_KEYDOWN) {
            keys.push_back(static_cast<UINT>(msg->wParam));
            if ((msg->wParam == 67 || msg->wParam == 99) && GetKeyState(VK_CONTROL) < 0) {
                EndDialog(IDCANCEL);
                return TRUE;
            }
            if (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE) return TRUE;
        }
        return CDialog::PreTranslateMessage(msg);
    }
    afx_msg void OnSysCommand(UINT id, LPARAM l) {
        commands.push_back(id);
        commanded = true;
        if (id != kAboutCommand) CDialog::OnSysCommand(id, l);
    }
    afx_msg void OnSizing(UINT edge, LPRECT r) {
        CDialog::OnSizing(edge, r);
        sizings.push_back(*r);
        if (r->right - r->left > maxWidth) r->right = r->left + maxWidth;
        if (r->bottom - r->top > maxHeight) r->bottom = r->top + maxHeight;
    }
    afx_msg void OnSize(UINT type, int cx, int cy) {
        CDialog::OnSize(type, cx, cy);
        sizes.push_back(SIZE{cx, cy});
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(KeyDialog, CDialog)
    ON_WM_SYSCOMMAND()
    ON_WM_SIZING()
    ON_WM_SIZE()
END_MESSAGE_MAP()

class InputTest : public WindowTest {};

TEST_F(InputTest, KeysReachPreTranslateMessageInADialogOfStaticsOnly) {
    KeyDialog dialog;
    INT_PTR result = RunModal(dialog, [&] {
        Pump(200);
        Key("Return", dialog.m_hWnd);
        Key("Escape");
        EXPECT_TRUE(IsWindow(dialog.m_hWnd)) << "Enter or Esc closed the window";
        Key("ctrl+KP_3");
        Key("ctrl+c");
        Pump(100);
    });
    EXPECT_EQ(result, IDCANCEL);
    // Enter, Esc, then keypad 3 (with Num Lock, 99) which ends the dialog.
    ASSERT_GE(dialog.keys.size(), 3u);
    EXPECT_EQ(dialog.keys[0], static_cast<UINT>(VK_RETURN));
    EXPECT_EQ(dialog.keys[1], static_cast<UINT>(VK_ESCAPE));
    bool sawKeypad3 = false, sawC = false;
    for (UINT k : dialog.keys) sawKeypad3 |= k == 99, sawC |= k == 67;
    EXPECT_TRUE(sawKeypad3 || sawC);
}

TEST_F(InputTest, CtrlCEndsTheDialog) {
    KeyDialog dialog;
    INT_PTR result = RunModal(dialog, [&] {
        Pump(200);
        Key("ctrl+c", dialog.m_hWnd);
        Pump(100);
    });
    EXPECT_EQ(result, IDCANCEL);
    ASSERT_FALSE(dialog.keys.empty());
    EXPECT_EQ(dialog.keys.back(), 67u);
}

TEST_F(InputTest, AltSpaceOpensTheSystemMenuWhoseItemsArriveAsSysCommands) {
    KeyDialog dialog;
    INT_PTR result = RunModal(dialog, [&] {
        Pump(200);
        MovePointerInto(dialog.m_hWnd);
        // The menu runs its own loop inside the key's handling: drive it from a thread,
        // again until the menu has taken the keys (it may not be up at the first try).
        std::thread driver([&dialog] {
            for (int i = 0; i < 20 && !dialog.commanded; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                if (dialog.commanded) break;
                // The About entry is the last item.
                pid_t pid = Spawn({"xdotool", "key", "End", "Return"});
                int status;
                waitpid(pid, &status, 0);
            }
        });
        Key("alt+space");
        driver.join();
        PumpUntil([&] { return !dialog.commands.empty(); }, 3000);
        Key("ctrl+c");
    });
    EXPECT_EQ(result, IDCANCEL);
    ASSERT_FALSE(dialog.commands.empty()) << "no WM_SYSCOMMAND from the system menu";
    EXPECT_EQ(dialog.commands.front(), kAboutCommand);
}

TEST_F(InputTest, AResizeFromOutsidePassesSizingThenSize) {
    KeyDialog dialog;
    RunModal(dialog, [&] {
        Pump(200);
        dialog.sizes.clear();
        ResizeFromOutside(dialog.m_hWnd, 800, 400);
        PumpUntil([&] { return !dialog.sizes.empty(); }, 3000);
        Pump(100);
        dialog.EndDialog(IDOK);
    });
    ASSERT_FALSE(dialog.sizings.empty()) << "no WM_SIZING";
    EXPECT_EQ(dialog.sizings.front().right - dialog.sizings.front().left, 800);
    ASSERT_FALSE(dialog.sizes.empty());
    // The limits the handler set are what the window got.
    EXPECT_EQ(dialog.sizes.back().cx, 600);
    EXPECT_EQ(dialog.sizes.back().cy, 300);
}

}  // namespace
}  // namespace platform::testing
