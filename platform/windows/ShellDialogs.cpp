// The folder browser and the open-file dialog: the library's own dialogs, so that tests
// drive them like any other. A path edit (id 100), the current folder's entries (id 101:
// ".." and the folders first, then the files of an open-file dialog), OK and Cancel. A
// double click opens a folder; choosing an entry puts its path into the edit.
#include "platform/windows/ShellDialogs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files/Files.h"
#include "platform/kernel/WinError.h"
#include "platform/windows/WindowInternal.h"

namespace platform::win {
namespace {

constexpr int kPathId = 100, kListId = 101, kTitleId = 102;
// Reset at the start of each file dialog, so after a cancel it reads 0 and the caller can tell
// that from a failure.
DWORD g_lastError = 0;

// The state of one dialog run. It lives on the stack of the function that opens the dialog, and
// the window holds only a pointer to it, which is valid because the dialog is modal. The index of
// an entry is also its row in the list box.
struct Browse {
    bool folders = true;
    bool mustExist = false;
    std::string current;
    std::vector<std::string> entries;  // names; folders end in '/'
    std::string result;
};

bool IsFolder(const std::string& path) {
    DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    char last = folder.back();
    // Avoids a doubled separator at a root: "/" and "usr" give "/usr".
    return (last == '/' || last == '\\') ? folder + name : folder + "/" + name;
}

// Cuts at the last separator but keeps a root whole: "/usr/lib" gives "/usr", "/usr" gives "/" and
// "C:\dir" gives "C:\". A root, or a name without a separator, comes back unchanged, which is how
// Fill knows there is nothing above it.
std::string Parent(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos) return path;
    if (cut == 0) return path.substr(0, 1);
    if (cut == 2 && path[1] == ':') return path.substr(0, 3);
    return path.substr(0, cut);
}

// Reads the current folder afresh and rebuilds entries, list box and path edit together. Call it
// after every change of current; otherwise Chosen would join old names to the new folder.
void Fill(HWND dialog, Browse* b) {
    std::vector<std::string> dirs, files;
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA(Join(b->current, "*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            // The search returns these two itself. The parent is added below instead, first in the
            // list and only where there is one.
            if (name == "." || name == "..") continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                dirs.push_back(name + "/");
            else if (!b->folders)
                files.push_back(name);
        } while (FindNextFileA(h, &found));
        FindClose(h);
    }
    std::sort(dirs.begin(), dirs.end());
    std::sort(files.begin(), files.end());
    b->entries.clear();
    if (Parent(b->current) != b->current) b->entries.push_back("../");
    b->entries.insert(b->entries.end(), dirs.begin(), dirs.end());
    b->entries.insert(b->entries.end(), files.begin(), files.end());
    SendDlgItemMessageA(dialog, kListId, LB_RESETCONTENT, 0, 0);
    for (const std::string& e : b->entries)
        SendDlgItemMessageA(dialog, kListId, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(e.c_str()));
    SetDlgItemTextA(dialog, kPathId, b->current.c_str());
}

// Turns the selected row into a full path, without the slash that marks folders. The result is
// empty when nothing is selected, since the list box then reports a negative index.
std::string Chosen(HWND dialog, Browse* b) {
    int i = static_cast<int>(SendDlgItemMessageA(dialog, kListId, LB_GETCURSEL, 0, 0));
    if (i < 0 || i >= static_cast<int>(b->entries.size())) return std::string();
    std::string name = b->entries[i];
    if (name == "../") return Parent(b->current);
    if (!name.empty() && name.back() == '/') name.pop_back();
    return Join(b->current, name);
}

std::string PathText(HWND dialog) {
    char buffer[4096];
    GetDlgItemTextA(dialog, kPathId, buffer, sizeof buffer);
    std::string s = buffer;
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.erase(0, 1);
    return s;
}

INT_PTR CALLBACK BrowseProc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp) {
    // Null until WM_INITDIALOG has stored it, so commands that arrive while the controls are being
    // created are left unhandled.
    Browse* b = reinterpret_cast<Browse*>(GetWindowLongPtrA(dialog, GWLP_USERDATA));
    if (msg == WM_INITDIALOG) {
        SetWindowLongPtrA(dialog, GWLP_USERDATA, lp);
        Fill(dialog, reinterpret_cast<Browse*>(lp));
        return TRUE;
    }
    if (msg != WM_COMMAND || !b) return FALSE;
    int id = LOWORD(wp), code = HIWORD(wp);
    if (id == kListId && code == LBN_SELCHANGE) {
        std::string path = Chosen(dialog, b);
        if (!path.empty()) SetDlgItemTextA(dialog, kPathId, path.c_str());
        return TRUE;
    }
    if (id == kListId && code == LBN_DBLCLK) {
        std::string path = Chosen(dialog, b);
        if (path.empty()) return TRUE;
        // A folder is opened in place in both modes. In the folder browser a double click never
        // ends the dialog; that takes OK.
        if (IsFolder(path)) {
            b->current = path;
            Fill(dialog, b);
        } else if (!b->folders) {
            // The result must be set along with IDOK, because RunBrowse reports success only when
            // it finds both.
            b->result = path;
            EndDialog(dialog, IDOK);
        }
        return TRUE;
    }
    if (id == IDOK) {
        std::string path = PathText(dialog);
        // OK with an empty edit does nothing and the dialog stays open.
        if (path.empty()) return TRUE;
        if (b->folders) {
            if (!IsFolder(path)) return TRUE;  // only an existing folder can be chosen
            b->result = path;
            EndDialog(dialog, IDOK);
        } else if (IsFolder(path)) {
            b->current = path;
            Fill(dialog, b);
        } else if (b->mustExist && GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            MessageBoxA(dialog, (path + "\nFile not found.").c_str(), "Open", MB_OK);
        } else {
            b->result = path;
            EndDialog(dialog, IDOK);
        }
        return TRUE;
    }
    if (id == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

// Builds and runs the dialog; true when a path was chosen.
bool RunBrowse(HWND owner, const std::string& caption, const std::string& title, Browse* b) {
    CheckGui("browse dialog");
    // The owner may be a child control; its top-level window is the one that owns the modal
    // dialog.
    Window* ownerTop = TopLevelOf(Lookup(owner));
    HWND ownerHwnd = ownerTop ? ownerTop->hwnd : nullptr;
    const int w = 420, h = 330;
    // Centred, but never off the left or top edge: on a screen 800 wide x is (800 - 420) / 2 =
    // 190, and on one 400 wide the -10 becomes 0.
    int x = std::max(0, (GetSystemMetrics(SM_CXSCREEN) - w) / 2), y = std::max(0, (GetSystemMetrics(SM_CYSCREEN) - h) / 2);
    CreateParams p;
    p.className = "#32770";
    p.text = caption;
    p.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    p.rect = RECT{x, y, x + w, y + h};
    p.parent = ownerHwnd;
    p.dialogProc = BrowseProc;
    p.font = DialogFontHandle();
    HWND dialog = CreateWindowRecord(p);
    if (!dialog) return false;
    auto child = [&](const char* cls, const char* text, int id, DWORD style, DWORD ex, RECT r) {
        CreateParams c;
        c.className = cls;
        c.text = text;
        c.style = style | WS_CHILD | WS_VISIBLE;
        c.exStyle = ex;
        c.rect = r;
        c.parent = dialog;
        c.id = id;
        c.font = DialogFontHandle();
        return CreateWindowRecord(c);
    };
    child("Static", title.c_str(), kTitleId, SS_LEFT | SS_NOPREFIX, 0, RECT{12, 10, w - 12, 26});
    child("Edit", "", kPathId, ES_AUTOHSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE, RECT{12, 30, w - 12, 52});
    // The list must not sort its rows: Chosen uses the row number as an index into entries, which
    // has its own order.
    child("ListBox", "", kListId, LBS_NOTIFY | WS_VSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE, RECT{12, 58, w - 12, h - 46});
    child("Button", "OK", IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, 0, RECT{w - 174, h - 35, w - 99, h - 12});
    child("Button", "Cancel", IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, 0, RECT{w - 87, h - 35, w - 12, h - 12});
    // Creating the controls may run window code, so the dialog is looked up again before use.
    if (!Exists(dialog)) return false;
    // Sent by hand, and only once all the controls exist, because the handler fills the list and
    // the edit at once. The state pointer travels in lp.
    if (Window* d = Lookup(dialog)) Call(d, WM_INITDIALOG, 0, reinterpret_cast<LPARAM>(b));
    INT_PTR result = RunModal(dialog, ownerHwnd);
    if (Exists(dialog)) DestroyWindow(dialog);
    return result == IDOK && !b->result.empty();
}

// Tries the given folder, then the current directory, then the root.
std::string StartFolder(const char* initial) {
    if (initial && *initial && IsFolder(initial)) return initial;
    char buffer[4096];
    DWORD n = GetCurrentDirectoryA(sizeof buffer, buffer);
    // A buffer that is too small makes the call return the size it needs, so a count that does not
    // fit is treated as a failure.
    return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string("/");
}

}  // namespace
}  // namespace platform::win

