// The client's settings and run state, and its command line: -R, -P, -F and the jobs,
// one per -G option or one per section of an INI job file given with -I.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/DownloadJob.h"
#include "imagetool/CmdLineParameter.h"

struct ClientConfig {
    ClientConfig();

    // The adapter's MAC, then the log "client.log" with level mask 14. The MAC's error is
    // returned before the log starts.
    int InitLogAndMac();

    uint32_t imageType = 0;  // of the last job added with a target
    uint8_t mac[6] = {};
    uint32_t speedRangeLow = 0;   // percent of the buffers in use
    uint32_t speedRangeHigh = 0;
    uint32_t retryCount = 0;
    uint32_t retryPercent = 0;
    bool writeFlag = true;
    std::unique_ptr<ClientState> state;  // null when it could not be allocated
    std::string logPath;                 // kept; the log is always "client.log"
};

// Sets the image type from the target (a disk number, else folders) and appends the job:
// 0, -1 for a folder target of one character, or the error of AddJob.
int AddTargetJob(const std::string& targetPath, ClientConfig& config, const std::string& name,
                 const std::string& parameter);

class CParameter : public CCmdLineParameter {
public:
    CParameter(int argc, char** argv, ClientConfig& config);

    std::string& GetUsage(std::string& out) override;
    void AddOptions() override;

private:
    int OnRetryCount(int index);
    int OnRetryPercent(int index);
    int OnLogPath(int index);
    int OnIniFile(int index);
    int OnJob(int index);

    ClientConfig& m_config;
};
