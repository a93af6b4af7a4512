/*
 * Serves files to TFTP clients with two completion-driven servers. The listener keeps receives
 * posted on one socket and passes a read request to the transfer handler, which gives the transfer
 * a session with its own socket, file and block counters. From there it runs in lockstep: a
 * finished send posts a receive, and a received ACK chooses the next DATA block, until the last
 * ACK, an ERROR, a failure or the deadline ends it. A session has one buffer for both directions,
 * so only one operation may be pending on it. Its lock guards socket, file and counters against
 * the time-out scan.
 */
#include "pxe/TftpServer.h"

#include <cstring>
#include <new>

#include "pxe/TftpPacket.h"
#include "pxe/TftpRules.h"
#include "runtime/Lock.h"
#include "runtime/LogFile.h"

namespace {

// Tick counts wrap after 49 days: compared by their difference.
bool DeadlinePassed(DWORD deadline, DWORD now) { return static_cast<LONG>(now - deadline) > 0; }

const char* PathOf(const CClientSession* session) { return session->file.path.c_str(); }

unsigned SocketNumber(SOCKET s) { return static_cast<unsigned>(s); }

}  // namespace

// ---- sessions ----

CClientSession::CClientSession() : PRE_IO_CONTEXT{} {
    InitializeCriticalSection(&lock);
    buffer = new (std::nothrow) char[PXE_BUFFER_SIZE];
    if (!buffer) g_LogFile.WriteLog(LOG_ERR, "allocate failed(%d)!\n", ERROR_NOT_ENOUGH_MEMORY);
    Reset();
}

CClientSession::~CClientSession() {
    Close();
    delete[] buffer;
    DeleteCriticalSection(&lock);
}

// Prepares the session for another request. The socket value is overwritten without being closed
// and the file is not touched, so Close must have run first.
void CClientSession::Reset() {
    // Assigning an empty base clears the pointer as well, so it is kept and put back; the
    // constructor's allocation serves later transfers too.
    char* kept = buffer;
    *static_cast<PRE_IO_CONTEXT*>(this) = PRE_IO_CONTEXT{};
    buffer = kept;
    socket = INVALID_SOCKET;
    capacity = PXE_BUFFER_SIZE;
    fileSize = 0;
    currentBlock = 0;
    blockSize = TFTP_DEFAULT_BLOCK_SIZE;
    blockCount = 0;
    timeout = 0;
    deadline = 0;
}

// Opens the file unless it is already open, and works out size and block count on each successful
// call. StartTransfer relies on that: its second call keeps the handle but counts again with the
// negotiated block size. A 70000-byte file has 137 blocks of 512 and 48 of 1468.
int CClientSession::OpenFile(const char* path) {
    ScopedLock hold(&lock);
    int rc = 0;
    if (file.handle == INVALID_HANDLE_VALUE && !file.Open(GENERIC_READ, path, OPEN_EXISTING)) rc = LastErrorOr(-1);
    if (rc == 0) {
        // A folder opens on this layer but is no file to send.
        DWORD attributes = GetFileAttributesA(path);
        LARGE_INTEGER size;
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            rc = ERROR_ACCESS_DENIED;
        } else if (!GetFileSizeEx(file.handle, &size)) {
            rc = LastErrorOr(-1);
        } else {
            fileSize = static_cast<uint64_t>(size.QuadPart);
            currentBlock = 0;
            blockCount = TftpBlockCount(fileSize, blockSize);
        }
        if (rc != 0) file.Close();
    }
    g_LogFile.WriteLog(LOG_DBG, "create file handle %d (%d).\n", static_cast<int>(reinterpret_cast<intptr_t>(file.handle)),
                       rc);
    return rc;
}

