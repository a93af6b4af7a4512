/*
 * Answers Windows calls about drives, volumes and free space from Linux sources. Drive letters
 * live in one table whose entries have a kind, such as volume, dosdev or dir; functions here read
 * it with ReadLetterTable and change it through UpdateLetterTable, whose callback returns true
 * when it has altered the table. The information and free-space queries try VolumeOfRoot first
 * and, when it reports ERROR_PATH_NOT_FOUND, fall back to the folder behind the path and its
 * statvfs figures. Devices are opened as disk or volume objects and handed out as handles. Network
 * connections come from a state file instead.
 */
#include "platform/storage/Storage.h"

#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/storage/DiskDevice.h"
#include "platform/files/Files.h"
#include "platform/kernel/Failure.h"
#include "platform/kernel/Handle.h"
#include "platform/files/MachineState.h"
#include "platform/files/Path.h"
#include "platform/storage/Volume.h"
#include "platform/kernel/WinError.h"

using namespace platform;

namespace {

// "PHYSICALDRIVE" and decimal digits only: the disk number, or -1.
int PhysicalDriveNumber(const std::string& name) {
    constexpr size_t n = 13;
    // Needs one to six digits after the prefix, which keeps atoi well inside int: PHYSICALDRIVE2
    // gives 2, PHYSICALDRIVE alone gives -1.
    if (name.size() <= n || name.size() > n + 6 || strncasecmp(name.c_str(), "PHYSICALDRIVE", n) != 0) return -1;
    for (size_t i = n; i < name.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return -1;
    return std::atoi(name.c_str() + n);
}

// "X:" with the letter upper-cased, or 0.
char LetterOfDeviceName(const char* name) {
    // The tests run left to right, and each one that passes proves that the next character may be
    // read, so a short name stops at its NUL.
    if (!name || !std::isalpha(static_cast<unsigned char>(name[0])) || name[1] != ':' || name[2] != 0) return 0;
    return static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
}

// "X:\" (either separator) with the letter upper-cased, or 0.
char LetterOfMountPoint(const char* path) {
    if (!path || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' ||
        (path[2] != '\\' && path[2] != '/') || path[3] != 0)
        return 0;
    return static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
}

BOOL CopyOut(const std::string& text, LPSTR buffer, DWORD size) {
    // A null buffer of size 0 succeeds without a copy; with any other size it is an error. The
    // size counts the NUL, so a text of 49 characters needs 50.
    if (!buffer) return size == 0 ? TRUE : Fail(ERROR_INVALID_PARAMETER);
    if (text.size() + 1 > size) return Fail(ERROR_FILENAME_EXCED_RANGE);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return TRUE;
}

// The volume a root path names; 0, ERROR_PATH_NOT_FOUND (no volume: a folder or other
// path) or the error of the probe.
DWORD VolumeOfRoot(const char* root, VolumeInfo* info) {
    PartitionRef ref;
    bool isLetter = false;
    // Returns the code and leaves reporting to the caller, because SpaceOf and
    // GetVolumeInformationA take ERROR_PATH_NOT_FOUND as the sign to try the path as a folder.
    if (!root || !ResolveVolumePath(root, &ref, &isLetter)) return ERROR_PATH_NOT_FOUND;
    return ProbeVolume(ref, info);
}

// The Linux folder behind a path that names no volume: a folder letter, a Linux path, or
// the current folder for none.
bool FolderOfPath(const char* path, std::string* folder) {
    if (!path) {
        *folder = ".";
        return true;
    }
    char letter = DriveLetterOf(path);
    if (letter && ResolveLetter(letter).kind == LetterTarget::None) return Fail(ERROR_PATH_NOT_FOUND, false);
    return TranslatePath(path, folder) != FALSE;
}

// The Linux file-system type of the mount that holds a folder.
std::string MountTypeOf(const std::string& folder) {
    char resolved[PATH_MAX];
    if (!realpath(folder.c_str(), resolved)) return "";
    std::string path = resolved, best, type;
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream words(line);
        std::string dev, dir, fstype;
        if (!(words >> dev >> dir >> fstype)) continue;
        // The slash test keeps /mnt/ab from counting as under /mnt/a. The root needs its own case
        // because its slash is already part of the prefix.
        bool under = path == dir || dir == "/" || (path.rfind(dir, 0) == 0 && path[dir.size()] == '/');
        // The longest mount folder wins. On a tie the later line does, since a file system mounted
        // over another at the same place hides it.
        if (under && dir.size() >= best.size()) best = dir, type = fstype;
    }
    return type;
}

// Removes the newest entry of the letter and kind whose rest matches; ERROR_FILE_NOT_FOUND
// when none does.
template <class Match>
BOOL RemoveNewestLetterEntry(char letter, const char* kind, Match match) {
    bool found = false;
    DWORD err = UpdateLetterTable([&](std::vector<LetterEntry>& table) {
        // New entries are appended, so the walk from the back meets the newest first. One entry
        // goes per call, and older ones for the letter stay.
        for (size_t i = table.size(); i-- > 0;) {
            if (table[i].letter != letter || table[i].kind != kind || !match(table[i].rest)) continue;
            table.erase(table.begin() + static_cast<long>(i));
            found = true;
            return true;
        }
        return false;
    });
    if (err) return Fail(err);
    return found ? TRUE : Fail(ERROR_FILE_NOT_FOUND);
}

// Counts over 32 bits are reported as 0xFFFFFFFF instead of wrapping to a small number.
DWORD ClampClusters(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(v); }

}  // namespace

