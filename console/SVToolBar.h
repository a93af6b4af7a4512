// The console's toolbar: check buttons of one group, each with an image and a text, drawn
// from a normal and a hot image list over a background brush of the owner's choice. The
// owner creates the bar, sets the image size and the brush, adds the buttons one by one,
// applies them and sets the button widths.
#pragma once

#include "platform/Windows.h"

class CSVToolBar : public CToolBar {
    DECLARE_DYNAMIC(CSVToolBar)
public:
    static constexpr int kMaxButtons = 16;

    CSVToolBar() = default;
    ~CSVToolBar() override;

    // Adds a button with the two bitmap resources and its text to the table (the first
    // call makes the image lists with the image size set then). FALSE, with nothing
    // added, when the table is full or a bitmap cannot be loaded.
    BOOL AddButton(UINT id, UINT normalBitmap, UINT hotBitmap, LPCTSTR text);
    // Rebuilds the bar's buttons from the table and gives it the image lists.
    void ApplyButtons();
    void SetButtonWidth(UINT id, int width);

    CImageList m_normalImages;
    CImageList m_hotImages;
    TBBUTTON m_buttons[kMaxButtons] = {};
    int m_buttonCount = 0;
    int m_imageWidth = 30;
    int m_imageHeight = 30;
    int m_buttonWidth = 80;
    int m_buttonHeight = 65;
    COLORREF m_maskColour = RGB(255, 255, 255);
    COLORREF m_backgroundColour = 0;
    // Fills the bar before the buttons are drawn; owned by the bar.
    HBRUSH m_backgroundBrush = nullptr;
    // The rounded highlight's brush (the bar asks for no item notifications, so unused).
    HBRUSH m_hotBrush = nullptr;

protected:
    afx_msg void OnCustomDraw(NMHDR* header, LRESULT* result);
    DECLARE_MESSAGE_MAP()

private:
    void DrawHotItem(NMTBCUSTOMDRAW* draw) const;
};
