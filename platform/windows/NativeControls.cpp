// The native controls: button, edit, drop-down combo box, list box, report list view and
// date picker. The Windows side keeps what Windows rules decide (sorted order, selection
// answers, item data, notifications); the toolkit widget shows it.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "platform/kernel/Kernel.h"
#include "platform/windows/WindowInternal.h"

namespace platform::win {
namespace {

// Gives the window its control data, made on first use. The cast is unchecked, so a given window
// must be asked for the same T throughout: each control procedure names one type, and OnNotice
// uses ListData for a combo box just as ComboBoxProc does.
template <class T>
T* DataOf(Window* w) {
    if (!w->data) w->data = std::make_unique<T>();
    return static_cast<T*>(w->data.get());
}

// Null both when the window has no widget and when the widget is of another type, so callers test
// the result. The combo box and list box procedures go on keeping their items without one.
template <class T>
T* WidgetAs(Window* w) {
    return dynamic_cast<T*>(w->native.get());
}

// Letter case ignored, as the controls' sorting and exact searches do.
int CompareNoCase(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Going through unsigned char puts bytes from 0x80 up after ASCII and keeps negative
        // values away from tolower, which does not accept them. Those high bytes keep their own
        // case, so only ASCII letters are folded.
        int x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x < 0x80) x = std::tolower(x);
        if (y < 0x80) y = std::tolower(y);
        if (x != y) return x < y ? -1 : 1;
    }
    // When the common part is equal the shorter string comes first: "ab" against "ABC" gives -1,
    // "ABC" against "abc" gives 0.
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// An empty prefix matches any string, so a prefix search for "" stops at the first item it looks
// at.
bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && CompareNoCase(s.substr(0, prefix.size()), prefix) == 0;
}

// For messages that carry no buffer size. The text is copied whole with its closing zero, so the
// caller must have room for the length plus one, the length being what the matching length message
// returns: "Paris" writes 6 bytes and returns 5. With a null buffer just the length is returned.
LRESULT CopyOut(const std::string& text, LPARAM buffer) {
    if (buffer) std::memcpy(reinterpret_cast<char*>(buffer), text.c_str(), text.size() + 1);
    return static_cast<LRESULT>(text.size());
}

// For messages that carry a buffer size. At most size - 1 characters are copied, then the closing
// zero: "Monday" with size 4 leaves "Mon" and returns 3. A null buffer or a size below 1 writes
// nothing and returns 0.
LRESULT CopyOut(const std::string& text, char* buffer, int size) {
    if (!buffer || size <= 0) return 0;
    int n = std::min<int>(size - 1, static_cast<int>(text.size()));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    return n;
}

// Uses the window's own font, or the dialog font when it has none. It reads w->font, so the
// WM_SETFONT cases run the default handling first and call this afterwards.
void ApplyFont(Window* w) {
    if (w->native) w->native->SetFont(FontSpecOf(LogFontOf(w->font ? w->font : DialogFontHandle())));
}

// ---- lists (combo box and list box) ----

struct ListData : ControlData {
    // The two vectors run in parallel: itemData[i] belongs to items[i], so an insert, delete or
    // clear must touch both.
    std::vector<std::string> items;
    std::vector<LPARAM> itemData;
    int single = -1;  // the combo box's selection
};

// Returns the place the item took, or -1 when the index is refused. Items, item data and widget
// rows change together here, so one index stays valid for all three.
int InsertItem(Window* w, ListData* d, int index, const std::string& text, bool sorted) {
    if (sorted) {
        index = static_cast<int>(d->items.size());
        // Stops at the first item greater than the text, so equal items keep their order of
        // arrival: "b" added to "A", "B", "c" lands at 2. If nothing is greater, the item goes to
        // the end.
        for (int i = 0; i < static_cast<int>(d->items.size()); ++i)
            if (CompareNoCase(d->items[i], text) > 0) {
                index = i;
                break;
            }
    } else if (index < 0 || index > static_cast<int>(d->items.size())) {
        // An index beyond the end is refused before anything changes, while a negative one
        // appends. With 3 items, -1 and 3 both append and 4 returns -1.
        if (index > static_cast<int>(d->items.size())) return -1;
        index = static_cast<int>(d->items.size());
    }
    d->items.insert(d->items.begin() + index, text);
    d->itemData.insert(d->itemData.begin() + index, 0);
    if (auto* list = WidgetAs<ui::ListWidget>(w)) list->Insert(index, text);
    // An item put in at or before the selected one moves the selection down by one, so it stays on
    // the same text: selection 2 with an insert at 1 becomes 3. No selection is -1, below any
    // index, and stays as it is.
    if (d->single >= index) d->single++;
    TraceText(w, &text);
    return index;
}

