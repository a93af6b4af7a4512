/*
 * Keeps the list of root folders of a folder image in its header, as variable-length records that
 * each end in the root's name. When writing, BuildHeader takes the roots from the device and lays
 * out the records, and SetRootStats fills in the totals of one root later. When reading,
 * ReadHeader loads the bytes and ParseHeader rebuilds the list of names from them. The methods
 * that read or change records find them through FindRootRecords, which checks the bounds, so the
 * header bytes remain the one source for the totals.
 */
#include "imagestore/FolderDataFile.h"

#include <cstring>

#include "disk/records/DeviceBase.h"
#include "platform/Win32.h"
#include "platform/kernel/LittleEndian.h"
#include "runtime/LogFile.h"

using platform::GetU32Le;
using platform::GetU64Le;
using platform::PutU32Le;
using platform::PutU64Le;

namespace {

// Offsets within a root record.
constexpr uint32_t ROOT_ATTRIBUTES = 0;
constexpr uint32_t ROOT_CREATION_TIME = 8;
constexpr uint32_t ROOT_ACCESS_TIME = 16;
constexpr uint32_t ROOT_WRITE_TIME = 24;
// The three totals are 64-bit fields; SetRootStats widens its 32-bit counts to fill them.
constexpr uint32_t ROOT_FILES = 32;
constexpr uint32_t ROOT_FOLDERS = 40;
constexpr uint32_t ROOT_BYTES = 48;
// The stored length includes the terminating zero, and the name itself starts right behind the
// fixed part.
constexpr uint32_t ROOT_NAME_LENGTH = 56;

}  // namespace

CFolderDataFile::CFolderDataFile(const char* path) : CKESPDataFile(path) {}

CFolderDataFile::CFolderDataFile(uint32_t headerLength, const uint8_t* headerBytes)
    : CKESPDataFile(headerLength, headerBytes) {}

// Fills offsets with the records that are whole, in order, and stops at the first that is not. On
// false the offsets found so far stay valid, and several callers use them without looking at the
// result.
bool CFolderDataFile::FindRootRecords(std::vector<uint32_t>* offsets) const {
    offsets->clear();
    if (!m_header || m_headerSize < FOLDER_HEADER_ROOTS) return false;
    const uint8_t* h = m_header.get();
    uint32_t count = GetU32Le(h + FOLDER_HEADER_ROOT_COUNT);
    uint64_t offset = FOLDER_HEADER_ROOTS;
    // Each record takes at least 61 bytes, so the header bytes bound the walk.
    for (uint32_t i = 0; i < count; ++i) {
        // The fixed part has to lie inside the header before the name length can be read from it.
        if (offset + ROOT_RECORD_SIZE > m_headerSize) return false;
        uint32_t nameLength = GetU32Le(h + offset + ROOT_NAME_LENGTH);
        // Summed in 64 bits, so a name length near 2^32 gives a large end that fails the check
        // instead of wrapping to a small one.
        uint64_t end = offset + ROOT_RECORD_SIZE + nameLength;
        // The name must hold a zero within its length because the other methods read it as a C
        // string.
        if (end > m_headerSize || nameLength == 0 ||
            std::memchr(h + offset + ROOT_RECORD_SIZE, 0, nameLength) == nullptr) {
            return false;
        }
        offsets->push_back(static_cast<uint32_t>(offset));
        offset = end;
    }
    return true;
}

// Gives the bytes in use, without the padding BuildHeader adds. If a record is broken, the sum
// covers the whole records before it.
uint32_t CFolderDataFile::GetHeadLength() {
    std::vector<uint32_t> offsets;
    FindRootRecords(&offsets);
    if (!m_header || m_headerSize < FOLDER_HEADER_ROOTS) return 0;
    uint64_t length = FOLDER_HEADER_ROOTS;
    for (uint32_t offset : offsets) length += ROOT_RECORD_SIZE + GetU32Le(m_header.get() + offset + ROOT_NAME_LENGTH);
    m_headLength = static_cast<uint32_t>(length);
    return m_headLength;
}

