// The class library's controls, control bars and the file dialog: thin wrappers that
// send the controls' messages.
#pragma once

#include <vector>

#include "platform/windows/AfxWin.h"
#include "platform/windows/ShellDialogs.h"

// Control bar styles, kept by the bar object apart from its window style.
#define CBRS_ALIGN_LEFT 0x1000L
#define CBRS_ALIGN_TOP 0x2000L
#define CBRS_ALIGN_RIGHT 0x4000L
#define CBRS_ALIGN_BOTTOM 0x8000L
#define CBRS_ALIGN_ANY 0xF000L
#define CBRS_BORDER_LEFT 0x0100L
#define CBRS_BORDER_TOP 0x0200L
#define CBRS_BORDER_RIGHT 0x0400L
#define CBRS_BORDER_BOTTOM 0x0800L
#define CBRS_BORDER_ANY 0x0F00L
#define CBRS_TOOLTIPS 0x0010L
#define CBRS_FLYBY 0x0020L
#define CBRS_FLOAT_MULTI 0x0040L
#define CBRS_BORDER_3D 0x0080L
#define CBRS_HIDE_INPLACE 0x0008L
#define CBRS_SIZE_DYNAMIC 0x0004L
#define CBRS_SIZE_FIXED 0x0002L
#define CBRS_FLOATING 0x0001L
#define CBRS_GRIPPER 0x00400000L
#define CBRS_NOALIGN 0x00000000L
// The border goes on the edge that faces the rest of the parent: a top bar has it below, 0x2000 |
// 0x0800 = 0x2800, and a bottom bar has it above.
#define CBRS_TOP (CBRS_ALIGN_TOP | CBRS_BORDER_BOTTOM)
#define CBRS_BOTTOM (CBRS_ALIGN_BOTTOM | CBRS_BORDER_TOP)
// Cuts the bar bits out of a style that also holds window bits: WS_CHILD | WS_VISIBLE | CBRS_TOP
// is 0x50002800, and masked with this it is 0x2800. The gripper is the one bar bit above the low
// word, and it has the same value as WS_DLGFRAME.
#define CBRS_ALL 0x0040FFFFL
#define LM_STRETCH 0x01
#define LM_HORZ 0x02
#define SBPS_NORMAL 0x0000
#define SBPS_NOBORDERS SBT_NOBORDERS
#define SBPS_POPOUT SBT_POPOUT
#define SBPS_STRETCH 0x0800

class CStatic : public CWnd {
public:
    BOOL Create(LPCTSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id = 0xFFFF) {
        return CWnd::Create("Static", text, style, rect, parent, id);
    }
    HICON SetIcon(HICON icon) { return reinterpret_cast<HICON>(SendMessage(STM_SETICON, reinterpret_cast<WPARAM>(icon))); }
    HICON GetIcon() const { return reinterpret_cast<HICON>(SendMessage(STM_GETICON)); }
    // Returns the bitmap it replaces, which the caller deletes once it is no longer needed. The
    // control needs SS_BITMAP among its styles to draw the new one.
    HBITMAP SetBitmap(HBITMAP bitmap) {
        return reinterpret_cast<HBITMAP>(SendMessage(STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap)));
    }
    HBITMAP GetBitmap() const { return reinterpret_cast<HBITMAP>(SendMessage(STM_GETIMAGE, IMAGE_BITMAP)); }
};

class CButton : public CWnd {
public:
    BOOL Create(LPCTSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
        return CWnd::Create("Button", text, style, rect, parent, id);
    }
    // 0 is unchecked, 1 checked and 2 the grey state of a three-state button, so a plain true test
    // also accepts the grey one.
    int GetCheck() const { return static_cast<int>(SendMessage(BM_GETCHECK)); }
    void SetCheck(int check) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(check)); }
};

