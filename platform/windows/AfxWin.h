// The class library of the two programs with windows: the application object, windows
// and dialogs with message maps, dialog data exchange by id, menus and message boxes.
//
// Message maps: BEGIN_MESSAGE_MAP(theClass, baseClass) ... END_MESSAGE_MAP(), with the
// ON_WM_xxx() entries (handlers of the usual names and signatures) and ON_MESSAGE,
// ON_COMMAND, ON_COMMAND_RANGE, ON_BN_CLICKED, ON_CBN_SELCHANGE, ON_NOTIFY, ON_NOTIFY_EX,
// ON_NOTIFY_REFLECT, ON_CONTROL_REFLECT, ON_WM_CTLCOLOR_REFLECT, whose handlers are given
// as member pointers: ON_COMMAND(IDOK, &CMyDlg::OnOK).
//
// Threads: SendMessage, PostMessage, KillTimer and EndDialog work from any thread (a
// window without a handle drops them); everything else belongs to the GUI thread.
#pragma once

#include <atomic>
#include <functional>

#include "platform/windows/AfxGdi.h"
#include "platform/windows/AfxString.h"
#include "platform/windows/CommCtrl.h"
#include "platform/windows/Resources.h"
#include "platform/windows/WinUser.h"

#define afx_msg
#define PASCAL
#define AFXAPI
#define ID_SEPARATOR 0
#define ID_HELP 0xE146
// Control bars have 256 ids set aside, 0xE800 to 0xE8FF; the tool bar takes the first and the
// status bar the second.
#define AFX_IDW_CONTROLBAR_FIRST 0xE800
#define AFX_IDW_CONTROLBAR_LAST 0xE8FF
#define AFX_IDW_TOOLBAR 0xE800
#define AFX_IDW_STATUS_BAR 0xE801
#define AFX_IDW_PANE_FIRST 0xE900
// Added to a parent's message number when the message is handed back to the control that caused
// it. The sum keeps a control's reflected entries apart from its entries for the same message
// coming from its own children.
#define WM_REFLECT_BASE 0xBC00

class CObject;
class CWnd;
class CDataExchange;

// ---- run-time classes ----

struct CRuntimeClass {
    LPCSTR m_lpszClassName;
    int m_nObjectSize;
    // Links the records into a chain from class to base, so kinship can be tested by comparing
    // record addresses.
    const CRuntimeClass* m_pBaseClass;
    // Null for classes set up with IMPLEMENT_DYNAMIC; CreateObject then answers null, which its
    // caller must check.
    CObject* (*m_pfnCreateObject)();
    BOOL IsDerivedFrom(const CRuntimeClass* base) const;
    CObject* CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }
};

class CObject {
public:
    virtual ~CObject() = default;
    static const CRuntimeClass classCObject;
    // Being virtual, this answers the record of the object's real class even through a base
    // pointer, and IsKindOf depends on that. A class without DECLARE_DYNAMIC is reported as its
    // nearest base that has it.
    virtual const CRuntimeClass* GetRuntimeClass() const { return &classCObject; }
    BOOL IsKindOf(const CRuntimeClass* c) const { return GetRuntimeClass()->IsDerivedFrom(c); }
};

// Pastes the name into a member name, so it takes the bare class name, without a namespace or a
// typedef.
#define RUNTIME_CLASS(name) (&name::class##name)
// Leaves the access at public, so members that follow it in the class need their own access label.
#define DECLARE_DYNAMIC(name)                     \
public:                                           \
    static const CRuntimeClass class##name;       \
    const CRuntimeClass* GetRuntimeClass() const override;
