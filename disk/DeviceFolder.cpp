/*
 * Turns folder trees into folder and file records, and such records back into folders and files
 * below a list of roots. When reading, each root is walked, and the walk's folders and files are
 * appended to one shared current buffer, which is handed on when the next record does not fit or a
 * file goes on in another. When writing, each record is decoded, checked and applied by itself, so
 * a file split into chunks needs no state between them. Records name their root by its index, so
 * the writing roots must stand in the order of the reading ones. OpenWrite must come before
 * WriteData, as it sets the size limit for files.
 */
#include "disk/DeviceFolder.h"

#include <cstring>
#include <new>

#include "disk/Devices.h"
#include "disk/ReadBuffer.h"
#include "disk/records/RecordName.h"
#include "imagestore/DataFile.h"
#include "imagestore/RawFile.h"
#include "runtime/LogFile.h"

namespace {

// The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. High 1
// and low 0 give 4294967296 bytes.
uint64_t FindDataSize(const WIN32_FIND_DATAA& data) {
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// A link or a device node, which no record holds (logged).
bool IsSpecialFile(const std::string& path, const WIN32_FIND_DATAA& findData) {
    // A record holds no link: read through, a link would give a cut piece of its target
    // (the listing gives the link's own size) or, for a folder, fail the whole read.
    if (findData.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        g_LogFile.WriteLog(LOG_WRN, "link %s is not read.\n", path.c_str());
        return true;
    }
    // Nor does it hold a FIFO, a socket or a device node, which cannot be read as a file.
    if (findData.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) {
        g_LogFile.WriteLog(LOG_WRN, "special file %s is not read.\n", path.c_str());
        return true;
    }
    return false;
}

// Reads length bytes of the file into chunk; once the file has come to an end earlier than
// listed (*shrank), the rest is zeros.
int ReadChunk(CRawFile& file, uint8_t* chunk, uint32_t length, bool* shrank, const std::string& path) {
    // The flag belongs to the caller and stays set for the file's later chunks, which then become
    // zeros without another read. If 100 bytes are listed and 60 exist, the first read gives 60,
    // the next gives 0, and the last 40 bytes are cleared.
    uint32_t got = 0;
    // Read sequentially into the chunk's place; a file that shrank since the listing
    // gives fewer bytes, and the rest of the chunk keeps its listed length as zeros.
    while (got < length && !*shrank) {
        DWORD done = 0;
        // A failed read ends the chunk with an error; only a successful read of 0 bytes counts as
        // the end of the file.
        if (!ReadFile(file.handle, chunk + got, length - got, &done, nullptr)) return LastErrorOr(ERROR_READ_FAULT);
        if (done == 0) {
            *shrank = true;
            g_LogFile.WriteLog(LOG_WRN, "file %s is shorter than listed, missing bytes are zero.\n", path.c_str());
            break;
        }
        got += done;
    }
    if (got < length) std::memset(chunk + got, 0, length - got);
    return 0;
}

}  // namespace

CKespDeviceFolder::CKespDeviceFolder(const std::vector<std::string>& roots) : m_roots(roots) {
    // A Windows folder listing also returns "." and "..", which lead back to the folder itself and
    // to its parent.
    m_filterNames = {".", "..", "System Volume Information", "pagefile.sys"};
}

// The caller's exclusions are added to the built-in names and do not replace them. The caller gets
// a plain pointer, null when memory runs out.
CKespDeviceBase* CreateFolderDevice(const std::vector<std::string>& roots,
                                    const std::vector<std::string>& excludePaths,
                                    const std::vector<std::string>& excludeNames) {
    CKespDeviceFolder* device = new (std::nothrow) CKespDeviceFolder(roots);
    if (device == nullptr) return nullptr;
    device->m_filterPaths.insert(device->m_filterPaths.end(), excludePaths.begin(), excludePaths.end());
    device->m_filterNames.insert(device->m_filterNames.end(), excludeNames.begin(), excludeNames.end());
    return device;
}

// Opens nothing and only logs the lists, so a root that is missing or cannot be read first shows
// in ReadData.
int CKespDeviceFolder::OpenRead() {
    g_LogFile.WriteLog(LOG_NOR, "===================make folder=======================\n");
    g_LogFile.WriteLog(LOG_NOR, "make folder list:\n");
    for (const std::string& root : m_roots) g_LogFile.WriteLog(LOG_NOR, "%s\n", root.c_str());
    g_LogFile.WriteLog(LOG_NOR, "fliter name:\n");
    for (const std::string& name : m_filterNames) g_LogFile.WriteLog(LOG_NOR, "%s\n", name.c_str());
    g_LogFile.WriteLog(LOG_NOR, "fliter path:\n");
    for (const std::string& path : m_filterPaths) g_LogFile.WriteLog(LOG_NOR, "%s\n", path.c_str());
    g_LogFile.WriteLog(LOG_NOR, "===================make folder=======================\n");
    return 0;
}

int CKespDeviceFolder::OpenWrite(CKESPDataFile* imageFile) {
    m_imageFile = imageFile;
    // No file of the image can be larger than all its data; an image whose packets cannot
    // be read here (a received header) can carry at most a full payload per packet.
    m_dataBytes = UINT64_MAX;
    // The product is made in 64 bits, since packets times payload size can pass 4 GB. Without an
    // image the limit stays at its maximum, and no file is refused for its size.
    if (imageFile != nullptr && imageFile->GetExpandedBytes(&m_dataBytes) != 0)
        m_dataBytes = static_cast<uint64_t>(imageFile->GetHeaderField(HEADER_PACKET_COUNT)) * RECORD_PAYLOAD_MAX;
    return 0;
}

// ---- reading ----

int CKespDeviceFolder::ReadData(CReadDeviceControl* control) {
    // The walk's callbacks take no control argument; they find it, and the buffer being filled, in
    // these members.
    m_control = control;
    m_currentBuffer = nullptr;
    control->BeginProgress();
    int result = 0;
    for (size_t i = 0; i < m_roots.size(); ++i) {
        // A stop seen between two roots ends the loop with the result so far, while a stop noticed
        // inside OnFolder or OnFile gives -1.
        if (control->IsStopped()) break;
        // The totals are reported per root, so they start again at 0 for each one.
        m_folders = 0;
        m_files = 0;
        m_bytes = 0;
        m_currentRoot = static_cast<int32_t>(i);
        const std::string& root = m_roots[i];
        control->SetRootFolder(root.c_str());
        result = Visit(root);
        if (result != 0) break;
        // Reached only after a root was walked without error, so totals of a half-read root are
        // not reported.
        control->SetFolderTotals(root.c_str(), m_folders, m_files, m_bytes);
        if (m_imageFile != nullptr)
            m_imageFile->SetRootStats(static_cast<uint32_t>(i), m_folders, m_files, m_bytes);
    }
    // Runs after errors too, so that a buffer still held here goes back through the control.
    PushCurrent();
    m_control = nullptr;
    return result;
}

bool CKespDeviceFolder::TakeBuffer() {
    // OnFolder and AppendFileChunks call this before every record, also while a partly filled
    // buffer is still in hand.
    return TakeIdleBuffer(m_control, &m_currentBuffer, "no idle buffer for reading data.\n");
}

void CKespDeviceFolder::PushCurrent() { HandOnBuffer(m_control, &m_currentBuffer); }

std::string CKespDeviceFolder::NameBelowRoot(const std::string& path) const {
    // The extra 1 skips the separator. With root "C:\data" the skip is 8, and "C:\data\a\b.txt"
    // gives "a\b.txt". The root itself is only 7 long, so it gives an empty name.
    size_t skip = m_root.size() + 1;
    return skip < path.size() ? path.substr(skip) : std::string();
}

int CKespDeviceFolder::OnFolder(const std::string& path) {
    g_LogFile.WriteLog(LOG_DBG, "folder %s \n", path.c_str());
    if (m_control->IsStopped()) return -1;
    m_control->EnterFolder(path.c_str());
    ++m_folders;

    std::string name = NameBelowRoot(path);
    FolderRecord record;
    WIN32_FILE_ATTRIBUTE_DATA info;
    // A folder whose attributes cannot be read still gets its record, as a plain folder.
    if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &info)) {
        record.attributes = info.dwFileAttributes;
        record.creationTime = info.ftCreationTime;
        record.lastAccessTime = info.ftLastAccessTime;
        record.lastWriteTime = info.ftLastWriteTime;
    }
    record.attributes |= FILE_ATTRIBUTE_DIRECTORY;
    record.rootIndex = static_cast<uint32_t>(m_currentRoot);
    // Only points into the local string, so the record has to be encoded before this method
    // returns.
    record.name = name.c_str();

    if (!TakeBuffer()) return -1;
    // A folder record is not split: a result of 0 means it did not fit, and it is tried once more
    // in a fresh buffer.
    uint32_t written = EncodeFolderRecord(m_currentBuffer->Tail(), m_currentBuffer->FreeRoom(), record);
    if (written == 0) {
        PushCurrent();
        if (!TakeBuffer()) return -1;
        written = EncodeFolderRecord(m_currentBuffer->Tail(), m_currentBuffer->FreeRoom(), record);
        // Not even an empty buffer holds it: a name no image can carry.
        if (written == 0) return ERROR_FILENAME_EXCED_RANGE;
    }
    // The length moves only after encoding succeeded, so the next record starts directly behind
    // this one.
    m_currentBuffer->length += written;
    return 0;
}

