/*
 * Resizes an ext2 or ext3 file system in place by holding two handles on it: old_fs describes what
 * is on disk, new_fs the layout being built. The new superblock and groups are worked out first,
 * then blocks in the way are copied, pointers and directory entries rewritten, inode tables moved
 * and the totals recounted. The steps share one state and must keep their order: the block map
 * built while copying drives the inode scan, and the scan's inode map and directory block list
 * drive the directory pass. Success releases both handles, while a failure leaves the old one with
 * the caller.
 */
#include "partutil/resize/Ext2Resize.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "partutil/resize/BlockMoveMap.h"
#include "partutil/resize/TextMeter.h"

namespace {

// The two moods of get_new_block. It starts with the first and changes once to the second, when
// its cursor has reached the end of the new file system.
enum { ALLOC_AVOID_OLD = 1, ALLOC_LAST_RESORT = 2 };

// The labels of the passes as the meters show them.
const char* pass_label(int pass) {
    switch (pass) {
        case 1: return "Extending the inode table";
        case 2: return "Relocating blocks";
        case 3: return "Scanning inode table";
        case 4: return "Updating inode references";
        case 5: return "Moving inode table";
        default: return "Unknown pass?!?";
    }
}

// A block bitmap freed with its owner.
struct owned_block_bitmap {
    // Null until libext2fs allocates it, so an owner that was never filled frees nothing.
    ext2fs_block_bitmap bitmap = nullptr;
    owned_block_bitmap() = default;
    // A copy would hold the same pointer and free the bitmap a second time, so copying is
    // disabled.
    owned_block_bitmap(const owned_block_bitmap&) = delete;
    owned_block_bitmap& operator=(const owned_block_bitmap&) = delete;
    ~owned_block_bitmap() {
        if (bitmap) ext2fs_free_block_bitmap(bitmap);
    }
};

}  // namespace

// Everything the passes hand to one another. old_fs is borrowed from the caller and is not freed
// here; the rest goes with the state, also when a pass returns early.
struct resize_engine_state {
    ext2_filsys old_fs = nullptr;
    ext2_filsys new_fs = nullptr;  // owned until it is closed
    owned_block_bitmap reserve;  // blocks the allocator must not hand out
    owned_block_bitmap move;     // blocks to be moved
    // Old block number to new one. Null means that no block moved, which lets the inode scan skip
    // pointer translation.
    std::unique_ptr<block_move_map> bmap;
    // Old inode number to new one, created when the first inode moves. While it is null the
    // directory pass has nothing to do.
    std::unique_ptr<block_move_map> imap;
    std::vector<char> itable_buf;
    // The allocator's cursor, kept between calls so that a search resumes where the last one
    // stopped.
    blk64_t new_blk = 0;
    int alloc_state = ALLOC_AVOID_OLD;
    // Set by the inode scan when a block of the journal inode moved, and read at the end to decide
    // whether the superblock's journal copy must be refreshed.
    bool journal_moved = false;
    std::unique_ptr<text_meter> meter;

    ~resize_engine_state() {
        meter.reset();
        if (new_fs) ext2fs_free(new_fs);
    }

    // One group's inode table in size, allocated on first use: 512 table blocks of 4 KiB make 2
    // MiB. Passes 1, 2 and 5 share it, so no pass may count on what an earlier one left in it.
    char* itable_buffer() {
        if (itable_buf.empty())
            itable_buf.assign(static_cast<size_t>(old_fs->inode_blocks_per_group) * old_fs->blocksize, 0);
        return itable_buf.data();
    }
};

// A pass reports 0 first, which opens its meter, then rising values; reaching maximum closes the
// meter. A maximum of 0 prints nothing. A pass that skipped the 0 call would run without a meter,
// since the pointer is null then.
int ext2_resize_progress(resize_engine_state* state, int pass, uint64_t current, uint64_t maximum) {
    if (maximum == 0) return 0;
    if (current == 0) {
        state->meter.reset();
        std::printf("Begin pass %d (max = %lu)\n", pass, static_cast<unsigned long>(maximum));
        state->meter = std::make_unique<text_meter>(stdout, pass_label(pass), maximum);
    }
    if (state->meter) state->meter->update(current);
    if (current >= maximum) state->meter.reset();
    return 0;
}

namespace {

using state_t = resize_engine_state;

// ---- group layout helpers ----

dgrp_t group_count_for(ext2_filsys fs, blk64_t blocks) {
    // Rounds up, so a partial last group counts. With first block 1 and 8192 blocks per group,
    // 20481 blocks give 20480 / 8192 = 2.5, so 3 groups. The check before the subtraction keeps
    // the unsigned difference from wrapping.
    const blk64_t first = fs->super->s_first_data_block;
    if (blocks <= first) return 0;
    return static_cast<dgrp_t>(ext2fs_div64_ceil(blocks - first, fs->super->s_blocks_per_group));
}

// The group number is widened before the multiplication, which could otherwise overflow 32 bits on
// a large file system.
blk64_t group_start(ext2_filsys fs, dgrp_t group) {
    return fs->super->s_first_data_block + static_cast<blk64_t>(group) * fs->super->s_blocks_per_group;
}

// Blocks of group in fs as it stands (the last one may be partial).
blk64_t group_size(ext2_filsys fs, dgrp_t group) {
    // With 20481 blocks, first block 1 and 8192 per group, group 2 begins at 16385 and holds the
    // remaining 4096. The group must exist in fs, since the subtraction is unsigned.
    if (group + 1 < fs->group_desc_count) return fs->super->s_blocks_per_group;
    return ext2fs_blocks_count(fs->super) - group_start(fs, group);
}

bool has_meta_bg(ext2_filsys fs) { return ext2fs_has_feature_meta_bg(fs->super); }

// The descriptor area after a superblock copy: the descriptor and reserved blocks, or with
// meta block groups the blocks of the groups before the first meta group.
blk64_t descriptor_area(ext2_filsys fs) {
    // The resize does not change s_first_meta_bg, so with meta block groups the old and new areas
    // are equal and blocks_to_move stops before it looks at group tables.
    if (has_meta_bg(fs)) return fs->super->s_first_meta_bg;
    return fs->desc_blocks + fs->super->s_reserved_gdt_blocks;
}

// Calls mark(block, counts) for each superblock and descriptor block the layout of fs
// places in group; counts is false for the meta group descriptor copies.
template <typename Mark>
void for_each_super_and_descriptor(ext2_filsys fs, dgrp_t group, Mark mark) {
    const blk64_t start = group_start(fs, group);
    const bool has_super = ext2fs_bg_has_super(fs, group);
    if (has_super) mark(start, true);
    const dgrp_t per_block = EXT2_DESC_PER_BLOCK(fs->super);
    // At 128 descriptors per block, group 300 lies in meta group 2 at position 44 and holds no
    // copy; groups 256, 257 and 383 of that meta group do.
    const dgrp_t meta_group = group / per_block;
    if (has_meta_bg(fs) && meta_group >= fs->super->s_first_meta_bg) {
        const dgrp_t position = group % per_block;
        // The descriptor copy is the group's first block, or its second when a superblock copy
        // comes first.
        if (position == 0 || position == 1 || position == per_block - 1) mark(start + (has_super ? 1 : 0), false);
    } else if (has_super) {
        const blk64_t count = descriptor_area(fs);
        for (blk64_t b = 0; b < count; ++b) mark(start + 1 + b, true);
    }
}

// Every metadata block of fs: superblocks, descriptors, bitmaps and inode tables.
void mark_table_blocks(ext2_filsys fs, ext2fs_block_bitmap bmap) {
    for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
        ext2fs_reserve_super_and_bgd(fs, g, bmap);
        // Location 0 means that no place is assigned, so it is skipped rather than marking block
        // 0.
        if (blk64_t b = ext2fs_block_bitmap_loc(fs, g)) ext2fs_mark_block_bitmap2(bmap, b);
        if (blk64_t b = ext2fs_inode_bitmap_loc(fs, g)) ext2fs_mark_block_bitmap2(bmap, b);
        if (blk64_t b = ext2fs_inode_table_loc(fs, g))
            ext2fs_mark_block_bitmap_range2(bmap, b, fs->inode_blocks_per_group);
    }
}

