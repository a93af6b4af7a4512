// The resize engine on the fixture's ext file systems through an I/O manager that counts
// writes and fails the one it is told to: the refusals come before the first write, and a
// failing write leaves the old file system in force.
#include "partutil/resize/Ext2Resize.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/testing/TestSupport.h"
#include "tests/fixtures/DiskFixtures.h"

namespace {

using platform::ShellQuote;

// Over unix_io: counts the writes and fails write number fail_at (from 0) when it is set.
struct failing_io_state {
    int writes = 0;
    int fail_at = -1;
};
failing_io_state io_state;

io_channel inner_of(io_channel channel) { return static_cast<io_channel>(channel->private_data); }

errcode_t failing_open(const char* name, int flags, io_channel* out);

errcode_t failing_close(io_channel channel) {
    if (--channel->refcount > 0) return 0;
    errcode_t r = io_channel_close(inner_of(channel));
    std::free(channel->name);
    std::free(channel);
    return r;
}

errcode_t failing_set_blksize(io_channel channel, int size) {
    channel->block_size = size;
    return io_channel_set_blksize(inner_of(channel), size);
}

errcode_t failing_read(io_channel channel, unsigned long long block, int count, void* data) {
    return io_channel_read_blk64(inner_of(channel), block, count, data);
}

errcode_t failing_write(io_channel channel, unsigned long long block, int count, const void* data) {
    if (io_state.writes++ == io_state.fail_at) return EXT2_ET_SHORT_WRITE;
    return io_channel_write_blk64(inner_of(channel), block, count, data);
}

errcode_t failing_read32(io_channel channel, unsigned long block, int count, void* data) {
    return failing_read(channel, block, count, data);
}

errcode_t failing_write32(io_channel channel, unsigned long block, int count, const void* data) {
    return failing_write(channel, block, count, data);
}

errcode_t failing_flush(io_channel channel) { return io_channel_flush(inner_of(channel)); }

errcode_t failing_set_option(io_channel channel, const char* option, const char* arg) {
    return io_channel_set_options(inner_of(channel), (std::string(option) + "=" + arg).c_str());
}

struct struct_io_manager failing_manager = [] {
    struct struct_io_manager m;
    std::memset(&m, 0, sizeof(m));
    m.magic = EXT2_ET_MAGIC_IO_MANAGER;
    m.name = "failing I/O manager";
    m.open = failing_open;
    m.close = failing_close;
    m.set_blksize = failing_set_blksize;
    m.read_blk = failing_read32;
    m.write_blk = failing_write32;
    m.flush = failing_flush;
    m.set_option = failing_set_option;
    m.read_blk64 = failing_read;
    m.write_blk64 = failing_write;
    return m;
}();

errcode_t failing_open(const char* name, int flags, io_channel* out) {
    io_channel inner = nullptr;
    if (errcode_t r = unix_io_manager->open(name, flags, &inner)) return r;
    auto* channel = static_cast<io_channel>(std::calloc(1, sizeof(struct struct_io_channel)));
    channel->magic = EXT2_ET_MAGIC_IO_CHANNEL;
    channel->manager = &failing_manager;
    channel->name = strdup(name);
    channel->block_size = inner->block_size;
    channel->refcount = 1;
    channel->private_data = inner;
    *out = channel;
    return 0;
}

class Engine : public testing::Test {
protected:
    // The fixture's file system of slot in extresize.img as a file of its own, sized bytes
    // (0: as it is).
    void UseFileSystem(int slot, unsigned long long bytes = 0) {
        const fixtures::DiskFixtures& set = fixtures::DiskFixtures::Get();
        ASSERT_TRUE(set.ok()) << set.error();
        const fixtures::FixturePartition* p = set.ResizePartition("extresize.img", slot);
        ASSERT_NE(p, nullptr);
        path_ = dir_ / "fs.img";
        ASSERT_EQ(platform::Run("dd if=" + ShellQuote(set.Image("extresize.img")) + " of=" + ShellQuote(path_) +
                                " bs=512 skip=" + std::to_string(p->start) + " count=" + std::to_string(p->sectors) +
                                " conv=sparse status=none"),
                  0);
        if (bytes) {
            ASSERT_EQ(truncate(path_.c_str(), static_cast<off_t>(bytes)), 0);
        }
        original_ = platform::ReadWholeFile(path_);
        io_state = failing_io_state();
    }
    ext2_filsys Open() {
        ext2_filsys fs = nullptr;
        EXPECT_EQ(ext2fs_open2(path_.c_str(), nullptr, EXT2_FLAG_RW | EXT2_FLAG_64BITS, 0, 0, &failing_manager, &fs), 0);
        if (fs) fs->flags |= EXT2_FLAG_MASTER_SB_ONLY;
        return fs;
    }
    // Runs the engine; on failure the file system is freed unwritten, as the bridge does.
    errcode_t Resize(blk64_t* blocks) {
        ext2_filsys fs = Open();
        if (!fs) return -2;
        errcode_t r = ext2_resize_run(fs, blocks);
        if (r) ext2fs_free(fs);
        return r;
    }
    bool Untouched() const { return platform::ReadWholeFile(path_) == original_; }
    int Fsck() const { return platform::Run("e2fsck -fn " + ShellQuote(path_) + " >/dev/null 2>&1"); }
    unsigned long long BlockCount() const {
        return std::strtoull(platform::RunCapture("dumpe2fs -h " + ShellQuote(path_) +
                                                  " 2>/dev/null | sed -n 's/^Block count: *//p'")
                                 .c_str(),
                             nullptr, 10);
    }

