/*
 * Provides both ends of an echo measurement over loopback TCP: an epoll server and a load
 * generator that can be pointed at any echo port. StartEpollEcho opens one listener and starts
 * threads that each run their own epoll loop on it; the listener, threads and stop flag are
 * globals, so one server can run at a time and StopEpollEcho must follow before the next start.
 * RunLoad keeps one request under way per connection and counts the echoes that complete while
 * measuring. It reads CPU time for the process and for its own threads, so that a caller can
 * subtract the load's share.
 */
#include "bench/EpollEcho.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace bench {

namespace {

// The generator recognises an answer purely by its size: this many bytes received complete one
// request.
constexpr int kRequest = 64;

std::atomic<bool> g_stop{false};
std::vector<std::thread> g_loops;
int g_listener = -1;

// One loop: accepts when the listener is ready (shared, level-triggered with
// EPOLLEXCLUSIVE), echoes what each connection sends.
void EchoLoop() {
    pthread_setname_np(pthread_self(), "epoll-echo");  // told apart in a profile
    int ep = epoll_create1(0);
    epoll_event ev{};
    // Each loop has its own epoll set with the same listener in it. Without EPOLLEXCLUSIVE a new
    // connection would wake all the waiting loops, though one is enough to accept it.
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.fd = g_listener;
    epoll_ctl(ep, EPOLL_CTL_ADD, g_listener, &ev);
    epoll_event events[256];
    char buf[4096];
    while (!g_stop.load()) {
        // The 100 ms timeout lets an idle loop notice g_stop, as nothing else wakes it.
        int n = epoll_wait(ep, events, 256, 100);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == g_listener) {
                // Takes all the pending connections; the listener is non-blocking, so accept4
                // fails when none is left instead of hanging. An accepted socket joins this loop's
                // set alone and is served by this thread until it closes.
                for (;;) {
                    int c = accept4(g_listener, nullptr, nullptr, SOCK_NONBLOCK);
                    if (c < 0) break;
                    epoll_event ce{};
                    ce.events = EPOLLIN;
                    ce.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
                }
                continue;
            }
            ssize_t r = recv(fd, buf, sizeof(buf), 0);
            if (r <= 0) {
                // Nothing to read after all is no error. A result of 0 (the peer closed) or
                // another error ends the connection, and closing the descriptor also takes it out
                // of the epoll set.
                if (r < 0 && errno == EAGAIN) continue;
                close(fd);
                continue;
            }
            ssize_t off = 0;
            while (off < r) {
                // With MSG_NOSIGNAL a closed peer yields an error here; otherwise SIGPIPE would
                // end the whole benchmark.
                ssize_t w = send(fd, buf + off, r - off, MSG_NOSIGNAL);
                if (w <= 0) break;
                off += w;
            }
        }
    }
    close(ep);
}

int ConnectLoopback(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    int one = 1;
    // Small requests go out at once instead of being held back by Nagle's algorithm, which would
    // distort a request-reply rate.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return s;
}

// User plus system time of all the process's threads, so server and load are both in it.
double ProcessCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the given threads so far, read from outside them.
double ThreadsCpu(std::vector<std::thread>& threads) {
    // The threads must not have been joined yet, because their handles are used to find the
    // clocks. A thread whose clock cannot be read adds nothing.
    double total = 0;
    for (auto& t : threads) {
        clockid_t clock;
        timespec ts{};
        if (pthread_getcpuclockid(t.native_handle(), &clock) == 0 && clock_gettime(clock, &ts) == 0)
            total += ts.tv_sec + ts.tv_nsec / 1e9;
    }
    return total;
}

}  // namespace

