// The header of the window library, for the two programs with windows: the platform
// layer (platform/Win32.h) and the Windows-shaped window classes and calls. Only the
// programs with windows link it (platform_windows); the console tools never see it.
#pragma once

#include "platform/Win32.h"
#include "platform/windows/AfxCtrls.h"
#include "platform/windows/AfxWin.h"
#include "platform/windows/CommCtrl.h"
#include "platform/windows/Resources.h"
#include "platform/windows/ShellDialogs.h"
#include "platform/windows/WinGdi.h"
#include "platform/windows/WinUser.h"
