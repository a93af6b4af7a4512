// The image file: a header area, a first-level directory of blocks, and blocks that each
// hold a second-level directory and their packets back to back.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "imagestore/RawFile.h"

class CKespDeviceBase;
// The records of the type parts (imagestore/DiskDataFile.h, imagestore/FolderDataFile.h).
struct PartitionRecord;
struct PartitionTableSlot;
struct RootFolderRecord;

constexpr uint32_t IMAGE_MAGIC = 0x09172635;
constexpr uint32_t IMAGE_TYPE_DISK = 0x01020304;
constexpr uint32_t IMAGE_TYPE_FOLDER = 0x01020306;
constexpr uint32_t IMAGE_UNIT = 4096;
constexpr uint32_t IMAGE_BASE_HEADER_SIZE = 40;
constexpr uint32_t TOP_DIR_MAX = 1024;
constexpr uint32_t SEC_DIR_MAX = 102400;
constexpr uint32_t FIRST_DIR_ENTRY_SIZE = 16;
constexpr uint32_t SECOND_DIR_ENTRY_SIZE = 8;
// The largest header area a reader accepts: far above what any disk or folder header
// needs, and small enough that a damaged length never asks for a huge buffer.
constexpr uint32_t IMAGE_HEAD_MAX = 16 * 1024 * 1024;
// A second-level entry keeps a packet's length in 24 bits and its distance in 40.
constexpr uint32_t IMAGE_PACKET_LENGTH_MAX = 0xFFFFFF;

// Offsets of the base header fields.
constexpr uint32_t HEADER_MAGIC = 0;
constexpr uint32_t HEADER_CHECK_SUM = 4;
constexpr uint32_t HEADER_TYPE = 8;
constexpr uint32_t HEADER_UNIT = 12;
constexpr uint32_t HEADER_HEAD_LENGTH = 16;
constexpr uint32_t HEADER_FILE_SIZE = 20;
constexpr uint32_t HEADER_PACKET_COUNT = 28;
constexpr uint32_t HEADER_TOP_DIR_MAX = 32;
constexpr uint32_t HEADER_SEC_DIR_MAX = 36;

// A second-level entry: a 40-bit distance from the block start and a 24-bit length.
struct SecondDirEntry {
    uint64_t distance = 0;
    uint32_t length = 0;
};
SecondDirEntry DecodeSecondDirEntry(const uint8_t* bytes);
void EncodeSecondDirEntry(uint8_t* bytes, const SecondDirEntry& entry);

// A first-level entry: the block's packet count and its position in units of 4096.
struct FirstDirEntry {
    uint32_t count = 0;
    uint64_t unit = 0;
};
FirstDirEntry DecodeFirstDirEntry(const uint8_t* bytes);
void EncodeFirstDirEntry(uint8_t* bytes, const FirstDirEntry& entry);

class CKESPDataFile {
public:
    explicit CKESPDataFile(const char* path);
    // A header-only image from received header bytes (the client): no file and no path.
    CKESPDataFile(uint32_t headerLength, const uint8_t* headerBytes);
    virtual ~CKESPDataFile();
    CKESPDataFile(const CKESPDataFile&) = delete;
    CKESPDataFile& operator=(const CKESPDataFile&) = delete;

    virtual bool IsValid();
    virtual int OpenRead();
    virtual int OpenWrite(CKespDeviceBase* device);
    virtual uint32_t GetHeadLength();
    virtual int BuildHeader();
    virtual int ReadHeader();
    virtual void FillHeader();
    virtual void PrintInfo();
    virtual uint32_t GetPartitionStart(int partitionNumber);
    virtual std::vector<std::string>* GetRoots();
    virtual void SetRootStats(uint32_t rootIndex, uint32_t folders, uint32_t files, uint64_t bytes);
    virtual uint64_t GetNeededSize();
    virtual int ParseHeader();

    // The type part, read only here: callers that hold an image of either kind ask it, and
    // an image of the other kind answers with nothing.
    // Folder images: the root records that lie whole inside the header, in order.
    virtual std::vector<RootFolderRecord> GetRootRecords() const;
    // Disk images: the disk's size in bytes, the stored partition-table sectors (the MBR,
    // then each EBR chain; only whole sectors inside the header), the table entry of a
    // partition number (null when the header does not describe it), the count of
    // partitions the last parse entered in the table, and the partition records.
    virtual uint64_t GetDiskSize() const;
    virtual std::span<const uint8_t> GetTableSectors() const;
    virtual const PartitionTableSlot* GetPartitionEntry(int partitionNumber) const;
    virtual uint32_t GetTableCount() const;
    virtual const std::vector<PartitionRecord>& GetRecords() const;

