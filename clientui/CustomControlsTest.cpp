// The custom controls: the layout scaler's proportions (and nothing moved for an empty
// reference), the coloured static's own and transparent backgrounds, the receive map's
// cells without gaps, the bar with its text split in two colours, and the text message
// into a short buffer.
#include <gtest/gtest.h>

#include <cstring>

#include "clientui/ClientResources.h"
#include "clientui/ClientUiTestSupport.h"
#include "clientui/ClientWindowCommon.h"
#include "clientui/LayoutScaler.h"
#include "clientui/StaticSpe.h"
#include "clientui/TextProgressCtrl.h"

namespace clientuitest {
namespace {

using platform::testing::Hex;
using platform::testing::ScreenShot;

// kPale is the colour the progress bitmap is expected to show behind the transparent line.
constexpr COLORREF kBlue = RGB(0, 0, 255), kWhite = RGB(255, 255, 255), kRed = RGB(255, 0, 0),
                   kYellow = RGB(255, 255, 0), kPale = RGB(206, 224, 242);

// The ids tie these entries to the members bound in DoDataExchange. The first progress control is
// 241 units wide so that it comes out at 362 pixels, not a multiple of 100, which gives the map
// cells of unequal width.
const platform::DialogControl kControls[] = {
    {"Static", "Opaque line", 1001, SS_CENTER | WS_VISIBLE, 0, 10, 10, 140, 12},
    {"Static", "Clear line", 1002, SS_CENTER | WS_VISIBLE, 0, 10, 30, 140, 12},
    {"msctls_progress32", "", 1003, WS_VISIBLE, 0, 10, 60, 241, 14},
    {"msctls_progress32", "", 1004, WS_VISIBLE, 0, 10, 90, 40, 14},
};
const platform::DialogTemplate kDialogs[] = {
    {920, WS_POPUP | DS_SETFONT, 0, 0, 0, 280, 120, "Controls", "MS Shell Dlg", 8, kControls},
};
const platform::ResourceTable kTable{kDialogs, {}, nullptr};
// Registers the table while the program's static objects are built, before a test can create
// dialog 920. It keeps to the table's address, so both are static and the table is defined first.
platform::ResourceRegistration registration(&kTable);

// Over the progress window's bitmap, with the client's controls bound to the template's.
class ControlsDialog : public CDialog {
public:
    // The bitmap loaded in OnInitDialog is one of the client's resources, so these are registered
    // before the dialog can be created.
    ControlsDialog() : CDialog(920) { RegisterClientResources(); }
    CStaticSpe opaque, clear;
    CTextProgressCtrl map, bar;

protected:
    // Runs from CDialog::OnInitDialog and attaches each member to its child window; before that
    // the members have no window to work on.
    void DoDataExchange(CDataExchange* dx) override {
        DDX_Control(dx, 1001, opaque);
        DDX_Control(dx, 1002, clear);
        DDX_Control(dx, 1003, map);
        DDX_Control(dx, 1004, bar);
    }
    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        background.LoadBitmap(IDB_PROGRESS_BACK);
        return TRUE;
    }
    // Paints the parent's ground that the transparent static must let through. Until the bitmap is
    // loaded, the call draws nothing and returns FALSE.
    afx_msg BOOL OnEraseBkgnd(CDC* dc) { return EraseWithBitmap(this, dc, background); }
    DECLARE_MESSAGE_MAP()
    CBitmap background;
};

BEGIN_MESSAGE_MAP(ControlsDialog, CDialog)
    ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

class ControlsTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on the
        // four controls being there.
        ASSERT_TRUE(dialog.Create(920));
        dialog.ShowWindow(SW_SHOW);
        Pump(150);
    }
    void TearDown() override {
        // The window goes before the base fixture is taken down, in the reverse order of SetUp.
        dialog.DestroyWindow();
        UiTest::TearDown();
    }
    ControlsDialog dialog;
};

