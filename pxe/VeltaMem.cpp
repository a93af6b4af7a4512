#include "pxe/VeltaMem.h"

#include <set>

CVeltaMem::~CVeltaMem() {
    std::set<SOCKET> closed;
    EnterLock(&m_allLock);
    for (auto* node = m_all.head; node; node = node->next) {
        SOCKET s = node->value->socket;
        if (s == INVALID_SOCKET) continue;
        if (closed.insert(s).second) closesocket(s);
        node->value->socket = INVALID_SOCKET;
    }
    LeaveCriticalSection(&m_allLock);
}

void CVeltaMem::ForgetSocket(SOCKET s) {
    EnterLock(&m_allLock);
    for (auto* node = m_all.head; node; node = node->next)
        if (node->value->socket == s) node->value->socket = INVALID_SOCKET;
    LeaveCriticalSection(&m_allLock);
}

void CVeltaMem::ReturnBorrowed(PRE_IO_CONTEXT* context) {
    if (!context) return;
    context->socket = INVALID_SOCKET;
    ReturnNode(context);
}
