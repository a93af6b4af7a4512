// The controls the library draws itself: static, progress bar, IP address field and the
// tool-tip window (a record that answers for the tool tips its toolbar shows).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/windows/WindowInternal.h"

namespace platform::win {
namespace {

// Paints and runs the simple controls as window procedures over a Window record. A message enters
// a public procedure, which looks the record up by handle and gives up if it is gone; the
// control's state hangs on the record and is created on first use. State changes only invalidate,
// and the drawing happens later in WM_PAINT. Calls that can run other handlers may end the window,
// so painting looks the record up again after them. Statics, progress bars and IP fields answer
// WM_ERASEBKGND with 1, because their paint code provides the background.
template <class T>
T* DataOf(Window* w) {
    // The cast below is unchecked, so a window must be asked for the same T throughout its life.
    if (!w->data) w->data = std::make_unique<T>();
    return static_cast<T*>(w->data.get());
}

// Only the static uses this fallback; the IP field falls back to the dialog font instead.
HFONT FontOf(Window* w) { return w->font ? w->font : static_cast<HFONT>(GetStockObject(SYSTEM_FONT)); }

// ---- static ----

struct StaticData : ControlData {
    // Handles are held, not owned: setting a new one returns the old one to the caller, and
    // nothing here deletes either.
    HICON icon = nullptr;
    HBITMAP bitmap = nullptr;
};

UINT TextFormat(DWORD style) {
    UINT f = DT_EXPANDTABS;
    switch (style & SS_TYPEMASK) {
    case SS_CENTER: f |= DT_CENTER | DT_WORDBREAK; break;
    case SS_RIGHT: f |= DT_RIGHT | DT_WORDBREAK; break;
    case SS_LEFTNOWORDWRAP:
    case SS_SIMPLE: f |= DT_SINGLELINE; break;
    default: f |= DT_WORDBREAK; break;
    }
    // DT_VCENTER works only on a single line, so word breaking is taken out again. SS_CENTER with
    // SS_CENTERIMAGE ends as DT_EXPANDTABS, DT_CENTER, DT_SINGLELINE and DT_VCENTER.
    if (style & SS_CENTERIMAGE) f = (f & ~static_cast<UINT>(DT_WORDBREAK)) | DT_SINGLELINE | DT_VCENTER;
    if (style & SS_NOPREFIX) f |= DT_NOPREFIX;
    return f;
}

void PaintStatic(Window* w) {
    HWND hwnd = w->hwnd;
    // Read before BeginPaint, so that RepaintParentUnder gets the value from before this paint
    // began.
    uint64_t before = w->paintSeq;
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    // BeginPaint can run other handlers, so the record is fetched again by handle instead of
    // trusting the old pointer.
    if (!(w = Lookup(hwnd))) return;
    RECT rc = ClientRect(w);
    DWORD type = w->style & SS_TYPEMASK;
    auto* data = DataOf<StaticData>(w);
    // Frames and plain rectangles use system colours and never send the colour request; only
    // icons, bitmaps and text go through the default branch.
    switch (type) {
    case SS_ETCHEDFRAME: DrawEdge(hdc, &rc, EDGE_ETCHED, BF_RECT); break;
    case SS_ETCHEDHORZ: DrawEdge(hdc, &rc, EDGE_ETCHED, BF_TOP); break;
    case SS_ETCHEDVERT: DrawEdge(hdc, &rc, EDGE_ETCHED, BF_LEFT); break;
    case SS_BLACKRECT: FillRect(hdc, &rc, GetSysColorBrush(COLOR_3DDKSHADOW)); break;
    case SS_GRAYRECT: FillRect(hdc, &rc, GetSysColorBrush(COLOR_BTNSHADOW)); break;
    case SS_WHITERECT: FillRect(hdc, &rc, GetSysColorBrush(COLOR_BTNHIGHLIGHT)); break;
    case SS_BLACKFRAME: FrameRect(hdc, &rc, GetSysColorBrush(COLOR_3DDKSHADOW)); break;
    case SS_GRAYFRAME: FrameRect(hdc, &rc, GetSysColorBrush(COLOR_BTNSHADOW)); break;
    case SS_WHITEFRAME: FrameRect(hdc, &rc, GetSysColorBrush(COLOR_BTNHIGHLIGHT)); break;
    default: {
        SelectObject(hdc, FontOf(w));
        // The handler can set text colour and background mode on hdc as well as return the brush,
        // so this has to come before the text is drawn.
        HBRUSH brush = CtlColorBrush(w, hdc, WM_CTLCOLORSTATIC);
        if (!(w = Lookup(hwnd))) return;
        data = DataOf<StaticData>(w);
        // A hollow brush makes the fill below draw nothing, so earlier text would remain; the
        // parent's picture has to be put back under the control first.
        if (BrushIsHollow(brush)) RepaintParentUnder(w, before);
        if (!(w = Lookup(hwnd))) return;
        FillRect(hdc, &rc, brush);
        if (type == SS_ICON) {
            if (data->icon) {
                int x = 0, y = 0;
                if (w->style & SS_CENTERIMAGE)
                    x = (rc.right - GetSystemMetrics(SM_CXICON)) / 2, y = (rc.bottom - GetSystemMetrics(SM_CYICON)) / 2;
                DrawIcon(hdc, x, y, data->icon);
            }
        } else if (type == SS_BITMAP) {
            if (data->bitmap) {
                BITMAP bm{};
                GetObjectA(data->bitmap, sizeof bm, &bm);
                HDC mem = CreateCompatibleDC(hdc);
                HGDIOBJ old = SelectObject(mem, data->bitmap);
                BitBlt(hdc, 0, 0, bm.bmWidth, bm.bmHeight, mem, 0, 0, SRCCOPY);
                SelectObject(mem, old);
                DeleteDC(mem);
            }
        } else {
            // Comes after the colour request, so a disabled static is grey whatever colour the
            // handler chose.
            if (w->style & WS_DISABLED) SetTextColor(hdc, GetSysColor(COLOR_GRAYTEXT));
            DrawTextInRect(hdc, w->text, rc, TextFormat(w->style));
        }
        break;
    }
    }
    EndPaint(hwnd, &ps);
}

// ---- progress bar ----

struct ProgressData : ControlData {
    int low = 0, high = 100, pos = 0, step = 10;
    COLORREF bar = CLR_DEFAULT, back = CLR_DEFAULT;
};

void PaintProgress(Window* w) {
    HWND hwnd = w->hwnd;
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    if (!(w = Lookup(hwnd))) return;
    auto* d = DataOf<ProgressData>(w);
    RECT rc = ClientRect(w);
    DrawEdge(hdc, &rc, BDR_SUNKENOUTER, BF_RECT);
    // The sunken outer edge is one pixel thick; the background and the bar stay inside it.
    InflateRect(&rc, -1, -1);
    FillSolid(hdc, rc, d->back == CLR_DEFAULT ? GetSysColor(COLOR_BTNFACE) : d->back);
    COLORREF bar = d->bar == CLR_DEFAULT ? GetSysColor(COLOR_HIGHLIGHT) : d->bar;
    int span = d->high - d->low;
    // An empty or reversed range draws no bar, which also keeps the division below from dividing
    // by zero.
    if (span > 0) {
        // Widened before multiplying, because 32-bit ranges times the width could overflow an int.
        // Position 50 in 0 to 100 over 198 pixels fills 99.
        long long filled = static_cast<long long>(d->pos - d->low) * (rc.right - rc.left) / span;
        RECT fill{rc.left, rc.top, rc.left + static_cast<LONG>(filled), rc.bottom};
        if (w->style & PBS_SMOOTH) {
            FillSolid(hdc, fill, bar);
        } else {
            // Blocks two thirds of the height wide, with a 2 pixel gap.
            int block = std::max<LONG>(2, (rc.bottom - rc.top) * 2 / 3);
            for (int x = rc.left; x < fill.right; x += block + 2)
                FillSolid(hdc, RECT{x, rc.top, std::min<LONG>(x + block, fill.right), rc.bottom}, bar);
        }
    }
    EndPaint(hwnd, &ps);
}

LRESULT ProgressMessage(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
    auto* d = DataOf<ProgressData>(w);
    auto redraw = [w] { Invalidate(w, nullptr, true, false); };
    switch (msg) {
    case PBM_SETRANGE: {
        LRESULT old = MAKELONG(d->low, d->high);
        d->low = LOWORD(lp), d->high = HIWORD(lp);
        // The inner max keeps the upper bound from falling below the lower one, which std::clamp
        // does not allow. A position of 80 becomes 50 when the range shrinks to 0 to 50.
        d->pos = std::clamp(d->pos, d->low, std::max(d->low, d->high));
        redraw();
        return old;
    }
    case PBM_SETRANGE32: {
        LRESULT old = MAKELONG(d->low, d->high);
        d->low = static_cast<int>(wp), d->high = static_cast<int>(lp);
        d->pos = std::clamp(d->pos, d->low, std::max(d->low, d->high));
        redraw();
        return old;
    }
    case PBM_GETRANGE:
        if (lp) *reinterpret_cast<PBRANGE*>(lp) = PBRANGE{d->low, d->high};
        // A nonzero wp asks for the low limit, zero for the high one; lp may be null when the
        // caller wants only the return value.
        return wp ? d->low : d->high;
    case PBM_SETPOS: {
        int old = d->pos;
        d->pos = std::clamp(static_cast<int>(wp), d->low, std::max(d->low, d->high));
        redraw();
        return old;
    }
    case PBM_DELTAPOS: {
        int old = d->pos;
        // A relative move stops at the limits, while PBM_STEPIT wraps past the high one.
        d->pos = std::clamp(d->pos + static_cast<int>(wp), d->low, std::max(d->low, d->high));
        redraw();
        return old;
    }
    case PBM_GETPOS: return d->pos;
    case PBM_SETSTEP: {
        int old = d->step;
        d->step = static_cast<int>(wp);
        return old;
    }
    case PBM_STEPIT: {
        int old = d->pos;
        d->pos += d->step;
        // With range 0 to 100, position 95 and step 10, the sum 105 is 5 over and the bar restarts
        // at 5.
        if (d->pos > d->high) d->pos = d->low + (d->pos - d->high);  // steps wrap, as on Windows
        redraw();
        return old;
    }
    case PBM_SETBARCOLOR: {
        COLORREF old = d->bar;
        d->bar = static_cast<COLORREF>(lp);
        redraw();
        return old;
    }
    case PBM_SETBKCOLOR: {
        COLORREF old = d->back;
        d->back = static_cast<COLORREF>(lp);
        redraw();
        return old;
    }
    default: return DefWindowProcA(w->hwnd, msg, wp, lp);
    }
}

// ---- IP address field ----

struct IpData : ControlData {
    // Blank differs from 0: it paints as nothing and is left out of the count IPM_GETADDRESS
    // returns, though the text and the address show it as 0.
    int field[4] = {-1, -1, -1, -1};  // -1: blank
    // Zero means the next digit starts the field afresh; code that moves the caret by key or mouse
    // sets it to zero.
    int digits[4] = {0, 0, 0, 0};     // digits typed into the field since it took the caret
    int caret = 0;
    bool focused = false;
};

std::string IpText(const IpData& d) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", std::max(0, d.field[0]), std::max(0, d.field[1]),
                  std::max(0, d.field[2]), std::max(0, d.field[3]));
    return buf;
}

