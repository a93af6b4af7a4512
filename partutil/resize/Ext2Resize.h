// The ext2/ext3 resize engine: grows or shrinks an opened file system in place to a new
// number of blocks, in five passes shown by text meters. It works on two handles of one
// device: the file system as opened and a duplicate whose superblock, descriptors and
// bitmaps change and are written at the end, so a failure before that leaves the old
// superblock in force.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstdint>

// Resizes fs to *new_size blocks (the size actually reached comes back there). On success
// the file system has been written and closed, and fs is freed; on failure fs stays open
// and unwritten apart from data blocks and inode tables copied so far. 0 or an error code
// (libext2fs codes, ENOSPC when no block or inode is left for a moved one, -1 when the new
// size holds fewer inodes than are in use).
errcode_t ext2_resize_run(ext2_filsys fs, blk64_t* new_size);

// The engine's progress: pass 1 to 5, current of maximum; a pass with maximum 0 shows
// nothing.
struct resize_engine_state;
int ext2_resize_progress(resize_engine_state* state, int pass, uint64_t current, uint64_t maximum);
