// Dialogs and dialog data exchange; the application object and the program's entry.
#include <cstdio>
#include <cstdlib>

#include "platform/kernel/CommandLine.h"
#include "platform/kernel/Kernel.h"
#include "platform/windows/AfxCtrls.h"
#include "platform/windows/AfxWin.h"
#include "platform/windows/WindowInternal.h"

IMPLEMENT_DYNAMIC(CDialog, CWnd)

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, &CDialog::OnOK)
    ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

namespace {
// Runs while the window is being created, with the dialog object as context. Attaching first ties
// the handle to the object before AfxWndProc can be called for it, so that early messages reach
// the dialog's own handlers.
void HookDialog(HWND hwnd, void* context) {
    auto* self = static_cast<CWnd*>(context);
    self->Attach(hwnd);
    WNDPROC old = reinterpret_cast<WNDPROC>(::SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(AfxWndProc)));
    // Keeps AfxWndProc from being stored as its own predecessor.
    if (old != AfxWndProc) self->m_pfnSuper = old;
}

// Takes the parent, or else the main window unless that is the dialog itself, and goes up to its
// top-level window. Null when there is no live window to start from.
HWND DefaultOwner(CWnd* parent, CWnd* self) {
    CWnd* owner = parent;
    if (!owner) {
        owner = AfxGetMainWnd();
        if (owner == self) owner = nullptr;
    }
    if (!owner || !owner->m_hWnd || !::IsWindow(owner->m_hWnd)) return nullptr;
    platform::win::Window* top = platform::win::TopLevelOf(platform::win::Lookup(owner->m_hWnd));
    return top ? top->hwnd : nullptr;
}
}  // namespace

BOOL CDialog::Create(UINT templateId, CWnd* parent) {
    // DoModal reads this same field as its template id.
    m_nIDHelp = templateId;
    m_pParentWnd = parent;
    const platform::DialogTemplate* t = platform::FindDialogTemplate(templateId);
    if (!t) return FALSE;
    platform::win::SetCreationHook(HookDialog, this);
    HWND owner = parent ? parent->m_hWnd : DefaultOwner(nullptr, this);
    HWND hwnd = platform::win::CreateDialogFromTemplate(*t, owner, nullptr, 0);
    // Cleared at once, so that no window created later is attached to this dialog.
    platform::win::SetCreationHook(nullptr, nullptr);
    if (!hwnd) {
        // The hook may have attached the handle before the creation failed.
        Detach();
        return FALSE;
    }
    return TRUE;
}

INT_PTR CDialog::DoModal() {
    const platform::DialogTemplate* found = platform::FindDialogTemplate(m_nIDHelp);
    if (!found) return -1;
    // A copy, since the style is changed next and the template found must stay as it is.
    platform::DialogTemplate t = *found;
    // A modal dialog is an owned top-level window, so a child style in the template is taken out.
    // Without the visible bit, creation alone does not show it.
    t.style &= ~static_cast<DWORD>(WS_CHILD | WS_VISIBLE);
    HWND owner = DefaultOwner(m_pParentWnd, this);
    platform::win::SetCreationHook(HookDialog, this);
    HWND hwnd = platform::win::CreateDialogFromTemplate(t, owner, nullptr, 0);
    platform::win::SetCreationHook(nullptr, nullptr);
    if (!hwnd) {
        Detach();
        // Forgets an early end request, which would otherwise end the next run.
        endPending_ = false;
        return -1;
    }
    // An end asked for before the window existed ends the run as it starts.
    if (endPending_.exchange(false)) ::EndDialog(hwnd, pendingResult_.load());
    INT_PTR result = platform::win::RunModal(hwnd, owner);
    // The window may already be gone when the modal loop returns.
    if (::IsWindow(hwnd)) ::DestroyWindow(hwnd);
    endPending_ = false;
    return result;
}

