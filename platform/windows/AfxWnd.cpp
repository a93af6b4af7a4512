// Window objects: the map from handles to objects, the window procedure that routes
// every message through the message maps, reflection of control notifications, and the
// pre-translation of input messages.
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/windows/AfxCtrls.h"
#include "platform/windows/AfxWin.h"
#include "platform/windows/WindowInternal.h"

namespace {

// Both maps belong to the GUI thread.
std::unordered_map<HWND, CWnd*>& Permanent() {
    // The map is created on first use and not deleted, so a CWnd with static lifetime can still
    // look itself up while the program shuts down.
    static auto* map = new std::unordered_map<HWND, CWnd*>;
    return *map;
}

// This map owns its wrappers, unlike the permanent map, which only points at objects owned
// elsewhere. FromHandle adds entries, and Attach drops the entry once a real object takes the
// window over.
std::unordered_map<HWND, std::unique_ptr<CWnd>>& Temporaries() {
    static auto* map = new std::unordered_map<HWND, std::unique_ptr<CWnd>>;
    return *map;
}

// The message being handled, for Default().
struct CurrentMessage {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
// It is a stack because a handler can send another message, which enters AfxWndProc again before
// the first one returns. The innermost message is at the back, and each thread has its own stack.
thread_local std::vector<CurrentMessage> t_messages;

// The pre-translation of queued and input messages: from the message's window up to
// its top level, each window object may use it.
bool PreTranslate(MSG* msg) {
    // A message without a window skips the walk and goes straight to the application. The object
    // is asked before the top-level test below, so the top-level window gets its turn too.
    for (HWND h = msg->hwnd; h;) {
        if (CWnd* w = CWnd::FromHandlePermanent(h); w && w->PreTranslateMessage(msg)) return true;
        platform::win::Window* rec = platform::win::Lookup(h);
        // The record is looked up after PreTranslateMessage has run, because that call may have
        // destroyed the window. An unknown handle ends the walk instead of being followed to a
        // parent.
        if (!rec || rec->IsTop()) break;
        h = rec->parent->hwnd;
    }
    if (CWinApp* app = AfxGetApp()) return app->PreTranslateMessage(msg) != FALSE;
    return false;
}

// Installs the message filter on the first Attach of the process. The static initializer makes
// later calls do nothing.
void Attached() {
    static bool once = [] {
        platform::win::SetMessageFilter(PreTranslate);
        return true;
    }();
    (void)once;
}

// Searches from the most derived map to its bases and returns the first match without calling it.
// If the caller's thunk then declines, no base entry is tried, whereas the loops in OnCmdMsg and
// OnWndMsg go on to the next match. A null thunk marks the end of a table, so a real entry must
// have one.
const AFX_MSGMAP_ENTRY* FindEntry(const AFX_MSGMAP* map, UINT message, UINT code, UINT id, bool anyId) {
    for (; map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr)
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e && e->thunk; ++e)
            if (e->nMessage == message && e->nCode == code && (anyId || (id >= e->nID && id <= e->nLastID))) return e;
    return nullptr;
}

bool IsCtlColor(UINT message) { return message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC; }

}  // namespace

// ---- run-time classes and command targets ----

const CRuntimeClass CObject::classCObject = {"CObject", sizeof(CObject), nullptr, nullptr};

// Classes are compared by the address of their CRuntimeClass, so each class needs exactly one such
// object. The walk begins at this class, which therefore counts as derived from itself.
BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const {
    for (const CRuntimeClass* c = this; c; c = c->m_pBaseClass)
        if (c == base) return TRUE;
    return FALSE;
}

const AFX_MSGMAP* PASCAL CCmdTarget::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
    // The null base function ends every walk that reaches this map, and the single entry with a
    // null thunk makes the table empty.
    static const AFX_MSGMAP map = {nullptr, entries};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// Looks for a handler by message, code and id range, derived class first. A thunk that returns
