// The Winsock 2 subset: IPv4 sockets, options by their Winsock names and values,
// overlapped transfers completing on completion ports, AcceptEx, select, name helpers.
#pragma once

// The C library declares fd_set, FD_* and timeval in nearly every translation unit; take
// them in first so that the Winsock fd_set below can replace the name safely.
#include <sys/select.h>
#include <sys/types.h>

#include "platform/kernel/WinTypes.h"
#include "platform/kernel/WinError.h"

// INVALID_SOCKET has all bits set and the type is unsigned, so a test such as s < 0 can never be
// true. Compare with INVALID_SOCKET to find a failed socket or accept.
typedef UINT_PTR SOCKET;
typedef void* PVOID;
typedef int* LPINT;
#define INVALID_SOCKET (static_cast<SOCKET>(~static_cast<SOCKET>(0)))
#define SOCKET_ERROR (-1)

// ---- constants (Winsock values) ----
#define AF_UNSPEC 0
#define AF_INET 2
#define PF_INET AF_INET
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_IP 0
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

#define INADDR_ANY 0x00000000u
// The INADDR_ values are in host order, so they need htonl before they go into s_addr: loopback
// 0x7f000001 is stored as the bytes 127, 0, 0, 1.
#define INADDR_LOOPBACK 0x7f000001u
#define INADDR_BROADCAST 0xffffffffu
#define INADDR_NONE 0xffffffffu

// Linux numbers its levels and options differently (its SOL_SOCKET is 1), so these values must be
// translated before they reach the kernel.
#define SOL_SOCKET 0xffff
#define SO_DEBUG 0x0001
#define SO_ACCEPTCONN 0x0002
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_BROADCAST 0x0020
#define SO_LINGER 0x0080
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
#define SO_UPDATE_ACCEPT_CONTEXT 0x700B
#define SO_CONNECT_TIME 0x700C
// SO_DEBUG has the same number. Only the level passed beside it, IPPROTO_TCP or SOL_SOCKET, tells
// the two apart, so a lookup must use both.
#define TCP_NODELAY 0x0001

#define IP_TTL 4
#define IP_MULTICAST_IF 9
#define IP_MULTICAST_TTL 10
#define IP_MULTICAST_LOOP 11
#define IP_ADD_MEMBERSHIP 12
#define IP_DROP_MEMBERSHIP 13

#define MSG_OOB 0x1
#define MSG_PEEK 0x2

#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

#define WSA_FLAG_OVERLAPPED 0x01

#define FIONREAD 0x4004667Fu
// The top bit is set in an unsigned constant while ioctlsocket takes a long, hence the cast that
// callers write.
#define FIONBIO 0x8004667Eu
#define SIO_GET_EXTENSION_FUNCTION_POINTER 0xC8000006u

// ---- records ----
struct in_addr {
    union {
        struct {
            UCHAR s_b1, s_b2, s_b3, s_b4;
        } S_un_b;
        struct {
            USHORT s_w1, s_w2;
        } S_un_w;
        ULONG S_addr;
    } S_un;
};
// As a macro this rewrites each later use of the word s_addr, so no other variable or field can
// carry that name after this header.
#define s_addr S_un.S_addr
typedef in_addr IN_ADDR;

struct sockaddr {
    USHORT sa_family;
    CHAR sa_data[14];
};
typedef sockaddr SOCKADDR;
typedef sockaddr* PSOCKADDR;
typedef sockaddr* LPSOCKADDR;

struct sockaddr_in {
    short sin_family;
    // Port and address are kept in network order. Port 80 is stored through htons and reads back
    // as 0x5000 on a little-endian machine.
    USHORT sin_port;
    in_addr sin_addr;
    // Pads the record to 2 + 2 + 4 + 8 = 16 bytes, the size of sockaddr, to which callers cast it.
    CHAR sin_zero[8];
};
typedef sockaddr_in SOCKADDR_IN;
typedef sockaddr_in* PSOCKADDR_IN;
typedef sockaddr_in* LPSOCKADDR_IN;

struct ip_mreq {
    in_addr imr_multiaddr;
    in_addr imr_interface;
};

struct linger {
    // Both fields are 16 bits wide, where the Linux record of this name has ints, so it cannot be
    // handed to the kernel unchanged.
    USHORT l_onoff;
    USHORT l_linger;
};

struct hostent {
    char* h_name;
    char** h_aliases;
    short h_addrtype;
    short h_length;
    char** h_addr_list;
};
#define h_addr h_addr_list[0]
typedef hostent HOSTENT;

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
typedef WSADATA* LPWSADATA;

struct WSABUF {
    // The length comes first and is a ULONG, whereas iovec has the pointer first and a size_t, so
    // an array of these must be converted before a readv or writev.
    ULONG len;
    CHAR* buf;
};
typedef WSABUF* LPWSABUF;

typedef OVERLAPPED WSAOVERLAPPED;
typedef OVERLAPPED* LPWSAOVERLAPPED;
typedef void (*LPWSAOVERLAPPED_COMPLETION_ROUTINE)(DWORD error, DWORD bytes, LPWSAOVERLAPPED overlapped,
                                                   DWORD flags);
typedef void* LPWSAPROTOCOL_INFOA;
typedef unsigned int GROUP;


#define WSAID_ACCEPTEX \
    { 0xb5367df1, 0xcbac, 0x11cf, { 0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92 } }
