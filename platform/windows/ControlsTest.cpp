// The controls with Chinese texts: report list view, sorted drop-down combo box, sorted
// multi-select list box, IP address field, date picker; the toolbar's check group, custom
// drawing and tool tips; the status bar.
#include <gtest/gtest.h>

#include <vector>

#include "platform/Windows.h"
#include "platform/windows/testing/WindowTesting.h"

// Builds two dialogs from in-memory templates and drives their controls through the MFC-style
// wrappers, checking return values, texts and screen contents. The templates are registered during
// static initialisation, so the dialog classes can find them by number when a test calls Create.
// For the control tests the fixture creates and shows dialog 500 and destroys it afterwards. The
// bar tests create dialog 501 themselves, and its toolbar and status bar are built while it
// initialises. User input is simulated with keys and clicks, and message handlers record what
// arrives in counters and lists that the tests then poll.
extern const platform::EmbeddedFiles kWindowTestFiles;

namespace platform::testing {
namespace {

// The ids here must match those in Controls::DoDataExchange and in the message map. The styles
// matter to the tests: CBS_SORT and LBS_SORT decide the indexes they expect, and LBS_EXTENDEDSEL
// allows several selected rows.
const DialogControl kControls[] = {
    {"SysListView32", "", 1013, LVS_REPORT | WS_BORDER | WS_VISIBLE, 0, 7, 7, 300, 80},
    {"ComboBox", "", 1007, CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP | WS_VISIBLE, 0, 7, 95, 112, 85},
    {"ListBox", "", 1026, LBS_SORT | LBS_EXTENDEDSEL | LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_VISIBLE, 0, 130, 95, 100, 50},
    {"SysIPAddress32", "", 1010, WS_TABSTOP | WS_VISIBLE, 0, 7, 115, 100, 15},
    {"SysDateTimePick32", "", 1016, DTS_RIGHTALIGN | WS_TABSTOP | WS_VISIBLE, 0, 7, 135, 100, 15},
    {"Static", "镜像文件", 1030, SS_LEFT | WS_VISIBLE, 0, 240, 95, 80, 10},
};
// Neither template has WS_VISIBLE, so a test must call ShowWindow before it looks at the screen.
// Dialog 501 has no controls because Bars::OnInitDialog creates its bars.
const DialogTemplate kDialogs[] = {
    {500, WS_POPUP | WS_CAPTION | DS_SETFONT, 0, 0, 0, 330, 160, "控件", "MS Shell Dlg", 8, kControls},
    {501, WS_POPUP | WS_CAPTION | DS_SETFONT, 0, 0, 0, 330, 160, "云梭部署服务器(v1.0)", "MS Shell Dlg", 8, {}},
};
const ResourceTable kTable{kDialogs, {}, &kWindowTestFiles};
// A namespace-scope object, so the table is registered before main starts the tests.
ResourceRegistration registration(&kTable);

class Controls : public CDialog {
public:
    Controls() : CDialog(500) {}
    // These wrappers have no window until DoDataExchange attaches them during Create.
    CListCtrl list;
    CComboBox combo;
    CListBox macs;
    CIPAddressCtrl ip;
    CDateTimeCtrl date;
    // Counts CBN_SELCHANGE notifications, which a list sends for choices by the user and not for
    // SetCurSel.
    int selChanges = 0;

protected:
    // CDialog::OnInitDialog runs this through UpdateData, so the members are attached by the time
    // Create returns. An id that is absent from template 500 would make the attachment fail.
    void DoDataExchange(CDataExchange* dx) override {
        DDX_Control(dx, 1013, list);
        DDX_Control(dx, 1007, combo);
        DDX_Control(dx, 1026, macs);
        DDX_Control(dx, 1010, ip);
        DDX_Control(dx, 1016, date);
    }
    afx_msg void OnSelChange() { ++selChanges; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Controls, CDialog)
    ON_CBN_SELCHANGE(1007, &Controls::OnSelChange)
END_MESSAGE_MAP()

class ControlsTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // A fatal failure here makes gtest skip the test body, so the tests may assume attached
        // controls.
        ASSERT_TRUE(dialog.Create(500));
        dialog.ShowWindow(SW_SHOW);
        Pump(200);
    }
    void TearDown() override {
        // The picture must be taken before DestroyWindow, while the final state is still on the
        // screen.
        Shot("end");
        dialog.DestroyWindow();
        WindowTest::TearDown();
    }
    Controls dialog;
};

TEST_F(ControlsTest, AReportListHoldsChineseRowsInItsColumns) {
    CListCtrl& l = dialog.list;
    const char* headings[] = {"编号", "MAC", "状态"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(l.InsertColumn(i, headings[i], LVCFMT_CENTER, i ? 100 : 40), i);
    // The earlier style is kept so that the check holds whatever bits the list starts with.
    DWORD old = l.GetExtendedStyle();
    l.SetExtendedStyle(l.GetExtendedStyle() | LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    EXPECT_EQ(l.GetExtendedStyle(), old | LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    for (int row = 0; row < 3; ++row) {
        CString n;
        n.Format("%d", row + 1);
        // InsertItem answers the index of the new row. The label counts from 1, so row 2 shows
        // "3".
        EXPECT_EQ(l.InsertItem(row, n), row);
        l.SetItemText(row, 1, "00:1a:2B:3c:4D:5e");
        l.SetItemText(row, 2, "接收结束");
    }
    EXPECT_EQ(l.GetItemCount(), 3);
    EXPECT_EQ(l.GetItemText(2, 0), CString("3"));
    EXPECT_EQ(l.GetItemText(1, 2), CString("接收结束"));
    // Row 9 does not exist among the three rows: reading it gives an empty text and writing to it
    // fails, without adding a row.
    EXPECT_EQ(l.GetItemText(9, 0), CString(""));
    EXPECT_FALSE(l.SetItemText(9, 0, "x"));
    l.DeleteAllItems();
    EXPECT_EQ(l.GetItemCount(), 0);
    // Deleting the items leaves the columns in place, so column 2 can take a text again at once.
    l.InsertItem(0, "1");
    l.SetItemText(0, 2, "成功");
    Pump(100);
    EXPECT_EQ(l.GetItemText(0, 2), CString("成功"));
}

TEST_F(ControlsTest, ASortedComboFindsExactTextsIgnoringCaseAndReportsUserChoices) {
    CComboBox& c = dialog.combo;
    EXPECT_EQ(c.AddString("192.168.10.2"), 0);
    EXPECT_EQ(c.AddString("10.0.254.7"), 0);
    EXPECT_EQ(c.AddString("网卡"), 2);
    EXPECT_EQ(c.GetCount(), 3);
    EXPECT_EQ(c.FindStringExact(-1, "192.168.10.2"), 1);
    EXPECT_EQ(c.FindStringExact(-1, "网卡"), 2);
    // A mere prefix of an entry is no exact match.
    EXPECT_EQ(c.FindStringExact(-1, "192.168.10"), CB_ERR);
    c.AddString("Adapter");
    EXPECT_EQ(c.FindStringExact(-1, "ADAPTER"), c.FindStringExact(-1, "adapter"));
    // Needed beside the comparison above, which would also hold if both searches answered CB_ERR.
    EXPECT_GE(c.FindStringExact(-1, "ADAPTER"), 0);
    EXPECT_EQ(c.SetCurSel(1), 1);
    CString text;
    c.GetWindowText(text);
    CString item;
    c.GetLBText(1, item);
    EXPECT_EQ(text, item);
    EXPECT_EQ(dialog.selChanges, 0) << "a selection by the program is no user choice";
    // A choice by the user: the keyboard moves the selection of the focused list.
    c.SetFocus();
    // The selection stands at 1 of four entries, so Down has a next entry to move to and must end
    // at 2.
    Key("Down", dialog.m_hWnd);
    EXPECT_TRUE(PumpUntil([&] { return dialog.selChanges > 0; }, 3000));
    EXPECT_EQ(c.GetCurSel(), 2);
}

TEST_F(ControlsTest, ASortedMultiSelectListBoxKeepsItsSelections) {
    CListBox& b = dialog.macs;
    const char* macs[] = {"00:1a:2B:3c:4D:5e", "00:00:00:00:00:01", "ff:ff:ff:ff:ff:ff"};
    // The insert position depends on what is already in the list, so only success is checked.
    for (const char* m : macs) EXPECT_GE(b.AddString(m), 0);
    CString first;
    b.GetText(0, first);
    EXPECT_EQ(first, CString("00:00:00:00:00:01"));
    // The sorted order is 00:00..., 00:1a..., ff:ff..., which puts this address at index 1
    // although it was added first. The search ignores case.
    EXPECT_EQ(b.FindStringExact(-1, "00:1A:2B:3C:4D:5E"), 1);
    // SetSel answers 0 for success, not a count. In a multi-select list it adds to the selection,
    // so rows 0 and 2 end up selected together.
    EXPECT_EQ(b.SetSel(0), 0);
    EXPECT_EQ(b.SetSel(2), 0);
    EXPECT_EQ(b.GetSelCount(), 2);
    int items[4] = {};
    // The buffer has room for four, and the answer is the number of indexes written, in ascending
    // order.
    EXPECT_EQ(b.GetSelItems(4, items), 2);
    EXPECT_EQ(items[0], 0);
    EXPECT_EQ(items[1], 2);
    EXPECT_EQ(b.SetCurSel(1), LB_ERR) << "a multi-select list has no single selection";
    b.ResetContent();
    EXPECT_EQ(b.GetCount(), 0);
}

TEST_F(ControlsTest, TheIpFieldTakesDottedTextsAndTypedDigits) {
    CIPAddressCtrl& f = dialog.ip;
    f.SetWindowText("192.168.11.1");
    CString text;
    f.GetWindowText(text);
    EXPECT_EQ(text, CString("192.168.11.1"));
    BYTE a, b, c, d;
    // The answer is the number of parts that are filled in, so a complete address gives 4.
    EXPECT_EQ(f.GetAddress(a, b, c, d), 4);
    EXPECT_EQ(a, 192);
    EXPECT_EQ(d, 1);
    f.SetWindowText("300.1.1.1");
    EXPECT_TRUE(f.IsBlank()) << "a part above 255 is no address";
    f.SetAddress(255, 255, 0, 0);
    f.GetWindowText(text);
    EXPECT_EQ(text, CString("255.255.0.0"));
    Pump(100);
    // The parts are drawn separately, so the search is for "255" and not for the whole address.
    // The test for ink runs only if that text is not recognised.
    EXPECT_TRUE(ShowsText(f.m_hWnd, "255", GetSysColor(COLOR_WINDOWTEXT), Align::Left) ||
                InkIn(Shot("ip"), ScreenClientRect(f.m_hWnd), 0).found());
    // Typed: the first field takes 10, the dot moves on, and so on.
    f.ClearAddress();
    Click(f.m_hWnd, 3, 5);
    Xdotool({"type", "10.0.1.1"});
    f.GetWindowText(text);
    EXPECT_EQ(text, CString("10.0.1.1"));
}

TEST_F(ControlsTest, TheDatePickerShowsAShortDateThatGetTimeAnswers) {
    SYSTEMTIME st{};
    st.wYear = 2010;
    st.wMonth = 3;
    st.wDay = 5;
    EXPECT_TRUE(dialog.date.SetTime(&st));
    CString text;
    dialog.date.GetWindowText(text);
    // The short format has no leading zeros: month 3 and day 5 stay single digits.
    EXPECT_EQ(text, CString("2010-3-5"));
    CTime t;
    EXPECT_EQ(dialog.date.GetTime(t), static_cast<DWORD>(GDT_VALID));
    EXPECT_EQ(t.GetYear(), 2010);
    EXPECT_EQ(t.GetMonth(), 3);
    EXPECT_EQ(t.GetDay(), 5);
    // The weekday was left at 0 (Sunday) in the value passed to SetTime, so the 5 below must have
    // been worked out from the date.
    SYSTEMTIME back{};
    dialog.date.GetTime(&back);
    EXPECT_EQ(back.wDayOfWeek, 5);  // a Friday
    Pump(50);
    Shot("date");
}

TEST_F(ControlsTest, ChineseTextsShowInTheirControls) {
    CWnd* label = dialog.GetDlgItem(1030);
    // Fatal, because the following lines dereference the pointer.
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(ShowsText(label->m_hWnd, "镜像文件", GetSysColor(COLOR_WINDOWTEXT), Align::Left));
    // The second search shows that a changed text is also repainted.
    label->SetWindowText("历史网刻纪录");
    Pump(50);
    EXPECT_TRUE(ShowsText(label->m_hWnd, "历史网刻纪录", GetSysColor(COLOR_WINDOWTEXT), Align::Left));
}

// ---- toolbar and status bar ----

class Bars : public CDialog {
public:
    Bars() : CDialog(501) {}
    CToolBar bar;
    CStatusBar status;
    // A toolbar refers to its image lists without owning them, so they are members and outlive
    // OnInitDialog.
    CImageList normal, hot;
    // Command ids in order of arrival. Checking a button by program sends no command, so the list
    // stays empty until a click.
    std::vector<UINT> pressed;
    int prePaints = 0;
    // Counts requests before their id is looked at, including those that get no text.
    int tipRequests = 0;
    CBrush white{RGB(255, 255, 255)};

protected:
    // Creates the bars first, then gives the toolbar its images, strings, buttons and sizes, and
    // lays out both bars last, when their sizes are known.
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        if (!status.CreateEx(this, SBARS_TOOLTIPS, WS_CHILD | WS_VISIBLE | CBRS_BOTTOM, 0xE801)) return -1;
        status.GetStatusBarCtrl().SetBkColor(RGB(255, 255, 255));
        if (!bar.CreateEx(this, TBSTYLE_FLAT | TBSTYLE_LIST,
                          WS_CHILD | WS_VISIBLE | CBRS_TOP | CBRS_TOOLTIPS | CBRS_FLYBY | CBRS_SIZE_DYNAMIC,
                          CRect(0, 0, 0, 0), 0xE800))
            return -1;
        bar.ModifyStyle(0, TBSTYLE_TRANSPARENT);
        normal.Create(24, 16, ILC_COLOR32 | ILC_MASK, 0, 1);
        hot.Create(24, 16, ILC_COLOR32 | ILC_MASK, 0, 1);
        TBBUTTON buttons[3] = {};
        const char* texts[] = {"网刻配置", "网刻控制", "历史网刻纪录"};
        for (int i = 0; i < 3; ++i) {
            CBitmap b;
            b.LoadBitmap(131);
            // White becomes the transparent colour. Add copies the pixels, so the bitmap may go at
            // the end of each pass. Both lists grow in step, and iBitmap = i holds as long as each
            // bitmap adds exactly one image.
            normal.Add(&b, RGB(255, 255, 255));
            hot.Add(&b, RGB(255, 255, 255));
            buttons[i].iBitmap = i;
            // Ids 40000 to 40002 must stay within the range that the message map sends to OnPage.
            buttons[i].idCommand = 40000 + i;
            buttons[i].fsState = TBSTATE_ENABLED;
            buttons[i].fsStyle = TBSTYLE_CHECKGROUP;
            CString text = texts[i];
            // AddStrings reads a list of strings that ends with an empty one. This adds the second
            // terminator; without it the control would read on past the text.
            text += '\0';
            buttons[i].iString = bar.GetToolBarCtrl().AddStrings(text);
        }
        bar.GetToolBarCtrl().AddButtons(3, buttons);
        bar.GetToolBarCtrl().SetImageList(&normal);
        bar.GetToolBarCtrl().SetHotImageList(&hot);
        bar.SetSizes(CSize(150, 40), CSize(24, 16));
        TBBUTTONINFOA info{};
        info.cbSize = sizeof info;
        // With TBIF_SIZE alone just cx is taken, so button 40002 becomes 120 wide and the others
        // keep the 150 from SetSizes.
        info.dwMask = TBIF_SIZE;
        info.cx = 120;
        bar.GetToolBarCtrl().SetButtonInfo(40002, &info);
        bar.GetToolBarCtrl().CheckButton(40000);
        // Places the child bars whose ids lie in the control bar range, here 0xE800 and 0xE801, by
        // their CBRS_TOP and CBRS_BOTTOM styles.
        RepositionBars(AFX_IDW_CONTROLBAR_FIRST, AFX_IDW_CONTROLBAR_LAST, 0);
        status.SetPaneText(0, "云梭部署...");
        return TRUE;
    }
    afx_msg void OnPage(UINT id) { pressed.push_back(id); }
    afx_msg BOOL OnNeedText(UINT, NMHDR* header, LRESULT* result) {
        // The cast is valid because the tool tip structure begins with the NMHDR.
        auto* tip = reinterpret_cast<TOOLTIPTEXTA*>(header);
        ++tipRequests;
        if (header->idFrom) {
            // 80 is the size of szText; lstrcpynA counts the terminator within it.
            lstrcpynA(tip->szText, "test", 80);
            ::SetWindowPos(header->hwndFrom, HWND_TOP, 0, 0, 0, 0, SWP_NOACTIVATE | SWP_NOSIZE | SWP_NOMOVE);
        }
        *result = 0;
        // TRUE marks the notification as handled and ends its routing.
        return TRUE;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Bars, CDialog)
    ON_COMMAND_RANGE(40000, 40002, &Bars::OnPage)
    ON_NOTIFY_EX(TTN_NEEDTEXTA, 0, &Bars::OnNeedText)
END_MESSAGE_MAP()

// A bar that fills its background in the pre-paint stage, as the console's does.
class PaintedBar : public CToolBar {
public:
    // Borrowed from the caller, which must keep the brush alive while the bar can paint. With null
    // the bar paints without a fill.
    HBRUSH background = nullptr;
    int prePaints = 0;

protected:
    // NM_CUSTOMDRAW goes to the parent, and reflection hands it back to the bar itself.
    afx_msg void OnCustomDraw(NMHDR* header, LRESULT* result) {
        auto* cd = reinterpret_cast<NMTBCUSTOMDRAW*>(header);
        *result = CDRF_DODEFAULT;
        // This stage comes once per paint, before the buttons, so they are drawn over the fill.
        // The default result asks for no notifications per button.
        if (cd->nmcd.dwDrawStage == CDDS_PREPAINT) {
            ++prePaints;
            if (background) ::FillRect(cd->nmcd.hdc, &cd->nmcd.rc, background);
        }
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(PaintedBar, CToolBar)
    ON_NOTIFY_REFLECT(NM_CUSTOMDRAW, &PaintedBar::OnCustomDraw)
END_MESSAGE_MAP()

class BarsTest : public WindowTest {};

TEST_F(BarsTest, TheCheckGroupKeepsOneButtonCheckedAndPressesArriveAsCommands) {
    Bars dialog;
    ASSERT_TRUE(dialog.Create(501));
    dialog.ShowWindow(SW_SHOW);
    Pump(200);
    CToolBarCtrl& c = dialog.bar.GetToolBarCtrl();
    EXPECT_EQ(c.GetButtonCount(), 3);
    EXPECT_TRUE(c.IsButtonChecked(40000));
    RECT third;
    c.GetItemRect(2, &third);
    EXPECT_EQ(third.right - third.left, 120);
    RECT first;
    c.GetItemRect(0, &first);
    EXPECT_EQ(first.right - first.left, 150);
    EXPECT_EQ(first.bottom - first.top, 40);
    // A press by the pointer on the second button.
    Hover(dialog.bar.m_hWnd, first.right + 20, 20);
    // first.right + 20 is 170, inside the second button, which spans 150 to 300; 20 is half the
    // height of 40. The pointer rests there first so that a tool tip can ask for its text.
    Click(dialog.bar.m_hWnd, first.right + 20, 20);
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_TRUE(PumpUntil([&] { return !dialog.pressed.empty(); }));
    EXPECT_EQ(dialog.pressed.back(), 40001u);
    EXPECT_TRUE(c.IsButtonChecked(40001));
    EXPECT_FALSE(c.IsButtonChecked(40000));
    // Pressing the checked one again keeps it checked.
    Click(dialog.bar.m_hWnd, first.right + 20, 20);
    // The result is not checked: this just gives the second press time to arrive before the
    // button's state is read.
    PumpUntil([&] { return dialog.pressed.size() >= 2; });
    EXPECT_TRUE(c.IsButtonChecked(40001));
    // The tool tip's text request reaches the dialog with control id 0.
    EXPECT_GT(dialog.tipRequests, 0);
    // The bars: the toolbar on top, the status bar at the bottom with its text.
    CRect client, barRect, statusRect;
    dialog.GetClientRect(&client);
    dialog.bar.GetWindowRect(&barRect);
    dialog.status.GetWindowRect(&statusRect);
    // Window rectangles are in screen coordinates and must be converted before they are compared
    // with the client area.
    dialog.ScreenToClient(&barRect);
    dialog.ScreenToClient(&statusRect);
    EXPECT_EQ(barRect.top, 0);
    EXPECT_EQ(statusRect.bottom, client.bottom);
    EXPECT_EQ(dialog.status.GetPaneText(0), CString("云梭部署..."));
    Shot("bars");
    EXPECT_TRUE(ShowsText(dialog.status.m_hWnd, "云梭部署...", GetSysColor(COLOR_BTNTEXT), Align::Left) ||
                InkIn(Shot("status"), ScreenClientRect(dialog.status.m_hWnd), 0).found());
    dialog.DestroyWindow();
}

TEST_F(BarsTest, ThePrePaintStageGetsTheBarsContextBeforeTheButtonsAreDrawn) {
    Bars dialog;
    ASSERT_TRUE(dialog.Create(501));
    PaintedBar bar;
    // The id differs from those of the dialog's own bars. No buttons are added, so the fill stays
    // uncovered.
    ASSERT_TRUE(bar.CreateEx(&dialog, TBSTYLE_FLAT, WS_CHILD | WS_VISIBLE | CBRS_TOP, CRect(0, 0, 0, 0), 0xE810));
    bar.ModifyStyle(0, TBSTYLE_TRANSPARENT);
    CBrush green(RGB(0, 255, 0));
    bar.background = green;
    // At y 100 to 130 the bar lies clear of the dialog's own toolbar, which ends at 40.
    bar.MoveWindow(0, 100, 200, 30);
    dialog.ShowWindow(SW_SHOW);
    Pump(200);
    EXPECT_GT(bar.prePaints, 0);
    ScreenShot shot = Shot("painted");
    RECT r = ScreenClientRect(bar.m_hWnd);
    // The point (100, 15) is the middle of the 200 x 30 bar.
    EXPECT_EQ(shot.At(r.left + 100, r.top + 15), RGB(0, 255, 0));
    // Clears the borrowed handle before the brush goes out of scope, and the redraw runs the
    // handler without a fill.
    bar.background = nullptr;
    bar.RedrawWindow();
    dialog.DestroyWindow();
}

}  // namespace
}  // namespace platform::testing
