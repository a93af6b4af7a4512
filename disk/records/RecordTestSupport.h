// Helpers for the tests of the disks' records and of what is built on them: partition-table
// sectors (the EBR walk, the disk image header, the fuzz seeds) and record names (the rule
// and the decoders that apply it).
#pragma once

#include <cstdint>
#include <vector>

namespace recordtest {

// A 512-byte MBR or EBR with the signature and up to four entries {type, start, sectors}.
struct EntrySpec {
    uint8_t type;
    uint32_t start;
    uint32_t sectors;
};
inline std::vector<uint8_t> TableSector(const std::vector<EntrySpec>& entries, bool signature = true) {
    std::vector<uint8_t> sector(512, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* p = sector.data() + 446 + 16 * i;
        p[4] = entries[i].type;
        for (int b = 0; b < 4; ++b) {
            p[8 + b] = static_cast<uint8_t>(entries[i].start >> (8 * b));
            p[12 + b] = static_cast<uint8_t>(entries[i].sectors >> (8 * b));
        }
    }
    if (signature) {
        sector[510] = 0x55;
        sector[511] = 0xAA;
    }
    return sector;
}

// Record names and whether the record name rule lets them through.
struct NameCase {
    const char* name;
    bool safe;
};
inline constexpr NameCase kRecordNames[] = {
    {"a", true},        {"a\\b\\c.txt", true}, {"a/b", true},       {".hidden", true},
    {"a..b", true},     {"", false},           {"..", false},       {"...", false},
    {"a\\..\\b", false}, {"a/../../b", false},  {"\\etc", false},    {"/etc/passwd", false},
    {"C:\\x", false},   {"a\\.", false},       {"x\\..", false},    {"a:b", false},
};

}  // namespace recordtest
