// A test machine for the resize tool: a private copy of a fixture disk as disk 0, its table
// changed by sfdisk as the deployment client's fitting changes it, the tool run on it, and
// the file systems read back by their own tools.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/TestSupport.h"
#include "tests/fixtures/DiskFixtures.h"

namespace resize_test {

using platform::CommandResult;
using platform::RunCommand;
using platform::ShellQuote;

constexpr unsigned long long kMiB = 2048;  // sectors

class TestDisk {
public:
    // Copies the fixture image and maps it as disk 0; false (with the reason in error())
    // when the fixture set is missing.
    bool Make(const std::string& fixture_image) {
        const fixtures::DiskFixtures& set = fixtures::DiskFixtures::Get();
        if (!set.ok()) return Fail(set.error());
        fixture_ = set.Image(fixture_image);
        image_ = state_.dir() / fixture_image;
        if (!fixtures::DiskFixtures::CopyImage(fixture_, image_)) return Fail("copy failed");
        return MapAs(0);
    }
    bool MapAs(int number) {
        if (platform::Run("mkdir -p " + ShellQuote(state_.path())) != 0) return Fail("no state folder");
        return platform::WriteWholeFile(state_.path() + "/disks", std::to_string(number) + " " + image_ + "\n") ||
               Fail("no disk map");
    }

    const std::string& image() const { return image_; }
    const std::string& fixture() const { return fixture_; }
    const std::string& error() const { return error_; }
    std::string Dir(const std::string& name) const { return state_.dir() / name; }

    // Gives partition slot a new size in sectors, its start kept, as sfdisk writes it.
    bool SetSize(int slot, unsigned long long sectors) {
        const unsigned long long start = Start(image_, slot);
        return Sh("echo 'start=" + std::to_string(start) + ", size=" + std::to_string(sectors) +
                  "' | sfdisk -q --no-reread --no-tell-kernel -N " + std::to_string(slot) + " " + ShellQuote(image_))
                   .status == 0;
    }
    // sfdisk's view of the table, without the device names.
    std::string Table() const {
        return Sh("sfdisk -d " + ShellQuote(image_) + " | sed 's|^[^ ]*/||; s|^device:.*||'").out;
    }

    // The tool's own run: output (standard output and error) and exit status.
    CommandResult Lomax(const std::string& arguments) const {
        return Sh("DEPLOY_STATE_DIR=" + ShellQuote(state_.path()) + " " + ShellQuote(LOMAX_PATH) + " " + arguments);
    }

    // The partition's sectors (in the copy, or in the fixture) as a file of its own.
    std::string Extract(int slot, const std::string& name, bool from_fixture = false) const {
        const std::string from = from_fixture ? fixture_ : image_;
        const std::string to = Dir(name);
        Sh("dd if=" + ShellQuote(from) + " of=" + ShellQuote(to) + " bs=512 skip=" + std::to_string(Start(from, slot)) +
           " count=" + std::to_string(Size(from, slot)) + " conv=sparse status=none");
        return to;
    }

    static unsigned long long Start(const std::string& image, int slot) { return Field(image, slot, "start="); }
    static unsigned long long Size(const std::string& image, int slot) { return Field(image, slot, "size="); }

    static CommandResult Sh(const std::string& command) {
        return RunCommand("( export MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null; " + command + " ) 2>&1");
    }

private:
    bool Fail(const std::string& why) {
        error_ = why;
        return false;
    }
    static unsigned long long Field(const std::string& image, int slot, const std::string& key) {
        const std::string out = Sh("sfdisk -d " + ShellQuote(image) + " | awk -v d=" + ShellQuote(image + std::to_string(slot)) +
                                   " '$1 == d { for (i = 1; i <= NF; i++) if ($i == \"" + key +
                                   "\") { gsub(\",\", \"\", $(i+1)); print $(i+1) } }'")
                                    .out;
        return std::strtoull(out.c_str(), nullptr, 10);
    }

    platform::ScopedStateDir state_;
    std::string fixture_, image_, error_;
};

// Every file of an ext file system image, dumped with its links and attributes listed, so
// that two dumps compare as text.
inline std::string ExtTree(const std::string& fs, const std::string& out_dir) {
    TestDisk::Sh("rm -rf " + ShellQuote(out_dir) + " && mkdir -p " + ShellQuote(out_dir) + " && debugfs -R " +
                 ShellQuote("rdump / " + out_dir) + " " + ShellQuote(fs) + " >/dev/null 2>&1");
    std::string listing = TestDisk::Sh("cd " + ShellQuote(out_dir) +
                                       " && { find . -type d -printf '%p/\\n'; find . -type l -printf '%p -> %l\\n'; "
                                       "find . -type f -print0 | xargs -0 md5sum; } | sort")
                              .out;
    listing += TestDisk::Sh("debugfs -R 'stat /hard1' " + ShellQuote(fs) + " 2>/dev/null | grep -o 'Links: [0-9]*'").out;
    for (const char* path : {"/f3", "/f4", "/d1"})
        listing += TestDisk::Sh("debugfs -R " + ShellQuote(std::string("ea_list ") + path) + " " + ShellQuote(fs) +
                                " 2>/dev/null")
                       .out;
    return listing;
}

// Every file of a FAT image with its checksum.
inline std::string FatTree(const std::string& fs, const std::string& out_dir) {
    TestDisk::Sh("rm -rf " + ShellQuote(out_dir) + " && mkdir -p " + ShellQuote(out_dir) + " && mcopy -s -n -i " +
                 ShellQuote(fs) + " ::/ " + ShellQuote(out_dir + "/"));
    return TestDisk::Sh("cd " + ShellQuote(out_dir) + " && find . -type f -print0 | sort -z | xargs -0 md5sum").out;
}

}  // namespace resize_test
