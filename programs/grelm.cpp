// Grelm, the image tool.
#include <cstdio>

#include "imagetool/CreateCmd.h"

int main(int argc, char** argv) {
    int result = RunGrelm(argc, argv);
    // Flushed first so that buffered output is written before ExitProcess ends the process.
    fflush(stdout);
    ExitProcess(static_cast<UINT>(platform::ExitStatusFor(result)));
}
