/*
 * Turns a run of bytes into a self-checking packet and back, using LZO for the payload and zlib
 * for the CRC. Building compresses into the codec's work buffer, picks the compressed or raw form,
 * and seals the header last. Expanding goes the other way: it checks the header and lengths, then
 * the CRC, and only then decodes the payload. Both directions share the one work buffer without a
 * lock, so a codec object serves one call at a time.
 */
#include "imagestore/CompressCls.h"

#include <lzo/lzo1x.h>
#include <zlib.h>

#include <cstring>
#include <mutex>
#include <new>

#include "platform/Win32.h"
#include "platform/kernel/LittleEndian.h"
#include "runtime/LogFile.h"

using platform::GetU32Le;
using platform::PutU32Le;

PacketHeader DecodePacketHeader(const uint8_t* bytes) {
    PacketHeader header;
    header.flag = GetU32Le(bytes);
    header.crc = GetU32Le(bytes + 4);
    header.storedLength = GetU32Le(bytes + 8);
    header.originalLength = GetU32Le(bytes + 12);
    return header;
}

void EncodePacketHeader(uint8_t* bytes, const PacketHeader& header) {
    PutU32Le(bytes, header.flag);
    PutU32Le(bytes + 4, header.crc);
    PutU32Le(bytes + 8, header.storedLength);
    PutU32Le(bytes + 12, header.originalLength);
}

namespace {

// The compressor cannot be told its room, so its output room is checked against this.
uint64_t CompressWorstCase(uint64_t inLength) { return inLength + inLength / 16 + 64 + 3; }

// lzo_init must succeed before other LZO calls; call_once runs it once for all codecs, even when
// several threads make their first codec together, and the later ones get the stored result.
int InitLzo() {
    static int result = LZO_E_ERROR;
    static std::once_flag once;
    std::call_once(once, [] { result = lzo_init(); });
    return result;
}

}  // namespace

// A constructor has no result to return, so failed allocations are only logged here and IsReady
// tells the caller; nothrow keeps new from throwing.
CCompressCls::CCompressCls() {
    m_work.reset(new (std::nothrow) uint8_t[COMPRESS_WORK_SIZE]);
    m_lzoMemory.reset(new (std::nothrow) uint8_t[LZO1X_1_MEM_COMPRESS]);
    if (!m_work || !m_lzoMemory) {
        g_LogFile.WriteLog(LOG_ERR, "allocate memery resource failed(%d)!\n", ERROR_NOT_ENOUGH_MEMORY);
    }
    if (InitLzo() != LZO_E_OK) {
        g_LogFile.WriteLog(LOG_ERR, "compress lib init failed!\n");
    }
}

CCompressCls::~CCompressCls() = default;

uint32_t CCompressCls::Checksum(const void* data, uint64_t length) {
    if (data == nullptr) return 0;
    return static_cast<uint32_t>(crc32_z(0, static_cast<const Bytef*>(data), length));
}

// length must be at least 8, or length - 8 wraps to a huge count. Both callers here pass at least
// the 16 header bytes.
uint32_t CCompressCls::PacketChecksum(const uint8_t* packet, uint64_t length) {
    // The same value as a crc32 over the packet with its CRC field zeroed, without
    // touching the packet: a received packet may be shared with other readers.
    static const uint8_t zeros[4] = {};
    uLong crc = crc32_z(0, packet, 4);
    crc = crc32_z(crc, zeros, 4);
    crc = crc32_z(crc, packet + 8, length - 8);
    return static_cast<uint32_t>(crc);
}

int CCompressCls::Compress(const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength) {
    // For 1000 bytes in, the room must be at least 1000 + 62 + 64 + 3 = 1129 bytes. A refusal
    // leaves *outLength as it was.
    if (m_lzoMemory == nullptr || *outLength < CompressWorstCase(inLength)) {
        g_LogFile.WriteLog(LOG_ERR, "compress data error(%d).\n", LZO_E_OUTPUT_OVERRUN);
        return LZO_E_OUTPUT_OVERRUN;
    }
    lzo_uint size = *outLength;
    int result = lzo1x_1_compress(in, inLength, out, &size, m_lzoMemory.get());
    if (result != LZO_E_OK) {
        g_LogFile.WriteLog(LOG_ERR, "compress data error(%d).\n", result);
        return result;
    }
    *outLength = static_cast<uint32_t>(size);
    return 0;
}

int CCompressCls::Decompress(const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength) {
    // size goes in as the room and comes back as the bytes written; lzo_uint may be wider than
    // uint32_t, so *outLength cannot be passed itself.
    lzo_uint size = *outLength;
    int result = lzo1x_decompress_safe(in, inLength, out, &size, nullptr);
    if (result != LZO_E_OK) {
        g_LogFile.WriteLog(LOG_ERR, "decompress data error(%d).\n", result);
        return result;
    }
    *outLength = static_cast<uint32_t>(size);
    return 0;
}

