/*
 * Keeps a stock of AcceptEx operations posted on the listening socket and turns finished ones into
 * connected clients. PostAcceptSock takes a context and a fresh socket, posts the accept and lists
 * the context. The completion reaches OnAccept, OnClose or OnNotifyError, which take the context
 * off the list through RemoveAccept, and that tops the stock up. LookAccepts runs from the looker
 * thread or from worker time-outs and closes accepts whose client stays silent. The list and its
 * refills are guarded by m_acceptLock.
 */
#include "netruntime/KespTcpServer.h"

#include <cstring>

#include "runtime/Lock.h"
#include "runtime/LogFile.h"

CKespTcpServer::CKespTcpServer(bool lookerOn, DWORD lookerPeriodMs, int idleLimitSeconds)
    : CNetServer(false), m_lookerOn(lookerOn), m_lookerPeriodMs(lookerPeriodMs), m_idleLimitSeconds(idleLimitSeconds) {
    InitializeCriticalSection(&m_acceptLock);
}

// The looker thread must end before the event, the list and the lock it uses go away. A derived
// destructor has to stop it earlier still: by now the virtual AllocContext and FreeContext are the
// base versions.
CKespTcpServer::~CKespTcpServer() {
    StopLooker();
    if (m_lookerStop) CloseHandle(m_lookerStop);
    m_accepts.Clear();
    DeleteCriticalSection(&m_acceptLock);
}

int CKespTcpServer::AllocContext(PRE_IO_CONTEXT** context) {
    *context = nullptr;
    return -1;
}

int CKespTcpServer::FreeContext(PRE_IO_CONTEXT*) { return -1; }

// The caller's lock matters because an accept can complete on another worker before AddTail runs;
// RemoveAccept then waits for the lock and finds the context listed. On failure the accepts posted
// earlier in the loop stay posted.
int CKespTcpServer::PostAcceptSock(int count) {
    auto* tcp = dynamic_cast<CTcpNet*>(m_net.get());
    for (int i = 0; i < count; ++i) {
        PRE_IO_CONTEXT* context = nullptr;
        int rc = AllocContext(&context);
        if (rc == 0 && (!context || !tcp)) rc = -1;
        if (rc != 0) {
            if (context) FreeContext(context);
            g_LogFile.WriteLog(LOG_ERR, "PostAcceptSock error:%d\n", rc);
            return rc;
        }
        context->socket = m_net->CreateSocket();
        if (context->socket == INVALID_SOCKET) {
            rc = WSAGetLastError();
        } else {
            context->state = IO_STATE_ACCEPT;
            rc = tcp->AsynAccept(context->socket, context->buffer, context->capacity, &context->overlapped,
                                 &context->byteCount);
        }
        // No operation is pending here, so no completion will come and the context is given back
        // directly.
        if (rc != 0) {
            FreeContext(context);
            g_LogFile.WriteLog(LOG_ERR, "PostAcceptSock error:%d\n", rc);
            return rc;
        }
        if (!m_accepts.AddTail(context)) {
            DWORD err = GetLastError();
            // The accept is posted: closing its socket aborts it, and that completion gives
            // the context back, once.
            closesocket(context->socket);
            context->socket = INVALID_SOCKET;
            g_LogFile.WriteLog(LOG_ERR, "PostAcceptSock insert accept list error:%d\n", err);
            return static_cast<int>(err ? err : ERROR_NOT_ENOUGH_MEMORY);
        }
    }
    if (m_lookerOn) StartLooker();
    return 0;
}

void CKespTcpServer::RemoveAccept(PRE_IO_CONTEXT* context) {
    ScopedLock lock(&m_acceptLock);
    m_accepts.Remove(context);
    int count = static_cast<int>(m_accepts.count.load());
    // Five posted accepts are left alone; with four left, 20 - 4 = 16 more are posted. The check
    // runs on each call, so a refill that failed is tried again at the next removal.
    if (count < ACCEPT_LOW_WATER) {
        g_LogFile.WriteLog(LOG_WRN, "accept post %d < %d, add post count %d.\n", count, ACCEPT_LOW_WATER,
                           ACCEPT_POST_COUNT - count);
        int rc = PostAcceptSock(ACCEPT_POST_COUNT - count);
        if (rc != 0) g_LogFile.WriteLog(LOG_ERR, "post accpet connect failed(%d) \n", rc);
    }
}

