/*
 * Answers valid address queries with the registry's address and port, using a fixed set of
 * contexts that alternate between receiving and sending. Init opens the socket and posts the
 * receives, then Run serves completions until Stop posts the exit notice. OnRecv checks a datagram
 * and either sends the reply from the same context or posts its receive again; OnSend, OnClose and
 * OnNotifyError lead back to ReceiveAgain too. A context therefore has one operation pending at a
 * time, and it leaves this cycle only when a receive cannot be posted.
 */
#include "server/AddrQueryHandler.h"

#include <new>

#include "runtime/Lock.h"
#include "runtime/LogFile.h"
#include "server/messages/Messages.h"

namespace {

uint8_t* Bytes(PRE_IO_CONTEXT* context) { return reinterpret_cast<uint8_t*>(context->buffer); }

}  // namespace

// The registry's address and port stay in network byte order, which is why SendAddrQueryRes
// applies ntohs to the port before logging it.
CAddrQueryHandler::CAddrQueryHandler(const ServerConfig& config)
    : CNetServer(true),
      m_registryAddress(config.registryAddress),
      m_registryPort(config.registryPort),
      m_queryPort(config.queryPort) {}

CAddrQueryHandler::~CAddrQueryHandler() {
    // Closing the socket completes every posted receive; draining the port drops those
    // completions, so nothing refers to a context when the pool frees them.
    m_net.reset();
    m_completeIO.reset();
    if (!m_pool) return;
    {
        ScopedLock lock(&m_pool->m_allLock);
        // Walks m_all, not only the busy list, so that no context still holds the handle of the
        // socket closed above when the pool frees it.
        for (auto* node = m_pool->m_all.head; node; node = node->next) node->value->socket = INVALID_SOCKET;
    }
    m_pool.reset();
}

