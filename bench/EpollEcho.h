// The benchmark's peer and load, on plain Linux sockets: an epoll echo server with one
// loop per thread, and a request-reply load generator.
#pragma once

#include <cstdint>

namespace bench {

// Listens on loopback; returns the port, 0 on failure.
uint16_t StartEpollEcho(int threads);
void StopEpollEcho();

struct LoadResult {
    double rate = -1;          // requests per second, negative on a failure
    uint64_t requests = 0;     // answered while measuring
    double processCpu = 0;     // CPU seconds of the whole process while measuring
    double generatorCpu = 0;   // the part of it spent by the load generator's threads
};

// Connections that each send a request and wait for its echo before the next, spread
// over clientThreads; measures for at most seconds (after a short warm-up) and at most
// maxRequests.
LoadResult RunLoad(uint16_t port, int connections, int clientThreads, double seconds, uint64_t maxRequests);

}  // namespace bench
