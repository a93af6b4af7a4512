#include "client/PartitionFitting.h"

#include <cstring>
#include <string>
#include <vector>

#include "disk/records/EbrWalker.h"
#include "disk/records/PartitionTable.h"
#include "runtime/LogFile.h"

namespace {

// The automatic fitting hands out room in steps of 2 MB.
constexpr uint64_t kShareStep = 4096;

bool IsNtfsFamily(uint8_t type) {
    return type == 0x07 || type == 0x17 || type == 0x87 || type == 0xB7 || type == 0xC7;
}

bool IsUsed(const PartitionTableEntry& entry) { return entry.startSector != 0 && entry.sectorCount != 0; }

uint64_t EndOf(const PartitionTableEntry& entry) { return static_cast<uint64_t>(entry.startSector) + entry.sectorCount; }

uint64_t RoundDown(uint64_t value, uint64_t step) { return step != 0 ? value - value % step : value; }

// One stored EBR of a chain.
struct StoredEbr {
    uint32_t at = 0;      // byte offset of its copy in the table
    uint32_t offset = 0;  // sectors from the extended partition's start
    int linkIndex = -1;   // the entry that links on, if any
    PartitionTableEntry link;
};

// A logical partition with what the fitting gives it: growth is added to its count,
// reserve is the room after it by which everything behind it moves (more than the growth
// for the NTFS family, whose share stays free).
struct LogicalPart {
    int number = 0;
    size_t ebr = 0;  // index in the chain's EBRs
    unsigned entryIndex = 0;
    uint64_t relativeStart = 0;  // from the extended partition's start
    PartitionTableEntry entry;
    uint64_t growth = 0;
    uint64_t reserve = 0;
};

struct Chain {
    unsigned slot = 0;
    std::vector<StoredEbr> ebrs;
    std::vector<LogicalPart> logicals;
};

// The table copy read as partitions: the MBR entries and, for every extended entry that the
// reading walks (slot order, up to the first empty slot), its chain over the stored copies,
// numbered as the image header numbers its partitions.
struct Layout {
    PartitionTableEntry mbr[MBR_ENTRY_COUNT];
    uint64_t growth[MBR_ENTRY_COUNT] = {};
    uint64_t reserve[MBR_ENTRY_COUNT] = {};
    std::vector<Chain> chains;