class CEdit : public CWnd {
public:
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) { return CWnd::Create("Edit", nullptr, style, rect, parent, id); }
    // Start 0 with end -1 selects the whole text; start -1 drops the selection. EM_SETSEL does not
    // scroll by itself, so a second message brings the caret into view unless noScroll is set.
    void SetSel(int start, int end, BOOL noScroll = FALSE) {
        SendMessage(EM_SETSEL, static_cast<WPARAM>(start), end);
        if (!noScroll) SendMessage(EM_SCROLLCARET);
    }
    // Takes both ends packed in one value, start in the low word and end in the high one. The
    // casts to short keep -1 alive: 0xFFFF0000 splits into 0 and 0xFFFF, which becomes -1, and the
    // whole text is selected. Positions above 32767 need the overload with two ints.
    void SetSel(DWORD selection, BOOL noScroll = FALSE) {
        SetSel(static_cast<short>(LOWORD(selection)), static_cast<short>(HIWORD(selection)), noScroll);
    }
    // Reads the ends through the two pointers, since the message's return value has just 16 bits
    // for each. With nothing selected, start and end are equal and give the caret position.
    void GetSel(int& start, int& end) const {
        DWORD s = 0, e = 0;
        SendMessage(EM_GETSEL, reinterpret_cast<WPARAM>(&s), reinterpret_cast<LPARAM>(&e));
        start = static_cast<int>(s), end = static_cast<int>(e);
    }
    void ReplaceSel(LPCTSTR text, BOOL canUndo = FALSE) { SendMessage(EM_REPLACESEL, canUndo, reinterpret_cast<LPARAM>(text)); }
    // 0 asks for the largest limit the control supports, not for an empty field. The limit holds
    // for what the user enters; it neither shortens text already there nor stops the program from
    // setting more.
    void LimitText(int chars = 0) { SendMessage(EM_LIMITTEXT, static_cast<WPARAM>(chars)); }
    void SetLimitText(UINT chars) { SendMessage(EM_SETLIMITTEXT, chars); }
    BOOL SetReadOnly(BOOL readOnly = TRUE) { return static_cast<BOOL>(SendMessage(EM_SETREADONLY, readOnly)); }
};

class CComboBox : public CWnd {
public:
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) { return CWnd::Create("ComboBox", nullptr, style, rect, parent, id); }
    // Returns the new entry's index, negative on failure. With CBS_SORT the text lands at its
    // sorted place, so SetItemData has to be given this index, not the last one.
    int AddString(LPCTSTR text) { return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text))); }
    int InsertString(int index, LPCTSTR text) {
        return static_cast<int>(SendMessage(CB_INSERTSTRING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text)));
    }
    // Returns how many entries are left. Later entries move down by one, so a loop that deletes
    // several has to run from the highest index.
    int DeleteString(UINT index) { return static_cast<int>(SendMessage(CB_DELETESTRING, index)); }
    void ResetContent() { SendMessage(CB_RESETCONTENT); }
    int GetCount() const { return static_cast<int>(SendMessage(CB_GETCOUNT)); }
    int GetCurSel() const { return static_cast<int>(SendMessage(CB_GETCURSEL)); }
    // -1 clears the selection, and the result is then -1 as well although nothing failed. The
    // parent gets no CBN_SELCHANGE for a change made this way.
    int SetCurSel(int index) { return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(index))); }
    // The buffer needs room for GetLBTextLen(index) + 1 characters, as the closing 0 is written
    // too and no size is passed.
    int GetLBText(int index, LPTSTR buffer) const {
        return static_cast<int>(SendMessage(CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer)));
    }
    void GetLBText(int index, CString& text) const;
    int GetLBTextLen(int index) const { return static_cast<int>(SendMessage(CB_GETLBTEXTLEN, static_cast<WPARAM>(index))); }
    // Finds an entry that begins with the text, whatever the letter case. The search starts after
    // start and wraps: with 5 entries and start 2 the order is 3, 4, 0, 1, 2.
    int FindString(int start, LPCTSTR text) const {
        return static_cast<int>(SendMessage(CB_FINDSTRING, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(text)));
    }
    // Letter case ignored; -1 starts at the first entry.
    int FindStringExact(int start, LPCTSTR text) const {
        return static_cast<int>(SendMessage(CB_FINDSTRINGEXACT, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(text)));
    }
    int SelectString(int start, LPCTSTR text) {
        return static_cast<int>(SendMessage(CB_SELECTSTRING, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(text)));
    }
    int SetItemData(int index, DWORD_PTR data) {
        return static_cast<int>(SendMessage(CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(data)));
    }
    // A failure comes back as -1 turned unsigned, with all bits set, so stored data of that value
    // cannot be told from an error.
    DWORD_PTR GetItemData(int index) const { return static_cast<DWORD_PTR>(SendMessage(CB_GETITEMDATA, static_cast<WPARAM>(index))); }
};

