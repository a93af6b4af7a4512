#include "clientui/LayoutScaler.h"

void LayoutScaler::Capture(CWnd* window) {
    Release();
    m_window = window;
    m_reference.SetRectEmpty();
    if (!window || !window->GetSafeHwnd()) return;
    window->GetClientRect(&m_reference);
    for (CWnd* child = window->GetWindow(GW_CHILD); child; child = child->GetWindow(GW_HWNDNEXT)) {
        CRect place;
        child->GetWindowRect(&place);
        window->ScreenToClient(&place);
        m_places.push_back(place);
    }
}

void LayoutScaler::Rescale() {
    if (!m_window || !m_window->GetSafeHwnd()) return;
    const int w0 = m_reference.Width(), h0 = m_reference.Height();
    // An area recorded empty gives no proportion to keep.
    if (w0 <= 0 || h0 <= 0) return;
    CRect area;
    m_window->GetClientRect(&area);
    const int w = area.Width(), h = area.Height();
    size_t index = 0;
    for (CWnd* child = m_window->GetWindow(GW_CHILD); child && index < m_places.size();
         child = child->GetWindow(GW_HWNDNEXT), ++index) {
        const CRect& r = m_places[index];
        child->MoveWindow(r.left * w / w0, r.top * h / h0, r.Width() * w / w0, r.Height() * h / h0, FALSE);
    }
    m_window->Invalidate(TRUE);
    m_window->UpdateWindow();
}

void LayoutScaler::Release() {
    m_places.clear();
    m_places.shrink_to_fit();
}
