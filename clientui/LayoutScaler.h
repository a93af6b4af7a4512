// Keeps every control of a dialog in proportion to its client area: the places of the
// controls are recorded once, and each size change moves them to the same share of the
// new area.
#pragma once

#include <vector>

#include "platform/Windows.h"

class LayoutScaler {
public:
    // Records the window's client area and, in child order, the place of each child in
    // client coordinates. A window without a handle records nothing.
    void Capture(CWnd* window);
    // Moves the recorded children to their share of the current client area, then repaints
    // the window. Children made after the capture keep their places; a capture of an empty
    // area moves nothing.
    void Rescale();
    void Release();

    const CRect& Reference() const { return m_reference; }
    const std::vector<CRect>& Places() const { return m_places; }

private:
    CWnd* m_window = nullptr;
    CRect m_reference;
    std::vector<CRect> m_places;
};