// false has declined, and the search goes on through later entries and base maps. FALSE means that
// nobody took the command.
BOOL CCmdTarget::OnCmdMsg(UINT id, UINT message, UINT code, AFX_MSGARGS* args) {
    AFX_MSGARGS local{message, 0, 0, 0, id, code, nullptr, nullptr};
    AFX_MSGARGS& a = args ? *args : local;
    // The id and code parameters overwrite whatever the caller put into args, so the thunk sees
    // the same values that the search used.
    a.id = id;
    a.code = code;
    for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr)
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e && e->thunk; ++e)
            if (e->nMessage == message && e->nCode == code && id >= e->nID && id <= e->nLastID && e->thunk(this, a))
                return TRUE;
    return FALSE;
}

// Gives one CMenu for each handle, so repeated calls return the same pointer. The wrappers stay in
// the map, and because each is held by a unique_ptr, growth of the map does not move them.
CMenu* CMenu::FromHandle(HMENU menu) {
    if (!menu) return nullptr;
    static auto* menus = new std::unordered_map<HMENU, std::unique_ptr<CMenu>>;
    auto& slot = (*menus)[menu];
    if (!slot) {
        slot = std::make_unique<CMenu>();
        slot->m_hMenu = menu;
    }
    return slot.get();
}

// ---- CWnd ----

const CWnd CWnd::wndTop(HWND_TOP);
// These constants carry z-order values in place of real window handles, which is why the
// destructor tests for each of them before it destroys anything.
const CWnd CWnd::wndBottom(HWND_BOTTOM);
const CWnd CWnd::wndTopMost(HWND_TOPMOST);
const CWnd CWnd::wndNoTopMost(HWND_NOTOPMOST);

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)
IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)
IMPLEMENT_DYNAMIC(CControlBar, CWnd)

const AFX_MSGMAP* PASCAL CWnd::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
    // CWnd adds no handlers of its own. It only links the maps of window classes to the command
    // target's map, where the chain ends.
    static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, entries};
    return &map;
}

const AFX_MSGMAP* CWnd::GetMessageMap() const { return GetThisMessageMap(); }

// Temporary wrappers and the z-order constants do not own a window, so their destruction leaves
// the handle alone.
CWnd::~CWnd() {
    if (m_hWnd && !temporary_ && m_hWnd != HWND_TOP && m_hWnd != HWND_BOTTOM && m_hWnd != HWND_TOPMOST &&
        m_hWnd != HWND_NOTOPMOST) {
        // An object going away with its window: the window goes too, as in the class library.
        HWND hwnd = m_hWnd;
        // The window is destroyed only on the GUI thread and only while the handle is still valid.
        // Otherwise this block leaves the map entry as it is.
        if (ui::OnGuiThread() && ::IsWindow(hwnd)) {
            // The entry goes before DestroyWindow, which sends messages. AfxWndProc would
            // otherwise find this object and dispatch to it while its derived parts are already
            // gone.
            Permanent().erase(hwnd);
            m_hWnd = nullptr;
            ::SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
            ::DestroyWindow(hwnd);
        }
    }
}

// Finds only objects that were attached, and creates nothing. Callers use it where a temporary
// wrapper would be useless, such as routing messages to overridden handlers.
CWnd* CWnd::FromHandlePermanent(HWND hwnd) {
    auto& map = Permanent();
    auto it = map.find(hwnd);
    return it == map.end() ? nullptr : it->second;
}

// Returns the attached object if there is one, otherwise a shared temporary wrapper. Do not store
// the result: a wrapper is deleted when its window is attached to an object, or by a later sweep
// once the window is gone.
CWnd* CWnd::FromHandle(HWND hwnd) {
    if (!hwnd) return nullptr;
    if (CWnd* w = FromHandlePermanent(hwnd)) return w;
    auto& temps = Temporaries();
    // The sweep runs only when more than 256 wrappers exist, and it removes only those whose
    // window is gone. With 300 live windows the map stays at 300.
    if (temps.size() > 256)  // wrappers of windows that are gone
        for (auto it = temps.begin(); it != temps.end();) it = ::IsWindow(it->first) ? std::next(it) : temps.erase(it);
    auto& slot = temps[hwnd];
    if (!slot) {
        slot.reset(new CWnd);
        slot->m_hWnd = hwnd;
        slot->temporary_ = true;
    }
    return slot.get();
}