// Looks from the item after start and wraps round, so the start item itself comes last: with three
// items and start 1 the order is 2, 0, 1. Returns -1 for null text or no match.
int FindItem(const ListData& d, WPARAM start, LPARAM text, bool exact) {
    if (!text) return -1;
    std::string t = reinterpret_cast<const char*>(text);
    int n = static_cast<int>(d.items.size());
    // WPARAM is unsigned and as wide as a pointer; the step through INT_PTR brings a passed -1
    // back as -1.
    int first = static_cast<int>(static_cast<INT_PTR>(start));
    // A start out of range counts as -1, which makes the first item looked at (-1 + 1) % n = 0.
    // With an empty list the loop below does not run, so there is no division by zero.
    if (first < -1 || first >= n) first = -1;
    for (int k = 1; k <= n; ++k) {
        int i = (first + k) % n;
        if (exact ? CompareNoCase(d.items[i], t) == 0 : StartsWithNoCase(d.items[i], t)) return i;
    }
    return -1;
}

}  // namespace

// Makes the toolkit widget for a control and puts it on the parent's canvas, so the parent must
// have its canvas before its controls are made. Text, font and enabled state are handed over here
// because they may have been set before the widget existed.
void CreateNativeWidget(Window* w) {
    ui::Canvas* parent = w->parent->SurfaceCanvas();
    ui::Rect r = BoundsInParentCanvas(w);
    switch (w->cls->kind) {
    case Kind::Button: {
        // The button type is a number in the low style bits, not a set of flags, so it is masked
        // out and compared whole. A type not named below, such as BS_PUSHBUTTON, stays a plain
        // push button.
        DWORD type = w->style & BS_TYPEMASK;
        ui::ButtonKind kind = ui::ButtonKind::Push;
        if (type == BS_GROUPBOX) kind = ui::ButtonKind::GroupBox;
        else if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE)
            kind = ui::ButtonKind::CheckBox;
        else if (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) kind = ui::ButtonKind::Radio;
        else if (type == BS_DEFPUSHBUTTON) kind = ui::ButtonKind::DefaultPush;
        w->native = ui::CreateButton(w, parent, r, kind, w->text);
        break;
    }
    case Kind::Edit: {
        // 0, 1 and 2 mean left, centre and right. ES_CENTER wins if both style bits are set.
        int align = (w->style & ES_CENTER) ? 1 : (w->style & ES_RIGHT) ? 2 : 0;
        auto edit = ui::CreateEdit(w, parent, r, (w->style & ES_MULTILINE) != 0, (w->style & ES_PASSWORD) != 0,
                                   (w->style & ES_READONLY) != 0, align);
        edit->SetText(w->text);
        w->native = std::move(edit);
        break;
    }
    case Kind::ComboBox: w->native = ui::CreateDropDown(w, parent, r); break;
    case Kind::ListBox:
        // Either style makes a widget with multiple selection. ListBoxProc tests the same two bits
        // to decide which messages it accepts, so the two tests must stay alike.
        w->native = ui::CreateListBox(w, parent, r, (w->style & (LBS_EXTENDEDSEL | LBS_MULTIPLESEL)) != 0);
        break;
    case Kind::ListView:
        w->native = ui::CreateListView(w, parent, r, (w->style & WS_BORDER) || (w->exStyle & WS_EX_CLIENTEDGE));
        break;
    case Kind::DatePicker: w->native = ui::CreateDatePicker(w, parent, r, (w->style & DTS_RIGHTALIGN) != 0); break;
    // Leaves before the lines below, which use w->native and would find it null for a kind without
    // a widget.
    default: return;
    }
    ApplyFont(w);
    if (w->style & WS_DISABLED) w->native->Enable(false);
}

