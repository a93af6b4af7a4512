/*
 * Holds a per-thread last error and translates errno values through two tables, one for Windows
 * codes and one for Winsock codes. Each lookup scans its table from the top and falls back to a
 * fixed error code, so even an errno of 0 yields a failure. The Windows lookup can also store its
 * result as the last error; the Winsock lookup only returns it.
 */
#include "platform/kernel/WinError.h"

#include <cerrno>

namespace {

// One value per thread, so a failure in one thread does not overwrite the code another is about to
// read. Successful lookups do not clear it.
thread_local DWORD t_lastError = 0;

struct ErrnoMap {
    int err;
    DWORD code;
};

// errno -> Windows. A value that is not listed becomes ERROR_GEN_FAILURE, so a failing
// call never reports 0.
constexpr ErrnoMap kWin32Map[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_WRITE_PROTECT},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EBUSY, ERROR_BUSY},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EWOULDBLOCK, ERROR_SHARING_VIOLATION},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {EFBIG, ERROR_DISK_FULL},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ESPIPE, ERROR_SEEK},
    {EIO, ERROR_GEN_FAILURE},
    {ENXIO, ERROR_NOT_READY},
    {ENODEV, ERROR_NOT_READY},
    {ENOMEDIUM, ERROR_NOT_READY},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {ENOTTY, ERROR_INVALID_FUNCTION},
    {ETIMEDOUT, WAIT_TIMEOUT},
    {ECANCELED, ERROR_OPERATION_ABORTED},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EFAULT, ERROR_NOACCESS},
};

// Separate from ErrnoMap because the same errno can need another code for a socket: EWOULDBLOCK is
// ERROR_SHARING_VIOLATION in the first table but 10035 here.
struct WsaMap {
    int err;
    int code;
};

// errno -> Winsock (WSAE* = 10000 + BSD number); unlisted values become WSAEINVAL.
constexpr WsaMap kWsaMap[] = {
    {EINTR, 10004},         {EBADF, 10009},         {EACCES, 10013},
    {EFAULT, 10014},        {EINVAL, 10022},        {EMFILE, 10024},
    {ENFILE, 10024},        {EWOULDBLOCK, 10035},   {EINPROGRESS, 10036},
    {EALREADY, 10037},      {ENOTSOCK, 10038},      {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},      {EPROTOTYPE, 10041},    {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},
    {EPFNOSUPPORT, 10046},  {EAFNOSUPPORT, 10047},  {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},      {ENETUNREACH, 10051},
    {ENETRESET, 10052},     {ECONNABORTED, 10053},  {ECONNRESET, 10054},
    {EPIPE, 10054},         {ENOBUFS, 10055},       {ENOMEM, 10055},
    {EISCONN, 10056},       {ENOTCONN, 10057},      {ESHUTDOWN, 10058},
    {ETIMEDOUT, 10060},     {ECONNREFUSED, 10061},  {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},  {ECANCELED, 995},
};

}  // namespace

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD code) { t_lastError = code; }

namespace platform {

DWORD Win32ErrorFromErrno(int err) {
    for (const auto& m : kWin32Map)
        if (m.err == err) return m.code;
    return ERROR_GEN_FAILURE;
}

// Returns the code as well, so a caller can set the last error and hand the same value back in one
// step.
DWORD SetLastErrorFromErrno(int err) {
    DWORD code = Win32ErrorFromErrno(err);
    t_lastError = code;
    return code;
}

// Call it directly after the failing call, since any library call in between may change errno.
DWORD SetLastErrorFromErrno() { return SetLastErrorFromErrno(errno); }

int WsaErrorFromErrno(int err) {
    for (const auto& m : kWsaMap)
        if (m.err == err) return m.code;
    // The same value as WSAEINVAL, so an unlisted errno cannot be told apart from EINVAL.
    return 10022;
}

}  // namespace platform
