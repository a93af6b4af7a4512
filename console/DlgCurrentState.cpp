/*
 * Drives the PXE and deployment services through the shared COmraCommon and shows the deployment
 * sessions as list rows. OnInitDialog lays out the columns and starts a timer; each tick reaches
 * Refresh, which takes a snapshot of the session pool and passes it to ShowSessions with one
 * reading of the tick count. The button takes its direction from the deployment service's state,
 * not from its own caption. Start and stop both switch PXE first and return at the first failure.
 */
#include "console/DlgCurrentState.h"

#include "console/ConsoleResources.h"
#include "console/ResourceIds.h"

namespace {

constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshMs = 2000;

struct Column {
    const char* heading;
    int width;
};
// The order is fixed by ShowSessions, which writes the cells by index 0 to 7; move a column here
// and its SetItemText index has to move too.
constexpr Column kColumns[] = {{"编号", 40},  {"MAC", 105},    {"IP", 100},       {"镜像文件", 240},
                               {"进度", 50},  {"状态", 50},    {"开始时间", 115}, {"运行时间", 70}};

}  // namespace

BEGIN_MESSAGE_MAP(CDlgCurrentState, CDialog)
    ON_WM_TIMER()
    ON_BN_CLICKED(IDC_START_STOP, &CDlgCurrentState::OnStartStop)
END_MESSAGE_MAP()

CDlgCurrentState::CDlgCurrentState(COmraCommon& common, CWnd* parent)
    : CDialog(IDD_CURRENT_STATE, parent), m_common(common) {
    UseConsoleResources();
}

void CDlgCurrentState::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_SESSION_LIST, m_sessionList);
    DDX_Control(dx, IDC_RUN_STATUS, m_status);
}

BOOL CDlgCurrentState::OnInitDialog() {
    // The base call runs DoDataExchange, which attaches m_sessionList to its control; columns can
    // be inserted only after it.
    CDialog::OnInitDialog();
    for (int i = 0; i < static_cast<int>(sizeof kColumns / sizeof kColumns[0]); ++i)
        m_sessionList.InsertColumn(i, kColumns[i].heading, LVCFMT_CENTER, kColumns[i].width);
    m_sessionList.SetExtendedStyle(m_sessionList.GetExtendedStyle() | LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    // With no callback given, the ticks arrive as WM_TIMER and the message map sends them to
    // OnTimer.
    m_timerId = SetTimer(kRefreshTimer, kRefreshMs, nullptr);
    // No focus of its own: a page is made hidden, and the main window gives the focus to
    // the page it shows.
    return FALSE;
}

void CDlgCurrentState::OnTimer(UINT_PTR id) {
    Refresh();
    CDialog::OnTimer(id);
}

// Rebuilds the list from nothing, so a selected row does not stay selected past a tick.
void CDlgCurrentState::Refresh() {
    if (!m_common.IsDeployRunning()) return;
    m_sessionList.DeleteAllItems();
    CRegistrySession* pool = nullptr;
    m_common.DeployManager()->GetSessionPool(&pool);
    // The rows are gone by now: a running service without a pool shows an empty list.
    if (!pool) return;
    // Copied under the pool's busy lock, which the registry's workers take for every
    // write of these fields; the list is filled after the lock is released.
    std::vector<ClientSessionView> sessions = pool->Snapshot();
    ShowSessions(sessions, GetTickCount());
}

// Appends below what the list holds, so the caller empties it first, as Refresh does.
void CDlgCurrentState::ShowSessions(const std::vector<ClientSessionView>& sessions, DWORD now) {
    for (const ClientSessionView& s : sessions) {
        int row = m_sessionList.GetItemCount();
        CString text;
        text.Format("%d", row + 1);
        m_sessionList.InsertItem(row, text.GetString());
        m_sessionList.SetItemText(row, 1, s.mac.c_str());
        m_sessionList.SetItemText(row, 2, s.ip.c_str());
        m_sessionList.SetItemText(row, 3, s.firstFile.c_str());
        text.Format("%d%%", static_cast<int>(s.progress));
        m_sessionList.SetItemText(row, 4, text.GetString());
        m_sessionList.SetItemText(row, 5, GetStateName(static_cast<int>(s.state)));
        const SYSTEMTIME& t = s.startTime;
        text.Format("%04d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
        m_sessionList.SetItemText(row, 6, text.GetString());
        // Unsigned 32-bit ticks: right across the tick count's wrap.
        text.Format("%d s", static_cast<int>((now - s.startTick) / 1000));
        // A start at tick 4294966296 and a now of 2000 lie 3000 ticks apart and give "3 s"; part
        // seconds are dropped.
        m_sessionList.SetItemText(row, 7, text.GetString());
    }
}

// After a start that failed at the deployment service, the next click is a start again, although
// PXE already runs.
void CDlgCurrentState::OnStartStop() {
    if (m_common.IsDeployRunning())
        StopServices();
    else
        StartServices();
}

// The status line is set last, after any box has been closed.
void CDlgCurrentState::StartServices() {
    CString status;
    int rc = m_common.SwitchPxeService(true);
    if (rc != 0) {
        ShowResultBox(rc, "启动PXE服务错误!");
        status.Format("PXE服务启动失败(%d)!", rc);
        SetStatus(status);
        return;
    }
    rc = m_common.SwitchDeployService(true);
    if (rc != 0) {
        // The PXE service stays running.
        ShowResultBox(rc, "启动KESP服务错误!");
        status.Format("KESP服务启动失败(%d)!", rc);
        SetStatus(status);
        return;
    }
    // Reached only with both services up, so a failed start leaves the caption as it was.
    SetDlgItemText(IDC_START_STOP, " 停 止 ");
    MessageBox("启动成功!", nullptr, MB_OK);
    SetStatus("服务启动成功!");
}

void CDlgCurrentState::StopServices() {
    CString status;
    if (MessageBox("停止服务确定?", "确认", MB_OKCANCEL) != IDOK) {
        SetStatus("");
        return;
    }
    // If the deployment service then fails to stop, PXE is already down and the caption still
    // offers the stop.
    int rc = m_common.SwitchPxeService(false);
    if (rc != 0) {
        ShowResultBox(rc, "停止PXE服务错误!");
        status.Format("PXE服务停止失败(%d)!", rc);
        SetStatus(status);
        return;
    }
    rc = m_common.SwitchDeployService(false);
    if (rc != 0) {
        ShowResultBox(rc, "停止KESP服务错误!");
        status.Format("KESP服务停止失败(%d)!", rc);
        SetStatus(status);
        return;
    }
    SetDlgItemText(IDC_START_STOP, " 启 动 ");
    SetStatus("服务停止成功!");
}
