/*
 * Builds the header of a disk image from a device and parses it back. BuildHeader lays out the
 * disk size, the table sectors read from the device, a record count and the records, which it also
 * keeps in m_records. ParseHeader goes the other way: it bounds the layout, enters the stored
 * table in m_table, decodes the records and cross-checks the two, and a refused header leaves both
 * empty. GetPartitionEntry and GetPartitionStart answer from m_table, which BuildHeader leaves
 * alone, so they need a successful ParseHeader first. The disk size, table sectors and needed size
 * are read straight from the header bytes instead.
 */
#include "imagestore/DiskDataFile.h"

#include <cstring>
#include <new>

#include "disk/records/DeviceBase.h"
#include "disk/records/EbrWalker.h"
#include "disk/records/PartitionNode.h"
#include "platform/kernel/LittleEndian.h"
#include "runtime/LogFile.h"

using platform::GetU16Le;
using platform::GetU32Le;
using platform::GetU64Le;
using platform::PutU16Le;
using platform::PutU32Le;
using platform::PutU64Le;

// The caller must have checked that 16 bytes are readable here; ParseHeader does so through
// LocateRecords before its loop.
PartitionRecord DecodePartitionRecord(const uint8_t* bytes) {
    PartitionRecord record;
    record.number = GetU16Le(bytes);
    record.kind = bytes[2];
    record.type = bytes[3];
    record.firstSector = GetU32Le(bytes + 4);
    record.sectors = GetU32Le(bytes + 8);
    record.usedSectors = GetU32Le(bytes + 12);
    return record;
}

// Must mirror DecodePartitionRecord offset for offset, since the result is stored in images.
// Number 5, logical, type 07 begins with the bytes 05 00 02 07, followed by three 32-bit
// little-endian values.
void EncodePartitionRecord(uint8_t* bytes, const PartitionRecord& record) {
    PutU16Le(bytes, record.number);
    bytes[2] = record.kind;
    bytes[3] = record.type;
    PutU32Le(bytes + 4, record.firstSector);
    PutU32Le(bytes + 8, record.sectors);
    PutU32Le(bytes + 12, record.usedSectors);
}

CDiskDataFile::CDiskDataFile(const char* path) : CKESPDataFile(path) {}

// The bytes are handed to the base class and not parsed here, so m_table and m_records stay empty
// until ParseHeader runs.
CDiskDataFile::CDiskDataFile(uint32_t headerLength, const uint8_t* headerBytes)
    : CKESPDataFile(headerLength, headerBytes) {}

// The value is written before the range check, so it may be used only when the result is true.
// With a 512-byte header the largest accepted count is 460, because 52 + 460 = 512.
bool CDiskDataFile::GetTableBytes(uint32_t* bytes) const {
    if (!m_header || m_headerSize < DISK_HEADER_TABLE) return false;
    *bytes = GetU32Le(m_header.get() + DISK_HEADER_TABLE_BYTES);
    return static_cast<uint64_t>(DISK_HEADER_TABLE) + *bytes <= m_headerSize;
}

// Works on a header that is held only in part, as a lower bound that grows with the bytes at hand.
// With 512 table bytes the fixed part ends at 52 + 4 + 512 = 568; if fewer bytes are held, 568 is
// the answer. Once they are held, a count of 3 adds 48 and gives 616.
uint32_t CDiskDataFile::GetHeadLength() {
    if (!m_header || m_headerSize < DISK_HEADER_TABLE) return 0;
    uint64_t n = GetU32Le(m_header.get() + DISK_HEADER_TABLE_BYTES);
    uint64_t length = DISK_HEADER_TABLE + 4 + n;
    // The record count is the last field of this length, so it can be read only when the whole
    // length is held.
    if (length <= m_headerSize) {
        length += static_cast<uint64_t>(PARTITION_RECORD_SIZE) * GetU32Le(m_header.get() + DISK_HEADER_TABLE + n);
    }
    // Beyond the held bytes the answer only has to stay larger than them.
    return length > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(length);
}