TEST_F(ControlsTest, TheScalerKeepsControlsInProportion) {
    CWnd* line = dialog.GetDlgItem(1001);
    // A popup without caption or border has a client area as large as its window, so the size set
    // here is the reference Capture records.
    dialog.MoveWindow(0, 0, 600, 400, FALSE);
    line->MoveWindow(30, 100, 300, 20, FALSE);
    LayoutScaler scaler;
    scaler.Capture(&dialog);
    EXPECT_EQ(scaler.Reference(), CRect(0, 0, 600, 400));
    ASSERT_EQ(scaler.Places().size(), 4u) << "one place per child";
    dialog.MoveWindow(0, 0, 800, 600, FALSE);
    scaler.Rescale();
    CRect r;
    line->GetWindowRect(&r);
    dialog.ScreenToClient(&r);
    // The factors are 800 / 600 = 4/3 across and 600 / 400 = 3/2 down: left 30 becomes 40, top 100
    // becomes 150, width 300 becomes 400 and height 20 becomes 30.
    EXPECT_EQ(r, CRect(40, 150, 440, 180));
    // Back to the recorded size: the recorded places, not the scaled ones.
    dialog.MoveWindow(0, 0, 600, 400, FALSE);
    // Each rescale starts from the captured places, so rounding does not add up over several
    // resizes.
    scaler.Rescale();
    line->GetWindowRect(&r);
    dialog.ScreenToClient(&r);
    EXPECT_EQ(r, CRect(30, 100, 330, 120));

    // A capture of an empty area gives no proportion: nothing moves.
    for (SIZE empty : {SIZE{0, 400}, SIZE{600, 0}}) {
        // A zero width or height would be the divisor of the proportion. One zero side is enough
        // to leave everything in place, even though the other side has a usable size.
        dialog.MoveWindow(0, 0, empty.cx, empty.cy, FALSE);
        LayoutScaler zero;
        zero.Capture(&dialog);
        dialog.MoveWindow(0, 0, 800, 600, FALSE);
        zero.Rescale();
        line->GetWindowRect(&r);
        dialog.ScreenToClient(&r);
        EXPECT_EQ(r, CRect(30, 100, 330, 120)) << empty.cx << " x " << empty.cy;
    }
}

TEST_F(ControlsTest, ColouredStaticsShowTheirOwnBackgroundOrTheParents) {
    dialog.opaque.SetTextColor(kBlue);
    dialog.opaque.SetBackColor(RGB(220, 240, 220));
    // Height, width and weight, read back below from the font itself.
    dialog.opaque.SetFontSize(18, 10, FW_BOLD);
    dialog.clear.SetTextColor(kRed);
    dialog.clear.SetTransparent(TRUE);
    dialog.opaque.Redraw();
    dialog.clear.Redraw();
    Pump(100);
    EXPECT_TRUE(ShowsText(dialog.opaque.m_hWnd, "Opaque line", kBlue, Align::Centre, dialog.opaque.GetFontHandle()));
    EXPECT_TRUE(ShowsText(dialog.clear.m_hWnd, "Clear line", kRed, Align::Centre, dialog.clear.GetFontHandle(), 100));
    ScreenShot shot = Shot("statics");
    RECT opaque = platform::testing::ScreenClientRect(dialog.opaque.m_hWnd);
    RECT clear = platform::testing::ScreenClientRect(dialog.clear.m_hWnd);
    // One pixel in from the corner, away from the centred text, so only the ground is sampled.
    EXPECT_EQ(Hex(shot.At(opaque.left + 1, opaque.top + 1)), Hex(RGB(220, 240, 220)));
    EXPECT_EQ(Hex(shot.At(clear.left + 1, clear.top + 1)), Hex(kPale)) << "the parent's bitmap under the text";
    // The font is the description's.
    LOGFONT font{};
    GetObjectA(dialog.opaque.GetFontHandle(), sizeof font, &font);
    EXPECT_EQ(font.lfHeight, 18);
    EXPECT_EQ(font.lfWidth, 10);
    EXPECT_EQ(font.lfWeight, FW_BOLD);
}

TEST_F(ControlsTest, TheReceiveMapPaintsEveryColumnAsItsCellSays) {
    CTextProgressCtrl& map = dialog.map;
    map.SetBarColor(kBlue);
    map.SetBkColor(kWhite);
    CRect client;
    map.GetClientRect(&client);
    ASSERT_EQ(client.Width(), 362) << "cells of 3 or 4 pixels";
    ASSERT_EQ(map.CellCount(), 100);
    struct Case {
        const char* what;
        std::function<bool(int)> set;
    };
    // The alternating cells change colour at every edge, so a gap or an edge one pixel off shows
    // up there; the full and the empty map catch stray columns.
    const Case cases[] = {
        {"cells 0 to 9", [](int i) { return i < 10; }},
        {"every second cell", [](int i) { return i % 2 == 1; }},
        {"all cells", [](int) { return true; }},
        {"no cell", [](int) { return false; }},
    };
    for (const Case& c : cases) {
        // The map is written directly, without the control being told, so it has to be redrawn by
        // hand.
        for (int i = 0; i < 100; ++i) map.CellMap()[i] = c.set(i) ? 1 : 0;
        map.Redraw();
        ScreenShot shot = Shot("map");
        RECT s = platform::testing::ScreenClientRect(map.m_hWnd);
        // Each cell is 3.62 pixels wide and its edges are cut to whole pixels: cell 0 covers
        // columns 0 to 2 and cell 1 columns 3 to 6. A cell ends where the next begins, which
        // leaves no gap.
        const double width = client.Width() / 100.0;
        int mismatches = 0;
        for (int x = 0; x < client.Width(); ++x) {
            int cell = 0;
            while (cell < 99 && static_cast<int>(width * (cell + 1)) <= x) ++cell;
            COLORREF expected = c.set(cell) ? kBlue : kWhite;
            if (shot.At(s.left + x, s.top + client.Height() / 2) != expected) ++mismatches;
        }
        EXPECT_EQ(mismatches, 0) << c.what;
    }
    // Cells 0 to 9: the left tenth, to the column.
    for (int i = 0; i < 100; ++i) map.CellMap()[i] = i < 10 ? 1 : 0;
    map.Redraw();
    ScreenShot shot = Shot("tenth");
    RECT s = platform::testing::ScreenClientRect(map.m_hWnd);
    Ink blue = InkIn(shot, s, kBlue, 0);
    EXPECT_EQ(blue.left, s.left);
    // 362 / 100 * 10 = 36.2, so the ten cells fill exactly 36 columns; the + 1 is there because
    // blue.right is itself a blue column.
    EXPECT_EQ(blue.right - s.left + 1, static_cast<int>(client.Width() / 100.0 * 10));
}