// Loads the block after currentBlock behind the space for the DATA header. number is only a
// cross-check, as 16 bits cannot name a block past 65535: with currentBlock at 65536 the caller
// must pass 1. currentBlock does not move when the read fails.
int CClientSession::ReadBlock(uint16_t number) {
    ScopedLock hold(&lock);
    uint64_t next = currentBlock + 1;
    if (file.handle == INVALID_HANDLE_VALUE || next > blockCount || TftpWireNumber(next) != number) return -1;
    uint64_t position = TftpBlockPosition(next, blockSize);
    // The last block may be short or empty: 1024 bytes in blocks of 512 put block 3 at position
    // 1024 with nothing left, so no read is made and the packet is the bare 4-byte header that
    // tells the client the file has ended.
    uint64_t left = fileSize > position ? fileSize - position : 0;
    DWORD want = left < blockSize ? static_cast<DWORD>(left) : blockSize;
    OVERLAPPED at{};
    at.u.s.Offset = static_cast<DWORD>(position);
    at.u.s.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    if (want > 0 && !ReadFile(file.handle, buffer + TFTP_HEADER_SIZE, want, &got, &at)) {
        dataLength = 0;
        return LastErrorOr(-1);
    }
    currentBlock = next;
    dataLength = TFTP_HEADER_SIZE + got;
    return 0;
}

// May be called twice: the scan and Release can both reach a session, and the socket is marked
// invalid so that it is closed once. Closing it makes a pending operation complete with an error,
// which leads through OnNotifyError to Release.
void CClientSession::Close() {
    ScopedLock hold(&lock);
    if (socket == INVALID_SOCKET && file.handle == INVALID_HANDLE_VALUE) return;
    g_LogFile.WriteLog(LOG_DBG, "close %p connect handle %d %d \n", static_cast<void*>(this),
                       static_cast<int>(reinterpret_cast<intptr_t>(file.handle)), static_cast<int>(socket));
    if (socket != INVALID_SOCKET) {
        closesocket(socket);
        socket = INVALID_SOCKET;
    }
    file.Close();
}

CSessionMgr::~CSessionMgr() {
    EnterLock(&m_allLock);
    for (auto* node = m_all.head; node; node = node->next) node->value->Close();
    for (auto* node = m_all.head; node; node = node->next) FreeNode(node->value);
    LeaveCriticalSection(&m_allLock);
}

CClientSession* CSessionMgr::NewNode() {
    auto* session = new (std::nothrow) CClientSession;
    if (session && !session->IsUsable()) {
        delete session;
        session = nullptr;
    }
    if (!session) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return session;
}

void CSessionMgr::FreeNode(CClientSession* session) { delete session; }

void CSessionMgr::ResetNode(CClientSession* session) {
    if (session) session->Reset();
}

// Closes overdue sessions but leaves them in the busy list it is walking; they go back once the
// aborted operation is reported. The list lock is taken before a session's lock, so code holding a
// session's lock must not wait for the list lock.
void CSessionMgr::CheckTimeout() {
    DWORD now = GetTickCount();
    EnterLock(&m_busyLock);
    for (auto* node = m_busy.head; node; node = node->next) {
        CClientSession* session = node->value;
        ScopedLock hold(&session->lock);
        // The signed difference survives the tick wrap: with a deadline of 0xFFFFFFF0 and now at 5
        // it is 21, passed; the other way round it is -21, not passed.
        if (session->socket == INVALID_SOCKET || !DeadlinePassed(session->deadline, now)) continue;
        g_LogFile.WriteLog(LOG_WRN, "tftp server session %p timeout (%d < %d), close connect(%s:%d).\n",
                           static_cast<void*>(session), static_cast<int>(session->deadline), static_cast<int>(now),
                           inet_ntoa(session->peerAddr.sin_addr), ntohs(session->peerAddr.sin_port));
        session->Close();
    }
    LeaveCriticalSection(&m_busyLock);
}

// ---- the transfer handler ----

CTftpMsgHandle::CTftpMsgHandle(const CVeltaConfig& config, DWORD deadlineMs, DWORD waitMs)
    : CNetServer(true), m_config(config), m_deadlineMs(deadlineMs), m_waitMs(waitMs) {}

CTftpMsgHandle::~CTftpMsgHandle() = default;

