// A second process for the window tests: finds a top-level dialog window by its caption,
// brings it to the front (restoring it when minimised) and its last active pop-up too,
// as a program that refuses a second instance of itself does. Exit status 0 when it found
// the window, 1 when not, 2 on a usage error.
#include <cstdio>

#include "platform/windows/WinUser.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s caption\n", argv[0]);
        return 2;
    }
    HWND found = FindWindowA(MAKEINTATOM(0x8002), argv[1]);
    if (!found) return 1;
    SetForegroundWindow(found);
    if (IsIconic(found)) ShowWindow(found, SW_RESTORE);
    HWND popup = GetLastActivePopup(found);
    if (popup != found) SetForegroundWindow(popup);
    std::printf("%s\n", popup != found ? "popup" : "window");
    return 0;
}
