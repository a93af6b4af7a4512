// A packet as it arrives from the network, then the record stream it expands to.
#include <cstdint>
#include <vector>

#include "disk/records/DeviceBase.h"
#include "imagestore/CompressCls.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CCompressCls codec;
    std::vector<uint8_t> packet(data, data + size);
    // The room the caller gives: taken from the input so small rooms are tried too.
    uint32_t max = size > 0 ? (static_cast<uint32_t>(data[size - 1]) << 12) + 16 : PACKET_MAX_SIZE;
    if (max > PACKET_MAX_SIZE) max = PACKET_MAX_SIZE;
    std::vector<uint8_t> out(max);
    uint32_t length = 0;
    if (codec.ExpandPacket(packet.data(), out.data(), max, &length, packet.size()) == 0) {
        WalkRecords(out.data(), length);
    }
    return 0;
}
