#include "disk/records/RecordName.h"

#include <cstring>

bool IsSafeRecordName(const char* name, size_t length) {
    if (length == 0 || name[0] == '\\' || name[0] == '/') return false;
    if (std::memchr(name, ':', length) != nullptr) return false;
    size_t begin = 0;
    while (begin <= length) {
        size_t end = begin;
        while (end < length && name[end] != '\\' && name[end] != '/') ++end;
        // "..", and what the path rules turn into it ("..."), would climb out of the root.
        bool onlyDots = end > begin;
        for (size_t i = begin; i < end && onlyDots; ++i) onlyDots = name[i] == '.';
        if (onlyDots) return false;
        begin = end + 1;
    }
    return true;
}
