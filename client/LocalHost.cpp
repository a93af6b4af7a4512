/*
 * Reads the adapter list for a hardware address, and gives the local IPv4 address as text.
 */
#include "client/LocalHost.h"

#include <cstring>
#include <memory>
#include <new>

#include "netruntime/HostHelpers.h"
#include "netruntime/Net.h"
#include "platform/Win32.h"

namespace {

// What GetAdaptersInfo's size query answers when it wrongly reports success.
constexpr int ERROR_DEV_NOT_EXIST = 55;

}  // namespace

int GetLocalMac(uint8_t* mac) {
    ULONG size = 0;
    DWORD answer = GetAdaptersInfo(nullptr, &size);
    // The size query has no buffer, so overflow is the wanted answer and leaves the needed byte
    // count in size.
    if (answer != ERROR_BUFFER_OVERFLOW) return answer == 0 ? ERROR_DEV_NOT_EXIST : static_cast<int>(answer);
    std::unique_ptr<uint8_t[]> list(new (std::nothrow) uint8_t[size]);
    if (!list) return ERROR_BUFFER_OVERFLOW;
    auto* info = reinterpret_cast<PIP_ADAPTER_INFO>(list.get());
    answer = GetAdaptersInfo(info, &size);
    if (answer != 0) return static_cast<int>(answer);
    for (; info != nullptr; info = info->Next) {
        if (inet_addr(info->IpAddressList.IpAddress.String) == 0 || inet_addr(info->IpAddressList.IpMask.String) == 0)
            continue;
        std::memcpy(mac, info->Address, 6);
        break;
    }
    return 0;
}

std::string GetLocalIpText() {
    ULONG ip = GetLocalIp();
    if (ip == 0xFFFFFFFFu) return std::string();
    // htonl puts the address into network byte order for AddressText.
    return AddressText(htonl(ip));
}
