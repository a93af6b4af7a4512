// Lomax, the resize tool.
#include <cstdio>

#include "partutil/resize/Lomax.h"
#include "platform/Win32.h"

int main(int argc, char** argv) {
    int result = RunLomax(argc, argv);
    // Buffered output has to be written before ExitProcess ends the process with the mapped
    // status.
    fflush(stdout);
    ExitProcess(static_cast<UINT>(platform::ExitStatusFor(result)));
}
