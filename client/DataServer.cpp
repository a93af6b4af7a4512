/*
 * Receives the images' packets from the multicast group and puts them together from their
 * fragments. Init prepares the socket and must come before Run, which waits for datagrams, passes
 * each to HandleDataFragment and ends after one full cycle, too many waits without data, an error
 * or a stop. Each packet gets a number that keeps growing over files and cycles, and these numbers
 * decide which fragments are taken and when the cycle is complete. Finished packets go to the
 * manager's buffer pool, followed by a stream end on every way out of Run.
 */
#include "client/DataServer.h"

#include <cstring>
#include <new>

#include "client/ClientMgr.h"
#include "client/ClientStatus.h"
#include "runtime/LogFile.h"
#include "netruntime/Net.h"
#include "server/messages/Messages.h"

namespace {

// How often a wait for data looks at the stop flag.
constexpr DWORD kWaitSliceMs = 100;
// The longest packet a data message may announce, 1048576 bytes; a message that claims more is
// ignored.
constexpr uint32_t kPacketLengthMax = 0x100000;
// Datagrams that arrive while this thread is handing over a packet wait in the socket's buffer,
// and UDP loses what does not fit.
constexpr uint32_t kRecvBufferMin = 16 * 1024 * 1024;

// The first three values are what the header held, the second three what was expected, where the
// right length is the number of bytes received.
void LogInvalid(const MsgHeader& header, uint32_t received) {
    g_LogFile.WriteLog(LOG_ERR, "msg is invaild,error( %08X/%08X/%08X ) right( %08X/%08X/%08X ) \n", header.type,
                       header.magic, header.length, static_cast<uint32_t>(VELTA_MSG_DATA), MSG_MAGIC, received);
    g_LogFile.WriteLog(LOG_WRN, "invaild msg ,recv data length %u, continue recv.\n", received);
}

}  // namespace

CDataServer::CDataServer(CClientMgr* manager)
    : m_reassembly(new (std::nothrow) uint8_t[REASSEMBLY_BUFFER_SIZE]), m_mgr(manager) {}

// Destroying the receiver is what leaves the group. The address is read from the manager's state,
// so the manager must outlive this object.
CDataServer::~CDataServer() {
    const ServerAddress& group = m_mgr->State().multicast;
    g_LogFile.WriteLog(LOG_DBG, "exit group %s : %u  .\n", AddressText(group.ip).c_str(), ntohs(group.port));
    if (m_socket && m_socket->m_socket != INVALID_SOCKET) m_socket->LeaveMulticast(group.ip);
}

int CDataServer::Init() {
    // The limits are copied here, so a change to m_waits after Init has no effect on this
    // receiver.
    m_timeoutLimit = m_mgr->m_waits.dataTimeoutLimit;
    m_waitTime = m_mgr->m_waits.dataWaitMs;
    const ServerAddress& group = m_mgr->State().multicast;
    m_socket.reset(new (std::nothrow) CUdpNet(group.port));
    if (!m_socket || m_socket->m_socket == INVALID_SOCKET) {
        g_LogFile.WriteLog(LOG_ERR, "create socket failed.\n");
        m_socket.reset();
        return -1;
    }
    int r = m_socket->RaiseRecvBuffer(kRecvBufferMin);
    // Each step runs if those before it succeeded, and the first error is returned. Joining comes
    // last, so the group's data does not flow before the buffer is enlarged.
    if (r == 0) r = m_socket->SetReuseAddr();
    if (r == 0) r = m_socket->DisableMulticastLoop();
    if (r == 0) r = m_socket->JoinMulticast(group.ip, group.port);
    if (r != 0) {
        g_LogFile.WriteLog(LOG_ERR, "set connect multicast attribution failed(%d).\n", r);
        return r;
    }
    g_LogFile.WriteLog(LOG_DBG, "join group %s : %u .\n", AddressText(group.ip).c_str(), ntohs(group.port));
    return 0;
}

void CDataServer::ResetReception() {
    const ClientState& state = m_mgr->State();
    m_packetsBefore.clear();
    m_packetCounts.clear();
    m_totalPackets = 0;
    for (const auto& job : state.jobs) {
        // A job without a bitmap counts zero packets but keeps its place, so that file indexes
        // still match the jobs. Jobs of 3 and 5 packets give starts of 0 and 3 and a total of 8.
        uint32_t count = job->bitmap ? job->bitmap->bitCount : 0;
        m_packetsBefore.push_back(m_totalPackets);
        m_packetCounts.push_back(count);
        m_totalPackets += count;
    }
    m_startSequence = kNotStarted;
    m_currentSequence = kNotStarted;
    m_nextOffset = 0;
    m_packetLength = 0;
}

// Numbers packets through all files and cycles, so that a later packet has a higher number. With
// jobs of 3 and 5 packets, packet 4 of file 1 in cycle 2 is 8 * 2 + 3 + 4 = 23.
uint64_t CDataServer::PacketSequence(uint32_t cycle, uint32_t fileIndex, uint32_t packet) const {
    uint64_t before = fileIndex < m_packetsBefore.size() ? m_packetsBefore[fileIndex] : 0;
    return m_totalPackets * cycle + before + packet;
}

