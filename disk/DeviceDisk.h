// The device of disk images: reading turns a physical disk into disk block records (its
// first 128 sectors, then the used clusters of each selected partition, or every sector
// of a partition without a readable volume); writing puts each record's sectors back and
// at the end writes the partition table sectors of the image header and fixes the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "disk/Disk.h"
#include "disk/records/DeviceBase.h"

class CVolume;

class CKespDeviceDisk : public CKespDeviceBase {
public:
    // The writing form: opens the disk's handle (a negative number writes nothing).
    explicit CKespDeviceDisk(int32_t diskNumber);
    // The reading form, with the partitions selected for reading.
    CKespDeviceDisk(int32_t diskNumber, const std::vector<int32_t>& partitions);
    ~CKespDeviceDisk() override = default;

    int BeginWrite() override;
    int EndWrite() override;
    int OpenRead() override;
    int OpenWrite(CKESPDataFile* imageFile) override;
    int ReadData(CReadDeviceControl* control) override;
    uint64_t GetSize() override;
    int GetDiskPartMbr(uint8_t* buffer, int32_t size, int32_t* used) override;
    std::vector<PartitionNode*>* GetPartitions() override { return &m_selectedPartitions; }
    int WriteData(const uint8_t* record, uint32_t bytesLeft, uint32_t* consumed) override;

    std::unique_ptr<CDisk> m_disk;
    CKESPDataFile* m_imageFile = nullptr;
    CReadDeviceControl* m_control = nullptr;
    std::vector<int32_t> m_selectedNumbers;
    std::vector<PartitionNode*> m_selectedPartitions;
    int32_t m_diskNumber = -1;

private:
    int OpenWriteDisk();
    // Whether the partition is read: every one when none was selected.
    bool IsSelected(const PartitionNode* node) const;
    int ReadFirstSectors();
    int ReadPartition(PartitionNode* node);
    // Where a volume's clusters lie in its partition: the sectors before cluster 0 (a FAT
    // data area's start), the sectors past the last cluster that belong to the volume (an
    // NTFS alternate boot sector), or readWhole when the boot sector does not tell.
    struct ClusterLayout {
        uint32_t dataStart = 0;
        uint64_t tailStart = 0;
        uint64_t tailEnd = 0;
        bool readWhole = false;
    };
    int FindClusterLayout(PartitionNode* node, const CVolume& volume, uint32_t spc, ClusterLayout* layout);
    int ReadUsedClusters(PartitionNode* node, CVolume& volume);
    // The used clusters' sectors, in runs that fill the buffers; spc sectors per cluster.
    int AppendUsedClusters(PartitionNode* node, const CVolume& volume, uint32_t spc, uint32_t dataStart);
    int ReadWholePartition(PartitionNode* node);
    // Appends count sectors from partition sector first as records, splitting them over
    // buffers; pushEach hands each buffer on after its record.
    int AppendSectors(PartitionNode* node, uint32_t first, uint32_t count, bool pushEach);
    bool TakeBuffer(const char* waitMessage);
    void PushCurrent();
    // Hands on a buffer with no room left for a sector; an empty one is an error.
    int PushFullBuffer();
    int WritePartitionTableSectors();

    data_queue* m_currentBuffer = nullptr;
};

// The sectors of a FAT volume before its data area (where cluster 2 starts), from its
// boot sector; 0 when the boot sector is not that of a FAT volume.
uint32_t FatDataStart(const uint8_t* bootSector);