int CTftpMsgHandle::Run() {
    g_LogFile.WriteLog(LOG_DBG, "TFTP handle server ----------------- start\n");
    int rc = WorkLoop(m_waitMs);
    g_LogFile.WriteLog(LOG_DBG, "TFTP handle server ----------------- end(%d) \n", rc);
    return rc;
}

// Starts a transfer for one request. A nonzero result means that no session took over and the
// listener still has to answer the client. Once a session exists the result is 0, even when
// HandleRead fails, since the session is released here.
int CTftpMsgHandle::CreateTransfer(const sockaddr_in& peer, const char* request, DWORD length) {
    SOCKET s = WSASocketA(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) {
        int err = LastErrorOr(-1);
        g_LogFile.WriteLog(LOG_ERR, "create connect failed(%d)\n", err);
        return err;
    }
    g_LogFile.WriteLog(LOG_DBG, "create connect %d\n", static_cast<int>(s));
    // sin_port stays 0, so the system picks a free port. The client addresses the rest of the
    // transfer to it, which keeps simultaneous transfers apart.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = m_config.m_tftpBindIp;
    int err = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        err = WSAGetLastError();
        g_LogFile.WriteLog(LOG_ERR, "bind(%s:%d) failed(%d). \n", inet_ntoa(local.sin_addr), 0, err);
    }
    if (err == 0) err = ConnectSocket(s, peer.sin_addr.s_addr, peer.sin_port);
    if (err != 0) {
        closesocket(s);
        g_LogFile.WriteLog(LOG_ERR, "bind connect connect(%d) failed(%d)\n", static_cast<int>(s), err);
        return err;
    }
    err = AssociateHandle(reinterpret_cast<HANDLE>(s));
    if (err != 0) {
        closesocket(s);
        g_LogFile.WriteLog(LOG_ERR, "bind handle error,no enough resource(%d).\n", err);
        return err;
    }
    // Until session->socket is set, s belongs to this function and each failing step closes it;
    // afterwards Release does.
    CClientSession* session = m_sessions.GetIdleNode();
    if (!session) {
        err = LastErrorOr(-1);
        closesocket(s);
        g_LogFile.WriteLog(LOG_WRN, "no enough resource for handling read request(%d).\n", err);
        return err;
    }
    session->socket = s;
    session->peerAddr = peer;
    DWORD copied = length < session->capacity ? length : session->capacity;
    // The request is copied because the listener posts its own buffer for the next receive once
    // this call returns.
    std::memcpy(session->buffer, request, copied);
    session->dataLength = copied;
    session->user = session;
    session->deadline = GetTickCount() + m_deadlineMs;
    int rc = HandleRead(session);
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "HandleRead failed(%d).\n", rc);
        Release(session);
    }
    return 0;
}

// Answers the request in the session's buffer with an ERROR, an OACK or the first DATA. The views
// in request point into that buffer and the answer is written over it, so they must not be used
// once an answer is built. On a nonzero result CreateTransfer releases the session.
int CTftpMsgHandle::HandleRead(CClientSession* session) {
    TftpRequest request;
    size_t badLength = 0;
    switch (DecodeTftpRequest(reinterpret_cast<const uint8_t*>(session->buffer), session->dataLength, &request,
                              &badLength)) {
        case TFTP_REQUEST_BAD_NAME:
            g_LogFile.WriteLog(LOG_WRN, "Invalid file name length(%d).\n", static_cast<int>(badLength));
            return SendErrorMsg(session, 1, "Invalid file name.");
        case TFTP_REQUEST_BAD_MODE:
            g_LogFile.WriteLog(LOG_WRN, "Invalid mode name length(%d).\n", static_cast<int>(badLength));
            return SendErrorMsg(session, 1, "Invalid mode name.");
        case TFTP_REQUEST_OK:
            break;
    }
    std::string path;
    TftpPathResult made = MakeTftpPath(m_config.m_rootDir, request.name, &path);
    if (made == TFTP_PATH_REFUSED) {
        g_LogFile.WriteLog(LOG_ERR, "Access violation for file(%s).\n", request.name.data());
        return SendErrorMsg(session, 2, "Access violation.");
    }
    g_LogFile.WriteLog(LOG_DBG,
                       "from [%s : %u] Recv Read command, file %s  mode %s, connect %d, session %p context %p.\n",
                       inet_ntoa(session->peerAddr.sin_addr), ntohs(session->peerAddr.sin_port), request.name.data(),
                       request.mode.data(), static_cast<int>(session->socket), session->user,
                       static_cast<void*>(session));
    if (made == TFTP_PATH_TOO_LONG) {
        g_LogFile.WriteLog(LOG_WRN, "OnReadMsg open file %s error(%d), send error msg.\n", path.c_str(),
                           ERROR_FILENAME_EXCED_RANGE);
        return SendErrorMsg(session, 1, "File Access Error.");
    }
    // An empty first option name would end the options at once, so such a request gets the plain
    // transfer: block 1 at the default 512 bytes, with no OACK.
    if (request.optionsLength > 0 && request.options[0] != 0)
        return StartTransfer(session, path, request.options, request.optionsLength);
    int rc = session->OpenFile(path.c_str());
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_WRN, "OnReadMsg open file %s error(%d), send error msg.\n", path.c_str(), rc);
        return SendErrorMsg(session, 1, "File Access Error.");
    }
    return SendDataMsg(session, 1);
}

