/*
 * Drives the client manager's steps without starting its thread: each test calls one step directly
 * and looks at the return value, the manager's fields and what a listener or a small TCP peer on
 * the loopback address received. The finish test gives FinishDownload a prepared job while a
 * registry thread answers, and compares the result returned with the one sent. The multicast tests
 * run real tasks inside a host of their own, with waits chosen so that a wrong way of ending shows
 * as a late or different result.
 */
#include "client/ClientMgr.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "client/ClientStatus.h"
#include "client/ClientTaskTestSupport.h"
#include "imagestore/DataFile.h"
#include "platform/kernel/LittleEndian.h"
#include "platform/testing/Hosts.h"
#include "platform/testing/LogCapture.h"

namespace {

// One downCount runs through all rows, so they cannot be reordered: the second and third rows have
// the same input and differ in result by the count left to them, 1 and then 0.
TEST(SpeedControl, UsedBuffersAboveTheRangeSlowDownAndBelowItSpeedUpOnlyAfterASlowDown) {
    struct Step {
        uint32_t low, high, freeBuffers, count;
        int change;
        uint32_t downAfter;
    } steps[] = {
        {60, 80, 9, 50, -1, 1},   // 82 % used
        {60, 80, 45, 50, 1, 0},   // 10 % used, balancing the slow-down
        {60, 80, 45, 50, 0, 0},   // nothing left to balance
        {60, 80, 15, 50, 0, 0},   // 70 %: inside the range
        {0, 80, 0, 50, 0, 0},     // no range from the registry
        {60, 0, 0, 50, 0, 0},
        {60, 80, 0, 0, -1, 1},    // no buffers: all in use
    };
    uint32_t down = 0;
    for (const Step& s : steps) {
        uint32_t used = 0;
        EXPECT_EQ(DecideSpeedChange(s.low, s.high, s.freeBuffers, s.count, &down, &used), s.change) << s.freeBuffers;
        EXPECT_EQ(down, s.downAfter) << s.freeBuffers;
    }
}

// Keeps what the listener is told. A status with a value is stored as status * 1000 + value, so
// CLIENT_STATUS_WAIT_DATA (14) with 1 wait left becomes 14001 and cannot be mistaken for a plain
// status.
struct Recorder : CNotifyInterface {
    void Finished(CTask* task, int result) override {
        std::lock_guard<std::mutex> g(lock);
        finished.push_back({task, result});
    }
    void Status(int status, int value) override {
        std::lock_guard<std::mutex> g(lock);
        statuses.push_back(status * 1000 + value);
    }
    void Status(int status) override {
        std::lock_guard<std::mutex> g(lock);
        statuses.push_back(status);
    }
    std::mutex lock;
    std::vector<int> statuses;
    std::vector<std::pair<CTask*, int>> finished;
};

TEST(ClientStatusRule, OnlyAChangeReachesTheListenerAndTheWaitCarriesItsValue) {
    clienttest::TaskRig rig;
    rig.mgr.SetStatus(CLIENT_STATUS_RECEIVING);  // no listener: only recorded
    EXPECT_EQ(rig.mgr.m_lastStatus.load(), CLIENT_STATUS_RECEIVING);
    Recorder recorder;
    rig.mgr.m_listener = &recorder;
    // Silent, because the same status was recorded before there was a listener. The last call
    // below does pass, since the comparison is with the latest status and a wait came between.
    rig.mgr.SetStatus(CLIENT_STATUS_RECEIVING);
    rig.mgr.SetStatus(CLIENT_STATUS_DROP_DATA);
    rig.mgr.SetStatus(CLIENT_STATUS_DROP_DATA);
    rig.mgr.SetStatus(CLIENT_STATUS_WAIT_DATA, 1);
    rig.mgr.SetStatus(CLIENT_STATUS_RECEIVING);
    EXPECT_EQ(recorder.statuses, (std::vector<int>{17, 14001, 6}));
}

// A registry on the loopback address that answers one finish message and keeps its result.
class FinishRegistry {
public:
    FinishRegistry() {
        // Listening starts before the thread does, so port is set when the constructor returns and
        // a client may connect before accept is reached.
        listener_ = clienttest::ListenOnLoopback(1, &port);
        thread_ = std::thread([this] {
            // Without a client the thread ends after ten seconds, which bounds the join in the
            // destructor.
            if (WaitReadable(listener_, 10000) != 0) return;
            SOCKET c = accept(listener_, nullptr, nullptr);
            uint8_t m[REPORT_REQ_LENGTH];
            size_t have = 0;
            // TCP may deliver the message in pieces, so they are gathered until the full request
            // length is there; a close, an error or a silent peer ends the loop with less.
            while (have < sizeof m && WaitReadable(c, 10000) == 0) {
                int n = recv(c, reinterpret_cast<char*>(m + have), static_cast<int>(sizeof m - have), 0);
                if (n <= 0) break;
                have += static_cast<size_t>(n);
            }
            FinishReq finish;
            if (have == sizeof m && DecodeFinishReq(m, sizeof m, &finish)) {
                result = static_cast<int>(finish.result);
                uint8_t reply[HEADER_ONLY_RES_LENGTH];
                SendAll(c, reinterpret_cast<const char*>(reply), BuildHeaderOnlyRes(reply, VELTA_MSG_FINISH_RES));
            }
            closesocket(c);
        });
    }
    ~FinishRegistry() {
        // The thread still uses the listener until it is joined, so the socket is closed
        // afterwards.
        thread_.join();
        closesocket(listener_);
    }
    USHORT port = 0;
    // A value that no case sends, so it means that no finish message was decoded.
    std::atomic<int> result{-12345};

private:
    SOCKET listener_;
    std::thread thread_;
};

struct CountingDevice : CKespDeviceBase {
    int endResult = 0;
    int ends = 0;
    int ReadData(CReadDeviceControl*) override { return -1; }
    int EndWrite() override {
        ++ends;
        return endResult;
    }
};

// The registry learns the verified result, and a device is finished only after a passed
// check of a run whose phases and tasks all succeeded.
TEST(ClientFinish, CheckFirstThenFinishTheDevicesThenSendTheResult) {
    struct Case {
        const char* what;
        bool whole;
        bool sumMatches;
        int taskResult;
        int phaseResult;
        int endResult;
        // A failed phase's own code is sent on (1234), while a failed task's 5 becomes -1. In the
        // last row the device is asked to finish and refuses, so its 87 is sent and the status is
        // failed although the check passed.
        int sent;
        bool finished;
        int status;
    } cases[] = {
        {"sound", true, true, 0, 0, 0, 0, true, CLIENT_STATUS_SUCCESS},
        {"a packet missing", false, true, 0, 0, 0, -1, false, CLIENT_STATUS_FAILED},
        {"checksum differs", true, false, 0, 0, 0, -1, false, CLIENT_STATUS_FAILED},
        {"a task failed", true, true, 5, 0, 0, -1, false, CLIENT_STATUS_FAILED},
        {"the phase failed", true, true, 0, 1234, 0, 1234, false, CLIENT_STATUS_FAILED},
        {"the device cannot be finished", true, true, 0, 0, 87, 87, true, CLIENT_STATUS_FAILED},
    };
    for (const Case& c : cases) {
        clienttest::TaskRig rig;
        Recorder recorder;
        rig.mgr.m_listener = &recorder;
        clienttest::AddBareJob(rig.config, "a.img", 3);
        DownloadJob& job = *rig.config.state->jobs[0];
        job.headerLength = IMAGE_BASE_HEADER_SIZE;
        // The header is zeroed, and the checksum field is then the one value the check finds in
        // it.
        job.header.reset(new uint8_t[IMAGE_BASE_HEADER_SIZE]());
        platform::PutU32Le(job.header.get() + HEADER_CHECK_SUM, 0xCAFE);
        job.checksum = c.sumMatches ? 0xCAFE : 0xBEEF;
        // An incomplete image lacks the middle one of its three packets: bits 0 and 2 are set, bit
        // 1 is not.
        for (uint32_t i = 0; i < 3; ++i)
            if (c.whole || i != 1) job.bitmap->Set(i);
        // The job owns the device; the plain pointer is kept to read ends after the finish.
        auto* device = new CountingDevice;
        device->endResult = c.endResult;
        job.device.reset(device);
        rig.mgr.m_result = c.taskResult;

        FinishRegistry registry;
        rig.mgr.State().registry.ip = htonl(INADDR_LOOPBACK);
        // Already in network order, as ListenOnLoopback delivers it, unlike the address above.
        rig.mgr.State().registry.port = registry.port;
        rig.mgr.m_channel = std::make_unique<MsgChannel>();
        ASSERT_EQ(ConnectRegistry(*rig.mgr.m_channel, rig.config), 0);
        platform::LogCapture log;
        EXPECT_EQ(rig.mgr.FinishDownload(c.phaseResult), c.sent) << c.what;
        EXPECT_EQ(device->ends, c.finished ? 1 : 0) << c.what;
        // The result is stored by the registry's thread, so it gets up to a second (100 times 10
        // ms) to appear.
        for (int i = 0; i < 100 && registry.result == -12345; ++i) Sleep(10);
        EXPECT_EQ(registry.result.load(), c.sent) << c.what;
        EXPECT_EQ(recorder.statuses.back(), c.status) << c.what;
        // The check must be logged in every row, so a failed task or phase does not skip it. The
        // two sums are compared where the image is whole and they match; elsewhere the start of
        // the line is enough.
        EXPECT_NE(log.Text().find(c.whole && c.sumMatches ? "Check Sum 0000CAFE == 0000CAFE" : "Check Sum "),
                  std::string::npos)
            << c.what;
    }
}

// The multicast phase in a host of its own, its registry connection to a listener on the
// loopback address that accepts and never answers.
class MulticastPhase : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = platform::Hosts::SkipReason();
        if (!why.empty()) GTEST_SKIP() << why;
        hosts = std::make_unique<platform::Hosts>(1);
        ASSERT_TRUE(hosts->ok()) << hosts->error();
        // Three packets are expected and none is sent. With a total of zero the receiver would end
        // at once instead of waiting.
        clienttest::AddBareJob(rig.config, "a.img", 3);
        rig.config.state->jobs[0]->device.reset(new CountingDevice);
        rig.mgr.State().multicast.ip = inet_addr("224.10.10.10");
        rig.mgr.State().multicast.port = htons(MULTICAST_PORT);
        rig.mgr.m_expander = std::make_unique<CDataUncompressServer>(&rig.mgr);
        rig.mgr.m_writer = std::make_unique<CWriteDiskServer>(&rig.mgr);
        rig.mgr.m_waits.multicastTickMs = 50;
        // Far longer than the time limits of the tests, so a phase that ends within them was not
        // ended by a data timeout.
        rig.mgr.m_waits.dataWaitMs = 60000;
        // The sockets are made inside host 1, where RunPhase also runs the phase, so that the
        // loopback address means the same host to both.
        hosts->In(1, [&] {
            silent = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            // No accept follows: the backlog completes the connection, so ConnectRegistry succeeds
            // and later requests stay unanswered.
            listen(silent, 1);
            int len = sizeof(a);
            getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
            rig.mgr.State().registry.ip = a.sin_addr.s_addr;
            rig.mgr.State().registry.port = a.sin_port;
            rig.mgr.m_channel = std::make_unique<MsgChannel>();
            ASSERT_EQ(ConnectRegistry(*rig.mgr.m_channel, rig.config), 0);
            rig.mgr.m_channel->replyWaitMs = 200;
        });
    }
    void TearDown() override {
        // Still INVALID_SOCKET when SetUp skipped or failed early, since the framework calls
        // TearDown then too.
        if (silent != INVALID_SOCKET) closesocket(silent);
    }
    // Runs the phase inside the host; its result and how long it took.
    int RunPhase(ULONGLONG* took) {
        // Neither result the tests expect (-1 and 0), so a phase that did not run is noticed.
        int r = -99;
        ULONGLONG start = GetTickCount64();
        hosts->In(1, [&] { r = rig.mgr.MulticastPhase(); });
        *took = GetTickCount64() - start;
        return r;
    }

    // Declared before the rig and therefore destroyed after it: the rig's tasks and sockets are
    // gone before the host is.
    std::unique_ptr<platform::Hosts> hosts;
    clienttest::TaskRig rig;
    SOCKET silent = INVALID_SOCKET;
};

