// The verify and recover pipeline: packets are read from the image file, checked and
// expanded, and (recover) their record streams written to the target device.
#pragma once

#include <memory>

#include "disk/records/DeviceBase.h"
#include "imagestore/DataFile.h"
#include "runtime/ThreadManager.h"

class CReadFileData : public CTask {
public:
    explicit CReadFileData(CKESPDataFile* imageFile) : m_imageFile(imageFile) {}
    int Run() override;

private:
    CKESPDataFile* m_imageFile;  // owned by the job manager
};

enum : uint32_t {
    UNCOMPRESS_VERIFY = 1,   // an expanded buffer goes back to the idle queue
    UNCOMPRESS_RECOVER = 2,  // it goes on to the write queue
};

class CUnCompressData : public CTask {
public:
    explicit CUnCompressData(uint32_t mode) : m_mode(mode) {}
    int Run() override;

private:
    void PassOn(data_queue* buffer);
    uint32_t m_mode;
    // Packets expand into this buffer, which then takes the packet's place in the
    // pipeline: a packet's payload and its expanded data never share memory.
    std::unique_ptr<data_queue> m_spare;
};

class CWriteDataDevice : public CTask {
public:
    explicit CWriteDataDevice(CKespDeviceBase* device) : m_device(device) {}
    int Run() override;

private:
    CKespDeviceBase* m_device;  // owned by the job manager
};
