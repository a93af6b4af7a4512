// The client manager: runs a whole download on its own thread. It finds the registry,
// registers and asks for the images, receives them by multicast while it reports progress
// and buffer use, fetches missed packets from the recover service, verifies every image,
// finishes the devices only after a passed check and reports the result to the registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "client/ClientConfig.h"
#include "client/DataServer.h"
#include "client/DataUncompressServer.h"
#include "client/MsgChannel.h"
#include "client/PacketBufferPool.h"
#include "client/RecoverServer.h"
#include "runtime/ThreadManager.h"

// The run's fixed waits and limits; tests shorten them.
struct ClientWaits {
    DWORD multicastTickMs = 1000;    // the multicast phase's pause between its checks
    DWORD recoverTickMs = 5000;      // the recover phase's
    DWORD dataWaitMs = 5000;         // one wait for a multicast datagram
    uint32_t dataTimeoutLimit = 2;   // waits without data that end the reception
    DWORD recoverWaitMs = 5000;      // one wait for a recover reply
    uint32_t recoverTimeoutLimit = 60;
    DWORD recoverRetryMs = 60000;    // after a failed conversation
    uint32_t connectTries = 10;
    DWORD connectPauseUnitMs = 1000; // try n is followed by 2^n of these
    DWORD taskEndWaitMs = 30000;     // a stopped phase's tasks end by then, or are ended
};

// What the speed control asks for: -1 slower, 0 nothing, 1 faster. downCount is the count
// of speed-down requests not yet balanced.
int DecideSpeedChange(uint32_t low, uint32_t high, uint32_t freeBuffers, uint32_t bufferCount, uint32_t* downCount,
                      uint32_t* usedPercent);

class CClientMgr : public CThreadManager {
public:
    // The thread is created suspended; Resume starts the run.
    explicit CClientMgr(ClientConfig& config, uint32_t maxBuffers = PACKET_POOL_MAX);
    ~CClientMgr() override;

    void Run() override;
    void OnTaskDone(CWorkThread* worker, int result) override;
    // Stops the run: its tasks at once, its phase loops at their next check.
    virtual void Stop();

    // Passes a status on to the listener when it differs from the last one.
    void SetStatus(int status);
    // For CLIENT_STATUS_WAIT_DATA, with the waits left.
    void SetStatus(int status, int value);

    int Result() const { return m_result.load(); }
    ClientConfig& Config() { return m_config; }
    ClientState& State() { return *m_config.state; }

    // The steps of the run, each 0 or an error code.
    int InitDownload();
    int DownloadFiles();
    int MulticastPhase();
    int RecoverPhase();
    // Checks every job, finishes the devices when the run succeeded, and sends the result:
    // phaseResult when it is not 0, -1 after a task failure or a failed check, else 0 (or
    // the error of a device that could not be finished).
    int FinishDownload(int phaseResult);
    bool VerifyJobs();
    void ReleaseTasks();

    std::atomic<bool> m_stopFlag{false};
    std::atomic<int> m_result{0};
    std::unique_ptr<CDataUncompressServer> m_expander;
    std::unique_ptr<CWriteDiskServer> m_writer;
    std::unique_ptr<CDataServer> m_receiver;
    std::unique_ptr<CRecoverServer> m_recover;
    std::unique_ptr<MsgChannel> m_channel;
    uint32_t m_speedDownCount = 0;
    std::atomic<int> m_lastStatus{-1};
    std::atomic<bool> m_multicastDone{false};
    PacketBufferPool m_pool;
    ClientWaits m_waits;
    // Packets written from the multicast phase, and from the recover phase, for reports.
    uint64_t m_multicastPackets = 0;
    uint64_t m_recoveredPackets = 0;

private:
    // Clears the tasks' stop flags and starts them in order; 8 when one cannot be started
    // (the others are then stopped and waited for).
    int StartTasks(const std::vector<CTask*>& tasks);
    // Stops the running tasks and waits until none is busy; ends them by force when they
    // do not end in time. The queues are emptied afterwards.
    void StopAndWaitTasks();
    void WaitTasksEnded();
    // Waits ms, returning early when the run is stopped or (untilIdle) no task runs.
    void Pause(DWORD ms, bool untilIdle);
    int SpeedControl();

    ClientConfig& m_config;
};
