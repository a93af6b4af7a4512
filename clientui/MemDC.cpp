#include "clientui/MemDC.h"

CMemDC::CMemDC(CDC* target) : m_target(target), m_offScreen(!target->IsPrinting()) {
    if (!m_offScreen) {
        m_hDC = target->m_hDC;
        m_hAttribDC = target->m_hAttribDC;
        m_bPrinting = target->m_bPrinting;
        return;
    }
    target->GetClipBox(&m_area);
    CreateCompatibleDC(target);
    m_bitmap.CreateCompatibleBitmap(target, m_area.Width(), m_area.Height());
    m_oldBitmap = SelectObject(&m_bitmap);
    SetWindowOrg(m_area.left, m_area.top);
}

CMemDC::~CMemDC() {
    if (m_offScreen) {
        m_target->BitBlt(m_area.left, m_area.top, m_area.Width(), m_area.Height(), this, m_area.left, m_area.top,
                         SRCCOPY);
        SelectObject(m_oldBitmap);
        DeleteDC();
    } else {
        // The handles are the target's: hand them back undeleted.
        m_hDC = nullptr;
        m_hAttribDC = nullptr;
    }
    m_bitmap.DeleteObject();
}
