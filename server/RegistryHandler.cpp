/*
 * Serves the registry connections of download clients on completion port workers. OnRecv checks
 * the frame in the context's buffer and passes a complete request to the handler for its type,
 * which updates the client's session, tells the sink and builds the reply over the request in the
 * same buffer. OnSend then posts the next receive, so a connection alternates between one request
 * and one reply. A download request hangs a session on context->user and joins it to a group; the
 * later requests depend on that session, and FreeContext undoes both. Init must come first, as it
 * creates the context pool and the control connection.
 */
#include "server/RegistryHandler.h"

#include <cstdio>
#include <new>

#include "configdb/CommException.h"
#include "runtime/Lock.h"
#include "runtime/LogFile.h"

namespace {

// Request and reply share these bytes, so whatever is needed from a request has to be used before
// a Build call overwrites it.
uint8_t* Bytes(PRE_IO_CONTEXT* context) { return reinterpret_cast<uint8_t*>(context->buffer); }

std::string PeerText(const PRE_IO_CONTEXT* context) { return AddressText(context->peerAddr.sin_addr.s_addr); }

// Fills every field before the session is attached to its connection. The group stays null until
// one is found, and the texts are cut to their arrays if too long.
void FillSession(ClientSession& s, const DownloadReq& request, const PRE_IO_CONTEXT* context) {
    s.group = nullptr;
    s.state = SESSION_DOWNLOAD;
    s.firstFile.assign(request.names[0]);
    s.progress = 0;
    s.speedValue = 0;
    s.startTick = GetTickCount();
    GetLocalTime(&s.startTime);
    std::snprintf(s.ipText, sizeof(s.ipText), "%s", PeerText(context).c_str());
    std::snprintf(s.macText, sizeof(s.macText), "%s", FormatMac(request.mac).c_str());
}

// A connection that ends before its client sent a result has failed.
void MarkEnded(ClientSession& s) {
    // A result already set is kept. A client that reported the end of receiving but never finished
    // is in SESSION_RECEIVE_END and so becomes failed. Running this twice, from OnClose and then
    // FreeContext, changes nothing the second time.
    if (s.state != SESSION_SUCCEEDED && s.state != SESSION_FAILED) s.state = SESSION_FAILED;
}

}  // namespace

// The handler table is indexed by message type minus VELTA_MSG_REGISTRY_INFO_REQ, so its entries
// must stay in the order of the type numbers. The groups start without a control connection, which
// Init supplies.
CRegistryHandler::CRegistryHandler(const ServerConfig& config, IKespServerIFNotify* sink, DWORD controlTimeoutMs)
    : m_config(config),
      m_sink(sink),
      m_controlTimeoutMs(controlTimeoutMs),
      m_handlers{&CRegistryHandler::OnRegistryInfoReq, &CRegistryHandler::OnDownloadReq,
                 &CRegistryHandler::OnRecoverServerReq, &CRegistryHandler::OnFinishReq,
                 &CRegistryHandler::OnRecvDoneReport, &CRegistryHandler::OnProgressReport,
                 &CRegistryHandler::OnSpeedDownReq, &CRegistryHandler::OnSpeedUpReq},
      m_groups(config, nullptr) {}

CRegistryHandler::~CRegistryHandler() {
    // The looker walks the accept list, whose contexts go with the pool.
    StopLooker();
    // There is no pool if Init was not run or could not allocate it.
    if (m_pool) m_pool->CloseAllSockets();
    m_pool.reset();
    m_control.reset();
}

int CRegistryHandler::Init() {
    // With nothrow a failed allocation gives null, which is turned into an error code below.
    m_pool.reset(new (std::nothrow) CServerMemRes(REGISTRY_BUFFER_SIZE));
    m_control.reset(new (std::nothrow) CSendControlConn(m_config.multiControlPort, m_controlTimeoutMs));
    if (!m_pool || !m_control) {
        g_LogFile.WriteLog(LOG_ERR, "init registry handler,allocate failed(%d)\n", ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The groups get their control connection before the port is opened, so it is in place when
    // the first download request arrives.
    m_groups.SetControl(m_control.get());
    int rc = CNetServer::Init(m_config.registryPort, 0, 50);
    if (rc == 0) {
        ScopedLock lock(&m_acceptLock);
        rc = PostAcceptSock(ACCEPT_POST_COUNT);
    }
    // Covers both steps above: rc is either the error of opening the port or that of posting the
    // accepts.
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "init registry handler failed(%d)\n", rc);
        return rc;
    }
    // The accepts are already posted at this point; an error here still makes Init fail for its
    // caller.
    rc = ConnectSendServer(m_control.get());
    if (rc != 0) g_LogFile.WriteLog(LOG_ERR, "connect send server failed(%d)\n", rc);
    return rc;
}