// The percentage rule of the reserved blocks, as mke2fs applies it.
blk64_t percent_of(int percent, blk64_t base) {
    // Also keeps a percentage of 0 out of the remainder below, which would divide by zero.
    if (percent <= 0) return 0;
    // A divisor of 100 needs a single division: 5 percent is base / 20. Others multiply first on
    // small bases, so 3 percent of 1000 is 30. From 2^24 blocks on they divide first, so 3 percent
    // of 20000050 is 3 * 200000 = 600000.
    if (100 % percent == 0) return base / (100 / percent);
    if (base < (1u << 24)) return base * static_cast<unsigned>(percent) / 100;
    return static_cast<unsigned>(percent) * (base / 100);
}

// ---- adjusting the superblock and groups (and pass 1) ----

// Sets the group figures of fs for its block count, dropping a partial last group too small
// to be worth its metadata.
errcode_t fit_group_count(ext2_filsys fs) {
    // Dropping the partial group changes the group count and the descriptor blocks, so the figures
    // are worked out again. The next turn finds no remainder and therefore ends the loop, with
    // success or with EXT2_ET_TOOSMALL.
    for (;;) {
        const blk64_t blocks = ext2fs_blocks_count(fs->super);
        fs->group_desc_count = group_count_for(fs, blocks);
        if (fs->group_desc_count == 0) return EXT2_ET_TOOSMALL;
        fs->desc_blocks = ext2fs_div_ceil(fs->group_desc_count, EXT2_DESC_PER_BLOCK(fs->super));
        // What the last group would spend on itself: its inode table, two bitmap blocks and, where
        // it has a superblock copy, that copy with the descriptor and reserved blocks.
        blk64_t overhead = fs->inode_blocks_per_group + 2;
        if (ext2fs_bg_has_super(fs, fs->group_desc_count - 1))
            overhead += 1 + fs->desc_blocks + fs->super->s_reserved_gdt_blocks;
        const blk64_t rest = (blocks - fs->super->s_first_data_block) % fs->super->s_blocks_per_group;
        if (fs->group_desc_count == 1 && rest != 0 && rest < overhead) return EXT2_ET_TOOSMALL;
        // A partial group must offer at least 50 blocks beyond its overhead. With an overhead of
        // 216, a rest of 265 blocks is cut off and one of 266 stays. When a sole group is cut off
        // this way, the next turn counts zero groups and reports the size as too small.
        if (rest != 0 && rest < overhead + 50) {
            ext2fs_blocks_count_set(fs->super, blocks - rest);
            continue;
        }
        return 0;
    }
}

// The old count is passed in because fit_group_count has already changed fs->desc_blocks while the
// array still has its old length.
errcode_t resize_descriptors(ext2_filsys fs, unsigned long old_desc_blocks) {
    if (fs->desc_blocks == old_desc_blocks) return 0;
    const unsigned long old_bytes = old_desc_blocks * fs->blocksize, new_bytes = fs->desc_blocks * fs->blocksize;
    if (errcode_t r = ext2fs_resize_mem(old_bytes, new_bytes, &fs->group_desc)) return r;
    // Enlarged memory is not cleared, so the added descriptors are zeroed here.
    if (new_bytes > old_bytes) std::memset(reinterpret_cast<char*>(fs->group_desc) + old_bytes, 0, new_bytes - old_bytes);
    return 0;
}

// Superblock figures that follow the block count: inodes, free and reserved blocks.
errcode_t adjust_counts(state_t& rfs) {
    ext2_filsys fs = rfs.new_fs, old_fs = rfs.old_fs;
    const uint64_t inodes = static_cast<uint64_t>(fs->group_desc_count) * fs->super->s_inodes_per_group;
    // The superblock's inode count has 32 bits. With 8192 inodes per group, 524287 groups still
    // fit, while 524288 would give exactly 2^32.
    if (inodes > UINT32_MAX) {
        std::fprintf(stderr, "inodes (%llu) must be less than %u", static_cast<unsigned long long>(inodes), UINT32_MAX);
        return EXT2_ET_TOO_MANY_INODES;
    }
    fs->super->s_inodes_count = static_cast<uint32_t>(inodes);
    const blk64_t old_blocks = ext2fs_blocks_count(old_fs->super), new_blocks = ext2fs_blocks_count(fs->super);
    // Recounted at the end; kept plausible in between.
    const int64_t free_blocks = static_cast<int64_t>(ext2fs_free_blocks_count(old_fs->super)) +
                                static_cast<int64_t>(new_blocks) - static_cast<int64_t>(old_blocks);
    // A shrink can remove more blocks than were free: 1000 free less 5000 dropped is -4000, stored
    // as 0 because the field is unsigned.
    ext2fs_free_blocks_count_set(fs->super, free_blocks > 0 ? static_cast<blk64_t>(free_blocks) : 0);
    const int percent = static_cast<int>(ext2fs_r_blocks_count(old_fs->super) * 100 / old_blocks);
    ext2fs_r_blocks_count_set(fs->super, percent_of(percent, new_blocks));
    return 0;
}

// Needs the inode count and group count already set for the new size. The inode bitmap ends on a
// whole group, so its end and its real end are the same.
errcode_t resize_bitmaps(ext2_filsys fs) {
    if (errcode_t r = ext2fs_resize_inode_bitmap2(fs->super->s_inodes_count, fs->super->s_inodes_count, fs->inode_map))
        return r;
    // The block bitmap's real end is that of a full last group, so the bits after the last block
    // exist as padding. With 20481 blocks from block 1 in groups of 8192, the end is 20480 and the
    // real end 24576.
    const blk64_t real_end = group_start(fs, fs->group_desc_count) - 1;
    return ext2fs_resize_block_bitmap2(ext2fs_blocks_count(fs->super) - 1, real_end, fs->block_map);
}

