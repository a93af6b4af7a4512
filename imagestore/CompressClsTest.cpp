/*
 * Exercises the packet codec by building packets from generated data, expanding them and comparing
 * bytes, header fields and log text. Tests of damaged packets start from a good one, change bytes
 * in it and expect -1 from the expansion; a change meant for a check behind the CRC reseals the
 * packet first. Small helpers read and write the header fields at their offsets: 0 flag, 4 CRC, 8
 * stored length, 12 original length.
 */
#include "imagestore/CompressCls.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "imagestore/ImageTestSupport.h"
#include "platform/testing/LogCapture.h"

using platform::LogCapture;

namespace {

// The top byte is widened to uint32_t before its shift, since a byte of 0x80 or more moved up 24
// bits would reach the sign bit of an int.
uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

void SetU32(std::vector<uint8_t>& b, size_t at, uint32_t v) { imagetest::PutU32At(b, at, v); }

// Makes the CRC right again after a change; without it the expansion would stop at the checksum
// and never reach the later checks.
void Reseal(std::vector<uint8_t>& packet) { imagetest::ResealPacket(packet); }

// The buffer is sized for the raw form, the longest a packet can get, then cut to the returned
// length; a failed build gives an empty vector.
std::vector<uint8_t> Build(CCompressCls& codec, const std::vector<uint8_t>& data, int ratio) {
    std::vector<uint8_t> packet(16 + data.size());
    int length = codec.BuildPacket(packet.data(), static_cast<uint32_t>(data.size()), data.data(), ratio);
    EXPECT_GT(length, 0);
    packet.resize(length > 0 ? length : 0);
    return packet;
}

struct RoundTrip {
    const char* name;
    std::vector<uint8_t> data;
    int ratio;
    bool compressed;
};

// The zeros appear twice because they shrink to under 20 percent: a minimum of 20 sends them raw,
// a minimum of 0 keeps them compressed. One byte stays raw even at 0, since LZO cannot make it
// smaller.
TEST(CompressCls, RoundTripsDataByTheRatioRule) {
    const RoundTrip cases[] = {
        {"random stays raw", imagetest::RandomBytes(100000), 20, false},
        {"text compresses", imagetest::TextLike(100000), 20, true},
        {"zeros shrink below 20 percent and stay raw", imagetest::Zeros(PACKET_MAX_DATA), 20, false},
        {"zeros compress with ratio 0", imagetest::Zeros(PACKET_MAX_DATA), 0, true},
        {"one byte", {0x41}, 0, false},
        {"largest random packet", imagetest::RandomBytes(PACKET_MAX_DATA, 7), 20, false},
    };
    CCompressCls codec;
    ASSERT_TRUE(codec.IsReady());
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> packet = Build(codec, c.data, c.ratio);
        ASSERT_GE(packet.size(), 16u);
        EXPECT_EQ(U32At(packet, 0), PACKET_FLAG);
        EXPECT_EQ(U32At(packet, 12), c.data.size());
        EXPECT_EQ(U32At(packet, 8) < c.data.size(), c.compressed);
        if (!c.compressed) {
            EXPECT_EQ(packet.size(), 16 + c.data.size());
            EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), packet.begin() + 16));
        }
        // The 0xEE fill makes sure the zeros case passes only if the expansion really wrote its
        // output.
        std::vector<uint8_t> out(PACKET_MAX_SIZE, 0xEE);
        uint32_t length = 0;
        ASSERT_EQ(codec.ExpandPacket(packet.data(), out.data(), PACKET_MAX_SIZE, &length, packet.size()), 0);
        ASSERT_EQ(length, c.data.size());
        EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), out.begin()));
    }
}

TEST(CompressCls, LargestZeroPacketIsExactlyOneMegabyte) {
    CCompressCls codec;
    std::vector<uint8_t> packet = Build(codec, imagetest::Zeros(PACKET_MAX_DATA), DEFAULT_COMPRESS_RATIO);
    // Sent raw under the ratio rule: 16 + 1048560 = 1048576 bytes, the whole of PACKET_MAX_SIZE.
    EXPECT_EQ(packet.size(), PACKET_MAX_SIZE);
}

