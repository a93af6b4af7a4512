#include "clientui/NestoDlg.h"

#include <cstdlib>
#include <cstring>

#include "client/ClientStatus.h"
#include "client/LocalHost.h"
#include "clientui/ClientResources.h"
#include "clientui/ClientWindowCommon.h"
#include "disk/Disk.h"
#include "imagestore/DataFile.h"
#include "netruntime/Net.h"

namespace {

constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT_PTR kStatusTimer = 3;
// The status line is repainted at most this often; reports in between show as the latest.
constexpr DWORD kStatusIntervalMs = 40;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

class CAboutDlg : public CDialog {
public:
    CAboutDlg() : CDialog(IDD_ABOUTBOX) {}
};

// The header copy's base fields, read through the image store.
struct HeaderFigures {
    uint64_t fileSize = 0;
    uint32_t checkSum = 0;
    uint32_t type = 0;
};
HeaderFigures FiguresOf(const DownloadJob& job) {
    HeaderFigures f;
    if (!job.header || job.headerLength < IMAGE_BASE_HEADER_SIZE) return f;
    CKESPDataFile header(job.headerLength, job.header.get());
    f.fileSize = header.GetHeaderFileSize();
    f.checkSum = header.GetHeaderField(HEADER_CHECK_SUM);
    f.type = header.GetHeaderField(HEADER_TYPE);
    return f;
}

struct Looks {
    COLORREF text;
    bool opaque;  // on light green; else transparent over the window's bitmap
    int height, width;  // bold in this size; 0: the default GUI font
};

void Apply(CStaticSpe& line, const Looks& looks) {
    line.SetTextColor(looks.text);
    if (looks.opaque) line.SetBackColor(kClientLightGreen);
    line.SetTransparent(looks.opaque ? FALSE : TRUE);
    if (looks.height) line.SetFontSize(looks.height, looks.width, FW_BOLD);
}

}  // namespace

CString ShortFileName(const std::string& name) {
    size_t characters = 0, cut = name.size();
    for (size_t i = 0; i < name.size(); ++i) {
        if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;  // inside a character
        if (characters == 17) cut = i;
        ++characters;
    }
    if (characters <= 20) return CString(name);
    return CString(name.substr(0, cut) + "...");
}

CString JoinedTarget(const std::string& target) {
    std::string joined = target;
    for (char& c : joined)
        if (c == '/') c = ',';
    return CString(joined);
}

BEGIN_MESSAGE_MAP(CNestoDlg, CDialog)
    ON_MESSAGE(WM_NOTIFY_FINISH, &CNestoDlg::OnNotifyFinish)
    ON_MESSAGE(WM_NOTIFY_STATUS, &CNestoDlg::OnNotifyStatus)
    ON_WM_SYSCOMMAND()
    ON_WM_PAINT()
    ON_WM_ERASEBKGND()
    ON_WM_QUERYDRAGICON()
    ON_WM_SIZING()
    ON_WM_SIZE()
    ON_WM_TIMER()
    ON_WM_CLOSE()
    ON_WM_DESTROY()
END_MESSAGE_MAP()

CNestoDlg::CNestoDlg(ClientConfig& config, int* exitCode, CWnd* parent)
    : CDialog(IDD_NESTO_DIALOG, parent), m_imageType(config.imageType), m_config(config), m_exitCode(exitCode) {
    RegisterClientResources();
    m_hIcon = ::LoadIconA(nullptr, MAKEINTRESOURCE(IDR_MAINFRAME));
    m_ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

CNestoDlg::~CNestoDlg() {
    m_painter.reset();
    if (m_ended) CloseHandle(m_ended);
}

void CNestoDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_FILE, m_file);
    DDX_Control(dx, IDC_LAYOUT, m_layout);
    DDX_Control(dx, IDC_TARGET, m_target);
    DDX_Control(dx, IDC_IP, m_ip);
    DDX_Control(dx, IDC_PROGRESS, m_progress);
    DDX_Control(dx, IDC_PROGRESS_TEXT, m_progressText);
    DDX_Control(dx, IDC_REGISTRY, m_registry);
    DDX_Control(dx, IDC_DOWNLOAD, m_download);
    DDX_Control(dx, IDC_RECOVER, m_recover);
    DDX_Control(dx, IDC_BLOCKS, m_blocks);
    DDX_Control(dx, IDC_TIME, m_time);
    DDX_Control(dx, IDC_CHECKSUM, m_checksum);
    DDX_Control(dx, IDC_TITLE, m_title);
    DDX_Control(dx, IDC_STATUS, m_status);
}

