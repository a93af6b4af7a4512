#include "runtime/LogFile.h"

#include <cstdarg>
#include <cstring>

#include "platform/kernel/Format.h"

CLogFile g_LogFile;

namespace {

constexpr size_t kLineBuffer = 2048;
constexpr size_t kMaxLine = kLineBuffer - 1;

// Indexed by the highest set bit of the level.
constexpr const char* kTags[] = {"[DBG]", "[WRN]", "[NOR]", "[ERR]"};

const char* TagFor(DWORD level) {
    int bit = -1;
    for (DWORD v = level; v; v >>= 1) ++bit;
    if (bit < 0 || bit >= static_cast<int>(sizeof(kTags) / sizeof(kTags[0]))) return nullptr;
    return kTags[bit];
}

// For update from the start, never truncated, shared as the C library's streams are.
HANDLE OpenForUpdate(const std::string& path, DWORD disposition) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

CLogFile::CLogFile() { InitializeCriticalSection(&m_lock); }

// The layer ends a process without static destructors while threads still run, so no
// thread logs into a closed handle here.
CLogFile::~CLogFile() {
    m_open = false;
    if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
    DeleteCriticalSection(&m_lock);
}

void CLogFile::WriteLog(DWORD level, const char* format, ...) {
    if ((level & m_levelMask) == 0 || !m_enabled || !m_open.load()) return;
    const char* tag = TagFor(level);
    if (!tag) return;

    char line[kLineBuffer];
    std::memset(line, 0, sizeof(line));
    size_t length = 0;
    if (m_timestamps) {
        SYSTEMTIME st;
        GetLocalTime(&st);
        platform::Format(line, kLineBuffer, "[%04d/%02d/%02d-%02d:%02d:%02d %03d][%4d]", st.wYear, st.wMonth,
                         st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds,
                         static_cast<int>(GetCurrentThreadId()));
        length = std::strlen(line);
        if (length >= kMaxLine) return;
    }
    platform::Format(line + length, kLineBuffer - length, "%s", tag);
    length += std::strlen(line + length);
    if (length >= kMaxLine) return;

    va_list args;
    va_start(args, format);
    platform::FormatV(line + length, kLineBuffer - length, format, args);
    va_end(args);
    length += std::strlen(line + length);

    EnterCriticalSection(&m_lock);
    DWORD written = 0;
    if (m_file != INVALID_HANDLE_VALUE) WriteFile(m_file, line, static_cast<DWORD>(length), &written, nullptr);
    LeaveCriticalSection(&m_lock);
}

bool CLogFile::SetLogFile(std::string path) {
    if (!m_enabled) return true;
    // A logger moved to another file lets its old one go, so that the old one can be
    // deleted; a line being written finishes first.
    EnterCriticalSection(&m_lock);
    m_open = false;
    if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
    LeaveCriticalSection(&m_lock);
    // An old log that cannot be deleted (held elsewhere) is reused from its start below.
    if (!path.empty()) DeleteFileA(path.c_str());
    if (path.empty()) return false;
    m_path = std::move(path);
    HANDLE f = OpenForUpdate(m_path, OPEN_EXISTING);
    if (f == INVALID_HANDLE_VALUE) f = OpenForUpdate(m_path, CREATE_ALWAYS);
    if (f == INVALID_HANDLE_VALUE) return false;
    CloseHandle(f);
    return true;
}

void CLogFile::Open(std::string path) {
    SetLogFile(std::move(path));
    if (!m_enabled || m_path.empty()) return;
    HANDLE f = OpenForUpdate(m_path, OPEN_EXISTING);
    if (f == INVALID_HANDLE_VALUE) return;
    EnterCriticalSection(&m_lock);
    m_file = f;
    m_open = true;
    LeaveCriticalSection(&m_lock);
}
