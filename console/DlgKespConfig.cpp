/*
 * Runs two dialogs over one shared settings object and the global database connection: a page that
 * shows and stores the server and PXE settings, and a list that adds and removes refused MAC
 * addresses. Loading goes from the database into m_common and from there into the controls; saving
 * checks the control texts, copies them into m_common and then writes it out. On a save the PXE
 * half is stored before the server half is checked, so a refusal in the second leaves the first in
 * the database. The list dialog writes each change at once and has no save step.
 */
#include "console/DlgKespConfig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "configdb/Database.h"
#include "console/ConsoleResources.h"
#include "console/MinimisedIcon.h"
#include "console/ResourceIds.h"

namespace {

constexpr const char* kAnyAddress = "0.0.0.0";
constexpr int kProposedPoolSize = 64262;
// Under this mask the first two numbers name the network. ProposePoolStart changes only the last
// two, so the proposed start stays on the adapter's network.
constexpr const char* kProposedPoolMask = "255.255.0.0";

CString TrimmedText(const CWnd& control) {
    CString text;
    control.GetWindowText(text);
    text.Trim();
    return text;
}

CString SelectedText(const CComboBox& combo) {
    CString text;
    // GetCurSel gives -1 when nothing is selected; the text then stays empty, which AddressToSave
    // and OnAdapterChange rely on.
    int selected = combo.GetCurSel();
    if (selected >= 0) combo.GetLBText(selected, text);
    return text;
}

// Offers "0.0.0.0" and the stored address beside the adapters' and selects the stored
// one (or "0.0.0.0" when none is stored), so that the page never shows no selection for
// a value the database holds.
void SelectAddress(CComboBox& combo, const std::string& stored) {
    for (const char* text : {kAnyAddress, stored.c_str()})
        if (*text && combo.FindStringExact(-1, text) < 0) combo.AddString(text);
    combo.SetCurSel(combo.FindStringExact(-1, stored.empty() ? kAnyAddress : stored.c_str()));
}

// An address text for the record: the selection, else what the record holds, else
// "0.0.0.0"; an empty address would break the next start.
std::string AddressToSave(const CComboBox& combo, const std::string& stored) {
    // Nothing is selected when filling stopped before SelectAddress, for instance after a failed
    // load.
    CString selected = SelectedText(combo);
    if (!selected.IsEmpty()) return selected.GetString();
    return stored.empty() ? kAnyAddress : stored;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

bool IsPositiveNumber(const char* text) {
    size_t n = std::strlen(text);
    // 2147483647 has ten digits, so a longer text is out of range. Asking for 1 to 9 in front
    // rules out zero, leading zeros, a sign and a leading blank in one test.
    if (n == 0 || n > 10 || text[0] < '1' || text[0] > '9') return false;
    for (size_t i = 0; i < n; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    // Up to nine digits always fit an int. Two texts of ten digits sort as their numbers do, so
    // strcmp settles the limit without a conversion that could overflow: "2147483648" is greater
    // in its last digit and is refused.
    return n < 10 || std::strcmp(text, "2147483647") <= 0;
}

bool IsMacText(const char* text) {
    if (std::strlen(text) != 17) return false;
    for (int i = 0; i < 17; ++i) {
        char c = text[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        // Positions 2, 5, 8, 11 and 14 are those with remainder 2 when divided by 3, and they take
        // the colon; the others take a digit.
        if (i % 3 == 2 ? c != ':' : !hex) return false;
    }
    return true;
}

bool ProposePoolStart(const char* adapter, std::string* start) {
    int a, b, c, d;
    char rest;
    if (std::sscanf(adapter, "%d.%d.%d.%d%c", &a, &b, &c, &d, &rest) != 4) return false;
    for (int part : {a, b, c, d})
        if (part < 0 || part > 255) return false;
    if (a == 0 && b == 0 && c == 0 && d == 0) return false;
    // The remainder runs from 0 to 254, and 0 is moved to 1. A third number of 10 gives 11, 253
    // gives 254, 254 wraps to 0 and becomes 1, and 255 gives 256 % 255 = 1.
    int x = (c + 1) % 255;
    if (x == 0) x = 1;
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", a, b, x, 1);
    *start = text;
    return true;
}

void SplitBootFile(const std::string& path, std::string* rootDir, std::string* bootFile) {
    // Either separator counts, whichever comes last: "/srv/tftp\boot/x.0" is cut before "x.0". The
    // separator itself goes into neither part.
    size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos) {
        rootDir->clear();
        *bootFile = path;
        return;
    }
    *rootDir = path.substr(0, cut);
    *bootFile = path.substr(cut + 1);
}

std::string JoinBootFile(const std::string& rootDir, const std::string& bootFile) {
    // A bare file name gets no separator, so it passes through SplitBootFile and back unchanged.
    // The test also makes the call of back() below valid, which needs a text that is not empty.
    if (rootDir.empty()) return bootFile;
    if (IsSeparator(rootDir.back())) return rootDir + bootFile;
    return rootDir + "\\" + bootFile;
}

// ---- configuration page ----

BEGIN_MESSAGE_MAP(CDlgKespConfig, CDialog)
    ON_BN_CLICKED(IDC_BROWSE_FOLDER, &CDlgKespConfig::OnBrowseFolder)
    ON_BN_CLICKED(IDC_BROWSE_BOOT_FILE, &CDlgKespConfig::OnBrowseBootFile)
    ON_BN_CLICKED(IDC_REFUSED_MACS, &CDlgKespConfig::OnRefusedMacs)
    ON_BN_CLICKED(IDC_SAVE, &CDlgKespConfig::OnSave)
    ON_CBN_SELCHANGE(IDC_ADAPTER, &CDlgKespConfig::OnAdapterChange)
END_MESSAGE_MAP()

CDlgKespConfig::CDlgKespConfig(COmraCommon& common, CWnd* parent)
    : CDialog(IDD_KESP_CONFIG, parent), m_common(common) {
    UseConsoleResources();
}

// Attaches each control member to its window. CDialog::OnInitDialog runs this, so the members have
// no window before that call.
void CDlgKespConfig::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_IMAGE_FOLDER, m_imageFolder);
    DDX_Control(dx, IDC_SEND_ADDRESS, m_sendAddress);
    DDX_Control(dx, IDC_SEND_SPEED, m_sendSpeed);
    DDX_Control(dx, IDC_WRITE_SPEED, m_writeSpeed);
    DDX_Control(dx, IDC_ADAPTER, m_adapter);
    DDX_Control(dx, IDC_POOL_START, m_poolStart);
    DDX_Control(dx, IDC_POOL_MASK, m_poolMask);
    DDX_Control(dx, IDC_POOL_SIZE, m_poolSize);
    DDX_Control(dx, IDC_BOOT_FILE, m_bootFile);
}

BOOL CDlgKespConfig::OnInitDialog() {
    // Must come first: it attaches the controls that both fill methods write to. Each of those
    // reports its own failure, so one part is still filled when the other cannot be loaded.
    CDialog::OnInitDialog();
    FillServerPart();
    FillPxePart();
    // No focus of its own: a page is made hidden, and the main window gives the focus to
    // the page it shows.
    return FALSE;
}

void CDlgKespConfig::FillServerPart() {
    std::vector<std::string> addresses;
    int rc = GetLocalAddresses(addresses);
    if (rc != 0) {
        ShowResultBox(rc, "get local adapt infomation error!");
        return;
    }
    for (const std::string& a : addresses) m_sendAddress.AddString(a.c_str());
    ServerSettings& settings = m_common.m_serverSettings;
    try {
        // Loads straight into m_common, so a later save starts from these values. The edit fields
        // are written only after the load, and a failure leaves them empty.
        LoadServerSettings(g_AdoConn, settings);
    } catch (const Q5580::StdLib::comm_exception& e) {
        ShowDatabaseError(e, this);
        return;
    }
    m_imageFolder.SetWindowText(settings.download_root_dir.c_str());
    CString number;
    number.Format("%d", settings.rule_group.send_speed);
    m_sendSpeed.SetWindowText(number.GetString());
    number.Format("%d", settings.rule_group.write_speed);
    m_writeSpeed.SetWindowText(number.GetString());
    // Comes after the adapters' addresses are in the box, so that a stored address among them is
    // found and not added again.
    SelectAddress(m_sendAddress, settings.multicast_bind_ip);
}

void CDlgKespConfig::FillPxePart() {
    std::vector<std::string> addresses;
    int rc = GetLocalAddresses(addresses);
    if (rc != 0) {
        ShowResultBox(rc, "get local adapt infomation error!");
        return;
    }
    for (const std::string& a : addresses) m_adapter.AddString(a.c_str());
    PxeConfig& config = m_common.m_pxeConfig;
    try {
        // Failure can arrive as an exception or as a nonzero code; either way a box is shown and
        // the fields are left unfilled.
        rc = LoadPxeConfig(g_AdoConn, config);
    } catch (const Q5580::StdLib::comm_exception& e) {
        ShowDatabaseError(e, this);
        return;
    }
    if (rc != 0) {
        ShowResultBox(rc, "get pxe config infomation error!");
        return;
    }
    // The folder and the file are stored apart but shown as one path, which SavePxePart splits
    // again.
    m_bootFile.SetWindowText(JoinBootFile(config.root_dir, config.boot_file).c_str());
    m_poolSize.SetWindowText(config.pool_size.c_str());
    m_poolStart.SetWindowText(config.ip_start.c_str());
    m_poolMask.SetWindowText(config.sub_mask.c_str());
    SelectAddress(m_adapter, config.dhcp_interface);
}

void CDlgKespConfig::Refuse(CEdit& field, const char* message) {
    MessageBox(message, nullptr, MB_OK);
    // The range 0 to -1 selects the whole text, so that typing replaces it. This waits until the
    // modal box has closed, as the box holds the focus while it is open.
    field.SetSel(0, -1);
    field.SetFocus();
}

bool CDlgKespConfig::SavePxePart() {
    CString start, mask;
    m_poolStart.GetWindowText(start);
    m_poolMask.GetWindowText(mask);
    CString poolSize = TrimmedText(m_poolSize);
    CString bootFile = TrimmedText(m_bootFile);
    // Both checks run before the first change to m_pxeConfig, so a refused field alters neither
    // the shared settings nor the database. An empty size is accepted and stored as an empty text.
    if (!poolSize.IsEmpty() && !IsPositiveNumber(poolSize)) {
        Refuse(m_poolSize, "请输入数字!");
        return false;
    }
    // An empty path is accepted too. A name without a folder is looked up in the process's current
    // folder.
    if (!bootFile.IsEmpty() && !PathFileExistsA(bootFile)) {
        Refuse(m_bootFile, "文件不存在,请选择PXE的启动文件路径!");
        return false;
    }
    PxeConfig& config = m_common.m_pxeConfig;
    std::string rootDir, file;
    SplitBootFile(bootFile.GetString(), &rootDir, &file);
    // Saving from the page always switches the DHCP server on.
    config.dhcp_enable = true;
    config.boot_file = file;
    config.dhcp_interface = AddressToSave(m_adapter, config.dhcp_interface);
    config.pool_size = poolSize.GetString();
    config.ip_start = start.GetString();
    config.sub_mask = mask.GetString();
    config.root_dir = rootDir;
    int rc;
    try {
        rc = SavePxeConfig(config, g_AdoConn);
    } catch (const Q5580::StdLib::comm_exception& e) {
        ShowDatabaseError(e, this);
        return false;
    }
    if (rc != 0) {
        ShowResultBox(rc, "get pxe config infomation error!");
        return false;
    }
    return true;
}

bool CDlgKespConfig::SaveServerPart() {
    CString folder = TrimmedText(m_imageFolder);
    CString sendSpeed = TrimmedText(m_sendSpeed);
    CString writeSpeed = TrimmedText(m_writeSpeed);
    if (!folder.IsEmpty() && !PathFileExistsA(folder)) {
        Refuse(m_imageFolder, "目录不存在,请选择镜像文件存放目录!");
        return false;
    }
    // The pointers let Refuse act on the very field that failed. The sending speed is tested
    // first, so it gets the message and the focus when both are wrong.
    for (auto [text, field] : {std::pair<CString*, CEdit*>{&sendSpeed, &m_sendSpeed}, {&writeSpeed, &m_writeSpeed}}) {
        if (!text->IsEmpty() && !IsPositiveNumber(*text)) {
            Refuse(*field, "请输入数字!");
            return false;
        }
    }
    ServerSettings& settings = m_common.m_serverSettings;
    settings.download_root_dir = folder.GetString();
    settings.multicast_bind_ip = AddressToSave(m_sendAddress, settings.multicast_bind_ip);
    // An empty text becomes 0. Any other text has passed IsPositiveNumber, so atoi cannot overflow
    // here.
    settings.rule_group.send_speed = std::atoi(sendSpeed);
    settings.rule_group.write_speed = std::atoi(writeSpeed);
    try {
        return SaveServerSettings(settings, g_AdoConn) == 0;
    } catch (const Q5580::StdLib::comm_exception& e) {
        ShowDatabaseError(e, this);
        return false;
    }
}

void CDlgKespConfig::OnSave() {
    if (!SavePxePart()) return;
    if (!SaveServerPart()) return;
    MessageBox("修改配置成功!", "成功", MB_OK);
}

void CDlgKespConfig::OnAdapterChange() {
    std::string start;
    if (!ProposePoolStart(SelectedText(m_adapter), &start)) return;
    m_poolStart.SetWindowText(start.c_str());
    CString size;
    size.Format("%d", kProposedPoolSize);
    m_poolSize.SetWindowText(size.GetString());
    m_poolMask.SetWindowText(kProposedPoolMask);
}

void CDlgKespConfig::OnBrowseFolder() {
    char name[MAX_PATH] = "";
    BROWSEINFOA info{};
    info.hwndOwner = nullptr;
    info.pidlRoot = nullptr;
    info.pszDisplayName = name;
    info.lpszTitle = "选择镜像文件所在的目录";
    LPITEMIDLIST chosen = SHBrowseForFolderA(&info);
    if (!chosen) return;
    char path[MAX_PATH] = "";
    // A drive's root ("C:\") is the shortest folder taken.
    if (SHGetPathFromIDListA(chosen, path) && std::strlen(path) > 2) m_imageFolder.SetWindowText(path);
    // The shell allocated the item list, and the caller must free it through the shell's
    // allocator. That allocator is a counted COM object, hence the Release.
    LPMALLOC allocator = nullptr;
    if (SHGetMalloc(&allocator) == 0 && allocator) {
        allocator->Free(chosen);
        allocator->Release();
    }
}

void CDlgKespConfig::OnBrowseBootFile() {
    char file[1024] = "";
    CFileDialog dialog(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, nullptr);
    // The dialog writes the chosen path into this local buffer, which must therefore outlive both
    // DoModal and GetPathName.
    dialog.m_ofn.lpstrFile = file;
    dialog.m_ofn.nMaxFile = sizeof file;
    if (dialog.DoModal() != IDOK) return;
    CString path = dialog.GetPathName();
    if (!path.IsEmpty()) m_bootFile.SetWindowText(path.GetString());
}

void CDlgKespConfig::OnRefusedMacs() {
    CDlgRefuseList dialog(m_common, this);
    dialog.DoModal();
}

// ---- refused MACs ----

BEGIN_MESSAGE_MAP(CDlgRefuseList, CDialog)
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_BN_CLICKED(IDC_MAC_ADD, &CDlgRefuseList::OnAdd)
    ON_BN_CLICKED(IDC_MAC_REMOVE, &CDlgRefuseList::OnRemove)
    ON_BN_CLICKED(IDC_MAC_CLOSE, &CDlgRefuseList::OnClose)
END_MESSAGE_MAP()

CDlgRefuseList::CDlgRefuseList(COmraCommon& common, CWnd* parent)
    : CDialog(IDD_REFUSE_LIST, parent), m_common(common) {
    UseConsoleResources();
    // AfxGetApp gives null when no application object exists; the icon is then requested through
    // the Windows call instead.
    m_icon = AfxGetApp() ? AfxGetApp()->LoadIcon(IDR_MAINFRAME) : ::LoadIconA(nullptr, MAKEINTRESOURCE(IDR_MAINFRAME));
}

void CDlgRefuseList::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_MAC_EDIT, m_macEdit);
    DDX_Control(dx, IDC_MAC_LIST, m_macList);
}