    // Chains whose extended entry is used take part in the fitting.
    bool Fitted(const Chain& chain) const { return IsUsed(mbr[chain.slot]); }
};

StoredEbr ReadStoredEbr(uint32_t at, uint32_t offset, const uint8_t* sector) {
    StoredEbr ebr;
    ebr.at = at;
    ebr.offset = offset;
    // The walker's rule: a link in entry 0 is followed, else one in entry 1 after a logical.
    PartitionTableEntry first = DecodePartitionEntry(sector, 0);
    PartitionTableEntry second = DecodePartitionEntry(sector, 1);
    if (first.sectorCount != 0 && IsExtendedType(first.type)) {
        ebr.linkIndex = 0;
        ebr.link = first;
    } else if (first.sectorCount != 0 && second.sectorCount != 0 && IsExtendedType(second.type)) {
        ebr.linkIndex = 1;
        ebr.link = second;
    }
    return ebr;
}

Layout ReadLayout(const uint8_t* table, uint32_t tableBytes) {
    Layout layout;
    if (table == nullptr || tableBytes < SECTOR_SIZE) return layout;
    for (unsigned slot = 0; slot < MBR_ENTRY_COUNT; ++slot) layout.mbr[slot] = DecodePartitionEntry(table, slot);

    const uint32_t copies = tableBytes / SECTOR_SIZE - 1;
    uint32_t nextCopy = 0;
    int nextNumber = 5;
    for (unsigned slot = 0; slot < MBR_ENTRY_COUNT; ++slot) {
        const PartitionTableEntry& entry = layout.mbr[slot];
        if (entry.sectorCount == 0) break;
        if (!IsExtendedType(entry.type)) continue;
        Chain chain;
        chain.slot = slot;
        EbrReader nextStored = [&](uint32_t, uint8_t* sector) {
            if (nextCopy >= copies) return EBR_READ_END;
            std::memcpy(sector, table + SECTOR_SIZE * (1 + nextCopy), SECTOR_SIZE);
            ++nextCopy;
            return 0;
        };
        EbrWalkObserver observer;
        observer.onEbr = [&](uint32_t offset, const uint8_t* sector) {
            chain.ebrs.push_back(ReadStoredEbr(SECTOR_SIZE * nextCopy, offset, sector));
        };
        observer.onLogical = [&](const EbrLogical& logical) {
            LogicalPart part;
            part.number = nextNumber++;
            part.ebr = chain.ebrs.size() - 1;
            part.entryIndex = logical.entryIndex;
            part.relativeStart = logical.RelativeStart();
            part.entry = logical.entry;
            chain.logicals.push_back(part);
        };
        WalkEbrChain(entry.sectorCount, nextStored, observer);
        layout.chains.push_back(std::move(chain));
    }
    return layout;
}

uint64_t TableEnd(const Layout& layout) {
    uint64_t end = 0;
    for (const PartitionTableEntry& entry : layout.mbr)
        if (IsUsed(entry) && EndOf(entry) > end) end = EndOf(entry);
    return end;
}

// Growth moves what lies behind a partition; that needs each chain's EBRs in disk order.
bool ChainsAscend(const Layout& layout) {
    for (const Chain& chain : layout.chains) {
        if (!layout.Fitted(chain)) continue;
        for (size_t k = 1; k < chain.ebrs.size(); ++k) {
            if (chain.ebrs[k].offset <= chain.ebrs[k - 1].offset) {
                g_LogFile.WriteLog(LOG_ERR, "partition %u: logical partitions out of disk order, not resized.\n",
                                   chain.slot + 1);
                return false;
            }
        }
    }
    return true;
}

// ---- placing the fitted partitions ----

// The room that partitions starting before position give to what follows them.
uint64_t PrimaryShiftAt(const Layout& layout, uint64_t position) {
    uint64_t shift = 0;
    for (unsigned slot = 0; slot < MBR_ENTRY_COUNT; ++slot)
        if (IsUsed(layout.mbr[slot]) && layout.mbr[slot].startSector < position) shift += layout.reserve[slot];
    return shift;
}

uint64_t LogicalShiftAt(const Chain& chain, uint64_t position) {
    uint64_t shift = 0;
    for (const LogicalPart& part : chain.logicals)
        if (part.relativeStart < position) shift += part.reserve;
    return shift;
}

void PutEntry(std::vector<uint8_t>& work, uint32_t at, unsigned index, PartitionTableEntry entry, uint64_t start,
              uint64_t count) {
    entry.startSector = static_cast<uint32_t>(start);
    entry.sectorCount = static_cast<uint32_t>(count);
    EncodePartitionEntry(work.data() + at, index, entry);
}

// Moves and grows a chain's EBRs, logical partitions and links inside its extended
// partition of extendedCount sectors (after fitting). False when a partition would leave it.
bool PlaceChain(const Chain& chain, uint64_t extendedCount, std::vector<uint8_t>& work) {
    std::vector<uint64_t> newOffset(chain.ebrs.size());
    for (size_t k = 0; k < chain.ebrs.size(); ++k)
        newOffset[k] = chain.ebrs[k].offset + LogicalShiftAt(chain, chain.ebrs[k].offset);

    // Each EBR's extent: from the EBR to the end of its last logical partition, before and after.
    std::vector<uint64_t> oldExtent(chain.ebrs.size(), 0), newExtent(chain.ebrs.size(), 0);
    for (const LogicalPart& part : chain.logicals) {
        uint64_t newStart = part.relativeStart + LogicalShiftAt(chain, part.relativeStart);
        uint64_t newCount = part.entry.sectorCount + part.growth;
        if (newStart + newCount > extendedCount || newStart - newOffset[part.ebr] > 0xFFFFFFFFull) return false;
        PutEntry(work, chain.ebrs[part.ebr].at, part.entryIndex, part.entry, newStart - newOffset[part.ebr], newCount);
        uint64_t oldEnd = part.relativeStart + part.entry.sectorCount - chain.ebrs[part.ebr].offset;
        if (oldEnd > oldExtent[part.ebr]) oldExtent[part.ebr] = oldEnd;
        if (newStart + newCount - newOffset[part.ebr] > newExtent[part.ebr])
            newExtent[part.ebr] = newStart + newCount - newOffset[part.ebr];
    }

    // A link moves with the EBR it leads to and grows as that EBR's partitions grow, so
    // it still covers them and nothing more.
    for (size_t k = 0; k < chain.ebrs.size(); ++k) {
        const StoredEbr& ebr = chain.ebrs[k];
        if (ebr.linkIndex < 0) continue;
        uint64_t start = ebr.link.startSector + LogicalShiftAt(chain, ebr.link.startSector);
        uint64_t count = ebr.link.sectorCount;
        if (k + 1 < chain.ebrs.size() && chain.ebrs[k + 1].offset == ebr.link.startSector)
            count += newExtent[k + 1] > oldExtent[k + 1] ? newExtent[k + 1] - oldExtent[k + 1] : 0;
        if (start > 0xFFFFFFFFull || count > 0xFFFFFFFFull) return false;
        PutEntry(work, ebr.at, static_cast<unsigned>(ebr.linkIndex), ebr.link, start, count);
    }
    return true;
}

// Writes the fitted layout into the table; false (table unchanged) when some partition
// would reach past the disk or out of its extended partition.
bool PlaceLayout(const Layout& layout, uint8_t* table, uint32_t tableBytes, uint32_t diskSectors) {
    std::vector<uint8_t> work(table, table + tableBytes);
    for (unsigned slot = 0; slot < MBR_ENTRY_COUNT; ++slot) {
        const PartitionTableEntry& entry = layout.mbr[slot];
        if (!IsUsed(entry)) continue;
        uint64_t start = entry.startSector + PrimaryShiftAt(layout, entry.startSector);
        uint64_t count = entry.sectorCount + layout.growth[slot];
        if (start + count > diskSectors) return false;
        PutEntry(work, 0, slot, entry, start, count);
    }
    for (const Chain& chain : layout.chains) {
        if (!layout.Fitted(chain)) continue;
        if (!PlaceChain(chain, layout.mbr[chain.slot].sectorCount + layout.growth[chain.slot], work)) return false;
    }
    std::memcpy(table, work.data(), tableBytes);
    return true;
}

// ---- automatic fitting ----

void GrowPartitionsProportionally(uint64_t diskSectors, uint64_t tableEnd, Layout& layout) {
    const uint64_t free = diskSectors - tableEnd;
    auto share = [&](uint32_t count) { return RoundDown(free * count / tableEnd, kShareStep); };

    uint64_t shift = 0;
    int last = -1;
    for (unsigned slot = 0; slot < MBR_ENTRY_COUNT; ++slot) {
        const PartitionTableEntry& entry = layout.mbr[slot];
        if (!IsUsed(entry)) continue;
        layout.reserve[slot] = share(entry.sectorCount);
        layout.growth[slot] = IsNtfsFamily(entry.type) ? 0 : layout.reserve[slot];
        shift += layout.reserve[slot];
        if (last < 0 || entry.startSector > layout.mbr[last].startSector) last = static_cast<int>(slot);
    }
    // What the rounding left goes to the last partition on the disk.
    uint64_t rest = free > shift ? free - shift : 0;
    if (rest > kShareStep && !IsNtfsFamily(layout.mbr[last].type)) {
        layout.growth[last] += RoundDown(rest, kShareStep);
        layout.reserve[last] = layout.growth[last];
    }

    for (Chain& chain : layout.chains) {
        if (!layout.Fitted(chain)) continue;
        uint64_t sum = 0;
        LogicalPart* lastPart = nullptr;
        for (LogicalPart& part : chain.logicals) {
            part.reserve = share(part.entry.sectorCount);
            part.growth = IsNtfsFamily(part.entry.type) ? 0 : part.reserve;
            sum += part.reserve;
            if (lastPart == nullptr || part.relativeStart > lastPart->relativeStart) lastPart = &part;
        }
        uint64_t extendedGrowth = layout.growth[chain.slot];
        uint64_t rest2 = extendedGrowth > sum ? extendedGrowth - sum : 0;
        if (lastPart != nullptr && rest2 > kShareStep && !IsNtfsFamily(lastPart->entry.type)) {
            // Also the room behind it, where an empty EBR of the chain may still lie.
            lastPart->growth += RoundDown(rest2, kShareStep);
            lastPart->reserve = lastPart->growth;
        }
    }
}

// ---- fitting by parameter ----

// The partition a request entry names: an MBR slot, or a logical partition of a chain.
struct ResizeTarget {
    int slot = -1;
    size_t chain = 0;
    LogicalPart* logical = nullptr;
    uint64_t measured = 0;  // the count a requested size is compared with
};

bool FindResizeEntry(uint32_t number, Layout& layout, ResizeTarget* target) {
    if (number >= 1 && number <= MBR_ENTRY_COUNT) {
        const PartitionTableEntry& entry = layout.mbr[number - 1];
        if (!IsUsed(entry)) return false;
        target->slot = static_cast<int>(number - 1);
        target->measured = entry.sectorCount;
        return true;
    }
    for (size_t c = 0; c < layout.chains.size(); ++c) {
        Chain& chain = layout.chains[c];
        if (!layout.Fitted(chain)) continue;
        for (LogicalPart& part : chain.logicals) {
            if (part.number != static_cast<int>(number)) continue;
            target->chain = c;
            target->logical = &part;
            target->measured = part.entry.sectorCount;
            // A logical partition reached by a link is measured by that link, which covers
            // the partition and the sectors before it in its EBR's track.
            if (part.entryIndex == 0 && part.ebr > 0 && chain.ebrs[part.ebr - 1].linkIndex >= 0)
                target->measured = chain.ebrs[part.ebr - 1].link.sectorCount;
            return true;
        }
    }
    return false;
}

// What a parameter's sized items add up to while the growth is worked out.
struct Sizing {
    explicit Sizing(const Layout& layout) : chainSum(layout.chains.size(), 0) {}
    bool named[MBR_ENTRY_COUNT] = {};  // MBR slots given a size
    std::vector<uint64_t> chainSum;    // growth of each chain's logical partitions
    ResizeEntry* restItem = nullptr;
    ResizeTarget rest;
};

// Each sized item's growth: its size less what it measures now, never less.
int SizeRequestedPartitions(uint64_t diskSectors, Layout& layout, ResizeRequest* request, Sizing* sizing) {
    for (ResizeEntry& item : request->entries) {
        if (item.partitionNumber == 0) continue;
        ResizeTarget target;
        if (!FindResizeEntry(item.partitionNumber, layout, &target)) return -1;
        if (item.rest) {
            sizing->restItem = &item;
            sizing->rest = target;
            continue;
        }
        if (item.percent != 0) item.size = item.percent * (diskSectors / 100);
        if (item.size < target.measured) return -1;  // no shrinking
        item.growth = RoundDown(item.size - target.measured, request->alignment);
        if (target.logical != nullptr) {
            target.logical->growth = target.logical->reserve = item.growth;
            sizing->chainSum[target.chain] += item.growth;
        } else {
            layout.growth[target.slot] = item.growth;
            sizing->named[target.slot] = true;
        }
    }
    return 0;
}

// An extended partition grows by what its logical partitions grow, or by its own size when
// one is given, which must hold them.
int GrowExtendedPartitions(Layout& layout, const Sizing& sizing) {
    for (size_t c = 0; c < layout.chains.size(); ++c) {
        unsigned slot = layout.chains[c].slot;
        if (!layout.Fitted(layout.chains[c])) continue;
        if (sizing.named[slot]) {
            if (layout.growth[slot] < sizing.chainSum[c]) return -1;
        } else {
            layout.growth[slot] = sizing.chainSum[c];
        }
    }
    return 0;
}

// The rest item takes the room the sized items left: of its sized extended partition, else
// of the disk; an extended partition that takes it keeps its logical partitions' growth too.
void GiveRest(uint64_t room, uint64_t alignment, Layout& layout, Sizing& sizing) {
    ResizeTarget& rest = sizing.rest;
    if (rest.logical == nullptr) {
        sizing.restItem->growth = RoundDown(room, alignment);
        layout.growth[rest.slot] += sizing.restItem->growth;
        return;
    }
    unsigned slot = layout.chains[rest.chain].slot;
    if (sizing.named[slot]) room = layout.growth[slot] - sizing.chainSum[rest.chain];
    sizing.restItem->growth = RoundDown(room, alignment);
    rest.logical->growth = rest.logical->reserve = sizing.restItem->growth;
    if (!sizing.named[slot]) layout.growth[slot] += sizing.restItem->growth;
}

int ComputeResizeGrowth(uint64_t diskSectors, uint64_t tableEnd, Layout& layout, ResizeRequest* request) {
    Sizing sizing(layout);
    if (SizeRequestedPartitions(diskSectors, layout, request, &sizing) != 0) return -1;
    if (GrowExtendedPartitions(layout, sizing) != 0) return -1;
    uint64_t total = 0;
    for (unsigned slot = 0; slot < MBR_ENTRY_COUNT; ++slot)
        if (IsUsed(layout.mbr[slot])) total += layout.growth[slot];
    if (diskSectors < tableEnd + total) return -1;
    if (sizing.restItem != nullptr) GiveRest(diskSectors - tableEnd - total, request->alignment, layout, sizing);

    // The NTFS family keeps its size; the room stays free behind it.
    for (unsigned slot = 0; slot < MBR_ENTRY_COUNT; ++slot) {
        layout.reserve[slot] = layout.growth[slot];
        if (IsNtfsFamily(layout.mbr[slot].type)) layout.growth[slot] = 0;
    }
    for (Chain& chain : layout.chains)
        for (LogicalPart& part : chain.logicals)
            if (IsNtfsFamily(part.entry.type)) part.growth = 0;
    return 0;
}

// Digits only, at least one, within 32 bits.
bool ParseNumber(const std::string& text, uint64_t* value) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    *value = v;
    return true;
}