CWnd* CWnd::FindWindow(LPCTSTR className, LPCTSTR windowName) { return FromHandle(::FindWindowA(className, windowName)); }
CWnd* CWnd::GetFocus() { return FromHandle(::GetFocus()); }
CWnd* CWnd::GetActiveWindow() { return FromHandle(::GetActiveWindow()); }
CWnd* CWnd::GetForegroundWindow() { return FromHandle(::GetForegroundWindow()); }

// Binds the object to the window without touching the window procedure; SubclassWindow and
// HookCreate do that part. It fails for a null handle and for an object that already has a window,
// which must be detached first.
BOOL CWnd::Attach(HWND hwnd) {
    if (!hwnd || m_hWnd) return FALSE;
    Attached();
    m_hWnd = hwnd;
    Permanent()[hwnd] = this;
    // A temporary wrapper for the same handle is deleted here, so pointers obtained earlier from
    // FromHandle become invalid.
    Temporaries().erase(hwnd);
    return TRUE;
}

HWND CWnd::Detach() {
    HWND hwnd = m_hWnd;
    if (hwnd) {
        auto& map = Permanent();
        auto it = map.find(hwnd);
        // Another object may have attached the same handle since, replacing the entry. Only an
        // entry that still points to this object is removed.
        if (it != map.end() && it->second == this) map.erase(it);
    }
    m_hWnd = nullptr;
    return hwnd;
}

// Attach comes first, so AfxWndProc finds the object from the first message after the procedure is
// swapped. PreSubclassWindow therefore runs with m_hWnd set but with the old procedure still in
// place.
BOOL CWnd::SubclassWindow(HWND hwnd) {
    if (!Attach(hwnd)) return FALSE;
    PreSubclassWindow();
    WNDPROC old = reinterpret_cast<WNDPROC>(::SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(AfxWndProc)));
    // AfxWndProc must not be stored as its own predecessor, since DefWindowProc would then call it
    // again without end.
    if (old != AfxWndProc) m_pfnSuper = old;
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
    HWND item = parent ? ::GetDlgItem(parent->m_hWnd, static_cast<int>(id)) : nullptr;
    return item ? SubclassWindow(item) : FALSE;
}

// Puts the previous procedure back before the object leaves the map, then clears m_pfnSuper so
// that a later attachment starts fresh.
HWND CWnd::UnsubclassWindow() {
    if (m_pfnSuper) ::SetWindowLongPtrA(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    m_pfnSuper = nullptr;
    return Detach();
}

namespace {
// The creation hook: the object takes the window before its first message.
void HookCreate(HWND hwnd, void* context) {
    auto* self = static_cast<CWnd*>(context);
    self->Attach(hwnd);
    WNDPROC old = reinterpret_cast<WNDPROC>(::SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(AfxWndProc)));
    // When the class already uses AfxWndProc, m_pfnSuper stays as it was. If it is null, unhandled
    // messages go to DefWindowProcA.
    if (old != AfxWndProc) self->m_pfnSuper = old;
}
}  // namespace

// WS_CHILD is added whatever style is passed, and the last parameter is ignored.
BOOL CWnd::Create(LPCTSTR className, LPCTSTR windowName, DWORD style, const RECT& rect, CWnd* parent, UINT id, void*) {
    return CreateEx(0, className, windowName, style | WS_CHILD, rect, parent, id, nullptr);
}