// With the resize inode, reserved descriptor blocks give way to new descriptor blocks (or
// take the place of dropped ones), so the descriptor area keeps its size.
void adjust_reserved_descriptors(ext2_filsys fs, ext2_filsys old_fs) {
    if (!ext2fs_has_feature_resize_inode(fs->super) || fs->desc_blocks == old_fs->desc_blocks) return;
    // Old descriptor blocks 4 and reserved 252 make 256; a new layout with 6 descriptor blocks
    // keeps 250 in reserve. When the new descriptors need more than the sum, the reserve is 0 and
    // the area grows, which blocks_to_move then deals with.
    int64_t reserved = static_cast<int64_t>(old_fs->desc_blocks) + old_fs->super->s_reserved_gdt_blocks -
                       static_cast<int64_t>(fs->desc_blocks);
    if (reserved < 0) reserved = 0;
    // One indirect block holds blocksize / 4 block numbers of 4 bytes, 1024 for 4 KiB blocks, and
    // the reserve may not exceed that.
    if (reserved > static_cast<int64_t>(fs->blocksize / 4)) reserved = fs->blocksize / 4;
    fs->super->s_reserved_gdt_blocks = static_cast<uint16_t>(reserved);
    // Without reserved blocks the feature is switched off, so fix_resize_inode later has nothing
    // to rebuild.
    if (reserved == 0) ext2fs_clear_feature_resize_inode(fs->super);
}

// Descriptor, counts, bitmaps and inode table of a group the new size adds.
errcode_t init_added_group(ext2_filsys fs, dgrp_t group) {
    std::memset(ext2fs_group_desc(fs, fs->group_desc, group), 0, EXT2_DESC_SIZE(fs->super));
    blk64_t counted = 0;
    // These blocks are marked before the group's tables are allocated at the end; otherwise the
    // allocator could place a bitmap or the inode table on them.
    for_each_super_and_descriptor(fs, group, [&](blk64_t block, bool counts) {
        ext2fs_mark_block_bitmap2(fs->block_map, block);
        if (counts) ++counted;
    });
    const blk64_t overhead = counted + fs->inode_blocks_per_group + 2;
    // Adding the negated unsigned value wraps around and so subtracts. adjust_counts took all the
    // added blocks as free, so each added group takes its own overhead off again.
    ext2fs_free_blocks_count_add(fs->super, -static_cast<blk64_t>(overhead));
    fs->super->s_free_inodes_count += fs->super->s_inodes_per_group;
    ext2fs_bg_free_blocks_count_set(fs, group, static_cast<uint32_t>(group_size(fs, group) - overhead));
    ext2fs_bg_free_inodes_count_set(fs, group, fs->super->s_inodes_per_group);
    ext2fs_bg_used_dirs_count_set(fs, group, 0);
    return ext2fs_allocate_group_table(fs, group, nullptr);
}

// Pass 1: the inode tables of the added groups start zeroed.
errcode_t write_added_inode_tables(state_t& rfs, dgrp_t first, dgrp_t end) {
    ext2_filsys fs = rfs.new_fs;
    // A shrink or an unchanged group count leaves the range empty, and nothing is written.
    if (first >= end) return 0;
    char* zeros = rfs.itable_buffer();
    // The shared buffer is cleared explicitly rather than relying on its being newly allocated.
    std::memset(zeros, 0, rfs.itable_buf.size());
    ext2_resize_progress(&rfs, 1, 0, end - first);
    for (dgrp_t g = first; g < end; ++g) {
        if (errcode_t r = io_channel_write_blk64(fs->io, ext2fs_inode_table_loc(fs, g),
                                                 static_cast<int>(fs->inode_blocks_per_group), zeros))
            return r;
        io_channel_flush(fs->io);
        ext2_resize_progress(&rfs, 1, g - first + 1, end - first);
    }
    return io_channel_flush(fs->io);
}

// The order matters: the group count settles the inode count, that sizes the inode bitmap, and the
// descriptor array must have its new length before added groups are filled in. The new size may
// come out smaller than asked when fit_group_count drops a partial group.
errcode_t adjust_superblock(state_t& rfs, blk64_t new_size) {
    ext2_filsys fs = rfs.new_fs, old_fs = rfs.old_fs;
    fs->flags |= EXT2_FLAG_CHANGED | EXT2_FLAG_DIRTY | EXT2_FLAG_IB_DIRTY | EXT2_FLAG_BB_DIRTY;
    ext2fs_blocks_count_set(fs->super, new_size);
    if (errcode_t r = fit_group_count(fs)) return r;
    if (errcode_t r = adjust_counts(rfs)) return r;
    if (errcode_t r = resize_bitmaps(fs)) return r;
    if (errcode_t r = resize_descriptors(fs, old_fs->desc_blocks)) return r;
    adjust_reserved_descriptors(fs, old_fs);

    const dgrp_t old_groups = old_fs->group_desc_count, new_groups = fs->group_desc_count;
    if (new_groups >= old_groups) {
        // The old last group may have grown to a whole one.
        const dgrp_t last = old_groups - 1;
        // A last group of 4096 blocks that becomes a whole one of 8192 gains 4096 free blocks.
        // With an unchanged group count the difference can be negative; calculate_summary_stats
        // later replaces the figure from the bitmap.
        const int64_t growth = static_cast<int64_t>(group_size(fs, last)) - static_cast<int64_t>(group_size(old_fs, last));
        ext2fs_bg_free_blocks_count_set(fs, last, static_cast<uint32_t>(ext2fs_bg_free_blocks_count(fs, last) + growth));
        for (dgrp_t g = old_groups; g < new_groups; ++g)
            if (errcode_t r = init_added_group(fs, g)) return r;
    }
    // Inodes in use must fit in the groups that remain. This is checked before pass 1, the first
    // step that writes to the device.
    const uint64_t used_inodes = old_fs->super->s_inodes_count - old_fs->super->s_free_inodes_count;
    if (fs->super->s_inodes_count < used_inodes) return -1;
    return write_added_inode_tables(rfs, old_groups, new_groups);
}

// ---- deciding what moves ----

bool used_in_old(state_t& rfs, blk64_t block) {
    // The range check comes first because the old bitmap does not reach past the old end; added
    // blocks count as unused.
    return block < ext2fs_blocks_count(rfs.old_fs->super) && ext2fs_test_block_bitmap2(rfs.old_fs->block_map, block);
}

