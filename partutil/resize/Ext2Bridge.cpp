/*
 * Lets libext2fs work on a partition geometry and wraps it in open, close, resize and constraint
 * calls for a PedFileSystem. All block traffic goes through an I/O manager that converts blocks to
 * 512-byte sectors and passes them to the geometry held in the channel's private_data. Open
 * refuses file systems the engine is not meant for. Resize hands the ext2 handle to the engine
 * and, on success, clears type_specific, so that close releases only what is left.
 */
#include "partutil/resize/Ext2Bridge.h"

// The header declares C functions without a C++ guard.
extern "C" {
#include <e2p/e2p.h>
}
#include <et/com_err.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "partutil/resize/Ext2Resize.h"
#include "partutil/resize/PartedSupport.h"

namespace {

constexpr uint64_t kSectorLimit = 1ull << 32;  // block and sector numbers stay 32-bit

// What the engine resizes; every other feature changes layouts it does not know.
constexpr uint32_t kCompatKnown = EXT2_FEATURE_COMPAT_DIR_PREALLOC | EXT2_FEATURE_COMPAT_IMAGIC_INODES |
                                  EXT3_FEATURE_COMPAT_HAS_JOURNAL | EXT2_FEATURE_COMPAT_EXT_ATTR |
                                  EXT2_FEATURE_COMPAT_RESIZE_INODE | EXT2_FEATURE_COMPAT_DIR_INDEX;
constexpr uint32_t kIncompatKnown = EXT2_FEATURE_INCOMPAT_FILETYPE | EXT2_FEATURE_INCOMPAT_META_BG;
constexpr uint32_t kRoCompatKnown = EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER | EXT2_FEATURE_RO_COMPAT_LARGE_FILE;

void append_features(std::string* out, int kind, uint32_t mask) {
    // Shifting the top bit out makes bit 0, which ends the loop after all 32 positions.
    for (uint32_t bit = 1; bit != 0; bit <<= 1) {
        if (!(mask & bit)) continue;
        if (!out->empty()) *out += ' ';
        *out += e2p_feature2string(kind, bit);
    }
}

// libext2fs opens its channel by name only: the geometry behind a name waits here while
// ext2fs_open2 opens it.
std::map<std::string, PedGeometry*>& opening_geometries() {
    // A local static is built on first use, so it does not depend on the order in which files are
    // initialized.
    static std::map<std::string, PedGeometry*> names;
    return names;
}

PedGeometry* geometry_of(io_channel channel) { return static_cast<PedGeometry*>(channel->private_data); }

// Sectors of a block range; count < 0 is a byte count.
bool block_range(io_channel channel, unsigned long long block, int count, PedSector* first, PedSector* sectors) {
    // With 4096-byte blocks, block 3 and count 2 give first sector 24 and 16 sectors; count -1024
    // gives 2 sectors from the same start.
    const long long bytes = count < 0 ? -static_cast<long long>(count)
                                      : static_cast<long long>(count) * channel->block_size;
    if (bytes % 512 != 0 || channel->block_size % 512 != 0) return false;
    *first = static_cast<PedSector>(block) * (channel->block_size / 512);
    *sectors = bytes / 512;
    return true;
}

// Succeeds only for a name that ext2_bridge_open_fs has registered for the length of its call. The
// channel borrows the geometry and does not own it.
errcode_t geom_io_open(const char* name, int, io_channel* out) {
    if (!name) return EXT2_ET_BAD_DEVICE_NAME;
    auto found = opening_geometries().find(name);
    if (found == opening_geometries().end()) return EXT2_ET_BAD_DEVICE_NAME;
    auto* channel = static_cast<io_channel>(std::calloc(1, sizeof(struct struct_io_channel)));
    if (!channel) return EXT2_ET_NO_MEMORY;
    channel->name = strdup(name);
    if (!channel->name) {
        std::free(channel);
        return EXT2_ET_NO_MEMORY;
    }
    channel->magic = EXT2_ET_MAGIC_IO_CHANNEL;
    channel->manager = geom_io_manager;
    // A starting value: libext2fs sets the real size through set_blksize once it has read the
    // superblock.
    channel->block_size = 1024;
    channel->refcount = 1;
    channel->private_data = found->second;
    *out = channel;
    return 0;
}

errcode_t geom_io_close(io_channel channel) {
    // libext2fs can share a channel between handles, so only the last close frees it. The geometry
    // is left to its owner.
    if (--channel->refcount > 0) return 0;
    std::free(channel->name);
    std::free(channel);
    return 0;
}

errcode_t geom_io_set_blksize(io_channel channel, int size) {
    // Stored unchecked here; block_range refuses a size that is not a multiple of 512 when the
    // next transfer comes.
    channel->block_size = size;
    return 0;
}

errcode_t geom_io_read_blk64(io_channel channel, unsigned long long block, int count, void* data) {
    PedSector first, sectors;
    if (!block_range(channel, block, count, &first, &sectors)) return EXT2_ET_INVALID_ARGUMENT;
    // The geometry calls return nonzero for success, the opposite of errcode_t, hence the swap
    // here and in the write and flush functions.
    return ped_geometry_read(geometry_of(channel), data, first, sectors) ? 0 : EXT2_ET_SHORT_READ;
}

errcode_t geom_io_write_blk64(io_channel channel, unsigned long long block, int count, const void* data) {
    PedSector first, sectors;
    if (!block_range(channel, block, count, &first, &sectors)) return EXT2_ET_INVALID_ARGUMENT;
    return ped_geometry_write(geometry_of(channel), data, first, sectors) ? 0 : EXT2_ET_SHORT_WRITE;
}

errcode_t geom_io_read_blk(io_channel channel, unsigned long block, int count, void* data) {
    return geom_io_read_blk64(channel, block, count, data);
}

errcode_t geom_io_write_blk(io_channel channel, unsigned long block, int count, const void* data) {
    return geom_io_write_blk64(channel, block, count, data);
}

errcode_t geom_io_flush(io_channel channel) {
    PedGeometry* geom = geometry_of(channel);
    if (!PARTUTIL_CHECK(geom != NULL)) return EXT2_ET_SHORT_WRITE;
    return ped_geometry_sync(geom) ? 0 : EXT2_ET_SHORT_WRITE;
}

// Accepts every option and ignores it.
errcode_t geom_io_set_option(io_channel, const char*, const char*) { return 0; }

struct struct_io_manager geom_io_manager_record = [] {
    struct struct_io_manager m;
    // Hooks not assigned below stay null, which libext2fs takes as not provided for its optional
    // operations.
    std::memset(&m, 0, sizeof(m));
    m.magic = EXT2_ET_MAGIC_IO_MANAGER;
    m.name = "WinNT I/O Manager";
    m.open = geom_io_open;
    m.close = geom_io_close;
    m.set_blksize = geom_io_set_blksize;
    m.read_blk = geom_io_read_blk;
    m.write_blk = geom_io_write_blk;
    m.flush = geom_io_flush;
    m.set_option = geom_io_set_option;
    m.read_blk64 = geom_io_read_blk64;
    m.write_blk64 = geom_io_write_blk64;
    return m;
}();

// Null after a successful resize or an early open failure, so callers that dereference the result
// need a file system still open.
ext2_filsys fs_of(const PedFileSystem* fs) { return static_cast<ext2_filsys>(fs->type_specific); }

PedSector sectors_per_block(ext2_filsys fs, const PedDevice* dev) { return fs->blocksize / dev->sector_size; }

}  // namespace