// Stores just the address of the base's record, so it does not matter which source file is
// initialised first. It belongs in exactly one source file per class, since it defines a static
// member.
#define IMPLEMENT_DYNAMIC(name, base)                                                        \
    const CRuntimeClass name::class##name = {#name, sizeof(name), RUNTIME_CLASS(base), nullptr}; \
    const CRuntimeClass* name::GetRuntimeClass() const { return &name::class##name; }
#define DECLARE_DYNCREATE(name) \
    DECLARE_DYNAMIC(name)       \
    static CObject* CreateObject();
// The factory needs a default constructor and allocates with new; whoever calls CreateObject owns
// the object.
#define IMPLEMENT_DYNCREATE(name, base)                                                                 \
    CObject* name::CreateObject() { return new name; }                                                 \
    const CRuntimeClass name::class##name = {#name, sizeof(name), RUNTIME_CLASS(base), &name::CreateObject}; \
    const CRuntimeClass* name::GetRuntimeClass() const { return &name::class##name; }

// ---- message maps ----

class CCmdTarget;

// What a map entry's handler gets: the message, and for commands and notifications
// the id, the code and the notification record.
struct AFX_MSGARGS {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    // The answer to the message, set by those entries whose handler returns one; entries for void
    // handlers leave it as it was.
    LRESULT result;
    UINT id;
    // For commands and notifications the notification code; for the colour requests it is passed
    // to the handler as the kind of control.
    UINT code;
    NMHDR* header;
    // The handler writes the answer to a notification through this pointer; result is not touched
    // by the notification entries.
    LRESULT* notifyResult;
};

// One row of a map. nID and nLastID bound the ids it serves, and a single id is entered as both
// ends. The row with a null thunk ends the table.
struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    UINT nCode;
    UINT nID;
    UINT nLastID;
    // Calls the handler; false when the handler says it did not handle (ON_NOTIFY_EX).
    bool (*thunk)(CCmdTarget* target, AFX_MSGARGS& args);
};

// The base is named by a function and not by a pointer to its map, because each map is a static
// inside its own function and comes into being at the first call. The chain ends where that
// function answers null, as CCmdTarget::GetBaseMessageMap does.
struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

// Leaves the access at protected, so put it last in the class or follow it with an access label.
// The static function gives a derived class's map its link to this one without an object; the
// virtual one finds the map of the object's real class.
#define DECLARE_MESSAGE_MAP()                            \
protected:                                               \
    static const AFX_MSGMAP* PASCAL GetThisMessageMap(); \
    const AFX_MSGMAP* GetMessageMap() const override;

// Opens a member function and an array that stay open until END_MESSAGE_MAP, so nothing but
// entries may stand between the two. Being inside the member function lets the entries call
// protected and private handlers of the class and see ThisClass.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                        \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP* PASCAL theClass::GetThisMessageMap() {                          \
        [[maybe_unused]] typedef theClass ThisClass;                                  \
        typedef baseClass TheBaseClass;                                               \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {
// Adds the closing row with the null thunk, without which a search would run past the array, then
// ties the table to the base class's map.
#define END_MESSAGE_MAP()                                                                      \
    {0, 0, 0, 0, nullptr}                                                                      \
    }                                                                                          \
    ;                                                                                          \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
    return &messageMap;                                                                        \
    }

// Wraps the body in a lambda without captures, which is what converts to the plain thunk pointer.
// Commas in the body must stand inside parentheses, or the preprocessor takes them for further
// arguments. The casts to UINT let negative notification codes into the braces, where narrowing is
// an error.
#define AFX_ENTRY(msg_, code_, id_, last_, body_) \
    {msg_, static_cast<UINT>(code_), static_cast<UINT>(id_), static_cast<UINT>(last_), [](CCmdTarget* t, [[maybe_unused]] AFX_MSGARGS& a) -> bool { body_ }},
// An unchecked cast: it holds because the search starts from the object's own virtual
// GetMessageMap, so the maps it meets belong to the object's class or its bases.
#define AFX_THIS static_cast<ThisClass*>(t)

// The handler is found by name in ThisClass and is not virtual in CWnd. A class that defines
// OnPaint without this entry in its map merely hides the base's version, and the map does not call
// it.
#define ON_WM_PAINT() AFX_ENTRY(WM_PAINT, 0, 0, 0, (void)a; AFX_THIS->OnPaint(); return true;)
// The device context belongs to the sender of the message. It is lent to a CDC for the call and
// detached before that object ends, so that the wrapper does not dispose of it.
#define ON_WM_ERASEBKGND() \
    AFX_ENTRY(WM_ERASEBKGND, 0, 0, 0, CDC dc; dc.Attach(reinterpret_cast<HDC>(a.wParam)); a.result = AFX_THIS->OnEraseBkgnd(&dc); dc.Detach(); return true;)
// The client size comes packed in lParam: 0x02580320 gives a width of 0x320 = 800 and a height of
// 0x258 = 600.
#define ON_WM_SIZE() \
    AFX_ENTRY(WM_SIZE, 0, 0, 0, AFX_THIS->OnSize(static_cast<UINT>(a.wParam), static_cast<short>(LOWORD(a.lParam)), static_cast<short>(HIWORD(a.lParam))); return true;)
// The handler gets the sender's own rectangle and may change it in place; the TRUE answer reports
// the message as processed.
#define ON_WM_SIZING() \
    AFX_ENTRY(WM_SIZING, 0, 0, 0, AFX_THIS->OnSizing(static_cast<UINT>(a.wParam), reinterpret_cast<LPRECT>(a.lParam)); a.result = TRUE; return true;)
// The casts to short restore the sign: a window 8 pixels left of the screen's origin sends 0xFFF8,
// which becomes -8 and not 65528.
#define ON_WM_MOVE() \
    AFX_ENTRY(WM_MOVE, 0, 0, 0, AFX_THIS->OnMove(static_cast<short>(LOWORD(a.lParam)), static_cast<short>(HIWORD(a.lParam))); return true;)
#define ON_WM_TIMER() AFX_ENTRY(WM_TIMER, 0, 0, 0, AFX_THIS->OnTimer(static_cast<UINT_PTR>(a.wParam)); return true;)
#define ON_WM_SYSCOMMAND() \
    AFX_ENTRY(WM_SYSCOMMAND, 0, 0, 0, AFX_THIS->OnSysCommand(static_cast<UINT>(a.wParam), a.lParam); return true;)
