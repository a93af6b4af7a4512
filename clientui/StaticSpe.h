// A static text control with its own text colour, background colour and font, and an
// optional transparent background that leaves the parent's drawing under the text.
#pragma once

#include "platform/Windows.h"

class CStaticSpe : public CStatic {
public:
    CStaticSpe();
    ~CStaticSpe() override;

    // Each change takes effect at the next paint; Redraw paints at once.
    void SetTextColor(COLORREF colour) { m_textColor = colour; }
    void SetBackColor(COLORREF colour);
    // The font description; the font is made anew from it.
    void SetLogFont(const LOGFONT& font);
    // Bold or not, in the character height and width given (logical units).
    void SetFontSize(int height, int width, int weight);
    void SetTransparent(BOOL transparent) { m_transparent = transparent; }
    // Invalidates with erasing and paints now; nothing without a window.
    void Redraw();

    COLORREF GetTextColor() const { return m_textColor; }
    COLORREF GetBackColor() const { return m_backColor; }
    const LOGFONT& GetLogFont() const { return m_logFont; }
    HFONT GetFontHandle() const { return static_cast<HFONT>(m_font.m_hObject); }
    BOOL IsTransparent() const { return m_transparent; }

protected:
    afx_msg HBRUSH CtlColor(CDC* dc, UINT kind);
    DECLARE_MESSAGE_MAP()

private:
    CBrush m_background;
    CFont m_font;
    LOGFONT m_logFont{};
    COLORREF m_textColor;
    COLORREF m_backColor;
    BOOL m_transparent = FALSE;
};
