// Request-reply throughput of an echo service on the completion port engine, beside a
// plain epoll echo server with one loop per thread, in the same run on loopback.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/EpollEcho.h"
#include "netruntime/EchoService.h"
#include "netruntime/ThreadPoolMgt.h"

int main(int argc, char** argv) {
    const int kServerThreads = 8, kClientThreads = 8;
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    if (seconds <= 0 || seconds > 60) seconds = 3.0;
    // An optional second argument runs one side alone ("port" or "epoll"), for profiling.
    const char* only = argc > 2 ? argv[2] : "";
    bool runPort = std::strcmp(only, "epoll") != 0, runEpoll = std::strcmp(only, "port") != 0;
    // And a third one a single connection count.
    std::vector<int> counts = {1, 64, 1024};
    if (argc > 3 && std::atoi(argv[3]) > 0 && std::atoi(argv[3]) <= 1024) counts = {std::atoi(argv[3])};
    const uint64_t kMaxRequests = 50000000;
    rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
        getrlimit(RLIMIT_NOFILE, &r);
    }
    if (r.rlim_cur < 4400) {
        std::printf("bench_echo needs an open-file limit of 4400 (have %llu)\n",
                    static_cast<unsigned long long>(r.rlim_cur));
        return 1;
    }
    std::printf("echo request-reply, 64-byte requests, loopback, %d server threads, %.1f s per run\n",
                kServerThreads, seconds);
    std::printf("%12s %18s %18s %8s\n", "connections", "completion port/s", "epoll/s", "ratio");
    for (int connections : counts) {
        double iocp = 0, epoll = 0;
        if (runPort) {
            auto pool = std::make_unique<CThreadPoolMgt>();
            auto service = std::make_unique<CEchoService>(false);
            if (service->Start(0, 4096) != 0) {
                std::printf("echo service failed to start\n");
                return 1;
            }
            for (int i = 0; i < kServerThreads; ++i) pool->RunTask(service.get());
            iocp = bench::RunLoad(service->LocalPort(), connections, kClientThreads, seconds, kMaxRequests);
            pool->StopAll();
            service.reset();
            pool.reset();
        }
        if (runEpoll) {
            uint16_t port = bench::StartEpollEcho(kServerThreads);
            epoll = port ? bench::RunLoad(port, connections, kClientThreads, seconds, kMaxRequests) : -1;
            bench::StopEpollEcho();
        }
        std::printf("%12d %18.0f %18.0f %8.2f\n", connections, iocp, epoll, epoll > 0 ? iocp / epoll : 0.0);
    }
    return 0;
}