using namespace platform::win;

LPITEMIDLIST SHBrowseForFolderA(LPBROWSEINFOA info) {
    if (!info) return nullptr;
    Browse b;
    b.folders = true;
    const char* home = std::getenv("HOME");
    // An item list here is a plain path string, so the root given by the caller is read as one.
    // Without it the dialog starts in the home folder, if that exists.
    b.current = info->pidlRoot ? reinterpret_cast<const char*>(info->pidlRoot)
                               : (home && IsFolder(home) ? std::string(home) : StartFolder(nullptr));
    if (!RunBrowse(info->hwndOwner, "Browse For Folder", info->lpszTitle ? info->lpszTitle : "", &b)) return nullptr;
    if (info->pszDisplayName) {
        // The display name is the last part of the path: for "/usr/lib" the last slash is at 4, so
        // the name starts at 5 and is "lib".
        std::string name = b.result.substr(b.result.find_last_of("/\\") == std::string::npos ? 0 : b.result.find_last_of("/\\") + 1);
        // The caller's buffer is taken to hold MAX_PATH characters, so a longer name is cut to
        // leave room for the terminator.
        size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
        std::memcpy(info->pszDisplayName, name.data(), n);
        info->pszDisplayName[n] = 0;
    }
    // The item list is the path itself, freed with CoTaskMemFree.
    char* list = static_cast<char*>(std::malloc(b.result.size() + 1));
    if (!list) return nullptr;
    std::memcpy(list, b.result.c_str(), b.result.size() + 1);
    return reinterpret_cast<LPITEMIDLIST>(list);
}

