#include "platform/files/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/files/FileObject.h"
#include "platform/kernel/Failure.h"
#include "platform/kernel/FileTime.h"
#include "platform/kernel/Handle.h"
#include "platform/kernel/Kernel.h"
#include "platform/files/Path.h"
#include "platform/files/ShareMode.h"
#include "platform/storage/Storage.h"

using namespace platform;

namespace {

// A plain file or folder opened by CreateFileA. The share record is a member so that it
// goes before the base closes the descriptor.
class PlainFile : public FileObject {
public:
    ~PlainFile() override {
        if (deleteOnClose) unlink(linuxPath.c_str());
    }
    ShareModeLock shareLock;
    bool deleteOnClose = false;
};

class FindObject : public KernelObject {
public:
    std::string dir;                 // Linux folder
    std::vector<std::string> names;  // matching entries, "." and ".." first
    size_t next = 0;
};

// A FILETIME to give to utimensat; 0 and all ones mean "leave as it is", as on Windows.
timespec FromFileTime(const FILETIME* ft) {
    timespec ts{0, UTIME_OMIT};
    if (!ft) return ts;
    ULONGLONG ticks = FileTimeTicks(*ft);
    if (ticks == 0 || ticks == ~0ULL) return ts;
    LONGLONG seconds;
    UnixFromFileTime(ticks, &seconds, &ts.tv_nsec);
    ts.tv_sec = static_cast<time_t>(seconds);
    return ts;
}

struct FileInfo {
    DWORD attributes = 0;
    FILETIME creation{}, lastAccess{}, lastWrite{};
    ULONGLONG size = 0;
};

DWORD AttributesOf(mode_t mode) {
    if (S_ISLNK(mode)) return FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;
    // FIFOs, sockets and device nodes have no Windows counterpart; they are marked so that
    // a folder walk can leave them out instead of opening them.
    if (S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode))
        return FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_DEVICE;
    DWORD readOnly = (mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY;
    if (S_ISDIR(mode)) return FILE_ATTRIBUTE_DIRECTORY | readOnly;
    return readOnly ? readOnly : FILE_ATTRIBUTE_ARCHIVE;
}

// statx of (dirfd, path, flags): 0 or errno. The creation time is the birth time where
// the file system keeps one, else the modification time.
int StatInfo(int dirfd, const char* path, int flags, FileInfo* info) {
    struct statx sx;
    if (statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return errno;
    info->attributes = AttributesOf(sx.stx_mode);
    info->size = sx.stx_size;
    info->lastAccess = FileTimeFromUnix(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    info->lastWrite = FileTimeFromUnix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    info->creation = (sx.stx_mask & STATX_BTIME) ? FileTimeFromUnix(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                                                  : info->lastWrite;
    return 0;
}

std::string ParentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Windows tells a missing file in an existing folder (2) from a missing folder on the
// way to it (3); Linux says ENOENT for both.
DWORD PathError(int err, const std::string& linuxPath) {
    if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    if (err == ENOENT) return IsDirectory(ParentOf(linuxPath)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    return Win32ErrorFromErrno(err);
}

BOOL FailPath(int err, const std::string& linuxPath) { return Fail(PathError(err, linuxPath)); }

std::shared_ptr<FileObject> FileOf(HANDLE h) {
    auto f = LookupHandleAs<FileObject>(h);
    if (!f) SetLastError(ERROR_INVALID_HANDLE);
    return f;
}

// Copies text into a caller's buffer the way the Get*Directory/Path calls do: the length
// without the terminator when it fits, else the size needed with it.
DWORD CopyOut(const std::string& text, DWORD bufferLength, LPSTR buffer) {
    if (!buffer || bufferLength <= text.size()) return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

bool MatchNoCase(const char* pattern, const char* name) {
    // Iterative '*' and '?' matching with one back-track point.
    const char* starP = nullptr;
    const char* starN = nullptr;
    while (*name) {
        if (*pattern == '*') {
            starP = ++pattern;
            starN = name;
        } else if (*pattern == '?' ||
                   std::tolower(static_cast<unsigned char>(*pattern)) == std::tolower(static_cast<unsigned char>(*name))) {
            ++pattern;
            ++name;
        } else if (starP) {
            pattern = starP;
            name = ++starN;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

bool MatchesFindPattern(const std::string& pattern, const std::string& name) {
    if (pattern == "*" || pattern == "*.*") return true;
    return MatchNoCase(pattern.c_str(), name.c_str());
}

// The fields that WIN32_FIND_DATAA and WIN32_FILE_ATTRIBUTE_DATA share.
template <class Data>
void FillAttributeData(const FileInfo& info, Data* data) {
    data->dwFileAttributes = info.attributes;
    data->ftCreationTime = info.creation;
    data->ftLastAccessTime = info.lastAccess;
    data->ftLastWriteTime = info.lastWrite;
    bool dir = (info.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    data->nFileSizeHigh = dir ? 0 : static_cast<DWORD>(info.size >> 32);
    data->nFileSizeLow = dir ? 0 : static_cast<DWORD>(info.size);
}

// Fills data from the next entry that still exists. Entries are looked at with lstat
// and never opened, so FIFOs and devices cannot block the walk; a symbolic link is
// reported as a link (a link to a folder is not a folder).
bool FillNext(FindObject* find, LPWIN32_FIND_DATAA data) {
    while (find->next < find->names.size()) {
        const std::string& name = find->names[find->next++];
        FileInfo info;
        std::string full = find->dir + "/" + name;
        if (StatInfo(AT_FDCWD, full.c_str(), AT_SYMLINK_NOFOLLOW, &info) != 0) continue;
        std::memset(data, 0, sizeof(*data));
        FillAttributeData(info, data);
        std::snprintf(data->cFileName, sizeof(data->cFileName), "%s", name.c_str());
        return true;
    }
    return false;
}

// A FindFirstFileA name cut into its folder, everything up to the last separator ("X:"
// alone for "X:*"), and its pattern.
void SplitFindName(const std::string& name, std::string* folder, std::string* pattern) {
    size_t cut = name.find_last_of("\\/");
    if (cut != std::string::npos) {
        *folder = name.substr(0, cut + 1);
        *pattern = name.substr(cut + 1);
    } else if (DriveLetterOf(name.c_str())) {
        *folder = name.substr(0, 2);
        *pattern = name.substr(2);
    } else {
        *folder = ".";
        *pattern = name;
    }
}

// The names of dir that match pattern, in the order Windows lists them: "." and ".."
// first in every folder but a root, then the entries in name order with letter case
// folded, as NTFS lists a folder. 0 or the error.
DWORD ListMatches(const std::string& dir, const std::string& pattern, bool isRoot, std::vector<std::string>* names) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        DWORD err = PathError(errno, dir);
        return err == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : err;
    }
    std::vector<std::string> entries;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        if (MatchesFindPattern(pattern, n)) entries.push_back(std::move(n));
    }
    closedir(d);
    std::sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
        int c = strcasecmp(a.c_str(), b.c_str());
        return c != 0 ? c < 0 : a < b;
    });
    if (!isRoot) {
        for (const char* dot : {".", ".."})
            if (MatchesFindPattern(pattern, dot)) names->push_back(dot);
    }
    names->insert(names->end(), entries.begin(), entries.end());
    return 0;
}

// What a search walks: for a plain name the one entry of that name, if there is one;
// for a wildcard pattern the folder's matching entries. 0 or the error.
DWORD CollectMatches(const std::string& dir, const std::string& pattern, bool isRoot, FindObject* find) {
    if (pattern.find_first_of("*?") != std::string::npos) {
        find->dir = dir;
        return ListMatches(dir, pattern, isRoot, &find->names);
    }
    std::string full = NormalizePath(dir + "/" + pattern);
    size_t slash = full.rfind('/');
    find->dir = ParentOf(full);
    find->names.push_back(slash == std::string::npos ? full : full.substr(slash + 1));
    return 0;
}

bool OpenDescriptor(const std::string& path, int flags, mode_t mode, int* fd) {
    for (;;) {
        *fd = open(path.c_str(), flags, mode);
        if (*fd >= 0) return true;
        if (errno != EINTR) return false;
    }
}

// The open(2) flags for what a CreateFileA call asks of a plain file or folder.
struct OpenFlags {
    DWORD want = 0;      // GENERIC_READ and GENERIC_WRITE as asked (ShareRelevantAccess)
    int base = 0;        // flags of every try
    int access = 0;      // O_RDONLY or O_RDWR
    mode_t mode = 0666;  // of a file that the open creates
};

OpenFlags MapOpenFlags(const std::string& path, DWORD desiredAccess, DWORD flagsAndAttributes) {
    OpenFlags f;
    f.want = ShareRelevantAccess(desiredAccess);
    // O_NONBLOCK: a FIFO or device met on the way never blocks the open (or its reads).
    // FILE_FLAG_NO_BUFFERING is ignored: callers read into unaligned buffers.
    f.base = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) f.base |= O_DSYNC;
    bool wantsFolder = (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) && IsDirectory(path);
    f.access = (f.want & GENERIC_WRITE) && !wantsFolder ? O_RDWR : O_RDONLY;
    if (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) f.mode = 0444;
    return f;
}

// One open with the mapped flags and extra (O_CREAT, O_EXCL); errno tells a failure.
bool OpenWith(const std::string& path, const OpenFlags& f, int extra, int* fd) {
    if (OpenDescriptor(path, f.base | f.access | extra, f.mode, fd)) return true;
    // A write-only file, or a file opened for attributes only that we may not read.
    if (errno == EACCES && f.access == O_RDWR && !(f.want & GENERIC_READ))
        return OpenDescriptor(path, f.base | O_WRONLY | extra, f.mode, fd);
    if (errno == EACCES && f.want == 0)
        return OpenDescriptor(path, O_PATH | O_CLOEXEC | (extra & ~O_CREAT & ~O_EXCL), f.mode, fd);
    return false;
}

// Opens the file as the disposition says, creating it where it may; *existed tells
// whether it was there. False with the last error set.
bool OpenOrCreate(const std::string& path, const OpenFlags& f, DWORD disposition, int* fd, bool* existed) {
    *existed = true;
    switch (disposition) {
    case CREATE_NEW:
        if (!OpenWith(path, f, O_CREAT | O_EXCL, fd))
            return Fail(errno == EEXIST ? ERROR_FILE_EXISTS : PathError(errno, path), false);
        *existed = false;
        return true;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
        // Open the existing file or create a new one; a file that comes or goes meanwhile
        // sends us round again.
        for (int round = 0;; ++round) {
            if (OpenWith(path, f, 0, fd)) return true;
            if (errno != ENOENT || round > 8) return FailPath(errno, path);
            if (OpenWith(path, f, O_CREAT | O_EXCL, fd)) {
                *existed = false;
                return true;
            }
            if (errno != EEXIST) return FailPath(errno, path);
        }
    default:
        return OpenWith(path, f, 0, fd) || FailPath(errno, path);
    }
}

// The file object over an open descriptor, in the handle table: a folder only when asked
// for, the share modes checked both ways, then the truncation the disposition asks for.
// The descriptor belongs to the object (or is closed) whatever the outcome.
HANDLE NewPlainFile(int fd, const std::string& path, LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                    DWORD disposition, DWORD flagsAndAttributes, bool existed) {
    std::shared_ptr<PlainFile> file;
    try {
        file = std::make_shared<PlainFile>();
        file->fd = fd;  // closed by the object from here on
        file->linuxPath = path;
        file->windowsPath = fileName;
    } catch (const std::bad_alloc&) {
        if (!file) close(fd);
        return Fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    }
    file->access = ShareRelevantAccess(desiredAccess);
    file->share = shareMode;

    struct stat st;
    if (fstat(fd, &st) != 0) return Fail(Win32ErrorFromErrno(errno), INVALID_HANDLE_VALUE);
    if (S_ISDIR(st.st_mode)) {
        // A folder opens only for its times and attributes, and only when asked so.
        if (!(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
        file->isDirectory = true;
    } else if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        if (DWORD err = file->shareLock.Acquire(fd, desiredAccess, shareMode)) return Fail(err, INVALID_HANDLE_VALUE);
    }
    // Truncation comes after the share check: a refused open changes nothing.
    bool truncate = (disposition == CREATE_ALWAYS && existed) || disposition == TRUNCATE_EXISTING;
    if (truncate && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)
        return Fail(Win32ErrorFromErrno(errno), INVALID_HANDLE_VALUE);
    HANDLE h = InsertHandle(file);
    if (!h) return INVALID_HANDLE_VALUE;
    // Only an open that succeeded may take the file away when it closes.
    file->deleteOnClose = (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    return h;
}

}  // namespace

// ---- handles of files ----

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
    if (!fileName) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    if (IsDeviceName(fileName)) {
        HANDLE h = INVALID_HANDLE_VALUE;
        if (!OpenDeviceA(fileName, desiredAccess, shareMode, creationDisposition, flagsAndAttributes, &h))
            return INVALID_HANDLE_VALUE;
        return h;
    }
    std::string path;
    if (!TranslatePath(fileName, &path)) return INVALID_HANDLE_VALUE;
    if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING ||
        (creationDisposition == TRUNCATE_EXISTING && !(ShareRelevantAccess(desiredAccess) & GENERIC_WRITE)))
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);

    OpenFlags flags = MapOpenFlags(path, desiredAccess, flagsAndAttributes);
    int fd = -1;
    bool existed = true;
    if (!OpenOrCreate(path, flags, creationDisposition, &fd, &existed)) return INVALID_HANDLE_VALUE;
    HANDLE h = NewPlainFile(fd, path, fileName, desiredAccess, shareMode, creationDisposition, flagsAndAttributes,
                            existed);
    if (h == INVALID_HANDLE_VALUE) return h;
    bool reportExisting = existed && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS);
    SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

static void CompleteOverlapped(LPOVERLAPPED overlapped, BOOL ok, DWORD done) {
    if (!overlapped) return;
    overlapped->Internal = ok ? 0 : GetLastError();
    overlapped->InternalHigh = done;
    if (overlapped->hEvent) {
        DWORD saved = GetLastError();
        SetEvent(overlapped->hEvent);
        SetLastError(saved);
    }
}

static BOOL PositionFromOverlapped(FileObject* f, LPOVERLAPPED overlapped) {
    if (!overlapped) return TRUE;
    LONGLONG at = static_cast<LONGLONG>((static_cast<ULONGLONG>(overlapped->u.s.OffsetHigh) << 32) |
                                        overlapped->u.s.Offset);
    return f->Seek(at, FILE_BEGIN, nullptr);
}

// One synchronous transfer: at the OVERLAPPED's offset when there is one, else at the
// file pointer; the OVERLAPPED gets the outcome as a completed operation.
template <class Transfer>
static BOOL TransferOnHandle(HANDLE file, bool hasBuffer, DWORD size, LPDWORD transferred,
                             LPOVERLAPPED overlapped, Transfer transfer) {
    if (transferred) *transferred = 0;
    auto f = FileOf(file);
    if (!f) return FALSE;
    if (!hasBuffer && size) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> g(f->ioLock);
    if (!PositionFromOverlapped(f.get(), overlapped)) return FALSE;
    DWORD done = 0;
    BOOL ok = transfer(f.get(), &done);
    if (transferred) *transferred = done;
    CompleteOverlapped(overlapped, ok, done);
    return ok;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) {
    return TransferOnHandle(file, buffer != nullptr, bytesToRead, bytesRead, overlapped,
                            [&](FileObject* f, DWORD* done) { return f->Read(buffer, bytesToRead, done); });
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) {
    return TransferOnHandle(file, buffer != nullptr, bytesToWrite, bytesWritten, overlapped,
                            [&](FileObject* f, DWORD* done) { return f->Write(buffer, bytesToWrite, done); });
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD moveMethod) {
    auto f = FileOf(file);
    if (!f) return FALSE;
    std::lock_guard<std::mutex> g(f->ioLock);
    LONGLONG at = 0;
    if (!f->Seek(distance.QuadPart, moveMethod, &at)) return FALSE;
    if (newPosition) newPosition->QuadPart = at;
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod) {
    auto f = FileOf(file);
    if (!f) return INVALID_SET_FILE_POINTER;
    std::lock_guard<std::mutex> g(f->ioLock);
    LONGLONG move = distanceHigh ? static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                                         static_cast<DWORD>(distance))
                                 : static_cast<LONGLONG>(distance);
    LONGLONG before = 0, at = 0;
    if (!f->Seek(0, FILE_CURRENT, &before) || !f->Seek(move, moveMethod, &at)) return INVALID_SET_FILE_POINTER;
    if (!distanceHigh && at > 0xFFFFFFFELL) {
        // The 32-bit form cannot report such a position: refuse the move.
        f->Seek(before, FILE_BEGIN, nullptr);
        return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    }
    if (distanceHigh) *distanceHigh = static_cast<LONG>(static_cast<ULONGLONG>(at) >> 32);
    DWORD low = static_cast<DWORD>(at);
    // A low part that looks like the failure value is told apart by the last error.
    if (low == INVALID_SET_FILE_POINTER) SetLastError(NO_ERROR);
    return low;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    auto f = FileOf(file);
    if (!f) return FALSE;
    if (!size) return Fail(ERROR_INVALID_PARAMETER);
    LONGLONG n = 0;
    if (!f->GetSize(&n)) return FALSE;
    size->QuadPart = n;
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    LARGE_INTEGER n;
    if (!GetFileSizeEx(file, &n)) return INVALID_FILE_SIZE;
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(static_cast<ULONGLONG>(n.QuadPart) >> 32);
    DWORD low = static_cast<DWORD>(n.QuadPart);
    if (low == INVALID_FILE_SIZE) SetLastError(NO_ERROR);
    return low;
}

BOOL SetEndOfFile(HANDLE file) {
    auto f = FileOf(file);
    if (!f) return FALSE;
    if (!(ShareRelevantAccess(f->access) & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> g(f->ioLock);
    LONGLONG at = 0;
    if (!f->Seek(0, FILE_CURRENT, &at)) return FALSE;
    return f->Truncate(at);
}

BOOL FlushFileBuffers(HANDLE file) {
    auto f = FileOf(file);
    if (!f) return FALSE;
    return f->Flush();
}

BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
    auto f = FileOf(file);
    if (!f) return FALSE;
    FileInfo info;
    if (int err = StatInfo(f->fd, "", AT_EMPTY_PATH, &info)) return Fail(Win32ErrorFromErrno(err));
    if (creation) *creation = info.creation;
    if (lastAccess) *lastAccess = info.lastAccess;
    if (lastWrite) *lastWrite = info.lastWrite;
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    auto f = FileOf(file);
    if (!f) return FALSE;
    if (!information) return Fail(ERROR_INVALID_PARAMETER);
    FileInfo info;
    struct stat st;
    if (int err = StatInfo(f->fd, "", AT_EMPTY_PATH, &info)) return Fail(Win32ErrorFromErrno(err));
    if (fstat(f->fd, &st) != 0) return Fail(Win32ErrorFromErrno(errno));
    information->dwFileAttributes = info.attributes;
    information->ftCreationTime = info.creation;
    information->ftLastAccessTime = info.lastAccess;
    information->ftLastWriteTime = info.lastWrite;
    // The device number in 32 bits: its major and minor numbers, as Linux packs them.
    uint64_t device = static_cast<uint64_t>(st.st_dev);
    information->dwVolumeSerialNumber = static_cast<DWORD>(device ^ (device >> 32));
    information->nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
    information->nFileSizeLow = static_cast<DWORD>(info.size);
    information->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    uint64_t inode = static_cast<uint64_t>(st.st_ino);
    information->nFileIndexHigh = static_cast<DWORD>(inode >> 32);
    information->nFileIndexLow = static_cast<DWORD>(inode);
    return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME*, const FILETIME* lastAccess, const FILETIME* lastWrite) {
    auto f = FileOf(file);
    if (!f) return FALSE;
    timespec times[2] = {FromFileTime(lastAccess), FromFileTime(lastWrite)};
    if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT) return TRUE;
    if (futimens(f->fd, times) == 0) return TRUE;
    if (errno == EBADF) {
        // A descriptor opened for attributes only (O_PATH): through its /proc name.
        char name[64];
        std::snprintf(name, sizeof(name), "/proc/self/fd/%d", f->fd);
        if (utimensat(AT_FDCWD, name, times, 0) == 0) return TRUE;
    }
    return Fail(Win32ErrorFromErrno(errno));
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    if (bytesReturned) *bytesReturned = 0;
    auto f = FileOf(device);
    if (!f) return FALSE;
    DWORD returned = 0;
    BOOL ok = f->IoControl(ioControlCode, inBuffer, inBufferSize, outBuffer, outBufferSize, &returned);
    if (bytesReturned) *bytesReturned = returned;
    CompleteOverlapped(overlapped, ok, returned);
    return ok;
}

// ---- names ----

// Windows refuses to delete or rename a file that an open handle does not share for
// deletion; the probe is a descriptor of our own, never a blocking one.
static DWORD CheckDeleteSharing(const std::string& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return 0;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    DWORD err = CheckShareMode(fd, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    close(fd);
    return err;
}

BOOL DeleteFileA(LPCSTR fileName) {
    std::string path;
    if (!fileName) return Fail(ERROR_INVALID_PARAMETER);
    if (!TranslatePath(fileName, &path)) return FALSE;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return FailPath(errno, path);
    // Windows deletes neither folders nor read-only files.
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))) return Fail(ERROR_ACCESS_DENIED);
    if (DWORD err = CheckDeleteSharing(path, st)) return Fail(err);
    if (unlink(path.c_str()) != 0) return FailPath(errno, path);
    return TRUE;
}

