// Window and drawing types shared by the window library's Windows-shaped headers: handles,
// rectangles, points, colours and the message record.
#pragma once

#include "platform/kernel/WinTypes.h"

// Distinct handle types, so that a brush is never passed where a pen belongs.
#define DEPLOY_DECLARE_HANDLE(name) \
    struct name##__ {               \
        int unused;                 \
    };                              \
    typedef struct name##__* name

// Each line creates its own struct and a pointer to it, so HWND is HWND__*. Converting one kind to
// another needs a cast, while a null pointer fits them all.
DEPLOY_DECLARE_HANDLE(HWND);
DEPLOY_DECLARE_HANDLE(HDC);
DEPLOY_DECLARE_HANDLE(HBRUSH);
DEPLOY_DECLARE_HANDLE(HPEN);
DEPLOY_DECLARE_HANDLE(HFONT);
DEPLOY_DECLARE_HANDLE(HBITMAP);
DEPLOY_DECLARE_HANDLE(HRGN);
DEPLOY_DECLARE_HANDLE(HPALETTE);
DEPLOY_DECLARE_HANDLE(HICON);
DEPLOY_DECLARE_HANDLE(HMENU);
DEPLOY_DECLARE_HANDLE(HIMAGELIST_);
#undef DEPLOY_DECLARE_HANDLE

typedef HICON HCURSOR;
// Any of the handles converts to this without a cast, but going back needs one, and the compiler
// cannot check that the kind is right.
typedef void* HGDIOBJ;
typedef HIMAGELIST_ HIMAGELIST;
typedef WORD ATOM;
typedef DWORD COLORREF;
typedef COLORREF* LPCOLORREF;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef short SHORT;
typedef char TCHAR;
typedef const char* LPCTSTR;
typedef char* LPTSTR;
typedef void* HGLOBAL;
typedef void* HRSRC;

// By Windows convention right and bottom lie just outside: left 10 and right 30 cover columns 10
// to 29, a width of 20.
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
typedef RECT* LPRECT;
typedef const RECT* LPCRECT;

struct POINT {
    LONG x;
    LONG y;
};
typedef POINT* LPPOINT;

struct SIZE {
    LONG cx;
    LONG cy;
};
typedef SIZE* LPSIZE;

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
typedef MSG* LPMSG;

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

// Red is in the lowest byte: RGB(0x12, 0x34, 0x56) is 0x563412. Each part is cut to a byte first,
// so 256 becomes 0 and does not spill into its neighbour.
#define RGB(r, g, b)                                                                          \
    (static_cast<COLORREF>(static_cast<BYTE>(r) | (static_cast<WORD>(static_cast<BYTE>(g)) << 8) | \
                           (static_cast<DWORD>(static_cast<BYTE>(b)) << 16)))
#define GetRValue(rgb) (LOBYTE(rgb))
#define GetGValue(rgb) (LOBYTE(static_cast<WORD>(rgb) >> 8))
#define GetBValue(rgb) (LOBYTE((rgb) >> 16))

// Carries a 16-bit number in a pointer, 101 becoming address 0x65. Such a value must not be
// dereferenced; test it with IS_INTRESOURCE first, which is also true for null.
#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEA
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
#define MAKEINTATOM(i) (reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define MAKEWPARAM(l, h) (static_cast<WPARAM>(static_cast<DWORD>(MAKELONG(l, h))))
// The step through DWORD stops sign extension when widening to 64 bits: a high word of 0x8000
// gives 0x80000000, with the upper half zero.
#define MAKELPARAM(l, h) (static_cast<LPARAM>(static_cast<DWORD>(MAKELONG(l, h))))
#define MAKELRESULT(l, h) (static_cast<LRESULT>(static_cast<DWORD>(MAKELONG(l, h))))
// The cast to short keeps negative coordinates: a low word of 0xFFF6 gives -10, not 65526.
#define GET_X_LPARAM(lp) (static_cast<int>(static_cast<short>(LOWORD(lp))))
#define GET_Y_LPARAM(lp) (static_cast<int>(static_cast<short>(HIWORD(lp))))

int MulDiv(int number, int numerator, int denominator);
