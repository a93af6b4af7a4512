// Helpers for the image store's tests, its fuzz seeds and the devices' tests: data of three
// kinds, fake devices, packets and images made of them, and a reader of image files written
// apart from the container, so that the container's own decoding is not what checks it.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "disk/records/DeviceBase.h"
#include "disk/records/PartitionNode.h"
#include "imagestore/CompressCls.h"
#include "imagestore/DataFile.h"
#include "imagestore/FolderDataFile.h"
#include "platform/testing/TestSupport.h"

namespace imagetest {

inline std::vector<uint8_t> Zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed = 1) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(gen());
    return data;
}

// Words from a small vocabulary with numbers: compresses to roughly a third, like logs.
inline std::vector<uint8_t> TextLike(size_t n, uint32_t seed = 1) {
    static const char* words[] = {"partition ", "sector ",  "image ",   "packet ", "the ",  "of ",
                                  "client ",    "server ",  "volume ",  "file ",   "write ", "read ",
                                  "offset ",    "length ",  "error\n", "done\n"};
    std::mt19937 gen(seed);
    std::string text;
    while (text.size() < n) {
        text += words[gen() % 16];
        if (gen() % 4 == 0) text += std::to_string(gen() % 100000) + " ";
    }
    return std::vector<uint8_t>(text.begin(), text.begin() + static_cast<long>(n));
}

// A device that answers the header questions from prepared values.
class FakeDevice : public CKespDeviceBase {
public:
    int ReadData(CReadDeviceControl*) override { return 0; }
    int OpenWrite(CKESPDataFile*) override {
        ++openWriteCalls;
        return 0;
    }
    uint64_t GetSize() override { return diskSize; }
    int GetDiskPartMbr(uint8_t* buffer, int32_t size, int32_t* used) override {
        askedSizes.push_back(size);
        if (mbrResult != 0) return mbrResult;
        if (static_cast<size_t>(size) < tableSectors.size()) return -1;
        std::copy(tableSectors.begin(), tableSectors.end(), buffer);
        *used = static_cast<int32_t>(tableSectors.size());
        return 0;
    }
    std::vector<PartitionNode*>* GetPartitions() override { return &partitions; }
    std::vector<std::string>* GetRoots() override { return roots.empty() ? nullptr : &roots; }

    uint64_t diskSize = 0;
    std::vector<uint8_t> tableSectors;
    int mbrResult = 0;
    std::vector<int32_t> askedSizes;
    std::vector<PartitionNode*> partitions;
    std::vector<std::string> roots;
    int openWriteCalls = 0;
};

// Packets of the codec, of varied sizes and contents: random bytes and text by turns.
inline std::vector<std::vector<uint8_t>> MakePackets(size_t count) {
    CCompressCls codec;
    std::vector<std::vector<uint8_t>> packets;
    for (size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> data = (i % 2) ? TextLike(1000 + 700 * i, static_cast<uint32_t>(i))
                                            : RandomBytes(300 + 50 * i, static_cast<uint32_t>(i));
        std::vector<uint8_t> packet(16 + data.size());
        int length = codec.BuildPacket(packet.data(), static_cast<uint32_t>(data.size()), data.data(), 20);
        packet.resize(length);
        packets.push_back(packet);
    }
    return packets;
}

// Writes a complete folder image of the packets, with directories of the given sizes, for
// device (whose roots go into the header). 0, or the first failing step's result.
inline int WriteImage(const std::string& path, CKespDeviceBase* device,
                      const std::vector<std::vector<uint8_t>>& packets, uint32_t topDirMax = TOP_DIR_MAX,
                      uint32_t secDirMax = SEC_DIR_MAX) {
    CFolderDataFile image(path.c_str());
    image.SetDirectorySizes(topDirMax, secDirMax);
    if (int result = image.OpenWrite(device)) return result;
    for (const auto& p : packets) {
        if (int result = image.WritePacket(p.data(), static_cast<uint32_t>(p.size()))) return result;
    }
    if (int result = image.FinishImage()) return result;
    return image.MarkComplete();
}

// Reads an image file by the format alone.
struct ReadImage {
    uint32_t magic = 0, checkSum = 0, type = 0, unit = 0, headLength = 0;
    uint64_t fileSize = 0;
    uint32_t packetCount = 0, topDirMax = 0, secDirMax = 0;
    struct Block {
        uint32_t count = 0;
        uint64_t position = 0;
        std::vector<uint64_t> distances;
        std::vector<uint32_t> lengths;
    };
    std::vector<Block> blocks;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint64_t> packetOffsets;
    std::vector<uint8_t> bytes;

    static uint32_t U32(const std::vector<uint8_t>& b, uint64_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | b.at(at + i);
        return v;
    }
    static uint64_t U64(const std::vector<uint8_t>& b, uint64_t at) {
        return U32(b, at) | (static_cast<uint64_t>(U32(b, at + 4)) << 32);
    }