class CListBox : public CWnd {
public:
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) { return CWnd::Create("ListBox", nullptr, style, rect, parent, id); }
    int AddString(LPCTSTR text) { return static_cast<int>(SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text))); }
    int InsertString(int index, LPCTSTR text) {
        return static_cast<int>(SendMessage(LB_INSERTSTRING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text)));
    }
    int DeleteString(UINT index) { return static_cast<int>(SendMessage(LB_DELETESTRING, index)); }
    void ResetContent() { SendMessage(LB_RESETCONTENT); }
    int GetCount() const { return static_cast<int>(SendMessage(LB_GETCOUNT)); }
    int GetText(int index, LPTSTR buffer) const {
        return static_cast<int>(SendMessage(LB_GETTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer)));
    }
    void GetText(int index, CString& text) const;
    int GetTextLen(int index) const { return static_cast<int>(SendMessage(LB_GETTEXTLEN, static_cast<WPARAM>(index))); }
    // Positive when the entry is selected, 0 when it is not and -1 for a bad index, so test for >
    // 0.
    int GetSel(int index) const { return static_cast<int>(SendMessage(LB_GETSEL, static_cast<WPARAM>(index))); }
    // The flag goes in wParam and the index in lParam, the reverse of SetItemData. Index -1
    // applies the flag to every entry. This is for multiple-selection lists; a single-selection
    // one needs SetCurSel.
    int SetSel(int index, BOOL select = TRUE) { return static_cast<int>(SendMessage(LB_SETSEL, select, index)); }
    int GetSelCount() const { return static_cast<int>(SendMessage(LB_GETSELCOUNT)); }
    // Writes at most max indices into items and returns how many it wrote. GetSelCount gives the
    // size to reserve; both return -1 for a single-selection list.
    int GetSelItems(int max, LPINT items) const {
        return static_cast<int>(SendMessage(LB_GETSELITEMS, static_cast<WPARAM>(max), reinterpret_cast<LPARAM>(items)));
    }
    int GetCurSel() const { return static_cast<int>(SendMessage(LB_GETCURSEL)); }
    int SetCurSel(int index) { return static_cast<int>(SendMessage(LB_SETCURSEL, static_cast<WPARAM>(index))); }
    int FindString(int start, LPCTSTR text) const {
        return static_cast<int>(SendMessage(LB_FINDSTRING, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(text)));
    }
    int FindStringExact(int start, LPCTSTR text) const {
        return static_cast<int>(SendMessage(LB_FINDSTRINGEXACT, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(text)));
    }
    int SelectString(int start, LPCTSTR text) {
        return static_cast<int>(SendMessage(LB_SELECTSTRING, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(text)));
    }
    int SetItemData(int index, DWORD_PTR data) {
        return static_cast<int>(SendMessage(LB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(data)));
    }
    DWORD_PTR GetItemData(int index) const { return static_cast<DWORD_PTR>(SendMessage(LB_GETITEMDATA, static_cast<WPARAM>(index))); }
};