#define ON_WM_QUERYDRAGICON() \
    AFX_ENTRY(WM_QUERYDRAGICON, 0, 0, 0, (void)a; a.result = reinterpret_cast<LRESULT>(AFX_THIS->OnQueryDragIcon()); return true;)
#define ON_WM_CLOSE() AFX_ENTRY(WM_CLOSE, 0, 0, 0, (void)a; AFX_THIS->OnClose(); return true;)
#define ON_WM_DESTROY() AFX_ENTRY(WM_DESTROY, 0, 0, 0, (void)a; AFX_THIS->OnDestroy(); return true;)
#define ON_WM_NCDESTROY() AFX_ENTRY(WM_NCDESTROY, 0, 0, 0, (void)a; AFX_THIS->OnNcDestroy(); return true;)
// The handler's number becomes the answer to WM_CREATE; by the Windows convention 0 goes on and -1
// refuses the window.
#define ON_WM_CREATE() \
    AFX_ENTRY(WM_CREATE, 0, 0, 0, a.result = AFX_THIS->OnCreate(reinterpret_cast<LPCREATESTRUCT>(a.lParam)); return true;)
#define ON_WM_SHOWWINDOW() \
    AFX_ENTRY(WM_SHOWWINDOW, 0, 0, 0, AFX_THIS->OnShowWindow(static_cast<BOOL>(a.wParam), static_cast<UINT>(a.lParam)); return true;)
#define ON_WM_GETMINMAXINFO() \
    AFX_ENTRY(WM_GETMINMAXINFO, 0, 0, 0, AFX_THIS->OnGetMinMaxInfo(reinterpret_cast<MINMAXINFO*>(a.lParam)); return true;)
// The other window may be null, when no window had the focus, or a temporary wrapper, so a handler
// should test the pointer and not store it.
#define ON_WM_SETFOCUS() \
    AFX_ENTRY(WM_SETFOCUS, 0, 0, 0, AFX_THIS->OnSetFocus(CWnd::FromHandle(reinterpret_cast<HWND>(a.wParam))); return true;)
#define ON_WM_KILLFOCUS() \
    AFX_ENTRY(WM_KILLFOCUS, 0, 0, 0, AFX_THIS->OnKillFocus(CWnd::FromHandle(reinterpret_cast<HWND>(a.wParam))); return true;)
// The low word of lParam is the repeat count and the high word holds the key flags, handed over in
// that order.
#define ON_WM_KEYDOWN() \
    AFX_ENTRY(WM_KEYDOWN, 0, 0, 0, AFX_THIS->OnKeyDown(static_cast<UINT>(a.wParam), LOWORD(a.lParam), HIWORD(a.lParam)); return true;)
#define ON_WM_CHAR() \
    AFX_ENTRY(WM_CHAR, 0, 0, 0, AFX_THIS->OnChar(static_cast<UINT>(a.wParam), LOWORD(a.lParam), HIWORD(a.lParam)); return true;)
// Shared by the mouse entries; the coordinates are read as signed, since a captured mouse can be
// left of or above the client area.
#define AFX_MOUSE_ENTRY(msg_, fn_) \
    AFX_ENTRY(msg_, 0, 0, 0, AFX_THIS->fn_(static_cast<UINT>(a.wParam), CPoint(GET_X_LPARAM(a.lParam), GET_Y_LPARAM(a.lParam))); return true;)
#define ON_WM_LBUTTONDOWN() AFX_MOUSE_ENTRY(WM_LBUTTONDOWN, OnLButtonDown)
#define ON_WM_LBUTTONUP() AFX_MOUSE_ENTRY(WM_LBUTTONUP, OnLButtonUp)
#define ON_WM_LBUTTONDBLCLK() AFX_MOUSE_ENTRY(WM_LBUTTONDBLCLK, OnLButtonDblClk)
#define ON_WM_MOUSEMOVE() AFX_MOUSE_ENTRY(WM_MOUSEMOVE, OnMouseMove)
// The parent's colour request: HBRUSH OnCtlColor(CDC*, CWnd*, UINT).
#define ON_WM_CTLCOLOR()                                                                                      \
    AFX_ENTRY(WM_CTLCOLOR, 0, 0, 0, CDC dc; dc.Attach(reinterpret_cast<HDC>(a.wParam));                      \
              a.result = reinterpret_cast<LRESULT>(AFX_THIS->OnCtlColor(&dc, CWnd::FromHandle(reinterpret_cast<HWND>(a.lParam)), a.code)); \
              dc.Detach(); return true;)
// A control's own colour request, reflected from its parent: HBRUSH CtlColor(CDC*, UINT).
// A null brush answer leaves the request to the parent.
#define ON_WM_CTLCOLOR_REFLECT()                                                                          \
    AFX_ENTRY(WM_REFLECT_BASE + WM_CTLCOLOR, 0, 0, 0, CDC dc; dc.Attach(reinterpret_cast<HDC>(a.wParam)); \
              a.result = reinterpret_cast<LRESULT>(AFX_THIS->CtlColor(&dc, a.code)); dc.Detach(); return a.result != 0;)
