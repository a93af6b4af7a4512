/*
 * Three tasks pass buffers round through shared queues. The reader takes a buffer from IdleQueue,
 * fills it with one packet and puts it on ReadQueue; the expander checksums and expands it, then
 * sends the result to WriteQueue or, when only verifying, back to IdleQueue; the writer feeds the
 * device and returns the buffer. A buffer of length 0 marks the end of the stream, so data must
 * never travel with that length. The waits on the queues are timed, which lets each loop notice
 * m_stop.
 */
#include "imagetool/ImagePipeline.h"

#include <atomic>
#include <memory>
#include <new>

#include "imagestore/CompressCls.h"
#include "imagetool/BufferQueues.h"
#include "imagetool/CreatePipeline.h"
#include "imagetool/CreatorParameter.h"
#include "imagetool/ProgressCounters.h"
#include "runtime/LogFile.h"

// A stop also returns 0, so the result alone does not tell a full read from a stopped one.
int CReadFileData::Run() {
    g_LogFile.WriteLog(LOG_NOR, "read file task ------------------------------ start\n");
    uint32_t count = m_imageFile->GetHeaderField(HEADER_PACKET_COUNT);
    // Must come before the assignments below, because it zeroes start, now and bytesExpected too.
    g_Progress.ResetImageCounters();
    uint32_t now = GetTickCount();
    g_Progress.start = now;
    g_Progress.now = now;
    g_Progress.bytesExpected = m_imageFile->GetHeaderFileSize();
    int result = 0;
    for (uint32_t i = 0; i < count && !m_stop; ++i) {
        data_queue* buffer = nullptr;
        while (!m_stop && !(buffer = IdleQueue.WaitPop(QUEUE_POLL_MS))) {
            g_LogFile.WriteLog(LOG_DBG, "no idle buffer for reading data.\n");
        }
        // Null only after a stop, since the wait above otherwise ends with a buffer in hand.
        if (!buffer) break;
        uint32_t length = 0;
        int r = m_imageFile->ReadPacket(i, buffer->data, buffer->capacity, &length);
        // A packet holds its header at least: an empty one would pass for the end of the
        // stream, and the packets after it would never be expanded.
        if (r == 0 && length < PACKET_HEADER_SIZE) {
            g_LogFile.WriteLog(LOG_ERR, "packet %u holds %u bytes, less than a packet header.\n", i, length);
            r = ERROR_INVALID_DATA;
        }
        if (r != 0) {
            g_LogFile.WriteLog(LOG_ERR, "read file error(%u).\n", static_cast<unsigned>(r));
            // The failed buffer goes back to the idle queue, so the pool keeps its size.
            buffer->length = 0;
            IdleQueue.Push(buffer);
            // An unread packet fails the job itself: packets whose CRC values cancel out
            // in the XOR would not show in the checksum.
            result = r;
            break;
        }
        buffer->length = length;
        // Counted before the push: from then on the buffer belongs to the expander.
        g_Progress.bytesDone += length;
        g_Progress.packetsRead += 1;
        g_Progress.now = GetTickCount();
        ReadQueue.Push(buffer);
    }
    // Reached after a failure or a stop as well as after the last packet.
    PushStreamEnd(m_stop);
    g_LogFile.WriteLog(LOG_NOR, "read file task ------------------------------ end\n");
    return result;
}

// Verifying clears the length and recycles the buffer at once; recovering keeps the length,
// because the writer reads it as payload size or, at 0, as the end.
void CUnCompressData::PassOn(data_queue* buffer) {
    if (m_mode == UNCOMPRESS_RECOVER) {
        WriteQueue.Push(buffer);
    } else {
        buffer->length = 0;
        IdleQueue.Push(buffer);
    }
}

