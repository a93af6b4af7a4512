// An image file of any bytes: opened as its type says, every packet read and expanded.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "imagestore/CompressCls.h"
#include "imagestore/DataFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The process id in the name keeps fuzzers running side by side from overwriting each other's
    // file, and being static it is worked out once per process.
    static const std::string path = "/tmp/fuzz_image_file." + std::to_string(getpid()) + ".img";
    static CCompressCls codec;
    static std::vector<uint8_t> packet(PACKET_MAX_SIZE), out(PACKET_MAX_SIZE);

    // Opening with "wb" truncates the file, so nothing of a longer earlier input is left behind a
    // shorter one.
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    uint32_t type = 0;
    if (CKESPDataFile::GetImageType(path.c_str(), &type) == 0) {
        std::unique_ptr<CKESPDataFile> image(CreateDataFile(type, path.c_str()));
        if (image && image->OpenRead() == 0) {
            image->PrintInfo();
            // The loop has no bound of its own and ends at the first index that ReadPacket
            // refuses.
            for (uint32_t index = 0;; ++index) {
                uint32_t length = 0;
                if (image->ReadPacket(index, packet.data(), PACKET_MAX_SIZE, &length) != 0) break;
                // The result is ignored on purpose of coverage: a packet that fails to expand does
                // not keep the later ones from being read.
                uint32_t expanded = 0;
                codec.ExpandPacket(packet.data(), out.data(), PACKET_MAX_SIZE, &expanded, length);
            }
        }
    }
    std::remove(path.c_str());
    return 0;
}
