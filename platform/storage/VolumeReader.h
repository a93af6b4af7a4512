// What the layer reads from a FAT or NTFS file system itself: its name, label, geometry
// and the used-cluster bitmap in the Windows sense. Internal to platform/.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Reads size bytes at a byte offset of the partition; false when they cannot be had whole.
using ByteReader = std::function<bool(uint64_t offset, void* out, size_t size)>;

struct VolumeFacts {
    std::string fileSystem;  // "FAT", "FAT32" or "NTFS"
    std::string label;       // UTF-8, empty when none
    uint32_t serial = 0;
    uint32_t bytesPerSector = 0;
    uint32_t sectorsPerCluster = 0;
    uint64_t clusters = 0;       // clusters the bitmap describes
    uint64_t freeClusters = 0;   // clear bits of the bitmap
    uint64_t firstDataSector = 0;  // partition sector of bitmap cluster 0 (FAT: cluster 2)
    std::vector<uint8_t> bitmap;  // cluster c in bit c % 8 of byte c / 8; bits past the end clear
};

// Each gives false when the partition does not hold a file system of its kind that
// checks out; partitionBytes bounds every structure read.
bool ReadFatVolume(const ByteReader& read, uint64_t partitionBytes, VolumeFacts* facts);
bool ReadNtfsVolume(const ByteReader& read, uint64_t partitionBytes, VolumeFacts* facts);

// Counts the clear bits among the first `clusters` bits.
uint64_t CountFreeClusters(const std::vector<uint8_t>& bitmap, uint64_t clusters);

}  // namespace platform
