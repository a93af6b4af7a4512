#include "client/DataUncompressServer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/ClientTaskTestSupport.h"
#include "client/ClientTestSupport.h"
#include "imagestore/CompressCls.h"
#include "platform/testing/LogCapture.h"

namespace {

using clienttest::Pattern;

// A folder image of several packets, made once by the image tool.
struct FolderImage {
    platform::TempDir dir;
    std::string src, image;
    clienttest::Received header;
    std::vector<std::vector<uint8_t>> packets;
    FolderImage() {
        src = dir / "src";
        image = dir / "f.gim";
        platform::Run("mkdir -p " + src + "/nested/deeper " + src + "/empty && head -c 3500000 /dev/urandom > " + src +
                      "/random.bin && seq 1 200000 > " + src + "/nested/deeper/numbers.txt && echo hi > " + src +
                      "/nested/hi.txt");
        platform::Run("cd " + dir.path() + " && " GRELM_PATH " create -r " + src + " -f " + image + " >/dev/null 2>&1");
        header = clienttest::HeaderOf(image, IMAGE_TYPE_FOLDER);
        std::unique_ptr<CKESPDataFile> file(CreateDataFile(IMAGE_TYPE_FOLDER, image.c_str()));
        if (!file || file->OpenRead() != 0) return;
        std::vector<uint8_t> buffer(0x100000);
        for (uint32_t i = 0; i < file->GetHeaderField(HEADER_PACKET_COUNT); ++i) {
            uint32_t length = 0;
            if (file->ReadPacket(i, buffer.data(), static_cast<uint32_t>(buffer.size()), &length) != 0) return;
            packets.emplace_back(buffer.begin(), buffer.begin() + length);
        }
    }
};

const FolderImage& Image() {
    static FolderImage image;
    return image;
}

// A device that consumes records of a fixed size and fails as told.
struct ScriptedDevice : CKespDeviceBase {
    int beginResult = 0;
    uint32_t recordSize = 100;  // 0: a write that consumes nothing
    int failOnCall = -1;        // the write call (from 0) that fails
    int failCode = 0;
    int calls = 0;
    int ReadData(CReadDeviceControl*) override { return -1; }
    int BeginWrite() override { return beginResult; }
    int WriteData(const uint8_t*, uint32_t left, uint32_t* consumed) override {
        if (calls++ == failOnCall) return failCode;
        *consumed = recordSize == 0 ? 0 : (left < recordSize ? left : recordSize);
        return 0;
    }
};

class ExpandWrite : public ::testing::Test {
protected:
    // The folder image's job, written to out/.
    void SetUpFolderJob() {
        const FolderImage& image = Image();
        ASSERT_GE(image.packets.size(), 4u) << "the image tool made no image of several packets";
        out = dir / "out";
        // A folder target names its folders with '\\': '/' parts the folders of a job.
        std::string target = out;
        std::replace(target.begin(), target.end(), '/', '\\');
        ASSERT_EQ(AddJob(*rig.config.state, "f.gim", target, ""), 0);
        DownloadJob& job = Job();
        job.imageSize = image.header.fileSize;
        ASSERT_EQ(SetUpJob(job, image.header.bytes.data(), static_cast<uint32_t>(image.header.bytes.size())), 0);
    }
    DownloadJob& Job(size_t i = 0) { return *rig.config.state->jobs[i]; }
    void Deliver(uint32_t file, uint32_t packet, const std::vector<uint8_t>& bytes) {
        WriteDataBuff* b = rig.mgr.m_pool.TakeFree(rig.mgr.m_stopFlag);
        ASSERT_NE(b, nullptr);
        b->fileIndex = file;
        b->packetNumber = packet;
        b->length = static_cast<uint32_t>(bytes.size());
        std::memcpy(b->data, bytes.data(), bytes.size());
        rig.mgr.m_pool.Push(b);
    }
    // Starts both tasks, as a phase does, before its packets come.
    void Start() {
        writer.m_stop = false;
        expander.m_stop = false;
        ASSERT_EQ(rig.mgr.AssignTask(&writer), 0);
        ASSERT_EQ(rig.mgr.AssignTask(&expander), 0);
    }
    // The end of the stream after the packets delivered; both tasks end.
    void EndStream() {
        rig.mgr.m_pool.PushStreamEnd();
        ASSERT_TRUE(rig.WaitIdle());
    }
    // The writer's result, heard from the time the tasks start (a writer that cannot begin
    // ends at once), for the packets delivered.
    struct WriterListener : CNotifyInterface {
        CTask* writer = nullptr;
        std::atomic<int> result{-99};
        void Finished(CTask* task, int r) override {
            if (task == writer) result = r;
        }
    };
    int StartAndTakeWriterResult(WriterListener& listener) {
        listener.writer = &writer;
        rig.mgr.m_listener = &listener;
        Start();
        EndStream();
        rig.mgr.m_listener = nullptr;
        return listener.result;
    }
    uint32_t HeaderSum() const { return CKESPDataFile(Image().header.bytes.size(), Image().header.bytes.data()).GetHeaderField(HEADER_CHECK_SUM); }
    bool Complete() { return FindNextMissingPacket(*Job().bitmap, 0) == Job().bitmap->bitCount; }

