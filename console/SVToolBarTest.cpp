// The console's toolbar: its table of buttons and image lists, its check group under the
// pointer, and its background in the pre-paint stage.
#include "console/SVToolBar.h"

#include <gtest/gtest.h>

#include "console/ConsoleResources.h"
#include "console/ConsoleTesting.h"
#include "console/ResourceIds.h"

namespace consoletest {
namespace {

// An empty dialog that serves as the bar's parent; the bar itself is created in code.
const platform::DialogTemplate kDialogs[] = {
    {900, WS_POPUP | WS_CAPTION | DS_SETFONT, 0, 0, 0, 400, 120, "toolbar", "MS Shell Dlg", 8, {}},
};
const platform::ResourceTable kTable{kDialogs, {}, nullptr};
// Constructed before the tests run, so that template 900 can be found when SetUp creates the
// owner.
platform::ResourceRegistration registration(&kTable);

// The bar starts without buttons, so a test can choose image sizes and a brush before the first
// one is added.
class ToolBarTest : public platform::testing::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        UseConsoleResources();
        ASSERT_TRUE(owner.Create(900));
        ASSERT_TRUE(bar.CreateEx(&owner, TBSTYLE_FLAT | TBSTYLE_LIST, WS_CHILD | WS_VISIBLE | CBRS_TOP,
                                 CRect(0, 0, 0, 0), AFX_IDW_TOOLBAR));
        bar.ModifyStyle(0, TBSTYLE_TRANSPARENT);
    }
    void TearDown() override {
        // Destroying the owner destroys the bar's window too, as its child; the bar object lives
        // on until the fixture goes.
        owner.DestroyWindow();
        WindowTest::TearDown();
    }
    void AddThree() {
        // Has to come before the first AddButton, which creates the image lists with the size set
        // at that moment.
        bar.m_imageWidth = bar.m_imageHeight = 32;
        ASSERT_TRUE(bar.AddButton(ID_PAGE_CONFIG, IDB_CONFIG, IDB_CONFIG_HOT, "网刻配置"));
        ASSERT_TRUE(bar.AddButton(ID_PAGE_CONTROL, IDB_CONTROL, IDB_CONTROL_HOT, "网刻控制"));
        ASSERT_TRUE(bar.AddButton(ID_PAGE_HISTORY, IDB_HISTORY, IDB_HISTORY_HOT, "历史网刻纪录"));
    }
    // The buttons are applied before the sizes are set. The bar was created with an empty
    // rectangle, so RepositionBars is what gives it its place and extent in the owner.
    void Show() {
        bar.ApplyButtons();
        bar.SetSizes(CSize(150, 40), CSize(32, 32));
        owner.RepositionBars(AFX_IDW_CONTROLBAR_FIRST, AFX_IDW_CONTROLBAR_LAST, 0);
        owner.ShowWindow(SW_SHOW);
        Pump(200);
    }

    CDialog owner;
    CSVToolBar bar;
};

TEST_F(ToolBarTest, ButtonsGetImageAndTextIndicesInTheOrderAdded) {
    AddThree();
    EXPECT_EQ(bar.m_buttonCount, 3);
    const char* texts[] = {"网刻配置", "网刻控制", "历史网刻纪录"};
    for (int i = 0; i < 3; ++i) {
        const TBBUTTON& b = bar.m_buttons[i];
        EXPECT_EQ(b.iBitmap, i);
        EXPECT_EQ(b.idCommand, ID_PAGE_CONFIG + i);
        EXPECT_EQ(b.fsState, TBSTATE_ENABLED);
        EXPECT_EQ(b.fsStyle, TBSTYLE_CHECKGROUP);
        EXPECT_EQ(b.dwData, 0u);
        // The control numbers its texts from 0 in the order added, so here the text index equals
        // the image index.
        EXPECT_EQ(b.iString, i) << texts[i];
    }
    EXPECT_EQ(bar.m_normalImages.GetImageCount(), 3);
    EXPECT_EQ(bar.m_hotImages.GetImageCount(), 3);
    Show();
    CToolBarCtrl& c = bar.GetToolBarCtrl();
    // Read back from the control this time, as the checks above looked only at the table.
    ASSERT_EQ(c.GetButtonCount(), 3);
    for (int i = 0; i < 3; ++i) {
        TBBUTTON b{};
        ASSERT_TRUE(c.GetButton(i, &b));
        EXPECT_EQ(b.idCommand, ID_PAGE_CONFIG + i);
    }
    // Applying again rebuilds the bar from the table.
    bar.ApplyButtons();
    // Still 3 and not 6, because ApplyButtons deletes the present buttons first.
    EXPECT_EQ(c.GetButtonCount(), 3);
}