// A block that the new layout takes: data in it moves away.
void claim_for_layout(state_t& rfs, ext2fs_block_bitmap meta, dgrp_t group, blk64_t block) {
    ext2_filsys fs = rfs.new_fs;
    // Reserved against the allocator and marked as used in the new file system, whatever the block
    // held before.
    ext2fs_mark_block_bitmap2(rfs.reserve.bitmap, block);
    ext2fs_mark_block_bitmap2(fs->block_map, block);
    const blk64_t table = ext2fs_inode_table_loc(fs, group);
    // A location of 0 tells relocate_group_tables to find a new place. Once the table's location
    // is cleared, further claimed blocks of it reach the last branch, where the metadata test
    // keeps them from being moved as data; pass 5 copies the table as a whole.
    if (block == ext2fs_block_bitmap_loc(fs, group)) ext2fs_block_bitmap_loc_set(fs, group, 0);
    else if (block == ext2fs_inode_bitmap_loc(fs, group)) ext2fs_inode_bitmap_loc_set(fs, group, 0);
    else if (table && block >= table && block < table + fs->inode_blocks_per_group) ext2fs_inode_table_loc_set(fs, group, 0);
    else if (used_in_old(rfs, block) && !ext2fs_test_block_bitmap2(meta, block)) ext2fs_mark_block_bitmap2(rfs.move.bitmap, block);
}

// Marks a table's new place as used and, when file data lies there, queues that data for pass 2.
void move_if_data(state_t& rfs, ext2fs_block_bitmap meta, blk64_t block) {
    ext2fs_mark_block_bitmap2(rfs.new_fs->block_map, block);
    if (used_in_old(rfs, block) && !ext2fs_test_block_bitmap2(meta, block)) ext2fs_mark_block_bitmap2(rfs.move.bitmap, block);
}

// A group whose bitmaps or inode table lie where new descriptor blocks go gets new places
// for them.
errcode_t relocate_group_tables(state_t& rfs, ext2fs_block_bitmap meta, dgrp_t group) {
    ext2_filsys fs = rfs.new_fs, old_fs = rfs.old_fs;
    for_each_super_and_descriptor(fs, group, [&](blk64_t block, bool) { claim_for_layout(rfs, meta, group, block); });
    blk64_t bb = ext2fs_block_bitmap_loc(fs, group), ib = ext2fs_inode_bitmap_loc(fs, group);
    blk64_t it = ext2fs_inode_table_loc(fs, group);
    if (bb && ib && it) return 0;
    // Tables that keep their place are reserved before the allocation, so that the missing ones
    // are not put on top of them.
    if (bb) ext2fs_mark_block_bitmap2(rfs.reserve.bitmap, bb);
    if (ib) ext2fs_mark_block_bitmap2(rfs.reserve.bitmap, ib);
    if (it) ext2fs_mark_block_bitmap_range2(rfs.reserve.bitmap, it, fs->inode_blocks_per_group);
    // The search uses the reserve bitmap and not the map of used blocks, so it may choose blocks
    // that hold file data. The calls below move such data out of the way.
    if (errcode_t r = ext2fs_allocate_group_table(fs, group, rfs.reserve.bitmap)) return r;
    if (!bb) move_if_data(rfs, meta, ext2fs_block_bitmap_loc(fs, group));
    if (!ib) move_if_data(rfs, meta, ext2fs_inode_bitmap_loc(fs, group));
    if (!it) {
        const blk64_t table = ext2fs_inode_table_loc(fs, group);
        for (blk64_t b = 0; b < fs->inode_blocks_per_group; ++b) move_if_data(rfs, meta, table + b);
        // The old table stays live until pass 5 copies it.
        ext2fs_mark_block_bitmap_range2(rfs.reserve.bitmap, ext2fs_inode_table_loc(old_fs, group),
                                        fs->inode_blocks_per_group);
    }
    return 0;
}

errcode_t blocks_to_move(state_t& rfs) {
    ext2_filsys fs = rfs.new_fs, old_fs = rfs.old_fs;
    // Sized for the larger of the two file systems.
    ext2_filsys larger = ext2fs_blocks_count(fs->super) > ext2fs_blocks_count(old_fs->super) ? fs : old_fs;
    owned_block_bitmap meta_blocks;
    // Both old and new block numbers are looked up in these bitmaps, so they must cover the longer
    // of the two ranges.
    if (errcode_t r = ext2fs_allocate_block_bitmap(larger, "meta-data blocks", &meta_blocks.bitmap)) return r;
    if (errcode_t r = ext2fs_allocate_block_bitmap(larger, "reserved blocks", &rfs.reserve.bitmap)) return r;
    if (errcode_t r = ext2fs_allocate_block_bitmap(larger, "blocks to be moved", &rfs.move.bitmap)) return r;
    ext2fs_block_bitmap meta = meta_blocks.bitmap;
    mark_table_blocks(old_fs, meta);

    const blk64_t old_blocks = ext2fs_blocks_count(old_fs->super), new_blocks = ext2fs_blocks_count(fs->super);
    // Runs only on a shrink. Data past the new end is queued to move; metadata there is not, as it
    // vanishes with its group. Free blocks are reserved as well, so the allocator keeps out of the
    // whole range.
    for (blk64_t b = new_blocks; b < old_blocks; ++b) {
        if (ext2fs_test_block_bitmap2(old_fs->block_map, b) && !ext2fs_test_block_bitmap2(meta, b))
            ext2fs_mark_block_bitmap2(rfs.move.bitmap, b);
        ext2fs_mark_block_bitmap2(rfs.reserve.bitmap, b);
    }

    const blk64_t old_area = descriptor_area(old_fs), new_area = descriptor_area(fs);
    if (old_area == new_area) return 0;
    const dgrp_t groups = std::min(old_fs->group_desc_count, fs->group_desc_count);
    // A smaller descriptor area frees the blocks behind it in groups with a superblock copy. From
    // 10 blocks down to 8, the ninth and tenth after the superblock become free, and nothing has
    // to move.
    if (new_area < old_area) {
        for (dgrp_t g = 0; g < groups; ++g) {
            if (!ext2fs_bg_has_super(fs, g)) continue;
            const blk64_t start = group_start(fs, g) + 1;
            ext2fs_unmark_block_bitmap_range2(fs->block_map, start + new_area, static_cast<unsigned>(old_area - new_area));
        }
        return 0;
    }
    for (dgrp_t g = 0; g < groups; ++g)
        if (errcode_t r = relocate_group_tables(rfs, meta, g)) return r;
    return 0;
}

// ---- pass 2: moving blocks ----

