// Request-reply throughput of an echo service on the completion port engine, beside a
// plain epoll echo server with one loop per thread, in the same run on loopback. The two
// servers run alternately, a number of times per connection count; each run's ratio and
// the median are printed, with the CPU time each side spends per 100,000 requests, so
// that the cost shows apart from the machine's load.
#include <getopt.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/EpollEcho.h"
#include "netruntime/EchoService.h"
#include "netruntime/ThreadPoolMgt.h"

namespace {

// Both servers get the same number of threads and the same load, so that the ratio compares like
// with like.
constexpr int kServerThreads = 8, kClientThreads = 8;
constexpr uint64_t kMaxRequests = 50000000;

// The echo service with its workers named, to be told apart in a profile.
class NamedEchoService : public CEchoService {
public:
    NamedEchoService() : CEchoService(false) {}
    // Runs on the pool's worker thread, so the name is given to the thread that does the echoing.
    int Run() override {
        pthread_setname_np(pthread_self(), "port-echo");
        return CEchoService::Run();
    }
};

// Starts the service, gives it workers, loads it and takes it down again, so that each run begins
// with a fresh pool and service. If the start fails, the default result is returned, whose rate of
// -1 marks a failure.
bench::LoadResult RunPort(int connections, double seconds) {
    auto pool = std::make_unique<CThreadPoolMgt>();
    auto service = std::make_unique<NamedEchoService>();
    if (service->Start(0, 4096) != 0) {
        std::printf("echo service failed to start\n");
        return {};
    }
    // The same service object is handed to the pool eight times, so the workers share its state.
    for (int i = 0; i < kServerThreads; ++i) pool->RunTask(service.get());
    auto r = bench::RunLoad(service->LocalPort(), connections, kClientThreads, seconds, kMaxRequests);
    // The order matters: the workers run inside the service, so they are stopped before it is
    // destroyed.
    pool->StopAll();
    service.reset();
    pool.reset();
    return r;
}

// Port 0 means the server did not start; r then keeps its default rate of -1. StopEpollEcho is
// called in that case too, because the listener may have been opened before the failure.
bench::LoadResult RunEpoll(int connections, double seconds) {
    uint16_t port = bench::StartEpollEcho(kServerThreads);
    bench::LoadResult r;
    if (port) r = bench::RunLoad(port, connections, kClientThreads, seconds, kMaxRequests);
    bench::StopEpollEcho();
    return r;
}

// CPU seconds per 100,000 requests: the whole process, and the server alone.
struct Cost {
    double process = 0, server = 0;
};

// Scales CPU time to 100,000 requests. With 400,000 requests, 6 s for the process and 2 s for the
// generator, per is 0.25 and the result is 1.5 and 1.0. No requests gives zeros instead of a
// division by zero.
Cost CostOf(const bench::LoadResult& r) {
    if (r.requests == 0) return {};
    double per = 100000.0 / static_cast<double>(r.requests);
    return {r.processCpu * per, (r.processCpu - r.generatorCpu) * per};
}

// Takes a copy because it sorts. An even count averages the middle two: 0.9, 1.0, 1.1 and 1.2 give
// 1.05.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The one-minute average, or -1 if the system gives none.
double LoadAverage() {
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// Raises the soft limit to the hard one, which needs no privilege, and reads it back to judge what
// is really in force. Server and load share this process, so 1024 connections take 2048 sockets
// before anything else is opened.
bool RaiseFileLimit() {
    rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
        getrlimit(RLIMIT_NOFILE, &r);
    }
    if (r.rlim_cur < 4400) {
        std::printf("bench_echo needs an open-file limit of 4400 (have %llu)\n",
                    static_cast<unsigned long long>(r.rlim_cur));
        return false;
    }
    return true;
}

void Usage() {
    std::printf(
        "usage: bench_echo [repetitions] [-s seconds per run] [-o port|epoll] [-c connections]\n"
        "  repetitions: runs of each server per connection count (default 5)\n"
        "  -o: one side alone, for profiling; -c: one connection count instead of 1, 64 and 1024\n");
}

struct Summary {
    int connections;
    double ratio, load;
    Cost port, epoll;
};

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3.0;
    int repetitions = 5;
    bool runPort = true, runEpoll = true;
    std::vector<int> counts = {1, 64, 1024};
    // A -o or -c with an unusable value fails its condition and falls to the last branch, just as
    // -h or an unknown option does.
    for (int c; (c = getopt(argc, argv, "s:o:c:h")) != -1;) {
        if (c == 's') {
            seconds = std::atof(optarg);
        } else if (c == 'o' && (!std::strcmp(optarg, "port") || !std::strcmp(optarg, "epoll"))) {
            runPort = !std::strcmp(optarg, "port");
            runEpoll = !runPort;
        } else if (c == 'c' && std::atoi(optarg) > 0 && std::atoi(optarg) <= 1024) {
            counts = {std::atoi(optarg)};
        } else {
            Usage();
            return 2;
        }
    }
    // After the option loop optind points at the first argument that is no option. Text that is no
    // number becomes 0 and is refused by the range check below.
    if (optind < argc) repetitions = std::atoi(argv[optind]);
    if (seconds <= 0 || seconds > 60 || repetitions <= 0 || repetitions > 100) {
        Usage();
        return 2;
    }
    if (!RaiseFileLimit()) return 1;
    std::printf("echo request-reply, 64-byte requests, loopback, %d server threads, %d load threads, "
                "%.1f s per run, %d runs of each server\n",
                kServerThreads, kClientThreads, seconds, repetitions);
    std::printf("CPU: seconds per 100,000 requests, whole process / server alone (load threads taken out)\n");
    std::printf("%11s %4s %18s %10s %6s %15s %15s %6s\n", "connections", "run", "completion port/s", "epoll/s",
                "ratio", "port CPU", "epoll CPU", "load");
    std::vector<Summary> summaries;
    bool failed = false;
    for (int connections : counts) {
        std::vector<double> ratios, loads, portProc, portServer, epollProc, epollServer;
        for (int run = 0; run < repetitions; ++run) {
            bench::LoadResult port, epoll;
            // Alternating which side goes first evens out a drifting load.
            if (run % 2 == 0) {
                if (runPort) port = RunPort(connections, seconds);
                if (runEpoll) epoll = RunEpoll(connections, seconds);
            } else {
                if (runEpoll) epoll = RunEpoll(connections, seconds);
                if (runPort) port = RunPort(connections, seconds);
            }
            // A side left out by -o also holds the default rate of -1, so a negative rate counts
            // only for a side that was meant to run. Once set, the flag stays set, and the
            // remaining runs still go ahead.
            failed |= (runPort && port.rate < 0) || (runEpoll && epoll.rate < 0);
            // Stays 0 when either side was left out or failed, since there is nothing to compare.
            double ratio = port.rate > 0 && epoll.rate > 0 ? port.rate / epoll.rate : 0;
            Cost pc = CostOf(port), ec = CostOf(epoll);
            double load = LoadAverage();
            std::printf("%11d %4d %18.0f %10.0f %6.2f %7.2f / %5.2f %7.2f / %5.2f %6.1f\n", connections, run + 1,
                        port.rate, epoll.rate, ratio, pc.process, pc.server, ec.process, ec.server, load);
            // Shows each row as soon as its run ends, even when the output goes to a pipe or a
            // file.
            std::fflush(stdout);
            ratios.push_back(ratio);
            loads.push_back(load);
            portProc.push_back(pc.process);
            portServer.push_back(pc.server);
            epollProc.push_back(ec.process);
            epollServer.push_back(ec.server);
        }
        // Each column gets its own median, so the figures in one summary row may come from
        // different runs.
        summaries.push_back({connections, Median(ratios), Median(loads), {Median(portProc), Median(portServer)},
                             {Median(epollProc), Median(epollServer)}});
    }
    std::printf("\nmedians\n%11s %6s %15s %15s %6s\n", "connections", "ratio", "port CPU", "epoll CPU", "load");
    for (const Summary& s : summaries)
        std::printf("%11d %6.2f %7.2f / %5.2f %7.2f / %5.2f %6.1f\n", s.connections, s.ratio, s.port.process,
                    s.port.server, s.epoll.process, s.epoll.server, s.load);
    if (failed) std::printf("a run failed (a connection broke or a server did not start)\n");
    return failed ? 1 : 0;
}
