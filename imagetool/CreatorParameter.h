// The image tool's options and the program-wide parameter block they fill.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imagetool/CmdLineParameter.h"
#include "imagestore/DataFile.h"

struct CreatorParams {
    uint32_t imageType = 0;  // IMAGE_TYPE_DISK (-d) or IMAGE_TYPE_FOLDER (-r), the last wins
    std::string imagePath;
    uint32_t runningChecksum = 0;  // XOR of the packet CRC-32 values seen in this job
    int compressRatio = 20;
    int diskNumber = 0;
    // Partition numbers 1 to 16, those a disk image header holds; a drive letter is held as
    // its character code until the
    // create check replaces it by the partition's number.
    std::vector<uint32_t> partitions;
    std::vector<std::string> folders;
    std::vector<std::string> refusedPaths;
    std::vector<std::string> refusedNames;
};

extern CreatorParams g_CreatorParams;

class CCreatorParameter : public CCmdLineParameter {
public:
    CCreatorParameter(int argc, char** argv, CreatorParams& params = g_CreatorParams);

    std::string& GetUsage(std::string& out) override;
    void AddOptions() override;

private:
    int OnCommand(int index);
    int OnFolder(int index);
    int OnRefusedPath(int index);
    int OnRefusedName(int index);
    int OnDisk(int index);
    int OnPartitions(int index);
    int OnFile(int index);
    int OnCompressRatio(int index);

    CreatorParams& m_params;
};
