// The packet codec: a 16-byte header (flag, CRC-32, stored and original length), then
// LZO1X-1 data or the raw data, by the ratio rule.
#pragma once

#include <cstdint>
#include <memory>

constexpr uint32_t PACKET_FLAG = 0x1A2B3C4D;
constexpr uint32_t PACKET_HEADER_SIZE = 16;
// A packet in all, header included, and the data it can carry.
constexpr uint32_t PACKET_MAX_SIZE = 0x100000;
constexpr uint32_t PACKET_MAX_DATA = PACKET_MAX_SIZE - PACKET_HEADER_SIZE;
// LZO1X-1's worst case for 1 MB of input: 1 MB + 1 MB / 16 + 64 + 3.
constexpr uint32_t COMPRESS_WORK_SIZE = 0x110043;
constexpr int DEFAULT_COMPRESS_RATIO = 20;

struct PacketHeader {
    uint32_t flag = 0;
    uint32_t crc = 0;
    uint32_t storedLength = 0;
    uint32_t originalLength = 0;
};

PacketHeader DecodePacketHeader(const uint8_t* bytes);
void EncodePacketHeader(uint8_t* bytes, const PacketHeader& header);

class CCompressCls {
public:
    CCompressCls();
    virtual ~CCompressCls();
    CCompressCls(const CCompressCls&) = delete;
    CCompressCls& operator=(const CCompressCls&) = delete;

    // crc32 with initial value 0; 0 for null data.
    virtual uint32_t Checksum(const void* data, uint64_t length);
    // LZO1X-1 into out; *outLength gives the room and receives the compressed size. The
    // room must hold the worst case of inLength, since the compressor cannot be limited.
    virtual int Compress(const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength);
    // Bounds-checked LZO1X: writes at most *outLength bytes, then receives the size.
    virtual int Decompress(const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t* outLength);

    // Builds a packet of dataLength bytes of data (1 to PACKET_MAX_DATA) at packet (room for
    // 16 + dataLength bytes; data may already lie at packet + 16). The packet length, or -1.
    int BuildPacket(uint8_t* packet, uint32_t dataLength, const uint8_t* data, int minRatio);
    // Checks and expands a packet into destination (room for max bytes). available is the
    // number of packet bytes present; the packet itself is never changed. 0 or -1; a
    // packet of no data is refused, so a successful expansion is never empty.
    int ExpandPacket(const uint8_t* packet, uint8_t* destination, uint32_t max, uint32_t* outLength,
                     uint64_t available = PACKET_MAX_SIZE);

    // The CRC-32 a packet's header carries: over the whole packet with the CRC field taken
    // as 0. length counts the packet's bytes, header included.
    uint32_t PacketChecksum(const uint8_t* packet, uint64_t length);

    // False when the work buffers could not be had; such a codec cannot be used.
    bool IsReady() const { return m_work != nullptr && m_lzoMemory != nullptr; }

private:
    std::unique_ptr<uint8_t[]> m_work;
    std::unique_ptr<uint8_t[]> m_lzoMemory;
};
