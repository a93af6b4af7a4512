/*
 * Runs one download from start to end on the manager's own thread. Run makes the registry
 * exchanges in order; DownloadFiles then receives the multicast, fetches what is still missing job
 * by job, verifies the jobs, finishes the devices and reports the result. Receiving, expanding and
 * writing are tasks on worker threads that come back through OnTaskDone, where a failure stops the
 * others. The run thread watches m_stopFlag and the busy count, and m_wakeEvent cuts its waits
 * short. A phase ends its tasks before the run goes on to the devices.
 */
#include "client/ClientMgr.h"

#include <new>

#include "client/ClientStatus.h"
#include "imagestore/DataFile.h"
#include "runtime/LogFile.h"

namespace {

// The step at which WaitTasksEnded looks again for busy workers.
constexpr DWORD kPollMs = 10;

// Sums over all jobs; one that has no statistics yet adds nothing.
uint64_t WrittenPackets(const ClientState& state) {
    uint64_t written = 0;
    for (const auto& job : state.jobs)
        if (job->stats) written += job->stats->packets;
    return written;
}

int AllocFailed() {
    g_LogFile.WriteLog(LOG_ERR, "allocate memery resource failed(%d) ! \n", ERROR_NOT_ENOUGH_MEMORY);
    return ERROR_NOT_ENOUGH_MEMORY;
}

// The image checksum the header carries, read from the header as received.
uint32_t HeaderCheckSum(const DownloadJob& job) {
    // A missing or short header gives 0 instead of a read past its end.
    if (!job.header || job.headerLength < IMAGE_BASE_HEADER_SIZE) return 0;
    CKESPDataFile header(job.headerLength, job.header.get());
    return header.GetHeader() != nullptr ? header.GetHeaderField(HEADER_CHECK_SUM) : 0;
}

}  // namespace

// Returns -1 to slow down, 1 to speed up and 0 to leave the speed alone. The count holds the
// slowdowns not yet taken back, so the speed is never raised more often than it was lowered. With
// a range of 20 to 80 and 100 buffers, 10 free means 90 percent used: -1, and the count goes to 1.
// Later 90 free means 10 percent: 1, and the count returns to 0. A bound of 0 turns the control
// off and leaves usedPercent unwritten.
int DecideSpeedChange(uint32_t low, uint32_t high, uint32_t freeBuffers, uint32_t bufferCount, uint32_t* downCount,
                      uint32_t* usedPercent) {
    if (low == 0 || high == 0) return 0;
    // The free share is rounded down, so the used one is rounded up: 1 free of 3 gives 67. An
    // empty pool counts as full. The free count must not exceed the total, or the unsigned
    // subtraction wraps.
    const uint32_t used =
        bufferCount == 0 ? 100 : 100 - static_cast<uint32_t>(static_cast<uint64_t>(freeBuffers) * 100 / bufferCount);
    *usedPercent = used;
    if (used > high) {
        ++*downCount;
        return -1;
    }
    if (used < low && *downCount != 0) {
        --*downCount;
        return 1;
    }
    return 0;
}

// The config is held by reference and must outlive the manager.
CClientMgr::CClientMgr(ClientConfig& config, uint32_t maxBuffers)
    : CThreadManager(nullptr), m_pool(maxBuffers), m_config(config) {}

CClientMgr::~CClientMgr() {
    // The run's thread first, then every worker, before the tasks and the pool they use.
    EndThread();
    WaitThreadGone();
    StopAll();
    TerminateAll();
    {
        ScopedLock lock(&m_allLock);
        // Clears the workers' pointers before ReleaseTasks deletes the tasks they lead to.
        for (auto* node = m_all.head; node; node = node->next) node->value->m_task = nullptr;
    }
    ReleaseTasks();
}