// Turns what happens in the widget into the notification a Windows parent expects. What a notice
// means depends on the control's kind, and a notice with no counterpart is dropped.
void Window::OnNotice(ui::Notice n, int) {
    switch (cls->kind) {
    case Kind::Button:
        if (n == ui::Notice::Clicked) SendCommand(this, BN_CLICKED);
        break;
    case Kind::Edit:
        if (n == ui::Notice::TextChanged) SendCommand(this, EN_CHANGE);
        break;
    case Kind::ComboBox:
        if (n == ui::Notice::SelectionChanged) {
            // Stored before the parent is told, so its CBN_SELCHANGE handler already finds the new
            // selection.
            if (auto* list = WidgetAs<ui::ListWidget>(this)) DataOf<ListData>(this)->single = list->Selection();
            SendCommand(this, CBN_SELCHANGE);
        }
        break;
    case Kind::ListBox:
        // Without LBS_NOTIFY a list box tells its parent nothing. Clicked is passed on as a double
        // click here, unlike for a button, since a plain click shows up as a change of selection.
        if ((style & LBS_NOTIFY) && n == ui::Notice::SelectionChanged) SendCommand(this, LBN_SELCHANGE);
        if ((style & LBS_NOTIFY) && n == ui::Notice::Clicked) SendCommand(this, LBN_DBLCLK);
        break;
    case Kind::DatePicker:
        if (n == ui::Notice::DateChanged) {
            NMDATETIMECHANGE change{};
            change.nmhdr.code = DTN_DATETIMECHANGE;
            change.dwFlags = GDT_VALID;
            // Asks through the control's own message, so the notification carries the same date,
            // time of day and weekday that the program would get by asking for them itself.
            SendMessageA(hwnd, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&change.st));
            SendNotify(this, &change.nmhdr);
        }
        break;
    default: break;
    }
}

// ---- button ----

LRESULT CALLBACK ButtonProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Window* w = Lookup(hwnd);
    if (!w) return 0;
    auto* button = WidgetAs<ui::ButtonWidget>(w);
    switch (msg) {
    case WM_SETTEXT: {
        LRESULT r = DefWindowProcA(hwnd, msg, wp, lp);
        // Looked up again after the default handling, in case the window has gone meanwhile. The
        // widget then gets the text as the window holds it.
        if ((w = Lookup(hwnd)) && w->native) w->native->SetText(w->text);
        return r;
    }
    case WM_SETFONT: DefWindowProcA(hwnd, msg, wp, lp); ApplyFont(w); return 0;
    case BM_GETCHECK: return button && button->Checked() ? BST_CHECKED : BST_UNCHECKED;
    case BM_SETCHECK:
        if (button) button->SetChecked(wp == BST_CHECKED);
        return 0;
    case BM_CLICK:
        // BS_AUTOCHECKBOX flips itself, while BS_CHECKBOX leaves that to the parent. The flip
        // comes before BN_CLICKED, so a handler that asks for the check state gets the new one.
        if (button && ((w->style & BS_TYPEMASK) == BS_AUTOCHECKBOX)) button->SetChecked(!button->Checked());
        SendCommand(w, BN_CLICKED);
        return 0;
    case WM_PAINT:
    case WM_ERASEBKGND: return DefWindowProcA(hwnd, msg, wp, lp);
    default: return DefWindowProcA(hwnd, msg, wp, lp);
    }
}

// ---- edit ----