    // 0 and the type when path is a valid image; -1 when it is not; else the error.
    static int GetImageType(const char* path, uint32_t* type);

    int WritePacket(const uint8_t* packet, uint32_t length);
    // Writes the final header and directories. The file is not an image yet: its magic
    // stays 0 until MarkComplete, which the writer's owner calls only once every step of
    // the job has succeeded, so a file left by a failed or stopped create never verifies.
    int FinishImage();
    int MarkComplete();
    int ReadPacket(uint32_t index, uint8_t* buffer, uint32_t max, uint32_t* length);
    // The bytes all packets expand to, as their headers state (no packet is expanded):
    // 0 with the sum, -1 for an image whose directory is not read (a received header), or
    // the error of the first packet that cannot be read.
    int GetExpandedBytes(uint64_t* bytes);
    // A packet's length as the directory gives it (not cut to any maximum) and its offset
    // in the file; 0 when the directories do not locate it. Like ReadPacket they load the
    // packet's block directory into the object, so one object serves one thread.
    uint32_t GetPacketLength(uint32_t index);
    uint64_t GetPacketPosition(uint32_t index);
    // Up to max bytes of a packet from offset: 0 and *length, or -1 when the packet is not
    // located, max is 0 or offset is not inside the packet; else the read's error.
    int ReadPacketAt(uint32_t index, uint32_t offset, uint8_t* buffer, uint32_t max, uint32_t* length);
    int ReadAt(uint64_t offset, void* buffer, uint32_t length);
    int WriteAt(uint64_t offset, const void* buffer, uint32_t length);

    // The header area as written or read, and the number of bytes it holds.
    const uint8_t* GetHeader() const { return m_header.get(); }
    uint32_t GetHeaderSize() const { return m_headerSize; }
    const std::string& GetPath() const { return m_path; }
    // Base header fields from the header bytes (0 when the header holds fewer than 40).
    uint32_t GetHeaderField(uint32_t offset) const;
    uint64_t GetHeaderFileSize() const;
    // The open image file's length on disk, as reading the header found it (0 before).
    uint64_t GetFileLength() const { return m_fileLength; }

    // Directory sizes a writer uses; the defaults are TOP_DIR_MAX and SEC_DIR_MAX. Smaller
    // ones make small images whose block and directory limits are quick to reach.
    void SetDirectorySizes(uint32_t topDirMax, uint32_t secDirMax);

protected:
    // Allocates a zeroed header area of size bytes; 0 or the Windows error.
    int AllocateHeader(uint32_t size);
    // The end of a subclass's header build: its type, no packets yet, the base fields.
    void CompleteHeader(uint32_t type);

    std::unique_ptr<uint8_t[]> m_firstDir;
    uint32_t m_currentBlock = 0;
    std::unique_ptr<uint8_t[]> m_secondDir;
    uint32_t m_usedEntries = 0;
    uint64_t m_writePosition = 0;
    uint64_t m_firstDirPosition = 0;
    uint64_t m_blockPosition = 0;
    std::unique_ptr<uint8_t[]> m_header;
    uint32_t m_headLength = 0;
    uint32_t m_type = 0;
    uint64_t m_fileSize = 0;
    uint32_t m_checkSum = 0;
    uint32_t m_packetCount = 0;
    CRawFile m_file;
    std::string m_path;
    uint32_t m_topDirMax = TOP_DIR_MAX;
    uint32_t m_secDirMax = SEC_DIR_MAX;
    CKespDeviceBase* m_device = nullptr;
    // Writing: the header carries the image magic only once the image is complete.
    bool m_complete = false;

    // Bytes the header buffer holds; every header field read stays below it.
    uint32_t m_headerSize = 0;
    // Reading: the image file's length, against which every extent is checked.
    uint64_t m_fileLength = 0;

private:
    int LoadSecondDir(uint32_t block);
    bool LocatePacket(uint32_t index, uint32_t* block, uint32_t* entry);
    // The packet's directory entry and file offset, its block directory loaded.
    bool FindPacket(uint32_t index, SecondDirEntry* entry, uint64_t* position);
};

// A new image object of the type: disk or folder image; null for another type.
CKESPDataFile* CreateDataFile(uint32_t type, const char* path);
