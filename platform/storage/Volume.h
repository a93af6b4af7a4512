// Volumes: which partition a drive letter, a volume name or a device path names, and
// whether its file system checks out. Internal to platform/.
#pragma once

#include <cstdint>
#include <string>

#include "platform/storage/DiskMap.h"
#include "platform/storage/DriveLayout.h"
#include "platform/storage/VolumeReader.h"
#include "platform/kernel/WinTypes.h"

#ifndef ERROR_UNRECOGNIZED_VOLUME
#define ERROR_UNRECOGNIZED_VOLUME 1005
#endif

namespace platform {

// A partition of a mapped disk by its Windows partition number (0: the whole disk).
struct PartitionRef {
    int disk = -1;
    uint32_t partition = 0;
};

// What a volume is: its disk, its layout entry and what its file system says.
struct VolumeInfo {
    PartitionRef ref;
    DiskEntry disk;
    uint32_t signature = 0;
    LayoutEntry entry;
    VolumeFacts facts;
};

// The length of an open disk file or block device in bytes, 512-byte sectors whole.
uint64_t DiskFileLength(int fd);
// The drive layout read through an open disk descriptor.
DWORD ReadLayoutOf(int fd, DiskLayout* layout);
// The facts of the file system in a byte range of an open disk; false when none checks out.
bool ReadVolumeFacts(int fd, const LayoutEntry& entry, VolumeFacts* facts);

// 0, ERROR_FILE_NOT_FOUND (no such disk or partition), ERROR_UNRECOGNIZED_VOLUME (a
// partition whose type Windows does not mount or whose file system does not check out),
// or the code of a failed open or read.
DWORD ProbeVolume(PartitionRef ref, VolumeInfo* info);

// The stable "\\?\Volume{...}\" name of a volume.
std::string VolumeGuidName(const VolumeInfo& info);

// "\Device\Harddisk%u\Partition%u" (any letter case) into its numbers.
bool ParseHarddiskPath(const std::string& text, PartitionRef* ref);
std::string HarddiskPath(PartitionRef ref);

// What a drive letter stands for now: the most recent DOS device definition, else the
// volume mount point, else the folder.
struct LetterTarget {
    enum Kind { None, Folder, Volume, Other } kind = None;
    PartitionRef ref;     // Volume
    std::string folder;   // Folder
    std::string target;   // Other: the DOS device's target text
};
LetterTarget ResolveLetter(char letter);

// The partition a volume path names: "X:", "X:\", "\\?\Volume{...}" with or without its
// trailing backslash, "\\?\GLOBALROOT\Device\HarddiskN\PartitionM" (M 0: the whole
// disk). Folder letters and other names give false.
bool ResolveVolumePath(const std::string& path, PartitionRef* ref, bool* isLetter = nullptr);

}  // namespace platform