// The next block free in the new file system and not reserved, avoiding at first what the
// old file system still uses; 0 when none is left. The caller marks it used.
blk64_t get_new_block(state_t& rfs) {
    ext2_filsys fs = rfs.new_fs;
    const blk64_t end = ext2fs_blocks_count(fs->super);
    for (;;) {
        // At the first arrival at the end, the search restarts from the beginning and accepts
        // blocks the old file system used, as long as the new one has them free. The second
        // arrival means that the space is exhausted.
        if (rfs.new_blk >= end) {
            if (rfs.alloc_state == ALLOC_LAST_RESORT) return 0;
            rfs.alloc_state = ALLOC_LAST_RESORT;
            rfs.new_blk = fs->super->s_first_data_block;
            continue;
        }
        const blk64_t b = rfs.new_blk;
        if (ext2fs_test_block_bitmap2(fs->block_map, b) || ext2fs_test_block_bitmap2(rfs.reserve.bitmap, b) ||
            (rfs.alloc_state == ALLOC_AVOID_OLD && used_in_old(rfs, b))) {
            ++rfs.new_blk;
            continue;
        }
        // The cursor stays on the returned block. Without the caller's mark, the next call would
        // return the same block again.
        return b;
    }
}

errcode_t plan_block_moves(state_t& rfs, ext2_badblocks_list badblocks, bool* badblocks_changed, blk64_t* to_move) {
    ext2_filsys fs = rfs.new_fs, old_fs = rfs.old_fs;
    rfs.bmap = std::make_unique<block_move_map>();
    rfs.new_blk = fs->super->s_first_data_block;
    *to_move = 0;
    const blk64_t old_blocks = ext2fs_blocks_count(old_fs->super);
    for (blk64_t b = old_fs->super->s_first_data_block; b < old_blocks; ++b) {
        if (!ext2fs_test_block_bitmap2(old_fs->block_map, b) || !ext2fs_test_block_bitmap2(rfs.move.bitmap, b)) continue;
        // A bad block is not copied: it leaves the list, and the bad block inode is rewritten
        // after the copying.
        if (badblocks && ext2fs_badblocks_list_test(badblocks, static_cast<blk_t>(b))) {
            ext2fs_badblocks_list_del(badblocks, static_cast<blk_t>(b));
            *badblocks_changed = true;
            continue;
        }
        const blk64_t target = get_new_block(rfs);
        // The whole plan is made before the first block is copied, so a lack of space shows up
        // while the data is still in place.
        if (target == 0) return ENOSPC;
        ext2fs_mark_block_bitmap2(fs->block_map, target);
        // The map holds 32-bit block numbers, hence the casts.
        rfs.bmap->add(static_cast<uint32_t>(b), static_cast<uint32_t>(target));
        ++*to_move;
    }
    return 0;
}

errcode_t copy_moved_blocks(state_t& rfs, blk64_t to_move) {
    ext2_filsys fs = rfs.new_fs;
    char* buffer = rfs.itable_buffer();
    // The buffer holds one inode table, so longer runs go in pieces: with 512 table blocks per
    // group, a run of 1200 is copied as 512, 512 and 176.
    const blk64_t piece_max = fs->inode_blocks_per_group;
    blk64_t moved = 0;
    ext2_resize_progress(&rfs, 2, 0, to_move);
    // The map is read from its first run onwards; planning has only added to it.
    rfs.bmap->reset_cursor();
    block_move_map::run run;
    while (rfs.bmap->next_run(&run)) {
        for (blk64_t done = 0; done < run.length;) {
            const int n = static_cast<int>(std::min<blk64_t>(piece_max, run.length - done));
            if (errcode_t r = io_channel_read_blk64(fs->io, run.old_start + done, n, buffer)) return r;
            if (errcode_t r = io_channel_write_blk64(fs->io, run.new_start + done, n, buffer)) return r;
            if (errcode_t r = io_channel_flush(fs->io)) return r;
            done += static_cast<blk64_t>(n);
            moved += static_cast<blk64_t>(n);
            ext2_resize_progress(&rfs, 2, moved, to_move);
        }
        if (errcode_t r = io_channel_flush(fs->io)) return r;
    }
    return 0;
}

errcode_t move_blocks_with(state_t& rfs, ext2_badblocks_list badblocks) {
    bool badblocks_changed = false;
    blk64_t to_move = 0;
    if (errcode_t r = plan_block_moves(rfs, badblocks, &badblocks_changed, &to_move)) return r;
    if (to_move == 0) {
        // Dropping the empty map tells the inode scan that no pointer needs translating.
        rfs.bmap.reset();
    } else if (errcode_t r = copy_moved_blocks(rfs, to_move)) {
        return r;
    }
    if (badblocks_changed) return ext2fs_update_bb_inode(rfs.new_fs, badblocks);
    return 0;
}

errcode_t block_mover(state_t& rfs) {
    // The list is held here, around the work, so that the early error returns of move_blocks_with
    // still come back to the one place that frees it.
    ext2_badblocks_list badblocks = nullptr;
    if (errcode_t r = ext2fs_read_bb_inode(rfs.old_fs, &badblocks)) return r;
    errcode_t r = move_blocks_with(rfs, badblocks);
    ext2fs_badblocks_list_free(badblocks);
    return r;
}

// ---- pass 3: inode references to moved blocks, and inodes of dropped groups ----

struct block_fix {
    state_t* rfs;
    ext2_ino_t ino;
    bool is_dir;
    bool changed = false;
    errcode_t error = 0;
};

int fix_block_reference(ext2_filsys, blk64_t* block_nr, e2_blkcnt_t blockcnt, blk64_t, int, void* priv) {
    auto* pb = static_cast<block_fix*>(priv);
    int ret = 0;
    if (pb->rfs->bmap) {
        // A translation of 0 means that the block did not move. BLOCK_CHANGED makes libext2fs
        // write the new number back, whether it stood in the inode or in an indirect block.
        if (uint32_t moved = pb->rfs->bmap->translate(static_cast<uint32_t>(*block_nr))) {
            *block_nr = moved;
            ret |= BLOCK_CHANGED;
            pb->changed = true;
        }
    }
    // Negative counts are indirect blocks, which hold no entries. The block is listed after
    // translation, so the directory pass reads it at its new place.
    if (pb->is_dir && blockcnt >= 0) {
        pb->error = ext2fs_add_dir_block2(pb->rfs->old_fs->dblist, pb->ino, *block_nr, blockcnt);
        if (pb->error) ret |= BLOCK_ABORT;
    }
    return ret;
}

errcode_t scan_progress(ext2_filsys, ext2_inode_scan, dgrp_t group, void* priv) {
    auto* rfs = static_cast<state_t*>(priv);
    // Called when a group has been scanned, so group + 1 groups are done and the last one brings
    // the meter to its maximum.
    ext2_resize_progress(rfs, 3, group + 1, rfs->old_fs->group_desc_count);
    return 0;
}

