#include "partutil/resize/PartedSupport.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Exported by the library, declared by it only in its debug build.
extern "C" void ped_debug(const int level, const char* file, int line, const char* function, const char* msg, ...);

namespace {

PedExceptionHandler* library_handler = nullptr;

bool starts_with(const char* text, const char* prefix) {
    return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A file system larger than its partition is what a shrink starts from: the FAT code asks
// before it opens one. A FAT is never converted to the other FAT type (a boot loader on
// it would have to be reinstalled): that resize is cancelled. The rest ("Would you like
// to use FAT32?" among them) is the library's to answer, so an unanswered question keeps
// what is there.
PedExceptionOption answer(PedException* ex) {
    if (starts_with(ex->message, "The file system is bigger than its volume!") && (ex->options & PED_EXCEPTION_IGNORE))
        return PED_EXCEPTION_IGNORE;
    if (starts_with(ex->message, "The file system can only be resized to this size by converting to FAT") &&
        (ex->options & PED_EXCEPTION_CANCEL)) {
        std::fprintf(stderr, "%s\n", ex->message);
        std::fprintf(stderr, "The FAT type is kept: the resize is cancelled.\n");
        return PED_EXCEPTION_CANCEL;
    }
    return library_handler ? library_handler(ex) : PED_EXCEPTION_UNHANDLED;
}

}  // namespace

bool partutil_check(bool holds, const char* expression) {
    if (holds) return true;
    return ped_exception_throw(PED_EXCEPTION_BUG, PED_EXCEPTION_IGNORE_CANCEL,
                               "Assertion (%s) at %s:%d in function %s() failed.", expression, "unknown", 0,
                               "unknown") == PED_EXCEPTION_IGNORE;
}

void debug_print(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ped_debug(1, "unknown file", 0, "unknown function", "%s", text);
}

void install_exception_handler() {
    if (!library_handler) library_handler = ped_exception_get_handler();
    ped_exception_set_handler(answer);
}

void uninstall_exception_handler() {
    if (library_handler) ped_exception_set_handler(library_handler);
    library_handler = nullptr;
}
