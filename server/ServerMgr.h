// The deployment server as one object: it loads the configuration from the database,
// makes the four services (address query, send control, registry, recover) with the
// recover request queues and send task, runs each on workers of its own pool, and takes
// everything down again when the console stops the service.
#pragma once

#include <atomic>
#include <memory>

#include "configdb/AdoConn.h"
#include "configdb/Database.h"
#include "netruntime/ThreadPoolMgt.h"
#include "server/AddrQueryHandler.h"
#include "server/MulticastHandler.h"
#include "server/RecoverService.h"
#include "server/RegistryHandler.h"
#include "server/ServerConfig.h"
#include "server/ServerInterfaces.h"

class CServerMgr : public IKespServerIFControl, public CThreadPoolMgt {
public:
    // Builds the recover queues and stores sink as the console's sink. The configuration
    // record and the database connection are the program's unless given.
    explicit CServerMgr(IKespServerIFNotify* sink, ServerConfig& config = g_ServerConfig,
                        Q5580::Data::CAdoConn& conn = g_AdoConn);
    // Stops the workers if a stop did not, then deletes the services: the address query,
    // the send control service (which stops every send group), the registry, the recover
    // listener, its context pool and its send task; then the queues and the pool.
    ~CServerMgr() override;

    // Loads and prints the configuration and makes the services. 0 or the first failing
    // step's code; what was made stays for the destructor.
    int Init();
    // Processor count x 4 workers for each service and for the recover send task. 0.
    int Start();
    // The console's stop: running flag cleared, every worker stopped (those still busy
    // after 500 ms ended), the end banner. The destructor follows.
    void Stop();

    CRegistrySession* GetSessionPool(CRegistrySession** pool) override;

    bool IsRunning() const { return m_running.load(); }
    CAddrQueryHandler* AddrQuery() const { return m_addrQuery.get(); }
    CMulticastHandler* SendControl() const { return m_sendControl.get(); }
    CRegistryHandler* Registry() const { return m_registry.get(); }
    CRecoverListenServer* RecoverListener() const { return m_recoverListener.get(); }

private:
    int InitAddrQuery();
    int InitSendControl();
    int InitRegistry();
    int InitRecover();
    void RunService(ITask* task, const char* banner);

    ServerConfig& m_config;
    Q5580::Data::CAdoConn& m_conn;
    IKespServerIFNotify* const m_sink;
    std::atomic<bool> m_running{false};
    std::unique_ptr<CAddrQueryHandler> m_addrQuery;
    std::unique_ptr<CMulticastHandler> m_sendControl;
    std::unique_ptr<CRegistryHandler> m_registry;
    std::unique_ptr<CServerMemRes> m_recoverContexts;
    std::unique_ptr<CRecoverListenServer> m_recoverListener;
    std::unique_ptr<CRecoverSendThread> m_recoverSender;
    RecoverQueues m_recoverQueues;
    int m_queuesResult = 0;
};
