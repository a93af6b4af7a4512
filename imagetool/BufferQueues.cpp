#include "imagetool/BufferQueues.h"

#include <new>

#include "runtime/LogFile.h"

namespace {

BufferQueues* MakeQueues() {
    // Never freed: worker threads may still hold buffers when the process ends.
    auto* queues = new BufferQueues;
    for (int i = 0; i < PIPELINE_BUFFER_COUNT; ++i) {
        auto* buffer = new data_queue;
        buffer->capacity = DATA_QUEUE_CAPACITY;
        buffer->length = 0;
        queues->idle.Push(buffer);
    }
    return queues;
}

// Built before main, as the pipeline expects its buffers to be ready.
BufferQueues& g_queues = Queues();

}  // namespace

BufferQueues& Queues() {
    static BufferQueues* queues = MakeQueues();
    return *queues;
}

void LogQueueLengths() {
    g_LogFile.WriteLog(LOG_DBG, "queue length, idle: %u  read: %u  write: %u .\n", IdleQueue.GetCount(),
                       ReadQueue.GetCount(), WriteQueue.GetCount());
}

data_queue* WaitBuffer(CSignalQueue<data_queue*>& queue, const std::atomic<bool>& stop) {
    while (!stop) {
        if (data_queue* buffer = queue.WaitPop(QUEUE_POLL_MS)) return buffer;
    }
    return nullptr;
}

bool PushStreamEnd(const std::atomic<bool>& stop) {
    data_queue* buffer = WaitBuffer(IdleQueue, stop);
    if (!buffer) return false;
    buffer->length = 0;
    ReadQueue.Push(buffer);
    return true;
}

void DrainQueues() {
    for (CSignalQueue<data_queue*>* queue : {&ReadQueue, &WriteQueue}) {
        // Pop rather than WaitPop: a queue whose pushes were all taken has nothing to wait
        // for, and the semaphore count may be ahead of the list.
        while (data_queue* buffer = queue->Pop()) {
            buffer->length = 0;
            IdleQueue.Push(buffer);
        }
    }
}
