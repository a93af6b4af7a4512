#include "imagetool/FileMgr.h"

#include <cstring>
#include <new>

#include "disk/Devices.h"
#include "imagetool/BufferQueues.h"
#include "imagetool/CreatorParameter.h"
#include "runtime/Lock.h"
#include "runtime/LogFile.h"

namespace {

int ChecksumMismatch(CKESPDataFile* imageFile) {
    uint32_t stored = imageFile->GetHeaderField(HEADER_CHECK_SUM);
    uint32_t running = std::atomic_ref<uint32_t>(g_CreatorParams.runningChecksum).load();
    if (stored == running) return 0;
    g_LogFile.WriteLog(LOG_ERR, "file checksum %08X ,verify checksum %08X, failed!\n", stored, running);
    return -1;
}

// The folder device of create and recover, over the lists of the command line.
CKespDeviceBase* MakeFolderDevice() {
    return CreateFolderDevice(g_CreatorParams.folders, g_CreatorParams.refusedPaths, g_CreatorParams.refusedNames);
}

// Opens the image file of verify and recover and learns its kind; 0 or the error.
int OpenImageType(uint32_t* type) {
    const char* path = g_CreatorParams.imagePath.c_str();
    int r = CKESPDataFile::GetImageType(path, type);
    if (r != 0) g_LogFile.WriteLog(LOG_ERR, "read file %s failed(%d) .\n", path, r);
    return r;
}

// An image object of the kind; 0, or the logged error.
int MakeImageFile(uint32_t type, std::unique_ptr<CKESPDataFile>* imageFile) {
    SetLastError(0);  // an unknown type is a failure without a code of its own
    imageFile->reset(CreateDataFile(type, g_CreatorParams.imagePath.c_str()));
    if (*imageFile) return 0;
    int error = LastErrorOr(-1);
    g_LogFile.WriteLog(LOG_ERR, "get file object failed(%d).\n", error);
    return error;
}

int AllocFailed() {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    g_LogFile.WriteLog(LOG_ERR, "alloc resource failed(%u). \n", static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
    return ERROR_NOT_ENOUGH_MEMORY;
}

int DeviceFailed() {
    int error = LastErrorOr(-1);
    g_LogFile.WriteLog(LOG_ERR, "get device object failed(%d).\n", error);
    return error;
}

int InitFailed(int r) {
    g_LogFile.WriteLog(LOG_ERR, "init device and file failed(%u). \n", static_cast<unsigned>(r));
    return r;
}

}  // namespace

CVeltaFileMgr::CVeltaFileMgr() : CThreadManager(nullptr) {
    m_initDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

CVeltaFileMgr::~CVeltaFileMgr() {
    Shutdown();
    if (m_initDone) CloseHandle(m_initDone);
}

void CVeltaFileMgr::Shutdown() {
    if (m_shutDown) return;
    m_shutDown = true;
    EndThread();
    StopAll();
    TerminateAll();
    // A worker that had to be ended by force still names its task, which its owner is
    // about to delete.
    ScopedLock lock(&m_allLock);
    for (auto* node = m_all.head; node; node = node->next) node->value->m_task = nullptr;
}

void CVeltaFileMgr::Run() {
    g_LogFile.WriteLog(LOG_NOR, "================[v%s] [%s]================\n", "1.0.20091123", "2009-11-23 15:55");
    g_LogFile.WriteLog(LOG_NOR, "===============================start==============================\n");
    int r = Init();
    if (r != 0) {
        // Tasks assigned before the failing step stop; the job still waits for them.
        Fail(r);
        StopAll();
    } else if (m_result != 0) {
        // A task failed before the last one was assigned, whose stop request then found
        // that one not yet running: stop them all now.
        StopAll();
    }
    if (m_initDone) SetEvent(m_initDone);
    Sleep(100);
    while (GetBusyCount() != 0) WaitForSingleObject(m_taskDoneSemaphore, INFINITE);
    LogQueueLengths();
    DrainQueues();
    Finish();
}

void CVeltaFileMgr::OnTaskDone(CWorkThread* worker, int result) {
    CTask* task = worker ? worker->m_task.load() : nullptr;
    // The result is recorded and the others stopped before the task-done release, so the
    // manager cannot finish the job without it.
    if (result != 0) {
        Fail(result);
        g_LogFile.WriteLog(LOG_ERR, "[%p]task error, stop others task, exit(%u)!\n", static_cast<void*>(task),
                           static_cast<unsigned>(result));
        StopAll();
    }
    g_LogFile.WriteLog(LOG_DBG, "[%p]task finished ............... %u.\n", static_cast<void*>(task),
                       static_cast<unsigned>(result));
    CThreadManager::OnTaskDone(worker, result);
}

void CVeltaFileMgr::OnThreadExit(CWorkThread*) {}

int CVeltaFileMgr::Finish() {
    if (m_result == 0) {
        g_LogFile.WriteLog(LOG_NOR, "finish......................................[success].\n");
    } else {
        g_LogFile.WriteLog(LOG_ERR, "finish......................................[Failed(%d)].\n", m_result.load());
    }
    m_finished = true;
    g_LogFile.WriteLog(LOG_NOR, "===============================end==============================\n");
    return 0;
}

// --- create ---

CFileCreateMgr::~CFileCreateMgr() { Shutdown(); }

void CFileCreateMgr::LogStart() {
    g_LogFile.WriteLog(LOG_NOR, "------------------------Create Image File Start--------------------------------\n");
}

CKespDeviceBase* CFileCreateMgr::MakeReadDevice() {
    const CreatorParams& p = g_CreatorParams;
    if (p.imageType == IMAGE_TYPE_DISK) {
        std::vector<int32_t> partitions(p.partitions.begin(), p.partitions.end());
        return CreateReadDiskDevice(p.diskNumber, partitions);
    }
    if (p.imageType == IMAGE_TYPE_FOLDER) return MakeFolderDevice();
    SetLastError(0);
    return nullptr;
}

int CFileCreateMgr::Init() {
    const CreatorParams& p = g_CreatorParams;
    m_device.reset(MakeReadDevice());
    if (!m_device) return DeviceFailed();
    int r = MakeImageFile(p.imageType, &m_imageFile);
    if (r != 0) return r;

    g_LogFile.WriteLog(LOG_NOR, "limit compress ratio %d%%\n", p.compressRatio);
    r = m_device->OpenRead();
    if (r != 0) return InitFailed(r);
    r = m_imageFile->OpenWrite(m_device.get());
    if (r != 0) return InitFailed(r);

    m_readTask.reset(new (std::nothrow) CReadDeviceData(m_device.get()));
    m_compressTask.reset(new (std::nothrow) CCompressData);
    m_writeTask.reset(new (std::nothrow) CWriteDataFile(m_imageFile.get()));
    if (!m_readTask || !m_compressTask || !m_writeTask) return AllocFailed();

    for (CTask* task : {static_cast<CTask*>(m_readTask.get()), static_cast<CTask*>(m_compressTask.get()),
                        static_cast<CTask*>(m_writeTask.get())}) {
        r = AssignTask(task);
        if (r != 0) return r;
    }
    return 0;
}

int CFileCreateMgr::Finish() {
    // A job stopped before its stream ended has written only part of it, even when no
    // task reported an error.
    if (m_result == 0 && m_writeTask && !m_writeTask->ReachedEnd()) Fail(ERROR_OPERATION_ABORTED);
    // Only a job whose every step returned 0 makes the file an image.
    if (m_result == 0 && m_imageFile) {
        int r = m_imageFile->MarkComplete();
        if (r != 0) Fail(r);
    }
    return CVeltaFileMgr::Finish();
}

// --- verify ---

CFileVerifyMgr::~CFileVerifyMgr() { Shutdown(); }

void CFileVerifyMgr::LogStart() {
    g_LogFile.WriteLog(LOG_NOR, "------------------------Verity File Start--------------------------------\n");
    g_LogFile.WriteLog(LOG_NOR, "verify image file %s .\n", g_CreatorParams.imagePath.c_str());
}

int CFileVerifyMgr::Init() {
    std::atomic_ref<uint32_t>(g_CreatorParams.runningChecksum).store(0);
    uint32_t type = 0;
    int r = OpenImageType(&type);
    if (r != 0) return r;
    r = MakeImageFile(type, &m_imageFile);
    if (r != 0) return r;
    r = m_imageFile->OpenRead();
    if (r != 0) {
        g_LogFile.WriteLog(LOG_ERR, "init file failed(%u). \n", static_cast<unsigned>(r));
        return r;
    }
    m_imageFile->PrintInfo();

    m_uncompressTask.reset(new (std::nothrow) CUnCompressData(UNCOMPRESS_VERIFY));
    m_readTask.reset(new (std::nothrow) CReadFileData(m_imageFile.get()));
    if (!m_uncompressTask || !m_readTask) return AllocFailed();
    r = AssignTask(m_uncompressTask.get());
    if (r == 0) r = AssignTask(m_readTask.get());
    return r;
}

int CFileVerifyMgr::Finish() {
    if (m_imageFile && m_readTask) {
        int r = ChecksumMismatch(m_imageFile.get());
        if (r != 0 && m_result == 0) Fail(r);
    }
    return CVeltaFileMgr::Finish();
}

// --- recover ---

CFileRecoverMgr::~CFileRecoverMgr() { Shutdown(); }

void CFileRecoverMgr::LogStart() {
    g_LogFile.WriteLog(LOG_NOR, "------------------------Recover File Start--------------------------------\n");
}

CKespDeviceBase* CFileRecoverMgr::MakeWriteDevice(uint32_t type) {
    if (type == IMAGE_TYPE_DISK) return CreateWriteDiskDevice(g_CreatorParams.diskNumber);
    if (type == IMAGE_TYPE_FOLDER) return MakeFolderDevice();
    SetLastError(0);
    return nullptr;
}

int CFileRecoverMgr::Init() {
    const CreatorParams& p = g_CreatorParams;
    std::atomic_ref<uint32_t>(g_CreatorParams.runningChecksum).store(0);
    uint32_t type = 0;
    int r = OpenImageType(&type);
    if (r != 0) return r;
    if (type != p.imageType) {
        // A disk image goes to the disk of -d and a folder image to the folders of -r,
        // nowhere else: nothing is opened for writing.
        g_LogFile.WriteLog(LOG_ERR, "image file %s type %08X does not match the target type %08X.\n",
                           p.imagePath.c_str(), type, p.imageType);
        return -1;
    }
    m_device.reset(MakeWriteDevice(type));
    if (!m_device) return DeviceFailed();
    r = MakeImageFile(type, &m_imageFile);
    if (r != 0) return r;
    r = m_imageFile->OpenRead();
    if (r == 0) r = m_device->OpenWrite(m_imageFile.get());
    if (r != 0) return InitFailed(r);
    m_imageFile->PrintInfo();

    m_readTask.reset(new (std::nothrow) CReadFileData(m_imageFile.get()));
    m_uncompressTask.reset(new (std::nothrow) CUnCompressData(UNCOMPRESS_RECOVER));
    m_writeTask.reset(new (std::nothrow) CWriteDataDevice(m_device.get()));
    if (!m_readTask || !m_uncompressTask || !m_writeTask) return AllocFailed();
    r = AssignTask(m_uncompressTask.get());
    if (r == 0) r = AssignTask(m_readTask.get());
    if (r == 0) r = AssignTask(m_writeTask.get());
    return r;
}

int CFileRecoverMgr::Finish() {
    if (m_imageFile && m_readTask) {
        int r = ChecksumMismatch(m_imageFile.get());
        if (r != 0 && m_result == 0) Fail(r);
    }
    return CVeltaFileMgr::Finish();
}

// --- factory ---

CVeltaFileMgr* CreateFileMgr(const char* letter) {
    SetLastError(0);
    CVeltaFileMgr* manager = nullptr;
    if (letter && strcmp(letter, "c") == 0) {
        manager = new (std::nothrow) CFileCreateMgr;
    } else if (letter && strcmp(letter, "v") == 0) {
        manager = new (std::nothrow) CFileVerifyMgr;
    } else if (letter && strcmp(letter, "r") == 0) {
        manager = new (std::nothrow) CFileRecoverMgr;
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!manager) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A manager without its thread or its set-up event could never run the job.
    if (manager->m_thread == nullptr || manager->InitDoneEvent() == nullptr) {
        int error = LastErrorOr(ERROR_NOT_ENOUGH_MEMORY);
        delete manager;
        SetLastError(static_cast<DWORD>(error));
        return nullptr;
    }
    return manager;
}
