// The Windows volumes on a disk's partitions: letters, file-system names, labels, free
// space, the used-cluster bitmap, network letters and temporary letters.
#pragma once

#include <cstdint>
#include <vector>

#include "disk/Disk.h"

class CVolume {
public:
    explicit CVolume(char letter);
    ~CVolume() = default;
    CVolume(const CVolume&) = delete;
    CVolume& operator=(const CVolume&) = delete;

    bool GetVolumeParam();
    // False with the Windows error as the thread's last error.
    bool GetVolumeBitMap();
    // True for a used cluster, and for every cluster at or past the end of the bitmap, so
    // that a scan over free clusters stops there.
    bool IsClusterUsed(uint64_t cluster) const;
    uint32_t GetUsedSectors() const;
    uint64_t GetUsedClusters() const;
    void LogClusterCounts() const;
    void FreeBitmap() { m_bitmap.clear(); m_bitmap.shrink_to_fit(); m_bitmapBytes = 0; m_clusters = 0; }

    PartitionNode* m_partition = nullptr;
    std::vector<uint8_t> m_bitmap;
    uint32_t m_bitmapBytes = 0;
    uint64_t m_clusters = 0;
    uint32_t m_sectorsPerCluster = 0;
    uint32_t m_bytesPerSector = 0;
    uint32_t m_freeClusters = 0;
    uint32_t m_totalClusters = 0;
    char m_letter = 0;
    char m_label[256] = {};
    char m_fileSystem[32] = {};
};

// The letter whose volume is partition partitionNumber of disk diskNumber, or 0.
char FindVolumeLetter(int32_t diskNumber, uint32_t partitionNumber);
// Whether the volume of letter is partition partitionNumber of disk diskNumber.
bool LetterLeadsTo(char letter, int32_t diskNumber, uint32_t partitionNumber);

// Drive letters held by network connections: bit 0 for A.
uint32_t network_letters_in_use();

// The first of C-Z that no drive and no network connection holds; 'A' when all are held.
char ChooseTemporaryLetter();

// Gives partition partitionNumber of disk diskNumber the mount point "<letter>:\".
// 0 or the Windows error.
int MountPartition(int32_t diskNumber, char letter, uint32_t partitionNumber);

// Gives a partition without a letter a temporary one for its reading: the first free
// letter from C (A when C-Z are all taken, as ChooseTemporaryLetter picks it), claimed
// for this process so that no other program takes it meanwhile, then mounted and
// checked to lead to the partition. A letter that does not mount, or leads elsewhere
// because another program defined it meanwhile, is given up and the next one tried.
// 0 with *letter set, or the error of the last try with *letter the last one tried.
int MountTemporaryLetter(int32_t diskNumber, uint32_t partitionNumber, char* letter);
// Removes a temporary letter's mount point and gives up its claim.
void RemoveTemporaryLetter(char letter);
