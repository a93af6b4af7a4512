// Windows of other processes, found on the X server: their handles have a range of their
// own, and requests about them go to the window manager (EWMH) or to the server.
#include <cstring>
#include <string>

#include "platform/kernel/Kernel.h"
#include "platform/kernel/WinError.h"
#include "platform/windows/WindowInternal.h"

namespace platform::win {
namespace {
constexpr uintptr_t kForeign = uintptr_t(1) << 62;

// This process's window for an X window, on the GUI thread; null otherwise.
Window* OwnWindow(unsigned long x) {
    if (!ui::OnGuiThread()) return nullptr;
    for (Window* top : TopLevels())
        if (top->frame && top->frame->XWindow() == x) return top;
    return nullptr;
}

bool ClassMatches(LPCSTR className, const std::string& property) {
    if (!className) return true;
    const WindowClass* cls = FindClass(className);
    std::string wanted = cls ? cls->name : (IS_INTRESOURCE(className) ? std::string() : std::string(className));
    return !wanted.empty() && strcasecmp(wanted.c_str(), property.c_str()) == 0;
}
}  // namespace

bool IsForeign(HWND hwnd) { return (reinterpret_cast<uintptr_t>(hwnd) & kForeign) != 0; }
unsigned long ForeignWindow(HWND hwnd) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(hwnd) & ~kForeign); }
HWND ForeignHandle(unsigned long window) { return reinterpret_cast<HWND>(kForeign | window); }

}  // namespace platform::win

using namespace platform::win;

HWND FindWindowA(LPCSTR className, LPCSTR windowName) {
    std::vector<unsigned long> windows = ui::ScreenWindows();
    // From the top of the stacking order down, as Windows searches its z-order.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        if (!ClassMatches(className, ui::WindowClassProperty(*it))) continue;
        if (windowName && ui::WindowCaption(*it) != windowName) continue;
        if (Window* own = OwnWindow(*it)) return own->hwnd;
        return ForeignHandle(*it);
    }
    // Hidden windows of this process are not on the server's lists.
    if (ui::OnGuiThread())
        for (Window* top : TopLevels())
            if (ClassMatches(className, top->cls->name) && (!windowName || top->text == windowName)) return top->hwnd;
    return nullptr;
}

BOOL SetForegroundWindow(HWND hwnd) {
    if (IsForeign(hwnd)) return ui::ActivateWindow(ForeignWindow(hwnd));
    CheckGui("SetForegroundWindow");
    Window* w = TopLevelOf(Lookup(hwnd));
    if (!w || !w->frame) return FALSE;
    w->frame->Activate();
    return TRUE;
}

BOOL BringWindowToTop(HWND hwnd) { return SetForegroundWindow(hwnd); }

HWND GetForegroundWindow() { return ui::OnGuiThread() ? GetActiveWindow() : nullptr; }

HWND GetLastActivePopup(HWND hwnd) {
    if (IsForeign(hwnd)) {
        unsigned long owner = ForeignWindow(hwnd);
        std::vector<unsigned long> windows = ui::ScreenWindows();
        // The window manager's clients, from the top: a minimised owner's box may be
        // minimised with it, and is its pop-up all the same.
        for (auto it = windows.rbegin(); it != windows.rend(); ++it)
            if (*it != owner && ui::WindowTransientFor(*it) == owner) return ForeignHandle(*it);
        return hwnd;
    }
    CheckGui("GetLastActivePopup");
    Window* w = Lookup(hwnd);
    if (!w) return nullptr;
    if (Exists(w->lastActivePopup) && IsWindowVisible(w->lastActivePopup)) return w->lastActivePopup;
    return hwnd;
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
    if (IsForeign(hwnd)) {
        if (processId) *processId = static_cast<DWORD>(ui::WindowProcessId(ForeignWindow(hwnd)));
        return 0;
    }
    if (!Exists(hwnd)) return 0;
    if (processId) *processId = static_cast<DWORD>(ui::ProcessId());
    return 1;
}
