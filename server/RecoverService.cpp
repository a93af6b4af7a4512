/*
 * Serves chunks of image files to clients over accepted connections. A connection first names a
 * file, which is opened and kept in its context's user field, and then asks for a packet and
 * offset. The listener decodes each request; a packet request travels in a record through the work
 * queue to a send worker, which reads the chunk into the connection's own buffer and sends it, and
 * the record returns to the idle queue. The next receive is posted only after a send has finished,
 * so listener and worker take turns with a context and need no lock on it.
 */
#include "server/RecoverService.h"

#include <new>

#include "disk/records/RecordName.h"
#include "runtime/Lock.h"
#include "runtime/LogFile.h"
#include "server/SendGroup.h"

namespace {

constexpr int RECOVER_BACKLOG = 50;
constexpr int RECOVER_ACCEPTS = 20;
// The longest single wait on either queue before the stop flag is looked at again.
constexpr DWORD RECORD_WAIT_MS = 5000;

// Request and reply share this one buffer, so building a reply overwrites the request.
uint8_t* Bytes(PRE_IO_CONTEXT* context) { return reinterpret_cast<uint8_t*>(context->buffer); }

}  // namespace

// ---- the listener ----

CRecoverListenServer::CRecoverListenServer(const ServerConfig& config, CServerMemRes* pool, RecoverQueues* queues)
    : m_config(config), m_pool(pool), m_queues(queues) {}

CRecoverListenServer::~CRecoverListenServer() {
    // The looker walks accepts whose contexts live in the pool.
    StopLooker();
    if (!m_pool) return;
    ScopedLock lock(&m_pool->m_allLock);
    // The contexts stay with the pool; only the image objects and sockets they hold are released.
    // Clearing both fields keeps a later user of the pool from freeing them a second time.
    for (auto* node = m_pool->m_all.head; node; node = node->next) {
        PRE_IO_CONTEXT* context = node->value;
        delete FileOf(context);
        context->user = nullptr;
        if (context->socket != INVALID_SOCKET) {
            closesocket(context->socket);
            context->socket = INVALID_SOCKET;
        }
    }
}

int CRecoverListenServer::Init() {
    // A null pool or queue set is refused before the port is opened. Init returns 0 or an error
    // code.
    int rc = m_pool && m_queues ? CNetServer::Init(m_config.recoverPort, m_config.recoverAddress, RECOVER_BACKLOG)
                                : ERROR_INVALID_PARAMETER;
    if (rc == 0) {
        ScopedLock lock(&m_acceptLock);
        rc = PostAcceptSock(RECOVER_ACCEPTS);
    }
    if (rc != 0) g_LogFile.WriteLog(LOG_ERR, "recover listen init failed(%d).\n", rc);
    return rc;
}

int CRecoverListenServer::Run() {
    g_LogFile.WriteLog(LOG_DBG, "recover listen thread ----------------------------------- start \n");
    int rc = WorkLoop(INFINITE);
    g_LogFile.WriteLog(LOG_DBG, "recover listen thread ----------------------------------- end \n");
    return rc;
}

void CRecoverListenServer::Stop() {
    // The flag goes up before the semaphore is released, so a thread woken in OnRecoverReq finds
    // its loop condition false.
    m_stop = true;
    // A request waiting for a record sees the flag now, not at the end of its wait.
    if (m_queues && m_queues->idle.m_semaphore) ReleaseSemaphore(m_queues->idle.m_semaphore, 1, nullptr);
    PostExitNotify();
}

int CRecoverListenServer::CloseConnection(PRE_IO_CONTEXT* context) { return FreeContext(context); }

// Returns 0 even on failure, because errors are settled here by closing the connection. Each path
// ends with an operation posted on the context, the context handed to a worker, or the context
// freed, and nothing may touch it after that.
int CRecoverListenServer::OnRecv(PRE_IO_CONTEXT* context) {
    MsgHeader h;
    FrameState state = CheckFrame(Bytes(context), context->dataLength, context->capacity, &h);
    if (FrameWantsMore(state)) {
        // A request may come in pieces: the next receive appends.
        context->offset = context->dataLength;
        if (AsynRecvData(context) != 0) CloseConnection(context);
        return 0;
    }
    if (state != FrameState::Complete) {
        if (state == FrameState::BadHeader)
            g_LogFile.WriteLog(LOG_ERR, "msg is invaild(%08X/%08X/%08X) \n", h.magic, h.type, h.length);
        g_LogFile.WriteLog(LOG_ERR, "recover recv error message length %d head(%08X,%d,%d). \n", context->dataLength,
                           h.magic, h.type, h.length);
        CloseConnection(context);
        return 0;
    }
    // A request that came in pieces left offset at the end of an earlier piece; the next operation
    // starts at the front of the buffer again.
    context->offset = 0;
    if (h.type == VELTA_MSG_RECOVER_FILE_REQ) return OnRecoverFileReq(context);
    if (h.type == VELTA_MSG_RECOVER_REQ) {
        // A packet request carries no file name, so it depends on an earlier file request on the
        // same connection.
        if (FileOf(context)) return OnRecoverReq(context);
        g_LogFile.WriteLog(LOG_ERR,
                           "recv client VELTA_MSG_RECOVER_REQ msg length %d, but no file error, close connect.\n",
                           context->dataLength);
    } else {
        // Nothing else is spoken here; an idle connection would only hold its context.
        g_LogFile.WriteLog(LOG_ERR, "recover recv message type %d, close connect.\n", h.type);
    }
    CloseConnection(context);
    return 0;
}