// The hook attaches this object during CreateWindowExA, so its handlers already see the creation
// messages. The rectangle's corners are turned into a position and a size: {10, 20, 110, 70}
// becomes a window of 100 by 50 at (10, 20).
BOOL CWnd::CreateEx(DWORD exStyle, LPCTSTR className, LPCTSTR windowName, DWORD style, const RECT& rect,
                    CWnd* parent, UINT id, LPVOID param) {
    platform::win::SetCreationHook(HookCreate, this);
    HWND hwnd = ::CreateWindowExA(exStyle, className, windowName, style, rect.left, rect.top, rect.right - rect.left,
                                  rect.bottom - rect.top, parent ? parent->m_hWnd : nullptr,
                                  reinterpret_cast<HMENU>(static_cast<uintptr_t>(id)), nullptr, param);
    // The hook is cleared on success and on failure alike, or the next window created could be
    // attached to this object.
    platform::win::SetCreationHook(nullptr, nullptr);
    if (!hwnd) {
        // The hook may have attached a window that then failed to finish its creation. Detach
        // drops that link, and does no harm if nothing was attached.
        Detach();
        return FALSE;
    }
    return TRUE;
}

BOOL CWnd::DestroyWindow() { return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE; }

LRESULT CALLBACK AfxWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd* w = CWnd::FromHandlePermanent(hwnd);
    if (!w) return ::DefWindowProcA(hwnd, message, wParam, lParam);
    // Every push is paired with the pop below, so after a nested message Default() again sees the
    // outer one.
    t_messages.push_back(CurrentMessage{hwnd, message, wParam, lParam});
    LRESULT r = w->WindowProc(message, wParam, lParam);
    t_messages.pop_back();
    // The handler may have detached or deleted the object. Comparing the map entry with the
    // pointer checks this without reading through w, which might no longer exist.
    if (message == WM_NCDESTROY && CWnd::FromHandlePermanent(hwnd) == w) {
        // The window is gone: the object lets go of it.
        WNDPROC super = w->m_pfnSuper;
        w->Detach();
        w->m_pfnSuper = nullptr;
        if (super) ::SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(super));
        // This comes last because an override commonly deletes the object here. Nothing may touch
        // w afterwards.
        w->PostNcDestroy();
    }
    return r;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
    return result;
}

// Commands, notifications and colour requests have routes of their own, and other messages go
// through the map entries with code 0. TRUE means handled, with the answer in result; FALSE makes
// WindowProc fall back to DefWindowProc.
BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    if (message == WM_COMMAND) {
        if (!OnCommand(wParam, lParam)) return FALSE;
        *result = 0;
        return TRUE;
    }
    if (message == WM_NOTIFY) {
        LRESULT r = 0;
        if (!OnNotify(wParam, lParam, &r)) return FALSE;
        *result = r;
        return TRUE;
    }
    AFX_MSGARGS a{message, wParam, lParam, 0, 0, 0, nullptr, nullptr};
    if (IsCtlColor(message)) {
        // The control's own colour answer first, then the parent's OnCtlColor.
        HWND control = reinterpret_cast<HWND>(lParam);
        if (CWnd* child = FromHandlePermanent(control); child && child != this &&
                                                        child->OnChildNotify(message, wParam, lParam, result))
            return TRUE;
        // The handler gets the kind of control as an offset from the first colour message. For
        // WM_CTLCOLORSTATIC that is 0x138 - 0x132 = 6. One WM_CTLCOLOR entry thus serves the whole
        // range.
        a.code = message - WM_CTLCOLORMSGBOX;
        if (const AFX_MSGMAP_ENTRY* e = FindEntry(GetMessageMap(), WM_CTLCOLOR, 0, 0, true); e && e->thunk(this, a)) {
            *result = a.result;
            return TRUE;
        }
        return FALSE;
    }
    // A thunk that returns false leaves the message open, so a matching entry in a base class can
    // still take it.
    for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr)
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e && e->thunk; ++e)
            if (e->nMessage == message && e->nCode == 0 && e->thunk(this, a)) {
                *result = a.result;
                return TRUE;
            }
    return FALSE;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_pfnSuper) return ::CallWindowProcA(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

// Passes the message now being handled to the default procedure with its original parameters, so
// changes a handler made to its own copies have no effect. It returns 0 outside a message, or when
// the innermost message belongs to another window.
LRESULT CWnd::Default() {
    if (t_messages.empty() || t_messages.back().hwnd != m_hWnd) return 0;
    CurrentMessage m = t_messages.back();
    return DefWindowProc(m.message, m.wParam, m.lParam);
}

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

// The id is in the low word and the code in the high word: 0x00010064 means id 100 with code 1.
// Menu commands carry no control handle and skip the child. A child that handles its own
// notification keeps it from the parent's map.
BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
    UINT id = LOWORD(wParam), code = HIWORD(wParam);
    HWND control = reinterpret_cast<HWND>(lParam);
    if (control)
        if (CWnd* child = FromHandlePermanent(control); child && child != this &&
                                                        child->OnChildNotify(WM_COMMAND, wParam, lParam, nullptr))
            return TRUE;
    AFX_MSGARGS a{WM_COMMAND, wParam, lParam, 0, id, code, nullptr, nullptr};
    return OnCmdMsg(id, WM_COMMAND, code, &a);
}

