// The ext2 and ext3 bridge between the partition library and the resize engine: a
// file-system record of the library's kind over a libext2fs handle, opened through the
// I/O manager "WinNT I/O Manager", which reads and writes the file system through a
// library geometry, so that every block lands inside it on the device back end.
#pragma once

#include <ext2fs/ext2fs.h>
#include <parted/parted.h>

#include <string>

extern io_manager geom_io_manager;

// Why this tool does not resize the file system of superblock sb, or empty when it does:
// features other than those the engine knows, a journal needing recovery, a file system
// not cleanly unmounted or with errors, 2^32 sectors or more.
std::string ext2_bridge_refusal(const ext2_super_block& sb);

// Opens the file system at geom through manager: 0 or a libext2fs code.
errcode_t ext2_bridge_open_fs(io_manager manager, PedGeometry* geom, ext2_filsys* out);

// A file-system record over geom (the larger of the file system's own extent and its
// partition, so a shrink reads what lies past the new end), or null after the reason was
// printed. Nothing is written until a resize.
PedFileSystem* ext2_bridge_open(PedGeometry* geom);
// Frees the record, and the file system when no resize took it.
int ext2_bridge_close(PedFileSystem* fs);
// 1 after the file system was resized to geom and written, 0 on failure (printed). The
// timer is not used: the engine shows its own meters.
int ext2_bridge_resize(PedFileSystem* fs, PedGeometry* geom, PedTimer* timer);
// Start fixed at the file system's, any end, at least the blocks in use.
PedConstraint* ext2_bridge_resize_constraint(const PedFileSystem* fs);
