// The console side of the progress display: cursor and blanking helpers, the bar, and a
// picture that is drawn, left standing for a moment, blanked and drawn again in place.
#pragma once

#include <string>

#include "platform/Win32.h"

// The cursor's position: 0, or the Windows error code with position unchanged.
DWORD GetCursor(HANDLE console, COORD* position);
// Blanks from `from` up to, not including, `to`: 0 or the Windows error code.
DWORD BlankRange(HANDLE console, COORD from, COORD to);
// "[>>>---...](n%)": 50 characters, percent × 50 / 100 of them ">".
void PrintBar(int percent);

// Console output of the commands; also kept in the picture being drawn, if any.
void ConsolePrint(const char* format, ...);

// Where the cursor stands after text is written from start on a screen width columns
// wide, counting rows past the screen's end as if it did not scroll.
COORD CursorAfter(COORD start, const std::string& text, int width);

// One redrawn picture. On a terminal the position is a screen row: when drawing scrolled
// the screen, the picture's start moved up by as many rows, and it is redrawn there.
class ProgressPicture {
public:
    explicit ProgressPicture(HANDLE console) : m_console(console) {}

    // Remembers where the picture goes (the cursor now).
    void Anchor();
    // Puts the cursor at the picture's start and begins keeping what is printed.
    void BeginDraw();
    // Ends the drawing and notes where it ended, following a scroll of the screen.
    void EndDraw();
    // Blanks what the last drawing wrote.
    void Blank();

    COORD Start() const { return m_start; }
    COORD End() const { return m_end; }

private:
    HANDLE m_console;
    COORD m_start{0, 0};
    COORD m_end{0, 0};
};
