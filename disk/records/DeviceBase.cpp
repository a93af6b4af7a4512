/*
 * Writes and reads the records that carry disk blocks, folders and files, with numbers stored
 * little-endian at fixed offsets whatever the host's byte order. A decoder checks the lengths
 * against the bytes left, fills a local record and copies it to *out once everything has passed,
 * so a refused record leaves *out alone. The name, sectors and chunk pointers lead into the
 * caller's buffer, which must outlive them. Encoders return the bytes they wrote, or 0 without
 * writing when the room is too small; for blocks and files the data itself is left to the caller.
 * PlanFileChunk settles how much of a file goes into the next record.
 */
#include "disk/records/DeviceBase.h"

#include <cstring>

#include "disk/records/RecordName.h"
#include "platform/kernel/LittleEndian.h"

using platform::GetU32Le;
using platform::GetU64Le;
using platform::PutU32Le;
using platform::PutU64Le;

// Takes 8 bytes, low half first, byte by byte, so p needs no alignment.
FILETIME GetFileTimeLe(const uint8_t* p) {
    FILETIME time;
    time.dwLowDateTime = GetU32Le(p);
    time.dwHighDateTime = GetU32Le(p + 4);
    return time;
}

void PutFileTimeLe(uint8_t* p, const FILETIME& time) {
    PutU32Le(p, time.dwLowDateTime);
    PutU32Le(p + 4, time.dwHighDateTime);
}

namespace {

// The fields that folder and file records share: attributes, reserved, root index and the
// three times (36 bytes).
void PutCommonFields(uint8_t* at, uint32_t attributes, uint32_t rootIndex, const FILETIME& creation,
                     const FILETIME& lastAccess, const FILETIME& lastWrite) {
    PutU32Le(at, attributes);
    // The reserved field is written as 0 so that no stale buffer bytes go out; GetCommonFields
    // skips it.
    PutU32Le(at + 4, 0);
    PutU32Le(at + 8, rootIndex);
    PutFileTimeLe(at + 12, creation);
    PutFileTimeLe(at + 20, lastAccess);
    PutFileTimeLe(at + 28, lastWrite);
}

// The shared fields read back; the caller checks the directory bit.
template <typename Record>
void GetCommonFields(const uint8_t* at, Record* r) {
    r->attributes = GetU32Le(at);
    r->rootIndex = GetU32Le(at + 8);
    r->creationTime = GetFileTimeLe(at + 12);
    r->lastAccessTime = GetFileTimeLe(at + 20);
    r->lastWriteTime = GetFileTimeLe(at + 28);
}

// A name of nameLength bytes (NUL included) at name, lying inside the payload already.
bool CheckName(const uint8_t* name, uint32_t nameLength) {
    // The zero test must come first: nameLength - 1 would wrap and read far outside the record.
    if (nameLength == 0 || name[nameLength - 1] != 0) return false;
    const char* text = reinterpret_cast<const char*>(name);
    // Judges the text up to the first NUL, which is what later users of the name as a C string
    // will see.
    return IsSafeRecordName(text, strnlen(text, nameLength));
}

}  // namespace

// Reads the first 4 bytes, so the caller must have that many left. This bit is what tells a folder
// record from a file record.
bool IsFolderRecord(const uint8_t* record) { return (GetU32Le(record) & FILE_ATTRIBUTE_DIRECTORY) != 0; }

int DecodeDiskBlockRecord(const uint8_t* record, uint32_t bytesLeft, DiskBlockRecord* out) {
    if (bytesLeft < DISK_BLOCK_HEADER_SIZE) return ERROR_INVALID_DATA;
    DiskBlockRecord r;
    r.partition = GetU32Le(record);
    r.firstSector = GetU32Le(record + 4);
    r.sectorCount = GetU32Le(record + 8);
    // Computed in 64 bits: 8388608 sectors make exactly 4294967296 bytes, which would wrap to 0 in
    // 32 bits and pass the check. Once it is within bytesLeft, the length fits 32 bits again.
    uint64_t length = DISK_BLOCK_HEADER_SIZE + 512ull * r.sectorCount;
    if (length > bytesLeft) return ERROR_INVALID_DATA;
    r.sectors = record + DISK_BLOCK_HEADER_SIZE;
    r.length = static_cast<uint32_t>(length);
    *out = r;
    return 0;
}

