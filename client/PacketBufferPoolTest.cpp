/*
 * Checks how the packet buffer pool picks its buffer count and moves buffers between its free and
 * received queues. The count is first tested as plain arithmetic, then a pool of eight is run
 * through one full stream by hand. The last test builds a default-sized pool in a child process
 * under an address-space limit and sends the count it took back through a pipe.
 */
#include "client/PacketBufferPool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "platform/testing/TestSupport.h"

namespace {

TEST(PacketBufferPool, CountFromFreeMemory) {
    struct Case {
        bool queried;
        uint64_t available;
        uint32_t maxBuffers;
        uint32_t count;
    } cases[] = {
        {false, 0, PACKET_POOL_MAX, 50},
        {true, 100 * WRITE_BUFFER_SIZE * 100 / 80, PACKET_POOL_MAX, 100},
        {true, 100 * WRITE_BUFFER_SIZE * 100 / 80 - 1, PACKET_POOL_MAX, 99},
        {true, 64ull << 30, PACKET_POOL_MAX, 5000},  // what the queues hold
        {true, 64ull << 30, 8, 8},
        {true, WRITE_BUFFER_SIZE, PACKET_POOL_MAX, 0},
    };
    for (const Case& c : cases) {
        MEMORYSTATUSEX status{};
        status.ullAvailPhys = c.available;
        EXPECT_EQ(ComputePacketBufferCount(c.queried ? &status : nullptr, c.maxBuffers), c.count) << c.available;
    }
}

TEST(PacketBufferPool, BuffersCirculateThroughTheQueues) {
    PacketBufferPool pool(8);
    ASSERT_EQ(pool.GetResult(), 0);
    ASSERT_EQ(pool.m_bufferCount, 8u);
    EXPECT_EQ(pool.m_freeQueue.GetCount(), 8u);
    std::set<WriteDataBuff*> seen;
    for (uint32_t i = 0; i < 8; ++i) {
        WriteDataBuff* b = pool.m_freeQueue.WaitPop(0);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->capacity, WRITE_BUFFER_CAPACITY);
        EXPECT_EQ(b->length, 0u);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(b), pool.m_block.get() + i * WRITE_BUFFER_SIZE);
        seen.insert(b);
        // Seven buffers go on as packets of length 100. The eighth returns to the free queue with
        // length 0, because PushStreamEnd needs a free buffer to mark the end.
        if (i < 7) {
            b->length = 100;
            pool.Push(b);
        } else {
            pool.m_freeQueue.Push(b);
        }
    }
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_EQ(pool.m_receivedQueue.GetCount(), 7u);
    // The end of the stream: the last free buffer, with length 0, behind the packets.
    pool.PushStreamEnd();
    EXPECT_EQ(pool.m_freeQueue.GetCount(), 0u);
    WriteDataBuff* last = nullptr;
    for (int i = 0; i < 8; ++i) last = pool.m_receivedQueue.WaitPop(0);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->length, 0u);
}

// A client whose address space cannot hold the buffers its free memory asks for takes
// fewer and runs.
TEST(PacketBufferPool, SizesItselfToALimitedAddressSpace) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#endif
    constexpr uint64_t kLimit = 1ull << 30;
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    // The lowered limit stays with the child, so later tests are unaffected. Each failing step
    // returns its own code, which the status check below reports.
    int status = platform::RunInChild([&] {
        rlimit limit{kLimit, kLimit};
        if (setrlimit(RLIMIT_AS, &limit) != 0) return 10;
        PacketBufferPool pool;
        if (pool.GetResult() != 0) return 11;
        // Every buffer is real memory.
        for (uint32_t i = 0; i < pool.m_bufferCount; ++i) {
            WriteDataBuff* b = pool.m_freeQueue.WaitPop(0);
            if (b == nullptr) return 12;
            // Touching both ends of the data area shows that the whole buffer is mapped and
            // writable.
            b->data[0] = 1;
            b->data[WRITE_BUFFER_CAPACITY - 1] = 2;
        }
        uint32_t count = pool.m_bufferCount;
        return write(pipes[1], &count, sizeof(count)) == sizeof(count) ? 0 : 13;
    });
    // With the parent's write end closed, read returns 0 instead of blocking if the child failed
    // before writing.
    close(pipes[1]);
    uint32_t count = 0;
    ASSERT_EQ(read(pipes[0], &count, sizeof(count)), static_cast<ssize_t>(sizeof(count)));
    close(pipes[0]);
    EXPECT_EQ(status, 0);
    MEMORYSTATUSEX memory{};
    memory.dwLength = sizeof(memory);
    ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
    uint32_t wanted = ComputePacketBufferCount(&memory);
    EXPECT_GE(count, 1u);
    EXPECT_LE(count * WRITE_BUFFER_SIZE, kLimit / 2);
    // On a machine with little free memory the wanted count may fit under the limit, so a smaller
    // count is required only beyond it.
    if (wanted * WRITE_BUFFER_SIZE > kLimit) {
        EXPECT_LT(count, wanted);
    }
    std::printf("%u buffers wanted, %u taken under a 1 GB address space\n", wanted, count);
}

}  // namespace
