/*
 * Collects buttons in a fixed table and their bitmaps in two image lists, then builds the toolbar
 * control from that table in one step. A button's table position is also its image index, so the
 * table and both lists have to grow together. The bar's window must exist before a button is
 * added, since the control stores the texts; widths are set after the buttons are applied. Paint
 * notifications are reflected back to the class, which fills the background itself.
 */
#include "console/SVToolBar.h"

IMPLEMENT_DYNAMIC(CSVToolBar, CToolBar)

BEGIN_MESSAGE_MAP(CSVToolBar, CToolBar)
    ON_NOTIFY_REFLECT(NM_CUSTOMDRAW, &CSVToolBar::OnCustomDraw)
END_MESSAGE_MAP()

CSVToolBar::~CSVToolBar() {
    if (m_backgroundBrush) ::DeleteObject(m_backgroundBrush);
    m_backgroundBrush = nullptr;
}

BOOL CSVToolBar::AddButton(UINT id, UINT normalBitmap, UINT hotBitmap, LPCTSTR text) {
    // The table has room for kMaxButtons; nothing is written past it.
    if (m_buttonCount >= kMaxButtons) return FALSE;
    CBitmap normal, hot;
    // Both bitmaps are loaded before a list is touched, so a missing hot bitmap cannot leave a
    // lone normal image and shift the later indices.
    if (!normal.LoadBitmap(normalBitmap) || !hot.LoadBitmap(hotBitmap)) return FALSE;
    if (!m_normalImages.GetSafeHandle()) {
        m_normalImages.Create(m_imageWidth, m_imageHeight, ILC_COLOR32 | ILC_MASK, 0, 1);
        m_hotImages.Create(m_imageWidth, m_imageHeight, ILC_COLOR32 | ILC_MASK, 0, 1);
    }
    m_hotImages.Add(&hot, m_maskColour);
    m_normalImages.Add(&normal, m_maskColour);
    TBBUTTON& button = m_buttons[m_buttonCount];
    button = TBBUTTON{};
    button.iBitmap = m_buttonCount;
    button.idCommand = static_cast<int>(id);
    button.fsState = TBSTATE_ENABLED;
    button.fsStyle = TBSTYLE_CHECKGROUP;
    button.dwData = 0;
    // The control keeps the text and returns its index, which stays valid when the buttons are
    // rebuilt.
    button.iString = GetToolBarCtrl().AddString(text);
    ++m_buttonCount;
    // The lists keep copies; the loaded bitmaps go with their objects.
    return TRUE;
}

void CSVToolBar::ApplyButtons() {
    CToolBarCtrl& bar = GetToolBarCtrl();
    while (bar.GetButtonCount() > 0) bar.DeleteButton(0);
    // The old buttons are gone by now, so applying twice does not double them.
    bar.AddButtons(m_buttonCount, m_buttons);
    if (m_normalImages.GetSafeHandle()) bar.SetImageList(&m_normalImages);
    if (m_hotImages.GetSafeHandle()) bar.SetHotImageList(&m_hotImages);
}

void CSVToolBar::SetButtonWidth(UINT id, int width) {
    TBBUTTONINFOA info{};
    info.cbSize = sizeof info;
    // The mask limits the change to the width; without TBIF_BYINDEX the button is found by command
    // id.
    info.dwMask = TBIF_SIZE;
    info.cx = static_cast<WORD>(width);
    GetToolBarCtrl().SetButtonInfo(static_cast<int>(id), &info);
}

void CSVToolBar::OnCustomDraw(NMHDR* header, LRESULT* result) {
    auto* draw = reinterpret_cast<NMTBCUSTOMDRAW*>(header);
    *result = CDRF_DODEFAULT;
    if (draw->nmcd.dwDrawStage == CDDS_PREPAINT) {
        if (m_backgroundBrush) ::FillRect(draw->nmcd.hdc, &draw->nmcd.rc, m_backgroundBrush);
    } else if (draw->nmcd.dwDrawStage == CDDS_ITEMPREPAINT) {
        DrawHotItem(draw);
    }
}

void CSVToolBar::DrawHotItem(NMTBCUSTOMDRAW* draw) const {
    HDC dc = draw->nmcd.hdc;
    HGDIOBJ oldBrush = m_hotBrush ? ::SelectObject(dc, m_hotBrush) : nullptr;
    HGDIOBJ oldPen = ::SelectObject(dc, ::GetStockObject(NULL_PEN));
    const RECT& r = draw->nmcd.rc;
    ::RoundRect(dc, r.left, r.top, r.right, r.bottom, 10, 10);
    ::SelectObject(dc, oldPen);
    if (oldBrush) ::SelectObject(dc, oldBrush);
}