// Returns 0 when data is there, -1 when the time is up or the task was stopped, and another value
// on an error. The wait is cut into slices so that a stop is noticed within about 100 ms; a wait
// of 250 ms becomes 100, 100 and 50.
int CDataServer::WaitForData() {
    for (DWORD waited = 0; waited < m_waitTime && !m_stop;) {
        DWORD slice = m_waitTime - waited < kWaitSliceMs ? m_waitTime - waited : kWaitSliceMs;
        int r = WaitReadable(m_socket->m_socket, slice);
        if (r != -1) return r;
        waited += slice;
    }
    return -1;
}

// False means that the pool did not take the packet. The stop flag goes along so that a stop can
// end the attempt.
bool CDataServer::HandOver(uint32_t fileIndex, uint32_t packet, uint32_t length) {
    if (m_mgr->m_pool.PushPacket(fileIndex, packet, m_reassembly.get(), length, m_stop)) return true;
    g_LogFile.WriteLog(LOG_DBG, "no buffer for recv data.!\n");
    g_LogFile.WriteLog(LOG_WRN, "process be end,exit.\n");
    return false;
}

CDataServer::Fragment CDataServer::HandleDataFragment(const uint8_t* datagram, uint32_t length, bool* cycleDone) {
    *cycleDone = false;
    MsgHeader header;
    if (length >= MSG_HEADER_SIZE) header = ReadMsgHeader(datagram);
    DataMsg d;
    // A packet length of zero must be refused here because the length is the divisor for
    // m_nextOffset below.
    if (header.type != VELTA_MSG_DATA || header.magic != MSG_MAGIC || header.length != length ||
        !DecodeDataMsg(datagram, length, &d) || d.packetLength == 0 || d.packetLength > kPacketLengthMax) {
        LogInvalid(header, length);
        return Fragment::Ignored;
    }
    // Only packets of this group's jobs have a place in the sequence and a bit to set.
    if (d.fileIndex >= m_packetCounts.size() || d.packet >= m_packetCounts[d.fileIndex]) {
        g_LogFile.WriteLog(LOG_DBG, "drop packet (%u,%u) offset %u length %u / %u . \n", d.fileIndex, d.packet,
                           d.offset, d.chunkLength, d.packetLength);
        m_mgr->SetStatus(CLIENT_STATUS_DROP_DATA);
        return Fragment::Ignored;
    }
    const uint64_t sequence = PacketSequence(d.cycle, d.fileIndex, d.packet);
    // Reception may begin anywhere in a cycle, but at the first fragment of a packet, since the
    // start of a packet already under way is lost. The number of that packet becomes the point
    // from which the cycle is counted.
    if (m_startSequence == kNotStarted) {
        if (d.offset != 0) {
            m_mgr->SetStatus(CLIENT_STATUS_DROP_DATA);
            g_LogFile.WriteLog(LOG_DBG, "packet(%u,%u,%u) is not start packet.\n", d.fileIndex, d.packet, d.offset);
            return Fragment::Ignored;
        }
        // With the current number equal to this one and offset 0, the same fragment passes the
        // starts test below.
        m_startSequence = m_currentSequence = sequence;
        m_nextOffset = 0;
        g_LogFile.WriteLog(LOG_NOR, "start recv in {%d,%u,%u,0} .\n", static_cast<int>(d.cycle), d.fileIndex, d.packet);
    }

    // A packet is taken in order, from its start: the next fragment of the packet being put
    // together, or the start of this or a newer packet (an unfinished one is abandoned). A
    // fragment after a lost one would leave stale bytes in the packet, and the last
    // fragment again would hand the packet over twice.
    const bool continues = sequence == m_currentSequence && d.offset != 0 && d.offset == m_nextOffset &&
                           d.packetLength == m_packetLength;
    const bool starts = sequence >= m_currentSequence && d.offset == 0;
    Fragment outcome = Fragment::Accepted;
    if (!continues && !starts) {
        g_LogFile.WriteLog(LOG_DBG, "drop packet (%u,%u) offset %u length %u / %u . \n", d.fileIndex, d.packet,
                           d.offset, d.chunkLength, d.packetLength);
        m_mgr->SetStatus(CLIENT_STATUS_DROP_DATA);
        outcome = Fragment::Dropped;
    } else {
        std::memcpy(m_reassembly.get() + d.offset, d.chunk, d.chunkLength);
        m_currentSequence = sequence;
        m_packetLength = d.packetLength;
        // Becomes 0 when the packet is complete, and then no fragment can continue it. With a
        // packet of 3000 bytes in chunks of 1400, the values are 1400, 2800 and (2800 + 200) %
        // 3000 = 0.
        m_nextOffset = (d.offset + d.chunkLength) % d.packetLength;
        m_mgr->State().currentFileIndex = d.fileIndex;
        if (d.offset + d.chunkLength == d.packetLength && !HandOver(d.fileIndex, d.packet, d.packetLength)) {
            outcome = Fragment::GivenUp;
        } else {
            m_mgr->SetStatus(CLIENT_STATUS_RECEIVING);
        }
    }

    const uint64_t b = m_startSequence;
    // With 8 packets and a start at 5, the cycle ends with the last fragment of number 12, or with
    // number 13 or higher if that one was missed. Dropped fragments count here too, so a damaged
    // last packet does not hold up the end. The test for sequence > b is needed because the
    // unsigned difference wraps around for an older packet.
    const bool lastOfCycle = sequence - b == m_totalPackets - 1 && d.offset + d.chunkLength == d.packetLength;
    *cycleDone = sequence > b && (sequence - b >= m_totalPackets || lastOfCycle);
    if (*cycleDone) {
        g_LogFile.WriteLog(LOG_NOR, "end recv in {%d,%d,%d,%d}. recv finished!\n", static_cast<int>(d.cycle),
                           static_cast<int>(d.fileIndex), static_cast<int>(d.packet), static_cast<int>(d.offset));
    }
    return outcome;
}

