// What window tests look at: where windows really are on the X screen, the screen's
// pixels, and the toolkit's assertions. Part of the window library; no toolkit header.
#pragma once

#include <string>
#include <vector>

#include "platform/windows/WinUser.h"

namespace platform::testing {

// The screen as the X server holds it.
struct ScreenShot {
    int width = 0;
    int height = 0;
    std::vector<COLORREF> pixels;
    COLORREF At(int x, int y) const {
        return x >= 0 && y >= 0 && x < width && y < height ? pixels[static_cast<size_t>(y) * width + x] : 0xFFFFFFFFu;
    }
};
ScreenShot GrabScreen();
// Writes a PNG of the screen; false when it cannot be written.
bool SaveScreen(const std::string& path);

// The window's client area where the toolkit put it on screen.
RECT ScreenClientRect(HWND hwnd);
// The X window of a top-level window (0 for others).
unsigned long XWindowOf(HWND hwnd);
bool WindowManagerRunning();
// Calls hook for every toolkit assertion.
void OnToolkitAssertion(void (*hook)(const char* file, int line, const char* condition, const char* message));

}  // namespace platform::testing