// A report-view list.
class CListCtrl : public CWnd {
public:
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) { return CWnd::Create("SysListView32", nullptr, style, rect, parent, id); }
    int InsertColumn(int column, LPCTSTR heading, int format = LVCFMT_LEFT, int width = -1, int subItem = -1);
    int InsertColumn(int column, const LVCOLUMNA* info) {
        return static_cast<int>(SendMessage(LVM_INSERTCOLUMNA, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(info)));
    }
    int InsertItem(int item, LPCTSTR text);
    // The place comes from item->iItem, as wParam stays 0. iSubItem has to be 0: the texts of the
    // other columns are set afterwards with SetItemText.
    int InsertItem(const LVITEMA* item) { return static_cast<int>(SendMessage(LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(item))); }
    BOOL SetItemText(int item, int subItem, LPCTSTR text);
    CString GetItemText(int item, int subItem) const;
    int GetItemText(int item, int subItem, LPTSTR buffer, int size) const;
    BOOL DeleteItem(int item) { return static_cast<BOOL>(SendMessage(LVM_DELETEITEM, static_cast<WPARAM>(item))); }
    BOOL DeleteAllItems() { return static_cast<BOOL>(SendMessage(LVM_DELETEALLITEMS)); }
    int GetItemCount() const { return static_cast<int>(SendMessage(LVM_GETITEMCOUNT)); }
    // The zero mask in wParam means that the whole extended style is replaced. To add one bit,
    // pass GetExtendedStyle() | bit. Returns the former style.
    DWORD SetExtendedStyle(DWORD style) { return static_cast<DWORD>(SendMessage(LVM_SETEXTENDEDLISTVIEWSTYLE, 0, style)); }
    DWORD GetExtendedStyle() const { return static_cast<DWORD>(SendMessage(LVM_GETEXTENDEDLISTVIEWSTYLE)); }
    // Starts after item, so -1 begins at the first. To walk the selected rows, pass LVNI_SELECTED
    // and feed each result back in until -1 comes.
    int GetNextItem(int item, int flags) const { return static_cast<int>(SendMessage(LVM_GETNEXTITEM, static_cast<WPARAM>(item), flags)); }
    BOOL SetItemState(int item, UINT state, UINT mask);
    UINT GetItemState(int item, UINT mask) const { return static_cast<UINT>(SendMessage(LVM_GETITEMSTATE, static_cast<WPARAM>(item), mask)); }
    int GetColumnWidth(int column) const { return static_cast<int>(SendMessage(LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(column))); }
    BOOL GetSubItemRect(int item, int subItem, int area, CRect& rect) const;
    BOOL EnsureVisible(int item, BOOL partialOk) { return static_cast<BOOL>(SendMessage(LVM_ENSUREVISIBLE, static_cast<WPARAM>(item), partialOk)); }
};

class CDateTimeCtrl : public CWnd {
public:
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) { return CWnd::Create("SysDateTimePick32", nullptr, style, rect, parent, id); }
    // 0 (GDT_VALID) is the success value here. 1 (GDT_NONE) means that the box of a DTS_SHOWNONE
    // control is cleared, and time then holds no date. A plain true test would read this
    // backwards.
    DWORD GetTime(LPSYSTEMTIME time) const {
        return static_cast<DWORD>(SendMessage(DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(time)));
    }
    DWORD GetTime(CTime& time) const;
    // GDT_VALID is fixed, so this overload sets a time but cannot switch a DTS_SHOWNONE control to
    // no date.
    BOOL SetTime(const SYSTEMTIME* time) {
        return static_cast<BOOL>(SendMessage(DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(time)));
    }
    BOOL SetTime(const CTime& time);
    BOOL SetFormat(LPCTSTR format) { return static_cast<BOOL>(SendMessage(DTM_SETFORMATA, 0, reinterpret_cast<LPARAM>(format))); }
};

class CIPAddressCtrl : public CWnd {
public:
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) { return CWnd::Create("SysIPAddress32", nullptr, style, rect, parent, id); }
    // The first field becomes the highest byte: 1, 2, 3, 4 is sent as 0x01020304.
    void SetAddress(BYTE a, BYTE b, BYTE c, BYTE d) { SendMessage(IPM_SETADDRESS, 0, static_cast<LPARAM>(MAKEIPADDRESS(a, b, c, d))); }
    void SetAddress(DWORD address) { SendMessage(IPM_SETADDRESS, 0, static_cast<LPARAM>(address)); }
    // The number of fields that are not blank.
    int GetAddress(BYTE& a, BYTE& b, BYTE& c, BYTE& d) const;
    // Same byte order as SetAddress, first field highest, which on a little-endian machine is not
    // network byte order. Returns the number of filled fields; a blank one counts as 0 in the
    // address, so just the result tells blank from 0.
    int GetAddress(DWORD& address) const {
        return static_cast<int>(SendMessage(IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&address)));
    }
    void ClearAddress() { SendMessage(IPM_CLEARADDRESS); }
    BOOL IsBlank() const { return static_cast<BOOL>(SendMessage(IPM_ISBLANK)); }
    void SetFieldFocus(WORD field) { SendMessage(IPM_SETFOCUS, field); }
};

