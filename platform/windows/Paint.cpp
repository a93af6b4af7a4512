// Update regions and painting. Invalidating a window without WS_CLIPCHILDREN invalidates
// the drawn children under the area too; pending paints run when the pump has handled
// the queue, parents before children and, among siblings, the bottom of the z-order
// first, so that the top one is drawn last.
#include <algorithm>

#include "platform/windows/WindowInternal.h"

namespace platform::win {
namespace {

uint64_t g_paintSeq = 0;

bool Drawn(const Window* w) { return w->canvas || w->frame; }

void PaintTree(HWND hwnd) {
    Window* w = Lookup(hwnd);
    if (!w || !ShownOnScreen(w)) return;
    PaintWindow(w);
    if (!(w = Lookup(hwnd))) return;
    std::vector<HWND> kids;
    for (auto it = w->children.rbegin(); it != w->children.rend(); ++it)
        if (Drawn(*it)) kids.push_back((*it)->hwnd);
    for (HWND k : kids) PaintTree(k);
}

}  // namespace

void Invalidate(Window* w, const Region* area, bool erase, bool children) {
    if (!w || w->destroying || !Drawn(w)) return;
    RECT client = ClientRect(w);
    Region r = area ? *area : Region(client);
    r.Intersect(client);
    if (r.Empty()) return;
    w->update.Add(r);
    if (erase) w->erase = true;
    if (children && !(w->style & WS_CLIPCHILDREN)) {
        for (Window* c : w->children) {
            if (!Drawn(c) || !(c->style & WS_VISIBLE)) continue;
            int b = BorderWidth(c);
            Region rc = r;
            rc.Offset(-(c->rect.left + b), -(c->rect.top + b));
            Invalidate(c, &rc, erase, true);
            // The border lies outside the child's client area: repaint it with the child.
            if (b && r.Intersects(c->rect)) c->erase = c->erase || erase;
        }
    }
    ui::RequestPump();
}

void PaintWindow(Window* w) {
    if (!w || w->inPaint || w->update.Empty()) return;
    if (!ShownOnScreen(w)) {
        w->update.Clear();
        w->erase = false;
        return;
    }
    HWND hwnd = w->hwnd;
    // The background goes first, so that WM_ERASEBKGND always precedes WM_PAINT.
    if (w->erase) {
        Region area = w->update;
        HDC hdc = WindowDc(w, &area);
        w->erase = false;
        PaintBorder(w);
        bool erased = Call(w, WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0) != 0;
        ReleaseDC(hwnd, hdc);
        if (!(w = Lookup(hwnd))) return;
        w->eraseLeft = !erased;
    }
    Call(w, WM_PAINT, 0, 0);
    // A handler that never began painting would be asked again for ever.
    if ((w = Lookup(hwnd))) {
        w->update.Clear();
        w->erase = false;
    }
}

// A window that leaves its background to its parent (a static answering the null brush,
// a transparent toolbar) shows the parent's surface under it. When the window itself has
// painted since its parent last did, its old pixels are what lies there: the parent
// paints that part again first.
void RepaintParentUnder(Window* w, uint64_t ownLastPaint) {
    Window* p = w->IsTop() ? nullptr : w->parent;
    if (!p || p->inPaint || p->paintSeq > ownLastPaint || ownLastPaint == 0) return;
    Region under(w->rect);
    p->update.Add(under);
    p->erase = true;
    PaintWindow(p);
}

void PaintPending() {
    for (Window* top : TopLevels()) PaintTree(top->hwnd);
}

void Present(Window* top, const RECT& r) {
    if (!top || !top->frame || RectEmpty(r)) return;
    top->frame->Client()->Present(ui::Rect{r.left, r.top, r.right, r.bottom});
}

void PaintBorder(Window* w) {
    int b = BorderWidth(w);
    if (!b) return;
    HDC hdc = GetWindowDC(w->hwnd);
    RECT r{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    if (w->exStyle & WS_EX_CLIENTEDGE)
        DrawEdge(hdc, &r, EDGE_SUNKEN, BF_RECT);
    else if (w->exStyle & WS_EX_STATICEDGE)
        DrawEdge(hdc, &r, BDR_SUNKENOUTER, BF_RECT);
    else
        FrameRect(hdc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    ReleaseDC(w->hwnd, hdc);
}

}  // namespace platform::win

using namespace platform::win;

HDC BeginPaint(HWND hwnd, LPPAINTSTRUCT ps) {
    CheckGui("BeginPaint");
    Window* w = Lookup(hwnd);
    if (!w || !ps) return nullptr;
    *ps = PAINTSTRUCT{};
    Region area = w->update;
    bool erase = w->erase;
    w->update.Clear();
    w->erase = false;
    ps->rcPaint = area.Bounds();
    HDC hdc = WindowDc(w, &area);
    ps->hdc = hdc;
    w->inPaint++;
    ps->fErase = w->eraseLeft;
    w->eraseLeft = false;
    if (erase) {
        PaintBorder(w);
        ps->fErase = Call(w, WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0) ? FALSE : TRUE;
    }
    if ((w = Lookup(hwnd))) w->paintSeq = ++g_paintSeq;
    return hdc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
    CheckGui("EndPaint");
    if (!ps) return FALSE;
    ReleaseDC(hwnd, ps->hdc);
    if (Window* w = Lookup(hwnd); w && w->inPaint) w->inPaint--;
    return TRUE;
}

BOOL InvalidateRect(HWND hwnd, LPCRECT rect, BOOL erase) {
    CheckGui("InvalidateRect");
    if (!hwnd) {
        for (Window* top : TopLevels()) Invalidate(top, nullptr, erase != FALSE, true);
        return TRUE;
    }
    Window* w = Lookup(hwnd);
    if (!w) return FALSE;
    if (rect) {
        Region r(*rect);
        Invalidate(w, &r, erase != FALSE, true);
    } else {
        Invalidate(w, nullptr, erase != FALSE, true);
    }
    return TRUE;
}

BOOL ValidateRect(HWND hwnd, LPCRECT rect) {
    CheckGui("ValidateRect");
    Window* w = Lookup(hwnd);
    if (!w) return FALSE;
    if (rect)
        w->update.Subtract(*rect);
    else
        w->update.Clear();
    if (w->update.Empty()) w->erase = false;
    return TRUE;
}

BOOL UpdateWindow(HWND hwnd) {
    CheckGui("UpdateWindow");
    Window* w = Lookup(hwnd);
    if (!w) return FALSE;
    PaintWindow(w);
    return TRUE;
}

BOOL GetUpdateRect(HWND hwnd, LPRECT rect, BOOL) {
    CheckGui("GetUpdateRect");
    Window* w = Lookup(hwnd);
    if (!w) return FALSE;
    if (rect) *rect = w->update.Bounds();
    return !w->update.Empty();
}

namespace platform::win {
Region RegionOf(HRGN rgn);
}

BOOL RedrawWindow(HWND hwnd, const RECT* rect, HRGN rgn, UINT flags) {
    CheckGui("RedrawWindow");
    Window* w = Lookup(hwnd);
    if (!w) return FALSE;
    Region area = rgn ? RegionOf(rgn) : rect ? Region(*rect) : Region(ClientRect(w));
    bool children = (flags & RDW_ALLCHILDREN) || (!(flags & RDW_NOCHILDREN) && !(w->style & WS_CLIPCHILDREN));
    if (flags & RDW_INVALIDATE) {
        Invalidate(w, &area, (flags & RDW_ERASE) != 0, children);
        if (flags & RDW_FRAME) w->erase = w->erase || (flags & RDW_ERASE);
    }
    if (flags & RDW_VALIDATE) {
        w->update.Subtract(area);
        if (w->update.Empty()) w->erase = false;
    }
    if (flags & (RDW_UPDATENOW | RDW_ERASENOW)) {
        if (children) {
            std::vector<HWND> order{hwnd};
            for (size_t i = 0; i < order.size(); ++i) {
                Window* x = Lookup(order[i]);
                if (!x) continue;
                PaintWindow(x);
                if (!(x = Lookup(order[i]))) continue;
                for (auto it = x->children.rbegin(); it != x->children.rend(); ++it)
                    if (Drawn(*it) && ((*it)->style & WS_VISIBLE)) order.push_back((*it)->hwnd);
            }
        } else {
            PaintWindow(w);
        }
    }
    return TRUE;
}
