/*
 * Turns calls on MFC-style control classes into window messages: a method packs its arguments into
 * the message's structure, sends it to the control's window and unpacks the answer. The toolbar
 * and status bar split their style at creation, keeping the bar bits in the object for layout and
 * passing the window bits on. Layout methods only compute a size and move nothing. The file dialog
 * gathers its settings in one structure at construction, which DoModal hands to the system dialog
 * and the name getters rely on afterwards.
 */
#include "platform/windows/AfxCtrls.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/windows/WindowInternal.h"

// ---- lists ----

void CComboBox::GetLBText(int index, CString& text) const {
    int n = GetLBTextLen(index);
    if (n < 0) {
        text.Empty();
        return;
    }
    // The length leaves out the terminating 0, hence n + 1. ReleaseBuffer then sets the string's
    // length by finding that 0.
    GetLBText(index, text.GetBuffer(n + 1));
    text.ReleaseBuffer();
}

void CListBox::GetText(int index, CString& text) const {
    int n = GetTextLen(index);
    if (n < 0) {
        text.Empty();
        return;
    }
    GetText(index, text.GetBuffer(n + 1));
    text.ReleaseBuffer();
}

int CListCtrl::InsertColumn(int column, LPCTSTR heading, int format, int width, int subItem) {
    LVCOLUMNA c{};
    // A negative width or subitem means "not given": its mask bit stays clear, so the control
    // ignores the field although it is filled below.
    c.mask = LVCF_FMT | LVCF_TEXT | (width >= 0 ? LVCF_WIDTH : 0) | (subItem >= 0 ? LVCF_SUBITEM : 0);
    c.fmt = format;
    c.cx = width;
    c.pszText = const_cast<LPSTR>(heading);
    c.iSubItem = subItem;
    return InsertColumn(column, &c);
}

int CListCtrl::InsertItem(int item, LPCTSTR text) {
    LVITEMA it{};
    it.mask = LVIF_TEXT;
    it.iItem = item;
    it.pszText = const_cast<LPSTR>(text);
    return InsertItem(&it);
}

// The item index travels in wParam; the structure carries just the subitem and the text, and this
// message needs no mask.
BOOL CListCtrl::SetItemText(int item, int subItem, LPCTSTR text) {
    LVITEMA it{};
    it.iSubItem = subItem;
    it.pszText = const_cast<LPSTR>(text);
    return static_cast<BOOL>(SendMessage(LVM_SETITEMTEXTA, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&it)));
}

int CListCtrl::GetItemText(int item, int subItem, LPTSTR buffer, int size) const {
    LVITEMA it{};
    it.iSubItem = subItem;
    it.pszText = buffer;
    it.cchTextMax = size;
    return static_cast<int>(SendMessage(LVM_GETITEMTEXTA, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&it)));
}

// Holds at most 4095 characters and the terminating 0; longer text comes back cut. A negative
// count becomes an empty string.
CString CListCtrl::GetItemText(int item, int subItem) const {
    char buffer[4096];
    int n = GetItemText(item, subItem, buffer, sizeof buffer);
    return CString(buffer, std::max(0, n));
}

// Only the bits in mask change: state 0 with mask LVIS_SELECTED deselects the item and leaves its
// focus alone.
BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask) {
    LVITEMA it{};
    it.state = state;
    it.stateMask = mask;
    return static_cast<BOOL>(SendMessage(LVM_SETITEMSTATE, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&it)));
}

BOOL CListCtrl::GetSubItemRect(int item, int subItem, int, CRect& rect) const {
    // The message takes the subitem index in through top, and the answer overwrites it.
    rect.top = subItem;
    return static_cast<BOOL>(SendMessage(LVM_GETSUBITEMRECT, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(static_cast<LPRECT>(rect))));
}

DWORD CDateTimeCtrl::GetTime(CTime& time) const {
    SYSTEMTIME st{};
    DWORD r = GetTime(&st);
    // Any result other than GDT_VALID, such as GDT_NONE for an unticked box, leaves the caller's
    // time untouched.
    if (r == GDT_VALID) time = CTime(st);
    return r;
}

