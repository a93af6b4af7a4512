// The job managers run in-process over real folders and image files; a device that
// fails part-way stands for a disk that stops reading.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "imagetool/BufferQueues.h"
#include "imagetool/CreatorParameter.h"
#include "imagetool/FileMgr.h"
#include "platform/testing/TestSupport.h"

namespace {

// Passes a real folder device's reading through, and fails it after `pushes` buffers.
class FailingDevice : public CKespDeviceBase, public CReadDeviceControl {
public:
    FailingDevice(CKespDeviceBase* inner, int pushes) : m_inner(inner), m_left(pushes) {}

    int OpenRead() override { return m_inner->OpenRead(); }
    int OpenWrite(CKESPDataFile* image) override { return m_inner->OpenWrite(image); }
    std::vector<std::string>* GetRoots() override { return m_inner->GetRoots(); }
    int ReadData(CReadDeviceControl* control) override {
        m_outer = control;
        m_inner->ReadData(this);
        return ERROR_READ_FAULT;
    }

    data_queue* GetIdleBuffer() override { return m_outer->GetIdleBuffer(); }
    void ReturnIdle(data_queue* b) override { m_outer->ReturnIdle(b); }
    void PushFilled(data_queue* b) override {
        m_outer->PushFilled(b);
        --m_left;
    }
    bool IsStopped() override { return m_left <= 0 || m_outer->IsStopped(); }
    void BeginProgress() override { m_outer->BeginProgress(); }
    void AddBytes(uint32_t n) override { m_outer->AddBytes(n); }
    void BeginPartition(uint32_t n, uint64_t b) override { m_outer->BeginPartition(n, b); }
    void CountBlock() override { m_outer->CountBlock(); }
    void SetRootFolder(const char* p) override { m_outer->SetRootFolder(p); }
    void SetFolderTotals(const char* p, uint32_t a, uint32_t b, uint64_t c) override {
        m_outer->SetFolderTotals(p, a, b, c);
    }
    void EnterFolder(const char* p) override { m_outer->EnterFolder(p); }
    void EnterFile(const char* p, uint64_t s) override { m_outer->EnterFile(p, s); }

private:
    std::unique_ptr<CKespDeviceBase> m_inner;
    CReadDeviceControl* m_outer = nullptr;
    int m_left;
};

// Hands on one buffer of a real folder device's reading, then waits until it is asked
// to stop and ends without an error, as a device stopped from outside does.
class StoppedDevice : public FailingDevice {
public:
    explicit StoppedDevice(CKespDeviceBase* inner) : FailingDevice(inner, 1) {}
    int ReadData(CReadDeviceControl* control) override {
        FailingDevice::ReadData(control);
        pushed = true;
        while (!control->IsStopped()) Sleep(10);
        return 0;
    }
    static inline std::atomic<bool> pushed{false};
};

class StoppedCreateMgr : public CFileCreateMgr {
protected:
    CKespDeviceBase* MakeReadDevice() override { return new StoppedDevice(CFileCreateMgr::MakeReadDevice()); }
};

class FailingCreateMgr : public CFileCreateMgr {
protected:
    CKespDeviceBase* MakeReadDevice() override {
        return new FailingDevice(CFileCreateMgr::MakeReadDevice(), 2);
    }
};

// Writes through a real folder device, failing every record and the end of writing with
// the codes given (0 passes the call through).
class WriteFailingDevice : public CKespDeviceBase {
public:
    WriteFailingDevice(CKespDeviceBase* inner, int writeCode, int endCode)
        : m_inner(inner), m_writeCode(writeCode), m_endCode(endCode) {}

