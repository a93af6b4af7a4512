// Internal to platform/: the socket engine behind the Winsock functions and the completion
// ports (PortCore.h). It is written against neutral types so that the Linux socket headers
// (NetEngineSocket.h and the NetEngine*.cpp files) and the Windows declarations
// (Sockets.h) never meet in one file.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/kernel/WinError.h"
#include "platform/kernel/WinTypes.h"

namespace platform {

class PortCore;

// Results: 0 success, WSA_IO_PENDING (997) for an operation left pending, else a
// Winsock error code. Addresses are IPv4 sockaddr_in bytes (the layout is the same on both
// systems); SOCKET values are UINT_PTR.

struct NetBuf {
    uint32_t len;
    char* buf;
};

enum class NetOpt {
    ReuseAddr,
    Broadcast,
    SndBuf,
    RcvBuf,
    RcvTimeo,
    SndTimeo,
    KeepAlive,
    Linger,
    Error,
    Type,
    ConnectTime,
    UpdateAcceptContext,
    AcceptConn,
    TcpNoDelay,
    IpTtl,
    MulticastIf,
    MulticastTtl,
    MulticastLoop,
    AddMembership,
    DropMembership,
};

int NetSocket(int type, bool overlapped, UINT_PTR* out);  // type 1 stream, 2 datagram
int NetClose(UINT_PTR s);
bool NetIsSocket(UINT_PTR s);
int NetBind(UINT_PTR s, const void* addr, int len);
int NetListen(UINT_PTR s, int backlog);
// Ties the socket to a network interface by name (Linux's SO_BINDTODEVICE).
int NetBindToDevice(UINT_PTR s, const char* device);
int NetConnect(UINT_PTR s, const void* addr, int len);
int NetAccept(UINT_PTR s, void* addr, int* len, UINT_PTR* out);
int NetShutdown(UINT_PTR s, int how);  // how: 0 receive, 1 send, 2 both
int NetSetOpt(UINT_PTR s, NetOpt opt, const void* value, int len);
int NetGetOpt(UINT_PTR s, NetOpt opt, void* value, int* len);
int NetSockName(UINT_PTR s, void* addr, int* len);
int NetSetNonBlocking(UINT_PTR s, bool on);
int NetBytesReadable(UINT_PTR s, uint32_t* count);

// Blocking (or non-blocking mode) transfers; *done is the byte count.
int NetSend(UINT_PTR s, const NetBuf* bufs, DWORD count, int flags, const void* to, int tolen, DWORD* done);
int NetRecv(UINT_PTR s, const NetBuf* bufs, DWORD count, int flags, void* from, int* fromlen, DWORD* done);

// Overlapped transfers: each success or pending result queues exactly one completion on
// the socket's port. from/fromlen (receives) must stay valid until the completion.
int NetSendAsync(UINT_PTR s, const NetBuf* bufs, DWORD count, int flags, const void* to, int tolen,
                 OVERLAPPED* ov, DWORD* done);
int NetRecvAsync(UINT_PTR s, const NetBuf* bufs, DWORD count, void* from, int* fromlen, OVERLAPPED* ov,
                 DWORD* done);
int NetAcceptEx(UINT_PTR listener, UINT_PTR acceptor, void* buffer, DWORD recvLen, DWORD localLen,
                DWORD remoteLen, OVERLAPPED* ov);
// Where the accept wrote the addresses into its buffer.
constexpr DWORD kAcceptAddrLen = 16;

int NetAssociate(UINT_PTR s, std::shared_ptr<PortCore> port, ULONG_PTR key);
// Runs the pending operations of a socket that an epoll set reported ready.
void NetProcessEvent(uint64_t id, uint32_t events);

// select over poll: events 1 read, 2 write, 4 except; the result is written back per entry.
struct NetPollEntry {
    UINT_PTR s;
    int events;
    int revents;
};
int NetPoll(NetPollEntry* entries, size_t count, int64_t timeoutMs, int* ready);

// The first IPv4 address of the adapter list (network order), or 0 when there is none.
uint32_t FirstAdapterAddress();

int NetHostName(char* name, int len);
// The first IPv4 address of a name (network order), 0 when there is none, or an error.
int NetResolve(const char* name, std::vector<uint32_t>* addrs);

}  // namespace platform
