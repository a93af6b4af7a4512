// Disks, volumes and drive letters. Internal to platform/.
#pragma once

#include "platform/WinTypes.h"

namespace platform {

// Opens a device name of the "\\.\" or "\\?\" namespaces (PHYSICALDRIVEn, "X:" volumes,
// Volume{...}); CreateFileA routes such names here. TRUE with *out set, or FALSE with
// the last error set.
BOOL OpenDeviceA(const char* name, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                 HANDLE* out);

}  // namespace platform
