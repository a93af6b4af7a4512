/*
 * Matches a disk's partitions to the Windows volumes on them and reads what Windows reports about
 * those volumes. ReadVolumes goes through the drive layout, finds each usable entry's partition by
 * its starting byte, looks for a letter that opens onto it and then queries the volume through
 * that letter. A CVolume works from a letter alone: GetVolumeBitMap fills the bitmap behind the
 * cluster counts, and GetVolumeParam supplies the cluster size, so GetUsedSectors needs both to
 * have run. The rest lends a partition a temporary letter by claiming, mounting and checking one
 * candidate after another, undoing a try that does not work out.
 */
#include "disk/Volume.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "disk/records/PartitionTypes.h"
#include "runtime/LogFile.h"

namespace {

// The bitmap's head (starting cluster, bitmap size in clusters) comes before its bits.
constexpr uint32_t kBitmapHeadSize = offsetof(VOLUME_BITMAP_BUFFER, Buffer);

// Shifts ASCII letters alone, so the result does not depend on the locale: 'g' becomes 'G', and
// '?' passes unchanged.
char UpperLetter(char letter) {
    return (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
}

std::string VolumeRoot(char letter) {
    char root[8];
    std::snprintf(root, sizeof(root), "%c:\\", letter);
    return root;
}

// Compares in bytes because the layout gives byte offsets while AbsoluteStart counts 512-byte
// sectors: sector 2048 matches byte 1048576. Null when no partition starts exactly there.
PartitionNode* NodeStartingAt(const CDisk& disk, uint64_t startByte) {
    for (PartitionNode* node : disk.LeafPartitions())
        if (node->AbsoluteStart() * 512 == startByte) return node;
    return nullptr;
}

}  // namespace

// ---- the partitions' volume data ----

int CDisk::ReadVolumes() {
    int result = ReadDriveLayout();
    if (result != 0) return result;
    DRIVE_LAYOUT_INFORMATION head = DriveLayoutHead();
    m_signature = head.Signature;
    for (uint32_t i = 0; i < head.PartitionCount; ++i) {
        PARTITION_INFORMATION entry = DriveLayoutEntry(i);
        uint8_t type = entry.PartitionType;
        // Empty slots, extended containers and types Windows does not recognise have no volume to
        // look up here, so their partitions keep the number and letter they had before.
        if (!entry.RecognizedPartition || type == 0 || IsExtendedType(type)) continue;
        // Each layout entry belongs to the partition that starts where it starts, so a
        // partition never takes the values of an entry before or after it.
        PartitionNode* node = NodeStartingAt(*this, static_cast<uint64_t>(entry.StartingOffset.QuadPart));
        // A number other than 0 marks a partition that is already matched, so of two entries with
        // the same start the first one wins.
        if (node == nullptr || node->windowsPartitionNumber != 0) continue;
        uint32_t number = entry.PartitionNumber;
        char letter = FindVolumeLetter(m_diskNumber, number);
        node->windowsPartitionNumber = number;
        // '?' tells a recognised partition without a letter from one that was not matched.
        // ReadVolumeInfo then asks for the root "?:\", gets no answer and leaves the name as set
        // below.
        node->driveLetter = letter != 0 ? letter : '?';
        // The type name goes in first as a fallback; ReadVolumeInfo replaces it with the file
        // system's name once the volume answers.
        std::snprintf(node->name, sizeof(node->name), "%s", GetPartitionTypeName(type));
        node->ReadVolumeInfo();
    }
    // The loop above passes over extended entries, so their containers in the top-level list are
    // named here.
    for (PartitionNode* node = m_firstPartition; node != nullptr; node = node->next)
        if (IsExtendedType(node->entry.type)) std::snprintf(node->name, sizeof(node->name), "EXTEND");
    return 0;
}

// Asks the opened volume for its device number instead of comparing names. False also covers a
// letter that cannot be opened or gives no number, so it does not prove the letter free.
bool LetterLeadsTo(char letter, int32_t diskNumber, uint32_t partitionNumber) {
    std::string name = VolumeDeviceName(letter);
    HANDLE volume = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) return false;
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(volume, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number), &returned,
                              nullptr);
    CloseHandle(volume);
    // The structure was zeroed beforehand, so without the size test a short answer could pass for
    // disk 0, partition 0.
    return ok && returned >= sizeof(number) && number.DeviceNumber == static_cast<DWORD>(diskNumber) &&
           number.PartitionNumber == partitionNumber;
}

// Opens up to 24 letters in turn and returns the first match. A and B are not tried, so a
// partition mounted at A as a last resort is not found here.
char FindVolumeLetter(int32_t diskNumber, uint32_t partitionNumber) {
    for (char letter = 'C'; letter <= 'Z'; ++letter)
        if (LetterLeadsTo(letter, diskNumber, partitionNumber)) return letter;
    return 0;
}

