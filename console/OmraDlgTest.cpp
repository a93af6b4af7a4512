// The main window: its bars and page buttons, the status texts, the About box, the
// pictures of every page, and every Chinese text of the console's templates inside its
// control.
#include "console/OmraDlg.h"

#include <gtest/gtest.h>

#include "console/ConsoleResources.h"
#include "console/ConsoleTesting.h"
#include "console/OmraApp.h"
#include "console/ResourceIds.h"

namespace consoletest {
namespace {

// This one literal is given to the dialog's constructor and expected back as the window's text.
const char kTitle[] = "云梭部署服务器(v1.0)";

// Each test gets a fresh main window, made from its template and shown on the display, so a page
// or button state left by one test cannot reach the next.
class MainWindowTest : public ConsoleTest {
protected:
    // The bars draw in the default GUI font.
    static HFONT BarFont() { return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)); }
    void SetUp() override {
        ConsoleTest::SetUp();
        dialog = std::make_unique<COmraDlg>(kTitle, common);
        ASSERT_TRUE(dialog->Create(IDD_OMRA_DIALOG));
        dialog->ShowWindow(SW_SHOW);
        // Tests measure and click in screen and client coordinates, so they must not start until
        // the window has a real size on the display.
        ASSERT_TRUE(PumpUntil([&] { return platform::testing::ScreenClientRect(dialog->m_hWnd).right > 0; }));
        Pump(300);
    }
    // The window is destroyed before its C++ object, and the object before the base fixture is
    // taken down. The pointer is tested because an assertion that fails in the base SetUp can
    // leave the dialog unmade.
    void TearDown() override {
        if (dialog) dialog->DestroyWindow();
        dialog.reset();
        ConsoleTest::TearDown();
    }
    CToolBarCtrl& Bar() { return dialog->m_toolBar.GetToolBarCtrl(); }
    // Gives the visible page if exactly one of the three is visible, and null for none or for
    // several. Comparing the result with a page therefore also checks that the other two are
    // hidden.
    CDialog* Shown() {
        CDialog* shown = nullptr;
        int visible = 0;
        for (CDialog* p : {static_cast<CDialog*>(&dialog->m_configPage), static_cast<CDialog*>(&dialog->m_statePage),
                           static_cast<CDialog*>(&dialog->m_historyPage)})
            if (p->IsWindowVisible()) shown = p, ++visible;
        return visible == 1 ? shown : nullptr;
    }
    // Takes the button's position in the bar, not its command id. The click goes to the middle of
    // the item's rectangle: an item from 100 to 200 across and 0 to 40 down is pressed at (150,
    // 20). The pointer hovers there first, as it would in real use.
    void Press(int index) {
        RECT r;
        Bar().GetItemRect(index, &r);
        int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
        Hover(dialog->m_toolBar.m_hWnd, x, y);
        Click(dialog->m_toolBar.m_hWnd, x, y);
    }

    // Declared before the dialog, so that it is destroyed after the dialog that was constructed
    // with it.
    COmraCommon common;
    std::unique_ptr<COmraDlg> dialog;
};

TEST_F(MainWindowTest, TheConfigurationPageComesFirstAndEachButtonShowsItsPage) {
    EXPECT_EQ(Text(dialog->m_hWnd), kTitle);
    EXPECT_TRUE(Bar().IsButtonChecked(ID_PAGE_CONFIG));
    EXPECT_EQ(Shown(), &dialog->m_configPage);
    EXPECT_EQ(dialog->m_statusBar.GetPaneText(0), CString("云梭部署..."));
    Shot("start");
    // The bars: the toolbar on top, the status bar at the bottom, the pages between.
    CRect client, page, frame;
    dialog->GetClientRect(&client);
    CRect area = dialog->GetPageRect();
    // GetWindowRect answers in screen coordinates, while GetPageRect is compared in the dialog's
    // client coordinates, hence the conversion before the comparison.
    dialog->m_configPage.GetWindowRect(&page);
    dialog->ScreenToClient(&page);
    EXPECT_EQ(page, area);
    EXPECT_GT(area.top, 0);
    EXPECT_LT(area.bottom, client.bottom);
    dialog->GetDlgItem(IDC_PAGE_FRAME)->GetWindowRect(&frame);
    dialog->ScreenToClient(&frame);
    EXPECT_EQ(frame, area);

    // The order 1, 2, 0 starts away from the page shown at first and ends on it, so every press
    // has to change the page, the configuration button's too.
    struct Case {
        int button;
        CDialog* page;
        const char* status;
        const char* shot;
    } cases[] = {{1, &dialog->m_statePage, "运行控制...", "control"},
                 {2, &dialog->m_historyPage, "历史纪录管理...", "history"},
                 {0, &dialog->m_configPage, "配置管理...", "config"}};
    for (const Case& c : cases) {
        Press(c.button);
        ASSERT_TRUE(PumpUntil([&] { return Shown() == c.page; })) << c.status;
        EXPECT_EQ(dialog->m_statusBar.GetPaneText(0), CString(c.status));
        // The three command ids are consecutive. After button 1 is pressed the expected states are
        // unchecked, checked, unchecked.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(Bar().IsButtonChecked(ID_PAGE_CONFIG + i) != FALSE, i == c.button);
        c.page->GetWindowRect(&page);
        dialog->ScreenToClient(&page);
        EXPECT_EQ(page, area);
        Pump(200);
        Shot(c.shot);
        // The pane's stored text was compared above; this looks for the text in the pane's
        // rectangle on the display.
        RECT pane;
        dialog->m_statusBar.GetStatusBarCtrl().GetRect(0, &pane);
        EXPECT_TRUE(TextInk(dialog->m_statusBar.m_hWnd, pane, c.status, BarFont())) << c.status;
    }
    // An id that is no page button changes nothing.
    dialog->OnPageButton(ID_PAGE_HISTORY + 1);
    // The loop's last case left the configuration page shown, so it is the page that must still be
    // there.
    EXPECT_EQ(Shown(), &dialog->m_configPage);
}