// The options' answer: the file is opened first when "tsize" needs its size.
int CTftpMsgHandle::StartTransfer(CClientSession* session, const std::string& path, const uint8_t* options,
                                  size_t length) {
    TftpOptionReader reader(options, length);
    TftpOption option;
    while (reader.Next(&option))
        g_LogFile.WriteLog(LOG_DBG, "%s=%s \n", option.name.data(), option.value.data());
    if (TftpAsksTransferSize(options, length)) {
        int rc = session->OpenFile(path.c_str());
        if (rc != 0) {
            g_LogFile.WriteLog(LOG_WRN, "Invalid Path or No Access(%s).\n", path.c_str());
            return SendErrorMsg(session, 1, "Invalid Path or No Access.");
        }
    }
    TftpNegotiation negotiation;
    NegotiateTftpOptions(options, length, session->fileSize, &negotiation);
    if (negotiation.blockSize) session->blockSize = negotiation.blockSize;
    if (negotiation.timeout) session->timeout = negotiation.timeout;
    // Needed in both cases: it opens the file when "tsize" did not, and sets blockCount for the
    // block size just agreed.
    int rc = session->OpenFile(path.c_str());
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_WRN, "open file %s error(%d), send error msg.\n", path.c_str(), rc);
        return SendErrorMsg(session, 1, "File Access Error.");
    }
    // No block goes out yet. The client answers the OACK with an ACK of 0, which equals
    // currentBlock, and OnAckMsg then sends block 1.
    return SendOptionAck(session, negotiation.reply, negotiation.replyLength);
}

int CTftpMsgHandle::SendOptionAck(CClientSession* session, const char* pairs, size_t length) {
    size_t n = EncodeTftpOptionAck(reinterpret_cast<uint8_t*>(session->buffer), session->capacity, pairs, length);
    if (n == 0) {
        g_LogFile.WriteLog(LOG_ERR, "Invalid message length(%d).\n", static_cast<int>(length + 2));
        return SendErrorMsg(session, 1, "Invalid message length.");
    }
    session->dataLength = static_cast<DWORD>(n);
    session->deadline = GetTickCount() + m_deadlineMs;
    return Send(session);
}

// The block is read first because ReadBlock leaves the header's 4 bytes free and counts them in
// dataLength; the header follows a good read. Sending DATA moves the deadline on, while receiving
// alone does not.
int CTftpMsgHandle::SendDataMsg(CClientSession* session, uint16_t number) {
    int rc = session->ReadBlock(number);
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_WRN, "SendDataMsg open file %s error(%d).\n", PathOf(session), rc);
        return SendErrorMsg(session, 1, "");
    }
    PutTftpHeader(reinterpret_cast<uint8_t*>(session->buffer), TFTP_DATA, number);
    session->deadline = GetTickCount() + m_deadlineMs;
    return Send(session);
}

