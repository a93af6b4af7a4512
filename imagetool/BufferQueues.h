// The image tool's pipeline buffers and the three queues they travel through.
#pragma once

#include <atomic>

#include "disk/records/DeviceBase.h"
#include "runtime/SignalQueue.h"

constexpr int PIPELINE_BUFFER_COUNT = 50;
constexpr DWORD PIPELINE_QUEUE_MAX = 5000;
// How long a task waits on a queue before it looks at its stop flag again.
constexpr DWORD QUEUE_POLL_MS = 100;

struct BufferQueues {
    CSignalQueue<data_queue*> idle{PIPELINE_QUEUE_MAX};
    CSignalQueue<data_queue*> read{PIPELINE_QUEUE_MAX};
    CSignalQueue<data_queue*> write{PIPELINE_QUEUE_MAX};
};

// The program-wide queues, their 50 buffers on the idle queue; made on first use and kept
// for the life of the process.
BufferQueues& Queues();
#define IdleQueue (Queues().idle)
#define ReadQueue (Queues().read)
#define WriteQueue (Queues().write)

// Takes a buffer from queue, waiting until one comes or stop turns true (then null).
data_queue* WaitBuffer(CSignalQueue<data_queue*>& queue, const std::atomic<bool>& stop);

// Sends the end of a stream (a buffer of length 0) down the read queue. False when stop
// turned true before an idle buffer could be had.
bool PushStreamEnd(const std::atomic<bool>& stop);

// Every buffer left on the read and write queues goes back to the idle queue, emptied.
void DrainQueues();

void LogQueueLengths();