int CRegistryHandler::Run() {
    g_LogFile.WriteLog(LOG_DBG, "registry message thread --------------------------------- start \n");
    // The wait has no timeout, so an idle worker stays in the loop until it is told to exit.
    int rc = WorkLoop(INFINITE);
    g_LogFile.WriteLog(LOG_DBG, "registry message thread --------------------------------- end \n");
    return rc;
}

void CRegistryHandler::Stop() {
    // The control connection is missing when Init did not get as far as creating it.
    if (m_control) m_control->Shutdown();
    PostExitNotify();
}

// Runs the sink on the calling worker, so the client's reply waits until the sink returns. Without
// a sink nothing happens, and after an exception the request goes on as if the sink had returned
// normally; the text in what only names the event in the log.
template <class Call>
void CRegistryHandler::Notify(const char* what, Call call) {
    if (!m_sink) return;
    // The console writes to its database here; a failure there must not end this thread.
    try {
        call(m_sink);
    } catch (const Q5580::StdLib::comm_exception& e) {
        // This exception type also carries the function, file and line of the failure, which the
        // more general handlers below cannot log.
        g_LogFile.WriteLog(LOG_ERR, "notify %s failed: %s (%s, %s:%d)\n", what, e.what(), e.Function().c_str(),
                           e.File().c_str(), e.Line());
    } catch (const std::exception& e) {
        g_LogFile.WriteLog(LOG_ERR, "notify %s failed: %s\n", what, e.what());
    } catch (...) {
        g_LogFile.WriteLog(LOG_ERR, "notify %s failed.\n", what);
    }
}

// Only reports a failed post and leaves the context alone. The error travels back through the
// handler to OnRecv, which releases the connection.
int CRegistryHandler::RecvAgain(PRE_IO_CONTEXT* context) {
    int rc = AsynRecvData(context);
    if (rc != 0)
        g_LogFile.WriteLog(LOG_ERR, "recv handle error,post recv request(%d,%p) failed(%d). \n",
                           static_cast<int>(context->socket), static_cast<void*>(context), rc);
    return rc;
}

// Sends from the start of the buffer. The next receive is posted by OnSend, so a handler returning
// this result must not post one itself.
int CRegistryHandler::Reply(PRE_IO_CONTEXT* context, uint32_t length) {
    context->dataLength = length;
    context->offset = 0;
    return AsynSendData(context);
}

// For a request whose frame is complete but whose body does not decode. The connection stays open,
// and since OnRecv has already set the offset to 0, the next request overwrites this one.
int CRegistryHandler::DropRequest(PRE_IO_CONTEXT* context) {
    MsgHeader h = ReadMsgHeader(Bytes(context));
    g_LogFile.WriteLog(LOG_ERR, "[%08X]recv error msg type %d length %d from [%s : %u ]! \n",
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(context)), h.type, h.length,
                       PeerText(context).c_str(), ntohs(context->peerAddr.sin_port));
    return RecvAgain(context);
}

// A true result makes the caller return -1, which ends the connection. Asking at the registry and
// download requests is enough, because the later requests need a session that only an accepted
// download creates.
bool CRegistryHandler::Refused(PRE_IO_CONTEXT* context, const uint8_t* mac) {
    if (!IsRefusedMac(m_config, mac)) return false;
    g_LogFile.WriteLog(LOG_NOR, "refused client %s [%s : %u], connection released.\n", FormatMac(mac).c_str(),
                       PeerText(context).c_str(), ntohs(context->peerAddr.sin_port));
    return true;
}

