// The DHCP server's decisions, apart from sockets: what a request is answered with, and
// whether the settings leave the server something to announce.
#pragma once

#include <string>

#include "pxe/DhcpPacket.h"
#include "pxe/LeaseTable.h"

enum DhcpVerdict {
    DHCP_ANSWER_OFFER,           // a DISCOVER: offer yiaddr
    DHCP_ANSWER_ACK,             // a REQUEST for the MAC's lease: acknowledge yiaddr
    DHCP_SILENT_ADDRESS_EXISTS,  // a DISCOVER that already states an address in yiaddr
    DHCP_SILENT_POOL_FULL,       // no address left for the MAC
    DHCP_SILENT_OTHER_SERVER,    // a REQUEST whose server identifier is another server
    DHCP_SILENT_NOT_LEASED,      // a REQUEST for an address that is not the MAC's lease
    DHCP_SILENT_NO_TYPE,         // no option 53
    DHCP_DECLINED,               // the MAC's lease dropped for the run
    DHCP_DECLINE_IGNORED,        // a DECLINE of anything but the MAC's lease
    DHCP_RELEASED,
    DHCP_UNSUPPORTED,
};

struct DhcpDecision {
    DhcpVerdict verdict;
    ULONG yiaddr = 0;     // network order; the address answered or concerned
    int messageType = -1;
};

// Decides over a parsed request; changes nothing in the datagram. serverIp in network order.
DhcpDecision DecideDhcp(const DhcpRequestInfo& info, LeaseTable& table, ULONG serverIp);

// An address text as the settings hold it (the forms inet_addr takes; "255.255.255.255"
// is an address too); address in network order.
bool TextToAddress(const std::string& text, ULONG* address);
// An address the server may announce to PCs: neither 0, all ones nor loopback (network order).
bool IsAnnounceableAddress(ULONG address);
