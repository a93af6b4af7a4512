#include "clientui/MainDlg.h"

#include "client/ClientStatus.h"
#include "clientui/ClientResources.h"
#include "clientui/ClientWindowCommon.h"

BEGIN_MESSAGE_MAP(CMainDlg, CDialog)
    ON_MESSAGE(WM_NOTIFY_FINISH, &CMainDlg::OnNotifyFinish)
    ON_MESSAGE(WM_NOTIFY_STATUS, &CMainDlg::OnNotifyStatus)
    ON_WM_ERASEBKGND()
    ON_WM_DESTROY()
    ON_WM_TIMER()
END_MESSAGE_MAP()

namespace {
constexpr UINT_PTR kFailTimer = 2;
}  // namespace

CMainDlg::CMainDlg(CWnd* parent) : CDialog(IDD_MAIN_DIALOG, parent) {
    RegisterClientResources();
    m_ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

CMainDlg::~CMainDlg() {
    if (m_ended) CloseHandle(m_ended);
}

void CMainDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_FIND_STATUS, m_status);
}

BOOL CMainDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    m_background.LoadBitmap(IDB_FIND_BACK);
    m_status.SetBackColor(RGB(255, 255, 255));
    m_status.SetFontSize(16, 9, FW_BOLD);
    m_status.SetTextColor(kClientBlue);
    m_status.SetWindowText(kClientTitle);
    m_status.Redraw();
    if (m_ended) ResetEvent(m_ended);
    m_live = true;
    if (m_onStarted) m_onStarted();
    return TRUE;
}

void CMainDlg::OnDestroy() {
    m_live = false;
    KillTimer(kFailTimer);
    if (m_ended) SetEvent(m_ended);
    CDialog::OnDestroy();
}

void CMainDlg::OnTimer(UINT_PTR id) {
    if (id == kFailTimer) {
        KillTimer(kFailTimer);
        EndDialog(IDCANCEL);
        return;
    }
    CDialog::OnTimer(id);
}

void CMainDlg::Finished(CTask* task, int result) {
    if (m_live) SendMessage(WM_NOTIFY_FINISH, reinterpret_cast<WPARAM>(task), result);
}

void CMainDlg::Status(int status, int value) {
    if (!m_live) return;
    SendMessage(WM_NOTIFY_STATUS, static_cast<WPARAM>(status), value);
    // The failure's wait holds its reporter too, while the window keeps painting.
    if (status == CLIENT_STATUS_REGISTRY_FAILED && m_ended) WaitForSingleObject(m_ended, INFINITE);
}

void CMainDlg::Status(int status) { Status(status, 0); }

LRESULT CMainDlg::OnNotifyFinish(WPARAM, LPARAM lParam) {
    if (static_cast<int>(lParam) != 0) ShowStatus(CLIENT_STATUS_TASK_FAILED, 0);
    return 0;
}

LRESULT CMainDlg::OnNotifyStatus(WPARAM wParam, LPARAM lParam) {
    ShowStatus(static_cast<int>(wParam), static_cast<int>(lParam));
    return 0;
}

void CMainDlg::ShowStatus(int status, int value) {
    CString text;
    COLORREF colour;
    if (!GetSafeHwnd() || !StatusText(status, value, &text, &colour)) return;
    m_status.SetTextColor(colour);
    m_status.SetWindowText(text);
    m_status.Redraw();
    if (status == CLIENT_STATUS_REGISTRY_FAILED) {
        SetTimer(kFailTimer, m_failWaitMs, nullptr);
    } else if (status == CLIENT_STATUS_REGISTRY_OK) {
        EndDialog(IDOK);
    }
}

BOOL CMainDlg::PreTranslateMessage(MSG* msg) {
    switch (ClassifyClientKey(msg)) {
    case ClientKey::EndWindow: OnCancel(); return TRUE;
    case ClientKey::Swallow: return TRUE;
    case ClientKey::Other: break;
    }
    return CDialog::PreTranslateMessage(msg);
}

// Only the user ends the window this way (Ctrl+C, or a close request).
void CMainDlg::OnCancel() {
    m_endedByUser = true;
    EndDialog(IDCANCEL);
}

BOOL CMainDlg::OnEraseBkgnd(CDC* dc) {
    return EraseWithBitmap(this, dc, m_background) ? TRUE : CDialog::OnEraseBkgnd(dc);
}
