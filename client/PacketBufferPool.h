// The client's fixed set of 1 MB packet buffers and the three queues every packet flows
// through: free, received (by the multicast receiver or the recover client), expanded (by
// the expander), and back to free once the writer has written it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/Win32.h"
#include "runtime/SignalQueue.h"

constexpr uint32_t WRITE_BUFFER_CAPACITY = 0x100000;

struct WriteDataBuff {
    uint32_t fileIndex;       // position of the packet's job in the job list
    uint32_t packetNumber;    // within its image file
    uint32_t receivedLength;  // the packet as received, kept when data becomes the record stream
    uint32_t length;          // bytes in data; 0 marks the end of the stream
    uint32_t capacity;
    // The CRC-32 of the packet as received, which joins its job's checksum only once the
    // writer has written it (a packet that comes twice counts once).
    uint32_t crc;
    uint8_t data[WRITE_BUFFER_CAPACITY];
};
// The buffers lie back to back in one block: a 24-byte head and the data each.
constexpr uint64_t WRITE_BUFFER_SIZE = 24 + WRITE_BUFFER_CAPACITY;
static_assert(sizeof(WriteDataBuff) == WRITE_BUFFER_SIZE, "a buffer is its head and its data");

// What one queue holds, so the most buffers the pool works with.
constexpr uint32_t PACKET_POOL_MAX = 5000;
// The count when free memory cannot be asked for.
constexpr uint32_t PACKET_POOL_FALLBACK = 50;
// The fewest the client works with.
constexpr uint32_t PACKET_POOL_MIN = 2;
// How long a queue wait lasts before its task looks at its stop flag again.
constexpr DWORD QUEUE_POLL_MS = 100;

// Buffers for 80% of the available physical memory, at most maxBuffers; the fallback when
// the query failed (status null).
uint32_t ComputePacketBufferCount(const MEMORYSTATUSEX* status, uint32_t maxBuffers = PACKET_POOL_MAX);

class PacketBufferPool {
public:
    // Sized from free memory. When that block cannot be had the count is halved until one
    // can, then halved once more to leave the rest of the client room. Fewer than
    // PACKET_POOL_MIN buffers leave the count 0 and GetResult ERROR_NOT_ENOUGH_MEMORY.
    explicit PacketBufferPool(uint32_t maxBuffers = PACKET_POOL_MAX);
    ~PacketBufferPool();
    PacketBufferPool(const PacketBufferPool&) = delete;
    PacketBufferPool& operator=(const PacketBufferPool&) = delete;

    // Onto the received queue, releasing its semaphore.
    void Push(WriteDataBuff* buffer);
    // A free buffer of length 0 onto the received queue: the end of the stream. Waits for
    // a free buffer as long as it takes, or (with a stop flag) until the flag is set;
    // false when it gave up.
    bool PushStreamEnd(const std::atomic<bool>* stop = nullptr);
    // A free buffer, waiting until one comes or the stop flag is set (null then).
    WriteDataBuff* TakeFree(const std::atomic<bool>& stop);
    // A received packet copied into a free buffer and onto the received queue, waiting for
    // a free buffer until the stop flag is set (false then, and nothing is pushed).
    bool PushPacket(uint32_t fileIndex, uint32_t packetNumber, const uint8_t* data, uint32_t length,
                    const std::atomic<bool>& stop);
    // A buffer back onto the free queue.
    void Free(WriteDataBuff* buffer);
    // The expander's buffer to expand into, one beyond the free ones: a receiver that has
    // filled every free buffer before the expander started would otherwise leave it none,
    // and the two would wait on each other for ever. Null once the stop flag is set.
    WriteDataBuff* TakeSpare(const std::atomic<bool>& stop);
    // The buffer the expander holds at its end, kept for the next one.
    void ReturnSpare(WriteDataBuff* buffer);
    // Puts every buffer left in the received and expanded queues back on the free queue,
    // once the tasks that use them have ended, so the next run starts from a clean pool.
    void Drain();

    int GetResult() const { return m_bufferCount != 0 ? 0 : ERROR_NOT_ENOUGH_MEMORY; }

    CSignalQueue<WriteDataBuff*> m_freeQueue{PACKET_POOL_MAX};
    CSignalQueue<WriteDataBuff*> m_receivedQueue{PACKET_POOL_MAX};
    CSignalQueue<WriteDataBuff*> m_expandedQueue{PACKET_POOL_MAX};
    CSignalQueue<WriteDataBuff*> m_spareQueue{1};
    uint32_t m_bufferCount = 0;
    std::unique_ptr<uint8_t[]> m_block;
};
