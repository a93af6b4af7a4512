// select's poll, the host name and name resolution.
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/kernel/Handle.h"
#include "platform/net/NetEngineSocket.h"

namespace platform {

using namespace engine;

// Bits 1, 2 and 4 stand for read, write and priority data in both events and revents. A negative
// time-out waits without limit, 0 looks once. One unknown socket fails the whole call before any
// revents is written.
int NetPoll(NetPollEntry* entries, size_t count, int64_t timeoutMs, int* ready) {
    std::vector<std::shared_ptr<Socket>> socks(count);
    std::vector<pollfd> fds(count);
    for (size_t i = 0; i < count; ++i) {
        // The shared_ptr keeps each record alive during the wait, so its destructor cannot close a
        // descriptor that poll is using.
        socks[i] = Find(entries[i].s);
        if (!socks[i]) return WSAENOTSOCK;
        short ev = 0;
        if (entries[i].events & 1) ev |= POLLIN;
        if (entries[i].events & 2) ev |= POLLOUT;
        if (entries[i].events & 4) ev |= POLLPRI;
        fds[i] = pollfd{socks[i]->fd, ev, 0};
    }
    if (timeoutMs != 0) BeforeBlock();
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int slice = kSliceMs;
        if (timeoutMs >= 0) {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
            // A negative slice would make poll wait for ever, so it is held at 0: with 250 ms
            // wanted and 260 elapsed, -10 becomes 0.
            slice = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(slice, timeoutMs - elapsed)));
        }
        ParkIfTerminated();
        // Without entries the call serves as a sleep, still cut into slices so that parking works.
        int n = count ? poll(fds.data(), fds.size(), slice) : (std::this_thread::sleep_for(std::chrono::milliseconds(slice)), 0);
        ParkIfTerminated();
        if (n < 0 && errno != EINTR) return Wsa(errno);
        if (n > 0) {
            int total = 0;
            for (size_t i = 0; i < count; ++i) {
                int r = 0;
                short re = fds[i].revents;
                // A closed or failed connection reads as readable, as on Windows.
                if ((entries[i].events & 1) && (re & (POLLIN | POLLHUP | POLLERR))) r |= 1;
                // An error counts as writable too, so a caller waiting for a connect to finish
                // also wakes when it fails.
                if ((entries[i].events & 2) && (re & (POLLOUT | POLLERR))) r |= 2;
                if ((entries[i].events & 4) && (re & POLLPRI)) r |= 4;
                entries[i].revents = r;
                if (r) ++total;
            }
            // poll's own count will not do: a hang-up on an entry that asked only for writing
            // raises n but leaves r at 0.
            if (total > 0) {
                *ready = total;
                return 0;
            }
        }
        // Tested after the poll, so a time-out of 0 still gets one look.
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeoutMs)) {
            for (size_t i = 0; i < count; ++i) entries[i].revents = 0;
            *ready = 0;
            return 0;
        }
    }
}

int NetHostName(char* name, int len) {
    if (!name || len <= 0) return WSAEFAULT;
    char buf[256];
    if (::gethostname(buf, sizeof(buf)) != 0) return Wsa(errno);
    // gethostname need not terminate a name that it had to cut.
    buf[sizeof(buf) - 1] = 0;
    // The terminator needs room as well: a five-letter name takes a len of at least 6.
    if (std::strlen(buf) + 1 > static_cast<size_t>(len)) return WSAEFAULT;
    std::strcpy(name, buf);
    return 0;
}

int NetResolve(const char* name, std::vector<uint32_t>* addrs) {
    if (!name) return WSAEFAULT;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) return rc == EAI_NONAME || rc == EAI_NODATA ? WSAHOST_NOT_FOUND : WSATRY_AGAIN;
    for (addrinfo* p = res; p; p = p->ai_next) {
        // The cast holds because the hints ask for AF_INET only. Addresses stay in network order
        // and are appended in the resolver's order, without duplicates.
        uint32_t a = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
        if (std::find(addrs->begin(), addrs->end(), a) == addrs->end()) addrs->push_back(a);
    }
    freeaddrinfo(res);
    return addrs->empty() ? WSAHOST_NOT_FOUND : 0;
}

}  // namespace platform
