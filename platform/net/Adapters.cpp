/*
 * Reads the machine's network interfaces with getifaddrs and presents them in the form of the
 * Windows adapter list. One pass merges the separate IPv4 and link-layer entries of an interface
 * into a single record, and the result is ordered by interface index. The adapter query and the
 * choice of a first address both build on that list. Binding a socket does its own search, from an
 * address to the name of the interface that carries it.
 */
#include "platform/net/Adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/net/NetEngine.h"

namespace {

struct Adapter {
    std::string name;
    unsigned index = 0;
    in_addr addr{}, mask{};
    bool hasAddr = false;
    BYTE mac[MAX_ADAPTER_ADDRESS_LENGTH] = {};
    UINT macLen = 0;
};

// The interfaces that are up, not loopback, with an IPv4 address, by index.
std::vector<Adapter> ListAdapters() {
    std::vector<Adapter> list;
    ifaddrs* all = nullptr;
    // A failure looks the same as having no adapters, so GetAdaptersInfo answers ERROR_NO_DATA in
    // both cases.
    if (getifaddrs(&all) != 0) return list;
    // Finds the record by name or appends one. The reference is good only until the next call,
    // because push_back may move the elements.
    auto find = [&](const char* name) -> Adapter& {
        for (auto& a : list)
            if (a.name == name) return a;
        list.push_back(Adapter{});
        list.back().name = name;
        list.back().index = if_nametoindex(name);
        return list.back();
    };
    for (ifaddrs* p = all; p; p = p->ifa_next) {
        // ifa_addr can be null for an interface without an address, so it is tested before the
        // family is read.
        if (!p->ifa_addr || (p->ifa_flags & IFF_LOOPBACK) || !(p->ifa_flags & IFF_UP)) continue;
        if (p->ifa_addr->sa_family == AF_INET) {
            Adapter& a = find(p->ifa_name);
            // Only the first IPv4 address of an interface is kept; later ones are skipped together
            // with their masks.
            if (!a.hasAddr) {
                a.addr = reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr;
                if (p->ifa_netmask) a.mask = reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr;
                a.hasAddr = true;
            }
        } else if (p->ifa_addr->sa_family == AF_PACKET) {
            auto* ll = reinterpret_cast<sockaddr_ll*>(p->ifa_addr);
            Adapter& a = find(p->ifa_name);
            // Limited to the size of mac, as the copy below uses this length.
            a.macLen = std::min<UINT>(ll->sll_halen, MAX_ADAPTER_ADDRESS_LENGTH);
            std::memcpy(a.mac, ll->sll_addr, a.macLen);
        }
    }
    freeifaddrs(all);
    // Removes interfaces that had only a link-layer entry.
    std::erase_if(list, [](const Adapter& a) { return !a.hasAddr; });
    std::sort(list.begin(), list.end(), [](const Adapter& x, const Adapter& y) { return x.index < y.index; });
    return list;
}

void PutAddress(IP_ADDR_STRING* out, in_addr addr, in_addr mask) {
    std::memset(out, 0, sizeof(*out));
    inet_ntop(AF_INET, &addr, out->IpAddress.String, sizeof(out->IpAddress.String));
    inet_ntop(AF_INET, &mask, out->IpMask.String, sizeof(out->IpMask.String));
}

}  // namespace

namespace platform {

// The address is compared with s_addr as it stands, so it must be in network byte order. Loopback
// interfaces are not filtered out here.
int BindToAdapter(UINT_PTR s, ULONG address) {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return WsaErrorFromErrno(errno);
    std::string device;
    for (ifaddrs* p = all; p && device.empty(); p = p->ifa_next) {
        if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr == address)
            device = p->ifa_name;
    }
    // device is a copy of the name, so it outlives the freed list.
    freeifaddrs(all);
    if (device.empty()) return 10049;  // WSAEADDRNOTAVAIL
    return NetBindToDevice(s, device.c_str());
}

// Returns the address with the lowest interface index in network byte order, or 0 if there is
// none.
uint32_t FirstAdapterAddress() {
    auto list = ListAdapters();
    return list.empty() ? 0 : list.front().addr.s_addr;
}

}  // namespace platform

DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* outBufLen) {
    if (!outBufLen) return ERROR_INVALID_PARAMETER;
    auto list = ListAdapters();
    if (list.empty()) return ERROR_NO_DATA;
    ULONG needed = static_cast<ULONG>(list.size() * sizeof(IP_ADAPTER_INFO));
    // A caller can pass a null buffer to learn the size, then call again with that much memory.
    // Two adapters need 2 * sizeof(IP_ADAPTER_INFO).
    if (!info || *outBufLen < needed) {
        *outBufLen = needed;
        return ERROR_BUFFER_OVERFLOW;
    }
    std::memset(info, 0, needed);
    for (size_t i = 0; i < list.size(); ++i) {
        IP_ADAPTER_INFO& out = info[i];
        const Adapter& a = list[i];
        // The links point into the caller's buffer, so copying the records elsewhere leaves them
        // pointing at the old place.
        out.Next = i + 1 < list.size() ? &info[i + 1] : nullptr;
        out.ComboIndex = a.index;
        std::snprintf(out.AdapterName, sizeof(out.AdapterName), "%s", a.name.c_str());
        std::snprintf(out.Description, sizeof(out.Description), "%s", a.name.c_str());
        out.AddressLength = a.macLen;
        std::memcpy(out.Address, a.mac, a.macLen);
        out.Index = a.index;
        out.Type = a.macLen == 6 ? MIB_IF_TYPE_ETHERNET : MIB_IF_TYPE_OTHER;
        PutAddress(&out.IpAddressList, a.addr, a.mask);
        PutAddress(&out.GatewayList, in_addr{}, in_addr{});
        PutAddress(&out.DhcpServer, in_addr{}, in_addr{});
        PutAddress(&out.PrimaryWinsServer, in_addr{}, in_addr{});
        PutAddress(&out.SecondaryWinsServer, in_addr{}, in_addr{});
    }
    return ERROR_SUCCESS;
}