int ParsePartitionItem(const std::string& item, ResizeRequest* request, bool* haveRest) {
    int n = item[0] - '0';
    if (n < 1 || n > 9) return -1;
    ResizeEntry& entry = request->entries[n - 1];
    if (entry.partitionNumber != 0) return -1;  // named twice
    entry.partitionNumber = static_cast<uint32_t>(n);
    char unit = item.back();
    if (unit == 'R') {
        if (*haveRest) return -1;
        *haveRest = true;
        entry.rest = true;
    } else {
        uint64_t number = 0;
        if (!ParseNumber(item.substr(2, item.size() - 3), &number) || number == 0) return -1;
        switch (unit) {
            case 'G': entry.size = number << 21; break;
            case 'M': entry.size = number * 2048; break;
            case '%':
                if (number > 100) return -1;
                entry.percent = static_cast<uint32_t>(number);
                break;
            default: return -1;
        }
        if (entry.size > 0xFFFFFFFFull) return -1;
    }
    ++request->itemCount;
    return 0;
}

}  // namespace

int ParseResizeParameter(const char* parameter, ResizeRequest* request) {
    if (parameter == nullptr || std::strlen(parameter) < 3) return -1;
    *request = ResizeRequest{};
    bool haveRest = false;
    std::string text = parameter;
    size_t from = 0;
    while (from <= text.size()) {
        size_t to = text.find(';', from);
        if (to == std::string::npos) to = text.size();
        std::string item = text.substr(from, to - from);
        from = to + 1;
        if (item.empty()) continue;
        if (item[0] == 'A' || item[0] == 'L') {
            uint64_t value = 0;
            if (item.size() >= 3 && !ParseNumber(item.substr(2), &value)) return -1;
            (item[0] == 'A' ? request->alignment : request->lValue) = static_cast<uint32_t>(value);
        } else if (item.size() >= 3) {
            if (ParsePartitionItem(item, request, &haveRest) != 0) return -1;
        }
    }
    return 0;
}

