// Stand-ins for the three file calls of the platform's files area until it is in the
// tree; removed when it lands.
#pragma once

#include "platform/Win32.h"

BOOL DeleteFileA(LPCSTR fileName);
BOOL MoveFileA(LPCSTR existingFileName, LPCSTR newFileName);
BOOL PathFileExistsA(LPCSTR path);
