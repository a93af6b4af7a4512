#include "client/PacketBufferPool.h"

#include <new>

#include "runtime/LogFile.h"

namespace {

std::unique_ptr<uint8_t[]> AllocateBlock(uint32_t count) {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[count * WRITE_BUFFER_SIZE]);
}

}  // namespace

uint32_t ComputePacketBufferCount(const MEMORYSTATUSEX* status, uint32_t maxBuffers) {
    if (status == nullptr) return PACKET_POOL_FALLBACK < maxBuffers ? PACKET_POOL_FALLBACK : maxBuffers;
    uint64_t count = status->ullAvailPhys * 80 / 100 / WRITE_BUFFER_SIZE;
    return count > maxBuffers ? maxBuffers : static_cast<uint32_t>(count);
}

PacketBufferPool::PacketBufferPool(uint32_t maxBuffers) {
    if (maxBuffers > PACKET_POOL_MAX) maxBuffers = PACKET_POOL_MAX;
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    uint32_t count = ComputePacketBufferCount(GlobalMemoryStatusEx(&status) ? &status : nullptr, maxBuffers);
    if (count == 0) count = 1;

    m_block = AllocateBlock(count);
    if (!m_block) {
        // More than the process can address: the largest half that fits, then half of it.
        while (count > 1 && !m_block) {
            count /= 2;
            m_block = AllocateBlock(count);
        }
        if (m_block) {
            m_block.reset();
            count = count / 2 > 0 ? count / 2 : 1;
            m_block = AllocateBlock(count);
        }
    }
    if (!m_block) {
        g_LogFile.WriteLog(LOG_ERR, "allocate memery resource failed(%d) ! \n", ERROR_NOT_ENOUGH_MEMORY);
        return;
    }
    m_bufferCount = count;
    for (uint32_t i = 0; i < count; ++i) {
        auto* buffer = reinterpret_cast<WriteDataBuff*>(m_block.get() + i * WRITE_BUFFER_SIZE);
        buffer->length = 0;
        buffer->capacity = WRITE_BUFFER_CAPACITY;
        m_freeQueue.Push(buffer);
    }
}

PacketBufferPool::~PacketBufferPool() { m_block.reset(); }

void PacketBufferPool::Push(WriteDataBuff* buffer) { m_receivedQueue.Push(buffer); }

void PacketBufferPool::PushStreamEnd() {
    for (;;) {
        WriteDataBuff* buffer = m_freeQueue.WaitPop();
        if (buffer == nullptr) {
            g_LogFile.WriteLog(LOG_DBG, "get idle elem for ending the task. \n");
            continue;
        }
        buffer->length = 0;
        m_receivedQueue.Push(buffer);
        return;
    }
}