// "a.b.c.d": each part 0 to 255 or empty; any other text leaves every field blank.
void ParseIp(const char* text, IpData* d) {
    int f[4] = {-1, -1, -1, -1};
    int i = 0;
    bool ok = text != nullptr;
    for (const char* p = text; ok && *p; ++p) {
        if (*p == '.') {
            // A fourth dot clears ok, and the loop tests ok before its next round, so f is not
            // indexed with 4.
            if (++i > 3) ok = false;
        } else if (*p >= '0' && *p <= '9') {
            int v = (f[i] < 0 ? 0 : f[i]) * 10 + (*p - '0');
            if (v > 255) ok = false;
            f[i] = v;
        } else if (*p != ' ') {
            ok = false;
        }
    }
    // Fields are written only after the whole text is read, so bad text leaves no half-parsed
    // address. "10.1" gives 10, 1 and two blanks, while "10.300" gives four blanks.
    for (int k = 0; k < 4; ++k) {
        d->field[k] = ok ? f[k] : -1;
        d->digits[k] = 0;
    }
}

void PaintIp(Window* w) {
    HWND hwnd = w->hwnd;
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    if (!(w = Lookup(hwnd))) return;
    auto* d = DataOf<IpData>(w);
    RECT rc = ClientRect(w);
    HGDIOBJ font = SelectObject(hdc, w->font ? w->font : DialogFontHandle());
    HBRUSH brush = CtlColorBrush(w, hdc, WM_CTLCOLOREDIT);
    if (!(w = Lookup(hwnd))) return;
    FillRect(hdc, &rc, brush);
    SetBkMode(hdc, TRANSPARENT);
    int width = rc.right / 4;
    for (int k = 0; k < 4; ++k) {
        // The last cell takes the remainder of the division: a width of 103 gives cells of 25, 25,
        // 25 and 28.
        RECT cell{k * width, 0, k == 3 ? rc.right : (k + 1) * width, rc.bottom};
        if (d->field[k] >= 0) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "%d", d->field[k]);
            DrawTextInRect(hdc, buf, cell, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        }
        if (k < 3) {
            RECT dot{cell.right - 3, 0, cell.right + 3, rc.bottom};
            DrawTextInRect(hdc, ".", dot, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        }
        if (d->focused && k == d->caret) {
            // The caret: a line at the end of the field's digits.
            SIZE ext{0, 0};
            char buf[8];
            int n = d->field[k] >= 0 ? std::snprintf(buf, sizeof buf, "%d", d->field[k]) : 0;
            if (n) GetTextExtentPoint32A(hdc, buf, n, &ext);
            // The digits are centred, so they end at half the sum of cell and text width. A 40
            // pixel cell with 14 pixels of text puts the caret 27 from its left; a blank field
            // puts it in the middle, at 20.
            int x = cell.left + (cell.right - cell.left + ext.cx) / 2;
            RECT caret{x, 2, x + 1, std::max<LONG>(3, rc.bottom - 2)};
            FillSolid(hdc, caret, GetSysColor(COLOR_WINDOWTEXT));
        }
    }
    SelectObject(hdc, font);
    EndPaint(hwnd, &ps);
}

