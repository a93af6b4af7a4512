// The recover client: for one job at a time, fetches the packets the multicast phase did
// not deliver from the recover service, one chunk per request, and hands each whole packet
// to the received queue like a multicast one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "netruntime/Net.h"
#include "runtime/ThreadManager.h"

class CClientMgr;
struct DownloadJob;
struct PacketBitmap;

constexpr uint32_t RECOVER_MESSAGE_BUFFER = 4096;
constexpr uint32_t RECOVER_PACKET_BUFFER = 0x100000;

class CRecoverServer : public CTask {
public:
    // The two buffers are allocated here; IsReady tells whether they were.
    explicit CRecoverServer(CClientMgr* manager);
    ~CRecoverServer() override = default;

    bool IsReady() const { return m_message && m_packetBuffer; }
    // Points the task at a job before a run; the waits come from the manager.
    void PointAt(uint32_t jobIndex, DownloadJob* job);
    // 0 when the job's missing packets were all fetched, the job gave up after its limit
    // or the run was stopped; else the last connect error. Ends with the end of the
    // stream down the queues and its own stop flag set.
    int Run() override;

    std::unique_ptr<CTcpNet> m_socket;
    DWORD m_waitTime = 5000;
    std::unique_ptr<uint8_t[]> m_message;
    std::unique_ptr<uint8_t[]> m_packetBuffer;
    uint32_t m_held = 0;
    uint32_t m_conversationState = 0;  // 1: waiting for the file reply, 2: packet data
    uint32_t m_timeouts = 0;
    uint32_t m_timeoutLimit = 60;
    uint32_t m_jobIndex = 0;
    uint32_t m_packet = 0;
    uint32_t m_offset = 0;
    uint32_t m_packetLength = 0;  // of the packet being fetched, from its first chunk
    CClientMgr* m_mgr;
    DownloadJob* m_job = nullptr;

private:
    int Connect();
    int ConnectOnce();
    int RunConnection();
    int Receive();
    int OnFileReply(uint32_t total);
    int OnData(uint32_t total);
    int RequestPacket();
    // Counts one wait without data, or one failed conversation, against the job's limit;
    // true when the job gives up.
    bool CountTimeout(const char* warning);
    void HandOver();
    // Sleeps ms in one-second steps; false when the stop flag ended it.
    bool Pause(DWORD ms);
    uint32_t PacketCount() const;

    // Set when the job's run is over by itself: every packet fetched, or the limit reached.
    bool m_finished = false;
};

// The first packet at or after from whose bit is clear; the bit count when there is none.
uint32_t FindNextMissingPacket(const PacketBitmap& bitmap, uint32_t from);
