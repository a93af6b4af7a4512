// The program's side of the partition library's exceptions: its checks, its debug
// output, and the handler that answers what the program must answer and passes on
// everything else.
#pragma once

#include <parted/parted.h>

// The library's assertion exception ("Assertion (%s) at %s:%d in function %s() failed.")
// when holds is false; true when it holds or the exception was answered with Ignore. The
// library's own assertions exist only in its debug build, so the program checks here.
bool partutil_check(bool holds, const char* expression);
#define PARTUTIL_CHECK(cond) partutil_check((cond), #cond)

// A debug message through the library's debug output.
void debug_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Installs the program's exception handler, keeping the library's for what the program
// does not answer; uninstall puts the library's back.
void install_exception_handler();
void uninstall_exception_handler();