// The next inode number free in the new file system, counting up from *next.
errcode_t get_new_inode(state_t& rfs, ext2_ino_t* next, ext2_ino_t* out) {
    ext2_filsys fs = rfs.new_fs;
    // The cursor only moves up, and the inode found is marked at once, so two moved inodes cannot
    // get the same number. ENOSPC means that no free number is left up to the new inode count.
    for (; *next <= fs->super->s_inodes_count; ++*next) {
        if (!ext2fs_test_inode_bitmap2(fs->inode_map, *next)) {
            *out = (*next)++;
            ext2fs_mark_inode_bitmap2(fs->inode_map, *out);
            return 0;
        }
    }
    return ENOSPC;
}

// One inode in use: its attribute block and block pointers translated, its directory blocks
// listed, and when it lies in a dropped group, the inode itself moved.
errcode_t fix_inode(state_t& rfs, ext2_ino_t ino, ext2_inode* inode, int inode_size, char* block_buf,
                    ext2_ino_t start_to_move, ext2_ino_t* next_ino) {
    ext2_filsys old_fs = rfs.old_fs;
    if (rfs.bmap) {
        // The block iteration does not visit the attribute block, so it is translated separately.
        // The inode is written before the iteration, which reads its own copy from disk.
        if (blk64_t acl = ext2fs_file_acl_block(old_fs, inode)) {
            if (uint32_t moved = rfs.bmap->translate(static_cast<uint32_t>(acl))) {
                ext2fs_file_acl_block_set(old_fs, inode, moved);
                if (errcode_t r = ext2fs_write_inode_full(old_fs, ino, inode, inode_size)) return r;
            }
        }
    }
    block_fix pb{&rfs, ino, LINUX_S_ISDIR(inode->i_mode) != 0};
    // Without moved blocks, only directories need the iteration, to list their blocks for the next
    // pass.
    if (ext2fs_inode_has_valid_blocks2(old_fs, inode) && (rfs.bmap || pb.is_dir)) {
        errcode_t r = ext2fs_block_iterate3(old_fs, ino, 0, block_buf, fix_block_reference, &pb);
        if (r) return r;
        if (pb.error) return pb.error;
        if (pb.changed && ino == EXT2_JOURNAL_INO) rfs.journal_moved = true;
    }
    // start_to_move is the last inode number that the new file system keeps: 10 groups of 8192
    // inodes keep 1 to 81920, and 81921 is the first to move.
    if (ino <= start_to_move) return 0;

    ext2_ino_t new_ino = 0;
    if (errcode_t r = get_new_inode(rfs, next_ino, &new_ino)) return r;
    // The iteration wrote the translated pointers; take them with the rest of the inode.
    if (pb.changed)
        if (errcode_t r = ext2fs_read_inode_full(old_fs, ino, inode, inode_size)) return r;
    inode->i_ctime = static_cast<uint32_t>(std::time(nullptr));
    if (errcode_t r = ext2fs_write_inode_full(old_fs, new_ino, inode, inode_size)) return r;
    // The directory count of the receiving group is kept here, because calculate_summary_stats
    // does not recount directories.
    if (pb.is_dir) {
        const dgrp_t group = ext2fs_group_of_ino(rfs.new_fs, new_ino);
        ext2fs_bg_used_dirs_count_set(rfs.new_fs, group, ext2fs_bg_used_dirs_count(rfs.new_fs, group) + 1);
    }
    if (!rfs.imap) rfs.imap = std::make_unique<block_move_map>();
    rfs.imap->add(ino, new_ino);
    return 0;
}

errcode_t scan_inodes_with(state_t& rfs, ext2_inode_scan scan) {
    ext2_filsys old_fs = rfs.old_fs;
    // A list left from earlier use is dropped, so that the directory pass sees just the blocks
    // found by this scan.
    if (old_fs->dblist) ext2fs_free_dblist(old_fs->dblist);
    if (errcode_t r = ext2fs_init_dblist(old_fs, nullptr)) return r;
    // ext2fs_block_iterate3 needs three blocks of buffer, one for each level of indirection.
    std::vector<char> block_buf(static_cast<size_t>(old_fs->blocksize) * 3);
    const int inode_size = EXT2_INODE_SIZE(old_fs->super);
    std::vector<char> inode_buf(static_cast<size_t>(inode_size));
    auto* inode = reinterpret_cast<ext2_inode*>(inode_buf.data());
    const ext2_ino_t start_to_move = rfs.new_fs->group_desc_count * rfs.new_fs->super->s_inodes_per_group;
    // The search for free numbers begins at the first inode that is not reserved.
    ext2_ino_t next_ino = EXT2_FIRST_INO(rfs.new_fs->super);

    ext2_resize_progress(&rfs, 3, 0, old_fs->group_desc_count);
    ext2fs_set_inode_callback(scan, scan_progress, &rfs);
    for (;;) {
        ext2_ino_t ino = 0;
        errcode_t r = ext2fs_get_next_inode_full(scan, &ino, inode, inode_size);
        if (r) return r;
        // Inode number 0 is how libext2fs reports the end of the scan.
        if (ino == 0) break;
        // A link count of 0 marks an inode not in use, which is passed over; the resize inode is
        // handled whatever its count.
        if (inode->i_links_count == 0 && ino != EXT2_RESIZE_INO) continue;
        if ((r = fix_inode(rfs, ino, inode, inode_size, block_buf.data(), start_to_move, &next_ino))) return r;
    }
    return io_channel_flush(old_fs->io);
}

errcode_t scan_inodes(state_t& rfs) {
    ext2_inode_scan scan = nullptr;
    if (errcode_t r = ext2fs_open_inode_scan(rfs.old_fs, 0, &scan)) return r;
    errcode_t r = scan_inodes_with(rfs, scan);
    ext2fs_close_inode_scan(scan);
    return r;
}

errcode_t inode_scan_and_fix(state_t& rfs) {
    ext2_filsys old_fs = rfs.old_fs;
    // The scan is needed when groups were dropped, since their inodes must move, or when blocks
    // moved. A plain growth without moved blocks skips it.
    if (rfs.new_fs->group_desc_count >= old_fs->group_desc_count && !rfs.bmap) return 0;
    // Moved blocks may lie past the old end; the iteration must accept them.
    const blk64_t old_blocks = ext2fs_blocks_count(old_fs->super), new_blocks = ext2fs_blocks_count(rfs.new_fs->super);
    if (old_blocks < new_blocks) ext2fs_blocks_count_set(old_fs->super, new_blocks);
    errcode_t r = scan_inodes(rfs);
    // The true old count returns on success and failure alike, because later writes through old_fs
    // put its superblock on disk.
    ext2fs_blocks_count_set(old_fs->super, old_blocks);
    rfs.bmap.reset();
    return r;
}

// ---- pass 4: directory entries of moved inodes ----

struct ref_fix {
    ref_fix(state_t* state, blk64_t count) : rfs(state), blocks(count) {}
    state_t* rfs;
    blk64_t blocks;
    blk64_t done = 0;
    // Directories whose times have been updated, by their present inode number, so that one with
    // many moved entries is written once.
    std::set<ext2_ino_t> touched;
    errcode_t error = 0;
};

