// Writes the seed corpus of the fuzz targets into DIR/image_file, DIR/parse_header and
// DIR/expand_packet: small valid images, headers of both kinds and valid packets.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "disk/records/DeviceBase.h"
#include "disk/records/RecordTestSupport.h"
#include "imagestore/CompressCls.h"
#include "imagestore/DiskDataFile.h"
#include "imagestore/FolderDataFile.h"
#include "imagestore/ImageTestSupport.h"

namespace {

void Save(const std::string& path, const std::vector<uint8_t>& bytes) { platform::WriteWholeFile(path, bytes); }

// Reserves 16 bytes beyond the data for what the codec adds, then cuts the vector to the length
// BuildPacket returns, so the seed carries no unused tail.
std::vector<uint8_t> Packet(CCompressCls& codec, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> packet(16 + data.size());
    packet.resize(codec.BuildPacket(packet.data(), static_cast<uint32_t>(data.size()), data.data(), 20));
    return packet;
}

// Record streams of both kinds, so that expanded packets reach the record decoders.
std::vector<uint8_t> Records() {
    std::vector<uint8_t> bytes(4096);
    // The encoder's return value moves the offset past the header, and the 512 bytes skipped after
    // it stay zero from the vector's construction and serve as the block's content.
    uint32_t at = EncodeDiskBlockHeader(bytes.data(), 4096, 1, 0, 1) + 512;
    FolderRecord folder;
    folder.name = "a\\b";
    at += EncodeFolderRecord(bytes.data() + at, 4096 - at, folder);
    FileRecord file;
    file.name = "a\\b\\c.txt";
    file.fileSize = 10;
    // The chunk length has to agree with the 10 content bytes skipped after the file header below,
    // since a walker steps from record to record by the stated lengths.
    file.chunkLength = 10;
    at += EncodeFileRecordHeader(bytes.data() + at, 4096 - at, file) + 10;
    // Cuts off the unused rest of the 4096 bytes, so the stream ends exactly where its last record
    // does.
    bytes.resize(at);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    for (const char* sub : {"image_file", "parse_header", "expand_packet"}) mkdir((dir + "/" + sub).c_str(), 0755);

    CCompressCls codec;
    // The four payloads differ in kind: text that should compress well, random bytes that hardly
    // compress, a record stream, and a single byte as the smallest case.
    std::vector<std::vector<uint8_t>> packets = {Packet(codec, imagetest::TextLike(3000)),
                                                 Packet(codec, imagetest::RandomBytes(200)),
                                                 Packet(codec, Records()), Packet(codec, {0x41})};
    // The packet target's modes (its first byte): each packet as it stands and sealed, and
    // the record stream itself.
    for (size_t i = 0; i < packets.size(); ++i) {
        // These values are the first byte that the packet target takes modulo 3, so 0 and 1 select
        // its first two modes for the same packet bytes.
        for (uint8_t mode : {0, 1}) {
            std::vector<uint8_t> seed(1, mode);
            seed.insert(seed.end(), packets[i].begin(), packets[i].end());
            Save(dir + "/expand_packet/packet" + std::to_string(i) + "-" + std::to_string(mode), seed);
        }
    }
    // Mode byte 2 comes first and the bare stream follows, because in that mode the target builds
    // the packet itself.
    std::vector<uint8_t> records(1, 2);
    std::vector<uint8_t> stream = Records();
    records.insert(records.end(), stream.begin(), stream.end());
    Save(dir + "/expand_packet/records", records);

    imagetest::FakeDevice device;
    device.roots = {"C:\\data", "C:\\more\\data"};
    // Three table sectors are laid end to end as a partition chain: the first has a primary
    // partition and an extended one (type 0x05) at 20000, the second a logical partition and a
    // link onward, and the third only a logical partition, which ends the chain.
    device.tableSectors = recordtest::TableSector({{0x07, 2048, 10000}, {0x05, 20000, 100000}});
    std::vector<uint8_t> ebr = recordtest::TableSector({{0x83, 63, 1000}, {0x05, 2000, 1063}});
    std::vector<uint8_t> last = recordtest::TableSector({{0x83, 63, 500}});
    device.tableSectors.insert(device.tableSectors.end(), ebr.begin(), ebr.end());
    device.tableSectors.insert(device.tableSectors.end(), last.begin(), last.end());
    // The node repeats the first table entry (type 0x07, start 2048, length 10000), so the
    // partition list and the table agree. The device keeps only its address, so the node must live
    // as long as the device is used.
    PartitionNode node;
    node.partitionNumber = 1;
    node.entry.type = 0x07;
    node.start = 2048;
    node.length = 10000;
    device.partitions = {&node};

    for (uint32_t type : {IMAGE_TYPE_FOLDER, IMAGE_TYPE_DISK}) {
        std::string name = type == IMAGE_TYPE_DISK ? "disk" : "folder";
        std::string path = dir + "/image_file/" + name + ".img";
        std::unique_ptr<CKESPDataFile> image(CreateDataFile(type, path.c_str()));
        image->SetDirectorySizes(4, 3);
        if (image->OpenWrite(&device) != 0) return 1;
        for (const auto& p : packets) image->WritePacket(p.data(), static_cast<uint32_t>(p.size()));
        // The order matters: the short circuit marks the image complete only after finishing has
        // succeeded, and the header is copied below only after both, so the seed shows the
        // finished state.
        if (image->FinishImage() != 0 || image->MarkComplete() != 0) return 1;

        // The header target looks at the lowest bit of its first byte, where 1 builds a disk image
        // and 0 a folder image, so this byte must match the type written.
        std::vector<uint8_t> header(1, type == IMAGE_TYPE_DISK ? 1 : 0);
        header.insert(header.end(), image->GetHeader(), image->GetHeader() + image->GetHeadLength());
        Save(dir + "/parse_header/" + name, header);
    }
    return 0;
}
