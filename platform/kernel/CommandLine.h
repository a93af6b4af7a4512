// The process's command line as one text, as Windows hands it to a program.
#pragma once

#include <string>
#include <vector>

#include "platform/kernel/WinTypes.h"

// The process's own arguments, read from procfs, joined by blanks; an argument that is
// empty or holds a blank or a tab stands in double quotes. The text lives as long as the
// process.
LPSTR GetCommandLineA();
#define GetCommandLine GetCommandLineA

namespace platform {

// The joining rule on its own, for any argument list.
std::string JoinCommandLine(const std::vector<std::string>& arguments);

}  // namespace platform
