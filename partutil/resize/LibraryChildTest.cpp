// The partition library's work in a child process: held writes reach the parent only from a
// child that succeeded, whatever else ends the child (a failure, an abort, a kill, a log
// that does not fit the disk) leaves the disk and the parent as they were, and a child
// writing the disk itself says whether it did.
#include "partutil/resize/LibraryChild.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "partutil/resize/BackEndTestSupport.h"

namespace {

using backend_test::kDisk;
using backend_test::Printed;

constexpr unsigned long long kSectors = 65536;  // 32 MiB

// The sectors a rehearsal holds, as (first, count) runs.
std::vector<std::pair<int64_t, int64_t>> Runs(const disk_rehearsal& held) {
    std::vector<std::pair<int64_t, int64_t>> runs;
    held.for_each_run([&](int64_t first, int64_t count, const uint8_t*) {
        runs.emplace_back(first, count);
        return true;
    });
    return runs;
}

// Writes count sectors of fill at first through the library, as its resizer does.
bool WriteThroughLibrary(PedDevice* dev, int64_t first, int64_t count, uint8_t fill) {
    std::vector<uint8_t> data(static_cast<size_t>(count) * 512, fill);
    return ped_device_write(dev, data.data(), first, count) != 0;
}

class LibraryChild : public backend_test::BackEnd {
protected:
    void SetUp() override {
        UseDisk(kSectors);
        dev_ = ped_device_get(kDisk);
        ASSERT_NE(dev_, nullptr);
        ASSERT_TRUE(ped_device_open(dev_));
    }
    void TearDown() override {
        if (dev_) ped_device_close(dev_);
        BackEnd::TearDown();
    }
    bool Write(int64_t first, int64_t count, uint8_t fill) { return WriteThroughLibrary(dev_, first, count, fill); }
    bool DiskIsBlank() const { return platform::ReadWholeFile(image_) == std::string(kSectors * 512, '\0'); }

    PedDevice* dev_ = nullptr;
};

TEST_F(LibraryChild, HeldWritesOfASucceedingChildReachTheParentOnly) {
    disk_rehearsal held(64ull << 20);
    // 8 MiB, more than a pipe holds: the parent reads while the child writes.
    const child_result child = run_library_child(dev_, &held, [&] { return Write(100, 16384, 0x5A) && Write(30000, 3, 0x11); });
    EXPECT_EQ(child.end, child_end::done);
    EXPECT_FALSE(child.disk_written);
    EXPECT_TRUE(DiskIsBlank());
    int64_t sectors = 0;
    for (const auto& [first, count] : Runs(held)) sectors += count;
    EXPECT_EQ(sectors, 16384 + 3);
    EXPECT_EQ(windisk_of(dev_)->rehearsal, nullptr);  // the child's setting stayed in the child
    ASSERT_TRUE(held.apply(windisk_of(dev_)->handle));
    const std::string disk = platform::ReadWholeFile(image_);
    EXPECT_EQ(disk.substr(100 * 512, 16384 * 512), std::string(16384 * 512, '\x5A'));
    EXPECT_EQ(disk.substr(30000 * 512, 3 * 512), std::string(3 * 512, '\x11'));
    EXPECT_EQ(disk.substr(99 * 512, 512), std::string(512, '\0'));
}

// However the child ends short of success, nothing it held arrives and the disk is blank.
TEST_F(LibraryChild, AChildThatDoesNotSucceedHandsNothingOver) {
    struct Case {
        const char* name;
        std::function<bool(PedDevice*)> work;
        child_end end;
        int signal;
    };
    const auto write = [](PedDevice* dev) { return WriteThroughLibrary(dev, 8, 8, 1); };
    const Case cases[] = {
        {"fails", [&](PedDevice* dev) { return write(dev) && false; }, child_end::failed, 0},
        {"aborts", [&](PedDevice* dev) { return write(dev) && (std::abort(), true); }, child_end::stopped, SIGABRT},
        {"is killed", [&](PedDevice* dev) { return write(dev) && (std::raise(SIGKILL), true); }, child_end::stopped,
         SIGKILL},
        {"exits by itself", [&](PedDevice* dev) { return write(dev) && (_exit(0), true); }, child_end::stopped, 0},
        // Held past the disk's end (the back end called directly): the log is refused.
        {"holds past the disk",
         [&](PedDevice* dev) {
             std::vector<uint8_t> data(512, 1);
             return write(dev) && windisk_write(dev, data.data(), static_cast<PedSector>(kSectors), 1);
         },
         child_end::stopped, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        disk_rehearsal held(1ull << 20);
        const child_result child = run_library_child(dev_, &held, [&] { return c.work(dev_); });
        EXPECT_EQ(child.end, c.end);
        EXPECT_EQ(child.signal, c.signal);
        EXPECT_TRUE(Runs(held).empty());
        EXPECT_TRUE(DiskIsBlank());
    }
}

// Without held writes the child writes the disk, and the parent learns whether it did
// before the child stopped.
TEST_F(LibraryChild, AChildWritingTheDiskSaysWhetherItDid) {
    child_result child = run_library_child(dev_, nullptr, [&] { return (std::abort(), true); });
    EXPECT_EQ(child.end, child_end::stopped);
    EXPECT_FALSE(child.disk_written);
    child = run_library_child(dev_, nullptr, [&] { return Write(40, 2, 0x77) && (std::abort(), true); });
    EXPECT_EQ(child.end, child_end::stopped);
    EXPECT_TRUE(child.disk_written);
    EXPECT_EQ(platform::ReadWholeFile(image_).substr(40 * 512, 1024), std::string(1024, '\x77'));
    child = run_library_child(dev_, nullptr, [&] { return Write(50, 1, 0x78); });
    EXPECT_EQ(child.end, child_end::done);
    EXPECT_TRUE(child.disk_written);
}

// Lines the child printed before it was stopped are not lost in its buffer, and the
// parent's own pending text is printed once.
TEST_F(LibraryChild, OutputBeforeAStopReachesTheParentsOutput) {
    const std::string printed = Printed([&] {
        std::printf("parent before\n");
        run_library_child(dev_, nullptr, [] {
            std::printf("child line\n");
            std::abort();
            return true;
        });
        std::printf("parent after\n");
    });
    EXPECT_EQ(printed, "parent before\nchild line\nparent after\n");
}

}  // namespace
