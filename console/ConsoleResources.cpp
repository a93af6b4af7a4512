/*
 * Describes the console's windows as constant tables and registers them with the platform layer,
 * so that dialogs can be created from a template id. Each control array feeds one entry of the
 * dialog table; that table, the strings and the embedded files are joined in a single resource
 * table, whose address UseConsoleResources hands over. All of it has static storage, so the
 * pointers between the tables stay valid for the whole run.
 */
#include "console/ConsoleResources.h"

#include "console/ResourceIds.h"
#include "platform/Windows.h"

// Declared outside the unnamed namespace, where it would name a different object. The extern is
// needed because a const at namespace scope is otherwise private to its source file.
extern const platform::EmbeddedFiles kConsoleFiles;

namespace {

using platform::DialogControl;
using platform::DialogTemplate;

// Shared base styles. Labels and group boxes leave out WS_TABSTOP, so the Tab key passes over
// them.
constexpr DWORD kLabel = SS_LEFT | WS_VISIBLE;
constexpr DWORD kButton = BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE;
constexpr DWORD kEdit = ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP | WS_VISIBLE;
// CBS_SORT keeps the entries in text order, so an entry's index need not match the order in which
// it was added.
constexpr DWORD kDropList = CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL | WS_TABSTOP | WS_VISIBLE;
constexpr DWORD kGroup = BS_GROUPBOX | WS_VISIBLE;
// LVS_SHOWSELALWAYS keeps the selected rows marked while another control, such as a button acting
// on them, has the focus.
constexpr DWORD kReport = LVS_REPORT | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP | WS_VISIBLE;
// A page is a child window without caption or border. DS_CONTROL lets Tab move between its
// controls and those of the parent dialog.
constexpr DWORD kPage = WS_CHILD | DS_CONTROL | DS_SETFONT;

// Each row gives window class, text, id, style, extended style, then x, y, width and height in
// dialog units, which scale with the dialog's font. An id of -1 marks a control that code does not
// address. With SS_ICON the text names an icon, and "#" before digits means a resource number.
const DialogControl kAboutControls[] = {
    {"Static", "#143", -1, SS_ICON | WS_VISIBLE, 0, 11, 17, 20, 20},
    {"Static", "Omra Version 1.0", -1, kLabel | SS_NOPREFIX, 0, 40, 10, 119, 8},
    {"Static", "LAN disk-image deployment server", -1, kLabel, 0, 40, 25, 150, 8},
    {"Button", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 0, 178, 7, 50, 16},
};

// The frame reaches from 7 to 523 of the dialog's 530 units, leaving the same margin of 7 on both
// sides; a change of the dialog's size has to be matched here.
const DialogControl kMainControls[] = {
    {"Static", "", IDC_PAGE_FRAME, SS_ETCHEDFRAME | WS_VISIBLE, 0, 7, 10, 516, 330},
};

// Order matters: Tab visits controls in the order of the array, so a new field belongs beside its
// neighbours on screen. The save button ends at 436 + 50 = 486, flush with the second group box at
// 47 + 439.
const DialogControl kConfigControls[] = {
    {"Button", "PXE配置", -1, kGroup, 0, 48, 16, 437, 119},
    {"Static", "选择网卡：", -1, kLabel, 0, 72, 38, 62, 8},
    {"ComboBox", "", IDC_ADAPTER, kDropList, 0, 136, 36, 100, 126},
    {"Static", "开始IP地址：", -1, kLabel, 0, 72, 61, 62, 8},
    {"SysIPAddress32", "", IDC_POOL_START, WS_TABSTOP | WS_VISIBLE, 0, 136, 58, 100, 15},
    {"Static", "子网掩码：", -1, kLabel, 0, 282, 62, 62, 8},
    {"SysIPAddress32", "", IDC_POOL_MASK, WS_TABSTOP | WS_VISIBLE, 0, 346, 59, 100, 15},
    {"Static", "地址池大小：", -1, kLabel, 0, 72, 82, 62, 8},
    {"Edit", "", IDC_POOL_SIZE, kEdit, 0, 136, 79, 40, 14},
    {"Static", "启动文件：", -1, kLabel, 0, 72, 107, 62, 8},
    {"Edit", "", IDC_BOOT_FILE, kEdit, 0, 136, 104, 273, 14},
    {"Button", "浏　览", IDC_BROWSE_BOOT_FILE, kButton, 0, 413, 104, 50, 14},
    {"Button", "主服务器配置、", -1, kGroup, 0, 47, 144, 439, 128},
    {"Static", "下载文件目录：", -1, kLabel, 0, 66, 172, 79, 8},
    {"Edit", "", IDC_IMAGE_FOLDER, kEdit, 0, 147, 169, 248, 14},
    {"Button", "浏览", IDC_BROWSE_FOLDER, kButton, 0, 399, 169, 50, 14},
    {"Static", "发送数据IP地址：", -1, kLabel, 0, 66, 202, 79, 8},
    {"ComboBox", "", IDC_SEND_ADDRESS, kDropList, 0, 147, 200, 112, 85},
    {"Static", "最大发送速度：", -1, kLabel, 0, 66, 228, 79, 8},
    {"Edit", "", IDC_SEND_SPEED, kEdit, 0, 147, 225, 51, 14},
    {"Static", "MB/S", -1, kLabel, 0, 202, 228, 24, 8},
    {"Static", "最大写入速度：", -1, kLabel, 0, 288, 228, 79, 8},
    {"Edit", "", IDC_WRITE_SPEED, kEdit, 0, 369, 225, 51, 14},
    {"Static", "MB/S", -1, kLabel, 0, 424, 228, 24, 8},
    {"Static", "拒绝MAC配置：", -1, kLabel, 0, 66, 250, 79, 8},
    {"Button", "修改", IDC_REFUSED_MACS, kButton, 0, 147, 247, 50, 14},
    {"Button", "修　改", IDC_SAVE, kButton, 0, 436, 283, 50, 14},
};

// The status text is right-aligned and ends at 80 + 442 = 522, the right edge of the list below it
// (7 + 515).
const DialogControl kStateControls[] = {
    {"Button", "启 动", IDC_START_STOP, kButton, 0, 7, 7, 50, 14},
    {"Static", "主服务器...", IDC_RUN_STATUS, SS_RIGHT | WS_VISIBLE, 0, 80, 7, 442, 13},
    {"SysListView32", "", IDC_SESSION_LIST, kReport, 0, 7, 28, 515, 273},
};

// LBS_EXTENDEDSEL allows several addresses to be selected at once, so the selection has to be read
// as a set of items. LBS_SORT orders them by text.
const DialogControl kRefuseControls[] = {
    {"Static", "拒绝MAC地址：", -1, kLabel, 0, 14, 17, 70, 8},
    {"Edit", "", IDC_MAC_EDIT, kEdit, 0, 86, 14, 120, 14},
    {"Button", "添 加", IDC_MAC_ADD, kButton, 0, 216, 14, 50, 14},
    {"ListBox", "", IDC_MAC_LIST, LBS_SORT | LBS_EXTENDEDSEL | LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP | WS_VISIBLE,
     0, 14, 38, 252, 196},
    {"Button", "移 除", IDC_MAC_REMOVE, kButton, 0, 300, 38, 60, 14},
    {"Button", "关 闭", IDC_MAC_CLOSE, kButton, 0, 300, 220, 60, 14},
};

// DTS_SHORTDATEFORMAT shows a date without a time of day, and DTS_RIGHTALIGN lines the drop-down
// calendar up with the picker's right edge.
const DialogControl kHistoryControls[] = {
    {"Static", "开始时间：", -1, kLabel, 0, 7, 14, 44, 8},
    {"SysDateTimePick32", "", IDC_START_DATE, DTS_SHORTDATEFORMAT | DTS_RIGHTALIGN | WS_TABSTOP | WS_VISIBLE, 0, 52, 11, 100, 15},
    {"Static", "结束时间：", -1, kLabel, 0, 156, 14, 42, 8},
    {"SysDateTimePick32", "", IDC_END_DATE, DTS_SHORTDATEFORMAT | DTS_RIGHTALIGN | WS_TABSTOP | WS_VISIBLE, 0, 199, 11, 100, 15},
    {"Button", "查 询", IDC_HISTORY_QUERY, kButton, 0, 305, 11, 50, 14},
    {"Button", "删 除", IDC_HISTORY_DELETE, kButton, 0, 365, 11, 50, 14},
    {"SysListView32", "", IDC_HISTORY_LIST, kReport, 0, 7, 36, 515, 265},
};

// Each entry gives id, style, extended style, position, size, title, font, point size and
// controls. The kPage entries have empty titles because they show no caption; the last one has no
// controls at all.
const DialogTemplate kDialogs[] = {
    {IDD_ABOUTBOX, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT, 0, 0, 0, 235, 55, "About Omra",
     "MS Shell Dlg", 8, kAboutControls},
    {IDD_OMRA_DIALOG, WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_SETFONT, WS_EX_APPWINDOW, 0, 0, 530, 347,
     "Omra", "MS Shell Dlg", 8, kMainControls},
    {IDD_KESP_CONFIG, kPage, 0, 0, 0, 534, 313, "", "MS Shell Dlg", 8, kConfigControls},
    {IDD_CURRENT_STATE, kPage, 0, 0, 0, 529, 309, "", "MS Shell Dlg", 8, kStateControls},
    {IDD_REFUSE_LIST, DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT | DS_CENTER, 0, 0, 0, 374, 246,
     "拒绝MAC配置", "MS Shell Dlg", 8, kRefuseControls},
    {IDD_HISTORY_REC, kPage, 0, 0, 0, 529, 310, "", "MS Shell Dlg", 8, kHistoryControls},
    {IDD_MAIN_WND, kPage, 0, 0, 0, 320, 200, "", "MS Shell Dlg", 8, {}},
};

// The ampersand marks the following letter as the menu item's access key.
const platform::StringResource kStrings[] = {
    {IDS_ABOUTBOX, "&About Omra..."},
};

// Takes only the address of kConsoleFiles, so it does not depend on that object having been
// initialised first.
const platform::ResourceTable kTable{kDialogs, kStrings, &kConsoleFiles};

}  // namespace

// The local static is built on the first call, once even if threads race for it; later calls do
// nothing. It lasts until the program exits.
void UseConsoleResources() { static platform::ResourceRegistration registration(&kTable); }