// The thunk captures nothing, so the handler must be a constant such as &CMyDlg::OnDone and not a
// variable. std::invoke also accepts a member of a base class. The handler takes both parameters
// and its return value becomes the answer.
#define ON_MESSAGE(message_, memberFxn_) \
    AFX_ENTRY(message_, 0, 0, 0, a.result = std::invoke(memberFxn_, AFX_THIS, a.wParam, a.lParam); return true;)
// Code 0 is what menu items send and is also BN_CLICKED, so this entry serves a menu item and a
// button with the same id alike, and ON_BN_CLICKED with that id makes an equal row.
#define ON_COMMAND(id_, memberFxn_) AFX_ENTRY(WM_COMMAND, 0, id_, id_, (void)a; std::invoke(memberFxn_, AFX_THIS); return true;)
// One handler serves the ids from the first to the last, both included, and is given the id to
// tell them apart.
#define ON_COMMAND_RANGE(id_, idLast_, memberFxn_) \
    AFX_ENTRY(WM_COMMAND, 0, id_, idLast_, std::invoke(memberFxn_, AFX_THIS, a.id); return true;)
#define ON_CONTROL(code_, id_, memberFxn_) AFX_ENTRY(WM_COMMAND, code_, id_, id_, (void)a; std::invoke(memberFxn_, AFX_THIS); return true;)
#define ON_BN_CLICKED(id_, memberFxn_) ON_CONTROL(BN_CLICKED, id_, memberFxn_)
#define ON_EN_CHANGE(id_, memberFxn_) ON_CONTROL(EN_CHANGE, id_, memberFxn_)
#define ON_EN_SETFOCUS(id_, memberFxn_) ON_CONTROL(EN_SETFOCUS, id_, memberFxn_)
#define ON_EN_KILLFOCUS(id_, memberFxn_) ON_CONTROL(EN_KILLFOCUS, id_, memberFxn_)
#define ON_CBN_SELCHANGE(id_, memberFxn_) ON_CONTROL(CBN_SELCHANGE, id_, memberFxn_)
#define ON_LBN_SELCHANGE(id_, memberFxn_) ON_CONTROL(LBN_SELCHANGE, id_, memberFxn_)
#define ON_LBN_DBLCLK(id_, memberFxn_) ON_CONTROL(LBN_DBLCLK, id_, memberFxn_)
#define ON_STN_CLICKED(id_, memberFxn_) ON_CONTROL(STN_CLICKED, id_, memberFxn_)
// The handler returns nothing and answers through the LRESULT pointer; the notification counts as
// handled once it has run.
#define ON_NOTIFY(code_, id_, memberFxn_) \
    AFX_ENTRY(WM_NOTIFY, code_, id_, id_, std::invoke(memberFxn_, AFX_THIS, a.header, a.notifyResult); return true;)
#define ON_NOTIFY_RANGE(code_, id_, idLast_, memberFxn_) \
    AFX_ENTRY(WM_NOTIFY, code_, id_, idLast_, std::invoke(memberFxn_, AFX_THIS, a.id, a.header, a.notifyResult); return true;)
// BOOL handler(UINT id, NMHDR*, LRESULT*): FALSE lets the search go on.
#define ON_NOTIFY_EX(code_, id_, memberFxn_) \
    AFX_ENTRY(WM_NOTIFY, code_, id_, id_, return std::invoke(memberFxn_, AFX_THIS, a.id, a.header, a.notifyResult) != FALSE;)
// The id is 0 because the control is itself the target; the code alone selects the entry.
#define ON_NOTIFY_REFLECT(code_, memberFxn_) \
    AFX_ENTRY(WM_REFLECT_BASE + WM_NOTIFY, code_, 0, 0, std::invoke(memberFxn_, AFX_THIS, a.header, a.notifyResult); return true;)
// As the plain form, but a handler that answers FALSE has the notification count as not handled.
#define ON_NOTIFY_REFLECT_EX(code_, memberFxn_) \
    AFX_ENTRY(WM_REFLECT_BASE + WM_NOTIFY, code_, 0, 0, return std::invoke(memberFxn_, AFX_THIS, a.header, a.notifyResult) != FALSE;)
#define ON_CONTROL_REFLECT(code_, memberFxn_) \
    AFX_ENTRY(WM_REFLECT_BASE + WM_COMMAND, code_, 0, 0, (void)a; std::invoke(memberFxn_, AFX_THIS); return true;)

class CCmdTarget : public CObject {
    DECLARE_DYNAMIC(CCmdTarget)
public:
    // Routes a command or notification through the map chain: true when handled.
    virtual BOOL OnCmdMsg(UINT id, UINT message, UINT code, AFX_MSGARGS* args);

protected:
    static const AFX_MSGMAP* PASCAL GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
    // Ends the chain of maps: CCmdTarget has no base with a map.
    static const AFX_MSGMAP* PASCAL GetBaseMessageMap() { return nullptr; }
};

