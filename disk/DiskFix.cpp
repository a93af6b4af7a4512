/*
 * Recomputes the CHS fields of a disk's partition entries, and the geometry in its boot sectors,
 * for a fixed 255 by 63 layout. FixDisk opens the drive and hands it to FixPartitionTables, which
 * goes through the MBR slots and follows each extended partition's EBR chain. EBRs and boot
 * sectors are written as they are met, while the MBR is changed in memory and written last. A
 * failed table read or write makes the result false; a boot sector that cannot be fixed is not
 * counted as a failure.
 */
#include "disk/DiskFix.h"

#include <cstring>
#include <string>

#include "disk/Disk.h"
#include "disk/records/EbrWalker.h"
#include "platform/kernel/LittleEndian.h"
#include "runtime/LogFile.h"

using platform::PutU16Le;
using platform::PutU32Le;

namespace {

// Handed back by the EBR reader to end a walk; the failed flag beside it is what decides the
// outcome.
constexpr int kStopWalk = -3;

// Sector 2048 gives cylinder 0, head 2048 / 63 = 32 and sector 2048 % 63 + 1 = 33, stored as 0x20
// 0x21 0x00. Sectors count from 1, heads and cylinders from 0.
void EncodeChs(uint8_t chs[3], uint64_t lba) {
    const uint64_t perCylinder = static_cast<uint64_t>(FIX_HEADS) * FIX_SECTORS_PER_TRACK;
    uint64_t cylinder = lba / perCylinder;
    if (cylinder > 1023) cylinder = 1023;
    // Past cylinder 1023 head and sector stay those of the real sector.
    uint32_t head = static_cast<uint32_t>((lba % perCylinder) / FIX_SECTORS_PER_TRACK);
    uint32_t sector = static_cast<uint32_t>(lba % FIX_SECTORS_PER_TRACK + 1);
    chs[0] = static_cast<uint8_t>(head);
    // Bits 8 and 9 of the cylinder share a byte with the six-bit sector. Cylinder 300 (0x12C) with
    // sector 1 becomes 0x41 here and 0x2C in the next byte.
    chs[1] = static_cast<uint8_t>(((cylinder >> 2) & 0xC0) | sector);
    chs[2] = static_cast<uint8_t>(cylinder & 0xFF);
}

// The absolute start is passed separately because the start field of an EBR entry is relative, and
// it must stay that way on disk.
void Recompute(PartitionTableEntry& entry, uint64_t absoluteStart) {
    LogPartitionEntry(entry);
    ComputeChs(entry, absoluteStart);
    g_LogFile.WriteLog(LOG_DBG, "after modified.\n");
    LogPartitionEntry(entry);
    g_LogFile.WriteLog(LOG_DBG, "---------------------------------\n");
}

// Compares exactly 8 bytes, so the names passed in must be padded with spaces to that length.
bool MatchesAt(const uint8_t* buffer, size_t offset, const char* text) {
    return std::memcmp(buffer + offset, text, 8) == 0;
}

}  // namespace

ChsAddress DecodeChs(const uint8_t chs[3]) {
    ChsAddress a;
    a.head = chs[0];
    a.sector = chs[1] & 0x3F;
    // The reverse of the packing in EncodeChs: 0x41 and 0x2C give 0x100 | 0x2C = 300.
    a.cylinder = (static_cast<uint32_t>(chs[1] & 0xC0) << 2) | chs[2];
    return a;
}

void ComputeChs(PartitionTableEntry& entry, uint64_t absoluteStart) {
    EncodeChs(entry.startChs, absoluteStart);
    // The end field names the last sector inside the partition, not the one after it. Start 63
    // with 16002 sectors ends at 16064, which is cylinder 0, head 254, sector 63. The guard keeps
    // an empty entry at sector 0 from wrapping below zero.
    uint64_t end = absoluteStart + entry.sectorCount;
    EncodeChs(entry.endChs, end > 0 ? end - 1 : 0);
}

void LogPartitionEntry(const PartitionTableEntry& entry) {
    ChsAddress s = DecodeChs(entry.startChs);
    ChsAddress e = DecodeChs(entry.endChs);
    g_LogFile.WriteLog(LOG_DBG, "(H:%d  C:%d  S:%d)---(H:%d  C:%d  S:%d)  (start: %u   length: %u) \n", s.head,
                       s.cylinder, s.sector, e.head, e.cylinder, e.sector, entry.startSector, entry.sectorCount);
}