void IpChanged(Window* w) {
    // The text is brought up to date before EN_CHANGE goes out, so a parent that reads it in its
    // handler gets the new address. The notification comes last because that handler can do
    // anything, even to this window.
    w->text = IpText(*DataOf<IpData>(w));
    TraceText(w);
    Invalidate(w, nullptr, true, false);
    SendCommand(w, EN_CHANGE);
}

LRESULT IpMessage(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
    auto* d = DataOf<IpData>(w);
    switch (msg) {
    case WM_CREATE:
        // The field wears an edit's sunken border unless its template gives one.
        if (!(w->style & WS_BORDER) && !(w->exStyle & (WS_EX_CLIENTEDGE | WS_EX_STATICEDGE)))
            w->exStyle |= WS_EX_CLIENTEDGE;
        ParseIp(w->text.c_str(), d);
        w->text = IpText(*d);
        return 0;
    // Null text parses as four blanks. Unlike typing or IPM_SETADDRESS, this path sends no
    // EN_CHANGE.
    case WM_SETTEXT:
        ParseIp(reinterpret_cast<const char*>(lp), d);
        w->text = IpText(*d);
        TraceText(w);
        Invalidate(w, nullptr, true, false);
        return TRUE;
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: w->text = IpText(*d); return DefWindowProcA(w->hwnd, msg, wp, lp);
    case IPM_SETADDRESS:
        // The top byte is the first field: 0xC0A80001 becomes 192, 168, 0, 1.
        for (int k = 0; k < 4; ++k) d->field[k] = static_cast<int>((static_cast<DWORD>(lp) >> (24 - 8 * k)) & 0xFF);
        IpChanged(w);
        return TRUE;
    case IPM_GETADDRESS: {
        DWORD a = 0;
        int count = 0;
        for (int k = 0; k < 4; ++k) {
            a = (a << 8) | static_cast<DWORD>(std::max(0, d->field[k]));
            count += d->field[k] >= 0;
        }
        if (lp) *reinterpret_cast<DWORD*>(lp) = a;
        return count;
    }
    case IPM_CLEARADDRESS:
        for (int& f : d->field) f = -1;
        IpChanged(w);
        return 0;
    case IPM_ISBLANK: return d->field[0] < 0 && d->field[1] < 0 && d->field[2] < 0 && d->field[3] < 0;
    case IPM_SETFOCUS:
        d->caret = std::clamp(static_cast<int>(wp), 0, 3);
        SetFocus(w->hwnd);
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        d->focused = msg == WM_SETFOCUS;
        // Resets the typing counts on both gain and loss, so the first digit typed after a return
        // replaces the field.
        for (int& n : d->digits) n = 0;
        Invalidate(w, nullptr, true, false);
        SendCommand(w, msg == WM_SETFOCUS ? EN_SETFOCUS : EN_KILLFOCUS);
        return 0;
    case WM_LBUTTONDOWN: {
        RECT rc = ClientRect(w);
        int x = GET_X_LPARAM(lp);
        // In a client area 100 wide, a click at 60 gives 240 / 100 = 2, the third field. The clamp
        // covers points outside the area, and the test on rc.right avoids a division by zero.
        d->caret = std::clamp(rc.right > 0 ? x * 4 / rc.right : 0, 0, 3);
        d->digits[d->caret] = 0;
        SetFocus(w->hwnd);
        Invalidate(w, nullptr, true, false);
        return 0;
    }
    case WM_CHAR: {
        int c = static_cast<int>(wp);
        // Bound to the field under the caret on entry; moving the caret below does not make it
        // refer to the next field.
        int& f = d->field[d->caret];
        if (c >= '0' && c <= '9') {
            int digit = c - '0';
            if (d->digits[d->caret] == 0) f = -1;  // the first digit typed replaces the field
            int v = (f < 0 ? 0 : f) * 10 + digit;
            // A digit that does not fit opens the next field: 25 followed by 6 would be 256, so 25
            // stays and the next field becomes 6. In the last field the digit is dropped.
            if (v > 255 || d->digits[d->caret] >= 3) {
                if (d->caret < 3) {
                    d->caret++;
                    d->field[d->caret] = digit;
                    d->digits[d->caret] = 1;
                }
            } else {
                f = v;
                d->digits[d->caret]++;
                // Three digits fill a field, so the caret moves on without a dot.
                if (d->digits[d->caret] == 3 && d->caret < 3) {
                    d->caret++;
                    d->digits[d->caret] = 0;
                }
            }
            IpChanged(w);
        } else if ((c == '.' || c == ' ') && d->caret < 3 && f >= 0) {
            d->caret++;
            d->digits[d->caret] = 0;
            Invalidate(w, nullptr, true, false);
        }
        return 0;
    }
    case WM_KEYDOWN: {
        int& f = d->field[d->caret];
        switch (wp) {
        case VK_BACK:
            if (f >= 0) {
                f = f >= 10 ? f / 10 : -1;
                d->digits[d->caret] = std::max(0, d->digits[d->caret] - 1) + (f >= 0 ? 1 : 0);
                IpChanged(w);
            } else if (d->caret > 0) {
                d->caret--;
                Invalidate(w, nullptr, true, false);
            }
            break;
        case VK_DELETE:
            f = -1;
            IpChanged(w);
            break;
        case VK_LEFT:
        case VK_HOME:
            d->caret = wp == VK_HOME ? 0 : std::max(0, d->caret - 1);
            d->digits[d->caret] = 0;
            Invalidate(w, nullptr, true, false);
            break;
        case VK_RIGHT:
        case VK_END:
            d->caret = wp == VK_END ? 3 : std::min(3, d->caret + 1);
            d->digits[d->caret] = 0;
            Invalidate(w, nullptr, true, false);
            break;
        default: break;
        }
        return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: PaintIp(w); return 0;
    default: return DefWindowProcA(w->hwnd, msg, wp, lp);
    }
}

}  // namespace