TEST_F(MainWindowTest, KeysTypedIntoTheWindowReachTheShownPage) {
    // The pages made hidden took the focus as they were made; typing must not reach them.
    Click(dialog->m_hWnd, 5, dialog->GetPageRect().top + 5);
    EXPECT_TRUE(Key("a", dialog->m_hWnd));
    EXPECT_TRUE(Key("Tab", dialog->m_hWnd));
    Pump(100);
    HWND focus = GetFocus();
    ASSERT_NE(focus, nullptr);
    // Focus on the dialog itself is accepted as well as focus inside the shown page; what must not
    // happen is focus in one of the other two pages.
    EXPECT_TRUE(IsChild(dialog->m_configPage.m_hWnd, focus) || focus == dialog->m_hWnd) << "focus in a hidden page";
    // Changing the page hides the one that may hold the focus. The Tab sent afterwards must not
    // leave the focus among the hidden page's controls.
    Press(1);
    ASSERT_TRUE(PumpUntil([&] { return Shown() == &dialog->m_statePage; }));
    EXPECT_TRUE(Key("Tab", dialog->m_hWnd));
    Pump(100);
    EXPECT_FALSE(IsChild(dialog->m_configPage.m_hWnd, GetFocus())) << "focus left in the hidden page";
}

TEST_F(MainWindowTest, TheToolbarShowsItsTextsOverItsWhiteBackground) {
    const char* texts[] = {"网刻配置", "网刻控制", "历史网刻纪录"};
    int widths[] = {100, 100, 120};
    // Item rectangles are relative to the bar, but the screenshot is read at screen positions, so
    // the bar's screen origin is added to the sampled point further down.
    RECT bar = platform::testing::ScreenClientRect(dialog->m_toolBar.m_hWnd);
    for (int i = 0; i < 3; ++i) {
        RECT r;
        Bar().GetItemRect(i, &r);
        EXPECT_EQ(r.right - r.left, widths[i]) << texts[i];
        EXPECT_EQ(r.bottom - r.top, 40) << texts[i];
        // The text right of the 32-pixel image.
        RECT text{r.left + 34, r.top, r.right, r.bottom};
        EXPECT_TRUE(TextInk(dialog->m_toolBar.m_hWnd, text, texts[i], BarFont())) << texts[i];
    }
    // Beyond the last button the bar's background is its white brush.
    RECT last;
    Bar().GetItemRect(2, &last);
    // The point lies 30 pixels right of the last button and 5 below the bar's top. The shot is
    // repeated until the pixel is white, since painting may lag behind.
    EXPECT_TRUE(PumpUntil([&] { return Shot("toolbar").At(bar.left + last.right + 30, bar.top + 5) == RGB(255, 255, 255); }));
}