// Sends the transfer's last packet. The session is not released here, because the send still uses
// its buffer; OnSend releases it when it finds the ERROR opcode there.
int CTftpMsgHandle::SendErrorMsg(CClientSession* session, uint16_t code, const char* text) {
    g_LogFile.WriteLog(LOG_DBG, "send error message %s \n", text);
    std::memset(session->buffer, 0, session->capacity);
    session->dataLength =
        static_cast<DWORD>(EncodeTftpError(reinterpret_cast<uint8_t*>(session->buffer), session->capacity, code, text));
    return Send(session);
}

int CTftpMsgHandle::Send(CClientSession* session) {
    session->offset = 0;
    // Check and post happen under one lock, so the scan cannot close the socket between them.
    ScopedLock hold(&session->lock);
    // Closed by the time-out scan: nothing can be posted on it.
    if (session->socket == INVALID_SOCKET) return WSAENOTSOCK;
    return AsynSendData(session);
}

// Turns an ACK into the next step. With currentBlock at 3 of 5, an ACK of 3 sends block 4, while a
// repeated ACK of 2 sets currentBlock back to 2 and block 3 is sent again.
int CTftpMsgHandle::OnAckMsg(CClientSession* session, uint16_t block) {
    TftpAckDecision decision;
    {
        ScopedLock hold(&session->lock);
        decision = DecideTftpAck(block, session->currentBlock, session->blockCount);
        session->currentBlock = decision.current;
    }
    switch (decision.action) {
        case TFTP_ACK_REFUSE:
            g_LogFile.WriteLog(LOG_ERR, "OnAckMsg request file %s block %d invaild.\n", PathOf(session),
                               static_cast<int>(block));
            return SendErrorMsg(session, 1, "");
        case TFTP_ACK_FINISHED:
            g_LogFile.WriteLog(LOG_NOR, "recv end file %s ack!\n", PathOf(session));
            Release(session);
            // 0 although the transfer is over: the session is already released, and a nonzero
            // result would make OnRecv release it a second time.
            return 0;
        case TFTP_ACK_SEND:
            break;
    }
    return SendDataMsg(session, TftpWireNumber(decision.current + 1));
}

int CTftpMsgHandle::OnRecv(PRE_IO_CONTEXT* context) {
    auto* session = static_cast<CClientSession*>(context);
    TftpHeader header;
    int rc = 0;
    if (!DecodeTftpHeader(reinterpret_cast<const uint8_t*>(session->buffer), session->dataLength, &header)) {
        g_LogFile.WriteLog(LOG_ERR, "tftp -------- recv invaild data length %d . \n",
                           static_cast<int>(session->dataLength));
        rc = SendErrorMsg(session, 0, "message length invaild.");
    } else {
        switch (header.opcode) {
            case TFTP_WRQ:
                g_LogFile.WriteLog(LOG_ERR, "invaild connect %u, write request .\n", SocketNumber(session->socket));
                Release(session);
                break;
            case TFTP_DATA:
                g_LogFile.WriteLog(LOG_ERR, "invaild connect %u, data request .\n", SocketNumber(session->socket));
                Release(session);
                break;
            case TFTP_ACK:
                rc = OnAckMsg(session, header.number);
                break;
            case TFTP_ERROR:
                g_LogFile.WriteLog(LOG_DBG, "rec error message release connect %u session %p context %p.\n",
                                   SocketNumber(session->socket), session->user, static_cast<void*>(session));
                Release(session);
                break;
            default:
                g_LogFile.WriteLog(LOG_ERR, "cmd id(%d) error!\n", static_cast<int>(header.opcode));
                rc = SendErrorMsg(session, 0, "invaild message.");
                break;
        }
    }
    // A nonzero rc means that the answer could not be posted. No completion will follow, so the
    // session has to be released here.
    if (rc != 0) Release(session);
    return rc;
}