TEST(CompressCls, BuildsInPlaceWhenDataLiesBehindTheHeader) {
    CCompressCls codec;
    // The two inputs cover both branches: text overwrites the data with its compressed form,
    // random bytes stay where they are.
    for (const auto& data : {imagetest::TextLike(50000), imagetest::RandomBytes(50000)}) {
        std::vector<uint8_t> packet(16 + data.size());
        std::copy(data.begin(), data.end(), packet.begin() + 16);
        int length = codec.BuildPacket(packet.data(), static_cast<uint32_t>(data.size()), packet.data() + 16, 20);
        ASSERT_GT(length, 16);
        std::vector<uint8_t> out(data.size());
        uint32_t outLength = 0;
        ASSERT_EQ(codec.ExpandPacket(packet.data(), out.data(), static_cast<uint32_t>(out.size()), &outLength,
                                     static_cast<uint64_t>(length)),
                  0);
        EXPECT_EQ(out, data);
    }
}

TEST(CompressCls, KeepsCompressedFormAtExactlyTheMinRatio) {
    CCompressCls codec;
    std::vector<uint8_t> data = imagetest::TextLike(200000, 3);
    std::vector<uint8_t> probe = Build(codec, data, 0);
    uint32_t compressed = U32At(probe, 8);
    ASSERT_LT(compressed, data.size());
    // The same rounding down as in BuildPacket, so this is the exact boundary: at ratio the
    // compressed form is kept, one higher turns it raw.
    int ratio = static_cast<int>(static_cast<uint64_t>(compressed) * 100 / data.size());
    EXPECT_EQ(U32At(Build(codec, data, ratio), 8), compressed);
    EXPECT_EQ(U32At(Build(codec, data, ratio + 1), 8), data.size());
}

TEST(CompressCls, CrcFieldCoversThePacketWithTheFieldZeroed) {
    CCompressCls codec;
    std::vector<uint8_t> packet = Build(codec, imagetest::TextLike(10000), 20);
    uint32_t field = U32At(packet, 4);
    uint32_t whole = static_cast<uint32_t>(crc32(0, packet.data(), static_cast<uInt>(packet.size())));
    std::vector<uint8_t> zeroed = packet;
    SetU32(zeroed, 4, 0);
    EXPECT_EQ(field, static_cast<uint32_t>(crc32(0, zeroed.data(), static_cast<uInt>(zeroed.size()))));
    EXPECT_NE(field, whole);
    EXPECT_EQ(codec.Checksum(packet.data(), packet.size()), whole);
    EXPECT_EQ(codec.Checksum(nullptr, 10), 0u);
}

TEST(CompressCls, RefusesDataLongerThanAPacketCarriesOrNone) {
    CCompressCls codec;
    for (uint32_t size : {PACKET_MAX_DATA + 1, 0u}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> data(size);
        std::vector<uint8_t> packet(16 + data.size());
        LogCapture log;
        EXPECT_EQ(codec.BuildPacket(packet.data(), size, data.data(), 20), -1);
        EXPECT_NE(log.Text().find("packet data length"), std::string::npos);
    }
}

TEST(CompressCls, CompressRefusesOutputRoomBelowTheWorstCase) {
    CCompressCls codec;
    std::vector<uint8_t> data = imagetest::RandomBytes(1000);
    std::vector<uint8_t> out(1000);
    // 1000 bytes in need 1129 bytes of room, so this is refused before the compressor runs and
    // room keeps its value.
    uint32_t room = 1000;
    EXPECT_NE(codec.Compress(data.data(), 1000, out.data(), &room), 0);
    EXPECT_EQ(room, 1000u);
}

// A change to a good packet, the room offered to the expansion, and the log text that shows which
// check refused it.
struct Damage {
    const char* name;
    void (*apply)(std::vector<uint8_t>& packet);
    uint32_t max;
    const char* message;
};