// ---- menus ----

class CMenu : public CObject {
public:
    // A plain handle that the object does not free: the class has no destructor of its own, so the
    // menu outlives the wrapper.
    HMENU m_hMenu = nullptr;
    static CMenu* FromHandle(HMENU menu);
    HMENU GetSafeHmenu() const { return m_hMenu; }
    operator HMENU() const { return m_hMenu; }  // NOLINT
    // The defaults let a separator be added with the flags alone.
    BOOL AppendMenu(UINT flags, UINT_PTR id = 0, LPCTSTR text = nullptr) { return ::AppendMenuA(m_hMenu, flags, id, text); }
    // The system's -1 for an invalid menu comes out of the cast as the largest UINT, not as 0.
    UINT GetMenuItemCount() const { return static_cast<UINT>(::GetMenuItemCount(m_hMenu)); }
    UINT EnableMenuItem(UINT id, UINT enable) { return static_cast<UINT>(::EnableMenuItem(m_hMenu, id, enable)); }
    BOOL DeleteMenu(UINT position, UINT flags) { return ::DeleteMenu(m_hMenu, position, flags); }
};

// ---- windows ----

// Flags of RepositionBars.
#define reposDefault 0
#define reposQuery 1
#define reposExtra 2

// Ties a C++ object to a system window through m_hWnd, which is null while there is no window.
// Most inline methods just pass that handle to the system call of the same name. Copying is
// deleted because two objects must not stand for one window.
class CWnd : public CCmdTarget {
    DECLARE_DYNAMIC(CWnd)
public:
    CWnd() = default;
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;
    WNDPROC m_pfnSuper = nullptr;

    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }  // NOLINT
    // The window's object: the attached one, or a temporary wrapper (null for null).
    static CWnd* FromHandle(HWND hwnd);
    static CWnd* FromHandlePermanent(HWND hwnd);
    static CWnd* FindWindow(LPCTSTR className, LPCTSTR windowName);
    static CWnd* GetFocus();
    static CWnd* GetActiveWindow();
    static CWnd* GetForegroundWindow();
    // Answers null, so the result may be passed where null means the screen, as in
    // MapWindowPoints, but must not be dereferenced.
    static CWnd* GetDesktopWindow() { return nullptr; }
    BOOL Attach(HWND hwnd);
    HWND Detach();
    BOOL SubclassWindow(HWND hwnd);
    BOOL SubclassDlgItem(UINT id, CWnd* parent);
    HWND UnsubclassWindow();

    virtual BOOL Create(LPCTSTR className, LPCTSTR windowName, DWORD style, const RECT& rect, CWnd* parent, UINT id,
                        void* context = nullptr);
    virtual BOOL CreateEx(DWORD exStyle, LPCTSTR className, LPCTSTR windowName, DWORD style, const RECT& rect,
                          CWnd* parent, UINT id, LPVOID param = nullptr);
    virtual BOOL DestroyWindow();

    // Messages. These three work from any thread.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::SendMessageA(m_hWnd, message, wParam, lParam);
    }
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::PostMessageA(m_hWnd, message, wParam, lParam);
    }
    BOOL KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }
    // Without a proc the ticks arrive as WM_TIMER and reach OnTimer through ON_WM_TIMER; with one,
    // the system calls the proc instead. Setting a running id again replaces its interval.
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, void (CALLBACK* proc)(HWND, UINT, UINT_PTR, DWORD) = nullptr) {
        return ::SetTimer(m_hWnd, id, elapse, proc);
    }
    LRESULT SendDlgItemMessage(int id, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::SendDlgItemMessageA(m_hWnd, id, message, wParam, lParam);
    }

    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // The BOOL says whether the message was handled and the answer travels through result, so that
    // a handled message can still answer 0.
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // The default processing of the message being handled.
    LRESULT Default();
    virtual BOOL PreTranslateMessage(MSG* msg);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    BOOL ReflectChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual void PreSubclassWindow() {}
    virtual void PostNcDestroy() {}
    // Override it with one DDX_ call per control. The same list serves both directions, since each
    // call looks at the exchange object to see which way to copy.
    virtual void DoDataExchange(CDataExchange*) {}
    // TRUE copies from the controls to the members, FALSE from the members to the controls. Test
    // the result when saving: after a failed exchange the members behind the failing control keep
    // their old values.
    BOOL UpdateData(BOOL save = TRUE);

    // Texts.
    void SetWindowText(LPCTSTR text) { ::SetWindowTextA(m_hWnd, text); }
    // Writes at most size bytes including the terminator, so longer text is cut, possibly inside a
    // UTF-8 character.
    int GetWindowText(LPTSTR buffer, int size) const { return ::GetWindowTextA(m_hWnd, buffer, size); }
    void GetWindowText(CString& text) const;
    int GetWindowTextLength() const { return ::GetWindowTextLengthA(m_hWnd); }
    void SetDlgItemText(int id, LPCTSTR text) { ::SetDlgItemTextA(m_hWnd, id, text); }
    int GetDlgItemText(int id, CString& text) const;
    void SetFont(CFont* font, BOOL redraw = TRUE);
    CFont* GetFont() const;

    // Family.
    CWnd* GetDlgItem(int id) const;
    int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
    // Answers the former id. The parent's map entries go by this number, so changing it changes
    // which of them serve the control.
    int SetDlgCtrlID(int id) { return static_cast<int>(::SetWindowLongPtrA(m_hWnd, GWLP_ID, id)); }
    CWnd* GetParent() const;
    CWnd* GetTopLevelParent() const;
    CWnd* GetWindow(UINT command) const;
    CWnd* GetNextWindow(UINT command = GW_HWNDNEXT) const { return GetWindow(command); }
    CWnd* GetTopWindow() const { return GetWindow(GW_CHILD); }
    BOOL IsChild(const CWnd* wnd) const { return wnd && ::IsChild(m_hWnd, wnd->m_hWnd); }
    CWnd* GetLastActivePopup() const { return FromHandle(::GetLastActivePopup(m_hWnd)); }

    // Place and look.
    void GetClientRect(LPRECT rect) const { ::GetClientRect(m_hWnd, rect); }
    void GetWindowRect(LPRECT rect) const { ::GetWindowRect(m_hWnd, rect); }
    void ScreenToClient(LPPOINT point) const { ::ScreenToClient(m_hWnd, point); }
    void ScreenToClient(LPRECT rect) const;
    void ClientToScreen(LPPOINT point) const { ::ClientToScreen(m_hWnd, point); }
    void ClientToScreen(LPRECT rect) const;
    // A null target stands for the screen, so the points come out in screen coordinates.
    void MapWindowPoints(CWnd* to, LPPOINT points, UINT count) const {
        ::MapWindowPoints(m_hWnd, to ? to->m_hWnd : nullptr, points, count);
    }
    // Treats the rectangle as two points, left-top and right-bottom, which works because RECT lays
    // out its four fields in that order.
    void MapWindowPoints(CWnd* to, LPRECT rect) const {
        ::MapWindowPoints(m_hWnd, to ? to->m_hWnd : nullptr, reinterpret_cast<LPPOINT>(rect), 2);
    }
    void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE) {
        ::MoveWindow(m_hWnd, x, y, width, height, repaint);
    }
    // Turns edges into a size: {10, 20, 110, 70} moves the window to (10, 20) with 100 by 50
    // pixels. The pointer must not be null.
    void MoveWindow(LPCRECT rect, BOOL repaint = TRUE) {
        MoveWindow(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, repaint);
    }
    // A null insertAfter passes a null handle, which Windows reads as HWND_TOP; give SWP_NOZORDER
    // in flags to leave the stacking order alone.
    BOOL SetWindowPos(const CWnd* insertAfter, int x, int y, int cx, int cy, UINT flags) {
        return ::SetWindowPos(m_hWnd, insertAfter ? insertAfter->m_hWnd : nullptr, x, y, cx, cy, flags);
    }
    // These four hold placement values instead of real windows. They are meant as the insertAfter
    // of SetWindowPos; do not call other window methods on them.
    static const CWnd wndTop;
    static const CWnd wndBottom;
    static const CWnd wndTopMost;
    static const CWnd wndNoTopMost;
    void CenterWindow(CWnd* alternateOwner = nullptr);
    // Answers whether the window was visible before, not whether the call succeeded.
    BOOL ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }
    BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    // Answers nonzero when the window was disabled before the call, so it can serve to restore the
    // former state.
    BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
    BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
    // Answers the window that had the focus before, or null when there was none.
    CWnd* SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
    BOOL SetForegroundWindow() { return ::SetForegroundWindow(m_hWnd); }
    void BringWindowToTop() { ::BringWindowToTop(m_hWnd); }
    DWORD GetStyle() const { return static_cast<DWORD>(::GetWindowLongPtrA(m_hWnd, GWL_STYLE)); }
    DWORD GetExStyle() const { return static_cast<DWORD>(::GetWindowLongPtrA(m_hWnd, GWL_EXSTYLE)); }
    BOOL ModifyStyle(DWORD remove, DWORD add, UINT flags = 0);
    BOOL ModifyStyleEx(DWORD remove, DWORD add, UINT flags = 0);
    // Answers the icon that was set before. The window just refers to the icon, so the caller must
    // keep it alive as long as it is shown.
    HICON SetIcon(HICON icon, BOOL big) {
        return reinterpret_cast<HICON>(SendMessage(WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
    }
    HICON GetIcon(BOOL big) const { return reinterpret_cast<HICON>(SendMessage(WM_GETICON, big ? ICON_BIG : ICON_SMALL, 0)); }
    CMenu* GetSystemMenu(BOOL revert) const;
    void RepositionBars(UINT first, UINT last, UINT leftOver, UINT flags = reposDefault, LPRECT param = nullptr,
                        LPCRECT client = nullptr, BOOL stretch = TRUE);

    // Painting.
    void Invalidate(BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, erase); }
    void InvalidateRect(LPCRECT rect, BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, rect, erase); }
    void ValidateRect(LPCRECT rect) { ::ValidateRect(m_hWnd, rect); }
    void UpdateWindow() { ::UpdateWindow(m_hWnd); }
    // With the defaults the whole client area is erased and painted before the call returns,
    // unlike Invalidate.
    BOOL RedrawWindow(LPCRECT rect = nullptr, CRgn* rgn = nullptr, UINT flags = RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE) {
        return ::RedrawWindow(m_hWnd, rect, rgn ? static_cast<HRGN>(rgn->m_hObject) : nullptr, flags);
    }
    // The window's context, freed by ReleaseDC.
    CDC* GetDC();
    // Give the context back with ReleaseDC when done, as with GetDC.
    CDC* GetWindowDC();
    int ReleaseDC(CDC* dc);

    // A message box owned by this window; without a caption, the program's name.
    int MessageBox(LPCTSTR text, LPCTSTR caption = nullptr, UINT type = MB_OK);

    // Default handlers: the default processing of their message.
    afx_msg void OnPaint() { Default(); }
    afx_msg BOOL OnEraseBkgnd(CDC*) { return static_cast<BOOL>(Default()); }
    // The parameters are ignored: Default() works from the message being handled, so an override
    // that calls this with changed values does not change what the system sees.
    afx_msg void OnSize(UINT, int, int) { Default(); }
    afx_msg void OnSizing(UINT, LPRECT) { Default(); }
    afx_msg void OnMove(int, int) { Default(); }
    afx_msg void OnTimer(UINT_PTR) { Default(); }
    afx_msg void OnSysCommand(UINT, LPARAM) { Default(); }
    afx_msg HCURSOR OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(Default()); }
    // The default processing of WM_CLOSE destroys a plain window, so an override that returns
    // without calling this keeps it open.
    afx_msg void OnClose() { Default(); }
    afx_msg void OnDestroy() { Default(); }
    afx_msg void OnNcDestroy() { Default(); }
    afx_msg int OnCreate(LPCREATESTRUCT) { return static_cast<int>(Default()); }
    afx_msg void OnShowWindow(BOOL, UINT) { Default(); }
    afx_msg void OnGetMinMaxInfo(MINMAXINFO*) { Default(); }
    afx_msg void OnSetFocus(CWnd*) { Default(); }
    afx_msg void OnKillFocus(CWnd*) { Default(); }
    afx_msg void OnKeyDown(UINT, UINT, UINT) { Default(); }
    afx_msg void OnChar(UINT, UINT, UINT) { Default(); }
    afx_msg void OnLButtonDown(UINT, CPoint) { Default(); }
    afx_msg void OnLButtonUp(UINT, CPoint) { Default(); }
    afx_msg void OnLButtonDblClk(UINT, CPoint) { Default(); }
    afx_msg void OnMouseMove(UINT, CPoint) { Default(); }
    // An override usually calls this first, adjusts colours on the context and returns either this
    // brush or its own. The brush must outlive the call, because the control paints with it
    // afterwards.
    afx_msg HBRUSH OnCtlColor(CDC*, CWnd*, UINT) { return reinterpret_cast<HBRUSH>(Default()); }

