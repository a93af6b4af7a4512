/*
 * Reads and writes an image file: a header area, a first-level directory, then blocks that each
 * start on a unit boundary with a second-level directory followed by the packets it lists. Writing
 * runs OpenWrite, WritePacket for each packet, FinishImage, then MarkComplete, which puts the
 * magic in last so that an image cut short is refused on reading. Reading runs OpenRead, then
 * finds packets by index, checking directory entries against the file's length before they are
 * followed. One second-level directory is held in memory at a time; m_currentBlock holds its block
 * number plus one, or 0 for none.
 */
#include "imagestore/DataFile.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "disk/records/DeviceBase.h"
#include "imagestore/CompressCls.h"
#include "imagestore/DiskDataFile.h"
#include "imagestore/FolderDataFile.h"
#include "platform/Win32.h"
#include "platform/kernel/LittleEndian.h"
#include "runtime/LogFile.h"

using platform::GetU32Le;
using platform::GetU64Le;
using platform::PutU32Le;
using platform::PutU64Le;

namespace {

// A value already on a boundary stays; one byte past it moves up to the next unit.
uint64_t RoundUpToUnit(uint64_t value) { return (value + IMAGE_UNIT - 1) / IMAGE_UNIT * IMAGE_UNIT; }

std::unique_ptr<uint8_t[]> AllocateZeroed(uint64_t size) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
    if (buffer) std::memset(buffer.get(), 0, size);
    return buffer;
}

}  // namespace

// Unpacks a 40-bit distance and a 24-bit length from eight bytes. With the low word 0x10 and the
// high word 0x00012C01, the high word's last byte gives distance 0x100000010 and the rest gives
// length 0x12C, or 300.
SecondDirEntry DecodeSecondDirEntry(const uint8_t* bytes) {
    SecondDirEntry entry;
    uint32_t high = GetU32Le(bytes + 4);
    entry.distance = GetU32Le(bytes) | (static_cast<uint64_t>(high & 0xFF) << 32);
    entry.length = high >> 8;
    return entry;
}

// Bits of the distance above 40 and of the length above 24 are lost here, so WritePacket refuses
// such values before it calls this.
void EncodeSecondDirEntry(uint8_t* bytes, const SecondDirEntry& entry) {
    PutU32Le(bytes, static_cast<uint32_t>(entry.distance));
    PutU32Le(bytes + 4, static_cast<uint32_t>((entry.distance >> 32) & 0xFF) | (entry.length << 8));
}

FirstDirEntry DecodeFirstDirEntry(const uint8_t* bytes) {
    FirstDirEntry entry;
    entry.count = GetU32Le(bytes);
    entry.unit = GetU64Le(bytes + 8);
    return entry;
}

void EncodeFirstDirEntry(uint8_t* bytes, const FirstDirEntry& entry) {
    PutU32Le(bytes, entry.count);
    PutU32Le(bytes + 4, 0);
    PutU64Le(bytes + 8, entry.unit);
}

CKESPDataFile::CKESPDataFile(const char* path) : m_path(path != nullptr ? path : "") {}

// Copies a header from memory, with no path given and no directory read, so packet reads fail on
// such an object. With null bytes or no memory it keeps no header, and the field getters then
// return 0.
CKESPDataFile::CKESPDataFile(uint32_t headerLength, const uint8_t* headerBytes) {
    m_header.reset(new (std::nothrow) uint8_t[headerLength == 0 ? 1 : headerLength]);
    if (m_header && headerBytes != nullptr) {
        std::memcpy(m_header.get(), headerBytes, headerLength);
        m_headLength = headerLength;
        m_headerSize = headerLength;
    } else {
        m_header.reset();
    }
}

CKESPDataFile::~CKESPDataFile() { m_file.Close(); }

void CKESPDataFile::SetDirectorySizes(uint32_t topDirMax, uint32_t secDirMax) {
    // A reader accepts 1 to TOP_DIR_MAX and 1 to SEC_DIR_MAX; a writer keeps to the same.
    m_topDirMax = topDirMax < 1 ? 1 : topDirMax > TOP_DIR_MAX ? TOP_DIR_MAX : topDirMax;
    m_secDirMax = secDirMax < 1 ? 1 : secDirMax > SEC_DIR_MAX ? SEC_DIR_MAX : secDirMax;
}

