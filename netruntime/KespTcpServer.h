// The base of the TCP services: a listening socket that never calls accept. AcceptEx
// operations stand posted on fresh sockets, each with a pooled context whose buffer takes
// the connection's first data; the looker closes accepts whose client stays silent.
#pragma once

#include "netruntime/NetServer.h"
#include "runtime/MemNodeMgr.h"

#define ACCEPT_POST_COUNT 20
#define ACCEPT_LOW_WATER 5
#define ACCEPT_IDLE_LIMIT 60
#define ACCEPT_LOOKER_PERIOD 10000

class CKespTcpServer : public CNetServer {
public:
    // lookerOn: the service's own timer runs the looker every lookerPeriodMs, closing
    // accepts whose client connected and sent nothing for more than idleLimitSeconds. On
    // for services that face clients; off for a service whose only peer may stay silent.
    explicit CKespTcpServer(bool lookerOn = true, DWORD lookerPeriodMs = ACCEPT_LOOKER_PERIOD,
                            int idleLimitSeconds = ACCEPT_IDLE_LIMIT);
    ~CKespTcpServer() override;

    void OnNotifyError(PRE_IO_CONTEXT* context, DWORD bytes, ULONG_PTR key, DWORD error) override;
    void OnTimeout() override;
    int OnAccept(PRE_IO_CONTEXT* context) override;
    int OnClose(PRE_IO_CONTEXT* context) override;
    virtual int AllocContext(PRE_IO_CONTEXT** context);
    virtual int FreeContext(PRE_IO_CONTEXT* context);

    // The caller holds the accept lock.
    int PostAcceptSock(int count);
    void RemoveAccept(PRE_IO_CONTEXT* context);
    // The looker's scan: closes idle accepts, posts accepts when none is posted.
    void LookAccepts();

    // Ends the looker's timer. A derived service calls it first in its destructor, before
    // it frees the contexts that the posted-accept list points to.
    void StopLooker();

    DWORD PostedAccepts() const { return m_accepts.count.load(); }

    CRITICAL_SECTION m_acceptLock;
    NodeList<PRE_IO_CONTEXT*> m_accepts;
    LONG volatile m_lookerCounter = 0;

    const bool m_lookerOn;
    const DWORD m_lookerPeriodMs;
    const int m_idleLimitSeconds;

private:
    void StartLooker();  // once, after the first accepts are posted
    static unsigned LookerThread(void* arg);

    HANDLE m_lookerStop = nullptr;
    HANDLE m_lookerThread = nullptr;
};
