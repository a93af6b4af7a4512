// The Windows drive layout of an MBR disk: the four MBR slots, then four entries for each
// EBR in chain order, numbered as Windows numbers partitions. Internal to platform/.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/kernel/WinTypes.h"

namespace platform {

// Reads one 512-byte sector; false when it cannot be read whole.
using SectorReader = std::function<bool(uint64_t sector, uint8_t* out)>;

struct LayoutEntry {
    uint64_t offset = 0;  // bytes from the start of the disk
    uint64_t length = 0;  // bytes
    uint32_t hiddenSectors = 0;
    uint32_t number = 0;  // Windows partition number; 0 for empty, extended and link entries
    uint8_t type = 0;
    bool boot = false;
    bool recognized = false;
};

struct DiskLayout {
    bool partitioned = false;  // sector 0 carries the 0x55AA signature
    uint32_t signature = 0;
    std::vector<LayoutEntry> entries;
};

bool IsExtendedType(uint8_t type);
// The FAT and NTFS types Windows mounts volumes on.
bool IsRecognizedType(uint8_t type);

// 0, or the Windows code of a failed read of sector 0. An EBR that cannot be read, lacks
// the signature, has an empty first entry, lies outside its extended partition or was
// seen already ends its chain; so does a chain longer than any real one.
DWORD ReadDiskLayout(const SectorReader& read, DiskLayout* layout);

// The entry of a Windows partition number, or null.
const LayoutEntry* FindLayoutPartition(const DiskLayout& layout, uint32_t number);

// IOCTL_DISK_GET_DRIVE_LAYOUT and _EX into the caller's buffer: 0, or
// ERROR_INSUFFICIENT_BUFFER when the whole layout does not fit.
DWORD FillDriveLayout(const DiskLayout& layout, void* out, DWORD outSize, DWORD* returned);
DWORD FillDriveLayoutEx(const DiskLayout& layout, void* out, DWORD outSize, DWORD* returned);

// One entry as PARTITION_INFORMATION / _EX (for the partition queries of a volume).
void FillPartitionInformation(const LayoutEntry& e, void* out);
void FillPartitionInformationEx(const LayoutEntry& e, void* out);

}  // namespace platform
