// The formatter for the Windows printf dialect used by the programs' message formats:
// "%I64d", "%I64u", "%I64X", "%I32d", "%C" (a character), "%S" (a wide string) and "%l"
// on integers meaning 32 bits, as on Windows. Everything else is C99 printf.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace platform {

// Rewrites one Windows-dialect format into the C library's dialect.
std::string TranslateFormat(const char* format);

// vsnprintf semantics: writes at most size - 1 characters and a terminator, returns the
// length the whole text would have (negative on a format error).
int FormatV(char* buffer, size_t size, const char* format, va_list args);
int Format(char* buffer, size_t size, const char* format, ...);
std::string FormatString(const char* format, ...);

// Console output in the dialect.
int PrintV(FILE* stream, const char* format, va_list args);
int Print(const char* format, ...);

}  // namespace platform
