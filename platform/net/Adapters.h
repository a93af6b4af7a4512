// The machine's IPv4 adapters (loopback excluded, in interface-index order).
#pragma once

#include <ctime>

#include "platform/kernel/WinTypes.h"
#include "platform/kernel/WinError.h"

#define MAX_ADAPTER_NAME_LENGTH 256
#define MAX_ADAPTER_DESCRIPTION_LENGTH 128
#define MAX_ADAPTER_ADDRESS_LENGTH 8
#define MIB_IF_TYPE_OTHER 1
#define MIB_IF_TYPE_ETHERNET 6

struct IP_ADDRESS_STRING {
    char String[16];
};
typedef IP_ADDRESS_STRING IP_MASK_STRING;

struct IP_ADDR_STRING {
    IP_ADDR_STRING* Next;
    IP_ADDRESS_STRING IpAddress;
    IP_MASK_STRING IpMask;
    DWORD Context;
};
typedef IP_ADDR_STRING* PIP_ADDR_STRING;

struct IP_ADAPTER_INFO {
    IP_ADAPTER_INFO* Next;
    DWORD ComboIndex;
    char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
    char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
    UINT AddressLength;
    BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
    DWORD Index;
    UINT Type;
    UINT DhcpEnabled;
    PIP_ADDR_STRING CurrentIpAddress;
    IP_ADDR_STRING IpAddressList;
    IP_ADDR_STRING GatewayList;
    IP_ADDR_STRING DhcpServer;
    BOOL HaveWins;
    IP_ADDR_STRING PrimaryWinsServer;
    IP_ADDR_STRING SecondaryWinsServer;
    time_t LeaseObtained;
    time_t LeaseExpires;
};
typedef IP_ADAPTER_INFO* PIP_ADAPTER_INFO;

// ERROR_BUFFER_OVERFLOW (111) with *outBufLen set to the size needed when the buffer is
// missing or short; ERROR_NO_DATA (232) when no adapter but loopback has an address.
// Each adapter carries its MAC and its first address and mask.
DWORD GetAdaptersInfo(PIP_ADAPTER_INFO adapterInfo, ULONG* outBufLen);

namespace platform {

// No Windows counterpart: a broadcast service binds 0.0.0.0, since on Linux a socket bound
// to a unicast address receives no limited broadcast, and is tied here, before its bind,
// to the interface holding address (network order; any of the interface's addresses), so
// that it receives only what arrives there and sends out of it, also without a default
// route. 0, WSAEADDRNOTAVAIL (10049) when no interface holds the address, or the error.
int BindToAdapter(UINT_PTR s, ULONG address);

}  // namespace platform
