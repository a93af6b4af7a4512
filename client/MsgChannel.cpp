/*
 * Carries the client's requests to the registry and checks the header of each reply before
 * decoding it. FindRegistryServer broadcasts over UDP until an address arrives and stores it in
 * the client state; ConnectRegistry then opens a TCP connection to that address, and the other
 * requests run over it. A request is built in the channel's one buffer, sent, and overwritten
 * there by its reply, so a channel can serve one exchange at a time. Exchange does this work for
 * the TCP requests, and the functions around it build the message and store the decoded values.
 */
#include "client/MsgChannel.h"

#include <cstring>
#include <new>
#include <vector>

#include "runtime/LogFile.h"
#include "netruntime/Net.h"

namespace {

// The length a reply of its type has; 0 for a reply of variable length (at least minimum).
struct ReplyShape {
    uint32_t exact;
    uint32_t minimum;
};

ReplyShape ShapeOf(uint32_t type) {
    switch (type) {
        case VELTA_MSG_ADDR_QUERY_RES:
        case VELTA_MSG_RECOVER_SERVER_RES: return {ADDRESS_RES_LENGTH, ADDRESS_RES_LENGTH};
        case VELTA_MSG_REGISTRY_INFO_RES: return {REGISTRY_INFO_RES_LENGTH, REGISTRY_INFO_RES_LENGTH};
        // The exact length 0 marks an open length: CheckMessageHeader then asks only for the
        // minimum, because the file entries after the head vary in size.
        case VELTA_MSG_DOWNLOAD_RES: return {0, DOWNLOAD_RES_HEAD_LENGTH};
        case VELTA_MSG_RECOVER_FILE_RES: return {RECOVER_FILE_RES_LENGTH, RECOVER_FILE_RES_LENGTH};
        // Types without a case of their own, such as the replies to reports and to the finish
        // message, must be a bare header.
        default: return {HEADER_ONLY_RES_LENGTH, HEADER_ONLY_RES_LENGTH};
    }
}

// The error is also left as the thread's last error, because the callers return it through
// LastErrorOr. An older buffer is replaced, and the new one is not zeroed.
int AllocateBuffer(MsgChannel& channel) {
    channel.buffer.reset(new (std::nothrow) uint8_t[channel.capacity]);
    if (!channel.buffer) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    channel.length = 0;
    return 0;
}

// How a failed exchange is logged; the lines differ by operation.
struct ExchangeLines {
    // A null text here or in receiveFailed means that failure is not logged. With a sendArgument
    // the text must instead take %s, %d and %d: the argument, the value and the error.
    const char* sendFailed;     // "%d": the error
    const char* receiveFailed;  // "%d": the error, -1 for a time-out
    // Must not be null, since Exchange logs it without a test.
    const char* checkFailed;    // "%d": the bytes received, or the expected 12
    DWORD checkLevel;
    bool checkWithExpected;     // log the expected length instead of the bytes received
};

enum class Stage { Sent, Received };

// Reads one whole reply: receives until the header's length is met, within the buffer and
// the channel's time limit. 0 with the header and channel.length; -1 for a time-out, a
// closed connection or a reply that cannot be framed; else the Winsock error.
int ReceiveReply(MsgChannel& channel, MsgHeader* header, bool* framingFailed) {
    SOCKET s = channel.socket->m_socket;
    // Nothing of the request may be taken for reply bytes.
    std::memset(channel.buffer.get(), 0, channel.capacity);
    channel.length = 0;
    // One limit covers the whole reply, not each recv: with 10000 ms, a first piece that arrives
    // after 4000 leaves 6000 for the rest.
    const ULONGLONG deadline = GetTickCount64() + channel.replyWaitMs;
    for (;;) {
        ULONGLONG now = GetTickCount64();
        // Keeps the unsigned subtraction below from wrapping to a huge wait once the deadline has
        // passed.
        if (now >= deadline) return -1;
        int waited = WaitReadable(s, static_cast<DWORD>(deadline - now));
        if (waited != 0) return waited;
        // TCP may deliver the reply in pieces, so each read goes behind the bytes already held and
        // is limited to the room left in the buffer.
        int n = recv(s, reinterpret_cast<char*>(channel.buffer.get()) + channel.length,
                     static_cast<int>(channel.capacity - channel.length), 0);
        if (n == SOCKET_ERROR) return WSAGetLastError();
        if (n == 0) return -1;  // closed before the reply was whole
        channel.length += static_cast<uint32_t>(n);
        FrameState state = CheckFrame(channel.buffer.get(), channel.length, channel.capacity, header);
        if (state == FrameState::Complete) return 0;
        // A time-out and a closed connection return -1 as well; the flag is what lets Exchange log
        // a malformed reply differently.
        if (!FrameWantsMore(state)) {
            // A wrong magic, a length the buffer cannot hold, or bytes beyond it: no wait helps.
            *framingFailed = true;
            return -1;
        }
    }
}

// One request and its reply on the registry channel; the request is already built in the
// buffer with channel.length its size. 0 when a reply of expectedType arrived whole.
int Exchange(MsgChannel& channel, uint32_t expectedType, const ExchangeLines& lines, const char* sendArgument = nullptr,
             int sendValue = 0) {
    // Catches an exchange on a channel that was never opened or has been released.
    if (!channel.socket || !channel.buffer) return WSAENOTSOCK;
    int result = SendAll(channel.socket->m_socket, reinterpret_cast<const char*>(channel.buffer.get()), channel.length);
    if (result != 0) {
        if (lines.sendFailed != nullptr) {
            // The arguments must match the format text: three with a sendArgument, one without.
            if (sendArgument != nullptr) g_LogFile.WriteLog(LOG_ERR, lines.sendFailed, sendArgument, sendValue, result);
            else g_LogFile.WriteLog(LOG_ERR, lines.sendFailed, result);
        }
        return result;
    }
    MsgHeader header;
    bool framingFailed = false;
    result = ReceiveReply(channel, &header, &framingFailed);
    // With a framing failure the result is -1 too, but it is left for the check below, which logs
    // the header's values.
    if (result != 0 && !framingFailed) {
        if (lines.receiveFailed != nullptr) g_LogFile.WriteLog(LOG_ERR, lines.receiveFailed, result);
        return result;
    }
    if (framingFailed || !CheckMessageHeader(header, channel.length, expectedType)) {
        // The condition above skips the check after a framing failure, so this call is made only
        // for the line it logs; its answer is not needed, as the reply is refused either way.
        if (framingFailed) CheckMessageHeader(header, channel.length, expectedType);
        g_LogFile.WriteLog(lines.checkLevel, lines.checkFailed,
                           lines.checkWithExpected ? static_cast<int>(HEADER_ONLY_RES_LENGTH)
                                                   : static_cast<int>(channel.length));
        return -1;
    }
    return 0;
}

const ExchangeLines kReportLines = {"send report failed(%d).\n", "recv report response failed(%d).\n",
                                    "recv report response error,length %d.\n", LOG_ERR, true};

int HeaderOnlyExchange(MsgChannel& channel, uint32_t length, uint32_t expectedType, const ExchangeLines& lines,
                       const char* sendArgument = nullptr, int sendValue = 0) {
    // Exchange sends channel.length bytes, so the size of the built request has to be stored
    // first.
    channel.length = length;
    return Exchange(channel, expectedType, lines, sendArgument, sendValue);
}

// The order of the jobs must be kept, because SetUpJobs matches reply entries to jobs by position.
std::vector<std::string> JobNames(const ClientState& state) {
    std::vector<std::string> names;
    for (const auto& job : state.jobs) names.push_back(job->name);
    return names;
}

// Needs as many entries in the reply as there are jobs, which RequestDownload checks first. The
// first failure ends the loop, and jobs before it stay set up.
int SetUpJobs(ClientState& state, const DownloadRes& reply) {
    uint32_t offset = 0;
    for (size_t i = 0; i < state.jobs.size(); ++i) {
        FileInfo entry;
        // The decoder walked the block already; each entry lies inside it.
        if (!DecodeFileInfoEntry(reply.info, reply.infoLength, offset, &entry)) return -1;
        DownloadJob& job = *state.jobs[i];
        job.imageSize = entry.fileSize;
        int result = SetUpJob(job, entry.header, entry.headerLength);
        if (result != 0) return result;
        // Entries differ in length, so the start of the next one is known only after this one is
        // decoded.
        offset += entry.entryLength;
    }
    return 0;
}

}  // namespace

