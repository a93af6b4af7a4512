/*
 * Runs a lock-step conversation with a TCP service to fill the gaps in a job's packet bitmap. Run
 * connects, RunConnection sends the file request and waits for replies, and Receive passes each
 * complete reply to OnFileReply once and to OnData from then on. Those two send the next request
 * themselves, so one request at most is outstanding. m_packet and m_offset name the bytes wanted
 * next, and m_packet outlives a broken connection, so a retry resumes at the packet that was
 * interrupted. PointAt has to come before each Run, which leaves m_stop set when it ends.
 */
#include "client/RecoverServer.h"

#include <cstring>
#include <new>

#include "client/ClientMgr.h"
#include "client/ClientStatus.h"
#include "runtime/LogFile.h"
#include "netruntime/Net.h"
#include "server/messages/Messages.h"

namespace {

constexpr int kRecvBufferMin = 1048576;
// Bounds how long Pause can take to notice the stop flag.
constexpr DWORD kPauseStepMs = 1000;
// How often a data wait looks at the stop flag.
constexpr DWORD kWaitSliceMs = 100;
// Equal to RECOVER_PACKET_BUFFER: OnData relies on this limit to keep its copy inside
// m_packetBuffer, so the two must change together.
constexpr uint32_t kPacketLengthMax = 0x100000;

}  // namespace

uint32_t FindNextMissingPacket(const PacketBitmap& bitmap, uint32_t from) {
    // A start at or beyond bitCount skips the loop and gives bitCount, so callers may pass the
    // last packet plus one.
    for (uint32_t i = from; i < bitmap.bitCount; ++i)
        if (!bitmap.IsSet(i)) return i;
    return bitmap.bitCount;
}

// A failed allocation leaves a null pointer instead of throwing; Run then refuses the job through
// IsReady.
CRecoverServer::CRecoverServer(CClientMgr* manager)
    : m_message(new (std::nothrow) uint8_t[RECOVER_MESSAGE_BUFFER]),
      m_packetBuffer(new (std::nothrow) uint8_t[RECOVER_PACKET_BUFFER]),
      m_mgr(manager) {}

// Resets all progress of the previous job, including the m_stop and m_finished flags that would
// keep Run's loop from starting. It also drops the socket, so it must not be called while a run is
// in progress.
void CRecoverServer::PointAt(uint32_t jobIndex, DownloadJob* job) {
    m_jobIndex = jobIndex;
    m_job = job;
    m_waitTime = m_mgr->m_waits.recoverWaitMs;
    m_timeoutLimit = m_mgr->m_waits.recoverTimeoutLimit;
    m_timeouts = 0;
    m_packet = 0;
    m_offset = 0;
    m_packetLength = 0;
    m_held = 0;
    m_finished = false;
    m_stop = false;
    m_socket.reset();
}

// Gives 0 without a job or bitmap, which callers read as nothing left to fetch.
uint32_t CRecoverServer::PacketCount() const { return m_job && m_job->bitmap ? m_job->bitmap->bitCount : 0; }

bool CRecoverServer::Pause(DWORD ms) {
    for (DWORD waited = 0; waited < ms; waited += kPauseStepMs) {
        if (m_stop) return false;
        // The last step is shortened to the remainder: 2500 ms sleeps 1000, 1000 and 500.
        Sleep(ms - waited < kPauseStepMs ? ms - waited : kPauseStepMs);
    }
    return !m_stop;
}

int CRecoverServer::Run() {
    g_LogFile.WriteLog(LOG_DBG, "CRecoverServer thread ------------------------------ start\n");
    int result = 0;
    // A failed check skips the loop but not the closing steps below, so the end of the stream is
    // still pushed.
    if (!m_job || !m_job->bitmap || !IsReady()) result = -1;
    while (result == 0 && !m_stop && !m_finished) {
        m_mgr->SetStatus(CLIENT_STATUS_WAIT_RECOVER);
        result = Connect();
        // Tested before the result, because a stop during Connect also returns an error and must
        // not be reported as one.
        if (m_stop) {
            result = 0;
            break;
        }
        if (result != 0) {
            g_LogFile.WriteLog(LOG_ERR, "connect to server failed(%d), exit. \n", result);
            break;
        }
        m_mgr->SetStatus(CLIENT_STATUS_RECOVERING);
        result = RunConnection();
        // Zero means that m_finished or m_stop ended the conversation; a broken one gives a
        // nonzero result.
        if (result == 0) break;
        g_LogFile.WriteLog(LOG_ERR, "request file failed(%d), retry. \n", result);
        // Conversation errors are only logged and counted. Clearing the result lets the loop go
        // on, and makes giving up at the limit return 0.
        result = 0;
        // A conversation that keeps failing (a file the service cannot open) uses up the
        // job's limit like waits without data, so the job ends incomplete in the end.
        if (CountTimeout("recover conversation failed,retry %u/%u count. \n")) break;
        // The result can be ignored, since the loop condition tests m_stop next.
        Pause(m_mgr->m_waits.recoverRetryMs);
    }
    m_socket.reset();
    // Comes before m_stop is set below, because the push is handed that same flag and would
    // otherwise find it already raised.
    m_mgr->m_pool.PushStreamEnd(&m_stop);
    m_mgr->SetStatus(CLIENT_STATUS_WAIT_WRITE);
    g_LogFile.WriteLog(LOG_DBG, "CRecoverServer thread ------------------------------ end\n");
    m_stop = true;
    return result;
}