TEST_F(ToolBarTest, TheImageListsKeepTheSizeOfTheirFirstButton) {
    bar.m_imageWidth = 24;
    bar.m_imageHeight = 20;
    ASSERT_TRUE(bar.AddButton(ID_PAGE_CONFIG, IDB_CONFIG, IDB_CONFIG_HOT, "网刻配置"));
    // The lists exist by now at 24 by 20, so the new size must have no effect on them, although
    // the second button is still added.
    bar.m_imageWidth = bar.m_imageHeight = 32;
    ASSERT_TRUE(bar.AddButton(ID_PAGE_CONTROL, IDB_CONTROL, IDB_CONTROL_HOT, "网刻控制"));
    for (CImageList* list : {&bar.m_normalImages, &bar.m_hotImages}) {
        int cx = 0, cy = 0;
        ASSERT_TRUE(ImageList_GetIconSize(*list, &cx, &cy));
        EXPECT_EQ(cx, 24);
        EXPECT_EQ(cy, 20);
    }
}

// Positions 0 to 15 take the ids 41000 to 41015. The next call is refused before it loads a
// bitmap, so the counts stay at 16 and the last entry keeps 41015.
TEST_F(ToolBarTest, ASeventeenthButtonAndAMissingBitmapAreRefusedWithNothingAdded) {
    for (int i = 0; i < CSVToolBar::kMaxButtons; ++i)
        ASSERT_TRUE(bar.AddButton(41000 + i, IDB_CONFIG, IDB_CONFIG_HOT, "x")) << i;
    EXPECT_FALSE(bar.AddButton(41100, IDB_CONFIG, IDB_CONFIG_HOT, "x"));
    EXPECT_EQ(bar.m_buttonCount, CSVToolBar::kMaxButtons);
    EXPECT_EQ(bar.m_normalImages.GetImageCount(), CSVToolBar::kMaxButtons);
    EXPECT_EQ(bar.m_buttons[CSVToolBar::kMaxButtons - 1].idCommand, 41000 + CSVToolBar::kMaxButtons - 1);

    CSVToolBar other;
    ASSERT_TRUE(other.CreateEx(&owner, TBSTYLE_FLAT, WS_CHILD | CBRS_TOP, CRect(0, 0, 0, 0), AFX_IDW_TOOLBAR + 1));
    // The normal bitmap is a good one and the hot id is not, which shows that the first is not
    // added on its own when the second fails.
    EXPECT_FALSE(other.AddButton(41200, IDB_CONFIG, 999, "no hot bitmap"));
    EXPECT_EQ(other.m_buttonCount, 0);
    EXPECT_EQ(other.m_normalImages.GetImageCount(), 0);
}

TEST_F(ToolBarTest, PressingAButtonChecksItAndUnchecksTheOthers) {
    AddThree();
    Show();
    CToolBarCtrl& c = bar.GetToolBarCtrl();
    // Starts from the state with the first button checked; the presses in the order 1, 2, 0 then
    // each move the check to another button.
    c.CheckButton(ID_PAGE_CONFIG);
    for (int i : {1, 2, 0}) {
        RECT r;
        c.GetItemRect(i, &r);
        Hover(bar.m_hWnd, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
        Click(bar.m_hWnd, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
        // The click is handled while messages are pumped, so the check is waited for. The others
        // are then tested at once, as the group unchecks them in the same step.
        ASSERT_TRUE(PumpUntil([&] { return c.IsButtonChecked(ID_PAGE_CONFIG + i) != FALSE; })) << i;
        for (int j = 0; j < 3; ++j)
            if (j != i) {
                EXPECT_FALSE(c.IsButtonChecked(ID_PAGE_CONFIG + j)) << j << " after " << i;
            }
    }
}

TEST_F(ToolBarTest, ThePrePaintStageFillsTheBarWithItsBrushAndWithoutOneLeavesItAlone) {
    AddThree();
    // Set before the bar is shown, so that its first paint already uses the brush.
    bar.m_backgroundBrush = ::CreateSolidBrush(RGB(0, 200, 0));
    Show();
    RECT r = platform::testing::ScreenClientRect(bar.m_hWnd);
    RECT last;
    bar.GetToolBarCtrl().GetItemRect(2, &last);
    // Right of the last button only the background shows.
    int x = r.left + last.right + 20, y = r.top + 5;
    // Shots again until the paint shows, however late a busy display is with it.
    EXPECT_TRUE(PumpUntil([&] { return Shot("green").At(x, y) == RGB(0, 200, 0); }));
    ::DeleteObject(bar.m_backgroundBrush);
    // Cleared together with the deletion; otherwise the next paint would fill with a deleted brush
    // and the bar's destructor would delete it again.
    bar.m_backgroundBrush = nullptr;
    // Forces a new paint, without which the green pixels could simply stay on the display.
    bar.RedrawWindow();
    EXPECT_TRUE(PumpUntil([&] { return Shot("none").At(x, y) != RGB(0, 200, 0); }));
}

}  // namespace
}  // namespace consoletest