// Changes only the buffer; writing it back is up to the caller. Bytes 24 and 26 hold sectors per
// track and heads, byte 28 the hidden sectors, which are set for primary NTFS alone. An
// unrecognised sector is left as it was and gives false.
bool FixBootSectorBpb(uint8_t* buffer, uint64_t sector, bool logical) {
    if (MatchesAt(buffer, 3, "NTFS    ")) {
        PutU16Le(buffer + 24, FIX_SECTORS_PER_TRACK);
        PutU16Le(buffer + 26, FIX_HEADS);
        if (!logical) PutU32Le(buffer + 28, static_cast<uint32_t>(sector));
        return true;
    }
    // The two FAT kinds keep their type name at different offsets, 54 for FAT16 and 82 for FAT32,
    // because the FAT32 parameter block is longer.
    if (MatchesAt(buffer, 54, "FAT16   ") || MatchesAt(buffer, 82, "FAT32   ")) {
        PutU16Le(buffer + 24, FIX_SECTORS_PER_TRACK);
        PutU16Le(buffer + 26, FIX_HEADS);
        return true;
    }
    g_LogFile.WriteLog(LOG_WRN, "the boot code is not valid for NTFS/FAT32/FAT16 .\n");
    return false;
}

namespace {

// Reads the boot sector at at, fixes it as the boot sector of the partition at sector and
// writes it back.
bool RewriteBootSector(CRawFile& disk, uint64_t at, uint64_t sector, bool logical, uint8_t* buffer) {
    if (disk.ReadSectors(buffer, at, 1) != 1) {
        g_LogFile.WriteLog(LOG_ERR, "failed to read boot sector %I64d, error(%d) \n", static_cast<long long>(at),
                           LastErrorOr(ERROR_READ_FAULT));
        return false;
    }
    // A sector of an unrecognised file system is never written back. After success the buffer
    // holds the fixed sector, which FixBootSector goes on to read.
    if (!FixBootSectorBpb(buffer, sector, logical)) return false;
    if (disk.WriteSectors(buffer, at, 1) != 1) {
        g_LogFile.WriteLog(LOG_ERR, "failed to write boot sector %I64d, error(%d) \n", static_cast<long long>(at),
                           LastErrorOr(ERROR_WRITE_FAULT));
        return false;
    }
    g_LogFile.WriteLog(LOG_DBG, "fix boot partition BPB successfully at sector %u.\n", static_cast<uint32_t>(at));
    return true;
}

}  // namespace

bool FixBootSector(CRawFile& disk, uint64_t sector, bool logical, uint64_t sectors) {
    uint8_t buffer[SECTOR_SIZE];
    if (!RewriteBootSector(disk, sector, sector, logical, buffer)) return false;
    // The copy is only looked for when the length is known and leaves room for it; this also keeps
    // sectors - 1 below from wrapping at the default of 0.
    if (!MatchesAt(buffer, 3, "NTFS    ") || sectors < 2) return true;
    // NTFS keeps a copy of its boot sector after the volume's last sector, normally the
    // partition's last one; its checker compares the two, so the copy gets the same fields.
    const uint64_t volumeSectors = platform::GetU64Le(buffer + 40);
    // In a partition of 1000 sectors, a volume size of 900 puts the copy at 900, while a size of 0
    // or of 1000 and more falls back to the last sector, 999.
    const uint64_t copy = volumeSectors != 0 && volumeSectors < sectors ? volumeSectors : sectors - 1;
    uint8_t alternate[SECTOR_SIZE];
    // No readable NTFS sector at that place means there is no copy to update, and the main boot
    // sector is already fixed, so this is a success.
    if (disk.ReadSectors(alternate, sector + copy, 1) != 1 || !MatchesAt(alternate, 3, "NTFS    ")) return true;
    // The partition's start is passed along with the copy's own position, so both sectors end up
    // with the same hidden sectors value.
    return RewriteBootSector(disk, sector + copy, sector, logical, alternate);
}

