#include "netruntime/HostHelpers.h"

#include <cstdio>
#include <cstring>
#include <vector>

std::string GetLocalHostName() {
    char name[256];
    if (gethostname(name, static_cast<int>(sizeof(name))) != 0) return std::string();
    return name;
}

// The first adapter address: the host name's own entry is a loopback address on many
// systems, which no client can reach. The name is asked only when no adapter has one.
ULONG GetLocalIp() {
    ULONG size = 0;
    if (GetAdaptersInfo(nullptr, &size) == ERROR_BUFFER_OVERFLOW) {
        std::vector<char> buffer(size);
        auto* info = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data());
        if (GetAdaptersInfo(info, &size) == ERROR_SUCCESS) {
            for (; info; info = info->Next) {
                ULONG ip = inet_addr(info->IpAddressList.IpAddress.String);
                if (ip != INADDR_NONE && ip != 0) return ntohl(ip);
            }
        }
    }
    std::string name = GetLocalHostName();
    if (name.empty()) return 0xFFFFFFFFu;
    hostent* host = gethostbyname(name.c_str());
    if (!host || !host->h_addr_list || !host->h_addr_list[0]) return 0xFFFFFFFFu;
    in_addr a;
    std::memcpy(&a, host->h_addr_list[0], sizeof(a));
    return ntohl(a.s_addr);
}

std::string GetModuleDir() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0) {
        std::printf("GetModuleFileName failed (%d)\n", static_cast<int>(GetLastError()));
        return std::string();
    }
    std::string text(path, n < MAX_PATH ? n : MAX_PATH - 1);
    size_t cut = text.rfind('\\');
    return cut == std::string::npos ? std::string() : text.substr(0, cut);
}