BOOL CDateTimeCtrl::SetTime(const CTime& time) {
    SYSTEMTIME st{};
    time.GetAsSystemTime(st);
    return SetTime(&st);
}

int CIPAddressCtrl::GetAddress(BYTE& a, BYTE& b, BYTE& c, BYTE& d) const {
    DWORD address = 0;
    int n = GetAddress(address);
    // The first field is the highest byte: 0x0A000001 gives 10, 0, 0, 1.
    a = static_cast<BYTE>(FIRST_IPADDRESS(address));
    b = static_cast<BYTE>(SECOND_IPADDRESS(address));
    c = static_cast<BYTE>(THIRD_IPADDRESS(address));
    d = static_cast<BYTE>(FOURTH_IPADDRESS(address));
    return n;
}

// ---- toolbar and status bar controls ----

int CToolBarCtrl::AddString(LPCTSTR text) {
    std::string list = text ? text : "";
    list.push_back('\0');  // the list's end, after the text's own 0
    return AddStrings(list.c_str());
}

// The message deals in handles, so the wrapper object is remembered here to be returned by the
// next call. The list is not owned: nothing here deletes it. Null takes the images off the
// control.
CImageList* CToolBarCtrl::SetImageList(CImageList* list) {
    CImageList* old = images_;
    images_ = list;
    SendMessage(TB_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(list ? list->m_hImageList : nullptr));
    return old;
}

CImageList* CToolBarCtrl::SetHotImageList(CImageList* list) {
    CImageList* old = hotImages_;
    hotImages_ = list;
    SendMessage(TB_SETHOTIMAGELIST, 0, reinterpret_cast<LPARAM>(list ? list->m_hImageList : nullptr));
    return old;
}

CString CStatusBarCtrl::GetText(int pane, int* type) const {
    LRESULT info = SendMessage(SB_GETTEXTLENGTHA, static_cast<WPARAM>(pane));
    CString text;
    // One answer holds two values: the text length in the low word and the drawing type in the
    // high word.
    int n = LOWORD(info);
    SendMessage(SB_GETTEXTA, static_cast<WPARAM>(pane), reinterpret_cast<LPARAM>(text.GetBuffer(n + 1)));
    text.ReleaseBuffer();
    if (type) *type = HIWORD(info);
    return text;
}

// ---- control bars ----

CSize CControlBar::CalcFixedLayout(BOOL stretch, BOOL horizontal) {
    // The default for bars without a layout of their own: the window's present size, with width
    // 32767 when stretched horizontally.
    CRect r;
    GetWindowRect(&r);
    CSize size(stretch && horizontal ? 32767 : r.Width(), r.Height());
    return size;
}

CSize CControlBar::CalcDynamicLayout(int, DWORD mode) {
    return CalcFixedLayout((mode & LM_STRETCH) != 0, (mode & LM_HORZ) != 0);
}

IMPLEMENT_DYNAMIC(CToolBar, CControlBar)

CToolBar::CToolBar() {
    m_cyTopBorder = 2;
    m_cyBottomBorder = 2;
}

BOOL CToolBar::Create(CWnd* parent, DWORD style, UINT id) {
    return CreateEx(parent, TBSTYLE_FLAT, style, CRect(0, 0, 0, 0), id);
}

// The borders given here replace the constructor's 2 and 2; through Create they all become 0.
BOOL CToolBar::CreateEx(CWnd* parent, DWORD controlStyle, DWORD style, CRect borders, UINT id) {
    m_dwStyle = style & CBRS_ALL;
    m_cxLeftBorder = borders.left;
    m_cxRightBorder = borders.right;
    m_cyTopBorder = borders.top;
    m_cyBottomBorder = borders.bottom;
    // The bar styles are the bar's; only the window bits go to the window.
    DWORD window = controlStyle | (style & ~static_cast<DWORD>(CBRS_ALL)) | CCS_NOPARENTALIGN | CCS_NOMOVEY |
                   CCS_NODIVIDER | CCS_NORESIZE;
    // CBRS_TOOLTIPS was masked out with the other bar bits, so it has to be translated into the
    // control's own style.
    if (style & CBRS_TOOLTIPS) window |= TBSTYLE_TOOLTIPS;
    if (!CWnd::CreateEx(0, TOOLBARCLASSNAMEA, nullptr, window | WS_CHILD, CRect(0, 0, 100, 100), parent, id)) return FALSE;
    // Must come before any button is added, as it tells the control which TBBUTTON layout the
    // program uses.
    SendMessage(TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON));
    return TRUE;
}