#define WSAID_GETACCEPTEXSOCKADDRS \
    { 0xb5367df2, 0xcbac, 0x11cf, { 0x95, 0xca, 0x00, 0x80, 0x5f, 0x48, 0xa1, 0x92 } }

// The parameters must stay the same as those of AcceptEx below, because callers reach that
// function through a pointer of this type.
typedef BOOL (*LPFN_ACCEPTEX)(SOCKET listenSocket, SOCKET acceptSocket, PVOID outputBuffer,
                              DWORD receiveDataLength, DWORD localAddressLength,
                              DWORD remoteAddressLength, LPDWORD bytesReceived, LPOVERLAPPED overlapped);
typedef void (*LPFN_GETACCEPTEXSOCKADDRS)(PVOID outputBuffer, DWORD receiveDataLength,
                                          DWORD localAddressLength, DWORD remoteAddressLength,
                                          sockaddr** localSockaddr, LPINT localSockaddrLength,
                                          sockaddr** remoteSockaddr, LPINT remoteSockaddrLength);

// The Winsock fd_set: a counted array of sockets, served by poll, so socket values have
// no numeric limit.
#ifndef FD_SETSIZE_WINSOCK
#define FD_SETSIZE_WINSOCK 64
#endif
struct WinsockFdSet {
    // Only the first fd_count entries count. FD_ZERO resets just this number and leaves the array
    // as it was, so a new set must be zeroed before its first FD_SET.
    u_int fd_count;
    SOCKET fd_array[FD_SETSIZE_WINSOCK];
};
#undef fd_set
#define fd_set WinsockFdSet
#undef FD_SETSIZE
#define FD_SETSIZE FD_SETSIZE_WINSOCK
int __WSAFDIsSet(SOCKET s, WinsockFdSet* set);
#undef FD_ZERO
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#define FD_ZERO(set) ((set)->fd_count = 0)
#define FD_ISSET(s, set) __WSAFDIsSet(static_cast<SOCKET>(s), (set))
#define FD_SET(s, set) platform::FdSetAdd(static_cast<SOCKET>(s), (set))
#define FD_CLR(s, set) platform::FdSetRemove(static_cast<SOCKET>(s), (set))
namespace platform {
void FdSetAdd(SOCKET s, WinsockFdSet* set);
void FdSetRemove(SOCKET s, WinsockFdSet* set);
}  // namespace platform

// ---- functions ----
int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();
// Shares one value with GetLastError, so read it before another call can replace it.
int WSAGetLastError();

SOCKET socket(int af, int type, int protocol);
SOCKET WSASocketA(int af, int type, int protocol, LPWSAPROTOCOL_INFOA info, GROUP g, DWORD flags);
#define WSASocket WSASocketA
int closesocket(SOCKET s);
int bind(SOCKET s, const sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
int connect(SOCKET s, const sockaddr* name, int namelen);
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
int shutdown(SOCKET s, int how);
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
// Overloads the C library's select; the type of the set pointers picks this one. The sets carry
// their own counts, so callers may pass 0 as nfds. They come back holding the ready sockets and
// must be filled again before the next call.
int select(int nfds, WinsockFdSet* readfds, WinsockFdSet* writefds, WinsockFdSet* exceptfds,
           const timeval* timeout);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int ioctlsocket(SOCKET s, long cmd, u_long* argp);

// The swap is unconditional, which is right for little-endian machines: htons(0x1234) gives
// 0x3412. Swapping twice restores the value, so both directions share one body.
inline ULONG htonl(ULONG v) { return __builtin_bswap32(v); }
inline USHORT htons(USHORT v) { return __builtin_bswap16(v); }
inline ULONG ntohl(ULONG v) { return __builtin_bswap32(v); }
inline USHORT ntohs(USHORT v) { return __builtin_bswap16(v); }
ULONG inet_addr(const char* cp);
char* inet_ntoa(in_addr in);  // a per-thread buffer, as on Windows
int gethostname(char* name, int namelen);
hostent* gethostbyname(const char* name);  // a per-thread record, as on Windows

int WSAIoctl(SOCKET s, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
             DWORD outBufferSize, LPDWORD bytesReturned, LPWSAOVERLAPPED overlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine);
int WSASend(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesSent, DWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine);
int WSASendTo(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesSent, DWORD flags,
              const sockaddr* to, int tolen, LPWSAOVERLAPPED overlapped,
              LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine);
int WSARecv(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesRecvd, LPDWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine);
int WSARecvFrom(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesRecvd, LPDWORD flags,
                sockaddr* from, LPINT fromlen, LPWSAOVERLAPPED overlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE completionRoutine);

// Also reachable through WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER), as the programs do.
BOOL AcceptEx(SOCKET listenSocket, SOCKET acceptSocket, PVOID outputBuffer, DWORD receiveDataLength,
              DWORD localAddressLength, DWORD remoteAddressLength, LPDWORD bytesReceived,
              LPOVERLAPPED overlapped);
// Takes the buffer and the same three lengths that were given to AcceptEx, since they determine
// where in the buffer the two addresses lie.
void GetAcceptExSockaddrs(PVOID outputBuffer, DWORD receiveDataLength, DWORD localAddressLength,
                          DWORD remoteAddressLength, sockaddr** localSockaddr, LPINT localSockaddrLength,
                          sockaddr** remoteSockaddr, LPINT remoteSockaddrLength);
