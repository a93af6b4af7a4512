// Dialogs from templates, modal runs and message boxes. Dialog units convert with the
// fixed base units 6 x 13: x pixels = MulDiv(x, 6, 4), y pixels = MulDiv(y, 13, 8); a
// template's size is its client area, and its controls are the children in its order.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/kernel/WinError.h"
#include "platform/windows/Resources.h"
#include "platform/windows/WindowInternal.h"

namespace platform::win {
namespace {

// Fonts of templates, one per face and size, kept for the life of the process.
HFONT TemplateFont(const char* face, WORD points) {
    // Guards the map below, which is shared by all callers.
    static std::mutex lock;
    static std::map<std::pair<std::string, WORD>, HFONT> fonts;
    std::lock_guard<std::mutex> guard(lock);
    auto key = std::make_pair(std::string(face ? face : ""), points);
    auto it = fonts.find(key);
    if (it != fonts.end()) return it->second;
    LOGFONTA f{};
    // A negative height asks for the character height in pixels at 96 dpi: 8 points give MulDiv(8,
    // 96, 72) = 11, so -11. Zero points count as 8.
    f.lfHeight = -MulDiv(points ? points : 8, 96, 72);
    f.lfWeight = FW_NORMAL;
    f.lfCharSet = DEFAULT_CHARSET;
    // Copies at most LF_FACESIZE - 1 characters; the zeroed structure supplies the terminator.
    std::strncpy(f.lfFaceName, face ? face : "MS Shell Dlg", LF_FACESIZE - 1);
    HFONT h = CreateFontIndirectA(&f);
    fonts[key] = h;
    return h;
}

// A drop-down list's template height is its dropped height; the control itself is one
// line high.
constexpr int kComboHeight = 21;

// Answers the first child, in creation order, that is a visible and enabled tab stop, or null if
// there is none.
HWND FirstTabStop(Window* dialog) {
    for (Window* c : dialog->children)
        if ((c->style & WS_TABSTOP) && (c->style & WS_VISIBLE) && !(c->style & WS_DISABLED)) return c->hwnd;
    return nullptr;
}

}  // namespace

// Position and size are rounded separately, so a control's width does not depend on where it
// stands. With x = 7 and cx = 7 the edges are 11 and 11 + 11 = 22, whereas converting the right
// edge of 14 units would give 21.
RECT DialogUnitsToPixels(short x, short y, short cx, short cy) {
    int l = platform::DialogUnitsToPixelsX(x), t = platform::DialogUnitsToPixelsY(y);
    return RECT{l, t, l + platform::DialogUnitsToPixelsX(cx), t + platform::DialogUnitsToPixelsY(cy)};
}

// Creates the window hidden, then its controls, then sends WM_INITDIALOG, and sets focus and
// visibility last. Messages sent on the way can run code that destroys the window, so it is looked
// up again after them. Null means that no dialog is left.
HWND CreateDialogFromTemplate(const DialogTemplate& t, HWND parent, DLGPROC proc, LPARAM param) {
    CheckGui("CreateDialog");
    bool child = (t.style & WS_CHILD) != 0;
    RECT r = DialogUnitsToPixels(t.x, t.y, t.cx, t.cy);
    HFONT font = (t.style & DS_SETFONT) ? TemplateFont(t.fontFace, t.pointSize) : DialogFontHandle();
    if (!child) {
        Window* owner = TopLevelOf(Lookup(parent));
        int w = r.right - r.left, h = r.bottom - r.top;
        if (t.style & DS_CENTER) {
            // Centres over the owner if there is one, otherwise over the screen: 531 x 215 on a
            // 1024 x 768 screen lands at 246, 276.
            RECT area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
            if (owner) GetWindowRect(owner->hwnd, &area);
            r.left = area.left + (area.right - area.left - w) / 2;
            r.top = area.top + (area.bottom - area.top - h) / 2;
        } else if (owner) {
            // Without DS_CENTER the template's position counts from the owner's client area.
            POINT o{0, 0};
            ClientToScreen(owner->hwnd, &o);
            r.left += o.x;
            r.top += o.y;
        }
        // Keeps the top left corner on the screen. Right and bottom are then rebuilt from the
        // saved width and height, so the shift does not change the size.
        r.left = std::max<LONG>(0, r.left);
        r.top = std::max<LONG>(0, r.top);
        r.right = r.left + w;
        r.bottom = r.top + h;
    }
    CreateParams p;
    p.exStyle = t.exStyle;
    p.className = "#32770";
    p.text = t.caption ? t.caption : "";
    // Kept hidden until WM_INITDIALOG has run, so that a half-filled dialog is not seen; the end
    // of this function shows it.
    p.style = t.style & ~static_cast<DWORD>(WS_VISIBLE);
    p.rect = r;
    p.parent = parent;
    p.param = reinterpret_cast<LPVOID>(param);
    p.dialogProc = proc;
    p.font = font;
    HWND hwnd = CreateWindowRecord(p);
    if (!hwnd) return nullptr;
    if (Window* w = Lookup(hwnd)) Call(w, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    for (const DialogControl& c : t.controls) {
        CreateParams cp;
        cp.exStyle = c.exStyle;
        cp.className = c.className;
        cp.text = c.text ? c.text : "";
        cp.style = c.style | WS_CHILD;
        cp.rect = DialogUnitsToPixels(c.x, c.y, c.cx, c.cy);
        const WindowClass* cls = FindClass(c.className);
        // For example, a template height of 85 units would be 138 pixels, but the closed control
        // gets 21.
        if (cls && cls->kind == Kind::ComboBox) cp.rect.bottom = cp.rect.top + kComboHeight;
        cp.parent = hwnd;
        cp.id = c.id;
        cp.font = font;
        if (!CreateWindowRecord(cp)) {
            // One failed control gives up the whole dialog; destroying it takes the controls made
            // so far with it.
            DestroyWindow(hwnd);
            return nullptr;
        }
    }
    Window* w = Lookup(hwnd);
    if (!w) return nullptr;
    HWND focus = FirstTabStop(w);
    // The procedure gets the proposed focus window and the caller's parameter. Zero as an answer
    // means that the focus is not to be set here.
    LRESULT setFocus = Call(w, WM_INITDIALOG, reinterpret_cast<WPARAM>(focus), param);
    if (!(w = Lookup(hwnd))) return nullptr;
    // The first tab stop is searched again because WM_INITDIALOG may have hidden or disabled the
    // earlier candidate.
    if (setFocus && focus && Exists(focus) && TopLevelOf(w)->frame) SetFocus(FirstTabStop(w));
    // A dialog that was ended during WM_INITDIALOG is not shown.
    if ((t.style & WS_VISIBLE) && !(w->dialog && w->dialog->ended)) ShowWindow(hwnd, SW_SHOWNORMAL);
    return hwnd;
}

// Runs a dialog modally over its owner: the owner takes no input until the dialog ends.
INT_PTR RunModal(HWND hwnd, HWND owner) {
    CheckGui("DoModal");
    Window* w = Lookup(hwnd);
    if (!w || !w->dialog) return -1;
    w->dialog->modal = true;
    bool reenable = false;
    // The owner is disabled, and later enabled, only if it was enabled before. A nested dialog
    // therefore does not wake an owner that an outer one has disabled.
    if (Window* o = TopLevelOf(Lookup(owner)); o && !(o->style & WS_DISABLED)) {
        EnableWindow(o->hwnd, FALSE);
        reenable = true;
    }
    // If WM_INITDIALOG already ended the dialog, the loop is skipped and the stored result is
    // returned.
    if (!w->dialog->ended) {
        if (w->frame) w->frame->SetModal(true);
        ShowWindow(hwnd, SW_SHOWNORMAL);
        if ((w = Lookup(hwnd))) RunModalLoop(w);
    }
    // Stays -1 if the window was destroyed while the loop ran.
    INT_PTR result = -1;
    if ((w = Lookup(hwnd))) {
        result = w->dialog->result;
        if (w->frame) w->frame->SetModal(false);
        // Only hidden here; the caller destroys the window.
        ShowWindow(hwnd, SW_HIDE);
    }
    // Both callers in this file pass a top-level window, so the handle enabled here is the one
    // that was disabled above.
    if (reenable && Exists(owner)) {
        EnableWindow(owner, TRUE);
        if (Window* o = TopLevelOf(Lookup(owner)); o && o->frame && (o->style & WS_VISIBLE)) o->frame->Activate();
    }
    return result;
}

}  // namespace platform::win

using namespace platform::win;

HWND CreateDialogParamA(HINSTANCE, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
    // A numeric resource name carries the id in its low word; a real string is looked up as id 0.
    UINT id = IS_INTRESOURCE(name) ? LOWORD(reinterpret_cast<ULONG_PTR>(name)) : 0;
    const platform::DialogTemplate* t = platform::FindDialogTemplate(id);
    if (!t) {
        SetLastError(1814);  // ERROR_RESOURCE_NAME_NOT_FOUND
        return nullptr;
    }
    return CreateDialogFromTemplate(*t, parent, proc, param);
}

INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
    HWND owner = nullptr;
    if (Window* o = TopLevelOf(Lookup(parent))) owner = o->hwnd;
    UINT id = IS_INTRESOURCE(name) ? LOWORD(reinterpret_cast<ULONG_PTR>(name)) : 0;
    const platform::DialogTemplate* t = platform::FindDialogTemplate(id);
    if (!t) {
        SetLastError(1814);
        return -1;
    }
    // Works on a copy, so the registered template keeps its styles. WS_CHILD goes because a modal
    // dialog must be a top-level window, and WS_VISIBLE because RunModal does the showing.
    platform::DialogTemplate popup = *t;
    popup.style &= ~static_cast<DWORD>(WS_CHILD | WS_VISIBLE);
    HWND hwnd = CreateDialogFromTemplate(popup, owner, proc, param);
    (void)instance;
    if (!hwnd) return -1;
    INT_PTR result = RunModal(hwnd, owner);
    DestroyWindow(hwnd);
    return result;
}