TEST_F(MainWindowTest, TheSystemMenusAboutEntryOpensTheAboutBox) {
    // FALSE asks for the window's own copy of the system menu, with its added entries; TRUE would
    // reset it to the default menu.
    CMenu* menu = dialog->GetSystemMenu(FALSE);
    ASSERT_NE(menu, nullptr);
    EXPECT_GE(menu->GetMenuItemCount(), 2u);
    std::string seen;
    // These steps are handed over before the command is sent, because SendMessage returns only
    // when the handler has finished, and the open box has to be answered before that.
    During([&] {
        HWND about = WaitForDialog("About Omra");
        ASSERT_NE(about, nullptr);
        Pump(100);
        Shot("about");
        HWND version = nullptr;
        // The version text is looked for among all the child windows by its content, so the test
        // does not depend on a control id.
        for (HWND c = GetWindow(about, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
            if (Text(c) == "Omra Version 1.0") version = c;
        EXPECT_NE(version, nullptr);
        Click(GetDlgItem(about, IDOK));
    });
    dialog->SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    EXPECT_EQ(WaitForDialog("About Omra", 200), nullptr);
    // Other system commands keep their default processing.
    EXPECT_EQ(reinterpret_cast<HICON>(dialog->SendMessage(WM_QUERYDRAGICON)), dialog->m_hIcon);
    // The comparison above would also hold if both icons were null; this check rules that out.
    EXPECT_NE(dialog->m_hIcon, nullptr);
}

// The requests are sent straight to the dialog, so no tool tip has to appear. A tool is named
// either by command id or, with TTF_IDISHWND, by window handle.
TEST_F(MainWindowTest, ToolTipRequestsGetTheirTextExceptForToolZero) {
    struct Case {
        UINT_PTR from;
        UINT flags;
        const char* text;
    } cases[] = {{ID_PAGE_CONTROL, 0, "test"},
                 {reinterpret_cast<UINT_PTR>(dialog->m_toolBar.m_hWnd), TTF_IDISHWND, "test"},
                 {0, 0, "kept"}};
    for (const Case& c : cases) {
        TOOLTIPTEXTA tip{};
        tip.hdr.hwndFrom = nullptr;  // a tool tip window: control id 0
        tip.hdr.idFrom = c.from;
        tip.hdr.code = TTN_NEEDTEXTA;
        tip.uFlags = c.flags;
        // Filled beforehand, so that a request left unanswered can be told from one answered with
        // "test".
        std::strcpy(tip.szText, "kept");
        dialog->SendMessage(WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&tip));
        EXPECT_STREQ(tip.szText, c.text) << c.from;
    }
}

// Every text of the templates fits its control in the controls' font.
TEST_F(MainWindowTest, EveryTemplateTextFitsItsControl) {
    UseConsoleResources();
    for (UINT id : {IDD_ABOUTBOX, IDD_OMRA_DIALOG, IDD_KESP_CONFIG, IDD_CURRENT_STATE, IDD_REFUSE_LIST, IDD_HISTORY_REC}) {
        const platform::DialogTemplate* t = platform::FindDialogTemplate(id);
        ASSERT_NE(t, nullptr) << id;
        // A template with WS_CHILD needs a parent window to be created; the others are made
        // without an owner.
        HWND parent = (t->style & WS_CHILD) ? dialog->m_hWnd : nullptr;
        // No dialog procedure is given, so the controls show the template's own texts and not ones
        // set by a page's code.
        HWND d = CreateDialogParamA(nullptr, MAKEINTRESOURCE(id), parent, nullptr, 0);
        ASSERT_NE(d, nullptr) << id;
        // Windows and template entries are walked in step, which relies on the controls being
        // created in template order. The window pointer therefore moves on before the test that
        // may skip an entry; otherwise later texts would be measured against the wrong control.
        HWND child = GetWindow(d, GW_CHILD);
        for (const platform::DialogControl& c : t->controls) {
            HWND control = child;
            child = GetWindow(child, GW_HWNDNEXT);
            std::string cls = c.className, text = c.text;
            if (text.empty() || text[0] == '#' || (cls != "Static" && cls != "Button")) continue;
            HDC dc = GetDC(control);
            // Measured in the font the control itself reports, as the device context would
            // otherwise use its default font.
            SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(control, WM_GETFONT, 0, 0)));
            SIZE extent{};
            GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &extent);
            ReleaseDC(control, dc);
            RECT r;
            GetClientRect(control, &r);
            // The low four bits of the style hold the button type, and 0 and 1 are the push
            // buttons. These lose 8 pixels for their border: one 75 wide has room for 67 of text,
            // while a check box counts its full width.
            bool pushButton = cls == "Button" && (c.style & 0xF) <= BS_DEFPUSHBUTTON;
            int room = r.right - (pushButton ? 8 : 0);
            EXPECT_LE(extent.cx, room) << id << " \"" << text << "\"";
            // Only static texts are checked for height, with 2 pixels allowed: a control 12 high
            // accepts a text 14 high.
            if (cls == "Static") {
                EXPECT_LE(extent.cy, r.bottom + 2) << id << " \"" << text << "\"";
            }
        }
        DestroyWindow(d);
    }
}

class InstancesTest : public platform::testing::WindowTest {};

TEST_F(InstancesTest, NoRunningCopyIsFoundWhenNoneRuns) {
    // The suffix makes a title that the main window does not have; 1 is the answer expected when
    // no copy is found.
    EXPECT_EQ(FindRunningInstance("云梭部署服务器(v1.0) none"), 1);
}

}  // namespace
}  // namespace consoletest