TEST(CompressCls, RefusesDamagedPacketsEachWithItsMessage) {
    const Damage cases[] = {
        {"wrong flag", [](std::vector<uint8_t>& p) { SetU32(p, 0, 0x1A2B3C4E); }, PACKET_MAX_SIZE,
         "compress flag 1A2B3C4E error, right 1A2B3C4D!"},
        {"changed payload byte", [](std::vector<uint8_t>& p) { p[40] ^= 1; }, PACKET_MAX_SIZE, "uncompress check sum"},
        {"changed original length", [](std::vector<uint8_t>& p) { p[12] ^= 1; }, PACKET_MAX_SIZE,
         "uncompress check sum"},
        {"damaged compressed payload, CRC made right",
         [](std::vector<uint8_t>& p) {
             for (size_t i = 16; i < p.size(); ++i) p[i] = 0xFF;
             Reseal(p);
         },
         PACKET_MAX_SIZE, "uncompress data error!"},
        {"original length above max", [](std::vector<uint8_t>&) {}, 100,
         "buffer not space error,max buffer size:100 uncompress size:20000 old data size:20000 !"},
        {"original length differs from the expanded size",
         [](std::vector<uint8_t>& p) {
             // One less than the real 20000: the payload still expands, and only the comparison
             // with the stated size fails.
             SetU32(p, 12, 19999);
             Reseal(p);
         },
         PACKET_MAX_SIZE, "uncompress size:20000 old data size:19999"},
        {"stored length near 2^32",
         [](std::vector<uint8_t>& p) {
             // Adding the 16 header bytes to 0xFFFFFFF0 would wrap to 0 in 32 bits; the limit on
             // the stored length catches it first.
             SetU32(p, 8, 0xFFFFFFF0u);
             Reseal(p);
         },
         PACKET_MAX_SIZE, "packet stored length 4294967280 error, max 1048560!"},
        {"no data at all, CRC made right",
         [](std::vector<uint8_t>& p) {
             // A bare header with a right CRC passes the checks before the one on the original
             // length.
             p.resize(16);
             SetU32(p, 8, 0);
             SetU32(p, 12, 0);
             Reseal(p);
         },
         PACKET_MAX_SIZE, "packet original length 0 error"},
        {"stored length past the bytes present",
         [](std::vector<uint8_t>& p) {
             // The whole packet's size as stored length claims 16 bytes more than are present.
             SetU32(p, 8, static_cast<uint32_t>(p.size()));
             Reseal(p);
         },
         PACKET_MAX_SIZE, "bytes!"},
    };
    CCompressCls codec;
    std::vector<uint8_t> good = Build(codec, imagetest::TextLike(20000), 20);
    ASSERT_LT(U32At(good, 8), 20000u);
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> packet = good;
        c.apply(packet);
        std::vector<uint8_t> before = packet;
        std::vector<uint8_t> out(PACKET_MAX_SIZE);
        // A mark that must survive, since a refused packet may not set the length.
        uint32_t length = 12345;
        LogCapture log;
        EXPECT_EQ(codec.ExpandPacket(packet.data(), out.data(), c.max, &length, packet.size()), -1);
        EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
        EXPECT_EQ(packet, before);
        EXPECT_EQ(length, 12345u);
    }
}

TEST(CompressCls, RefusesRawPacketLargerThanMax) {
    CCompressCls codec;
    std::vector<uint8_t> packet = Build(codec, imagetest::RandomBytes(5000), 20);
    std::vector<uint8_t> out(4999);
    uint32_t length = 0;
    LogCapture log;
    EXPECT_EQ(codec.ExpandPacket(packet.data(), out.data(), 4999, &length, packet.size()), -1);
    EXPECT_NE(log.Text().find("max buffer size:4999 uncompress size:5000 old data size:5000"), std::string::npos);
}

TEST(CompressCls, RefusesEveryPacketWithAnyOneByteChanged) {
    CCompressCls codec;
    for (const auto& data : {imagetest::TextLike(300), imagetest::RandomBytes(300)}) {
        std::vector<uint8_t> good = Build(codec, data, 20);
        for (size_t i = 0; i < good.size(); ++i) {
            std::vector<uint8_t> packet = good;
            // 0x5A is nonzero, so the byte does change at each position, be it in the flag, the
            // CRC field, a length or the payload.
            packet[i] ^= 0x5A;
            std::vector<uint8_t> out(PACKET_MAX_SIZE);
            uint32_t length = 0;
            EXPECT_EQ(codec.ExpandPacket(packet.data(), out.data(), PACKET_MAX_SIZE, &length, packet.size()), -1)
                << "byte " << i;
        }
    }
}

TEST(CompressCls, RefusesFewerBytesThanAHeader) {
    CCompressCls codec;
    // The first four bytes are the right flag in little-endian order, so the size is what gets it
    // refused.
    uint8_t bytes[8] = {0x4D, 0x3C, 0x2B, 0x1A};
    uint8_t out[16];
    uint32_t length = 0;
    EXPECT_EQ(codec.ExpandPacket(bytes, out, sizeof out, &length, sizeof bytes), -1);
}

}  // namespace
