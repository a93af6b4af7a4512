// The common controls: list view, date picker, IP address field, progress bar, toolbar,
// status bar, tool tips and image lists.
#pragma once

#include "platform/windows/WinGdi.h"
#include "platform/windows/WinUser.h"

// Declares the numbers, structures and image list calls through which a program and the common
// controls talk. A program sends a control a message, often with a pointer to one of these
// structures in lParam, and the control reports back through WM_NOTIFY with a structure that
// begins with NMHDR. Message numbers are unique only within one control class: WM_USER + 1 is
// PBM_SETRANGE, TB_ENABLEBUTTON and SB_SETTEXTA, so the receiving window decides the meaning. The
// values follow the Win32 ABI and must keep it.
struct INITCOMMONCONTROLSEX {
    DWORD dwSize;
    DWORD dwICC;
};
typedef INITCOMMONCONTROLSEX* LPINITCOMMONCONTROLSEX;
#define ICC_WIN95_CLASSES 0x000000FF
// Every class is always there; the call only answers TRUE.
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);
void InitCommonControls();

#define WC_LISTVIEWA "SysListView32"
#define DATETIMEPICK_CLASSA "SysDateTimePick32"
#define WC_IPADDRESSA "SysIPAddress32"
#define PROGRESS_CLASSA "msctls_progress32"
#define TOOLBARCLASSNAMEA "ToolbarWindow32"
#define STATUSCLASSNAMEA "msctls_statusbar32"
#define TOOLTIPS_CLASSA "tooltips_class32"

// Generic notifications.
#define NM_FIRST 0u
// Notification codes count down from an unsigned base and wrap: 0u - 2 is 0xFFFFFFFE. Compare them
// as UINT, as a wider signed -2 would not match.
#define NM_CLICK (NM_FIRST - 2)
#define NM_DBLCLK (NM_FIRST - 3)
#define NM_CUSTOMDRAW (NM_FIRST - 12)

// Common control styles.
#define CCS_TOP 0x00000001L
#define CCS_NOMOVEY 0x00000002L
// This is CCS_TOP and CCS_NOMOVEY together (1 | 2 = 3), so a test for a single bit cannot tell
// bottom from the other two; mask with 3 and compare.
#define CCS_BOTTOM 0x00000003L
#define CCS_NORESIZE 0x00000004L
#define CCS_NOPARENTALIGN 0x00000008L
#define CCS_ADJUSTABLE 0x00000020L
#define CCS_NODIVIDER 0x00000040L

// ---- custom draw ----
#define CDDS_PREPAINT 0x00000001
#define CDDS_POSTPAINT 0x00000002
#define CDDS_PREERASE 0x00000003
#define CDDS_POSTERASE 0x00000004
// The stages 1 to 4 are numbers, not bits, while this one is a flag added to them: an item's
// pre-paint stage is 0x00010001. Compare the whole stage value rather than testing bits.
#define CDDS_ITEM 0x00010000
#define CDDS_ITEMPREPAINT (CDDS_ITEM | CDDS_PREPAINT)
#define CDDS_ITEMPOSTPAINT (CDDS_ITEM | CDDS_POSTPAINT)
#define CDRF_DODEFAULT 0x00000000
#define CDRF_NEWFONT 0x00000002
#define CDRF_SKIPDEFAULT 0x00000004
#define CDRF_NOTIFYPOSTPAINT 0x00000010
// Returned from the CDDS_PREPAINT stage to ask for the per-item stages; a handler that answers
// CDRF_DODEFAULT there is not called for the items.
#define CDRF_NOTIFYITEMDRAW 0x00000020
#define CDIS_SELECTED 0x0001
#define CDIS_GRAYED 0x0002
#define CDIS_DISABLED 0x0004
#define CDIS_CHECKED 0x0008
#define CDIS_FOCUS 0x0010
#define CDIS_HOT 0x0040

// hdr stays first, so the lParam of WM_NOTIFY can be read as an NMHDR, its code checked, and the
// same pointer then cast to this type.
struct NMCUSTOMDRAW {
    NMHDR hdr;
    DWORD dwDrawStage;
    HDC hdc;
    RECT rc;
    DWORD_PTR dwItemSpec;
    UINT uItemState;
    LPARAM lItemlParam;
};
typedef NMCUSTOMDRAW* LPNMCUSTOMDRAW;