// driveLetter must be set before the call. If the first query fails, nothing changes; if the
// second fails, name and label are already replaced while the byte counts keep their old values.
bool PartitionNode::ReadVolumeInfo() {
    std::string root = VolumeRoot(driveLetter);
    char volumeName[256] = {};
    char fileSystem[32] = {};
    if (!GetVolumeInformationA(root.c_str(), volumeName, sizeof(volumeName), nullptr, nullptr, nullptr, fileSystem,
                               sizeof(fileSystem)))
        return false;
    volumeName[sizeof(volumeName) - 1] = 0;
    fileSystem[sizeof(fileSystem) - 1] = 0;
    std::snprintf(name, sizeof(name), "%.15s", fileSystem);
    std::snprintf(label, sizeof(label), "%.127s", volumeName);
    ULARGE_INTEGER freeForCaller, total, totalFree;
    if (!GetDiskFreeSpaceExA(root.c_str(), &freeForCaller, &total, &totalFree)) return false;
    // With disk quotas the caller may have less free space than the volume has, so both figures
    // are kept.
    freeBytesForCaller = freeForCaller.QuadPart;
    totalBytes = total.QuadPart;
    totalFreeBytes = totalFree.QuadPart;
    return true;
}

// ---- one volume's bitmap ----

CVolume::CVolume(char letter) : m_letter(UpperLetter(letter)) {}

// Both queries must succeed before a member is written, so a failure leaves the earlier values in
// place.
bool CVolume::GetVolumeParam() {
    std::string root = VolumeRoot(m_letter);
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    if (!GetDiskFreeSpaceA(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters))
        return false;
    char label[256] = {};
    char fileSystem[32] = {};
    if (!GetVolumeInformationA(root.c_str(), label, sizeof(label), nullptr, nullptr, nullptr, fileSystem,
                               sizeof(fileSystem)))
        return false;
    m_sectorsPerCluster = sectorsPerCluster;
    m_bytesPerSector = bytesPerSector;
    m_freeClusters = freeClusters;
    m_totalClusters = totalClusters;
    std::snprintf(m_fileSystem, sizeof(m_fileSystem), "%.31s", fileSystem);
    std::snprintf(m_label, sizeof(m_label), "%.255s", label);
    return true;
}

// Asks twice: a small probe learns the number of clusters, then a buffer of the right size takes
// the whole bitmap. The cluster and byte counts are set after the second answer has been checked
// and copied.
bool CVolume::GetVolumeBitMap() {
    std::string name = VolumeDeviceName(m_letter);
    HANDLE volume = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) return false;
    // The handle is closed before the error is set, because CloseHandle may itself change the
    // thread's last error.
    auto fail = [&](int code) {
        CloseHandle(volume);
        SetLastError(static_cast<DWORD>(code));
        return false;
    };

    STARTING_LCN_INPUT_BUFFER start{};  // cluster 0
    VOLUME_BITMAP_BUFFER probe{};
    DWORD returned = 0;
    // The probe has room for little more than the head, so ERROR_MORE_DATA is the usual answer and
    // still brings BitmapSize. A very small volume may fit and succeed outright.
    if (!DeviceIoControl(volume, FSCTL_GET_VOLUME_BITMAP, &start, sizeof(start), &probe, sizeof(probe), &returned,
                         nullptr)) {
        int code = LastErrorOr(ERROR_GEN_FAILURE);
        if (code != ERROR_MORE_DATA) {
            g_LogFile.WriteLog(LOG_ERR, "DeviceIoControl returned false, GetLastError() was not ERROR_MORE_DATA\n");
            return fail(code);
        }
    }
    uint64_t clusters = static_cast<uint64_t>(probe.BitmapSize.QuadPart);
    // The size comes from the volume: a bitmap whose bytes do not fit 32 bits is refused.
    uint64_t bitmapBytes = (clusters + 7) / 8;
    // The 9 extra bytes cover the slack in the buffer size below, so that size still fits the
    // DWORD passed to DeviceIoControl.
    if (bitmapBytes + kBitmapHeadSize + 9 > 0xFFFFFFFFull) return fail(ERROR_INVALID_DATA);
    std::vector<uint8_t> buffer;
    try {
        // Covers the 16-byte head, a partly filled last byte and some slack: 1001 clusters give
        // 125 + 25 = 150 bytes, where 16 + 126 = 142 are needed.
        buffer.assign(static_cast<size_t>(clusters / 8 + 25), 0);
    } catch (const std::bad_alloc&) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    returned = 0;
    if (!DeviceIoControl(volume, FSCTL_GET_VOLUME_BITMAP, &start, sizeof(start), buffer.data(),
                         static_cast<DWORD>(buffer.size()), &returned, nullptr)) {
        // The error is fetched before logging, which could overwrite it.
        int code = LastErrorOr(ERROR_GEN_FAILURE);
        g_LogFile.WriteLog(LOG_ERR, "Couldn't properly read volume bitmap\n");
        return fail(code);
    }
    // The second answer must describe the same volume and bring all its bytes.
    VOLUME_BITMAP_BUFFER head{};
    std::memcpy(&head, buffer.data(), kBitmapHeadSize);
    // The volume may have been resized between the two calls. For 1001 clusters, fewer than 142
    // returned bytes are refused too, so zeros left in the buffer do not pass for free clusters.
    if (static_cast<uint64_t>(head.BitmapSize.QuadPart) != clusters || returned < kBitmapHeadSize + bitmapBytes) {
        g_LogFile.WriteLog(LOG_ERR, "Couldn't properly read volume bitmap\n");
        return fail(ERROR_INVALID_DATA);
    }
    try {
        m_bitmap.assign(buffer.begin() + kBitmapHeadSize, buffer.begin() + kBitmapHeadSize + bitmapBytes);
    } catch (const std::bad_alloc&) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    m_clusters = clusters;
    m_bitmapBytes = static_cast<uint32_t>(bitmapBytes);
    g_LogFile.WriteLog(LOG_DBG, "bitmap length:%u \n", static_cast<uint32_t>(clusters));
    CloseHandle(volume);
    return true;
}