// The handle is copied afresh on each call, so the wrapper follows the bar if its window is
// created again. The reference points to a member and lives as long as the bar.
CToolBarCtrl& CToolBar::GetToolBarCtrl() const {
    control_.m_hWnd = m_hWnd;
    return control_;
}

void CToolBar::SetSizes(SIZE button, SIZE image) {
    SendMessage(TB_SETBITMAPSIZE, 0, MAKELPARAM(image.cx, image.cy));
    SendMessage(TB_SETBUTTONSIZE, 0, MAKELPARAM(button.cx, button.cy));
    Invalidate();
}

// The height covers one row: buttons 22 high with zero borders and a CBRS_BORDER_TOP edge give 24.
// The width is the largest right edge of the buttons plus the side borders.
CSize CToolBar::CalcFixedLayout(BOOL stretch, BOOL horizontal) {
    DWORD size = static_cast<DWORD>(SendMessage(TB_GETBUTTONSIZE));
    int height = HIWORD(size) + m_cyTopBorder + m_cyBottomBorder;
    if (m_dwStyle & (CBRS_BORDER_TOP | CBRS_BORDER_BOTTOM)) height += 2;
    int width = 0;
    int count = static_cast<int>(SendMessage(TB_BUTTONCOUNT));
    for (int i = 0; i < count; ++i) {
        RECT r;
        // The rectangle is read only on success, because a failed query, as for a hidden button,
        // leaves it unset.
        if (SendMessage(TB_GETITEMRECT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&r))) width = std::max<int>(width, r.right);
    }
    return CSize(stretch && horizontal ? 32767 : width + m_cxLeftBorder + m_cxRightBorder, height);
}

CSize CToolBar::CalcDynamicLayout(int length, DWORD mode) { return CControlBar::CalcDynamicLayout(length, mode); }

IMPLEMENT_DYNAMIC(CStatusBar, CControlBar)

BOOL CStatusBar::Create(CWnd* parent, DWORD style, UINT id) { return CreateEx(parent, 0, style, id); }

BOOL CStatusBar::CreateEx(CWnd* parent, DWORD controlStyle, DWORD style, UINT id) {
    m_dwStyle = style & CBRS_ALL;
    DWORD window = controlStyle | (style & ~static_cast<DWORD>(CBRS_ALL)) | CCS_NOPARENTALIGN | CCS_NOMOVEY |
                   CCS_NODIVIDER | CCS_NORESIZE;
    return CWnd::CreateEx(0, STATUSCLASSNAMEA, nullptr, window | WS_CHILD, CRect(0, 0, 100, 22), parent, id);
}

BOOL CStatusBar::SetIndicators(const UINT* ids, int count) {
    if (count <= 0) return FALSE;
    widths_.assign(static_cast<size_t>(count), -1);
    std::vector<int> rights(static_cast<size_t>(count), -1);
    // The panes share the width; the last one takes the rest.
    RECT c;
    GetClientRect(&c);
    // A client width of 300 with three panes gives right edges 100, 200 and -1, where -1 means up
    // to the window's border.
    for (int i = 0; i + 1 < count; ++i) rights[static_cast<size_t>(i)] = c.right * (i + 1) / count;
    SendMessage(SB_SETPARTS, static_cast<WPARAM>(count), reinterpret_cast<LPARAM>(rights.data()));
    for (int i = 0; i < count; ++i) {
        CString text;
        // Separator panes, and every pane when ids is null, get empty text.
        if (ids && ids[i] != ID_SEPARATOR) text.LoadString(ids[i]);
        SetPaneText(i, text);
    }
    return TRUE;
}

