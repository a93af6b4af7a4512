// The paint and drag-icon answers of the console's windows that carry the program icon.
#pragma once

#include "platform/Windows.h"

// While wnd is minimised: erases the icon's background and draws icon in the middle of
// the client area; TRUE then. FALSE when wnd is not minimised (its own painting is due).
BOOL PaintIconWhenMinimised(CWnd& wnd, HICON icon);
