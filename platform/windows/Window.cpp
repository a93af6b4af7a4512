// The window table, creation and destruction, geometry, visibility, texts and the
// window properties. Handles count up and are never reused, so a stale handle names no
// window, on any thread.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/files/Files.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/WinError.h"
#include "platform/windows/Resources.h"
#include "platform/windows/WindowInternal.h"

// Keeps a record for each window behind an integer handle and carries out the Win32-style calls on
// a toolkit's frames, canvases and native widgets. A typical call checks the thread, resolves the
// handle to its record, changes the record, mirrors the change on the widget and then sends the
// matching message. A message handler may destroy the window it runs for, so much of the code
// resolves the handle again after sending instead of trusting the old pointer. Focus, activation
// and the creation hook are state shared beside the table. Creation registers the record before
// making the widget, and destruction sends its messages before it frees the records, children
// ahead of parents.
#define ERROR_INVALID_WINDOW_HANDLE 1400
#define ERROR_CANNOT_FIND_WND_CLASS 1407
#define ERROR_TLW_WITH_WSCHILD 1406

namespace platform::win {
namespace {

// Guards the map, not the records in it: Lookup, TopLevels and FromWidget hand out raw pointers
// after releasing it. It is not recursive, so nothing that looks up a window may run while it is
// held.
std::mutex g_tableLock;
std::unordered_map<uintptr_t, std::unique_ptr<Window>> g_table;  // written on the GUI thread only
// Steps by 4 from 0x10000, so the first windows get 0x10000, 0x10004 and 0x10008. TopLevels relies
// on the rising values to sort by creation order.
std::atomic<uintptr_t> g_nextHandle{0x10000};
// Kept as handles, not pointers, so that a window which has gone resolves to null instead of
// dangling.
HWND g_focus = nullptr;
HWND g_active = nullptr;
CreationHook g_hook = nullptr;
void* g_hookContext = nullptr;

// The fixed set of classes a window can be created from. An atom of 0 means the class has none and
// is found by name alone. The last column chooses in MakeWidget between a native toolkit widget
// and a canvas for child windows.
const WindowClass kClasses[] = {
    {"#32770", 0x8002, Kind::Dialog, DefDlgProcA, false},
    {"Static", 0x0082, Kind::Static, StaticProc, false},
    {"Button", 0x0080, Kind::Button, ButtonProc, true},
    {"Edit", 0x0081, Kind::Edit, EditProc, true},
    {"ComboBox", 0x0085, Kind::ComboBox, ComboBoxProc, true},
    {"ListBox", 0x0083, Kind::ListBox, ListBoxProc, true},
    {"SysListView32", 0, Kind::ListView, ListViewProc, true},
    {"SysDateTimePick32", 0, Kind::DatePicker, DatePickerProc, true},
    {"SysIPAddress32", 0, Kind::IpAddress, IpAddressProc, false},
    {"msctls_progress32", 0, Kind::Progress, ProgressProc, false},
    {"ToolbarWindow32", 0, Kind::ToolBar, ToolBarProc, false},
    {"msctls_statusbar32", 0, Kind::StatusBar, StatusBarProc, false},
    {"tooltips_class32", 0, Kind::ToolTip, ToolTipProc, false},
};

ui::Rect ToUi(const RECT& r) { return ui::Rect{r.left, r.top, r.right, r.bottom}; }

ui::FrameStyle FrameStyleOf(const Window* w) {
    ui::FrameStyle s;
    // WS_CAPTION is made of two bits, one of them WS_BORDER, so a plain non-zero test would give a
    // caption to a window that merely has a border.
    s.caption = (w->style & WS_CAPTION) == WS_CAPTION;
    s.systemMenu = (w->style & WS_SYSMENU) != 0;
    s.minimizeBox = (w->style & WS_MINIMIZEBOX) != 0 && s.caption;
    s.maximizeBox = (w->style & WS_MAXIMIZEBOX) != 0 && s.caption;
    s.resizable = (w->style & WS_THICKFRAME) != 0;
    // A tool window stays off the taskbar whatever else is set. Otherwise WS_EX_APPWINDOW forces a
    // button, and without it only a window with no owner gets one.
    s.taskbar = !(w->exStyle & WS_EX_TOOLWINDOW) && ((w->exStyle & WS_EX_APPWINDOW) || !w->owner);
    s.topmost = (w->exStyle & WS_EX_TOPMOST) != 0;
    return s;
}

// Builds the toolkit side of a record that is already filled in: a frame for a top-level window, a
// native widget or a canvas for a child. The canvas is created inside the parent's surface, so the
// parent's own widget has to exist first. A tooltip gets nothing, which is why callers test
// Widget() for null.
void MakeWidget(Window* w) {
    if (w->cls->kind == Kind::ToolTip) return;  // answers its messages; shown through its tool's widget
    if (w->IsTop()) {
        w->frame = ui::CreateFrame(w, FrameStyleOf(w), ToUi(w->rect), w->text);
        w->frame->SetClassProperty(w->cls->name);
        if (Window* owner = Lookup(w->owner); owner && owner->frame) w->frame->SetOwner(owner->frame.get());
        return;
    }
    if (w->cls->native) {
        CreateNativeWidget(w);
    } else {
        bool focusable = w->cls->kind == Kind::IpAddress;
        w->canvas = ui::CreateCanvas(w, w->parent->SurfaceCanvas(), BoundsInParentCanvas(w), focusable);
    }
    // Child widgets start hidden, in step with the record, whose WS_VISIBLE bit is cleared at
    // creation. ShowWindow later turns both on together.
    if (ui::Widget* widget = w->Widget()) widget->Show(false);
}

void RemoveFromTable(HWND hwnd) {
    // Declared outside the locked block so that the record is destroyed after the lock is
    // released. Its widgets are torn down then, and a callback from them that looked up a window
    // would otherwise block on the mutex.
    std::unique_ptr<Window> dead;
    {
        std::lock_guard<std::mutex> lock(g_tableLock);
        auto it = g_table.find(reinterpret_cast<uintptr_t>(hwnd));
        if (it == g_table.end()) return;
        dead = std::move(it->second);
        g_table.erase(it);
    }
    // The toolkit widgets go with the record; children were destroyed before.
}

}  // namespace

// What a window shows on the toolkit side of its parent: its rectangle from the parent's
// window origin (the parent's canvas covers its border too).
ui::Rect BoundsInParentCanvas(const Window* w) {
    // A top-level rectangle is already in screen coordinates. A child's is relative to the
    // parent's client area, so the parent's border is added: with a border of 2, {0,0,50,20}
    // becomes {2,2,52,22}.
    if (w->IsTop()) return ToUi(w->rect);
    int b = BorderWidth(w->parent);
    return ui::Rect{w->rect.left + b, w->rect.top + b, w->rect.right + b, w->rect.bottom + b};
}

// Null for a tooltip, and for any window between its entry in the table and the end of MakeWidget.
ui::Widget* Window::Widget() const {
    if (frame) return frame.get();
    if (canvas) return canvas.get();
    return native.get();
}

// Takes either a string or an atom packed into the pointer value, so the IS_INTRESOURCE test must
// come before the argument is read as text. Names compare without regard to case.
const WindowClass* FindClass(LPCSTR nameOrAtom) {
    if (!nameOrAtom) return nullptr;
    if (IS_INTRESOURCE(nameOrAtom)) {
        WORD atom = LOWORD(reinterpret_cast<ULONG_PTR>(nameOrAtom));
        // The test for a non-zero atom keeps classes without one from matching.
        for (const WindowClass& c : kClasses)
            if (c.atom && c.atom == atom) return &c;
        return nullptr;
    }
    for (const WindowClass& c : kClasses)
        if (strcasecmp(c.name, nameOrAtom) == 0) return &c;
    return nullptr;
}

// Enforces that window calls run on the GUI thread, which is what lets records be used without a
// lock. A breach ends the process; the flush gets the message out before abort.
void CheckGui(const char* call) {
    if (ui::OnGuiThread()) return;
    if (!ui::Started())
        std::fprintf(stderr, "%s: the window library is not started (AfxWinMain or platform::StartWindows)\n", call);
    else
        std::fprintf(stderr, "%s called off the GUI thread\n", call);
    std::fflush(stderr);
    std::abort();
}

// Resolves a handle to its record, or returns null and sets the last error, for a null handle too.
// A window that is being destroyed is still found, because its destroy messages have to reach it;
// use Exists to leave those out.
Window* Lookup(HWND hwnd) {
    if (!hwnd) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_tableLock);
    auto it = g_table.find(reinterpret_cast<uintptr_t>(hwnd));
    if (it == g_table.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return it->second.get();
}

// Unlike Lookup, this counts a window as gone as soon as its destruction begins, and it leaves the
// last error alone.
bool Exists(HWND hwnd) {
    if (!hwnd) return false;
    std::lock_guard<std::mutex> lock(g_tableLock);
    auto it = g_table.find(reinterpret_cast<uintptr_t>(hwnd));
    return it != g_table.end() && !it->second->destroying;
}

std::vector<Window*> TopLevels() {
    std::vector<Window*> out;
    std::lock_guard<std::mutex> lock(g_tableLock);
    for (auto& [h, w] : g_table)
        if (w->IsTop() && !w->destroying) out.push_back(w.get());
    // The hash map yields its entries in no useful order. Sorting by handle gives creation order,
    // since handles only rise.
    std::sort(out.begin(), out.end(), [](Window* a, Window* b) { return a->hwnd < b->hwnd; });
    return out;
}

// Finds the record that owns a toolkit object by scanning the whole table, so the cost grows with
// the number of windows.
Window* FromWidget(const void* native) {
    std::lock_guard<std::mutex> lock(g_tableLock);
    for (auto& [h, w] : g_table) {
        ui::Widget* widget = w->Widget();
        if (widget && widget->Native() == native) return w.get();
    }
    return nullptr;
}

// Arms a hook for the next window created. It fires once: CreateWindowRecord clears it before
// calling it.
void SetCreationHook(CreationHook hook, void* context) {
    g_hook = hook;
    g_hookContext = context;
}

// ---- geometry ----

Window* TopLevelOf(Window* w) {
    while (w && !w->IsTop()) w = w->parent;
    return w;
}

// Thickness of the border on each side, in pixels. Top-level windows and native widgets count as
// 0, so their client area starts at their own corner. The tests run from strongest to weakest, so
// WS_EX_CLIENTEDGE gives 2 even when WS_BORDER is set as well.
int BorderWidth(const Window* w) {
    if (!w || w->IsTop() || (w->cls && w->cls->native)) return 0;
    if (w->exStyle & WS_EX_CLIENTEDGE) return 2;
    if (w->exStyle & WS_EX_STATICEDGE) return 1;
    if (w->cls->kind == Kind::Static && (w->style & SS_SUNKEN)) return 1;
    if (w->style & WS_BORDER) return 1;
    return 0;
}

// The client area in its own coordinates, so the origin is 0,0 and right and bottom are the width
// and height. A 100 by 20 window with a border of 1 gives 98 by 18. The clamp keeps a window
// smaller than its border from getting a negative size.
RECT ClientRect(const Window* w) {
    int b = BorderWidth(w);
    return RECT{0, 0, std::max<LONG>(0, w->rect.right - w->rect.left - 2 * b),
                std::max<LONG>(0, w->rect.bottom - w->rect.top - 2 * b)};
}

// Adds up offsets from the window to its top-level ancestor. A child at 10,20 with a border of 2
// yields 12,22, and a borderless child at 5,5 inside it yields 17,27.
POINT ClientOriginInTop(const Window* w) {
    if (w->IsTop()) return POINT{0, 0};
    POINT p = ClientOriginInTop(w->parent);
    int b = BorderWidth(w);
    return POINT{p.x + w->rect.left + b, p.y + w->rect.top + b};
}

// Stricter than IsWindowVisible: a minimized top-level window or a destruction in progress
// anywhere up the chain also counts as not shown. The walk stops at the top-level window, so an
// owner's state does not matter.
bool ShownOnScreen(const Window* w) {
    for (; w; w = w->IsTop() ? nullptr : w->parent) {
        if (!(w->style & WS_VISIBLE) || w->destroying) return false;
        if (w->IsTop() && w->minimized) return false;
    }
    return true;
}

void ApplyBounds(Window* w) {
    if (ui::Widget* widget = w->Widget()) widget->SetBounds(BoundsInParentCanvas(w));
}

// ---- creation ----

HWND CreateWindowRecord(const CreateParams& p) {
    CheckGui("CreateWindowEx");
    const WindowClass* cls = FindClass(p.className);
    if (!cls) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    Window* parent = nullptr;
    HWND owner = nullptr;
    if (p.style & WS_CHILD) {
        parent = Lookup(p.parent);
        if (!parent) {
            // Replaces the invalid-handle error that Lookup has just set.
            SetLastError(ERROR_TLW_WITH_WSCHILD);
            return nullptr;
        }
    } else if (p.parent) {
        // Any window may be named as owner, but the one recorded is its top-level ancestor, so a
        // dialog opened from a button is owned by the button's top-level window.
        Window* o = TopLevelOf(Lookup(p.parent));
        if (!o) return nullptr;
        owner = o->hwnd;
    }
    auto record = std::make_unique<Window>();
    Window* w = record.get();
    w->hwnd = reinterpret_cast<HWND>(g_nextHandle.fetch_add(4));
    w->cls = cls;
    // WS_VISIBLE is held back so that the ShowWindow call at the end sees a change from hidden to
    // shown. With the bit already set, a child would return early there and its widget would stay
    // hidden.
    w->style = p.style & ~static_cast<DWORD>(WS_VISIBLE);
    w->exStyle = p.exStyle;
    if (cls->kind == Kind::Static && (p.style & SS_SUNKEN)) w->exStyle |= WS_EX_STATICEDGE;
    w->id = (p.style & WS_CHILD) ? p.id : 0;
    w->text = p.text;
    w->parent = parent;
    w->owner = owner;
    w->rect = p.rect;
    w->proc = cls->proc;
    w->font = p.font;
    if (cls->kind == Kind::Dialog) {
        w->dialog = std::make_unique<DialogState>();
        w->dialog->proc = p.dialogProc;
    }
    {
        // The handle has to resolve before the hook and the first messages run. The map owns the
        // record through a unique_ptr, so w stays valid even when the map grows and rehashes.
        std::lock_guard<std::mutex> lock(g_tableLock);
        g_table[reinterpret_cast<uintptr_t>(w->hwnd)] = std::move(record);
    }
    if (parent) parent->children.push_back(w);
    HWND hwnd = w->hwnd;
    // Runs once the handle resolves but before there is a widget or any message, so the hook can
    // prepare the record, for example by replacing its window procedure. The hook is cleared first
    // so that windows created inside it do not trigger it again.
    if (g_hook) {
        CreationHook hook = g_hook;
        g_hook = nullptr;
        hook(hwnd, g_hookContext);
    }
    MakeWidget(w);
    if (w->font && w->native) {
        if (Window* self = Lookup(hwnd)) Call(self, WM_SETFONT, reinterpret_cast<WPARAM>(w->font), FALSE);
    }
    CREATESTRUCTA cs{};
    cs.lpCreateParams = p.param;
    cs.hwndParent = p.parent;
    cs.x = p.rect.left;
    cs.y = p.rect.top;
    cs.cx = p.rect.right - p.rect.left;
    cs.cy = p.rect.bottom - p.rect.top;
    cs.style = static_cast<LONG>(p.style);
    cs.lpszName = p.text.c_str();
    cs.lpszClass = cls->name;
    cs.dwExStyle = p.exStyle;
    cs.hMenu = reinterpret_cast<HMENU>(static_cast<intptr_t>(p.id));
    // -1 from WM_CREATE refuses the window. It is then destroyed in the usual way, so its handler
    // still gets WM_DESTROY and WM_NCDESTROY.
    if (Call(w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    // The handler may have destroyed the window itself and still returned something other than -1.
    if (!(w = Lookup(hwnd))) return nullptr;
    if (!w->text.empty()) TraceText(w);
    RECT c = ClientRect(w);
    Call(w, WM_SIZE, SIZE_RESTORED, MAKELPARAM(c.right, c.bottom));
    if (!(w = Lookup(hwnd))) return nullptr;
    Call(w, WM_MOVE, 0, MAKELPARAM(w->rect.left, w->rect.top));
    // Dialogs are left hidden here even when WS_VISIBLE was asked for. Other windows are shown
    // without being activated.
    if ((p.style & WS_VISIBLE) && Lookup(hwnd) && cls->kind != Kind::Dialog) ShowWindow(hwnd, SW_SHOWNA);
    return hwnd;
}

void DestroyTree(Window* w);

// Sends the destroy messages for a window and everything below it, but frees none of that tree;
// DestroyWindow removes the records afterwards. WM_DESTROY goes from parent to child, WM_NCDESTROY
// from child to parent. The handle is resolved again after each step that runs handlers.
void DestroyTree(Window* w) {
    HWND hwnd = w->hwnd;
    // Owned windows go first, as on Windows.
    for (Window* top : TopLevels())
        if (top->owner == hwnd) DestroyWindow(top->hwnd);
    if (!(w = Lookup(hwnd))) return;
    Call(w, WM_DESTROY, 0, 0);
    if (!(w = Lookup(hwnd))) return;
    // Child handles are copied because a handler may change the list of children while it is being
    // walked.
    std::vector<HWND> kids;
    for (Window* c : w->children) kids.push_back(c->hwnd);
    for (HWND k : kids)
        if (Window* c = Lookup(k)) {
            // Marked first, so that a handler calling DestroyWindow on this child gets TRUE at
            // once instead of starting a second teardown.
            c->destroying = true;
            DestroyTree(c);
        }
    if (!(w = Lookup(hwnd))) return;
    Call(w, WM_NCDESTROY, 0, 0);
}

}  // namespace platform::win

using namespace platform::win;

BOOL DestroyWindow(HWND hwnd) {
    CheckGui("DestroyWindow");
    Window* w = Lookup(hwnd);
    if (!w) return FALSE;
    // Stops recursion when a handler destroys the window again from inside WM_DESTROY.
    if (w->destroying) return TRUE;
    // A dialog destroyed while its loop still runs would leave that loop with no window. The loop
    // is told to exit with IDCANCEL, unless a result has already been set by ending the dialog.
    if (w->dialog && w->dialog->loop && !w->dialog->ended) {
        w->dialog->ended = true;
        w->dialog->result = IDCANCEL;
        w->dialog->loop->Exit();
    }
    // Must be read before destroying is set, because ShownOnScreen answers false from then on.
    bool wasShown = ShownOnScreen(w);
    w->destroying = true;
    if (w->IsTop()) {
        if (w->frame) w->frame->Show(false);
    } else if (wasShown && w->parent) {
        Region under(w->rect);
        Invalidate(w->parent, &under, true, true);
    }
    DestroyTree(w);
    // Children first: their widgets live inside this window's widget.
    std::vector<HWND> order;
    // The walk puts a parent before its descendants, so going through the list backwards removes
    // children first. For A with children B and C, and D inside C, the order is A, C, D, B, and
    // removal runs B, D, C, A.
    std::vector<Window*> stack{Lookup(hwnd)};
    while (!stack.empty()) {
        Window* x = stack.back();
        stack.pop_back();
        if (!x) continue;
        order.push_back(x->hwnd);
        for (Window* c : x->children) stack.push_back(c);
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        Window* x = Lookup(*it);
        if (!x) continue;
        if (g_focus == x->hwnd) g_focus = nullptr;
        if (g_active == x->hwnd) g_active = nullptr;
        // Timers and queued messages are dropped while the handle still resolves, so that nothing
        // is left to be delivered to it.
        KillTimersOf(x->hwnd);
        DropMessagesFor(x->hwnd);
        if (x->parent && x->parent->hwnd != *it) {
            // The parent holds raw pointers, so the entry has to go before the record is freed.
            auto& sib = x->parent->children;
            sib.erase(std::remove(sib.begin(), sib.end(), x), sib.end());
        }
        if (Window* owner = Lookup(x->owner); owner && owner->lastActivePopup == x->hwnd) owner->lastActivePopup = nullptr;
        RemoveFromTable(*it);
    }
    // Looking up the null owner of an unowned window leaves an invalid-handle error behind;
    // clearing it keeps a successful call from looking like a failure.
    SetLastError(0);
    return TRUE;
}

// Goes by the style bits of the window and its ancestors alone, so a minimized window still counts
// as visible.
BOOL IsWindowVisible(HWND hwnd) {
    CheckGui("IsWindowVisible");
    Window* w = Lookup(hwnd);
    if (!w) return FALSE;
    for (; w; w = w->IsTop() ? nullptr : w->parent)
        if (!(w->style & WS_VISIBLE)) return FALSE;
    return TRUE;
}

BOOL IsWindowEnabled(HWND hwnd) {
    CheckGui("IsWindowEnabled");
    Window* w = Lookup(hwnd);
    return w && !(w->style & WS_DISABLED);
}

// True for descendants at any depth, not for the window itself. The walk ends at the top-level
// window, so an owned window is not a child of its owner.
BOOL IsChild(HWND parent, HWND hwnd) {
    CheckGui("IsChild");
    Window* w = Lookup(hwnd);
    for (; w && !w->IsTop(); w = w->parent)
        if (w->parent && w->parent->hwnd == parent) return TRUE;
    return FALSE;
}

// Returns whether the window was disabled before, not whether the call succeeded. WM_ENABLE and
// the repaint happen on a real change only: enabling a disabled window compares TRUE with FALSE
// and goes on, enabling an enabled one stops there.
BOOL EnableWindow(HWND hwnd, BOOL enable) {
    CheckGui("EnableWindow");
    Window* w = Lookup(hwnd);
    if (!w) return FALSE;
    BOOL wasDisabled = (w->style & WS_DISABLED) != 0;
    if (enable)
        w->style &= ~static_cast<DWORD>(WS_DISABLED);
    else
        w->style |= WS_DISABLED;
    if (ui::Widget* widget = w->Widget()) widget->Enable(enable != FALSE);
    if (wasDisabled != !enable) {
        Call(w, WM_ENABLE, enable, 0);
        if (Window* again = Lookup(hwnd); again && !again->IsTop()) Invalidate(again, nullptr, true, true);
    }
    return wasDisabled;
}

namespace platform::win {
// Shows, hides or minimizes a top-level window, which must have a frame. WM_SHOWWINDOW is sent
// only on a change when showing, and before the frame appears, so a handler can still prepare the
// window or destroy it.
void ShowTop(Window* w, int command) {
    HWND hwnd = w->hwnd;
    switch (command) {
    case SW_HIDE:
        w->style &= ~static_cast<DWORD>(WS_VISIBLE);
        w->frame->Show(false);
        Call(w, WM_SHOWWINDOW, FALSE, 0);
        return;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
    case SW_SHOWMINNOACTIVE:
        // A hidden window is first shown without activation, so that it gets its visible bit and
        // WM_SHOWWINDOW before it is minimized.
        if (!(w->style & WS_VISIBLE)) ShowTop(w, SW_SHOWNA);
        if (Window* again = Lookup(hwnd)) again->frame->Minimize();
        return;
    default: break;
    }
    bool wasVisible = (w->style & WS_VISIBLE) != 0;
    w->style |= WS_VISIBLE;
    if (!wasVisible) Call(w, WM_SHOWWINDOW, TRUE, 0);
    if (!(w = Lookup(hwnd))) return;
    if (command == SW_RESTORE && w->frame->IsMinimized()) w->frame->Restore();
    w->frame->Show(true);
    if (command != SW_SHOWNA && command != SW_SHOWNOACTIVATE) w->frame->Activate();
    if (!wasVisible) {
        Invalidate(w, nullptr, true, true);
        TraceShown(w);
        // A window with no control that takes the focus gets it itself, so that its keys
        // reach it (a dialog of statics only, say).
        if (!g_focus || TopLevelOf(Lookup(g_focus)) != w) {
            w->frame->Focus();
            g_focus = w->hwnd;
        }
    }
}
}  // namespace platform::win

// Returns the earlier visibility, as the Win32 call does. Foreign windows have no record here, so
// they are handled before the thread check. Top-level windows go on to ShowTop; children are
// switched directly.
BOOL ShowWindow(HWND hwnd, int command) {
    if (IsForeign(hwnd)) {
        unsigned long x = ForeignWindow(hwnd);
        bool wasVisible = ui::WindowIsMapped(x);
        if (command == SW_RESTORE || command == SW_SHOW || command == SW_SHOWNORMAL) ui::RestoreWindow(x);
        return wasVisible;
    }
    CheckGui("ShowWindow");
    Window* w = Lookup(hwnd);
    if (!w) return FALSE;
    BOOL wasVisible = (w->style & WS_VISIBLE) != 0;
    if (w->IsTop()) {
        if (w->frame) ShowTop(w, command);
        else if (command == SW_HIDE) w->style &= ~static_cast<DWORD>(WS_VISIBLE);
        else w->style |= WS_VISIBLE;
        return wasVisible;
    }
    bool show = command != SW_HIDE;
    // A child already in the wanted state gets no message and no repaint.
    if (show == static_cast<bool>(wasVisible)) return wasVisible;
    if (show)
        w->style |= WS_VISIBLE;
    else
        w->style &= ~static_cast<DWORD>(WS_VISIBLE);
    if (ui::Widget* widget = w->Widget()) widget->Show(show);
    Call(w, WM_SHOWWINDOW, show, 0);
    if (!(w = Lookup(hwnd))) return wasVisible;
    if (w->parent) {
        // The parent repaints the child's area in both directions: hiding uncovers its background,
        // showing changes what lies on top of it.
        Region under(w->rect);
        Invalidate(w->parent, &under, true, true);
    }
    if (show) Invalidate(w, nullptr, true, true);
    // If the focus was on the hidden window or inside it, it moves to the top-level window, so
    // that it does not rest on something that cannot be seen.
    if (!show && g_focus && Lookup(g_focus)) {
        for (Window* f = Lookup(g_focus); f && !f->IsTop(); f = f->parent)
            if (f == w) {
                g_focus = TopLevelOf(w)->hwnd;
                break;
            }
    }
    return wasVisible;
}

BOOL IsWindow(HWND hwnd) {
    if (IsForeign(hwnd)) return ui::WindowExists(ForeignWindow(hwnd));
    return Exists(hwnd);
}

BOOL IsIconic(HWND hwnd) {
    if (IsForeign(hwnd)) return ui::WindowIsIconic(ForeignWindow(hwnd));
    CheckGui("IsIconic");
    Window* w = TopLevelOf(Lookup(hwnd));
    return w && w->frame && (w->minimized || w->frame->IsMinimized());
}

// Returns the length copied without the terminator. The buffer is emptied first, so a bad handle
// leaves an empty string. For a foreign window the caption is cut to fit: with size 5, "Notepad"
// becomes "Note" and the result is 4.
int GetWindowTextA(HWND hwnd, LPSTR buffer, int size) {
    if (!buffer || size <= 0) return 0;
    buffer[0] = 0;
    if (IsForeign(hwnd)) {
        std::string t = ui::WindowCaption(ForeignWindow(hwnd));
        int n = std::min<int>(size - 1, static_cast<int>(t.size()));
        std::memcpy(buffer, t.data(), n);
        buffer[n] = 0;
        return n;
    }
    CheckGui("GetWindowText");
    Window* w = Lookup(hwnd);
    if (!w) return 0;
    return static_cast<int>(Call(w, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

// Moves the focus and returns the previous holder. The new handle is stored before the messages go
// out, so a handler that calls GetFocus already sees it. Both windows are looked up separately,
// because the WM_KILLFOCUS handler may destroy the one about to receive WM_SETFOCUS.
HWND SetFocus(HWND hwnd) {
    CheckGui("SetFocus");
    HWND old = g_focus;
    if (!hwnd) {
        g_focus = nullptr;
        return old;
    }
    Window* w = Lookup(hwnd);
    if (!w) return nullptr;
    if (ui::Widget* widget = w->Widget()) widget->Focus();
    if (old == hwnd) return old;
    g_focus = hwnd;
    if (Window* o = Lookup(old)) Call(o, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
    if (Window* n = Lookup(hwnd)) Call(n, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    return old;
}

HWND GetFocus() {
    CheckGui("GetFocus");
    // Yields null once the window's destruction has begun, even though g_focus is cleared only
    // when its record is removed.
    return Exists(g_focus) ? g_focus : nullptr;
}

HWND GetActiveWindow() {
    CheckGui("GetActiveWindow");
    return Exists(g_active) ? g_active : nullptr;
}

// A child handle stands for its top-level window. Null means either that the handle was bad or
// that nothing was active before.
HWND SetActiveWindow(HWND hwnd) {
    CheckGui("SetActiveWindow");
    HWND old = g_active;
    Window* w = TopLevelOf(Lookup(hwnd));
    if (!w) return nullptr;
    w->frame->Activate();
    g_active = w->hwnd;
    return old;
}

HWND GetDesktopWindow() { return nullptr; }

namespace platform::win {

bool Window::OnKey(const ui::KeyInput& key) { return RouteKey(this, key); }

// Handles focus changes reported by the toolkit. A loss is ignored because WM_KILLFOCUS is sent
// when another window gains the focus. A gain already recorded in g_focus is ignored too, so it
// does not send the messages a second time.
void Window::OnFocus(bool gained) {
    if (!gained || g_focus == hwnd) return;
    HWND old = g_focus;
    HWND self = hwnd;
    g_focus = self;
    if (Window* o = Lookup(old)) Call(o, WM_KILLFOCUS, reinterpret_cast<WPARAM>(self), 0);
    if (Window* n = Lookup(self)) Call(n, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
}

void Window::OnActivated(bool active) {
    HWND self = hwnd;
    if (active) {
        g_active = self;
        // Every owner up the chain remembers this window, so with A owning B and B owning C,
        // activating C records it in both A and B.
        for (Window* o = Lookup(owner); o; o = Lookup(o->owner)) o->lastActivePopup = self;
    }
    if (Window* w = Lookup(self)) Call(w, WM_ACTIVATE, active ? 1 : 0, 0);
}

}  // namespace platform::win

// The text goes through WM_SETTEXT, so the window procedure decides what is stored. A null pointer
// is sent as an empty string.
BOOL SetWindowTextA(HWND hwnd, LPCSTR text) {
    CheckGui("SetWindowText");
    Window* w = Lookup(hwnd);
    if (!w) return FALSE;
    return Call(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")) != 0;
}

int GetWindowTextLengthA(HWND hwnd) {
    CheckGui("GetWindowTextLength");
    Window* w = Lookup(hwnd);
    if (!w) return 0;
    return static_cast<int>(Call(w, WM_GETTEXTLENGTH, 0, 0));
}

// Works out the new rectangle, restacks, moves the widget, shows or hides, and sends WM_MOVE and
// WM_SIZE last, so that handlers see the final geometry. A call that leaves position and size
// alone sends neither.
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
    CheckGui("SetWindowPos");
    Window* w = Lookup(hwnd);
    if (!w) return FALSE;
    RECT old = w->rect;
    RECT next = old;
    if (!(flags & SWP_NOMOVE)) {
        // The size is carried over while moving: {10,10,110,60} moved to 20,30 gives
        // {20,30,120,80}. The size step below then measures from the new corner.
        next.right = x + (old.right - old.left);
        next.bottom = y + (old.bottom - old.top);
        next.left = x;
        next.top = y;
    }
    if (!(flags & SWP_NOSIZE)) {
        next.right = next.left + std::max(0, cx);
        next.bottom = next.top + std::max(0, cy);
    }
    if (!(flags & SWP_NOZORDER) && w->parent) {
        // The child list is the stacking order, front entry on top; GetWindow and GetDlgItem read
        // it in the same order.
        auto& sib = w->parent->children;
        sib.erase(std::remove(sib.begin(), sib.end(), w), sib.end());
        if (insertAfter == HWND_TOP || insertAfter == HWND_TOPMOST || insertAfter == HWND_NOTOPMOST) {
            sib.insert(sib.begin(), w);
        } else if (insertAfter == HWND_BOTTOM) {
            sib.push_back(w);
        } else {
            // Goes directly behind the named sibling: in A, B, C, placing C after A gives A, C, B.
            // A handle that is not a sibling puts the window at the end.
            auto at = std::find_if(sib.begin(), sib.end(), [&](Window* s) { return s->hwnd == insertAfter; });
            sib.insert(at == sib.end() ? sib.end() : at + 1, w);
        }
        if (ui::Widget* widget = w->Widget()) widget->Raise();
    }
    bool moved = next.left != old.left || next.top != old.top;
    bool sized = (next.right - next.left) != (old.right - old.left) || (next.bottom - next.top) != (old.bottom - old.top);
    if (moved || sized) {
        w->rect = next;
        ApplyBounds(w);
        if (!(flags & SWP_NOREDRAW) && !w->IsTop() && w->parent && (w->style & WS_VISIBLE)) {
            // Covers both the old and the new place, so the parent repaints what was uncovered as
            // well.
            Region area(old);
            area.Add(next);
            Invalidate(w->parent, &area, true, true);
        }
        if (sized && !(flags & SWP_NOREDRAW)) Invalidate(w, nullptr, true, true);
    }
    if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, (flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
    if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
    // Showing or hiding runs handlers, which may have destroyed the window; the call has still
    // done its work, hence TRUE.
    if (!(w = Lookup(hwnd))) return TRUE;
    if (w->IsTop() && !(flags & SWP_NOZORDER) && !(flags & SWP_NOACTIVATE) && w->frame) w->frame->Activate();
    if (moved) Call(w, WM_MOVE, 0, MAKELPARAM(w->rect.left, w->rect.top));
    if (sized && (w = Lookup(hwnd))) {
        RECT c = ClientRect(w);
        Call(w, WM_SIZE, SIZE_RESTORED, MAKELPARAM(c.right, c.bottom));
    }
    return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
    return SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

BOOL GetClientRect(HWND hwnd, LPRECT rect) {
    CheckGui("GetClientRect");
    Window* w = Lookup(hwnd);
    if (!w || !rect) return FALSE;
    *rect = ClientRect(w);
    return TRUE;
}

namespace {
// Screen position of the window's outer corner, border included. Each level adds the parent's
// border because a child's rectangle starts at the parent's client area. With a top-level window
// at 100,50, a child at 10,20 starts at 110,70.
POINT ScreenOrigin(const Window* w) {
    if (w->IsTop()) return POINT{w->rect.left, w->rect.top};
    POINT p = ScreenOrigin(w->parent);
    int pb = BorderWidth(w->parent);
    return POINT{p.x + pb + w->rect.left, p.y + pb + w->rect.top};
}
}  // namespace

BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
    CheckGui("GetWindowRect");
    Window* w = Lookup(hwnd);
    if (!w || !rect) return FALSE;
    POINT o = ScreenOrigin(w);
    *rect = RECT{o.x, o.y, o.x + (w->rect.right - w->rect.left), o.y + (w->rect.bottom - w->rect.top)};
    return TRUE;
}

BOOL ScreenToClient(HWND hwnd, LPPOINT point) {
    CheckGui("ScreenToClient");
    Window* w = Lookup(hwnd);
    if (!w || !point) return FALSE;
    POINT o = ScreenOrigin(w);
    int b = BorderWidth(w);
    // From the outer corner the window's own border leads to the client origin. A corner at 110,70
    // with a border of 1 puts screen point 120,80 at client 9,9.
    point->x -= o.x + b;
    point->y -= o.y + b;
    return TRUE;
}

BOOL ClientToScreen(HWND hwnd, LPPOINT point) {
    CheckGui("ClientToScreen");
    Window* w = Lookup(hwnd);
    if (!w || !point) return FALSE;
    POINT o = ScreenOrigin(w);
    int b = BorderWidth(w);
    point->x += o.x + b;
    point->y += o.y + b;
    return TRUE;
}

// A null handle stands for the screen, since its origin stays 0,0. Points move by the difference
// of the two client origins: from 110,120 to 10,20 adds 100,100. The shift is also returned packed
// in one int, so 0 can mean either no shift or a bad handle.
int MapWindowPoints(HWND from, HWND to, LPPOINT points, UINT count) {
    CheckGui("MapWindowPoints");
    POINT a{0, 0}, b{0, 0};
    if (from && !ClientToScreen(from, &a)) return 0;
    if (to && !ClientToScreen(to, &b)) return 0;
    for (UINT i = 0; i < count; ++i) points[i].x += a.x - b.x, points[i].y += a.y - b.y;
    return MAKELONG(a.x - b.x, a.y - b.y);
}

HWND GetParent(HWND hwnd) {
    CheckGui("GetParent");
    Window* w = Lookup(hwnd);
    if (!w) return nullptr;
    // A top-level window has no parent and reports its owner instead, which may be null.
    return w->IsTop() ? w->owner : w->parent->hwnd;
}

HWND GetWindow(HWND hwnd, UINT command) {
    CheckGui("GetWindow");
    Window* w = Lookup(hwnd);
    if (!w) return nullptr;
    if (command == GW_CHILD) return w->children.empty() ? nullptr : w->children.front()->hwnd;
    if (command == GW_OWNER) return w->IsTop() ? w->owner : nullptr;
    // Only children have a sibling list, so the first, last, next and previous queries give null
    // for a top-level window.
    if (w->IsTop()) return nullptr;
    auto& sib = w->parent->children;
    auto it = std::find(sib.begin(), sib.end(), w);
    switch (command) {
    case GW_HWNDFIRST: return sib.front()->hwnd;
    case GW_HWNDLAST: return sib.back()->hwnd;
    case GW_HWNDNEXT: return (it == sib.end() || it + 1 == sib.end()) ? nullptr : (*(it + 1))->hwnd;
    case GW_HWNDPREV: return (it == sib.begin() || it == sib.end()) ? nullptr : (*(it - 1))->hwnd;
    default: return nullptr;
    }
}

HWND GetDlgItem(HWND dialog, int id) {
    CheckGui("GetDlgItem");
    Window* w = Lookup(dialog);
    if (!w) return nullptr;
    // Searches direct children only. When an id occurs twice, the one nearer the front of the
    // stacking order wins.
    for (Window* c : w->children)
        if (c->id == id) return c->hwnd;
    SetLastError(1421);  // ERROR_CONTROL_ID_NOT_FOUND
    return nullptr;
}

int GetDlgCtrlID(HWND hwnd) {
    CheckGui("GetDlgCtrlID");
    Window* w = Lookup(hwnd);
    return w ? w->id : 0;
}

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text) { return SetWindowTextA(GetDlgItem(dialog, id), text); }

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int size) {
    HWND item = GetDlgItem(dialog, id);
    if (!item) {
        // A missing control still leaves the caller with an empty string.
        if (buffer && size > 0) buffer[0] = 0;
        return 0;
    }
    return static_cast<UINT>(GetWindowTextA(item, buffer, size));
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND item = GetDlgItem(dialog, id);
    return item ? SendMessageA(item, message, wParam, lParam) : 0;
}

// Zero can be a real value as well as a failure; an unknown index sets the last error.
LONG_PTR GetWindowLongPtrA(HWND hwnd, int index) {
    CheckGui("GetWindowLongPtr");
    Window* w = Lookup(hwnd);
    if (!w) return 0;
    switch (index) {
    case GWL_STYLE: return static_cast<LONG_PTR>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(w->exStyle);
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_ID: return w->id;
    case GWLP_USERDATA: return w->userData;
    case DWLP_MSGRESULT: return w->dialog ? w->dialog->msgResult : 0;
    default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
    }
}

LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
    CheckGui("SetWindowLongPtr");
    Window* w = Lookup(hwnd);
    if (!w) return 0;
    LONG_PTR old = 0;
    switch (index) {
    case GWL_STYLE: {
        old = static_cast<LONG_PTR>(w->style);
        // WS_VISIBLE keeps its current value whatever the caller passes, because ShowWindow has to
        // change the bit together with the widget and the message.
        DWORD visible = w->style & WS_VISIBLE;
        w->style = (static_cast<DWORD>(value) & ~static_cast<DWORD>(WS_VISIBLE)) | visible;
        break;
    }
    case GWL_EXSTYLE: old = static_cast<LONG_PTR>(w->exStyle); w->exStyle = static_cast<DWORD>(value); break;
    case GWLP_WNDPROC: old = reinterpret_cast<LONG_PTR>(w->proc); w->proc = reinterpret_cast<WNDPROC>(value); break;
    case GWLP_ID: old = w->id; w->id = static_cast<int>(value); break;
    case GWLP_USERDATA: old = w->userData; w->userData = value; break;
    case DWLP_MSGRESULT:
        // Exists for dialogs only; on another window nothing is stored and 0 comes back.
        if (w->dialog) old = w->dialog->msgResult, w->dialog->msgResult = value;
        break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
    }
    return old;
}

// Narrows the pointer-sized result to LONG, so it suits styles and ids better than procedures or
// pointers.
LONG GetWindowLongA(HWND hwnd, int index) { return static_cast<LONG>(GetWindowLongPtrA(hwnd, index)); }
LONG SetWindowLongA(HWND hwnd, int index, LONG value) { return static_cast<LONG>(SetWindowLongPtrA(hwnd, index, value)); }

// Gives the spelling from the class table, not the one used at creation. The name is cut to fit:
// "Button" in a buffer of 4 becomes "But", with 3 returned.
int GetClassNameA(HWND hwnd, LPSTR buffer, int size) {
    CheckGui("GetClassName");
    Window* w = Lookup(hwnd);
    if (!w || !buffer || size <= 0) return 0;
    int n = std::min<int>(size - 1, static_cast<int>(std::strlen(w->cls->name)));
    std::memcpy(buffer, w->cls->name, n);
    buffer[n] = 0;
    return n;
}

// Setting a name again replaces its value. The handle is only stored; whoever set it has to
// release what it refers to.
BOOL SetPropA(HWND hwnd, LPCSTR name, HANDLE data) {
    CheckGui("SetProp");
    Window* w = Lookup(hwnd);
    if (!w || !name) return FALSE;
    w->props[name] = data;
    return TRUE;
}

// A property stored as null looks the same as a missing one.
HANDLE GetPropA(HWND hwnd, LPCSTR name) {
    CheckGui("GetProp");
    Window* w = Lookup(hwnd);
    if (!w || !name) return nullptr;
    auto it = w->props.find(name);
    return it == w->props.end() ? nullptr : it->second;
}

HANDLE RemovePropA(HWND hwnd, LPCSTR name) {
    CheckGui("RemoveProp");
    Window* w = Lookup(hwnd);
    if (!w || !name) return nullptr;
    auto it = w->props.find(name);
    if (it == w->props.end()) return nullptr;
    HANDLE h = it->second;
    w->props.erase(it);
    return h;
}

// The menu argument is read as the control id, which CreateWindowRecord stores for child windows
// only. Negative sizes become 0.
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE, LPVOID param) {
    CreateParams p;
    p.exStyle = exStyle;
    p.className = className;
    p.text = windowName ? windowName : "";
    p.style = style;
    p.rect = RECT{x, y, x + std::max(0, width), y + std::max(0, height)};
    p.parent = parent;
    p.id = static_cast<int>(reinterpret_cast<intptr_t>(menu));
    p.param = param;
    if (Window* pw = (style & WS_CHILD) ? Lookup(parent) : nullptr) p.font = nullptr, (void)pw;
    return CreateWindowRecord(p);
}

// Multiplies in 64 bits so that the product cannot overflow before the division. Returns -1 for a
// zero denominator or a result outside the int range, which cannot be told from a true result of
// -1.
int MulDiv(int number, int numerator, int denominator) {
    if (denominator == 0) return -1;
    long long v = static_cast<long long>(number) * numerator;
    // Rounded half away from zero, as Windows does.
    long long half = (denominator < 0 ? -denominator : denominator) / 2;
    // Rounds on absolute values and puts the sign back afterwards, since integer division would
    // cut toward zero. For -7 * 1 / 2, half is 1 and (7 + 1) / 2 is 4, so the result is -4.
    long long q = (v >= 0) == (denominator > 0) ? (std::llabs(v) + half) / std::llabs(denominator)
                                                  : -((std::llabs(v) + half) / std::llabs(denominator));
    if (q > INT32_MAX || q < INT32_MIN) return -1;
    return static_cast<int>(q);
}

namespace platform {

// Uses a fixed ratio instead of measuring a font: 50 units give 75 pixels, and 7 units give 10.5,
// rounded to 11.
int DialogUnitsToPixelsX(int units) { return MulDiv(units, 6, 4); }
// The vertical ratio is 13 to 8, so 14 units give 22.75, rounded to 23.
int DialogUnitsToPixelsY(int units) { return MulDiv(units, 13, 8); }

}  // namespace platform

namespace platform::win {

std::string ProgramName() {
    char path[4096];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A result that fills the buffer may have been cut short, so the fixed name is used instead of
    // a partial path.
    if (n == 0 || n >= sizeof path) return "program";
    std::string name(path, n);
    size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    size_t dot = name.find_last_of('.');
    // A dot in first place is kept, so ".tool" stays whole, while "tool.exe" becomes "tool". Only
    // the last extension is dropped.
    if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    return name;
}

// Copies the bytes as they are, without converting them. A negative length means the text ends at
// its terminator; otherwise exactly that many bytes are read, so the caller must have them.
std::string ToUtf8Text(LPCSTR text, int length) {
    if (!text) return std::string();
    return length < 0 ? std::string(text) : std::string(text, static_cast<size_t>(length));
}

}  // namespace platform::win
