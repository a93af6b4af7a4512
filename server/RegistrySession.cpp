/*
 * Makes, clears and hands back session nodes and copies those in use for a reader. A node is
 * cleared through Update, which holds the busy lock, and Snapshot reads under the same lock, so a
 * copy never shows a half-cleared session.
 */
#include "server/RegistrySession.h"

#include <new>

namespace {

void Clear(ClientSession& s) {
    s.group = nullptr;
    s.startTime = SYSTEMTIME{};
    s.startTick = 0;
    s.state = 0;
    s.progress = 0;
    s.speedValue = 0;
    s.macText[0] = 0;
    s.ipText[0] = 0;
    s.firstFile.clear();
}

}  // namespace

CRegistrySession::~CRegistrySession() {
    ScopedLock lock(&m_allLock);
    // Has to happen in this destructor: once it ends, a virtual call from the base class no longer
    // reaches this FreeNode.
    for (auto* node = m_all.head; node; node = node->next) FreeNode(node->value);
}

ClientSession* CRegistrySession::NewNode() {
    auto* session = new (std::nothrow) ClientSession();
    if (!session) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return session;
}

void CRegistrySession::FreeNode(ClientSession* session) { delete session; }

void CRegistrySession::ResetNode(ClientSession* session) {
    if (!session) return;
    Update(session, Clear);
}

void CRegistrySession::ReleaseSession(ClientSession* session) {
    if (!session) return;
    Update(session, Clear);
    ReturnNode(session);
}

std::vector<ClientSessionView> CRegistrySession::Snapshot() {
    std::vector<ClientSessionView> out;
    ScopedLock lock(&m_busyLock);
    for (auto* node = m_busy.head; node; node = node->next) {
        const ClientSession& s = *node->value;
        out.push_back(ClientSessionView{s.state, s.progress, s.macText, s.ipText, s.firstFile, s.startTime, s.startTick});
    }
    return out;
}
