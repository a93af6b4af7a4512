/*
 * Tests a counted name byte by byte, without needing a terminating zero, splitting it at either
 * slash to find components of dots.
 */
#include "disk/records/RecordName.h"

#include <cstring>

bool HasDotsOnlyComponent(const char* name, size_t length) {
    size_t begin = 0;
    while (begin <= length) {
        size_t end = begin;
        while (end < length && name[end] != '\\' && name[end] != '/') ++end;
        bool onlyDots = end > begin;
        for (size_t i = begin; i < end && onlyDots; ++i) onlyDots = name[i] == '.';
        if (onlyDots) return true;
        begin = end + 1;
    }
    return false;
}

bool IsSafeRecordName(const char* name, size_t length) {
    // The length test comes first, since name[0] exists only in a nonempty name.
    if (length == 0 || name[0] == '\\' || name[0] == '/') return false;
    if (std::memchr(name, ':', length) != nullptr) return false;
    return !HasDotsOnlyComponent(name, length);
}
