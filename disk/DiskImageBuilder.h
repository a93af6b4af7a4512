// Shared by the disk tests: writes MBR and EBR sectors into a sparse image file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "disk/records/PartitionTable.h"

class DiskImageBuilder {
public:
    DiskImageBuilder(const std::string& path, uint64_t sectors) : m_path(path) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            if (ftruncate(fd, static_cast<off_t>(sectors * 512)) != 0) m_ok = false;
            close(fd);
        } else {
            m_ok = false;
        }
    }

    // Sets entry index of the table sector at lba (with its 0x55 0xAA unless told not to).
    void SetEntry(uint64_t lba, unsigned index, uint8_t type, uint32_t start, uint32_t count, bool signature = true) {
        uint8_t sector[512];
        Read(lba, sector);
        PartitionTableEntry e;
        e.type = type;
        e.startSector = start;
        e.sectorCount = count;
        // Some other geometry's CHS values, which the fix must replace.
        e.startChs[0] = 0xAB;
        e.startChs[1] = 0xCD;
        e.startChs[2] = 0xEF;
        e.endChs[0] = 0x12;
        e.endChs[1] = 0x34;
        e.endChs[2] = 0x56;
        EncodePartitionEntry(sector, index, e);
        if (signature) {
            sector[510] = 0x55;
            sector[511] = 0xAA;
        }
        Write(lba, sector);
    }

    void Read(uint64_t lba, uint8_t* sector) const {
        int fd = open(m_path.c_str(), O_RDONLY);
        std::memset(sector, 0, 512);
        if (fd < 0) return;
        if (pread(fd, sector, 512, static_cast<off_t>(lba * 512)) != 512) std::memset(sector, 0, 512);
        close(fd);
    }

    void Write(uint64_t lba, const uint8_t* sector) {
        int fd = open(m_path.c_str(), O_RDWR);
        if (fd < 0 || pwrite(fd, sector, 512, static_cast<off_t>(lba * 512)) != 512) m_ok = false;
        if (fd >= 0) close(fd);
    }

    bool Ok() const { return m_ok; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    bool m_ok = true;
};