// The capacity and the time limit stay, so the same channel can be opened again. Until then the
// requests that test the buffer answer WSAENOTSOCK.
void MsgChannel::Release() {
    socket.reset();
    buffer.reset();
    length = 0;
}

bool CheckMessageHeader(const MsgHeader& header, uint32_t received, uint32_t expectedType) {
    ReplyShape shape = ShapeOf(expectedType);
    // Two lengths have to agree: the one the header claims must equal the bytes received, and it
    // must also suit the expected type.
    bool lengthFits = header.length == received &&
                      (shape.exact != 0 ? header.length == shape.exact : header.length >= shape.minimum);
    if (header.type == expectedType && header.magic == MSG_MAGIC && lengthFits) return true;
    // Used only for the log. For an open length, the received count is shown as right if it is
    // large enough: with a minimum of, say, 20, a reply of 500 bytes logs 500 and one of 8 bytes
    // logs 20.
    uint32_t expectedLength = shape.exact != 0 ? shape.exact : (received >= shape.minimum ? received : shape.minimum);
    g_LogFile.WriteLog(LOG_ERR, "msg is invaild,error( %08X/%08X/%08X ) right( %08X/%08X/%08X ) \n", header.type,
                       header.magic, header.length, expectedType, MSG_MAGIC, expectedLength);
    return false;
}

