// The partition library's device back end over the layer's disks: geometry, exact sector
// transfers, the unshared open, the held-back writes of a rehearsal, and the timer's line.
#include "partutil/resize/WinDiskArch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "partutil/resize/BackEndTestSupport.h"
#include "partutil/resize/ResizeDriver.h"

namespace {

using backend_test::BackEnd;
using backend_test::kDisk;
using backend_test::Printed;

TEST_F(BackEnd, BiosGeometryCountsWholeCylindersOf255By63) {
    struct Case {
        long long sectors;
        int cylinders;
    };
    for (const Case& c : {Case{16065LL * 1000, 1000}, Case{16065LL * 1000 + 1, 1000}, Case{16065LL * 1000 - 1, 999}}) {
        UseDisk(static_cast<unsigned long long>(c.sectors));
        PedDevice* dev = ped_device_get(kDisk);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->length, c.sectors);
        EXPECT_EQ(dev->sector_size, 512);
        EXPECT_EQ(dev->bios_geom.cylinders, c.cylinders);
        EXPECT_EQ(dev->bios_geom.heads, 255);
        EXPECT_EQ(dev->bios_geom.sectors, 63);
        // The layer's disks report 255 heads and 63 sectors a track themselves.
        EXPECT_EQ(dev->hw_geom.cylinders, c.cylinders);
        shutdown_partition_library();
        started_ = false;
    }
}

TEST_F(BackEnd, SectorsMoveExactlyAndTheDiskEndFails) {
    UseDisk(4096);
    PedDevice* dev = ped_device_get(kDisk);
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(ped_device_open(dev));
    std::vector<uint8_t> out(3 * 512), in(3 * 512);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_TRUE(ped_device_write(dev, out.data(), 4093, 3));
    EXPECT_TRUE(ped_device_read(dev, in.data(), 4093, 3));
    EXPECT_EQ(in, out);
    EXPECT_TRUE(ped_device_sync(dev));
    const std::string file = platform::ReadWholeFile(image_);
    EXPECT_EQ(std::memcmp(file.data() + 4093 * 512, out.data(), out.size()), 0);
    // The library refuses what lies past the device itself; the back end fails a short read.
    std::string printed = Printed([&] { EXPECT_FALSE(windisk_read(dev, in.data(), 4094, 3)); });
    EXPECT_EQ(printed, "Failed to read disk from sector offset 4094 with 3 sectors, error code: 38\n");
    printed = Printed([&] { EXPECT_FALSE(windisk_write(dev, out.data(), 4095, 2)); });
    EXPECT_EQ(printed.rfind("Failed to write disk from sector offset 4095 with 2 sectors, error code: ", 0), 0u)
        << printed;
    ped_device_close(dev);
}

TEST_F(BackEnd, ReopenKeepsTheOneHandle) {
    UseDisk(2048);
    PedDevice* dev = ped_device_get(kDisk);
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(ped_device_open(dev));
    const windisk_io::handle first = windisk_of(dev)->handle;
    dev->read_only = 1;
    ASSERT_TRUE(windisk_open(dev));
    EXPECT_EQ(windisk_of(dev)->handle, first);
    EXPECT_EQ(dev->read_only, 0);
    ASSERT_TRUE(ped_device_open(dev));  // counted by the library
    EXPECT_EQ(windisk_of(dev)->handle, first);
    ped_device_close(dev);
    EXPECT_EQ(windisk_of(dev)->handle, first);
    ped_device_close(dev);
    EXPECT_EQ(windisk_of(dev)->handle, windisk_io::invalid_handle());
}

// The drive is opened without sharing: another handle (of this process here; the share
// locks hold across processes too) keeps the library out.
TEST_F(BackEnd, DriveHeldByAnotherHandleFailsWithSharingViolation) {
    UseDisk(2048);
    const windisk_io::handle other = windisk_io::open_unshared(kDisk);
    ASSERT_NE(other, windisk_io::invalid_handle());
    PedDevice* dev = nullptr;
    const std::string printed = Printed([&] { dev = ped_device_get(kDisk); });
    windisk_io::close(other);
    EXPECT_EQ(dev, nullptr);
    EXPECT_NE(printed.find("Failed to open disk \\\\?\\PhysicalDrive0, error: 32\n"), std::string::npos) << printed;
    EXPECT_EQ(windisk_io::last_error(), 32u);
}

TEST_F(BackEnd, RehearsalHoldsWritesUntilApplied) {
    UseDisk(2048);
    PedDevice* dev = ped_device_get(kDisk);
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(ped_device_open(dev));
    disk_rehearsal rehearsal(4 * 64 * 1024);  // four chunks of 128 sectors
    windisk_of(dev)->rehearsal = &rehearsal;
    std::vector<uint8_t> data(2 * 512, 0xAB), back(4 * 512, 0);
    EXPECT_TRUE(ped_device_write(dev, data.data(), 127, 2));  // across two held chunks
    EXPECT_TRUE(ped_device_sync(dev));
    EXPECT_TRUE(ped_device_read(dev, back.data(), 126, 4));
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[512], 0xAB);
    EXPECT_EQ(back[3 * 512 - 1], 0xAB);
    EXPECT_EQ(back[3 * 512], 0);
    EXPECT_EQ(platform::ReadWholeFile(image_), std::string(2048 * 512, '\0'));  // nothing on the disk yet
    // More than the limit holds: the write fails and says why.
    std::vector<uint8_t> big(300 * 512, 1);
    std::string printed = Printed([&] { EXPECT_FALSE(ped_device_write(dev, big.data(), 1000, 300)); });
    EXPECT_TRUE(rehearsal.overflowed());
    EXPECT_NE(printed.find("more than can be held back"), std::string::npos) << printed;
    windisk_of(dev)->rehearsal = nullptr;
    EXPECT_TRUE(rehearsal.apply(windisk_of(dev)->handle));
    const std::string file = platform::ReadWholeFile(image_);
    EXPECT_EQ(file.substr(127 * 512, 1024), std::string(1024, '\xAB'));
    EXPECT_EQ(file.substr(126 * 512, 512), std::string(512, '\0'));
    ped_device_close(dev);
}

// The timer's line: nothing in the first second or twice in one second, then the state,
// the fraction done and the time left, after a blank-out of the line.
TEST(TimerProgress, OneLineASecondFromTheFirstSecondOn) {
    PedTimer timer{};
    timer.start = 1000;
    timer.now = 1000;
    timer.predicted_end = 1100;
    timer.frac = 0.25f;
    timer.state_name = "moving clusters";
    timer_progress_context context;
    EXPECT_EQ(Printed([&] { print_timer_progress(&timer, &context); }), "");
    timer.now = 1035;
    const std::string clear = "\r" + std::string(74, ' ') + "\r";
    EXPECT_EQ(Printed([&] { print_timer_progress(&timer, &context); }),
              clear + "moving clusters... 25%\t(time left 01:05)");
    EXPECT_EQ(Printed([&] { print_timer_progress(&timer, &context); }), "");
    timer.now = 1036;
    timer.state_name = nullptr;
    timer.frac = 0.5f;
    EXPECT_EQ(Printed([&] { print_timer_progress(&timer, &context); }), clear + "50%\t(time left 01:04)");
    EXPECT_EQ(context.last_time, 1036u);
    EXPECT_EQ(context.seconds_left, 64u);
}

}  // namespace
