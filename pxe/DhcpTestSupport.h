// DHCP datagrams as the tests send them: a BOOTP header with a MAC, the magic cookie and
// the options given.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "pxe/DhcpPacket.h"

namespace dhcptest {

inline std::vector<uint8_t> Mac(uint8_t last) { return {0x52, 0x54, 0x00, 0x12, 0x34, last}; }

struct Datagram {
    std::vector<uint8_t> mac = Mac(1);
    ULONG ciaddr = 0, yiaddr = 0;  // network order
    std::vector<uint8_t> options;  // after the cookie, END not added
};

inline std::vector<uint8_t> Build(const Datagram& d) {
    std::vector<uint8_t> bytes(DHCP_OPTIONS, 0);
    bytes[0] = 1;
    bytes[1] = 1;
    bytes[2] = 6;
    bytes[4] = 0x39;
    bytes[5] = 0x03;
    std::memcpy(&bytes[DHCP_CIADDR], &d.ciaddr, 4);
    std::memcpy(&bytes[DHCP_YIADDR], &d.yiaddr, 4);
    std::memcpy(&bytes[DHCP_CHADDR], d.mac.data(), 6);
    const uint8_t cookie[4] = {99, 130, 83, 99};
    std::memcpy(&bytes[DHCP_COOKIE], cookie, 4);
    bytes.insert(bytes.end(), d.options.begin(), d.options.end());
    return bytes;
}

inline std::vector<uint8_t> Type(uint8_t type) { return {DHCP_OPTION_MESSAGE_TYPE, 1, type}; }

inline std::vector<uint8_t> AddressOption(uint8_t code, const char* address) {
    ULONG a = inet_addr(address);
    std::vector<uint8_t> o = {code, 4, 0, 0, 0, 0};
    std::memcpy(&o[2], &a, 4);
    return o;
}

inline std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

inline const std::vector<uint8_t> kEnd = {DHCP_OPTION_END};

}  // namespace dhcptest
