// Job managers: one thread prepares the job, hands its pipeline tasks to workers, waits
// for them all and closes the job with a result.
#pragma once

#include <atomic>
#include <memory>

#include "disk/records/DeviceBase.h"
#include "imagestore/DataFile.h"
#include "imagetool/CreatePipeline.h"
#include "imagetool/ImagePipeline.h"
#include "runtime/ThreadManager.h"

class CVeltaFileMgr : public CThreadManager {
public:
    CVeltaFileMgr();
    ~CVeltaFileMgr() override;

    void Run() override;
    void OnTaskDone(CWorkThread* worker, int result) override;
    void OnThreadExit(CWorkThread* worker) override;
    virtual void LogStart() {}
    virtual int Init() { return 0; }
    virtual int Finish();

    // Signalled once Init has returned, whether it succeeded or not.
    HANDLE InitDoneEvent() const { return m_initDone; }
    CKESPDataFile* ImageFile() const { return m_imageFile.get(); }
    int Result() const { return m_result; }
    bool Finished() const { return m_finished; }

protected:
    // Ends the manager's thread and every worker, so that nothing runs a task any more;
    // each derived destructor calls it before it deletes its tasks.
    void Shutdown();
    // Records a failure as the job's result.
    void Fail(int result) { m_result = result; }

    // The image file outlives the device, which may keep a pointer to it.
    std::unique_ptr<CKESPDataFile> m_imageFile;
    std::unique_ptr<CKespDeviceBase> m_device;
    std::atomic<bool> m_finished{false};
    std::atomic<int> m_result{0};
    HANDLE m_initDone = nullptr;
    bool m_shutDown = false;
};

class CFileCreateMgr : public CVeltaFileMgr {
public:
    ~CFileCreateMgr() override;
    void LogStart() override;
    int Init() override;
    int Finish() override;

protected:
    // The device the job reads, from the command line's parameters.
    virtual CKespDeviceBase* MakeReadDevice();

private:
    std::unique_ptr<CReadDeviceData> m_readTask;
    std::unique_ptr<CCompressData> m_compressTask;
    std::unique_ptr<CWriteDataFile> m_writeTask;
};

class CFileVerifyMgr : public CVeltaFileMgr {
public:
    ~CFileVerifyMgr() override;
    void LogStart() override;
    int Init() override;
    int Finish() override;

private:
    std::unique_ptr<CUnCompressData> m_uncompressTask;
    std::unique_ptr<CReadFileData> m_readTask;
};

class CFileRecoverMgr : public CVeltaFileMgr {
public:
    ~CFileRecoverMgr() override;
    void LogStart() override;
    int Init() override;
    int Finish() override;

protected:
    // The device the job writes, for the image's type, from the command line's parameters.
    virtual CKespDeviceBase* MakeWriteDevice(uint32_t type);

private:
    std::unique_ptr<CUnCompressData> m_uncompressTask;
    std::unique_ptr<CReadFileData> m_readTask;
    std::unique_ptr<CWriteDataDevice> m_writeTask;
};

// "c" create, "v" verify, "r" recover; null for another letter or when the manager
// cannot be made (the last error then tells why).
CVeltaFileMgr* CreateFileMgr(const char* letter);
