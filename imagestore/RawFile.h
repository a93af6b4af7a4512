// File and sector I/O: the file-handle record through which image files, raw disks and
// the member files of folder images are read and written, and the folder-path helper.
#pragma once

#include <string>

#include "platform/Win32.h"

class CRawFile {
public:
    static constexpr DWORD kSectorSize = 512;

    CRawFile() = default;
    ~CRawFile();
    CRawFile(const CRawFile&) = delete;
    CRawFile& operator=(const CRawFile&) = delete;

    // True when the record holds an open handle afterwards. With GENERIC_WRITE the file
    // is opened sharing nothing with the given disposition; otherwise shared for reading
    // and writing, existing files only. On failure GetLastError() gives the reason.
    bool Open(DWORD access, const char* path, DWORD creationDisposition);
    bool Seek(ULONGLONG offset);
    // The bytes transferred (fewer than n at the end of the file), 0 on failure.
    DWORD Read(void* buffer, DWORD n);
    DWORD Write(const void* buffer, DWORD n);
    // count when count x 512 bytes moved at firstSector x 512, 0 otherwise.
    DWORD ReadSectors(void* buffer, ULONGLONG firstSector, DWORD count);
    DWORD WriteSectors(const void* buffer, ULONGLONG firstSector, DWORD count);
    int Close();

    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string path;
    DWORD access = 0;
};

// Creates every missing folder along path ('\' or '/' separated; the drive "X:" and the
// root "/" are never created). 0, or the Windows code of the first folder whose creation
// failed; a file in the place of a folder fails with ERROR_ALREADY_EXISTS.
DWORD CreateFolderPath(const char* path);
