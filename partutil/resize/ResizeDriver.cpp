/*
 * Fits file systems to their partitions by walking the disk's drive layout, matching each entry to
 * a libparted partition by its byte offset, and resizing the matches one at a time. For each
 * partition a fresh resize_plan is filled in order: table, partition, pinned start and end ranges,
 * then a constraint that also carries the file system's minimum size. The FAT path works in a
 * child process and repeats the child's geometry in the parent, while the ext path works in this
 * process. The partition table is committed after the file system was resized, so a failure before
 * that point leaves the table on the disk alone. A failed partition is counted and the walk goes
 * on.
 */
#include "partutil/resize/ResizeDriver.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "partutil/letters/DriveLayoutQuery.h"
#include "partutil/resize/Ext2Bridge.h"
#include "partutil/resize/LibraryChild.h"
#include "partutil/resize/Lomax.h"
#include "partutil/resize/PartedSupport.h"
#include "partutil/resize/WinDiskArch.h"

namespace {

// ---- geometry snapping ----

enum { MOVE_STAY = 1, MOVE_UP = 2, MOVE_DOWN = 4 };
// The values are offsets added to a boundary, so one formula serves both ends. For a partition at
// sectors 2048 to 4095, a start can snap down to 2048 or up to 4096, and an end down to 2047 or up
// to 4095.
enum { SECT_START = 0, SECT_END = -1 };

// Moves *sector to the candidate and returns 1 if the range holds the candidate; otherwise *sector
// keeps its value and the result is 0. The current *sector must itself lie in the range.
int snap_sector(const PedGeometry* range, PedSector* sector, PedSector candidate) {
    if (!PARTUTIL_CHECK(range != NULL) || !PARTUTIL_CHECK(ped_geometry_test_sector_inside(range, *sector))) return 0;
    if (!ped_geometry_test_sector_inside(range, candidate)) return 0;
    *sector = candidate;
    return 1;
}

// Chooses the nearer boundary of part for a sector, among the moves that are allowed and whose
// target lies in range. With part at 2048 to 4095 and a start at 2148, down is 100 sectors away
// and up 1948, so MOVE_DOWN wins if both are open. The sector itself is not changed; the caller
// applies the move.
int pick_snap(PedSector sector, int which, const PedGeometry* range, int allowed, const PedPartition* part,
              PedSector* distance) {
    if (!PARTUTIL_CHECK(which == SECT_START || which == SECT_END)) return MOVE_STAY;
    PedSector up_distance = 0, down_distance = 0;
    // Without a partition under the sector there is no boundary to snap to, and part must not be
    // dereferenced below.
    if (!part) allowed &= ~(MOVE_UP | MOVE_DOWN);
    if (allowed & (MOVE_UP | MOVE_DOWN)) {
        const PedSector up = part->geom.end + 1 + which;
        up_distance = up - sector;
        if (!ped_geometry_test_sector_inside(range, up)) allowed &= ~MOVE_UP;
        const PedSector down = part->geom.start + which;
        down_distance = sector - down;
        if (!ped_geometry_test_sector_inside(range, down)) allowed &= ~MOVE_DOWN;
    }
    // On a tie a start goes down and an end goes up, so the partition is taken in whole rather
    // than cut off. If neither move is left, the sector stays with distance 0.
    int chosen = MOVE_STAY;
    if ((allowed & MOVE_UP) && (allowed & MOVE_DOWN)) {
        if (up_distance < down_distance) chosen = MOVE_UP;
        else if (down_distance < up_distance) chosen = MOVE_DOWN;
        else chosen = which == SECT_START ? MOVE_DOWN : MOVE_UP;
    } else if (allowed & MOVE_UP) {
        chosen = MOVE_UP;
    } else if (allowed & MOVE_DOWN) {
        chosen = MOVE_DOWN;
    }
    *distance = chosen == MOVE_UP ? up_distance : chosen == MOVE_DOWN ? down_distance : 0;
    return chosen;
}

// Adjusts both ends of new_geom to partition boundaries and writes them back together, or leaves
// new_geom as it was if the result breaks a range. An end that can return to its old_geom position
// does so and is then not moved again. The pinned ranges from resize_partition_file_system take
// that path at both ends.
void snap_partition_ends(PedDisk* disk, PedGeometry* new_geom, const PedGeometry* old_geom, const PedGeometry* start_range,
                         const PedGeometry* end_range) {
    PedSector start = new_geom->start, end = new_geom->end;
    PedPartition* start_part = ped_disk_get_partition_by_sector(disk, start);
    PedPartition* end_part = ped_disk_get_partition_by_sector(disk, end);
    // Adjacent means that no sector lies between the two partitions, the one case where a start
    // moving up and an end moving down can cross.
    const bool adjacent = start_part && end_part && start_part->geom.end + 1 == end_part->geom.start;
    int start_allow = MOVE_STAY | MOVE_UP | MOVE_DOWN, end_allow = MOVE_STAY | MOVE_UP | MOVE_DOWN;
    if (old_geom) {
        if (snap_sector(start_range, &start, old_geom->start)) start_allow = MOVE_STAY;
        if (snap_sector(end_range, &end, old_geom->end)) end_allow = MOVE_STAY;
    }
    // With both ends in one partition, a start moved up would land behind it and an end moved down
    // in front of it, turning the range inside out.
    if (start_part == end_part) {
        start_allow &= ~MOVE_UP;
        end_allow &= ~MOVE_DOWN;
    }
    PedSector start_dist = 0, end_dist = 0;
    int start_want = pick_snap(start, SECT_START, start_range, start_allow, start_part, &start_dist);
    int end_want = pick_snap(end, SECT_END, end_range, end_allow, end_part, &end_dist);
    // Both moves meet at the same border and would leave an empty range: with partitions at 100 to
    // 199 and 200 to 299, the start would become 200 and the end 199. The end with the longer way
    // to go chooses again without that move; on a tie it is the end sector that chooses again.
    if (adjacent && start_want == MOVE_UP && end_want == MOVE_DOWN) {
        if (end_dist < start_dist) start_want = pick_snap(start, SECT_START, start_range, start_allow & ~MOVE_UP,
                                                          start_part, &start_dist);
        else end_want = pick_snap(end, SECT_END, end_range, end_allow & ~MOVE_DOWN, end_part, &end_dist);
    }
    if (start_want == MOVE_DOWN) start = start_part->geom.start;
    else if (start_want == MOVE_UP) start = start_part->geom.end + 1;
    if (end_want == MOVE_DOWN) end = end_part->geom.start - 1;
    else if (end_want == MOVE_UP) end = end_part->geom.end;
    // The checks are repeated one by one inside so that the library's exception names the
    // condition that failed.
    if (!ped_geometry_test_sector_inside(start_range, start) || !ped_geometry_test_sector_inside(end_range, end) ||
        start > end) {
        debug_print("start = %d, end = %d\n", static_cast<int>(start), static_cast<int>(end));
        PARTUTIL_CHECK(ped_geometry_test_sector_inside(start_range, start));
        PARTUTIL_CHECK(ped_geometry_test_sector_inside(end_range, end));
        PARTUTIL_CHECK(start <= end);
        return;
    }
    // The end is inclusive, hence the added 1 in the length.
    ped_geometry_set(new_geom, start, end - start + 1);
}

// Leaves alignment free and allows 1 sector up to the whole device, so the two ranges alone decide
// where the partition may start and end.
PedConstraint* constraint_from_ranges(PedDevice* dev, const PedGeometry* start_range, const PedGeometry* end_range) {
    return ped_constraint_new(ped_alignment_any, ped_alignment_any, start_range, end_range, 1, dev->length);
}

// Takes ownership of both constraints and releases them on every path, even if one is null. The
// result is null if either was missing or the two have no common solution; otherwise the caller
// owns it.
PedConstraint* constraint_intersect_release(PedConstraint* a, PedConstraint* b) {
    PedConstraint* both = a && b ? ped_constraint_intersect(a, b) : nullptr;
    if (a) ped_constraint_destroy(a);
    if (b) ped_constraint_destroy(b);
    return both;
}

// ---- what one partition needs ----

// The geometries of one resize, released together.
struct resize_plan {
    PedDisk* disk = nullptr;
    // Belongs to disk and goes with it, so the destructor does not release it separately.
    PedPartition* part = nullptr;
    PedGeometry* start_range = nullptr;
    PedGeometry* end_range = nullptr;
    PedGeometry new_geom{};
    PedConstraint* constraint = nullptr;
    // The plan owns these pointers, so it is passed by reference: a copy would release them a
    // second time.
    ~resize_plan() {
        if (constraint) ped_constraint_destroy(constraint);
        if (start_range) ped_geometry_destroy(start_range);
        if (end_range) ped_geometry_destroy(end_range);
        if (disk) ped_disk_destroy(disk);
    }
};

// The file system's own extent may reach past a partition that was made smaller: what
// lies there must be nobody's, or the blocks the resize reads back from it are another
// partition's data.
bool old_extent_is_free(resize_plan& plan, const PedGeometry& extent) {
    if (extent.end <= plan.part->geom.end) return true;
    for (PedPartition* other = ped_disk_next_partition(plan.disk, nullptr); other;
         other = ped_disk_next_partition(plan.disk, other)) {
        // Free space may be overlapped. Table metadata is not skipped: it has no positive number
        // and gets the second message below.
        if (other == plan.part || (other->type & PED_PARTITION_FREESPACE)) continue;
        // An extended partition encloses its logical ones, so it would otherwise count as an
        // overlap for each of them.
        if ((other->type & PED_PARTITION_EXTENDED) && (plan.part->type & PED_PARTITION_LOGICAL)) continue;
        // Looks for an overlap with the stretch from the partition's end plus 1 to the extent's
        // end. If the partition ends at 83967 and the file system at 133119, another partition at
        // 98304 to 114687 lies in that stretch and blocks the resize.
        if (other->geom.end < plan.part->geom.end + 1 || other->geom.start > extent.end) continue;
        if (other->num > 0)
            std::printf("The file system of partition %d reaches into partition %d: it is not shrunk\n", plan.part->num,
                        other->num);
        else
            std::printf("The file system of partition %d reaches into the partition table's own sectors: it is not shrunk\n",
                        plan.part->num);
        return false;
    }
    return true;
}

// A null constraint means that the file system gave no limits, which counts as not fitting. The
// minimum is tested here, ahead of the intersection, so that the user gets the two sizes instead
// of a bare failure.
bool fits_constraint(const resize_plan& plan, const PedConstraint* fs_constraint) {
    if (!fs_constraint) return false;
    if (plan.new_geom.length >= fs_constraint->min_size) return true;
    std::printf("Partition %d has %lld sectors; its file system needs at least %lld\n", plan.part->num,
                static_cast<long long>(plan.new_geom.length), static_cast<long long>(fs_constraint->min_size));
    return false;
}

// Takes ownership of fs_constraint whatever the result. On success plan.part->geom holds the new
// geometry in memory, which the callers then pass to the resize; nothing is written to the disk
// here.
bool set_geometry(resize_plan& plan, PedConstraint* fs_constraint) {
    if (!fits_constraint(plan, fs_constraint)) {
        if (fs_constraint) ped_constraint_destroy(fs_constraint);
        return false;
    }
    plan.constraint = constraint_intersect_release(
        constraint_from_ranges(plan.disk->dev, plan.start_range, plan.end_range), fs_constraint);
    return plan.constraint &&
           ped_disk_set_partition_geom(plan.disk, plan.part, plan.constraint, plan.new_geom.start, plan.new_geom.end);
}

// The volume label in a FAT boot sector: 11 bytes after the extended boot signature 0x29,
// at 43 (FAT12/16) or 71 (FAT32, whose 16-bit FAT size is 0).
int fat_label_offset(const uint8_t* boot) {
    // Bytes 22 and 23 are the 16-bit FAT size. Without the 0x29 at the matching offset the label
    // field is not present, and -1 is returned.
    const bool fat32 = boot[22] == 0 && boot[23] == 0;
    const int signature = fat32 ? 66 : 38;
    return boot[signature] == 0x29 ? signature + 5 : -1;
}

// The library writes a new boot sector without the volume label: it is put back, in the
// FAT32 backup boot sector too.
bool restore_fat_label(PedGeometry* geom, const uint8_t* old_boot) {
    // Returns true if there was no label to keep, if the new sector has no place for one, or if it
    // already holds the same label; false means a read or write failed.
    const int old_at = fat_label_offset(old_boot);
    if (old_at < 0 || std::memcmp(old_boot + old_at, "NO NAME    ", 11) == 0) return true;
    uint8_t boot[512];
    if (!ped_geometry_read(geom, boot, 0, 1)) return false;
    const int at = fat_label_offset(boot);
    if (at < 0 || std::memcmp(boot + at, old_boot + old_at, 11) == 0) return true;
    std::memcpy(boot + at, old_boot + old_at, 11);
    if (!ped_geometry_write(geom, boot, 0, 1)) return false;
    // Both values are little-endian: bytes 6 and 0 give backup sector 6. The backup has to lie
    // inside the reserved sectors, or the write would land in the FAT. The FAT32 test comes first
    // because on FAT16 bytes 50 and 51 are part of the label itself.
    const unsigned backup = boot[50] | (boot[51] << 8), reserved = boot[14] | (boot[15] << 8);
    if (boot[22] == 0 && boot[23] == 0 && backup != 0 && backup < reserved && !ped_geometry_write(geom, boot, backup, 1))
        return false;
    return ped_geometry_sync(geom) != 0;
}

// The library's part of a FAT resize, in the child: open, fit the geometry, resize, and
// put the label back.
bool resize_fat_in_child(resize_plan& plan, PedTimer* timer) {
    PedFileSystem* fs = ped_file_system_open(&plan.part->geom);
    if (!fs) return false;
    uint8_t old_boot[512];
    // The order matters: the boot sector is saved before the resize replaces it, and set_geometry
    // updates part->geom before the resize reads it as its target. The first failure skips the
    // remaining steps, but the file system is still closed.
    bool ok = ped_geometry_read(&plan.part->geom, old_boot, 0, 1) &&
              set_geometry(plan, ped_file_system_get_resize_constraint(fs)) &&
              ped_file_system_resize(fs, &plan.part->geom, timer) != 0 && restore_fat_label(&plan.part->geom, old_boot);
    ped_file_system_close(fs);
    return ok;
}

void say_library_stopped(const child_result& child, bool rehearsed, int number) {
    char cause[64] = "stopped on a failed check";
    // An abort, which is how a failed library check ends the process, keeps the default wording; a
    // different signal is named by its number.
    if (child.signal != 0 && child.signal != SIGABRT)
        std::snprintf(cause, sizeof cause, "was ended by signal %d", child.signal);
    // The messages differ in what the disk may hold now: a rehearsal was never applied, a direct
    // run may have stopped before its first write, and past that write the file system may be half
    // changed.
    if (rehearsed)
        std::printf("\nThe partition library %s while the resize was rehearsed in memory; nothing of it was written "
                    "to the disk\n",
                    cause);
    else if (!child.disk_written)
        std::printf("\nThe partition library %s before it wrote to the disk; nothing of the resize was written to the "
                    "disk\n",
                    cause);
    else
        std::printf("\nThe partition library %s while it resized partition %d on the disk; its file system may be "
                    "damaged\n",
                    cause, number);
}

// The child fitted the geometry in its copy of the table; the same start and end, which
// its stricter constraint allowed, are set here, with the type the disk holds now.
bool take_child_geometry(resize_plan& plan) {
    // The child's changes to its plan do not reach this process, so the parent's plan still has
    // the old geometry and no constraint at this point.
    plan.constraint = constraint_from_ranges(plan.disk->dev, plan.start_range, plan.end_range);
    if (!plan.constraint ||
        !ped_disk_set_partition_geom(plan.disk, plan.part, plan.constraint, plan.new_geom.start, plan.new_geom.end))
        return false;
    // Probes again because the resize rewrote the file system; if nothing is recognised, the entry
    // keeps its present type.
    if (PedFileSystemType* now = ped_file_system_probe(&plan.part->geom)) ped_partition_set_system(plan.part, now);
    return true;
}

// The library's FAT code runs in a child process: on some file systems it stops the process
// half way (its own checks abort, its directory walk overflows a buffer). A FAT16 resize,
// which writes at most what memory holds, is rehearsed there and reaches the disk only once
// it finished; a FAT32 writes the disk from the child.
bool resize_fat(resize_plan& plan, PedFileSystemType* type, PedTimer* timer) {
    PedDevice* dev = plan.disk->dev;
    if (!ped_device_open(dev)) return false;
    const bool rehearse = std::strcmp(type->name, "fat16") == 0;
    disk_rehearsal held(kFat16RehearsalBytes);
    // With a null rehearsal the child's writes go to the disk as they happen; otherwise they
    // collect in held.
    const child_result child =
        run_library_child(dev, rehearse ? &held : nullptr, [&plan, timer] { return resize_fat_in_child(plan, timer); });
    // A child that ended by itself but without success prints nothing here; the failure is
    // reported by resize_selected.
    bool ok = child.end == child_end::done;
    if (child.end == child_end::stopped) say_library_stopped(child, rehearse, plan.part->num);
    // The held writes are applied before the table is touched, so if applying them fails the
    // geometry and type are not updated either.
    if (ok && rehearse) ok = held.apply(windisk_of(dev)->handle);
    if (ok) ok = take_child_geometry(plan);
    ped_device_close(dev);
    return ok;
}

// Resizes an ext file system in this process, through the bridge rather than the library's own
// file system code.
bool resize_ext(resize_plan& plan, PedFileSystemType* type, const PedGeometry& extent, PedTimer* timer) {
    PedDevice* dev = plan.disk->dev;
    // The opened range covers the larger of the file system and the partition. For a 64 MiB file
    // system in a 40 MiB partition that is 131072 sectors rather than 81920, so blocks past the
    // new end can still be read and moved inward.
    PedGeometry* open_geom =
        ped_geometry_new(dev, plan.part->geom.start, std::max(extent.length, plan.part->geom.length));
    if (!open_geom) return false;
    bool ok = false;
    if (ped_device_open(dev)) {
        if (PedFileSystem* fs = ext2_bridge_open(open_geom)) {
            ok = set_geometry(plan, ext2_bridge_resize_constraint(fs)) && ext2_bridge_resize(fs, &plan.part->geom, timer);
            // The type is set in the in-memory table, and reaches the disk with the later commit.
            if (ok) ped_partition_set_system(plan.part, type);
            ext2_bridge_close(fs);
        }
        ped_device_close(dev);
    }
    ped_geometry_destroy(open_geom);
    return ok;
}

// nothing_to_do counts as success for the caller, but it skips the table commit.
enum class outcome { failed, resized, nothing_to_do };

// Identifies the file system, finds its present extent, and hands it to the FAT or ext path.
// Refusals are decided and printed before either path starts, so they write nothing.
outcome resize_file_system(resize_plan& plan, PedTimer* timer) {
    PedFileSystemType* type = ped_file_system_probe(&plan.part->geom);
    if (!type) {
        std::printf("Partition %d holds no file system that this tool resizes\n", plan.part->num);
        return outcome::failed;
    }
    const bool fat = !std::strcmp(type->name, "fat16") || !std::strcmp(type->name, "fat32");
    const bool ext = !std::strcmp(type->name, "ext2") || !std::strcmp(type->name, "ext3");
    if (!fat && !ext) {
        std::printf("Partition %d holds a %s file system; this tool resizes FAT16, FAT32, ext2 and ext3\n",
                    plan.part->num, type->name);
        return outcome::failed;
    }
    // The extent is the size that the file system records for itself, which differs from the
    // partition's after the partition was changed. It is owned here and released below.
    PedGeometry* extent = ped_file_system_probe_specific(type, &plan.part->geom);
    if (!extent) {
        std::printf("The %s file system of partition %d does not say where it ends (past the disk?)\n", type->name,
                    plan.part->num);
        return outcome::failed;
    }
    // Tested ahead of the size comparison, so an overlap fails the partition whatever its type.
    const bool free_behind = old_extent_is_free(plan, *extent);
    const bool fills = extent->start == plan.part->geom.start && extent->length == plan.part->geom.length;
    outcome result;
    if (!free_behind) {
        result = outcome::failed;
    } else if (fat && fills) {
        // The library may rewrite a FAT with other clusters even at its own size.
        std::printf("The file system of partition %d fills its partition already\n", plan.part->num);
        result = outcome::nothing_to_do;
    } else {
        // An ext file system that already fills its partition still goes through here; the early
        // exit above is for FAT.
        const bool ok = fat ? resize_fat(plan, type, timer) : resize_ext(plan, type, *extent, timer);
        result = ok ? outcome::resized : outcome::failed;
    }
    ped_geometry_destroy(extent);
    return result;
}

// The library's table writer gives a boot record without boot code its own code and a new
// random disk signature, by which Windows finds its volumes and its boot disk: both are
// put back as they were.
bool commit_keeping_boot_record(PedDisk* disk) {
    PedDevice* dev = disk->dev;
    if (!ped_device_open(dev)) return false;
    std::vector<uint8_t> before(static_cast<size_t>(dev->sector_size)), after(before.size());
    // The first sector has to be read before the commit, since the commit may replace the bytes to
    // be kept.
    bool ok = ped_device_read(dev, before.data(), 0, 1) && ped_disk_commit_to_dev(disk);
    constexpr size_t kBootRecordKept = 446;  // boot code, disk signature and the two bytes after it
    if (ok && ped_device_read(dev, after.data(), 0, 1) &&
        std::memcmp(before.data(), after.data(), kBootRecordKept) != 0) {
        // Only the first 446 bytes are restored. The partition entries behind them stay as the
        // commit wrote them, so the new table survives.
        std::memcpy(after.data(), before.data(), kBootRecordKept);
        ok = ped_device_write(dev, after.data(), 0, 1) && ped_device_sync(dev);
    }
    ped_device_close(dev);
    return ok;
}

// Accepts a label by its libparted type name; for others it prints the reason, and the partition
// then fails.
bool is_resizable_label(const PedDisk* disk) {
    const char* name = disk->type->name;
    if (!std::strcmp(name, "msdos") || !std::strcmp(name, "pc98")) return true;
    std::printf("Disk label %s is not resized: this tool resizes partitions of msdos and pc98 disks\n", name);
    return false;
}

// ---- the run ----

void print_usage() { std::printf("Usage: Lomax <disk number> [partition number]\n"); }

// Leading decimal digits; none gives 0.
int partition_filter(const char* text) {
    int n = 0;
    // The bound stops the loop before an int can overflow: 99999 may take one more digit, giving
    // at most 999999. Text after the digits is ignored, so "6x" gives 6.
    for (const char* p = text; *p >= '0' && *p <= '9' && n < 100000; ++p) n = n * 10 + (*p - '0');
    return n;
}

// The library's partition that starts where the layout entry does: the layout numbers
// partitions as Windows does, the library 1-4 by MBR slot and 5 up in chain order.
std::vector<int> library_numbers(PedDevice* dev, const char* disk_number, const std::vector<layout_partition>& layout) {
    // An entry that stays 0 has no match in the library's table. If the table cannot be read at
    // all, they all stay 0 and resize_selected fails them one by one.
    std::vector<int> numbers(layout.size(), 0);
    PedDisk* disk = ped_disk_new(dev);
    if (!disk) {
        std::printf("The partition library cannot read the partition table of disk %s\n", disk_number);
        return numbers;
    }
    for (size_t i = 0; i < layout.size(); ++i) {
        for (PedPartition* p = ped_disk_next_partition(disk, nullptr); p; p = ped_disk_next_partition(disk, p)) {
            // Containers, gaps and table sectors are passed over, since they could start where a
            // layout entry does without holding its file system.
            if (p->num <= 0 || (p->type & (PED_PARTITION_EXTENDED | PED_PARTITION_FREESPACE | PED_PARTITION_METADATA)))
                continue;
            // The layout counts bytes and the library sectors: sector 2048 with 512-byte sectors
            // matches offset 1048576.
            if (static_cast<uint64_t>(p->geom.start) * static_cast<uint64_t>(dev->sector_size) ==
                layout[i].starting_offset) {
                numbers[i] = p->num;
                break;
            }
        }
    }
    ped_disk_destroy(disk);
    return numbers;
}

// Filters out empty layout entries, which have a zero in at least one of these fields.
bool selected(const layout_partition& e) {
    return e.partition_number != 0 && e.starting_offset != 0 && e.length != 0 && e.partition_type != 0;
}

// Returns 0 if each selected partition succeeded and 1 otherwise; one failure sticks, whatever
// follows it. The numbers are looked up once, before the first resize.
int resize_selected(PedDevice* dev, const char* disk_number, const std::vector<layout_partition>& layout, int filter,
                    PedTimer* timer) {
    const std::vector<int> numbers = library_numbers(dev, disk_number, layout);
    int result = 0;
    bool found = false;
    for (size_t i = 0; i < layout.size(); ++i) {
        if (!selected(layout[i])) continue;
        const int number = numbers[i];
        // A filter of 0 selects all entries. With another filter, unmatched entries are skipped
        // here, since their number is 0, and do not count as found.
        if (filter != 0 && filter != number) continue;
        found = true;
        if (number == 0) {
            std::printf("\nFailed to resize disk %s: the partition table read here has no partition at byte %llu\n",
                        disk_number, static_cast<unsigned long long>(layout[i].starting_offset));
            result = 1;
            continue;
        }
        if (!resize_partition_file_system(dev, number, timer)) {
            // Prints the result as it stood before this failure, so the first failed partition
            // shows 0 and later ones show 1.
            std::printf("\nFailed to resize disk %s partition %d, error code: %d\n", disk_number, number, result);
            result = 1;
        }
    }
    if (filter != 0 && !found) {
        std::printf("Disk %s has no partition %d to resize\n", disk_number, filter);
        result = 1;
    }
    return result;
}

// Reads the layout first: if the disk cannot be opened, that error code becomes the exit status
// and the library is not asked for the device.
int run_on_disk(const char* disk_number, int filter) {
    std::vector<layout_partition> layout;
    if (int r = query_drive_layout(disk_number, false, &layout)) return r;
    const std::string path = std::string("\\\\?\\PhysicalDrive") + disk_number;
    PedDevice* dev = ped_device_get(path.c_str());
    if (!dev) {
        std::printf("Failed to get device %s, error code: %u\n", path.c_str(),
                    static_cast<unsigned>(windisk_io::last_error()));
        return 1;
    }
    // The timer keeps a pointer to this context, so the context has to outlive it.
    timer_progress_context context;
    PedTimer* timer = ped_timer_new(print_timer_progress, &context);
    if (!timer) return 1;
    const int result = resize_selected(dev, disk_number, layout, filter, timer);
    ped_timer_destroy(timer);
    return result;
}

}  // namespace

