// Drawing: GDI's pixel rules probed pixel by pixel, contexts outside paint on the backing
// surface, copies both ways, stretched 8-bit bitmaps, window origins, clip regions, icons,
// the order of erase and paint, and statics over a bitmap.
#include <gtest/gtest.h>

#include <vector>

#include "platform/Windows.h"
#include "platform/windows/testing/WindowTesting.h"

// Draws with real GDI and dialog calls, then compares single pixels. Plain drawing goes to a
// memory bitmap and is read with GetPixel; window drawing is read from a screenshot, at client
// coordinates moved to the screen. The table registered at namespace scope has to be in place
// before a test asks for a dialog, bitmap or icon by number. Window tests show the dialog and pump
// messages before they draw or capture, so that the first paint is over by then. Objects are taken
// out of a context before they are deleted.
extern const platform::EmbeddedFiles kWindowTestFiles;

namespace platform::testing {
namespace {

const COLORREF kWhite = RGB(255, 255, 255), kBlack = 0, kRed = RGB(255, 0, 0), kGreen = RGB(0, 255, 0),
               kBlue = RGB(0, 0, 255), kLightGreen = RGB(220, 240, 220), kPurple = RGB(128, 0, 128);

// Ids 1001 and 1002 are the ones OverBitmap::DoDataExchange binds. Positions are in dialog units:
// both lines start at 10 in a dialog 160 wide, so with four equal bands of 40 across it their left
// ends fall in the first band.
const DialogControl kStatics[] = {
    {"Static", "Opaque line", 1001, SS_CENTER | WS_VISIBLE, 0, 10, 10, 140, 12},
    {"Static", "Clear line", 1002, SS_CENTER | WS_VISIBLE, 0, 10, 40, 140, 12},
};
// Neither template has WS_VISIBLE, so a dialog stays hidden until its test calls ShowWindow.
const DialogTemplate kDialogs[] = {
    {400, WS_POPUP | DS_SETFONT, 0, 0, 0, 160, 100, "Drawing", "MS Shell Dlg", 8, {}},
    {401, WS_POPUP | DS_SETFONT, 0, 0, 0, 160, 100, "Statics", "MS Shell Dlg", 8, kStatics},
};
const ResourceTable kTable{kDialogs, {}, &kWindowTestFiles};
ResourceRegistration registration(&kTable);

// Records the order of erase and paint.
class Logging : public CDialog {
public:
    Logging() : CDialog(400) {}
    std::vector<UINT> log;

protected:
    afx_msg BOOL OnEraseBkgnd(CDC* dc) {
        log.push_back(WM_ERASEBKGND);
        return CDialog::OnEraseBkgnd(dc);
    }
    afx_msg void OnPaint() {
        // Logged before CPaintDC is made, so an erase sent only from inside BeginPaint would come
        // after WM_PAINT in the log and fail the order test.
        log.push_back(WM_PAINT);
        // Needed although nothing is drawn: BeginPaint validates the window, and without it the
        // update region would stay and WM_PAINT would come again.
        CPaintDC dc(this);
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Logging, CDialog)
    ON_WM_ERASEBKGND()
    ON_WM_PAINT()
END_MESSAGE_MAP()

// A static with its own colours and font, shaped as the client's lines: its colour
// answer comes back to it from its parent.
class ColourStatic : public CStatic {
public:
    COLORREF text = kBlue;
    // A member, because the handle returned by CtlColor is used for the fill after the handler has
    // returned.
    CBrush background{kLightGreen};
    bool transparent = false;

protected:
    afx_msg HBRUSH CtlColor(CDC* dc, UINT) {
        dc->SetTextColor(text);
        dc->SetBkMode(TRANSPARENT);
        // The null brush paints nothing, so what the parent drew has to show through; the other
        // brush covers the whole control with its own colour.
        return transparent ? static_cast<HBRUSH>(GetStockObject(NULL_BRUSH)) : static_cast<HBRUSH>(background);
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ColourStatic, CStatic)
    ON_WM_CTLCOLOR_REFLECT()
END_MESSAGE_MAP()

// Its background is bitmap 131 stretched over the client area.
class OverBitmap : public CDialog {
public:
    OverBitmap() : CDialog(401) {}
    ColourStatic opaque, clear;

protected:
    void DoDataExchange(CDataExchange* dx) override {
        DDX_Control(dx, 1001, opaque);
        DDX_Control(dx, 1002, clear);
    }
    BOOL OnInitDialog() override {
        // The base call runs DoDataExchange, which binds both statics to their windows. The dialog
        // is still hidden here, so the colours set below are in force for the first paint.
        CDialog::OnInitDialog();
        clear.transparent = true;
        clear.text = kPurple;
        return TRUE;
    }
    afx_msg BOOL OnEraseBkgnd(CDC* dc) {
        CBitmap bitmap;
        bitmap.LoadBitmap(131);
        BITMAP bm;
        bitmap.GetBitmap(&bm);
        CDC memory;
        memory.CreateCompatibleDC(dc);
        CBitmap* old = memory.SelectObject(&bitmap);
        CRect client;
        GetClientRect(&client);
        dc->StretchBlt(0, 0, client.Width(), client.Height(), &memory, 0, 0, bm.bmWidth, bm.bmHeight, SRCCOPY);
        // Put back before the locals go out of scope, since a bitmap still selected into a context
        // cannot be deleted.
        memory.SelectObject(old);
        // TRUE reports the background as erased, so no default fill goes over the bitmap.
        return TRUE;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(OverBitmap, CDialog)
    ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

class DrawingTest : public WindowTest {
protected:
    // A memory context on a white w x h bitmap.
    struct Memory {
        HDC dc;
        HBITMAP bitmap;
        HGDIOBJ old;
        Memory(int w, int h) {
            dc = CreateCompatibleDC(nullptr);
            bitmap = CreateCompatibleBitmap(nullptr, w, h);
            old = SelectObject(dc, bitmap);
            RECT all{0, 0, w, h};
            // A new bitmap has no promised contents; the tests count on every pixel they did not
            // draw being white.
            FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        }
        ~Memory() {
            // The bitmap has to leave the context before it can be deleted, so this order matters.
            SelectObject(dc, old);
            DeleteObject(bitmap);
            DeleteDC(dc);
        }
    };
    // The x coordinates in row y, from x0 to x1, whose pixel is colour.
    static std::vector<int> Columns(HDC dc, int y, int x0, int x1, COLORREF colour) {
        std::vector<int> out;
        for (int x = x0; x <= x1; ++x)
            if (GetPixel(dc, x, y) == colour) out.push_back(x);
        return out;
    }
    static std::vector<int> Range(int a, int b) {
        std::vector<int> r;
        for (int x = a; x <= b; ++x) r.push_back(x);
        return r;
    }
};

TEST_F(DrawingTest, FramesFillsAndEdgesFollowGdiPixelRules) {
    Memory m(60, 60);
    // The default pen: black, 1 pixel, on the edge pixels; right and bottom excluded.
    Rectangle(m.dc, 10, 10, 30, 30);
    EXPECT_EQ(GetPixel(m.dc, 10, 10), kBlack);
    EXPECT_EQ(GetPixel(m.dc, 29, 29), kBlack);
    EXPECT_EQ(GetPixel(m.dc, 30, 20), kWhite);
    EXPECT_EQ(GetPixel(m.dc, 20, 30), kWhite);
    EXPECT_EQ(GetPixel(m.dc, 11, 11), kWhite);

    struct Case {
        int width;
        int left0, left1, right0, right1;  // the columns the vertical edges cover
    };
    // The edge lines run along columns 10 and 29, and a wider pen is centred on them. Width 3 adds
    // one pixel on each side, giving 9 to 11 and 28 to 30. Width 4 cannot be centred and its extra
    // pixel goes to the left, giving 8 to 11 and 27 to 30.
    for (const Case& c : {Case{1, 10, 10, 29, 29}, Case{3, 9, 11, 28, 30}, Case{4, 8, 11, 27, 30}}) {
        Memory p(60, 60);
        HPEN pen = CreatePen(PS_SOLID, c.width, kBlue);
        HGDIOBJ old = SelectObject(p.dc, pen);
        HBRUSH fill = CreateSolidBrush(kRed);
        HGDIOBJ oldBrush = SelectObject(p.dc, fill);
        Rectangle(p.dc, 10, 10, 30, 30);
        // Row 20 is midway down the rectangle, so only the vertical edges put pen pixels in it.
        std::vector<int> blue = Columns(p.dc, 20, 0, 59, kBlue);
        std::vector<int> expected = Range(c.left0, c.left1);
        for (int x : Range(c.right0, c.right1)) expected.push_back(x);
        EXPECT_EQ(blue, expected) << c.width << " px pen";
        EXPECT_EQ(GetPixel(p.dc, c.left1 + 1, 20), kRed) << "the inside is the brush's";
        SelectObject(p.dc, old);
        SelectObject(p.dc, oldBrush);
        DeleteObject(pen);
        DeleteObject(fill);
    }

    // With the null pen the filled area is one pixel smaller across and down.
    Memory n(60, 60);
    HBRUSH red = CreateSolidBrush(kRed);
    SelectObject(n.dc, GetStockObject(NULL_PEN));
    HGDIOBJ old = SelectObject(n.dc, red);
    Rectangle(n.dc, 10, 10, 30, 30);
    // Columns 10 to 28 are filled: 30 is excluded as before, and 29, where the edge line would
    // run, is left unpainted too.
    EXPECT_EQ(Columns(n.dc, 20, 0, 59, kRed), Range(10, 28));
    EXPECT_EQ(GetPixel(n.dc, 20, 29), kWhite);
    SelectObject(n.dc, old);
    // FillRect uses no pen, so only the right and bottom sides are excluded and the fill covers 40
    // to 44 both ways.
    RECT r{40, 40, 45, 45};
    FillRect(n.dc, &r, red);
    EXPECT_EQ(GetPixel(n.dc, 44, 44), kRed);
    EXPECT_EQ(GetPixel(n.dc, 45, 44), kWhite);
    DeleteObject(red);
}

TEST_F(DrawingTest, OnlyTextIsAntiAliased) {
    Memory m(120, 60);
    Ellipse(m.dc, 5, 5, 50, 40);
    MoveToEx(m.dc, 0, 55, nullptr);
    LineTo(m.dc, 60, 45);
    // The default pen is black and the default brush white, so any third colour in this half must
    // come from smoothing. The text starts at x = 62, to the right of the columns scanned here.
    int mixed = 0;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x) {
            COLORREF c = GetPixel(m.dc, x, y);
            if (c != kWhite && c != kBlack) ++mixed;
        }
    EXPECT_EQ(mixed, 0) << "shapes drew pixels between their colours";
    SelectObject(m.dc, GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(m.dc, TRANSPARENT);
    TextOutA(m.dc, 62, 10, "Wg", 2);
    int grey = 0;
    for (int y = 0; y < 60; ++y)
        for (int x = 60; x < 120; ++x) {
            COLORREF c = GetPixel(m.dc, x, y);
            if (c != kWhite && c != kBlack) ++grey;
        }
    EXPECT_GT(grey, 0) << "text has no anti-aliased pixels";
}

TEST_F(DrawingTest, DrawingOutsidePaintReachesTheScreenAndCopiesReadBack) {
    HWND d = CreateDialogParamA(nullptr, MAKEINTRESOURCE(400), nullptr, nullptr, 0);
    ASSERT_NE(d, nullptr);
    ShowWindow(d, SW_SHOW);
    // Lets the first erase and paint finish, as they would otherwise wipe out what is drawn below.
    Pump(200);
    HDC dc = GetDC(d);
    HBRUSH red = CreateSolidBrush(kRed);
    RECT r{20, 20, 60, 40};
    FillRect(dc, &r, red);
    // Window to memory: the surface reads back.
    Memory m(40, 20);
    // The copy takes exactly the red rectangle, so memory pixel (39, 19) is window pixel (59, 39),
    // its last one.
    BitBlt(m.dc, 0, 0, 40, 20, dc, 20, 20, SRCCOPY);
    EXPECT_EQ(GetPixel(m.dc, 0, 0), kRed);
    EXPECT_EQ(GetPixel(m.dc, 39, 19), kRed);
    // Memory to window, elsewhere.
    BitBlt(dc, 100, 60, 40, 20, m.dc, 0, 0, SRCCOPY);
    ReleaseDC(d, dc);
    DeleteObject(red);
    // No invalidation or repaint is asked for in between: the drawing itself has to reach the
    // screen.
    ScreenShot shot = Shot("drawn");
    RECT screen = ScreenClientRect(d);
    EXPECT_EQ(shot.At(screen.left + 20, screen.top + 20), kRed);
    EXPECT_EQ(shot.At(screen.left + 59, screen.top + 39), kRed);
    // Column 60 is the rectangle's excluded right side, so the fill must stop at 59.
    EXPECT_NE(shot.At(screen.left + 60, screen.top + 39), kRed);
    EXPECT_EQ(shot.At(screen.left + 100, screen.top + 60), kRed);
    EXPECT_EQ(shot.At(screen.left + 139, screen.top + 79), kRed);
    DestroyWindow(d);
}

TEST_F(DrawingTest, AnEightBitBitmapStretchesOverTheClientArea) {
    HBITMAP bands = LoadBitmapA(nullptr, MAKEINTRESOURCE(131));
    ASSERT_NE(bands, nullptr);
    BITMAP bm;
    ASSERT_EQ(GetObjectA(bands, sizeof bm, &bm), static_cast<int>(sizeof bm));
    EXPECT_EQ(bm.bmWidth, 24);
    EXPECT_EQ(bm.bmHeight, 16);
    HWND d = CreateDialogParamA(nullptr, MAKEINTRESOURCE(400), nullptr, nullptr, 0);
    ShowWindow(d, SW_SHOW);
    Pump(200);
    RECT c;
    GetClientRect(d, &c);
    HDC dc = GetDC(d);
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(mem, bands);
    StretchBlt(dc, 0, 0, c.right, c.bottom, mem, 0, 0, 24, 16, SRCCOPY);
    SelectObject(mem, old);
    DeleteDC(mem);
    ReleaseDC(d, dc);
    ScreenShot shot = Shot("bands");
    RECT s = ScreenClientRect(d);
    // Samples the middle of each quarter, away from the blended or rounded borders. For a client
    // area 320 wide the quarter is 80 and the samples lie at 40, 120, 200 and 280.
    int quarter = c.right / 4;
    const COLORREF expected[] = {kRed, kGreen, kBlue, kWhite};
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(shot.At(s.left + quarter * k + quarter / 2, s.top + c.bottom / 2), expected[k]) << "band " << k;
    DestroyWindow(d);
    DeleteObject(bands);
}

TEST_F(DrawingTest, WindowOriginsAndClipRegionsPlaceAndCutTheDrawing) {
    Memory m(40, 40);
    HBRUSH red = CreateSolidBrush(kRed);
    // A window origin at (100, 100): logical (100, 100) is the bitmap's corner.
    SetWindowOrgEx(m.dc, 100, 100, nullptr);
    RECT r{100, 100, 110, 110};
    FillRect(m.dc, &r, red);
    // GetPixel takes logical coordinates too, so the origin has to go back to zero before the
    // bitmap's corner can be read as (0, 0).
    SetWindowOrgEx(m.dc, 0, 0, nullptr);
    EXPECT_EQ(GetPixel(m.dc, 0, 0), kRed);
    EXPECT_EQ(GetPixel(m.dc, 9, 9), kRed);
    EXPECT_EQ(GetPixel(m.dc, 10, 10), kWhite);
    // A clip region keeps the fill to its part.
    HRGN left = CreateRectRgn(20, 0, 25, 40);
    SelectClipRgn(m.dc, left);
    RECT wide{20, 20, 40, 30};
    FillRect(m.dc, &wide, red);
    // The fill asks for columns 20 to 39 and the region allows 20 to 24, so only those five turn
    // red.
    EXPECT_EQ(Columns(m.dc, 25, 15, 39, kRed), Range(20, 24));
    RECT box;
    GetClipBox(m.dc, &box);
    EXPECT_EQ(box.left, 20);
    EXPECT_EQ(box.right, 25);
    SelectClipRgn(m.dc, nullptr);
    // SelectClipRgn works on a copy of the region, so the handle remains the test's to delete.
    DeleteObject(left);
    DeleteObject(red);
}

TEST_F(DrawingTest, IconsDrawWithTheirTransparentParts) {
    HICON icon = LoadIconA(nullptr, MAKEINTRESOURCE(133));
    ASSERT_NE(icon, nullptr);
    Memory m(40, 40);
    HBRUSH red = CreateSolidBrush(kRed);
    RECT all{0, 0, 40, 40};
    // A red ground makes the clear parts visible: a draw that ignored the mask would leave another
    // colour at (6, 6), two pixels into an icon placed at (4, 4).
    FillRect(m.dc, &all, red);
    DrawIcon(m.dc, 4, 4, icon);
    EXPECT_EQ(GetPixel(m.dc, 6, 6), kRed);     // the icon's clear margin
    EXPECT_EQ(GetPixel(m.dc, 20, 20), kBlue);  // its square
    EXPECT_EQ(GetPixel(m.dc, 37, 37), kRed);
    DeleteObject(red);
}

TEST_F(DrawingTest, EraseComesBeforePaintAndRedrawsHappenAtOnce) {
    Logging dialog;
    ASSERT_TRUE(dialog.Create(400));
    dialog.ShowWindow(SW_SHOW);
    Pump(200);
    // Drops what showing the dialog logged, so each comparison sees one redraw only.
    dialog.log.clear();
    dialog.Invalidate();
    dialog.UpdateWindow();
    // Compared without pumping: UpdateWindow has to deliver both messages before it returns.
    EXPECT_EQ(dialog.log, (std::vector<UINT>{WM_ERASEBKGND, WM_PAINT}));
    dialog.log.clear();
    dialog.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    EXPECT_EQ(dialog.log, (std::vector<UINT>{WM_ERASEBKGND, WM_PAINT}));
    dialog.log.clear();
    // FALSE asks for no erase, so WM_PAINT has to come alone.
    dialog.Invalidate(FALSE);
    dialog.UpdateWindow();
    EXPECT_EQ(dialog.log, (std::vector<UINT>{WM_PAINT}));
    dialog.DestroyWindow();
}

TEST_F(DrawingTest, OpaqueAndTransparentStaticsOverABitmap) {
    OverBitmap dialog;
    ASSERT_TRUE(dialog.Create(401));
    dialog.ShowWindow(SW_SHOW);
    Pump(300);
    EXPECT_TRUE(ShowsText(dialog.opaque.m_hWnd, "Opaque line", kBlue, Align::Centre));
    EXPECT_TRUE(ShowsText(dialog.clear.m_hWnd, "Clear line", kPurple, Align::Centre, nullptr, 100));
    ScreenShot shot = Shot("statics");
    RECT opaque = ScreenClientRect(dialog.opaque.m_hWnd), clear = ScreenClientRect(dialog.clear.m_hWnd);
    // The opaque line's own background; the clear line leaves the bitmap under it (its
    // left end lies in the red band).
    EXPECT_EQ(shot.At(opaque.left + 2, opaque.top + 2), kLightGreen);
    EXPECT_EQ(shot.At(clear.left + 2, clear.top + 2), kRed);
    // A new text on the clear line leaves none of the old one behind.
    dialog.clear.SetWindowText("x");
    dialog.clear.RedrawWindow();
    Pump(100);
    EXPECT_TRUE(ShowsText(dialog.clear.m_hWnd, "x", kPurple, Align::Centre, nullptr, 100));
    dialog.DestroyWindow();
}

}  // namespace
}  // namespace platform::testing