// Extends NMCUSTOMDRAW by placing it first, so code that knows just the general structure can read
// a toolbar's notification too. The colours are in-out: a handler changes them here to alter how
// the button is drawn.
struct NMTBCUSTOMDRAW {
    NMCUSTOMDRAW nmcd;
    HBRUSH hbrMonoDither;
    HBRUSH hbrLines;
    HPEN hpenLines;
    COLORREF clrText;
    COLORREF clrMark;
    COLORREF clrTextHighlight;
    COLORREF clrBtnFace;
    COLORREF clrBtnHighlight;
    COLORREF clrHighlightHotTrack;
    RECT rcText;
    int nStringBkMode;
    int nHLStringBkMode;
    int iListGap;
};
typedef NMTBCUSTOMDRAW* LPNMTBCUSTOMDRAW;

// ---- tool tips ----
#define TTN_FIRST (0u - 520u)
#define TTN_GETDISPINFOA (TTN_FIRST - 0)
#define TTN_NEEDTEXTA TTN_GETDISPINFOA
#define TTN_NEEDTEXTW (TTN_FIRST - 10)
#define TTF_IDISHWND 0x0001

// The handler answers by pointing lpszText at a string that outlives the call or by copying into
// szText, which holds 79 characters and the terminating zero.
struct NMTTDISPINFOA {
    NMHDR hdr;
    LPSTR lpszText;
    char szText[80];
    HINSTANCE hinst;
    UINT uFlags;
    LPARAM lParam;
};
typedef NMTTDISPINFOA TOOLTIPTEXTA;
typedef NMTTDISPINFOA TOOLTIPTEXT;
typedef NMTTDISPINFOA* LPTOOLTIPTEXTA;
typedef NMTTDISPINFOA* LPNMTTDISPINFOA;

// ---- image lists ----
#define ILC_MASK 0x00000001
#define ILC_COLOR 0x00000000
// The ILC_COLOR values are the bit depth itself (0x18 is 24), not separate flags: 8 | 16 would
// read as 24. ILC_MASK uses bit 0, which these depths leave free, so it can be added to them.
#define ILC_COLOR4 0x00000004
#define ILC_COLOR8 0x00000008
#define ILC_COLOR16 0x00000010
#define ILC_COLOR24 0x00000018
#define ILC_COLOR32 0x00000020
#define ILD_NORMAL 0x00000000
#define ILD_TRANSPARENT 0x00000001
// An RGB COLORREF has a zero top byte, so neither this value nor CLR_DEFAULT can collide with a
// real colour.
#define CLR_NONE 0xFFFFFFFFu
#define CLR_DEFAULT 0xFF000000u

// cx and cy are the size of one image, not of the whole bitmap. The caller owns the list and
// releases it with ImageList_Destroy.
HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow);
BOOL ImageList_Destroy(HIMAGELIST list);
int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask);
// Takes a colour where ImageList_Add takes a mask bitmap: pixels of that colour become the
// transparent ones.
int ImageList_AddMasked(HIMAGELIST list, HBITMAP image, COLORREF mask);
int ImageList_GetImageCount(HIMAGELIST list);
BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy);
BOOL ImageList_Draw(HIMAGELIST list, int index, HDC hdc, int x, int y, UINT style);
BOOL ImageList_Remove(HIMAGELIST list, int index);

// ---- list view ----
#define LVS_ICON 0x0000
#define LVS_REPORT 0x0001
#define LVS_SMALLICON 0x0002
#define LVS_LIST 0x0003
// The view is a two-bit number. LVS_LIST is 3 and so contains the LVS_REPORT bit; compare (style &
// LVS_TYPEMASK) with LVS_REPORT instead of testing the bit.
#define LVS_TYPEMASK 0x0003
#define LVS_SINGLESEL 0x0004
#define LVS_SHOWSELALWAYS 0x0008
#define LVS_NOSORTHEADER 0x8000
#define LVS_EX_GRIDLINES 0x00000001
#define LVS_EX_FULLROWSELECT 0x00000020

#define LVCF_FMT 0x0001
#define LVCF_WIDTH 0x0002
#define LVCF_TEXT 0x0004
#define LVCF_SUBITEM 0x0008
#define LVCFMT_LEFT 0x0000
#define LVCFMT_RIGHT 0x0001
#define LVCFMT_CENTER 0x0002
#define LVIF_TEXT 0x0001
#define LVIF_STATE 0x0008
#define LVIF_PARAM 0x0004
#define LVIS_FOCUSED 0x0001
#define LVIS_SELECTED 0x0002
#define LVNI_ALL 0x0000
#define LVNI_SELECTED 0x0002
#define LVIR_BOUNDS 0
#define LVIR_LABEL 2

