/*
 * Builds the list of numbered disks from a text file in the state directory or from a sysfs scan,
 * and looks entries up in it. FindDisk goes through ReadDiskMap, which turns to MachineDisks only
 * when the text file does not exist. The scan and the model query on an open descriptor share the
 * same sysfs text helpers.
 */
#include "platform/storage/DiskMap.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/files/MachineState.h"

namespace platform {

namespace {

// Uses the first line only; a file that cannot be opened gives the same empty string as a blank
// one.
std::string ReadSysText(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
    size_t start = s.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : s.substr(start);
}

bool IsWholeDiskName(const std::string& name) {
    static const char* const kSkipped[] = {"loop", "ram", "zram", "sr", "fd"};
    for (const char* prefix : kSkipped)
        if (name.rfind(prefix, 0) == 0) return false;
    return !name.empty() && name[0] != '.';
}

void ReadModelAt(const std::string& sysDir, std::string* vendor, std::string* product) {
    *vendor = ReadSysText(sysDir + "/device/vendor");
    *product = ReadSysText(sysDir + "/device/model");
}

std::vector<DiskEntry> MachineDisks() {
    std::vector<std::string> names;
    if (DIR* d = opendir("/sys/block")) {
        while (dirent* e = readdir(d))
            if (IsWholeDiskName(e->d_name)) names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order, and the numbers below follow this one. It compares bytes, so sdaa
    // comes before sdb.
    std::sort(names.begin(), names.end());
    std::vector<DiskEntry> disks;
    for (const auto& name : names) {
        std::string base = "/sys/block/" + name;
        if (std::strtoull(ReadSysText(base + "/size").c_str(), nullptr, 10) == 0) continue;
        DiskEntry e;
        // Skipped devices take no number, so the numbers run from 0 without gaps.
        e.number = static_cast<int>(disks.size());
        e.path = "/dev/" + name;
        ReadModelAt(base, &e.vendor, &e.product);
        disks.push_back(e);
    }
    return disks;
}

}  // namespace

std::vector<DiskEntry> ReadDiskMap() {
    std::string text;
    bool present = access(StatePath("disks").c_str(), F_OK) == 0;
    // A file that exists but cannot be read gives no disks, not the machine's own.
    if (!present || ReadStateFile("disks", &text) != 0) return present ? std::vector<DiskEntry>() : MachineDisks();
    std::vector<DiskEntry> disks;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        DiskEntry e;
        std::string number;
        // Malformed lines are skipped. The six-digit limit keeps atoi within int.
        if (!(words >> number >> e.path) || number.find_first_not_of("0123456789") != std::string::npos ||
            number.size() > 6 || e.path.empty() || e.path[0] != '/')
            continue;
        e.number = std::atoi(number.c_str());
        words >> e.vendor;
        // The vendor is one word and the product the rest: "2 /dev/sdb ATA Big Disk" gives "ATA"
        // and "Big Disk".
        std::getline(words >> std::ws, e.product);
        disks.push_back(e);
    }
    return disks;
}

bool FindDisk(int n, DiskEntry* entry) {
    if (n < 0) return false;
    // When two lines carry the same number, the first one wins.
    for (auto& e : ReadDiskMap()) {
        if (e.number == n) {
            *entry = e;
            return true;
        }
    }
    return false;
}

void ReadBlockDeviceModel(int fd, std::string* vendor, std::string* product) {
    vendor->clear();
    product->clear();
    struct stat st;
    // An image file has no sysfs model, so both texts stay empty.
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return;
    ReadModelAt("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)), vendor,
                product);
}

}  // namespace platform