// After a failure the channel may still hold a socket or a buffer; FindRegistryServer releases it
// in that case.
int OpenBroadcastChannel(MsgChannel& channel) {
    channel.socket.reset(new (std::nothrow) CUdpNet(true));
    if (!channel.socket) return ERROR_NOT_ENOUGH_MEMORY;
    if (AllocateBuffer(channel) != 0) return LastErrorOr(ERROR_NOT_ENOUGH_MEMORY);
    // A socket that could not be made shows here, as the option's error.
    return SetBroadcast(channel.socket->m_socket);
}

// Needs a channel from OpenBroadcastChannel and a config with its state set; neither is tested
// here, as FindRegistryServer sees to both.
int QueryRegistryAddress(MsgChannel& channel, ClientConfig& config, DWORD waitMs) {
    channel.length = BuildAddrQueryReq(channel.buffer.get(), config.mac);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(QUERY_PORT);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    SOCKET s = channel.socket->m_socket;
    int result = SendToAll(s, reinterpret_cast<const char*>(channel.buffer.get()), channel.length, &to);
    if (result != 0) return result;
    // A UDP datagram arrives as one piece, so a single wait and a single recv do what takes
    // ReceiveReply a loop on TCP.
    result = WaitReadable(s, waitMs);
    if (result != 0) return result;
    // From whichever host answers.
    int n = recv(s, reinterpret_cast<char*>(channel.buffer.get()), static_cast<int>(channel.capacity), 0);
    if (n == SOCKET_ERROR) return WSAGetLastError();
    channel.length = static_cast<uint32_t>(n);
    MsgHeader header;
    if (channel.length >= MSG_HEADER_SIZE) header = ReadMsgHeader(channel.buffer.get());
    AddressRes reply;
    // A reply that does not fit uses up this try: the function returns -1 without waiting for
    // another datagram, and FindRegistryServer broadcasts again.
    if (!CheckMessageHeader(header, channel.length, VELTA_MSG_ADDR_QUERY_RES) ||
        !DecodeAddressRes(channel.buffer.get(), channel.length, VELTA_MSG_ADDR_QUERY_RES, &reply)) {
        g_LogFile.WriteLog(LOG_ERR, "is invaild message!\n");
        return -1;
    }
    // The port is kept in network byte order, which is why the log line below passes it through
    // ntohs.
    config.state->registry.ip = reply.address;
    config.state->registry.port = reply.port;
    g_LogFile.WriteLog(LOG_DBG, "registry server address[%s : %u] \n", AddressText(reply.address).c_str(),
                       ntohs(reply.port));
    return 0;
}

int FindRegistryServer(ClientConfig& config, int tries, DWORD waitMs) {
    if (!config.state) return ERROR_NOT_ENOUGH_MEMORY;
    MsgChannel channel;
    int result = OpenBroadcastChannel(channel);
    if (result != 0) {
        channel.Release();
        return result;
    }
    // This is the answer when tries is 0 or less and the loop never runs.
    result = -1;
    // With the defaults, 20 tries of 5000 ms each give up after about 100 seconds. Any error leads
    // to another try, and one that comes from sending does so without the wait.
    for (int i = 0; i < tries; ++i) {
        result = QueryRegistryAddress(channel, config, waitMs);
        if (result == 0) break;
        g_LogFile.WriteLog(LOG_WRN, "the %d count, retry get registry server address!\n", i);
    }
    channel.Release();
    return result;
}