// An incomplete frame waits for more bytes, a bad one is discarded, and a complete one goes to its
// handler. On each path a failure releases the context here, so handlers must not free it
// themselves.
int CRegistryHandler::OnRecv(PRE_IO_CONTEXT* context) {
    MsgHeader h;
    FrameState state = CheckFrame(Bytes(context), context->dataLength, context->capacity, &h);
    int rc = 0;
    if (FrameWantsMore(state)) {
        // A request may come in several segments: the next receive appends.
        context->offset = context->dataLength;
        rc = RecvAgain(context);
    } else if (state != FrameState::Complete) {
        if (state == FrameState::BadHeader)
            g_LogFile.WriteLog(LOG_ERR, "msg is invaild(%08X/%08X/%08X) \n", h.magic, h.type, h.length);
        g_LogFile.WriteLog(LOG_ERR, "recv error message length %d head(%08X,%d,%d). \n", context->dataLength, h.magic,
                           h.type, h.length);
        // What arrived is dropped whole.
        context->offset = 0;
        rc = RecvAgain(context);
    } else {
        // Reset before the handler runs, because some handlers post a receive straight away and it
        // must start at the front of the buffer.
        context->offset = 0;
        // This range check also guards the table index below. A complete message of any other type
        // is skipped without an answer, and the connection stays.
        if (h.type < VELTA_MSG_REGISTRY_INFO_REQ || h.type > VELTA_MSG_SPEED_UP_REQ) {
            rc = RecvAgain(context);
        } else {
            Handler handler = m_handlers[h.type - VELTA_MSG_REGISTRY_INFO_REQ];
            // After a zero result an operation is pending on the context and another worker may
            // already be handling its completion, so it must not be touched again. A failure is
            // settled by the release, so it is not passed on.
            if ((this->*handler)(context) != 0) FreeContext(context);
            return 0;
        }
    }
    if (rc != 0) FreeContext(context);
    return rc;
}

// Needs no session, so a client may ask for the settings before it requests a download.
int CRegistryHandler::OnRegistryInfoReq(PRE_IO_CONTEXT* context) {
    const uint8_t* mac = nullptr;
    if (!DecodeRegistryInfoReq(Bytes(context), context->dataLength, &mac)) return DropRequest(context);
    if (Refused(context, mac)) return -1;
    // The sink reads the hardware address directly from the request, so it has to be called before
    // the reply is built over it.
    Notify("client register", [&](IKespServerIFNotify* sink) {
        sink->OnClientRegister(context->peerAddr.sin_addr.s_addr, Bytes(context) + MSG_HEADER_SIZE,
                               &m_config.settings.rule_group);
    });
    const RuleGroup& rule = m_config.settings.rule_group;
    return Reply(context, BuildRegistryInfoRes(Bytes(context), m_config.speedRangeLow, m_config.speedRangeHigh,
                                               m_config.retryPercent, m_config.retryCount,
                                               static_cast<uint32_t>(rule.write_speed),
                                               static_cast<uint32_t>(rule.send_speed)));
}

// Unlike the other handlers, this one ends the connection when the request does not decode. Once
// the session is attached, each failure just returns -1 and leaves the undoing to FreeContext.
int CRegistryHandler::OnDownloadReq(PRE_IO_CONTEXT* context) {
    g_LogFile.WriteLog(LOG_DBG, "receive download request message. \n");
    DownloadReq request;
    if (!DecodeDownloadReq(Bytes(context), context->dataLength, &request)) {
        g_LogFile.WriteLog(LOG_ERR, "invalid download request of %d bytes from [%s : %u], connection released.\n",
                           context->dataLength, PeerText(context).c_str(), ntohs(context->peerAddr.sin_port));
        return -1;
    }
    if (Refused(context, request.mac)) return -1;
    // One download per connection: a second one would leave the session in two groups.
    if (Session(context)) {
        g_LogFile.WriteLog(LOG_ERR, "second download request from [%s : %u] refused, connection released.\n",
                           PeerText(context).c_str(), ntohs(context->peerAddr.sin_port));
        return -1;
    }
    ClientSession* session = m_sessions.GetIdleNode();
    if (!session) {
        g_LogFile.WriteLog(LOG_ERR, "allocate session failed!\n");
        return -1;
    }
    // The session is whole before the group is looked for, so that a request forming no
    // group leaves a complete history row.
    m_sessions.Update(session, [&](ClientSession& s) { FillSession(s, request, context); });
    // From here on FreeContext finds the session and releases it, even if no group is formed.
    context->user = session;

    uint32_t members = 0;
    DownloadGroup* group = m_groups.FindOrCreateGroup(request, &members);
    if (!group) {
        m_sessions.Update(session, [](ClientSession& s) { s.state = SESSION_FAILED; });
        return -1;
    }
    // Recorded only after the group is found. From now on the session holds a membership that must
    // be given up exactly once, by a finish, a receive end or FreeContext.
    m_sessions.Update(session, [&](ClientSession& s) {
        s.group = group;
        s.state = SESSION_RECEIVING;
    });
    // The count comes from FindOrCreateGroup; 1 means that this client is the group's first.
    if (members == 1) g_LogFile.WriteLog(LOG_DBG, "first create file db.\n");
    g_LogFile.WriteLog(LOG_DBG, "get group %s member count %d.\n", AddressText(group->address).c_str(), members);
    g_LogFile.WriteLog(LOG_NOR, "recv client msg -> download [%s] \n", group->names[0].c_str());
    Notify("download start", [&](IKespServerIFNotify* sink) { sink->OnDownloadStart(session); });

    uint32_t length = BuildDownloadRes(Bytes(context), context->capacity, group->address, group->port,
                                       static_cast<uint32_t>(group->files.size()), group->infoBlock.get(),
                                       group->infoLength);
    // No reply could be built. The client is already a member, so the release that follows this -1
    // also takes it out of the group.
    if (length == 0) return -1;
    return Reply(context, length);
}