// Returns 0 or an error that the caller sends to the client as the result; it does not close the
// connection itself.
int CRecoverListenServer::OpenRequestedFile(PRE_IO_CONTEXT* context, std::string_view name) {
    // One image object per connection: a second request replaces the first.
    delete FileOf(context);
    context->user = nullptr;
    std::string path = m_config.downloadFolder + "\\" + std::string(name);
    // The name comes from the client, so it is checked before the path built from it is opened.
    if (!IsSafeRecordName(name.data(), name.size())) {
        g_LogFile.WriteLog(LOG_ERR, "refused file name [%s].\n", std::string(name).c_str());
        return -1;
    }
    std::unique_ptr<CKESPDataFile> file = OpenImageFile(path);
    if (!file) return -1;
    int rc = file->OpenRead();
    // The context takes the object even when OpenRead failed; the next file request or FreeContext
    // deletes it.
    context->user = file.release();
    if (rc == 0)
        g_LogFile.WriteLog(LOG_DBG, "send file %s recover response. \n", path.c_str());
    else
        g_LogFile.WriteLog(LOG_ERR, "recover open file %s failed(%d). \n", path.c_str(), rc);
    return rc;
}

int CRecoverListenServer::OnRecoverFileReq(PRE_IO_CONTEXT* context) {
    std::string_view name;
    // Acted on only when the whole request is there with its name ended inside it.
    if (!DecodeRecoverFileReq(Bytes(context), context->dataLength, &name)) {
        g_LogFile.WriteLog(LOG_ERR, "recover recv bad file request of %d bytes, close connect.\n", context->dataLength);
        CloseConnection(context);
        return 0;
    }
    // The name is only a view, so the file is opened before the reply is built over the request's
    // bytes.
    int result = OpenRequestedFile(context, name);
    // A refused name gives -1, which goes out as 0xFFFFFFFF. The connection stays open, so the
    // client may ask for another file.
    context->dataLength = BuildRecoverFileRes(Bytes(context), static_cast<uint32_t>(result));
    context->offset = 0;
    int rc = AsynSendData(context);
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "accpet finished, post recv failed(%d)!, close connect(%p,%d)! \n", rc,
                           static_cast<void*>(context), static_cast<int>(context->socket));
        CloseConnection(context);
    }
    return 0;
}

int CRecoverListenServer::OnRecoverReq(PRE_IO_CONTEXT* context) {
    RecoverReq request;
    if (!DecodeRecoverReq(Bytes(context), context->dataLength, &request)) {
        g_LogFile.WriteLog(LOG_ERR, "recover recv bad packet request of %d bytes, close connect.\n",
                           context->dataLength);
        CloseConnection(context);
        return 0;
    }
    Recover_Info* record = nullptr;
    // The supply of idle records limits how many requests are under way. When none is free, this
    // thread waits in rounds of 5000 ms until a worker returns one or the listener is stopped.
    while (!m_stop) {
        record = m_queues->idle.WaitPop(RECORD_WAIT_MS);
        if (record) break;
        g_LogFile.WriteLog(LOG_DBG, "no elem in recover message ilde queue. \n");
    }
    // Reached without a record only when the listener is stopping.
    if (!record) {
        CloseConnection(context);
        return 0;
    }
    // Everything is filled in before the push. After it a worker may already have sent the data,
    // freed the context or recycled the record, so neither is used here again.
    record->packet = request.packet;
    record->offset = request.offset;
    record->context = context;
    g_LogFile.WriteLog(LOG_DBG, "recv client VELTA_MSG_RECOVER_REQ msg, packet %u start offset %u .\n",
                       request.packet, request.offset);
    // The next receive follows the data message's send.
    m_queues->work.Push(record);
    return 0;
}

// Both kinds of reply end up here, the file result and the data chunk. Offset 0 makes the next
// request land at the start of the buffer.
int CRecoverListenServer::OnSend(PRE_IO_CONTEXT* context) {
    context->offset = 0;
    int rc = AsynRecvData(context);
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "send finished, post recv ailed(%d)!, close connect %p! \n", rc,
                           static_cast<void*>(context));
        CloseConnection(context);
    }
    return 0;
}