// Needs the registry address that QueryRegistryAddress stored in the state. After a failure the
// channel keeps what was made so far until it is released or connected again.
int ConnectRegistry(MsgChannel& channel, const ClientConfig& config) {
    if (!config.state) return ERROR_NOT_ENOUGH_MEMORY;
    channel.socket.reset(new (std::nothrow) CTcpNet(true));
    if (!channel.socket) return ERROR_NOT_ENOUGH_MEMORY;
    if (AllocateBuffer(channel) != 0) return LastErrorOr(ERROR_NOT_ENOUGH_MEMORY);
    // The constructor cannot return an error, so a socket that could not be made is found here,
    // before the connect.
    if (channel.socket->m_socket == INVALID_SOCKET) return LastErrorOr(WSAENOTSOCK);
    return ConnectSocket(channel.socket->m_socket, config.state->registry.ip, config.state->registry.port);
}

int GetRegistryInfo(MsgChannel& channel, ClientConfig& config) {
    if (!channel.buffer) return WSAENOTSOCK;
    channel.length = BuildRegistryInfoReq(channel.buffer.get(), config.mac);
    // Send and receive failures are left to the caller to report; only a refused reply is logged,
    // at the debug level.
    const ExchangeLines lines = {nullptr, nullptr, "recv registry info error length(%d).\n", LOG_DBG, false};
    int result = Exchange(channel, VELTA_MSG_REGISTRY_INFO_RES, lines);
    if (result != 0) return result;
    RegistryInfoRes reply;
    if (!DecodeRegistryInfoRes(channel.buffer.get(), channel.length, &reply)) return -1;
    // Reached only after the header check and the decoding have passed, so a failed request leaves
    // the earlier settings in place.
    config.speedRangeLow = reply.rangeLow;
    config.speedRangeHigh = reply.rangeHigh;
    config.retryPercent = reply.retryPercent;
    config.retryCount = reply.retryCount;
    g_LogFile.WriteLog(LOG_NOR, "download parameter:\n");
    g_LogFile.WriteLog(LOG_NOR, "speed control (%d%% - %d%%).\n", static_cast<int>(reply.rangeLow),
                       static_cast<int>(reply.rangeHigh));
    g_LogFile.WriteLog(LOG_NOR, "retry percent %d%%  retry count %d.\n", static_cast<int>(reply.retryPercent),
                       static_cast<int>(reply.retryCount));
    return 0;
}

int RequestDownload(MsgChannel& channel, ClientConfig& config) {
    if (!channel.buffer || !config.state) return WSAENOTSOCK;
    ClientState& state = *config.state;
    std::vector<std::string> names = JobNames(state);
    // Counted only for the log line about a request that is too long. Each name takes one byte
    // more than its text: "a.img" and "b.img" add 6 + 6 = 12 bytes to the head.
    uint64_t total = DOWNLOAD_REQ_HEAD_LENGTH;
    for (const std::string& name : names) total += name.size() + 1;
    if (names.empty()) {
        g_LogFile.WriteLog(LOG_ERR, "no image file to download.\n");
        return -1;
    }
    // The request is built whole in the buffer; a longer one is never sent.
    channel.length = BuildDownloadReq(channel.buffer.get(), channel.capacity, config.mac, names);
    // A length of 0 is the builder's sign that the names do not fit the buffer's capacity.
    if (channel.length == 0) {
        g_LogFile.WriteLog(LOG_ERR, "download request of %I64u bytes is longer than %u.\n",
                           static_cast<unsigned long long>(total), channel.capacity);
        return -1;
    }
    const ExchangeLines lines = {"send download request failed(%d).\n", "recv download request failed(%d).\n",
                                 "recv download response error,length %d.\n", LOG_ERR, false};
    int result = Exchange(channel, VELTA_MSG_DOWNLOAD_RES, lines);
    if (result != 0) return result;

    DownloadRes reply;
    // Exchange has checked only the header and the minimum length; the entries behind the head are
    // examined here, before SetUpJobs relies on them.
    if (!DecodeDownloadRes(channel.buffer.get(), channel.length, &reply)) {
        g_LogFile.WriteLog(LOG_ERR, "recv download response error,length %d.\n", static_cast<int>(channel.length));
        return -1;
    }
    state.multicast.ip = reply.address;
    state.multicast.port = reply.port;
    g_LogFile.WriteLog(LOG_NOR, "download %u file from server address[%s : %u] \n", reply.fileCount,
                       AddressText(reply.address).c_str(), ntohs(reply.port));
    // Entry i belongs to job i: the group's file order is the order of this request.
    if (reply.fileCount != state.jobs.size()) {
        g_LogFile.WriteLog(LOG_ERR, "recv download response error,length %d.\n", static_cast<int>(channel.length));
        return -1;
    }
    return SetUpJobs(state, reply);
}