class CProgressCtrl : public CWnd {
public:
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) { return CWnd::Create("msctls_progress32", nullptr, style, rect, parent, id); }
    // Both ends travel as 16-bit halves of one value, so limits above 32767 need SetRange32.
    void SetRange(short lower, short upper) { SendMessage(PBM_SETRANGE, 0, MAKELPARAM(lower, upper)); }
    void SetRange32(int lower, int upper) { SendMessage(PBM_SETRANGE32, static_cast<WPARAM>(lower), upper); }
    void GetRange(int& lower, int& upper) const {
        PBRANGE r{};
        SendMessage(PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&r));
        lower = r.iLow, upper = r.iHigh;
    }
    int SetPos(int pos) { return static_cast<int>(SendMessage(PBM_SETPOS, static_cast<WPARAM>(pos))); }
    int GetPos() const { return static_cast<int>(SendMessage(PBM_GETPOS)); }
    int OffsetPos(int delta) { return static_cast<int>(SendMessage(PBM_DELTAPOS, static_cast<WPARAM>(delta))); }
    int SetStep(int step) { return static_cast<int>(SendMessage(PBM_SETSTEP, static_cast<WPARAM>(step))); }
    // Moves by the step from SetStep, 10 unless set, and returns the former position. Past the
    // upper end the bar starts over, whereas OffsetPos stops there.
    int StepIt() { return static_cast<int>(SendMessage(PBM_STEPIT)); }
    COLORREF SetBarColor(COLORREF c) { return static_cast<COLORREF>(SendMessage(PBM_SETBARCOLOR, 0, c)); }
    COLORREF SetBkColor(COLORREF c) { return static_cast<COLORREF>(SendMessage(PBM_SETBKCOLOR, 0, c)); }
};

class CToolBarCtrl : public CWnd {
public:
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) { return CWnd::Create("ToolbarWindow32", nullptr, style, rect, parent, id); }
    // Tells the control which size of TBBUTTON the program was built with, so it must be sent
    // before the first AddButtons or InsertButton.
    void SetButtonStructSize(int size) { SendMessage(TB_BUTTONSTRUCTSIZE, static_cast<WPARAM>(size)); }
    BOOL AddButtons(int count, LPTBBUTTON buttons) {
        return static_cast<BOOL>(SendMessage(TB_ADDBUTTONSA, static_cast<WPARAM>(count), reinterpret_cast<LPARAM>(buttons)));
    }
    BOOL InsertButton(int index, LPTBBUTTON button) {
        return static_cast<BOOL>(SendMessage(TB_INSERTBUTTONA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(button)));
    }
    BOOL DeleteButton(int index) { return static_cast<BOOL>(SendMessage(TB_DELETEBUTTON, static_cast<WPARAM>(index))); }
    int GetButtonCount() const { return static_cast<int>(SendMessage(TB_BUTTONCOUNT)); }
    BOOL GetButton(int index, LPTBBUTTON button) const {
        return static_cast<BOOL>(SendMessage(TB_GETBUTTON, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(button)));
    }
    // -1 for an id without a button. Indices shift when buttons are inserted or deleted, so look
    // them up anew rather than keep them.
    int CommandToIndex(UINT id) const { return static_cast<int>(SendMessage(TB_COMMANDTOINDEX, id)); }
    CImageList* SetImageList(CImageList* list);
    CImageList* SetHotImageList(CImageList* list);
    // The texts end each with a 0, the list with a second 0; the index of the first.
    int AddStrings(LPCTSTR texts) { return static_cast<int>(SendMessage(TB_ADDSTRINGA, 0, reinterpret_cast<LPARAM>(texts))); }
    // A non-zero wParam marks lParam as a string resource id; with 0, as in AddStrings, it is a
    // pointer to the texts.
    int AddString(UINT stringId) { return static_cast<int>(SendMessage(TB_ADDSTRINGA, 1, stringId)); }
    // One text, without the list's second 0 that AddStrings needs; the index of the text.
    int AddString(LPCTSTR text);
    BOOL CheckButton(int id, BOOL check = TRUE) { return static_cast<BOOL>(SendMessage(TB_CHECKBUTTON, static_cast<WPARAM>(id), MAKELPARAM(check, 0))); }
    BOOL IsButtonChecked(int id) const { return SendMessage(TB_ISBUTTONCHECKED, static_cast<WPARAM>(id)) > 0; }
    BOOL EnableButton(int id, BOOL enable = TRUE) { return static_cast<BOOL>(SendMessage(TB_ENABLEBUTTON, static_cast<WPARAM>(id), MAKELPARAM(enable, 0))); }
    // Replaces all the state bits at once: TBSTATE_CHECKED alone also disables the button, since
    // TBSTATE_ENABLED is then missing. Start from GetState to change a single bit.
    BOOL SetState(int id, UINT state) { return static_cast<BOOL>(SendMessage(TB_SETSTATE, static_cast<WPARAM>(id), MAKELPARAM(state, 0))); }
    int GetState(int id) const { return static_cast<int>(SendMessage(TB_GETSTATE, static_cast<WPARAM>(id))); }
    BOOL SetButtonSize(CSize size) { return static_cast<BOOL>(SendMessage(TB_SETBUTTONSIZE, 0, MAKELPARAM(size.cx, size.cy))); }
    BOOL SetBitmapSize(CSize size) { return static_cast<BOOL>(SendMessage(TB_SETBITMAPSIZE, 0, MAKELPARAM(size.cx, size.cy))); }
    DWORD GetButtonSize() const { return static_cast<DWORD>(SendMessage(TB_GETBUTTONSIZE)); }
    BOOL SetButtonInfo(int id, TBBUTTONINFOA* info) {
        return static_cast<BOOL>(SendMessage(TB_SETBUTTONINFOA, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(info)));
    }
    int GetButtonInfo(int id, TBBUTTONINFOA* info) const {
        return static_cast<int>(SendMessage(TB_GETBUTTONINFOA, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(info)));
    }
    BOOL GetItemRect(int index, LPRECT rect) const {
        return static_cast<BOOL>(SendMessage(TB_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(rect)));
    }
    BOOL GetRect(int id, LPRECT rect) const {
        return static_cast<BOOL>(SendMessage(TB_GETRECT, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(rect)));
    }
    void SetStyle(DWORD style) { SendMessage(TB_SETSTYLE, 0, style); }
    DWORD GetStyle() const { return static_cast<DWORD>(SendMessage(TB_GETSTYLE)); }
    DWORD SetExtendedStyle(DWORD style) { return static_cast<DWORD>(SendMessage(TB_SETEXTENDEDSTYLE, 0, style)); }
    DWORD GetExtendedStyle() const { return static_cast<DWORD>(SendMessage(TB_GETEXTENDEDSTYLE)); }
    // 0 or more is the index of the button under the point. A negative result means that there is
    // none, and its absolute value names a separator or the nearest button.
    int HitTest(LPPOINT point) const { return static_cast<int>(SendMessage(TB_HITTEST, 0, reinterpret_cast<LPARAM>(point))); }
    void AutoSize() { SendMessage(TB_AUTOSIZE); }
    void SetMaxTextRows(int rows) { SendMessage(TB_SETMAXTEXTROWS, static_cast<WPARAM>(rows)); }
    HWND GetToolTips() const { return reinterpret_cast<HWND>(SendMessage(TB_GETTOOLTIPS)); }