uint64_t GetPartitionTableEnd(const uint8_t* table, uint32_t tableBytes) {
    if (table == nullptr || tableBytes < SECTOR_SIZE) return 0;
    uint64_t end = 0;
    for (unsigned slot = 0; slot < MBR_ENTRY_COUNT; ++slot) {
        PartitionTableEntry entry = DecodePartitionEntry(table, slot);
        if (IsUsed(entry) && EndOf(entry) > end) end = EndOf(entry);
    }
    return end;
}

int ResizePartitionsAuto(uint8_t* table, uint32_t tableBytes, uint32_t diskSectors) {
    Layout layout = ReadLayout(table, tableBytes);
    uint64_t end = TableEnd(layout);
    if (end == 0) {
        g_LogFile.WriteLog(LOG_WRN, "not resize ,no partition in image.\n");
        return 0;
    }
    if (diskSectors < end) {
        g_LogFile.WriteLog(LOG_ERR, "failed to resize ,image size %I64u > disk size %u.\n",
                           static_cast<unsigned long long>(end), diskSectors);
        return -1;
    }
    if (diskSectors == end) {
        g_LogFile.WriteLog(LOG_WRN, "not resize ,image size %I64u == disk size %u.\n",
                           static_cast<unsigned long long>(end), diskSectors);
        return 0;
    }
    if (!ChainsAscend(layout)) return -1;
    GrowPartitionsProportionally(diskSectors, end, layout);
    if (!PlaceLayout(layout, table, tableBytes, diskSectors)) {
        g_LogFile.WriteLog(LOG_ERR, "failed to resize ,partitions do not fit disk size %u.\n", diskSectors);
        return -1;
    }
    return 0;
}