    explicit ReadImage(const std::string& path) {
        bytes = platform::ReadWholeFileBytes(path);
        magic = U32(bytes, 0);
        checkSum = U32(bytes, 4);
        type = U32(bytes, 8);
        unit = U32(bytes, 12);
        headLength = U32(bytes, 16);
        fileSize = U64(bytes, 20);
        packetCount = U32(bytes, 28);
        topDirMax = U32(bytes, 32);
        secDirMax = U32(bytes, 36);
        for (uint32_t i = 0; i < topDirMax; ++i) {
            uint64_t at = headLength + 16ull * i;
            Block block;
            block.count = U32(bytes, at);
            block.position = U64(bytes, at + 8) * 4096;
            if (block.count == 0) break;
            for (uint32_t k = 0; k < block.count; ++k) {
                uint64_t entry = U64(bytes, block.position + 8ull * k);
                uint64_t distance = entry & 0xFFFFFFFFFFull;
                uint32_t length = static_cast<uint32_t>(entry >> 40);
                block.distances.push_back(distance);
                block.lengths.push_back(length);
                packetOffsets.push_back(block.position + distance);
                packets.emplace_back(bytes.begin() + static_cast<long>(block.position + distance),
                                     bytes.begin() + static_cast<long>(block.position + distance + length));
            }
            blocks.push_back(block);
        }
    }

    uint32_t XorOfPacketCrcs() const {
        uint32_t x = 0;
        for (const auto& p : packets) x ^= static_cast<uint32_t>(crc32(0, p.data(), static_cast<uInt>(p.size())));
        return x;
    }
    uint64_t SumOfPacketLengths() const {
        uint64_t sum = 0;
        for (const auto& p : packets) sum += p.size();
        return sum;
    }
};

inline void PutU32At(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

inline void PutU64At(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    PutU32At(b, at, static_cast<uint32_t>(v));
    PutU32At(b, at + 4, static_cast<uint32_t>(v >> 32));
}

// A packet's CRC field made right again after its bytes were changed on purpose: the
// CRC-32 of the packet (as far as its stored length and its bytes reach) with the field 0.
inline void ResealPacket(std::vector<uint8_t>& packet) {
    PutU32At(packet, 4, 0);
    uint64_t stored = ReadImage::U32(packet, 8);
    size_t length = static_cast<size_t>(std::min<uint64_t>(packet.size(), 16 + stored));
    PutU32At(packet, 4, static_cast<uint32_t>(crc32(0, packet.data(), static_cast<uInt>(length))));
}

// A packet of the codec holding payload, built by the ratio rule.
inline std::vector<uint8_t> PacketOf(const std::vector<uint8_t>& payload, int ratio = 20) {
    CCompressCls codec;
    std::vector<uint8_t> packet(16 + payload.size());
    int length = codec.BuildPacket(packet.data(), static_cast<uint32_t>(payload.size()), payload.data(), ratio);
    packet.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return packet;
}

// The record stream a packet holds; empty when the codec refuses it.
inline std::vector<uint8_t> PayloadOf(const std::vector<uint8_t>& packet) {
    CCompressCls codec;
    std::vector<uint8_t> out(PACKET_MAX_SIZE);
    uint32_t length = 0;
    if (codec.ExpandPacket(packet.data(), out.data(), PACKET_MAX_SIZE, &length, packet.size()) != 0) return {};
    out.resize(length);
    return out;
}

// An image file taken apart by the format alone and written back with changed header
// bytes or packets. Whatever a test changes, the packets' CRC fields are its own business
// (ResealPacket), but the header's check sum, file size and packet count and both
// directories always agree with the packets written: only a reader's own checks can tell
// the changed image from a sound one.
class ImageEditor {
public:
    explicit ImageEditor(const std::string& path) {
        ReadImage image(path);
        headLength = image.headLength;
        topDirMax = image.topDirMax;
        secDirMax = image.secDirMax;
        header.assign(image.bytes.begin(), image.bytes.begin() + headLength);
        packets = image.packets;
    }

    // Writes the image to path (one block per secDirMax packets). False on a write failure.
    bool Save(const std::string& path) const {
        std::vector<uint8_t> out(header);
        uint32_t checkSum = 0;
        uint64_t fileSize = 0;
        for (const auto& p : packets) {
            checkSum ^= static_cast<uint32_t>(crc32(0, p.data(), static_cast<uInt>(p.size())));
            fileSize += p.size();
        }
        PutU32At(out, HEADER_CHECK_SUM, checkSum);
        PutU64At(out, HEADER_FILE_SIZE, fileSize);
        PutU32At(out, HEADER_PACKET_COUNT, static_cast<uint32_t>(packets.size()));
        out.resize(headLength + static_cast<size_t>(FIRST_DIR_ENTRY_SIZE) * topDirMax, 0);
        for (size_t first = 0, block = 0; first < packets.size(); first += secDirMax, ++block) {
            out.resize((out.size() + IMAGE_UNIT - 1) / IMAGE_UNIT * IMAGE_UNIT, 0);
            uint64_t start = out.size();
            size_t count = std::min<size_t>(secDirMax, packets.size() - first);
            PutU32At(out, headLength + FIRST_DIR_ENTRY_SIZE * block, static_cast<uint32_t>(count));
            PutU64At(out, headLength + FIRST_DIR_ENTRY_SIZE * block + 8, start / IMAGE_UNIT);
            out.resize(start + static_cast<size_t>(SECOND_DIR_ENTRY_SIZE) * secDirMax, 0);
            for (size_t k = 0; k < count; ++k) {
                const auto& p = packets[first + k];
                uint64_t entry = (out.size() - start) | (static_cast<uint64_t>(p.size()) << 40);
                PutU64At(out, start + SECOND_DIR_ENTRY_SIZE * k, entry);
                out.insert(out.end(), p.begin(), p.end());
            }
        }
        return platform::WriteWholeFile(path, out);
    }

    std::vector<uint8_t> header;  // the header area, head length bytes
    std::vector<std::vector<uint8_t>> packets;
    uint32_t headLength = 0, topDirMax = 0, secDirMax = 0;
};

}  // namespace imagetest
