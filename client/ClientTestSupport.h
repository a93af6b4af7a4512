// Helpers for the client's tests: images made by the image tool from the shared fixture
// disks and a small folder (once per test program), and their headers as a download reply
// carries them. GRELM_PATH names the image tool.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagestore/DataFile.h"
#include "platform/testing/TestSupport.h"
#include "tests/fixtures/DiskFixtures.h"

namespace clienttest {

// The image's meaningful header bytes and the file's size, as the server sends them.
struct Received {
    std::string path;
    std::vector<uint8_t> bytes;
    uint64_t fileSize = 0;
};

inline Received HeaderOf(const std::string& path, uint32_t type) {
    Received r;
    r.path = path;
    std::unique_ptr<CKESPDataFile> image(CreateDataFile(type, path.c_str()));
    if (!image || image->OpenRead() != 0) return r;
    uint32_t length = image->GetHeadLength();
    r.bytes.assign(image->GetHeader(), image->GetHeader() + length);
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) r.fileSize = static_cast<uint64_t>(st.st_size);
    return r;
}

// The image tool's images of the fixture disks mixed.img (disk) and many.img (many: eight
// logical partitions), of a folder of two files (folder) and of two folders (folders).
struct GrelmImages {
    platform::TempDir dir;
    Received disk, many, folder, folders;
    std::string error;

    GrelmImages() {
        using platform::ShellQuote;
        const fixtures::DiskFixtures& set = fixtures::DiskFixtures::Get();
        if (!set.ok()) {
            error = "no disk fixtures: " + set.error();
            return;
        }
        std::string state = dir / "state", src = dir / "src";
        platform::Run("mkdir -p " + ShellQuote(state) + " " + ShellQuote(src + "/sub"));
        platform::WriteWholeFile(src + "/a.txt", std::string("alpha"));
        platform::WriteWholeFile(src + "/sub/b.txt", std::string("beta"));
        if (!fixtures::DiskFixtures::CopyImage(set.Image("mixed.img"), dir / "mixed.img") ||
            !fixtures::DiskFixtures::CopyImage(set.Image("many.img"), dir / "many.img")) {
            error = "cannot copy the fixture disks";
            return;
        }
        platform::WriteWholeFile(state + "/disks", "0 " + (dir / "mixed.img") + "\n1 " + (dir / "many.img") + "\n");
        std::string run = "cd " + ShellQuote(dir.path()) + " && DEPLOY_STATE_DIR=" + ShellQuote(state) + " " GRELM_PATH " create ";
        if (platform::Run(run + "-d 0 -f disk.gim >/dev/null 2>&1") != 0 ||
            platform::Run(run + "-d 1 -f many.gim >/dev/null 2>&1") != 0 ||
            platform::Run(run + "-r " + ShellQuote(src) + " -f folder.gim >/dev/null 2>&1") != 0 ||
            platform::Run(run + "-r " + ShellQuote(src) + " -r " + ShellQuote(src + "/sub") +
                          " -f folders.gim >/dev/null 2>&1") != 0) {
            error = "grelm create failed";
            return;
        }
        disk = HeaderOf(dir / "disk.gim", IMAGE_TYPE_DISK);
        many = HeaderOf(dir / "many.gim", IMAGE_TYPE_DISK);
        folder = HeaderOf(dir / "folder.gim", IMAGE_TYPE_FOLDER);
        folders = HeaderOf(dir / "folders.gim", IMAGE_TYPE_FOLDER);
        if (disk.bytes.empty() || many.bytes.empty() || folder.bytes.empty() || folders.bytes.empty())
            error = "the images do not open";
    }
};

inline const GrelmImages& Images() {
    static GrelmImages images;
    return images;
}

}  // namespace clienttest