// Bits run from the lowest up: cluster 10 is bit 2 of byte 1. The range test compares clusters,
// not bytes, because the last byte may hold padding bits past the end.
bool CVolume::IsClusterUsed(uint64_t cluster) const {
    if (m_bitmap.empty() || cluster >= m_clusters) return true;
    return (m_bitmap[cluster / 8] >> (cluster % 8)) & 1;
}

// Without a bitmap m_clusters is 0, so the count is 0 even though IsClusterUsed answers true for a
// single cluster.
uint64_t CVolume::GetUsedClusters() const {
    uint64_t used = 0;
    for (uint64_t c = 0; c < m_clusters; ++c) used += IsClusterUsed(c) ? 1 : 0;
    return used;
}

// Before GetVolumeParam has run, the sectors per cluster are 0 and so is the result. With 8
// sectors per cluster, 1000 used clusters give 8000.
uint32_t CVolume::GetUsedSectors() const {
    if (m_bitmap.empty()) g_LogFile.WriteLog(LOG_ERR, "no bitmap.\n");
    return static_cast<uint32_t>(GetUsedClusters() * m_sectorsPerCluster);
}

// The first line is counted from the bitmap, the second repeats what GetVolumeParam stored, so the
// two can differ if the volume was written to between the calls.
void CVolume::LogClusterCounts() const {
    if (m_bitmap.empty()) g_LogFile.WriteLog(LOG_ERR, "no bitmap.\n");
    uint64_t used = GetUsedClusters();
    uint64_t free = m_clusters - used;
    g_LogFile.WriteLog(LOG_NOR, "FreeClusters %u user %u TotalClusters %u \n", static_cast<uint32_t>(free),
                       static_cast<uint32_t>(used), static_cast<uint32_t>(free + used));
    g_LogFile.WriteLog(LOG_NOR, "SectorsPerCluster %u  BytesPerSector %u FreeClusters %u TotalClusters %u \n",
                       m_sectorsPerCluster, m_bytesPerSector, m_freeClusters, m_totalClusters);
}

// ---- letters ----

uint32_t network_letters_in_use() {
    LPBYTE buffer = nullptr;
    DWORD read = 0, total = 0;
    // NetUseEnum allocates the buffer, which must go back through NetApiBufferFree on either path.
    // A failed query counts as no network letters.
    if (NetUseEnum(nullptr, 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr) != NERR_Success) {
        if (buffer != nullptr) NetApiBufferFree(buffer);
        return 0;
    }
    uint32_t mask = 0;
    const USE_INFO_0* uses = reinterpret_cast<const USE_INFO_0*>(buffer);
    for (DWORD i = 0; i < read; ++i) {
        const auto* local = uses[i].ui0_local;
        // Connections without a local device name (or with one that is no letter) hold none.
        if (local != nullptr && local[0] >= 'A' && local[0] <= 'Z') mask |= 1u << (local[0] - 'A');
    }
    if (buffer != nullptr) NetApiBufferFree(buffer);
    return mask;
}