int CKespDeviceFolder::OnFile(const std::string& path, const WIN32_FIND_DATAA& findData) {
    g_LogFile.WriteLog(LOG_DBG, "file %s \n", path.c_str());
    // Returning 0 before the counters change leaves such a file out of the totals and lets the
    // walk go on.
    if (IsSpecialFile(path, findData)) return 0;
    uint64_t size = FindDataSize(findData);
    std::string name = NameBelowRoot(path);
    m_control->EnterFile(path.c_str(), size);
    ++m_files;
    // Counts the listed size, as the record does; a file that shrinks meanwhile is filled up with
    // zeros to that size, so both still agree.
    m_bytes += size;

    CRawFile file;
    if (!file.Open(GENERIC_READ, path.c_str(), OPEN_EXISTING)) {
        int code = LastErrorOr(ERROR_OPEN_FAILED);
        g_LogFile.WriteLog(LOG_ERR, "open file %s failed(%d).\n", path.c_str(), code);
        return code;
    }
    if (m_control->IsStopped()) return -1;

    FileRecord record;
    record.attributes = findData.dwFileAttributes;
    record.rootIndex = static_cast<uint32_t>(m_currentRoot);
    record.creationTime = findData.ftCreationTime;
    record.lastAccessTime = findData.ftLastAccessTime;
    record.lastWriteTime = findData.ftLastWriteTime;
    record.fileSize = size;
    record.name = name.c_str();
    // All chunks share this record; only the offset and length change from one to the next.
    return AppendFileChunks(file, record, path);
}