// Redraws one status line, at most once for each value of the clock in seconds. last_time in the
// context carries the last drawn second from call to call.
void print_timer_progress(PedTimer* timer, void* context) {
    auto* c = static_cast<timer_progress_context*>(context);
    if (static_cast<uint64_t>(timer->now) == c->last_time) return;
    if (timer->now <= timer->start) return;
    c->last_time = static_cast<uint64_t>(timer->now);
    // The prediction can already have passed; the clamp keeps the subtraction from wrapping round
    // as an unsigned value.
    c->seconds_left = timer->predicted_end > timer->now ? static_cast<uint64_t>(timer->predicted_end - timer->now) : 0;
    // Blanks 74 columns and returns to the line's start, so a shorter text leaves no remains of a
    // longer one.
    std::printf("\r%74s\r", "");
    if (timer->state_name) std::printf("%s... ", timer->state_name);
    // With 125 seconds left and a fraction of 0.5 this prints 50% and 02:05.
    std::printf("%0.f%%\t(time left %.2d:%.2d)", timer->frac * 100.0, static_cast<int>(c->seconds_left / 60),
                static_cast<int>(c->seconds_left % 60));
    std::fflush(stdout);
}

// Returns 1 for success and 0 for failure, the reverse of the program's exit status. The plan's
// destructor releases everything on each early return.
int resize_partition_file_system(PedDevice* device, int number, PedTimer* timer) {
    resize_plan plan;
    // The table is read anew for each partition, so it includes what earlier partitions of the
    // same run committed.
    plan.disk = ped_disk_new(device);
    if (!plan.disk) return 0;
    if (!is_resizable_label(plan.disk)) return 0;
    plan.part = ped_disk_get_partition(plan.disk, number);
    if (!plan.part) return 1;
    const PedGeometry& current = plan.part->geom;
    // Ranges of a single sector pin both ends: the partition keeps its place and size, and the
    // file system is what gives way.
    plan.start_range = ped_geometry_new(device, current.start, 1);
    plan.end_range = ped_geometry_new(device, current.end, 1);
    if (!plan.start_range || !plan.end_range) return 0;
    if (!ped_geometry_init(&plan.new_geom, device, current.start, current.length)) return 0;
    // Has to run before the geometry is set, because current refers to the partition's own
    // geometry and would change with it.
    snap_partition_ends(plan.disk, &plan.new_geom, &current, plan.start_range, plan.end_range);

    // An extended partition holds no file system of its own, so just its table entry is set, with
    // no file system type.
    if (plan.part->type & PED_PARTITION_EXTENDED) {
        plan.constraint = constraint_from_ranges(device, plan.start_range, plan.end_range);
        if (!plan.constraint ||
            !ped_disk_set_partition_geom(plan.disk, plan.part, plan.constraint, plan.new_geom.start, plan.new_geom.end))
            return 0;
        ped_partition_set_system(plan.part, nullptr);
    } else {
        const outcome done = resize_file_system(plan, timer);
        if (done == outcome::failed) return 0;
        // Returns ahead of the commit, so a partition with nothing to do causes no write to the
        // table.
        if (done == outcome::nothing_to_do) return 1;
    }
    // The file system was resized: a failed commit does not undo that.
    if (commit_keeping_boot_record(plan.disk)) ped_disk_commit_to_os(plan.disk);
    return 1;
}

// The result is kept in a variable rather than returned from the branches, so that the library is
// shut down and the output flushed on every path.
int RunLomax(int argc, char** argv) {
    std::printf("SVSoftware resize partition utility, %s\n", "1.0");
    std::printf("Fits the FAT16, FAT32, ext2 and ext3 file systems of a disk to their partitions\n");
    std::printf("\n");
    startup_partition_library();
    int result;
    if (argc < 2) {
        print_usage();
        result = 1;
    } else if (!is_disk_number(argv[1])) {
        std::printf("The disk number must be decimal digits: %s\n", argv[1]);
        print_usage();
        result = 1;
    } else {
        // A filter of 0 stands for the whole disk.
        result = run_on_disk(argv[1], argc == 3 ? partition_filter(argv[2]) : 0);
    }
    shutdown_partition_library();
    std::fflush(stdout);
    return result;
}