LRESULT CALLBACK EditProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Window* w = Lookup(hwnd);
    if (!w) return 0;
    auto* edit = WidgetAs<ui::EditWidget>(w);
    switch (msg) {
    case WM_SETTEXT: {
        const char* text = reinterpret_cast<const char*>(lp);
        // Null counts as empty text. Both w->text and the widget are set before EN_CHANGE goes
        // out, because a handler often reads the text back at once.
        w->text = text ? text : "";
        if (edit) edit->SetText(w->text);
        TraceText(w);
        SendCommand(w, EN_CHANGE);
        return TRUE;
    }
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH:
        // The user types into the widget, so w->text may be out of date; it is refreshed before
        // the default handling answers from the window.
        if (edit) w->text = edit->Text();
        return DefWindowProcA(hwnd, msg, wp, lp);
    case WM_SETFONT: DefWindowProcA(hwnd, msg, wp, lp); ApplyFont(w); return 0;
    case EM_SETSEL:
        // Both ends are passed on as signed numbers, so the -1 that Windows programs use for the
        // end of the text or for no selection arrives as -1.
        if (edit) edit->SetSelection(static_cast<int>(static_cast<INT_PTR>(wp)), static_cast<int>(lp));
        return 0;
    case EM_GETSEL: {
        int s = 0, e = 0;
        if (edit) edit->Selection(&s, &e);
        if (wp) *reinterpret_cast<DWORD*>(wp) = static_cast<DWORD>(s);
        if (lp) *reinterpret_cast<DWORD*>(lp) = static_cast<DWORD>(e);
        // The return value has 16 bits for each end, so positions above 65535 come through whole
        // only by way of the two pointers. Either pointer may be null.
        return MAKELONG(s, e);
    }
    case EM_REPLACESEL:
        if (edit && lp) edit->ReplaceSelection(reinterpret_cast<const char*>(lp));
        return 0;
    case EM_LIMITTEXT:
        if (edit) edit->SetLimit(static_cast<int>(wp));
        return 0;
    case EM_SETREADONLY:
        if (edit) edit->SetReadOnly(wp != 0);
        return TRUE;
    case EM_SCROLLCARET:
        if (edit) edit->ShowCaret();
        return TRUE;
    case WM_SETFOCUS: SendCommand(w, EN_SETFOCUS); return 0;
    case WM_KILLFOCUS: SendCommand(w, EN_KILLFOCUS); return 0;
    default: return DefWindowProcA(hwnd, msg, wp, lp);
    }
}

// ---- combo box: a drop-down list ----

LRESULT CALLBACK ComboBoxProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Window* w = Lookup(hwnd);
    if (!w) return 0;
    auto* d = DataOf<ListData>(w);
    auto* list = WidgetAs<ui::ListWidget>(w);
    int n = static_cast<int>(d->items.size());
    int index = static_cast<int>(static_cast<INT_PTR>(wp));
    // The user can change the choice in the widget between messages, so the widget's selection is
    // taken over first and the cases below can rely on d->single.
    if (list) d->single = list->Selection();
    switch (msg) {
    case CB_ADDSTRING:
    case CB_INSERTSTRING: {
        if (!lp) return CB_ERR;
        // Sorting applies to CB_ADDSTRING alone: CB_INSERTSTRING puts the item where it is told,
        // even with CBS_SORT. For an unsorted add the -1 means append.
        int at = InsertItem(w, d, msg == CB_ADDSTRING ? -1 : index, reinterpret_cast<const char*>(lp),
                            msg == CB_ADDSTRING && (w->style & CBS_SORT));
        return at < 0 ? CB_ERR : at;
    }
    case CB_DELETESTRING:
        if (index < 0 || index >= n) return CB_ERR;
        d->items.erase(d->items.begin() + index);
        d->itemData.erase(d->itemData.begin() + index);
        if (list) list->Delete(index);
        if (d->single == index) d->single = -1;
        // n was counted before the erase, so this is the number of items left.
        return n - 1;
    case CB_RESETCONTENT:
        d->items.clear();
        d->itemData.clear();
        d->single = -1;
        if (list) list->Clear();
        return CB_OKAY;
    case CB_GETCOUNT: return n;
    case CB_SETCURSEL:
        d->single = index >= 0 && index < n ? index : -1;
        if (list) list->SetSelection(d->single);
        // An index out of range, -1 included, clears the selection and still answers CB_ERR. A
        // caller that passes -1 to clear it must not take that answer as a failure.
        return index >= 0 && index < n ? index : CB_ERR;
    case CB_GETCURSEL: return d->single;
    case CB_GETLBTEXT: return index >= 0 && index < n ? CopyOut(d->items[index], lp) : CB_ERR;
    case CB_GETLBTEXTLEN: return index >= 0 && index < n ? static_cast<LRESULT>(d->items[index].size()) : CB_ERR;
    case CB_FINDSTRINGEXACT:
    case CB_FINDSTRING: {
        int i = FindItem(*d, wp, lp, msg == CB_FINDSTRINGEXACT);
        return i < 0 ? CB_ERR : i;
    }
    case CB_SELECTSTRING: {
        // Matches the start of an item, not the whole text: "Ma" can select "March". With no match
        // the old selection stays.
        int i = FindItem(*d, wp, lp, false);
        if (i < 0) return CB_ERR;
        d->single = i;
        if (list) list->SetSelection(i);
        return i;
    }
    case CB_SETITEMDATA:
        if (index < 0 || index >= n) return CB_ERR;
        d->itemData[index] = lp;
        return TRUE;
    // CB_ERR is -1, so an item whose data is -1 gives the same answer as a bad index.
    case CB_GETITEMDATA: return index >= 0 && index < n ? d->itemData[index] : CB_ERR;
    case CB_SHOWDROPDOWN: return TRUE;
    // WM_GETTEXT passes the buffer size in wp, so index is that size here and not an item. With
    // nothing selected the text is empty.
    case WM_GETTEXT: return CopyOut(d->single >= 0 ? d->items[d->single] : std::string(), reinterpret_cast<char*>(lp), index);
    case WM_GETTEXTLENGTH: return d->single >= 0 ? static_cast<LRESULT>(d->items[d->single].size()) : 0;
    case WM_SETTEXT: {
        // Setting the text selects the item with that whole text, letter case ignored, searching
        // from item 0. With no match i is -1, which clears the selection.
        int i = FindItem(*d, static_cast<WPARAM>(-1), lp, true);
        d->single = i;
        if (list) list->SetSelection(i);
        return i < 0 ? CB_ERR : TRUE;
    }
    case WM_SETFONT: DefWindowProcA(hwnd, msg, wp, lp); ApplyFont(w); return 0;
    case WM_SETFOCUS: SendCommand(w, CBN_SETFOCUS); return 0;
    case WM_KILLFOCUS: SendCommand(w, CBN_KILLFOCUS); return 0;
    default: return DefWindowProcA(hwnd, msg, wp, lp);
    }
}

