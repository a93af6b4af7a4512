// The create pipeline: a device fills buffers with records, each buffer becomes one
// packet in place, and the packets are appended to the image file.
#pragma once

#include <atomic>

#include "disk/records/DeviceBase.h"
#include "imagestore/DataFile.h"
#include "runtime/ThreadManager.h"

class CReadDeviceData : public CTask, public CReadDeviceControl {
public:
    explicit CReadDeviceData(CKespDeviceBase* device) : m_device(device) {}
    int Run() override;

    data_queue* GetIdleBuffer() override;
    void ReturnIdle(data_queue* buffer) override;
    void PushFilled(data_queue* buffer) override;
    bool IsStopped() override;
    void BeginProgress() override;
    void AddBytes(uint32_t bytes) override;
    void BeginPartition(uint32_t partitionNumber, uint64_t bytesToRead) override;
    void CountBlock() override;
    void SetRootFolder(const char* rootPath) override;
    void SetFolderTotals(const char* rootPath, uint32_t folders, uint32_t files, uint64_t bytes) override;
    void EnterFolder(const char* folderPath) override;
    void EnterFile(const char* filePath, uint64_t fileSize) override;

private:
    CKespDeviceBase* m_device;  // owned by the job manager
};

class CCompressData : public CTask {
public:
    int Run() override;
};

class CWriteDataFile : public CTask {
public:
    explicit CWriteDataFile(CKESPDataFile* imageFile) : m_imageFile(imageFile) {}
    int Run() override;

    // True once the end of the stream arrived: every packet the reader made is written.
    bool ReachedEnd() const { return m_reachedEnd; }

private:
    CKESPDataFile* m_imageFile;  // owned by the job manager
    std::atomic<bool> m_reachedEnd{false};
};