protected:
    static const AFX_MSGMAP* PASCAL GetThisMessageMap();
    const AFX_MSGMAP* GetMessageMap() const override;
    bool temporary_ = false;
    friend LRESULT CALLBACK AfxWndProc(HWND, UINT, WPARAM, LPARAM);

private:
    // Stores the value without attaching anything, for the placement objects above; private so
    // that other code cannot make an object that holds a handle it never attached.
    explicit CWnd(HWND placement) : m_hWnd(placement) {}
};

// A free function because the system calls a window procedure with just a handle; the object has
// to be looked up from that.
LRESULT CALLBACK AfxWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// ---- dialogs ----

class CDataExchange {
public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate) : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}
    // Sets the direction for the DDX_ functions: nonzero copies from control to variable, zero
    // from variable to control.
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
    HWND PrepareCtrl(int id);
    HWND PrepareEditCtrl(int id) { return PrepareCtrl(id); }
    // Ends the exchange as failed: UpdateData returns FALSE.
    [[noreturn]] void Fail();
    // Holds a window handle in spite of its name, and is null until a control has been recorded.
    HWND m_idLastControl = nullptr;
};

// Binds the control with the id to the object (subclassing it) the first time.
void DDX_Control(CDataExchange* dx, int id, CWnd& control);
void DDX_Text(CDataExchange* dx, int id, CString& value);
// The type of the member picks the overload. The value is passed by reference because it is read
// in one direction and written in the other.
void DDX_Text(CDataExchange* dx, int id, int& value);
void DDX_Text(CDataExchange* dx, int id, UINT& value);
void DDX_Check(CDataExchange* dx, int id, int& value);
void DDX_CBIndex(CDataExchange* dx, int id, int& index);

