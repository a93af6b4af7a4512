/*
 * Moves bytes and whole sectors through one Windows file handle, and creates the folders along a
 * path. Seek sets the handle's position, which Read and Write use and advance; the sector calls
 * seek for themselves and so move that position too. The record owns its handle from a successful
 * Open until Close or destruction. Folder creation is independent of the record and walks the path
 * text from left to right.
 */
#include "imagestore/RawFile.h"

#include <cctype>
#include <new>

CRawFile::~CRawFile() { Close(); }

bool CRawFile::Open(DWORD access, const char* path, DWORD creationDisposition) {
    // True here means that some file is open, not that the requested one is. Call Close first to
    // switch to another path or access.
    if (handle != INVALID_HANDLE_VALUE) return true;
    try {
        // The name and access are stored before the open is tried, so they remain after a failure.
        this->path = path ? path : "";
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    this->access = access;
    HANDLE h;
    // Read and write access together also takes this exclusive branch.
    if (access & GENERIC_WRITE) {
        h = CreateFileA(path, access, 0, nullptr, creationDisposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    } else {
        h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) return false;
    handle = h;
    return true;
}

bool CRawFile::Seek(ULONGLONG offset) {
    LARGE_INTEGER distance;
    // Offsets from 2^63 up turn negative here, and the system refuses a negative position from the
    // file's start.
    distance.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(handle, distance, nullptr, FILE_BEGIN) != FALSE;
}

DWORD CRawFile::Read(void* buffer, DWORD n) {
    DWORD done = 0;
    // A read at the end of the file gives 0 as well, so the result alone does not tell it from a
    // failure.
    if (!ReadFile(handle, buffer, n, &done, nullptr)) return 0;
    return done;
}

DWORD CRawFile::Write(const void* buffer, DWORD n) {
    DWORD done = 0;
    if (!WriteFile(handle, buffer, n, &done, nullptr)) return 0;
    return done;
}

// The byte count of count sectors, when it fits the one 32-bit transfer that moves them.
static bool SectorBytes(ULONGLONG firstSector, DWORD count, DWORD* bytes) {
    ULONGLONG size = static_cast<ULONGLONG>(count) * CRawFile::kSectorSize;
    // 0x7FFFFF sectors still fit; 0x800000 make 2^32 bytes and do not. The second test keeps
    // firstSector x 512 within a signed 64-bit offset, so the callers' multiplication cannot wrap.
    if (size > 0xFFFFFFFFull || firstSector > (0x7FFFFFFFFFFFFFFFull / CRawFile::kSectorSize)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    *bytes = static_cast<DWORD>(size);
    return true;
}

DWORD CRawFile::ReadSectors(void* buffer, ULONGLONG firstSector, DWORD count) {
    DWORD bytes = 0;
    if (!SectorBytes(firstSector, count, &bytes)) return 0;
    if (!Seek(firstSector * kSectorSize)) return 0;
    DWORD done = 0;
    // A short transfer counts as failure, though part of the buffer may already be filled.
    if (!ReadFile(handle, buffer, bytes, &done, nullptr) || done != bytes) return 0;
    return count;
}

DWORD CRawFile::WriteSectors(const void* buffer, ULONGLONG firstSector, DWORD count) {
    DWORD bytes = 0;
    if (!SectorBytes(firstSector, count, &bytes)) return 0;
    if (!Seek(firstSector * kSectorSize)) return 0;
    DWORD done = 0;
    if (!WriteFile(handle, buffer, bytes, &done, nullptr) || done != bytes) return 0;
    return count;
}

int CRawFile::Close() {
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    // Cleared even without a handle, because a failed Open leaves its name behind.
    path.clear();
    return 0;
}

static bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The leading part of a path that names no folder to create: "\\?\" or "\\.\" before a
// path, then a drive "X:"; a root "/" is the empty prefix before its separator.
static size_t UncreatedPrefixLength(const std::string& path) {
    // "C:\x" gives 2, "\\?\C:\x" gives 6 and "/srv" gives 0.
    size_t n = 0;
    if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) &&
        (path[2] == '?' || path[2] == '.') && IsSeparator(path[3]))
        n = 4;
    if (path.size() >= n + 2 && std::isalpha(static_cast<unsigned char>(path[n])) && path[n + 1] == ':')
        n += 2;
    return n;
}

static DWORD CreateOneFolder(const std::string& folder) {
    if (CreateDirectoryA(folder.c_str(), nullptr)) return 0;
    int err = LastErrorOr(ERROR_GEN_FAILURE);
    if (err != ERROR_ALREADY_EXISTS) return static_cast<DWORD>(err);
    // What is there already counts only when it is a folder: a file of that name is no
    // folder made.
    DWORD attributes = GetFileAttributesA(folder.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so the folder bit alone would accept it.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    return ERROR_ALREADY_EXISTS;
}

static DWORD CreateFolders(const char* path) {
    std::string text(path);
    size_t skip = UncreatedPrefixLength(text);
    std::string prefix;
    prefix.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (IsSeparator(c)) {
            // Repeated separators collapse, except within the skipped prefix, where "\\?\" needs
            // both of its leading ones.
            if (!prefix.empty() && IsSeparator(prefix.back()) && i > skip) continue;
            // For "R:\a\b" the first separator finds just "R:" and creates nothing; the second
            // creates "R:\a", and the end of the text creates "R:\a\b".
            if (prefix.size() > skip) {
                DWORD err = CreateOneFolder(prefix);
                if (err) return err;
            }
        }
        prefix += c;
    }
    // After a final separator the last folder has already been made in the loop.
    if (prefix.size() > skip && !IsSeparator(prefix.back())) return CreateOneFolder(prefix);
    return 0;
}

DWORD CreateFolderPath(const char* path) {
    if (!path) return ERROR_INVALID_PARAMETER;
    try {
        // Folders made before a failure stay in place.
        return CreateFolders(path);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}