int CAddrQueryHandler::Init() {
    int rc = CNetServer::Init(m_queryPort, 0, ADDR_QUERY_RECEIVES);
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "build server failed(%d)\n", rc);
        return rc;
    }
    m_pool.reset(new (std::nothrow) CServerMemRes(QUERY_BUFFER_SIZE));
    if (!m_pool) {
        g_LogFile.WriteLog(LOG_ERR, "allocate memery resource failed(%d)\n", ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    for (int i = 0; i < ADDR_QUERY_RECEIVES; ++i) {
        PRE_IO_CONTEXT* context = m_pool->GetIdleNode();
        if (!context) {
            // The last error may be 0 here; the fallback keeps a failed Init from returning 0,
            // which means success.
            DWORD err = GetLastError();
            err = err ? err : ERROR_NOT_ENOUGH_MEMORY;
            g_LogFile.WriteLog(LOG_ERR, "get memery resource error:%d\n", err);
            return static_cast<int>(err);
        }
        context->socket = Socket();
        rc = PostReceive(context);
        if (rc != 0) {
            g_LogFile.WriteLog(LOG_ERR, "post receive request error:%d\n", rc);
            // Only the failing context goes back; those posted in earlier rounds stay pending
            // until the destructor closes the socket.
            ReturnContext(context);
            return rc;
        }
    }
    return 0;
}

int CAddrQueryHandler::Run() {
    g_LogFile.WriteLog(LOG_DBG, "find server --------------------------------------------- start \n");
    int rc = WorkLoop(INFINITE);
    g_LogFile.WriteLog(LOG_DBG, "find server --------------------------------------------- end \n");
    return rc;
}

int CAddrQueryHandler::PostReceive(PRE_IO_CONTEXT* context) {
    context->offset = 0;
    return AsynRecvData(context);
}

void CAddrQueryHandler::ReturnContext(PRE_IO_CONTEXT* context) {
    // The socket is the service's: the release must not close it.
    context->socket = INVALID_SOCKET;
    m_pool->ReleaseContext(context);
}

// On a nonzero result the context is already back in the pool, so the caller must not use it
// again.
int CAddrQueryHandler::ReceiveAgain(PRE_IO_CONTEXT* context, const char* failureFormat) {
    int rc = PostReceive(context);
    if (rc != 0) {
        // Logged before ReturnContext overwrites the socket. The format must take an int, a
        // pointer and an int, in that order.
        g_LogFile.WriteLog(LOG_ERR, failureFormat, static_cast<int>(context->socket), static_cast<void*>(context), rc);
        ReturnContext(context);
    }
    return rc;
}

int CAddrQueryHandler::OnRecv(PRE_IO_CONTEXT* context) {
    const uint8_t* data = Bytes(context);
    MsgHeader h;
    FrameState state = CheckFrame(data, context->dataLength, context->capacity, &h);
    if (state == FrameState::Short) {
        g_LogFile.WriteLog(LOG_ERR, "[%08X]recv error msg from [%s : %u ]! \n",
                           static_cast<unsigned>(reinterpret_cast<uintptr_t>(context)),
                           AddressText(context->peerAddr.sin_addr.s_addr).c_str(), ntohs(context->peerAddr.sin_port));
    } else if (state != FrameState::Complete) {
        if (state == FrameState::BadHeader)
            g_LogFile.WriteLog(LOG_ERR, "msg is invaild(%08X/%08X/%08X) \n", h.magic, h.type, h.length);
        g_LogFile.WriteLog(LOG_ERR, "recv error message length %d head(%08X,%d,%d). \n", context->dataLength, h.magic,
                           h.type, h.length);
    } else if (h.type == VELTA_MSG_ADDR_QUERY_REQ) {
        // A complete frame can still lack a valid body, so decoding must succeed before a reply is
        // sent; the reply does not depend on mac.
        const uint8_t* mac = nullptr;
        if (!DecodeAddrQueryReq(data, context->dataLength, &mac)) {
            g_LogFile.WriteLog(LOG_ERR, "recv error message length %d head(%08X,%d,%d). \n", context->dataLength,
                               h.magic, h.type, h.length);
        } else if (SendAddrQueryRes(context) == 0) {
            // The receive is posted again when the reply is out.
            return 0;
        }
    }
    // Rejected datagrams, other message types and replies that failed to start all end here, so
    // their context goes on receiving.
    return ReceiveAgain(context, "recv handle error,post recv request(%d,%p) failed(%d). \n");
}

int CAddrQueryHandler::SendAddrQueryRes(PRE_IO_CONTEXT* context) {
    std::string client = AddressText(context->peerAddr.sin_addr.s_addr);
    g_LogFile.WriteLog(LOG_DBG, "recv client [%s : %u] msg -> registry server [%s : %u ] \n", client.c_str(),
                       ntohs(context->peerAddr.sin_port), AddressText(m_registryAddress).c_str(),
                       ntohs(m_registryPort));
    // The reply overwrites the query in the same buffer, so data and mac in OnRecv no longer show
    // the request after this. peerAddr is left alone and still names the client.
    context->dataLength = BuildAddressRes(Bytes(context), VELTA_MSG_ADDR_QUERY_RES, m_registryAddress, m_registryPort);
    context->offset = 0;
    return AsynSendData(context);
}

int CAddrQueryHandler::OnSend(PRE_IO_CONTEXT* context) {
    return ReceiveAgain(context, "address server send finish,post recv request(%d,%p) failed(%d). \n");
}

// A zero-byte datagram. The socket is the service's, so nothing is closed here.
int CAddrQueryHandler::OnClose(PRE_IO_CONTEXT* context) {
    g_LogFile.WriteLog(LOG_ERR, "address server recv close connect(%p,%d) command.\n", static_cast<void*>(context),
                       static_cast<int>(context->socket));
    return ReceiveAgain(context, "recv handle error,post recv request(%d,%p) failed(%d). \n");
}

// A receive or send that failed (an oversized datagram, a reply to a closed port): the
// context receives again, so that twenty stay posted.
void CAddrQueryHandler::OnNotifyError(PRE_IO_CONTEXT* context, DWORD bytes, ULONG_PTR key, DWORD error) {
    g_LogFile.WriteLog(LOG_WRN, "GetNotify(%d) error(%d) (%p,%p,%d) \n",
                       context ? static_cast<int>(context->socket) : -1, error, static_cast<void*>(context),
                       reinterpret_cast<void*>(key), bytes);
    // Without a context there is no receive to renew; the log line above then shows -1 for the
    // socket.
    if (!context) return;
    ReceiveAgain(context, "recv handle error,post recv request(%d,%p) failed(%d). \n");
}
