// The TFTP server: the listener on port 69 hands each read request to the transfer
// handler, which runs the DATA/ACK exchange on a socket of its own, connected to the
// client, and closes transfers that make no progress.
#pragma once

#include <memory>
#include <string>

#include "imagestore/RawFile.h"
#include "netruntime/NetServer.h"
#include "netruntime/ThreadPoolMgt.h"
#include "pxe/VeltaConfig.h"
#include "pxe/VeltaMem.h"
#include "runtime/MemNodeMgr.h"

#define TFTP_PORT 69
#define TFTP_POSTED_RECEIVES 100
#define TFTP_DEADLINE_MS 30000
#define TFTP_HANDLER_WAIT_MS 10000

// One transfer: the I/O context of its own socket, with the file and the block counters.
struct CClientSession : PRE_IO_CONTEXT {
    CClientSession();
    ~CClientSession();
    CClientSession(const CClientSession&) = delete;
    CClientSession& operator=(const CClientSession&) = delete;

    bool IsUsable() const { return buffer != nullptr; }
    void Reset();
    // Opens the file when none is open; then size, block count and current block (0)
    // follow the block size in force. 0 or the system error.
    int OpenFile(const char* path);
    // Reads the block after the current one when its wire number is number; 0, -1 (no
    // file, past the last block, another number) or the system error.
    int ReadBlock(uint16_t number);
    // Closes socket and file, each once.
    void Close();

    uint64_t fileSize = 0;
    uint64_t currentBlock = 0;  // the last block read for sending
    uint32_t blockSize = 512;
    uint64_t blockCount = 0;    // the number of the last block
    uint32_t timeout = 0;       // negotiated, kept, not used
    DWORD deadline = 0;         // tick count
    CRITICAL_SECTION lock;      // block counters, file and socket
    CRawFile file;
};

class CSessionMgr : public CMemNodeMgr<CClientSession*> {
public:
    // Closes every session's socket, then frees the sessions.
    ~CSessionMgr() override;
    CClientSession* NewNode() override;
    void FreeNode(CClientSession* session) override;
    void ResetNode(CClientSession* session) override;

    // Closes the busy sessions whose deadline has passed; each stays busy until its
    // pending operation completes with an error, whose handling releases it.
    void CheckTimeout();
};

class CTftpMsgHandle : public CNetServer, public ITask {
public:
    // deadlineMs: a transfer that sends nothing for that long is closed; waitMs: the
    // workers' completion wait, whose expiry drives the scan.
    explicit CTftpMsgHandle(const CVeltaConfig& config, DWORD deadlineMs = TFTP_DEADLINE_MS,
                            DWORD waitMs = TFTP_HANDLER_WAIT_MS);
    ~CTftpMsgHandle() override;

    void OnNotifyError(PRE_IO_CONTEXT* context, DWORD bytes, ULONG_PTR key, DWORD error) override;
    void OnTimeout() override;
    int OnRecv(PRE_IO_CONTEXT* context) override;
    int OnSend(PRE_IO_CONTEXT* context) override;
    int OnClose(PRE_IO_CONTEXT* context) override;

    void Stop() override { PostExitNotify(); }
    int Run() override;

    // A read request from peer: 0 when the transfer started, or failed once its session
    // existed; else the error code for the listener's answer.
    int CreateTransfer(const sockaddr_in& peer, const char* request, DWORD length);

    DWORD BusySessions() const { return m_sessions.m_busy.count.load(); }

    CSessionMgr m_sessions;
    LONG volatile m_timeoutCount = 0;

private:
    int HandleRead(CClientSession* session);
    int StartTransfer(CClientSession* session, const std::string& path, const uint8_t* options, size_t length);
    int OnAckMsg(CClientSession* session, uint16_t block);
    int SendDataMsg(CClientSession* session, uint16_t number);
    int SendOptionAck(CClientSession* session, const char* pairs, size_t length);
    int SendErrorMsg(CClientSession* session, uint16_t code, const char* text);
    // Sends what the session's buffer holds; a failed post releases the session.
    int Send(CClientSession* session);
    void Release(CClientSession* session);

    const CVeltaConfig& m_config;
    const DWORD m_deadlineMs;
    const DWORD m_waitMs;
};

class CTftp : public CNetServer, public ITask {
public:
    CTftp(const CVeltaConfig& config, CTftpMsgHandle* handler, USHORT port = TFTP_PORT);
    ~CTftp() override;

    int Init();

    void OnNotifyError(PRE_IO_CONTEXT* context, DWORD bytes, ULONG_PTR key, DWORD error) override;
    int OnRecv(PRE_IO_CONTEXT* context) override;
    int OnSend(PRE_IO_CONTEXT* context) override;
    int OnClose(PRE_IO_CONTEXT* context) override;

    void Stop() override { PostExitNotify(); }
    int Run() override;

    // Contexts out of the pool: the receives posted on port 69, and any answer in flight.
    DWORD ContextsInUse() const { return m_pool ? m_pool->m_busy.count.load() : 0; }

private:
    int OnReadRequest(PRE_IO_CONTEXT* context);
    int SendErrorMsg(PRE_IO_CONTEXT* context, uint16_t code, const char* text);
    // Posts the next receive; a context that cannot wait again goes back to the pool.
    void Repost(PRE_IO_CONTEXT* context);
    void ReleaseContext(PRE_IO_CONTEXT* context);

    const CVeltaConfig& m_config;
    CTftpMsgHandle* m_handler;  // not owned
    std::unique_ptr<CVeltaMem> m_pool;
    USHORT m_port;  // host order
};
