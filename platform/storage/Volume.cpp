#include "platform/storage/Volume.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/files/MachineState.h"
#include "platform/files/Path.h"
#include "platform/kernel/Failure.h"
#include "platform/kernel/WinError.h"

namespace platform {

namespace {

// pread may return fewer bytes than asked, so this loops until size is reached. Data ending early
// counts as failure, and out may then be partly filled.
bool PreadAll(int fd, void* out, size_t size, uint64_t at) {
    auto* p = static_cast<uint8_t*>(out);
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, p + got, size - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(Win32ErrorFromErrno(errno), false);
        if (n == 0) return Fail(ERROR_HANDLE_EOF, false);
        got += static_cast<size_t>(n);
    }
    return true;
}

bool StartsWithNoCase(const std::string& s, const char* prefix, size_t* rest) {
    size_t n = std::strlen(prefix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    *rest = n;
    return true;
}

// Decimal digits only, no sign, at most 9 of them.
bool ParseNumber(const std::string& s, size_t from, size_t to, uint32_t* out) {
    // Nine digits reach at most 999999999, which fits in uint32_t, so the loop needs no overflow
    // check.
    if (from >= to || to - from > 9) return false;
    uint32_t v = 0;
    for (size_t i = from; i < to; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    }
    *out = v;
    return true;
}

uint64_t Fnv1a(const std::string& s, uint64_t seed) {
    uint64_t h = seed;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

bool IsVolumeGuidName(const std::string& s) {
    size_t rest;
    // The 44 characters are "Volume{" (7), 36 for the GUID text and the closing brace; one
    // trailing slash may follow. The GUID text itself is not checked, as a malformed one simply
    // matches no partition later.
    return StartsWithNoCase(s, "Volume{", &rest) && (s.size() == 44 || (s.size() == 45 && (s[44] == '\\' || s[44] == '/'))) &&
           s[43] == '}';
}

}  // namespace

// Returns 0 on failure, which callers cannot tell from an empty disk.
uint64_t DiskFileLength(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    uint64_t bytes = 0;
    if (S_ISBLK(st.st_mode)) {
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return 0;
    } else {
        bytes = static_cast<uint64_t>(st.st_size);
    }
    // Drops a partial last sector: 1300 bytes count as 1024.
    return bytes / 512 * 512;
}

DWORD ReadLayoutOf(int fd, DiskLayout* layout) {
    return ReadDiskLayout([fd](uint64_t sector, uint8_t* out) { return PreadAll(fd, out, 512, sector * 512); },
                          layout);
}

bool ReadVolumeFacts(int fd, const LayoutEntry& entry, VolumeFacts* facts) {
    if (!entry.recognized || entry.length == 0) return false;
    ByteReader read = [fd, &entry](uint64_t offset, void* out, size_t size) {
        // Offsets are relative to the partition, and reads must not run into its neighbour.
        // Testing offset first keeps the subtraction from wrapping, and subtracting avoids an
        // overflow in offset + size. With length 1000 and offset 900, a size of 200 exceeds the
        // remaining 100 and is refused.
        if (offset > entry.length || size > entry.length - offset) return false;
        return PreadAll(fd, out, size, entry.offset + offset);
    };
    return ReadNtfsVolume(read, entry.length, facts) || ReadFatVolume(read, entry.length, facts);
}

// Fills info step by step, so on ERROR_UNRECOGNIZED_VOLUME the disk, signature and entry are
// already set, but facts cannot be relied on.
DWORD ProbeVolume(PartitionRef ref, VolumeInfo* info) {
    info->ref = ref;
    if (!FindDisk(ref.disk, &info->disk) || ref.partition == 0) return ERROR_FILE_NOT_FOUND;
    int fd = open(info->disk.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Win32ErrorFromErrno(errno);
    DiskLayout layout;
    DWORD err = ReadLayoutOf(fd, &layout);
    if (err == 0) {
        info->signature = layout.signature;
        const LayoutEntry* e = FindLayoutPartition(layout, ref.partition);
        if (!e) {
            err = ERROR_FILE_NOT_FOUND;
        } else {
            info->entry = *e;
            uint64_t diskBytes = DiskFileLength(fd);
            // A layout can describe a partition reaching past the end of the disk, for instance in
            // a truncated image, so the extent is checked before any volume data is read.
            if (e->offset > diskBytes || e->length > diskBytes - e->offset || !ReadVolumeFacts(fd, *e, &info->facts))
                err = ERROR_UNRECOGNIZED_VOLUME;
        }
    }
    close(fd);
    return err;
}

std::string VolumeGuidName(const VolumeInfo& info) {
    // What Windows keys an MBR volume on (disk signature and offset), plus the disk's
    // path so that two copies of one image are two volumes.
    char key[64];
    std::snprintf(key, sizeof(key), "|%08x|%llu", info.signature, static_cast<unsigned long long>(info.entry.offset));
    std::string text = info.disk.path + key;
    uint64_t a = Fnv1a(text, 14695981039346656037ULL), b = Fnv1a(text, 0x6a09e667f3bcc908ULL);
    char name[64];
    // The first hash fills three groups (32, 16 and 16 bits), the second the last two (16 and 48).
    // Changing the seeds, the key or this format changes the name of every volume.
    std::snprintf(name, sizeof(name), "\\\\?\\Volume{%08x-%04x-%04x-%04x-%012llx}\\", static_cast<uint32_t>(a >> 32),
                  static_cast<uint32_t>((a >> 16) & 0xFFFF), static_cast<uint32_t>(a & 0xFFFF),
                  static_cast<uint32_t>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    return name;
}

bool ParseHarddiskPath(const std::string& text, PartitionRef* ref) {
    size_t at;
    if (!StartsWithNoCase(text, "\\Device\\Harddisk", &at)) return false;
    size_t sep = text.find('\\', at);
    uint32_t disk, part;
    size_t rest;
    // For "\Device\Harddisk2\Partition1", at is 16 and sep is 17, giving disk 2; the tail
    // "\Partition1" gives partition 1. Partition 0 parses too, so callers must reject it where it
    // matters. ref is written only on success.
    if (sep == std::string::npos || !ParseNumber(text, at, sep, &disk)) return false;
    std::string tail = text.substr(sep);
    if (!StartsWithNoCase(tail, "\\Partition", &rest) || !ParseNumber(tail, rest, tail.size(), &part)) return false;
    ref->disk = static_cast<int>(disk);
    ref->partition = part;
    return true;
}

std::string HarddiskPath(PartitionRef ref) {
    return "\\Device\\Harddisk" + std::to_string(ref.disk) + "\\Partition" + std::to_string(ref.partition);
}

// A dosdev entry outranks a volume entry, which outranks a dir entry. A non-letter or an
// unreadable table gives the default target.
LetterTarget ResolveLetter(char letter) {
    LetterTarget t;
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    std::vector<LetterEntry> table;
    if (letter < 'A' || letter > 'Z' || ReadLetterTable(&table) != 0) return t;
    const LetterEntry* dosdev = nullptr;
    const LetterEntry* volume = nullptr;
    const LetterEntry* folder = nullptr;
    // The pointers refer into table, which must stay unchanged until the end of the function.
    for (const auto& e : table) {
        if (e.letter != letter) continue;
        if (e.kind == "dosdev") dosdev = &e;  // the last one is the most recent
        else if (e.kind == "volume" && !volume) volume = &e;
        else if (e.kind == "dir" && !folder) folder = &e;
    }
    if (dosdev) {
        if (ParseHarddiskPath(dosdev->rest, &t.ref) && t.ref.partition != 0) {
            t.kind = LetterTarget::Volume;
        } else {
            t.kind = LetterTarget::Other;
            t.target = dosdev->rest;
        }
    } else if (volume) {
        unsigned disk, part;
        char extra;
        // The extra %c catches trailing text: "2 1" converts two items and passes, "2 1x" converts
        // three and fails. A rejected entry leaves the default target, without falling back to a
        // folder. The disk limit keeps the cast to int in range.
        if (std::sscanf(volume->rest.c_str(), "%u %u %c", &disk, &part, &extra) == 2 && part != 0 && disk < 1000000) {
            t.kind = LetterTarget::Volume;
            t.ref.disk = static_cast<int>(disk);
            t.ref.partition = part;
        }
    } else if (folder) {
        t.kind = LetterTarget::Folder;
        t.folder = folder->rest;
    }
    return t;
}

bool ResolveVolumePath(const std::string& path, PartitionRef* ref, bool* isLetter) {
    if (isLetter) *isLetter = false;
    std::string name = SkipNamespacePrefix(path.c_str());
    bool prefixed = name.size() != path.size();
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])) &&
        (name.size() == 2 || (name.size() == 3 && (name[2] == '\\' || name[2] == '/')))) {
        // Set before resolving, so a caller can tell a letter that leads to no volume from a path
        // of another form.
        if (isLetter) *isLetter = true;
        LetterTarget t = ResolveLetter(name[0]);
        if (t.kind != LetterTarget::Volume) return false;
        *ref = t.ref;
        return true;
    }
    // Without a namespace prefix, "GLOBALROOT" or "Volume{...}" is just an ordinary relative file
    // name.
    if (!prefixed) return false;
    size_t rest;
    if (StartsWithNoCase(name, "GLOBALROOT", &rest)) {
        std::string device = name.substr(rest);
        for (auto& c : device)
            if (c == '/') c = '\\';
        // ParseHarddiskPath needs digits up to the end, so a trailing slash would make it fail.
        if (!device.empty() && device.back() == '\\') device.pop_back();
        return ParseHarddiskPath(device, ref);
    }
    if (!IsVolumeGuidName(name)) return false;
    std::string wanted = "\\\\?\\" + name.substr(0, 44) + "\\";
    for (const auto& disk : ReadDiskMap()) {
        int fd = open(disk.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        // A disk that cannot be opened is skipped, so it does not hide volumes on the others.
        if (fd < 0) continue;
        DiskLayout layout;
        if (ReadLayoutOf(fd, &layout) == 0) {
            for (const auto& e : layout.entries) {
                if (!e.recognized) continue;
                VolumeInfo info;
                // Only the fields VolumeGuidName reads are filled. If it comes to use another, set
                // it here as well, or names will stop matching.
                info.disk = disk;
                info.signature = layout.signature;
                info.entry = e;
                if (strcasecmp(VolumeGuidName(info).c_str(), wanted.c_str()) == 0) {
                    close(fd);
                    ref->disk = disk.number;
                    ref->partition = e.number;
                    return true;
                }
            }
        }
        close(fd);
    }
    return false;
}

}  // namespace platform
