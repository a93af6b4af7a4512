// A small echo service on the TCP base, for the tests and the benchmark: each request is
// sent back as it arrived, on the context that received it.
#pragma once

#include "netruntime/KespTcpServer.h"
#include "netruntime/ThreadPoolMgt.h"
#include "runtime/Lock.h"

class CEchoService : public CKespTcpServer, public ITask {
public:
    explicit CEchoService(bool lookerOn = true, DWORD lookerPeriodMs = ACCEPT_LOOKER_PERIOD,
                          int idleLimitSeconds = ACCEPT_IDLE_LIMIT)
        : CKespTcpServer(lookerOn, lookerPeriodMs, idleLimitSeconds), m_pool(4096) {}
    ~CEchoService() override {
        StopLooker();
        m_pool.CloseAllSockets();
    }

    // Listens on the loopback address at port (host order, 0: any free port).
    int Start(USHORT port, int backlog) {
        int rc = Init(htons(port), htonl(INADDR_LOOPBACK), backlog);
        if (rc != 0) return rc;
        ScopedLock lock(&m_acceptLock);
        return PostAcceptSock(ACCEPT_POST_COUNT);
    }

    USHORT LocalPort() const {
        sockaddr_in a{};
        int len = sizeof(a);
        getsockname(Socket(), reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    int AllocContext(PRE_IO_CONTEXT** context) override {
        *context = m_pool.GetIdleNode();
        if (!*context) return static_cast<int>(GetLastError() ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY);
        (*context)->socket = INVALID_SOCKET;
        return 0;
    }
    int FreeContext(PRE_IO_CONTEXT* context) override {
        m_pool.ReleaseContext(context);
        return 0;
    }

    int OnRecv(PRE_IO_CONTEXT* context) override {
        context->offset = 0;
        int rc = AsynSendData(context);
        if (rc != 0) FreeContext(context);
        return rc;
    }
    int OnSend(PRE_IO_CONTEXT* context) override {
        context->offset = 0;
        int rc = AsynRecvData(context);
        if (rc != 0) FreeContext(context);
        return rc;
    }

    int Run() override { return WorkLoop(INFINITE); }
    void Stop() override { PostExitNotify(); }

    // Contexts out of the pool: the posted accepts plus the open connections.
    DWORD ContextsInUse() const { return m_pool.m_busy.count.load(); }

    CServerMemRes m_pool;
};