    platform::TempDir dir;
    std::string out;
    clienttest::TaskRig rig{6};
    CDataUncompressServer expander{&rig.mgr};
    CWriteDiskServer writer{&rig.mgr};
};

// Duplicates, and packets of no job, come and go without a trace: every packet is written
// once, its CRC counted once, and the checksum matches the header's.
TEST_F(ExpandWrite, EveryPacketWrittenOnceAndTheChecksumHoldsThroughDuplicates) {
    ASSERT_NO_FATAL_FAILURE(SetUpFolderJob());
    platform::LogCapture log(platform::LogCapture::kEveryLevel);
    const auto& packets = Image().packets;
    Start();
    for (uint32_t i = 0; i < packets.size(); ++i) {
        Deliver(0, i, packets[i]);
        if (i % 2 == 0) Deliver(0, i, packets[i]);  // a duplicated datagram's packet
    }
    Deliver(3, 0, packets[0]);
    Deliver(0, static_cast<uint32_t>(packets.size()), packets[0]);
    rig.mgr.m_pool.PushStreamEnd();
    ASSERT_TRUE(rig.WaitIdle());
    EXPECT_TRUE(Complete());
    EXPECT_EQ(Job().checksum, HeaderSum());
    EXPECT_EQ(Job().stats->packets, packets.size());
    EXPECT_EQ(platform::Run("diff -r " + Image().src + " " + out), 0);
    EXPECT_NE(log.Text().find("repeat data packet 0 ,drop."), std::string::npos);
    EXPECT_NE(log.Text().find("rec error 3 -> 0 ->"), std::string::npos);
    EXPECT_EQ(rig.mgr.m_pool.m_freeQueue.GetCount(), rig.mgr.m_pool.m_bufferCount) << "every buffer is free again";
}

// A receiver may fill every free buffer before the expander has started: the expander
// still has a buffer to expand into, and the run goes on.
TEST_F(ExpandWrite, PacketsThatTookEveryFreeBufferBeforeTheTasksStartedAreWritten) {
    ASSERT_NO_FATAL_FAILURE(SetUpFolderJob());
    const auto& packets = Image().packets;
    const uint32_t held = rig.mgr.m_pool.m_bufferCount;
    for (uint32_t i = 0; i < held; ++i) {
        Deliver(0, i % packets.size(), packets[i % packets.size()]);
    }
    ASSERT_EQ(rig.mgr.m_pool.m_freeQueue.GetCount(), 0u);
    Start();
    for (uint32_t i = held; i < packets.size(); ++i) Deliver(0, i, packets[i]);
    EndStream();
    EXPECT_TRUE(Complete());
    EXPECT_EQ(Job().checksum, HeaderSum());
    EXPECT_EQ(rig.mgr.m_pool.m_freeQueue.GetCount(), rig.mgr.m_pool.m_bufferCount);
}

TEST_F(ExpandWrite, DamagedPacketsAreDroppedAndAGoodCopyLaterCompletesTheJob) {
    ASSERT_NO_FATAL_FAILURE(SetUpFolderJob());
    platform::LogCapture log;
    const auto& packets = Image().packets;
    std::vector<uint8_t> flipped = packets[1];
    flipped[flipped.size() / 2] ^= 0x5A;
    std::vector<uint8_t> cut(packets[2].begin(), packets[2].end() - 1);
    std::vector<uint8_t> headOnly(packets[3].begin(), packets[3].begin() + 10);
    Start();
    for (uint32_t i = 0; i < packets.size(); ++i) {
        if (i == 1) Deliver(0, 1, flipped);
        else if (i == 2) Deliver(0, 2, cut);
        else if (i == 3) Deliver(0, 3, headOnly);
        else Deliver(0, i, packets[i]);
    }
    EndStream();
    EXPECT_FALSE(Job().bitmap->IsSet(1));
    EXPECT_FALSE(Job().bitmap->IsSet(2));
    EXPECT_FALSE(Job().bitmap->IsSet(3));
    EXPECT_TRUE(Job().bitmap->IsSet(0));
    EXPECT_NE(Job().checksum, HeaderSum());
    EXPECT_NE(log.Text().find("expand compress packet 1 ("), std::string::npos);

    // As the recover run brings them again: the expander and the writer start anew.
    Start();
    for (uint32_t i : {1u, 2u, 3u}) Deliver(0, i, packets[i]);
    EndStream();
    EXPECT_TRUE(Complete());
    EXPECT_EQ(Job().checksum, HeaderSum());
    EXPECT_EQ(platform::Run("diff -r " + Image().src + " " + out), 0);
}

TEST_F(ExpandWrite, WriterEndsWithTheDevicesErrorAndThePacketStaysMissing) {
    CCompressCls codec;
    std::vector<uint8_t> data = Pattern(1000, 3), packet(16 + data.size() + 64);
    int length = codec.BuildPacket(packet.data(), static_cast<uint32_t>(data.size()), data.data(), 20);
    ASSERT_GT(length, 0);
    packet.resize(static_cast<size_t>(length));
    struct Case {
        const char* what;
        int beginResult;
        uint32_t recordSize;
        int failOnCall;
        int failCode;
        int expected;
    } cases[] = {
        {"third record fails", 0, 100, 2, 5, 5},
        {"a write consumes nothing", 0, 0, -1, 0, ERROR_INVALID_DATA},
        {"the start of writing fails", 3, 100, -1, 0, 3},
        {"records of 100 bytes", 0, 100, -1, 0, 0},
    };
    for (const Case& c : cases) {
        // A failed writer stops the manager's run; each case starts a run of its own.
        rig.mgr.m_stopFlag = false;
        rig.mgr.m_result = 0;
        rig.config.state->jobs.clear();
        clienttest::AddBareJob(rig.config, "a.img", 2);
        auto* device = new ScriptedDevice;
        device->beginResult = c.beginResult;
        device->recordSize = c.recordSize;
        device->failOnCall = c.failOnCall;
        device->failCode = c.failCode;
        Job().device.reset(device);
        // Delivered before the run: a writer that fails stops the run, and with it any
        // wait for a free buffer.
        Deliver(0, 1, packet);
        WriterListener listener;
        EXPECT_EQ(StartAndTakeWriterResult(listener), c.expected) << c.what;
        EXPECT_EQ(Job().bitmap->IsSet(1), c.expected == 0) << c.what;
        EXPECT_EQ(Job().checksum, c.expected == 0 ? codec.Checksum(packet.data(), packet.size()) : 0u) << c.what;
        if (c.expected == 0) {
            EXPECT_EQ(device->calls, 10) << c.what;
        }
        rig.mgr.m_pool.Drain();
    }
}

// With nothing in the queues the tasks wait; a stop ends them without an end of stream.
TEST_F(ExpandWrite, StopEndsTasksWaitingOnEmptyQueues) {
    clienttest::AddBareJob(rig.config, "a.img", 2);
    Job().device.reset(new ScriptedDevice);
    Start();
    Sleep(200);
    EXPECT_EQ(rig.mgr.GetBusyCount(), 2u);
    rig.mgr.StopAll();
    EXPECT_TRUE(rig.WaitIdle(1000));
    EXPECT_EQ(rig.mgr.m_pool.m_freeQueue.GetCount(), rig.mgr.m_pool.m_bufferCount);
    EXPECT_EQ(rig.mgr.m_pool.m_spareQueue.GetCount(), 1u) << "the spare went back";
}

}  // namespace
