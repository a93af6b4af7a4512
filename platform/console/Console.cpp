#include "platform/console/Console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kernel/Failure.h"
#include "platform/kernel/Handle.h"
#include "platform/kernel/Kernel.h"

using platform::Fail;

namespace {

// The object behind a standard handle: the descriptor is borrowed, never closed.
class StdStream : public platform::KernelObject {
public:
    explicit StdStream(int fd) : fd(fd) {}
    const int fd;
};

std::mutex& StdHandleLock() {
    static std::mutex* lock = new std::mutex;  // outlives threads still running at exit
    return *lock;
}

int StdDescriptorFor(DWORD stdHandle) {
    if (stdHandle == STD_INPUT_HANDLE) return 0;
    if (stdHandle == STD_OUTPUT_HANDLE) return 1;
    if (stdHandle == STD_ERROR_HANDLE) return 2;
    return -1;
}

// The terminal behind a console handle, or -1 with the last error set.
int TerminalOf(HANDLE console) {
    auto stream = platform::LookupHandleAs<StdStream>(console);
    if (!stream || !isatty(stream->fd)) return Fail(ERROR_INVALID_HANDLE, -1);
    // What the program printed through stdio must reach the terminal before the cursor
    // is read or moved.
    if (stream->fd == 1) fflush(stdout);
    if (stream->fd == 2) fflush(stderr);
    return stream->fd;
}

bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ScreenSize(int fd, int* rows, int* columns) {
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return false;
    *rows = ws.ws_row;
    *columns = ws.ws_col;
    return true;
}

// The descriptor on which the terminal answers a query: the terminal itself when it was
// opened for reading too, else the controlling terminal when it is the same device.
int AnswerDescriptor(int fd, bool* opened) {
    *opened = false;
    int mode = fcntl(fd, F_GETFL);
    if (mode >= 0 && (mode & O_ACCMODE) == O_RDWR) return fd;
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return -1;
    struct stat a{}, b{};
    if (fstat(fd, &a) != 0 || fstat(tty, &b) != 0 || a.st_rdev != b.st_rdev) {
        close(tty);
        return -1;
    }
    *opened = true;
    return tty;
}

// Asks the terminal where its cursor is (device status report); 0-based screen position.
bool QueryCursor(int fd, int* row, int* column) {
    bool opened = false;
    int in = AnswerDescriptor(fd, &opened);
    if (in < 0) return false;
    termios saved{};
    bool raw = tcgetattr(in, &saved) == 0;
    if (raw) {
        termios t = saved;
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        tcsetattr(in, TCSANOW, &t);
    }
    bool ok = false;
    if (WriteAll(fd, "\x1b[6n", 4)) {
        // The answer is ESC [ row ; column R; other input that arrives before it is dropped.
        std::string answer;
        DWORD deadline = GetTickCount() + 1000;
        while (true) {
            int left = static_cast<int>(deadline - GetTickCount());
            if (left <= 0) break;
            pollfd p{in, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) break;
            char c = 0;
            ssize_t n = read(in, &c, 1);
            if (n <= 0) break;
            answer += c;
            if (c == 'R') {
                size_t esc = answer.rfind("\x1b[");
                int r = 0, col = 0;
                if (esc != std::string::npos && sscanf(answer.c_str() + esc, "\x1b[%d;%dR", &r, &col) == 2 &&
                    r > 0 && col > 0) {
                    *row = r - 1;
                    *column = col - 1;
                    ok = true;
                    break;
                }
            }
            if (answer.size() > 256) answer.erase(0, answer.size() - 32);
        }
    }
    if (raw) tcsetattr(in, TCSANOW, &saved);
    if (opened) close(in);
    return ok;
}

// The terminal of a console handle and its size, when position lies on its screen;
// false with the last error set otherwise.
bool TerminalAt(HANDLE console, COORD position, int* fd, int* rows, int* columns) {
    *fd = TerminalOf(console);
    if (*fd < 0) return false;
    if (!ScreenSize(*fd, rows, columns)) return Fail(ERROR_INVALID_HANDLE, false);
    if (position.X < 0 || position.Y < 0 || position.X >= *columns || position.Y >= *rows)
        return Fail(ERROR_INVALID_PARAMETER, false);
    return true;
}

bool MoveCursor(int fd, int row, int column) {
    char sequence[32];
    int n = snprintf(sequence, sizeof sequence, "\x1b[%d;%dH", row + 1, column + 1);
    return WriteAll(fd, sequence, static_cast<size_t>(n));
}

}  // namespace

HANDLE GetStdHandle(DWORD stdHandle) {
    int fd = StdDescriptorFor(stdHandle);
    if (fd < 0) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    // One handle per stream, as on Windows, made anew after it was closed.
    static HANDLE handles[3] = {nullptr, nullptr, nullptr};
    std::lock_guard<std::mutex> guard(StdHandleLock());
    if (handles[fd] == nullptr || !platform::LookupHandle(handles[fd])) {
        handles[fd] = platform::InsertHandle(std::make_shared<StdStream>(fd));
    }
    return handles[fd];
}

BOOL GetConsoleScreenBufferInfo(HANDLE console, PCONSOLE_SCREEN_BUFFER_INFO info) {
    int fd = TerminalOf(console);
    if (fd < 0) return FALSE;
    if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    int rows = 0, columns = 0, row = 0, column = 0;
    if (!ScreenSize(fd, &rows, &columns)) return Fail(ERROR_INVALID_HANDLE);
    // A terminal that did not answer once will not answer later: fail at once then,
    // rather than waiting a second at every query.
    static std::atomic<bool> silent{false};
    if (silent || !QueryCursor(fd, &row, &column)) {
        silent = true;
        return Fail(ERROR_TIMEOUT);
    }
    memset(info, 0, sizeof *info);
    info->dwSize = {static_cast<SHORT>(columns), static_cast<SHORT>(rows)};
    info->dwCursorPosition = {static_cast<SHORT>(column), static_cast<SHORT>(row)};
    info->wAttributes = 0x07;
    info->srWindow = {0, 0, static_cast<SHORT>(columns - 1), static_cast<SHORT>(rows - 1)};
    info->dwMaximumWindowSize = info->dwSize;
    return TRUE;
}

BOOL SetConsoleCursorPosition(HANDLE console, COORD position) {
    int fd = -1, rows = 0, columns = 0;
    if (!TerminalAt(console, position, &fd, &rows, &columns)) return FALSE;
    if (!MoveCursor(fd, position.Y, position.X)) return Fail(ERROR_WRITE_FAULT);
    return TRUE;
}

BOOL FillConsoleOutputCharacterA(HANDLE console, CHAR character, DWORD length, COORD position,
                                 LPDWORD written) {
    if (written) *written = 0;
    int fd = -1, rows = 0, columns = 0;
    if (!TerminalAt(console, position, &fd, &rows, &columns)) return FALSE;
    // Clipped at the last cell of the screen, so the fill never scrolls it.
    unsigned long long room = static_cast<unsigned long long>(rows - position.Y) * columns - position.X;
    unsigned long long count = length < room ? length : room;
    std::string text = "\x1b" "7";  // save the cursor
    char move[32];
    snprintf(move, sizeof move, "\x1b[%d;%dH", position.Y + 1, position.X + 1);
    text += move;
    text.append(static_cast<size_t>(count), character);
    text += "\x1b" "8";  // and put it back
    if (!WriteAll(fd, text.data(), text.size())) return Fail(ERROR_WRITE_FAULT);
    if (written) *written = static_cast<DWORD>(count);
    return TRUE;
}