// Retries with a buffer one IMAGE_UNIT larger as long as the device answers -1. Without a device
// it succeeds with zero bytes, which makes a header with an empty table. The byte count is set
// only on success.
int CDiskDataFile::ReadTableSectors(std::unique_ptr<uint8_t[]>* sectors, uint32_t* bytes) {
    int32_t used = 0;
    // Bounded: no disk has more table sectors than the chain walk stores.
    for (uint32_t size = IMAGE_UNIT;; size += IMAGE_UNIT) {
        // The extra unit lets the last attempt exceed PARTITION_TABLE_BYTES_MAX even when that is
        // no multiple of IMAGE_UNIT.
        if (size > PARTITION_TABLE_BYTES_MAX + IMAGE_UNIT) {
            g_LogFile.WriteLog(LOG_ERR, "GetDiskPartMbr error(%u)!\n", static_cast<unsigned>(-1));
            return -1;
        }
        sectors->reset(new (std::nothrow) uint8_t[size]);
        if (!*sectors) return ERROR_NOT_ENOUGH_MEMORY;
        std::memset(sectors->get(), 0, size);
        used = 0;
        int result = m_device != nullptr ? m_device->GetDiskPartMbr(sectors->get(), static_cast<int32_t>(size), &used) : 0;
        // This test has to come before the next one: here -1 means try a larger buffer, while the
        // -1 set below for an impossible used count must end the loop as an error.
        if (result == -1) continue;
        if (result == 0 && (used < 0 || static_cast<uint32_t>(used) > size)) result = -1;
        if (result != 0) {
            g_LogFile.WriteLog(LOG_ERR, "GetDiskPartMbr error(%u)!\n", static_cast<unsigned>(result));
            return result;
        }
        *bytes = static_cast<uint32_t>(used);
        return 0;
    }
}

// Fills m_records from the device's partition list, in list order. A single partition that the
// format cannot hold fails the whole build instead of being left out.
int CDiskDataFile::CollectRecords() {
    m_records.clear();
    // No device or no list counts as a disk without partitions, not as an error.
    std::vector<PartitionNode*>* partitions = m_device != nullptr ? m_device->GetPartitions() : nullptr;
    if (partitions == nullptr) return 0;
    for (const PartitionNode* node : *partitions) {
        // The header's table places partitions 1 to 16 only; sectors of a later one
        // would make an image that no restore can write back.
        if (node->partitionNumber < 1 || node->partitionNumber > DISK_TABLE_ENTRIES) {
            g_LogFile.WriteLog(LOG_ERR, "partition %d cannot be kept in a disk image, only 1 to %d.\n",
                               node->partitionNumber, DISK_TABLE_ENTRIES);
            return -1;
        }
        // A record's first sector has 32 bits.
        if (!node->EndsWithin32Bits()) {
            g_LogFile.WriteLog(LOG_ERR, "partition %d lies past sector 4294967295, which a disk image cannot hold.\n",
                               node->partitionNumber);
            return ERROR_INVALID_PARAMETER;
        }
        PartitionRecord record;
        record.number = static_cast<uint16_t>(node->partitionNumber);
        uint8_t type = node->entry.type;
        // The number decides first: above 4 a partition is logical whatever its type byte says,
        // and the type separates extended from primary only for 1 to 4.
        if (node->partitionNumber > 4) {
            record.kind = PARTITION_KIND_LOGICAL;
        } else {
            record.kind = IsExtendedType(type) ? PARTITION_KIND_EXTENDED : PARTITION_KIND_PRIMARY;
        }
        record.type = type;
        // The narrowing relies on the EndsWithin32Bits check above.
        record.firstSector = static_cast<uint32_t>(node->AbsoluteStart());
        record.sectors = node->length;
        // A free count at or above the total gives 0 used bytes instead of a meaningless
        // difference. A total of 1048576 with 524288 free gives 524288 used bytes, which is 1024
        // sectors; a partial sector is dropped.
        uint64_t usedBytes = node->totalBytes > node->totalFreeBytes ? node->totalBytes - node->totalFreeBytes : 0;
        record.usedSectors = static_cast<uint32_t>(usedBytes / 512);
        m_records.push_back(record);
    }
    return 0;
}

