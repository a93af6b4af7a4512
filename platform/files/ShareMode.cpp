#include "platform/files/ShareMode.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files/Files.h"
#include "platform/kernel/WinError.h"

namespace platform {

namespace {

// One lock byte per access kind an open holds and per access kind it refuses to share,
// far beyond any end of file so that they never meet the data. Opens hold read locks on
// their bytes; a newcomer probes with a write-lock query, which reports any holder.
constexpr off_t kLockBase = 0x7FFFFFFFFFFFFF00LL;

struct Kind {
    DWORD access;  // ShareRelevantAccess bit
    DWORD share;   // the FILE_SHARE_* bit that lets others have it
};
constexpr Kind kKinds[] = {
    {GENERIC_READ, FILE_SHARE_READ},
    {GENERIC_WRITE, FILE_SHARE_WRITE},
    {DELETE, FILE_SHARE_DELETE},
};
constexpr int kKindCount = 3;

off_t HoldsByte(int kind) { return kLockBase + kind; }
off_t RefusesByte(int kind) { return kLockBase + kKindCount + kind; }

int LockByte(int fd, off_t at, short type, int cmd) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return fcntl(fd, cmd, &fl);
}

// -1 on a failed query, 1 when another open holds a lock on the byte, else 0.
int Held(int fd, off_t at) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
    return fl.l_type != F_UNLCK ? 1 : 0;
}

// 0, ERROR_SHARING_VIOLATION or a failure code: the rule both ways.
DWORD Check(int fd, DWORD want, DWORD share) {
    for (int k = 0; k < kKindCount; ++k) {
        int r = 0;
        if (want & kKinds[k].access) {
            r = Held(fd, RefusesByte(k));
            if (r == 1) return ERROR_SHARING_VIOLATION;
        }
        if (r == 0 && !(share & kKinds[k].share)) r = Held(fd, HoldsByte(k));
        if (r == 1) return ERROR_SHARING_VIOLATION;
        if (r < 0) return Win32ErrorFromErrno(errno);
    }
    return 0;
}

// Opens that check and record one after the other hold the file's flock meanwhile, so
// two conflicting opens never both pass. It is held for a few system calls only; a
// foreign long-held flock ends the wait after a bound, as a conflict.
class Gate {
public:
    explicit Gate(int fd) : fd_(fd) {
        for (int i = 0; i < 5000; ++i) {
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                held_ = true;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                failed_ = errno;
                return;
            }
            usleep(1000);
        }
        failed_ = EWOULDBLOCK;
    }
    ~Gate() {
        if (held_) flock(fd_, LOCK_UN);
    }
    bool Held() const { return held_; }
    int Failure() const { return failed_; }

private:
    int fd_;
    bool held_ = false;
    int failed_ = 0;
};

// A descriptor of fd's file on which read locks can be placed: fd itself, or a new read
// descriptor when fd is write-only (-1 when there can be none).
int ReadableDescriptor(int fd, bool* owns) {
    *owns = false;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    if ((flags & O_ACCMODE) != O_WRONLY) return fd;
    char name[64];
    std::snprintf(name, sizeof(name), "/proc/self/fd/%d", fd);
    int r = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (r >= 0) *owns = true;
    return r;
}

}  // namespace

DWORD ShareRelevantAccess(DWORD access) {
    DWORD out = 0;
    if (access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA)) out |= GENERIC_READ;
    if (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) out |= GENERIC_WRITE;
    if (access & (GENERIC_ALL | DELETE)) out |= DELETE;
    return out;
}

ShareModeLock::~ShareModeLock() { Release(); }

DWORD ShareModeLock::Acquire(int fd, DWORD access, DWORD share) {
    Release();
    DWORD want = ShareRelevantAccess(access);
    if (want == 0) return 0;
    bool owns = false;
    int holder = ReadableDescriptor(fd, &owns);
    // A write-only descriptor of a file this process may not read cannot carry the
    // records; such an open is let through unrecorded.
    if (holder < 0) return 0;
    Gate gate(holder);
    if (!gate.Held()) {
        if (owns) close(holder);
        return gate.Failure() == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : Win32ErrorFromErrno(gate.Failure());
    }
    DWORD err = Check(holder, want, share);
    for (int k = 0; k < kKindCount && err == 0; ++k) {
        if ((want & kKinds[k].access) && LockByte(holder, HoldsByte(k), F_RDLCK, F_OFD_SETLK) != 0)
            err = Win32ErrorFromErrno(errno);
        if (err == 0 && !(share & kKinds[k].share) &&
            LockByte(holder, RefusesByte(k), F_RDLCK, F_OFD_SETLK) != 0)
            err = Win32ErrorFromErrno(errno);
    }
    holder_ = holder;
    ownsHolder_ = owns;
    if (err) Release();
    return err;
}

void ShareModeLock::Release() {
    if (holder_ < 0) return;
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kLockBase;
    fl.l_len = 2 * kKindCount;
    fcntl(holder_, F_OFD_SETLK, &fl);
    if (ownsHolder_) close(holder_);
    holder_ = -1;
    ownsHolder_ = false;
}

DWORD CheckShareMode(int fd, DWORD access, DWORD share) {
    DWORD want = ShareRelevantAccess(access);
    if (want == 0) return 0;
    Gate gate(fd);
    if (!gate.Held()) return gate.Failure() == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : Win32ErrorFromErrno(gate.Failure());
    return Check(fd, want, share);
}

}  // namespace platform