namespace platform {

BOOL OpenDeviceA(const char* name, DWORD access, DWORD share, DWORD, DWORD, HANDLE* out) {
    *out = INVALID_HANDLE_VALUE;
    std::string rest = SkipNamespacePrefix(name);
    int disk = PhysicalDriveNumber(rest);
    PartitionRef ref;
    bool volume = false;
    // "\\?\Volume{...}\" with its backslash names the volume's root folder, not the device.
    bool rootFolder = rest.size() == 45 && (rest[44] == '\\' || rest[44] == '/');
    // "Volume{", 36 GUID characters and "}" make 44, so a separator as the 45th marks the root
    // folder, which is not opened here. A disk number found above skips this lookup.
    if (disk < 0 && !rootFolder && ResolveVolumePath(name, &ref)) {
        if (ref.partition == 0) disk = ref.disk;  // GLOBALROOT\Device\HarddiskN\Partition0
        else volume = true;
    }
    std::shared_ptr<FileObject> object;
    DWORD err;
    if (disk >= 0) {
        auto d = std::make_shared<DiskObject>();
        err = d->Open(disk, access, share);
        object = d;
    } else if (volume) {
        auto v = std::make_shared<VolumeObject>();
        err = v->Open(ref, access);
        object = v;
    } else {
        err = ERROR_FILE_NOT_FOUND;
    }
    // The object gets its name and a handle after Open has succeeded; on failure *out stays
    // INVALID_HANDLE_VALUE.
    if (err) return Fail(err);
    object->windowsPath = name;
    *out = InsertHandle(object);
    return TRUE;
}

}  // namespace platform

// ---- drive letters and DOS devices ----

DWORD GetLogicalDrives() {
    std::vector<LetterEntry> table;
    if (DWORD err = ReadLetterTable(&table)) return Fail(err, 0);
    DWORD mask = 0;
    // Bit 0 is A, so C and E give 4 + 16 = 20. Several entries for one letter set the same bit.
    for (const auto& e : table)
        if (e.letter >= 'A' && e.letter <= 'Z') mask |= 1u << (e.letter - 'A');
    // With no letters the mask is 0, the same as on failure; a cleared last error tells the two
    // apart.
    SetLastError(0);
    return mask;
}