BOOL MoveFileA(LPCSTR existingFileName, LPCSTR newFileName) {
    return MoveFileExA(existingFileName, newFileName, 0);
}

BOOL MoveFileExA(LPCSTR existingFileName, LPCSTR newFileName, DWORD flags) {
    if (!existingFileName || !newFileName) return Fail(ERROR_INVALID_PARAMETER);
    std::string from, to;
    if (!TranslatePath(existingFileName, &from) || !TranslatePath(newFileName, &to)) return FALSE;
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) return FailPath(errno, from);
    if (DWORD err = CheckDeleteSharing(from, st)) return Fail(err);
    int rc;
    if (flags & MOVEFILE_REPLACE_EXISTING) {
        rc = rename(from.c_str(), to.c_str());
    } else {
        rc = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) {
            // A file system without RENAME_NOREPLACE: check, then rename.
            struct stat dst;
            if (lstat(to.c_str(), &dst) == 0) return Fail(ERROR_ALREADY_EXISTS);
            rc = rename(from.c_str(), to.c_str());
        }
    }
    if (rc == 0) return TRUE;
    if (errno == EEXIST || errno == ENOTEMPTY) return Fail(ERROR_ALREADY_EXISTS);
    if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && S_ISREG(st.st_mode)) {
        if (!CopyFileA(existingFileName, newFileName, (flags & MOVEFILE_REPLACE_EXISTING) ? FALSE : TRUE)) return FALSE;
        return DeleteFileA(existingFileName);
    }
    return FailPath(errno, to);
}