// Converts the four edges one by one, unlike DialogUnitsToPixels: left 7 and right 14 become 11
// and 21. Answers FALSE for a null rectangle or a window that is no dialog.
BOOL MapDialogRect(HWND dialog, LPRECT rect) {
    CheckGui("MapDialogRect");
    Window* w = Lookup(dialog);
    if (!w || !w->dialog || !rect) return FALSE;
    rect->left = platform::DialogUnitsToPixelsX(rect->left);
    rect->top = platform::DialogUnitsToPixelsY(rect->top);
    rect->right = platform::DialogUnitsToPixelsX(rect->right);
    rect->bottom = platform::DialogUnitsToPixelsY(rect->bottom);
    return TRUE;
}

// Low word 6 for the width, high word 13 for the height, the same base as the conversions.
LONG GetDialogBaseUnits() { return MAKELONG(6, 13); }

// Only tests the pointer; the requested control classes are not looked at.
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) { return init != nullptr; }
void InitCommonControls() {}

// ---- message boxes ----

namespace {

constexpr int kTextId = 0xFFFF;
// Pixels, not dialog units.
constexpr int kButtonWidth = 75, kButtonHeight = 23, kMargin = 12, kGap = 8;

// The id of the button pressed becomes the result that RunModal hands back to MessageBoxA. Other
// commands are left unhandled.
INT_PTR CALLBACK BoxProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM) {
    if (msg == WM_INITDIALOG) return TRUE;
    if (msg != WM_COMMAND) return FALSE;
    UINT id = LOWORD(wp);
    if (id != IDOK && id != IDCANCEL) return FALSE;
    // A box without Cancel ends with OK on Esc and on its close box, as on Windows.
    if (id == IDCANCEL && !GetDlgItem(hwnd, IDCANCEL)) id = IDOK;
    EndDialog(hwnd, id);
    return TRUE;
}

}  // namespace

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    CheckGui("MessageBox");
    // The mask leaves out the icon and default button flags, so those have no effect. Button sets
    // other than OK and OK/Cancel fail with 0.
    UINT buttons = type & MB_TYPEMASK;
    if (buttons != MB_OK && buttons != MB_OKCANCEL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Window* ownerTop = TopLevelOf(Lookup(owner));
    HWND ownerHwnd = ownerTop ? ownerTop->hwnd : nullptr;
    std::string body = text ? text : "";
    std::string title = caption ? caption : "Error";

    // Measure the text with the dialog font, wrapped at half the screen's width.
    HDC screen = CreateCompatibleDC(nullptr);
    SelectObject(screen, DialogFontHandle());
    int maxWidth = std::max(200, GetSystemMetrics(SM_CXSCREEN) / 2);
    RECT measure{0, 0, maxWidth, 0};
    // DT_CALCRECT draws nothing and only updates the rectangle to the wrapped text's size.
    DrawTextA(screen, body.c_str(), static_cast<int>(body.size()), &measure, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
    DeleteDC(screen);
    int count = buttons == MB_OKCANCEL ? 2 : 1;
    int buttonsWidth = count * kButtonWidth + (count - 1) * kGap;
    // Takes the wider of text and button row, but at least 180. Two buttons need 2 x 75 + 8 = 158,
    // plus margins 182; a lone OK needs 99 and so gets 180.
    int clientW = std::max<int>(measure.right + 2 * kMargin + 8, buttonsWidth + 2 * kMargin);
    clientW = std::max(clientW, 180);
    int textH = std::max<int>(measure.bottom, 13);
    // One line of 13 pixels gives 12 + 13 + 12 + 23 + 12 = 72.
    int clientH = kMargin + textH + kMargin + kButtonHeight + kMargin;
    RECT area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    if (ownerHwnd) GetWindowRect(ownerHwnd, &area);
    int x = std::max<LONG>(0, area.left + (area.right - area.left - clientW) / 2);
    int y = std::max<LONG>(0, area.top + (area.bottom - area.top - clientH) / 2);

    // Filled in by hand because the size is in pixels and depends on the text, which a template
    // cannot express.
    CreateParams p;
    p.className = "#32770";
    p.text = title;
    p.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    p.exStyle = (type & (MB_TOPMOST | MB_SYSTEMMODAL)) ? WS_EX_TOPMOST : 0;
    p.rect = RECT{x, y, x + clientW, y + clientH};
    p.parent = ownerHwnd;
    p.dialogProc = BoxProc;
    p.font = DialogFontHandle();
    HWND box = CreateWindowRecord(p);
    if (!box) return 0;
    auto child = [&](const char* cls, const char* label, int id, DWORD style, RECT r) {
        CreateParams c;
        c.className = cls;
        c.text = label;
        c.style = style | WS_CHILD | WS_VISIBLE;
        c.rect = r;
        c.parent = box;
        c.id = id;
        c.font = DialogFontHandle();
        return CreateWindowRecord(c);
    };
    // The label must be no narrower than the measured text, or it would wrap differently and be
    // cut off. A text 300 wide gives a client width of 332 and a label of 304.
    child("Static", body.c_str(), kTextId, SS_LEFT | SS_NOPREFIX,
          RECT{kMargin + 4, kMargin, clientW - kMargin, kMargin + textH});
    int bx = (clientW - buttonsWidth) / 2, by = clientH - kMargin - kButtonHeight;
    HWND ok = child("Button", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, RECT{bx, by, bx + kButtonWidth, by + kButtonHeight});
    if (count == 2)
        child("Button", "Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP,
              RECT{bx + kButtonWidth + kGap, by, bx + 2 * kButtonWidth + kGap, by + kButtonHeight});
    // Creating the children may have led to the box being destroyed.
    if (!Exists(box)) return 0;
    ShowWindow(box, SW_SHOWNORMAL);
    if (ok && Exists(ok)) SetFocus(ok);
    INT_PTR result = RunModal(box, ownerHwnd);
    if (Exists(box)) DestroyWindow(box);
    // RunModal's -1 for a box that vanished becomes 0, the failure value of MessageBoxA.
    return static_cast<int>(result < 0 ? 0 : result);
}
