/*
 * Checks the order and the length limit of the plain queue, then how the semaphore of the signal
 * queue keeps count of pushes. The queued values are addresses of integers owned by each test, so
 * a result identifies the exact element. Several tests use real waits and threads to tell a
 * blocked pop, a timed-out pop and a served pop apart.
 */
#include "runtime/SignalQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

TEST(MultThreadQueue, PopsInPushOrderAndNullWhenEmpty) {
    int v[3] = {0, 1, 2};
    CMultThreadQueue<int*> q;
    EXPECT_EQ(q.Pop(), nullptr);
    for (int& x : v) q.Push(&x);
    EXPECT_EQ(q.GetCount(), 3u);
    for (int& x : v) EXPECT_EQ(q.Pop(), &x);
    EXPECT_EQ(q.Pop(), nullptr);
    EXPECT_EQ(q.GetCount(), 0u);
}

TEST(MultThreadQueue, BoundedQueueDropsWhenFullAndUnboundedNever) {
    std::vector<int> values(20000);
    CMultThreadQueue<int*> bounded(5000);
    // The push with i = 5000 finds 5000 values queued, which is not below the limit, so it is
    // dropped.
    for (int i = 0; i < 5001; ++i) bounded.Push(&values[i]);
    EXPECT_EQ(bounded.GetCount(), 5000u);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(bounded.Pop(), &values[i]);
    EXPECT_EQ(bounded.Pop(), nullptr) << "the 5001st value was dropped";

    CMultThreadQueue<int*> unbounded;
    for (int& x : values) unbounded.Push(&x);
    EXPECT_EQ(unbounded.GetCount(), 20000u);
}

TEST(SignalQueue, FullQueueStillReleasesSoTheExtraWaitReturnsNull) {
    std::vector<int> values(5001);
    CSignalQueue<int*> q(5000);
    // 5001 pushes leave 5000 values but 5001 semaphore counts; the loop below uses up 5000 of
    // them.
    for (int& x : values) q.Push(&x);
    EXPECT_EQ(q.GetCount(), 5000u);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(q.WaitPop(), &values[i]);
    // The dropped push still counted: this wait returns at once, with nothing.
    EXPECT_EQ(q.WaitPop(0), nullptr);
    // Now nothing is left to count: a timed wait times out.
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(q.WaitPop(80), nullptr);
    // Accepts one millisecond less than the wait, since the wait and the tick count need not round
    // alike.
    EXPECT_GE(GetTickCount64() - start, 79);
}

TEST(SignalQueue, WaitPopBlocksUntilAPush) {
    int value = 7;
    CSignalQueue<int*> q(5000);
    std::atomic<int*> got{nullptr};
    std::atomic<bool> returned{false};
    std::thread consumer([&] {
        got = q.WaitPop();
        returned = true;
    });
    // Gives the consumer time to block. If it is slower than that, the push is still counted and
    // its later wait returns at once.
    Sleep(60);
    EXPECT_FALSE(returned.load());
    q.Push(&value);
    consumer.join();
    EXPECT_EQ(got.load(), &value);
}

TEST(SignalQueue, TimedWaitReturnsAPushThatArrivesInTime) {
    int value = 3;
    CSignalQueue<int*> q;
    std::thread producer([&] {
        Sleep(30);
        q.Push(&value);
    });
    EXPECT_EQ(q.WaitPop(5000), &value);
    producer.join();
}

TEST(SignalQueue, EveryValueReachesExactlyOneConsumer) {
    constexpr int kPerProducer = 5000;
    std::vector<int> values(2 * kPerProducer);
    // Atomics can be neither copied nor moved, so the vector gets its full size here and never
    // grows.
    std::vector<std::atomic<int>> seen(values.size());
    CSignalQueue<int*> q;  // unbounded: nothing may be dropped here
    // Push queues a value before releasing, so null here means 500 ms without a push, which ends
    // the consumer. The distance from the start of values is the index to count.
    auto consumer = [&] {
        while (int* v = q.WaitPop(500)) ++seen[v - values.data()];
    };
    auto producer = [&](int first) {
        for (int i = first; i < first + kPerProducer; ++i) q.Push(&values[i]);
    };
    // The producers cover 0 to 4999 and 5000 to 9999, so no index is pushed twice.
    std::thread c1(consumer), c2(consumer), p1(producer, 0), p2(producer, kPerProducer);
    p1.join();
    p2.join();
    c1.join();
    c2.join();
    // 0 would mean a lost value, 2 one delivered twice.
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

TEST(SignalQueue, DestroyingAQueueLeavesItsElementsAlone) {
    std::vector<std::unique_ptr<int>> owned;
    {
        CSignalQueue<int*> q(5000);
        for (int i = 0; i < 10; ++i) {
            owned.push_back(std::make_unique<int>(i));
            q.Push(owned.back().get());
        }
    }
    // The queue was destroyed with all ten values still in it.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(*owned[i], i);
}
