// Dialogs from templates: units, sizes, child order, painting.
#include <gtest/gtest.h>

#include "platform/windows/CommCtrl.h"
#include "platform/windows/Resources.h"
#include "platform/windows/testing/WindowTesting.h"

namespace platform::testing {
namespace {

// Creates dialog 130 from a registered template and checks its pixel size, child order and painted
// text. The window is made without a dialog procedure, so the results come from the template code
// alone.
const DialogControl kFindControls[] = {
    {"Static", "Find.............", 1002, SS_CENTER | SS_CENTERIMAGE | WS_VISIBLE, 0, 7, 47, 340, 39},
    {"Button", "OK", IDOK, BS_DEFPUSHBUTTON | WS_VISIBLE | WS_TABSTOP, 0, 10, 110, 50, 14},
};
const DialogTemplate kDialogs[] = {
    {130, WS_POPUP | WS_SYSMENU | DS_SETFONT | DS_CENTER, 0, 0, 0, 354, 132, "", "MS Shell Dlg", 8, kFindControls},
};
const ResourceTable kTable{kDialogs, {}, nullptr};
ResourceRegistration registration(&kTable);

class DialogTest : public WindowTest {};

TEST_F(DialogTest, TemplateUnitsGiveThePixelSizesAndChildOrder) {
    HWND d = CreateDialogParamA(nullptr, MAKEINTRESOURCE(130), nullptr, nullptr, 0);
    ASSERT_NE(d, nullptr);
    RECT c;
    GetClientRect(d, &c);
    // 354 x 6 / 4 = 531 exactly, and 132 x 13 / 8 = 214.5, which rounds up to 215.
    EXPECT_EQ(c.right, 531);
    EXPECT_EQ(c.bottom, 215);
    HWND first = GetWindow(d, GW_CHILD);
    EXPECT_EQ(GetDlgCtrlID(first), 1002);
    EXPECT_EQ(GetDlgCtrlID(GetWindow(first, GW_HWNDNEXT)), IDOK);
    RECT r;
    GetWindowRect(first, &r);
    POINT tl{r.left, r.top};
    ScreenToClient(d, &tl);
    // 7 units across are 10.5, rounded to 11; 47 down are 76.375, rounded to 76. The size 340 x 39
    // gives 510 x 63 the same way.
    EXPECT_EQ(tl.x, 11);
    EXPECT_EQ(tl.y, 76);
    EXPECT_EQ(r.right - r.left, 510);
    EXPECT_EQ(r.bottom - r.top, 63);
    ShowWindow(d, SW_SHOW);
    Pump(300);
    Shot("find");
    EXPECT_TRUE(ShowsText(first, "Find.............", GetSysColor(COLOR_WINDOWTEXT), Align::Centre));
    DestroyWindow(d);
    EXPECT_FALSE(IsWindow(d));
}

}  // namespace
}  // namespace platform::testing
