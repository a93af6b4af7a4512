// The object behind a file or device handle. Plain files, disks and volumes derive from
// it; ReadFile, WriteFile, SetFilePointerEx, GetFileSizeEx, FlushFileBuffers and
// DeviceIoControl dispatch to it. Internal to platform/.
#pragma once

#include <mutex>
#include <string>

#include "platform/kernel/Handle.h"
#include "platform/kernel/WinTypes.h"

namespace platform {

class FileObject : public KernelObject {
public:
    ~FileObject() override;

    // Each returns TRUE or FALSE with the last error set, as the Windows call does.
    virtual BOOL Read(void* buffer, DWORD size, DWORD* done);
    virtual BOOL Write(const void* buffer, DWORD size, DWORD* done);
    // method: FILE_BEGIN, FILE_CURRENT or FILE_END.
    virtual BOOL Seek(LONGLONG distance, DWORD method, LONGLONG* newPosition);
    virtual BOOL GetSize(LONGLONG* size);
    virtual BOOL Flush();
    virtual BOOL IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                           DWORD* returned);
    // The byte length that FILE_END refers to.
    virtual BOOL Length(LONGLONG* length);
    // Sets the end of the file at length (SetEndOfFile).
    virtual BOOL Truncate(LONGLONG length);

    int fd = -1;              // the open descriptor; closed by the destructor
    std::string linuxPath;    // the translated path
    std::string windowsPath;  // the name it was opened with
    DWORD access = 0;         // GENERIC_READ / GENERIC_WRITE as requested
    DWORD share = 0;          // FILE_SHARE_* as requested
    bool isDirectory = false;

    // Serialises the transfers of one handle, as Windows does for a synchronous handle,
    // so that an OVERLAPPED offset and the transfer it positions stay together.
    std::mutex ioLock;
    std::mutex positionLock;  // guards position for handles used from several threads
    LONGLONG position = 0;    // the file pointer; I/O is positioned (pread/pwrite) from it
};

}  // namespace platform
