// Pindle, the drive letter tool.
#include <cstdio>

#include "partutil/letters/Pindle.h"
#include "platform/Win32.h"

int main(int argc, char** argv) {
    int result = RunPindle(argc, argv);
    fflush(stdout);
    ExitProcess(static_cast<UINT>(platform::ExitStatusFor(result)));
}
