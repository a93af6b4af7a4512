/*
 * Indexes the options of a received DHCP datagram and then overwrites the same buffer with the
 * reply. ParseDhcpRequest fills tables of pointers into the datagram, and the lookup functions
 * read values through them. FillDhcpReply sets the header fields and has BuildReplyOptions write
 * over the request's options. Whatever the caller needs from those options must therefore be read
 * before the reply is built, because the pointers then designate reply bytes.
 */
#include "pxe/DhcpPacket.h"

#include <cstring>

#include "runtime/LogFile.h"

namespace {

uint8_t* PutOption(uint8_t* at, uint8_t code, const void* value, uint8_t length) {
    at[0] = code;
    at[1] = length;
    std::memcpy(at + 2, value, length);
    return at + 2 + length;
}

// The address is copied byte for byte, so one in network order stays so.
uint8_t* PutAddressOption(uint8_t* at, uint8_t code, ULONG address) { return PutOption(at, code, &address, 4); }

// Shifts put the high byte first on any host: 300 seconds becomes 00 00 01 2C.
uint8_t* PutSecondsOption(uint8_t* at, uint8_t code, uint32_t seconds) {
    uint8_t value[4] = {static_cast<uint8_t>(seconds >> 24), static_cast<uint8_t>(seconds >> 16),
                        static_cast<uint8_t>(seconds >> 8), static_cast<uint8_t>(seconds)};
    return PutOption(at, code, value, 4);
}

}  // namespace

void ParseOptions(DhcpRequestInfo* info, const uint8_t* bytes, size_t length, bool subOptions) {
    const uint8_t** index = subOptions ? info->subOptions : info->options;
    size_t p = 0;
    while (p < length) {
        uint8_t code = bytes[p];
        // Pad is a lone byte with no length, so the walk moves on by one.
        if (code == DHCP_OPTION_PAD) {
            index[code] = bytes + p;
            ++p;
            continue;
        }
        if (code == DHCP_OPTION_END) {
            index[code] = bytes + p;
            return;
        }
        // The length byte and the whole value must lie inside the area (64-bit sum).
        if (p + 1 >= length) return;
        uint64_t valueLength = bytes[p + 1];
        if (static_cast<uint64_t>(p) + 2 + valueLength > length) return;
        // A repeated code replaces the earlier pointer, so the last occurrence wins.
        index[code] = bytes + p;
        if (code == DHCP_OPTION_VENDOR && !subOptions) {
            if (valueLength == 0) g_LogFile.WriteLog(LOG_ERR, "option error\n");
            // The nested walk passes true, so a code 43 inside the vendor area is indexed but not
            // descended into again.
            ParseOptions(info, bytes + p + 2, static_cast<size_t>(valueLength), true);
        }
        p += 2 + static_cast<size_t>(valueLength);
    }
}

bool ParseDhcpRequest(DhcpRequestInfo* info) {
    // Cleared before the length check, so even a refused datagram leaves no pointers from an
    // earlier one.
    std::memset(info->options, 0, sizeof(info->options));
    std::memset(info->subOptions, 0, sizeof(info->subOptions));
    if (info->length <= DHCP_OPTIONS) return false;
    ParseOptions(info, info->data + DHCP_OPTIONS, info->length - DHCP_OPTIONS, false);
    return true;
}

int DhcpMessageType(const DhcpRequestInfo& info) {
    const uint8_t* option = info.options[DHCP_OPTION_MESSAGE_TYPE];
    if (!option || option[1] < 1) return -1;
    return option[2];
}

// On false *address is left untouched; of a longer value only the first four bytes are taken.
bool DhcpOptionAddress(const DhcpRequestInfo& info, int code, ULONG* address) {
    const uint8_t* option = info.options[code];
    if (!option || option[1] < 4) return false;
    std::memcpy(address, option + 2, 4);
    return true;
}

ULONG GetDhcpAddress(const DhcpRequestInfo& info, size_t offset) {
    ULONG address;
    std::memcpy(&address, info.data + offset, 4);
    return address;
}

void PutDhcpAddress(DhcpRequestInfo* info, size_t offset, ULONG address) { std::memcpy(info->data + offset, &address, 4); }

const uint8_t* DhcpClientMac(const DhcpRequestInfo& info) { return info.data + DHCP_CHADDR; }

size_t BuildReplyOptions(DhcpRequestInfo* info, int messageType, const DhcpReplyValues& values) {
    uint8_t* at = info->data + DHCP_OPTIONS;
    uint8_t type = static_cast<uint8_t>(messageType);
    at = PutOption(at, DHCP_OPTION_MESSAGE_TYPE, &type, 1);
    at = PutAddressOption(at, DHCP_OPTION_SERVER_ID, values.serverIp);
    at = PutAddressOption(at, DHCP_OPTION_MASK, values.mask);
    at = PutAddressOption(at, DHCP_OPTION_ROUTER, values.serverIp);
    at = PutAddressOption(at, DHCP_OPTION_DNS, values.serverIp);
    at = PutAddressOption(at, DHCP_OPTION_LOG_SERVER, values.serverIp);
    at = PutAddressOption(at, DHCP_OPTION_NETBIOS, values.serverIp);
    uint32_t lease = static_cast<uint32_t>(values.leaseMinutes) * 60;
    // The division is in whole minutes: a lease of 5 gives 300 seconds, and 120 for both renewal
    // and rebinding.
    uint32_t half = static_cast<uint32_t>(values.leaseMinutes / 2) * 60;
    at = PutSecondsOption(at, DHCP_OPTION_LEASE_TIME, lease);
    at = PutSecondsOption(at, DHCP_OPTION_RENEWAL_TIME, half);
    at = PutSecondsOption(at, DHCP_OPTION_REBINDING_TIME, half);
    // The length byte holds the name's length; a longer name is cut to what it can say.
    size_t nameLength = strnlen(values.hostName, 255);
    if (nameLength > 0) at = PutOption(at, DHCP_OPTION_HOST_NAME, values.hostName, static_cast<uint8_t>(nameLength));
    *at++ = DHCP_OPTION_END;
    return static_cast<size_t>(at - info->data);
}

size_t FillDhcpReply(DhcpRequestInfo* info, int messageType, ULONG yiaddr, const DhcpReplyValues& values) {
    // BuildReplyOptions checks no bounds and relies on this test: 240 header bytes, 3 for the
    // type, 36 for six addresses, 18 for three times, 257 for the longest name and 1 for the end
    // make 555.
    if (info->capacity < DHCP_MAX_REPLY || info->length <= DHCP_OPTIONS) return 0;
    // At most 127 bytes are copied, which leaves the field's last byte for the terminating zero.
    size_t fileLength = strnlen(values.bootFile, DHCP_FILE_SIZE - 1);
    std::memcpy(info->data + DHCP_FILE, values.bootFile, fileLength);
    info->data[DHCP_FILE + fileLength] = 0;
    info->data[DHCP_OP] = DHCP_BOOTREPLY;
    PutDhcpAddress(info, DHCP_YIADDR, yiaddr);
    PutDhcpAddress(info, DHCP_SIADDR, values.serverIp);
    return BuildReplyOptions(info, messageType, values);
}