// Table sectors and records are both gathered before anything is allocated, because the header's
// length depends on the two. An error from either is returned with the header not yet touched by
// this method.
int CDiskDataFile::BuildHeader() {
    std::unique_ptr<uint8_t[]> sectors;
    uint32_t n = 0;
    int result = ReadTableSectors(&sectors, &n);
    if (result == 0) result = CollectRecords();
    if (result != 0) return result;

    uint64_t length = DISK_HEADER_TABLE + 4 + static_cast<uint64_t>(n) +
                      static_cast<uint64_t>(PARTITION_RECORD_SIZE) * m_records.size();
    // Rounds up to a whole IMAGE_UNIT; an exact multiple stays as it is. The padding lies behind
    // the last record, and GetHeadLength and LocateRecords do not count it.
    length = (length + IMAGE_UNIT - 1) / IMAGE_UNIT * IMAGE_UNIT;
    if (length > IMAGE_HEAD_MAX) {
        g_LogFile.WriteLog(LOG_ERR, "GetDiskPartMbr error(%u)!\n", static_cast<unsigned>(-1));
        return -1;
    }
    result = AllocateHeader(static_cast<uint32_t>(length));
    if (result != 0) return result;

    uint8_t* h = m_header.get();
    PutU64Le(h + DISK_HEADER_DISK_SIZE, m_device != nullptr ? m_device->GetSize() : 0);
    PutU32Le(h + DISK_HEADER_TABLE_BYTES, n);
    std::memcpy(h + DISK_HEADER_TABLE, sectors.get(), n);
    PutU32Le(h + DISK_HEADER_TABLE + n, static_cast<uint32_t>(m_records.size()));
    // The table has a variable length, so count and records have no fixed offset: with n = 512 the
    // count is at 564 and the first record at 568. GetHeadLength and LocateRecords repeat this
    // arithmetic and must change together with it.
    uint8_t* at = h + DISK_HEADER_TABLE + 4 + n;
    for (const PartitionRecord& record : m_records) {
        EncodePartitionRecord(at, record);
        at += PARTITION_RECORD_SIZE;
    }
    CompleteHeader(IMAGE_TYPE_DISK);
    return 0;
}

int CDiskDataFile::ReadHeader() {
    int result = CKESPDataFile::ReadHeader();
    if (result != 0) return result;
    return ParseHeader();
}

// Returns 1 when the partition was entered and 0 when its number has no slot. EnterTable ignores
// the result, so a seventeenth partition is simply absent from the table; a record that names it
// is then refused by RecordsMatchTable.
int CDiskDataFile::EnterPartition(int number, uint32_t type, uint32_t firstSector, uint32_t sectors) {
    if (number < 1 || number > DISK_TABLE_ENTRIES) return 0;
    m_table[number - 1] = PartitionTableSlot{type, firstSector, sectors};
    ++m_tableCount;
    return 1;
}

// The outputs are meaningful only when the result is true, as some are set before a later check
// fails. For 512 table bytes and 3 records the count is at 564 and the end is 564 + 4 + 48 = 616.
bool CDiskDataFile::LocateRecords(uint32_t* tableBytes, uint64_t* countAt, uint32_t* count, uint64_t* end) const {
    // Every bound first, in 64 bits: the table bytes, then the records behind them.
    if (!GetTableBytes(tableBytes)) return false;
    *countAt = static_cast<uint64_t>(DISK_HEADER_TABLE) + *tableBytes;
    if (*countAt + 4 > m_headerSize) return false;
    *count = GetU32Le(m_header.get() + *countAt);
    *end = *countAt + 4 + static_cast<uint64_t>(PARTITION_RECORD_SIZE) * *count;
    return *end <= m_headerSize;
}