int ResizePartitionsExplicit(const char* parameter, uint8_t* table, uint32_t tableBytes, uint32_t diskSectors) {
    if (parameter == nullptr) parameter = "";
    Layout layout = ReadLayout(table, tableBytes);
    uint64_t end = TableEnd(layout);
    if (diskSectors < end) {
        g_LogFile.WriteLog(LOG_ERR, "not resize ,image size %I64u > disk size %u.\n",
                           static_cast<unsigned long long>(end), diskSectors);
        return -1;
    }
    if (diskSectors == end) {
        g_LogFile.WriteLog(LOG_WRN, "not resize ,image size %I64u == disk size %u.\n",
                           static_cast<unsigned long long>(end), diskSectors);
        return 0;
    }
    g_LogFile.WriteLog(LOG_NOR, "resize partition %s.\n", parameter);
    ResizeRequest request;
    if (ParseResizeParameter(parameter, &request) != 0) {
        g_LogFile.WriteLog(LOG_ERR, "parse parameter (%s) error.\n", parameter);
        return -1;
    }
    if (!ChainsAscend(layout)) return -1;
    if (ComputeResizeGrowth(diskSectors, end, layout, &request) != 0 ||
        !PlaceLayout(layout, table, tableBytes, diskSectors)) {
        g_LogFile.WriteLog(LOG_ERR, "parse parameter (%s) error.\n", parameter);
        return -1;
    }
    return 0;
}

