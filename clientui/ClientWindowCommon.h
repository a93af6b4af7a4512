// What the two client windows share: the text and colour of each status the client reports,
// the messages through which the reports reach a window's own thread, their keys and their
// bitmap backgrounds.
#pragma once

#include "platform/Windows.h"

// wparam the finished task, lparam its result; wparam 0: the run has ended (progress window).
#define WM_NOTIFY_FINISH (WM_USER + 1)
// wparam the status, lparam the value (0 without one).
#define WM_NOTIFY_STATUS (WM_USER + 2)

constexpr COLORREF kClientBlue = RGB(0, 0, 255);
constexpr COLORREF kClientRed = RGB(255, 0, 0);
constexpr COLORREF kClientLightGreen = RGB(220, 240, 220);
constexpr const char* kClientTitle = "SV KESP CLIENT";
// The exit code of a client ended by its user.
constexpr int kUserEndedExitCode = 400020;

struct ClientStatusEntry {
    COLORREF colour;
    const char* text;
};

constexpr int CLIENT_STATUS_COUNT = 18;
extern const ClientStatusEntry CLIENT_STATUS_TABLE[CLIENT_STATUS_COUNT];

// The text of a status as the windows show it (status 14 with its value in brackets) and
// its colour; false, with nothing set, for a status outside the table.
bool StatusText(int status, int value, CString* text, COLORREF* colour);

// A key-down as both windows take it before the dialog keys: Ctrl+C (the C key or keypad 3
// with Ctrl held) ends the window, Enter and Esc are swallowed so that they never close it.
enum class ClientKey { Other, EndWindow, Swallow };
ClientKey ClassifyClientKey(const MSG* msg);

// Stretches the bitmap over the window's whole client area; FALSE, with nothing drawn,
// without a bitmap.
BOOL EraseWithBitmap(CWnd* window, CDC* dc, CBitmap& bitmap);
