// Socket classes: the Winsock start-up object, one socket per object (TCP with AcceptEx,
// UDP), and helpers for options, connecting and send loops that send every byte.
// Every function returns 0 or a Winsock error code; ports and addresses are in network
// byte order unless a name says otherwise.
#pragma once

#include <string>

#include "platform/Win32.h"

// "a.b.c.d" of an address in network byte order.
std::string AddressText(ULONG address);

class CWinSockInit {
public:
    CWinSockInit();
    ~CWinSockInit();
};

class CNet {
public:
    explicit CNet(bool overlapped) : m_overlapped(overlapped) {}
    virtual ~CNet();
    CNet(const CNet&) = delete;
    CNet& operator=(const CNet&) = delete;

    // A new socket of the object's kind, not stored in the object.
    virtual SOCKET CreateSocket() = 0;
    // ip text or null for any address.
    virtual int BindAddress(const char* ip, USHORT port) = 0;

    int Bind(USHORT port, ULONG ip);
    int SetReuseAddr();
    int JoinMulticast(ULONG group, USHORT port);
    int DisableMulticastLoop();
    int LeaveMulticast(ULONG group);
    int CheckSendBuffer();

    SOCKET m_socket = INVALID_SOCKET;
    ULONG m_bindIp = 0;
    USHORT m_bindPort = 0;
    ULONG m_multicastGroup = 0;
    USHORT m_multicastPort = 0;
    bool m_overlapped;

protected:
    SOCKET NewSocket(int type, int protocol) const;
};

class CTcpNet : public CNet {
public:
    explicit CTcpNet(bool overlapped);

    SOCKET CreateSocket() override;
    int BindAddress(const char* ip, USHORT port) override;

    int Listen(USHORT port, ULONG ip, int backlog);
    // One AcceptEx: the first size - 64 bytes of buffer take the first data, the last 64
    // the two addresses.
    int AsynAccept(SOCKET acceptSocket, char* buffer, DWORD size, OVERLAPPED* overlapped, DWORD* bytes);

    LPFN_ACCEPTEX m_acceptEx = nullptr;
    LPFN_GETACCEPTEXSOCKADDRS m_getAcceptExSockaddrs = nullptr;

private:
    int ListenAs(USHORT port, ULONG ip, int backlog, const char* ipText);
};

class CUdpNet : public CNet {
public:
    explicit CUdpNet(bool overlapped);
    // The client's form: an overlapped socket bound at once to any address at port.
    explicit CUdpNet(USHORT port);

    SOCKET CreateSocket() override;
    int BindAddress(const char* ip, USHORT port) override;

    int RaiseRecvBuffer(int minimum);
};

// The rule behind CheckSendBuffer and RaiseRecvBuffer: the buffer option becomes at least
// minimum bytes (a signed comparison); a value already there is left alone.
int EnsureBufferAtLeast(SOCKET s, int option, int minimum);

int SetBroadcast(SOCKET s);
int ConnectSocket(SOCKET s, ULONG ip, USHORT port);
int SendToAll(SOCKET s, const char* data, DWORD length, const sockaddr_in* to);
int SendAll(SOCKET s, const char* data, DWORD length);
// 0 when readable, -1 on time-out, else the Winsock error; INFINITE waits for ever.
int WaitReadable(SOCKET s, DWORD milliseconds);