class CDialog : public CWnd {
    DECLARE_DYNAMIC(CDialog)
public:
    CDialog() = default;
    // Just records the template and the parent; no window exists until Create or DoModal, so
    // controls cannot be used in a derived constructor. The parent is not owned and must still
    // exist when the dialog is made.
    explicit CDialog(UINT templateId, CWnd* parent = nullptr) : m_nIDHelp(templateId), m_pParentWnd(parent) {}

    // Modeless, from the template (a child dialog when the template says WS_CHILD).
    virtual BOOL Create(UINT templateId, CWnd* parent = nullptr);
    // Runs the dialog modally over its owner (the parent, else the main window) and
    // answers its EndDialog result, or -1 when it could not be made. An EndDialog that
    // arrives before the dialog runs ends it as it starts.
    virtual INT_PTR DoModal();
    // By the Windows convention TRUE lets the system set the first focus, and FALSE says that the
    // override has set it itself.
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    // From any thread.
    void EndDialog(int result);
    BOOL PreTranslateMessage(MSG* msg) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL OnCmdMsg(UINT id, UINT message, UINT code, AFX_MSGARGS* args) override;
    void MapDialogRect(LPRECT rect) const { ::MapDialogRect(m_hWnd, rect); }
    void NextDlgCtrl() const;
    void PrevDlgCtrl() const;
    void GotoDlgCtrl(CWnd* control);
    // Names the push button that the Enter key presses; the number is a control id, not a handle.
    void SetDefID(UINT id) { SendMessage(DM_SETDEFID, id); }

