// The shell's folder browser and the common open-file dialog. Both are the library's own
// dialogs: a path edit, the entries of the current folder, OK and Cancel.
#pragma once

#include "platform/windows/WinUser.h"

struct ITEMIDLIST {
    unsigned char opaque[1];
};
typedef ITEMIDLIST* LPITEMIDLIST;
typedef const ITEMIDLIST* LPCITEMIDLIST;
typedef LPITEMIDLIST PIDLIST_ABSOLUTE;
typedef int(CALLBACK* BFFCALLBACK)(HWND, UINT, LPARAM, LPARAM);

#define BIF_RETURNONLYFSDIRS 0x0001
#define BIF_DONTGOBELOWDOMAIN 0x0002
#define BIF_EDITBOX 0x0010
#define BIF_NEWDIALOGSTYLE 0x0040

struct BROWSEINFOA {
    HWND hwndOwner;
    LPCITEMIDLIST pidlRoot;
    LPSTR pszDisplayName;
    LPCSTR lpszTitle;
    UINT ulFlags;
    BFFCALLBACK lpfn;
    LPARAM lParam;
    int iImage;
};
typedef BROWSEINFOA* LPBROWSEINFOA;

// The chosen folder as an item list (freed with CoTaskMemFree), or null when cancelled.
// A null root is the desktop: the browser starts at the user's home folder.
LPITEMIDLIST SHBrowseForFolderA(LPBROWSEINFOA info);
BOOL SHGetPathFromIDListA(LPCITEMIDLIST list, LPSTR path);
void CoTaskMemFree(void* p);

// The shell's allocator, whose Free releases an item list as CoTaskMemFree does.
struct IMalloc {
    virtual void* Alloc(SIZE_T size);
    virtual void* Realloc(void* p, SIZE_T size);
    virtual void Free(void* p);
    virtual ULONG AddRef() { return 1; }
    virtual ULONG Release() { return 1; }
    virtual ~IMalloc() = default;
};
typedef IMalloc* LPMALLOC;
// Always succeeds (0) with the one allocator of the process.
HRESULT SHGetMalloc(LPMALLOC* allocator);
#define SHBrowseForFolder SHBrowseForFolderA
#define SHGetPathFromIDList SHGetPathFromIDListA

#define OFN_READONLY 0x00000001
#define OFN_OVERWRITEPROMPT 0x00000002
#define OFN_HIDEREADONLY 0x00000004
#define OFN_NOCHANGEDIR 0x00000008
#define OFN_PATHMUSTEXIST 0x00000800
#define OFN_FILEMUSTEXIST 0x00001000
#define OFN_EXPLORER 0x00080000

struct OPENFILENAMEA {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    LPCSTR lpstrFilter;
    LPSTR lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;
    LPSTR lpstrFile;
    DWORD nMaxFile;
    LPSTR lpstrFileTitle;
    DWORD nMaxFileTitle;
    LPCSTR lpstrInitialDir;
    LPCSTR lpstrTitle;
    DWORD Flags;
    WORD nFileOffset;
    WORD nFileExtension;
    LPCSTR lpstrDefExt;
    LPARAM lCustData;
    LPVOID lpfnHook;
    LPCSTR lpTemplateName;
};
typedef OPENFILENAMEA* LPOPENFILENAMEA;
typedef OPENFILENAMEA OPENFILENAME;

// TRUE with the chosen path in lpstrFile (at most nMaxFile bytes with its terminator);
// FALSE when cancelled, or when the path does not fit (CommDlgExtendedError tells).
BOOL GetOpenFileNameA(LPOPENFILENAMEA ofn);
BOOL GetSaveFileNameA(LPOPENFILENAMEA ofn);
DWORD CommDlgExtendedError();
#define FNERR_BUFFERTOOSMALL 0x3003
#define GetOpenFileName GetOpenFileNameA
#define GetSaveFileName GetSaveFileNameA
