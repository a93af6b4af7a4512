// The ext2 bridge: what it refuses to resize, and its I/O manager reading the file system
// through a partition library geometry on the device back end.
#include "partutil/resize/Ext2Bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "partutil/resize/WinDiskArch.h"
#include "platform/testing/TestSupport.h"
#include "tests/fixtures/DiskFixtures.h"

namespace {

// A superblock of what the engine resizes: ext3 as mkfs makes it.
ext2_super_block Resizable() {
    // The record is zeroed first, so features and fields not set below read as 0, and the refusal
    // cases start from a superblock that the bridge accepts.
    ext2_super_block sb;
    std::memset(&sb, 0, sizeof(sb));
    sb.s_magic = EXT2_SUPER_MAGIC;
    sb.s_rev_level = 1;
    sb.s_state = EXT2_VALID_FS;
    sb.s_log_block_size = 2;  // 4 KiB
    // 2^20 blocks of 4 KiB are 4 GiB or 2^23 sectors, far below the 2^32 sector limit, so the size
    // alone is no reason to refuse.
    sb.s_blocks_count = 1 << 20;
    // The bits set in the three feature words double as the list of accepted features: the test's
    // first expectation holds only if the bridge lets them all through. A bit dropped here is no
    // longer tested.
    sb.s_feature_compat = EXT3_FEATURE_COMPAT_HAS_JOURNAL | EXT2_FEATURE_COMPAT_EXT_ATTR |
                          EXT2_FEATURE_COMPAT_RESIZE_INODE | EXT2_FEATURE_COMPAT_DIR_INDEX |
                          EXT2_FEATURE_COMPAT_DIR_PREALLOC | EXT2_FEATURE_COMPAT_IMAGIC_INODES;
    sb.s_feature_incompat = EXT2_FEATURE_INCOMPAT_FILETYPE | EXT2_FEATURE_INCOMPAT_META_BG;
    sb.s_feature_ro_compat = EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER | EXT2_FEATURE_RO_COMPAT_LARGE_FILE;
    return sb;
}

TEST(Ext2Bridge, RefusesWhatTheEngineDoesNotKnow) {
    EXPECT_EQ(ext2_bridge_refusal(Resizable()), "");
    // A row makes one change to an acceptable superblock and names a piece of text that the
    // refusal must contain. The change is a plain function pointer, so the lambdas in the table
    // cannot capture anything.
    struct Case {
        const char* name;
        void (*change)(ext2_super_block*);
        const char* reason;
    };
    // The feature rows add bits with |=, so the refusal must come from the added bit. The errors
    // row keeps EXT2_VALID_FS set, which leaves the error flag as the sole reason. In the last row
    // 2^29 blocks of 8 sectors are exactly 2^32 sectors.
    const Case cases[] = {
        {"extents", [](ext2_super_block* s) { s->s_feature_incompat |= EXT3_FEATURE_INCOMPAT_EXTENTS; }, "extent"},
        {"flex_bg", [](ext2_super_block* s) { s->s_feature_incompat |= EXT4_FEATURE_INCOMPAT_FLEX_BG; }, "flex_bg"},
        {"64bit", [](ext2_super_block* s) { s->s_feature_incompat |= EXT4_FEATURE_INCOMPAT_64BIT; }, "64bit"},
        {"journal device", [](ext2_super_block* s) { s->s_feature_incompat |= EXT3_FEATURE_INCOMPAT_JOURNAL_DEV; },
         "journal_dev"},
        {"huge_file", [](ext2_super_block* s) { s->s_feature_ro_compat |= EXT4_FEATURE_RO_COMPAT_HUGE_FILE; },
         "huge_file"},
        {"uninit_bg", [](ext2_super_block* s) { s->s_feature_ro_compat |= EXT4_FEATURE_RO_COMPAT_GDT_CSUM; },
         "uninit_bg"},
        {"dir_nlink", [](ext2_super_block* s) { s->s_feature_ro_compat |= EXT4_FEATURE_RO_COMPAT_DIR_NLINK; },
         "dir_nlink"},
        {"extra_isize", [](ext2_super_block* s) { s->s_feature_ro_compat |= EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE; },
         "extra_isize"},
        {"metadata_csum", [](ext2_super_block* s) { s->s_feature_ro_compat |= EXT4_FEATURE_RO_COMPAT_METADATA_CSUM; },
         "metadata_csum"},
        {"sparse_super2", [](ext2_super_block* s) { s->s_feature_compat |= EXT4_FEATURE_COMPAT_SPARSE_SUPER2; },
         "sparse_super2"},
        {"an unknown bit", [](ext2_super_block* s) { s->s_feature_compat |= 0x80000000u; }, "does not resize"},
        {"needs recovery", [](ext2_super_block* s) { s->s_feature_incompat |= EXT3_FEATURE_INCOMPAT_RECOVER; },
         "journal needs recovery"},
        {"not clean", [](ext2_super_block* s) { s->s_state = 0; }, "not cleanly unmounted"},
        {"errors", [](ext2_super_block* s) { s->s_state = EXT2_VALID_FS | EXT2_ERROR_FS; }, "has errors"},
        {"2^32 sectors", [](ext2_super_block* s) { s->s_blocks_count = 1u << 29; }, "2^32 sectors"},
    };
    for (const Case& c : cases) {
        ext2_super_block sb = Resizable();
        c.change(&sb);
        EXPECT_NE(ext2_bridge_refusal(sb).find(c.reason), std::string::npos) << c.name << ": " << ext2_bridge_refusal(sb);
    }
    // The same limit from below: (2^29 - 1) * 8 is 2^32 - 8 sectors, which must still be accepted.
    ext2_super_block below = Resizable();
    below.s_blocks_count = (1u << 29) - 1;  // one block short of 2^32 sectors
    EXPECT_EQ(ext2_bridge_refusal(below), "");
}

// The fixture's ext disk as disk 0 on the library's device back end.
class Bridge : public testing::Test {
protected:
    // The test gets its own copy of the image, since one test writes into it. The disks file pairs
    // number 0 with that copy and is written before the library starts and PhysicalDrive0 is
    // looked up.
    void SetUp() override {
        const fixtures::DiskFixtures& set = fixtures::DiskFixtures::Get();
        ASSERT_TRUE(set.ok()) << set.error();
        image_ = state_.dir() / "disk.img";
        ASSERT_TRUE(fixtures::DiskFixtures::CopyImage(set.Image("extresize.img"), image_));
        ASSERT_EQ(platform::Run("mkdir -p " + platform::ShellQuote(state_.path())), 0);
        ASSERT_TRUE(platform::WriteWholeFile(state_.path() + "/disks", "0 " + image_ + "\n"));
        startup_partition_library();
        dev_ = ped_device_get("\\\\?\\PhysicalDrive0");
        ASSERT_NE(dev_, nullptr);
        ASSERT_TRUE(ped_device_open(dev_));
    }
    // Google Test also runs this after a failed SetUp, when dev_ can still be null. The device is
    // closed before the library it came from shuts down.
    void TearDown() override {
        if (dev_) ped_device_close(dev_);
        shutdown_partition_library();
    }
    // The geometry of slot, or of its first sectors only.
    PedGeometry* Geometry(int slot, PedSector sectors = 0) {
        const fixtures::FixturePartition* p = fixtures::DiskFixtures::Get().ResizePartition("extresize.img", slot);
        return ped_geometry_new(dev_, static_cast<PedSector>(p->start),
                                sectors ? sectors : static_cast<PedSector>(p->sectors));
    }