LRESULT CALLBACK StaticProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Window* w = Lookup(hwnd);
    if (!w) return 0;
    auto* data = DataOf<StaticData>(w);
    switch (msg) {
    case WM_CREATE:
        // The caption names the icon by number, and "133" and "#133" both end as "#133". The
        // temporary string lives until the call has returned, so its c_str() stays valid.
        if ((w->style & SS_TYPEMASK) == SS_ICON && !w->text.empty())
            data->icon = LoadIconA(nullptr, w->text[0] == '#' ? w->text.c_str() : ("#" + w->text).c_str());
        return 0;
    case WM_SETTEXT: {
        LRESULT r = DefWindowProcA(hwnd, msg, wp, lp);
        if ((w = Lookup(hwnd))) Invalidate(w, nullptr, true, true);
        return r;
    }
    case STM_SETICON:
    case STM_SETIMAGE: {
        bool icon = msg == STM_SETICON || wp == IMAGE_ICON;
        HANDLE old = icon ? static_cast<HANDLE>(data->icon) : static_cast<HANDLE>(data->bitmap);
        // STM_SETICON carries the handle in wp; STM_SETIMAGE has the kind in wp and the handle in
        // lp.
        if (icon)
            data->icon = reinterpret_cast<HICON>(msg == STM_SETICON ? wp : static_cast<WPARAM>(lp));
        else
            data->bitmap = reinterpret_cast<HBITMAP>(lp);
        Invalidate(w, nullptr, true, true);
        return reinterpret_cast<LRESULT>(old);
    }
    case STM_GETICON: return reinterpret_cast<LRESULT>(data->icon);
    case STM_GETIMAGE:
        return wp == IMAGE_ICON ? reinterpret_cast<LRESULT>(data->icon) : reinterpret_cast<LRESULT>(data->bitmap);
    case WM_ERASEBKGND: return 1;  // the background is the colour request's brush, in WM_PAINT
    case WM_PAINT: PaintStatic(w); return 0;
    case WM_LBUTTONDOWN:
        // Without SS_NOTIFY the click is swallowed and the parent hears nothing.
        if (w->style & SS_NOTIFY) SendCommand(w, STN_CLICKED);
        return 0;
    case WM_LBUTTONDBLCLK:
        if (w->style & SS_NOTIFY) SendCommand(w, STN_DBLCLK);
        return 0;
    default: return DefWindowProcA(hwnd, msg, wp, lp);
    }
}

LRESULT CALLBACK ProgressProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Window* w = Lookup(hwnd);
    if (!w) return 0;
    if (msg == WM_PAINT) {
        PaintProgress(w);
        return 0;
    }
    if (msg == WM_ERASEBKGND) return 1;
    return ProgressMessage(w, msg, wp, lp);
}

LRESULT CALLBACK IpAddressProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Window* w = Lookup(hwnd);
    return w ? IpMessage(w, msg, wp, lp) : 0;
}

LRESULT CALLBACK ToolTipProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcA(hwnd, msg, wp, lp); }

}  // namespace platform::win