// Tries up to connectTries times with a doubling pause, and returns the last error. With no tries
// allowed, or a stop before the first, the result is -1.
int CRecoverServer::Connect() {
    if (m_socket) {
        g_LogFile.WriteLog(LOG_DBG, "client close connect to recover server.\n");
        m_socket.reset();
    }
    int result = -1;
    const uint32_t tries = m_mgr->m_waits.connectTries;
    for (uint32_t n = 1; n <= tries && !m_stop; ++n) {
        result = ConnectOnce();
        if (result == 0) return 0;
        g_LogFile.WriteLog(LOG_DBG, "reconnect to recover server.try %d count.\n", static_cast<int>(n));
        // Try 1 waits 2 units, try 2 waits 4 and try 3 waits 8. The exponent stops at 31 to keep
        // the shift valid, and the clamp below keeps the value within a DWORD.
        const uint64_t pause = (1ull << (n < 31 ? n : 31)) * m_mgr->m_waits.connectPauseUnitMs;
        if (!Pause(pause > 0xFFFFFFF0ull ? 0xFFFFFFF0u : static_cast<DWORD>(pause))) break;
    }
    return result;
}

int CRecoverServer::ConnectOnce() {
    if (!m_socket) {
        m_socket.reset(new (std::nothrow) CTcpNet(true));
        if (!m_socket) return ERROR_NOT_ENOUGH_MEMORY;
        // The receive buffer is sized before connecting, because TCP settles its window scaling in
        // the handshake.
        int r = m_socket->m_socket == INVALID_SOCKET ? LastErrorOr(WSAENOTSOCK)
                                                     : EnsureBufferAtLeast(m_socket->m_socket, SO_RCVBUF, kRecvBufferMin);
        if (r != 0) {
            g_LogFile.WriteLog(LOG_ERR, "set recv socket buffer size is %u.%u MB.error(%d)\n", 1u, 1024u, r);
            m_socket.reset();
            return r;
        }
    }
    const ServerAddress& server = m_mgr->State().recover;
    int r = ConnectSocket(m_socket->m_socket, server.ip, server.port);
    if (r != 0) {
        g_LogFile.WriteLog(LOG_ERR, "connect to recover server %s:%u failed(%d).\n", AddressText(server.ip).c_str(),
                           ntohs(server.port), r);
        // A socket whose connect failed is not reused; the next try creates a new one.
        m_socket.reset();
        return r;
    }
    g_LogFile.WriteLog(LOG_NOR, "connect to recover server %s:%u for recovering.\n", AddressText(server.ip).c_str(),
                       ntohs(server.port));
    return 0;
}

// The count runs over the whole job, across reconnects, and received data does not reset it. With
// a limit of 3, the first two calls report 2 and 1 tries left, and the third sets m_finished.
bool CRecoverServer::CountTimeout(const char* warning) {
    ++m_timeouts;
    if (m_timeouts >= m_timeoutLimit) {
        g_LogFile.WriteLog(LOG_ERR, "exhaust to retry count(%d), exit recover recv flow.\n",
                           static_cast<int>(m_timeoutLimit));
        m_finished = true;
        return true;
    }
    m_mgr->SetStatus(CLIENT_STATUS_WAIT_DATA, static_cast<int>(m_timeoutLimit - m_timeouts));
    g_LogFile.WriteLog(LOG_WRN, warning, m_timeouts, m_timeoutLimit);
    return false;
}

