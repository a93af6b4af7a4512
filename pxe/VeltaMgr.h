// The PXE service manager: loads the settings, creates the TFTP listener, the TFTP
// transfer handler and, when enabled, the DHCP server, and runs each on its own workers.
#pragma once

#include <memory>

#include "netruntime/ThreadPoolMgt.h"
#include "pxe/DhcpServer.h"
#include "pxe/TftpServer.h"
#include "pxe/VeltaConfig.h"

class CVeltaMgr : public CThreadPoolMgt {
public:
    // The ports and the transfer handler's times are parameters for the tests; the
    // defaults are the service's.
    struct Tuning {
        USHORT tftpPort = TFTP_PORT;
        USHORT dhcpPort = DHCP_SERVER_PORT;
        DWORD tftpDeadlineMs = TFTP_DEADLINE_MS;
        DWORD tftpWaitMs = TFTP_HANDLER_WAIT_MS;
    };

    explicit CVeltaMgr(CVeltaConfig& config = g_VeltaConfig);
    CVeltaMgr(CVeltaConfig& config, const Tuning& tuning);
    // The owner stops the workers first (StopAll).
    ~CVeltaMgr() override;

    // Loads and prints the settings, then creates and initialises the services; 0 or the
    // failing step's code. What was created before a failure stays owned here.
    int Init(Q5580::Data::CAdoConn& conn);
    int Init();
    // Hands the services their workers; always 0.
    int Start();

    BYTE m_running = 0;
    int m_status = 0;
    std::unique_ptr<CTftp> m_tftp;
    std::unique_ptr<CTftpMsgHandle> m_tftpHandle;
    std::unique_ptr<CDhcpServer> m_dhcp;

private:
    int CreateServices();
    void GiveWorkers(ITask* task, DWORD count);

    CVeltaConfig& m_config;
    Tuning m_tuning;
};
