/*
 * Carries out three Win32 file calls with POSIX unlink, link and stat, after turning the
 * backslashes of each path into slashes. The two that change files hand a failed call's errno on
 * as the last error.
 */
#include "configdb/FilesShim.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {
std::string Linux(LPCSTR p) {
    // A null path becomes the empty string, which unlink, link and stat all refuse with ENOENT.
    std::string s = p ? p : "";
    for (char& c : s)
        if (c == '\\')
            c = '/';
    return s;
}
}  // namespace

BOOL DeleteFileA(LPCSTR fileName) {
    if (unlink(Linux(fileName).c_str()) != 0) {
        platform::SetLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

BOOL MoveFileA(LPCSTR existingFileName, LPCSTR newFileName) {
    // link + unlink: the target is never replaced.
    if (link(Linux(existingFileName).c_str(), Linux(newFileName).c_str()) != 0) {
        platform::SetLastErrorFromErrno();
        return FALSE;
    }
    unlink(Linux(existingFileName).c_str());
    return TRUE;
}

BOOL PathFileExistsA(LPCSTR path) {
    struct stat st;
    return stat(Linux(path).c_str(), &st) == 0;
}