BOOL DefineDosDeviceA(DWORD flags, LPCSTR deviceName, LPCSTR targetPath) {
    // Only drive letters are kept: the table is one of letters.
    char letter = LetterOfDeviceName(deviceName);
    if (!letter) return Fail(ERROR_INVALID_PARAMETER);
    std::string target;
    if (targetPath) target = (flags & DDD_RAW_TARGET_PATH) ? targetPath : std::string("\\??\\") + targetPath;
    if (!(flags & DDD_REMOVE_DEFINITION)) {
        if (!targetPath || !*targetPath || target.find_first_of("\r\n") != std::string::npos)
            return Fail(ERROR_INVALID_PARAMETER);
        // A definition is added on top of earlier ones, not in their place; removing it brings the
        // older one back to the front.
        DWORD err = UpdateLetterTable([&](std::vector<LetterEntry>& table) {
            table.push_back(LetterEntry{letter, "dosdev", target});
            return true;
        });
        return err ? Fail(err) : TRUE;
    }
    // The most recent definition that matches: exactly, by its start, or any.
    return RemoveNewestLetterEntry(letter, "dosdev", [&](const std::string& rest) {
        return !targetPath || ((flags & DDD_EXACT_MATCH_ON_REMOVE) ? rest == target : rest.rfind(target, 0) == 0);
    });
}

DWORD QueryDosDeviceA(LPCSTR deviceName, LPSTR targetPath, DWORD max) {
    std::vector<LetterEntry> table;
    if (DWORD err = ReadLetterTable(&table)) return Fail(err, 0);
    std::string multi;  // NUL-terminated strings, then one more NUL
    if (!deviceName) {
        for (char l = 'A'; l <= 'Z'; ++l) {
            for (const auto& e : table) {
                if (e.letter != l) continue;
                multi += std::string(1, l) + ":" + '\0';
                break;
            }
        }
    } else {
        char letter = LetterOfDeviceName(deviceName);
        if (!letter) return Fail(ERROR_FILE_NOT_FOUND, 0);
        // The most recent definition first, as Windows lists a name's targets.
        for (size_t i = table.size(); i-- > 0;)
            if (table[i].letter == letter && table[i].kind == "dosdev") multi += table[i].rest + '\0';
        // Volume and folder entries follow the dosdev ones. Their stored text is turned into a
        // path first: a volume is kept as disk and partition numbers, "0 2" for example.
        for (const auto& e : table) {
            if (e.letter != letter) continue;
            PartitionRef ref;
            if (e.kind == "volume" && std::sscanf(e.rest.c_str(), "%d %u", &ref.disk, &ref.partition) == 2)
                multi += HarddiskPath(ref) + '\0';
            else if (e.kind == "dir")
                multi += "\\??\\" + ToWindowsPath(e.rest) + '\0';
        }
        if (multi.empty()) return Fail(ERROR_FILE_NOT_FOUND, 0);
    }
    // A single target ends in two NULs, its own and this one; both count in the size check and in
    // the returned length.
    multi += '\0';
    if (!targetPath || multi.size() > max) return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
    std::memcpy(targetPath, multi.data(), multi.size());
    return static_cast<DWORD>(multi.size());
}

namespace platform {

DWORD ClaimDriveLetter(DWORD candidates, char* letter) {
    char claimed = 0;
    DWORD err = UpdateLetterTable([&](std::vector<LetterEntry>& table) {
        // The letters in use are worked out inside the update, from the same table that the claim
        // is added to, so both steps belong to one change.
        DWORD held = 0;
        for (const auto& e : table)
            if (e.letter >= 'A' && e.letter <= 'Z') held |= 1u << (e.letter - 'A');
        for (char l = 'A'; l <= 'Z'; ++l) {
            DWORD bit = 1u << (l - 'A');
            // Takes the lowest letter that is a candidate and free: with candidates 0x18 (D and E)
            // and D held, E is claimed.
            if ((candidates & bit) == 0 || (held & bit) != 0) continue;
            claimed = l;
            table.push_back(ThisProcessClaim(l));
            return true;
        }
        return false;
    });
    if (err) return err;
    if (claimed == 0) return ERROR_NO_MORE_ITEMS;
    *letter = claimed;
    return 0;
}

DWORD ReleaseDriveLetter(char letter) {
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    bool found = false;
    DWORD err = UpdateLetterTable([&](std::vector<LetterEntry>& table) {
        for (size_t i = 0; i < table.size(); ++i) {
            // An entry must pass IsOwnClaim to be removed, so a claim on the letter by another
            // process stays.
            if (table[i].letter != letter || !IsOwnClaim(table[i])) continue;
            table.erase(table.begin() + static_cast<long>(i));
            found = true;
            return true;
        }
        return false;
    });
    if (err) return err;
    return found ? 0 : ERROR_FILE_NOT_FOUND;
}

}  // namespace platform