void PrintPartitionLayout(const uint8_t* table, uint32_t tableBytes) {
    Layout layout = ReadLayout(table, tableBytes);
    uint64_t end = TableEnd(layout);
    g_LogFile.WriteLog(LOG_DBG, "image disk size %I64u  or %I64u MB\n", static_cast<unsigned long long>(end),
                       static_cast<unsigned long long>(end / 2048));
    auto range = [](const PartitionTableEntry& e) { return EndOf(e) > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(EndOf(e)); };
    for (unsigned slot = 0; slot < MBR_ENTRY_COUNT; ++slot) {
        const PartitionTableEntry& entry = layout.mbr[slot];
        if (!IsUsed(entry)) continue;
        bool extended = IsExtendedType(entry.type);
        g_LogFile.WriteLog(LOG_DBG, extended ? "[ext] %u  to %u [%uMB]\n" : "[pri] %u  to %u [%uMB]\n",
                           entry.startSector, range(entry), entry.sectorCount / 2048);
        if (!extended) continue;
        for (const Chain& chain : layout.chains) {
            if (chain.slot != slot) continue;
            for (size_t k = 0; k < chain.ebrs.size(); ++k) {
                PartitionTableEntry own = DecodePartitionEntry(table + chain.ebrs[k].at, 0);
                if (k == 0) {
                    g_LogFile.WriteLog(LOG_DBG, "    [lgc] %u  to %u [%uMB]\n", own.startSector, range(own),
                                       own.sectorCount / 2048);
                    continue;
                }
                PartitionTableEntry link = DecodePartitionEntry(table + chain.ebrs[k - 1].at, 1);
                g_LogFile.WriteLog(LOG_DBG, "    [lgc] %u  to %u [%uMB] - [lgc] %u  to %u [%uMB] \n", link.startSector,
                                   range(link), link.sectorCount / 2048, own.startSector, range(own),
                                   own.sectorCount / 2048);
            }
        }
    }
}