int CRecoverListenServer::AllocContext(PRE_IO_CONTEXT** context) {
    *context = m_pool ? m_pool->GetIdleNode() : nullptr;
    if (!*context) {
        DWORD err = GetLastError();
        // The last error can be 0, for instance when there is no pool; the fallback keeps the
        // failure from looking like success.
        return static_cast<int>(err ? err : ERROR_NOT_ENOUGH_MEMORY);
    }
    (*context)->socket = INVALID_SOCKET;
    return 0;
}

int CRecoverListenServer::FreeContext(PRE_IO_CONTEXT* context) {
    if (!context) return 0;
    // The image object goes before the context is returned, since the pool may then hand the
    // context to another connection.
    delete FileOf(context);
    context->user = nullptr;
    m_pool->ReleaseContext(context);
    return 0;
}

// ---- the send task ----

CRecoverSendThread::CRecoverSendThread(CRecoverListenServer* listener, RecoverQueues* queues)
    : m_listener(listener), m_queues(queues) {
    InitializeCriticalSection(&m_waitGate);
}

CRecoverSendThread::~CRecoverSendThread() { DeleteCriticalSection(&m_waitGate); }

int CRecoverSendThread::Run() {
    g_LogFile.WriteLog(LOG_DBG, "recover handle thread ----------------------------------- start \n");
    while (!m_stop) {
        Recover_Info* record = nullptr;
        {
            // A release of the layer's semaphore wakes every thread waiting on it: with
            // all the task's workers there, each request would wake them all. Behind the
            // gate one waits, takes a request and lets the next wait while it works.
            ScopedLock gate(&m_waitGate);
            // Looked at again because Stop may have run while this thread waited at the gate.
            if (m_stop) break;
            record = m_queues->work.WaitPop(RECORD_WAIT_MS);
        }
        // An empty wait is a timeout or a wake-up from Stop; the loop condition tells which.
        if (!record) continue;
        int rc = HandleRequest(record);
        if (rc != 0) {
            g_LogFile.WriteLog(LOG_ERR, "recover read file error(%d), close client cennect! \n", rc);
            // The context is freed only on failure. After a successful send it belongs to the
            // pending operation, and OnSend carries on with it.
            m_listener->FreeContext(record->context);
        }
        record->context = nullptr;
        // The record goes back after success and failure alike; a lost one would leave fewer for
        // OnRecoverReq, and with none left it would wait until the stop.
        m_queues->idle.Push(record);
    }
    g_LogFile.WriteLog(LOG_DBG, "recover handle thread ----------------------------------- end \n");
    return 0;
}

void CRecoverSendThread::Stop() {
    m_stop = true;
    // One release is enough: the gate lets a single worker wait on the semaphore, and once it
    // leaves, those behind it find m_stop set.
    if (m_queues->work.m_semaphore) ReleaseSemaphore(m_queues->work.m_semaphore, 1, nullptr);
}

int CRecoverSendThread::HandleRequest(Recover_Info* request) {
    PRE_IO_CONTEXT* context = request->context;
    CKESPDataFile* file = CRecoverListenServer::FileOf(context);
    if (!file) {
        g_LogFile.WriteLog(LOG_ERR, "file data not exist.\n");
        return -1;
    }
    uint8_t* buffer = Bytes(context);
    uint32_t chunk = 0;
    // The chunk is read straight to its final place behind the head, which is built once the
    // chunk's length is known, so no second copy is needed. The space for the head is taken off
    // the capacity to keep the read inside the buffer.
    int rc = file->ReadPacketAt(request->packet, request->offset, buffer + DATA_HEAD_LENGTH,
                                context->capacity - DATA_HEAD_LENGTH, &chunk);
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "read file %s packet %u start offset %u error. \n", file->GetPath().c_str(),
                           request->packet, request->offset);
        return rc;
    }
    context->dataLength = BuildDataMsg(buffer, request->packet, file->GetPacketLength(request->packet),
                                       request->offset, chunk, nullptr, 0, 0);
    rc = SendRecoverData(m_listener, context);
    if (rc != 0) g_LogFile.WriteLog(LOG_ERR, "send recover data to client failed(%u).\n", static_cast<unsigned>(rc));
    // Only the request is read here: once the send is posted, the listener may already be using
    // the context again.
    g_LogFile.WriteLog(LOG_DBG, "recover handle request(%u:%u).\n", request->packet, request->offset);
    return rc;
}

// On failure the context stays with the caller. Run frees it through the returned error, so
// freeing it here as well would release it twice.
int SendRecoverData(CNetServer* server, PRE_IO_CONTEXT* context) {
    context->offset = 0;
    int rc = server->AsynSendData(context);
    if (rc != 0)
        g_LogFile.WriteLog(LOG_ERR, "recover post send data request failed(%d), close connect(%p,%d). \n", rc,
                           static_cast<void*>(context), static_cast<int>(context->socket));
    return rc;
}
