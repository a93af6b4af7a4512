// The disk map: which block device or disk image file is disk number N. The state
// directory's "disks" file holds lines "N /path [vendor product...]"; without that file
// the disks are the machine's whole block devices in name order (/sys/block, without
// loop, ram, zram, optical and floppy devices and devices of size 0). Internal to
// platform/.
#pragma once

#include <string>
#include <vector>

#include "platform/kernel/WinTypes.h"

namespace platform {

struct DiskEntry {
    int number = -1;
    std::string path;
    std::string vendor;   // may be empty
    std::string product;  // may be empty
};

// The map as it stands now (re-read at every call, so changes by other processes show).
std::vector<DiskEntry> ReadDiskMap();
// The entry of disk n; false when there is none.
bool FindDisk(int n, DiskEntry* entry);

// The vendor and model text that sysfs gives for an open block device (empty when none).
void ReadBlockDeviceModel(int fd, std::string* vendor, std::string* product);

}  // namespace platform