// The child is asked first, as with commands. The result pointer travels in the arguments, so the
// thunk can write the notification's answer directly.
BOOL CWnd::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
    NMHDR* header = reinterpret_cast<NMHDR*>(lParam);
    if (!header) return FALSE;
    HWND control = header->hwndFrom;
    if (CWnd* child = FromHandlePermanent(control); child && child != this &&
                                                    child->OnChildNotify(WM_NOTIFY, wParam, lParam, result))
        return TRUE;
    // The sender's own control id, as the class library takes it (a tool tip's is 0).
    UINT id = control && ::IsWindow(control) ? static_cast<UINT>(::GetDlgCtrlID(control)) : static_cast<UINT>(wParam);
    AFX_MSGARGS a{WM_NOTIFY, wParam, lParam, 0, id, header->code, header, result};
    return OnCmdMsg(id, WM_NOTIFY, header->code, &a);
}

BOOL CWnd::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    return ReflectChildNotify(message, wParam, lParam, result);
}

// Runs on the child and searches the child's own map for the parent's message shifted by
// WM_REFLECT_BASE. The shift keeps a reflected WM_COMMAND apart from one sent to this window
// itself. FALSE hands the message back to the parent.
BOOL CWnd::ReflectChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    AFX_MSGARGS a{message, wParam, lParam, 0, 0, 0, nullptr, nullptr};
    UINT reflected;
    UINT code = 0;
    if (message == WM_COMMAND) {
        reflected = WM_REFLECT_BASE + WM_COMMAND;
        code = HIWORD(wParam);
    } else if (message == WM_NOTIFY) {
        reflected = WM_REFLECT_BASE + WM_NOTIFY;
        a.header = reinterpret_cast<NMHDR*>(lParam);
        code = a.header ? a.header->code : 0;
        LRESULT dummy = 0;
        // The thunk gets a valid place for its answer even when the caller wants none.
        a.notifyResult = result ? result : &dummy;
        if (const AFX_MSGMAP_ENTRY* e = FindEntry(GetMessageMap(), reflected, code, 0, true); e && e->thunk(this, a))
            return TRUE;
        return FALSE;
    } else if (IsCtlColor(message)) {
        reflected = WM_REFLECT_BASE + WM_CTLCOLOR;
        a.code = message - WM_CTLCOLORMSGBOX;
        if (const AFX_MSGMAP_ENTRY* e = FindEntry(GetMessageMap(), reflected, 0, 0, true); e && e->thunk(this, a)) {
            if (result) *result = a.result;
            return TRUE;
        }
        return FALSE;
    } else {
        return FALSE;
    }
    a.code = code;
    const AFX_MSGMAP_ENTRY* e = FindEntry(GetMessageMap(), reflected, code, 0, true);
    return e && e->thunk(this, a);
}

// A CDataExchange pointer thrown out of DoDataExchange becomes FALSE, while other exceptions pass
// through. Fields exchanged before the throw keep their new values.
BOOL CWnd::UpdateData(BOOL save) {
    CDataExchange dx(this, save);
    try {
        DoDataExchange(&dx);
    } catch (const CDataExchange*) {
        return FALSE;
    }
    return TRUE;
}