private:
    // Plain pointers: destroying this object leaves the image lists alone.
    CImageList* images_ = nullptr;
    CImageList* hotImages_ = nullptr;
};

class CStatusBarCtrl : public CWnd {
public:
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) { return CWnd::Create("msctls_statusbar32", nullptr, style, rect, parent, id); }
    // The pane number takes the low byte and the drawing type the bits above it: pane 2 with
    // SBT_NOBORDERS (0x0100) gives 0x0102.
    BOOL SetText(LPCTSTR text, int pane, int type) {
        return static_cast<BOOL>(SendMessage(SB_SETTEXTA, static_cast<WPARAM>(pane | type), reinterpret_cast<LPARAM>(text)));
    }
    CString GetText(int pane, int* type = nullptr) const;
    // The array holds right edges, not widths: {100, 250, -1} makes panes of 100 and 150 pixels
    // and a last one that runs to the end of the bar.
    BOOL SetParts(int count, int* rights) { return static_cast<BOOL>(SendMessage(SB_SETPARTS, static_cast<WPARAM>(count), reinterpret_cast<LPARAM>(rights))); }
    int GetParts(int count, int* rights) const { return static_cast<int>(SendMessage(SB_GETPARTS, static_cast<WPARAM>(count), reinterpret_cast<LPARAM>(rights))); }
    COLORREF SetBkColor(COLORREF c) { return static_cast<COLORREF>(SendMessage(SB_SETBKCOLOR, 0, c)); }
    void SetMinHeight(int height) { SendMessage(SB_SETMINHEIGHT, static_cast<WPARAM>(height)); }
    BOOL GetRect(int pane, LPRECT rect) const {
        return static_cast<BOOL>(SendMessage(SB_GETRECT, static_cast<WPARAM>(pane), reinterpret_cast<LPARAM>(rect)));
    }
};

