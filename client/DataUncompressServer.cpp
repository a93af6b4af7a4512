/*
 * Turns received packets into data on the job's device in two tasks joined by queues. The expander
 * takes a packet from the received queue, checks and expands it into a spare buffer and passes
 * that to the expanded queue; the writer feeds it to the device and then marks the packet in the
 * job's bitmap. Both share the manager's buffer pool, so a buffer taken from a queue must be
 * passed on, freed or kept as the spare. A buffer of length 0 ends the stream. Damaged packets are
 * dropped and stay unmarked, so that a later copy can fill the hole.
 */
#include "client/DataUncompressServer.h"

#include <memory>
#include <new>

#include "client/ClientMgr.h"
#include "imagestore/CompressCls.h"
#include "runtime/LogFile.h"

// Both indexes are checked before use because they come with the packet: a job of 10 packets takes
// numbers 0 to 9. Both tasks call this, as a buffer carries indexes and no job pointer.
DownloadJob* JobOfPacket(CClientMgr* manager, const WriteDataBuff& buffer) {
    ClientState& state = manager->State();
    if (buffer.fileIndex >= state.jobs.size()) return nullptr;
    DownloadJob* job = state.jobs[buffer.fileIndex].get();
    if (!job || !job->bitmap || buffer.packetNumber >= job->bitmap->bitCount) return nullptr;
    return job;
}

int CDataUncompressServer::Run() {
    std::unique_ptr<CCompressCls> codec(new (std::nothrow) CCompressCls);
    // Its work buffers are what can be missing.
    if (!codec || !codec->IsReady()) return ERROR_NOT_ENOUGH_MEMORY;
    g_LogFile.WriteLog(LOG_DBG, "CDataUncompressServer thread ------------------------------ start\n");
    PacketBufferPool& pool = m_mgr->m_pool;
    // Packets expand into a spare buffer that then takes the packet's place: the codec
    // never writes into the bytes it reads.
    WriteDataBuff* spare = pool.TakeSpare(m_stop);
    // A null spare means the stop came while waiting for one; the loop is then skipped and nothing
    // is returned to the pool.
    while (spare && !m_stop) {
        // The wait is limited so that a stop is noticed even when no packet comes.
        WriteDataBuff* buffer = pool.m_receivedQueue.WaitPop(QUEUE_POLL_MS);
        if (!buffer) continue;
        if (buffer->length == 0) {
            // The end marker is passed on rather than freed: queued behind the last packet, it
            // lets the writer finish everything before it.
            pool.m_expandedQueue.Push(buffer);
            break;
        }
        if (!JobOfPacket(m_mgr, *buffer)) {
            g_LogFile.WriteLog(LOG_ERR, "rec error %u -> %u ->%u / %u .\n", buffer->fileIndex, buffer->packetNumber,
                               buffer->length, buffer->receivedLength);
            pool.Free(buffer);
            continue;
        }
        // Zeroed so that the error line below prints 0/0 for a packet too short to hold a header.
        PacketHeader head{};
        if (buffer->length >= PACKET_HEADER_SIZE) head = DecodePacketHeader(buffer->data);
        // Taken over the packet as received, header included, because the writer combines these
        // values into the job's checksum.
        const uint32_t crc = codec->Checksum(buffer->data, buffer->length);
        uint32_t expanded = 0;
        int r = -1;
        // The packet must hold its own stored length; the codec checks flag, CRC and sizes.
        if (buffer->length >= PACKET_HEADER_SIZE &&
            static_cast<uint64_t>(PACKET_HEADER_SIZE) + head.storedLength <= buffer->length) {
            // The sum above is made in 64 bits: in 32 bits a stored length of 0xFFFFFFFF would
            // wrap to one less than the header size and pass.
            r = codec->ExpandPacket(buffer->data, spare->data, spare->capacity, &expanded, buffer->length);
        }
        if (r != 0) {
            g_LogFile.WriteLog(LOG_ERR, "expand compress packet %d (%08X %d/%d) error. drop packet!\n",
                               static_cast<int>(buffer->packetNumber), crc, static_cast<int>(head.storedLength),
                               static_cast<int>(head.originalLength));
            pool.Free(buffer);
            continue;
        }
        g_LogFile.WriteLog(LOG_DBG, "packet {%u}  [%08X] (%d/%d) .\n", buffer->packetNumber + 1, crc,
                           static_cast<int>(head.storedLength), static_cast<int>(head.originalLength));
        // The spare needs all its fields before the push, since the writer may take it at once.
        // receivedLength keeps the size before expansion, length the size after it.
        spare->fileIndex = buffer->fileIndex;
        spare->packetNumber = buffer->packetNumber;
        spare->receivedLength = buffer->length;
        spare->crc = crc;
        spare->length = expanded;
        pool.m_expandedQueue.Push(spare);
        // The emptied input becomes the next spare, so no free buffer has to be waited for and the
        // number in circulation stays the same.
        spare = buffer;
    }
    if (spare) pool.ReturnSpare(spare);
    g_LogFile.WriteLog(LOG_DBG, "CDataUncompressServer thread ------------------------------ end.\n");
    return 0;
}