TEST_F(ControlsTest, ABarAt37PercentSplitsItsTextWhereTheBarEnds) {
    CTextProgressCtrl& bar = dialog.bar;
    // Switches the control from the receive map to an ordinary bar with a range and a position.
    bar.UseBar();
    bar.SetBarColor(kBlue);
    bar.SetBkColor(kWhite);
    bar.SetTextColors(kRed, kYellow);
    bar.SetRange(0, 100);
    bar.SetPos(37);
    Pump(50);
    CRect client;
    bar.GetClientRect(&client);
    // The filled part is cut to whole pixels: a client width of 60 would give int(22.2) = 22
    // columns, 0 to 21.
    const int split = static_cast<int>(0.37 * client.Width());
    ScreenShot shot = Shot("bar");
    RECT s = platform::testing::ScreenClientRect(bar.m_hWnd);
    // The two halves meet at the split without overlapping; column split itself is the first of
    // the empty part.
    RECT filled{s.left, s.top, s.left + split, s.bottom}, empty{s.left + split, s.top, s.right, s.bottom};
    EXPECT_EQ(Hex(shot.At(s.left, s.top)), Hex(kBlue));
    EXPECT_EQ(Hex(shot.At(s.left + split - 1, s.top)), Hex(kBlue));
    EXPECT_EQ(Hex(shot.At(s.left + split, s.top)), Hex(kWhite));
    Ink onBar = InkIn(shot, filled, kYellow, 90), onBack = InkIn(shot, empty, kRed, 90);
    ASSERT_TRUE(onBar.found()) << "no text on the bar";
    ASSERT_TRUE(onBack.found()) << "no text beside the bar";
    // No glyph may carry its colour across the split, even where the bar's end runs through a
    // digit.
    EXPECT_LE(onBar.right, s.left + split - 1);
    EXPECT_GE(onBack.left, s.left + split);
    EXPECT_EQ(InkIn(shot, empty, kYellow, 40).found(), false) << "bar text colour beside the bar";
    CDC* dc = bar.GetDC();
    dc->SelectObject(bar.GetFont());
    CSize extent = dc->GetTextExtent("37%");
    bar.ReleaseDC(dc);
    // Measured from the first yellow column to the last red one, the ink must be as wide as a
    // single "37%", so the halves belong to one text and not to two drawn side by side.
    EXPECT_NEAR(onBack.right - onBar.left + 1, extent.cx, 2) << "one text, centred, in two colours";
    EXPECT_NEAR(onBar.left - s.left, (client.Width() - extent.cx) / 2, 2);
    // A text of its own replaces the percentage.
    bar.SetWindowText("abc");
    Pump(50);
    EXPECT_EQ(Text(bar.m_hWnd), "abc");
}

TEST_F(ControlsTest, TheTextMessageCopiesAtMostTheBufferLessOneAndATerminator) {
    CTextProgressCtrl& bar = dialog.bar;
    bar.SetWindowText("0123456789");
    struct Case {
        WPARAM size;
        LRESULT copied;
        const char* text;
    };
    // The size includes the terminator: 5 leaves room for "0123", 11 is just enough for all ten
    // characters and 1 holds the terminator alone. The result counts the characters without it.
    for (const Case& c : {Case{5, 4, "0123"}, Case{10, 9, "012345678"}, Case{11, 10, "0123456789"},
                          Case{64, 10, "0123456789"}, Case{1, 0, ""}}) {
        char buffer[80];
        // Filled with 'x' so that a missing terminator and a write past the given size can both be
        // seen. The largest size, 64, still leaves bytes of the array to check.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(bar.SendMessage(WM_GETTEXT, c.size, reinterpret_cast<LPARAM>(buffer)), c.copied) << c.size;
        EXPECT_STREQ(buffer, c.text) << c.size;
        EXPECT_EQ(buffer[c.size], 'x') << "nothing past the buffer of " << c.size;
    }
    char untouched = 'x';
    // With a size of 0 there is no room even for the terminator, so the byte must stay as it was.
    EXPECT_EQ(bar.SendMessage(WM_GETTEXT, 0, reinterpret_cast<LPARAM>(&untouched)), 0);
    EXPECT_EQ(untouched, 'x');
}

}  // namespace
}  // namespace clientuitest
