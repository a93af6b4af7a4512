/*
 * Carries image data through three tasks joined by queues. The read task lets a device fill idle
 * buffers, the compress task turns each into a packet, and the write task stores the packet and
 * hands the buffer back, so buffers circle from IdleQueue to ReadQueue to WriteQueue and round
 * again. A task that has popped a buffer holds it alone until it pushes it on. A buffer of length
 * 0 in ReadQueue or WriteQueue ends the stream. The read task also keeps g_Progress up to date for
 * the console.
 */
#include "imagetool/CreatePipeline.h"

#include <memory>
#include <new>

#include "imagestore/CompressCls.h"
#include "imagetool/BufferQueues.h"
#include "imagetool/CreatorParameter.h"
#include "imagetool/ProgressCounters.h"
#include "runtime/LogFile.h"

int CReadDeviceData::Run() {
    g_LogFile.WriteLog(LOG_DBG, "read disk task ------------------------------ start\n");
    int result = m_device->ReadData(this);
    // The end mark is sent even when ReadData failed, so that the later tasks finish instead of
    // polling on. After a stop it is not needed, as their loops test m_stop.
    if (!m_stop) PushStreamEnd(m_stop);
    g_LogFile.WriteLog(LOG_DBG, "read disk task ------------------------------ end(%d)\n", result);
    return result;
}

data_queue* CReadDeviceData::GetIdleBuffer() {
    // Bounded, so that the device looks at IsStopped between waits.
    data_queue* buffer = IdleQueue.WaitPop(QUEUE_POLL_MS);
    // Filling starts behind the space kept for the packet header, which lets CCompressData build
    // the packet in the same buffer.
    if (buffer) buffer->length = PACKET_HEADER_SIZE;
    return buffer;
}

void CReadDeviceData::ReturnIdle(data_queue* buffer) {
    if (!buffer) return;
    // Length 0 is no end mark in IdleQueue; only the takers of ReadQueue and WriteQueue give it
    // that meaning.
    buffer->length = 0;
    IdleQueue.Push(buffer);
}

// The length must be above PACKET_HEADER_SIZE and within the capacity. A length of 0 would end the
// stream early, and other values outside that range fail the compress task.
void CReadDeviceData::PushFilled(data_queue* buffer) {
    if (buffer) ReadQueue.Push(buffer);
}

bool CReadDeviceData::IsStopped() { return m_stop; }

void CReadDeviceData::BeginProgress() {
    // One tick serves all three times, so every elapsed time starts at 0.
    uint32_t now = GetTickCount();
    g_Progress.partitionsDone = 0;
    g_Progress.bytesDone = 0;
    g_Progress.start = now;
    g_Progress.partitionStart = now;
    g_Progress.now = now;
}

void CReadDeviceData::AddBytes(uint32_t bytes) {
    g_Progress.partitionBytesDone += bytes;
    g_Progress.bytesDone += bytes;
    // The console measures up to this tick, not to its own clock, so the time it shows advances as
    // bytes are reported.
    g_Progress.now = GetTickCount();
}

void CReadDeviceData::BeginPartition(uint32_t partitionNumber, uint64_t bytesToRead) {
    g_Progress.partitionNumber = partitionNumber;
    g_Progress.partitionStart = GetTickCount();
    // Cleared before the new total is stored. In the other order the console could set the last
    // partition's bytes against a smaller total and show more than 100%.
    g_Progress.partitionBytesDone = 0;
    g_Progress.partitionBytesTotal = bytesToRead;
}

void CReadDeviceData::CountBlock() { g_Progress.partitionsDone += 1; }

void CReadDeviceData::SetRootFolder(const char* rootPath) {
    g_Progress.SetRootFolder(rootPath ? rootPath : "");
    g_Progress.SetCurrentName("");
    g_Progress.currentFileSize = 0;
    g_Progress.folders = 0;
    g_Progress.files = 0;
    g_Progress.dataSize = 0;
}

// Replaces the counts gathered by EnterFolder and EnterFile instead of adding to them.
void CReadDeviceData::SetFolderTotals(const char* rootPath, uint32_t folders, uint32_t files, uint64_t bytes) {
    g_Progress.SetRootFolder(rootPath ? rootPath : "");
    g_Progress.folders = folders;
    g_Progress.files = files;
    g_Progress.dataSize = bytes;
}

