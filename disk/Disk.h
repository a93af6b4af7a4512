// The physical disk: sector I/O, the partition tree read from the MBR and the EBR chain,
// the drive layout, the disk's size and model text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/records/PartitionNode.h"
#include "imagestore/RawFile.h"

// What the MBR says of the table's shape. An image's table stops at the first empty
// slot, as reading does, so a used slot after an empty one cannot be carried; an MBR
// without its signature holds no partitions at all.
struct TableShape {
    bool signature = false;
    int emptySlot = -1;       // the first empty MBR slot (0-3), or -1
    int usedAfterEmpty = -1;  // a used slot after it, or -1
};

class CDisk {
public:
    CDisk() = default;
    virtual ~CDisk();
    CDisk(const CDisk&) = delete;
    CDisk& operator=(const CDisk&) = delete;

    // The count on success, 0 on failure (the Windows error is the last error).
    virtual DWORD ReadSectors(void* buffer, uint32_t sector, uint32_t count);
    virtual DWORD WriteSectors(const void* buffer, uint32_t sector, uint32_t count);
    // The same at a sector number counted in 64 bits (a partition's start plus an offset):
    // sectors past 2^32 - 1 are none of this disk's, and fail with ERROR_INVALID_PARAMETER.
    DWORD ReadSectorsAt(void* buffer, uint64_t sector, uint32_t count);
    DWORD WriteSectorsAt(const void* buffer, uint64_t sector, uint32_t count);

    // Opens "\\.\PHYSICALDRIVE<disk number>", for reading and writing unless told
    // otherwise; nothing when the handle is open already. 0 or the Windows error.
    int OpenHandle(DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE);
    // The whole set-up: handle, partition tree, volume data, model text and drive layout.
    int Open(int32_t diskNumber);
    // The same for a disk that is only read, as an image is made of it: its handle reads
    // and shares reading only, so no program writes the disk meanwhile, and it fails with
    // ERROR_SHARING_VIOLATION while one does.
    int OpenForReading(int32_t diskNumber);
    // Reads the tree from the open handle (opening it first for a disk number >= 0).
    int ReadPartitionTable();
    // The logical partitions of one extended partition, numbered on from *nextNumber.
    int Read_Extend_Partition(PartitionNode* extended, int32_t* nextNumber);

    uint64_t GetDiskSize();
    // The MBR and every stored EBR: 0, -1 when size is too small (used 0), or the error.
    int GetDiskPartMbr(uint8_t* buffer, int32_t size, int32_t* used);
    // The partitions that hold data, in tree order: the primary ones in table order, each
    // extended one replaced by its logical partitions (one without any stands for itself).
    std::vector<PartitionNode*> LeafPartitions() const;
    PartitionNode* FindPartition(int32_t number);
    int32_t GetPartitionNumber(char letter);
    char GetPartitionLetter(int32_t number);
    static bool DiskExists(int32_t diskNumber);
    static int FlushVolume(PartitionNode* node);

    // Drive layout, letters, names, labels and space of the partitions.
    int ReadVolumes();
    int ReadDriveLayout();
    // The drive layout read last, through its records: the head (count, signature), and
    // entry index, zero when the layout does not hold it.
    DRIVE_LAYOUT_INFORMATION DriveLayoutHead() const;
    PARTITION_INFORMATION DriveLayoutEntry(uint32_t index) const;
    int ReadModel();
    void FreePartitions();
    // Why an image of this disk would not hold its partitions (from the MBR read last), as
    // a line for the user; empty when it would.
    std::string UncarriedTableReason() const;

    CRawFile m_file;
    PartitionNode* m_firstPartition = nullptr;
    int32_t m_diskNumber = -1;
    uint32_t m_signature = 0;
    std::vector<uint8_t> m_driveLayout;
    char m_model[128] = {};
    TableShape m_tableShape;
};

// The size of a disk from a handle of its own; 0 when it cannot be opened.
uint64_t GetPhysicalDiskSize(int32_t diskNumber);

// The Windows device names of disk n and of the volume of a drive letter.
std::string PhysicalDriveName(int32_t diskNumber);
std::string VolumeDeviceName(char letter);