void CWnd::GetWindowText(CString& text) const {
    // The extra character holds the terminating 0. ReleaseBuffer then takes the length from that
    // terminator, as the copied text may be shorter than announced.
    int n = ::GetWindowTextLengthA(m_hWnd);
    LPTSTR buffer = text.GetBuffer(n + 1);
    ::GetWindowTextA(m_hWnd, buffer, n + 1);
    text.ReleaseBuffer();
}

int CWnd::GetDlgItemText(int id, CString& text) const {
    // The text is cleared first, so a missing control gives an empty string and length 0 instead
    // of the old contents.
    text.Empty();
    if (CWnd* item = GetDlgItem(id)) item->GetWindowText(text);
    return text.GetLength();
}

void CWnd::SetFont(CFont* font, BOOL redraw) {
    SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font ? font->m_hObject : nullptr), redraw);
}

CFont* CWnd::GetFont() const { return CFont::FromHandle(reinterpret_cast<HFONT>(SendMessage(WM_GETFONT))); }

CWnd* CWnd::GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }
CWnd* CWnd::GetParent() const { return FromHandle(::GetParent(m_hWnd)); }

CWnd* CWnd::GetTopLevelParent() const {
    platform::win::Window* w = platform::win::TopLevelOf(platform::win::Lookup(m_hWnd));
    return w ? FromHandle(w->hwnd) : nullptr;
}

CWnd* CWnd::GetWindow(UINT command) const { return FromHandle(::GetWindow(m_hWnd, command)); }

// A RECT is treated as two points in a row, left/top and right/bottom, and each is converted
// separately.
void CWnd::ScreenToClient(LPRECT rect) const {
    ::ScreenToClient(m_hWnd, reinterpret_cast<LPPOINT>(rect));
    ::ScreenToClient(m_hWnd, reinterpret_cast<LPPOINT>(rect) + 1);
}

void CWnd::ClientToScreen(LPRECT rect) const {
    ::ClientToScreen(m_hWnd, reinterpret_cast<LPPOINT>(rect));
    ::ClientToScreen(m_hWnd, reinterpret_cast<LPPOINT>(rect) + 1);
}

