// The registry's record of one client that asked to download, and the pool of them. The
// console walks the pool's busy list under its busy lock and reads the shown fields, so
// every write of those fields (the reset included) happens under that lock too.
#pragma once

#include <string>
#include <vector>

#include "platform/Win32.h"
#include "runtime/MemNodeMgr.h"

struct DownloadGroup;

enum ClientSessionState : DWORD {
    SESSION_REGISTERED = 0,
    SESSION_DOWNLOAD = 1,
    SESSION_RECEIVING = 2,
    SESSION_RECEIVE_END = 3,
    SESSION_RECOVERING = 4,
    SESSION_SUCCEEDED = 5,
    SESSION_FAILED = 6,
};

struct ClientSession {
    DownloadGroup* group = nullptr;
    SYSTEMTIME startTime{};
    DWORD startTick = 0;
    DWORD state = SESSION_REGISTERED;
    DWORD progress = 0;
    DWORD speedValue = 0;
    char macText[32] = {};
    char ipText[32] = {};
    std::string firstFile;
};

// What the console shows of a session, copied under the lock.
struct ClientSessionView {
    DWORD state = 0;
    DWORD progress = 0;
    std::string mac;
    std::string ip;
    std::string firstFile;
    SYSTEMTIME startTime{};
    DWORD startTick = 0;
};

class CRegistrySession : public CMemNodeMgr<ClientSession*> {
public:
    ~CRegistrySession() override;

    ClientSession* NewNode() override;
    void FreeNode(ClientSession* session) override;
    // Under the busy lock: GetIdleNode lists a session before it resets it.
    void ResetNode(ClientSession* session) override;

    // Runs change(session) under the busy lock.
    template <class Change>
    void Update(ClientSession* session, Change change) {
        ScopedLock lock(&m_busyLock);
        change(*session);
    }
    // Reset under the busy lock, then busy list to idle list, never both locks at once.
    void ReleaseSession(ClientSession* session);
    // The sessions in use, as the console reads them.
    std::vector<ClientSessionView> Snapshot();
    DWORD BusyCount() const { return m_busy.count.load(); }
};