int DecodeFolderRecord(const uint8_t* record, uint32_t bytesLeft, FolderRecord* out) {
    if (bytesLeft < FOLDER_RECORD_HEADER_SIZE) return ERROR_INVALID_DATA;
    FolderRecord r;
    GetCommonFields(record, &r);
    r.nameLength = GetU32Le(record + 36);
    uint64_t length = static_cast<uint64_t>(FOLDER_RECORD_HEADER_SIZE) + r.nameLength;
    if ((r.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || length > bytesLeft) return ERROR_INVALID_DATA;
    // Comes after the length check because CheckName reads the name's last byte.
    if (!CheckName(record + FOLDER_RECORD_HEADER_SIZE, r.nameLength)) return ERROR_INVALID_DATA;
    r.name = reinterpret_cast<const char*>(record + FOLDER_RECORD_HEADER_SIZE);
    r.length = static_cast<uint32_t>(length);
    *out = r;
    return 0;
}

// Chunk bounds are tested by subtraction, since offset plus length could wrap. For a file of 10000
// bytes, a 4096-byte chunk may start at 5904 at the latest.
int DecodeFileRecord(const uint8_t* record, uint32_t bytesLeft, FileRecord* out) {
    if (bytesLeft < FILE_RECORD_HEADER_SIZE) return ERROR_INVALID_DATA;
    FileRecord r;
    GetCommonFields(record, &r);
    r.fileSize = GetU64Le(record + 36);
    r.chunkOffset = GetU64Le(record + 44);
    r.chunkLength = GetU32Le(record + 52);
    r.nameLength = GetU32Le(record + 56);
    // A 64-bit sum, so two large 32-bit lengths cannot wrap to a small total.
    uint64_t length = static_cast<uint64_t>(FILE_RECORD_HEADER_SIZE) + r.nameLength + r.chunkLength;
    if ((r.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || length > bytesLeft) return ERROR_INVALID_DATA;
    // A chunk lies inside its file, so no record makes a writer seek far beyond it.
    if (r.chunkLength > r.fileSize || r.chunkOffset > r.fileSize - r.chunkLength) return ERROR_INVALID_DATA;
    if (!CheckName(record + FILE_RECORD_HEADER_SIZE, r.nameLength)) return ERROR_INVALID_DATA;
    r.name = reinterpret_cast<const char*>(record + FILE_RECORD_HEADER_SIZE);
    r.chunk = record + FILE_RECORD_HEADER_SIZE + r.nameLength;
    r.length = static_cast<uint32_t>(length);
    *out = r;
    return 0;
}

uint32_t EncodeDiskBlockHeader(uint8_t* at, uint32_t room, uint32_t partition, uint32_t firstSector,
                               uint32_t sectorCount) {
    // Room is required for the sectors too, although just the header is written, so the caller can
    // put the data directly behind it.
    if (DISK_BLOCK_HEADER_SIZE + 512ull * sectorCount > room) return 0;
    PutU32Le(at, partition);
    PutU32Le(at + 4, firstSector);
    PutU32Le(at + 8, sectorCount);
    return DISK_BLOCK_HEADER_SIZE;
}

uint32_t EncodeFolderRecord(uint8_t* at, uint32_t room, const FolderRecord& record) {
    // Counts the closing NUL, as CheckName expects when the record is read back.
    size_t nameLength = std::strlen(record.name) + 1;
    uint64_t length = FOLDER_RECORD_HEADER_SIZE + static_cast<uint64_t>(nameLength);
    if (length > room) return 0;
    // The directory bit is forced on, because DecodeFolderRecord refuses a record without it.
    PutCommonFields(at, record.attributes | FILE_ATTRIBUTE_DIRECTORY, record.rootIndex, record.creationTime,
                    record.lastAccessTime, record.lastWriteTime);
    PutU32Le(at + 36, static_cast<uint32_t>(nameLength));
    std::memcpy(at + FOLDER_RECORD_HEADER_SIZE, record.name, nameLength);
    return static_cast<uint32_t>(length);
}

// Checks that header, name and chunk fit together but returns the size without the chunk; the
// caller adds chunkLength to reach the next record. The directory bit is cleared so that the
// record reads back as a file.
uint32_t EncodeFileRecordHeader(uint8_t* at, uint32_t room, const FileRecord& record) {
    size_t nameLength = std::strlen(record.name) + 1;
    uint64_t header = FILE_RECORD_HEADER_SIZE + static_cast<uint64_t>(nameLength);
    if (header + record.chunkLength > room) return 0;
    PutCommonFields(at, record.attributes & ~FILE_ATTRIBUTE_DIRECTORY, record.rootIndex, record.creationTime,
                    record.lastAccessTime, record.lastWriteTime);
    PutU64Le(at + 36, record.fileSize);
    PutU64Le(at + 44, record.chunkOffset);
    PutU32Le(at + 52, record.chunkLength);
    PutU32Le(at + 56, static_cast<uint32_t>(nameLength));
    std::memcpy(at + FILE_RECORD_HEADER_SIZE, record.name, nameLength);
    return static_cast<uint32_t>(header);
}

// With a 100-byte header and 10000 bytes free, 9900 remain for data: a 5000-byte rest fits whole
// and is last, while of 20000 bytes 8192 go in. With 3000 free, 20000 bytes wait for a new buffer.
// An empty buffer must hold the header and 4096 bytes, or a large file would ask for new ones
// without end.
FileChunkPlan PlanFileChunk(uint32_t freeRoom, uint32_t headerSize, uint64_t remaining) {
    FileChunkPlan plan;
    // Tested before the subtraction below, which would wrap if the header did not fit.
    if (freeRoom < headerSize || (remaining > 512 && freeRoom < static_cast<uint64_t>(headerSize) + 512)) {
        plan.newBuffer = true;
        return plan;
    }
    uint32_t space = freeRoom - headerSize;
    // An empty file ends here too, with a chunk of 0 bytes marked as last, so it still gets a
    // record.
    if (space >= remaining) {
        plan.chunkLength = static_cast<uint32_t>(remaining);
        plan.last = true;
    } else if (space < 4096) {
        plan.newBuffer = true;
    } else {
        // Rounded down to whole 4096-byte blocks, so a file begun at offset 0 keeps its chunk
        // offsets on multiples of 4096.
        plan.chunkLength = space / 4096 * 4096;
    }
    return plan;
}
