/*
 * Drives overlapped socket work through one completion port. Workers sit in WorkLoop: GetNotify
 * takes a completion, CheckNotify records its size, and DispatchIo picks the handler from the
 * state set when the operation was posted. The port's OVERLAPPED pointer is read as the
 * PRE_IO_CONTEXT itself, so OVERLAPPED must stay at its start and a context can have just one
 * operation under way. CServerMemRes allocates contexts with their buffers and closes their
 * sockets on release. Init replaces both port and socket, so it must run before the workers start.
 */
#include "netruntime/NetServer.h"

#include <cstring>
#include <new>

#include "runtime/Lock.h"
#include "runtime/LogFile.h"

CCompleteIO::CCompleteIO() { m_port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0); }

CCompleteIO::~CCompleteIO() {
    if (!m_port) return;
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED* ov;
    // Packets that carry an overlapped pointer are dropped, failed ones too; the first result
    // without one ends the drain. The contexts behind them are not freed here.
    for (;;) {
        BOOL ok = GetQueuedCompletionStatus(m_port, &bytes, &key, &ov, 0);
        if (!ok && !ov) break;
        if (ok && !ov) break;
    }
    CloseHandle(m_port);
    m_port = nullptr;
}

CNetServer::CNetServer(bool udp) : m_udp(udp) {
    auto io = std::make_unique<CCompleteIO>();
    if (io->m_port) m_completeIO = std::move(io);
}

// The port goes first, then the socket, which completes nothing more onto it.
CNetServer::~CNetServer() {
    m_completeIO.reset();
    m_net.reset();
}

int CNetServer::PostExitNotify() {
    if (!m_completeIO) return 0;
    // A packet with no context and 0 bytes makes GetNotify return -1, which ends the one worker
    // that takes it; stopping several needs one packet each.
    return PostQueuedCompletionStatus(m_completeIO->m_port, 0, 0, nullptr) ? 0 : static_cast<int>(GetLastError());
}

void CNetServer::OnNotifyError(PRE_IO_CONTEXT* context, DWORD bytes, ULONG_PTR key, DWORD error) {
    g_LogFile.WriteLog(LOG_WRN, "GetNotify(%d) error(%d) (%p,%p,%d) \n",
                       context ? static_cast<int>(context->socket) : -1, error, static_cast<void*>(context),
                       reinterpret_cast<void*>(key), bytes);
}

void CNetServer::OnTimeout() { g_LogFile.WriteLog(LOG_DBG, "dequeue wait timeout!\n"); }

int CNetServer::OnClose(PRE_IO_CONTEXT* context) {
    if (context->socket != INVALID_SOCKET) {
        closesocket(context->socket);
        context->socket = INVALID_SOCKET;
    }
    return 0;
}

int CNetServer::Init(USHORT port, ULONG ip, int backlog) {
    m_completeIO.reset();
    auto io = std::make_unique<CCompleteIO>();
    if (!io->m_port) {
        DWORD err = GetLastError();
        g_LogFile.WriteLog(LOG_ERR, "create CompleteIO failed(%d). \n", err);
        return static_cast<int>(err);
    }
    m_completeIO = std::move(io);
    // A second Init replaces the socket object instead of leaking it.
    m_net.reset();
    if (m_udp)
        m_net = std::make_unique<CUdpNet>(true);
    else
        m_net = std::make_unique<CTcpNet>(true);
    if (m_net->m_socket == INVALID_SOCKET) {
        DWORD err = GetLastError();
        g_LogFile.WriteLog(LOG_ERR, "create socket failed(%d). \n", err);
        // The last error may read 0 by now, and -1 keeps the failure from looking like success.
        return err ? static_cast<int>(err) : -1;
    }
    int rc = m_udp ? m_net->Bind(port, ip) : static_cast<CTcpNet*>(m_net.get())->Listen(port, ip, backlog);
    // AcceptEx completions are queued to the port of the listening socket, so this tie must exist
    // before an accept is posted.
    if (rc == 0) rc = AssociateHandle(reinterpret_cast<HANDLE>(m_net->m_socket));
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "listen init, bind socket failed(%d)\n", rc);
        return rc;
    }
    return 0;
}

