/*
 * Decides whether a disk is busy by reading what the kernel reports in sysfs and /proc. The disk's
 * number is first widened to a set that adds its partitions, and that one set is then tested
 * against mounts, swap areas and holders, stopping at the first hit. Comparison is by device
 * number, so the name under which a device was mounted does not matter. A source that cannot be
 * opened yields no match instead of an error.
 */
#include "platform/storage/KernelUse.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace platform {

namespace {

std::string SysfsDir(dev_t dev) {
    return "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

bool ReadDevNumber(const std::string& file, dev_t* out) {
    std::ifstream in(file);
    unsigned maj = 0, min = 0;
    char colon = 0;
    if (!(in >> maj >> colon >> min) || colon != ':') return false;
    *out = makedev(maj, min);
    return true;
}

// The disk and, for a whole disk, each of its partitions (sysfs lists them as
// subdirectories with a "partition" file).
std::set<dev_t> DiskAndPartitions(dev_t disk) {
    // The disk is in the set before sysfs is read, so a lookup that fails still leaves it to be
    // tested.
    std::set<dev_t> devs{disk};
    char real[PATH_MAX];
    if (!realpath(SysfsDir(disk).c_str(), real)) return devs;
    const std::string dir = real;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string sub = dir + "/" + e->d_name;
            dev_t part;
            if (access((sub + "/partition").c_str(), F_OK) == 0 && ReadDevNumber(sub + "/dev", &part)) devs.insert(part);
        }
        closedir(d);
    }
    return devs;
}

// stat follows symbolic links, so a link under /dev/mapper compares by the number of the node it
// points to.
bool IsOneOf(const std::string& path, const std::set<dev_t>& devs) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && devs.count(st.st_rdev) != 0;
}

// A mount names its device by number (third field) and by its source after " - ".
bool Mounted(const std::set<dev_t>& devs) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string id, parent, number;
        w >> id >> parent >> number;
        unsigned maj = 0, min = 0;
        if (std::sscanf(number.c_str(), "%u:%u", &maj, &min) == 2 && devs.count(makedev(maj, min))) return true;
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source;
        tail >> type >> source;
        // Btrfs, for one, reports an anonymous number in the third field, so the source path is
        // checked as well.
        if (source.rfind("/dev/", 0) == 0 && IsOneOf(source, devs)) return true;
    }
    return false;
}

bool Swapping(const std::set<dev_t>& devs) {
    std::ifstream in("/proc/swaps");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string path;
        if (w >> path && IsOneOf(path, devs)) return true;
    }
    return false;
}

// Entries in holders are the devices built on this one. Partitions are looked at too, since LVM
// may sit on sda2 and not on sda.
bool Held(const std::set<dev_t>& devs) {
    for (dev_t dev : devs) {
        DIR* d = opendir((SysfsDir(dev) + "/holders").c_str());
        if (!d) continue;
        bool any = false;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') any = true;
        closedir(d);
        if (any) return true;
    }
    return false;
}

}  // namespace

bool KernelUsesDisk(dev_t disk) {
    const std::set<dev_t> devs = DiskAndPartitions(disk);
    return Mounted(devs) || Swapping(devs) || Held(devs);
}

}  // namespace platform
