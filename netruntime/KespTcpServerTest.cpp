/*
 * Runs an echo service on real worker threads and loopback sockets and checks how its stock of
 * posted accepts shrinks, refills and recovers from silent clients. RunningEcho starts the
 * service, hands it to the pool once per worker and tears both down in order, while Connect,
 * ReadExactly and Echoes play the client. Tests that compare PostedAccepts and ContextsInUse with
 * exact counts turn the looker off, so that no scan changes the numbers.
 */
#include "netruntime/KespTcpServer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "netruntime/EchoService.h"
#include "netruntime/ThreadPoolMgt.h"

namespace {

// Thousands of sockets need more than the usual soft limit of open files.
bool RaiseOpenFileLimit(rlim_t needed) {
    rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
    if (r.rlim_cur < r.rlim_max) {
        // The raise may fail, so the limit is read back and the answer rests on what is really in
        // force.
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
        getrlimit(RLIMIT_NOFILE, &r);
    }
    return r.rlim_cur >= needed;
}

SOCKET Connect(USHORT port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The system completes the handshake into the listen queue, so a good socket does not mean
    // that a posted accept has taken the connection.
    if (ConnectSocket(s, htonl(INADDR_LOOPBACK), htons(port)) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Reads exactly n bytes; false on a close, an error or the time-out.
bool ReadExactly(SOCKET s, char* out, size_t n, DWORD timeoutMs = 20000) {
    size_t have = 0;
    while (have < n) {
        // The time-out applies to each wait, so a sender that keeps delivering slowly can take
        // longer in total.
        if (WaitReadable(s, timeoutMs) != 0) return false;
        int r = recv(s, out + have, static_cast<int>(n - have), 0);
        if (r <= 0) return false;
        have += r;
    }
    return true;
}

bool Echoes(SOCKET s, const std::string& request, DWORD timeoutMs = 20000) {
    if (SendAll(s, request.data(), static_cast<DWORD>(request.size())) != 0) return false;
    std::string reply(request.size(), '\0');
    return ReadExactly(s, reply.data(), reply.size(), timeoutMs) && reply == request;
}

// A service running on a pool of workers, stopped the way the managers stop theirs.
struct RunningEcho {
    std::unique_ptr<CThreadPoolMgt> pool = std::make_unique<CThreadPoolMgt>();
    std::unique_ptr<CEchoService> service;
    // With port 0 the system picks a free port, which the tests then ask for through LocalPort.
    explicit RunningEcho(std::unique_ptr<CEchoService> s, USHORT port = 0, int backlog = 4096, int workers = 8)
        : service(std::move(s)) {
        EXPECT_EQ(service->Start(port, backlog), 0);
        for (int i = 0; i < workers; ++i) EXPECT_TRUE(pool->RunTask(service.get()));
    }
    ~RunningEcho() {
        // The workers run inside the service, so they are stopped before it is destroyed.
        pool->StopAll();
        service.reset();
        pool.reset();
    }
    // Contexts come back on worker threads some time after a client closes, so the count is
    // polled: 20 seconds are 2000 looks, 10 ms apart.
    bool WaitContextsInUse(DWORD expected, int seconds = 20) {
        for (int i = 0; i < seconds * 100; ++i) {
            if (service->ContextsInUse() == expected) return true;
            Sleep(10);
        }
        return false;
    }
};

TEST(KespTcpServer, LookerDefaultsAreTenSecondsAndSixtySeconds) {
    CEchoService s;
    EXPECT_TRUE(s.m_lookerOn);
    EXPECT_EQ(s.m_lookerPeriodMs, 10000u);
    EXPECT_EQ(s.m_idleLimitSeconds, 60);
    EXPECT_EQ(ACCEPT_POST_COUNT, 20);
    EXPECT_EQ(ACCEPT_LOW_WATER, 5);
}

TEST(KespTcpServer, TopsUpAcceptsWhenFewerThanFiveRemain) {
    RunningEcho e(std::make_unique<CEchoService>(false));
    EXPECT_EQ(e.service->PostedAccepts(), 20u);
    std::vector<SOCKET> clients;
    for (int i = 0; i < 15; ++i) {
        clients.push_back(Connect(e.service->LocalPort()));
        ASSERT_TRUE(Echoes(clients.back(), "hello " + std::to_string(i)));
    }
    // OnAccept takes an accept off the list before it passes the data on, so after the echoes the
    // count has settled: 20 - 15 = 5, which is not below the low-water mark.
    EXPECT_EQ(e.service->PostedAccepts(), 5u);
    // The sixteenth leaves 4 and brings the count back to 20.
    clients.push_back(Connect(e.service->LocalPort()));
    ASSERT_TRUE(Echoes(clients.back(), "sixteenth"));
    EXPECT_EQ(e.service->PostedAccepts(), 20u);
    for (SOCKET c : clients) closesocket(c);
    // All 16 clients are gone, so the 20 posted accepts are the only contexts left in use.
    EXPECT_TRUE(e.WaitContextsInUse(20));
}

TEST(KespTcpServer, FirstMessageComesWithTheAcceptAndConnectThenCloseFreesTheContext) {
    RunningEcho e(std::make_unique<CEchoService>(false));
    // At most capacity - 64 = 4032 bytes ride on the accept; the rest follows as receives.
    std::string big(12000, 'b');
    // The repeating alphabet helps to show a piece that is out of place, which a run of equal
    // letters would hide.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    SOCKET c = Connect(e.service->LocalPort());
    ASSERT_TRUE(Echoes(c, big));
    closesocket(c);
    // Each connect-then-close completes its accept with 0 bytes and frees the context.
    for (int i = 0; i < 10; ++i) closesocket(Connect(e.service->LocalPort()));
    // Of the 20 posted accepts the echo used one and the quick closes ten, which leaves 9; that is
    // not below 5, so no refill comes.
    EXPECT_TRUE(e.WaitContextsInUse(9)) << e.service->ContextsInUse();
    EXPECT_EQ(e.service->PostedAccepts(), 9u);
}

TEST(KespTcpServer, ThousandsOfConnectionsFromManyThreadsAllGetTheirReplies) {
    const int kThreads = 16, kPerThread = 128, kRounds = 4;
    // Both ends of every connection live in this process: 16 * 128 * 2 = 4096 sockets, plus 200
    // for everything else.
    if (!RaiseOpenFileLimit(kThreads * kPerThread * 2 + 200))
        GTEST_SKIP() << "needs an open-file limit above " << kThreads * kPerThread * 2 + 200;
    RunningEcho e(std::make_unique<CEchoService>(false));
    USHORT port = e.service->LocalPort();
    std::atomic<int> failures{0}, served{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            std::vector<SOCKET> conns;
            std::vector<std::string> pending;
            for (int i = 0; i < kPerThread; ++i) {
                SOCKET s = Connect(port);
                if (s == INVALID_SOCKET) {
                    ++failures;
                    continue;
                }
                // At most 3000 letters and five digits, 3005 bytes, so a first message fits in the
                // 4032 data bytes of an accept.
                std::string msg(1 + rng() % 3000, static_cast<char>('A' + (t + i) % 26));
                msg += std::to_string(t * 1000 + i);
                if (SendAll(s, msg.data(), static_cast<DWORD>(msg.size())) != 0) ++failures;
                conns.push_back(s);
                pending.push_back(msg);
            }
            // Every connection stays open while all of them exchange their rounds.
            for (int round = 0; round < kRounds; ++round) {
                for (size_t i = 0; i < conns.size(); ++i) {
                    std::string reply(pending[i].size(), '\0');
                    if (!ReadExactly(conns[i], reply.data(), reply.size()) || reply != pending[i]) {
                        ++failures;
                        continue;
                    }
                    ++served;
                    // The last round only reads, because a request sent now would have no round
                    // left to read its reply.
                    if (round + 1 == kRounds) continue;
                    pending[i] = std::string(1 + rng() % 4000, static_cast<char>('a' + round)) + std::to_string(i);
                    if (SendAll(conns[i], pending[i].data(), static_cast<DWORD>(pending[i].size())) != 0) ++failures;
                }
            }
            for (SOCKET s : conns) closesocket(s);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // One reply is due per connection and round: 16 * 128 * 4 = 8192.
    EXPECT_EQ(served.load(), kThreads * kPerThread * kRounds);
    // Every connection's context went back; only the posted accepts hold one.
    EXPECT_TRUE(e.WaitContextsInUse(e.service->PostedAccepts()))
        << e.service->ContextsInUse() << " in use, " << e.service->PostedAccepts() << " accepts posted";
}

// Twenty silent connections hold every posted accept; the next client waits in the
// listen queue until the looker closes them.
TEST(KespTcpServer, LookerFreesAcceptsHeldBySilentClients) {
    struct Case {
        bool lookerOn;
        bool servedWhileSilent;
    } cases[] = {{true, true}, {false, false}};
    for (const Case& c : cases) {
        // Scans run every second with a limit of 2 seconds, so a silent client is closed once its
        // connect time reads 3, well within the late client's 20 seconds. Without the looker the
        // late client gives up after 3 seconds.
        RunningEcho e(std::make_unique<CEchoService>(c.lookerOn, 1000, 2));
        std::vector<SOCKET> silent;
        for (int i = 0; i < 20; ++i) silent.push_back(Connect(e.service->LocalPort()));
        SOCKET late = Connect(e.service->LocalPort());
        ASSERT_NE(late, INVALID_SOCKET);
        EXPECT_EQ(Echoes(late, "let me in", c.lookerOn ? 20000 : 3000), c.servedWhileSilent) << c.lookerOn;
        if (c.lookerOn) {
            // The silent ones were closed by the server.
            char x;
            // 0 is an orderly close and a negative result a reset; either shows that the
            // connection has ended.
            for (SOCKET s : silent) EXPECT_LE(recv(s, &x, 1, 0), 0);
        }
        for (SOCKET s : silent) closesocket(s);
        closesocket(late);
    }
}

TEST(KespTcpServer, ServiceRestartsOnItsPortAfterServingConnections) {
    USHORT port = 0;
    // The first run takes the port the system gives and the second must bind that same port. The
    // end of the loop body destroys the first service before the second starts.
    for (int run = 0; run < 2; ++run) {
        RunningEcho e(std::make_unique<CEchoService>(false), port, 64, 4);
        port = e.service->LocalPort();
        ASSERT_NE(port, 0);
        for (int i = 0; i < 5; ++i) {
            SOCKET c = Connect(port);
            ASSERT_TRUE(Echoes(c, "run " + std::to_string(run)));
            // The server side closes first on the second run's way out, leaving TIME_WAIT.
            closesocket(c);
        }
        // All four workers are still in their loops: serving and closing connections has ended
        // none of them.
        EXPECT_EQ(e.pool->BusyCount(), 4u);
    }
}

}  // namespace