// ---- volume names and mount points ----

BOOL GetVolumeNameForVolumeMountPointA(LPCSTR volumeMountPoint, LPSTR volumeName, DWORD bufferLength) {
    if (!volumeMountPoint) return Fail(ERROR_INVALID_PARAMETER);
    size_t n = std::strlen(volumeMountPoint);
    // A mount point ends in a backslash.
    if (n == 0 || (volumeMountPoint[n - 1] != '\\' && volumeMountPoint[n - 1] != '/')) return Fail(ERROR_INVALID_NAME);
    VolumeInfo info;
    // For this call, a path without a volume is reported as ERROR_FILE_NOT_FOUND; other errors
    // pass through.
    if (DWORD err = VolumeOfRoot(volumeMountPoint, &info)) return Fail(err == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : err);
    return CopyOut(VolumeGuidName(info), volumeName, bufferLength);
}

BOOL SetVolumeMountPointA(LPCSTR volumeMountPoint, LPCSTR volumeName) {
    char letter = LetterOfMountPoint(volumeMountPoint);
    // Folder mount points need a folder of a mounted NTFS volume; only letters here.
    if (!letter) return Fail(ERROR_INVALID_NAME);
    if (!volumeName) return Fail(ERROR_INVALID_PARAMETER);
    std::string name = volumeName;
    if (strncasecmp(name.c_str(), "\\\\?\\Volume{", 11) != 0) return Fail(ERROR_INVALID_NAME);
    PartitionRef ref;
    if (!ResolveVolumePath(name, &ref)) return Fail(ERROR_FILE_NOT_FOUND);
    VolumeInfo info;
    // The volume is probed before the table is touched, so one that cannot be read gets no letter.
    if (DWORD err = ProbeVolume(ref, &info)) return Fail(err);
    bool taken = false;
    DWORD err = UpdateLetterTable([&](std::vector<LetterEntry>& table) {
        // A letter this process claimed is taken for every other one.
        for (const auto& e : table)
            if (e.letter == letter && !IsOwnClaim(e)) taken = true;
        // An entry other than this process's own claim blocks the letter. That lets a caller take
        // a letter with ClaimDriveLetter and then mount on it; the claim stays beside the new
        // entry.
        if (taken) return false;
        // Stored as disk, space, partition, the form that QueryDosDeviceA scans back with "%d %u".
        table.push_back(LetterEntry{letter, "volume", std::to_string(ref.disk) + " " + std::to_string(ref.partition)});
        return true;
    });
    if (err) return Fail(err);
    return taken ? Fail(ERROR_DIR_NOT_EMPTY) : TRUE;
}

BOOL DeleteVolumeMountPointA(LPCSTR volumeMountPoint) {
    char letter = LetterOfMountPoint(volumeMountPoint);
    if (!letter) return Fail(ERROR_INVALID_NAME);
    // Limited to volume entries, so a claim or a DefineDosDeviceA definition for the letter is
    // kept.
    return RemoveNewestLetterEntry(letter, "volume", [](const std::string&) { return true; });
}

// ---- volume information and free space ----