BOOL CNestoDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    if (m_ended) ResetEvent(m_ended);
    m_live = true;
    m_background.LoadBitmap(IDB_PROGRESS_BACK);
    CString about;
    CMenu* menu = GetSystemMenu(FALSE);
    if (menu && about.LoadString(IDS_ABOUTBOX) && !about.IsEmpty()) {
        menu->AppendMenu(MF_SEPARATOR);
        menu->AppendMenu(MF_STRING, IDM_ABOUTBOX, about);
    }
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    InitTexts();
    FillDiskLayout();
    m_timer = SetTimer(kRefreshTimer, 1000, nullptr);
    m_scaler.Capture(this);
    const int width = std::min(m_maxWidth, GetSystemMetrics(SM_CXSCREEN));
    const int height = std::min(m_maxHeight, GetSystemMetrics(SM_CYSCREEN));
    MoveWindow(0, 0, width, height, FALSE);
    // The run's end may have come before the window could take it.
    EndAfterFinalReport();
    return TRUE;
}

void CNestoDlg::InitTexts() {
    const COLORREF system = GetSysColor(COLOR_WINDOWTEXT);
    const struct {
        CStaticSpe& line;
        Looks looks;
    } lines[] = {
        {m_title, {kClientBlue, false, 26, 14}},      {m_file, {kClientRed, false, 29, 16}},
        {m_target, {kClientBlue, false, 18, 10}},     {m_ip, {kClientBlue, false, 18, 10}},
        {m_progressText, {kClientBlue, true, 18, 10}}, {m_registry, {system, true, 0, 0}},
        {m_download, {system, true, 0, 0}},           {m_recover, {system, true, 0, 0}},
        {m_blocks, {system, true, 0, 0}},             {m_time, {system, true, 0, 0}},
        {m_checksum, {system, true, 0, 0}},           {m_status, {kClientBlue, true, 12, 7}},
    };
    for (const auto& l : lines) Apply(l.line, l.looks);
    CString text;
    m_title.SetWindowText(kClientTitle);
    text.Format("%s  %0.2f %s", "-------", 0.0, "GB");
    m_file.SetWindowText(text);
    if (m_imageType == IMAGE_TYPE_DISK) text.Format("To: Disk %d %0.2f GB", 0, 0.0);
    else text.Format("To: %s", "...");
    m_target.SetWindowText(text);
    text.Format("IP: %s", "127.0.0.1");
    m_ip.SetWindowText(text);
    text.Format("progress %d%% speed %0.1f MB/S leave time %d s", 0, 0.0, 0);
    m_progressText.SetWindowText(text);
    text.Format("Recv/Total Blocks..: %u / %u", 0u, 0u);
    m_blocks.SetWindowText(text);
    text.Format("Running/Total Time.: %u / %u (S)", 0u, 0u);
    m_time.SetWindowText(text);
    text.Format("Recv/Total CheckSum: %08X / %08X", 0u, 0u);
    m_checksum.SetWindowText(text);
    text.Format("Registry Server:  %s:%u", "0.0.0.0", 0u);
    m_registry.SetWindowText(text);
    text.Format("Download Server:  %s:%u", "0.0.0.0", 0u);
    m_download.SetWindowText(text);
    text.Format("Recover Server.:  %s:%u", "0.0.0.0", 0u);
    m_recover.SetWindowText(text);
    m_status.SetWindowText("......");
    for (const auto& l : lines) l.line.Redraw();
}

const DownloadJob* CNestoDlg::CurrentJob() const {
    if (!m_config.state) return nullptr;
    const ClientState& state = *m_config.state;
    // The index comes from the network: only one of the jobs is read.
    const uint32_t index = state.currentFileIndex;
    return index < state.jobs.size() ? state.jobs[index].get() : nullptr;
}

void CNestoDlg::FillDiskLayout() {
    m_painter = std::make_unique<DiskLayoutView>(&m_layout);
    if (const DownloadJob* job = CurrentJob()) {
        CString text;
        const bool large = job->imageSize >= kGiB;
        text.Format("%s  %0.2f %s", ShortFileName(job->name).GetString(),
                    static_cast<double>(job->imageSize) / (large ? kGiB : kMiB), large ? "GB" : "MB");
        m_file.SetWindowText(text);
        // The job's own kind when its header says it; the run's otherwise.
        const uint32_t type = job->header ? FiguresOf(*job).type : m_imageType;
        if (type == IMAGE_TYPE_DISK) {
            const int disk = std::atoi(job->targetPath.c_str());
            const uint64_t size = GetPhysicalDiskSize(disk);
            FillFromDiskJob(*m_painter, *job, size);
            if (size < kGiB) text.Format("To: Disk %d %u MB", disk, static_cast<unsigned>(size / kMiB));
            else text.Format("To: Disk %d %0.2f GB", disk, static_cast<double>(size) / kGiB);
        } else {
            FillFromFolderJob(*m_painter, *job);
            text.Format("To: %s", JoinedTarget(job->targetPath).GetString());
        }
        m_target.SetWindowText(text);
    }
    CString ip;
    ip.Format("IP: %s", GetLocalIpText().c_str());
    m_ip.SetWindowText(ip);
    const BOOL shown = m_progress.GetShowText();
    m_progress.SetShowText(TRUE);
    if (m_progress.GetSafeHwnd() && !shown) m_progress.Redraw();
}