// Decides by the packet just sent, which is still in the buffer. After an ERROR the session ends.
// After DATA or an OACK a receive for the client's ACK is posted into the same buffer, so a block
// that must be repeated has to be read from the file again.
int CTftpMsgHandle::OnSend(PRE_IO_CONTEXT* context) {
    auto* session = static_cast<CClientSession*>(context);
    TftpHeader header;
    if (DecodeTftpHeader(reinterpret_cast<const uint8_t*>(session->buffer), session->dataLength, &header) &&
        header.opcode == TFTP_ERROR) {
        g_LogFile.WriteLog(LOG_DBG, "send error response finished, release connect %u session %p context %p.\n",
                           SocketNumber(session->socket), session->user, static_cast<void*>(session));
        Release(session);
        return 0;
    }
    int rc;
    {
        ScopedLock hold(&session->lock);
        rc = session->socket == INVALID_SOCKET ? WSAENOTSOCK : AsynRecvData(session);
    }
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "message send finish, post recv failed(%d). %p \n", rc,
                           static_cast<void*>(session));
        Release(session);
    }
    return rc;
}

int CTftpMsgHandle::OnClose(PRE_IO_CONTEXT* context) {
    Release(static_cast<CClientSession*>(context));
    return 0;
}

void CTftpMsgHandle::OnNotifyError(PRE_IO_CONTEXT* context, DWORD bytes, ULONG_PTR key, DWORD error) {
    CNetServer::OnNotifyError(context, bytes, key, error);
    if (context) OnClose(context);
}

// Thins out the scans: with m_loopCount at 3, the third time-out resets the count and runs
// CheckTimeout. The interlocked calls let several threads share the counter.
void CTftpMsgHandle::OnTimeout() {
    LONG count = InterlockedIncrement(&m_timeoutCount);
    if (count >= m_loopCount) {
        InterlockedExchange(&m_timeoutCount, 0);
        m_sessions.CheckTimeout();
    }
}

// Closing comes first, so that a returned session holds no socket or file. Call it once per
// transfer and do not touch the session afterwards, as another request may already have it.
void CTftpMsgHandle::Release(CClientSession* session) {
    session->Close();
    m_sessions.ReturnNode(session);
}

// ---- the listener ----

CTftp::CTftp(const CVeltaConfig& config, CTftpMsgHandle* handler, USHORT port)
    : CNetServer(true), m_config(config), m_handler(handler), m_port(port) {
    m_pool.reset(new (std::nothrow) CVeltaMem);
    if (!m_pool) g_LogFile.WriteLog(LOG_ERR, "new failed(%d). \n", ERROR_NOT_ENOUGH_MEMORY);
}

// The listening socket goes first, so no receive completes into a freed context; the
// contexts only borrowed it.
CTftp::~CTftp() {
    SOCKET s = Socket();
    m_net.reset();
    if (m_pool && s != INVALID_SOCKET) m_pool->ForgetSocket(s);
    m_pool.reset();
}

// The base Init comes first, because the contexts borrow the socket it opens. Running out of
// contexts is not an error, and Init succeeds with the receives posted so far; a failed post ends
// it with that error.
int CTftp::Init() {
    g_LogFile.WriteLog(LOG_DBG, "TFTP listen server initition. \n");
    if (!m_pool || !m_handler) return -1;
    int rc = CNetServer::Init(htons(m_port), m_config.m_tftpBindIp, 20);
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "set tftp listen failed.error(%d).\n", rc);
        return rc;
    }
    for (int i = 0; i < TFTP_POSTED_RECEIVES; ++i) {
        PRE_IO_CONTEXT* context = m_pool->GetIdleNode();
        if (!context) {
            g_LogFile.WriteLog(LOG_WRN, "no enough resource for post tftp recv.\n");
            return 0;
        }
        context->socket = Socket();
        rc = AsynRecvData(context);
        if (rc != 0) {
            g_LogFile.WriteLog(LOG_ERR, "AsynRecvDataPxe error:%d\n", rc);
            ReleaseContext(context);
            return rc;
        }
    }
    return 0;
}

