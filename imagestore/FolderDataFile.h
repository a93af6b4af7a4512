// Folder images: the header names the root folders, each with its attributes, times and
// the counts of what lies below it.
#pragma once

#include <string>
#include <vector>

#include "imagestore/DataFile.h"

constexpr uint32_t FOLDER_HEADER_ROOT_COUNT = 44;
constexpr uint32_t FOLDER_HEADER_ROOTS = 48;
constexpr uint32_t ROOT_RECORD_SIZE = 60;  // before the name

// One root record of the header, decoded.
struct RootFolderRecord {
    uint32_t attributes = 0;
    FILETIME creationTime = {};
    FILETIME lastAccessTime = {};
    FILETIME lastWriteTime = {};
    uint64_t files = 0;
    uint64_t folders = 0;
    uint64_t bytes = 0;
    std::string name;  // the root's path as the image was made from
};

class CFolderDataFile : public CKESPDataFile {
public:
    explicit CFolderDataFile(const char* path);
    CFolderDataFile(uint32_t headerLength, const uint8_t* headerBytes);

    uint32_t GetHeadLength() override;
    int BuildHeader() override;
    int ReadHeader() override;
    void PrintInfo() override;
    std::vector<std::string>* GetRoots() override;
    void SetRootStats(uint32_t rootIndex, uint32_t folders, uint32_t files, uint64_t bytes) override;
    uint64_t GetNeededSize() override;
    int ParseHeader() override;
    std::vector<RootFolderRecord> GetRootRecords() const override;

private:
    // Offsets of the root records that lie whole inside the header bytes, in order; false
    // when a record runs past them or its name has no terminating zero.
    bool FindRootRecords(std::vector<uint32_t>* offsets) const;

    std::vector<std::string> m_roots;
};
