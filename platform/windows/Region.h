// Internal to platform/windows: a region as a list of disjoint rectangles, for update
// regions and clip regions.
#pragma once

#include <vector>

#include "platform/windows/WinDef.h"

namespace platform::win {

class Region {
public:
    Region() = default;
    explicit Region(const RECT& r) { Add(r); }

    bool Empty() const { return rects_.empty(); }
    const std::vector<RECT>& Rects() const { return rects_; }
    RECT Bounds() const;
    bool Contains(int x, int y) const;
    void Clear() { rects_.clear(); }

    void Add(const RECT& r);
    void Add(const Region& r);
    void Subtract(const RECT& r);
    void Subtract(const Region& r);
    void Intersect(const RECT& r);
    void Intersect(const Region& r);
    void Offset(int dx, int dy);
    bool Intersects(const RECT& r) const;
    // NULLREGION, SIMPLEREGION or COMPLEXREGION.
    int Complexity() const { return rects_.empty() ? 1 : rects_.size() == 1 ? 2 : 3; }

private:
    std::vector<RECT> rects_;
};

bool RectEmpty(const RECT& r);
RECT RectIntersection(const RECT& a, const RECT& b);

}  // namespace platform::win
