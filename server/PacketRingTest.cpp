#include "server/PacketRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

TEST(PacketRing, PositionsWrapWhenLessThanOneSlotIsLeft) {
    struct Case {
        uint32_t position, packetLength, capacity, slot, next;
    } cases[] = {
        {0, 10, 100, 30, 26},
        {40, 14, 100, 30, 70},   // exactly one slot left: stays
        {40, 15, 100, 30, 0},    // 29 left: back to 0
        {26, 40, 100, 30, 0},
        {60, 24, 100, 30, 0},    // the entry ends at the very end
        // The ring's own sizes: a whole 1 MiB packet takes one slot.
        {0, 0x100000, RING_CAPACITY, RING_SLOT_SIZE, RING_SLOT_SIZE},
        {RING_CAPACITY - 2 * RING_SLOT_SIZE, 0x100000, RING_CAPACITY, RING_SLOT_SIZE, RING_CAPACITY - RING_SLOT_SIZE},
        {RING_CAPACITY - RING_SLOT_SIZE, 0, RING_CAPACITY, RING_SLOT_SIZE, 0},
        // A length a damaged directory might give never carries a position past the end.
        {0, 0xFFFFFFFF, 100, 30, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RingAdvance(c.position, c.packetLength, c.capacity, c.slot), c.next)
            << c.position << " + " << c.packetLength;
}

TEST(PacketRing, FullWhenTheWriterHasLessThanOneSlotBeforeTheReader) {
    struct Case {
        uint32_t count, read, write;
        bool full;
    } cases[] = {
        {0, 0, 0, false},   // empty
        {0, 70, 70, false},
        {3, 70, 70, true},  // written all the way round
        {1, 50, 21, true},  // 29 bytes before the reader
        {1, 50, 20, false}, // exactly one slot
        {2, 20, 50, false}, // the reader behind: room up to the end
        {1, 0, 70, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RingFull(c.count, c.read, c.write, 30), c.full) << c.count << " " << c.read << " " << c.write;
}

// Entries of every length up to a slot travel in order and intact through a small ring
// that wraps many times; the writer never overwrites what the reader has not taken.
TEST(PacketRing, OneWriterAndOneReaderPassEntriesInOrderAcrossWraps) {
    constexpr uint32_t slot = 16 + 200;
    PacketRing ring(slot * 3 + 50, slot);
    ASSERT_TRUE(ring.IsUsable());
    constexpr uint32_t count = 5000;
    std::thread writer([&] {
        std::mt19937 gen(7);
        for (uint32_t i = 0; i < count; ++i) {
            while (ring.Full())
                if (!ring.WaitForSpace(1000)) continue;
            uint32_t length = gen() % 201;
            uint8_t* at = ring.WriteSlot() + RING_ENTRY_HEAD_SIZE;
            for (uint32_t k = 0; k < length; ++k) at[k] = static_cast<uint8_t>(i + k);
            RingEntryHead head;
            head.cycle = i / 100;
            head.fileIndex = i % 3;
            head.packet = i;
            head.length = length;
            ring.Publish(head);
        }
    });
    // Every entry is taken, so the writer always ends; the first wrong one is reported.
    std::mt19937 gen(7);
    bool failed = false;
    for (uint32_t i = 0; i < count; ++i) {
        while (!ring.WaitForEntry(1000)) {
        }
        RingEntryHead head = ring.PeekHead();
        uint32_t length = gen() % 201;
        const uint8_t* p = ring.ReadPacket();
        bool intact = head.packet == i && head.length == length && head.cycle == i / 100 && head.fileIndex == i % 3;
        for (uint32_t k = 0; intact && k < length; ++k) intact = p[k] == static_cast<uint8_t>(i + k);
        if (!intact && !failed) {
            ADD_FAILURE() << "entry " << i << " came as packet " << head.packet << " of " << head.length
                          << " or was overwritten";
            failed = true;
        }
        ring.Consume();
    }
    writer.join();
    EXPECT_EQ(ring.Count(), 0u);
}

TEST(PacketRing, AWaitingWriterWakesWhenAnEntryIsTakenAndWakeAllEndsBothWaits) {
    constexpr uint32_t slot = 16 + 100;
    PacketRing ring(slot * 2, slot);
    ASSERT_TRUE(ring.IsUsable());
    RingEntryHead head;
    head.length = 100;
    ring.Publish(head);
    ring.Publish(head);
    ASSERT_TRUE(ring.Full());
    auto start = std::chrono::steady_clock::now();
    std::thread reader([&] {
        Sleep(100);
        ASSERT_TRUE(ring.WaitForEntry(0));
        ring.Consume();
    });
    EXPECT_TRUE(ring.WaitForSpace(5000));
    auto waited = std::chrono::steady_clock::now() - start;
    reader.join();
    EXPECT_LT(waited, std::chrono::seconds(2));

    // Full again, and nobody reads: WakeAll ends the writer's wait early.
    ring.Publish(head);
    ASSERT_TRUE(ring.Full());
    start = std::chrono::steady_clock::now();
    std::thread waker([&] {
        Sleep(100);
        ring.WakeAll();
    });
    EXPECT_FALSE(ring.WaitForSpace(5000));
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // An empty ring's reader is woken too, and finds nothing.
    PacketRing empty(slot * 2, slot);
    std::thread emptyWaker([&] {
        Sleep(100);
        empty.WakeAll();
    });
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(empty.WaitForEntry(5000));
    emptyWaker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