int CCompressCls::BuildPacket(uint8_t* packet, uint32_t dataLength, const uint8_t* data, int minRatio) {
    if (!IsReady()) return -1;
    if (dataLength > PACKET_MAX_DATA) {
        g_LogFile.WriteLog(LOG_ERR, "packet data length %u error, max %u!\n", dataLength, PACKET_MAX_DATA);
        return -1;
    }
    // A packet of no data would read as the end of the stream once expanded.
    if (dataLength == 0) {
        g_LogFile.WriteLog(LOG_ERR, "packet data length 0 error, a packet holds at least one byte!\n");
        return -1;
    }
    PacketHeader header;
    header.flag = PACKET_FLAG;
    header.storedLength = dataLength;
    header.originalLength = dataLength;

    // The buffer covers the worst case of the largest packet, so the room check in Compress passes
    // for each dataLength that gets here.
    uint32_t compressed = COMPRESS_WORK_SIZE;
    // Compressing into the work buffer keeps data intact for the raw form, even when data already
    // lies in the packet.
    if (Compress(data, dataLength, m_work.get(), &compressed) != 0) return -1;

    uint8_t* payload = packet + PACKET_HEADER_SIZE;
    // The ratio is the compressed size in percent of the data, and minRatio is a lower bound: with
    // 20, 1000 bytes that shrink to 300 (30%) are kept compressed, while those that shrink to 150
    // (15%) are stored raw.
    uint64_t ratio = static_cast<uint64_t>(compressed) * 100 / dataLength;
    if (compressed < dataLength && static_cast<int64_t>(ratio) >= minRatio) {
        std::memcpy(payload, m_work.get(), compressed);
        header.storedLength = compressed;
        g_LogFile.WriteLog(LOG_DBG, "compress data,ratio %d%%.\n", static_cast<int>(ratio));
    } else {
        g_LogFile.WriteLog(LOG_DBG, "compress is not executed,min ratio %d%% %d/%d.\n", minRatio,
                           static_cast<int>(compressed), static_cast<int>(dataLength));
        if (data != payload) std::memmove(payload, data, dataLength);
    }
    EncodePacketHeader(packet, header);
    uint32_t packetLength = PACKET_HEADER_SIZE + header.storedLength;
    // The CRC covers the other header fields, so it goes in after they are encoded.
    PutU32Le(packet + 4, PacketChecksum(packet, packetLength));
    return static_cast<int>(packetLength);
}

int CCompressCls::ExpandPacket(const uint8_t* packet, uint8_t* destination, uint32_t max,
                               uint32_t* outLength, uint64_t available) {
    if (!IsReady()) return -1;
    if (available < PACKET_HEADER_SIZE) {
        g_LogFile.WriteLog(LOG_ERR, "packet size %I64u error, header needs %u!\n",
                           static_cast<unsigned long long>(available), PACKET_HEADER_SIZE);
        return -1;
    }
    PacketHeader header = DecodePacketHeader(packet);
    if (header.flag != PACKET_FLAG) {
        g_LogFile.WriteLog(LOG_ERR, "compress flag %08X error, right %08X!\n", header.flag, PACKET_FLAG);
        return -1;
    }
    if (header.storedLength > PACKET_MAX_DATA) {
        g_LogFile.WriteLog(LOG_ERR, "packet stored length %u error, max %u!\n", header.storedLength,
                           PACKET_MAX_DATA);
        return -1;
    }
    uint64_t packetLength = static_cast<uint64_t>(PACKET_HEADER_SIZE) + header.storedLength;
    if (packetLength > available) {
        g_LogFile.WriteLog(LOG_ERR, "packet size %I64u error, only %I64u bytes!\n",
                           static_cast<unsigned long long>(packetLength),
                           static_cast<unsigned long long>(available));
        return -1;
    }
    // The CRC runs over packetLength bytes, so the bounds on the stored length must come before
    // it.
    uint32_t crc = PacketChecksum(packet, packetLength);
    if (crc != header.crc) {
        g_LogFile.WriteLog(LOG_ERR, "uncompress check sum %08X error, right %08X!\n", crc, header.crc);
        return -1;
    }
    // No writer makes a packet of no data, and its empty expansion would pass for the
    // end of the stream: the packets after it would never be written.
    if (header.originalLength == 0) {
        g_LogFile.WriteLog(LOG_ERR, "packet original length 0 error, a packet holds at least one byte!\n");
        return -1;
    }
    const uint8_t* payload = packet + PACKET_HEADER_SIZE;
    // The two lengths alone tell the form: a stored length below the original means LZO data, and
    // otherwise the payload is raw.
    if (header.storedLength < header.originalLength) {
        // This limit is below the work buffer's size, so the decompressor cannot write past its
        // end.
        uint32_t size = PACKET_MAX_SIZE;
        if (Decompress(payload, header.storedLength, m_work.get(), &size) != 0) {
            g_LogFile.WriteLog(LOG_ERR, "uncompress data error!\n");
            return -1;
        }
        // Expanding into the work buffer first means a size that is too large or differs from the
        // header leaves destination unwritten.
        if (size > max || size != header.originalLength) {
            g_LogFile.WriteLog(LOG_ERR,
                               "buffer not space error,max buffer size:%u uncompress size:%u old data size:%u !\n",
                               max, size, header.originalLength);
            return -1;
        }
        std::memcpy(destination, m_work.get(), size);
    } else {
        if (header.originalLength > max || header.originalLength > PACKET_MAX_SIZE) {
            g_LogFile.WriteLog(LOG_ERR,
                               "buffer not space error,max buffer size:%u uncompress size:%u old data size:%u !\n",
                               max, header.originalLength, header.originalLength);
            return -1;
        }
        // Raw: the payload goes straight to the destination; a stage through the work
        // buffer would only add a copy.
        std::memcpy(destination, payload, header.originalLength);
    }
    *outLength = header.originalLength;
    return 0;
}