uint16_t StartEpollEcho(int threads) {
    // The previous StopEpollEcho left the flag true; new loops would exit at once if it were not
    // cleared before they start.
    g_stop = false;
    g_listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(g_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address still has port 0 here, so the system picks a free port, and getsockname reads it
    // back for the caller.
    if (bind(g_listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(g_listener, 4096) != 0) return 0;
    socklen_t len = sizeof(a);
    getsockname(g_listener, reinterpret_cast<sockaddr*>(&a), &len);
    for (int i = 0; i < threads; ++i) g_loops.emplace_back(EchoLoop);
    return ntohs(a.sin_port);
}

void StopEpollEcho() {
    g_stop = true;
    // The loops still use the listener, so they are joined before it is closed.
    for (auto& t : g_loops) t.join();
    g_loops.clear();
    close(g_listener);
}

// The threads connect and start exchanging at once, while this thread sleeps through the warm-up,
// switches counting on, waits for a limit or a failure, and takes the figures before stopping
// them.
LoadResult RunLoad(uint16_t port, int connections, int clientThreads, double seconds, uint64_t maxRequests) {
    // Leaves no thread without a connection: 1 connection with 8 threads asked for uses 1 thread.
    if (clientThreads > connections) clientThreads = connections;
    std::atomic<uint64_t> done{0};
    std::atomic<bool> measuring{false}, stop{false}, failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < clientThreads; ++t) {
        // The remainder goes to the first threads: 10 connections over 4 threads are split 3, 3,
        // 2, 2.
        int mine = connections / clientThreads + (t < connections % clientThreads ? 1 : 0);
        // mine is copied because it ends with this loop pass. The other captures are references to
        // RunLoad's locals and stay valid because the threads are joined before it returns.
        threads.emplace_back([&, mine] {
            pthread_setname_np(pthread_self(), "load");
            int ep = epoll_create1(0);
            std::vector<int> fds;
            std::vector<int> have(mine, 0);
            char request[kRequest];
            std::memset(request, 'r', sizeof(request));
            for (int i = 0; i < mine; ++i) {
                int s = ConnectLoopback(port);
                if (s < 0) {
                    failed = true;
                    break;
                }
                epoll_event ev{};
                ev.events = EPOLLIN;
                // Holds the position in fds and have rather than the descriptor, so it has to be
                // set before the push_back below.
                ev.data.u32 = static_cast<uint32_t>(fds.size());
                epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
                fds.push_back(s);
                // This first request sets the exchange going; later ones are sent as answers
                // complete.
                if (send(s, request, kRequest, MSG_NOSIGNAL) != kRequest) failed = true;
            }
            epoll_event events[256];
            char buf[4096];
            while (!stop.load() && !failed.load()) {
                int n = epoll_wait(ep, events, 256, 200);
                for (int i = 0; i < n; ++i) {
                    uint32_t k = events[i].data.u32;
                    // The sockets are blocking, so MSG_DONTWAIT keeps a false wake-up from
                    // stalling this thread's other connections.
                    ssize_t r = recv(fds[k], buf, sizeof(buf), MSG_DONTWAIT);
                    if (r <= 0) {
                        if (r < 0 && errno == EAGAIN) continue;
                        failed = true;
                        break;
                    }
                    // An echo may come in pieces: 40 bytes leave the request open, and 24 more
                    // make 64 and complete it.
                    have[k] += static_cast<int>(r);
                    while (have[k] >= kRequest) {
                        have[k] -= kRequest;
                        // Echoes completed during the warm-up still trigger the next request but
                        // are not counted.
                        if (measuring.load()) done.fetch_add(1, std::memory_order_relaxed);
                        if (send(fds[k], request, kRequest, MSG_NOSIGNAL) != kRequest) failed = true;
                    }
                }
            }
            for (int s : fds) close(s);
            close(ep);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // connect and warm up
    LoadResult result;
    double cpu0 = ProcessCpu(), generator0 = ThreadsCpu(threads);
    measuring = true;
    auto start = std::chrono::steady_clock::now();
    auto limit = start + std::chrono::duration<double>(seconds);
    // Looks every 10 ms, so the count can run somewhat past maxRequests before it is read.
    while (std::chrono::steady_clock::now() < limit && done.load() < maxRequests && !failed.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    result.requests = done.load();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.processCpu = ProcessCpu() - cpu0;
    // Read before the threads are told to stop and joined, since their clocks are reached through
    // their handles.
    result.generatorCpu = ThreadsCpu(threads) - generator0;
    stop = true;
    for (auto& t : threads) t.join();
    // One broken connection discards the whole run; the default result carries the rate of -1.
    if (failed.load()) return LoadResult{};
    result.rate = elapsed > 0 ? result.requests / elapsed : 0;
    return result;
}

}  // namespace bench