// Ends the running dialog or, when there is no window to end, leaves the request for DoModal to
// find. The result is stored before the flag, so whoever sees the flag set also sees the result.
void CDialog::EndDialog(int result) {
    HWND hwnd = m_hWnd;
    if (hwnd && ::EndDialog(hwnd, result)) return;
    pendingResult_ = result;
    endPending_ = true;
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    // A field that fails its check keeps the dialog open.
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::PreTranslateMessage(MSG* msg) {
    // Key and character messages go to the dialog manager, which handles Tab, Enter and Escape;
    // mouse and other messages take the normal way.
    if (msg->message >= WM_KEYDOWN && msg->message <= WM_SYSCHAR && m_hWnd)
        return ::IsDialogMessageA(m_hWnd, msg);
    return FALSE;
}

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) return OnInitDialog();
    return CWnd::WindowProc(message, wParam, lParam);
}

BOOL CDialog::OnCmdMsg(UINT id, UINT message, UINT code, AFX_MSGARGS* args) {
    if (CWnd::OnCmdMsg(id, message, code, args)) return TRUE;
    // Commands no window takes go to the application.
    if (message == WM_COMMAND)
        if (CWinApp* app = AfxGetApp()) return app->OnCmdMsg(id, message, code, args);
    return FALSE;
}

// Follows the order of the sibling windows and does not look at tab stops. After the last control,
// or without a focus, it goes to the first child.
void CDialog::NextDlgCtrl() const {
    HWND focus = ::GetFocus();
    HWND next = focus ? ::GetWindow(focus, GW_HWNDNEXT) : nullptr;
    if (!next) next = ::GetWindow(m_hWnd, GW_CHILD);
    if (next) ::SetFocus(next);
}

void CDialog::PrevDlgCtrl() const {
    HWND focus = ::GetFocus();
    HWND prev = focus ? ::GetWindow(focus, GW_HWNDPREV) : nullptr;
    if (!prev) prev = ::GetWindow(::GetWindow(m_hWnd, GW_CHILD), GW_HWNDLAST);
    if (prev) ::SetFocus(prev);
}

void CDialog::GotoDlgCtrl(CWnd* control) {
    if (control && control->m_hWnd) ::SetFocus(control->m_hWnd);
}

// ---- dialog data exchange ----

HWND CDataExchange::PrepareCtrl(int id) {
    HWND control = ::GetDlgItem(m_pDlgWnd->m_hWnd, id);
    m_idLastControl = control;
    return control;
}

void CDataExchange::Fail() {
    if (m_idLastControl) {
        ::SetFocus(m_idLastControl);
        ::SendMessageA(m_idLastControl, EM_SETSEL, 0, -1);
    }
    // The pointer itself is thrown, so a handler catches CDataExchange* and the object must still
    // be alive there.
    throw this;
}

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
    // Already attached, so a later exchange in either direction does nothing.
    if (control.m_hWnd) return;
    HWND item = dx->PrepareCtrl(id);
    if (!item || !control.SubclassWindow(item)) {
        std::fprintf(stderr, "DDX_Control: no control %d in the dialog\n", id);
        dx->Fail();
    }
}

void DDX_Text(CDataExchange* dx, int id, CString& value) {
    HWND item = dx->PrepareCtrl(id);
    if (!item) return;
    if (dx->m_bSaveAndValidate) {
        CWnd::FromHandle(item)->GetWindowText(value);
    } else {
        ::SetWindowTextA(item, value);
    }
}

void DDX_Text(CDataExchange* dx, int id, int& value) {
    HWND item = dx->PrepareCtrl(id);
    if (!item) return;
    if (dx->m_bSaveAndValidate) {
        CString text;
        CWnd::FromHandle(item)->GetWindowText(text);
        text.Trim();
        char* end = nullptr;
        long v = std::strtol(text, &end, 10);
        // strtol stops at the first character it cannot use: "12x" leaves end at the x and is
        // refused. Empty text leaves end at the closing 0, so it needs its own test.
        if (text.IsEmpty() || (end && *end)) {
            ::MessageBoxA(dx->m_pDlgWnd->m_hWnd, "Please enter an integer.", AfxGetAppName(), MB_OK);
            dx->Fail();
        }
        value = static_cast<int>(v);
    } else {
        CString text;
        text.Format("%d", value);
        ::SetWindowTextA(item, text);
    }
}

