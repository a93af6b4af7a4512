/*
 * Paints a static control in its own colours and font by answering the colour message that MFC
 * reflects back from the parent. The setters keep the brush and font in step with the stored
 * values, and CtlColor hands them out at the next paint.
 */
#include "clientui/StaticSpe.h"

BEGIN_MESSAGE_MAP(CStaticSpe, CStatic)
    ON_WM_CTLCOLOR_REFLECT()
END_MESSAGE_MAP()

CStaticSpe::CStaticSpe() : m_textColor(GetSysColor(COLOR_WINDOWTEXT)), m_backColor(GetSysColor(COLOR_BTNFACE)) {
    m_background.CreateSolidBrush(m_backColor);
    GetObjectA(GetStockObject(DEFAULT_GUI_FONT), sizeof m_logFont, &m_logFont);
    m_font.CreateFontIndirect(&m_logFont);
}

CStaticSpe::~CStaticSpe() {
    m_font.DeleteObject();
    m_background.DeleteObject();
}

void CStaticSpe::SetBackColor(COLORREF colour) {
    m_backColor = colour;
    // The old handle goes first, because an MFC GDI object must be empty before a new one is
    // created in it.
    m_background.DeleteObject();
    m_background.CreateSolidBrush(colour);
}

void CStaticSpe::SetLogFont(const LOGFONT& font) {
    m_logFont = font;
    m_font.DeleteObject();
    m_font.CreateFontIndirect(&m_logFont);
}

void CStaticSpe::SetFontSize(int height, int width, int weight) {
    // Starting from the stored description keeps the face and character set; just these three
    // fields change.
    LOGFONT font = m_logFont;
    font.lfHeight = height;
    font.lfWidth = width;
    font.lfWeight = weight;
    SetLogFont(font);
}

void CStaticSpe::Redraw() {
    if (GetSafeHwnd()) RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

HBRUSH CStaticSpe::CtlColor(CDC* dc, UINT kind) {
    if (kind != CTLCOLOR_STATIC) return m_background;
    dc->SelectObject(&m_font);
    dc->SetTextColor(m_textColor);
    dc->SetBkMode(TRANSPARENT);
    return m_transparent ? static_cast<HBRUSH>(GetStockObject(NULL_BRUSH)) : static_cast<HBRUSH>(m_background);
}
