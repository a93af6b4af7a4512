/*
 * Turns Windows-shaped path text into Linux paths and tells device names from file paths.
 * TranslatePath strips a namespace prefix, looks up a drive letter's folder in the letter table
 * and joins that folder with the normalised remainder. NormalizePath works on the text alone and
 * never looks at the disk, so a ".." takes away the previous component even where that is a
 * symbolic link.
 */
#include "platform/files/Path.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "platform/files/MachineState.h"
#include "platform/kernel/Failure.h"
#include "platform/kernel/WinError.h"

namespace platform {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A name shorter than the prefix fails at its terminating zero, so nothing past its end is read.
bool StartsWithNoCase(const char* s, const char* prefix) {
    for (; *prefix; ++s, ++prefix)
        if (std::toupper(static_cast<unsigned char>(*s)) != std::toupper(static_cast<unsigned char>(*prefix)))
            return false;
    return true;
}

// "\\?\" or "\\.\" (either separator): the character after the second separator, or 0.
char NamespaceOf(const char* name) {
    // The && chain reads each character only after the one before it matched, so short names are
    // not overrun.
    if (IsSeparator(name[0]) && IsSeparator(name[1]) && (name[2] == '?' || name[2] == '.') &&
        IsSeparator(name[3]))
        return name[2];
    return 0;
}

bool IsDriveSpec(const char* s) {
    return std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

bool IsPhysicalDrive(const char* s) {
    if (!StartsWithNoCase(s, "PHYSICALDRIVE")) return false;
    s += std::strlen("PHYSICALDRIVE");
    // At least one digit must follow, and nothing but digits up to the end.
    if (!*s) return false;
    for (; *s; ++s)
        if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

}  // namespace

std::string NormalizePath(const std::string& path) {
    bool absolute = !path.empty() && IsSeparator(path[0]);
    std::vector<std::string> parts;
    size_t leadingUp = 0;  // ".." components a relative path keeps at its start
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && IsSeparator(path[i])) ++i;
        size_t start = i;
        while (i < path.size() && !IsSeparator(path[i])) ++i;
        if (i == start) break;
        std::string part = path.substr(start, i - start);
        // Dropping the dot before the ".." test below is what makes "..." act as the parent.
        if (part != "." && part != ".." && part.back() == '.') part.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            // Components kept as leading ".." are never removed: in "..\a\.." leadingUp is 1, so
            // the last ".." removes "a" and leaves "..".
            if (parts.size() > leadingUp) {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
                ++leadingUp;
            }
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    // Only a relative path can end up empty, as "a\.." does.
    if (out.empty()) out = ".";
    return out;
}

bool IsDeviceName(const char* name) {
    if (!name) return false;
    char ns = NamespaceOf(name);
    if (!ns) return false;
    const char* rest = name + 4;
    if (ns == '.') {
        // The device namespace, except a drive path through it ("\\.\C:\dir").
        return !(IsDriveSpec(rest) && IsSeparator(rest[2]));
    }
    // "\\?\C:" alone is the device; "\\?\C:\" goes on after the colon and stays a file path.
    if (IsDriveSpec(rest) && rest[2] == '\0') return true;
    return IsPhysicalDrive(rest) || StartsWithNoCase(rest, "Volume{") || StartsWithNoCase(rest, "GLOBALROOT");
}

const char* SkipNamespacePrefix(const char* path) { return NamespaceOf(path) ? path + 4 : path; }

char DriveLetterOf(const char* path) {
    if (!path || !IsDriveSpec(path)) return 0;
    return static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
}

// Both outputs are written only on success.
BOOL TranslatePath(const char* path, std::string* linuxPath, bool* isRoot) {
    if (!path) return Fail(ERROR_INVALID_PARAMETER);
    path = SkipNamespacePrefix(path);
    if (!*path) return Fail(ERROR_PATH_NOT_FOUND);
    std::string out;
    if (char letter = DriveLetterOf(path)) {
        std::string dir;
        if (!ResolveDriveLetter(letter, &dir)) return Fail(ERROR_PATH_NOT_FOUND);
        // Within the drive, the path is taken from the drive's root and cannot leave it.
        std::string inside = NormalizePath(std::string("/") + (path + 2));
        out = NormalizePath(dir);
        // inside starts with '/', which is cut off so that the join has one separator: "/srv" and
        // "/a" give "/srv/a", while "/" and "/a" give "/a".
        if (inside != "/") out += (out == "/" ? "" : "/") + inside.substr(1);
        if (isRoot) *isRoot = inside == "/";
    } else {
        out = NormalizePath(path);
        if (isRoot) *isRoot = out == "/";
    }
    *linuxPath = std::move(out);
    return TRUE;
}

std::string ToWindowsPath(const std::string& linuxPath) {
    std::string out = linuxPath;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

}  // namespace platform
