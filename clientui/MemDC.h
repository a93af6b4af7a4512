// An off-screen drawing context over a target context: drawing goes to a bitmap of the
// target's clip box, in the target's coordinates, and reaches the target in one copy when
// the object ends, so that a control repainted every second does not flicker. A printer
// target is drawn on directly.
#pragma once

#include "platform/Windows.h"

class CMemDC : public CDC {
public:
    explicit CMemDC(CDC* target);
    ~CMemDC() override;
    CMemDC(const CMemDC&) = delete;
    CMemDC& operator=(const CMemDC&) = delete;

    bool IsOffScreen() const { return m_offScreen; }
    const CRect& Area() const { return m_area; }

private:
    CBitmap m_bitmap;
    CBitmap* m_oldBitmap = nullptr;
    CDC* m_target;
    CRect m_area;
    bool m_offScreen;
};