void CClientMgr::SetStatus(int status) {
    // The exchange stores and compares in one step, so a repeated status is not sent again, even
    // when two threads report it at once.
    if (m_lastStatus.exchange(status) == status) return;
    if (CNotifyInterface* listener = m_listener.load()) listener->Status(status);
}

void CClientMgr::SetStatus(int status, int value) {
    if (m_lastStatus.exchange(status) == status) return;
    if (CNotifyInterface* listener = m_listener.load()) {
        if (status == CLIENT_STATUS_WAIT_DATA) listener->Status(status, value);
        else listener->Status(status);
    }
}

void CClientMgr::Stop() {
    // The flag goes up before StopAll. A task assigned too late for StopAll is then caught by
    // StartTasks, which reads the flag after its last assignment.
    m_stopFlag = true;
    StopAll();
    if (m_wakeEvent) SetEvent(m_wakeEvent);
}

void CClientMgr::OnTaskDone(CWorkThread* worker, int result) {
    CTask* task = worker ? worker->m_task.load() : nullptr;
    g_LogFile.WriteLog(LOG_DBG, "[%p]task finished ............... %u.\n", static_cast<void*>(task),
                       static_cast<unsigned>(result));
    // The null test matters in recovery: the receiver is already gone then, and a worker without a
    // task would compare equal to it.
    if (task != nullptr && task == m_receiver.get()) m_multicastDone = true;
    if (result != 0) {
        // Stored before Stop raises the flag, so the run finds the error when the flag ends its
        // loops.
        m_result = result;
        g_LogFile.WriteLog(LOG_ERR, "task error, stop all task, exit(%u)!\n", static_cast<unsigned>(result));
        Stop();
    }
    CThreadManager::OnTaskDone(worker, result);
    // The phase loops wait for their tasks: one that ended may let them go on at once.
    if (m_wakeEvent) SetEvent(m_wakeEvent);
}

void CClientMgr::Run() {
    g_LogFile.WriteLog(LOG_NOR, "================[v%s] [%s]================\n", "1.0.20091123", "2009-11-23 15:55");
    int r = InitDownload();
    struct Step {
        int (*call)(CClientMgr&);
        const char* failed;
    };
    // The order is fixed: the address is needed to connect, and the later exchanges use the
    // connected channel. The first failure ends the set-up with its own log text.
    static const Step steps[] = {
        {[](CClientMgr& m) { return FindRegistryServer(m.m_config); }, "get registry server address failed(%d) ! \n"},
        {[](CClientMgr& m) { return ConnectRegistry(*m.m_channel, m.m_config); }, "connect registry server failed(%d) ! \n"},
        {[](CClientMgr& m) { return GetRegistryInfo(*m.m_channel, m.m_config); }, "get registry information failed(%d) ! \n"},
        {[](CClientMgr& m) { return RequestDownload(*m.m_channel, m.m_config); }, "get download address failed(%d).\n"},
    };
    if (r == 0) {
        g_LogFile.WriteLog(LOG_NOR, "start=============================================================\n");
        SetStatus(CLIENT_STATUS_FIND_REGISTRY);
        for (const Step& step : steps) {
            // A stop during the set-up ends the run before the next exchange.
            r = m_stopFlag ? -1 : step.call(*this);
            if (r != 0) {
                g_LogFile.WriteLog(LOG_ERR, step.failed, r);
                break;
            }
        }
    }
    // A failed InitDownload ends here too, with the same status as a failed registry exchange.
    if (r != 0) {
        m_result = r;
        SetStatus(CLIENT_STATUS_REGISTRY_FAILED);
        m_stopFlag = true;
        return;
    }
    SetStatus(CLIENT_STATUS_REGISTRY_OK);
    r = DownloadFiles();
    m_result = r;
    if (r != 0) {
        g_LogFile.WriteLog(LOG_ERR, "download file faild(%d), exit. \n", r);
        // Workers must be off the tasks before ReleaseTasks deletes them.
        StopAll();
        TerminateAll();
    }
    ReleaseTasks();
    if (CNotifyInterface* listener = m_listener.load()) listener->Finished(nullptr, r);
    m_stopFlag = true;
    g_LogFile.WriteLog(LOG_NOR, "End=============================================================[%d]\n", r);
}