int change_inode_reference(ext2_ino_t dir, int, ext2_dir_entry* dirent, int offset, int, char*, void* priv) {
    auto* is = static_cast<ref_fix*>(priv);
    state_t& rfs = *is->rfs;
    // Offset 0 is the first entry of a directory block, so the flush and the progress step come
    // once per block. This stands before the test for an empty entry, since a block may begin with
    // one.
    if (offset == 0) {
        io_channel_flush(rfs.old_fs->io);
        ext2_resize_progress(&rfs, 4, ++is->done, is->blocks);
    }
    if (dirent->inode == 0) return 0;
    // The "." and ".." entries pass through here like the others, so a moved directory's
    // references to itself and its parent are corrected too.
    const uint32_t moved = rfs.imap->translate(dirent->inode);
    if (moved == 0) return 0;
    dirent->inode = moved;
    // The directory itself may have moved too.
    ext2_ino_t dir_now = dir;
    // The times belong in the inode at its new number; the old one lies in a group that is being
    // dropped.
    if (uint32_t d = rfs.imap->translate(dir)) dir_now = d;
    if (is->touched.insert(dir_now).second) {
        ext2_inode inode;
        if (ext2fs_read_inode(rfs.old_fs, dir_now, &inode) == 0) {
            inode.i_mtime = inode.i_ctime = static_cast<uint32_t>(std::time(nullptr));
            is->error = ext2fs_write_inode(rfs.old_fs, dir_now, &inode);
            // DIRENT_CHANGED goes along with the abort, so the entry already altered in memory is
            // still written back.
            if (is->error) return DIRENT_ABORT | DIRENT_CHANGED;
        }
    }
    return DIRENT_CHANGED;
}

errcode_t inode_ref_fix(state_t& rfs) {
    if (!rfs.imap) return 0;
    ref_fix is(&rfs, ext2fs_dblist_count2(rfs.old_fs->dblist));
    ext2_resize_progress(&rfs, 4, 0, is.blocks);
    // Empty entries are included so that the first entry of a block reaches the callback even when
    // unused; without them the meter could miss blocks and stop short of its maximum.
    errcode_t r = ext2fs_dblist_dir_iterate(rfs.old_fs->dblist, DIRENT_FLAG_INCLUDE_EMPTY, nullptr,
                                            change_inode_reference, &is);
    rfs.imap.reset();
    if (r) return r;
    // The iteration does not hand on an error raised inside the callback, so it is checked
    // separately.
    if (is.error) return is.error;
    return io_channel_flush(rfs.old_fs->io);
}

// ---- pass 5: moving inode tables ----

errcode_t move_one_itable(state_t& rfs, dgrp_t group) {
    ext2_filsys fs = rfs.new_fs, old_fs = rfs.old_fs;
    const blk64_t old_blk = ext2fs_inode_table_loc(old_fs, group), new_blk = ext2fs_inode_table_loc(fs, group);
    const blk64_t size = fs->inode_blocks_per_group;
    char* buffer = rfs.itable_buffer();
    // The whole table is in memory before anything is written, so the old and new places may
    // overlap.
    if (errcode_t r = io_channel_read_blk64(fs->io, old_blk, static_cast<int>(size), buffer)) return r;
    // Whole zero blocks at the table's end: a table that moves up by fewer blocks than
    // that rewrites only its used head.
    blk64_t zeros = 0;
    for (blk64_t b = size; b > 0; --b) {
        const char* p = buffer + (b - 1) * fs->blocksize;
        bool zero = true;
        for (unsigned i = 0; i < fs->blocksize && zero; ++i) zero = p[i] == 0;
        if (!zero) break;
        ++zeros;
    }
    const int64_t diff = static_cast<int64_t>(new_blk) - static_cast<int64_t>(old_blk);
    errcode_t r;
    // With 8 table blocks, the last 3 zero, and a move up by 2, the 5 used blocks go to old + 2 to
    // old + 6. Block old + 7 is already zero, and old + 8 and old + 9 are written as zeros. With
    // more shift or fewer zeros the whole table is written.
    if (diff > 0 && zeros > static_cast<blk64_t>(diff)) {
        r = io_channel_write_blk64(fs->io, new_blk, static_cast<int>(size - zeros), buffer);
        if (!r)
            r = io_channel_write_blk64(fs->io, old_blk + size, static_cast<int>(diff),
                                       buffer + (size - static_cast<blk64_t>(diff)) * fs->blocksize);
    } else {
        r = io_channel_write_blk64(fs->io, new_blk, static_cast<int>(size), buffer);
    }
    if (r) {
        // The new place may overlap the old, so a failed write can have damaged the old table,
        // which the disk still names; it is written back from memory.
        io_channel_write_blk64(fs->io, old_blk, static_cast<int>(size), buffer);
        return r;
    }
    ext2fs_unmark_block_bitmap_range2(fs->block_map, old_blk, static_cast<unsigned>(size));
    // The disk names a valid table at every step.
    ext2fs_inode_table_loc_set(old_fs, group, new_blk);
    ext2fs_mark_super_dirty(old_fs);
    return ext2fs_flush(old_fs);
}

errcode_t move_itables(state_t& rfs) {
    ext2_filsys fs = rfs.new_fs, old_fs = rfs.old_fs;
    // Just the groups present in both layouts: added groups got their tables in pass 1, and
    // dropped ones need none.
    const dgrp_t groups = std::min(old_fs->group_desc_count, fs->group_desc_count);
    uint64_t to_move = 0;
    for (dgrp_t g = 0; g < groups; ++g)
        if (ext2fs_inode_table_loc(old_fs, g) != ext2fs_inode_table_loc(fs, g)) ++to_move;
    if (to_move == 0) return 0;
    ext2_resize_progress(&rfs, 5, 0, to_move);
    // During this pass the flushes write the primary superblock and descriptors only; the backup
    // copies follow when the new handle is closed.
    old_fs->flags |= EXT2_FLAG_MASTER_SB_ONLY;
    uint64_t moved = 0;
    for (dgrp_t g = 0; g < groups; ++g) {
        if (ext2fs_inode_table_loc(old_fs, g) == ext2fs_inode_table_loc(fs, g)) continue;
        if (errcode_t r = move_one_itable(rfs, g)) return r;
        ext2_resize_progress(&rfs, 5, ++moved, to_move);
    }
    // Freeing an old table can clear bits that a new table overlapping it needs, so the metadata
    // of all groups is marked again before the blocks are counted.
    mark_table_blocks(fs, fs->block_map);
    return io_channel_flush(fs->io);
}

// ---- the end: counts, resize inode, journal backup ----