bool FixPartitionTables(CRawFile& disk, int32_t diskNumber) {
    uint8_t mbr[SECTOR_SIZE];
    if (disk.ReadSectors(mbr, 0, 1) != 1) {
        g_LogFile.WriteLog(LOG_ERR, "failed to read disk %d sector 0, error(%d) \n", diskNumber,
                           LastErrorOr(ERROR_READ_FAULT));
        return false;
    }
    for (unsigned slot = 0; slot < MBR_ENTRY_COUNT; ++slot) {
        PartitionTableEntry entry = DecodePartitionEntry(mbr, slot);
        // As in CDisk, the first empty slot ends the table and later slots stay untouched.
        if (entry.sectorCount == 0) break;
        if (!IsExtendedType(entry.type)) {
            Recompute(entry, entry.startSector);
            EncodePartitionEntry(mbr, slot, entry);
            // The result is left aside on purpose of the loop going on: a partition with another
            // file system still gets its CHS fields corrected.
            FixBootSector(disk, entry.startSector, false, entry.sectorCount);
            continue;
        }

        // The extended entry's own CHS fields stay as they are; its chain is fixed EBR by
        // EBR, each entry from the absolute sector it names.
        const uint64_t ext = entry.startSector;
        bool failed = false;
        EbrReader read = [&](uint32_t offset, uint8_t* sector) {
            // The observer cannot stop the walk after a failed write, so the next read does it.
            if (failed) return kStopWalk;
            if (disk.ReadSectors(sector, ext + offset, 1) != 1) {
                g_LogFile.WriteLog(LOG_ERR, "failed to read disk %d sector %u, error(%d) \n", diskNumber,
                                   static_cast<uint32_t>(ext + offset), LastErrorOr(ERROR_READ_FAULT));
                failed = true;
                return kStopWalk;
            }
            return 0;
        };
        EbrWalkObserver observer;
        observer.onEbr = [&](uint32_t offset, const uint8_t* sector) {
            if (failed) return;
            uint8_t ebr[SECTOR_SIZE];
            // The walk's own sector is read-only to the observer, so the changes go into a copy
            // that is then written to disk.
            std::memcpy(ebr, sector, SECTOR_SIZE);
            for (unsigned index = 0; index < 2; ++index) {
                PartitionTableEntry e = DecodePartitionEntry(ebr, index);
                // An unused entry is skipped, and so is a second entry with start 0, which links
                // to nothing.
                if (e.sectorCount == 0 || (index == 1 && e.startSector == 0)) continue;
                // A link counts from the extended start, a logical partition from its EBR.
                uint64_t absolute = IsExtendedType(e.type) ? ext + e.startSector : ext + offset + e.startSector;
                Recompute(e, absolute);
                EncodePartitionEntry(ebr, index, e);
            }
            // Each EBR is written at once, so a failure further down the chain leaves the earlier
            // ones already changed.
            if (disk.WriteSectors(ebr, ext + offset, 1) != 1) {
                g_LogFile.WriteLog(LOG_ERR, "failed to write disk %d sector %u, error(%d) \n", diskNumber,
                                   static_cast<uint32_t>(ext + offset), LastErrorOr(ERROR_WRITE_FAULT));
                failed = true;
            }
        };
        observer.onLogical = [&](const EbrLogical& logical) {
            // RelativeStart counts from the extended partition, so ext is added to get the disk
            // sector. Passing true leaves the hidden sectors of a logical NTFS volume alone.
            if (!failed) FixBootSector(disk, ext + logical.RelativeStart(), true, logical.entry.sectorCount);
        };
        WalkEbrChain(entry.sectorCount, read, observer);
        if (failed) return false;
    }
    // Reached only when no extended chain failed; until here the new primary CHS fields exist in
    // memory alone.
    if (disk.WriteSectors(mbr, 0, 1) != 1) {
        g_LogFile.WriteLog(LOG_ERR, "failed to write disk %d sector 0, error(%d) \n", diskNumber,
                           LastErrorOr(ERROR_WRITE_FAULT));
        return false;
    }
    return true;
}

bool FixDisk(int32_t diskNumber) {
    char name[64];
    std::snprintf(name, sizeof(name), "\\\\.\\PhysicalDrive%d", diskNumber);
    // Access 0 is enough to query a device without reading or writing it. A drive that cannot be
    // opened or does not report its geometry is given up before anything is changed.
    HANDLE query = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (query == INVALID_HANDLE_VALUE) return false;
    DISK_GEOMETRY geometry{};
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(query, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof(geometry), &returned,
                              nullptr);
    CloseHandle(query);
    if (!ok) return false;

    CRawFile disk;
    std::string path = PhysicalDriveName(diskNumber);
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        g_LogFile.WriteLog(LOG_ERR, "failed to open disk %d, error(%d) \n", diskNumber, LastErrorOr(ERROR_OPEN_FAILED));
        return false;
    }
    // From here the raw file object owns the handle, and its Close releases it whether or not the
    // tables were fixed.
    disk.handle = handle;
    disk.path = path;
    disk.access = GENERIC_READ | GENERIC_WRITE;
    bool fixed = FixPartitionTables(disk, diskNumber);
    disk.Close();
    return fixed;
}
