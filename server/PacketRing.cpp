/*
 * Passes variable-length entries from one writer thread to one reader thread through a fixed
 * buffer without a lock. The writer waits until the ring is not full, fills its slot and
 * publishes; the reader waits for an entry, reads it in place and consumes it. Each side stores
 * its own position, and the count tells an empty ring from a full one when both positions are
 * equal.
 */
#include "server/PacketRing.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/kernel/LittleEndian.h"

uint32_t RingAdvance(uint32_t position, uint32_t packetLength, uint32_t capacity, uint32_t slot) {
    // With capacity 100 and slot 30, a 20-byte packet at 10 gives 46 and stays; the next gives 82,
    // leaves 18 and returns 0. The 64-bit sum keeps a huge length from wrapping.
    uint64_t next = static_cast<uint64_t>(position) + RING_ENTRY_HEAD_SIZE + packetLength;
    if (next > capacity || capacity - next < slot) return 0;
    return static_cast<uint32_t>(next);
}

bool RingFull(uint32_t count, uint32_t readPosition, uint32_t writePosition, uint32_t slot) {
    if (count > 0 && readPosition == writePosition) return true;
    // A writer ahead of the reader needs no test: RingAdvance left it a whole slot before the end.
    return writePosition < readPosition && readPosition - writePosition < slot;
}

PacketRing::PacketRing(uint32_t capacity, uint32_t slot) : m_capacity(capacity), m_slot(slot) {
    m_entries = CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr);
    if (!m_entries) std::printf("create semaphore error(%d) \n", static_cast<int>(GetLastError()));
    m_space = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!m_space) std::printf("create event error(%d) \n", static_cast<int>(GetLastError()));
    if (capacity >= slot && slot > RING_ENTRY_HEAD_SIZE) m_buffer.reset(new (std::nothrow) uint8_t[capacity]);
}

PacketRing::~PacketRing() {
    if (m_entries) CloseHandle(m_entries);
    if (m_space) CloseHandle(m_space);
}

bool PacketRing::Full() const {
    return RingFull(m_count.load(std::memory_order_acquire), m_read.load(std::memory_order_acquire),
                    m_write.load(std::memory_order_relaxed), m_slot);
}

bool PacketRing::WaitForSpace(DWORD ms) {
    // The flag goes up before the second look: a reader that consumed in between either
    // sees it and sets the event, or its consumption is what the second look finds.
    m_writerWaiting.store(1);
    // The event may still be set from an earlier consume, so the result comes from another look at
    // the ring.
    if (Full()) WaitForSingleObject(m_space, ms);
    m_writerWaiting.store(0);
    return !Full();
}

void PacketRing::Publish(const RingEntryHead& head) {
    uint8_t* at = WriteSlot();
    platform::PutU32Le(at, head.cycle);
    platform::PutU32Le(at + 4, head.fileIndex);
    platform::PutU32Le(at + 8, head.packet);
    platform::PutU32Le(at + 12, head.length);
    m_write.store(RingAdvance(m_write.load(std::memory_order_relaxed), head.length, m_capacity, m_slot),
                  std::memory_order_release);
    // The count is what the reader trusts: it goes up after the entry's bytes are in.
    m_count.fetch_add(1, std::memory_order_acq_rel);
    ReleaseSemaphore(m_entries, 1, nullptr);
}

bool PacketRing::WaitForEntry(DWORD ms) {
    // One count per entry: the semaphore stays level with the entries.
    WaitForSingleObject(m_entries, ms);
    return Count() > 0;
}

// Valid only while an entry is there, so WaitForEntry must have returned true first.
RingEntryHead PacketRing::PeekHead() const {
    const uint8_t* at = m_buffer.get() + m_read.load(std::memory_order_relaxed);
    RingEntryHead head;
    head.cycle = platform::GetU32Le(at);
    head.fileIndex = platform::GetU32Le(at + 4);
    head.packet = platform::GetU32Le(at + 8);
    head.length = platform::GetU32Le(at + 12);
    return head;
}

void PacketRing::Consume() {
    RingEntryHead head = PeekHead();
    // From this store on the writer may reuse the entry's bytes, so the head is read before it.
    m_read.store(RingAdvance(m_read.load(std::memory_order_relaxed), head.length, m_capacity, m_slot),
                 std::memory_order_release);
    m_count.fetch_sub(1, std::memory_order_acq_rel);
    if (m_writerWaiting.load() == 1) SetEvent(m_space);
}

void PacketRing::WakeAll() {
    if (m_space) SetEvent(m_space);
    if (m_entries) ReleaseSemaphore(m_entries, 1, nullptr);
}