BOOL CStatusBar::SetPaneText(int index, LPCTSTR text, BOOL update) {
    BOOL ok = static_cast<BOOL>(SendMessage(SB_SETTEXTA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text)));
    // Paints the change now instead of at the next paint message.
    if (update) UpdateWindow();
    return ok;
}

void CStatusBar::SetPaneInfo(int index, UINT, UINT style, int width) {
    if (index < 0) return;
    // Panes added to reach the index start at -1, which marks them as stretching.
    if (static_cast<size_t>(index) >= widths_.size()) widths_.resize(static_cast<size_t>(index) + 1, -1);
    widths_[static_cast<size_t>(index)] = (style & SBPS_STRETCH) ? -1 : width;
    std::vector<int> rights;
    int x = 0;
    for (size_t i = 0; i < widths_.size(); ++i) {
        // Edges are running sums, and the list ends at the first stretching pane or the last one.
        // Widths 80, 60 and 50 give 80, 140 and -1, so the last width is not used.
        if (widths_[i] < 0 || i + 1 == widths_.size()) {
            rights.push_back(-1);
            break;
        }
        x += widths_[i];
        rights.push_back(x);
    }
    SendMessage(SB_SETPARTS, rights.size(), reinterpret_cast<LPARAM>(rights.data()));
}

CStatusBarCtrl& CStatusBar::GetStatusBarCtrl() const {
    control_.m_hWnd = m_hWnd;
    return control_;
}

CSize CStatusBar::CalcFixedLayout(BOOL stretch, BOOL horizontal) {
    platform::win::Window* w = platform::win::Lookup(m_hWnd);
    // Without a window the height falls back to 22, the one CreateEx asks for.
    int height = w ? platform::win::StatusBarHeight(w) : 22;
    return CSize(stretch && horizontal ? 32767 : 100, height);
}

// ---- the file dialog ----

CFileDialog::CFileDialog(BOOL openFileDialog, LPCTSTR defaultExtension, LPCTSTR fileName, DWORD flags, LPCTSTR filter,
                         CWnd* parent, DWORD)
    : open_(openFileDialog) {
    m_pParentWnd = parent;
    m_ofn.lStructSize = sizeof m_ofn;
    // The structure points into this object, so the dialog must stay where it was built. The
    // extension and filter are kept as pointers, so the caller's strings must last until DoModal.
    m_ofn.lpstrFile = file_;
    m_ofn.nMaxFile = sizeof file_;
    m_ofn.lpstrDefExt = defaultExtension;
    m_ofn.lpstrFilter = filter;
    m_ofn.Flags = flags | OFN_EXPLORER;
    if (fileName) std::strncpy(file_, fileName, sizeof file_ - 1);
}

INT_PTR CFileDialog::DoModal() {
    // The owner is chosen when the dialog opens, not at construction: the parent, else the main
    // window, else none.
    m_ofn.hwndOwner = m_pParentWnd ? m_pParentWnd->m_hWnd : (AfxGetMainWnd() ? AfxGetMainWnd()->m_hWnd : nullptr);
    BOOL ok = open_ ? GetOpenFileNameA(&m_ofn) : GetSaveFileNameA(&m_ofn);
    // A dialog that failed to open gives IDCANCEL too, just like one the user closed.
    return ok ? IDOK : IDCANCEL;
}

CString CFileDialog::GetFileName() const {
    CString path = GetPathName();
    // Either separator counts, whichever comes last. With neither, both searches give -1 and
    // Mid(0) keeps the whole path.
    int cut = std::max(path.ReverseFind('/'), path.ReverseFind('\\'));
    return path.Mid(cut + 1);
}

CString CFileDialog::GetFileExt() const {
    CString name = GetFileName();
    // Searches the bare name, so a dot in a folder does not count: "/a.b/c" has no extension, and
    // "x.tar.gz" gives "gz".
    int dot = name.ReverseFind('.');
    return dot < 0 ? CString() : name.Mid(dot + 1);
}