// A report the registry never answers fails the phase; its tasks are stopped and waited
// for before it returns, so nothing writes while the run goes on to the finish.
TEST_F(MulticastPhase, UnansweredReportEndsThePhaseAfterItsTasks) {
    ULONGLONG took = 0;
    EXPECT_EQ(RunPhase(&took), -1);
    EXPECT_LT(took, 3000u);
    EXPECT_EQ(rig.mgr.GetBusyCount(), 0u);
    EXPECT_EQ(rig.mgr.m_receiver, nullptr) << "the group is left";
    EXPECT_EQ(rig.mgr.m_pool.m_freeQueue.GetCount(), rig.mgr.m_pool.m_bufferCount);
}

// A writer that cannot start stops the run: the receiver, waiting a minute for data,
// and the expander end too, and the phase returns at once.
TEST_F(MulticastPhase, FailingTaskStopsTheOthersAndThePhaseEnds) {
    struct FailingStart : CountingDevice {
        int BeginWrite() override { return 31; }
    };
    rig.config.state->jobs[0]->device.reset(new FailingStart);
    ULONGLONG took = 0;
    // The phase itself returns 0; the task's failure travels in m_result, from which the finish
    // makes its -1.
    EXPECT_EQ(RunPhase(&took), 0);
    EXPECT_LT(took, 2000u);
    EXPECT_EQ(rig.mgr.m_result.load(), 31);
    EXPECT_TRUE(rig.mgr.m_stopFlag.load());
    EXPECT_EQ(rig.mgr.GetBusyCount(), 0u);
    EXPECT_EQ(rig.mgr.m_pool.m_freeQueue.GetCount(), rig.mgr.m_pool.m_bufferCount);
}

}  // namespace
