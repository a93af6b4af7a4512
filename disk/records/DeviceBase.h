// The device interface through which images are made from and written to disks and
// folders, the control a reading device reports to, and the record streams that make up
// every packet's payload. The devices themselves and their factories are the disk
// library's (disk/Devices.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Win32.h"

class CKESPDataFile;
class CReadDeviceControl;
struct PartitionNode;

// One pipeline buffer: while a device fills it, 16 bytes for the packet header and then
// whole records.
constexpr uint32_t DATA_QUEUE_CAPACITY = 0x100000;

struct data_queue {
    uint32_t capacity = DATA_QUEUE_CAPACITY;
    uint32_t length = 0;
    uint8_t data[DATA_QUEUE_CAPACITY];

    uint32_t FreeRoom() const { return capacity - length; }
    uint8_t* Tail() { return data + length; }
};

class CKespDeviceBase {
public:
    virtual ~CKespDeviceBase() = default;
    virtual int BeginWrite() { return 0; }
    virtual int EndWrite() { return 0; }
    virtual int OpenRead() { return 0; }
    virtual int OpenWrite(CKESPDataFile* /*imageFile*/) { return 0; }
    virtual int ReadData(CReadDeviceControl* control) = 0;
    virtual uint64_t GetSize() { return 0; }
    // 0 with the MBR and EBR sectors in buffer and *used set, -1 when size is too small,
    // or an error code. The base leaves *used untouched.
    virtual int GetDiskPartMbr(uint8_t* /*buffer*/, int32_t /*size*/, int32_t* /*used*/) { return 0; }
    virtual std::vector<PartitionNode*>* GetPartitions() { return nullptr; }
    virtual std::vector<std::string>* GetRoots() { return nullptr; }
    // Writes the one record at record; bytesLeft counts the payload from there to its end.
    virtual int WriteData(const uint8_t* /*record*/, uint32_t bytesLeft, uint32_t* consumed) {
        *consumed = bytesLeft;
        return 0;
    }
};

class CReadDeviceControl {
public:
    virtual data_queue* GetIdleBuffer() = 0;
    virtual void ReturnIdle(data_queue* buffer) = 0;
    virtual void PushFilled(data_queue* buffer) = 0;
    virtual bool IsStopped() = 0;
    virtual void BeginProgress() = 0;
    virtual void AddBytes(uint32_t bytes) = 0;
    virtual void BeginPartition(uint32_t partitionNumber, uint64_t bytesToRead) = 0;
    virtual void CountBlock() = 0;
    virtual void SetRootFolder(const char* rootPath) = 0;
    virtual void SetFolderTotals(const char* rootPath, uint32_t folders, uint32_t files, uint64_t bytes) = 0;
    virtual void EnterFolder(const char* folderPath) = 0;
    virtual void EnterFile(const char* filePath, uint64_t fileSize) = 0;

protected:
    ~CReadDeviceControl() = default;
};

// Record streams. A payload is whole records back to back; disk images hold disk block
// records, folder images folder and file records told apart by FILE_ATTRIBUTE_DIRECTORY.

constexpr uint32_t DISK_BLOCK_HEADER_SIZE = 12;
constexpr uint32_t FOLDER_RECORD_HEADER_SIZE = 40;
constexpr uint32_t FILE_RECORD_HEADER_SIZE = 60;
// A packet's payload: 1 MB less the packet header.
constexpr uint32_t RECORD_PAYLOAD_MAX = DATA_QUEUE_CAPACITY - 16;

struct DiskBlockRecord {
    uint32_t partition = 0;    // 0 for the disk itself
    uint32_t firstSector = 0;  // absolute for partition 0, else from the partition's start
    uint32_t sectorCount = 0;
    const uint8_t* sectors = nullptr;
    uint32_t length = 0;  // 12 + 512 x sectorCount
};

struct FolderRecord {
    uint32_t attributes = FILE_ATTRIBUTE_DIRECTORY;
    uint32_t rootIndex = 0;
    FILETIME creationTime = {};
    FILETIME lastAccessTime = {};
    FILETIME lastWriteTime = {};
    const char* name = nullptr;  // relative to the root, '\'-separated, NUL-terminated
    uint32_t nameLength = 0;     // with the NUL
    uint32_t length = 0;         // 40 + nameLength
};

struct FileRecord {
    uint32_t attributes = 0;
    uint32_t rootIndex = 0;
    FILETIME creationTime = {};
    FILETIME lastAccessTime = {};
    FILETIME lastWriteTime = {};
    uint64_t fileSize = 0;
    uint64_t chunkOffset = 0;
    uint32_t chunkLength = 0;
    const char* name = nullptr;
    uint32_t nameLength = 0;
    const uint8_t* chunk = nullptr;
    uint32_t length = 0;  // 60 + nameLength + chunkLength
};

// A FILETIME as records and image headers store it: the low word, then the high word.
FILETIME GetFileTimeLe(const uint8_t* p);
void PutFileTimeLe(uint8_t* p, const FILETIME& time);

// Decoders take the bytes left in the payload from the record on; a record whose header
// or declared lengths reach past them, or whose name is not a safe relative path, is
// refused with ERROR_INVALID_DATA and no byte outside them is read.
int DecodeDiskBlockRecord(const uint8_t* record, uint32_t bytesLeft, DiskBlockRecord* out);
int DecodeFolderRecord(const uint8_t* record, uint32_t bytesLeft, FolderRecord* out);
int DecodeFileRecord(const uint8_t* record, uint32_t bytesLeft, FileRecord* out);
// True for a folder record: the directory attribute of its first word. Needs 4 bytes.
bool IsFolderRecord(const uint8_t* record);

// Encoders write at "at", which has room bytes; each returns the bytes written, or 0 when
// the record does not fit (nothing is written then).
uint32_t EncodeDiskBlockHeader(uint8_t* at, uint32_t room, uint32_t partition, uint32_t firstSector,
                               uint32_t sectorCount);
uint32_t EncodeFolderRecord(uint8_t* at, uint32_t room, const FolderRecord& record);
// Writes the header and the name of a file chunk record; the chunkLength bytes of the
// chunk go right after (at + the result), where the caller reads them.
uint32_t EncodeFileRecordHeader(uint8_t* at, uint32_t room, const FileRecord& record);

// The chunking of a file: with free room F in the current buffer, a record header of H
// bytes and R bytes of the file not yet recorded, either a new buffer is needed first or
// the next chunk is chunkLength bytes (the rest of the file when last is set).
struct FileChunkPlan {
    bool newBuffer = false;
    uint32_t chunkLength = 0;
    bool last = false;
};
FileChunkPlan PlanFileChunk(uint32_t freeRoom, uint32_t headerSize, uint64_t remaining);