int CClientMgr::InitDownload() {
    // Comes first because it opens the log that the allocation failures below are written to.
    int r = m_config.InitLogAndMac();
    if (r != 0) return r;
    if (!m_config.state) return AllocFailed();
    m_channel.reset(new (std::nothrow) MsgChannel);
    m_expander.reset(new (std::nothrow) CDataUncompressServer(this));
    m_writer.reset(new (std::nothrow) CWriteDiskServer(this));
    // The pool was allocated in the constructor, which cannot return an error, so its result is
    // collected here.
    if (!m_channel || !m_expander || !m_writer || m_pool.GetResult() != 0) return AllocFailed();
    return 0;
}

int CClientMgr::DownloadFiles() {
    ClientState& state = State();
    state.stats.firstTick = state.stats.lastTick = GetTickCount();
    int r = MulticastPhase();
    // Taken between the phases, so that FinishDownload can tell the recovered packets from the
    // multicast ones.
    m_multicastPackets = WrittenPackets(state);
    g_LogFile.WriteLog(LOG_NOR, "multicast phase wrote %I64u packets.\n", static_cast<unsigned long long>(m_multicastPackets));
    if (r != 0) {
        FinishDownload(r);
        g_LogFile.WriteLog(LOG_ERR, "Multicast failed(%d) ! \n", r);
        return r;
    }
    // MulticastPhase returns 0 after a stop or a failed task as well, so both are looked for here
    // before recovery may begin.
    if (m_stopFlag || m_result != 0) return FinishDownload(-1);
    if (AllJobsComplete(state)) return FinishDownload(0);
    SetStatus(CLIENT_STATUS_FIND_RECOVER);
    r = RecoverPhase();
    if (r != 0) g_LogFile.WriteLog(LOG_ERR, "Recover failed(%d) ! \n", r);
    // A stop, like a failed task, leaves the result to the check at the most.
    if (r == 0 && m_stopFlag) r = -1;
    int finished = FinishDownload(r);
    // An error of the recovery comes before the result of the final check.
    return r != 0 ? r : finished;
}

