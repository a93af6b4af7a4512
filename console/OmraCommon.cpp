#include "console/OmraCommon.h"

#include <new>

#include "configdb/Database.h"
#include "netruntime/HostHelpers.h"
#include "platform/Windows.h"
#include "runtime/LogFile.h"
#include "server/RegistrySession.h"
#include "server/ServerConfig.h"

COmraCommon g_OmraCommon;

namespace {

void LogStartFailure(const char* service, const std::exception& e) {
    g_LogFile.WriteLog(LOG_ERR, "start %s failed: %s \n", service, e.what());
}

}  // namespace

COmraCommon::COmraCommon() = default;

COmraCommon::~COmraCommon() {
    // Deleting a manager whose workers may still run would free what they use.
    (void)m_pxeMgr.release();
    (void)m_serverMgr.release();
}

int COmraCommon::SwitchPxeService(bool on) {
    if (!on) {
        if (!m_pxeMgr) return 0;
        m_pxeMgr->StopAll();
        g_LogFile.WriteLog(LOG_NOR, "===============================pxe server end(%d)==============================\n",
                           m_pxeMgr->m_status);
        m_pxeMgr.reset();
        return 0;
    }
    // After a failed deployment start the page offers Start again while the PXE service
    // runs: its manager is kept as it is.
    if (m_pxeMgr) return 0;
    std::unique_ptr<CVeltaMgr> manager(new (std::nothrow) CVeltaMgr());
    if (!manager) return ERROR_NOT_ENOUGH_MEMORY;
    int rc;
    try {
        rc = manager->Init();
    } catch (const std::exception& e) {
        LogStartFailure("pxe server", e);
        rc = -1;
    }
    // No worker has been given a task yet, so a failed manager goes at once.
    if (rc != 0) return rc;
    manager->Start();
    m_pxeMgr = std::move(manager);
    return 0;
}

int COmraCommon::SwitchDeployService(bool on) {
    if (!on) {
        if (!m_serverMgr) return 0;
        // Clears the running flag (the page stops reading the sessions), stops every
        // worker and logs the end banner.
        m_serverMgr->Stop();
        m_serverMgr.reset();
        return 0;
    }
    if (m_serverMgr) return 0;
    // The record is written only while the service is stopped; every start derives it
    // afresh from the database.
    InitServerConfig(g_ServerConfig);
    std::unique_ptr<CServerMgr> manager(new (std::nothrow) CServerMgr(this, g_ServerConfig, g_AdoConn));
    if (!manager) return ERROR_NOT_ENOUGH_MEMORY;
    int rc;
    try {
        rc = manager->Init();
    } catch (const std::exception& e) {
        LogStartFailure("kesp server", e);
        rc = -1;
    }
    if (rc != 0) return rc;
    manager->Start();
    m_serverMgr = std::move(manager);
    return 0;
}

void COmraCommon::OnSessionRelease(ClientSession* session) {
    if (!session || session->state == SESSION_REGISTERED) return;
    // A database failure here is on a completion-port thread in mid-deployment: the row
    // is lost, the release goes on.
    try {
        InsertHistory(g_AdoConn, session->macText, session->ipText, static_cast<int>(session->progress),
                      static_cast<int>(session->state), session->firstFile, HistoryTimeText(session->startTime));
    } catch (const std::exception& e) {
        g_LogFile.WriteLog(LOG_ERR, "write history of %s failed: %s \n", session->macText, e.what());
    }
}

std::string HistoryTimeText(const SYSTEMTIME& t) {
    char text[64];
    platform::Format(text, sizeof text, "%d-%d-%d %d:%d:%d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    return text;
}

void ShowResultBox(int code, const char* text) {
    CString message;
    message.Format("%s Result(%d)!", text, code);
    ::MessageBoxA(nullptr, message.GetString(), nullptr, MB_OK);
}

void ShowDatabaseError(const Q5580::StdLib::comm_exception& e, CWnd* owner) {
    if (owner && owner->GetSafeHwnd())
        owner->MessageBox(e.what(), nullptr, MB_OK | MB_ICONERROR);
    else
        ::MessageBoxA(nullptr, e.what(), nullptr, MB_OK | MB_ICONERROR);
}

int GetLocalAddresses(std::vector<std::string>& addresses) {
    ULONG size = 0;
    DWORD rc = GetAdaptersInfo(nullptr, &size);
    std::unique_ptr<IP_ADAPTER_INFO[]> buffer;
    if (rc == ERROR_BUFFER_OVERFLOW) {
        buffer.reset(new (std::nothrow) IP_ADAPTER_INFO[size / sizeof(IP_ADAPTER_INFO) + 1]);
        if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
        rc = GetAdaptersInfo(buffer.get(), &size);
    }
    if (rc != 0) return static_cast<int>(rc);
    for (const IP_ADAPTER_INFO* adapter = buffer.get(); adapter; adapter = adapter->Next)
        addresses.push_back(adapter->IpAddressList.IpAddress.String);
    return 0;
}

void OpenLogFile() {
    std::string path = GetModuleDir() + "\\omra_message.log";
    g_LogFile.SetLevelMask(LOG_WRN | LOG_NOR | LOG_ERR);
    g_LogFile.Open(path);
}

const char* GetStateName(int state) {
    static const char* const kNames[] = {"注册", "下载", "接收", "接收结束", "恢复", "成功", "失败"};
    if (state < 0 || state >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return "未知";
    return kNames[state];
}
