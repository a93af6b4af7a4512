// The one path translator: Windows-shaped names to Linux paths and back. Internal to
// platform/.
#pragma once

#include <string>

#include "platform/kernel/WinTypes.h"

namespace platform {

// Win32 normalisation of a path's text: '\' and '/' both separate and come out as '/',
// repeated separators collapse, one trailing '.' of a component other than "." and ".."
// is dropped (so "..." becomes ".."), "." components go and ".." components take the
// previous one away, never above the root. A relative path keeps its leading "..".
// A trailing separator is dropped except for a root.
std::string NormalizePath(const std::string& path);

// True for the names that the storage area opens (OpenDeviceA): every "\\.\" name that
// is not a drive path "\\.\X:\...", and the "\\?\" names PHYSICALDRIVEn, "X:",
// Volume{...} and GLOBALROOT\... .
bool IsDeviceName(const char* name);

// Translates a file path into the Linux path it names: "\\?\" and "\\.\" before a plain
// path are stripped; "X:\...", "X:" and "X:..." resolve through the drive-letter table to
// the letter's folder; any other path is a Linux path, absolute or relative. FALSE with
// the last error set: ERROR_PATH_NOT_FOUND for a letter that names no folder and
// for an empty name. isRoot tells whether the path names "/" or the
// root of a drive.
BOOL TranslatePath(const char* path, std::string* linuxPath, bool* isRoot = nullptr);

// The path after a leading "\\?\" or "\\.\" (either separator), or path itself.
const char* SkipNamespacePrefix(const char* path);

// A Linux path as the programs see it: '/' becomes '\'.
std::string ToWindowsPath(const std::string& linuxPath);

// The drive letter a path starts with ("X:..."), upper-cased, or 0.
char DriveLetterOf(const char* path);

}  // namespace platform
