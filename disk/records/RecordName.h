// The rule every name an image carries must follow before anything is made from it.
#pragma once

#include <cstddef>

// A record name from an image must stay below its root: not empty, not absolute, no drive,
// no component made only of dots.
bool IsSafeRecordName(const char* name, size_t length);

// The dots test of every name a peer or an image gives: a component ('\' or '/'
// separated) made only of dots climbs out of its root, ".." directly and "..." (or more)
// once the path rules drop a trailing dot. Empty components are not such a component.
bool HasDotsOnlyComponent(const char* name, size_t length);