void DDX_Text(CDataExchange* dx, int id, UINT& value) {
    int v = static_cast<int>(value);
    DDX_Text(dx, id, v);
    // Not reached when the int version throws, so a refused entry leaves value as it was.
    if (dx->m_bSaveAndValidate) value = static_cast<UINT>(v);
}

void DDX_Check(CDataExchange* dx, int id, int& value) {
    HWND item = dx->PrepareCtrl(id);
    if (!item) return;
    if (dx->m_bSaveAndValidate)
        value = static_cast<int>(::SendMessageA(item, BM_GETCHECK, 0, 0));
    else
        ::SendMessageA(item, BM_SETCHECK, static_cast<WPARAM>(value), 0);
}

// Index -1 stands for no selection in both directions.
void DDX_CBIndex(CDataExchange* dx, int id, int& index) {
    HWND item = dx->PrepareCtrl(id);
    if (!item) return;
    if (dx->m_bSaveAndValidate)
        index = static_cast<int>(::SendMessageA(item, CB_GETCURSEL, 0, 0));
    else
        ::SendMessageA(item, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

// ---- the application ----

namespace {
CWinApp* g_app = nullptr;
}

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCTSTR appName) {
    exeName_ = platform::win::ProgramName().c_str();
    appName_ = appName ? CString(appName) : exeName_;
    // Both pointers lead into the two strings set above, so those strings must not change while
    // the pointers are in use.
    m_pszAppName = appName_;
    m_pszExeName = exeName_;
    g_app = this;
}

CWinApp::~CWinApp() {
    // A later application object may have taken the place.
    if (g_app == this) g_app = nullptr;
}

int CWinApp::ExitInstance() {
    int code = 0;
    platform::win::QuitPosted(&code);
    return code;
}

int CWinApp::Run() {
    platform::win::RunAppLoop();
    return ExitInstance();
}

CWinApp* AfxGetApp() { return g_app; }
CWnd* AfxGetMainWnd() { return g_app ? g_app->m_pMainWnd : nullptr; }
LPCTSTR AfxGetAppName() {
    // Static, so the returned pointer outlives the call; the next fallback call rewrites the text.
    static CString fallback;
    if (g_app && g_app->m_pszAppName) return g_app->m_pszAppName;
    fallback = platform::win::ProgramName().c_str();
    return fallback;
}
HINSTANCE AfxGetInstanceHandle() { return nullptr; }
HINSTANCE AfxGetResourceHandle() { return nullptr; }
BOOL AfxEnableControlContainer() { return TRUE; }

int AfxMessageBox(LPCTSTR text, UINT type, UINT) {
    CWnd* main = AfxGetMainWnd();
    HWND owner = main && ::IsWindow(main->m_hWnd) ? main->m_hWnd : nullptr;
    return ::MessageBoxA(owner, text, AfxGetAppName(), type);
}

int AfxMessageBox(UINT promptId, UINT type, UINT help) {
    CString text;
    text.LoadString(promptId);
    return AfxMessageBox(text, type, help);
}

void AfxWinMain(int argc, char** argv) {
    if (!platform::StartWindows(argc, argv)) {
        std::fprintf(stderr, "%s: no display for the windows\n", platform::win::ProgramName().c_str());
        ExitProcess(1);
    }
    CWinApp* app = AfxGetApp();
    if (!app) {
        std::fprintf(stderr, "no application object\n");
        ExitProcess(1);
    }
    app->m_lpCmdLine = GetCommandLineA();
    // CWinApp::Run itself ends with ExitInstance, so either path calls it once. When InitInstance
    // returns FALSE the message loop is skipped.
    int result = app->InitInstance() ? app->Run() : app->ExitInstance();
    ExitProcess(static_cast<UINT>(platform::ExitStatusFor(result)));
}
