/*
 * Makes the services in a fixed order, puts them on worker threads and takes them down again. The
 * constructor only prepares the recover queues; Init loads the configuration and then runs one
 * step per service, ending at the first failure. Start belongs after a successful Init and gives
 * workers to the tasks that exist. Stop ends the workers but leaves the services in place, and the
 * destructor deletes them once no worker is busy.
 */
#include "server/ServerMgr.h"

#include <new>

#include "runtime/LogFile.h"

namespace {

// With 2 processors a task gets 8 workers, and the four services and the recover sender together
// get 40.
constexpr DWORD WORKERS_PER_PROCESSOR = 4;

}  // namespace

CServerMgr::CServerMgr(IKespServerIFNotify* sink, ServerConfig& config, Q5580::Data::CAdoConn& conn)
    : m_config(config), m_conn(conn), m_sink(sink) {
    // A constructor has no return value, so the result is kept until InitRecover can report it.
    m_queuesResult = InitRecoverQueues(m_recoverQueues);
    g_pServerNotify = sink;
}

CServerMgr::~CServerMgr() {
    // No worker may run into a service once it is gone.
    if (BusyCount() > 0) StopAll();
    m_addrQuery.reset();
    m_sendControl.reset();
    m_registry.reset();
    // Before its contexts: the listener's looker walks the accepts that live in the pool.
    m_recoverListener.reset();
    // The pool is null when InitRecover never ran or gave up.
    if (m_recoverContexts) m_recoverContexts->CloseAllSockets();
    m_recoverContexts.reset();
    m_recoverSender.reset();
    // The listener and the sender were given a pointer to these queues, so the records go only
    // after both.
    FreeRecoverQueues(m_recoverQueues);
}

int CServerMgr::Init() {
    // The load comes first because the services are built on m_config. Its failure returns before
    // any service exists.
    int rc = LoadServerConfig(m_config, m_conn);
    if (rc != 0) return rc;
    PrintServerConfig(m_config);
    // The send control service listens before the registry, which connects to it.
    for (int (CServerMgr::*step)() :
         {&CServerMgr::InitAddrQuery, &CServerMgr::InitSendControl, &CServerMgr::InitRegistry, &CServerMgr::InitRecover}) {
        // A failing step leaves the earlier services in their members, and the destructor cleans
        // them up.
        rc = (this->*step)();
        if (rc != 0) {
            g_LogFile.WriteLog(LOG_ERR, "init server error(%d), exit! \n", rc);
            return rc;
        }
    }
    return 0;
}

int CServerMgr::InitAddrQuery() {
    // With nothrow, a failed allocation becomes an error code like the other failures instead of
    // an exception.
    m_addrQuery.reset(new (std::nothrow) CAddrQueryHandler(m_config));
    if (!m_addrQuery) {
        g_LogFile.WriteLog(LOG_ERR, "allocate memery failed(%d). \n", ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    int rc = m_addrQuery->Init();
    if (rc != 0) g_LogFile.WriteLog(LOG_ERR, "address query server init failed(%d). \n", rc);
    return rc;
}

int CServerMgr::InitSendControl() {
    m_sendControl.reset(new (std::nothrow) CMulticastHandler(m_config));
    int rc = m_sendControl ? m_sendControl->Init() : ERROR_NOT_ENOUGH_MEMORY;
    if (rc != 0) g_LogFile.WriteLog(LOG_ERR, "init server failed(%d)!\n", rc);
    return rc;
}

int CServerMgr::InitRegistry() {
    m_registry.reset(new (std::nothrow) CRegistryHandler(m_config, m_sink));
    if (!m_registry) {
        g_LogFile.WriteLog(LOG_ERR, "allocate memery failed(%u)!\n", ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    int rc = m_registry->Init();
    if (rc != 0) g_LogFile.WriteLog(LOG_ERR, "init registry server failed(%u)!\n", static_cast<unsigned>(rc));
    return rc;
}

int CServerMgr::InitRecover() {
    // Each object is made only if the one before it exists, so a null sender below stands for a
    // failure anywhere in the chain.
    if (m_queuesResult == 0) {
        m_recoverContexts.reset(new (std::nothrow) CServerMemRes(RECOVER_BUFFER_SIZE));
        if (m_recoverContexts)
            m_recoverListener.reset(new (std::nothrow)
                                        CRecoverListenServer(m_config, m_recoverContexts.get(), &m_recoverQueues));
        if (m_recoverListener)
            m_recoverSender.reset(new (std::nothrow) CRecoverSendThread(m_recoverListener.get(), &m_recoverQueues));
    }
    if (!m_recoverSender) {
        int err = m_queuesResult != 0 ? m_queuesResult : ERROR_NOT_ENOUGH_MEMORY;
        // The listener holds a raw pointer to the context pool and therefore goes first.
        m_recoverListener.reset();
        m_recoverContexts.reset();
        g_LogFile.WriteLog(LOG_ERR, "recover init failed(%d). \n", err);
        return err;
    }
    int rc = m_recoverListener->Init();
    if (rc != 0) g_LogFile.WriteLog(LOG_ERR, "recover listen init  failed(%d). \n", rc);
    return rc;
}

void CServerMgr::RunService(ITask* task, const char* banner) {
    g_LogFile.WriteLog(LOG_DBG, banner);
    // The same task object is handed out count times, so its code runs on several threads at once.
    DWORD count = m_config.processorCount * WORKERS_PER_PROCESSOR;
    // A worker that cannot be had only leaves the service fewer threads.
    for (DWORD i = 0; task && i < count; ++i) RunTask(task);
}

int CServerMgr::Start() {
    g_LogFile.WriteLog(LOG_NOR, "=========================kesp server start======================\n");
    RunService(m_addrQuery.get(), "run address query server.\n");
    RunService(m_sendControl.get(), "run send server.\n");
    RunService(m_registry.get(), "run registry server.\n");
    RunService(m_recoverListener.get(), "run recover server.\n");
    DWORD count = m_config.processorCount * WORKERS_PER_PROCESSOR;
    for (DWORD i = 0; m_recoverSender && i < count; ++i) RunTask(m_recoverSender.get());
    m_running = true;
    return 0;
}

void CServerMgr::Stop() {
    // Cleared before the wait in StopAll, so IsRunning already says no while workers are still
    // leaving.
    m_running = false;
    StopAll();
    g_LogFile.WriteLog(LOG_NOR, "=========================kesp server end========================\n");
}

// The manager keeps ownership of the pool. Both the return value and *pool are null until the
// registry is made, and pool itself may be null.
CRegistrySession* CServerMgr::GetSessionPool(CRegistrySession** pool) {
    CRegistrySession* sessions = m_registry ? m_registry->GetSessionPool() : nullptr;
    if (pool) *pool = sessions;
    return sessions;
}
