// Rectangle arithmetic of user32, and the string helpers window code uses.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/windows/WinUser.h"

BOOL CopyRect(LPRECT dst, const RECT* src) {
    if (!dst || !src) return FALSE;
    *dst = *src;
    return TRUE;
}

BOOL SetRect(LPRECT rect, int left, int top, int right, int bottom) {
    if (!rect) return FALSE;
    *rect = RECT{left, top, right, bottom};
    return TRUE;
}

BOOL SetRectEmpty(LPRECT rect) { return SetRect(rect, 0, 0, 0, 0); }

// A null rectangle counts as empty, and so does an inverted one such as {5, 0, 3, 9}, whose right
// edge lies left of its left edge.
BOOL IsRectEmpty(const RECT* rect) { return !rect || rect->right <= rect->left || rect->bottom <= rect->top; }

// Two null pointers do not compare equal: either one being null gives FALSE.
BOOL EqualRect(const RECT* a, const RECT* b) {
    return a && b && a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}

BOOL OffsetRect(LPRECT rect, int dx, int dy) {
    if (!rect) return FALSE;
    rect->left += dx, rect->right += dx, rect->top += dy, rect->bottom += dy;
    return TRUE;
}

BOOL InflateRect(LPRECT rect, int dx, int dy) {
    if (!rect) return FALSE;
    // Both sides of each axis move, so the width grows by twice dx: {10, 10, 20, 20} with 2 and 3
    // becomes {8, 7, 22, 23}. Negative amounts shrink it and may leave it inverted.
    rect->left -= dx, rect->right += dx, rect->top -= dy, rect->bottom += dy;
    return TRUE;
}

BOOL IntersectRect(LPRECT dst, const RECT* a, const RECT* b) {
    if (!dst || !a || !b) return FALSE;
    // Built in a local, so dst may be the same rectangle as a or b.
    RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right), std::min(a->bottom, b->bottom)};
    if (IsRectEmpty(&r)) {
        SetRectEmpty(dst);
        return FALSE;
    }
    *dst = r;
    return TRUE;
}

BOOL UnionRect(LPRECT dst, const RECT* a, const RECT* b) {
    if (!dst || !a || !b) return FALSE;
    // An empty input adds nothing to the union, wherever it lies; otherwise {0, 0, 0, 0} would
    // drag the result to the origin.
    if (IsRectEmpty(a)) return IsRectEmpty(b) ? (SetRectEmpty(dst), FALSE) : CopyRect(dst, b);
    if (IsRectEmpty(b)) return CopyRect(dst, a);
    *dst = RECT{std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right), std::max(a->bottom, b->bottom)};
    return TRUE;
}

BOOL PtInRect(const RECT* rect, POINT p) {
    // The right and bottom edges are outside, so a point on the border of two adjoining rectangles
    // belongs to just one of them.
    return rect && p.x >= rect->left && p.x < rect->right && p.y >= rect->top && p.y < rect->bottom;
}

LPSTR lstrcpynA(LPSTR dst, LPCSTR src, int size) {
    if (!dst || size <= 0) return dst;
    int n = 0;
    if (src)
        for (; n < size - 1 && src[n]; ++n) dst[n] = src[n];
    // The loop stops at size - 1, which leaves room for this terminator; a null source gives an
    // empty string.
    dst[n] = 0;
    return dst;
}

int lstrlenA(LPCSTR s) { return s ? static_cast<int>(std::strlen(s)) : 0; }

int lstrcmpiA(LPCSTR a, LPCSTR b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a ? a : "");
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b ? b : "");
    for (;; ++x, ++y) {
        // Only ASCII letters fold. Bytes from 0x80 up compare by value and, being unsigned, sort
        // after ASCII.
        int p = *x < 0x80 ? std::tolower(*x) : *x, q = *y < 0x80 ? std::tolower(*y) : *y;
        if (p != q) return p < q ? -1 : 1;
        if (!p) return 0;
    }
}
