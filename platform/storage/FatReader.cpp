/*
 * Recognizes a FAT12, FAT16 or FAT32 volume and collects its geometry, label, serial and cluster
 * bitmap. ReadFatVolume checks the boot sector first, since later offsets and buffer sizes derive
 * from it, then loads the FAT, builds the bitmap and searches the root directory for the label.
 * The bitmap is replaced before the root is read and the other facts are set at the end, so the
 * result counts only when the return is true.
 */
#include <cstring>

#include "platform/kernel/LittleEndian.h"
#include "platform/storage/VolumeReader.h"

namespace platform {

namespace {

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::string TrimRight(const char* p, size_t n) {
    std::string s(p, n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

}  // namespace

// A set bit means used. Full bytes are counted at once and the rest bit by bit: for 13 clusters,
// byte 0, then bits 0 to 4 of byte 1. Clusters beyond the end of the bitmap count as free.
uint64_t CountFreeClusters(const std::vector<uint8_t>& bitmap, uint64_t clusters) {
    uint64_t used = 0;
    uint64_t whole = clusters / 8;
    for (uint64_t i = 0; i < whole && i < bitmap.size(); ++i) used += __builtin_popcount(bitmap[i]);
    for (uint64_t c = whole * 8; c < clusters && c / 8 < bitmap.size(); ++c) used += (bitmap[c / 8] >> (c % 8)) & 1;
    return clusters - used;
}

bool ReadFatVolume(const ByteReader& read, uint64_t partitionBytes, VolumeFacts* facts) {
    uint8_t boot[512];
    if (partitionBytes < 512 || !read(0, boot, sizeof(boot))) return false;
    if (boot[510] != 0x55 || boot[511] != 0xAA) return false;
    if (boot[0] != 0xEB && boot[0] != 0xE9) return false;
    uint32_t bps = GetU16Le(boot + 11);
    uint32_t spc = boot[13];
    uint32_t reserved = GetU16Le(boot + 14);
    uint32_t fats = boot[16];
    uint32_t rootEntries = GetU16Le(boot + 17);
    uint64_t totalSectors = GetU16Le(boot + 19);
    if (totalSectors == 0) totalSectors = GetU32Le(boot + 32);
    uint64_t fatSectors = GetU16Le(boot + 22);
    // A zero 16-bit FAT size marks the FAT32 layout, which keeps the size at byte 36.
    bool fat32Layout = fatSectors == 0;
    if (fat32Layout) fatSectors = GetU32Le(boot + 36);
    if (!IsPowerOfTwo(bps) || bps < 512 || bps > 4096 || !IsPowerOfTwo(spc) || spc > 128 || reserved == 0 ||
        fats == 0 || fatSectors == 0 || totalSectors == 0 || totalSectors * bps > partitionBytes)
        return false;
    // Rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors of 512 bytes.
    uint64_t rootSectors = (static_cast<uint64_t>(rootEntries) * 32 + bps - 1) / bps;
    uint64_t firstData = reserved + fats * fatSectors + rootSectors;
    if (firstData >= totalSectors) return false;
    uint64_t clusters = (totalSectors - firstData) / spc;
    // The cluster count decides the FAT width, as Windows decides it.
    int width = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    if ((width == 32) != fat32Layout || (width == 32 && rootEntries != 0)) return false;
    // The two extra entries are the reserved ones before cluster 2. FAT12 packs two entries into
    // three bytes, so 101 clusters need 155 bytes.
    uint64_t fatBytesNeeded = width == 12 ? ((clusters + 2) * 3 + 1) / 2 : (clusters + 2) * (width / 8);
    if (fatBytesNeeded > fatSectors * bps) return false;

    std::vector<uint8_t> fat(fatBytesNeeded);
    if (!read(static_cast<uint64_t>(reserved) * bps, fat.data(), fat.size())) return false;
    // Needs c below clusters + 2. In FAT12, clusters 2 and 3 share byte 4: 2 takes the low 12 bits
    // at byte 3, 3 the high 12 bits at byte 4.
    auto next = [&](uint64_t c) -> uint32_t {
        if (width == 12) {
            uint32_t v = GetU16Le(&fat[c * 3 / 2]);
            return (c & 1) ? v >> 4 : v & 0xFFF;
        }
        if (width == 16) return GetU16Le(&fat[c * 2]);
        return GetU32Le(&fat[c * 4]) & 0x0FFFFFFF;
    };

    facts->bitmap.assign((clusters + 7) / 8, 0);
    // Bit 0 stands for cluster 2. Any nonzero FAT entry counts as used, including end-of-chain and
    // bad-cluster marks.
    for (uint64_t i = 0; i < clusters; ++i)
        if (next(i + 2) != 0) facts->bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));

    // The label Windows shows is the root directory's volume-label entry.
    std::string label;
    // Returns true when the search is over, by a label or by the end mark, and false when the next
    // cluster must be scanned.
    auto scanDir = [&](const uint8_t* p, size_t n) {
        for (size_t off = 0; off + 32 <= n; off += 32) {
            const uint8_t* d = p + off;
            if (d[0] == 0) return true;
            // Long-name entries also have the volume-label bit set, so they must be skipped before
            // that test.
            if (d[0] == 0xE5 || d[11] == 0x0F) continue;
            if ((d[11] & 0x08) && !(d[11] & 0x10)) {
                char name[11];
                std::memcpy(name, d, 11);
                // A stored 0x05 stands for a real first byte of 0xE5, which would otherwise mark a
                // deleted entry.
                if (static_cast<uint8_t>(name[0]) == 0x05) name[0] = static_cast<char>(0xE5);
                label = TrimRight(name, 11);
                return true;
            }
        }
        return false;
    };
    uint32_t clusterBytes = bps * spc;
    if (width != 32) {
        std::vector<uint8_t> root(rootSectors * bps);
        if (!read((reserved + fats * fatSectors) * bps, root.data(), root.size())) return false;
        scanDir(root.data(), root.size());
    } else {
        std::vector<uint8_t> cluster(clusterBytes);
        uint64_t c = GetU32Le(boot + 44);
        if (c < 2 || c >= clusters + 2) return false;
        // A chain longer than the volume loops; it ends there.
        for (uint64_t steps = 0; c >= 2 && c < clusters + 2 && steps < clusters; ++steps) {
            if (!read((firstData + (c - 2) * spc) * bps, cluster.data(), cluster.size())) return false;
            if (scanDir(cluster.data(), cluster.size())) break;
            // An end-of-chain value lies outside the cluster range and so ends the loop.
            c = next(c);
        }
    }

    facts->fileSystem = width == 32 ? "FAT32" : "FAT";
    facts->label = label;
    facts->serial = GetU32Le(boot + (width == 32 ? 67 : 39));
    facts->bytesPerSector = bps;
    facts->sectorsPerCluster = spc;
    facts->clusters = clusters;
    facts->freeClusters = CountFreeClusters(facts->bitmap, clusters);
    facts->firstDataSector = firstData;
    return true;
}

}  // namespace platform