// Needs at least one whole sector, since the number of EBR copies is the sector count less one and
// would wrap at zero; ParseHeader checks this first. Four stored sectors mean the MBR and three
// copies.
bool CDiskDataFile::EnterTable(const uint8_t* table, uint32_t tableBytes) {
    const uint8_t* mbr = table;
    uint32_t copies = tableBytes / SECTOR_SIZE - 1;
    uint32_t nextCopy = 0;
    // Logical numbers start at 5 however few primary slots are used, and run on from one extended
    // partition to the next.
    int nextNumber = 5;
    // The stored EBRs follow the MBR chain by chain, in slot order: each walk takes the
    // next copy where a walk of the disk reads a sector.
    EbrReader nextStored = [&](uint32_t, uint8_t* sector) {
        // Running out of copies ends the walk just as the end of a chain would. The requested
        // sector number is ignored, so the result depends wholly on the copies being stored in
        // walk order.
        if (nextCopy >= copies) return EBR_READ_END;
        std::memcpy(sector, table + SECTOR_SIZE * (1 + nextCopy), SECTOR_SIZE);
        ++nextCopy;
        return 0;
    };
    // Cleared inside the callback, which has no way to return a failure itself. The walk may go on
    // entering partitions after that, but ParseHeader discards them all when this method returns
    // false.
    bool startsFit = true;
    for (unsigned slot = 0; slot < MBR_ENTRY_COUNT; ++slot) {
        PartitionTableEntry entry = DecodePartitionEntry(mbr, slot);
        // Reading stops at the first empty slot, as the disk's own reading does.
        if (entry.sectorCount == 0) break;
        int number = static_cast<int>(slot) + 1;
        EnterPartition(number, entry.type, entry.startSector, entry.sectorCount);
        if (!IsExtendedType(entry.type)) {
            g_LogFile.WriteLog(LOG_DBG, "Primary Partition[%u]  offset:%u \t length:%u [%u MB] \n", number,
                               entry.startSector, entry.sectorCount, entry.sectorCount / 2048);
            continue;
        }
        g_LogFile.WriteLog(LOG_DBG, "Extend Partition[%u]  offset:%u \t length:%u [%u MB] \n", number,
                           entry.startSector, entry.sectorCount, entry.sectorCount / 2048);
        EbrWalkObserver observer;
        observer.onLogical = [&](const EbrLogical& logical) {
            // Turns a start relative to the extended partition into an absolute one: an extended
            // start of 206848 and a relative start of 2048 give 208896. The sum is kept in 64 bits
            // so that one past the 32-bit range is noticed, not wrapped.
            uint64_t start = entry.startSector + logical.RelativeStart();
            if (start > 0xFFFFFFFFull) {
                startsFit = false;
                return;
            }
            g_LogFile.WriteLog(LOG_DBG, "Logic Partition[%u] disk offset: %u offset:%u \t length:%u [%u MB] \n",
                               nextNumber, static_cast<uint32_t>(start), logical.entry.startSector,
                               logical.entry.sectorCount, logical.entry.sectorCount / 2048);
            EnterPartition(nextNumber, logical.entry.type, static_cast<uint32_t>(start), logical.entry.sectorCount);
            ++nextNumber;
        };
        // The reader keeps its position in nextCopy between calls, so a second extended partition
        // continues with the copy after the last one taken.
        WalkEbrChain(entry.sectorCount, nextStored, observer);
    }
    return startsFit;
}

// A trailing part of a sector is not looked at, which matches EnterTable's division, and a table
// of zero bytes passes.
bool CDiskDataFile::TableSectorsSigned(const uint8_t* table, uint32_t tableBytes) const {
    // The disk's walk stores only sectors that carry the signature, the MBR first.
    for (uint32_t at = 0; at + SECTOR_SIZE <= tableBytes; at += SECTOR_SIZE) {
        if (HasBootSignature(table + at)) continue;
        g_LogFile.WriteLog(LOG_ERR, "disk header partition table sector %u has no signature.\n", at / SECTOR_SIZE);
        return false;
    }
    return true;
}

// The check runs one way: a table entry without a record is accepted, as is a header with no
// records.
bool CDiskDataFile::RecordsMatchTable() const {
    // Each record is a partition of the stored table: the writing side places its sectors
    // by the table, and the table is what the disk gets at the end. As the tool stores it
    // the table gives each record's start and length exactly; a client's copy fitted to a
    // larger disk may have moved partitions further on and grown them, never the other way.
    for (const PartitionRecord& record : m_records) {
        const PartitionTableSlot* slot = GetPartitionEntry(record.number);
        if (slot == nullptr) {
            g_LogFile.WriteLog(LOG_ERR, "disk header partition %u has a record but no table entry.\n", record.number);
            return false;
        }
        // A record with start 2048 and length 204800 accepts a table entry of 2048 and 409600, but
        // not one that starts at 1024 or is 102400 long. The type must be equal in every case.
        if (slot->type != record.type || slot->firstSector < record.firstSector || slot->sectors < record.sectors) {
            g_LogFile.WriteLog(LOG_ERR,
                               "disk header partition %u record (type %02X start %u length %u) differs from its "
                               "table entry (type %02X start %u length %u).\n",
                               record.number, record.type, record.firstSector, record.sectors, slot->type,
                               slot->firstSector, slot->sectors);
            return false;
        }
    }
    return true;
}