int CNetServer::WorkLoop(DWORD timeout) {
    // CKespTcpServer::OnTimeout compares its time-out counter with this number of workers.
    InterlockedIncrement(&m_loopCount);
    for (;;) {
        bool portFailed = false;
        int rc = GetNotify(timeout, &portFailed);
        // A closed or broken port fails every dequeue at once; looping would spin.
        if (rc == -1 || portFailed) break;
    }
    g_LogFile.WriteLog(LOG_WRN, "loop exit!\n");
    return OnLoopExit(-1);
}

int CNetServer::GetNotify(DWORD timeout, bool* portFailed) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    BOOL ok = GetQueuedCompletionStatus(Port(), &bytes, &key, &ov, timeout);
    auto* context = reinterpret_cast<PRE_IO_CONTEXT*>(ov);
    if (!ok) {
        DWORD err = GetLastError();
        if (err == WAIT_TIMEOUT && !context) {
            OnTimeout();
            return 0;
        }
        // Without a context the dequeue itself failed, which ends the loop; with one, just that
        // operation failed and the worker goes on.
        if (!context && portFailed) *portFailed = true;
        OnNotifyError(context, bytes, key, err);
        return static_cast<int>(err);
    }
    if (context) {
        CheckNotify(context, bytes, key);
        return 0;
    }
    if (bytes == 0) return -1;
    g_LogFile.WriteLog(LOG_WRN, "fix me...!\n");
    return 0;
}

// With a capacity of 4096 and an offset of 4000, 96 more bytes pass, while 97 are refused before a
// handler sees them.
int CNetServer::CheckNotify(PRE_IO_CONTEXT* context, DWORD bytes, ULONG_PTR key) {
    // 64-bit sum: a completion can never make the check wrap.
    if (static_cast<uint64_t>(context->offset) + bytes > context->capacity) {
        g_LogFile.WriteLog(LOG_ERR, "invaild length data %d > %d !\n", context->offset + bytes, context->capacity);
        return -1;
    }
    context->bytes = bytes;
    context->key = key;
    // On a TCP stream zero bytes mean that the peer has closed. For an accept the client left
    // without sending, so OnClose runs instead of OnAccept.
    if (bytes == 0) context->state = IO_STATE_CLOSE;
    return DispatchIo(context);
}

int CNetServer::DispatchIo(PRE_IO_CONTEXT* context) {
    switch (context->state) {
        case IO_STATE_ACCEPT:
            // The new bytes begin at offset, so the length covers data kept from before: 100 kept
            // and 50 new make 150.
            context->dataLength = context->offset + context->bytes;
            return OnAccept(context);
        case IO_STATE_RECV:
            context->dataLength = context->offset + context->bytes;
            return OnRecv(context);
        case IO_STATE_SEND:
            // A partial send goes on from where it stopped: with 1000 of 3000 bytes sent, offset
            // becomes 1000 and AsynSendData posts the other 2000. OnSend runs once the whole is
            // out, with offset back at 0.
            if (context->offset + context->bytes < context->dataLength) {
                context->offset += context->bytes;
                return AsynSendData(context);
            }
            context->offset = 0;
            return OnSend(context);
        case IO_STATE_CLOSE:
            return OnClose(context);
        default:
            g_LogFile.WriteLog(LOG_ERR, "[%u] invaild status(%u)!\n", GetCurrentThreadId(), context->state);
            return 0;
    }
}

int CNetServer::AsynSendData(PRE_IO_CONTEXT* context) {
    // A send window outside the buffer would hand foreign memory to the socket.
    if (context->offset > context->dataLength || context->dataLength > context->capacity) return WSAEINVAL;
    context->wsaBuf.len = context->dataLength - context->offset;
    context->wsaBuf.buf = context->buffer + context->offset;
    // State and overlapped must be ready before the call, because another worker may handle the
    // completion before the send function returns.
    context->state = IO_STATE_SEND;
    context->byteCount = 0;
    context->overlapped = OVERLAPPED{};
    int rc = m_udp ? WSASendTo(context->socket, &context->wsaBuf, 1, &context->byteCount, 0,
                               reinterpret_cast<sockaddr*>(&context->peerAddr), sizeof(context->peerAddr),
                               &context->overlapped, nullptr)
                   : WSASend(context->socket, &context->wsaBuf, 1, &context->byteCount, 0, &context->overlapped,
                             nullptr);
    if (rc == SOCKET_ERROR) {
        int err = WSAGetLastError();
        // Immediate success and pending both bring a completion, so after a 0 the context belongs
        // to the operation. Another error brings none, and the context stays with the caller.
        if (err != WSA_IO_PENDING) return err;
    }
    return 0;
}