int CKespDeviceFolder::AppendFileChunks(CRawFile& file, FileRecord& record, const std::string& path) {
    // The name is stored behind the fixed header with its closing zero, hence the 1.
    const uint32_t headerSize = FILE_RECORD_HEADER_SIZE + static_cast<uint32_t>(std::strlen(record.name)) + 1;
    const uint64_t size = record.fileSize;
    bool shrank = false;
    uint64_t offset = 0;
    for (;;) {
        if (!TakeBuffer()) return -1;
        // The plan either asks for another buffer or gives the bytes to store now. For a file of
        // 1000 bytes whose first plan gives 600, the records are offset 0 with 600 and offset 600
        // with 400. An empty file still gets one record, with no data, because the end is tested
        // after the record is written.
        FileChunkPlan plan = PlanFileChunk(m_currentBuffer->FreeRoom(), headerSize, size - offset);
        if (plan.newBuffer) {
            // An empty buffer that cannot take the record: a name too long for any image.
            if (m_currentBuffer->length <= READ_BUFFER_HEADER) return ERROR_FILENAME_EXCED_RANGE;
            // The offset has not moved, so the same part of the file is planned again for the new
            // buffer.
            PushCurrent();
            if (m_control->IsStopped()) return -1;
            continue;
        }

        uint8_t* at = m_currentBuffer->Tail();
        uint32_t length = plan.chunkLength;
        // The data is read straight into its final place, behind the room kept for the header. If
        // the read fails, the buffer's length is unchanged and the unfinished record does not
        // count as part of it.
        int result = ReadChunk(file, at + headerSize, length, &shrank, path);
        if (result != 0) return result;
        m_control->AddBytes(length);

        record.chunkOffset = offset;
        record.chunkLength = length;
        uint32_t written = EncodeFileRecordHeader(at, m_currentBuffer->FreeRoom(), record);
        m_currentBuffer->length += written + length;
        offset += length;
        // The buffer is kept when the file is finished, so that small files can share one.
        if (offset >= size) return 0;
        PushCurrent();
        if (m_control->IsStopped()) return -1;
    }
}

bool CKespDeviceFolder::IsFiltered(const std::string& folder, const std::string& name, bool isFolder) {
    // Excluded names are sorted out first, so the warning below appears only for names that would
    // otherwise have been read.
    if (CFolderVisit::IsFiltered(folder, name, isFolder)) return true;
    // A backslash would turn the name into a path of other entries; what the writer
    // refuses would make the whole image fail to restore.
    if (name.find('\\') == std::string::npos && IsSafeRecordName(name.c_str(), name.size())) return false;
    g_LogFile.WriteLog(LOG_WRN, "name %s\\%s cannot be kept in an image, it is not read.\n", folder.c_str(),
                       name.c_str());
    return true;
}

