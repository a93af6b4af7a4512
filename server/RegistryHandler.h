// The registry service: the TCP service through which a client takes part in a
// deployment. It answers the speed settings, puts a client that asks to download into the
// download group of its files, names the recover service, and keeps a session for each
// connection that asked to download, which the console shows and records when it ends.
#pragma once

#include <memory>

#include "netruntime/KespTcpServer.h"
#include "netruntime/ThreadPoolMgt.h"
#include "server/DownloadGroup.h"
#include "server/RegistrySession.h"
#include "server/SendControlChannel.h"
#include "server/ServerConfig.h"
#include "server/ServerInterfaces.h"
#include "server/messages/Messages.h"

class CRegistryHandler : public CKespTcpServer, public ITask {
public:
    // config is read without a lock while the service runs; sink may be null.
    CRegistryHandler(const ServerConfig& config, IKespServerIFNotify* sink,
                     DWORD controlTimeoutMs = SEND_CONTROL_REPLY_TIMEOUT);
    ~CRegistryHandler() override;

    int Init();

    int Run() override;
    // Also ends a control exchange in progress, which holds the group list lock: a worker
    // parked inside it would keep that lock for good.
    void Stop() override;

    int OnRecv(PRE_IO_CONTEXT* context) override;
    int OnSend(PRE_IO_CONTEXT* context) override;
    int OnClose(PRE_IO_CONTEXT* context) override;
    int AllocContext(PRE_IO_CONTEXT** context) override;
    // The one place where a connection ends.
    int FreeContext(PRE_IO_CONTEXT* context) override;

    // Handlers: 0 when a reply was posted or nothing more is to be done, otherwise the
    // connection is released.
    int OnRegistryInfoReq(PRE_IO_CONTEXT* context);
    int OnDownloadReq(PRE_IO_CONTEXT* context);
    int OnRecoverServerReq(PRE_IO_CONTEXT* context);
    int OnFinishReq(PRE_IO_CONTEXT* context);
    int OnRecvDoneReport(PRE_IO_CONTEXT* context);
    int OnProgressReport(PRE_IO_CONTEXT* context);
    int OnSpeedDownReq(PRE_IO_CONTEXT* context);
    int OnSpeedUpReq(PRE_IO_CONTEXT* context);

    CRegistrySession* GetSessionPool() { return &m_sessions; }
    DWORD ContextsInUse() const { return m_pool ? m_pool->m_busy.count.load() : 0; }
    DWORD GroupCount() const { return m_groups.Count(); }

private:
    using Handler = int (CRegistryHandler::*)(PRE_IO_CONTEXT*);

    int OnSpeedReq(PRE_IO_CONTEXT* context, uint32_t replyType);
    // A request that does not hold its type's layout is dropped; the connection receives on.
    int DropRequest(PRE_IO_CONTEXT* context);
    int RecvAgain(PRE_IO_CONTEXT* context);
    int Reply(PRE_IO_CONTEXT* context, uint32_t length);
    bool Refused(PRE_IO_CONTEXT* context, const uint8_t* mac);
    ClientSession* Session(PRE_IO_CONTEXT* context) const { return static_cast<ClientSession*>(context->user); }
    template <class Call>
    void Notify(const char* what, Call call);

    const ServerConfig& m_config;
    IKespServerIFNotify* const m_sink;
    const DWORD m_controlTimeoutMs;
    Handler m_handlers[8];
    std::unique_ptr<CServerMemRes> m_pool;
    std::unique_ptr<CSendControlConn> m_control;
    CRegistrySession m_sessions;
    CDownloadGroupList m_groups;
};