BOOL GetVolumeInformationA(LPCSTR rootPathName, LPSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength, LPDWORD fileSystemFlags,
                           LPSTR fileSystemNameBuffer, DWORD fileSystemNameSize) {
    std::string label, fileSystem;
    DWORD serial = 0, flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    VolumeInfo info;
    DWORD err = VolumeOfRoot(rootPathName, &info);
    if (err == 0) {
        label = info.facts.label;
        fileSystem = info.facts.fileSystem;
        serial = info.facts.serial;
        if (fileSystem == "NTFS") flags |= FILE_CASE_SENSITIVE_SEARCH | FILE_PERSISTENT_ACLS;
    } else if (err == ERROR_PATH_NOT_FOUND) {
        // A folder letter or a Linux path: its own file system answers.
        std::string folder;
        if (!FolderOfPath(rootPathName, &folder)) return FALSE;
        struct statvfs st;
        if (statvfs(folder.c_str(), &st) != 0) return Fail(Win32ErrorFromErrno(errno));
        fileSystem = MountTypeOf(folder);
        // A folder has no volume serial, so the low 32 bits of the file system id stand in; the
        // label stays empty.
        serial = static_cast<DWORD>(st.f_fsid);
        flags |= FILE_CASE_SENSITIVE_SEARCH;
    } else {
        return Fail(err);
    }
    auto put = [](const std::string& text, LPSTR buffer, DWORD size) {
        if (!buffer) return true;
        if (text.size() + 1 > size) return false;
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return true;
    };
    // The numbers are written after both texts fit. The label may already be in its buffer when
    // the file-system name turns out too long.
    if (!put(label, volumeNameBuffer, volumeNameSize) || !put(fileSystem, fileSystemNameBuffer, fileSystemNameSize))
        return Fail(ERROR_BAD_LENGTH);
    if (volumeSerialNumber) *volumeSerialNumber = serial;
    if (maximumComponentLength) *maximumComponentLength = 255;
    if (fileSystemFlags) *fileSystemFlags = flags;
    return TRUE;
}

namespace {

// Clusters of a volume or of a folder's file system.
struct SpaceFigures {
    uint64_t sectorsPerCluster, bytesPerSector, freeClusters, totalClusters, callerFreeClusters;
};

BOOL SpaceOf(LPCSTR path, SpaceFigures* s) {
    VolumeInfo info;
    DWORD err = VolumeOfRoot(path, &info);
    if (err == 0) {
        s->sectorsPerCluster = info.facts.sectorsPerCluster;
        s->bytesPerSector = info.facts.bytesPerSector;
        s->freeClusters = s->callerFreeClusters = info.facts.freeClusters;
        s->totalClusters = info.facts.clusters;
        return TRUE;
    }
    if (err != ERROR_PATH_NOT_FOUND) return Fail(err);
    std::string folder;
    if (!FolderOfPath(path, &folder)) return FALSE;
    struct statvfs st;
    if (statvfs(folder.c_str(), &st) != 0) return Fail(Win32ErrorFromErrno(errno));
    // statvfs counts its blocks in f_frsize units; f_bsize stands in when that is 0. A unit of
    // 4096 becomes 8 sectors of 512.
    uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    s->bytesPerSector = 512;
    s->sectorsPerCluster = unit >= 512 ? unit / 512 : 1;
    s->totalClusters = st.f_blocks;
    s->freeClusters = st.f_bfree;
    // f_bavail leaves out the blocks reserved for root, so it can be lower than f_bfree.
    s->callerFreeClusters = st.f_bavail;
    return TRUE;
}

}  // namespace

BOOL GetDiskFreeSpaceA(LPCSTR rootPathName, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                       LPDWORD numberOfFreeClusters, LPDWORD totalNumberOfClusters) {
    SpaceFigures s;
    if (!SpaceOf(rootPathName, &s)) return FALSE;
    if (sectorsPerCluster) *sectorsPerCluster = static_cast<DWORD>(s.sectorsPerCluster);
    if (bytesPerSector) *bytesPerSector = static_cast<DWORD>(s.bytesPerSector);
    if (numberOfFreeClusters) *numberOfFreeClusters = ClampClusters(s.callerFreeClusters);
    if (totalNumberOfClusters) *totalNumberOfClusters = ClampClusters(s.totalClusters);
    return TRUE;
}

