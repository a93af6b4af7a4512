// The two interfaces between the deployment server and the console: the console reads
// the running sessions through the first and hears of session events through the second.
#pragma once

#include "configdb/Settings.h"
#include "platform/Win32.h"

class CRegistrySession;
struct ClientSession;

class IKespServerIFControl {
public:
    virtual ~IKespServerIFControl() = default;
    // The registry's session pool; its busy list, under the pool's busy lock, holds the
    // sessions in use.
    virtual CRegistrySession* GetSessionPool(CRegistrySession** pool) = 0;
};

// Called on the registry's completion-port threads, several at once, with no lock of the
// server held. An exception a call throws is caught and logged by the caller.
class IKespServerIFNotify {
public:
    virtual ~IKespServerIFNotify() = default;
    // address in network order; body is the request from +12 (the MAC).
    virtual void OnClientRegister(ULONG address, const uint8_t* body, const RuleGroup* rule) = 0;
    virtual void OnDownloadStart(ClientSession* session) = 0;
    virtual void OnRecoverStart(ClientSession* session) = 0;
    virtual void OnClientFinish(ClientSession* session) = 0;
    virtual void OnReceiveEnd(ClientSession* session) = 0;
    // Before the session leaves its group and goes back to the pool.
    virtual void OnSessionRelease(ClientSession* session) = 0;
};

// The console's sink, set by the server manager; null skips every notification.
extern IKespServerIFNotify* g_pServerNotify;
