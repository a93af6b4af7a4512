/*
 * Describes the client's three dialogs and one menu string as constant data and hands them to the
 * platform's resource lookup. The control arrays feed the dialog templates, and those join the
 * strings and the embedded files in one table. RegisterClientResources registers that table, so it
 * has to run before a window loads a dialog or string from it.
 */
#include "clientui/ClientResources.h"

extern const platform::EmbeddedFiles kClientUiFiles;

namespace {

using platform::DialogControl;
using platform::DialogTemplate;

// SS_NOPREFIX shows an ampersand as it stands, so a path or file name that holds one does not get
// an underlined letter instead.
constexpr DWORD kLine = SS_LEFT | SS_NOPREFIX | WS_VISIBLE;
constexpr DWORD kCentred = SS_CENTER | SS_NOPREFIX | WS_VISIBLE;

const DialogControl kFindControls[] = {
    {"Static", "Find.............", IDC_FIND_STATUS, SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX | WS_VISIBLE, 0, 7, 47, 340, 39},
};

const DialogControl kProgressControls[] = {
    {"Static", "Title", IDC_TITLE, kCentred, 0, 17, 6, 362, 16},
    {"Static", "File", IDC_FILE, kCentred, 0, 14, 38, 375, 18},
    {"Static", "", IDC_LAYOUT, SS_LEFT | WS_VISIBLE, WS_EX_STATICEDGE, 15, 61, 373, 29},
    {"Static", "Target", IDC_TARGET, kLine, 0, 21, 100, 199, 27},
    {"Static", "IP", IDC_IP, kLine, 0, 223, 100, 171, 16},
    {"msctls_progress32", "", IDC_PROGRESS, WS_VISIBLE, 0, 20, 140, 362, 20},
    {"Static", "Progress", IDC_PROGRESS_TEXT, kCentred, 0, 27, 173, 348, 12},
    {"Static", "Registry", IDC_REGISTRY, kLine, 0, 20, 204, 168, 10},
    {"Static", "Download", IDC_DOWNLOAD, kLine, 0, 20, 221, 168, 10},
    {"Static", "Recover", IDC_RECOVER, kLine, 0, 20, 238, 168, 10},
    {"Static", "Blocks", IDC_BLOCKS, kLine, 0, 220, 204, 164, 10},
    {"Static", "Time", IDC_TIME, kLine, 0, 220, 221, 164, 10},
    {"Static", "CheckSum", IDC_CHECKSUM, kLine, 0, 220, 238, 164, 10},
    {"Static", "Status", IDC_STATUS, SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX | WS_VISIBLE, WS_EX_TRANSPARENT, 0, 259,
     403, 17},
};

// 0xFFFF is the customary id for static controls that no code looks up; "#133" names the icon by
// number, the value of IDR_MAINFRAME.
const DialogControl kAboutControls[] = {
    {"Static", "#133", 0xFFFF, SS_ICON | WS_VISIBLE, 0, 11, 14, 20, 20},
    {"Static", "Nesto Version 1.0", 0xFFFF, SS_LEFT | SS_NOPREFIX | WS_VISIBLE, 0, 40, 10, 150, 8},
    {"Static", "The deployment client: finds the server, writes the images, checks them.", 0xFFFF,
     SS_LEFT | SS_NOPREFIX | WS_VISIBLE, 0, 40, 25, 150, 16},
    {"Button", "OK", IDOK, BS_DEFPUSHBUTTON | WS_GROUP | WS_TABSTOP | WS_VISIBLE, 0, 198, 7, 50, 14},
};

const DialogTemplate kDialogs[] = {
    {IDD_ABOUTBOX, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT, 0, 0, 0, 255, 48,
     "About Nesto", "MS Shell Dlg", 8, kAboutControls},
    {IDD_NESTO_DIALOG, WS_POPUP | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | DS_SETFONT, WS_EX_APPWINDOW, 0, 0, 403,
     290, "SV KESP CLIENT", "MS Shell Dlg", 8, kProgressControls},
    {IDD_MAIN_DIALOG, WS_POPUP | WS_SYSMENU | DS_CENTER | DS_SETFONT, 0, 0, 0, 354, 132, "SV KESP CLIENT",
     "MS Shell Dlg", 8, kFindControls},
};

const platform::StringResource kStrings[] = {
    {IDS_ABOUTBOX, "&About Nesto..."},
};

const platform::ResourceTable kTable{kDialogs, kStrings, &kClientUiFiles};

}  // namespace

void RegisterClientResources() {
    // A function-local static is built on the first call only, so each window can call this
    // without registering the table twice.
    static platform::ResourceRegistration registration(&kTable);
}