// Reserves nothing: the letter may be taken right after the call. With C and D held, bits 2 and 3
// are set and 'E' is returned.
char ChooseTemporaryLetter() {
    uint32_t taken = GetLogicalDrives() | network_letters_in_use();
    for (char letter = 'C'; letter <= 'Z'; ++letter)
        if ((taken & (1u << (letter - 'A'))) == 0) return letter;
    return 'A';
}

// Points the letter straight at the partition just long enough to learn the volume's unique name,
// then mounts that name at the same letter. The raw definition has to go first, since
// SetVolumeMountPoint refuses a letter in use.
int MountPartition(int32_t diskNumber, char letter, uint32_t partitionNumber) {
    char target[64];
    std::snprintf(target, sizeof(target), "\\Device\\Harddisk%u\\Partition%u", static_cast<unsigned>(diskNumber),
                  partitionNumber);
    char device[3] = {letter, ':', 0};
    char mountPoint[4] = {letter, ':', '\\', 0};
    if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, device, target)) return LastErrorOr(ERROR_GEN_FAILURE);
    char volumeName[260] = {};
    if (!GetVolumeNameForVolumeMountPointA(mountPoint, volumeName, sizeof(volumeName))) {
        int code = LastErrorOr(ERROR_GEN_FAILURE);
        std::printf("GetVolumeNameForVolumeMountPoint failed(%d).\n", code);
        // The exact match removes the definition made above and leaves one that another program
        // may have put on the same letter.
        DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, device, target);
        return code;
    }
    if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, device, target))
        std::printf("DefineDosDevice failed(%d).\n", LastErrorOr(ERROR_GEN_FAILURE));
    if (!SetVolumeMountPointA(mountPoint, volumeName)) {
        int code = LastErrorOr(ERROR_GEN_FAILURE);
        std::printf("SetVolumeMountPoint failed(%d).\n", code);
        return code;
    }
    return 0;
}

namespace {

// Uses the bit order of GetLogicalDrives, so 'C' gives 4. The letter must be an upper-case one
// from A to Z.
constexpr DWORD LetterBit(char letter) { return 1u << (letter - 'A'); }

// C to Z less the letters of network connections, as a temporary letter is chosen.
DWORD TemporaryLetterCandidates() {
    // Letters of local drives are not masked out here, unlike in ChooseTemporaryLetter.
    DWORD candidates = 0;
    for (char letter = 'C'; letter <= 'Z'; ++letter) candidates |= LetterBit(letter);
    return candidates & ~network_letters_in_use();
}

}  // namespace

// On success the claim stays held and the caller must end it with RemoveTemporaryLetter. A failed
// try gives its claim back before the next, and the loop ends because each claimed letter leaves
// the candidates.
int MountTemporaryLetter(int32_t diskNumber, uint32_t partitionNumber, char* letter) {
    DWORD candidates = TemporaryLetterCandidates();
    bool lastResort = false;
    int result = ERROR_NO_MORE_ITEMS;
    *letter = 'A';
    for (;;) {
        char claimed = 0;
        DWORD claim = platform::ClaimDriveLetter(candidates, &claimed);
        if (claim == ERROR_NO_MORE_ITEMS && !lastResort) {
            // Every letter from C is taken: A is the one left.
            lastResort = true;
            candidates = LetterBit('A');
            continue;
        }
        // Once the letters run out, the error of the last mount says more than "no more items".
        // Another claim error is returned as it is.
        if (claim != 0) return claim == ERROR_NO_MORE_ITEMS ? result : static_cast<int>(claim);
        *letter = claimed;
        // Taken out before the try, or the released letter could be claimed again without end.
        candidates &= ~LetterBit(claimed);
        result = MountPartition(diskNumber, claimed, partitionNumber);
        // The claim keeps other readers of this program off the letter, not every program:
        // what the letter leads to once mounted is looked at, as letters are found.
        if (result == 0 && LetterLeadsTo(claimed, diskNumber, partitionNumber)) return 0;
        if (result == 0) {
            g_LogFile.WriteLog(LOG_WRN, "letter %C leads to another volume, the next letter is tried.\n", claimed);
            char mountPoint[4] = {claimed, ':', '\\', 0};
            DeleteVolumeMountPointA(mountPoint);
            result = ERROR_ALREADY_EXISTS;
        } else {
            g_LogFile.WriteLog(LOG_DBG, "letter %C cannot be mounted(%d), the next letter is tried.\n", claimed, result);
        }
        platform::ReleaseDriveLetter(claimed);
    }
}

// The mount point goes before the claim, so the letter is not offered to others while it still
// leads to the partition.
void RemoveTemporaryLetter(char letter) {
    char mountPoint[4] = {letter, ':', '\\', 0};
    DeleteVolumeMountPointA(mountPoint);
    platform::ReleaseDriveLetter(letter);
}