void CNestoDlg::RefreshProgress() {
    const DownloadJob* job = CurrentJob();
    const ReceiveStats* stats = job ? job->stats.get() : nullptr;
    const HeaderFigures header = job ? FiguresOf(*job) : HeaderFigures{};
    uint32_t received = 0, total = 0, elapsed = 0, estimate = 0, percent = 0;
    double speed = 0;
    if (stats) {
        received = stats->packets;
        total = stats->total;
        if (stats->firstTick != 0) elapsed = static_cast<uint32_t>(std::abs(static_cast<int32_t>(stats->lastTick - stats->firstTick))) / 1000;
        speed = ComputeReceiveSpeed(*stats);
        if (job->header && speed > 0) estimate = static_cast<uint32_t>(static_cast<double>(header.fileSize) / speed);
        if (total != 0) percent = static_cast<uint32_t>(static_cast<uint64_t>(received) * 100 / total);
    }
    CString text;
    text.Format("progress %d%% speed %0.1f MB/S leave time %d s", static_cast<int>(percent), speed / 1024 / 1024,
                static_cast<int>(estimate - elapsed));
    m_progressText.SetWindowText(text);
    text.Format("Recv/Total Blocks..: %u / %u", received, total);
    m_blocks.SetWindowText(text);
    text.Format("Running/Total Time.: %u / %u (S)", elapsed, estimate);
    m_time.SetWindowText(text);
    text.Format("Recv/Total CheckSum: %08X / %08X", job ? job->checksum : 0u, header.checkSum);
    m_checksum.SetWindowText(text);
    if (m_config.state) {
        const ClientState& state = *m_config.state;
        const struct {
            CStaticSpe& line;
            const char* format;
            const ServerAddress& address;
        } servers[] = {
            {m_registry, "Registry Server:  %s:%u", state.registry},
            {m_download, "Download Server:  %s:%u", state.multicast},
            {m_recover, "Recover Server.:  %s:%u", state.recover},
        };
        for (const auto& s : servers) {
            text.Format(s.format, AddressText(s.address.ip).c_str(), static_cast<unsigned>(ntohs(s.address.port)));
            s.line.SetWindowText(text);
        }
    }
    if (stats && m_progress.CellMap()) {
        std::memcpy(m_progress.CellMap(), stats->map, std::min<size_t>(RECEIVE_MAP_CELLS, m_progress.CellCount()));
        m_progress.Redraw();
    }
}

void CNestoDlg::Finished(CTask* task, int result) {
    if (task) {
        if (m_live) PostMessage(WM_NOTIFY_FINISH, reinterpret_cast<WPARAM>(task), result);
        return;
    }
    // The run's end, on the manager's thread: kept for a window that cannot take it yet.
    m_finalResult = result;
    m_finalTick = GetTickCount();
    m_finalCame = true;
    if (!m_live) return;
    // The statuses before it show first, though the window ends at once.
    PostMessage(WM_NOTIFY_FINISH, 0, result);
    KillTimer(kRefreshTimer);
    // The failure stays on screen; a window its user ends meanwhile lets the manager go.
    if (result != 0 && m_ended) WaitForSingleObject(m_ended, m_failWaitMs);
    if (m_live) EndDialog(IDCANCEL);
}

void CNestoDlg::Status(int status, int value) {
    if (!m_live || status < 0 || status >= CLIENT_STATUS_COUNT) return;
    // Reports that come faster than the window shows them are joined, so that they never
    // crowd out its refresh and its keys: the line shows the latest.
    m_latestStatus = (static_cast<uint64_t>(static_cast<uint32_t>(status)) << 32) | static_cast<uint32_t>(value);
    if (!m_statusPosted.exchange(true) && !PostMessage(WM_NOTIFY_STATUS, static_cast<WPARAM>(status), value))
        m_statusPosted = false;
}

void CNestoDlg::Status(int status) { Status(status, 0); }

void CNestoDlg::EndAfterFinalReport() {
    int result = 0;
    if (m_finalCame) {
        result = m_finalResult;
    } else if (m_managerEnded && m_managerEnded(&result)) {
        m_finalResult = result;
        m_finalTick = GetTickCount();
        m_finalCame = true;
    } else {
        return;
    }
    if (result == 0 || GetTickCount() - m_finalTick >= m_failWaitMs) EndDialog(IDCANCEL);
}