io_manager geom_io_manager = &geom_io_manager_record;

std::string ext2_bridge_refusal(const ext2_super_block& sb) {
    // Tested before the state flags so that a pending journal gets its own message.
    if (sb.s_feature_incompat & EXT3_FEATURE_INCOMPAT_RECOVER)
        return "its journal needs recovery: run e2fsck first";
    if (!(sb.s_state & EXT2_VALID_FS) || (sb.s_state & EXT2_ERROR_FS))
        return "it was not cleanly unmounted or has errors: run e2fsck first";
    std::string unknown;
    append_features(&unknown, E2P_FEATURE_COMPAT, sb.s_feature_compat & ~kCompatKnown);
    append_features(&unknown, E2P_FEATURE_INCOMPAT, sb.s_feature_incompat & ~kIncompatKnown);
    append_features(&unknown, E2P_FEATURE_RO_INCOMPAT, sb.s_feature_ro_compat & ~kRoCompatKnown);
    if (!unknown.empty()) return "it has features this tool does not resize: " + unknown;
    // The 64-bit feature has been refused by now, so the count fits 32 bits and the product below
    // cannot overflow.
    const uint64_t blocks = ext2fs_blocks_count(const_cast<ext2_super_block*>(&sb));
    // A block has 2 << s_log_block_size sectors: for 4096-byte blocks the field is 2, giving 8
    // sectors, so 2^29 blocks are already refused. Testing the field against 6 first keeps the
    // shift in range.
    if (sb.s_log_block_size > 6 || blocks * (2ull << sb.s_log_block_size) >= kSectorLimit)
        return "it has 2^32 sectors or more";
    return std::string();
}

errcode_t ext2_bridge_open_fs(io_manager manager, PedGeometry* geom, ext2_filsys* out) {
    char name[64];
    // The address makes the name distinct for each live geometry.
    std::snprintf(name, sizeof name, "geometry-%p", static_cast<void*>(geom));
    opening_geometries()[name] = geom;
    errcode_t r = ext2fs_open2(name, nullptr, EXT2_FLAG_RW | EXT2_FLAG_64BITS, 0, 0, manager, out);
    // Removed on success and failure alike, since the open channel keeps the pointer itself.
    opening_geometries().erase(name);
    if (r) return r;
    (*out)->io->private_data = geom;
    (*out)->priv_data = geom;
    return 0;
}

