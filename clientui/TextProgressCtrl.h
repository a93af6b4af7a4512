// A progress control painted by hand. It holds a map of cells from its construction and
// then paints each cell in the bar colour when it is set, else in the background colour
// (the progress window's receive map); without a map it is a bar from lower to upper with
// a text, or the percentage, drawn over it in the colours of the part under each letter.
#pragma once

#include <memory>

#include "platform/Windows.h"

class CTextProgressCtrl : public CProgressCtrl {
public:
    static constexpr int kDefaultCells = 100;

    CTextProgressCtrl();
    ~CTextProgressCtrl() override = default;

    // The cell map: one byte per cell, 1 = set; null in bar mode. The owner writes it
    // directly and repaints.
    BYTE* CellMap() { return m_cells.get(); }
    int CellCount() const { return m_cells ? m_cellCount : 0; }
    // Drops the map: the control is a bar from then on.
    void UseBar();

    // Bar mode's value and bounds; each repaints.
    void SetRange(int lower, int upper);
    int SetPos(int position);
    int GetPos() const { return m_position; }
    void SetShowText(BOOL show);
    BOOL GetShowText() const { return m_showText; }
    void SetBarColor(COLORREF colour) { m_barColour = colour; }
    void SetBkColor(COLORREF colour) { m_backColour = colour; }
    void SetTextColors(COLORREF onBackground, COLORREF onBar) { m_textOnBack = onBackground, m_textOnBar = onBar; }
    COLORREF GetBarColor() const { return m_barColour; }
    COLORREF GetBkColor() const { return m_backColour; }
    COLORREF GetTextColorOnBar() const { return m_textOnBar; }
    COLORREF GetTextColorOnBackground() const { return m_textOnBack; }
    // Invalidates and paints now.
    void Redraw();

protected:
    afx_msg void OnPaint();
    afx_msg BOOL OnEraseBkgnd(CDC* dc);
    afx_msg void OnSize(UINT type, int cx, int cy);
    afx_msg LRESULT OnSetText(WPARAM wParam, LPARAM lParam);
    afx_msg LRESULT OnGetText(WPARAM wParam, LPARAM lParam);
    DECLARE_MESSAGE_MAP()

private:
    void PaintCells(CDC& dc, CDC& screen, const CRect& client);
    void PaintBar(CDC& dc, const CRect& client);

    int m_position = 0;
    int m_upper = 100;
    int m_lower = 0;
    CString m_text;
    BOOL m_showText = TRUE;
    COLORREF m_barColour;
    COLORREF m_backColour;
    COLORREF m_textOnBack;
    COLORREF m_textOnBar;
    std::unique_ptr<BYTE[]> m_cells;
    int m_cellCount = kDefaultCells;
};
