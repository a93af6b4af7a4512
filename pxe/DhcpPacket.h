// DHCP datagrams in the BOOTP layout (numbers big-endian): the option index of a request
// and the reply built in place in the request's own buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Win32.h"

#define DHCP_SERVER_PORT 67
#define DHCP_CLIENT_PORT 68

#define DHCP_OP 0
#define DHCP_CIADDR 12
#define DHCP_YIADDR 16
#define DHCP_SIADDR 20
#define DHCP_GIADDR 24
#define DHCP_CHADDR 28
#define DHCP_SNAME 44
#define DHCP_FILE 108
#define DHCP_FILE_SIZE 128
#define DHCP_COOKIE 236
#define DHCP_OPTIONS 240

#define DHCP_BOOTREPLY 2

#define DHCP_OPTION_PAD 0
#define DHCP_OPTION_MASK 1
#define DHCP_OPTION_ROUTER 3
#define DHCP_OPTION_DNS 6
#define DHCP_OPTION_LOG_SERVER 7
#define DHCP_OPTION_HOST_NAME 15
#define DHCP_OPTION_VENDOR 43
#define DHCP_OPTION_NETBIOS 44
#define DHCP_OPTION_REQUESTED_IP 50
#define DHCP_OPTION_LEASE_TIME 51
#define DHCP_OPTION_MESSAGE_TYPE 53
#define DHCP_OPTION_SERVER_ID 54
#define DHCP_OPTION_RENEWAL_TIME 58
#define DHCP_OPTION_REBINDING_TIME 59
#define DHCP_OPTION_END 255

#define DHCP_DISCOVER 1
#define DHCP_OFFER 2
#define DHCP_REQUEST 3
#define DHCP_DECLINE 4
#define DHCP_ACK 5
#define DHCP_RELEASE 7

// The longest reply: 240 bytes of header and the option table with a 255-byte host name.
#define DHCP_MAX_REPLY 555

// One received datagram and the index of its options: each pointer designates an option's
// code byte and is set only for an option that lies whole inside the datagram.
struct DhcpRequestInfo {
    uint8_t* data = nullptr;
    DWORD length = 0;    // the datagram's length
    DWORD capacity = 0;  // the buffer's size, at least DHCP_MAX_REPLY
    const uint8_t* options[256] = {};
    const uint8_t* subOptions[256] = {};  // inside option 43; filled, not consulted
};

// Walks length bytes of options into the index (the sub-option index when subOptions);
// an option that runs past the end stops the walk and is not recorded.
void ParseOptions(DhcpRequestInfo* info, const uint8_t* bytes, size_t length, bool subOptions);
// Clears the indexes and parses the datagram's options; false when it has no more than
// the 240 header bytes.
bool ParseDhcpRequest(DhcpRequestInfo* info);

// Option 53's value, or -1 when it is absent.
int DhcpMessageType(const DhcpRequestInfo& info);
// Options 50 and 54: an address (network order) when the value has at least 4 bytes.
bool DhcpOptionAddress(const DhcpRequestInfo& info, int code, ULONG* address);

// A 4-byte address field (network order) of the datagram.
ULONG GetDhcpAddress(const DhcpRequestInfo& info, size_t offset);
void PutDhcpAddress(DhcpRequestInfo* info, size_t offset, ULONG address);
const uint8_t* DhcpClientMac(const DhcpRequestInfo& info);

// What every reply announces; addresses in network order.
struct DhcpReplyValues {
    ULONG serverIp = 0;
    ULONG mask = 0;
    int leaseMinutes = 0;
    const char* hostName = "";
    const char* bootFile = "";
};
// From offset 240 the reply options in table order; returns the reply's total length.
size_t BuildReplyOptions(DhcpRequestInfo* info, int messageType, const DhcpReplyValues& values);
// Turns the request into the reply: boot file, op, yiaddr, siaddr, then the options; the
// other fields (ciaddr among them) keep the request's values. Returns the length.
size_t FillDhcpReply(DhcpRequestInfo* info, int messageType, ULONG yiaddr, const DhcpReplyValues& values);