PedFileSystem* ext2_bridge_open(PedGeometry* geom) {
    auto* fs = static_cast<PedFileSystem*>(ped_malloc(sizeof(PedFileSystem)));
    if (!fs) return nullptr;
    // Zeroed so that ext2_bridge_close can be called from any failure below, whatever has been set
    // by then.
    std::memset(fs, 0, sizeof(*fs));
    fs->type = ped_file_system_type_get("ext2");
    // A private copy, because a resize changes its end and close destroys it; the caller's
    // geometry stays untouched.
    fs->geom = ped_geometry_duplicate(geom);
    fs->checked = 1;
    if (!fs->geom) {
        ext2_bridge_close(fs);
        return nullptr;
    }
    ext2_filsys e2 = nullptr;
    if (errcode_t r = ext2_bridge_open_fs(geom_io_manager, fs->geom, &e2)) {
        std::printf("Failed to open ext2 file system, error: %ld (%s)\n", static_cast<long>(r), error_message(r));
        ext2_bridge_close(fs);
        return nullptr;
    }
    // Set before the refusal check so that close also frees the ext2 handle when the file system
    // is turned down.
    fs->type_specific = e2;
    std::string refusal = ext2_bridge_refusal(*e2->super);
    if (!refusal.empty()) {
        std::printf("The ext2 file system is not resized: %s\n", refusal.c_str());
        ext2_bridge_close(fs);
        return nullptr;
    }
    // The old superblock stays in force until the new one is complete.
    e2->flags |= EXT2_FLAG_MASTER_SB_ONLY;
    return fs;
}

int ext2_bridge_close(PedFileSystem* fs) {
    // Must precede destroying the geometry, which the handle's channel still points to.
    if (ext2_filsys e2 = fs_of(fs)) ext2fs_free(e2);  // unwritten: only a resize writes
    if (fs->geom) ped_geometry_destroy(fs->geom);
    std::free(fs);
    return 1;
}

int ext2_bridge_resize(PedFileSystem* fs, PedGeometry* geom, PedTimer*) {
    ext2_filsys e2 = fs_of(fs);
    // Only the end may move: block numbers count from the start of the geometry, so a different
    // start would make them all point elsewhere.
    if (!PARTUTIL_CHECK(e2 != nullptr) || !PARTUTIL_CHECK(geom->start == fs->geom->start)) return 0;
    if (static_cast<uint64_t>(geom->length) >= kSectorLimit) {
        std::printf("The ext2 file system is not resized: its partition has 2^32 sectors or more\n");
        return 0;
    }
    const PedSector per_block = sectors_per_block(e2, geom->dev);
    // Division drops a partial last block: 1,000,001 sectors at 8 per block give 125,000 blocks
    // and leave one sector unused.
    blk64_t new_blocks = static_cast<blk64_t>(geom->length / per_block);
    // The channel reaches the old extent and the new one while the engine runs: a shrink
    // reads the blocks it moves from past the new end.
    if (geom->end > fs->geom->end && !ped_geometry_set_end(fs->geom, geom->end)) return 0;
    std::printf("Resize ext2 file system, old sectors: %u, new sectors: %u\n",
                static_cast<unsigned>(per_block * ext2fs_blocks_count(e2->super)), static_cast<unsigned>(geom->length));
    // new_blocks goes in by address and is used again below, so the final geometry follows the
    // count the engine leaves there.
    if (errcode_t r = ext2_resize_run(e2, &new_blocks)) {
        std::printf("Failed to resize ext2 file system, error: %d\n", static_cast<int>(r));
        return 0;
    }
    fs->type_specific = nullptr;  // written and closed by the engine
    // The geometry ends with the last whole block, which can be short of the length asked for:
    // 125,000 blocks of 8 sectors make 1,000,000 sectors.
    ped_geometry_set(fs->geom, geom->start, static_cast<PedSector>(new_blocks) * per_block);
    std::printf("Resize ext2 file system successfully\n");
    return 1;
}

// Describes the geometries a resize may ask for: the start pinned to its present sector, and a
// size from the blocks in use up to the device's length.
PedConstraint* ext2_bridge_resize_constraint(const PedFileSystem* fs) {
    ext2_filsys e2 = fs_of(fs);
    PedDevice* dev = fs->geom->dev;
    const PedSector per_block = sectors_per_block(e2, dev);
    PedAlignment start_align;
    PedGeometry start_range, end_range;
    // A grain of 0 allows just the one offset, and the start range is a single sector long, so
    // both hold the start in place.
    if (!ped_alignment_init(&start_align, fs->geom->start, 0) ||
        !ped_geometry_init(&start_range, dev, fs->geom->start, 1) ||
        !ped_geometry_init(&end_range, dev, 0, dev->length - 1))
        return nullptr;
    // With 100,000 blocks, 60,000 of them free, and 8 sectors per block, the smallest size is
    // 40,000 * 8 = 320,000 sectors.
    const PedSector used = static_cast<PedSector>(ext2fs_blocks_count(e2->super) - ext2fs_free_blocks_count(e2->super));
    return ped_constraint_new(&start_align, ped_alignment_any, &start_range, &end_range, used * per_block,
                              dev->length);
}
