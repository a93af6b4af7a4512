/*
 * Draws a progress picture on the console and redraws it in the same place. Anchor notes the
 * start, then BeginDraw, printing and EndDraw form one round, and Blank clears it before the next.
 * Between BeginDraw and EndDraw, ConsolePrint also records its text, from which CursorAfter works
 * out where the cursor would be without scrolling. The recording is shared by the whole program,
 * so only one picture can be drawn at a time.
 */
#include "imagetool/ConsoleDisplay.h"

#include <cstdarg>
#include <cstdio>

namespace {

// The text of the picture being drawn; only the main thread prints to the console.
std::string* g_picture = nullptr;

// The string is never deleted, so output printed while static objects are being destroyed cannot
// reach a dead one.
std::string& Drawn() {
    static std::string* drawn = new std::string;
    return *drawn;
}

}  // namespace

DWORD GetCursor(HANDLE console, COORD* position) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console, &info)) {
        return static_cast<DWORD>(LastErrorOr(-1));
    }
    *position = info.dwCursorPosition;
    return 0;
}

DWORD BlankRange(HANDLE console, COORD from, COORD to) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console, &info)) {
        return static_cast<DWORD>(LastErrorOr(-1));
    }
    // Counts cells row by row as the console stores them: from column 5 of row 2 to column 3 of
    // row 4 at width 80 is 2 * 80 + 3 - 5 = 158.
    long long count = static_cast<long long>(to.Y - from.Y) * info.dwSize.X + to.X - from.X;
    if (count <= 0) return 0;
    DWORD written = 0;
    if (!FillConsoleOutputCharacterA(console, ' ', static_cast<DWORD>(count), from, &written)) {
        return static_cast<DWORD>(LastErrorOr(-1));
    }
    return 0;
}

void PrintBar(int percent) {
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    char bar[51];
    // The division rounds down, so 99 percent gives 49 marks and the bar is full only at 100.
    int full = percent * 50 / 100;
    for (int i = 0; i < 50; ++i) bar[i] = i < full ? '>' : '-';
    bar[50] = 0;
    ConsolePrint("[%s](%d%%)", bar, percent);
}

void ConsolePrint(const char* format, ...) {
    char line[4096];
    va_list args;
    va_start(args, format);
    int n = platform::FormatV(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    std::string text;
    // The formatter is taken to return the full length of the text, so a length of 4096 or more
    // means that the line buffer cut it off.
    if (static_cast<size_t>(n) < sizeof line) {
        text.assign(line, static_cast<size_t>(n));
    } else {
        text.resize(static_cast<size_t>(n) + 1);
        // The first pass used up the argument list, so it has to be started again before
        // formatting into the larger buffer.
        va_start(args, format);
        platform::FormatV(text.data(), text.size(), format, args);
        va_end(args);
        text.resize(static_cast<size_t>(n));
    }
    fwrite(text.data(), 1, text.size(), stdout);
    if (g_picture) *g_picture += text;
}

COORD CursorAfter(COORD start, const std::string& text, int width) {
    long long row = start.Y, column = start.X;
    if (width <= 0) width = 80;
    for (char c : text) {
        if (c == '\n') {
            ++row;
            column = 0;
        } else if (c == '\r') {
            column = 0;
        } else if (c == '\t') {
            // A tab goes to the next multiple of 8, so column 3 becomes 8 and column 8 becomes 16,
            // but it stops at the last column and never wraps.
            column = (column / 8 + 1) * 8;
            if (column > width - 1) column = width - 1;
        } else {
            // A character written in the last column leaves the cursor there; the next one
            // wraps to the following row first.
            if (column >= width) {
                ++row;
                column = 0;
            }
            ++column;
        }
    }
    // A wrap still pending at the end is reported as the last column, where the terminal shows the
    // cursor.
    if (column >= width) column = width - 1;
    if (row > 0x7FFF) row = 0x7FFF;
    return COORD{static_cast<SHORT>(column), static_cast<SHORT>(row)};
}

void ProgressPicture::Anchor() {
    // Text still buffered in stdout would move the cursor later, so it must go out before the
    // position is read.
    fflush(stdout);
    GetCursor(m_console, &m_start);
    m_end = m_start;
}

void ProgressPicture::BeginDraw() {
    SetConsoleCursorPosition(m_console, m_start);
    Drawn().clear();
    g_picture = &Drawn();
}

void ProgressPicture::EndDraw() {
    g_picture = nullptr;
    fflush(stdout);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(m_console, &info)) return;  // not a terminal: lines are appended
    COORD end = info.dwCursorPosition;
    COORD expected = CursorAfter(m_start, Drawn(), info.dwSize.X);
    // The expected row ignores scrolling, so the difference is the number of rows scrolled.
    // Starting on row 39 of a 40-row screen, five line breaks give 44 against a real 39, so the
    // start moves up 5 rows to 34.
    int scrolled = expected.Y - end.Y;
    if (scrolled > 0) m_start.Y = static_cast<SHORT>(m_start.Y > scrolled ? m_start.Y - scrolled : 0);
    m_end = end;
}

void ProgressPicture::Blank() { BlankRange(m_console, m_start, m_end); }
