/*
 * Turns the partition tables of an MBR disk into a flat list of entries and writes that list out
 * as Windows structures. ReadDiskLayout decodes sector 0, lets ReadChain append the logical
 * partitions of each extended slot, and numbers the usable entries last. The fill functions then
 * work from the finished DiskLayout alone and do no disk reads. List order matters throughout,
 * because both the numbers and the output records follow it.
 */
#include "platform/storage/DriveLayout.h"

#include <cstring>
#include <set>

#include "platform/kernel/LittleEndian.h"
#include "platform/storage/Storage.h"
#include "platform/kernel/WinError.h"

namespace platform {

namespace {

constexpr int kEntryOffset = 446;
// Far more logical partitions than any partitioning tool makes; a longer chain loops.
constexpr int kMaxEbrs = 256;

struct RawEntry {
    uint8_t boot, type;
    uint32_t start, count;
};

// Four 16-byte entries start at byte 446, so slot 3 covers bytes 494 to 509 and ends just before
// the signature. The CHS fields in bytes 1 to 3 and 5 to 7 are not read.
RawEntry EntryAt(const uint8_t* sector, int slot) {
    const uint8_t* p = sector + kEntryOffset + 16 * slot;
    return RawEntry{p[0], p[4], GetU32Le(p + 8), GetU32Le(p + 12)};
}

bool HasSignature(const uint8_t* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

bool IsEmpty(const RawEntry& e) { return e.type == 0 || e.count == 0; }

// base: the sector the entry's start counts from.
LayoutEntry MakeEntry(const RawEntry& e, uint64_t base) {
    LayoutEntry out;
    // An empty slot still yields a zeroed entry, so the other slots keep their positions in the
    // list.
    if (IsEmpty(e)) return out;
    out.offset = (base + e.start) * 512;
    out.length = static_cast<uint64_t>(e.count) * 512;
    // This is the start as stored, relative to base, while offset is absolute on the disk.
    out.hiddenSectors = e.start;
    out.type = e.type;
    out.boot = (e.boot & 0x80) != 0;
    return out;
}

// Walks the linked EBRs of one extended partition, appending four entries for each. With the
// extended partition at sector 10000 and a link start of 5000, the next EBR is at 15000; a data
// start of 63 there means sector 15063.
void ReadChain(const SectorReader& read, const RawEntry& extended, DiskLayout* layout) {
    uint8_t sector[512];
    std::set<uint32_t> seen;
    uint32_t offset = 0;  // of the current EBR, from the extended partition's start
    for (int n = 0; n < kMaxEbrs; ++n) {
        // The set stops a chain that points back to an EBR already visited, which would otherwise
        // add its entries twice.
        if (offset >= extended.count || !seen.insert(offset).second) return;
        uint64_t at = static_cast<uint64_t>(extended.start) + offset;
        if (!read(at, sector) || !HasSignature(sector)) return;
        RawEntry first = EntryAt(sector, 0);
        if (first.count == 0) return;
        for (int slot = 0; slot < 4; ++slot) {
            RawEntry e = EntryAt(sector, slot);
            // Links count from the extended partition, data partitions from their EBR.
            layout->entries.push_back(MakeEntry(e, IsExtendedType(e.type) ? extended.start : at));
        }
        RawEntry second = EntryAt(sector, 1);
        // The link is normally in the second slot, but one in the first slot takes precedence.
        if (IsExtendedType(first.type)) {
            offset = first.start;
        } else if (second.count != 0 && IsExtendedType(second.type)) {
            offset = second.start;
        } else {
            return;
        }
    }
}

}  // namespace

bool IsExtendedType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool IsRecognizedType(uint8_t type) {
    switch (type) {
        case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
            return true;
        default:
            return false;
    }
}

DWORD ReadDiskLayout(const SectorReader& read, DiskLayout* layout) {
    *layout = DiskLayout();
    uint8_t mbr[512];
    if (!read(0, mbr)) {
        // A reader may fail without setting an error; the fallback keeps that from being returned
        // as 0, which means success.
        DWORD err = GetLastError();
        return err ? err : ERROR_READ_FAULT;
    }
    // A disk without the signature is a success with no entries, and partitioned stays false.
    if (!HasSignature(mbr)) return 0;
    layout->partitioned = true;
    layout->signature = GetU32Le(mbr + 440);
    for (int slot = 0; slot < 4; ++slot) layout->entries.push_back(MakeEntry(EntryAt(mbr, slot), 0));
    // A separate loop, so that all four MBR slots precede any logical entry in the list.
    for (int slot = 0; slot < 4; ++slot) {
        RawEntry e = EntryAt(mbr, slot);
        if (!IsEmpty(e) && IsExtendedType(e.type)) ReadChain(read, e, layout);
    }
    // Numbers skip empty, extended and link entries. With a data partition in slot 0 and an
    // extended one in slot 1, slot 0 gets 1 and the first logical partition, at index 4, gets 2.
    uint32_t next = 1;
    for (auto& e : layout->entries) {
        if (e.type == 0 || e.length == 0 || IsExtendedType(e.type)) continue;
        e.number = next++;
        e.recognized = IsRecognizedType(e.type);
    }
    return 0;
}

const LayoutEntry* FindLayoutPartition(const DiskLayout& layout, uint32_t number) {
    // Unnumbered entries carry 0, so searching for it would return an empty or extended slot. The
    // returned pointer refers into layout.entries and is valid only as long as that vector is
    // unchanged.
    if (number == 0) return nullptr;
    for (const auto& e : layout.entries)
        if (e.number == number) return &e;
    return nullptr;
}

void FillPartitionInformation(const LayoutEntry& e, void* out) {
    PARTITION_INFORMATION p;
    // Clears padding and the fields not set below. The record is built locally and copied, so out
    // needs no particular alignment.
    std::memset(&p, 0, sizeof(p));
    p.StartingOffset.QuadPart = static_cast<LONGLONG>(e.offset);
    p.PartitionLength.QuadPart = static_cast<LONGLONG>(e.length);
    p.HiddenSectors = e.hiddenSectors;
    p.PartitionNumber = e.number;
    p.PartitionType = e.type;
    p.BootIndicator = e.boot;
    p.RecognizedPartition = e.recognized;
    std::memcpy(out, &p, sizeof(p));
}

void FillPartitionInformationEx(const LayoutEntry& e, void* out) {
    PARTITION_INFORMATION_EX p;
    std::memset(&p, 0, sizeof(p));
    p.PartitionStyle = PARTITION_STYLE_MBR;
    p.StartingOffset.QuadPart = static_cast<LONGLONG>(e.offset);
    p.PartitionLength.QuadPart = static_cast<LONGLONG>(e.length);
    p.PartitionNumber = e.number;
    p.Mbr.PartitionType = e.type;
    p.Mbr.BootIndicator = e.boot;
    p.Mbr.RecognizedPartition = e.recognized;
    p.Mbr.HiddenSectors = e.hiddenSectors;
    std::memcpy(out, &p, sizeof(p));
}

namespace {

// A layout record: its head (filled by fillHead), then one record per entry.
template <class FillHead>
DWORD FillLayout(const DiskLayout& layout, void* out, DWORD outSize, DWORD* returned, uint64_t head,
                 uint64_t entrySize, FillHead fillHead, void (*fillEntry)(const LayoutEntry&, void*)) {
    *returned = 0;
    // Nothing is written to out unless head and entries all fit; a layout without entries needs
    // just the head.
    uint64_t need = head + layout.entries.size() * entrySize;
    if (!out || outSize < need) return ERROR_INSUFFICIENT_BUFFER;
    auto* bytes = static_cast<uint8_t*>(out);
    std::memset(bytes, 0, head);
    fillHead(bytes);
    for (size_t i = 0; i < layout.entries.size(); ++i) fillEntry(layout.entries[i], bytes + head + i * entrySize);
    *returned = static_cast<DWORD>(need);
    return 0;
}

}  // namespace

DWORD FillDriveLayout(const DiskLayout& layout, void* out, DWORD outSize, DWORD* returned) {
    return FillLayout(layout, out, outSize, returned, offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry),
                      sizeof(PARTITION_INFORMATION),
                      [&](uint8_t* h) {
                          // The count includes empty and extended slots, so it is a multiple of
                          // four and not the number of usable partitions.
                          PutU32Le(h, static_cast<uint32_t>(layout.entries.size()));
                          PutU32Le(h + 4, layout.signature);
                      },
                      FillPartitionInformation);
}

DWORD FillDriveLayoutEx(const DiskLayout& layout, void* out, DWORD outSize, DWORD* returned) {
    return FillLayout(layout, out, outSize, returned, offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry),
                      sizeof(PARTITION_INFORMATION_EX),
                      [&](uint8_t* h) {
                          // A disk without a partition table is raw (style 2) with no entries.
                          PutU32Le(h, layout.partitioned ? PARTITION_STYLE_MBR : 2u);
                          PutU32Le(h + 4, static_cast<uint32_t>(layout.entries.size()));
                          PutU32Le(h + 8, layout.signature);
                      },
                      FillPartitionInformationEx);
}

}  // namespace platform