// ---- list box ----

LRESULT CALLBACK ListBoxProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Window* w = Lookup(hwnd);
    if (!w) return 0;
    auto* d = DataOf<ListData>(w);
    auto* list = WidgetAs<ui::ListWidget>(w);
    int n = static_cast<int>(d->items.size());
    bool multi = (w->style & (LBS_EXTENDEDSEL | LBS_MULTIPLESEL)) != 0;
    int index = static_cast<int>(static_cast<INT_PTR>(wp));
    switch (msg) {
    case LB_ADDSTRING:
    case LB_INSERTSTRING: {
        if (!lp) return LB_ERR;
        // As in the combo box, LBS_SORT matters for LB_ADDSTRING and not for LB_INSERTSTRING,
        // which keeps the place asked for.
        int at = InsertItem(w, d, msg == LB_ADDSTRING ? -1 : index, reinterpret_cast<const char*>(lp),
                            msg == LB_ADDSTRING && (w->style & LBS_SORT));
        return at < 0 ? LB_ERR : at;
    }
    case LB_DELETESTRING:
        if (index < 0 || index >= n) return LB_ERR;
        d->items.erase(d->items.begin() + index);
        d->itemData.erase(d->itemData.begin() + index);
        if (list) list->Delete(index);
        return n - 1;
    case LB_RESETCONTENT:
        d->items.clear();
        d->itemData.clear();
        if (list) list->Clear();
        return 0;
    case LB_GETCOUNT: return n;
    case LB_GETTEXT: return index >= 0 && index < n ? CopyOut(d->items[index], lp) : LB_ERR;
    case LB_GETTEXTLEN: return index >= 0 && index < n ? static_cast<LRESULT>(d->items[index].size()) : LB_ERR;
    case LB_SETSEL: {
        if (!multi) return LB_ERR;
        int i = static_cast<int>(lp);
        // Here lp holds the item and wp says whether to select or clear it; item -1 means the
        // whole list.
        if (i == -1) {
            for (int k = 0; k < n; ++k)
                if (list) list->Select(k, wp != 0);
            return 0;
        }
        if (i < 0 || i >= n) return LB_ERR;
        if (list) list->Select(i, wp != 0);
        return 0;
    }
    case LB_GETSEL: return index >= 0 && index < n ? (list && list->IsSelected(index) ? 1 : 0) : LB_ERR;
    case LB_GETSELCOUNT: {
        if (!multi) return LB_ERR;
        int count = 0;
        for (int k = 0; k < n; ++k) count += list && list->IsSelected(k);
        return count;
    }
    case LB_GETSELITEMS: {
        if (!multi) return LB_ERR;
        int* out = reinterpret_cast<int*>(lp);
        int count = 0;
        // wp gives the room in the caller's array, so the scan ends when that many are found: with
        // items 1, 3 and 4 selected and room for 2, the array gets 1 and 3 and the answer is 2.
        for (int k = 0; k < n && count < index; ++k)
            if (list && list->IsSelected(k)) {
                if (out) out[count] = k;
                ++count;
            }
        return count;
    }
    case LB_SETCURSEL:
        // One current selection makes sense for a single-selection list; LB_SETSEL serves the
        // others. Each of the two messages refuses the other kind of list.
        if (multi) return LB_ERR;
        if (list) list->SetSelection(index >= 0 && index < n ? index : -1);
        return index >= 0 && index < n ? index : LB_ERR;
    case LB_GETCURSEL: return list ? list->Selection() : LB_ERR;
    case LB_FINDSTRINGEXACT:
    case LB_FINDSTRING: {
        int i = FindItem(*d, wp, lp, msg == LB_FINDSTRINGEXACT);
        return i < 0 ? LB_ERR : i;
    }
    case LB_SELECTSTRING: {
        int i = FindItem(*d, wp, lp, false);
        if (i < 0) return LB_ERR;
        if (list) list->Select(i, true);
        return i;
    }
    case LB_SETITEMDATA:
        if (index < 0 || index >= n) return LB_ERR;
        d->itemData[index] = lp;
        return TRUE;
    case LB_GETITEMDATA: return index >= 0 && index < n ? d->itemData[index] : LB_ERR;
    case WM_SETFONT: DefWindowProcA(hwnd, msg, wp, lp); ApplyFont(w); return 0;
    default: return DefWindowProcA(hwnd, msg, wp, lp);
    }
}

