/*
 * Builds the main window's bars and pages once, then switches between the pages as toolbar buttons
 * are pressed. OnInitDialog makes the bars first, because GetPageRect measures them to find the
 * area left for the pages. The three pages are created together, lie on top of one another in that
 * area and live as long as the window; ShowPage hides them all and shows one. A button press
 * reaches OnPageButton through the command range, which sets the status text and calls ShowPage.
 * One icon handle serves the caption, the minimised painting and the drag cursor.
 */
#include "console/OmraDlg.h"

#include "console/ConsoleResources.h"
#include "console/MinimisedIcon.h"
#include "console/ResourceIds.h"

namespace {

struct PageButton {
    UINT id;
    UINT normal;
    UINT hot;
    const char* text;
    int width;
};
// In toolbar order. CreateBars walks the table twice, first to add the buttons and then to set
// their widths by id.
constexpr PageButton kPageButtons[] = {
    {ID_PAGE_CONFIG, IDB_CONFIG, IDB_CONFIG_HOT, "网刻配置", 100},
    {ID_PAGE_CONTROL, IDB_CONTROL, IDB_CONTROL_HOT, "网刻控制", 100},
    {ID_PAGE_HISTORY, IDB_HISTORY, IDB_HISTORY_HOT, "历史网刻纪录", 120},
};

// Runs in the window's initialiser list, before any window exists, so it selects the console's
// resources itself before loading from them.
HICON ProgramIcon() {
    UseConsoleResources();
    return AfxGetApp() ? AfxGetApp()->LoadIcon(IDR_MAINFRAME) : ::LoadIconA(nullptr, MAKEINTRESOURCE(IDR_MAINFRAME));
}

}  // namespace

CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX) { UseConsoleResources(); }

CDlgMainWnd::CDlgMainWnd(CWnd* parent) : CDialog(IDD_MAIN_WND, parent) { UseConsoleResources(); }

// The page buttons arrive as one id range, so their ids must lie between ID_PAGE_CONFIG and
// ID_PAGE_HISTORY; OnPageButton ignores others in that range.
BEGIN_MESSAGE_MAP(COmraDlg, CDialog)
    ON_WM_SYSCOMMAND()
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_COMMAND_RANGE(ID_PAGE_CONFIG, ID_PAGE_HISTORY, &COmraDlg::OnPageButton)
    ON_NOTIFY_EX(TTN_NEEDTEXTA, 0, &COmraDlg::OnToolTipNeedText)
END_MESSAGE_MAP()

COmraDlg::COmraDlg(const CString& title, COmraCommon& common, CWnd* parent)
    : CDialog(IDD_OMRA_DIALOG, parent),
      m_hIcon(ProgramIcon()),
      m_configPage(common, this),
      m_statePage(common, this),
      m_historyPage(this),
      m_mainWndPage(this),
      m_title(title) {}

BOOL COmraDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetWindowText(m_title.GetString());
    if (CMenu* menu = GetSystemMenu(FALSE)) {
        CString about;
        if (about.LoadString(IDS_ABOUTBOX) && !about.IsEmpty()) {
            menu->AppendMenu(MF_SEPARATOR);
            menu->AppendMenu(MF_STRING, IDM_ABOUTBOX, about.GetString());
        }
    }
    // Without its bars the window stays open without its pages.
    if (!CreateBars()) return -1;
    // Puts the bars in their places; the page area below is computed from their heights.
    RepositionBars(AFX_IDW_CONTROLBAR_FIRST, AFX_IDW_CONTROLBAR_LAST, 0);
    CRect page = GetPageRect();
    if (CWnd* frame = GetDlgItem(IDC_PAGE_FRAME))
        frame->SetWindowPos(nullptr, page.left, page.top, page.Width(), page.Height(), SWP_NOZORDER);
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    m_configPage.Create(IDD_KESP_CONFIG, this);
    m_statePage.Create(IDD_CURRENT_STATE, this);
    m_historyPage.Create(IDD_HISTORY_REC, this);
    for (CDialog* p : {static_cast<CDialog*>(&m_configPage), static_cast<CDialog*>(&m_statePage),
                       static_cast<CDialog*>(&m_historyPage)})
        p->MoveWindow(&page);
    ShowPage(PAGE_CONFIG);
    SetStatusText("云梭部署...");
    CenterWindow();
    return TRUE;
}