BOOL GetDiskFreeSpaceExA(LPCSTR directoryName, PULARGE_INTEGER freeBytesAvailableToCaller,
                         PULARGE_INTEGER totalNumberOfBytes, PULARGE_INTEGER totalNumberOfFreeBytes) {
    SpaceFigures s;
    if (!SpaceOf(directoryName, &s)) return FALSE;
    // Multiplied in 64 bits and not clamped, so large volumes keep their full size: 8 sectors of
    // 512 bytes and 1000 clusters give 4096000.
    uint64_t cluster = s.sectorsPerCluster * s.bytesPerSector;
    if (freeBytesAvailableToCaller) freeBytesAvailableToCaller->QuadPart = s.callerFreeClusters * cluster;
    if (totalNumberOfBytes) totalNumberOfBytes->QuadPart = s.totalClusters * cluster;
    if (totalNumberOfFreeBytes) totalNumberOfFreeBytes->QuadPart = s.freeClusters * cluster;
    return TRUE;
}

// ---- network connections ----

NET_API_STATUS NetUseEnum(LMSTR, DWORD levelFlags, LPBYTE* bufPtr, DWORD, LPDWORD entriesRead, LPDWORD totalEntries,
                          LPDWORD resumeHandle) {
    if (!bufPtr || !entriesRead || !totalEntries) return ERROR_INVALID_PARAMETER;
    *bufPtr = nullptr;
    *entriesRead = *totalEntries = 0;
    if (levelFlags != 0) return ERROR_INVALID_LEVEL;
    // "connections": one line per connection, "X: \\server\share", or "- \\server\share"
    // for one without a local device.
    std::string text;
    if (DWORD err = ReadStateFile("connections", &text)) return err;
    std::vector<std::pair<std::wstring, std::wstring>> uses;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string local, remote;
        if (!(words >> local >> remote)) continue;
        // A dash becomes an empty string, so ui0_local points at an empty text and is not null.
        if (local == "-") local.clear();
        uses.emplace_back(std::wstring(local.begin(), local.end()), std::wstring(remote.begin(), remote.end()));
    }
    if (resumeHandle) *resumeHandle = 0;
    // With no connections *bufPtr stays null and both counts 0, which is still a success.
    if (uses.empty()) return NERR_Success;
    // One block: the records, then their texts, freed whole by NetApiBufferFree.
    size_t size = uses.size() * sizeof(USE_INFO_0);
    // Each text takes its length plus one for the NUL: Z: and \\srv\a need 3 + 8 characters.
    for (const auto& u : uses) size += (u.first.size() + 1 + u.second.size() + 1) * sizeof(WCHAR);
    auto* block = static_cast<uint8_t*>(std::malloc(size));
    if (!block) return ERROR_NOT_ENOUGH_MEMORY;
    auto* records = reinterpret_cast<USE_INFO_0*>(block);
    // The texts start right behind the last record, and text16 moves past each NUL, so the record
    // pointers stay inside the block and die with it.
    auto* text16 = reinterpret_cast<WCHAR*>(block + uses.size() * sizeof(USE_INFO_0));
    for (size_t i = 0; i < uses.size(); ++i) {
        records[i].ui0_local = text16;
        std::memcpy(text16, uses[i].first.c_str(), (uses[i].first.size() + 1) * sizeof(WCHAR));
        text16 += uses[i].first.size() + 1;
        records[i].ui0_remote = text16;
        std::memcpy(text16, uses[i].second.c_str(), (uses[i].second.size() + 1) * sizeof(WCHAR));
        text16 += uses[i].second.size() + 1;
    }
    *bufPtr = block;
    *entriesRead = *totalEntries = static_cast<DWORD>(uses.size());
    return NERR_Success;
}

NET_API_STATUS NetApiBufferFree(LPVOID buffer) {
    // Matches the malloc in NetUseEnum. free accepts null, so the empty result may be passed here
    // too.
    std::free(buffer);
    return NERR_Success;
}
