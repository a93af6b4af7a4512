/*
 * Keeps the job's shared counters and derives speeds and durations from them on request. Speeds
 * come from bytes done over elapsed ticks, and durations divide the expected bytes by that speed,
 * so a speed of 0 gives a duration of 0.
 */
#include "imagetool/ProgressCounters.h"

#include <cmath>

ProgressCounters g_Progress;

namespace {

double Rate(uint64_t bytes, uint32_t now, uint32_t since) {
    // Equal ticks would divide by zero, and an earlier now would wrap the unsigned difference to a
    // huge time.
    if (!(now > since)) return 0;
    return static_cast<double>(bytes) / static_cast<double>(static_cast<uint32_t>(now - since));
}

// Truncated toward zero, held inside the 64-bit range a tiny speed could exceed.
int64_t Duration(uint64_t bytes, double speed) {
    if (!(speed > 0)) return 0;
    double t = std::trunc(static_cast<double>(bytes) / speed);
    // Just below 2^63 (about 9.22e18); converting a larger double to int64_t is undefined.
    if (t >= 9.2e18) return INT64_MAX;
    return static_cast<int64_t>(t);
}

}  // namespace

void ProgressCounters::SetCurrentName(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_nameLock);
    m_currentName = name;
}

std::string ProgressCounters::CurrentName() const {
    std::lock_guard<std::mutex> guard(m_nameLock);
    return m_currentName;
}

void ProgressCounters::SetRootFolder(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_nameLock);
    m_rootFolder = name;
}

std::string ProgressCounters::RootFolder() const {
    std::lock_guard<std::mutex> guard(m_nameLock);
    return m_rootFolder;
}

// The folder, file and data size counts, currentFileSize and both names keep their values.
void ProgressCounters::ResetImageCounters() {
    now = 0;
    start = 0;
    bytesDone = 0;
    bytesExpected = 0;
    packetsRead = 0;
    partitionNumber = 0;
    partitionsDone = 0;
    partitionStart = 0;
    partitionBytesDone = 0;
    partitionBytesTotal = 0;
}

double ProgressCounters::Speed() const { return Rate(bytesDone, now, start); }

int64_t ProgressCounters::TotalTime() const { return Duration(bytesExpected, Speed()); }

double ProgressCounters::PartitionSpeed() const { return Rate(partitionBytesDone, now, partitionStart); }

int64_t ProgressCounters::PartitionTime() const { return Duration(partitionBytesTotal, PartitionSpeed()); }
