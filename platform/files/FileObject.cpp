/*
 * Carries out reads, writes and seeks on a Linux descriptor with Windows results: TRUE, or FALSE
 * with the last error set. Transfers start at the object's own position, not the kernel's file
 * offset, and store the new position afterwards; pipes and terminals fall back to plain read and
 * write. positionLock is not held during a transfer, so callers keep two transfers on one object
 * apart with ioLock.
 */
#include "platform/files/FileObject.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/Files.h"
#include "platform/files/ShareMode.h"
#include "platform/kernel/Failure.h"
#include "platform/kernel/WinError.h"

namespace platform {

namespace {
// The largest signed 64-bit offset. The limit is subtracted from rather than added to, so the
// checks cannot overflow: 10 bytes below it, a 100-byte read is cut to 10 and a 100-byte write is
// refused.
constexpr LONGLONG kMaxOffset = 0x7FFFFFFFFFFFFFFFLL;

LONGLONG CurrentPosition(FileObject* f) {
    std::lock_guard<std::mutex> g(f->positionLock);
    return f->position;
}

}  // namespace

FileObject::~FileObject() {
    if (fd >= 0) close(fd);
}

BOOL FileObject::Read(void* buffer, DWORD size, DWORD* done) {
    *done = 0;
    if (!(ShareRelevantAccess(access) & GENERIC_READ)) return Fail(ERROR_ACCESS_DENIED);
    LONGLONG at = CurrentPosition(this);
    // Nothing lies beyond the largest offset: read up to it, which is past any end.
    if (at > kMaxOffset - static_cast<LONGLONG>(size)) size = static_cast<DWORD>(kMaxOffset - at);
    auto* p = static_cast<char*>(buffer);
    DWORD got = 0;
    bool streamEnd = false;
    // pread may return less than asked, so the loop goes on until the buffer is full or the file
    // ends. A size of 0 skips it and succeeds without the end-of-file code.
    while (got < size) {
        ssize_t n = pread(fd, p + got, size - got, at + got);
        if (n < 0 && errno == ESPIPE) {
            // Pipes, FIFOs and terminals have no position: one plain read, as much as is there.
            n = read(fd, p + got, size - got);
            // A non-blocking descriptor with nothing to read yet reports ERROR_NO_DATA instead of
            // waiting.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (got > 0) break;
                return Fail(ERROR_NO_DATA);
            }
            // Starts the loop over; pread fails with ESPIPE again and leads back to the plain
            // read.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *done = got;
                return Fail(Win32ErrorFromErrno(errno));
            }
            got += static_cast<DWORD>(n);
            if (n == 0) streamEnd = true;
            *done = got;
            if (streamEnd) SetLastError(ERROR_HANDLE_EOF);
            return TRUE;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *done = got;
            return Fail(Win32ErrorFromErrno(errno));
        }
        if (n == 0) {
            streamEnd = true;
            break;
        }
        got += static_cast<DWORD>(n);
    }
    {
        std::lock_guard<std::mutex> g(positionLock);
        position = at + got;
    }
    *done = got;
    // Windows succeeds with the bytes read; the code is left for callers that take a
    // short transfer for a failure.
    if (streamEnd) SetLastError(ERROR_HANDLE_EOF);
    return TRUE;
}

BOOL FileObject::Write(const void* buffer, DWORD size, DWORD* done) {
    *done = 0;
    if (!(ShareRelevantAccess(access) & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
    LONGLONG at = CurrentPosition(this);
    if (at > kMaxOffset - static_cast<LONGLONG>(size)) return Fail(ERROR_INVALID_PARAMETER);
    const auto* p = static_cast<const char*>(buffer);
    DWORD put = 0;
    bool positioned = true;
    while (put < size) {
        ssize_t n = positioned ? pwrite(fd, p + put, size - put, at + put) : write(fd, p + put, size - put);
        // The descriptor cannot seek, so the rest goes out through write and the stored position
        // stays untouched.
        if (n < 0 && errno == ESPIPE && positioned) {
            positioned = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *done = put;
            // A write that accepts nothing sets no errno; treating it as a full disk gives the
            // caller a code and keeps the loop from spinning.
            if (n == 0) errno = ENOSPC;
            SetLastErrorFromErrno();
            // The position moves past what was written: if 60 of 100 bytes from offset 1000
            // succeed, done is 60 and the position 1060.
            if (positioned) {
                std::lock_guard<std::mutex> g(positionLock);
                position = at + put;
            }
            return FALSE;
        }
        put += static_cast<DWORD>(n);
    }
    if (positioned) {
        std::lock_guard<std::mutex> g(positionLock);
        position = at + put;
    }
    *done = put;
    return TRUE;
}

// Holds positionLock throughout, so an override of Length must not take it. Positions beyond the
// end are allowed.
BOOL FileObject::Seek(LONGLONG distance, DWORD method, LONGLONG* newPosition) {
    std::lock_guard<std::mutex> g(positionLock);
    LONGLONG base = 0;
    if (method == FILE_CURRENT) {
        base = position;
    } else if (method == FILE_END) {
        if (!Length(&base)) return FALSE;
    } else if (method != FILE_BEGIN) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    LONGLONG target;
    // In a 100-byte file, -10 from FILE_END gives 90, while -101 fails and leaves the position
    // unchanged. Overflow gives the same error.
    if (__builtin_add_overflow(base, distance, &target) || target < 0) return Fail(ERROR_NEGATIVE_SEEK);
    position = target;
    if (newPosition) *newPosition = target;
    return TRUE;
}

BOOL FileObject::GetSize(LONGLONG* size) {
    struct stat st;
    if (fstat(fd, &st) != 0) return Fail(Win32ErrorFromErrno(errno));
    *size = st.st_size;
    return TRUE;
}

BOOL FileObject::Flush() {
    if (fsync(fd) != 0) return Fail(Win32ErrorFromErrno(errno));
    return TRUE;
}

BOOL FileObject::IoControl(DWORD, const void*, DWORD, void*, DWORD, DWORD* returned) {
    if (returned) *returned = 0;
    return Fail(ERROR_INVALID_FUNCTION);
}

// FILE_END goes through this virtual call, so a derived class can measure its end differently from
// GetSize.
BOOL FileObject::Length(LONGLONG* length) { return GetSize(length); }

// A length beyond the present end extends the file with zero bytes. The stored position does not
// move.
BOOL FileObject::Truncate(LONGLONG length) {
    if (ftruncate(fd, length) != 0) return Fail(Win32ErrorFromErrno(errno));
    return TRUE;
}

}  // namespace platform