// False as soon as either bar cannot be created; OnInitDialog then stops before it creates the
// pages.
bool COmraDlg::CreateBars() {
    if (!m_statusBar.CreateEx(this, SBARS_TOOLTIPS, WS_CHILD | WS_VISIBLE | CBRS_BOTTOM, AFX_IDW_STATUS_BAR)) return false;
    m_statusBar.GetStatusBarCtrl().SetBkColor(RGB(255, 255, 255));
    if (!m_toolBar.CreateEx(this, TBSTYLE_FLAT | TBSTYLE_LIST,
                            WS_CHILD | WS_VISIBLE | CBRS_TOP | CBRS_TOOLTIPS | CBRS_FLYBY | CBRS_SIZE_DYNAMIC,
                            CRect(0, 0, 0, 0), AFX_IDW_TOOLBAR))
        return false;
    m_toolBar.ModifyStyle(0, TBSTYLE_TRANSPARENT);
    // The toolbar's earlier brush is freed before its handle is overwritten, otherwise the GDI
    // object would leak.
    if (m_toolBar.m_backgroundBrush) ::DeleteObject(m_toolBar.m_backgroundBrush);
    m_toolBar.m_backgroundColour = RGB(255, 255, 255);
    m_toolBar.m_backgroundBrush = ::CreateSolidBrush(m_toolBar.m_backgroundColour);
    m_toolBar.m_imageWidth = 32;
    m_toolBar.m_imageHeight = 32;
    for (const PageButton& b : kPageButtons) m_toolBar.AddButton(b.id, b.normal, b.hot, b.text);
    m_toolBar.ApplyButtons();
    m_toolBar.SetSizes(CSize(150, 40), CSize(32, 32));
    for (const PageButton& b : kPageButtons) m_toolBar.SetButtonWidth(b.id, b.width);
    m_toolBar.ShowWindow(SW_SHOW);
    // Matches the page OnInitDialog shows first; no button press has set the mark yet.
    m_toolBar.GetToolBarCtrl().CheckButton(ID_PAGE_CONFIG);
    return true;
}

// Only the bars' heights are used, so their screen coordinates do not matter. With a client area
// of 800 x 600, a toolbar 44 high and a status bar 20 high, the result is (0, 44, 800, 580).
CRect COmraDlg::GetPageRect() const {
    CRect client, bar, status;
    GetClientRect(&client);
    m_toolBar.GetWindowRect(&bar);
    m_statusBar.GetWindowRect(&status);
    return CRect(0, bar.Height(), client.Width(), client.Height() - status.Height());
}

void COmraDlg::OnPageButton(UINT id) {
    switch (id) {
    case ID_PAGE_CONFIG:
        SetStatusText("配置管理...");
        ShowPage(PAGE_CONFIG);
        break;
    case ID_PAGE_CONTROL:
        SetStatusText("运行控制...");
        ShowPage(PAGE_CONTROL);
        break;
    case ID_PAGE_HISTORY:
        SetStatusText("历史纪录管理...");
        ShowPage(PAGE_HISTORY);
        break;
    default:
        break;
    }
}

// All pages are hidden and fitted to the current area before one is shown. A number outside
// PAGE_CONFIG to PAGE_HISTORY leaves every page hidden.
void COmraDlg::ShowPage(int page) {
    CDialog* pages[] = {&m_configPage, &m_statePage, &m_historyPage};
    CRect area = GetPageRect();
    for (CDialog* p : pages) p->ShowWindow(SW_HIDE);
    for (CDialog* p : pages) p->MoveWindow(&area, TRUE);
    if (page < PAGE_CONFIG || page > PAGE_HISTORY) return;
    // Page numbers start at 2, so PAGE_HISTORY (4) becomes index 2.
    CDialog* shown = pages[page - PAGE_CONFIG];
    shown->ShowWindow(SW_SHOW);
    // The keyboard follows the page: the focus may be in a page just hidden (each page
    // took it as it was made), where typed keys would go to controls no one sees.
    for (CWnd* c = shown->GetWindow(GW_CHILD); c; c = c->GetWindow(GW_HWNDNEXT)) {
        // The style, not IsWindowVisible: at start-up the window itself is not shown yet.
        DWORD style = c->GetStyle();
        // Takes the first child that can accept the keyboard: a tab stop, marked visible and not
        // disabled. If there is none, the focus stays where it was.
        if ((style & WS_TABSTOP) && (style & WS_VISIBLE) && !(style & WS_DISABLED)) {
            shown->GotoDlgCtrl(c);
            break;
        }
    }
}

void COmraDlg::OnSysCommand(UINT id, LPARAM lParam) {
    // Windows uses the low four bits of a system command itself, so they are masked off before the
    // comparison.
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about;
        about.DoModal();
        return;
    }
    // Everything else, such as moving and closing, must reach the base class or the system menu
    // stops working.
    CDialog::OnSysCommand(id, lParam);
}

void COmraDlg::OnPaint() {
    // When not minimised, no paint DC has been opened yet, so the base class can do the whole
    // painting.
    if (!PaintIconWhenMinimised(*this, m_hIcon)) CDialog::OnPaint();
}

// Win32 accepts an icon handle where a cursor handle is expected, so the cast is enough.
HCURSOR COmraDlg::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(m_hIcon); }

BOOL COmraDlg::OnToolTipNeedText(UINT, NMHDR* header, LRESULT* result) {
    auto* tip = reinterpret_cast<TOOLTIPTEXTA*>(header);
    UINT_PTR tool = header->idFrom;
    // With TTF_IDISHWND set, idFrom holds the tool's window handle instead of its id, so the id is
    // fetched from that window.
    if (tip->uFlags & TTF_IDISHWND) tool = static_cast<UINT_PTR>(::GetDlgCtrlID(reinterpret_cast<HWND>(header->idFrom)));
    if (tool != 0) {
        // 80 is the full size of szText, terminator included.
        lstrcpynA(tip->szText, "test", 80);
        *result = 0;
        ::SetWindowPos(header->hwndFrom, HWND_TOP, 0, 0, 0, 0, SWP_NOACTIVATE | SWP_NOSIZE | SWP_NOMOVE);
    }
    return TRUE;
}
