// The ring of packets between a send group's file reader (the one writer) and its sender
// (the one reader). Entries lie back to back, each a 16-byte head and a packet; an entry
// never wraps: a position with less than one slot left before the end goes back to 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/Win32.h"

constexpr uint32_t RING_ENTRY_HEAD_SIZE = 16;
// The largest entry: a 1 MiB packet and its head.
constexpr uint32_t RING_SLOT_SIZE = 0x100010;
constexpr uint32_t RING_CAPACITY = 0x3200000;  // 50 MiB

struct RingEntryHead {
    uint32_t cycle = 0;
    uint32_t fileIndex = 0;
    uint32_t packet = 0;
    uint32_t length = 0;  // the packet's bytes after the head
};

// The position after an entry of packetLength bytes at position, with the wrap rule.
uint32_t RingAdvance(uint32_t position, uint32_t packetLength, uint32_t capacity, uint32_t slot);
// Whether the writer has no slot of room at its position.
bool RingFull(uint32_t count, uint32_t readPosition, uint32_t writePosition, uint32_t slot);

class PacketRing {
public:
    // capacity and slot smaller than the defaults make rings that tests fill quickly; a
    // capacity below one slot makes no ring.
    explicit PacketRing(uint32_t capacity = RING_CAPACITY, uint32_t slot = RING_SLOT_SIZE);
    ~PacketRing();
    PacketRing(const PacketRing&) = delete;
    PacketRing& operator=(const PacketRing&) = delete;

    // False when the buffer, the semaphore or the event could not be had.
    bool IsUsable() const { return m_buffer && m_entries && m_space; }
    uint32_t SlotSize() const { return m_slot; }
    uint32_t Capacity() const { return m_capacity; }

    // Writer side.
    bool Full() const;
    // Waits at most ms for the reader to make room; true when there is room then.
    bool WaitForSpace(DWORD ms);
    // The slot at the write position; the packet goes at +16, at most SlotSize() - 16 bytes.
    uint8_t* WriteSlot() { return m_buffer.get() + m_write.load(std::memory_order_relaxed); }
    // Writes head into the slot and publishes the entry.
    void Publish(const RingEntryHead& head);

    // Reader side.
    // Waits at most ms for an entry; true when one is there (the wait's outcome alone
    // does not tell).
    bool WaitForEntry(DWORD ms);
    uint32_t Count() const { return m_count.load(std::memory_order_acquire); }
    RingEntryHead PeekHead() const;
    const uint8_t* ReadPacket() const {
        return m_buffer.get() + m_read.load(std::memory_order_relaxed) + RING_ENTRY_HEAD_SIZE;
    }
    // Frees the entry at the read position and wakes a waiting writer.
    void Consume();

    // Wakes both sides from their waits, so that a stop is seen at once.
    void WakeAll();

    uint32_t ReadPosition() const { return m_read.load(); }
    uint32_t WritePosition() const { return m_write.load(); }

private:
    uint32_t m_capacity;
    uint32_t m_slot;
    std::unique_ptr<uint8_t[]> m_buffer;
    // Each written by its own side only; read by the other side's full test.
    std::atomic<uint32_t> m_read{0};
    std::atomic<uint32_t> m_write{0};
    std::atomic<uint32_t> m_count{0};
    std::atomic<uint32_t> m_writerWaiting{0};
    HANDLE m_entries = nullptr;  // released once per entry written
    HANDLE m_space = nullptr;    // auto-reset; set by the reader while the writer waits
};
