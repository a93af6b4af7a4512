// A header as the client receives it: the first byte picks the kind, the rest are the
// header bytes.
#include <cstdint>
#include <memory>
#include <vector>

#include "imagestore/DiskDataFile.h"
#include "imagestore/FolderDataFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // A copy of exactly the header's size, so any read past it is caught.
    std::vector<uint8_t> bytes(data + 1, data + size);
    uint32_t length = static_cast<uint32_t>(bytes.size());
    std::unique_ptr<CKESPDataFile> image;
    if (data[0] & 1) {
        image = std::make_unique<CDiskDataFile>(length, bytes.data());
    } else {
        image = std::make_unique<CFolderDataFile>(length, bytes.data());
    }
    image->IsValid();
    image->ParseHeader();
    image->PrintInfo();
    image->GetHeadLength();
    image->GetNeededSize();
    for (int number = -1; number <= 18; ++number) image->GetPartitionStart(number);
    if (image->GetRoots() != nullptr) image->SetRootStats(0, 1, 2, 3);
    return 0;
}
