/*
 * Runs the completion port engine over loopback, partly with real packets and sockets and partly
 * by calling CheckNotify with contexts filled in by hand. Recorder replaces the handlers that
 * would start another receive, so a dispatched completion leaves only a count behind. Contexts
 * come from a CServerMemRes and go back through ReleaseContext, which also closes the socket they
 * hold. Tests of pure dispatch rules skip Init, since CheckNotify needs no port for them.
 */
#include "netruntime/NetServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Counts what the engine hands to the handlers.
class Recorder : public CNetServer {
public:
    explicit Recorder(bool udp) : CNetServer(udp) {}
    int OnRecv(PRE_IO_CONTEXT*) override {
        ++recvs;
        return 0;
    }
    int OnSend(PRE_IO_CONTEXT* c) override {
        ++sends;
        offsetAtSend = c->offset;
        return 0;
    }
    int OnClose(PRE_IO_CONTEXT*) override {
        ++closes;
        return 0;
    }
    void OnNotifyError(PRE_IO_CONTEXT*, DWORD, ULONG_PTR, DWORD) override { ++errors; }
    std::atomic<int> recvs{0}, sends{0}, closes{0}, errors{0};
    // Starts at a value no test produces, so a later 0 proves that OnSend ran and saw that offset.
    DWORD offsetAtSend = 99;
};

TEST(NetServer, OneExitPacketEndsOneLoopAndABarePacketIsIgnored) {
    Recorder s(true);
    ASSERT_EQ(s.Init(0, htonl(INADDR_LOOPBACK), 20), 0);
    std::atomic<int> ended{0};
    std::vector<std::thread> loops;
    for (int i = 0; i < 3; ++i)
        loops.emplace_back([&] {
            EXPECT_EQ(s.WorkLoop(INFINITE), -1);
            ++ended;
        });
    // Succeeds with no context and is not an exit packet, so whichever loop dequeues it must go on
    // waiting.
    ASSERT_TRUE(PostQueuedCompletionStatus(s.Port(), 12, 0, nullptr));  // "fix me"
    ASSERT_EQ(s.PostExitNotify(), 0);
    for (int i = 0; i < 300 && ended.load() < 1; ++i) Sleep(10);
    // Time for a second loop to end wrongly; without it the count of exactly 1 could be read too
    // early.
    Sleep(50);
    EXPECT_EQ(ended.load(), 1);
    // The loop that has ended still counts here.
    EXPECT_EQ(s.m_loopCount, 3);
    // One packet for each of the two loops left; with fewer, a join would wait for ever.
    s.PostExitNotify();
    s.PostExitNotify();
    for (auto& t : loops) t.join();
}

TEST(NetServer, LoopLeavesWhenItsPortIsClosed) {
    Recorder s(true);
    ASSERT_EQ(s.Init(0, htonl(INADDR_LOOPBACK), 20), 0);
    std::atomic<bool> done{false};
    std::thread loop([&] {
        s.WorkLoop(INFINITE);
        done = true;
    });
    // Lets the loop block in its dequeue first, so the close hits a waiting thread.
    Sleep(100);
    CloseHandle(s.m_completeIO->m_port);
    // Cleared so that the destructor does not meet the stale handle value.
    s.m_completeIO->m_port = nullptr;
    for (int i = 0; i < 500 && !done.load(); ++i) Sleep(10);
    EXPECT_TRUE(done.load()) << "a broken port must not keep the loop spinning";
    if (!done.load()) s.m_completeIO.reset();
    loop.join();
}

TEST(NetServer, CompletionsThatOverrunOrCarryNoStateAreNotDispatched) {
    Recorder s(true);
    CServerMemRes pool(4096);
    PRE_IO_CONTEXT* c = pool.GetIdleNode();
    ASSERT_NE(c, nullptr);
    c->state = IO_STATE_RECV;
    c->offset = 4000;
    // 4000 + 200 = 4200 runs past the capacity of 4096, so the completion is refused before the
    // context is updated.
    EXPECT_EQ(s.CheckNotify(c, 200, 0), -1);
    EXPECT_EQ(c->bytes, 0u) << "the context stays unchanged";
    EXPECT_EQ(s.recvs.load(), 0);
    c->offset = 0;
    c->state = IO_STATE_NONE;
    EXPECT_EQ(s.CheckNotify(c, 10, 0), 0);
    EXPECT_EQ(s.recvs.load() + s.sends.load() + s.closes.load(), 0);
    // Zero bytes on a receive or a send is the peer's close.
    for (DWORD state : {IO_STATE_RECV, IO_STATE_SEND}) {
        c->state = state;
        c->dataLength = 10;
        EXPECT_EQ(s.CheckNotify(c, 0, 0), 0);
    }
    EXPECT_EQ(s.closes.load(), 2);
    pool.ReleaseContext(c);
}