BOOL CopyFileA(LPCSTR existingFileName, LPCSTR newFileName, BOOL failIfExists) {
    HANDLE in = CreateFileA(existingFileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) return FALSE;
    HANDLE out = CreateFileA(newFileName, GENERIC_WRITE, 0, nullptr, failIfExists ? CREATE_NEW : CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        CloseHandle(in);
        return Fail(err);
    }
    std::vector<char> buffer;
    BOOL ok = TRUE;
    try {
        buffer.resize(1 << 20);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        ok = FALSE;
    }
    while (ok) {
        DWORD got = 0, put = 0;
        if (!ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            ok = FALSE;
            break;
        }
        if (got == 0) break;
        if (!WriteFile(out, buffer.data(), got, &put, nullptr) || put != got) ok = FALSE;
    }
    if (ok) {
        // Windows copies the attributes and the last write time along.
        auto src = LookupHandleAs<FileObject>(in);
        auto dst = LookupHandleAs<FileObject>(out);
        struct stat st;
        if (src && dst && fstat(src->fd, &st) == 0) {
            timespec times[2] = {st.st_atim, st.st_mtim};
            futimens(dst->fd, times);
            fchmod(dst->fd, st.st_mode & 07777);
        }
        SetLastError(ERROR_SUCCESS);
    }
    DWORD err = GetLastError();
    CloseHandle(in);
    CloseHandle(out);
    SetLastError(err);
    return ok;
}

BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES) {
    if (!pathName) return Fail(ERROR_INVALID_PARAMETER);
    std::string path;
    if (!TranslatePath(pathName, &path)) return FALSE;
    if (mkdir(path.c_str(), 0777) == 0) return TRUE;
    return FailPath(errno, path);
}

BOOL RemoveDirectoryA(LPCSTR pathName) {
    if (!pathName) return Fail(ERROR_INVALID_PARAMETER);
    std::string path;
    if (!TranslatePath(pathName, &path)) return FALSE;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return FailPath(errno, path);
    if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
    if (rmdir(path.c_str()) == 0) return TRUE;
    if (errno == ENOTEMPTY || errno == EEXIST) return Fail(ERROR_DIR_NOT_EMPTY);
    return FailPath(errno, path);
}

// ---- attributes ----

DWORD GetFileAttributesA(LPCSTR fileName) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(fileName, GetFileExInfoStandard, &data)) return INVALID_FILE_ATTRIBUTES;
    return data.dwFileAttributes;
}

BOOL GetFileAttributesExA(LPCSTR fileName, GET_FILEEX_INFO_LEVELS infoLevel, LPVOID fileInformation) {
    if (!fileName || !fileInformation || infoLevel != GetFileExInfoStandard) return Fail(ERROR_INVALID_PARAMETER);
    std::string path;
    if (!TranslatePath(fileName, &path)) return FALSE;
    FileInfo info;
    if (int err = StatInfo(AT_FDCWD, path.c_str(), 0, &info)) return FailPath(err, path);
    auto* data = static_cast<LPWIN32_FILE_ATTRIBUTE_DATA>(fileInformation);
    FillAttributeData(info, data);
    return TRUE;
}