    UINT m_nIDHelp = 0;
    CWnd* m_pParentWnd = nullptr;

    DECLARE_MESSAGE_MAP()

private:
    // Atomic because EndDialog may come from another thread while the GUI thread is starting the
    // dialog. pendingResult_ has to be stored before this flag is raised, or the GUI thread could
    // see the flag together with a stale result.
    std::atomic<bool> endPending_{false};
    std::atomic<int> pendingResult_{0};
};

// ---- the application ----

class CWinApp : public CCmdTarget {
public:
    // The one application object; without a name it is the program file's name without
    // its extension.
    explicit CWinApp(LPCTSTR appName = nullptr);
    ~CWinApp() override;

    // The program's run: when it answers FALSE the program goes straight to ExitInstance.
    virtual BOOL InitInstance() { return TRUE; }
    // Its answer is the process's exit code (low byte, or 1 for a non-zero code whose
    // low byte is 0).
    virtual int ExitInstance();
    // The message loop of a program whose InitInstance answered TRUE: until PostQuitMessage.
    virtual int Run();
    // FALSE means the message was not consumed and goes on to normal dispatch; an override that
    // answers TRUE swallows it.
    virtual BOOL PreTranslateMessage(MSG*) { return FALSE; }
    // MAKEINTRESOURCE packs the number into a pointer that must not be read as text; the overload
    // below takes real names.
    HICON LoadIcon(UINT id) const { return ::LoadIconA(nullptr, MAKEINTRESOURCE(id)); }
    HICON LoadIcon(LPCTSTR name) const { return ::LoadIconA(nullptr, name); }
    HICON LoadStandardIcon(LPCTSTR name) const { return ::LoadIconA(nullptr, name); }
    // Does nothing; it is there to be named in a map, as in ON_COMMAND(ID_HELP, &CWinApp::OnHelp).
    afx_msg void OnHelp() {}

    // Null until the program sets it, usually in InitInstance. Set it before showing boxes or
    // dialogs without a parent, since they take this window as their owner.
    CWnd* m_pMainWnd = nullptr;
    // A borrowed pointer, not a copy: text assigned here must live as long as the application uses
    // it.
    LPCTSTR m_pszAppName = nullptr;
    LPCTSTR m_pszExeName = nullptr;
    HINSTANCE m_hInstance = nullptr;
    LPTSTR m_lpCmdLine = nullptr;
    int m_nCmdShow = SW_SHOWNORMAL;

    DECLARE_MESSAGE_MAP()

private:
    CString appName_;
    CString exeName_;
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();
LPCTSTR AfxGetAppName();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
BOOL AfxEnableControlContainer();
// A box owned by the main window, with the program's name as caption.
int AfxMessageBox(LPCTSTR text, UINT type = MB_OK, UINT helpId = 0);
// Takes the text from the string resource with this id instead of from the caller.
int AfxMessageBox(UINT promptId, UINT type = MB_OK, UINT helpId = 0);
// The program's entry: starts the library (the calling thread becomes the GUI thread),
// runs the application's InitInstance, then Run or ExitInstance, and ends the process
// with ExitProcess(ExitStatusFor(result)).
[[noreturn]] void AfxWinMain(int argc, char** argv);