BOOL CDlgRefuseList::OnInitDialog() {
    CDialog::OnInitDialog();
    SetIcon(m_icon, TRUE);
    SetIcon(m_icon, FALSE);
    FillList();
    return TRUE;
}

bool CDlgRefuseList::FillList() {
    ServerSettings& settings = m_common.m_serverSettings;
    try {
        // The read comes before ResetContent, so that a failure leaves the entries already shown
        // in place.
        LoadRefusedMacs(g_AdoConn, settings);
    } catch (const Q5580::StdLib::comm_exception& e) {
        ShowDatabaseError(e, this);
        return false;
    }
    m_macList.ResetContent();
    for (const std::string& mac : settings.refused_macs) m_macList.AddString(mac.c_str());
    return true;
}

void CDlgRefuseList::OnAdd() {
    // Only the surrounding blanks are dropped; the letters keep the case in which they were typed.
    CString mac = TrimmedText(m_macEdit);
    if (!IsMacText(mac)) {
        MessageBox("MAC地址格式错误,请重新输入!!!", nullptr, MB_OK);
        m_macEdit.SetSel(0, -1);
        m_macEdit.SetFocus();
        return;
    }
    // The list box compares without regard to case.
    if (m_macList.FindStringExact(-1, mac) >= 0) {
        ::MessageBoxA(nullptr, "添加的MAC地址已存在!", nullptr, MB_OK);
        return;
    }
    // The row first: the list shows only what the database holds.
    try {
        InsertRefusedMac(g_AdoConn, mac.GetString());
    } catch (const Q5580::StdLib::comm_exception& e) {
        ShowDatabaseError(e, this);
        return;
    }
    // AddString returns the place the entry took, which in a sorted list need not be the last.
    // Clearing every selection first leaves the new entry as the only one selected.
    int at = m_macList.AddString(mac);
    m_macList.SetSel(-1, FALSE);
    m_macList.SetSel(at, TRUE);
}

void CDlgRefuseList::OnRemove() {
    int count = m_macList.GetSelCount();
    if (count > 0) {
        std::vector<int> selected(static_cast<size_t>(count));
        // The indexes stay valid through the loop because the list box is not changed until
        // FillList rebuilds it.
        count = m_macList.GetSelItems(count, selected.data());
        for (int i = 0; i < count; ++i) {
            CString mac;
            m_macList.GetText(selected[static_cast<size_t>(i)], mac);
            try {
                DeleteRefusedMac(g_AdoConn, mac.GetString());
            } catch (const Q5580::StdLib::comm_exception& e) {
                ShowDatabaseError(e, this);
                // One failure ends the loop, so the user gets one box for the deletions and not
                // one for each entry. The reload below still runs and shows which rows remain.
                break;
            }
        }
    }
    FillList();
}

void CDlgRefuseList::OnClose() { EndDialog(IDOK); }

void CDlgRefuseList::OnPaint() {
    if (!PaintIconWhenMinimised(*this, m_icon)) CDialog::OnPaint();
}

HCURSOR CDlgRefuseList::OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(m_icon); }