int CDataServer::Run() {
    std::unique_ptr<uint8_t[]> datagram(new (std::nothrow) uint8_t[MULTICAST_DATAGRAM_MAX]);
    g_LogFile.WriteLog(LOG_DBG, "CDataServer thread ------------------------------ start\n");
    int result = 0;
    uint32_t timeouts = 0;
    ResetReception();
    m_mgr->SetStatus(CLIENT_STATUS_RECEIVING);
    if (!datagram || !m_socket) {
        // Also the result when Init was not called or could not create the socket.
        result = ERROR_NOT_ENOUGH_MEMORY;
    } else if (m_totalPackets == 0) {
        g_LogFile.WriteLog(LOG_NOR, "no packet to receive.\n");
    }
    while (result == 0 && m_totalPackets != 0 && !m_stop) {
        int waited = WaitForData();
        // Looked at before the result of the wait, since a stop also returns -1 and would
        // otherwise be counted as a timeout.
        if (m_stop) break;
        if (waited == -1) {
            // With a limit of 2 the first timeout reports one wait left and the second ends the
            // loop. The result stays 0: packets still missing are not a failure of this task.
            ++timeouts;
            // Counted over the whole reception, never reset by data.
            if (timeouts >= m_timeoutLimit) {
                g_LogFile.WriteLog(LOG_ERR, "exhaust to retry count(%d), exit recv flow.\n",
                                   static_cast<int>(m_timeoutLimit));
                break;
            }
            g_LogFile.WriteLog(LOG_WRN, "multicast recv time out,retry %u/%u count. \n", timeouts, m_timeoutLimit);
            m_mgr->SetStatus(CLIENT_STATUS_WAIT_DATA, static_cast<int>(m_timeoutLimit - timeouts));
            continue;
        }
        if (waited != 0) {
            g_LogFile.WriteLog(LOG_ERR, "recv select failed,exit(%u) \n", static_cast<unsigned>(WSAGetLastError()));
            result = waited;
            break;
        }
        int n = recvfrom(m_socket->m_socket, reinterpret_cast<char*>(datagram.get()),
                         static_cast<int>(MULTICAST_DATAGRAM_MAX), 0, nullptr, nullptr);
        if (n == SOCKET_ERROR) {
            int error = WSAGetLastError();
            // A datagram longer than any data message is someone else's: it is dropped,
            // and must not end the reception.
            if (error == WSAEMSGSIZE) {
                g_LogFile.WriteLog(LOG_WRN, "need %u ,recv data length %u, skip.\n", MULTICAST_DATAGRAM_MAX,
                                   MULTICAST_DATAGRAM_MAX + 1);
                continue;
            }
            if (error != 0) {
                g_LogFile.WriteLog(LOG_ERR, "recv mct data error,exit(%d). \n", error);
                break;
            }
            continue;
        }
        const uint32_t received = static_cast<uint32_t>(n);
        // A datagram is a message whole or nothing: one whose length field differs from
        // its size is dropped, never joined to the next one.
        uint32_t needed = received >= MSG_HEADER_SIZE ? ReadMsgHeader(datagram.get()).length : 0;
        if (needed != received) {
            g_LogFile.WriteLog(LOG_WRN, "need %u ,recv data length %u, skip.\n", needed, received);
            continue;
        }
        bool cycleDone = false;
        // The outcome is not used. A packet given up because of a stop ends the loop through
        // m_stop, and a complete cycle through cycleDone.
        HandleDataFragment(datagram.get(), received, &cycleDone);
        if (cycleDone) break;
    }
    m_mgr->SetStatus(CLIENT_STATUS_WAIT_WRITE);
    datagram.reset();
    // Reached after errors and with nothing to receive as well, because whoever takes packets from
    // the pool needs the end mark to know that no more will follow.
    m_mgr->m_pool.PushStreamEnd(&m_stop);
    g_LogFile.WriteLog(LOG_DBG, "CDataServer thread ------------------------------ end\n");
    return result;
}