int CTftp::Run() {
    g_LogFile.WriteLog(LOG_DBG, "TFTP server ------------------------ start\n");
    int rc = WorkLoop(INFINITE);
    g_LogFile.WriteLog(LOG_DBG, "TFTP server ------------------------ end(%d) \n", rc);
    return rc;
}

// Each context has to return to a receive, either at once through Repost or by way of an ERROR
// send and OnSend; otherwise the listener loses that receive. ACK and ERROR get no reply, since
// transfers run on sockets of their own.
int CTftp::OnRecv(PRE_IO_CONTEXT* context) {
    TftpHeader header;
    if (!DecodeTftpHeader(reinterpret_cast<const uint8_t*>(context->buffer), context->dataLength, &header)) {
        g_LogFile.WriteLog(LOG_ERR, "tftp -------- recv invaild data length %d . \n",
                           static_cast<int>(context->dataLength));
        Repost(context);
        return 0;
    }
    int rc = 0;
    switch (header.opcode) {
        case TFTP_RRQ:
            rc = OnReadRequest(context);
            break;
        case TFTP_WRQ:
            g_LogFile.WriteLog(LOG_NOR, "recv connect %u write command, drop. \n", SocketNumber(context->socket));
            Repost(context);
            break;
        case TFTP_DATA:
            g_LogFile.WriteLog(LOG_NOR, "recv connect %u data command, drop. \n", SocketNumber(context->socket));
            Repost(context);
            break;
        case TFTP_ACK:
        case TFTP_ERROR:
            Repost(context);
            break;
        default:
            g_LogFile.WriteLog(LOG_ERR, "cmd id(%d) error!\n", static_cast<int>(header.opcode));
            rc = SendErrorMsg(context, 0, "invaild message.");
            break;
    }
    if (rc != 0) OnClose(context);
    return rc;
}

// The handler has copied the request, so on success the context can receive again at once. On
// failure the ERROR is built in the same buffer, and the receive waits for OnSend.
int CTftp::OnReadRequest(PRE_IO_CONTEXT* context) {
    int rc = m_handler->CreateTransfer(context->peerAddr, context->buffer, context->dataLength);
    if (rc == 0) {
        Repost(context);
        return 0;
    }
    return SendErrorMsg(context, static_cast<uint16_t>(rc), "create service failed");
}

int CTftp::SendErrorMsg(PRE_IO_CONTEXT* context, uint16_t code, const char* text) {
    g_LogFile.WriteLog(LOG_WRN, "send error message %s \n", text);
    std::memset(context->buffer, 0, context->capacity);
    context->dataLength =
        static_cast<DWORD>(EncodeTftpError(reinterpret_cast<uint8_t*>(context->buffer), context->capacity, code, text));
    context->offset = 0;
    return AsynSendData(context);
}

int CTftp::OnSend(PRE_IO_CONTEXT* context) {
    context->offset = 0;
    int rc = AsynRecvData(context);
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "message send finish, post recv failed(%d). %p \n", rc,
                           static_cast<void*>(context));
        ReleaseContext(context);
    }
    return rc;
}

// Closes nothing: the contexts share the one listening socket, so a failed operation only puts its
// context back to receiving.
int CTftp::OnClose(PRE_IO_CONTEXT* context) {
    Repost(context);
    return 0;
}

void CTftp::OnNotifyError(PRE_IO_CONTEXT* context, DWORD bytes, ULONG_PTR key, DWORD error) {
    CNetServer::OnNotifyError(context, bytes, key, error);
    if (context) OnClose(context);
}

void CTftp::Repost(PRE_IO_CONTEXT* context) {
    context->offset = 0;
    int rc = AsynRecvData(context);
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "AsynRecvDataPxe error:%d\n", rc);
        ReleaseContext(context);
    }
}

// The socket in the context is the listener's and must stay open for the other receives, so the
// context is returned as a borrower and not as the socket's owner.
void CTftp::ReleaseContext(PRE_IO_CONTEXT* context) { m_pool->ReturnBorrowed(context); }
