/*
 * Reads the facts of an NTFS volume straight from its bytes, through the caller's read function,
 * without mounting it. The boot sector gives the geometry and the place of the $MFT; the first
 * $MFT record gives the runs by which other records are found; record 6 then gives the cluster
 * bitmap and record 3 the label. A size or offset that fails its check ends the read, except on
 * the way to the label. Attributes point into the record buffer they were found in, so each must
 * be used before that buffer is filled again.
 */
#include <algorithm>
#include <cstring>

#include "platform/kernel/LittleEndian.h"
#include "platform/storage/VolumeReader.h"

namespace platform {

namespace {

constexpr uint32_t kAttrVolumeName = 0x60;
constexpr uint32_t kAttrData = 0x80;
constexpr uint32_t kAttrEnd = 0xFFFFFFFF;
constexpr uint64_t kMftRecordVolume = 3;
constexpr uint64_t kMftRecordBitmap = 6;

struct Run {
    uint64_t vcn, lcn, length;  // lcn ~0 for a sparse run
};

struct Geometry {
    uint32_t bytesPerSector;
    uint32_t clusterBytes;
    uint32_t recordBytes;
    uint64_t clusters;
};

// Decodes a data-run list; every run must lie inside the volume.
bool DecodeRuns(const uint8_t* p, size_t n, uint64_t clusters, std::vector<Run>* runs) {
    size_t at = 0;
    uint64_t vcn = 0;
    int64_t lcn = 0;
    while (at < n && p[at] != 0) {
        // The low half of the header byte is the size of the length field, the high half that of
        // the offset: 0x21 means one length byte, then two offset bytes.
        uint32_t lenSize = p[at] & 0x0F, offSize = p[at] >> 4;
        ++at;
        if (lenSize == 0 || lenSize > 8 || offSize > 8 || at + lenSize + offSize > n) return false;
        uint64_t length = 0;
        for (uint32_t i = 0; i < lenSize; ++i) length |= static_cast<uint64_t>(p[at + i]) << (8 * i);
        at += lenSize;
        if (length == 0 || length > clusters) return false;
        // No offset field means a sparse run. It advances vcn but leaves lcn alone, so the next
        // offset still counts from the last run that had clusters.
        if (offSize == 0) {
            runs->push_back(Run{vcn, ~0ULL, length});
        } else {
            uint64_t raw = 0;
            for (uint32_t i = 0; i < offSize; ++i) raw |= static_cast<uint64_t>(p[at + i]) << (8 * i);
            // Offsets are signed and relative to the previous run. A one-byte 0xF0 is
            // sign-extended to -16, so a run after lcn 100 starts at 84. Eight bytes already fill
            // the word, and a shift by 64 would be undefined.
            if (offSize < 8 && (raw >> (8 * offSize - 1)) & 1) raw |= ~0ULL << (8 * offSize);
            at += offSize;
            int64_t delta = static_cast<int64_t>(raw);
            if (__builtin_add_overflow(lcn, delta, &lcn) || lcn < 0 ||
                static_cast<uint64_t>(lcn) + length > clusters)
                return false;
            runs->push_back(Run{vcn, static_cast<uint64_t>(lcn), length});
        }
        vcn += length;
    }
    return true;
}

// Applies the update-sequence fixups of a multi-sector record in place.
bool ApplyFixups(uint8_t* rec, uint32_t size, uint32_t stride) {
    uint32_t usaOffset = GetU16Le(rec + 4), usaCount = GetU16Le(rec + 6);
    // The array holds one check value plus one saved pair of bytes per stride, so a 1024-byte
    // record with a stride of 512 needs a count of 3.
    if (usaCount < 2 || (usaCount - 1) * stride != size || usaOffset + 2ull * usaCount > size) return false;
    const uint8_t* usa = rec + usaOffset;
    for (uint32_t i = 1; i < usaCount; ++i) {
        uint8_t* end = rec + i * stride - 2;
        // Each stride must end in the check value; a mismatch means that the sectors were not all
        // written together.
        if (end[0] != usa[0] || end[1] != usa[1]) return false;
        end[0] = usa[2 * i];
        end[1] = usa[2 * i + 1];
    }
    return true;
}

// An attribute found in a record: its bytes, bounded by the record's used size.
struct Attribute {
    const uint8_t* p = nullptr;
    uint32_t length = 0;
};

// Returns the first unnamed attribute of the type, so a named data stream is passed over.
bool FindAttribute(const std::vector<uint8_t>& rec, uint32_t type, Attribute* out) {
    uint32_t used = GetU32Le(&rec[24]);
    uint32_t at = GetU16Le(&rec[20]);
    if (used > rec.size()) return false;
    while (at + 16 <= used) {
        uint32_t t = GetU32Le(&rec[at]);
        if (t == kAttrEnd) return false;
        uint32_t len = GetU32Le(&rec[at + 4]);
        // A length below 16 is refused, which also keeps a zero length from looping for ever.
        if (len < 16 || at + static_cast<uint64_t>(len) > used) return false;
        uint8_t nameLength = rec[at + 9];
        if (t == type && nameLength == 0) {
            out->p = &rec[at];
            out->length = len;
            return true;
        }
        at += len;
    }
    return false;
}

bool ResidentValue(const Attribute& a, const uint8_t** value, uint32_t* size) {
    if (a.p[8] != 0 || a.length < 24) return false;
    uint32_t vlen = GetU32Le(a.p + 16), voff = GetU16Le(a.p + 20);
    if (voff + static_cast<uint64_t>(vlen) > a.length) return false;
    *value = a.p + voff;
    *size = vlen;
    return true;
}

// Reads a non-resident attribute's data (its real size; past the initialised size zero).
bool ReadNonResident(const ByteReader& read, const Geometry& g, const Attribute& a, uint64_t maxBytes,
                     std::vector<uint8_t>* data) {
    if (a.p[8] != 1 || a.length < 64) return false;
    uint32_t runOffset = GetU16Le(a.p + 32);
    uint64_t realSize = GetU64Le(a.p + 48), initSize = GetU64Le(a.p + 56);
    if (runOffset >= a.length || realSize > maxBytes) return false;
    std::vector<Run> runs;
    if (!DecodeRuns(a.p + runOffset, a.length - runOffset, g.clusters, &runs)) return false;
    data->assign(realSize, 0);
    uint64_t want = std::min(realSize, initSize);
    for (const Run& r : runs) {
        uint64_t from = r.vcn * g.clusterBytes;
        if (from >= want) break;
        uint64_t n = std::min<uint64_t>(r.length * g.clusterBytes, want - from);
        if (r.lcn == ~0ULL) continue;
        if (!read(r.lcn * g.clusterBytes, data->data() + from, n)) return false;
    }
    uint64_t mapped = runs.empty() ? 0 : (runs.back().vcn + runs.back().length) * g.clusterBytes;
    return mapped >= want;
}

bool ReadRecordAt(const ByteReader& read, const Geometry& g, uint64_t offset, std::vector<uint8_t>* rec) {
    rec->assign(g.recordBytes, 0);
    if (!read(offset, rec->data(), rec->size())) return false;
    if (std::memcmp(rec->data(), "FILE", 4) != 0) return false;
    // Fixups must be undone before the record is parsed, since until then the last two bytes of
    // every 512 are check values and not data.
    if (!ApplyFixups(rec->data(), g.recordBytes, 512)) return false;
    if (!(GetU16Le(&(*rec)[22]) & 0x01)) return false;  // not in use
    return GetU16Le(&(*rec)[20]) < g.recordBytes;
}

// Record n of the MFT, located through the $MFT's own data runs.
bool ReadMftRecord(const ByteReader& read, const Geometry& g, const std::vector<Run>& mftRuns, uint64_t n,
                   std::vector<uint8_t>* rec) {
    uint64_t byte = n * g.recordBytes;
    for (const Run& r : mftRuns) {
        uint64_t from = r.vcn * g.clusterBytes, to = from + r.length * g.clusterBytes;
        // The record must lie whole in one run. With 1024-byte records and 4096-byte clusters,
        // record 6 starts at byte 6144; in a run from vcn 0 at lcn 100 that is volume byte 409600
        // + 6144 = 415744.
        if (byte < from || byte + g.recordBytes > to) continue;
        if (r.lcn == ~0ULL) return false;
        return ReadRecordAt(read, g, r.lcn * g.clusterBytes + (byte - from), rec);
    }
    return false;
}

std::string Utf16ToUtf8(const uint8_t* p, size_t units) {
    std::string out;
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = GetU16Le(p + 2 * i);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
            uint32_t lo = GetU16Le(p + 2 * (i + 1));
            if (lo >= 0xDC00 && lo < 0xE000) {
                // A surrogate pair makes one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200
                // = 0x1F600, written below as the four bytes F0 9F 98 80.
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

bool ReadNtfsVolume(const ByteReader& read, uint64_t partitionBytes, VolumeFacts* facts) {
    uint8_t boot[512];
    if (partitionBytes < 512 || !read(0, boot, sizeof(boot))) return false;
    if (std::memcmp(boot + 3, "NTFS    ", 8) != 0 || boot[510] != 0x55 || boot[511] != 0xAA) return false;
    uint32_t bps = GetU16Le(boot + 11);
    uint32_t spcRaw = boot[13];
    // Values up to 0x80 are the count itself; larger ones encode a power of two: 0xF8 gives 256 -
    // 248 = 8, so 1 << 8 = 256 sectors. Powers above 12 become 0, which the next test refuses.
    uint32_t spc = spcRaw <= 0x80 ? spcRaw : (256 - spcRaw <= 12 ? 1u << (256 - spcRaw) : 0);
    if (bps < 512 || bps > 4096 || (bps & (bps - 1)) || spc == 0 || (spc & (spc - 1))) return false;
    uint64_t totalSectors = GetU64Le(boot + 40);
    if (totalSectors == 0 || totalSectors > partitionBytes / bps) return false;
    Geometry g;
    g.bytesPerSector = bps;
    g.clusterBytes = bps * spc;
    if (g.clusterBytes > (2u << 20)) return false;
    g.clusters = totalSectors / spc;
    // A positive value counts clusters per record, a negative one is a power of two in bytes: 0xF6
    // is -10, so 1024 bytes. Zero falls to the second branch and is refused there.
    int8_t perRecord = static_cast<int8_t>(boot[64]);
    if (perRecord > 0) {
        if (static_cast<uint64_t>(perRecord) * g.clusterBytes > 65536) return false;
        g.recordBytes = static_cast<uint32_t>(perRecord) * g.clusterBytes;
    } else {
        if (-perRecord < 9 || -perRecord > 16) return false;
        g.recordBytes = 1u << -perRecord;
    }
    if (g.recordBytes % 512) return false;
    uint64_t mftLcn = GetU64Le(boot + 48);
    // This also stops a volume smaller than one cluster, whose cluster count is 0, so the bitmap
    // below has at least one byte.
    if (mftLcn >= g.clusters) return false;

    std::vector<uint8_t> rec;
    Attribute a;
    std::vector<Run> mftRuns;
    if (!ReadRecordAt(read, g, mftLcn * g.clusterBytes, &rec) || !FindAttribute(rec, kAttrData, &a) ||
        a.p[8] != 1 || a.length < 64)
        return false;
    uint32_t runOffset = GetU16Le(a.p + 32);
    if (runOffset >= a.length || !DecodeRuns(a.p + runOffset, a.length - runOffset, g.clusters, &mftRuns))
        return false;

    std::vector<uint8_t> bitmap;
    uint64_t bitmapBytes = (g.clusters + 7) / 8;
    if (!ReadMftRecord(read, g, mftRuns, kMftRecordBitmap, &rec) || !FindAttribute(rec, kAttrData, &a) ||
        !ReadNonResident(read, g, a, bitmapBytes + (1u << 20), &bitmap) || bitmap.size() < bitmapBytes)
        return false;
    bitmap.resize(bitmapBytes);
    // Clears the bits past the last cluster. For 1001 clusters the bitmap is 126 bytes and 1001 %
    // 8 is 1, so the last byte keeps one bit.
    if (g.clusters % 8) bitmap.back() &= static_cast<uint8_t>((1u << (g.clusters % 8)) - 1);

    // The label is optional: a failure here leaves it empty and the volume still counts as read.
    std::string label;
    if (ReadMftRecord(read, g, mftRuns, kMftRecordVolume, &rec) && FindAttribute(rec, kAttrVolumeName, &a)) {
        const uint8_t* value;
        uint32_t size;
        if (ResidentValue(a, &value, &size)) label = Utf16ToUtf8(value, size / 2);
    }

    // facts is first written here, so a false return leaves it as the caller passed it.
    facts->fileSystem = "NTFS";
    facts->label = label;
    facts->serial = GetU32Le(boot + 72);
    facts->bytesPerSector = bps;
    facts->sectorsPerCluster = spc;
    facts->clusters = g.clusters;
    facts->bitmap = std::move(bitmap);
    facts->freeClusters = CountFreeClusters(facts->bitmap, g.clusters);
    facts->firstDataSector = 0;
    return true;
}

}  // namespace platform