int CRecoverServer::RunConnection() {
    // Drops a partial reply left from the previous connection, which would corrupt the framing of
    // the new one.
    m_held = 0;
    uint8_t request[RECOVER_FILE_REQ_HEAD_LENGTH + RECOVER_NAME_MAX + 1];
    uint32_t length = BuildRecoverFileReq(request, m_job->name.c_str());
    g_LogFile.WriteLog(LOG_DBG, "send recover file %s request.\n", m_job->name.c_str());
    int result = SendAll(m_socket->m_socket, reinterpret_cast<const char*>(request), length);
    if (result != 0) {
        g_LogFile.WriteLog(LOG_ERR, "send recover file %s request failed(%u), exit.\n", m_job->name.c_str(),
                           static_cast<unsigned>(result));
        return result;
    }
    m_conversationState = 1;
    while (result == 0 && !m_stop && !m_finished) {
        int waited = -1;
        // Here -1 stands for a slice that timed out, 0 for readable data and anything else for an
        // error. A wait of 250 ms is cut into 100, 100 and 50, so a stop is seen within about one
        // slice.
        for (DWORD w = 0; w < m_waitTime && !m_stop && waited == -1; w += kWaitSliceMs)
            waited = WaitReadable(m_socket->m_socket, m_waitTime - w < kWaitSliceMs ? m_waitTime - w : kWaitSliceMs);
        // Leaves before the count, so that a stopped wait does not use up a try.
        if (m_stop) break;
        if (waited == -1) {
            // Nothing is sent again after a timeout: the loop keeps waiting for the same reply,
            // and ends through m_finished at the limit.
            CountTimeout("recover recv time out,retry %u/%u count. \n");
        } else if (waited != 0) {
            g_LogFile.WriteLog(LOG_ERR, "recv select failed,exit(%u) \n", static_cast<unsigned>(WSAGetLastError()));
            result = waited;
        } else {
            result = Receive();
        }
    }
    g_LogFile.WriteLog(LOG_DBG, "client close connect to recover server.\n");
    return result;
}

int CRecoverServer::Receive() {
    m_mgr->SetStatus(CLIENT_STATUS_RECOVERING);
    // Appends behind the bytes already held, as TCP may split a reply over several reads.
    int n = recv(m_socket->m_socket, reinterpret_cast<char*>(m_message.get()) + m_held,
                 static_cast<int>(RECOVER_MESSAGE_BUFFER - m_held), 0);
    if (n == SOCKET_ERROR) {
        int error = WSAGetLastError();
        g_LogFile.WriteLog(LOG_ERR, "recv failed,exit(%u) \n", static_cast<unsigned>(error));
        return error;
    }
    // An orderly close by the peer counts as a failure, since the client leaves the loop by itself
    // once it has everything.
    if (n == 0) {
        g_LogFile.WriteLog(LOG_ERR, "connect close by server, exit.\n");
        return -1;
    }
    m_held += static_cast<uint32_t>(n);
    // Both replies are joined up to their length field; one that cannot fit the buffer,
    // or bytes past the one reply asked for, end the conversation at once.
    MsgHeader header;
    FrameState frame = CheckFrame(m_message.get(), m_held, RECOVER_MESSAGE_BUFFER, &header);
    if (FrameWantsMore(frame)) return 0;
    if (frame == FrameState::BadHeader) {
        if (m_conversationState == 1) {
            g_LogFile.WriteLog(LOG_ERR, "msg is invaild,error( %08X/%08X/%08X ) right( %08X/%08X/%08X ) \n",
                               header.type, header.magic, header.length,
                               static_cast<uint32_t>(VELTA_MSG_RECOVER_FILE_RES), MSG_MAGIC, RECOVER_FILE_RES_LENGTH);
            g_LogFile.WriteLog(LOG_ERR, "recover recv invaild message. \n");
        } else {
            g_LogFile.WriteLog(LOG_ERR, "recover recv error message type %d flag %08X. \n",
                               static_cast<int>(header.type), header.magic);
        }
        return -1;
    }
    if (frame != FrameState::Complete) {
        g_LogFile.WriteLog(LOG_ERR, "recover recv error length %d > right %d.\n", static_cast<int>(m_held),
                           static_cast<int>(header.length));
        return -1;
    }
    const uint32_t total = m_held;
    // Cleared before the handlers run, so the next reply starts at the front of the buffer. The
    // handlers still read this one from m_message, with its length in total.
    m_held = 0;
    return m_conversationState == 1 ? OnFileReply(total) : OnData(total);
}

int CRecoverServer::OnFileReply(uint32_t total) {
    MsgHeader header = ReadMsgHeader(m_message.get());
    uint32_t fileResult = 0;
    if (header.type != VELTA_MSG_RECOVER_FILE_RES || !DecodeRecoverFileRes(m_message.get(), total, &fileResult)) {
        g_LogFile.WriteLog(LOG_ERR, "msg is invaild,error( %08X/%08X/%08X ) right( %08X/%08X/%08X ) \n", header.type,
                           header.magic, header.length, static_cast<uint32_t>(VELTA_MSG_RECOVER_FILE_RES), MSG_MAGIC,
                           RECOVER_FILE_RES_LENGTH);
        g_LogFile.WriteLog(LOG_ERR, "recover recv invaild message. \n");
        return -1;
    }
    if (fileResult != 0) {
        g_LogFile.WriteLog(LOG_ERR, "recover server not read file error(%d). \n", static_cast<int>(fileResult));
        return static_cast<int>(fileResult);
    }
    g_LogFile.WriteLog(LOG_DBG, "request file recover response result %d.\n", static_cast<int>(fileResult));
    // Searches from the kept m_packet, so packets handed over before a reconnect are not requested
    // again.
    m_packet = FindNextMissingPacket(*m_job->bitmap, m_packet);
    // A packet cut off halfway is fetched again from its first byte.
    m_offset = 0;
    m_conversationState = 2;
    if (m_packet >= PacketCount()) {
        m_finished = true;
        return 0;
    }
    return RequestPacket();
}