// Centres in the given owner, else in the parent of a child window, else in a visible and not
// minimized owner, else on the screen.
void CWnd::CenterWindow(CWnd* alternateOwner) {
    RECT area{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    HWND owner = alternateOwner ? alternateOwner->m_hWnd : nullptr;
    platform::win::Window* w = platform::win::Lookup(m_hWnd);
    if (!w) return;
    if (!owner && !w->IsTop()) owner = w->parent->hwnd;
    if (!owner && w->owner && ::IsWindowVisible(w->owner) && !::IsIconic(w->owner)) owner = w->owner;
    if (owner) {
        // SetWindowPos takes screen coordinates for a top-level window and parent coordinates for
        // a child, so the area has to be in the matching system.
        if (w->IsTop())
            ::GetWindowRect(owner, &area);
        else
            ::GetClientRect(owner, &area);
    }
    RECT r;
    ::GetWindowRect(m_hWnd, &r);
    int width = r.right - r.left, height = r.bottom - r.top;
    // In an area from 0 to 800, a window 300 wide starts at 250. One 900 wide would start at -50,
    // which the next line raises to 0 for top-level windows.
    int x = area.left + (area.right - area.left - width) / 2, y = area.top + (area.bottom - area.top - height) / 2;
    if (w->IsTop()) x = std::max(0, x), y = std::max(0, y);
    ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT flags) {
    // Bits are removed before others are added, so a bit named in both ends up set. Style 6 with
    // remove 2 and add 1 gives 5.
    DWORD style = GetStyle(), next = (style & ~remove) | add;
    if (style == next) return FALSE;
    ::SetWindowLongPtrA(m_hWnd, GWL_STYLE, static_cast<LONG_PTR>(next));
    // SetWindowPos is called only when the caller passes flags, and the size, position and z-order
    // are held fixed whatever those flags are.
    if (flags) ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, flags | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    Invalidate();
    return TRUE;
}

BOOL CWnd::ModifyStyleEx(DWORD remove, DWORD add, UINT flags) {
    DWORD style = GetExStyle(), next = (style & ~remove) | add;
    if (style == next) return FALSE;
    ::SetWindowLongPtrA(m_hWnd, GWL_EXSTYLE, static_cast<LONG_PTR>(next));
    if (flags) ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, flags | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    Invalidate();
    return TRUE;
}

CMenu* CWnd::GetSystemMenu(BOOL revert) const { return CMenu::FromHandle(::GetSystemMenu(m_hWnd, revert)); }

// Each visible bar takes a strip from the remaining area, in z-order, so earlier children lie
// further out. With a height of 400, a top bar of 30 and a bottom bar of 20 leave 30 to 380 for
// the leftOver window.
void CWnd::RepositionBars(UINT first, UINT last, UINT leftOver, UINT flags, LPRECT param, LPCRECT client, BOOL stretch) {
    CRect area;
    if (client)
        area = *client;
    else
        GetClientRect(&area);
    HWND rest = nullptr;
    for (HWND child = ::GetWindow(m_hWnd, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
        UINT id = static_cast<UINT>(::GetDlgCtrlID(child));
        // This test comes before the range test, so the leftover window may have an id outside
        // first to last.
        if (id == leftOver) rest = child;
        if (id < first || id > last) continue;
        auto* bar = dynamic_cast<CControlBar*>(FromHandlePermanent(child));
        if (!bar || !(bar->GetStyle() & WS_VISIBLE)) continue;
        bool horizontal = (bar->m_dwStyle & (CBRS_ALIGN_TOP | CBRS_ALIGN_BOTTOM)) != 0;
        CSize size = bar->CalcFixedLayout(stretch, horizontal);
        CRect place = area;
        if (bar->m_dwStyle & CBRS_ALIGN_BOTTOM) {
            // The limit keeps a bar taller than the remaining space from reaching above it; the
            // other sides do the same.
            place.top = std::max<LONG>(area.top, area.bottom - size.cy);
            area.bottom = place.top;
        } else if (bar->m_dwStyle & CBRS_ALIGN_TOP) {
            place.bottom = std::min<LONG>(area.bottom, area.top + size.cy);
            area.top = place.bottom;
        } else if (bar->m_dwStyle & CBRS_ALIGN_LEFT) {
            place.right = std::min<LONG>(area.right, area.left + size.cx);
            area.left = place.right;
        } else if (bar->m_dwStyle & CBRS_ALIGN_RIGHT) {
            place.left = std::max<LONG>(area.left, area.right - size.cx);
            area.right = place.left;
        } else {
            continue;
        }
        if (!(flags & reposQuery)) bar->MoveWindow(&place);
    }
    // With reposQuery nothing is moved, and the caller only learns the remaining area through
    // param.
    if (param) *param = area;
    if (rest && !(flags & reposQuery)) ::MoveWindow(rest, area.left, area.top, area.Width(), area.Height(), TRUE);
}

// The CDC is allocated here and must be returned through ReleaseDC, which frees both the object
// and the device context.
CDC* CWnd::GetDC() {
    HDC hdc = ::GetDC(m_hWnd);
    if (!hdc) return nullptr;
    auto* dc = new CDC;
    dc->Attach(hdc);
    return dc;
}

CDC* CWnd::GetWindowDC() {
    HDC hdc = ::GetWindowDC(m_hWnd);
    if (!hdc) return nullptr;
    auto* dc = new CDC;
    dc->Attach(hdc);
    return dc;
}

int CWnd::ReleaseDC(CDC* dc) {
    if (!dc) return 0;
    // Detach takes the handle out first, so deleting the CDC has no device context left to deal
    // with.
    int r = ::ReleaseDC(m_hWnd, dc->Detach());
    delete dc;
    return r;
}

int CWnd::MessageBox(LPCTSTR text, LPCTSTR caption, UINT type) {
    return ::MessageBoxA(m_hWnd, text, caption ? caption : AfxGetAppName(), type);
}
