// The recover service: a client that missed packets of an image file names the file once
// per connection and then asks for each missing packet from an offset, receiving one data
// message of at most 4062 bytes per request. The listener accepts connections, opens the
// named file and queues packet requests; the send task reads the bytes and sends them.
#pragma once

#include <atomic>

#include "imagestore/DataFile.h"
#include "netruntime/KespTcpServer.h"
#include "netruntime/ThreadPoolMgt.h"
#include "server/ServerConfig.h"
#include "server/messages/Messages.h"

class CRecoverListenServer : public CKespTcpServer, public ITask {
public:
    // The context pool (4096-byte buffers) and the queue pair belong to the caller and
    // outlive the listener.
    CRecoverListenServer(const ServerConfig& config, CServerMemRes* pool, RecoverQueues* queues);
    // Deletes the image objects of the connections still open and closes their sockets;
    // the pool itself stays its owner's.
    ~CRecoverListenServer() override;

    int Init();
    int Run() override;
    // Sets the stop flag, wakes a request waiting for a record, and ends one worker's loop.
    void Stop() override;

    int OnRecv(PRE_IO_CONTEXT* context) override;
    int OnSend(PRE_IO_CONTEXT* context) override;
    int AllocContext(PRE_IO_CONTEXT** context) override;
    // Closing a connection: its image object deleted, its socket closed, the context back
    // in the pool, once.
    int FreeContext(PRE_IO_CONTEXT* context) override;

    int OnRecoverFileReq(PRE_IO_CONTEXT* context);
    int OnRecoverReq(PRE_IO_CONTEXT* context);

    static CKESPDataFile* FileOf(PRE_IO_CONTEXT* context) { return static_cast<CKESPDataFile*>(context->user); }

    std::atomic<bool> m_stop{false};

private:
    int CloseConnection(PRE_IO_CONTEXT* context);
    // The file request's answer: 0, -1 (no image object for the name) or the open's error.
    int OpenRequestedFile(PRE_IO_CONTEXT* context, std::string_view name);

    const ServerConfig& m_config;
    CServerMemRes* m_pool;
    RecoverQueues* m_queues;
};

class CRecoverSendThread : public ITask {
public:
    // Requests come with their connection's context, which the listener's pool holds; the
    // data goes out through the listener, whose completion port the connection is on.
    CRecoverSendThread(CRecoverListenServer* listener, RecoverQueues* queues);
    ~CRecoverSendThread() override;

    int Run() override;
    // Sets the stop flag and wakes one waiting worker.
    void Stop() override;

    int HandleRequest(Recover_Info* request);

    std::atomic<bool> m_stop{false};

private:
    CRecoverListenServer* m_listener;
    RecoverQueues* m_queues;
    // One worker at a time waits on the work queue's semaphore; the others wait here.
    CRITICAL_SECTION m_waitGate;
};

// Posts the data message in the context's buffer; a pending send is a success.
int SendRecoverData(CNetServer* server, PRE_IO_CONTEXT* context);