int CUnCompressData::Run() {
    std::unique_ptr<CCompressCls> codec(new (std::nothrow) CCompressCls);
    if (!m_spare) m_spare.reset(new (std::nothrow) data_queue);
    if (!codec || !codec->IsReady() || !m_spare) return ERROR_NOT_ENOUGH_MEMORY;
    g_LogFile.WriteLog(LOG_NOR, "uncompress packet task ------------------------------ start\n");
    uint32_t count = 1;
    int result = 0;
    std::atomic_ref<uint32_t> checksum(g_CreatorParams.runningChecksum);
    while (!m_stop) {
        data_queue* buffer = ReadQueue.WaitPop(QUEUE_POLL_MS);
        if (!buffer) {
            g_LogFile.WriteLog(LOG_DBG, "no idle buffer for Compress data,sleep 100 ms.\n");
            continue;
        }
        // The end mark is handed on before leaving, so that in recover mode the writer ends as
        // well.
        if (buffer->length == 0) {
            PassOn(buffer);
            break;
        }
        PacketHeader header{};
        // A packet too short for a header leaves the fields at zero for the log lines.
        if (buffer->length >= PACKET_HEADER_SIZE) header = DecodePacketHeader(buffer->data);
        // Taken over the stored bytes, header included, not over the expanded data.
        uint32_t crc = codec->Checksum(buffer->data, buffer->length);
        if (m_mode == UNCOMPRESS_VERIFY) {
            g_LogFile.WriteLog(LOG_DBG, "expand compress packet (%08X %u/%u). !\n", header.crc,
                               header.storedLength, header.originalLength);
        }
        g_LogFile.WriteLog(LOG_DBG, "packet {%u}  [%08X] (%d/%d) .\n", count, header.crc, header.storedLength,
                           header.originalLength);
        ++count;
        uint32_t expanded = 0;
        // Stays -1 when the packet is too short, which leads to the failure path without trying to
        // expand it.
        int r = -1;
        if (buffer->length >= PACKET_HEADER_SIZE) {
            r = codec->ExpandPacket(buffer->data, m_spare->data, m_spare->capacity, &expanded, buffer->length);
        }
        if (r == 0) {
            // Only packets that expanded count. XOR makes their order irrelevant, but two equal
            // values cancel: 0x0F ^ 0x0F is 0.
            checksum ^= crc;
            m_spare->length = expanded;
            // The two buffers swap roles, so none is allocated per packet. The release must come
            // first, or the reset would delete the expanded data just before it is passed on.
            data_queue* filled = m_spare.release();
            m_spare.reset(buffer);
            PassOn(filled);
            continue;
        }
        // The empty buffer ends the writer's stream: nothing from this packet on is written.
        buffer->length = 0;
        PassOn(buffer);
        g_LogFile.WriteLog(LOG_ERR, "expand compress packet error(%u)(%08X %u/%u). drop!\n", static_cast<unsigned>(r),
                           header.crc, header.storedLength, header.originalLength);
        result = r;
        break;
    }
    g_LogFile.WriteLog(LOG_NOR, "uncompress packet task ------------------------------ end\n");
    return result;
}

int CWriteDataDevice::Run() {
    g_LogFile.WriteLog(LOG_NOR, "write disk task ------------------------------ start\n");
    m_device->BeginWrite();
    int result = 0;
    while (!m_stop) {
        data_queue* buffer = WriteQueue.WaitPop(QUEUE_POLL_MS);
        if (!buffer) {
            g_LogFile.WriteLog(LOG_DBG, "no write disk queue elem.\n");
            continue;
        }
        if (buffer->length == 0) {
            IdleQueue.Push(buffer);
            break;
        }
        int r = 0;
        uint32_t offset = 0;
        // The device may take less than it is offered: of 1000 bytes it may consume 600, and the
        // next call offers the 400 from offset 600.
        while (offset < buffer->length) {
            uint32_t left = buffer->length - offset;
            uint32_t consumed = 0;
            r = m_device->WriteData(buffer->data + offset, left, &consumed);
            if (r != 0) break;
            // A write that takes nothing (or more than was left) would loop for ever or
            // run past the payload.
            if (consumed == 0 || consumed > left) {
                r = ERROR_INVALID_DATA;
                break;
            }
            offset += consumed;
        }
        // Overwritten for each buffer, yet an error survives because it ends the loop below.
        result = r;
        // Recycled before the error check, so a failed write does not cost the pool a buffer.
        buffer->length = 0;
        IdleQueue.Push(buffer);
        if (r != 0) {
            g_LogFile.WriteLog(LOG_ERR, "Handle data block error(%u).\n", static_cast<unsigned>(r));
            break;
        }
    }
    // The end of writing puts the partition-table sectors back and fixes the disk: a
    // writing whose end failed has not written the image, though a record's failure
    // comes first.
    int end = m_device->EndWrite();
    if (result == 0) result = end;
    g_LogFile.WriteLog(LOG_NOR, "write disk task ------------------------------ end\n");
    return result;
}