int CRegistryHandler::OnRecoverServerReq(PRE_IO_CONTEXT* context) {
    const uint8_t* mac = nullptr;
    std::string_view name;
    if (!DecodeRecoverServerReq(Bytes(context), context->dataLength, &mac, &name)) return DropRequest(context);
    // A connection without an accepted download has no session and is closed.
    ClientSession* session = Session(context);
    if (!session) return -1;
    // The port is kept in network byte order, so it is converted for the log but goes into the
    // reply as it is. On a little-endian machine port 80 would otherwise be logged as 20480.
    g_LogFile.WriteLog(LOG_NOR, "recv client recover request message, recover server [%s : %u] \n",
                       AddressText(m_config.recoverAddress).c_str(), ntohs(m_config.recoverPort));
    m_sessions.Update(session, [](ClientSession& s) { s.state = SESSION_RECOVERING; });
    Notify("recover start", [&](IKespServerIFNotify* sink) { sink->OnRecoverStart(session); });
    return Reply(context,
                 BuildAddressRes(Bytes(context), VELTA_MSG_RECOVER_SERVER_RES, m_config.recoverAddress,
                                 m_config.recoverPort));
}

int CRegistryHandler::OnFinishReq(PRE_IO_CONTEXT* context) {
    FinishReq request;
    if (!DecodeFinishReq(Bytes(context), context->dataLength, &request)) return DropRequest(context);
    ClientSession* session = Session(context);
    if (!session) return -1;
    // The group is left while the session still points to it. The pointer is then cleared, so the
    // later release does not give up the same membership again.
    m_groups.LeaveGroup(session->group);
    m_sessions.Update(session, [&](ClientSession& s) {
        s.group = nullptr;
        // With 97 as the last reported progress, result 0 stores 100 and success, while any other
        // result keeps the 97 and stores failure.
        if (request.result == 0) {
            s.state = SESSION_SUCCEEDED;
            s.progress = 100;
        } else {
            s.state = SESSION_FAILED;
        }
    });
    // Called after the update, so the sink sees the final state. The session itself lives on until
    // the connection is released.
    Notify("client finish", [&](IKespServerIFNotify* sink) { sink->OnClientFinish(session); });
    const uint8_t* m = request.mac;
    g_LogFile.WriteLog(LOG_NOR, "recv client %02X:%02X:%02X:%02X:%02X:%02X finisded message! \n", m[0], m[1], m[2],
                       m[3], m[4], m[5]);
    return Reply(context, BuildHeaderOnlyRes(Bytes(context), VELTA_MSG_FINISH_RES));
}

// Ends the membership but not the session: SESSION_RECEIVE_END is not a result, so a finish
// request must still follow for the download to count as succeeded.
int CRegistryHandler::OnRecvDoneReport(PRE_IO_CONTEXT* context) {
    ReportReq request;
    if (!DecodeReportReq(Bytes(context), context->dataLength, &request)) return DropRequest(context);
    ClientSession* session = Session(context);
    if (!session) return -1;
    m_groups.LeaveGroup(session->group);
    m_sessions.Update(session, [](ClientSession& s) {
        s.group = nullptr;
        s.state = SESSION_RECEIVE_END;
    });
    Notify("receive end", [&](IKespServerIFNotify* sink) { sink->OnReceiveEnd(session); });
    return Reply(context, BuildHeaderOnlyRes(Bytes(context), VELTA_MSG_RECV_DONE_RES));
}