BOOL SetFileAttributesA(LPCSTR fileName, DWORD fileAttributes) {
    if (!fileName) return Fail(ERROR_INVALID_PARAMETER);
    std::string path;
    if (!TranslatePath(fileName, &path)) return FALSE;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return FailPath(errno, path);
    // Only the read-only attribute has a Linux meaning, and only for files.
    if (S_ISDIR(st.st_mode)) return TRUE;
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = (fileAttributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
    if (wanted != mode && chmod(path.c_str(), wanted) != 0) return FailPath(errno, path);
    return TRUE;
}

BOOL PathFileExistsA(LPCSTR path) {
    if (!path) return Fail(ERROR_INVALID_PARAMETER);
    std::string p;
    if (!TranslatePath(path, &p)) return FALSE;
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return FailPath(errno, p);
    return TRUE;
}

// ---- folder listings ----

HANDLE FindFirstFileA(LPCSTR fileName, LPWIN32_FIND_DATAA findFileData) {
    if (!fileName || !findFileData) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    std::string folder, pattern;
    SplitFindName(fileName, &folder, &pattern);
    if (pattern.empty()) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    std::string dir;
    bool isRoot = false;
    if (!TranslatePath(folder.c_str(), &dir, &isRoot)) return INVALID_HANDLE_VALUE;
    if (!IsDirectory(dir)) return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);

    std::shared_ptr<FindObject> find;
    try {
        find = std::make_shared<FindObject>();
        if (DWORD err = CollectMatches(dir, pattern, isRoot, find.get())) return Fail(err, INVALID_HANDLE_VALUE);
    } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
    }
    if (!FillNext(find.get(), findFileData)) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    HANDLE h = InsertHandle(find);
    return h ? h : INVALID_HANDLE_VALUE;
}

