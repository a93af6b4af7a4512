// The DHCP server: leases addresses from the configured pool to network-booting PCs and
// names the boot server and the boot file in every offer and acknowledgement.
#pragma once

#include <memory>

#include "netruntime/NetServer.h"
#include "netruntime/ThreadPoolMgt.h"
#include "pxe/DhcpPacket.h"
#include "pxe/DhcpRules.h"
#include "pxe/LeaseTable.h"
#include "pxe/VeltaConfig.h"
#include "pxe/VeltaMem.h"

#define DHCP_POSTED_RECEIVES 100

class CDhcpServer : public CNetServer, public ITask {
public:
    explicit CDhcpServer(const CVeltaConfig& config, USHORT port = DHCP_SERVER_PORT);
    ~CDhcpServer() override;

    // Checks the settings, binds any address at port 67 (tied to the configured adapter's
    // interface when there is one), allows broadcast and posts the receives.
    int Init();

    void OnNotifyError(PRE_IO_CONTEXT* context, DWORD bytes, ULONG_PTR key, DWORD error) override;
    int OnRecv(PRE_IO_CONTEXT* context) override;
    int OnSend(PRE_IO_CONTEXT* context) override;
    int OnClose(PRE_IO_CONTEXT* context) override;

    void Stop() override { PostExitNotify(); }
    int Run() override;

    DWORD ContextsInUse() const { return m_pool ? m_pool->m_busy.count.load() : 0; }

    LeaseTable m_leases;

private:
    int CheckSettings() const;
    int PostReceives();
    int Answer(PRE_IO_CONTEXT* context, DhcpRequestInfo* info, const DhcpDecision& decision);
    void SendReply(PRE_IO_CONTEXT* context, size_t length);
    void Repost(PRE_IO_CONTEXT* context);
    void ReleaseContext(PRE_IO_CONTEXT* context);

    const CVeltaConfig& m_config;
    std::unique_ptr<CVeltaMem> m_pool;
    DhcpReplyValues m_values;
    USHORT m_port;  // host order
};