// ---- list view: report view ----

namespace {
struct ListViewData : ControlData {
    // Widths as the program gave them, in column order. LVM_GETCOLUMNWIDTH answers from here and
    // does not ask the widget.
    std::vector<int> widths;
    DWORD extended = 0;
};
}  // namespace

LRESULT CALLBACK ListViewProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Window* w = Lookup(hwnd);
    if (!w) return 0;
    auto* d = DataOf<ListViewData>(w);
    auto* view = WidgetAs<ui::ListViewWidget>(w);
    // Rows and cells are kept in the widget alone, unlike the items of the lists above, so without
    // a widget there is nothing to work on and the default handling takes over.
    if (!view) return DefWindowProcA(hwnd, msg, wp, lp);
    int rows = view->RowCount();
    int item = static_cast<int>(static_cast<INT_PTR>(wp));
    switch (msg) {
    case LVM_INSERTCOLUMNA: {
        const LVCOLUMNA* c = reinterpret_cast<const LVCOLUMNA*>(lp);
        if (!c) return -1;
        // A column index out of range is moved to the nearest end, not refused: 9 with 2 columns
        // inserts at 2. The place really used is returned.
        int at = std::clamp(item, 0, view->ColumnCount());
        ui::ListViewWidget::Align align = ui::ListViewWidget::AlignLeft;
        // As on Windows, the first column is always aligned to the left.
        if (at > 0 && (c->mask & LVCF_FMT)) {
            // The alignment is a two-bit number within fmt, so it is masked and compared whole.
            if ((c->fmt & 3) == LVCFMT_CENTER) align = ui::ListViewWidget::AlignCentre;
            if ((c->fmt & 3) == LVCFMT_RIGHT) align = ui::ListViewWidget::AlignRight;
        }
        // A field of the structure counts only when its mask bit is set; otherwise it may hold
        // anything. Without LVCF_WIDTH the column is 50 wide.
        int width = (c->mask & LVCF_WIDTH) ? c->cx : 50;
        std::string heading = (c->mask & LVCF_TEXT) && c->pszText ? c->pszText : "";
        view->InsertColumn(at, heading, width, align);
        // The min keeps the insert position inside the vector even if it holds fewer entries than
        // the widget has columns.
        d->widths.insert(d->widths.begin() + std::min<size_t>(at, d->widths.size()), width);
        TraceText(w, &heading);
        return at;
    }
    case LVM_GETCOLUMNWIDTH: return item >= 0 && item < static_cast<int>(d->widths.size()) ? d->widths[item] : 0;
    case LVM_INSERTITEMA: {
        const LVITEMA* it = reinterpret_cast<const LVITEMA*>(lp);
        // A row is created through its first column. The other cells are filled afterwards with
        // LVM_SETITEMTEXTA or LVM_SETITEMA, which need the row to exist.
        if (!it || it->iSubItem != 0) return -1;
        int at = std::clamp(it->iItem, 0, rows);
        std::string text = (it->mask & LVIF_TEXT) && it->pszText ? it->pszText : "";
        view->InsertRow(at, text);
        if ((it->mask & LVIF_STATE) && (it->stateMask & LVIS_SELECTED)) view->SelectRow(at, it->state & LVIS_SELECTED);
        TraceText(w, &text);
        return at;
    }
    case LVM_SETITEMTEXTA:
    case LVM_SETITEMA: {
        const LVITEMA* it = reinterpret_cast<const LVITEMA*>(lp);
        if (!it) return FALSE;
        // The two messages share this code but name the row in different places: LVM_SETITEMA in
        // the structure, LVM_SETITEMTEXTA in wp.
        int row = msg == LVM_SETITEMA ? it->iItem : item;
        if (row < 0 || row >= rows || it->iSubItem < 0 || it->iSubItem >= view->ColumnCount()) return FALSE;
        // LVM_SETITEMTEXTA does not use the mask, so it is tested for LVM_SETITEMA alone. Null
        // text leaves the cell as it is and the answer is still TRUE.
        if ((msg == LVM_SETITEMTEXTA || (it->mask & LVIF_TEXT)) && it->pszText) {
            std::string text = it->pszText;
            view->SetCell(row, it->iSubItem, text);
            TraceText(w, &text);
        }
        if (msg == LVM_SETITEMA && (it->mask & LVIF_STATE) && (it->stateMask & LVIS_SELECTED))
            view->SelectRow(row, it->state & LVIS_SELECTED);
        return TRUE;
    }
    case LVM_GETITEMTEXTA: {
        LVITEMA* it = reinterpret_cast<LVITEMA*>(lp);
        if (!it || item < 0 || item >= rows || it->iSubItem < 0 || it->iSubItem >= view->ColumnCount()) return 0;
        return CopyOut(view->Cell(item, it->iSubItem), it->pszText, it->cchTextMax);
    }
    case LVM_DELETEITEM:
        if (item < 0 || item >= rows) return FALSE;
        view->DeleteRow(item);
        return TRUE;
    case LVM_DELETEALLITEMS: view->DeleteAll(); return TRUE;
    case LVM_GETITEMCOUNT: return rows;
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
        DWORD old = d->extended;
        // A mask of 0 replaces all the bits. Otherwise bits outside the mask keep their value:
        // 0x21 with mask 0x20 and a new value of 0 becomes 0x01. The caller gets the styles from
        // before the change.
        DWORD mask = wp ? static_cast<DWORD>(wp) : 0xFFFFFFFFu;
        d->extended = (d->extended & ~mask) | (static_cast<DWORD>(lp) & mask);
        view->SetRules((d->extended & LVS_EX_GRIDLINES) != 0);
        return old;
    }
    case LVM_GETEXTENDEDLISTVIEWSTYLE: return d->extended;
    case LVM_GETNEXTITEM: {
        // The search begins after the row in wp, so -1 starts at row 0 and a caller walks on by
        // passing the last answer back in. Without LVNI_SELECTED the next row matches at once.
        for (int r = std::max(0, item + 1); r < rows; ++r)
            if (!(lp & LVNI_SELECTED) || view->RowSelected(r)) return r;
        return -1;
    }
    case LVM_SETITEMSTATE: {
        const LVITEMA* it = reinterpret_cast<const LVITEMA*>(lp);
        if (!it) return FALSE;
        if (it->stateMask & LVIS_SELECTED) {
            // Item -1 applies the change to every row. stateMask says that the selected bit is to
            // change and state gives its new value, so the mask with a state of 0 deselects.
            if (item == -1)
                for (int r = 0; r < rows; ++r) view->SelectRow(r, it->state & LVIS_SELECTED);
            else if (item >= 0 && item < rows)
                view->SelectRow(item, it->state & LVIS_SELECTED);
        }
        return TRUE;
    }
    case LVM_GETITEMSTATE:
        return item >= 0 && item < rows && (lp & LVIS_SELECTED) && view->RowSelected(item) ? LVIS_SELECTED : 0;
    case LVM_GETSUBITEMRECT:
    case LVM_GETITEMRECT: {
        RECT* r = reinterpret_cast<RECT*>(lp);
        if (!r || item < -1 || item >= rows) return FALSE;
        // For a sub-item the caller passes the column in the rectangle's top field, so it must be
        // read before the answer is written over it.
        int column = msg == LVM_GETSUBITEMRECT ? r->top : 0;
        if (column < 0 || column >= view->ColumnCount()) return FALSE;
        ui::Rect c = view->CellRect(item, column);
        if (msg == LVM_GETITEMRECT && item >= 0) {
            // The rectangle of a whole item runs from the left of its first cell to the right edge
            // of its last one, so just the right side is replaced.
            ui::Rect last = view->CellRect(item, view->ColumnCount() - 1);
            c.right = last.right;
        }
        *r = RECT{c.left, c.top, c.right, c.bottom};
        return TRUE;
    }
    case LVM_ENSUREVISIBLE: return TRUE;
    case WM_SETFONT: DefWindowProcA(hwnd, msg, wp, lp); ApplyFont(w); return 0;
    default: return DefWindowProcA(hwnd, msg, wp, lp);
    }
}

