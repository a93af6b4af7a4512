/*
 * Keeps an area as a list of rectangles that do not overlap, and does set arithmetic on it. Cut
 * does the central work: it splits one rectangle around another, and both Add and Subtract are
 * built from it. Edges are half-open throughout, so rectangles that merely touch share no point.
 * The list is neither merged nor sorted, so the same area can be held as different lists.
 */
#include "platform/windows/Region.h"

#include <algorithm>

namespace platform::win {

bool RectEmpty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

RECT RectIntersection(const RECT& a, const RECT& b) {
    RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (RectEmpty(r)) r = RECT{0, 0, 0, 0};
    return r;
}

namespace {
// The parts of a that lie outside b: at most four rectangles.
void Cut(const RECT& a, const RECT& b, std::vector<RECT>* out) {
    RECT i = RectIntersection(a, b);
    if (RectEmpty(i)) {
        out->push_back(a);
        return;
    }
    // The bands above and below take the full width of a, and the side pieces only the height of
    // the overlap, so no two pieces overlap. Cutting {3, 3, 6, 6} from {0, 0, 10, 10} gives {0, 0,
    // 10, 3}, {0, 6, 10, 10}, {0, 3, 3, 6} and {6, 3, 10, 6}.
    if (a.top < i.top) out->push_back(RECT{a.left, a.top, a.right, i.top});
    if (i.bottom < a.bottom) out->push_back(RECT{a.left, i.bottom, a.right, a.bottom});
    if (a.left < i.left) out->push_back(RECT{a.left, i.top, i.left, i.bottom});
    if (i.right < a.right) out->push_back(RECT{i.right, i.top, a.right, i.bottom});
}
}  // namespace

RECT Region::Bounds() const {
    if (rects_.empty()) return RECT{0, 0, 0, 0};
    RECT b = rects_[0];
    for (const RECT& r : rects_) {
        b.left = std::min(b.left, r.left);
        b.top = std::min(b.top, r.top);
        b.right = std::max(b.right, r.right);
        b.bottom = std::max(b.bottom, r.bottom);
    }
    return b;
}

bool Region::Contains(int x, int y) const {
    for (const RECT& r : rects_)
        if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
    return false;
}

bool Region::Intersects(const RECT& r) const {
    for (const RECT& q : rects_)
        if (!RectEmpty(RectIntersection(q, r))) return true;
    return false;
}

void Region::Add(const RECT& r) {
    if (RectEmpty(r)) return;
    // Only the parts of r not yet covered are stored, which keeps the list disjoint. Each
    // rectangle already held trims the pieces further; once none is left, r was covered and
    // nothing changes.
    std::vector<RECT> pieces{r};
    for (const RECT& have : rects_) {
        std::vector<RECT> next;
        for (const RECT& p : pieces) Cut(p, have, &next);
        pieces.swap(next);
        if (pieces.empty()) return;
    }
    rects_.insert(rects_.end(), pieces.begin(), pieces.end());
}

void Region::Add(const Region& r) {
    for (const RECT& q : r.rects_) Add(q);
}

void Region::Subtract(const RECT& r) {
    if (RectEmpty(r)) return;
    std::vector<RECT> next;
    for (const RECT& have : rects_) Cut(have, r, &next);
    rects_.swap(next);
}

void Region::Subtract(const Region& r) {
    for (const RECT& q : r.rects_) Subtract(q);
}

void Region::Intersect(const RECT& r) {
    std::vector<RECT> next;
    for (const RECT& have : rects_) {
        RECT i = RectIntersection(have, r);
        if (!RectEmpty(i)) next.push_back(i);
    }
    rects_.swap(next);
}

// Both lists are disjoint, so the pairwise overlaps are disjoint too and need no cutting.
void Region::Intersect(const Region& r) {
    std::vector<RECT> next;
    for (const RECT& a : rects_)
        for (const RECT& b : r.rects_) {
            RECT i = RectIntersection(a, b);
            if (!RectEmpty(i)) next.push_back(i);
        }
    rects_.swap(next);
}

void Region::Offset(int dx, int dy) {
    for (RECT& r : rects_) r.left += dx, r.right += dx, r.top += dy, r.bottom += dy;
}

}  // namespace platform::win