int GetRecoverServerAddress(MsgChannel& channel, ClientConfig& config, const std::string& imageName) {
    if (!channel.buffer || !config.state) return WSAENOTSOCK;
    channel.length = BuildRecoverServerReq(channel.buffer.get(), config.mac, imageName.c_str());
    const ExchangeLines lines = {"send recover request failed(%d).\n", "recv recover request failed(%d).\n",
                                 "recv recover response error,length %d.\n", LOG_ERR, false};
    int result = Exchange(channel, VELTA_MSG_RECOVER_SERVER_RES, lines);
    if (result != 0) return result;
    AddressRes reply;
    if (!DecodeAddressRes(channel.buffer.get(), channel.length, VELTA_MSG_RECOVER_SERVER_RES, &reply)) return -1;
    // Stored beside the registry address, not over it, and the channel stays connected to the
    // registry for later requests.
    config.state->recover.ip = reply.address;
    config.state->recover.port = reply.port;
    g_LogFile.WriteLog(LOG_DBG, "recover server address[%s : %u] \n", AddressText(reply.address).c_str(),
                       ntohs(reply.port));
    return 0;
}

int ReportReceiveDone(MsgChannel& channel, const ClientConfig& config) {
    if (!channel.buffer) return WSAENOTSOCK;
    // The 0 fills the place in which ReportProgress sends its percentage.
    uint32_t length = BuildReportReq(channel.buffer.get(), VELTA_MSG_RECV_DONE_REPORT, config.mac, 0);
    return HeaderOnlyExchange(channel, length, VELTA_MSG_RECV_DONE_RES, kReportLines);
}

int ReportProgress(MsgChannel& channel, const ClientConfig& config) {
    if (!channel.buffer || !config.state) return WSAENOTSOCK;
    // Worked out from the job state at the moment of the call, so each report carries the current
    // figure.
    uint32_t percent = ComputeDownloadPercent(*config.state);
    uint32_t length = BuildReportReq(channel.buffer.get(), VELTA_MSG_PROGRESS_REPORT, config.mac, percent);
    return HeaderOnlyExchange(channel, length, VELTA_MSG_PROGRESS_RES, kReportLines);
}

int RequestSpeedChange(MsgChannel& channel, const ClientConfig& config, int up, uint32_t usedPercent) {
    if (!channel.buffer) return WSAENOTSOCK;
    // Only 1 asks for more speed; every other value of up, not just 0, asks for less.
    uint32_t type = up == 1 ? VELTA_MSG_SPEED_UP_REQ : VELTA_MSG_SPEED_DOWN_REQ;
    uint32_t length = BuildReportReq(channel.buffer.get(), type, config.mac, usedPercent);
    // The send text takes three values: "up", 80 and error 10054 give "send up speed request(80)
    // failed(10054)."
    const ExchangeLines lines = {"send %s speed request(%d) failed(%d).\n", "recv speed response failed(%d).\n",
                                 up == 1 ? "recv speed up response error,length %d.\n"
                                         : "recv speed down response error,length %d.\n",
                                 LOG_ERR, true};
    return HeaderOnlyExchange(channel, length, ReplyType(type), lines, up == 1 ? "up" : "down",
                              static_cast<int>(usedPercent));
}

// The result parameter is the outcome being reported, while the return value tells whether the
// report itself was delivered and answered.
int SendFinish(MsgChannel& channel, const ClientConfig& config, int result) {
    if (!channel.buffer) return WSAENOTSOCK;
    // The cast keeps the bits of a negative result, so -1 is passed on as 4294967295.
    uint32_t length = BuildFinishReq(channel.buffer.get(), static_cast<uint32_t>(result), config.mac);
    const ExchangeLines lines = {"send finish message failed(%d).\n", "recv finish response failed(%d).\n",
                                 "recv finish response error,length %d.\n", LOG_ERR, true};
    return HeaderOnlyExchange(channel, length, VELTA_MSG_FINISH_RES, lines);
}