void CReadDeviceData::EnterFolder(const char* folderPath) {
    g_Progress.SetCurrentName(folderPath ? folderPath : "");
    g_Progress.folders += 1;
    g_Progress.currentFileSize = 0;
}

void CReadDeviceData::EnterFile(const char* filePath, uint64_t fileSize) {
    g_Progress.SetCurrentName(filePath ? filePath : "");
    g_Progress.files += 1;
    // The whole size is added on entering the file, before its content is read.
    g_Progress.dataSize += fileSize;
    g_Progress.currentFileSize = fileSize;
}

int CCompressData::Run() {
    std::unique_ptr<CCompressCls> codec(new (std::nothrow) CCompressCls);
    if (!codec || !codec->IsReady()) return ERROR_NOT_ENOUGH_MEMORY;
    g_LogFile.WriteLog(LOG_DBG, "compress data task ------------------------------ start\n");
    int result = 0;
    while (!m_stop) {
        data_queue* buffer = ReadQueue.WaitPop(QUEUE_POLL_MS);
        if (!buffer) {
            g_LogFile.WriteLog(LOG_DBG, "no idle buffer for compress data.\n");
            continue;
        }
        if (buffer->length == 0) {
            WriteQueue.Push(buffer);
            break;
        }
        // Stays -1 when the length is out of range, so a bad buffer and a failed codec take the
        // same way out below.
        int n = -1;
        if (buffer->length > PACKET_HEADER_SIZE && buffer->length <= buffer->capacity) {
            n = codec->BuildPacket(buffer->data, buffer->length - PACKET_HEADER_SIZE,
                                   buffer->data + PACKET_HEADER_SIZE, g_CreatorParams.compressRatio);
            g_LogFile.WriteLog(LOG_DBG, "handle compress packet(%d/%d %d%%). \n", n, buffer->length,
                               static_cast<int>(static_cast<long long>(n) * 100 / buffer->length));
        }
        if (n == -1) {
            // The empty buffer ends the writer's stream; the job fails with this task.
            buffer->length = 0;
            WriteQueue.Push(buffer);
            g_LogFile.WriteLog(LOG_ERR, "compress thread error(%d).exit!\n", -1);
            result = -1;
            break;
        }
        // From here on the length is that of the finished packet, header included, which is what
        // the writer stores.
        buffer->length = static_cast<uint32_t>(n);
        WriteQueue.Push(buffer);
    }
    g_LogFile.WriteLog(LOG_DBG, "compress data task ------------------------------ end\n");
    return result;
}

int CWriteDataFile::Run() {
    g_LogFile.WriteLog(LOG_DBG, "write file task ------------------------------ start \n");
    uint32_t count = 1;
    int result = 0;
    while (!m_stop) {
        data_queue* buffer = WriteQueue.WaitPop(QUEUE_POLL_MS);
        if (!buffer) {
            g_LogFile.WriteLog(LOG_DBG, "no idle buffer for writing data.\n");
            continue;
        }
        if (buffer->length == 0) {
            IdleQueue.Push(buffer);
            // Set only on the end mark; a stop or a failed write leaves it false.
            m_reachedEnd = true;
            break;
        }
        g_LogFile.WriteLog(LOG_DBG, "write compress packet %u \n", count);
        int r = m_imageFile->WritePacket(buffer->data, buffer->length);
        // The buffer goes back into circulation even when the write failed, before the result is
        // looked at.
        buffer->length = 0;
        IdleQueue.Push(buffer);
        if (r != 0) {
            g_LogFile.WriteLog(LOG_ERR, "handle data error().\n");
            result = r;
            break;
        }
        ++count;
    }
    // The final header still carries no magic; only the job manager, which knows how every
    // task ended, marks the image complete.
    int r = m_imageFile->FinishImage();
    // The first error wins: a code from FinishImage counts only if the packets were written
    // without one.
    if (result == 0) result = r;
    g_LogFile.WriteLog(LOG_DBG, "write file task ------------------------------ end\n");
    return result;
}
