/*
 * Centres the icon of a minimised window in its client area and reports whether it painted.
 */
#include "console/MinimisedIcon.h"

BOOL PaintIconWhenMinimised(CWnd& wnd, HICON icon) {
    if (!wnd.IsIconic()) return FALSE;
    CPaintDC dc(&wnd);
    wnd.SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
    int cxIcon = GetSystemMetrics(SM_CXICON);
    int cyIcon = GetSystemMetrics(SM_CYICON);
    CRect rect;
    wnd.GetClientRect(&rect);
    // The + 1 rounds an odd remainder up: width 37 and icon 32 give x = 3.
    int x = (rect.Width() - cxIcon + 1) / 2;
    int y = (rect.Height() - cyIcon + 1) / 2;
    dc.DrawIcon(x, y, icon);
    return TRUE;
}
