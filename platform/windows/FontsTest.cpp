// Fonts and texts: the Windows faces become DejaVu Sans, |lfHeight| is the pixel height,
// weights as Windows numbers them, lfWidth never stretches, and every 8-bit text is UTF-8
// whose invalid sequences show U+FFFD.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/Windows.h"
#include "platform/windows/testing/WindowTesting.h"

namespace platform::testing {
namespace {

// Checks font choice and text decoding by measuring: a text's extent in one font is compared with
// its extent in another, and equal widths stand for the same face and size. SetUp gives each test
// a memory context with a 300 by 60 bitmap, which TearDown takes out before deleting both. Extent
// selects a font only for the measurement and puts the previous one back, so fonts can be deleted
// straight after use.
class FontsTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        dc = CreateCompatibleDC(nullptr);
        bitmap = CreateCompatibleBitmap(nullptr, 300, 60);
        old = SelectObject(dc, bitmap);
    }
    void TearDown() override {
        SelectObject(dc, old);
        DeleteObject(bitmap);
        DeleteDC(dc);
        WindowTest::TearDown();
    }
    SIZE Extent(HFONT font, const char* text) {
        HGDIOBJ previous = SelectObject(dc, font);
        SIZE s{0, 0};
        GetTextExtentPoint32A(dc, text, static_cast<int>(std::strlen(text)), &s);
        SelectObject(dc, previous);
        return s;
    }
    HDC dc;
    HBITMAP bitmap;
    HGDIOBJ old;
};

TEST_F(FontsTest, BoldFontsHaveTheAverageWidthsTheWindowsAreLaidOutFor) {
    struct Case {
        int height, width, average;
    } cases[] = {{26, 14, 15}, {29, 16, 17}, {18, 10, 10}, {12, 7, 7}, {16, 9, 9}};
    for (const Case& c : cases) {
        // This font asks for an explicit width and its twin for 0; equal extents then show that
        // the width was ignored.
        HFONT font = CreateFontA(c.height, c.width, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, "MS Shell Dlg");
        HFONT unstretched = CreateFontA(c.height, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, "MS Shell Dlg");
        HGDIOBJ previous = SelectObject(dc, font);
        TEXTMETRICA tm;
        ASSERT_TRUE(GetTextMetricsA(dc, &tm));
        SelectObject(dc, previous);
        // One pixel of tolerance covers rounding: at height 26 an average of 14, 15 or 16 passes.
        EXPECT_NEAR(tm.tmAveCharWidth, c.average, 1) << c.height << " px";
        EXPECT_EQ(tm.tmWeight, FW_BOLD);
        EXPECT_EQ(Extent(font, "SV KESP CLIENT").cx, Extent(unstretched, "SV KESP CLIENT").cx) << "lfWidth stretched";
        DeleteObject(font);
        DeleteObject(unstretched);
    }
}

TEST_F(FontsTest, WindowsFacesAndTheDefaultGuiFontAreDejaVuSans) {
    LOGFONTA gui{};
    ASSERT_EQ(GetObjectA(GetStockObject(DEFAULT_GUI_FONT), sizeof gui, &gui), static_cast<int>(sizeof gui));
    EXPECT_EQ(gui.lfHeight, -11);
    EXPECT_STREQ(gui.lfFaceName, "MS Shell Dlg");
    HFONT empty = CreateFontA(-11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "");
    HFONT named = CreateFontA(-11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "DejaVu Sans");
    // Positive 11 against negative 11 in the others; the same extent is expected for both signs.
    HFONT taller = CreateFontA(11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "DejaVu Sans");
    const char* text = "Registry Server:  0.0.0.0:0";
    LONG width = Extent(named, text).cx;
    EXPECT_EQ(Extent(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)), text).cx, width);
    EXPECT_EQ(Extent(empty, text).cx, width);
    EXPECT_EQ(Extent(taller, text).cx, width) << "|lfHeight| is the pixel height";
    DeleteObject(empty);
    DeleteObject(named);
    DeleteObject(taller);
}

TEST_F(FontsTest, InvalidUtf8ShowsTheReplacementCharacterNeverNothing) {
    HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    // C3 opens a two-byte sequence, but the bracket cannot continue it, and FF never occurs in
    // UTF-8. Each bad byte has to become one U+FFFD while the bracket survives, which is the text
    // spelled out in the next line.
    SIZE bad = Extent(font, "\xC3(\xFF");
    SIZE replaced = Extent(font, "\xEF\xBF\xBD(\xEF\xBF\xBD");
    EXPECT_GT(bad.cx, 0);
    EXPECT_EQ(bad.cx, replaced.cx);
    // Chinese texts get their glyphs from the CJK font.
    SIZE chinese = Extent(font, "云梭部署...");
    // The four Chinese characters must add more than 30 pixels to the dots; characters that were
    // dropped would add nothing.
    EXPECT_GT(chinese.cx, Extent(font, "...").cx + 30);
    RECT all{0, 0, 300, 60};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    // Left selected at the end, which does no harm because a stock font is not deleted.
    SelectObject(dc, font);
    TextOutA(dc, 5, 5, "\xC3(", 2);
    int ink = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 30; ++x) ink += GetPixel(dc, x, y) != RGB(255, 255, 255);
    EXPECT_GT(ink, 10);
}

}  // namespace
}  // namespace platform::testing
