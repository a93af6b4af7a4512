// What the running job has done, written by its reader task and read by the console
// display every 100 ms. Numbers are relaxed atomics, so a picture may mix values of
// neighbouring moments but never reads a torn one; the two names are copied under a lock
// because a string cannot be read safely while another thread replaces it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct ProgressCounters {
    std::atomic<uint32_t> now{0};
    std::atomic<uint32_t> start{0};
    std::atomic<uint64_t> bytesDone{0};
    std::atomic<uint64_t> bytesExpected{0};
    std::atomic<uint32_t> packetsRead{0};
    std::atomic<uint32_t> partitionNumber{0};
    std::atomic<uint32_t> partitionsDone{0};
    std::atomic<uint32_t> partitionStart{0};
    std::atomic<uint64_t> partitionBytesDone{0};
    std::atomic<uint64_t> partitionBytesTotal{0};
    std::atomic<uint64_t> currentFileSize{0};
    std::atomic<uint32_t> folders{0};
    std::atomic<uint32_t> files{0};
    std::atomic<uint64_t> dataSize{0};

    void SetCurrentName(const std::string& name);
    std::string CurrentName() const;
    void SetRootFolder(const std::string& name);
    std::string RootFolder() const;

    // Every number from now to partition bytes total back to 0 (a verify or recover start).
    void ResetImageCounters();

    // Bytes per millisecond since the start; 0 until a millisecond has passed.
    double Speed() const;
    // Milliseconds the whole job takes at that speed; 0 without a speed.
    int64_t TotalTime() const;
    double PartitionSpeed() const;
    int64_t PartitionTime() const;

private:
    mutable std::mutex m_nameLock;
    std::string m_currentName;
    std::string m_rootFolder;
};

// Bytes per millisecond as MB/s.
inline double SpeedMBs(double bytesPerMs) { return bytesPerMs * 1000.0 / 1048576.0; }

extern ProgressCounters g_Progress;
