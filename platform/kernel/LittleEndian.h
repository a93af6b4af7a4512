// Little-endian fields of on-disk and in-packet records (boot sectors, partition tables,
// MFT records, the image format, record streams), read and written byte by byte, never by
// overlaying a struct on the bytes. The one set of such helpers in the tree.
#pragma once

#include <cstdint>

namespace platform {

inline uint16_t GetU16Le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t GetU32Le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t GetU64Le(const uint8_t* p) {
    return static_cast<uint64_t>(GetU32Le(p)) | (static_cast<uint64_t>(GetU32Le(p + 4)) << 32);
}

inline void PutU16Le(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void PutU32Le(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline void PutU64Le(uint8_t* p, uint64_t v) {
    PutU32Le(p, static_cast<uint32_t>(v));
    PutU32Le(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace platform