int CRegistryHandler::OnProgressReport(PRE_IO_CONTEXT* context) {
    ReportReq request;
    if (!DecodeReportReq(Bytes(context), context->dataLength, &request)) return DropRequest(context);
    ClientSession* session = Session(context);
    if (!session) return -1;
    // Only the progress changes; the state stays as it was and the sink is not told.
    m_sessions.Update(session, [&](ClientSession& s) { s.progress = request.value; });
    return Reply(context, BuildHeaderOnlyRes(Bytes(context), VELTA_MSG_PROGRESS_RES));
}

int CRegistryHandler::OnSpeedDownReq(PRE_IO_CONTEXT* context) { return OnSpeedReq(context, VELTA_MSG_SPEED_DOWN_RES); }

int CRegistryHandler::OnSpeedUpReq(PRE_IO_CONTEXT* context) { return OnSpeedReq(context, VELTA_MSG_SPEED_UP_RES); }

// Both directions store their value in the same session field and differ only in the reply type. A
// session is required even when speed control is off, and in that case the client gets no reply.
int CRegistryHandler::OnSpeedReq(PRE_IO_CONTEXT* context, uint32_t replyType) {
    ReportReq request;
    if (!DecodeReportReq(Bytes(context), context->dataLength, &request)) return DropRequest(context);
    ClientSession* session = Session(context);
    if (!session) return -1;
    // Without speed control the request is only taken off the connection.
    if (!m_config.speedControl) return RecvAgain(context);
    m_sessions.Update(session, [&](ClientSession& s) { s.speedValue = request.value; });
    return Reply(context, BuildHeaderOnlyRes(Bytes(context), replyType));
}

// The reply has gone out, so the connection turns back to receiving. Reply left the offset at 0,
// so the next request starts at the front of the buffer.
int CRegistryHandler::OnSend(PRE_IO_CONTEXT* context) {
    int rc = AsynRecvData(context);
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "send finish,post recv request(%d,%p) failed(%d). \n",
                           static_cast<int>(context->socket), static_cast<void*>(context), rc);
        FreeContext(context);
    }
    return rc;
}

int CRegistryHandler::OnClose(PRE_IO_CONTEXT* context) {
    if (ClientSession* session = Session(context)) m_sessions.Update(session, MarkEnded);
    g_LogFile.WriteLog(LOG_NOR, "server recv close connect(%p,%d) command.\n", static_cast<void*>(context),
                       static_cast<int>(context->socket));
    // The context leaves the accept list before it goes back to the pool, so the list does not
    // keep a pointer to a context that may be reused.
    RemoveAccept(context);
    FreeContext(context);
    return 0;
}

// A context from the pool may have served another connection, so its socket field is reset before
// it is handed out.
int CRegistryHandler::AllocContext(PRE_IO_CONTEXT** context) {
    *context = m_pool ? m_pool->GetIdleNode() : nullptr;
    if (!*context) {
        DWORD err = GetLastError();
        // The last error may be 0 even though no context was found; the fallback keeps this
        // failure from looking like success.
        return static_cast<int>(err ? err : ERROR_NOT_ENOUGH_MEMORY);
    }
    (*context)->socket = INVALID_SOCKET;
    return 0;
}

// The one place where a session ends, whether after a close, a failed post or a handler's error. A
// null context is accepted and ignored.
int CRegistryHandler::FreeContext(PRE_IO_CONTEXT* context) {
    if (!context) return 0;
    if (ClientSession* session = Session(context)) {
        // Detached first, so the session cannot be found and released through this context a
        // second time.
        context->user = nullptr;
        // Also a reset or a failed post ends the session as failed, unless it has its result.
        m_sessions.Update(session, MarkEnded);
        // The sink is told while the session and its group link are still intact. The pointer is
        // good only for this call, as the session is released just below.
        Notify("session release", [&](IKespServerIFNotify* sink) { sink->OnSessionRelease(session); });
        // The group is already null if a finish or receive end came before.
        m_groups.LeaveGroup(session->group);
        m_sessions.ReleaseSession(session);
    }
    // Comes last, because the pool may hand the context to a new connection from here on.
    m_pool->ReleaseContext(context);
    return 0;
}