// ---- date picker ----

namespace {
struct DateData : ControlData {
    SYSTEMTIME time{};  // the time of day the picker keeps with its date
    bool started = false;
};
}  // namespace

LRESULT CALLBACK DatePickerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Window* w = Lookup(hwnd);
    if (!w) return 0;
    auto* d = DataOf<DateData>(w);
    auto* date = WidgetAs<ui::DateWidget>(w);
    // The first message of any sort fills in the present local time, so a get that comes before
    // any set has a time of day to return.
    if (!d->started) {
        GetLocalTime(&d->time);
        d->started = true;
    }
    switch (msg) {
    case DTM_GETSYSTEMTIME: {
        SYSTEMTIME* st = reinterpret_cast<SYSTEMTIME*>(lp);
        if (!st) return GDT_ERROR;
        *st = d->time;
        int y = d->time.wYear, m = d->time.wMonth, day = d->time.wDay;
        // The widget has the day the user picked, d->time the time of day. After a set with 14:30
        // and a pick of another day, the answer is the new day at 14:30.
        if (date) date->Date(&y, &m, &day);
        st->wYear = static_cast<WORD>(y);
        st->wMonth = static_cast<WORD>(m);
        st->wDay = static_cast<WORD>(day);
        std::tm t{};
        // The tm structure counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
        t.tm_year = y - 1900;
        t.tm_mon = m - 1;
        t.tm_mday = day;
        // Noon leaves room for a summer time shift by mktime; from midnight, one hour back would
        // land on the day before and give the wrong weekday.
        t.tm_hour = 12;
        // Called for what it writes into t: it works out tm_wday from the date, with 0 for Sunday,
        // the same count that wDayOfWeek uses.
        std::mktime(&t);
        st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
        return GDT_VALID;
    }
    case DTM_SETSYSTEMTIME: {
        const SYSTEMTIME* st = reinterpret_cast<const SYSTEMTIME*>(lp);
        // Tested before anything is stored, so a refused call leaves the date and time as they
        // were. Any flag other than GDT_VALID is refused as well.
        if (wp != GDT_VALID || !st || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31) return FALSE;
        d->time = *st;
        if (date) date->SetDate(st->wYear, st->wMonth, st->wDay);
        // Read back after SetDate, so w->text holds the date in the form the widget shows.
        if (date) w->text = date->Text();
        TraceText(w);
        return TRUE;
    }
    case DTM_SETFORMATA: return TRUE;
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH:
        // The user may have picked another date since the last message, so the text is fetched
        // from the widget before the default handling answers.
        if (date) w->text = date->Text();
        return DefWindowProcA(hwnd, msg, wp, lp);
    case WM_SETFONT: DefWindowProcA(hwnd, msg, wp, lp); ApplyFont(w); return 0;
    default: return DefWindowProcA(hwnd, msg, wp, lp);
    }
}

}  // namespace platform::win
