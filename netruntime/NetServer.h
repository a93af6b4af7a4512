// The completion port engine: one port and one socket object per service, per-operation
// contexts from a pool, and the virtual handlers the engine calls on each completion.
#pragma once

#include <memory>

#include "netruntime/Net.h"
#include "platform/Win32.h"
#include "runtime/MemNodeMgr.h"

enum IoState : DWORD {
    IO_STATE_NONE = 0,
    IO_STATE_ACCEPT = 2,
    IO_STATE_RECV = 3,
    IO_STATE_SEND = 4,
    IO_STATE_CLOSE = 5,
};

// One overlapped operation; its OVERLAPPED comes first, so the pointer a completion
// returns is the context itself.
struct PRE_IO_CONTEXT {
    OVERLAPPED overlapped;
    ULONG_PTR key;
    DWORD dataLength;
    SOCKET socket;
    sockaddr_in localAddr;
    sockaddr_in peerAddr;
    char* buffer;
    DWORD bytes;
    DWORD offset;
    DWORD capacity;
    DWORD state;
    void* user;
    WSABUF wsaBuf;
    DWORD byteCount;
    DWORD flags;
    INT addrLength;
};

class CCompleteIO {
public:
    CCompleteIO();
    // Drains what is queued (the contexts are not touched) and closes the port.
    virtual ~CCompleteIO();
    CCompleteIO(const CCompleteIO&) = delete;
    CCompleteIO& operator=(const CCompleteIO&) = delete;

    HANDLE m_port = nullptr;
};

class CNetServer {
public:
    explicit CNetServer(bool udp);
    virtual ~CNetServer();
    CNetServer(const CNetServer&) = delete;
    CNetServer& operator=(const CNetServer&) = delete;

    virtual int OnLoopExit(int code) { return code; }
    virtual int PostExitNotify();
    virtual void OnNotifyError(PRE_IO_CONTEXT* context, DWORD bytes, ULONG_PTR key, DWORD error);
    virtual void OnTimeout();
    virtual int OnAccept(PRE_IO_CONTEXT* context) { return AsynRecvData(context); }
    virtual int OnRecv(PRE_IO_CONTEXT* context) { return AsynRecvData(context); }
    virtual int OnSend(PRE_IO_CONTEXT* context) { return AsynRecvData(context); }
    virtual int OnClose(PRE_IO_CONTEXT* context);

    // port and ip in network order (ip 0: any); backlog for TCP services.
    int Init(USHORT port, ULONG ip, int backlog);
    int WorkLoop(DWORD timeout);
    // 0 handled, -1 exit packet, else the dequeue error. *portFailed tells a failure that
    // came without a context and was no time-out: the port itself is closed or broken.
    int GetNotify(DWORD timeout, bool* portFailed = nullptr);
    int CheckNotify(PRE_IO_CONTEXT* context, DWORD bytes, ULONG_PTR key);
    int DispatchIo(PRE_IO_CONTEXT* context);
    int AsynSendData(PRE_IO_CONTEXT* context);
    int AsynRecvData(PRE_IO_CONTEXT* context);
    int AssociateHandle(HANDLE handle);

    HANDLE Port() const { return m_completeIO ? m_completeIO->m_port : nullptr; }
    SOCKET Socket() const { return m_net ? m_net->m_socket : INVALID_SOCKET; }

    std::unique_ptr<CCompleteIO> m_completeIO;
    std::unique_ptr<CNet> m_net;
    bool m_udp;
    LONG volatile m_loopCount = 0;
};

class CServerMemRes : public CMemNodeMgr<PRE_IO_CONTEXT*> {
public:
    explicit CServerMemRes(DWORD bufferSize) : m_bufferSize(bufferSize) {}
    // Closes every context's socket and frees the contexts with their buffers. An owner
    // whose contexts borrow a shared socket (UDP services) closes that socket first, so
    // that no pending operation still points into a context.
    ~CServerMemRes() override;

    PRE_IO_CONTEXT* NewNode() override;
    void FreeNode(PRE_IO_CONTEXT* context) override;
    void ResetNode(PRE_IO_CONTEXT* context) override;

    void ReleaseContext(PRE_IO_CONTEXT* context);
    void CloseAllSockets();

    DWORD m_bufferSize;
};
