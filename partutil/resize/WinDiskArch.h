// The partition library's device back end for Windows physical drives
// ("\\?\PhysicalDrive%s"): the architecture record that the library reaches disks
// through, its device operations over WinDisk.h, and a rehearsal mode that keeps writes in
// memory until they are known to be wanted.
#pragma once

#include <parted/parted.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "partutil/resize/WinDisk.h"

// Writes held back while the library does its work, so that the library stopping half
// way (its own checks abort the process) leaves the disk as it was.
class disk_rehearsal {
public:
    explicit disk_rehearsal(uint64_t max_bytes) : max_bytes_(max_bytes) {}

    // Lays the held sectors over what was read from the disk.
    void overlay(void* buffer, int64_t first, int64_t count) const;
    // False when holding them would pass the limit.
    bool hold(const void* buffer, int64_t first, int64_t count);
    // Writes what is held, in sector order; false at the first failure.
    bool apply(windisk_io::handle disk) const;
    // Hands each run of held sectors to fn (never more than kRunSectors, in sector order);
    // false as soon as fn answers false.
    bool for_each_run(const std::function<bool(int64_t first, int64_t count, const uint8_t* data)>& fn) const;

    bool overflowed() const { return overflowed_; }
    uint64_t max_bytes() const { return max_bytes_; }

    static constexpr int64_t kRunSectors = 128;

private:
    static constexpr int64_t kChunkSectors = kRunSectors;
    struct chunk {
        uint8_t data[kChunkSectors * 512];
        bool held[kChunkSectors] = {};
    };
    std::map<int64_t, std::unique_ptr<chunk>> chunks_;
    uint64_t max_bytes_;
    bool overflowed_ = false;
};

// The architecture part of a device record.
struct windisk_specific {
    windisk_io::handle handle;
    disk_rehearsal* rehearsal = nullptr;  // not owned
    // Set before a write reaches the disk itself (not owned): a child process running the
    // library tells its parent so through shared memory.
    bool* disk_written = nullptr;
};

windisk_specific* windisk_of(const PedDevice* dev);

// Points the library at this back end; the check "no device exists yet" comes first.
// Also installs the program's exception handler.
void startup_partition_library();
// Frees every device and gives the library back its own handler.
void shutdown_partition_library();

// The device operations, as the library calls them.
PedDevice* windisk_new(const char* path);
void windisk_destroy(PedDevice* dev);
int windisk_probe(PedDevice* dev);
PedSector windisk_get_length(const PedDevice* dev);
int windisk_open(PedDevice* dev);
int windisk_close(PedDevice* dev);
int windisk_refresh_close(PedDevice* dev);
int windisk_read(const PedDevice* dev, void* buffer, PedSector start, PedSector count);
int windisk_write(PedDevice* dev, const void* buffer, PedSector start, PedSector count);
int windisk_sync(PedDevice* dev);
