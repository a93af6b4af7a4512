/*
 * Paints progress either as a map of cells or as a bar with text, depending on whether the cell
 * map still exists. Range and position live in members here, not in the native control. SetRange
 * and SetPos store their values and paint before they return, while a changed text only
 * invalidates; OnPaint then picks PaintCells or PaintBar.
 */
#include "clientui/TextProgressCtrl.h"

#include <cstring>

#include "clientui/MemDC.h"

BEGIN_MESSAGE_MAP(CTextProgressCtrl, CProgressCtrl)
    ON_WM_PAINT()
    ON_WM_ERASEBKGND()
    ON_WM_SIZE()
    ON_MESSAGE(WM_SETTEXT, &CTextProgressCtrl::OnSetText)
    ON_MESSAGE(WM_GETTEXT, &CTextProgressCtrl::OnGetText)
END_MESSAGE_MAP()

CTextProgressCtrl::CTextProgressCtrl()
    : m_barColour(GetSysColor(COLOR_HIGHLIGHT)),
      m_backColour(GetSysColor(COLOR_WINDOW)),
      m_textOnBack(GetSysColor(COLOR_HIGHLIGHT)),
      m_textOnBar(GetSysColor(COLOR_WINDOW)),
      m_cells(new BYTE[kDefaultCells]()) {}

// Frees the array, so a pointer taken earlier from CellMap must not be used afterwards. Nothing is
// repainted here; the bar shows at the next paint.
void CTextProgressCtrl::UseBar() { m_cells.reset(); }

void CTextProgressCtrl::SetRange(int lower, int upper) {
    m_lower = lower;
    m_upper = upper;
    Redraw();
}

int CTextProgressCtrl::SetPos(int position) {
    int old = m_position;
    m_position = position;
    Redraw();
    return old;
}

void CTextProgressCtrl::SetShowText(BOOL show) {
    BOOL changed = show != m_showText;
    m_showText = show;
    if (changed) Redraw();
}

void CTextProgressCtrl::Redraw() {
    // RDW_UPDATENOW paints inside the call, so progress shows even while the thread is busy and
    // handles no messages.
    if (GetSafeHwnd()) RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
}

// TRUE reports the background as erased, which avoids a flash before OnPaint covers it.
BOOL CTextProgressCtrl::OnEraseBkgnd(CDC*) { return TRUE; }

void CTextProgressCtrl::OnSize(UINT type, int cx, int cy) { CProgressCtrl::OnSize(type, cx, cy); }

LRESULT CTextProgressCtrl::OnSetText(WPARAM, LPARAM lParam) {
    LRESULT result = Default();
    const char* text = reinterpret_cast<const char*>(lParam);
    CString now(text ? text : "");
    // An unchanged text costs no repaint. An empty one brings the percentage back in PaintBar.
    if (now != m_text) {
        m_text = now;
        Invalidate(FALSE);
    }
    return result;
}

// As the text message asks: at most size - 1 bytes and a terminator, and the bytes copied.
LRESULT CTextProgressCtrl::OnGetText(WPARAM wParam, LPARAM lParam) {
    char* buffer = reinterpret_cast<char*>(lParam);
    size_t size = static_cast<size_t>(wParam);
    // Without the zero check, size - 1 would wrap to a huge value. With "Ready" and a size of 4,
    // the buffer gets "Rea" and the result is 3.
    if (!buffer || size == 0) return 0;
    size_t n = static_cast<size_t>(m_text.GetLength());
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, m_text.GetString(), n);
    buffer[n] = '\0';
    return static_cast<LRESULT>(n);
}

void CTextProgressCtrl::OnPaint() {
    // Constructed before the range check, since BeginPaint validates the window; otherwise
    // WM_PAINT would keep coming. The check also keeps PaintBar from dividing by zero.
    CPaintDC paint(this);
    if (m_lower >= m_upper) return;
    CRect client;
    GetClientRect(&client);
    CMemDC dc(&paint);
    if (m_cells) PaintCells(dc, paint, client);
    else PaintBar(dc, client);
}

void CTextProgressCtrl::PaintCells(CDC& dc, CDC& screen, const CRect& client) {
    // The window's content first, so that what the cells leave out stays as it was.
    CRect area;
    screen.GetClipBox(&area);
    dc.BitBlt(area.left, area.top, area.Width(), area.Height(), &screen, area.left, area.top, SRCCOPY);
    // A fractional width keeps rounding from adding up, and neighbours share an edge: 250 pixels
    // over 100 cells give 2.5, so cell 0 spans 0 to 2 and cell 1 spans 2 to 5.
    const double width = static_cast<double>(client.Width()) / m_cellCount;
    for (int i = 0; i < m_cellCount; ++i) {
        CRect cell(client.left + static_cast<int>(width * i), client.top, client.left + static_cast<int>(width * (i + 1)),
                   client.bottom);
        dc.FillSolidRect(&cell, m_cells[i] == 1 ? m_barColour : m_backColour);
    }
}

void CTextProgressCtrl::PaintBar(CDC& dc, const CRect& client) {
    // The cast avoids integer division. Position 50 in 0 to 200 gives 0.25, so a client 300 wide
    // splits at 75 and the text reads "25%".
    const double fraction = static_cast<double>(m_position - m_lower) / (m_upper - m_lower);
    const int split = client.left + static_cast<int>(fraction * client.Width());
    CRect filled(client.left, client.top, split, client.bottom), empty(split, client.top, client.right, client.bottom);
    dc.FillSolidRect(&filled, m_barColour);
    dc.FillSolidRect(&empty, m_backColour);
    if (!m_showText) return;
    CString text = m_text;
    if (text.IsEmpty()) text.Format("%d%%", static_cast<int>(fraction * 100));
    CFont* font = GetFont();
    CFont* oldFont = font ? dc.SelectObject(font) : nullptr;
    dc.SetBkMode(TRANSPARENT);
    CRect all = client;
    const struct {
        const CRect& part;
        COLORREF colour;
    } halves[] = {{filled, m_textOnBar}, {empty, m_textOnBack}};
    // The same text is drawn twice in the same place, each time clipped to one part, so a letter
    // across the split changes colour inside. RestoreDC lifts the first clip; without it the
    // second intersection would be empty.
    for (const auto& half : halves) {
        int saved = dc.SaveDC();
        dc.IntersectClipRect(&half.part);
        dc.SetTextColor(half.colour);
        dc.DrawText(text, &all, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        dc.RestoreDC(saved);
    }
    if (oldFont) dc.SelectObject(oldFont);
}