// A bar placed by its parent's RepositionBars: aligned at the top or the bottom of the
// parent's client area, as its bar style says.
class CControlBar : public CWnd {
    DECLARE_DYNAMIC(CControlBar)
public:
    DWORD m_dwStyle = 0;
    int m_cxLeftBorder = 6, m_cxRightBorder = 0, m_cyTopBorder = 2, m_cyBottomBorder = 2;
    DWORD GetBarStyle() const { return m_dwStyle; }
    // Replaces all the bar bits and does no more than store them, so the bar does not move until
    // it is laid out again.
    void SetBarStyle(DWORD style) { m_dwStyle = style; }
    virtual CSize CalcFixedLayout(BOOL stretch, BOOL horizontal);
    virtual CSize CalcDynamicLayout(int length, DWORD mode);
};

class CToolBar : public CControlBar {
    DECLARE_DYNAMIC(CToolBar)
public:
    CToolBar();
    BOOL Create(CWnd* parent, DWORD style = WS_CHILD | WS_VISIBLE | CBRS_TOP, UINT id = AFX_IDW_TOOLBAR);
    // The control's own styles come in a separate argument because their bits overlap with the
    // bar's: TBSTYLE_FLAT and CBRS_BORDER_BOTTOM are both 0x0800.
    BOOL CreateEx(CWnd* parent, DWORD controlStyle = TBSTYLE_FLAT, DWORD style = WS_CHILD | WS_VISIBLE | CBRS_ALIGN_TOP,
                  CRect borders = CRect(0, 0, 0, 0), UINT id = AFX_IDW_TOOLBAR);
    // The toolbar control of the same window.
    CToolBarCtrl& GetToolBarCtrl() const;
    void SetSizes(SIZE button, SIZE image);
    // Drops the control's success flag; call GetToolBarCtrl().GetItemRect to learn whether the
    // button was found.
    void GetItemRect(int index, LPRECT rect) const { GetToolBarCtrl().GetItemRect(index, rect); }
    int CommandToIndex(UINT id) const { return GetToolBarCtrl().CommandToIndex(id); }
    CSize CalcFixedLayout(BOOL stretch, BOOL horizontal) override;
    CSize CalcDynamicLayout(int length, DWORD mode) override;

private:
    // Mutable because the const GetToolBarCtrl hands it out as a non-const reference.
    mutable CToolBarCtrl control_;
};

class CStatusBar : public CControlBar {
    DECLARE_DYNAMIC(CStatusBar)
public:
    BOOL Create(CWnd* parent, DWORD style = WS_CHILD | WS_VISIBLE | CBRS_BOTTOM, UINT id = AFX_IDW_STATUS_BAR);
    BOOL CreateEx(CWnd* parent, DWORD controlStyle = 0, DWORD style = WS_CHILD | WS_VISIBLE | CBRS_BOTTOM,
                  UINT id = AFX_IDW_STATUS_BAR);
    // One pane per id; an id's string resource is its first text (ID_SEPARATOR: none).
    BOOL SetIndicators(const UINT* ids, int count);
    BOOL SetPaneText(int index, LPCTSTR text, BOOL update = TRUE);
    CString GetPaneText(int index) const { return GetStatusBarCtrl().GetText(index); }
    void SetPaneInfo(int index, UINT id, UINT style, int width);
    CStatusBarCtrl& GetStatusBarCtrl() const;
    CSize CalcFixedLayout(BOOL stretch, BOOL horizontal) override;

private:
    mutable CStatusBarCtrl control_;
    std::vector<int> widths_;
};

class CFileDialog : public CDialog {
public:
    explicit CFileDialog(BOOL openFileDialog, LPCTSTR defaultExtension = nullptr, LPCTSTR fileName = nullptr,
                         DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCTSTR filter = nullptr,
                         CWnd* parent = nullptr, DWORD size = 0);
    INT_PTR DoModal() override;
    CString GetPathName() const { return CString(m_ofn.lpstrFile); }
    CString GetFileName() const;
    CString GetFileExt() const;

    // Starts zeroed, so a member nobody sets is null or 0, which the system's file dialog takes as
    // not given.
    OPENFILENAMEA m_ofn{};

private:
    BOOL open_;
    // MAX_PATH counts the closing 0, which leaves 259 characters for the path.
    char file_[MAX_PATH]{};
};
