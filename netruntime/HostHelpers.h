// The local host name, the local IPv4 address and the program's folder.
#pragma once

#include <string>

#include "platform/Win32.h"

std::string GetLocalHostName();
// Host byte order; all bits set when nothing can be found.
ULONG GetLocalIp();
// Without a trailing backslash; empty on failure.
std::string GetModuleDir();
