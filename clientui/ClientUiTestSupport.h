// Helpers for the client windows' tests: the window harness with a state folder of the
// test's own (its disk map and drive letters), dialogs run modally around a script, jobs set
// up by SetUpJob from the image tool's images of the shared fixture disks, and disk headers
// written byte by byte for the painter.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/ClientConfig.h"
#include "client/ClientTestSupport.h"
#include "disk/records/PartitionTable.h"
#include "imagestore/DiskDataFile.h"
#include "platform/Windows.h"
#include "platform/kernel/LittleEndian.h"
#include "platform/testing/TestSupport.h"
#include "platform/windows/testing/WindowTesting.h"

namespace clientuitest {

using platform::testing::WindowTest;

class UiTest : public WindowTest {
protected:
    void SetUp() override {
        // The shared fixtures find their script in the source tree.
        setenv("DEPLOY_SOURCE_DIR", DEPLOY_SOURCE_ROOT, 0);
        WindowTest::SetUp();
        ASSERT_FALSE(state.dir().path().empty());
        ASSERT_EQ(platform::Run("mkdir -p " + platform::ShellQuote(state.path())), 0);
    }

    // A sparse disk image of bytes as disk number in the test's disk map.
    std::string AddDisk(int number, uint64_t bytes) {
        std::string image = state.dir() / ("disk" + std::to_string(number) + ".img");
        EXPECT_EQ(platform::Run("truncate -s " + std::to_string(bytes) + " " + platform::ShellQuote(image)), 0);
        disks += std::to_string(number) + " " + image + "\n";
        EXPECT_TRUE(platform::WriteWholeFile(state.path() + "/disks", disks));
        return image;
    }
    // Drive letter to a folder of the test's own; the folder.
    std::string AddLetter(char letter) {
        std::string folder = state.dir() / (std::string("letter") + letter);
        EXPECT_EQ(platform::Run("mkdir -p " + platform::ShellQuote(folder)), 0);
        letters += std::string(1, letter) + " dir " + folder + "\n";
        EXPECT_TRUE(platform::WriteWholeFile(state.path() + "/letters", letters));
        return folder;
    }

    // A job set up as the download reply sets it up: 0 or SetUpJob's error.
    static int AddSetUpJob(ClientConfig& config, const std::string& name, const std::string& target,
                           const std::vector<uint8_t>& header, uint64_t imageSize) {
        int r = AddTargetJob(target, config, name, "");
        if (r != 0) return r;
        DownloadJob& job = *config.state->jobs.back();
        job.imageSize = imageSize;
        return SetUpJob(job, header.data(), static_cast<uint32_t>(header.size()));
    }

    platform::ScopedStateDir state;
    std::string disks, letters;
};

// The header bytes of DiskHeader, the records taken as they stand.
inline std::vector<uint8_t> DiskHeaderBytes(uint64_t diskBytes, const std::vector<uint8_t>& table,
                                            const std::vector<PartitionRecord>& records) {
    const uint32_t n = static_cast<uint32_t>(table.size());
    std::vector<uint8_t> h(56 + n + PARTITION_RECORD_SIZE * records.size(), 0);
    platform::PutU32Le(h.data() + HEADER_MAGIC, IMAGE_MAGIC);
    platform::PutU32Le(h.data() + HEADER_TYPE, IMAGE_TYPE_DISK);
    platform::PutU32Le(h.data() + HEADER_HEAD_LENGTH, static_cast<uint32_t>(h.size()));
    platform::PutU64Le(h.data() + DISK_HEADER_DISK_SIZE, diskBytes);
    platform::PutU32Le(h.data() + DISK_HEADER_TABLE_BYTES, n);
    std::copy(table.begin(), table.end(), h.begin() + DISK_HEADER_TABLE);
    platform::PutU32Le(h.data() + DISK_HEADER_TABLE + n, static_cast<uint32_t>(records.size()));
    for (size_t i = 0; i < records.size(); ++i)
        EncodePartitionRecord(h.data() + DISK_HEADER_TABLE + n + 4 + PARTITION_RECORD_SIZE * i, records[i]);
    return h;
}

// A disk header as an image carries it: the base fields, the disk size, the table sectors
// and the partition records. Each record takes its type, start and length from its table
// entry, as the image tool writes them; a table the parse refuses keeps them as given.
inline std::vector<uint8_t> DiskHeader(uint64_t diskBytes, const std::vector<uint8_t>& table,
                                       std::vector<PartitionRecord> records) {
    std::vector<uint8_t> bare = DiskHeaderBytes(diskBytes, table, {});
    CDiskDataFile parsed(static_cast<uint32_t>(bare.size()), bare.data());
    if (parsed.IsValid() && parsed.ParseHeader() == 0) {
        for (PartitionRecord& r : records) {
            const PartitionTableSlot* slot = parsed.GetPartitionEntry(r.number);
            if (slot == nullptr) continue;
            r.kind = r.number > 4 ? PARTITION_KIND_LOGICAL : PARTITION_KIND_PRIMARY;
            r.type = static_cast<uint8_t>(slot->type);
            r.firstSector = slot->firstSector;
            r.sectors = slot->sectors;
        }
    }
    return DiskHeaderBytes(diskBytes, table, records);
}

struct Entry {
    uint8_t type;
    uint32_t start, count;
};

// A 512-byte MBR or EBR sector with up to four entries.
inline std::vector<uint8_t> Sector(const std::vector<Entry>& entries) {
    std::vector<uint8_t> s(SECTOR_SIZE, 0);
    for (size_t i = 0; i < entries.size() && i < 4; ++i) {
        PartitionTableEntry e;
        e.type = entries[i].type;
        e.startSector = entries[i].start;
        e.sectorCount = entries[i].count;
        EncodePartitionEntry(s.data(), static_cast<unsigned>(i), e);
    }
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

inline std::vector<uint8_t> Join(const std::vector<std::vector<uint8_t>>& sectors) {
    std::vector<uint8_t> all;
    for (const auto& s : sectors) all.insert(all.end(), s.begin(), s.end());
    return all;
}

inline PartitionRecord Record(uint16_t number, uint32_t used) {
    PartitionRecord r;
    r.number = number;
    r.usedSectors = used;
    return r;
}

}  // namespace clientuitest