// mask says through LVCF bits which fields count; a field whose bit is missing is ignored. When
// text is fetched, pszText is the caller's buffer and cchTextMax its size.
struct LVCOLUMNA {
    UINT mask;
    int fmt;
    int cx;
    LPSTR pszText;
    int cchTextMax;
    int iSubItem;
    int iImage;
    int iOrder;
};
typedef LVCOLUMNA* LPLVCOLUMNA;

struct LVITEMA {
    UINT mask;
    int iItem;
    int iSubItem;
    UINT state;
    // Picks the state bits to change. With state LVIS_SELECTED and stateMask 3, the item is
    // selected and loses the focus mark; with stateMask 2 its focus is left alone.
    UINT stateMask;
    LPSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
    int iIndent;
};
typedef LVITEMA* LPLVITEMA;

#define LVM_FIRST 0x1000
#define LVM_GETITEMCOUNT (LVM_FIRST + 4)
#define LVM_GETITEMA (LVM_FIRST + 5)
#define LVM_SETITEMA (LVM_FIRST + 6)
#define LVM_INSERTITEMA (LVM_FIRST + 7)
#define LVM_DELETEITEM (LVM_FIRST + 8)
#define LVM_DELETEALLITEMS (LVM_FIRST + 9)
#define LVM_GETNEXTITEM (LVM_FIRST + 12)
#define LVM_GETITEMRECT (LVM_FIRST + 14)
#define LVM_ENSUREVISIBLE (LVM_FIRST + 19)
#define LVM_GETCOLUMNA (LVM_FIRST + 25)
#define LVM_SETCOLUMNA (LVM_FIRST + 26)
#define LVM_INSERTCOLUMNA (LVM_FIRST + 27)
#define LVM_DELETECOLUMN (LVM_FIRST + 28)
#define LVM_GETCOLUMNWIDTH (LVM_FIRST + 29)
#define LVM_SETCOLUMNWIDTH (LVM_FIRST + 30)
#define LVM_SETITEMSTATE (LVM_FIRST + 43)
#define LVM_GETITEMSTATE (LVM_FIRST + 44)
#define LVM_GETITEMTEXTA (LVM_FIRST + 45)
#define LVM_SETITEMTEXTA (LVM_FIRST + 46)
#define LVM_GETSUBITEMRECT (LVM_FIRST + 56)
#define LVM_SETEXTENDEDLISTVIEWSTYLE (LVM_FIRST + 54)
#define LVM_GETEXTENDEDLISTVIEWSTYLE (LVM_FIRST + 55)
#define LVN_FIRST (0u - 100u)
#define LVN_ITEMCHANGED (LVN_FIRST - 1)
#define LVN_COLUMNCLICK (LVN_FIRST - 8)

// ---- date picker ----
#define DTS_SHORTDATEFORMAT 0x0000
#define DTS_UPDOWN 0x0001
#define DTS_SHOWNONE 0x0002
#define DTS_LONGDATEFORMAT 0x0004
// Contains the DTS_UPDOWN bit (8 | 1), so a time picker also passes a test for DTS_UPDOWN.
#define DTS_TIMEFORMAT 0x0009
#define DTS_RIGHTALIGN 0x0020
#define DTM_FIRST 0x1000
#define DTM_GETSYSTEMTIME (DTM_FIRST + 1)
#define DTM_SETSYSTEMTIME (DTM_FIRST + 2)
#define DTM_SETFORMATA (DTM_FIRST + 5)
#define GDT_ERROR (-1)
#define GDT_VALID 0
#define GDT_NONE 1
#define DTN_FIRST (0u - 760u)
// Counts up from its base, unlike the notifications above: -760 + 1 is -759, or 0xFFFFFD09.
#define DTN_DATETIMECHANGE (DTN_FIRST + 1)

// dwFlags is read first: st holds a date with GDT_VALID, but not with GDT_NONE, which a
// DTS_SHOWNONE picker reports when its box is unchecked.
struct NMDATETIMECHANGE {
    NMHDR nmhdr;
    DWORD dwFlags;
    SYSTEMTIME st;
};