bool CDiskDataFile::TableHasNoOverlap() const {
    // Ends are exclusive and 64 bits wide, so start plus length cannot wrap. Partitions that
    // merely touch do not overlap: one of 2048 + 204800 ends at 206848, where the next may start.
    auto end = [](const PartitionTableSlot& s) { return static_cast<uint64_t>(s.firstSector) + s.sectors; };
    auto overlap = [&](const PartitionTableSlot& a, const PartitionTableSlot& b) {
        return a.firstSector < end(b) && b.firstSector < end(a);
    };
    auto refuse = [](int a, int b) {
        g_LogFile.WriteLog(LOG_ERR, "disk header partitions %d and %d overlap.\n", a, b);
        return false;
    };
    // Primary and extended partitions apart from each other; logical ones apart from each
    // other and each inside an extended partition.
    for (int a = 1; a <= DISK_TABLE_ENTRIES; ++a) {
        const PartitionTableSlot* pa = GetPartitionEntry(a);
        if (pa == nullptr) continue;
        if (a > 4) {
            bool inside = false;
            for (int e = 1; e <= 4; ++e) {
                const PartitionTableSlot* pe = GetPartitionEntry(e);
                // The start must be strictly greater because the first sector of an extended
                // partition holds its first EBR. The ends may coincide.
                inside = inside || (pe != nullptr && IsExtendedType(static_cast<uint8_t>(pe->type)) &&
                                    pa->firstSector > pe->firstSector && end(*pa) <= end(*pe));
            }
            if (!inside) {
                g_LogFile.WriteLog(LOG_ERR, "disk header partition %d lies outside its extended partition.\n", a);
                return false;
            }
        }
        for (int b = a + 1; b <= DISK_TABLE_ENTRIES; ++b) {
            const PartitionTableSlot* pb = GetPartitionEntry(b);
            // Only partitions of the same group are compared; a logical one necessarily overlaps
            // the extended one around it. Starting b at a + 1 tests each pair once.
            if (pb != nullptr && (a > 4) == (b > 4) && overlap(*pa, *pb)) return refuse(a, b);
        }
    }
    return true;
}

// The order matters: bounds before any table byte is read, signatures before the EBR copies are
// walked, and table and records both filled before they are compared. The old state is cleared
// first, so the early return on a bad length also leaves nothing behind.
int CDiskDataFile::ParseHeader() {
    g_LogFile.WriteLog(LOG_DBG, "=================================================\n");
    for (PartitionTableSlot& slot : m_table) slot = PartitionTableSlot{};
    m_tableCount = 0;
    m_records.clear();

    uint32_t n = 0, count = 0;
    uint64_t countAt = 0, end = 0;
    if (!LocateRecords(&n, &countAt, &count, &end)) {
        g_LogFile.WriteLog(LOG_ERR, "disk header length %u error.\n", m_headerSize);
        return -1;
    }
    const uint8_t* table = m_header.get() + DISK_HEADER_TABLE;
    if (!TableSectorsSigned(table, n)) return Refuse();
    // Less than one sector means there is no MBR to decode, so the table stays empty. Such a
    // header passes only without records, since each record needs a table entry.
    if (n >= SECTOR_SIZE && !EnterTable(table, n)) {
        g_LogFile.WriteLog(LOG_ERR, "disk header logical partition start error.\n");
        return Refuse();
    }
    const uint8_t* at = m_header.get() + countAt + 4;
    // LocateRecords has shown that all count records lie inside the header, which also bounds how
    // far m_records can grow.
    for (uint32_t i = 0; i < count; ++i, at += PARTITION_RECORD_SIZE) m_records.push_back(DecodePartitionRecord(at));
    if (!TableHasNoOverlap() || !RecordsMatchTable()) return Refuse();
    // Set only once every check has passed. This is the end of the last record, without the
    // padding BuildHeader adds.
    m_headLength = static_cast<uint32_t>(end);
    g_LogFile.WriteLog(LOG_DBG, "=================================================\n");
    return 0;
}

