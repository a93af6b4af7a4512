// Helpers for the tests of the sockets area.
#pragma once

#include "platform/Win32.h"

namespace platform {

// An IPv4 address from host-order parts.
inline sockaddr_in SocketAddress(ULONG hostAddr, USHORT port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(hostAddr);
    return a;
}

// The local port of a socket, host order; 0 when it has none.
inline USHORT LocalPortOf(SOCKET s) {
    sockaddr_in a{};
    int len = sizeof(a);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

}  // namespace platform
