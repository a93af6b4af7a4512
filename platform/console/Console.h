// Console services over a terminal: the screen is the console's buffer, sized by the
// terminal's size query; the cursor is read and moved with ANSI control sequences.
// When a standard handle is not a terminal the console calls fail (ERROR_INVALID_HANDLE)
// and a program's lines are simply appended to what the stream holds.
#pragma once

#include "platform/kernel/WinTypes.h"
#include "platform/kernel/WinError.h"

typedef short SHORT;

#define STD_INPUT_HANDLE (static_cast<DWORD>(-10))
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))

struct COORD {
    SHORT X;
    SHORT Y;
};
typedef COORD* PCOORD;

struct SMALL_RECT {
    SHORT Left;
    SHORT Top;
    SHORT Right;
    SHORT Bottom;
};

struct CONSOLE_SCREEN_BUFFER_INFO {
    COORD dwSize;
    COORD dwCursorPosition;
    WORD wAttributes;
    SMALL_RECT srWindow;
    COORD dwMaximumWindowSize;
};
typedef CONSOLE_SCREEN_BUFFER_INFO* PCONSOLE_SCREEN_BUFFER_INFO;

// A handle of the standard stream; INVALID_HANDLE_VALUE for an unknown kind. Closing it
// releases the handle, never the stream itself.
HANDLE GetStdHandle(DWORD stdHandle);
// Size and window are the terminal's rows and columns; positions are screen positions.
BOOL GetConsoleScreenBufferInfo(HANDLE console, PCONSOLE_SCREEN_BUFFER_INFO info);
BOOL SetConsoleCursorPosition(HANDLE console, COORD position);
// Writes length characters from position on, wrapping at the line end and clipped at the
// screen's end; the cursor stays where it was.
BOOL FillConsoleOutputCharacterA(HANDLE console, CHAR character, DWORD length, COORD position,
                                 LPDWORD written);
#define FillConsoleOutputCharacter FillConsoleOutputCharacterA