void calculate_summary_stats(ext2_filsys fs) {
    const blk64_t blocks = ext2fs_blocks_count(fs->super);
    blk64_t total_free = 0, group_free = 0, in_group = 0;
    dgrp_t group = 0;
    for (blk64_t b = fs->super->s_first_data_block; b < blocks; ++b) {
        if (!ext2fs_fast_test_block_bitmap2(fs->block_map, b)) {
            ++group_free;
            ++total_free;
        }
        // A group closes when it is full or at the last block, so a partial last group gets its
        // count too.
        if (++in_group == fs->super->s_blocks_per_group || b == blocks - 1) {
            ext2fs_bg_free_blocks_count_set(fs, group, static_cast<uint32_t>(group_free));
            ++group;
            group_free = in_group = 0;
        }
    }
    ext2fs_free_blocks_count_set(fs->super, total_free);

    uint32_t inodes_free = 0, group_inodes_free = 0, inodes_in_group = 0;
    group = 0;
    // Inode numbers begin at 1, not 0.
    for (ext2_ino_t ino = 1; ino <= fs->super->s_inodes_count; ++ino) {
        if (!ext2fs_fast_test_inode_bitmap2(fs->inode_map, ino)) {
            ++group_inodes_free;
            ++inodes_free;
        }
        if (++inodes_in_group == fs->super->s_inodes_per_group || ino == fs->super->s_inodes_count) {
            ext2fs_bg_free_inodes_count_set(fs, group, group_inodes_free);
            ++group;
            group_inodes_free = inodes_in_group = 0;
        }
    }
    fs->super->s_free_inodes_count = inodes_free;
    ext2fs_mark_super_dirty(fs);
}

// The resize inode is rebuilt for the new descriptor layout from a cleared block.
errcode_t fix_resize_inode(ext2_filsys fs) {
    if (!ext2fs_has_feature_resize_inode(fs->super)) return 0;
    ext2_inode inode;
    if (errcode_t r = ext2fs_read_inode(fs, EXT2_RESIZE_INO, &inode)) return r;
    // The inode is reset to owning one block, its double-indirect block, which is then cleared on
    // disk. ext2fs_create_resize_inode fills it again from the new layout, so old pointers must
    // not remain in it.
    ext2fs_iblk_set(fs, &inode, 1);
    if (errcode_t r = ext2fs_write_inode(fs, EXT2_RESIZE_INO, &inode)) return r;
    std::vector<char> zero(fs->blocksize, 0);
    if (errcode_t r = io_channel_write_blk64(fs->io, inode.i_block[EXT2_DIND_BLOCK], 1, zero.data())) return r;
    return ext2fs_create_resize_inode(fs);
}

// The superblock keeps a copy of the journal inode's block map, which e2fsck uses to
// find the journal; it must follow moved journal blocks.
errcode_t fix_journal_backup(state_t& rfs) {
    ext2_filsys fs = rfs.new_fs;
    if (!rfs.journal_moved || !ext2fs_has_feature_journal(fs->super) || fs->super->s_journal_inum == 0) return 0;
    ext2_inode inode;
    if (errcode_t r = ext2fs_read_inode(fs, fs->super->s_journal_inum, &inode)) return r;
    // The 15 block pointers fill entries 0 to 14, and the two halves of the size follow in 15 and
    // 16, high half first.
    std::memcpy(fs->super->s_jnl_blocks, inode.i_block, EXT2_N_BLOCKS * 4);
    fs->super->s_jnl_blocks[15] = inode.i_size_high;
    fs->super->s_jnl_blocks[16] = inode.i_size;
    fs->super->s_jnl_backup_type = EXT3_JNL_BACKUP_BLOCKS;
    ext2fs_mark_super_dirty(fs);
    return 0;
}

// A resize inode without its double-indirect block cannot be rebuilt: found before
// anything is written.
errcode_t check_resize_inode(ext2_filsys fs) {
    // The block number tested here is the one fix_resize_inode later writes to; with 0 it would
    // clear block 0 of the file system.
    if (!ext2fs_has_feature_resize_inode(fs->super)) return 0;
    ext2_inode inode;
    if (errcode_t r = ext2fs_read_inode(fs, EXT2_RESIZE_INO, &inode)) return r;
    if (inode.i_block[EXT2_DIND_BLOCK] == 0) {
        std::fprintf(stderr, "Should never happen: resize inode corrupt!\n");
        return EXT2_ET_RESIZE_INODE_CORRUPT;
    }
    return 0;
}

errcode_t run_passes(state_t& rfs, blk64_t* new_size) {
    // The size may have been reduced to whole or useful groups, and the caller gets the size
    // really used through new_size.
    if (errcode_t r = adjust_superblock(rfs, *new_size)) return r;
    *new_size = ext2fs_blocks_count(rfs.new_fs->super);
    if (errcode_t r = blocks_to_move(rfs)) return r;
    if (errcode_t r = block_mover(rfs)) return r;
    if (errcode_t r = inode_scan_and_fix(rfs)) return r;
    if (errcode_t r = inode_ref_fix(rfs)) return r;
    if (errcode_t r = move_itables(rfs)) return r;
    calculate_summary_stats(rfs.new_fs);
    if (errcode_t r = fix_resize_inode(rfs.new_fs)) return r;
    return fix_journal_backup(rfs);
}

}  // namespace

errcode_t ext2_resize_run(ext2_filsys fs, blk64_t* new_size) {
    // The vectors, maps and meter throw when memory runs out; the caller expects a libext2fs code,
    // so the exception is turned into one here.
    try {
        // The bitmaps are loaded before the handle is duplicated, so that the new handle gets
        // copies to change while the old ones keep showing what was in use.
        if (errcode_t r = ext2fs_read_bitmaps(fs)) return r;
        if (errcode_t r = check_resize_inode(fs)) return r;
        resize_engine_state rfs;
        rfs.old_fs = fs;
        if (errcode_t r = ext2fs_dup_handle(fs, &rfs.new_fs)) return r;
        if (errcode_t r = run_passes(rfs, new_size)) return r;
        rfs.meter.reset();
        // Cleared so that closing writes the backup superblocks and descriptors too, which must
        // match the new layout.
        rfs.new_fs->flags &= ~EXT2_FLAG_MASTER_SB_ONLY;
        ext2_filsys new_fs = rfs.new_fs;
        // ext2fs_close_free releases the handle even when it fails, so the state gives it up
        // first; its destructor would otherwise free it twice.
        rfs.new_fs = nullptr;
        if (errcode_t r = ext2fs_close_free(&new_fs)) {
            std::printf("close fs failed, so i exit.\n");
            return r;
        }
        // The old handle is freed without being written, as its superblock would overwrite the new
        // one. This happens on success only, so after an error the caller still has to free fs.
        ext2fs_free(fs);
        return 0;
    } catch (const std::bad_alloc&) {
        return EXT2_ET_NO_MEMORY;
    }
}