int CNetServer::AsynRecvData(PRE_IO_CONTEXT* context) {
    // A full buffer would post a receive of length zero, whose 0 bytes CheckNotify would take for
    // a close.
    if (context->offset >= context->capacity) return WSAEINVAL;
    context->wsaBuf.len = context->capacity - context->offset;
    context->wsaBuf.buf = context->buffer + context->offset;
    context->state = IO_STATE_RECV;
    context->byteCount = 0;
    context->flags = 0;
    context->overlapped = OVERLAPPED{};
    int rc;
    if (m_udp) {
        // Kept in the context because the system writes the address length when the datagram
        // arrives, which may be after this function has returned.
        context->addrLength = sizeof(context->peerAddr);
        rc = WSARecvFrom(context->socket, &context->wsaBuf, 1, &context->byteCount, &context->flags,
                         reinterpret_cast<sockaddr*>(&context->peerAddr), &context->addrLength, &context->overlapped,
                         nullptr);
    } else {
        rc = WSARecv(context->socket, &context->wsaBuf, 1, &context->byteCount, &context->flags, &context->overlapped,
                     nullptr);
    }
    if (rc == SOCKET_ERROR) {
        int err = WSAGetLastError();
        if (err != WSA_IO_PENDING) return err;
    }
    return 0;
}

int CNetServer::AssociateHandle(HANDLE handle) {
    if (!CreateIoCompletionPort(handle, Port(), 0, 0)) return static_cast<int>(GetLastError());
    return 0;
}

PRE_IO_CONTEXT* CServerMemRes::NewNode() {
    auto* context = new (std::nothrow) PRE_IO_CONTEXT{};
    if (!context) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    context->buffer = new (std::nothrow) char[m_bufferSize];
    if (!context->buffer) {
        // Freed before the error is set, so that the clean-up cannot overwrite it.
        FreeNode(context);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return context;
}

void CServerMemRes::FreeNode(PRE_IO_CONTEXT* context) {
    if (!context) return;
    delete[] context->buffer;
    delete context;
}

void CServerMemRes::ResetNode(PRE_IO_CONTEXT* context) {
    if (!context) return;
    char* buffer = context->buffer;
    // The zeroing takes every field, so the buffer pointer is saved around it, and the socket
    // needs INVALID_SOCKET because 0 would pass for an open one. A socket still open must be
    // closed beforehand, or its handle is lost.
    std::memset(static_cast<void*>(context), 0, sizeof(*context));
    context->buffer = buffer;
    context->socket = INVALID_SOCKET;
    context->capacity = m_bufferSize;
}

void CServerMemRes::ReleaseContext(PRE_IO_CONTEXT* context) {
    if (!context) return;
    if (context->socket != INVALID_SOCKET) {
        closesocket(context->socket);
        context->socket = INVALID_SOCKET;
    }
    ReturnNode(context);
}

// The contexts and their buffers stay allocated, since the operations aborted by the close still
// complete with them. Marking the socket invalid keeps ReleaseContext from closing the same handle
// again.
void CServerMemRes::CloseAllSockets() {
    ScopedLock lock(&m_allLock);
    for (auto* node = m_all.head; node; node = node->next) {
        if (node->value->socket != INVALID_SOCKET) {
            closesocket(node->value->socket);
            node->value->socket = INVALID_SOCKET;
        }
    }
}

CServerMemRes::~CServerMemRes() {
    CloseAllSockets();
    // The owner destroys the pool after its service's workers have stopped; nothing uses
    // the contexts any more, so they are freed instead of leaked at every restart.
    ScopedLock lock(&m_allLock);
    // Just the context is freed, not the list node, so node->next can still be read.
    for (auto* node = m_all.head; node; node = node->next) FreeNode(node->value);
}
