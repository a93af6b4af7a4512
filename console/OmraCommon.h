// The server program's one service controller: it starts and stops the PXE boot services
// and the deployment server, writes a history row for every session that ends, and holds
// the configuration page's working copies of the settings. Beside it, the small services
// the console windows share: the error box of a failed service operation, the local
// adapter addresses, the log file and the session states' names.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "configdb/CommException.h"
#include "configdb/Settings.h"
#include "pxe/VeltaMgr.h"
#include "server/ServerInterfaces.h"
#include "server/ServerMgr.h"

class COmraCommon : public IKespServerIFNotify {
public:
    COmraCommon();
    // The managers were stopped and deleted before (the program's end stops both); one
    // still there at process exit is left to the exit, never deleted under its workers.
    ~COmraCommon() override;
    COmraCommon(const COmraCommon&) = delete;
    COmraCommon& operator=(const COmraCommon&) = delete;

    // 0, or the code of the manager's Init (-1 when it met a database failure). A start
    // while the service runs keeps its manager and does nothing: a second Init would
    // fail on the manager's own ports. A stop of a stopped service returns 0.
    int SwitchPxeService(bool on);
    int SwitchDeployService(bool on);

    // The deployment manager exists and its running flag is set.
    bool IsDeployRunning() const { return m_serverMgr && m_serverMgr->IsRunning(); }
    CVeltaMgr* PxeManager() const { return m_pxeMgr.get(); }
    CServerMgr* DeployManager() const { return m_serverMgr.get(); }

    void OnClientRegister(ULONG, const uint8_t*, const RuleGroup*) override {}
    void OnDownloadStart(ClientSession*) override {}
    void OnRecoverStart(ClientSession*) override {}
    void OnClientFinish(ClientSession*) override {}
    void OnReceiveEnd(ClientSession*) override {}
    // The session's history row, unless it never got past its registration. Runs on the
    // registry's completion-port threads; a failed insert is logged and the row lost.
    void OnSessionRelease(ClientSession* session) override;

    // The configuration page's working copies.
    PxeConfig m_pxeConfig;
    ServerSettings m_serverSettings;

private:
    std::unique_ptr<CVeltaMgr> m_pxeMgr;
    std::unique_ptr<CServerMgr> m_serverMgr;
};

// The program's one controller.
extern COmraCommon g_OmraCommon;

// "%s Result(%d)!" in a box without owner and caption, with an OK button.
void ShowResultBox(int code, const char* text);
// A database failure's message in a box; owned by owner when given (its caption then
// the program's name).
class CWnd;
void ShowDatabaseError(const Q5580::StdLib::comm_exception& e, CWnd* owner = nullptr);
// One address text per adapter (its first address), appended in the adapters' order: 0,
// or the adapter query's error (ERROR_NO_DATA without an adapter) or the allocation's.
int GetLocalAddresses(std::vector<std::string>& addresses);
// The log file "omra_message.log" beside the program, deleted and opened afresh, mask 14.
void OpenLogFile();
// The display name of a session state; "未知" for any other value.
const char* GetStateName(int state);
// "%d-%d-%d %d:%d:%d" of a time, the start time form of the history rows.
std::string HistoryTimeText(const SYSTEMTIME& time);
