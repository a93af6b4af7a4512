// The benchmark's peer and load, on plain Linux sockets: an epoll echo server with one
// loop per thread, and a request-reply load generator.
#pragma once

#include <cstdint>

namespace bench {

// Listens on loopback; returns the port, 0 on failure.
uint16_t StartEpollEcho(int threads);
void StopEpollEcho();

// Connections that each send a request and wait for its echo before the next, spread
// over clientThreads; runs for at most seconds (after a short warm-up) and at most
// maxRequests. Returns requests per second, negative on a failure.
double RunLoad(uint16_t port, int connections, int clientThreads, double seconds, uint64_t maxRequests);

}  // namespace bench
