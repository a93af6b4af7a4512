// The address query service: a booting client broadcasts a query to the query port and
// gets back the registry service's address and port, sent to the datagram's source. Twenty
// receives stand posted on the service's one UDP socket at all times.
#pragma once

#include <memory>

#include "netruntime/NetServer.h"
#include "netruntime/ThreadPoolMgt.h"
#include "server/ServerConfig.h"

constexpr int ADDR_QUERY_RECEIVES = 20;

class CAddrQueryHandler : public CNetServer, public ITask {
public:
    // The registry's address and port are copied from config.
    explicit CAddrQueryHandler(const ServerConfig& config);
    // The contexts only borrow the service's socket: it is closed and the port drained
    // before the pool goes, and no context closes it on the way out.
    ~CAddrQueryHandler() override;

    int Init();

    int Run() override;
    void Stop() override { PostExitNotify(); }

    int OnRecv(PRE_IO_CONTEXT* context) override;
    int OnSend(PRE_IO_CONTEXT* context) override;
    int OnClose(PRE_IO_CONTEXT* context) override;
    void OnNotifyError(PRE_IO_CONTEXT* context, DWORD bytes, ULONG_PTR key, DWORD error) override;

    int SendAddrQueryRes(PRE_IO_CONTEXT* context);

    // Contexts out of the pool: the posted receives.
    DWORD ContextsInUse() const { return m_pool ? m_pool->m_busy.count.load() : 0; }

private:
    int PostReceive(PRE_IO_CONTEXT* context);
    // Posts a new receive; a context that cannot receive goes back to the pool.
    int ReceiveAgain(PRE_IO_CONTEXT* context, const char* failureFormat);
    void ReturnContext(PRE_IO_CONTEXT* context);

    std::unique_ptr<CServerMemRes> m_pool;
    const ULONG m_registryAddress;
    const USHORT m_registryPort;
    const USHORT m_queryPort;
};
