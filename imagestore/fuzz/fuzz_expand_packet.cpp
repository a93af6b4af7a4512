// A packet as it arrives from the network, then the record stream it expands to. The
// first byte picks how the rest is taken, so that the fuzzer gets past the CRC-32 check,
// which random bytes almost never pass:
//   0  the packet as it stands;
//   1  a packet whose flag, stored length and CRC are made right before it is expanded, so
//      that its payload reaches the decompressor (compressed whenever the original length
//      it states is larger);
//   2  a record stream, packed into a sound packet by the codec and expanded again, so
//      that the record decoders see every byte of it.
#include <cstdint>
#include <vector>

#include "disk/records/DeviceBase.h"
#include "imagestore/CompressCls.h"
#include "platform/kernel/LittleEndian.h"

namespace {

enum Mode : uint8_t { kAsItStands = 0, kSealed = 1, kRecordStream = 2, kModes = 3 };

void WalkRecords(const uint8_t* payload, uint32_t length) {
    uint32_t at = 0;
    while (at < length) {
        uint32_t left = length - at;
        uint32_t consumed = 0;
        DiskBlockRecord block;
        FolderRecord folder;
        FileRecord file;
        if (DecodeDiskBlockRecord(payload + at, left, &block) == 0) consumed = block.length;
        if (left >= 4 && IsFolderRecord(payload + at)) {
            if (DecodeFolderRecord(payload + at, left, &folder) == 0) consumed = folder.length;
        } else if (DecodeFileRecord(payload + at, left, &file) == 0) {
            consumed = file.length;
        }
        if (consumed == 0) break;
        at += consumed;
    }
}

// Makes the packet pass the header checks and the CRC: the flag, a stored length of the
// bytes present, and the CRC over them.
void Seal(CCompressCls& codec, std::vector<uint8_t>& packet) {
    if (packet.size() < PACKET_HEADER_SIZE) packet.resize(PACKET_HEADER_SIZE, 0);
    if (packet.size() > PACKET_MAX_SIZE) packet.resize(PACKET_MAX_SIZE);
    platform::PutU32Le(packet.data(), PACKET_FLAG);
    platform::PutU32Le(packet.data() + 8, static_cast<uint32_t>(packet.size() - PACKET_HEADER_SIZE));
    platform::PutU32Le(packet.data() + 4, codec.PacketChecksum(packet.data(), packet.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CCompressCls codec;
    static std::vector<uint8_t> out(PACKET_MAX_SIZE);
    if (size < 1) return 0;
    const uint8_t mode = data[0] % kModes;
    std::vector<uint8_t> input(data + 1, data + size);
    // The room the caller gives: taken from the input so small rooms are tried too.
    uint32_t max = PACKET_MAX_SIZE;
    if (mode != kRecordStream && !input.empty()) max = (static_cast<uint32_t>(input.back()) << 12) + 16;
    if (max > PACKET_MAX_SIZE) max = PACKET_MAX_SIZE;

    std::vector<uint8_t> packet;
    if (mode == kRecordStream) {
        if (input.empty() || input.size() > PACKET_MAX_DATA) return 0;
        packet.resize(PACKET_HEADER_SIZE + input.size());
        int length = codec.BuildPacket(packet.data(), static_cast<uint32_t>(input.size()), input.data(), input[0] % 101);
        if (length < 0) return 0;
        packet.resize(static_cast<size_t>(length));
    } else {
        packet = std::move(input);
        if (mode == kSealed) Seal(codec, packet);
    }
    uint32_t length = 0;
    if (codec.ExpandPacket(packet.data(), out.data(), max, &length, packet.size()) == 0) WalkRecords(out.data(), length);
    return 0;
}
