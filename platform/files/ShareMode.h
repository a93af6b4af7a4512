// Windows share modes over open-file-description locks, for any descriptor: files, block
// devices, disk image files. The rule is checked both ways, as Windows does: an open
// fails with ERROR_SHARING_VIOLATION when an existing open does not share the access it
// asks for, or when its own share mode refuses an existing open's access. The locks
// belong to the open file description, so the rule holds between two handles of one
// process as well as between processes, and they go when the descriptor closes.
// Internal to platform/.
#pragma once

#include "platform/kernel/WinTypes.h"

namespace platform {

// The access bits that share modes are about: GENERIC_READ, GENERIC_WRITE and DELETE,
// from generic, specific or GENERIC_ALL rights.
DWORD ShareRelevantAccess(DWORD access);

// The share-mode record of one open. Acquire checks the rule against every other open of
// the same file and, when it allows the open, records this open's access and share mode
// on fd until Release, the destructor or the close of fd. An open whose access is 0
// conflicts with nothing and records nothing. Keep it in the object that owns fd, so
// that it is released before fd closes (a member of a FileObject subclass is).
class ShareModeLock {
public:
    ShareModeLock() = default;
    ShareModeLock(const ShareModeLock&) = delete;
    ShareModeLock& operator=(const ShareModeLock&) = delete;
    ~ShareModeLock();

    // 0, ERROR_SHARING_VIOLATION, or the code of a failed lock call.
    DWORD Acquire(int fd, DWORD access, DWORD share);
    void Release();

private:
    // The descriptor holding the records: fd itself, or a read descriptor of the same
    // file when fd is write-only (a read lock needs read access).
    int holder_ = -1;
    bool ownsHolder_ = false;
};

// Checks whether an open with access and share would be allowed now, records nothing.
DWORD CheckShareMode(int fd, DWORD access, DWORD share);

}  // namespace platform
