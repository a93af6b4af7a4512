#include "pxe/VeltaMgr.h"

#include <cstdio>
#include <new>

#include "configdb/Database.h"
#include "runtime/LogFile.h"

CVeltaMgr::CVeltaMgr(CVeltaConfig& config) : CVeltaMgr(config, Tuning{}) {}

CVeltaMgr::CVeltaMgr(CVeltaConfig& config, const Tuning& tuning) : m_config(config), m_tuning(tuning) {}

// The listener hands requests to the handler: it goes first. Both go before the pool's
// workers, which StopAll has already ended or parked.
CVeltaMgr::~CVeltaMgr() {
    m_dhcp.reset();
    m_tftp.reset();
    m_tftpHandle.reset();
}

int CVeltaMgr::Init() { return Init(g_AdoConn); }

int CVeltaMgr::Init(Q5580::Data::CAdoConn& conn) {
    int rc = m_config.Load(conn);
    if (rc != 0) return rc;
    m_config.Print();
    return CreateServices();
}

int CVeltaMgr::CreateServices() {
    m_tftpHandle.reset(new (std::nothrow) CTftpMsgHandle(m_config, m_tuning.tftpDeadlineMs, m_tuning.tftpWaitMs));
    if (!m_tftpHandle) {
        std::printf("new failed(%d \n", ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    m_tftp.reset(new (std::nothrow) CTftp(m_config, m_tftpHandle.get(), m_tuning.tftpPort));
    if (!m_tftp) {
        std::printf("new failed(%d \n", ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    int rc = m_tftp->Init();
    if (rc != 0) {
        std::printf("init tftp server error : %d \n", rc);
        return rc;
    }
    g_LogFile.WriteLog(LOG_DBG, "TFTP tranfer server initition. \n");
    if (m_config.m_dhcpSwitch == 1) {
        m_dhcp.reset(new (std::nothrow) CDhcpServer(m_config, m_tuning.dhcpPort));
        if (!m_dhcp) {
            std::printf("new failed(%d \n", ERROR_NOT_ENOUGH_MEMORY);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        rc = m_dhcp->Init();
        if (rc != 0) {
            std::printf("init dhcp server error : %d \n", rc);
            return rc;
        }
    }
    return 0;
}

void CVeltaMgr::GiveWorkers(ITask* task, DWORD count) {
    // A worker that cannot be had is skipped: the service runs on fewer threads.
    for (DWORD i = 0; i < count; ++i) RunTask(task);
}

int CVeltaMgr::Start() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    DWORD n = info.dwNumberOfProcessors ? info.dwNumberOfProcessors : 1;
    g_LogFile.WriteLog(LOG_NOR, "===============================pxe server start==============================\n");
    if (m_tftp) GiveWorkers(m_tftp.get(), 2 * n);
    if (m_tftpHandle) GiveWorkers(m_tftpHandle.get(), 4 * n);
    if (m_config.m_dhcpSwitch == 1 && m_dhcp) GiveWorkers(m_dhcp.get(), 2 * n);
    m_running = 1;
    return 0;
}