    platform::ScopedStateDir state_;
    std::string image_;
    PedDevice* dev_ = nullptr;
};

TEST_F(Bridge, OpensThroughTheGeometryAsAnExt2Record) {
    for (int slot : {1, 2}) {  // ext2, then ext3: the record is the ext2 one either way
        PedGeometry* geom = Geometry(slot);
        PedFileSystem* fs = ext2_bridge_open(geom);
        ASSERT_NE(fs, nullptr) << slot;
        EXPECT_STREQ(fs->type->name, "ext2");
        EXPECT_EQ(fs->checked, 1);
        auto* e2 = static_cast<ext2_filsys>(fs->type_specific);
        // The file system must fill its partition exactly: blocks times block size against sectors
        // times 512.
        EXPECT_EQ(ext2fs_blocks_count(e2->super) * e2->blocksize, static_cast<uint64_t>(geom->length) * 512);
        EXPECT_EQ(e2->io->manager->name, std::string("WinNT I/O Manager"));
        // A byte count: the superblock, 2 sectors at sector 2 of the geometry.
        char block[1024];
        // With 1024-byte blocks, block 1 begins at byte 1024 of the geometry, where the superblock
        // lies. At 4096 the same block number would begin at byte 4096.
        ASSERT_EQ(io_channel_set_blksize(e2->io, 1024), 0);
        ASSERT_EQ(io_channel_read_blk64(e2->io, 1, -1024, block), 0);
        char on_disk[1024];
        std::ifstream in(image_, std::ios::binary);
        // The same bytes taken straight from the image, at the partition's start in bytes plus
        // 1024, so a channel that adds the wrong offset fails the comparison.
        in.seekg(geom->start * 512 + 1024);
        ASSERT_TRUE(in.read(on_disk, sizeof on_disk));
        EXPECT_EQ(std::memcmp(block, on_disk, sizeof block), 0);
        PedConstraint* c = ext2_bridge_resize_constraint(fs);
        ASSERT_NE(c, nullptr);
        // Blocks in use, turned into sectors for the minimum: 1000 used blocks of 4 KiB would give
        // 8000 sectors.
        const blk64_t used = ext2fs_blocks_count(e2->super) - ext2fs_free_blocks_count(e2->super);
        EXPECT_EQ(c->min_size, static_cast<PedSector>(used * (e2->blocksize / 512)));
        EXPECT_EQ(c->start_range->start, geom->start);
        EXPECT_EQ(c->start_range->length, 1);
        ped_constraint_destroy(c);
        ext2_bridge_close(fs);
        ped_geometry_destroy(geom);
    }
}

// Every block access stays inside the geometry: a geometry cut at the new end of a shrink
// could not read what the shrink moves, which is why the bridge opens on the larger extent.
TEST_F(Bridge, ChannelStaysInsideItsGeometry) {
    // 40 * 2048 sectors are 40 MiB, or 1 KiB blocks 0 to 40959. Block 40959 is thus the last that
    // fits, and block 40960 begins on the first sector past the geometry.
    PedGeometry* geom = Geometry(1, 40 * 2048);
    ext2_filsys e2 = nullptr;
    ASSERT_EQ(ext2_bridge_open_fs(geom_io_manager, geom, &e2), 0);
    char block[1024];
    EXPECT_EQ(io_channel_read_blk64(e2->io, 40 * 1024 - 1, 1, block), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(io_channel_read_blk64(e2->io, 40 * 1024, 1, block), EXT2_ET_SHORT_READ);
    testing::internal::GetCapturedStdout();
    // ext2fs_free releases the handle without writing the file system, which suits an open that
    // changed nothing.
    ext2fs_free(e2);
    ped_geometry_destroy(geom);
}

TEST_F(Bridge, RevisionAboveOneIsRefused) {
    // The four bytes are the little-endian number 2, and conv=notrunc keeps the rest of the image
    // in place. The patch comes before the open, which must see the changed revision.
    const fixtures::FixturePartition* p = fixtures::DiskFixtures::Get().ResizePartition("extresize.img", 1);
    // s_rev_level at byte 76 of the superblock, which starts 1024 bytes in.
    ASSERT_EQ(platform::Run("printf '\\002\\000\\000\\000' | dd of=" + platform::ShellQuote(image_) +
                            " bs=1 seek=" + std::to_string(p->start * 512 + 1024 + 76) + " conv=notrunc status=none"),
              0);
    PedGeometry* geom = Geometry(1);
    ext2_filsys e2 = nullptr;
    EXPECT_EQ(ext2_bridge_open_fs(geom_io_manager, geom, &e2), EXT2_ET_REV_TOO_HIGH);
    // Pins the number itself, so a library that numbers its errors differently fails here.
    EXPECT_EQ(EXT2_ET_REV_TOO_HIGH, 0x7F2BB714);
    // The record-level open turns the same failure into null and a printed reason, so its output
    // is captured and searched.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ext2_bridge_open(geom), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed to open ext2 file system"), std::string::npos);
    ped_geometry_destroy(geom);
}

}  // namespace