    int OpenWrite(CKESPDataFile* image) override { return m_inner->OpenWrite(image); }
    int BeginWrite() override { return m_inner->BeginWrite(); }
    int ReadData(CReadDeviceControl*) override { return ERROR_INVALID_FUNCTION; }
    int WriteData(const uint8_t* record, uint32_t bytesLeft, uint32_t* consumed) override {
        return m_writeCode != 0 ? m_writeCode : m_inner->WriteData(record, bytesLeft, consumed);
    }
    int EndWrite() override {
        int r = m_inner->EndWrite();
        return m_endCode != 0 ? m_endCode : r;
    }

private:
    std::unique_ptr<CKespDeviceBase> m_inner;
    int m_writeCode;
    int m_endCode;
};

class WriteFailingRecoverMgr : public CFileRecoverMgr {
public:
    WriteFailingRecoverMgr(int writeCode, int endCode) : m_writeCode(writeCode), m_endCode(endCode) {}

protected:
    CKespDeviceBase* MakeWriteDevice(uint32_t type) override {
        return new WriteFailingDevice(CFileRecoverMgr::MakeWriteDevice(type), m_writeCode, m_endCode);
    }

private:
    int m_writeCode;
    int m_endCode;
};

int RunJob(CVeltaFileMgr* manager) {
    manager->LogStart();
    manager->Resume();
    EXPECT_EQ(WaitForSingleObject(manager->m_thread, 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(manager->Finished());
    int result = manager->Result();
    manager->StopAll();
    manager->TerminateAll();
    return result;
}

class FileMgrTest : public testing::Test {
protected:
    void SetUp() override {
        src = dir / "src";
        image = dir / "job.img";
        // Six buffers' worth of incompressible data, so the job spans several packets.
        ASSERT_EQ(platform::Run("mkdir -p " + src + " && head -c 6000000 /dev/urandom > " + src + "/random.bin"), 0);
        g_CreatorParams = CreatorParams{};
        g_CreatorParams.imageType = IMAGE_TYPE_FOLDER;
        g_CreatorParams.folders = {src};
        g_CreatorParams.imagePath = image;
    }

    void TearDown() override {
        // Every buffer is back where the next job takes it from.
        EXPECT_EQ(IdleQueue.GetCount(), static_cast<DWORD>(PIPELINE_BUFFER_COUNT));
        EXPECT_EQ(ReadQueue.GetCount(), 0u);
        EXPECT_EQ(WriteQueue.GetCount(), 0u);
    }

    platform::TempDir dir;
    std::string src, image;
};

TEST_F(FileMgrTest, SoundCreateVerifiesAndTamperedChecksumFails) {
    std::unique_ptr<CVeltaFileMgr> create(CreateFileMgr("c"));
    ASSERT_TRUE(create);
    EXPECT_EQ(RunJob(create.get()), 0);
    create.reset();
    uint32_t type = 0;
    ASSERT_EQ(CKESPDataFile::GetImageType(image.c_str(), &type), 0);
    EXPECT_EQ(type, IMAGE_TYPE_FOLDER);

    std::unique_ptr<CVeltaFileMgr> verify(CreateFileMgr("v"));
    EXPECT_EQ(RunJob(verify.get()), 0);
    EXPECT_GE(verify->ImageFile()->GetHeaderField(HEADER_PACKET_COUNT), 6u);
    verify.reset();

    // The header's check sum alone altered: every packet expands, the sums differ.
    {
        // Its bits flipped: a fixed byte would be the stored one in one image of 256.
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(HEADER_CHECK_SUM);
        char stored = 0;
        f.get(stored);
        f.seekp(HEADER_CHECK_SUM);
        f.put(static_cast<char>(~stored));
    }
    verify.reset(CreateFileMgr("v"));
    EXPECT_EQ(RunJob(verify.get()), -1);
}

TEST_F(FileMgrTest, CreateThatFailsMidwayLeavesAFileThatIsNotAnImage) {
    std::unique_ptr<CVeltaFileMgr> create(new FailingCreateMgr);
    EXPECT_EQ(RunJob(create.get()), ERROR_READ_FAULT);
    create.reset();
    uint32_t type = 0;
    EXPECT_EQ(CKESPDataFile::GetImageType(image.c_str(), &type), -1);

    std::unique_ptr<CVeltaFileMgr> verify(CreateFileMgr("v"));
    EXPECT_EQ(RunJob(verify.get()), -1);
}

TEST_F(FileMgrTest, CreateStoppedWithoutAnErrorIsNoImageEither) {
    StoppedDevice::pushed = false;
    std::unique_ptr<CVeltaFileMgr> create(new StoppedCreateMgr);
    create->LogStart();
    create->Resume();
    for (int i = 0; i < 6000 && !StoppedDevice::pushed; ++i) Sleep(10);
    ASSERT_TRUE(StoppedDevice::pushed);
    // The stop reaches the tasks that run: only once the set-up has started them all.
    ASSERT_EQ(WaitForSingleObject(create->InitDoneEvent(), 60000), WAIT_OBJECT_0);
    create->StopAll();
    ASSERT_EQ(WaitForSingleObject(create->m_thread, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(create->Result(), ERROR_OPERATION_ABORTED);
    create->TerminateAll();
    create.reset();
    uint32_t type = 0;
    EXPECT_EQ(CKESPDataFile::GetImageType(image.c_str(), &type), -1);
}

TEST_F(FileMgrTest, UnknownLetterAndFailedSetUpGiveCodes) {
    SetLastError(0);
    EXPECT_EQ(CreateFileMgr("x"), nullptr);
    EXPECT_NE(GetLastError(), 0u);

    g_CreatorParams.imagePath = dir / "missing.img";
    std::unique_ptr<CVeltaFileMgr> verify(CreateFileMgr("v"));
    EXPECT_EQ(RunJob(verify.get()), ERROR_FILE_NOT_FOUND);

    // A recover whose target kind differs from the image's is refused before anything
    // is opened for writing.
    g_CreatorParams.imagePath = image;
    std::unique_ptr<CVeltaFileMgr> create(CreateFileMgr("c"));
    ASSERT_EQ(RunJob(create.get()), 0);
    create.reset();
    g_CreatorParams.imageType = IMAGE_TYPE_DISK;
    g_CreatorParams.diskNumber = -1;
    std::unique_ptr<CVeltaFileMgr> recover(CreateFileMgr("r"));
    EXPECT_EQ(RunJob(recover.get()), -1);
}

TEST_F(FileMgrTest, RecoverResultTakesTheEndOfWritingAfterTheRecordsFailure) {
    std::unique_ptr<CVeltaFileMgr> create(CreateFileMgr("c"));
    ASSERT_EQ(RunJob(create.get()), 0);
    create.reset();

    struct Case {
        const char* what;
        int writeCode;
        int endCode;
        int result;
    };
    const Case cases[] = {
        {"sound", 0, 0, 0},
        {"end of writing fails", 0, ERROR_WRITE_FAULT, ERROR_WRITE_FAULT},
        {"a record fails, then the end", ERROR_DISK_FULL, ERROR_WRITE_FAULT, ERROR_DISK_FULL},
    };
    for (const Case& c : cases) {
        g_CreatorParams.folders = {dir / "restored"};
        WriteFailingRecoverMgr recover(c.writeCode, c.endCode);
        EXPECT_EQ(RunJob(&recover), c.result) << c.what;
    }
}

}  // namespace