BOOL FindNextFileA(HANDLE findFile, LPWIN32_FIND_DATAA findFileData) {
    auto find = LookupHandleAs<FindObject>(findFile);
    if (!find) return Fail(ERROR_INVALID_HANDLE);
    if (!findFileData) return Fail(ERROR_INVALID_PARAMETER);
    if (!FillNext(find.get(), findFileData)) return Fail(ERROR_NO_MORE_FILES);
    return TRUE;
}

BOOL FindClose(HANDLE findFile) {
    if (!LookupHandleAs<FindObject>(findFile)) return Fail(ERROR_INVALID_HANDLE);
    RemoveHandle(findFile);
    return TRUE;
}

// ---- the process's paths ----

DWORD GetModuleFileNameA(HMODULE, LPSTR fileName, DWORD size) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n < 0) return Fail(Win32ErrorFromErrno(errno), 0);
    std::string path = ToWindowsPath(std::string(buf, static_cast<size_t>(n)));
    if (!fileName || size == 0) return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
    if (path.size() < size) {
        std::memcpy(fileName, path.c_str(), path.size() + 1);
        return static_cast<DWORD>(path.size());
    }
    // Truncated and terminated, as Windows does.
    std::memcpy(fileName, path.data(), size - 1);
    fileName[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

static bool CurrentDirectory(std::string* out) {
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof(buf))) return Fail(Win32ErrorFromErrno(errno), false);
    *out = buf;
    return true;
}