// ---- IP address field ----
#define IPM_CLEARADDRESS (WM_USER + 100)
#define IPM_SETADDRESS (WM_USER + 101)
#define IPM_GETADDRESS (WM_USER + 102)
#define IPM_SETRANGE (WM_USER + 103)
#define IPM_SETFOCUS (WM_USER + 104)
#define IPM_ISBLANK (WM_USER + 105)
// The first part lands in the top byte: 192, 168, 1, 10 gives 0xC0A8010A. That is host order, so
// socket code has to convert it. The casts come before the shifts because 192 << 24 does not fit
// an int. Each part is cut to 8 bits, so 300 silently becomes 44.
#define MAKEIPADDRESS(b1, b2, b3, b4)                                                                    \
    (static_cast<DWORD>(((static_cast<DWORD>(b1) & 0xFF) << 24) | ((static_cast<DWORD>(b2) & 0xFF) << 16) | \
                        ((static_cast<DWORD>(b3) & 0xFF) << 8) | (static_cast<DWORD>(b4) & 0xFF)))
#define FIRST_IPADDRESS(x) ((static_cast<DWORD>(x) >> 24) & 0xFF)
#define SECOND_IPADDRESS(x) ((static_cast<DWORD>(x) >> 16) & 0xFF)
#define THIRD_IPADDRESS(x) ((static_cast<DWORD>(x) >> 8) & 0xFF)
#define FOURTH_IPADDRESS(x) (static_cast<DWORD>(x) & 0xFF)

// ---- progress bar ----
#define PBS_SMOOTH 0x01
#define PBM_SETRANGE (WM_USER + 1)
#define PBM_SETPOS (WM_USER + 2)
#define PBM_DELTAPOS (WM_USER + 3)
#define PBM_SETSTEP (WM_USER + 4)
#define PBM_STEPIT (WM_USER + 5)
// Passes the limits in wParam and lParam, whereas PBM_SETRANGE packs both into 16-bit halves of
// lParam and cannot carry a limit above 65535.
#define PBM_SETRANGE32 (WM_USER + 6)
#define PBM_GETRANGE (WM_USER + 7)
#define PBM_GETPOS (WM_USER + 8)
#define PBM_SETBARCOLOR (WM_USER + 9)
#define PBM_SETBKCOLOR 0x2001

struct PBRANGE {
    int iLow;
    int iHigh;
};

// ---- toolbar ----
#define TBSTYLE_BUTTON 0x0000
#define TBSTYLE_SEP 0x0001
#define TBSTYLE_CHECK 0x0002
#define TBSTYLE_GROUP 0x0004
#define TBSTYLE_CHECKGROUP (TBSTYLE_GROUP | TBSTYLE_CHECK)
#define TBSTYLE_AUTOSIZE 0x0010
// From here up the TBSTYLE values are styles of the toolbar window; they do not fit the BYTE
// fsStyle of a button, which takes the smaller ones.
#define TBSTYLE_TOOLTIPS 0x0100
#define TBSTYLE_WRAPABLE 0x0200
#define TBSTYLE_ALTDRAG 0x0400
#define TBSTYLE_FLAT 0x0800
#define TBSTYLE_LIST 0x1000
#define TBSTYLE_CUSTOMERASE 0x2000
#define TBSTYLE_TRANSPARENT 0x8000
#define BTNS_BUTTON TBSTYLE_BUTTON
#define BTNS_SEP TBSTYLE_SEP
#define BTNS_CHECK TBSTYLE_CHECK
#define BTNS_GROUP TBSTYLE_GROUP
#define BTNS_CHECKGROUP TBSTYLE_CHECKGROUP
#define BTNS_AUTOSIZE TBSTYLE_AUTOSIZE
#define BTNS_SHOWTEXT 0x0040
#define TBSTATE_CHECKED 0x01
#define TBSTATE_PRESSED 0x02
// Has to be given explicitly: a button whose fsState is 0 is disabled.
#define TBSTATE_ENABLED 0x04
#define TBSTATE_HIDDEN 0x08
#define TBIF_IMAGE 0x00000001
#define TBIF_TEXT 0x00000002
#define TBIF_STATE 0x00000004
#define TBIF_STYLE 0x00000008
#define TBIF_LPARAM 0x00000010
#define TBIF_COMMAND 0x00000020
#define TBIF_SIZE 0x00000040
// Selects no field; it makes wParam of the button info messages a position instead of a command
// id.
#define TBIF_BYINDEX 0x80000000

struct TBBUTTON {
    int iBitmap;
    int idCommand;
    BYTE fsState;
    BYTE fsStyle;
    // Fills the gap after the two bytes on 64-bit: 4 + 4 + 1 + 1 + 6 = 16, where the pointer-sized
    // dwData begins.
    BYTE bReserved[6];
    DWORD_PTR dwData;
    INT_PTR iString;
};
typedef TBBUTTON* LPTBBUTTON;
typedef const TBBUTTON* LPCTBBUTTON;