uint32_t CKESPDataFile::GetHeaderField(uint32_t offset) const {
    // The last field that fits starts 4 bytes before the end of the base header. A 0 can mean a
    // missing header as well as a stored 0.
    if (!m_header || m_headerSize < IMAGE_BASE_HEADER_SIZE || offset > IMAGE_BASE_HEADER_SIZE - 4) return 0;
    return GetU32Le(m_header.get() + offset);
}

uint64_t CKESPDataFile::GetHeaderFileSize() const {
    if (!m_header || m_headerSize < IMAGE_BASE_HEADER_SIZE) return 0;
    return GetU64Le(m_header.get() + HEADER_FILE_SIZE);
}

bool CKESPDataFile::IsValid() {
    return m_header && m_headerSize >= IMAGE_BASE_HEADER_SIZE && m_headLength >= IMAGE_BASE_HEADER_SIZE &&
           GetU32Le(m_header.get() + HEADER_MAGIC) == IMAGE_MAGIC;
}

uint32_t CKESPDataFile::GetHeadLength() { return IMAGE_BASE_HEADER_SIZE; }

int CKESPDataFile::AllocateHeader(uint32_t size) {
    m_header = AllocateZeroed(size);
    if (!m_header) {
        m_headerSize = 0;
        g_LogFile.WriteLog(LOG_ERR, "allocate memory failed(%d).\n", ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    m_headLength = size;
    m_headerSize = size;
    return 0;
}

int CKESPDataFile::BuildHeader() { return AllocateHeader(m_headLength != 0 ? m_headLength : GetHeadLength()); }

// Resets the totals that WritePacket adds up, so it belongs before the first packet.
void CKESPDataFile::CompleteHeader(uint32_t type) {
    m_type = type;
    m_fileSize = 0;
    m_checkSum = 0;
    m_packetCount = 0;
    FillHeader();
}

void CKESPDataFile::FillHeader() {
    if (!m_header || m_headerSize < IMAGE_BASE_HEADER_SIZE) return;
    uint8_t* h = m_header.get();
    // Until MarkComplete has run, each fill writes 0 as the magic, which ReadHeader refuses.
    PutU32Le(h + HEADER_MAGIC, m_complete ? IMAGE_MAGIC : 0);
    PutU32Le(h + HEADER_CHECK_SUM, m_checkSum);
    PutU32Le(h + HEADER_TYPE, m_type);
    PutU32Le(h + HEADER_UNIT, IMAGE_UNIT);
    // The area actually written, so the stored length always matches the directory's place.
    PutU32Le(h + HEADER_HEAD_LENGTH, m_headerSize);
    PutU64Le(h + HEADER_FILE_SIZE, m_fileSize);
    PutU32Le(h + HEADER_PACKET_COUNT, m_packetCount);
    PutU32Le(h + HEADER_TOP_DIR_MAX, m_topDirMax);
    PutU32Le(h + HEADER_SEC_DIR_MAX, m_secDirMax);
}

void CKESPDataFile::PrintInfo() {
    if (!m_header || m_headerSize < IMAGE_BASE_HEADER_SIZE) return;
    g_LogFile.WriteLog(LOG_NOR, "************************************************** \n");
    g_LogFile.WriteLog(LOG_NOR, "Type        : %08X \n", GetHeaderField(HEADER_TYPE));
    g_LogFile.WriteLog(LOG_NOR, "Head Length : %u \n", GetHeaderField(HEADER_HEAD_LENGTH));
    g_LogFile.WriteLog(LOG_NOR, "Packet Count: %u \n", GetHeaderField(HEADER_PACKET_COUNT));
    g_LogFile.WriteLog(LOG_NOR, "Check Sum   : %08X \n", GetHeaderField(HEADER_CHECK_SUM));
    g_LogFile.WriteLog(LOG_NOR, "File Size   : %I64u \n", static_cast<unsigned long long>(GetHeaderFileSize()));
    g_LogFile.WriteLog(LOG_NOR, "Top Dir Max : %d \n", static_cast<int>(GetHeaderField(HEADER_TOP_DIR_MAX)));
    g_LogFile.WriteLog(LOG_NOR, "Sec Dir Max : %d \n", static_cast<int>(GetHeaderField(HEADER_SEC_DIR_MAX)));
    g_LogFile.WriteLog(LOG_NOR, "************************************************** \n");
}

// Neutral answers of the base class: zero, null or empty, with ParseHeader's 0 meaning success.
uint32_t CKESPDataFile::GetPartitionStart(int) { return 0; }
std::vector<std::string>* CKESPDataFile::GetRoots() { return nullptr; }
void CKESPDataFile::SetRootStats(uint32_t, uint32_t, uint32_t, uint64_t) {}
uint64_t CKESPDataFile::GetNeededSize() { return 0; }
int CKESPDataFile::ParseHeader() { return 0; }

std::vector<RootFolderRecord> CKESPDataFile::GetRootRecords() const { return {}; }
uint64_t CKESPDataFile::GetDiskSize() const { return 0; }
std::span<const uint8_t> CKESPDataFile::GetTableSectors() const { return {}; }
const PartitionTableSlot* CKESPDataFile::GetPartitionEntry(int) const { return nullptr; }
uint32_t CKESPDataFile::GetTableCount() const { return 0; }

const std::vector<PartitionRecord>& CKESPDataFile::GetRecords() const {
    // A reference is returned, so the empty list must outlive the call.
    static const std::vector<PartitionRecord> none;
    return none;
}

int CKESPDataFile::ReadAt(uint64_t offset, void* buffer, uint32_t length) {
    // Cleared first, so a short read that sets no error of its own does not report a stale one
    // from an earlier call.
    SetLastError(0);
    if (!m_file.Seek(offset) || m_file.Read(buffer, length) != length) {
        int error = LastErrorOr(-1);
        g_LogFile.WriteLog(LOG_ERR, "read file %s pos %I64u length %u error(%u).\n", m_path.c_str(),
                           static_cast<unsigned long long>(offset), length, static_cast<unsigned>(error));
        return error;
    }
    return 0;
}

int CKESPDataFile::WriteAt(uint64_t offset, const void* buffer, uint32_t length) {
    SetLastError(0);
    if (!m_file.Seek(offset) || m_file.Write(buffer, length) != length) return LastErrorOr(-1);
    return 0;
}

int CKESPDataFile::OpenWrite(CKespDeviceBase* device) {
    m_device = device;
    if (device != nullptr) device->OpenWrite(this);

    if (!m_file.Open(GENERIC_READ | GENERIC_WRITE, m_path.c_str(), CREATE_ALWAYS)) {
        int error = LastErrorOr(-1);
        g_LogFile.WriteLog(LOG_ERR, "open file %s failed(%d).\n", m_path.c_str(), error);
        return error;
    }
    int result = BuildHeader();
    if (result != 0) return result;
    result = WriteAt(0, m_header.get(), m_headerSize);
    if (result != 0) {
        g_LogFile.WriteLog(LOG_ERR, "write data to file failed(%d).\n", result);
        return result;
    }
    m_firstDir = AllocateZeroed(static_cast<uint64_t>(m_topDirMax) * FIRST_DIR_ENTRY_SIZE);
    m_secondDir = AllocateZeroed(static_cast<uint64_t>(m_secDirMax) * SECOND_DIR_ENTRY_SIZE);
    if (!m_firstDir || !m_secondDir) {
        // Going on would write packets into directories that do not exist.
        g_LogFile.WriteLog(LOG_ERR, "allocate memery resource failed(%d).", ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    m_firstDirPosition = m_headerSize;
    m_blockPosition = m_firstDirPosition + static_cast<uint64_t>(FIRST_DIR_ENTRY_SIZE) * m_topDirMax;
    m_writePosition = m_blockPosition;
    // Zero used entries means no block is open, so the first WritePacket starts block 0.
    m_usedEntries = 0;
    m_currentBlock = 0;
    g_LogFile.WriteLog(LOG_DBG, "write first dir info to file offset %I64u. \n",
                       static_cast<unsigned long long>(m_firstDirPosition));
    return WriteAt(m_firstDirPosition, m_firstDir.get(), m_topDirMax * FIRST_DIR_ENTRY_SIZE);
}

// Appends one packet: it opens a block when none is open, records the packet in both directories
// in memory, writes a second-level directory that has become full, then writes the packet's bytes
// and updates the totals. The updated first-level directory reaches the file in FinishImage.
int CKESPDataFile::WritePacket(const uint8_t* packet, uint32_t length) {
    if (!m_firstDir || !m_secondDir) return -1;
    // The length must fit its 24-bit field.
    if (length > IMAGE_PACKET_LENGTH_MAX) return -1;
    if (m_usedEntries == 0) {
        m_writePosition = RoundUpToUnit(m_writePosition);
        // The last first-level entry is never filled and keeps its count of 0, the mark at which a
        // walk stops: with m_topDirMax at 4 an image can have 3 blocks.
        if (m_currentBlock >= m_topDirMax - 1) return -1;
        FirstDirEntry first{0, m_writePosition / IMAGE_UNIT};
        EncodeFirstDirEntry(m_firstDir.get() + FIRST_DIR_ENTRY_SIZE * m_currentBlock, first);
        ++m_currentBlock;
        g_LogFile.WriteLog(LOG_DBG, "add first dir index[%u]=%I64u. \n", m_currentBlock,
                           static_cast<unsigned long long>(m_writePosition));
        m_blockPosition = m_writePosition;
        std::memset(m_secondDir.get(), 0, static_cast<size_t>(m_secDirMax) * SECOND_DIR_ENTRY_SIZE);
        g_LogFile.WriteLog(LOG_DBG, "write second dir %u info to file offset %I64u. \n", m_currentBlock - 1,
                           static_cast<unsigned long long>(m_blockPosition));
        // Zeros take the directory's place in the file, so that the packets can follow it; the
        // filled entries are written over them later.
        int result = WriteAt(m_blockPosition, m_secondDir.get(), m_secDirMax * SECOND_DIR_ENTRY_SIZE);
        if (result != 0) return result;
        m_writePosition += static_cast<uint64_t>(m_secDirMax) * SECOND_DIR_ENTRY_SIZE;
    }

    uint8_t* firstBytes = m_firstDir.get() + FIRST_DIR_ENTRY_SIZE * (m_currentBlock - 1);
    FirstDirEntry first = DecodeFirstDirEntry(firstBytes);
    // The distance counts from the start of the block, directory included. If the directory takes
    // 8192 bytes, the block's first packet has distance 8192, and after a packet of 300 bytes the
    // next has 8492.
    SecondDirEntry second{m_writePosition - first.unit * IMAGE_UNIT, length};
    if (second.distance >> 40) return -1;
    uint32_t entryIndex = first.count;
    EncodeSecondDirEntry(m_secondDir.get() + SECOND_DIR_ENTRY_SIZE * entryIndex, second);
    ++m_usedEntries;
    ++first.count;
    EncodeFirstDirEntry(firstBytes, first);
    g_LogFile.WriteLog(LOG_DBG, "add first dir index[%u]={%I64u, %u} second dir index[%u]={%I64u,%u}. \n",
                       m_currentBlock - 1, static_cast<unsigned long long>(first.unit), first.count, entryIndex,
                       static_cast<unsigned long long>(second.distance), length);
    if (m_usedEntries == m_secDirMax) {
        // Back to 0, so the next packet opens a new block and FinishImage does not write this
        // directory again.
        m_usedEntries = 0;
        int result = WriteAt(m_blockPosition, m_secondDir.get(), m_secDirMax * SECOND_DIR_ENTRY_SIZE);
        if (result != 0) return result;
    }

    int result = WriteAt(m_writePosition, packet, length);
    if (result != 0) return result;
    // The image checksum is the XOR of each packet's CRC over all its bytes, its own CRC field
    // included. m_fileSize adds up packet bytes only, without header, directories or the gaps
    // before blocks.
    m_checkSum ^= static_cast<uint32_t>(crc32_z(0, packet, length));
    m_writePosition += length;
    m_fileSize += length;
    ++m_packetCount;
    return 0;
}

// Run this after FinishImage: only the four magic bytes are written, so everything the magic
// vouches for must already be in the file. m_complete keeps a later FillHeader from clearing it.
int CKESPDataFile::MarkComplete() {
    if (!m_header || m_headerSize < IMAGE_BASE_HEADER_SIZE || !m_firstDir) return -1;
    m_complete = true;
    PutU32Le(m_header.get() + HEADER_MAGIC, IMAGE_MAGIC);
    return WriteAt(HEADER_MAGIC, m_header.get() + HEADER_MAGIC, 4);
}

int CKESPDataFile::FinishImage() {
    if (!m_header || !m_firstDir || !m_secondDir) return -1;
    FillHeader();
    int result = WriteAt(0, m_header.get(), m_headerSize);
    if (result != 0) return result;
    result = WriteAt(m_firstDirPosition, m_firstDir.get(), m_topDirMax * FIRST_DIR_ENTRY_SIZE);
    if (result != 0) return result;
    // Only a partly filled directory is still unwritten; a full one went out in WritePacket.
    if (m_usedEntries > 0) result = WriteAt(m_blockPosition, m_secondDir.get(), m_secDirMax * SECOND_DIR_ENTRY_SIZE);
    PrintInfo();
    return result;
}

// Loads the header area in steps, since its length is stored inside it: one unit is read first,
// and if the stored length is larger, the whole area is read again at that size. A file shorter
// than one unit fails in the first read.
int CKESPDataFile::ReadHeader() {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(m_file.handle, &size)) {
        int error = LastErrorOr(-1);
        g_LogFile.WriteLog(LOG_ERR, "open file %s failed(%d).\n", m_path.c_str(), error);
        return error;
    }
    m_fileLength = static_cast<uint64_t>(size.QuadPart);

    uint32_t areaSize = IMAGE_UNIT;
    for (;;) {
        int result = AllocateHeader(areaSize);
        if (result != 0) return result;
        result = ReadAt(0, m_header.get(), areaSize);
        if (result != 0) return result;
        // The magic comes first: a file that is no image has no head length to trust.
        if (GetU32Le(m_header.get() + HEADER_MAGIC) != IMAGE_MAGIC) {
            g_LogFile.WriteLog(LOG_WRN, "file %s is not vaild.\n", m_path.c_str());
            return -1;
        }
        uint32_t stored = GetU32Le(m_header.get() + HEADER_HEAD_LENGTH);
        // These limits come before the next allocation, which would otherwise take its size from
        // unchecked bytes of the file.
        if (stored < IMAGE_BASE_HEADER_SIZE || stored % IMAGE_UNIT != 0 || stored > m_fileLength ||
            stored > IMAGE_HEAD_MAX) {
            g_LogFile.WriteLog(LOG_ERR, "file %s head length %u error.\n", m_path.c_str(), stored);
            return -1;
        }
        if (stored <= areaSize) break;
        areaSize = stored;
    }
    uint32_t topDirMax = GetU32Le(m_header.get() + HEADER_TOP_DIR_MAX);
    uint32_t secDirMax = GetU32Le(m_header.get() + HEADER_SEC_DIR_MAX);
    if (topDirMax < 1 || topDirMax > TOP_DIR_MAX) {
        g_LogFile.WriteLog(LOG_ERR, "file %s top dir max %u error.\n", m_path.c_str(), topDirMax);
        return -1;
    }
    if (secDirMax < 1 || secDirMax > SEC_DIR_MAX) {
        g_LogFile.WriteLog(LOG_ERR, "file %s sec dir max %u error.\n", m_path.c_str(), secDirMax);
        return -1;
    }
    // Set only once both values are in range, since directory sizes and loops are computed from
    // them.
    m_topDirMax = topDirMax;
    m_secDirMax = secDirMax;
    return 0;
}

// Reads just the header to learn the type; the local object closes the file on each way out. *type
// is set only on success, and its value is not checked here, so CreateDataFile may still return
// null for it.
int CKESPDataFile::GetImageType(const char* path, uint32_t* type) {
    CKESPDataFile image(path);
    if (!image.m_file.Open(GENERIC_READ, path, OPEN_EXISTING)) {
        int error = LastErrorOr(-1);
        g_LogFile.WriteLog(LOG_ERR, "open file %s failed(%d).\n", path, error);
        return error;
    }
    int result = image.CKESPDataFile::ReadHeader();
    if (result != 0) return result;
    if (!image.IsValid()) {
        g_LogFile.WriteLog(LOG_WRN, "file %s is not vaild.\n", path);
        return -1;
    }
    *type = GetU32Le(image.m_header.get() + HEADER_TYPE);
    return 0;
}

int CKESPDataFile::OpenRead() {
    if (!m_file.Open(GENERIC_READ, m_path.c_str(), OPEN_EXISTING)) {
        int error = LastErrorOr(-1);
        g_LogFile.WriteLog(LOG_ERR, "open file %s failed(%d).\n", m_path.c_str(), error);
        return error;
    }
    int result = ReadHeader();
    if (result != 0) return result;

    m_firstDirPosition = GetU32Le(m_header.get() + HEADER_HEAD_LENGTH);
    uint64_t firstDirBytes = static_cast<uint64_t>(m_topDirMax) * FIRST_DIR_ENTRY_SIZE;
    uint64_t blocksStart = m_firstDirPosition + firstDirBytes;
    if (blocksStart > m_fileLength) {
        g_LogFile.WriteLog(LOG_ERR, "file %s first dir beyond file size %I64u.\n", m_path.c_str(),
                           static_cast<unsigned long long>(m_fileLength));
        return -1;
    }
    m_firstDir = AllocateZeroed(firstDirBytes);
    if (!m_firstDir) return ERROR_NOT_ENOUGH_MEMORY;
    result = ReadAt(m_firstDirPosition, m_firstDir.get(), static_cast<uint32_t>(firstDirBytes));
    if (result != 0) return result;

    // Every block that the walk can reach lies after the first-level directory, holds
    // no more entries than a block has, and has its directory inside the file.
    uint64_t secondDirBytes = static_cast<uint64_t>(m_secDirMax) * SECOND_DIR_ENTRY_SIZE;
    for (uint32_t i = 0; i < m_topDirMax; ++i) {
        FirstDirEntry entry = DecodeFirstDirEntry(m_firstDir.get() + FIRST_DIR_ENTRY_SIZE * i);
        if (entry.count == 0) break;
        // The first comparison must stay first: it bounds the unit number by the file's length, so
        // the multiplications after it cannot overflow.
        bool inside = entry.unit <= m_fileLength / IMAGE_UNIT &&
                      entry.unit * IMAGE_UNIT >= blocksStart &&
                      entry.unit * IMAGE_UNIT + secondDirBytes <= m_fileLength;
        if (entry.count > m_secDirMax || !inside) {
            g_LogFile.WriteLog(LOG_ERR, "file %s first dir index[%u]={%I64u, %u} error.\n", m_path.c_str(), i,
                               static_cast<unsigned long long>(entry.unit), entry.count);
            // A caller that reads on regardless finds no directory to follow.
            m_firstDir.reset();
            return -1;
        }
    }

    m_secondDir = AllocateZeroed(secondDirBytes);
    if (!m_secondDir) return ERROR_NOT_ENOUGH_MEMORY;
    m_currentBlock = 0;
    // An image without packets has no block 0; it opens, and every packet read fails.
    if (DecodeFirstDirEntry(m_firstDir.get()).count == 0) return 0;
    return LoadSecondDir(0);
}

// Brings one block's second-level directory into memory and checks the entries in use. The block
// counts as loaded only when all of them pass, so a bad block is read and refused again at each
// attempt.
int CKESPDataFile::LoadSecondDir(uint32_t block) {
    FirstDirEntry first = DecodeFirstDirEntry(m_firstDir.get() + FIRST_DIR_ENTRY_SIZE * block);
    uint64_t position = first.unit * IMAGE_UNIT;
    // Forget the loaded block first: a failed read leaves a half-filled directory.
    m_currentBlock = 0;
    int result = ReadAt(position, m_secondDir.get(), m_secDirMax * SECOND_DIR_ENTRY_SIZE);
    if (result != 0) {
        g_LogFile.WriteLog(LOG_ERR, "read second dir error(%d), file pos %I64d .\n", result,
                           static_cast<long long>(position));
        return result;
    }
    uint64_t dirEnd = static_cast<uint64_t>(m_secDirMax) * SECOND_DIR_ENTRY_SIZE;
    for (uint32_t i = 0; i < first.count; ++i) {
        SecondDirEntry entry = DecodeSecondDirEntry(m_secondDir.get() + SECOND_DIR_ENTRY_SIZE * i);
        // A packet must start behind its directory and end inside the file. With a directory of
        // 8192 bytes, distance 8192 is the lowest accepted. The sum cannot overflow, as distance
        // has 40 bits, length 24, and position was bounded by the file's length.
        if (entry.distance < dirEnd || position + entry.distance + entry.length > m_fileLength) {
            g_LogFile.WriteLog(LOG_ERR, "file %s second dir %u index[%u]={%I64u,%u} error.\n", m_path.c_str(), block,
                               i, static_cast<unsigned long long>(entry.distance), entry.length);
            return -1;
        }
    }
    m_blockPosition = position;
    m_currentBlock = block + 1;
    return 0;
}

// Walks the blocks, taking each count off the index. With counts 3, 2 and 0, index 4 becomes 1 in
// block 1, while index 5 reaches the zero count and is not found.
bool CKESPDataFile::LocatePacket(uint32_t index, uint32_t* block, uint32_t* entry) {
    if (!m_firstDir || !m_secondDir) return false;
    for (uint32_t i = 0; i < m_topDirMax; ++i) {
        uint32_t count = DecodeFirstDirEntry(m_firstDir.get() + FIRST_DIR_ENTRY_SIZE * i).count;
        if (count == 0) return false;
        if (index < count) {
            *block = i;
            *entry = index;
            return true;
        }
        index -= count;
    }
    return false;
}

// Packets read in index order load each directory once; jumping between blocks reloads it each
// time. The call replaces m_secondDir and m_blockPosition, so reads on one object must not run at
// the same time.
bool CKESPDataFile::FindPacket(uint32_t index, SecondDirEntry* entry, uint64_t* position) {
    uint32_t block = 0;
    uint32_t entryIndex = 0;
    bool found = LocatePacket(index, &block, &entryIndex);
    if (found && m_currentBlock != block + 1) found = LoadSecondDir(block) == 0;
    if (found && entryIndex >= m_secDirMax) found = false;
    if (!found) return false;
    *entry = DecodeSecondDirEntry(m_secondDir.get() + SECOND_DIR_ENTRY_SIZE * entryIndex);
    *position = m_blockPosition + entry->distance;
    return true;
}

// Reads at most max bytes from the packet's start and returns success for a cut packet too, with
// *length telling how much was asked for. GetExpandedBytes relies on this to fetch headers alone.
int CKESPDataFile::ReadPacket(uint32_t index, uint8_t* buffer, uint32_t max, uint32_t* length) {
    SecondDirEntry entry;
    uint64_t position = 0;
    if (!FindPacket(index, &entry, &position)) {
        g_LogFile.WriteLog(LOG_ERR, "read packet %u error .\n", index);
        return -1;
    }
    *length = entry.length > max ? max : entry.length;
    return ReadAt(position, buffer, *length);
}

int CKESPDataFile::GetExpandedBytes(uint64_t* bytes) {
    // Only each packet's header is read: the original length it states, which the codec
    // holds the packet to when it expands it.
    *bytes = 0;
    if (!m_firstDir) return -1;  // no directory: a received header, or an image not read
    uint32_t count = GetHeaderField(HEADER_PACKET_COUNT);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t head[PACKET_HEADER_SIZE];
        uint32_t length = 0;
        int result = ReadPacket(i, head, sizeof(head), &length);
        if (result != 0) return result;
        // A packet shorter than a header adds nothing, and one that claims more than a packet can
        // carry adds only PACKET_MAX_DATA: a stated 0xFFFFFFFF counts as 1048560.
        if (length == sizeof(head)) *bytes += std::min<uint32_t>(GetU32Le(head + 12), PACKET_MAX_DATA);
    }
    return 0;
}

uint32_t CKESPDataFile::GetPacketLength(uint32_t index) {
    SecondDirEntry entry;
    uint64_t position = 0;
    return FindPacket(index, &entry, &position) ? entry.length : 0;
}

// 0 can mean not found, since the header lies there and no packet can.
uint64_t CKESPDataFile::GetPacketPosition(uint32_t index) {
    SecondDirEntry entry;
    uint64_t position = 0;
    return FindPacket(index, &entry, &position) ? position : 0;
}

// Reads a packet piece by piece. From a packet of 1000 bytes, offset 900 with max 200 gives 100
// bytes; offset 1000 is refused with -1, so a caller stops by the packet's length rather than
// waiting for an empty read.
int CKESPDataFile::ReadPacketAt(uint32_t index, uint32_t offset, uint8_t* buffer, uint32_t max, uint32_t* length) {
    SecondDirEntry entry;
    uint64_t position = 0;
    if (!FindPacket(index, &entry, &position) || position == 0 || entry.length == 0 || max == 0 ||
        offset >= entry.length)
        return -1;
    uint32_t n = entry.length - offset;
    if (n > max) n = max;
    *length = n;
    g_LogFile.WriteLog(LOG_DBG, "read packet %u offset %u lie in file offset %I64d .\n", index, offset,
                       static_cast<long long>(position + offset));
    return ReadAt(position + offset, buffer, n);
}

// The caller owns the object. Null means an unknown type or no memory.
CKESPDataFile* CreateDataFile(uint32_t type, const char* path) {
    if (type == IMAGE_TYPE_DISK) return new (std::nothrow) CDiskDataFile(path);
    if (type == IMAGE_TYPE_FOLDER) return new (std::nothrow) CFolderDataFile(path);
    return nullptr;
}
