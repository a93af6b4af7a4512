// What the client builds from a peer's bytes. The first byte picks the mode:
//   even: a partition table copy fitted to a disk: 4 bytes of disk sectors, 1 byte of
//         parameter length, the parameter (none: automatic fitting), then the table;
//   odd:  a received image header set up as a job for the test target "-1" (no disk).
// A fitting that succeeds leaves every used MBR entry inside the disk; one that fails
// leaves the table as it was.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/DownloadJob.h"
#include "client/PartitionFitting.h"
#include "disk/records/PartitionTable.h"

namespace {

void Fit(const uint8_t* data, size_t size) {
    if (size < 5) return;
    uint32_t disk = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                    (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
    size_t n = data[4];
    if (size < 5 + n) return;
    std::string parameter(reinterpret_cast<const char*>(data + 5), n);
    std::vector<uint8_t> table(data + 5 + n, data + size);
    std::vector<uint8_t> before = table;
    uint32_t bytes = static_cast<uint32_t>(table.size());
    PrintPartitionLayout(table.data(), bytes);
    int result = n == 0 ? ResizePartitionsAuto(table.data(), bytes, disk)
                        : ResizePartitionsExplicit(parameter.c_str(), table.data(), bytes, disk);
    if (result != 0) {
        if (table != before) __builtin_trap();
        return;
    }
    if (bytes < SECTOR_SIZE || table == before) return;
    for (unsigned slot = 0; slot < MBR_ENTRY_COUNT; ++slot) {
        PartitionTableEntry entry = DecodePartitionEntry(table.data(), slot);
        if (entry.startSector == 0 || entry.sectorCount == 0) continue;
        if (static_cast<uint64_t>(entry.startSector) + entry.sectorCount > disk) __builtin_trap();
    }
}

void SetUp(const uint8_t* data, size_t size) {
    std::vector<uint8_t> header(data, data + size);
    DownloadJob job;
    job.name = "fuzz.gim";
    job.targetPath = "-1";
    job.imageSize = 1ull << 40;
    SetUpJob(job, header.empty() ? nullptr : header.data(), static_cast<uint32_t>(header.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] & 1) {
        SetUp(data + 1, size - 1);
    } else {
        Fit(data + 1, size - 1);
    }
    return 0;
}