TEST(NetServer, PartialSendIsContinuedAndReportedOnce) {
    Recorder s(false);
    ASSERT_EQ(s.Init(0, htonl(INADDR_LOOPBACK), 5), 0);
    sockaddr_in a{};
    int len = sizeof(a);
    // Init was given port 0, so the port the system chose is read back for the client.
    getsockname(s.Socket(), reinterpret_cast<sockaddr*>(&a), &len);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(ConnectSocket(client, htonl(INADDR_LOOPBACK), a.sin_port), 0);
    CServerMemRes pool(64);
    PRE_IO_CONTEXT* c = pool.GetIdleNode();
    c->socket = accept(s.Socket(), nullptr, nullptr);
    // Without this the completion of the continued send would never reach the port that GetNotify
    // reads.
    ASSERT_EQ(s.AssociateHandle(reinterpret_cast<HANDLE>(c->socket)), 0);
    std::memcpy(c->buffer, "0123456789", 10);
    c->dataLength = 10;
    c->offset = 0;
    c->state = IO_STATE_SEND;
    // As if a send had completed with 4 of its 10 bytes: the rest goes out on its own.
    EXPECT_EQ(s.CheckNotify(c, 4, 0), 0);
    // CheckNotify has only started the send of the remaining 10 - 4 = 6 bytes; OnSend has to wait
    // until GetNotify dequeues their completion.
    EXPECT_EQ(s.sends.load(), 0);
    EXPECT_EQ(s.GetNotify(5000), 0);
    EXPECT_EQ(s.sends.load(), 1);
    // The offset is back at 0 before the handler runs, so the context can be used for a new
    // operation.
    EXPECT_EQ(s.offsetAtSend, 0u);
    char got[6];
    ASSERT_EQ(recv(client, got, 6, 0), 6);
    EXPECT_EQ(std::memcmp(got, "456789", 6), 0);
    closesocket(client);
    pool.ReleaseContext(c);
}

TEST(NetServer, PoolKeepsBuffersAndReleasesOnce) {
    CServerMemRes pool(12288);
    PRE_IO_CONTEXT* c = pool.GetIdleNode();
    ASSERT_NE(c, nullptr);
    char* buffer = c->buffer;
    EXPECT_EQ(c->capacity, 12288u);
    EXPECT_EQ(c->socket, INVALID_SOCKET);
    c->socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // Kept separately so that the handle can still be tested after the release.
    SOCKET s = c->socket;
    c->offset = 77;
    pool.ReleaseContext(c);
    EXPECT_EQ(closesocket(s), SOCKET_ERROR) << "the release closed it";
    // A second release of a context that is no longer busy changes nothing.
    pool.ReleaseContext(c);
    // A second idle entry for the same context would let two callers get it at once.
    EXPECT_EQ(pool.m_idle.count.load(), 1u);
    PRE_IO_CONTEXT* again = pool.GetIdleNode();
    EXPECT_EQ(again, c);
    EXPECT_EQ(again->buffer, buffer);
    EXPECT_EQ(again->offset, 0u);
    EXPECT_EQ(again->capacity, 12288u);
    pool.ReleaseContext(again);
}

TEST(NetServer, InitFailsCleanlyOnATakenPort) {
    Recorder first(false);
    ASSERT_EQ(first.Init(0, htonl(INADDR_LOOPBACK), 5), 0);
    sockaddr_in a{};
    int len = sizeof(a);
    getsockname(first.Socket(), reinterpret_cast<sockaddr*>(&a), &len);
    Recorder second(false);
    // sin_port is already in network order, as Init expects, so it is passed on unchanged.
    EXPECT_EQ(second.Init(a.sin_port, htonl(INADDR_LOOPBACK), 5), WSAEADDRINUSE);
    Recorder udp(true);
    // The address is from a range reserved for documentation and belongs to no local interface, so
    // the bind fails although port 0 is free to choose.
    EXPECT_EQ(udp.Init(0, inet_addr("192.0.2.9"), 5), WSAEADDRNOTAVAIL);
}

}  // namespace