int CRecoverServer::OnData(uint32_t total) {
    MsgHeader header = ReadMsgHeader(m_message.get());
    if (header.type != VELTA_MSG_DATA) {
        g_LogFile.WriteLog(LOG_ERR, "recover recv error message type %d flag %08X. \n", static_cast<int>(header.type),
                           header.magic);
        return -1;
    }
    // Guards the fixed-offset header reads below.
    if (total < DATA_HEAD_LENGTH) {
        g_LogFile.WriteLog(LOG_ERR, "recover recv error data res message length %d .\n", static_cast<int>(total));
        return -1;
    }
    const uint8_t* m = m_message.get();
    const uint32_t packet = GetU32Be(m + 18), packetLength = GetU32Be(m + 22), offset = GetU32Be(m + 26),
                   chunk = GetU32Be(m + 30);
    // Added in 64 bits, so that a huge chunk value cannot wrap around and match total.
    if (static_cast<uint64_t>(DATA_HEAD_LENGTH) + chunk != total) {
        g_LogFile.WriteLog(LOG_ERR, "recover recv error data res message data length %d  right is %d.\n",
                           static_cast<int>(chunk), static_cast<int>(total - DATA_HEAD_LENGTH));
        return -1;
    }
    // With one request outstanding, the only valid reply is the exact packet and offset asked for.
    if (packet != m_packet || offset != m_offset) {
        g_LogFile.WriteLog(LOG_ERR, "recv packet %u[%u] need %u[%u] .\n", packet, offset, m_packet, m_offset);
        return -1;
    }
    // Every chunk of one packet names the same length, and each brings at least a byte:
    // an empty chunk would ask the same again for ever, an empty packet end the stream.
    if (packetLength == 0 || packetLength > kPacketLengthMax || chunk == 0 ||
        static_cast<uint64_t>(offset) + chunk > packetLength || (offset != 0 && packetLength != m_packetLength)) {
        g_LogFile.WriteLog(LOG_ERR, "recover recv error data res message data length %d  right is %d.\n",
                           static_cast<int>(chunk), static_cast<int>(packetLength));
        return -1;
    }
    m_packetLength = packetLength;
    // Stays in bounds because offset plus chunk was checked against packetLength, and that against
    // kPacketLengthMax.
    std::memcpy(m_packetBuffer.get() + offset, m + DATA_HEAD_LENGTH, chunk);
    m_offset += chunk;
    g_LogFile.WriteLog(LOG_DBG, "recover recv packet %u offset %u length %u/%u .\n", packet, offset, chunk,
                       packetLength);
    // A packet of 2500 bytes sent in chunks of up to 1000 arrives at offsets 0, 1000 and 2000; the
    // last 500 bytes bring m_offset to 2500 and complete it.
    if (m_offset == packetLength) {
        g_LogFile.WriteLog(LOG_DBG, "recv packet %u length %u.\n", packet, packetLength);
        HandOver();
        // With 8 packets of which 2 and 5 are missing, the search after 2 gives 5, and the one
        // after 5 gives 8, which ends the job below.
        m_packet = FindNextMissingPacket(*m_job->bitmap, m_packet + 1);
        m_offset = 0;
    }
    if (m_packet >= PacketCount()) {
        m_finished = true;
        return 0;
    }
    return RequestPacket();
}

// Asks for the bytes at m_packet and m_offset, so both must be up to date before the call. A send
// error is returned through Receive and ends the conversation.
int CRecoverServer::RequestPacket() {
    uint8_t request[RECOVER_REQ_LENGTH];
    uint32_t length = BuildRecoverReq(request, m_packet, m_offset);
    g_LogFile.WriteLog(LOG_DBG, "send recover req packet %u offset %u .\n", m_packet, m_offset);
    return SendAll(m_socket->m_socket, reinterpret_cast<const char*>(request), length);
}

// Labels the data with m_packet and m_packetLength, so it must run before OnData moves on to the
// next packet.
void CRecoverServer::HandOver() {
    if (m_mgr->m_pool.PushPacket(m_jobIndex, m_packet, m_packetBuffer.get(), m_packetLength, m_stop)) return;
    g_LogFile.WriteLog(LOG_DBG, "no buffer for recv data.!\n");
    g_LogFile.WriteLog(LOG_WRN, "end process,exit.\n");
}
