/*
 * Allocates one block, cuts it into packet buffers and moves pointers to them between queues, so
 * no memory is allocated per packet. A buffer belongs to whoever popped it until it is pushed
 * again. Waits that take a stop flag look at it every QUEUE_POLL_MS, so a stopped run does not
 * leave its tasks hanging.
 */
#include "client/PacketBufferPool.h"

#include <cstring>
#include <new>

#include "runtime/LogFile.h"

namespace {

// The free buffers and the expander's spare after them.
std::unique_ptr<uint8_t[]> AllocateBlock(uint32_t count) {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[(count + 1) * WRITE_BUFFER_SIZE]);
}

}  // namespace

uint32_t ComputePacketBufferCount(const MEMORYSTATUSEX* status, uint32_t maxBuffers) {
    if (status == nullptr) return PACKET_POOL_FALLBACK < maxBuffers ? PACKET_POOL_FALLBACK : maxBuffers;
    // With 4 GiB available, 80% is 3435973836 bytes, or 3276 buffers; 8 GiB would give 6553 and is
    // cut to 5000. The limit is applied before the cast, so no high bits get lost. Very little
    // memory gives 0, which the constructor raises.
    uint64_t count = status->ullAvailPhys * 80 / 100 / WRITE_BUFFER_SIZE;
    return count > maxBuffers ? maxBuffers : static_cast<uint32_t>(count);
}

PacketBufferPool::PacketBufferPool(uint32_t maxBuffers) {
    if (maxBuffers > PACKET_POOL_MAX) maxBuffers = PACKET_POOL_MAX;
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    uint32_t count = ComputePacketBufferCount(GlobalMemoryStatusEx(&status) ? &status : nullptr, maxBuffers);
    // Wins over the caller's limit: a maxBuffers of 1 still gives 2 buffers.
    if (count < PACKET_POOL_MIN) count = PACKET_POOL_MIN;

    m_block = AllocateBlock(count);
    if (!m_block) {
        // More than the process can address: the largest half that fits, then half of it.
        while (count > PACKET_POOL_MIN && !m_block) {
            // If 5000 and 2500 fail and 1250 fits, that block is freed before 625 are allocated,
            // so both are never held together.
            count /= 2;
            if (count < PACKET_POOL_MIN) count = PACKET_POOL_MIN;
            m_block = AllocateBlock(count);
        }
        if (m_block) {
            m_block.reset();
            count = count / 2 > PACKET_POOL_MIN ? count / 2 : PACKET_POOL_MIN;
            m_block = AllocateBlock(count);
        }
    }
    if (!m_block) {
        g_LogFile.WriteLog(LOG_ERR, "allocate memery resource failed(%d) ! \n", ERROR_NOT_ENOUGH_MEMORY);
        return;
    }
    m_bufferCount = count;
    // Runs to count inclusive: the block has one buffer more, the spare, which m_bufferCount
    // leaves out.
    for (uint32_t i = 0; i <= count; ++i) {
        auto* buffer = reinterpret_cast<WriteDataBuff*>(m_block.get() + i * WRITE_BUFFER_SIZE);
        buffer->length = 0;
        buffer->capacity = WRITE_BUFFER_CAPACITY;
        buffer->crc = 0;
        if (i < count) m_freeQueue.Push(buffer);
        else m_spareQueue.Push(buffer);
    }
}

PacketBufferPool::~PacketBufferPool() { m_block.reset(); }

void PacketBufferPool::Push(WriteDataBuff* buffer) { m_receivedQueue.Push(buffer); }

bool PacketBufferPool::PushStreamEnd(const std::atomic<bool>* stop) {
    for (;;) {
        // A stopped run may have left every buffer in a queue no task empties any more.
        if (stop != nullptr && stop->load()) return false;
        WriteDataBuff* buffer = m_freeQueue.WaitPop(stop != nullptr ? QUEUE_POLL_MS : INFINITE);
        if (buffer == nullptr) {
            g_LogFile.WriteLog(LOG_DBG, "get idle elem for ending the task. \n");
            continue;
        }
        // Only the length is set; fileIndex and packetNumber remain from earlier use, so a reader
        // must test the length first.
        buffer->length = 0;
        m_receivedQueue.Push(buffer);
        return true;
    }
}

WriteDataBuff* PacketBufferPool::TakeFree(const std::atomic<bool>& stop) {
    while (!stop) {
        if (WriteDataBuff* buffer = m_freeQueue.WaitPop(QUEUE_POLL_MS)) return buffer;
    }
    return nullptr;
}

// Needs a length from 1 to WRITE_BUFFER_CAPACITY; 0 would read as the end of the stream.
bool PacketBufferPool::PushPacket(uint32_t fileIndex, uint32_t packetNumber, const uint8_t* data, uint32_t length,
                                  const std::atomic<bool>& stop) {
    WriteDataBuff* buffer = TakeFree(stop);
    if (buffer == nullptr) return false;
    buffer->fileIndex = fileIndex;
    buffer->packetNumber = packetNumber;
    buffer->length = length;
    buffer->receivedLength = 0;
    buffer->crc = 0;
    std::memcpy(buffer->data, data, length);
    Push(buffer);
    return true;
}

void PacketBufferPool::Free(WriteDataBuff* buffer) {
    buffer->length = 0;
    m_freeQueue.Push(buffer);
}

// The queue holds a single buffer, so a second taker waits until ReturnSpare.
WriteDataBuff* PacketBufferPool::TakeSpare(const std::atomic<bool>& stop) {
    while (!stop) {
        if (WriteDataBuff* buffer = m_spareQueue.WaitPop(QUEUE_POLL_MS)) return buffer;
    }
    return nullptr;
}

void PacketBufferPool::ReturnSpare(WriteDataBuff* buffer) {
    buffer->length = 0;
    m_spareQueue.Push(buffer);
}

void PacketBufferPool::Drain() {
    // Pop, not WaitPop: a queue's semaphore may count pushes its list no longer holds.
    for (CSignalQueue<WriteDataBuff*>* queue : {&m_receivedQueue, &m_expandedQueue}) {
        while (WriteDataBuff* buffer = queue->Pop()) Free(buffer);
    }
}
