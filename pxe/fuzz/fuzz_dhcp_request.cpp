// A datagram as port 67 receives it: the option index, the decision over a small lease
// table and the reply built in place in a buffer of the service's size.
#include <cstdint>
#include <cstring>
#include <vector>

#include "pxe/DhcpPacket.h"
#include "pxe/DhcpRules.h"
#include "pxe/VeltaMem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > PXE_BUFFER_SIZE) return 0;
    static LeaseTable* table = [] {
        auto* t = new LeaseTable;
        t->Init(ntohl(inet_addr("192.168.1.2")), ntohl(inet_addr("255.255.255.0")), 4, ntohl(inet_addr("192.168.1.3")));
        return t;
    }();
    // The datagram's own bytes first, in the receive buffer, as the service holds it.
    std::vector<uint8_t> buffer(PXE_BUFFER_SIZE);
    std::memcpy(buffer.data(), data, size);
    DhcpRequestInfo info;
    info.data = buffer.data();
    info.length = static_cast<DWORD>(size);
    info.capacity = static_cast<DWORD>(buffer.size());
    // The parse alone over exactly the datagram's bytes, so any read past them is caught.
    std::vector<uint8_t> exact(data, data + size);
    DhcpRequestInfo alone;
    alone.data = exact.data();
    alone.length = static_cast<DWORD>(size);
    ParseDhcpRequest(&alone);
    if (!ParseDhcpRequest(&info)) return 0;
    DhcpDecision decision = DecideDhcp(info, *table, inet_addr("192.168.1.3"));
    if (decision.verdict == DHCP_ANSWER_OFFER || decision.verdict == DHCP_ANSWER_ACK) {
        DhcpReplyValues values;
        values.serverIp = inet_addr("192.168.1.3");
        values.mask = inet_addr("255.255.255.0");
        values.leaseMinutes = 2880;
        values.hostName = "omra";
        values.bootFile = "pxelinux.0";
        FillDhcpReply(&info, decision.verdict == DHCP_ANSWER_OFFER ? DHCP_OFFER : DHCP_ACK, decision.yiaddr, values);
    }
    return 0;
}