void CKespDeviceFolder::OnError(DWORD code, const std::string& path) {
    g_LogFile.WriteLog(LOG_ERR, "failed to get %s attribute(%d).\n", path.c_str(), code);
}

// ---- writing ----

int CKespDeviceFolder::BeginWrite() {
    // A root that cannot be created is logged but does not fail the call; the record writers
    // create the folders they need again and return the error then.
    for (const std::string& root : m_roots) {
        DWORD code = CreateFolderPath(root.c_str());
        if (code != 0) {
            g_LogFile.WriteLog(LOG_ERR, "create folder %s failed(%d)\n", root.c_str(), code);
            break;
        }
    }
    return 0;
}

int CKespDeviceFolder::WriteData(const uint8_t* record, uint32_t bytesLeft, uint32_t* consumed) {
    // IsFolderRecord gets no length, so a minimum has to be ensured before it looks at the record.
    if (bytesLeft < 4) {
        g_LogFile.WriteLog(LOG_ERR, "refused a record of %u bytes.\n", bytesLeft);
        return -1;
    }
    if (IsFolderRecord(record)) {
        FolderRecord folder;
        // The writers below use the root index on m_roots without a check of their own, so it must
        // be refused here.
        if (DecodeFolderRecord(record, bytesLeft, &folder) != 0 || folder.rootIndex >= m_roots.size()) {
            g_LogFile.WriteLog(LOG_ERR, "refused a folder record.\n");
            return -1;
        }
        int result = WriteFolderRecord(folder);
        // Set only on success; the length tells the caller where the next record begins.
        if (result == 0) *consumed = folder.length;
        return result;
    }
    FileRecord file;
    if (DecodeFileRecord(record, bytesLeft, &file) != 0 || file.rootIndex >= m_roots.size()) {
        g_LogFile.WriteLog(LOG_ERR, "refused a file record.\n");
        return -1;
    }
    int result = WriteFileRecord(file);
    if (result == 0) *consumed = file.length;
    return result;
}

bool CKespDeviceFolder::MeetsLink(const std::string& root, const char* name) {
    // Looks at each step of the path below the root, split at either separator. For "a\b\c.txt"
    // these are "a", then "a\b", then the file itself. Empty parts from doubled separators are
    // skipped, and the root is not examined.
    std::string path = root;
    const char* p = name;
    while (*p != 0) {
        const char* end = p;
        while (*end != 0 && *end != '\\' && *end != '/') ++end;
        if (end > p) {
            path += "\\";
            path.append(p, static_cast<size_t>(end - p));
            bool last = *end == 0;
            // The last part is looked up anew each time, while folders on the way are asked for
            // only once, which saves lookups when many records lie in the same folder.
            if (last || m_checkedFolders.count(path) == 0) {
                WIN32_FIND_DATAA data;
                // This call describes a link itself, not what it points to, so the link's
                // attribute is visible here.
                HANDLE find = FindFirstFileA(path.c_str(), &data);
                if (find != INVALID_HANDLE_VALUE) {
                    FindClose(find);
                    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return true;
                    // Only folders that exist are remembered. A missing one is looked up again
                    // next time, when something may stand in its place.
                    if (!last && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) m_checkedFolders.insert(path);
                } else {
                    DWORD code = GetLastError();
                    // What does not exist yet is made by us; anything else is not safe.
                    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return true;
                }
            }
        }
        if (*end == 0) break;
        p = end + 1;
    }
    return false;
}

int CKespDeviceFolder::WriteFolderRecord(const FolderRecord& record) {
    const std::string& root = m_roots[record.rootIndex];
    std::string path = root + "\\" + record.name;
    // Must come before the folder is created, since creating through a link would make folders
    // outside the root.
    if (MeetsLink(root, record.name)) {
        g_LogFile.WriteLog(LOG_ERR, "refused folder %s: a link on its path.\n", path.c_str());
        return -1;
    }
    g_LogFile.WriteLog(LOG_DBG, "create folder %s.\n", path.c_str());
    DWORD code = CreateFolderPath(path.c_str());
    if (code != 0) {
        g_LogFile.WriteLog(LOG_ERR, "create folder %s failed(%d).\n", path.c_str(), code);
        return static_cast<int>(code);
    }
    // Set here even if the folder already exists, because a file record may have created it
    // earlier without its attributes.
    if (!SetFileAttributesA(path.c_str(), record.attributes)) {
        int error = LastErrorOr(ERROR_ACCESS_DENIED);
        g_LogFile.WriteLog(LOG_ERR, "set folder Attributes %s failed(%d).\n", path.c_str(), error);
        return error;
    }
    return 0;
}