int CKespTcpServer::OnAccept(PRE_IO_CONTEXT* context) {
    if (context->state != IO_STATE_ACCEPT) {
        FreeContext(context);
        return 0;
    }
    RemoveAccept(context);
    auto* tcp = static_cast<CTcpNet*>(m_net.get());
    sockaddr *local = nullptr, *remote = nullptr;
    int localLen = 0, remoteLen = 0;
    // The lengths must match those AsynAccept gave to AcceptEx. The returned pointers lie inside
    // the buffer, so both addresses are copied out before it is used again.
    tcp->m_getAcceptExSockaddrs(context->buffer, context->capacity - 64, 32, 32, &local, &localLen, &remote,
                                &remoteLen);
    std::memcpy(&context->localAddr, local, sizeof(context->localAddr));
    std::memcpy(&context->peerAddr, remote, sizeof(context->peerAddr));
    g_LogFile.WriteLog(LOG_DBG, "accept client connect(%p,%u) and recv data.\n", static_cast<void*>(context),
                       static_cast<unsigned>(context->socket));
    SOCKET listener = tcp->m_socket;
    int err = 0;
    // Until this option is set, calls such as getpeername and shutdown do not work on a socket
    // accepted by AcceptEx.
    if (setsockopt(context->socket, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&listener),
                   sizeof(listener)) != 0) {
        err = WSAGetLastError();
        g_LogFile.WriteLog(LOG_ERR, "SO_UPDATE_ACCEPT_CONTEXT failed to update accept socket (%d)\n", err);
    } else {
        err = AssociateHandle(reinterpret_cast<HANDLE>(context->socket));
    }
    if (err != 0) {
        g_LogFile.WriteLog(LOG_ERR, "accept registry connect(%d) failed(%d).\n", static_cast<int>(context->socket), err);
        FreeContext(context);
        return err;
    }
    return OnRecv(context);
}

int CKespTcpServer::OnClose(PRE_IO_CONTEXT* context) {
    g_LogFile.WriteLog(LOG_NOR, "server recv close connect(%p,%d) command.\n", static_cast<void*>(context),
                       static_cast<int>(context->socket));
    RemoveAccept(context);
    FreeContext(context);
    return 0;
}

void CKespTcpServer::OnNotifyError(PRE_IO_CONTEXT* context, DWORD, ULONG_PTR, DWORD error) {
    g_LogFile.WriteLog(LOG_WRN, "GetNotify error(%d) %p \n", error, static_cast<void*>(context));
    if (!context) return;
    if (context->state == IO_STATE_ACCEPT) RemoveAccept(context);
    FreeContext(context);
}

void CKespTcpServer::OnTimeout() {
    // Every time-out counts once: with eight workers in the loop, seven calls return and the
    // eighth resets the counter and scans.
    if (InterlockedIncrement(&m_lookerCounter) < m_loopCount) return;
    InterlockedExchange(&m_lookerCounter, 0);
    LookAccepts();
}

void CKespTcpServer::LookAccepts() {
    g_LogFile.WriteLog(LOG_DBG, "wait accpet connect count %d.\n", static_cast<int>(m_accepts.count.load()));
    ScopedLock lock(&m_acceptLock);
    for (auto* node = m_accepts.head; node; node = node->next) {
        PRE_IO_CONTEXT* context = node->value;
        if (context->socket == INVALID_SOCKET) continue;
        // SO_CONNECT_TIME gives -1 for a socket that is not connected yet, so the signed
        // comparison below keeps it. With a limit of 60, a client at 60 seconds stays and one at
        // 61 is closed.
        int seconds = 0, len = sizeof(seconds);
        bool close = false;
        if (getsockopt(context->socket, SOL_SOCKET, SO_CONNECT_TIME, reinterpret_cast<char*>(&seconds), &len) != 0) {
            int err = WSAGetLastError();
            if (err != 0) {
                g_LogFile.WriteLog(LOG_WRN, "get socket connect time value failed(%d),context %p.\n", err,
                                   static_cast<void*>(context));
                close = true;
            }
        } else if (seconds > m_idleLimitSeconds) {
            g_LogFile.WriteLog(LOG_WRN, "accept time out(%ds),remove connect(%p : %d).\n", seconds,
                               static_cast<void*>(context), static_cast<int>(context->socket));
            close = true;
        }
        // The accept completes with an error, whose handling takes the context out of the
        // list and back to the pool.
        if (close) {
            closesocket(context->socket);
            context->socket = INVALID_SOCKET;
        }
    }
    // Accepts closed above still count until their completions are handled, so this serves a list
    // that was already empty, such as after a failed refill.
    if (m_accepts.count.load() == 0) {
        g_LogFile.WriteLog(LOG_DBG, "looker post %d accept request \n", ACCEPT_POST_COUNT);
        int rc = PostAcceptSock(ACCEPT_POST_COUNT);
        if (rc != 0) g_LogFile.WriteLog(LOG_ERR, "post accpet connect failed(%d) \n", rc);
    }
}

void CKespTcpServer::StopLooker() {
    // Without a thread this does nothing, so a second call from the base destructor is fine. The
    // caller must not hold the accept lock: a running scan needs it, and the wait would never end.
    if (!m_lookerThread) return;
    SetEvent(m_lookerStop);
    WaitForSingleObject(m_lookerThread, INFINITE);
    CloseHandle(m_lookerThread);
    m_lookerThread = nullptr;
}

// Under the accept lock (PostAcceptSock's callers hold it).
void CKespTcpServer::StartLooker() {
    if (m_lookerThread) return;
    if (!m_lookerStop) m_lookerStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!m_lookerStop) return;
    // A failed start leaves the handle null, so the next successful PostAcceptSock tries again.
    m_lookerThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, LookerThread, this, 0, nullptr));
}

unsigned CKespTcpServer::LookerThread(void* arg) {
    auto* self = static_cast<CKespTcpServer*>(arg);
    while (WaitForSingleObject(self->m_lookerStop, self->m_lookerPeriodMs) == WAIT_TIMEOUT) self->LookAccepts();
    return 0;
}
