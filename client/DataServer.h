// The multicast receiver: joins the download group, puts each packet back together from
// its data datagrams and hands complete packets to the received queue, from the first
// packet start it sees until one full cycle of the group's packets has passed, two waits
// went by without data, or it is stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "netruntime/Net.h"
#include "runtime/ThreadManager.h"

class CClientMgr;

// One packet of at most 1 MB, and a datagram's worth of room beyond it.
constexpr uint32_t REASSEMBLY_BUFFER_SIZE = 0x100000 + 0x1000;

class CDataServer : public CTask {
public:
    static constexpr uint64_t kNotStarted = ~0ull;

    // The reassembly buffer is allocated here; IsReady tells whether it was.
    explicit CDataServer(CClientMgr* manager);
    // Leaves the group.
    ~CDataServer() override;

    bool IsReady() const { return m_reassembly != nullptr; }
    // The group socket, joined: 0, -1 when no socket could be made, or the option's error.
    int Init();
    // 0 when the reception ended (cycle, time-outs, a receive error or a stop); the Winsock
    // error when waiting failed. Every ending sends the end of the stream down the queues.
    int Run() override;

    // What one datagram did.
    enum class Fragment {
        Ignored,    // not a data message of this group's jobs, or before the first start
        Dropped,    // a fragment the packet being put together cannot take
        Accepted,   // copied (and handed on when it completed its packet)
        GivenUp,    // completed a packet for which no buffer came before the stop
    };
    // Handles one whole datagram of length bytes; *cycleDone tells whether it ended the
    // cycle that began at the first packet start.
    Fragment HandleDataFragment(const uint8_t* datagram, uint32_t length, bool* cycleDone);
    // The reception's state back to "not started", for the jobs as they are now.
    void ResetReception();
    // Where a packet stands in the group's sending order, cycle after cycle.
    uint64_t PacketSequence(uint32_t cycle, uint32_t fileIndex, uint32_t packet) const;

    uint32_t m_timeoutLimit = 2;
    DWORD m_waitTime = 5000;
    std::unique_ptr<CUdpNet> m_socket;
    uint64_t m_totalPackets = 0;
    uint64_t m_startSequence = kNotStarted;
    uint64_t m_currentSequence = kNotStarted;
    uint32_t m_nextOffset = 0;
    uint32_t m_packetLength = 0;  // of the packet being put together
    std::unique_ptr<uint8_t[]> m_reassembly;
    CClientMgr* m_mgr;

private:
    // 0 readable, -1 after the whole wait time without data, else the Winsock error; the
    // stop flag is looked at between short waits.
    int WaitForData();
    // Hands the assembled packet to the received queue; false when stopped first.
    bool HandOver(uint32_t fileIndex, uint32_t packet, uint32_t length);

    std::vector<uint64_t> m_packetsBefore;  // per job: the packets of the jobs before it
    std::vector<uint32_t> m_packetCounts;
};
