/*
 * Gives tests plain data about the screen and the windows: the pixels as an array or a PNG, a
 * client rectangle in screen coordinates, an X window id. The calls that take a handle run
 * win::CheckGui before the lookup, and an unknown handle yields zeros.
 */
#include "platform/windows/testing/Probe.h"

#include "platform/windows/WindowInternal.h"

namespace platform::testing {

ScreenShot GrabScreen() {
    ScreenShot shot;
    std::unique_ptr<ui::Image> image = ui::GrabScreen();
    if (!image) return shot;
    shot.width = image->Width();
    shot.height = image->Height();
    shot.pixels.resize(static_cast<size_t>(shot.width) * shot.height);
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x) shot.pixels[static_cast<size_t>(y) * shot.width + x] = image->Pixel(x, y);
    return shot;
}

bool SaveScreen(const std::string& path) {
    std::unique_ptr<ui::Image> image = ui::GrabScreen();
    return image && image->SavePng(path);
}

RECT ScreenClientRect(HWND hwnd) {
    win::CheckGui("ScreenClientRect");
    win::Window* w = win::Lookup(hwnd);
    if (!w) return RECT{0, 0, 0, 0};
    // Without a widget the whole window rectangle stands in, and no border is taken off.
    if (!w->Widget()) {
        RECT r;
        GetWindowRect(hwnd, &r);
        return r;
    }
    ui::Rect r = w->Widget()->ScreenRect();
    int b = win::BorderWidth(w);
    // With a border of 2, edges 10 and 110 become 12 and 108.
    return RECT{r.left + b, r.top + b, r.right - b, r.bottom - b};
}

unsigned long XWindowOf(HWND hwnd) {
    win::CheckGui("XWindowOf");
    win::Window* w = win::Lookup(hwnd);
    return w && w->frame ? w->frame->XWindow() : 0;
}

bool WindowManagerRunning() { return ui::WindowManagerRunning(); }

void OnToolkitAssertion(void (*hook)(const char*, int, const char*, const char*)) { ui::SetAssertHook(hook); }

}  // namespace platform::testing
