/*
 * Turns a parsed request into a verdict, the address it concerns and its message type, and sends
 * nothing itself. DecideDhcp branches on option 53, and the lease table passed in is the state
 * that carries over from one request to the next. Datagrams and decisions hold addresses in
 * network order, the table in host order, hence the conversions around its calls.
 */
#include "pxe/DhcpRules.h"

namespace {

DhcpDecision Discover(const DhcpRequestInfo& info, LeaseTable& table) {
    ULONG yiaddr = GetDhcpAddress(info, DHCP_YIADDR);
    if (yiaddr != 0 && yiaddr != INADDR_BROADCAST) return {DHCP_SILENT_ADDRESS_EXISTS, yiaddr, DHCP_DISCOVER};
    // A requested address (option 50) or a stated ciaddr is only a wish: the table decides,
    // so a PC is never offered another's lease or an address outside the pool.
    ULONG address = 0;
    if (!table.Allocate(DhcpClientMac(info), &address)) return {DHCP_SILENT_POOL_FULL, 0, DHCP_DISCOVER};
    return {DHCP_ANSWER_OFFER, htonl(address), DHCP_DISCOVER};
}

DhcpDecision Request(const DhcpRequestInfo& info, LeaseTable& table, ULONG serverIp) {
    ULONG server = 0;
    // A REQUEST without a server identifier goes on to the lease check, as one that renews by
    // ciaddr does.
    if (DhcpOptionAddress(info, DHCP_OPTION_SERVER_ID, &server) && server != serverIp)
        return {DHCP_SILENT_OTHER_SERVER, server, DHCP_REQUEST};
    ULONG asked = GetDhcpAddress(info, DHCP_CIADDR);
    // Option 50 replaces ciaddr when present; otherwise asked has to keep the ciaddr.
    DhcpOptionAddress(info, DHCP_OPTION_REQUESTED_IP, &asked);
    if (asked == 0 || !table.Confirm(DhcpClientMac(info), ntohl(asked)))
        return {DHCP_SILENT_NOT_LEASED, asked, DHCP_REQUEST};
    return {DHCP_ANSWER_ACK, asked, DHCP_REQUEST};
}

DhcpDecision Decline(const DhcpRequestInfo& info, LeaseTable& table) {
    ULONG address = 0;
    if (DhcpOptionAddress(info, DHCP_OPTION_REQUESTED_IP, &address) &&
        table.Decline(DhcpClientMac(info), ntohl(address)))
        return {DHCP_DECLINED, address, DHCP_DECLINE};
    return {DHCP_DECLINE_IGNORED, address, DHCP_DECLINE};
}

}  // namespace

DhcpDecision DecideDhcp(const DhcpRequestInfo& info, LeaseTable& table, ULONG serverIp) {
    int type = DhcpMessageType(info);
    switch (type) {
        case -1:
            return {DHCP_SILENT_NO_TYPE, 0, -1};
        case DHCP_DISCOVER:
            return Discover(info, table);
        case DHCP_REQUEST:
            return Request(info, table, serverIp);
        case DHCP_DECLINE:
            return Decline(info, table);
        case DHCP_RELEASE:
            // The MAC alone picks the lease; ciaddr is merely reported.
            table.Release(DhcpClientMac(info));
            return {DHCP_RELEASED, GetDhcpAddress(info, DHCP_CIADDR), DHCP_RELEASE};
        default:
            return {DHCP_UNSUPPORTED, 0, type};
    }
}

bool TextToAddress(const std::string& text, ULONG* address) {
    ULONG a = inet_addr(text.c_str());
    if (a == INADDR_NONE && text != "255.255.255.255") return false;
    *address = a;
    return true;
}

bool IsAnnounceableAddress(ULONG address) {
    ULONG host = ntohl(address);
    return host != 0 && host != 0xFFFFFFFFu && (host >> 24) != 127;
}