// Without a device or a root list this still builds a header, with a count of zero.
int CFolderDataFile::BuildHeader() {
    m_roots.clear();
    if (m_device != nullptr && m_device->GetRoots() != nullptr) m_roots = *m_device->GetRoots();

    uint64_t length = FOLDER_HEADER_ROOTS;
    for (const std::string& root : m_roots) length += ROOT_RECORD_SIZE + 1 + root.size();
    // Rounds up to whole units: a length one byte over a unit becomes two units, an exact multiple
    // stays.
    length = (length + IMAGE_UNIT - 1) / IMAGE_UNIT * IMAGE_UNIT;
    // Checked while the length is still 64 bits wide, before it is narrowed for AllocateHeader.
    if (length > IMAGE_HEAD_MAX) {
        g_LogFile.WriteLog(LOG_ERR, "folder header length %I64u error.\n", static_cast<unsigned long long>(length));
        return -1;
    }
    int result = AllocateHeader(static_cast<uint32_t>(length));
    if (result != 0) return result;

    uint8_t* h = m_header.get();
    PutU32Le(h + FOLDER_HEADER_ROOT_COUNT, static_cast<uint32_t>(m_roots.size()));
    uint8_t* record = h + FOLDER_HEADER_ROOTS;
    for (const std::string& root : m_roots) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        // A root whose attributes cannot be read gets zero attributes and times.
        if (!GetFileAttributesExA(root.c_str(), GetFileExInfoStandard, &data)) data = WIN32_FILE_ATTRIBUTE_DATA{};
        PutU32Le(record + ROOT_ATTRIBUTES, data.dwFileAttributes);
        PutFileTimeLe(record + ROOT_CREATION_TIME, data.ftCreationTime);
        PutFileTimeLe(record + ROOT_ACCESS_TIME, data.ftLastAccessTime);
        PutFileTimeLe(record + ROOT_WRITE_TIME, data.ftLastWriteTime);
        // Counts the terminating zero, which the copy from c_str() brings along. FindRootRecords
        // would refuse the record without it.
        uint32_t nameLength = static_cast<uint32_t>(root.size() + 1);
        PutU32Le(record + ROOT_NAME_LENGTH, nameLength);
        std::memcpy(record + ROOT_RECORD_SIZE, root.c_str(), nameLength);
        record += ROOT_RECORD_SIZE + nameLength;
    }
    CompleteHeader(IMAGE_TYPE_FOLDER);
    return 0;
}

int CFolderDataFile::ReadHeader() {
    int result = CKESPDataFile::ReadHeader();
    if (result != 0) return result;
    return ParseHeader();
}

int CFolderDataFile::ParseHeader() {
    m_roots.clear();
    std::vector<uint32_t> offsets;
    bool whole = FindRootRecords(&offsets);
    // Runs before the result is checked, so after a failure m_roots still holds the names in front
    // of the broken record.
    for (uint32_t offset : offsets) {
        m_roots.emplace_back(reinterpret_cast<const char*>(m_header.get() + offset + ROOT_RECORD_SIZE));
    }
    if (!whole) {
        // The number logged is the index of the first bad record: if two are whole and the third
        // is broken, it is 2.
        g_LogFile.WriteLog(LOG_ERR, "folder header root %u error.\n", static_cast<unsigned>(offsets.size()));
        return -1;
    }
    return 0;
}

std::vector<std::string>* CFolderDataFile::GetRoots() { return &m_roots; }

// rootIndex follows the record order, which is the order of GetRoots. An index without a whole
// record is ignored. The change is made to the header in memory.
void CFolderDataFile::SetRootStats(uint32_t rootIndex, uint32_t folders, uint32_t files, uint64_t bytes) {
    std::vector<uint32_t> offsets;
    FindRootRecords(&offsets);
    if (rootIndex >= offsets.size()) return;
    uint8_t* record = m_header.get() + offsets[rootIndex];
    PutU64Le(record + ROOT_FILES, files);
    PutU64Le(record + ROOT_FOLDERS, folders);
    PutU64Le(record + ROOT_BYTES, bytes);
    g_LogFile.WriteLog(LOG_NOR, "root folder %s folder count %d file count %d.\n",
                       reinterpret_cast<const char*>(record + ROOT_RECORD_SIZE), static_cast<int>(folders),
                       static_cast<int>(files));
}

// Returns copies, so the result stays usable when the header changes or goes away.
std::vector<RootFolderRecord> CFolderDataFile::GetRootRecords() const {
    std::vector<uint32_t> offsets;
    FindRootRecords(&offsets);
    std::vector<RootFolderRecord> records;
    for (uint32_t offset : offsets) {
        const uint8_t* at = m_header.get() + offset;
        RootFolderRecord r;
        r.attributes = GetU32Le(at + ROOT_ATTRIBUTES);
        r.creationTime = GetFileTimeLe(at + ROOT_CREATION_TIME);
        r.lastAccessTime = GetFileTimeLe(at + ROOT_ACCESS_TIME);
        r.lastWriteTime = GetFileTimeLe(at + ROOT_WRITE_TIME);
        r.files = GetU64Le(at + ROOT_FILES);
        r.folders = GetU64Le(at + ROOT_FOLDERS);
        r.bytes = GetU64Le(at + ROOT_BYTES);
        // FindRootRecords saw the terminating zero inside the record.
        r.name = reinterpret_cast<const char*>(at + ROOT_RECORD_SIZE);
        records.push_back(std::move(r));
    }
    return records;
}

uint64_t CFolderDataFile::GetNeededSize() {
    uint64_t total = 0;
    for (const RootFolderRecord& root : GetRootRecords()) total += root.bytes;
    return total;
}

void CFolderDataFile::PrintInfo() {
    std::vector<RootFolderRecord> roots = GetRootRecords();
    g_LogFile.WriteLog(LOG_NOR, "=================================================\n");
    for (size_t i = 0; i < roots.size(); ++i) {
        g_LogFile.WriteLog(LOG_NOR, "Folder[%d] %s include %I64u file, %I64u folder , %I64u byte.\n",
                           static_cast<int>(i), roots[i].name.c_str(), static_cast<unsigned long long>(roots[i].files),
                           static_cast<unsigned long long>(roots[i].folders),
                           static_cast<unsigned long long>(roots[i].bytes));
    }
    g_LogFile.WriteLog(LOG_NOR, "=================================================\n");
}
