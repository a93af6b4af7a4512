// The device of folder images: reading walks each root and turns folders and files into
// folder and file records; writing turns each record back into a folder or one chunk of
// a file under the matching target root.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "disk/FolderVisit.h"
#include "disk/records/DeviceBase.h"

class CRawFile;

class CKespDeviceFolder : public CKespDeviceBase, public CFolderVisit {
public:
    explicit CKespDeviceFolder(const std::vector<std::string>& roots);
    ~CKespDeviceFolder() override = default;

    int BeginWrite() override;
    int OpenRead() override;
    int OpenWrite(CKESPDataFile* imageFile) override;
    int ReadData(CReadDeviceControl* control) override;
    std::vector<std::string>* GetRoots() override { return &m_roots; }
    int WriteData(const uint8_t* record, uint32_t bytesLeft, uint32_t* consumed) override;

    int OnFolder(const std::string& path) override;
    int OnFile(const std::string& path, const WIN32_FIND_DATAA& findData) override;
    // Also true, with a warning, for a name that a record could not carry back: one the
    // writing side would refuse, or one the path rules would split or change.
    bool IsFiltered(const std::string& folder, const std::string& name, bool isFolder) override;
    void OnError(DWORD code, const std::string& path) override;

    std::vector<std::string> m_roots;
    int32_t m_currentRoot = -1;
    data_queue* m_currentBuffer = nullptr;
    CKESPDataFile* m_imageFile = nullptr;
    CReadDeviceControl* m_control = nullptr;
    uint32_t m_folders = 0;
    uint32_t m_files = 0;
    uint64_t m_bytes = 0;
    // Writing: the bytes the image's packets expand to, which no file's size exceeds.
    uint64_t m_dataBytes = UINT64_MAX;

private:
    // Waits for an empty buffer; false when a stop was asked for meanwhile.
    bool TakeBuffer();
    void PushCurrent();
    // The record's name: path less the current root and the separator after it.
    std::string NameBelowRoot(const std::string& path) const;

    // The file's chunk records, buffer after buffer, from its first byte to its size.
    int AppendFileChunks(CRawFile& file, FileRecord& record, const std::string& path);

    int WriteFolderRecord(const FolderRecord& record);
    int WriteFileRecord(const FileRecord& record);
    // True when some component of name below root is a symbolic link (or cannot be
    // looked at), so that writing there could land outside the root.
    bool MeetsLink(const std::string& root, const char* name);

    // Folders below a root already known to be real folders, not links.
    std::set<std::string> m_checkedFolders;
};