int CKespDeviceFolder::WriteFileRecord(const FileRecord& record) {
    const std::string& root = m_roots[record.rootIndex];
    std::string path = root + "\\" + record.name;
    if (MeetsLink(root, record.name)) {
        g_LogFile.WriteLog(LOG_ERR, "refused file %s: a link on its path.\n", path.c_str());
        return -1;
    }
    // The record's size becomes the file's length at once, sparse: a size beyond all the
    // image's data would make a huge file that no chunk fills.
    if (record.fileSize > m_dataBytes) {
        g_LogFile.WriteLog(LOG_ERR, "refused file %s: its size %I64u is more than the image's %I64u bytes of data.\n",
                           path.c_str(), static_cast<unsigned long long>(record.fileSize),
                           static_cast<unsigned long long>(m_dataBytes));
        return -1;
    }

    // The folder is created only if the separator is past the drive's root. "C:\\a.txt" has its
    // last separator at index 3 and needs no folder; "C:\x\a.txt" has it at 4, so "C:\x" is
    // created.
    size_t cut = path.find_last_of("\\/");
    if (cut != std::string::npos && cut > 3) {
        std::string folder = path.substr(0, cut);
        DWORD code = CreateFolderPath(folder.c_str());
        if (code != 0) {
            g_LogFile.WriteLog(LOG_ERR, "create folder %s failed(%d).\n", folder.c_str(), code);
            return static_cast<int>(code);
        }
    }
    g_LogFile.WriteLog(LOG_DBG, "write file %s offset %I64d length %d.\n", path.c_str(),
                       static_cast<long long>(record.chunkOffset), record.chunkLength);

    // A read-only file cannot be opened for writing. An earlier chunk of this same file may have
    // set the attribute, as attributes are applied after every chunk.
    DWORD existing = GetFileAttributesA(path.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesA(path.c_str(), existing & ~FILE_ATTRIBUTE_READONLY);

    CRawFile file;
    // Keeps the content of an existing file, which later chunks depend on; a mode that empties the
    // file would lose the chunks already written.
    if (!file.Open(GENERIC_WRITE, path.c_str(), OPEN_ALWAYS)) {
        int code = LastErrorOr(ERROR_OPEN_FAILED);
        g_LogFile.WriteLog(LOG_ERR, "create file %s failed(%d).\n", path.c_str(), code);
        return code;
    }

    // The code is fetched by the caller before this body runs, so logging cannot overwrite the
    // last error.
    auto writeFailed = [&](int code) {
        g_LogFile.WriteLog(LOG_ERR, "write file %s offset %I64d length %d failed(%d).\n", path.c_str(),
                           static_cast<long long>(record.chunkOffset), record.chunkLength, code);
        return code;
    };
    // The first chunk gives the file its recorded length, so restoring over a longer file
    // leaves none of its old bytes behind.
    if (record.chunkOffset == 0) {
        // Restoring 5000 bytes over an old file of 9000 cuts it to 5000 here; a new file is
        // extended to 5000, and the later chunks fill it.
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(record.fileSize);
        if (!SetFilePointerEx(file.handle, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file.handle))
            return writeFailed(LastErrorOr(ERROR_WRITE_FAULT));
    }
    if (record.fileSize > 0 && record.chunkLength > 0) {
        // Needed for the first chunk too, because setting the length left the file pointer at the
        // end.
        if (!file.Seek(record.chunkOffset)) return writeFailed(LastErrorOr(ERROR_SEEK));
        DWORD written = 0;
        if (!WriteFile(file.handle, record.chunk, record.chunkLength, &written, nullptr))
            return writeFailed(LastErrorOr(ERROR_WRITE_FAULT));
        // A write can succeed and still store less than asked; that also counts as a failure, with
        // a default code if the system gives none.
        if (written != record.chunkLength) return writeFailed(LastErrorOr(ERROR_WRITE_FAULT));
    }

    int result = 0;
    // Comes after the data, since writing changes the last write time, and is repeated with every
    // chunk for the same reason. The access time is passed as null and so is not restored.
    if (!SetFileTime(file.handle, &record.creationTime, nullptr, &record.lastWriteTime) ||
        !SetFileAttributesA(path.c_str(), record.attributes)) {
        int code = LastErrorOr(ERROR_ACCESS_DENIED);
        g_LogFile.WriteLog(LOG_ERR, "set file %s Attributes failed(%d).\n", path.c_str(), code);
        result = code;
    }
    file.Close();
    return result;
}
