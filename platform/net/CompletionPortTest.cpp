/*
 * Exercises completion ports, overlapped socket calls and AcceptEx over loopback, with real
 * sockets and threads. The usual path is that a socket is associated with a port, PostRecv or
 * AcceptFixture::Post hands it an OVERLAPPED, a peer sends or the socket is closed, and Dequeue
 * returns the outcome as one Dequeued value. An OVERLAPPED and its buffer must stay in place until
 * that completion has been dequeued, and its address is how the tests tell completions apart.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/net/SocketTestSupport.h"
#include "platform/Win32.h"

namespace {

using platform::LocalPortOf;

sockaddr_in Loopback(USHORT port) { return platform::SocketAddress(INADDR_LOOPBACK, port); }


SOCKET Overlapped(int type) {
    return WSASocketA(AF_INET, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED);
}

// Port 0 makes the system pick a free port, so tests cannot collide over a fixed number; callers
// learn the choice from LocalPortOf.
SOCKET BoundUdp() {
    SOCKET s = Overlapped(SOCK_DGRAM);
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return s;
}

// The backlog lets a client's connect finish before anyone calls accept, which callers that play
// both ends on one thread depend on.
SOCKET Listener() {
    SOCKET s = Overlapped(SOCK_STREAM);
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(s, 64), 0);
    return s;
}

SOCKET ConnectTo(USHORT port) {
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = Loopback(port);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return c;
}

// A connected pair: the accepted end associated with a new port.
struct TcpPair {
    SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET, server = INVALID_SOCKET;
    HANDLE port = nullptr;
    // One thread can make both ends because connect completes against the listen queue before
    // accept runs. Only server is associated, with key 7, so a completion carrying 7 is its own;
    // client stays a plain blocking socket.
    TcpPair() {
        listener = Listener();
        client = ConnectTo(LocalPortOf(listener));
        server = accept(listener, nullptr, nullptr);
        port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        EXPECT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(server), port, 7, 0), port);
    }
    // An end that a test closed early must have been set to INVALID_SOCKET, as
    // RecvCompletesOnceWithTheData does with client, or it would be closed a second time here.
    ~TcpPair() {
        for (SOCKET s : {listener, client, server})
            if (s != INVALID_SOCKET) closesocket(s);
        CloseHandle(port);
    }
};

// The outcome of one dequeue. When ok is FALSE, ov separates an operation that failed (set) from a
// dequeue that got no packet (null).
struct Dequeued {
    BOOL ok;
    DWORD error;
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED* ov;
};

Dequeued Dequeue(HANDLE port, DWORD ms = 5000) {
    // Zeroing matters because GetQueuedCompletionStatus leaves bytes and key unwritten when there
    // is no packet. Clearing the last error keeps an earlier call's code from passing for this
    // one's.
    Dequeued d{};
    SetLastError(0);
    d.ok = GetQueuedCompletionStatus(port, &d.bytes, &d.key, &d.ov, ms);
    d.error = d.ok ? 0 : GetLastError();
    return d;
}

// Returns 0 if the receive finished at once, else the error, normally WSA_IO_PENDING. The port
// gets a packet in both of these cases, so callers dequeue either way. buf, ov, from and fromlen
// must all outlive the operation.
int PostRecv(SOCKET s, char* buf, ULONG len, OVERLAPPED* ov, sockaddr_in* from = nullptr, int* fromlen = nullptr) {
    // Wipes what the last operation left, so one OVERLAPPED can serve again, but only after its
    // previous completion was dequeued.
    std::memset(ov, 0, sizeof(*ov));
    WSABUF b{len, buf};
    DWORD flags = 0, bytes = 0;
    int rc = from ? WSARecvFrom(s, &b, 1, &bytes, &flags, reinterpret_cast<sockaddr*>(from), fromlen, ov, nullptr)
                  : WSARecv(s, &b, 1, &bytes, &flags, ov, nullptr);
    return rc == 0 ? 0 : WSAGetLastError();
}

// The rows share one port, and each takes out what it posted, so the queue is empty again for the
// next. The first row posts nothing and runs into the 50 ms limit. A null context alone is no
// failure: two rows return TRUE with it.
TEST(CompletionPort, DequeueOutcomes) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    OVERLAPPED ov{};
    struct Case {
        const char* what;
        bool post;
        DWORD bytes;
        ULONG_PTR key;
        OVERLAPPED* ov;
        BOOL ok;
        DWORD error;
    } cases[] = {
        {"time-out without a context", false, 0, 0, nullptr, FALSE, WAIT_TIMEOUT},
        {"exit packet", true, 0, 0, nullptr, TRUE, 0},
        {"packet without context but with bytes", true, 12, 3, nullptr, TRUE, 0},
        {"success with a context", true, 5, 9, &ov, TRUE, 0},
    };
    for (const Case& c : cases) {
        if (c.post) {
            ASSERT_TRUE(PostQueuedCompletionStatus(port, c.bytes, c.key, c.ov)) << c.what;
        }
        Dequeued d = Dequeue(port, 50);
        EXPECT_EQ(d.ok, c.ok) << c.what;
        EXPECT_EQ(d.error, c.error) << c.what;
        EXPECT_EQ(d.ov, c.ov) << c.what;
        if (c.post) {
            EXPECT_EQ(d.bytes, c.bytes) << c.what;
            EXPECT_EQ(d.key, c.key) << c.what;
        }
    }
    // An error with a context: a receive on a socket that is closed meanwhile.
    SOCKET u = BoundUdp();
    // Key 4 must come back with the aborted receive below: a failed completion still tells which
    // socket it belongs to.
    ASSERT_NE(CreateIoCompletionPort(reinterpret_cast<HANDLE>(u), port, 4, 0), nullptr);
    char buf[16];
    ASSERT_EQ(PostRecv(u, buf, sizeof(buf), &ov), WSA_IO_PENDING);
    ASSERT_EQ(closesocket(u), 0);
    Dequeued d = Dequeue(port);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(d.ov, &ov);
    EXPECT_EQ(d.key, 4u);
    EXPECT_TRUE(CloseHandle(port));
    // A closed port: a bad handle without a context.
    d = Dequeue(port, 0);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(d.ov, nullptr);
}

// A thread already waiting when the port closes gets ERROR_ABANDONED_WAIT_0, unlike a call made
// afterwards, which fails on the handle itself.
TEST(CompletionPort, ClosingThePortWakesWaitersAndDropsLaterCompletions) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    SOCKET u = BoundUdp();
    ASSERT_NE(CreateIoCompletionPort(reinterpret_cast<HANDLE>(u), port, 0, 0), nullptr);
    std::atomic<DWORD> error{0};
    std::thread waiter([&] { error = Dequeue(port, INFINITE).error; });
    // Gives the waiter time to enter its wait. If the close came first, looking up the handle
    // would fail and the error would be ERROR_INVALID_HANDLE.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(CloseHandle(port));
    waiter.join();
    EXPECT_EQ(error.load(), static_cast<DWORD>(ERROR_ABANDONED_WAIT_0));
    // The socket outlives its port; a receive still posts, and its completion goes nowhere.
    char buf[8];
    OVERLAPPED ov{};
    EXPECT_EQ(PostRecv(u, buf, sizeof(buf), &ov), WSA_IO_PENDING);
    EXPECT_EQ(closesocket(u), 0);
    // With no port left to dequeue from, the outcome can only be read in the OVERLAPPED. It has to
    // be there as soon as closesocket returns, since nothing here waits for it.
    EXPECT_EQ(ov.Internal, static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED));
}

// Aimed at the per-thread cache in LookupPortCached. The worker's first dequeue stores the handle
// and its queue, the second finds the queue empty, and the third, made after the close, must
// notice the closed queue instead of using the stored pointer. It therefore reports a bad handle,
// not an abandoned wait.
TEST(CompletionPort, ClosedHandleFailsForAThreadThatDequeuedBefore) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    SOCKET u = BoundUdp();  // keeps the port's queue alive after its handle goes
    ASSERT_NE(CreateIoCompletionPort(reinterpret_cast<HANDLE>(u), port, 0, 0), nullptr);
    std::thread worker([&] {
        ASSERT_TRUE(PostQueuedCompletionStatus(port, 1, 2, nullptr));
        EXPECT_TRUE(Dequeue(port, 1000).ok);
        EXPECT_EQ(Dequeue(port, 0).error, static_cast<DWORD>(WAIT_TIMEOUT));
        // Another thread closes the handle; this one's next dequeue sees a bad handle.
        std::thread([&] { EXPECT_TRUE(CloseHandle(port)); }).join();
        Dequeued d = Dequeue(port, 0);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(PostQueuedCompletionStatus(port, 1, 2, nullptr));
    });
    worker.join();
    EXPECT_EQ(closesocket(u), 0);
}

TEST(CompletionPort, TerminatedDequeueParksTheThread) {
    // A port without sockets puts its waiter to sleep; one with a pending receive has it
    // wait on the sockets' epoll sets.
    for (bool polling : {false, true}) {
        HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        SOCKET u = INVALID_SOCKET;
        char buf[8];
        OVERLAPPED ov{};
        if (polling) {
            u = BoundUdp();
            ASSERT_NE(CreateIoCompletionPort(reinterpret_cast<HANDLE>(u), port, 0, 0), nullptr);
            ASSERT_EQ(PostRecv(u, buf, sizeof(buf), &ov), WSA_IO_PENDING);
        }
        // The lambda captures nothing, so it converts to the function pointer CreateThread takes;
        // the port travels through the LPVOID argument instead.
        HANDLE t = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                Dequeue(static_cast<HANDLE>(p), INFINITE);
                return 0;
            },
            port, 0, nullptr);
        ASSERT_NE(t, nullptr);
        // Lets the thread reach its wait, so that the termination hits the dequeue and not the
        // thread's start.
        Sleep(100);
        // The exit code -1 cannot come from the thread's own return of 0, so finding it below
        // shows that the termination ended the thread.
        ASSERT_TRUE(TerminateThread(t, static_cast<DWORD>(-1)));
        ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0) << polling;
        DWORD code = 0;
        GetExitCodeThread(t, &code);
        EXPECT_EQ(code, static_cast<DWORD>(-1));
        // The parked thread took no packet: a later one still arrives.
        ASSERT_TRUE(PostQueuedCompletionStatus(port, 1, 0, nullptr));
        EXPECT_TRUE(Dequeue(port, 1000).ok) << polling;
        CloseHandle(t);
        // buf and ov last only for this round. Closing u aborts the receive that still refers to
        // them, so it has to happen before the round's scope ends.
        if (u != INVALID_SOCKET) closesocket(u);
        CloseHandle(port);
    }
}

// Four threads wait, and packets with no context are posted one at a time. After packet i exactly
// i threads must have ended, so a packet that released two threads or none shows up as a wrong
// count.
TEST(CompletionPort, OneExitPacketEndsOneWaiter) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (Dequeue(port, INFINITE).ok) ++ended;
        });
    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 0, nullptr));
        // Waits at most 200 steps of 10 ms, about two seconds, and leaves as soon as the i-th
        // thread has ended.
        for (int w = 0; w < 200 && ended.load() < i; ++w) Sleep(10);
        EXPECT_EQ(ended.load(), i);
    }
    for (auto& t : threads) t.join();
    CloseHandle(port);
}

TEST(CompletionPort, RecvCompletesOnceWithTheData) {
    TcpPair p;
    char buf[64];
    OVERLAPPED ov{};
    int rc = PostRecv(p.server, buf, sizeof(buf), &ov);
    ASSERT_TRUE(rc == 0 || rc == WSA_IO_PENDING);
    ASSERT_EQ(send(p.client, "hello", 5, 0), 5);
    Dequeued d = Dequeue(p.port);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, 5u);
    EXPECT_EQ(d.key, 7u);
    EXPECT_EQ(d.ov, &ov);
    EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
    // A receive reported both at once and again later would leave a second packet for the same
    // OVERLAPPED; the time-out shows there is none.
    EXPECT_EQ(Dequeue(p.port, 100).error, static_cast<DWORD>(WAIT_TIMEOUT));
    // An orderly close completes the next receive with 0 bytes.
    ASSERT_EQ(PostRecv(p.server, buf, sizeof(buf), &ov), WSA_IO_PENDING);
    closesocket(p.client);
    p.client = INVALID_SOCKET;
    d = Dequeue(p.port);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, 0u);
}

TEST(CompletionPort, LargeSendsMayCompletePartiallyAndLoseNothing) {
    TcpPair p;
    // 16 << 20 is 16,777,216 bytes, meant to exceed what the socket buffers take while the reader
    // sleeps, so that one send cannot finish whole.
    const size_t total = 16 << 20;
    std::vector<char> data(total);
    // The low byte of i * 131 + 7 runs 7, 138, 13 and so on. As 131 is odd, it repeats only every
    // 256 bytes, so a lost or swapped piece shifts the pattern and the final comparison fails.
    for (size_t i = 0; i < total; ++i) data[i] = static_cast<char>(i * 131 + 7);
    std::vector<char> got;
    // Draining needs its own thread, because the sender cannot finish while nobody reads. Only
    // this thread writes got, and the test looks at it after the join, so no lock is needed. It
    // stops at total because the server end stays open and another recv would block.
    std::thread reader([&] {
        Sleep(200);  // let the send buffers fill first
        char buf[65536];
        for (;;) {
            int n = recv(p.client, buf, sizeof(buf), 0);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
            if (got.size() == total) break;
        }
    });
    size_t offset = 0;
    int completions = 0;
    OVERLAPPED ov{};
    // Each pass offers everything left and moves on by what was reported: if the first send
    // completes with 4,000,000 bytes, the next starts at that offset. One send is outstanding at a
    // time, which keeps the bytes in order and lets ov be reused.
    while (offset < total) {
        WSABUF b{static_cast<ULONG>(total - offset), data.data() + offset};
        std::memset(&ov, 0, sizeof(ov));
        DWORD sent = 0;
        int rc = WSASend(p.server, &b, 1, &sent, 0, &ov, nullptr);
        ASSERT_TRUE(rc == 0 || WSAGetLastError() == WSA_IO_PENDING);
        Dequeued d = Dequeue(p.port, 10000);
        ASSERT_TRUE(d.ok);
        // A completion of 0 bytes would leave offset where it is and repeat the loop without end.
        ASSERT_GT(d.bytes, 0u);
        offset += d.bytes;
        ++completions;
    }
    reader.join();
    EXPECT_GT(completions, 1) << "a 16 MB send to a slow reader should complete in parts";
    ASSERT_EQ(got.size(), total);
    EXPECT_TRUE(got == data);
}

TEST(CompletionPort, ClosingASocketAbortsItsPendingReceivesBeforeReuse) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    SOCKET u = BoundUdp();
    ASSERT_NE(CreateIoCompletionPort(reinterpret_cast<HANDLE>(u), port, 0, 0), nullptr);
    const int kPending = 10;
    char bufs[kPending][32];
    OVERLAPPED ovs[kPending];
    // Each receive needs its own buffer and OVERLAPPED, as none may be shared while pending.
    // Nothing is sent to u, so all ten must stay pending.
    for (int i = 0; i < kPending; ++i) ASSERT_EQ(PostRecv(u, bufs[i], 32, &ovs[i]), WSA_IO_PENDING);
    ASSERT_EQ(closesocket(u), 0);
    // Every completion is queued by the time closesocket returns.
    std::set<OVERLAPPED*> seen;
    for (int i = 0; i < kPending; ++i) {
        // The zero limit enforces this: an abort queued even slightly later would be seen as a
        // time-out with no context.
        Dequeued d = Dequeue(port, 0);
        ASSERT_FALSE(d.ok);
        EXPECT_EQ(d.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        seen.insert(d.ov);
    }
    // The set drops repeats, so a size of 10 shows that every receive was reported, not one of
    // them twice.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kPending));
    EXPECT_EQ(Dequeue(port, 0).error, static_cast<DWORD>(WAIT_TIMEOUT));
    // The stale value stays dead even when new sockets are made.
    SOCKET fresh = BoundUdp();
    // Linux gives out the lowest free descriptor again, so a SOCKET that was just the descriptor
    // could equal u here, and the second close below would hit fresh.
    EXPECT_NE(fresh, u);
    EXPECT_EQ(closesocket(u), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    closesocket(fresh);
    CloseHandle(port);
}

// The receive buffer holds 16 bytes. A 17-byte datagram fills it and fails with ERROR_MORE_DATA,
// and the byte left over is dropped: were it kept, the next row would receive 1 byte instead of
// 16. An empty datagram is a success with 0 bytes, not the end of anything.
TEST(CompletionPort, DatagramsOfZeroBytesAndOversizedOnes) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    SOCKET rx = BoundUdp();
    ASSERT_NE(CreateIoCompletionPort(reinterpret_cast<HANDLE>(rx), port, 0, 0), nullptr);
    SOCKET tx = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in to = Loopback(LocalPortOf(rx));
    struct Case {
        int size;
        BOOL ok;
        DWORD error;
        DWORD bytes;
    } cases[] = {{0, TRUE, 0, 0}, {16, TRUE, 0, 16}, {17, FALSE, ERROR_MORE_DATA, 16}, {3000, FALSE, ERROR_MORE_DATA, 16}};
    std::vector<char> payload(3000, 'x');
    for (const Case& c : cases) {
        char buf[16];
        OVERLAPPED ov{};
        sockaddr_in from{};
        int fromlen = sizeof(from);
        int rc = PostRecv(rx, buf, sizeof(buf), &ov, &from, &fromlen);
        ASSERT_TRUE(rc == 0 || rc == WSA_IO_PENDING);
        ASSERT_EQ(sendto(tx, payload.data(), c.size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), c.size);
        // buf, ov, from and fromlen belong to this row, so its completion has to be taken before
        // the next row begins.
        Dequeued d = Dequeue(port);
        EXPECT_EQ(d.ok, c.ok) << c.size;
        EXPECT_EQ(d.error, c.error) << c.size;
        EXPECT_EQ(d.bytes, c.bytes) << c.size;
        EXPECT_EQ(d.ov, &ov);
        // tx is never bound explicitly; its first sendto gives it a port, so LocalPortOf can be
        // asked only after the send.
        EXPECT_EQ(from.sin_port, htons(LocalPortOf(tx))) << c.size;
    }
    closesocket(tx);
    closesocket(rx);
    CloseHandle(port);
}

// Keeps 100 receives pending while 8 threads send 500 datagrams each, 4000 in all, every one with
// its own number. Each slot is posted again as soon as its data has been read.
TEST(CompletionPort, EachDatagramCompletesExactlyOneOfManyPendingReceives) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    SOCKET rx = BoundUdp();
    ASSERT_NE(CreateIoCompletionPort(reinterpret_cast<HANDLE>(rx), port, 0, 0), nullptr);
    const int kPending = 100, kSenders = 8, kEach = 500;
    struct Slot {
        // Must stay the first member: the loop below casts a dequeued OVERLAPPED pointer straight
        // back to its Slot.
        OVERLAPPED ov;
        char buf[8];
        sockaddr_in from;
        int fromlen;
    };
    // Sized once and never grown, because growth would move the slots away from under their
    // pending receives.
    std::vector<Slot> slots(kPending);
    auto post = [&](Slot& s) {
        // The length is both input and output, so it is set back to the full address size before
        // each post.
        s.fromlen = sizeof(s.from);
        int rc = PostRecv(rx, s.buf, sizeof(s.buf), &s.ov, &s.from, &s.fromlen);
        ASSERT_TRUE(rc == 0 || rc == WSA_IO_PENDING);
    };
    for (auto& s : slots) post(s);
    USHORT rxPort = LocalPortOf(rx);
    // sent minus received is the number of datagrams in flight. Senders pause while it is above
    // 100, and the dequeuing loop releases them by raising received.
    std::atomic<int> sent{0}, received{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t)
        senders.emplace_back([&, t] {
            SOCKET tx = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
            sockaddr_in to = Loopback(rxPort);
            for (int i = 0; i < kEach; ++i) {
                // Gives each sender its own range: sender 2 at i = 3 sends 1003. All values lie in
                // 0 to 3999 and index count directly.
                uint32_t v = static_cast<uint32_t>(t * kEach + i);
                sendto(tx, reinterpret_cast<const char*>(&v), 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
                ++sent;
                // Stay well inside the receive buffer, so that loopback drops nothing.
                while (sent.load() - received.load() > 100) Sleep(1);
            }
            closesocket(tx);
        });
    std::vector<int> count(kSenders * kEach, 0);
    for (;;) {
        Dequeued d = Dequeue(port, 1000);
        // A second without a packet leaves ov null and ends the loop.
        if (!d.ov) break;
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.bytes, 4u);
        Slot* s = reinterpret_cast<Slot*>(d.ov);
        uint32_t v;
        // The copy avoids reading a char array as a wider type, and it must be made before post
        // hands the buffer back for the next datagram.
        std::memcpy(&v, s->buf, 4);
        ASSERT_LT(v, count.size());
        ++count[v];
        ++received;
        post(*s);
    }
    for (auto& t : senders) t.join();
    u_long left = 0;
    ioctlsocket(rx, static_cast<long>(FIONREAD), &left);
    EXPECT_EQ(left, 0u) << "datagrams left unread while receives were pending";
    int dup = 0;
    // Counts the values seen more than once. With none repeated, all in range and 4000 received,
    // every datagram must have arrived exactly once.
    for (int c : count) dup += c > 1;
    EXPECT_EQ(dup, 0);
    EXPECT_EQ(received.load(), kSenders * kEach);
    closesocket(rx);
    CloseHandle(port);
}

// A port with a pending receive: its waiting threads poll its sockets.
struct PollingPort {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    SOCKET rx = BoundUdp();
    static constexpr int kReceives = 4;
    struct Receive {
        OVERLAPPED ov;
        char buf[8];
    } receives[kReceives] = {};
    // pending may be at most kReceives, the size of the array it indexes. Nothing has been sent to
    // rx yet, so each receive has to stay pending.
    explicit PollingPort(int pending = 1) {
        EXPECT_NE(CreateIoCompletionPort(reinterpret_cast<HANDLE>(rx), port, 0, 0), nullptr);
        for (int i = 0; i < pending; ++i)
            EXPECT_EQ(PostRecv(rx, receives[i].buf, sizeof(receives[i].buf), &receives[i].ov), WSA_IO_PENDING);
    }
    // The socket goes first, so that its receives are aborted before the memory they write to is
    // released. A test that closes the port itself sets port to null.
    ~PollingPort() {
        closesocket(rx);
        if (port) CloseHandle(port);
    }
    void SendDatagrams(int count) {
        SOCKET tx = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in to = Loopback(LocalPortOf(rx));
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(sendto(tx, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
        closesocket(tx);
    }
};

// Waiting threads claim the polling without the port's lock, so a post and the closing of
// the port race with a thread that is just taking its turn. Each posted packet reaches one
// thread at most (the close drops those still queued), and every thread wakes at the close.
TEST(CompletionPort, PollersTakeEachPostOnceAndAllWakeWhenThePortCloses) {
    const int kRounds = 20, kPollers = 4, kPosts = 300;
    for (int round = 0; round < kRounds; ++round) {
        PollingPort p;
        std::vector<OVERLAPPED> ovs(kPosts);
        // Atomics can be neither copied nor moved, which rules out a vector filled with zeros, so
        // an array is allocated and cleared element by element.
        std::unique_ptr<std::atomic<int>[]> seen(new std::atomic<int>[kPosts]);
        for (int i = 0; i < kPosts; ++i) seen[i] = 0;
        std::atomic<int> woken{0}, wrong{0}, posted{0};
        std::vector<std::thread> pollers;
        for (int t = 0; t < kPollers; ++t)
            pollers.emplace_back([&] {
                for (;;) {
                    Dequeued d = Dequeue(p.port, INFINITE);
                    // A posted packet is known by its context lying inside ovs, and the pointer
                    // difference is its index. The PollingPort's own receive lies outside and
                    // would be counted as wrong.
                    if (d.ok && d.ov >= ovs.data() && d.ov < ovs.data() + kPosts) {
                        ++seen[d.ov - ovs.data()];
                        continue;
                    }
                    // Both errors are right endings: a thread inside its wait learns that the port
                    // was abandoned, while one between two dequeues finds the handle gone.
                    if (!d.ok && !d.ov && (d.error == ERROR_ABANDONED_WAIT_0 || d.error == ERROR_INVALID_HANDLE))
                        ++woken;
                    else
                        ++wrong;
                    return;
                }
            });
        // Posts fail once the port is closed, so posted counts only the packets that were
        // accepted.
        std::thread poster([&] {
            for (int i = 0; i < kPosts; ++i)
                if (PostQueuedCompletionStatus(p.port, 1, 0, &ovs[i])) ++posted;
        });
        // Close somewhere inside the posting, a little later each round.
        std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
        // The delay before this runs from 0 in round 0 to 950 microseconds in round 19, which
        // moves the close through different stages of the posting.
        std::thread closer([&] { EXPECT_TRUE(CloseHandle(p.port)); });
        closer.join();
        poster.join();
        for (auto& t : pollers) t.join();
        // Set only after the join, because the pollers read p.port. The null keeps the destructor
        // from closing the handle again.
        p.port = nullptr;
        int total = 0;
        for (int i = 0; i < kPosts; ++i) {
            EXPECT_LE(seen[i].load(), 1) << "packet " << i << " dequeued twice";
            total += seen[i].load();
        }
        // Fewer is allowed: with 300 posted and 20 still queued at the close, 280 are dequeued.
        EXPECT_LE(total, posted.load());
        EXPECT_EQ(woken.load(), kPollers) << "round " << round;
        EXPECT_EQ(wrong.load(), 0);
    }
}

// Threads asleep on a port that had no sockets turn to polling when it gets one.
TEST(CompletionPort, AWaiterOfAPortWithoutSocketsServesASocketAssociatedLater) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    Dequeued got{};
    std::thread waiter([&] { got = Dequeue(port, 5000); });
    // The waiter must be asleep before the port has a socket; otherwise it would start out polling
    // and the switch would go untested.
    Sleep(100);
    SOCKET rx = BoundUdp();
    ASSERT_NE(CreateIoCompletionPort(reinterpret_cast<HANDLE>(rx), port, 0, 0), nullptr);
    char buf[8];
    OVERLAPPED ov{};
    ASSERT_EQ(PostRecv(rx, buf, sizeof(buf), &ov), WSA_IO_PENDING);
    SOCKET tx = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in to = Loopback(LocalPortOf(rx));
    ASSERT_EQ(sendto(tx, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
    // The waiter's own limit of 5 seconds bounds this join: a missed wake-up shows as got.ok being
    // FALSE, not as a hang.
    waiter.join();
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.ov, &ov);
    EXPECT_EQ(got.bytes, 4u);
    closesocket(tx);
    closesocket(rx);
    CloseHandle(port);
}

// A poller serves the completions it harvested itself, but not while it blocks: when its
// handler waits, another thread of the port takes them.
TEST(CompletionPort, CompletionsAPollerHoldsGoToAnotherThreadWhileItWaits) {
    // Four receives are pending and four datagrams go out. The first thread takes one completion
    // and then blocks, so the other three must reach the main thread.
    PollingPort p(PollingPort::kReceives);
    p.SendDatagrams(PollingPort::kReceives);
    Sleep(50);  // all arrive, so that one poller's turn completes every receive
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> handling{false};
    std::thread first([&] {
        Dequeued d = Dequeue(p.port, 2000);
        EXPECT_TRUE(d.ok);
        handling = true;
        WaitForSingleObject(release, 5000);
    });
    // Waits up to a second for the first thread to hold its packet. Dequeuing earlier could make
    // the main thread the one that harvests all four.
    for (int i = 0; i < 200 && !handling.load(); ++i) Sleep(5);
    ASSERT_TRUE(handling.load());
    // Starts at 1 because the first thread already has one of the four completions.
    for (int i = 1; i < PollingPort::kReceives; ++i) {
        Dequeued d = Dequeue(p.port, 2000);
        EXPECT_TRUE(d.ok) << i;
        EXPECT_EQ(d.bytes, 4u) << i;
    }
    // Comes after the three dequeues, so that the first thread is still blocked while they are
    // served.
    SetEvent(release);
    first.join();
    CloseHandle(release);
}

// A thread takes at most a batch of a set's ready sockets at a time; the rest must still be
// reported, though no socket turns ready again.
TEST(CompletionPort, ABurstOnMoreSocketsThanOneTurnTakesCompletesEveryReceive) {
    const int kSockets = 400;
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    struct Receiver {
        SOCKET s;
        OVERLAPPED ov;
        char buf[8];
    };
    // The pending receives point into these elements, so the vector keeps its size until every
    // socket is closed.
    std::vector<Receiver> rx(kSockets);
    for (auto& r : rx) {
        r.s = BoundUdp();
        ASSERT_NE(CreateIoCompletionPort(reinterpret_cast<HANDLE>(r.s), port, 0, 0), nullptr);
        ASSERT_EQ(PostRecv(r.s, r.buf, sizeof(r.buf), &r.ov), WSA_IO_PENDING);
    }
    SOCKET tx = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    for (auto& r : rx) {
        sockaddr_in to = Loopback(LocalPortOf(r.s));
        ASSERT_EQ(sendto(tx, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
    }
    Sleep(50);  // every socket is ready before the first turn
    std::set<OVERLAPPED*> done;
    // One dequeue per socket. If ready sockets beyond the first batch were forgotten, a call would
    // time out after two seconds, and the message would tell how many had completed.
    for (int i = 0; i < kSockets; ++i) {
        Dequeued d = Dequeue(port, 2000);
        ASSERT_TRUE(d.ok) << "after " << i << " completions: " << d.error;
        EXPECT_EQ(d.bytes, 4u);
        done.insert(d.ov);
    }
    EXPECT_EQ(done.size(), static_cast<size_t>(kSockets));
    closesocket(tx);
    for (auto& r : rx) closesocket(r.s);
    CloseHandle(port);
}

// Only the listener is associated with the port, so an accept's completion arrives there although
// the accepting socket has no port of its own.
struct AcceptFixture {
    SOCKET listener = Listener();
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    LPFN_ACCEPTEX acceptEx = nullptr;
    LPFN_GETACCEPTEXSOCKADDRS sockaddrs = nullptr;
    AcceptFixture() {
        EXPECT_NE(CreateIoCompletionPort(reinterpret_cast<HANDLE>(listener), port, 0, 0), nullptr);
        // The AcceptEx functions are looked up at run time by GUID through the socket, so both
        // pointers must be filled before a test calls Post or sockaddrs.
        GUID g1 = WSAID_ACCEPTEX, g2 = WSAID_GETACCEPTEXSOCKADDRS;
        DWORD bytes = 0;
        EXPECT_EQ(WSAIoctl(listener, SIO_GET_EXTENSION_FUNCTION_POINTER, &g1, sizeof(g1), &acceptEx,
                           sizeof(acceptEx), &bytes, nullptr, nullptr),
                  0);
        EXPECT_EQ(WSAIoctl(listener, SIO_GET_EXTENSION_FUNCTION_POINTER, &g2, sizeof(g2), &sockaddrs,
                           sizeof(sockaddrs), &bytes, nullptr, nullptr),
                  0);
    }
    ~AcceptFixture() {
        closesocket(listener);
        CloseHandle(port);
    }
    // Splits buf into size - 64 bytes of data and two address areas of 32, each a 16-byte
    // sockaddr_in plus the 16 extra bytes AcceptEx demands. A 4096-byte buffer leaves 4032 for
    // data. size must be at least 64, or the unsigned subtraction wraps.
    int Post(SOCKET a, char* buf, DWORD size, OVERLAPPED* ov) {
        std::memset(ov, 0, sizeof(*ov));
        DWORD bytes = 0;
        if (acceptEx(listener, a, buf, size - 64, 32, 32, &bytes, ov)) return 0;
        return WSAGetLastError();
    }
};

TEST(AcceptEx, ExtensionPointersNeedAPointerSizedBuffer) {
    SOCKET s = Overlapped(SOCK_STREAM);
    GUID g = WSAID_ACCEPTEX;
    // Four bytes cannot hold a 64-bit function pointer, so the call has to refuse the buffer
    // instead of writing past it.
    uint32_t small = 0;
    DWORD bytes = 0;
    EXPECT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &g, sizeof(g), &small, sizeof(small), &bytes,
                       nullptr, nullptr),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    closesocket(s);
}

TEST(AcceptEx, CompletesWithTheFirstDataAndTheAddresses) {
    AcceptFixture f;
    SOCKET a = Overlapped(SOCK_STREAM);
    char buf[4096];
    OVERLAPPED ov;
    ASSERT_EQ(f.Post(a, buf, sizeof(buf), &ov), WSA_IO_PENDING);
    int ct = 0, len = sizeof(ct);
    ASSERT_EQ(getsockopt(a, SOL_SOCKET, SO_CONNECT_TIME, reinterpret_cast<char*>(&ct), &len), 0);
    EXPECT_EQ(ct, -1) << "nobody has connected yet";
    SOCKET c = ConnectTo(LocalPortOf(f.listener));
    // Connected but silent: the accept waits for data, and the connect time counts.
    EXPECT_EQ(Dequeue(f.port, 300).error, static_cast<DWORD>(WAIT_TIMEOUT));
    // Asked after the timed-out dequeue because dequeuing is what moves the port's sockets along;
    // ct now holds a time of 0 or more instead of -1.
    ASSERT_EQ(getsockopt(a, SOL_SOCKET, SO_CONNECT_TIME, reinterpret_cast<char*>(&ct), &len), 0);
    EXPECT_GE(ct, 0);
    std::vector<char> big(5000, 'q');
    // 5000 bytes are more than the 4032 that fit with the accept, so at least 968 remain to be
    // read from the accepted socket.
    ASSERT_EQ(send(c, big.data(), static_cast<int>(big.size()), 0), 5000);
    Dequeued d = Dequeue(f.port);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.ov, &ov);
    EXPECT_GT(d.bytes, 0u);
    EXPECT_LE(d.bytes, 4032u) << "at most size - 64 bytes come with the accept";
    sockaddr *local = nullptr, *remote = nullptr;
    int ll = 0, rl = 0;
    // The three sizes must match those given in Post, since they locate the addresses behind the
    // data. The pointers returned lead into buf and are good only as long as it is.
    f.sockaddrs(buf, sizeof(buf) - 64, 32, 32, &local, &ll, &remote, &rl);
    auto* l4 = reinterpret_cast<sockaddr_in*>(local);
    auto* r4 = reinterpret_cast<sockaddr_in*>(remote);
    // An accepted connection keeps the listener's port as its local one.
    EXPECT_EQ(l4->sin_port, htons(LocalPortOf(f.listener)));
    EXPECT_EQ(r4->sin_port, htons(LocalPortOf(c)));
    EXPECT_EQ(r4->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    SOCKET l = f.listener;
    EXPECT_EQ(setsockopt(a, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<char*>(&l), sizeof(l)), 0);
    // The accepted socket is the connection: the rest of the data and a reply flow on it.
    HANDLE port2 = CreateIoCompletionPort(reinterpret_cast<HANDLE>(a), nullptr, 0, 0);
    ASSERT_NE(port2, nullptr);
    size_t rest = 5000 - d.bytes;
    // Ten spare bytes leave room for a surplus to show: with 4032 bytes taken by the accept, rest
    // is 968 and the buffer 978, so extra data would make have larger than rest.
    std::vector<char> tail(rest + 10);
    size_t have = 0;
    while (have < rest) {
        ASSERT_TRUE(PostRecv(a, tail.data() + have, static_cast<ULONG>(tail.size() - have), &ov) == 0 ||
                    WSAGetLastError() == WSA_IO_PENDING);
        Dequeued r = Dequeue(port2);
        ASSERT_TRUE(r.ok);
        // Zero bytes would mean that the client had closed, and the loop would never reach rest.
        ASSERT_GT(r.bytes, 0u);
        have += r.bytes;
    }
    EXPECT_EQ(have, rest);
    EXPECT_EQ(send(a, "ok", 2, 0), 2);
    char reply[2];
    EXPECT_EQ(recv(c, reply, 2, 0), 2);
    closesocket(c);
    closesocket(a);
    CloseHandle(port2);
}

TEST(AcceptEx, ConnectThenCloseCompletesWithZeroBytes) {
    AcceptFixture f;
    SOCKET a = Overlapped(SOCK_STREAM);
    char buf[256];
    OVERLAPPED ov;
    ASSERT_EQ(f.Post(a, buf, sizeof(buf), &ov), WSA_IO_PENDING);
    // The client leaves without sending, so the accept that waits for first data ends on the close
    // instead. It counts as a success, and only the 0 bytes tell the caller that the peer is gone.
    closesocket(ConnectTo(LocalPortOf(f.listener)));
    Dequeued d = Dequeue(f.port);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.ov, &ov);
    EXPECT_EQ(d.bytes, 0u);
    closesocket(a);
}

TEST(AcceptEx, ClosingPostedAcceptsAbortsThem) {
    AcceptFixture f;
    // One accept waits for a client, one holds a silent connection: closing either socket
    // completes its accept with 995, as the looker relies on.
    SOCKET idle = Overlapped(SOCK_STREAM), silent = Overlapped(SOCK_STREAM);
    char b1[256], b2[256];
    OVERLAPPED o1, o2;
    // Posted before idle, so that the single client goes to silent and idle keeps waiting; the
    // loop below relies on that order.
    ASSERT_EQ(f.Post(silent, b1, sizeof(b1), &o1), WSA_IO_PENDING);
    ASSERT_EQ(f.Post(idle, b2, sizeof(b2), &o2), WSA_IO_PENDING);
    SOCKET c = ConnectTo(LocalPortOf(f.listener));
    // Starting at -1, the not-connected value, keeps the loop going until silent has its client,
    // for at most 100 dequeues of 10 ms. Each must time out, as the client sends nothing.
    int ct = -1, len = sizeof(ct);
    // A dequeue drives the port's sockets; the accept itself waits for data.
    for (int i = 0; i < 100 && ct < 0; ++i) {
        getsockopt(silent, SOL_SOCKET, SO_CONNECT_TIME, reinterpret_cast<char*>(&ct), &len);
        if (ct < 0) {
            EXPECT_EQ(Dequeue(f.port, 10).error, static_cast<DWORD>(WAIT_TIMEOUT));
        }
    }
    ASSERT_GE(ct, 0);
    ASSERT_EQ(closesocket(silent), 0);
    ASSERT_EQ(closesocket(idle), 0);
    std::set<OVERLAPPED*> seen;
    for (int i = 0; i < 2; ++i) {
        Dequeued d = Dequeue(f.port, 0);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        // Collected in a set, so the test does not depend on which abort is queued first.
        seen.insert(d.ov);
    }
    EXPECT_EQ(seen, (std::set<OVERLAPPED*>{&o1, &o2}));
    // The client sees its connection end.
    char x;
    // Either 0 for an orderly end or a negative result for a reset will do.
    EXPECT_LE(recv(c, &x, 1, 0), 0);
    closesocket(c);
}

TEST(AcceptEx, ClosingTheListenerAbortsItsAccepts) {
    AcceptFixture f;
    SOCKET a = Overlapped(SOCK_STREAM);
    char buf[256];
    OVERLAPPED ov;
    ASSERT_EQ(f.Post(a, buf, sizeof(buf), &ov), WSA_IO_PENDING);
    closesocket(f.listener);
    // Keeps the fixture's destructor from passing the closed socket's value to closesocket again.
    f.listener = INVALID_SOCKET;
    // The port outlives its only associated socket, and the zero limit requires the abort to be
    // queued before closesocket returns.
    Dequeued d = Dequeue(f.port, 0);
    EXPECT_EQ(d.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(d.ov, &ov);
    // The accept socket is free again.
    EXPECT_EQ(closesocket(a), 0);
}

}  // namespace