// Copies the path out of a list made by SHBrowseForFolderA. The buffer must hold MAX_PATH
// characters; a path that does not fit is refused whole and leaves an empty string, not a cut
// path.
BOOL SHGetPathFromIDListA(LPCITEMIDLIST list, LPSTR path) {
    if (!list || !path) return FALSE;
    const char* p = reinterpret_cast<const char*>(list);
    size_t n = std::strlen(p);
    if (n >= MAX_PATH) {
        path[0] = 0;
        return FALSE;
    }
    std::memcpy(path, p, n + 1);
    return TRUE;
}

// The same heap as the malloc in SHBrowseForFolderA and as IMalloc below, so a list can be
// released through either. Changing one of them means changing all.
void CoTaskMemFree(void* p) { std::free(p); }

void* IMalloc::Alloc(SIZE_T size) { return std::malloc(size); }
void* IMalloc::Realloc(void* p, SIZE_T size) { return std::realloc(p, size); }
void IMalloc::Free(void* p) { std::free(p); }

HRESULT SHGetMalloc(LPMALLOC* allocator) {
    // One shared object for all callers, who do not own it and must not delete it.
    static IMalloc shell;
    if (!allocator) return static_cast<HRESULT>(0x80070057u);  // E_INVALIDARG
    *allocator = &shell;
    return 0;
}

namespace {
// Runs the open or save dialog and writes the chosen path and the offsets of its parts into ofn. A
// FALSE return with the error still 0 covers a cancel.
BOOL RunFileDialog(LPOPENFILENAMEA ofn, const char* defaultCaption) {
    g_lastError = 0;
    if (!ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) {
        g_lastError = 0xFFFF;  // CDERR_DIALOGFAILURE
        return FALSE;
    }
    Browse b;
    b.folders = false;
    b.mustExist = (ofn->Flags & OFN_FILEMUSTEXIST) != 0;
    b.current = StartFolder(ofn->lpstrInitialDir);
    std::string caption = ofn->lpstrTitle ? ofn->lpstrTitle : defaultCaption;
    if (!RunBrowse(ofn->hwndOwner, caption, "", &b)) return FALSE;
    // The size counts the terminator, so a path of exactly nMaxFile characters does not fit.
    if (b.result.size() + 1 > ofn->nMaxFile) {
        // Too small: the first two bytes say the size needed.
        if (ofn->nMaxFile >= 2) {
            // Low byte first: a needed size of 300, which is 0x12C, is stored as 0x2C and then
            // 0x01.
            ofn->lpstrFile[0] = static_cast<char>((b.result.size() + 1) & 0xFF);
            ofn->lpstrFile[1] = static_cast<char>(((b.result.size() + 1) >> 8) & 0xFF);
        }
        g_lastError = FNERR_BUFFERTOOSMALL;
        return FALSE;
    }
    std::memcpy(ofn->lpstrFile, b.result.c_str(), b.result.size() + 1);
    size_t slash = b.result.find_last_of("/\\");
    // Both offsets count from the start of the path. For "/a/b.txt" the name starts at 3 and the
    // extension at 5, after the dot.
    ofn->nFileOffset = static_cast<WORD>(slash == std::string::npos ? 0 : slash + 1);
    size_t dot = b.result.find_last_of('.');
    // A dot before the file name belongs to a folder: in "/a.d/file" the dot is at 2 and the name
    // at 5, so the extension is 0, meaning none.
    ofn->nFileExtension = static_cast<WORD>(dot == std::string::npos || dot < ofn->nFileOffset ? 0 : dot + 1);
    return TRUE;
}
}  // namespace

// Open and save differ only in the default caption; whether the file must exist depends on the
// caller's flags.
BOOL GetOpenFileNameA(LPOPENFILENAMEA ofn) { return RunFileDialog(ofn, "Open"); }
BOOL GetSaveFileNameA(LPOPENFILENAMEA ofn) { return RunFileDialog(ofn, "Save As"); }
DWORD CommDlgExtendedError() { return g_lastError; }
