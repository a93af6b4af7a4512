// The toolbar and the status bar, drawn by the library. The toolbar draws image-and-text
// buttons from its image lists, asks its parent for custom drawing (NM_CUSTOMDRAW, the
// pre-paint stage with the bar's own context) and for tool-tip texts (TTN_NEEDTEXTA from
// its tool-tip window, control id 0).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/windows/WindowInternal.h"

namespace platform::win {
namespace {

// The bar's own copy of a button. For a separator, image holds the width instead of a picture
// index. string is an index into the bar's strings, with -1 for no text.
struct TbButton {
    int image = 0;
    int id = 0;
    BYTE state = TBSTATE_ENABLED;
    BYTE style = 0;
    DWORD_PTR data = 0;
    INT_PTR string = -1;
    int cx = 0;  // 0: the bar's button width
};

struct ToolBarData : ControlData {
    std::vector<TbButton> buttons;
    std::vector<std::string> strings;
    HIMAGELIST images = nullptr;
    HIMAGELIST hotImages = nullptr;
    int buttonWidth = 24, buttonHeight = 22;
    int bitmapWidth = 16, bitmapHeight = 15;
    DWORD extendedStyle = 0;
    // hot and pressed are positions in buttons, with -1 for none. Code that removes buttons has to
    // reset them, since they are used as indexes without a further check.
    int hot = -1;
    int pressed = -1;
    HWND tooltip = nullptr;
    // Set through TB_SETPARENT. While it names no existing window, notifications go to the parent.
    HWND notify = nullptr;
};

template <class T>
T* DataOf(Window* w) {
    // The data is created on first access. The cast is unchecked, so all calls for one window must
    // ask for the same type.
    if (!w->data) w->data = std::make_unique<T>();
    return static_cast<T*>(w->data.get());
}

// Adds up the widths of the buttons to the left. With the default width of 24, a button, a
// separator without a width (8) and another button put the last one at 32 to 56. Hidden buttons
// take no room. The index must be valid.
RECT ButtonRect(const ToolBarData& d, int index) {
    int x = 0;
    for (int i = 0; i < index; ++i) {
        const TbButton& b = d.buttons[i];
        if (b.state & TBSTATE_HIDDEN) continue;
        x += (b.style & BTNS_SEP) ? (b.image ? b.image : 8) : (b.cx ? b.cx : d.buttonWidth);
    }
    const TbButton& b = d.buttons[index];
    int w = (b.state & TBSTATE_HIDDEN) ? 0 : (b.style & BTNS_SEP) ? (b.image ? b.image : 8) : (b.cx ? b.cx : d.buttonWidth);
    return RECT{x, 0, x + w, d.buttonHeight};
}

// The right and bottom edges are excluded, so neighbours never both match, and a hidden button
// with its empty rectangle cannot be hit. Disabled buttons are found; the press handler filters
// them.
int HitTest(const ToolBarData& d, int x, int y) {
    for (int i = 0; i < static_cast<int>(d.buttons.size()); ++i) {
        RECT r = ButtonRect(d, i);
        if (x >= r.left && x < r.right && y >= r.top && y < r.bottom && !(d.buttons[i].style & BTNS_SEP)) return i;
    }
    return -1;
}

// Separators are skipped because their id may equal that of a real button. The first match wins,
// and -1 means there is none.
int IndexOf(const ToolBarData& d, int id) {
    for (int i = 0; i < static_cast<int>(d.buttons.size()); ++i)
        if (d.buttons[i].id == id && !(d.buttons[i].style & BTNS_SEP)) return i;
    return -1;
}

// The handle is looked up anew each time, so a target that has been destroyed falls back to the
// parent. A top-level bar without a target has nobody to notify, and callers must expect null.
Window* NotifyTarget(Window* w, ToolBarData* d) {
    if (Window* n = Lookup(d->notify)) return n;
    return w->IsTop() ? nullptr : w->parent;
}

// Checks a button; in a check group the others of its group are cleared.
void Check(ToolBarData* d, int index, bool on) {
    TbButton& b = d->buttons[index];
    // BTNS_CHECKGROUP combines two bits, so the comparison must be for equality; a test for
    // nonzero would also match plain check buttons.
    if (on && (b.style & BTNS_CHECKGROUP) == BTNS_CHECKGROUP) {
        // A group is an unbroken run of such buttons. With groups at 0 to 2 and 4 to 5 and a
        // separator at 3, checking button 4 clears only 4 and 5, and the code below then sets 4.
        int lo = index, hi = index;
        while (lo > 0 && (d->buttons[lo - 1].style & BTNS_CHECKGROUP) == BTNS_CHECKGROUP) --lo;
        while (hi + 1 < static_cast<int>(d->buttons.size()) &&
               (d->buttons[hi + 1].style & BTNS_CHECKGROUP) == BTNS_CHECKGROUP)
            ++hi;
        for (int i = lo; i <= hi; ++i) d->buttons[i].state &= ~TBSTATE_CHECKED;
    }
    if (on)
        b.state |= TBSTATE_CHECKED;
    else
        b.state &= ~TBSTATE_CHECKED;
}

// Draws the background and edge first, then the image, then the text, so that later parts lie on
// top. Separators and hidden buttons draw nothing.
void DrawButton(Window* w, ToolBarData* d, HDC hdc, int index) {
    const TbButton& b = d->buttons[index];
    if ((b.style & BTNS_SEP) || (b.state & TBSTATE_HIDDEN)) return;
    RECT r = ButtonRect(*d, index);
    bool checked = b.state & TBSTATE_CHECKED, hot = index == d->hot, pressed = index == d->pressed;
    bool flat = w->style & TBSTYLE_FLAT;
    if (checked || pressed) {
        // The fill stays one pixel inside the rectangle to leave room for the sunken edge. A
        // button being pressed gets the edge without the fill.
        if (checked && !pressed) FillSolid(hdc, RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, GetSysColor(COLOR_3DLIGHT));
        DrawEdge(hdc, &r, BDR_SUNKENOUTER, BF_RECT);
    } else if (hot || !flat) {
        // On a flat bar only the hot button has an edge; on other bars every button that is not
        // pressed or checked has a raised one.
        DrawEdge(hdc, &r, flat ? BDR_RAISEDINNER : EDGE_RAISED, BF_RECT);
    }
    // Image and text move one pixel right and down together, which makes the button look pushed
    // in.
    int shift = (checked || pressed) ? 1 : 0;
    HIMAGELIST list = (hot && d->hotImages) ? d->hotImages : d->images;
    int iw = d->bitmapWidth, ih = d->bitmapHeight;
    // The list's real icon size replaces the size set by TB_SETBITMAPSIZE, which thus counts only
    // while there is no list.
    if (list) ImageList_GetIconSize(list, &iw, &ih);
    // An index outside the strings, including -1, gives no text and is not an error.
    std::string text = b.string >= 0 && b.string < static_cast<INT_PTR>(d->strings.size()) ? d->strings[b.string] : "";
    bool list_ = w->style & TBSTYLE_LIST;
    int ix, iy;
    RECT textRect;
    // List style puts the text to the right of the image, centred vertically; otherwise it goes
    // below. An image 16 wide in a button 24 wide starts 4 pixels in.
    if (list_) {
        ix = r.left + 4;
        iy = r.top + (r.bottom - r.top - ih) / 2;
        textRect = RECT{ix + iw + 4, r.top, r.right - 2, r.bottom};
    } else {
        ix = r.left + (r.right - r.left - iw) / 2;
        iy = r.top + 3;
        textRect = RECT{r.left + 2, iy + ih + 1, r.right - 2, r.bottom - 1};
    }
    if (list) ImageList_Draw(list, b.image, hdc, ix + shift, iy + shift, ILD_TRANSPARENT);
    if (!text.empty()) {
        HGDIOBJ old = SelectObject(hdc, w->font ? w->font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
        SetBkMode(hdc, TRANSPARENT);
        SetTextColor(hdc, GetSysColor((b.state & TBSTATE_ENABLED) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
        OffsetRect(&textRect, shift, shift);
        DrawTextInRect(hdc, text, textRect, (list_ ? DT_LEFT : DT_CENTER) | DT_VCENTER | DT_SINGLELINE);
        // The earlier font goes back into the context, which is shared with the other buttons and
        // the parent's custom drawing.
        SelectObject(hdc, old);
    }
}

void PaintToolBar(Window* w) {
    HWND hwnd = w->hwnd;
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    // BeginPaint can send WM_ERASEBKGND, whose handling may run other code, so the window is
    // looked up again before its data is used.
    if (!(w = Lookup(hwnd))) return;
    auto* d = DataOf<ToolBarData>(w);
    NMTBCUSTOMDRAW cd{};
    cd.nmcd.hdr.code = NM_CUSTOMDRAW;
    cd.nmcd.dwDrawStage = CDDS_PREPAINT;
    cd.nmcd.hdc = hdc;
    cd.nmcd.rc = ClientRect(w);
    LRESULT result = 0;
    if (Window* n = NotifyTarget(w, d)) {
        cd.nmcd.hdr.hwndFrom = hwnd;
        cd.nmcd.hdr.idFrom = static_cast<UINT_PTR>(w->id);
        // The answer's bits steer the rest: skip the default drawing, ask again for each item, or
        // report once more after painting.
        result = Call(n, WM_NOTIFY, static_cast<WPARAM>(w->id), reinterpret_cast<LPARAM>(&cd));
    }
    // The parent's handler may have destroyed the bar or changed its buttons. Both pointers are
    // fetched again, here and after each item's notification.
    if (!(w = Lookup(hwnd))) return;
    d = DataOf<ToolBarData>(w);
    if (!(result & CDRF_SKIPDEFAULT)) {
        for (int i = 0; i < static_cast<int>(d->buttons.size()); ++i) {
            // Items are announced only if the parent asked for it in the first stage. The loop
            // reads the button count on each pass, so a handler that removes buttons does not lead
            // it past the end.
            if (result & CDRF_NOTIFYITEMDRAW) {
                NMTBCUSTOMDRAW item{};
                item.nmcd.hdr = NMHDR{hwnd, static_cast<UINT_PTR>(w->id), NM_CUSTOMDRAW};
                item.nmcd.dwDrawStage = CDDS_ITEMPREPAINT;
                item.nmcd.hdc = hdc;
                item.nmcd.rc = ButtonRect(*d, i);
                item.nmcd.dwItemSpec = static_cast<DWORD_PTR>(d->buttons[i].id);
                item.nmcd.uItemState = ((d->buttons[i].state & TBSTATE_CHECKED) ? CDIS_CHECKED : 0) |
                                       (i == d->hot ? CDIS_HOT : 0) | (i == d->pressed ? CDIS_SELECTED : 0);
                LRESULT r = 0;
                if (Window* n = NotifyTarget(w, d)) r = Call(n, WM_NOTIFY, static_cast<WPARAM>(w->id), reinterpret_cast<LPARAM>(&item));
                if (!(w = Lookup(hwnd))) return;
                d = DataOf<ToolBarData>(w);
                // The parent has drawn this item itself, so the bar's own drawing is left out for
                // it alone.
                if (r & CDRF_SKIPDEFAULT) continue;
            }
            DrawButton(w, d, hdc, i);
        }
    }
    if (result & CDRF_NOTIFYPOSTPAINT) {
        cd.nmcd.dwDrawStage = CDDS_POSTPAINT;
        if (Window* n = NotifyTarget(w, d)) Call(n, WM_NOTIFY, static_cast<WPARAM>(w->id), reinterpret_cast<LPARAM>(&cd));
    }
    EndPaint(hwnd, &ps);
}

// Asks for the tool tip of the button under the mouse and hands it to the toolkit.
void UpdateTooltip(Window* w, ToolBarData* d) {
    ui::Canvas* canvas = w->canvas.get();
    if (!canvas || !d->tooltip) return;
    // With no button under the mouse, the old text must be cleared or it would remain on show.
    if (d->hot < 0) {
        canvas->SetTooltip(std::string());
        return;
    }
    NMTTDISPINFOA info{};
    // The sender is the tool-tip window, not the bar, and idFrom carries the button's command id,
    // by which the target chooses the text.
    info.hdr = NMHDR{d->tooltip, static_cast<UINT_PTR>(d->buttons[d->hot].id), TTN_NEEDTEXTA};
    // The target can write into szText or point lpszText at a text of its own.
    info.lpszText = info.szText;
    HWND hwnd = w->hwnd;
    if (Window* n = NotifyTarget(w, d)) Call(n, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&info));
    if (!(w = Lookup(hwnd))) return;
    // Three kinds of answer are accepted: the built-in buffer, an outside text, or a string
    // resource id in place of a pointer. Reading stops at the buffer's size or at 4096 bytes, so a
    // missing terminator cannot make it run on. Without an answer the tip is empty.
    std::string text;
    if (info.lpszText && !IS_INTRESOURCE(info.lpszText))
        text.assign(info.lpszText, strnlen(info.lpszText, info.lpszText == info.szText ? sizeof info.szText : 4096));
    else if (info.lpszText)
        if (const char* s = platform::FindString(LOWORD(reinterpret_cast<ULONG_PTR>(info.lpszText)))) text = s;
    // The canvas is taken from the window just looked up, since the earlier pointer may not have
    // survived the notification.
    w->canvas->SetTooltip(text);
}

LRESULT ToolBarMessage(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
    HWND hwnd = w->hwnd;
    auto* d = DataOf<ToolBarData>(w);
    // The lambda keeps the window pointer, so it may be used only before anything that could
    // destroy the window. Cases that call out first look the window up again.
    auto redraw = [w] { Invalidate(w, nullptr, true, false); };
    switch (msg) {
    case WM_CREATE:
        if (w->style & TBSTYLE_TOOLTIPS) {
            // The tool-tip window is owned by the top-level window, not by the bar.
            Window* top = TopLevelOf(w);
            d->tooltip = CreateWindowExA(0, TOOLTIPS_CLASSA, "", WS_POPUP, 0, 0, 0, 0, top->hwnd, nullptr, nullptr, nullptr);
        }
        return 0;
    case WM_DESTROY:
        if (d->tooltip) DestroyWindow(d->tooltip);
        // Destroying the tool tip can run other code, so the bar is looked up again before its
        // field is cleared.
        if ((w = Lookup(hwnd))) DataOf<ToolBarData>(w)->tooltip = nullptr;
        return 0;
    case TB_BUTTONSTRUCTSIZE:
    case TB_SETMAXTEXTROWS: return 0;
    case TB_ADDBUTTONSA:
    case TB_INSERTBUTTONA: {
        const TBBUTTON* src = reinterpret_cast<const TBBUTTON*>(lp);
        if (!src) return FALSE;
        size_t count = msg == TB_ADDBUTTONSA ? static_cast<size_t>(wp) : 1;
        // Added buttons go to the end, and wp is their count. For an insert, wp is the position,
        // and one beyond the end is moved back to the end.
        size_t at = msg == TB_ADDBUTTONSA ? d->buttons.size() : std::min<size_t>(wp, d->buttons.size());
        for (size_t i = 0; i < count; ++i) {
            TbButton b;
            b.image = src[i].iBitmap;
            b.id = src[i].idCommand;
            b.state = src[i].fsState;
            b.style = src[i].fsStyle;
            b.data = src[i].dwData;
            b.string = src[i].iString;
            if (!IS_INTRESOURCE(b.string)) {
                // A text instead of an index into the bar's strings.
                const char* text = reinterpret_cast<const char*>(src[i].iString);
                d->strings.push_back(text ? text : "");
                b.string = static_cast<INT_PTR>(d->strings.size()) - 1;
            }
            // Adding i to the position keeps the buttons in the order the caller gave.
            d->buttons.insert(d->buttons.begin() + static_cast<long>(at + i), b);
        }
        redraw();
        return TRUE;
    }
    case TB_DELETEBUTTON:
        if (wp >= d->buttons.size()) return FALSE;
        d->buttons.erase(d->buttons.begin() + static_cast<long>(wp));
        // Positions after the removed button have shifted, so the remembered ones would point at
        // the wrong button. The next mouse move finds the hot button again.
        d->hot = d->pressed = -1;
        redraw();
        return TRUE;
    case TB_BUTTONCOUNT: return static_cast<LRESULT>(d->buttons.size());
    case TB_GETBUTTON: {
        if (wp >= d->buttons.size() || !lp) return FALSE;
        const TbButton& b = d->buttons[wp];
        TBBUTTON* out = reinterpret_cast<TBBUTTON*>(lp);
        *out = TBBUTTON{};
        out->iBitmap = b.image;
        out->idCommand = b.id;
        out->fsState = b.state;
        out->fsStyle = b.style;
        out->dwData = b.data;
        out->iString = b.string;
        return TRUE;
    }
    case TB_COMMANDTOINDEX: return IndexOf(*d, static_cast<int>(wp));
    case TB_SETIMAGELIST:
    case TB_SETHOTIMAGELIST: {
        HIMAGELIST& slot = msg == TB_SETIMAGELIST ? d->images : d->hotImages;
        HIMAGELIST old = slot;
        // The bar only borrows the list. The previous one is returned undestroyed, and stays the
        // caller's to free.
        slot = reinterpret_cast<HIMAGELIST>(lp);
        redraw();
        return reinterpret_cast<LRESULT>(old);
    }
    case TB_GETIMAGELIST: return reinterpret_cast<LRESULT>(d->images);
    case TB_GETHOTIMAGELIST: return reinterpret_cast<LRESULT>(d->hotImages);
    case TB_ADDSTRINGA: {
        int first = static_cast<int>(d->strings.size());
        // A nonzero wp means that lp is a string resource id, and an unknown id gives -1.
        // Otherwise lp is a pointer to the texts.
        if (wp) {
            if (const char* s = platform::FindString(static_cast<UINT>(lp))) d->strings.push_back(s);
            else return -1;
            return first;
        }
        const char* p = reinterpret_cast<const char*>(lp);
        if (!p) return -1;
        // One text, or several, each ended by a 0 and the list by a second 0.
        while (*p) {
            d->strings.push_back(p);
            p += std::strlen(p) + 1;
        }
        // The result is the index of the first new text. With three strings present, a list of
        // "Open" and "Save" returns 3, and the two get indexes 3 and 4.
        return first;
    }
    case TB_CHECKBUTTON: {
        int i = IndexOf(*d, static_cast<int>(wp));
        if (i < 0) return FALSE;
        Check(d, i, LOWORD(lp) != 0);
        redraw();
        return TRUE;
    }
    case TB_ISBUTTONCHECKED: {
        int i = IndexOf(*d, static_cast<int>(wp));
        // Three answers are possible: -1 for an unknown id, 0 for unchecked and 1 for checked.
        // Callers that test only for nonzero would take an unknown button as checked.
        return i < 0 ? -1 : (d->buttons[i].state & TBSTATE_CHECKED) != 0;
    }
    case TB_ENABLEBUTTON:
    case TB_ISBUTTONENABLED: {
        int i = IndexOf(*d, static_cast<int>(wp));
        if (i < 0) return msg == TB_ENABLEBUTTON ? FALSE : -1;
        if (msg == TB_ISBUTTONENABLED) return (d->buttons[i].state & TBSTATE_ENABLED) != 0;
        if (LOWORD(lp))
            d->buttons[i].state |= TBSTATE_ENABLED;
        else
            d->buttons[i].state &= ~TBSTATE_ENABLED;
        redraw();
        return TRUE;
    }
    case TB_SETSTATE:
    case TB_GETSTATE: {
        int i = IndexOf(*d, static_cast<int>(wp));
        if (i < 0) return msg == TB_SETSTATE ? FALSE : -1;
        if (msg == TB_GETSTATE) return d->buttons[i].state;
        // The whole state byte is replaced, so a flag missing from lp is cleared. Setting only the
        // checked flag also disables the button.
        d->buttons[i].state = static_cast<BYTE>(LOWORD(lp));
        redraw();
        return TRUE;
    }
    case TB_SETBUTTONSIZE:
        // Sizes below 1 are raised to 1, which keeps every visible button at the default width
        // hittable.
        d->buttonWidth = std::max(1, static_cast<int>(LOWORD(lp)));
        d->buttonHeight = std::max(1, static_cast<int>(HIWORD(lp)));
        redraw();
        return TRUE;
    case TB_GETBUTTONSIZE: return MAKELONG(d->buttonWidth, d->buttonHeight);
    case TB_SETBITMAPSIZE:
        d->bitmapWidth = LOWORD(lp);
        d->bitmapHeight = HIWORD(lp);
        return TRUE;
    case TB_SETBUTTONINFOA:
    case TB_GETBUTTONINFOA: {
        auto* info = reinterpret_cast<TBBUTTONINFOA*>(lp);
        if (!info) return msg == TB_SETBUTTONINFOA ? FALSE : -1;
        // wp is a position with TBIF_BYINDEX and a command id without it. A position comes
        // straight from the caller, hence the range check below.
        int i = (info->dwMask & TBIF_BYINDEX) ? static_cast<int>(wp) : IndexOf(*d, static_cast<int>(wp));
        if (i < 0 || i >= static_cast<int>(d->buttons.size())) return msg == TB_SETBUTTONINFOA ? FALSE : -1;
        TbButton& b = d->buttons[i];
        if (msg == TB_GETBUTTONINFOA) {
            if (info->dwMask & TBIF_COMMAND) info->idCommand = b.id;
            if (info->dwMask & TBIF_IMAGE) info->iImage = b.image;
            if (info->dwMask & TBIF_STATE) info->fsState = b.state;
            if (info->dwMask & TBIF_STYLE) info->fsStyle = b.style;
            // A button without its own width reports the bar's, so reading the size and writing it
            // back turns the default into a fixed width.
            if (info->dwMask & TBIF_SIZE) info->cx = static_cast<WORD>(b.cx ? b.cx : d->buttonWidth);
            if (info->dwMask & TBIF_LPARAM) info->lParam = b.data;
            if ((info->dwMask & TBIF_TEXT) && info->pszText && info->cchText > 0) {
                std::string t = b.string >= 0 && b.string < static_cast<INT_PTR>(d->strings.size()) ? d->strings[b.string] : "";
                // One character is kept for the terminating 0. "Properties" read into a buffer of
                // 5 gives "Prop".
                size_t n = std::min<size_t>(t.size(), static_cast<size_t>(info->cchText - 1));
                std::memcpy(info->pszText, t.data(), n);
                info->pszText[n] = 0;
            }
            return i;
        }
        if (info->dwMask & TBIF_COMMAND) b.id = info->idCommand;
        if (info->dwMask & TBIF_IMAGE) b.image = info->iImage;
        if (info->dwMask & TBIF_STATE) b.state = info->fsState;
        if (info->dwMask & TBIF_STYLE) b.style = info->fsStyle;
        if (info->dwMask & TBIF_SIZE) b.cx = info->cx;
        if (info->dwMask & TBIF_LPARAM) b.data = info->lParam;
        if ((info->dwMask & TBIF_TEXT) && info->pszText) {
            // The text is appended as a new string, not written over the old one, because other
            // buttons may use the same index.
            d->strings.push_back(info->pszText);
            b.string = static_cast<INT_PTR>(d->strings.size()) - 1;
        }
        redraw();
        return TRUE;
    }
    case TB_GETITEMRECT:
        if (wp >= d->buttons.size() || !lp) return FALSE;
        *reinterpret_cast<RECT*>(lp) = ButtonRect(*d, static_cast<int>(wp));
        return TRUE;
    case TB_GETRECT: {
        int i = IndexOf(*d, static_cast<int>(wp));
        if (i < 0 || !lp) return FALSE;
        *reinterpret_cast<RECT*>(lp) = ButtonRect(*d, i);
        return TRUE;
    }
    case TB_SETSTYLE:
        // Only the low word is replaced. The high word holds general window styles such as
        // WS_VISIBLE, which must survive.
        w->style = (w->style & 0xFFFF0000u) | (static_cast<DWORD>(lp) & 0xFFFF);
        redraw();
        return 0;
    case TB_GETSTYLE: return w->style & 0xFFFF;
    case TB_SETEXTENDEDSTYLE: {
        DWORD old = d->extendedStyle;
        d->extendedStyle = static_cast<DWORD>(lp);
        return old;
    }
    case TB_GETEXTENDEDSTYLE: return d->extendedStyle;
    case TB_GETTOOLTIPS: return reinterpret_cast<LRESULT>(d->tooltip);
    case TB_SETPARENT: {
        HWND old = d->notify;
        // This changes only who receives the notifications; the bar stays a child of the same
        // window.
        d->notify = reinterpret_cast<HWND>(wp);
        return reinterpret_cast<LRESULT>(old);
    }
    case TB_HITTEST: {
        const POINT* p = reinterpret_cast<const POINT*>(lp);
        return p ? HitTest(*d, p->x, p->y) : -1;
    }
    case TB_GETHOTITEM: return d->hot;
    // The bar spans the parent's client width and is 4 pixels taller than its buttons, so 26 with
    // the default height of 22. CCS_NORESIZE leaves the size to the owner.
    case TB_AUTOSIZE:
        if (!(w->style & CCS_NORESIZE) && w->parent) {
            RECT pc = ClientRect(w->parent);
            SetWindowPos(hwnd, nullptr, 0, 0, pc.right, d->buttonHeight + 4, SWP_NOZORDER | SWP_NOACTIVATE);
        }
        return 0;
    case WM_MOUSEMOVE: {
        int hit = HitTest(*d, GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
        // The tool tip is asked for and the bar repainted only when the mouse crosses to another
        // button, not on every move.
        if (hit != d->hot) {
            d->hot = hit;
            UpdateTooltip(w, d);
            // UpdateTooltip has run the target's code, which may have destroyed the bar.
            if ((w = Lookup(hwnd))) Invalidate(w, nullptr, true, false);
        }
        return 0;
    }
    case WM_MOUSELEAVE:
        if (d->hot != -1) {
            d->hot = -1;
            UpdateTooltip(w, d);
            if ((w = Lookup(hwnd))) Invalidate(w, nullptr, true, false);
        }
        return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {  // the bar's class takes no double clicks: a second press
        int hit = HitTest(*d, GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
        // A disabled button cannot become pressed, so a later release over it sends no command.
        d->pressed = hit >= 0 && (d->buttons[hit].state & TBSTATE_ENABLED) ? hit : -1;
        redraw();
        return 0;
    }
    case WM_LBUTTONUP: {
        int hit = HitTest(*d, GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
        int pressed = d->pressed;
        d->pressed = -1;
        redraw();
        // A click counts only if press and release hit the same button, so moving off before the
        // release cancels it.
        if (pressed < 0 || hit != pressed) return 0;
        TbButton& b = d->buttons[pressed];
        if (b.style & BTNS_CHECK) {
            bool group = (b.style & BTNS_CHECKGROUP) == BTNS_CHECKGROUP;
            // A click on a group button always checks it, since one of the group should stay on. A
            // single check button toggles.
            Check(d, pressed, group ? true : !(b.state & TBSTATE_CHECKED));
        }
        int id = b.id;
        // The command goes out last, after the new check state is stored, so the handler can query
        // it. The handler may also destroy the bar, which is why nothing is used afterwards.
        if (Window* n = NotifyTarget(w, d))
            Call(n, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(hwnd));
        return 0;
    }
    case WM_ERASEBKGND: {
        // A transparent bar leaves its parent's surface under its buttons.
        if (w->style & TBSTYLE_TRANSPARENT) {
            RepaintParentUnder(w, w->paintSeq);
            return 1;
        }
        RECT c = ClientRect(w);
        FillRect(reinterpret_cast<HDC>(wp), &c, GetSysColorBrush(COLOR_BTNFACE));
        return 1;
    }
    case WM_PAINT: PaintToolBar(w); return 0;
    default: return DefWindowProcA(hwnd, msg, wp, lp);
    }
}

// ---- status bar ----

struct StatusData : ControlData {
    std::vector<int> rights{-1};
    std::vector<std::string> texts{std::string()};
    std::vector<UINT> flags{0};
    COLORREF background = CLR_DEFAULT;
    int minHeight = 0;
};

int StatusHeight(Window* w) {
    auto* d = DataOf<StatusData>(w);
    HDC hdc = GetDC(w->hwnd);
    SelectObject(hdc, w->font ? w->font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
    SIZE s{0, 0};
    GetTextExtentPoint32A(hdc, "Xg", 2, &s);
    ReleaseDC(w->hwnd, hdc);
    // The 9 extra pixels leave room for edges and margins: a text height of 13 gives 22. A larger
    // minimum height wins.
    return std::max<int>(d->minHeight, s.cy + 9);
}

// Spans the parent's width at its lower edge. In a client area 400 high, a bar of 22 goes to y =
// 378. The style CCS_NOPARENTALIGN leaves the placing to the owner.
void PlaceAtBottom(Window* w) {
    if ((w->style & CCS_NOPARENTALIGN) || !w->parent) return;
    RECT pc = ClientRect(w->parent);
    int h = StatusHeight(w);
    SetWindowPos(w->hwnd, nullptr, 0, pc.bottom - h, pc.right, h, SWP_NOZORDER | SWP_NOACTIVATE);
}

void PaintStatus(Window* w) {
    HWND hwnd = w->hwnd;
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hwnd, &ps);
    // As in the toolbar, BeginPaint may have run other code, so the window is checked before its
    // data is read.
    if (!(w = Lookup(hwnd))) return;
    auto* d = DataOf<StatusData>(w);
    RECT c = ClientRect(w);
    HGDIOBJ old = SelectObject(hdc, w->font ? w->font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)));
    SetBkMode(hdc, TRANSPARENT);
    SetTextColor(hdc, GetSysColor(COLOR_BTNTEXT));
    int left = 0;
    for (size_t i = 0; i < d->rights.size(); ++i) {
        // Parts are cut off at the client edge, and 2 pixels separate them. Right edges of 100 and
        // -1 in a bar 300 wide give panes from 0 to 100 and from 102 to 300.
        int right = d->rights[i] < 0 ? c.right : std::min<int>(d->rights[i], c.right);
        RECT pane{left, 2, right, c.bottom};
        if (!(d->flags[i] & SBT_NOBORDERS)) DrawEdge(hdc, &pane, (d->flags[i] & SBT_POPOUT) ? BDR_RAISEDINNER : BDR_SUNKENOUTER, BF_RECT);
        RECT text{pane.left + 3, pane.top + 1, pane.right - 3, pane.bottom - 1};
        DrawTextInRect(hdc, d->texts[i], text, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
        left = right + 2;
    }
    SelectObject(hdc, old);
    EndPaint(hwnd, &ps);
}

LRESULT StatusMessage(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
    HWND hwnd = w->hwnd;
    auto* d = DataOf<StatusData>(w);
    switch (msg) {
    case WM_CREATE: PlaceAtBottom(w); return 0;
    // A size change does not re-align the bar. PlaceAtBottom runs only on creation, so later moves
    // are up to the code that lays out the parent.
    case WM_SIZE:
        return 0;
    case SB_SETTEXTA:
    case WM_SETTEXT: {
        // The low byte of wp is the part and the high byte holds its drawing flags: 0x0102 writes
        // part 2 without borders. WM_SETTEXT addresses part 0 and clears its flags.
        size_t part = msg == WM_SETTEXT ? 0 : LOBYTE(wp);
        if (part >= d->texts.size()) return FALSE;
        const char* text = reinterpret_cast<const char*>(lp);
        d->texts[part] = text ? text : "";
        d->flags[part] = msg == WM_SETTEXT ? 0 : static_cast<UINT>(wp & 0xFF00);
        // Part 0 doubles as the window's text, so the two are kept equal.
        if (part == 0) w->text = d->texts[0];
        TraceText(w, &d->texts[part]);
        Invalidate(w, nullptr, true, false);
        return TRUE;
    }
    case SB_GETTEXTA:
    case SB_GETTEXTLENGTHA: {
        size_t part = LOBYTE(wp);
        if (part >= d->texts.size()) return 0;
        const std::string& t = d->texts[part];
        // The terminating 0 is copied too, and no size is passed in, so the caller's buffer must
        // hold the length plus one. SB_GETTEXTLENGTHA gives that length beforehand.
        if (msg == SB_GETTEXTA && lp) std::memcpy(reinterpret_cast<char*>(lp), t.c_str(), t.size() + 1);
        return MAKELONG(t.size(), d->flags[part]);
    }
    case WM_GETTEXT:
    // The window's text is brought up to date first, and the default procedure then answers from
    // it.
    case WM_GETTEXTLENGTH: w->text = d->texts[0]; return DefWindowProcA(hwnd, msg, wp, lp);
    case SB_SETPARTS: {
        // At most 256 parts fit, because messages name a part with a single byte. A count of 0 is
        // raised to 1, so the array must hold at least one edge and part 0 always exists.
        int count = std::clamp(static_cast<int>(wp), 1, 256);
        const int* rights = reinterpret_cast<const int*>(lp);
        if (!rights) return FALSE;
        d->rights.assign(rights, rights + count);
        // Texts and flags of the remaining parts are kept, those of removed parts are lost, and
        // new parts start empty and without flags.
        d->texts.resize(count);
        d->flags.resize(count);
        Invalidate(w, nullptr, true, false);
        return TRUE;
    }
    case SB_GETPARTS: {
        int* out = reinterpret_cast<int*>(lp);
        // Writes no more edges than wp allows, but returns the full count, so a call with a null
        // pointer just asks how many parts there are.
        for (size_t i = 0; out && i < d->rights.size() && i < wp; ++i) out[i] = d->rights[i];
        return static_cast<LRESULT>(d->rights.size());
    }
    case SB_GETRECT: {
        RECT* out = reinterpret_cast<RECT*>(lp);
        if (!out || wp >= d->rights.size()) return FALSE;
        RECT c = ClientRect(w);
        int left = 0;
        // Each pass overwrites left, so what counts is the edge just before the wanted part. With
        // edges of 100 and 200, part 1 starts at 102, matching the gap used in painting.
        for (size_t i = 0; i < wp; ++i) left = (d->rights[i] < 0 ? c.right : d->rights[i]) + 2;
        *out = RECT{left, 2, d->rights[wp] < 0 ? c.right : d->rights[wp], c.bottom};
        return TRUE;
    }
    case SB_SETBKCOLOR: {
        COLORREF old = d->background;
        d->background = static_cast<COLORREF>(lp);
        Invalidate(w, nullptr, true, false);
        return old;
    }
    case SB_SETMINHEIGHT:
        d->minHeight = static_cast<int>(wp);
        return 0;
    case SB_SIMPLE: return 0;
    case WM_ERASEBKGND: {
        RECT c = ClientRect(w);
        // CLR_DEFAULT stands for the system's button face colour, read on each erase, so a change
        // of system colours takes effect at the next repaint.
        FillSolid(reinterpret_cast<HDC>(wp), c, d->background == CLR_DEFAULT ? GetSysColor(COLOR_BTNFACE) : d->background);
        return 1;
    }
    case WM_PAINT: PaintStatus(w); return 0;
    default: return DefWindowProcA(hwnd, msg, wp, lp);
    }
}

}  // namespace

// Makes the height calculation available outside the unnamed namespace, so layout code uses the
// same value as PlaceAtBottom.
int StatusBarHeight(Window* w) { return StatusHeight(w); }

LRESULT CALLBACK ToolBarProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // Messages for a handle without a window record get 0, and the handlers can rely on a non-null
    // window.
    Window* w = Lookup(hwnd);
    return w ? ToolBarMessage(w, msg, wp, lp) : 0;
}

LRESULT CALLBACK StatusBarProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Window* w = Lookup(hwnd);
    return w ? StatusMessage(w, msg, wp, lp) : 0;
}

}  // namespace platform::win
