// Disk images: the header carries the disk's size, a copy of its partition-table sectors
// (the MBR, then each EBR chain) and a record per partition the image holds.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "imagestore/DataFile.h"

constexpr uint32_t DISK_HEADER_DISK_SIZE = 40;
constexpr uint32_t DISK_HEADER_TABLE_BYTES = 48;
constexpr uint32_t DISK_HEADER_TABLE = 52;
constexpr uint32_t PARTITION_RECORD_SIZE = 16;
// Partition numbers 1 to 16 have a place in the table.
constexpr int DISK_TABLE_ENTRIES = 16;

constexpr uint8_t PARTITION_KIND_PRIMARY = 0;
constexpr uint8_t PARTITION_KIND_EXTENDED = 1;
constexpr uint8_t PARTITION_KIND_LOGICAL = 2;

struct PartitionRecord {
    uint16_t number = 0;
    uint8_t kind = PARTITION_KIND_PRIMARY;
    uint8_t type = 0;
    uint32_t firstSector = 0;  // absolute
    uint32_t sectors = 0;
    uint32_t usedSectors = 0;
};
PartitionRecord DecodePartitionRecord(const uint8_t* bytes);
void EncodePartitionRecord(uint8_t* bytes, const PartitionRecord& record);

// Entry k of the table describes partition number k + 1.
struct PartitionTableSlot {
    uint32_t type = 0;
    uint32_t firstSector = 0;
    uint32_t sectors = 0;
};

class CDiskDataFile : public CKESPDataFile {
public:
    explicit CDiskDataFile(const char* path);
    CDiskDataFile(uint32_t headerLength, const uint8_t* headerBytes);

    uint32_t GetHeadLength() override;
    int BuildHeader() override;
    int ReadHeader() override;
    void PrintInfo() override;
    uint32_t GetPartitionStart(int partitionNumber) override;
    uint64_t GetNeededSize() override;
    int ParseHeader() override;

    uint64_t GetDiskSize() const override;
    std::span<const uint8_t> GetTableSectors() const override;
    // Null also for a number the header does not describe, so no record of it is written
    // at a guessed place.
    const PartitionTableSlot* GetPartitionEntry(int partitionNumber) const override;
    uint32_t GetTableCount() const override { return m_tableCount; }
    const std::vector<PartitionRecord>& GetRecords() const override { return m_records; }

private:
    // Building: the device's partition-table sectors, in a buffer grown until they fit,
    // and a record per partition the device selected.
    int ReadTableSectors(std::unique_ptr<uint8_t[]>* sectors, uint32_t* bytes);
    int CollectRecords();

    // The stored partition-table byte count, when the header holds it and those bytes.
    bool GetTableBytes(uint32_t* bytes) const;
    // Parsing: the table bytes and where the record count and the records end, when all
    // lie inside the header bytes.
    bool LocateRecords(uint32_t* tableBytes, uint64_t* countAt, uint32_t* count, uint64_t* end) const;
    // Enters the MBR's partitions and each chain's logical ones in the table; false when
    // a logical start does not fit 32 bits.
    bool EnterTable(const uint8_t* table, uint32_t tableBytes);
    int EnterPartition(int number, uint32_t type, uint32_t firstSector, uint32_t sectors);
    // The checks of a parse: every stored table sector carries its signature, no two
    // partitions of the table overlap (logical ones lie inside an extended one), and
    // every record is the table entry of its number (its type, its start and length, or
    // a later start and a greater length in a copy fitted to a larger disk). Each failure
    // is logged.
    bool TableSectorsSigned(const uint8_t* table, uint32_t tableBytes) const;
    bool TableHasNoOverlap() const;
    bool RecordsMatchTable() const;
    // Ends a parse that failed: no table and no records are left, and -1.
    int Refuse();

    uint32_t m_tableCount = 0;
    std::vector<PartitionRecord> m_records;
    PartitionTableSlot m_table[DISK_TABLE_ENTRIES];
};