// Gives the device the rest of the packet until it has consumed all of it: 1000 bytes in records
// of 100 take ten calls. With writeFlag off it reports success, so packets still count as received
// although nothing is written.
int CWriteDiskServer::WritePacket(DownloadJob& job, const WriteDataBuff& buffer) {
    if (!m_mgr->Config().writeFlag) return 0;
    uint32_t offset = 0;
    while (offset < buffer.length) {
        const uint32_t left = buffer.length - offset;
        uint32_t consumed = 0;
        int r = job.device->WriteData(buffer.data + offset, left, &consumed);
        // A write that takes nothing, or more than was left, would loop for ever or run
        // past the packet.
        if (r == 0 && (consumed == 0 || consumed > left)) r = ERROR_INVALID_DATA;
        if (r != 0) return r;
        offset += consumed;
    }
    return 0;
}

int CWriteDiskServer::Run() {
    g_LogFile.WriteLog(LOG_DBG, "CWriteDiskServer thread ------------------------------ start\n");
    ClientState& state = m_mgr->State();
    // Every device is begun before the first packet is taken, and one failure ends the task with
    // the queue untouched. A job without a device fails with -1.
    for (const auto& job : state.jobs) {
        int r = job->device ? job->device->BeginWrite() : -1;
        if (r != 0) {
            g_LogFile.WriteLog(LOG_ERR, "write head failed(%d).\n", r);
            return r;
        }
    }
    PacketBufferPool& pool = m_mgr->m_pool;
    int result = 0;
    while (!m_stop) {
        WriteDataBuff* buffer = pool.m_expandedQueue.WaitPop(QUEUE_POLL_MS);
        if (!buffer) continue;
        if (buffer->length == 0) {
            pool.Free(buffer);
            break;
        }
        DownloadJob* job = JobOfPacket(m_mgr, *buffer);
        if (!job || !job->device) {
            pool.Free(buffer);
            continue;
        }
        // A second copy has to stop here: its CRC combined by XOR once more would cancel the
        // first, as x ^ x is 0.
        if (job->bitmap->IsSet(buffer->packetNumber)) {
            g_LogFile.WriteLog(LOG_WRN, "repeat data packet %u ,drop. \n", buffer->packetNumber);
            pool.Free(buffer);
            continue;
        }
        g_LogFile.WriteLog(LOG_DBG, "write compress packet %u .\n", buffer->packetNumber);
        int r = WritePacket(*job, *buffer);
        // The packet's bit is still clear at this point, so after a failed write it remains
        // missing.
        if (r != 0) {
            g_LogFile.WriteLog(LOG_ERR, "write data packet %u error(%d),exit!\n", buffer->packetNumber, r);
            pool.Free(buffer);
            result = r;
            break;
        }
        if (job->stats) job->stats->AddPacket(buffer->receivedLength, buffer->packetNumber);
        // Once per packet: the bit below keeps a second copy from coming this far.
        std::atomic_ref<uint32_t>(job->checksum).fetch_xor(buffer->crc);
        // Set only after the write succeeded; set earlier, a packet whose write then failed would
        // count as received and never be asked for again.
        job->bitmap->Set(buffer->packetNumber);
        pool.Free(buffer);
    }
    g_LogFile.WriteLog(LOG_DBG, "CWriteDiskServer thread ------------------------------ end\n");
    return result;
}