DWORD GetCurrentDirectoryA(DWORD bufferLength, LPSTR buffer) {
    std::string cwd;
    if (!CurrentDirectory(&cwd)) return 0;
    return CopyOut(ToWindowsPath(cwd), bufferLength, buffer);
}

BOOL SetCurrentDirectoryA(LPCSTR pathName) {
    if (!pathName) return Fail(ERROR_INVALID_PARAMETER);
    std::string path;
    if (!TranslatePath(pathName, &path)) return FALSE;
    if (chdir(path.c_str()) == 0) return TRUE;
    if (errno == ENOTDIR && !IsDirectory(path)) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0) return Fail(ERROR_DIRECTORY);
    }
    return FailPath(errno, path);
}

DWORD GetFullPathNameA(LPCSTR fileName, DWORD bufferLength, LPSTR buffer, LPSTR* filePart) {
    if (filePart) *filePart = nullptr;
    if (!fileName || !*fileName) return Fail(ERROR_INVALID_PARAMETER, 0);
    // A device name is already full.
    if (IsDeviceName(fileName)) return CopyOut(fileName, bufferLength, buffer);
    fileName = SkipNamespacePrefix(fileName);
    std::string full;
    if (char letter = DriveLetterOf(fileName)) {
        full = std::string(1, letter) + ":" + ToWindowsPath(NormalizePath(std::string("/") + (fileName + 2)));
    } else {
        std::string path(fileName);
        if (path[0] != '\\' && path[0] != '/') {
            std::string cwd;
            if (!CurrentDirectory(&cwd)) return 0;
            path = cwd + "/" + path;
        }
        full = ToWindowsPath(NormalizePath(path));
    }
    DWORD n = CopyOut(full, bufferLength, buffer);
    if (n < bufferLength && filePart) {
        char* last = std::strrchr(buffer, '\\');
        *filePart = (last && last[1]) ? last + 1 : nullptr;
    }
    return n;
}

DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer) {
    const char* env = std::getenv("TMPDIR");
    std::string dir = NormalizePath(env && *env ? env : "/tmp");
    std::string out = ToWindowsPath(dir);
    if (out.back() != '\\') out += '\\';
    return CopyOut(out, bufferLength, buffer);
}
