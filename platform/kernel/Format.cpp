/*
 * Rewrites a Windows printf format into the C library's dialect and leaves the formatting itself
 * to vsnprintf and vfprintf. The variadic functions only open a va_list and pass it to FormatV or
 * PrintV, which translate first. The arguments are handed on untouched, so a translated conversion
 * has to read exactly the argument type the caller passed.
 */
#include "platform/kernel/Format.h"

#include <cctype>
#include <cstring>

namespace platform {

std::string TranslateFormat(const char* format) {
    std::string out;
    // Of the rewrites only "%S" to "%ls" can grow the text, by one character; "%I64d" to "%lld"
    // shrinks it. The spare 8 usually save a second allocation.
    out.reserve(std::strlen(format) + 8);
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        out += *p++;
        // The pair is copied whole; otherwise its second percent sign would be read as the start
        // of a new conversion.
        if (*p == '%') {
            out += *p++;
            continue;
        }
        while (*p && std::strchr("-+ #0", *p)) out += *p++;
        while (*p && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '*')) out += *p++;
        if (*p == '.') {
            out += *p++;
            while (*p && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '*')) out += *p++;
        }
        // Length modifiers.
        std::string length;
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            length = "ll";
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            // No modifier is written: a plain int is already 32 bits.
            p += 3;
        } else if (p[0] == 'I') {
            length = "z";
            p += 1;
        } else if (p[0] == 'l' && p[1] == 'l') {
            length = "ll";
            p += 2;
        } else if (p[0] == 'l') {
            ++p;
            // Windows' long is 32 bits: "%ld" takes an int. "%ls", "%lc" and "%lf" keep it.
            if (*p == 's' || *p == 'c' || *p == 'f' || *p == 'e' || *p == 'g') length = "l";
        } else if (p[0] == 'h' && p[1] == 'h') {
            length = "hh";
            p += 2;
        } else if (p[0] == 'h') {
            length = "h";
            p += 1;
        } else if (p[0] == 'z' || p[0] == 'j' || p[0] == 't' || p[0] == 'L') {
            length = std::string(1, p[0]);
            p += 1;
        }
        // A format that ends inside a conversion stops here; the flags and width stay in the
        // output, the length is dropped.
        if (!*p) break;
        char conv = *p++;
        if (conv == 'C') {
            out += length;
            out += 'c';
        } else if (conv == 'S') {
            // Any length read before the S is dropped, since "ls" already carries its own.
            out += "ls";
        } else {
            out += length;
            out += conv;
        }
    }
    return out;
}

int FormatV(char* buffer, size_t size, const char* format, va_list args) {
    std::string f = TranslateFormat(format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return std::vsnprintf(buffer, size, f.c_str(), args);
#pragma GCC diagnostic pop
}

int Format(char* buffer, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = FormatV(buffer, size, format, ap);
    va_end(ap);
    return n;
}

std::string FormatString(const char* format, ...) {
    va_list ap, ap2;
    va_start(ap, format);
    // The first pass uses up ap, so a second pass needs its own copy.
    va_copy(ap2, ap);
    char small[512];
    int n = FormatV(small, sizeof(small), format, ap);
    va_end(ap);
    std::string out;
    // A format error gives an empty string.
    if (n < 0) {
        va_end(ap2);
        return out;
    }
    // n leaves out the terminator: 511 characters fit into small, 512 take the second pass.
    if (static_cast<size_t>(n) < sizeof(small)) {
        out.assign(small, static_cast<size_t>(n));
    } else {
        // The extra character is room for the terminator, cut off again below.
        out.resize(static_cast<size_t>(n) + 1);
        FormatV(out.data(), out.size(), format, ap2);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    return out;
}

int PrintV(FILE* stream, const char* format, va_list args) {
    std::string f = TranslateFormat(format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return std::vfprintf(stream, f.c_str(), args);
#pragma GCC diagnostic pop
}

int Print(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = PrintV(stdout, format, ap);
    va_end(ap);
    return n;
}

}  // namespace platform