int CClientMgr::StartTasks(const std::vector<CTask*>& tasks) {
    for (CTask* task : tasks) {
        // The writer and the expander are used again for every recovered job, and the stop of the
        // run before would end them at once.
        task->m_stop = false;
        if (AssignTask(task) != 0) {
            g_LogFile.WriteLog(LOG_ERR, "start task failed(%d).\n", ERROR_NOT_ENOUGH_MEMORY);
            // Ends the tasks already started, so a failure leaves none running.
            StopAndWaitTasks();
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    // A stop that came before the last task was assigned never saw it.
    if (m_stopFlag) StopAll();
    return 0;
}

void CClientMgr::WaitTasksEnded() {
    const ULONGLONG deadline = GetTickCount64() + m_waits.taskEndWaitMs;
    while (GetBusyCount() != 0 && GetTickCount64() < deadline) Sleep(kPollMs);
    if (GetBusyCount() != 0) {
        // Nothing may write to a device once the run goes on to finish it.
        g_LogFile.WriteLog(LOG_ERR, "tasks did not end in %u ms, ended by force.\n",
                           static_cast<unsigned>(m_waits.taskEndWaitMs));
        TerminateAll();
    }
    // Only now, with no worker left to use a buffer, can the pool be drained.
    m_pool.Drain();
}

void CClientMgr::StopAndWaitTasks() {
    StopAll();
    WaitTasksEnded();
}

// Waits up to ms in slices of at most 100, so 250 becomes 100, 100 and 50, and looks at the flag
// and the clock after each. A wake-up does not end the wait by itself: a stop does, and idle
// workers do only with untilIdle.
void CClientMgr::Pause(DWORD ms, bool untilIdle) {
    const ULONGLONG deadline = GetTickCount64() + ms;
    for (;;) {
        if (m_stopFlag || (untilIdle && GetBusyCount() == 0)) return;
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) return;
        DWORD left = static_cast<DWORD>(deadline - now);
        WaitForSingleObject(m_wakeEvent, left < 100 ? left : 100);
    }
}

int CClientMgr::SpeedControl() {
    uint32_t used = 0;
    int change = DecideSpeedChange(m_config.speedRangeLow, m_config.speedRangeHigh, m_pool.m_freeQueue.GetCount(),
                                   m_pool.m_bufferCount, &m_speedDownCount, &used);
    // 0 means no change was due, not that one was made; otherwise the error of the request is
    // passed on.
    if (change == 0) return 0;
    return RequestSpeedChange(*m_channel, m_config, change > 0 ? 1 : 0, used);
}

// Returns 0 when the tasks have ended or a stop came, and an error when the start or a registry
// message failed. The caller has to look at the flag and m_result to tell a full run from a broken
// one.
int CClientMgr::MulticastPhase() {
    m_multicastDone = false;
    g_LogFile.WriteLog(LOG_NOR, "recv data ...........................start.\n");
    m_receiver.reset(new (std::nothrow) CDataServer(this));
    if (!m_receiver || !m_receiver->IsReady()) {
        m_receiver.reset();
        g_LogFile.WriteLog(LOG_ERR, "create rec data server failed(%d) ! \n", ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    int r = m_receiver->Init();
    if (r != 0) return r;
    r = StartTasks({m_receiver.get(), m_writer.get(), m_expander.get()});
    if (r != 0) return r;
    SetStatus(CLIENT_STATUS_RECEIVING);
    uint32_t progress = 0;
    while (GetBusyCount() != 0 && !m_stopFlag) {
        Pause(m_waits.multicastTickMs, false);
        if (m_stopFlag) break;
        // The flag stays up for the rest of the phase, so this is sent on every later tick. The
        // counter, put back to 0, reaches only 1 below, so no progress report follows while the
        // queues empty.
        if (m_multicastDone) {
            ReportReceiveDone(*m_channel, m_config);
            progress = 0;
        }
        r = SpeedControl();
        if (r == 0) {
            // One report in five ticks: the counter runs 1, 2, 3, 4, 0 and reports at 0.
            progress = (progress + 1) % 5;
            if (progress == 0) r = ReportProgress(*m_channel, m_config);
        }
        if (r != 0) {
            // The tasks end before the run goes on to finish the devices.
            StopAndWaitTasks();
            m_receiver.reset();
            return r;
        }
    }
    StopAndWaitTasks();
    // Leaves the group: nothing more of it is wanted, and the socket would keep taking it.
    m_receiver.reset();
    return 0;
}

int CClientMgr::RecoverPhase() {
    g_LogFile.WriteLog(LOG_NOR, "recover data ...........................start.\n");
    m_recover.reset(new (std::nothrow) CRecoverServer(this));
    if (!m_recover || !m_recover->IsReady()) {
        m_recover.reset();
        g_LogFile.WriteLog(LOG_ERR, "create recover server failed(%d) ! \n", ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    ClientState& state = State();
    for (uint32_t i = 0; i < state.jobs.size() && !m_stopFlag; ++i) {
        DownloadJob& job = *state.jobs[i];
        DumpPacketBitmap(job.bitmap.get());
        // A search result at or beyond bitCount means nothing is missing. A job without a bitmap
        // cannot be shown to be complete and goes on to recovery.
        if (job.bitmap && FindNextMissingPacket(*job.bitmap, 0) >= job.bitmap->bitCount) {
            g_LogFile.WriteLog(LOG_NOR, "%s was finished, no recover.\n", job.name.c_str());
            continue;
        }
        SetStatus(CLIENT_STATUS_FIND_RECOVER);
        int r = GetRecoverServerAddress(*m_channel, m_config, job.name);
        if (r != 0) {
            g_LogFile.WriteLog(LOG_ERR, "GetRecoverServerIp failed(%d)! \n", r);
            return r;
        }
        SetStatus(CLIENT_STATUS_RECOVER_FOUND);
        // The one recover task serves the jobs in turn, so it is pointed at the next only while no
        // worker runs it.
        m_recover->PointAt(i, &job);
        SetStatus(CLIENT_STATUS_RECOVERING);
        // Each run ends the stream through the queues, which ends the expander and the
        // writer: all three start again for every job, one run after the other.
        r = StartTasks({m_writer.get(), m_expander.get(), m_recover.get()});
        if (r != 0) return r;
        while (GetBusyCount() != 0 && !m_stopFlag) {
            Pause(m_waits.recoverTickMs, true);
            if (m_stopFlag || GetBusyCount() == 0) break;
            ReportProgress(*m_channel, m_config);
        }
        StopAndWaitTasks();
    }
    return 0;
}

// Passes only if each job has all its packets and its sum equals the one in its header. The loop
// goes on after a failure so that the log shows the state of every job.
bool CClientMgr::VerifyJobs() {
    bool passed = true;
    for (const auto& job : State().jobs) {
        DumpPacketBitmap(job->bitmap.get());
        const bool whole = job->bitmap && FindNextMissingPacket(*job->bitmap, 0) >= job->bitmap->bitCount;
        const uint32_t expected = HeaderCheckSum(*job);
        if (whole && job->checksum == expected) {
            g_LogFile.WriteLog(LOG_NOR, "Check Sum %08X == %08X \n", job->checksum, expected);
            continue;
        }
        g_LogFile.WriteLog(LOG_ERR, "Check Sum %08X/%08X \n", job->checksum, expected);
        passed = false;
    }
    return passed;
}

int CClientMgr::FinishDownload(int phaseResult) {
    // The registry learns the verified result: the check, and the devices' finish, come
    // first; a device is finished only after a passed check with no task failed.
    m_recoveredPackets = WrittenPackets(State()) - m_multicastPackets;
    const bool passed = VerifyJobs();
    // An error of the phase is kept as it is; a failed task or check becomes -1. Only a clear 0
    // lets EndWriteAll finish the devices, and its error then becomes the result.
    int result = phaseResult != 0 ? phaseResult : (m_result != 0 || !passed ? -1 : 0);
    if (result == 0) result = EndWriteAll(State());
    g_LogFile.WriteLog(LOG_DBG, "send finished notify.\n");
    // Sent while the socket is still open. A failed notice is logged but does not change the
    // result of the download.
    int sent = m_channel ? SendFinish(*m_channel, m_config, result) : WSAENOTSOCK;
    if (sent != 0) g_LogFile.WriteLog(LOG_ERR, "send end notify failed(%d)! \n", sent);
    g_LogFile.WriteLog(LOG_NOR, "close connect to registry server!\n");
    if (m_channel) m_channel->socket.reset();
    if (result == 0) {
        SetStatus(CLIENT_STATUS_SUCCESS);
        g_LogFile.WriteLog(LOG_NOR, "DownLoad--------------------------------------------------[Success]!\n");
    } else {
        SetStatus(CLIENT_STATUS_FAILED);
        g_LogFile.WriteLog(LOG_NOR, "DownLoad--------------------------------------------------[Failed]!\n");
    }
    return result;
}

// Call only when no worker runs a task. The destructor may call it again after Run, as the
// pointers are null by then.
void CClientMgr::ReleaseTasks() {
    m_expander.reset();
    m_writer.reset();
    m_receiver.reset();
    m_recover.reset();
    if (m_channel) m_channel->Release();
    m_channel.reset();
}