LRESULT CNestoDlg::OnNotifyFinish(WPARAM wParam, LPARAM lParam) {
    if (wParam == 0) {
        // The run's end: a status held back by the repaint limit shows now.
        ShowPendingStatus();
        return 0;
    }
    if (static_cast<int>(lParam) != 0) ShowStatus(CLIENT_STATUS_TASK_FAILED, 0);
    return 0;
}

LRESULT CNestoDlg::OnNotifyStatus(WPARAM, LPARAM) {
    const DWORD since = GetTickCount() - m_statusShownTick;
    if (since < kStatusIntervalMs) {
        // The post stays pending: later reports only replace the latest until it shows.
        SetTimer(kStatusTimer, kStatusIntervalMs - since, nullptr);
        return 0;
    }
    ShowLatestStatus();
    return 0;
}

void CNestoDlg::ShowPendingStatus() {
    if (!m_statusPosted) return;
    KillTimer(kStatusTimer);
    ShowLatestStatus();
}

void CNestoDlg::ShowLatestStatus() {
    m_statusPosted = false;
    const uint64_t latest = m_latestStatus;
    m_statusShownTick = GetTickCount();
    ShowStatus(static_cast<int>(latest >> 32), static_cast<int>(static_cast<uint32_t>(latest)));
}

void CNestoDlg::ShowStatus(int status, int value) {
    CString text;
    COLORREF colour;
    if (!GetSafeHwnd() || !StatusText(status, value, &text, &colour)) return;
    m_status.SetTextColor(colour);
    m_status.SetWindowText(text);
    m_status.Redraw();
}

BOOL CNestoDlg::PreTranslateMessage(MSG* msg) {
    switch (ClassifyClientKey(msg)) {
    case ClientKey::EndWindow: EndByUser(); return TRUE;
    case ClientKey::Swallow: return TRUE;
    case ClientKey::Other: break;
    }
    return CDialog::PreTranslateMessage(msg);
}

void CNestoDlg::EndByUser() {
    // After the run's final report the run's own result stands.
    if (m_exitCode && !m_finalCame) *m_exitCode = kUserEndedExitCode;
    EndDialog(IDCANCEL);
}

// A close request or a cancel command comes only from the user.
void CNestoDlg::OnCancel() { EndByUser(); }

void CNestoDlg::OnClose() {
    m_painter.reset();
    CDialog::OnClose();
}

void CNestoDlg::OnDestroy() {
    m_live = false;
    KillTimer(kRefreshTimer);
    // The line ends with the latest status, also one the repaint limit held back.
    ShowPendingStatus();
    if (m_ended) SetEvent(m_ended);
    CDialog::OnDestroy();
}

void CNestoDlg::OnTimer(UINT_PTR id) {
    if (id == kStatusTimer) {
        KillTimer(kStatusTimer);
        ShowLatestStatus();
        return;
    }
    if (id == kRefreshTimer) {
        RefreshProgress();
        EndAfterFinalReport();
    }
    CDialog::OnTimer(id);
}

void CNestoDlg::OnSysCommand(UINT id, LPARAM lParam) {
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about;
        about.DoModal();
        return;
    }
    CDialog::OnSysCommand(id, lParam);
}

void CNestoDlg::OnPaint() {
    if (IsIconic()) {
        CPaintDC dc(this);
        CRect client;
        GetClientRect(&client);
        EraseWithBitmap(this, &dc, m_background);
        const int x = (client.Width() - GetSystemMetrics(SM_CXICON) + 1) / 2;
        const int y = (client.Height() - GetSystemMetrics(SM_CYICON) + 1) / 2;
        dc.DrawIcon(x, y, m_hIcon);
        return;
    }
    CDialog::OnPaint();
    if (m_painter) m_painter->Draw();
}

BOOL CNestoDlg::OnEraseBkgnd(CDC* dc) {
    return EraseWithBitmap(this, dc, m_background) ? TRUE : CDialog::OnEraseBkgnd(dc);
}

HCURSOR CNestoDlg::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(m_hIcon); }

void CNestoDlg::OnSizing(UINT edge, LPRECT rect) {
    CDialog::OnSizing(edge, rect);
    const int width = rect->right - rect->left, height = rect->bottom - rect->top;
    if (m_maxWidth > 0 && width > m_maxWidth) rect->right = rect->left + m_maxWidth;
    else if (m_minWidth > 0 && width < m_minWidth) rect->right = rect->left + m_minWidth;
    if (m_maxHeight > 0 && height > m_maxHeight) rect->bottom = rect->top + m_maxHeight;
    else if (m_minHeight > 0 && height < m_minHeight) rect->bottom = rect->top + m_minHeight;
}

void CNestoDlg::OnSize(UINT type, int cx, int cy) {
    CDialog::OnSize(type, cx, cy);
    m_scaler.Rescale();
}
