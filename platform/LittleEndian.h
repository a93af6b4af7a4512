// Little-endian fields of on-disk records (boot sectors, partition tables, MFT records),
// read and written byte by byte. Internal to platform/.
#pragma once

#include <cstdint>

namespace platform {

inline uint16_t GetU16Le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32Le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t GetU64Le(const uint8_t* p) {
    return static_cast<uint64_t>(GetU32Le(p)) | (static_cast<uint64_t>(GetU32Le(p + 4)) << 32);
}
inline void PutU32Le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace platform
