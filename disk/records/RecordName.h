// The rule every name an image carries must follow before anything is made from it.
#pragma once

#include <cstddef>

// A record name from an image must stay below its root: not empty, not absolute, no drive,
// no component made only of dots.
bool IsSafeRecordName(const char* name, size_t length);