int CDiskDataFile::Refuse() {
    // A refused header describes no partition at all, so nothing is placed by half of it.
    for (PartitionTableSlot& slot : m_table) slot = PartitionTableSlot{};
    m_tableCount = 0;
    m_records.clear();
    return -1;
}

// 0 stands for a number without an entry; GetPartitionEntry tells that apart from a stored start
// of 0.
uint32_t CDiskDataFile::GetPartitionStart(int partitionNumber) {
    const PartitionTableSlot* slot = GetPartitionEntry(partitionNumber);
    return slot != nullptr ? slot->firstSector : 0;
}

// A length of zero marks a slot as empty, so cleared slots need no separate flag. The pointer
// leads into m_table, and the next parse overwrites what it shows.
const PartitionTableSlot* CDiskDataFile::GetPartitionEntry(int partitionNumber) const {
    if (partitionNumber < 1 || partitionNumber > DISK_TABLE_ENTRIES) return nullptr;
    const PartitionTableSlot& slot = m_table[partitionNumber - 1];
    return slot.sectors != 0 ? &slot : nullptr;
}

// Needs no parse, only held header bytes. The guard asks for the whole fixed part, which covers
// the 8 bytes at offset 40.
uint64_t CDiskDataFile::GetDiskSize() const {
    if (!m_header || m_headerSize < DISK_HEADER_TABLE) return 0;
    return GetU64Le(m_header.get() + DISK_HEADER_DISK_SIZE);
}

// Returns a view into the header, not a copy, so it must not outlive those bytes.
std::span<const uint8_t> CDiskDataFile::GetTableSectors() const {
    if (!m_header || m_headerSize < DISK_HEADER_TABLE) return {};
    uint64_t stored = GetU32Le(m_header.get() + DISK_HEADER_TABLE_BYTES);
    // Where GetTableBytes fails on a count past the held bytes, this cuts it down. With 1024 bytes
    // held and 2048 stored, 972 remain, and rounding down to 512-byte sectors leaves one.
    if (DISK_HEADER_TABLE + stored > m_headerSize) stored = m_headerSize - DISK_HEADER_TABLE;
    stored -= stored % SECTOR_SIZE;
    return {m_header.get() + DISK_HEADER_TABLE, static_cast<size_t>(stored)};
}

// Gives the bytes a disk needs to reach the end of the furthest MBR entry. Logical partitions need
// no look, as they lie inside an extended one. An entry of 2048 + 204800 sectors gives 206848 *
// 512 = 105906176. The result is 0 when no whole MBR is stored.
uint64_t CDiskDataFile::GetNeededSize() {
    uint32_t n = 0;
    if (!GetTableBytes(&n) || n < SECTOR_SIZE) return 0;
    uint64_t largest = 0;
    for (unsigned slot = 0; slot < MBR_ENTRY_COUNT; ++slot) {
        PartitionTableEntry entry = DecodePartitionEntry(m_header.get() + DISK_HEADER_TABLE, slot);
        uint64_t end = static_cast<uint64_t>(entry.startSector) + entry.sectorCount;
        if (end > largest) largest = end;
    }
    return largest * 512;
}

void CDiskDataFile::PrintInfo() {
    CKESPDataFile::PrintInfo();
    if (!m_header || m_headerSize < DISK_HEADER_TABLE) return;
    g_LogFile.WriteLog(LOG_NOR, "disk size   : %I64u \n", static_cast<unsigned long long>(GetDiskSize()));
    // Counts all stored table sectors, the EBR copies as well as the MBR, from the raw byte count
    // in the header.
    g_LogFile.WriteLog(LOG_NOR, "mbr count   : %u \n", GetU32Le(m_header.get() + DISK_HEADER_TABLE_BYTES) / 512);
    // Comes from m_records, so it shows 0 until a header has been built or parsed.
    g_LogFile.WriteLog(LOG_NOR, "create parts: %u \n", static_cast<unsigned>(m_records.size()));
    for (const PartitionRecord& record : m_records) {
        g_LogFile.WriteLog(LOG_NOR, "partition %d start %u length %u used %u.\n", record.number, record.firstSector,
                           record.sectors, record.usedSectors);
    }
    g_LogFile.WriteLog(LOG_NOR, "************************************************** \n");
}