    platform::TempDir dir_;
    std::string path_, original_;
};

// ext2, 1 KiB blocks, 8 groups of 256 inodes, about 700 in use.
TEST_F(Engine, FewerInodesThanInUseIsRefusedBeforeAnyWrite) {
    UseFileSystem(1);
    blk64_t blocks = 16384;  // two groups: 512 inodes
    EXPECT_EQ(Resize(&blocks), -1);
    EXPECT_EQ(io_state.writes, 0);
    EXPECT_TRUE(Untouched());
}

// ext2, 4 KiB blocks, groups of 32 MiB: one group has inodes enough but not the blocks.
TEST_F(Engine, FewerFreeBlocksThanToMoveFailsWithNoSpaceBeforeAnyWrite) {
    UseFileSystem(6);
    blk64_t blocks = 3072;  // 12 MiB, less than the data
    EXPECT_EQ(Resize(&blocks), ENOSPC);
    EXPECT_EQ(io_state.writes, 0);
    EXPECT_TRUE(Untouched());
}

TEST_F(Engine, FailedWriteOfMovedBlocksLeavesTheOldFileSystemInForce) {
    UseFileSystem(1);
    io_state.fail_at = 0;
    blk64_t blocks = 40960;
    EXPECT_EQ(Resize(&blocks), EXT2_ET_SHORT_WRITE);
    EXPECT_EQ(Fsck(), 0);
    EXPECT_EQ(BlockCount(), 65536u);
}

TEST_F(Engine, ResizeInodeWithoutItsBlockIsRefusedBeforeAnyWrite) {
    UseFileSystem(1, 96ull << 20);
    ASSERT_EQ(platform::Run("debugfs -w -R 'sif <7> block[DIND] 0' " + ShellQuote(path_) + " >/dev/null 2>&1"), 0);
    original_ = platform::ReadWholeFile(path_);
    blk64_t blocks = 98304;
    testing::internal::CaptureStderr();
    const errcode_t r = Resize(&blocks);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, EXT2_ET_RESIZE_INODE_CORRUPT);
    EXPECT_EQ(err, "Should never happen: resize inode corrupt!\n");
    EXPECT_EQ(io_state.writes, 0);
    EXPECT_TRUE(Untouched());
}

// A last group smaller than its metadata and 50 blocks is not made. Groups of 8192 blocks
// start at block 1 here, so whole groups end at 8192 x n + 1.
TEST_F(Engine, GrowingBarelyPastAWholeGroupStaysAtTheWholeGroup) {
    struct Case {
        blk64_t asked, reached;
    };
    for (const Case& c : {Case{65537 + 60, 65537}, Case{73729 + 60, 73729}, Case{65537 + 200, 65537 + 200}}) {
        UseFileSystem(1, 80ull << 20);
        blk64_t blocks = c.asked;
        testing::internal::CaptureStdout();
        EXPECT_EQ(Resize(&blocks), 0) << c.asked;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(blocks, c.reached) << c.asked;
        EXPECT_EQ(BlockCount(), c.reached) << c.asked;
        EXPECT_EQ(Fsck(), 0) << c.asked;
    }
}

}  // namespace