// cbSize must be set to the structure's size before use, and dwMask names by TBIF bits the fields
// to read or write.
struct TBBUTTONINFOA {
    UINT cbSize;
    DWORD dwMask;
    int idCommand;
    int iImage;
    BYTE fsState;
    BYTE fsStyle;
    WORD cx;
    DWORD_PTR lParam;
    LPSTR pszText;
    int cchText;
};
typedef TBBUTTONINFOA TBBUTTONINFO;
typedef TBBUTTONINFOA* LPTBBUTTONINFOA;

#define TB_ENABLEBUTTON (WM_USER + 1)
#define TB_CHECKBUTTON (WM_USER + 2)
#define TB_PRESSBUTTON (WM_USER + 3)
#define TB_HIDEBUTTON (WM_USER + 4)
#define TB_ISBUTTONENABLED (WM_USER + 9)
#define TB_ISBUTTONCHECKED (WM_USER + 10)
#define TB_SETSTATE (WM_USER + 17)
#define TB_GETSTATE (WM_USER + 18)
#define TB_DELETEBUTTON (WM_USER + 22)
#define TB_GETBUTTON (WM_USER + 23)
#define TB_BUTTONCOUNT (WM_USER + 24)
// Turns a command id into a position. It is needed because TB_GETBUTTON, TB_DELETEBUTTON and
// TB_GETITEMRECT take a position, while TB_ENABLEBUTTON, TB_GETSTATE and TB_GETRECT take the
// command id.
#define TB_COMMANDTOINDEX (WM_USER + 25)
#define TB_GETITEMRECT (WM_USER + 29)
#define TB_BUTTONSTRUCTSIZE (WM_USER + 30)
#define TB_SETBUTTONSIZE (WM_USER + 31)
#define TB_SETBITMAPSIZE (WM_USER + 32)
#define TB_AUTOSIZE (WM_USER + 33)
#define TB_GETTOOLTIPS (WM_USER + 35)
#define TB_SETPARENT (WM_USER + 37)
#define TB_GETRECT (WM_USER + 51)
#define TB_SETSTYLE (WM_USER + 56)
#define TB_GETSTYLE (WM_USER + 57)
#define TB_GETBUTTONSIZE (WM_USER + 58)
#define TB_SETIMAGELIST (WM_USER + 48)
#define TB_GETIMAGELIST (WM_USER + 49)
#define TB_SETHOTIMAGELIST (WM_USER + 52)
#define TB_GETHOTIMAGELIST (WM_USER + 53)
#define TB_GETHOTITEM (WM_USER + 71)
#define TB_SETEXTENDEDSTYLE (WM_USER + 84)
#define TB_GETEXTENDEDSTYLE (WM_USER + 85)
#define TB_GETBUTTONINFOA (WM_USER + 65)
#define TB_SETBUTTONINFOA (WM_USER + 66)
#define TB_ADDBUTTONSA (WM_USER + 20)
#define TB_INSERTBUTTONA (WM_USER + 21)
#define TB_ADDSTRINGA (WM_USER + 28)
#define TB_HITTEST (WM_USER + 69)
#define TB_SETMAXTEXTROWS (WM_USER + 60)
#define TB_ADDBUTTONS TB_ADDBUTTONSA
#define TB_ADDSTRING TB_ADDSTRINGA
#define TB_GETBUTTONINFO TB_GETBUTTONINFOA
#define TB_SETBUTTONINFO TB_SETBUTTONINFOA
#define TBSTYLE_EX_DRAWDDARROWS 0x00000001

// ---- status bar ----
#define SBARS_SIZEGRIP 0x0100
#define SBARS_TOOLTIPS 0x0800
#define SB_SETTEXTA (WM_USER + 1)
#define SB_GETTEXTA (WM_USER + 2)
#define SB_GETTEXTLENGTHA (WM_USER + 3)
// lParam points to the right edge of each part, not its width: parts 100 and 50 wide are given as
// 100, 150. An edge of -1 reaches to the end of the bar.
#define SB_SETPARTS (WM_USER + 4)
#define SB_GETPARTS (WM_USER + 6)
#define SB_SETMINHEIGHT (WM_USER + 8)
#define SB_SIMPLE (WM_USER + 9)
#define SB_GETRECT (WM_USER + 10)
#define SB_SETBKCOLOR 0x2001
#define SB_SETTEXT SB_SETTEXTA
#define SB_GETTEXT SB_GETTEXTA
// Drawing types are combined with the part number in wParam of SB_SETTEXTA: part 1 without borders
// is 0x0101.
#define SBT_NOBORDERS 0x0100
#define SBT_POPOUT 0x0200
