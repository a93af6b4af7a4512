/*
 * Gives libparted device operations that work on a Windows drive handle, and a memory store that
 * can stand between them and the disk. Once startup_partition_library has pointed the library
 * here, creating a device opens, probes and closes the drive; later opens fill the handle in
 * arch_specific that reads and writes use. With a rehearsal attached, writes are copied into
 * chunks, reads come from the disk and then get the held sectors laid over them, and sync flushes
 * nothing. apply later sends the held runs to the disk and flushes it.
 */
#include "partutil/resize/WinDiskArch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "partutil/resize/PartedSupport.h"

// The library's architecture: disk operations, then device operations. Exported by the
// library and set by its constructor to its Linux back end; it has no header.
struct windisk_architecture {
    // The order of the two pointers must match the library's own record; with no header to share,
    // the compiler cannot check it.
    PedDiskArchOps* disk_ops;
    PedDeviceArchOps* dev_ops;
};
extern "C" const windisk_architecture* ped_architecture;

namespace {

constexpr long long kSectorSize = 512;
constexpr int kBiosHeads = 255;
constexpr int kBiosSectors = 63;

void windisk_probe_all() {}
int windisk_busy_stub(PedDevice*) { return -1; }
int windisk_refresh_open(PedDevice*) { return 1; }
PedSector windisk_check(PedDevice*, void*, PedSector, PedSector) { return 0; }
char* return_zero_stub(const PedPartition*) { return nullptr; }
int partition_busy_stub(const PedPartition*) { return -1; }
// Windows re-read the table before the run; it is not told again here. -1 is success.
int disk_commit_stub(PedDisk*) { return -1; }

bool sector_size_ok(const PedDevice* dev) {
    return PARTUTIL_CHECK(dev->sector_size % PED_SECTOR_SIZE_DEFAULT == 0);
}

// Filled by position, so the order must follow PedDeviceArchOps. windisk_sync serves both the full
// and the fast sync; the two null entries are the alignment queries, which libparted tests before
// calling.
PedDeviceArchOps device_ops = {
    windisk_new,         windisk_destroy,   windisk_busy_stub, windisk_open,      windisk_refresh_open,
    windisk_close,       windisk_refresh_close, windisk_read,  windisk_write,     windisk_sync,
    windisk_sync,        windisk_check,     windisk_probe_all, nullptr,           nullptr,
};
PedDiskArchOps disk_ops = {return_zero_stub, partition_busy_stub, disk_commit_stub};
const windisk_architecture architecture = {&disk_ops, &device_ops};

}  // namespace

// ---- rehearsal ----

void disk_rehearsal::overlay(void* buffer, int64_t first, int64_t count) const {
    auto* out = static_cast<uint8_t*>(buffer);
    // Starts at the chunk that contains first, even when first lies in its middle. Reading 4
    // sectors from 126 visits chunks 0 and 1 and stops at chunk 2, whose base 256 is past the end
    // at 130.
    for (auto it = chunks_.lower_bound(first / kChunkSectors); it != chunks_.end(); ++it) {
        const int64_t base = it->first * kChunkSectors;
        if (base >= first + count) break;
        for (int64_t i = 0; i < kChunkSectors; ++i) {
            const int64_t s = base + i;
            if (s < first || s >= first + count || !it->second->held[i]) continue;
            std::memcpy(out + (s - first) * 512, it->second->data + i * 512, 512);
        }
    }
}

bool disk_rehearsal::hold(const void* buffer, int64_t first, int64_t count) {
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (int64_t s = first; s < first + count; ++s) {
        std::unique_ptr<chunk>& c = chunks_[s / kChunkSectors];
        if (!c) {
            // The lookup above has already added an empty entry, so size() counts the new chunk.
            // With a limit of 262144 bytes and 65536 a chunk, the fifth one gives 327680 and is
            // refused. The entry is erased because the other methods dereference every chunk in
            // the map; sectors copied earlier in this call stay held.
            if ((chunks_.size()) * sizeof(chunk::data) > max_bytes_) {
                chunks_.erase(s / kChunkSectors);
                overflowed_ = true;
                return false;
            }
            c = std::make_unique<chunk>();
        }
        const int64_t i = s % kChunkSectors;
        std::memcpy(c->data + i * 512, in + (s - first) * 512, 512);
        c->held[i] = true;
    }
    return true;
}

bool disk_rehearsal::for_each_run(
    const std::function<bool(int64_t first, int64_t count, const uint8_t* data)>& fn) const {
    for (const auto& [index, c] : chunks_) {
        for (int64_t i = 0; i < kChunkSectors;) {
            if (!c->held[i]) {
                ++i;
                continue;
            }
            // A run ends at the chunk's border, since data is contiguous only within one chunk:
            // held sectors 127 and 128 arrive as two runs of one sector.
            int64_t end = i;
            while (end < kChunkSectors && c->held[end]) ++end;
            if (!fn(index * kChunkSectors + i, end - i, c->data + i * 512)) return false;
            i = end;
        }
    }
    return true;
}

// Goes straight to windisk_io, so neither an attached rehearsal nor disk_written takes part. The
// flush is reached only when every run was written.
bool disk_rehearsal::apply(windisk_io::handle disk) const {
    return for_each_run([disk](int64_t first, int64_t count, const uint8_t* data) {
               return windisk_io::write(disk, data, first, count);
           }) &&
           windisk_io::flush(disk);
}

// ---- start-up ----

void startup_partition_library() {
    install_exception_handler();
    // Devices made by another back end would carry a different arch_specific, which windisk_of
    // would misread; if one exists, the library keeps the back end it has.
    if (PARTUTIL_CHECK(ped_device_get_next(nullptr) == nullptr)) ped_architecture = &architecture;
}

void shutdown_partition_library() {
    // Freeing comes before the handler is removed, so that exceptions raised while devices are
    // destroyed still reach it.
    ped_device_free_all();
    uninstall_exception_handler();
}

windisk_specific* windisk_of(const PedDevice* dev) { return static_cast<windisk_specific*>(dev->arch_specific); }

// ---- device operations ----

PedDevice* windisk_new(const char* path) {
    if (!PARTUTIL_CHECK(path != nullptr)) return nullptr;
    auto* dev = static_cast<PedDevice*>(ped_malloc(sizeof(PedDevice)));
    if (!dev) return nullptr;  // the library raised "Out of memory."
    // Zeroed so that windisk_destroy can take a half-built record: null strings are harmless to
    // free, and a null arch_specific is skipped.
    std::memset(dev, 0, sizeof(*dev));
    dev->path = strdup(path);
    dev->model = strdup("Physical disk");
    dev->arch_specific = new (std::nothrow) windisk_specific{windisk_io::invalid_handle()};
    if (!dev->path || !dev->model || !dev->arch_specific) {
        ped_exception_throw(PED_EXCEPTION_FATAL, PED_EXCEPTION_CANCEL, "Out of memory.");
        windisk_destroy(dev);
        return nullptr;
    }
    dev->type = PED_DEVICE_IDE;
    // Opened through the library rather than by windisk_open, because the library keeps
    // open_count, which the probe requires to be above zero. The matching close below puts the
    // handle back to invalid_handle().
    if (!ped_device_open(dev)) {
        windisk_destroy(dev);
        return nullptr;
    }
    const int probed = windisk_probe(dev);
    ped_device_close(dev);
    if (!probed) {
        windisk_destroy(dev);
        return nullptr;
    }
    return dev;
}

// The library hands a device back here to be freed.
void windisk_destroy(PedDevice* dev) {
    if (windisk_specific* s = windisk_of(dev)) {
        windisk_io::close(s->handle);
        delete s;
    }
    std::free(dev->path);
    std::free(dev->model);
    std::free(dev);
}

PedSector windisk_get_length(const PedDevice* dev) {
    if (!PARTUTIL_CHECK(dev->open_count > 0) || !sector_size_ok(dev)) return 0;
    return static_cast<PedSector>(windisk_io::length_bytes(windisk_of(dev)->handle) / dev->sector_size);
}

int windisk_probe(PedDevice* dev) {
    dev->sector_size = kSectorSize;
    dev->phys_sector_size = kSectorSize;
    if (!PARTUTIL_CHECK(dev->open_count)) return 0;
    dev->length = windisk_get_length(dev);
    if (dev->length == 0) return 0;
    dev->bios_geom.heads = kBiosHeads;
    dev->bios_geom.sectors = kBiosSectors;
    // Rounds down to whole cylinders of 255 * 63 = 16065 sectors: 16065000 sectors give 1000
    // cylinders, one sector fewer gives 999.
    dev->bios_geom.cylinders = static_cast<int>(dev->length / (kBiosHeads * kBiosSectors));
    uint32_t heads = 0, sectors = 0;
    // A zero from the drive would divide by zero below, so it counts as no geometry and the BIOS
    // values are used instead.
    if (windisk_io::drive_geometry(windisk_of(dev)->handle, &heads, &sectors) && heads && sectors) {
        dev->hw_geom.heads = static_cast<int>(heads);
        dev->hw_geom.sectors = static_cast<int>(sectors);
        dev->hw_geom.cylinders = static_cast<int>(dev->length / (static_cast<PedSector>(heads) * sectors));
    } else {
        dev->hw_geom = dev->bios_geom;
    }
    return 1;
}

int windisk_open(PedDevice* dev) {
    windisk_specific* s = windisk_of(dev);
    // An open handle is kept: the drive is opened without sharing, so a second open would fail
    // against our own first one.
    if (s->handle == windisk_io::invalid_handle()) {
        s->handle = windisk_io::open_unshared(dev->path);
        if (s->handle == windisk_io::invalid_handle()) return 0;
    }
    dev->read_only = 0;
    return 1;
}

int windisk_close(PedDevice* dev) {
    windisk_specific* s = windisk_of(dev);
    if (s->handle == windisk_io::invalid_handle()) return 1;
    if (!dev->read_only) dev->dirty = 0;
    windisk_io::close(s->handle);
    s->handle = windisk_io::invalid_handle();
    return 1;
}

int windisk_refresh_close(PedDevice* dev) {
    if (!dev->read_only) dev->dirty = 0;
    return 1;
}

int windisk_read(const PedDevice* dev, void* buffer, PedSector start, PedSector count) {
    if (!sector_size_ok(dev) || !PARTUTIL_CHECK(!dev->external_mode)) return 0;
    if (count == 0) return 1;
    const windisk_specific* s = windisk_of(dev);
    if (!windisk_io::read(s->handle, buffer, start, count)) return 0;
    // The disk is read first even when every sector is held, so a failed disk read fails the call
    // during a rehearsal too.
    if (s->rehearsal) s->rehearsal->overlay(buffer, start, count);
    return 1;
}

int windisk_write(PedDevice* dev, const void* buffer, PedSector start, PedSector count) {
    if (!sector_size_ok(dev) || !PARTUTIL_CHECK(!dev->external_mode)) return 0;
    if (count == 0) return 1;
    windisk_specific* s = windisk_of(dev);
    if (s->rehearsal) {
        if (s->rehearsal->hold(buffer, start, count)) return 1;
        std::printf("The resize writes more than %llu MiB, more than can be held back to check it first\n",
                    static_cast<unsigned long long>(s->rehearsal->max_bytes() >> 20));
        return 0;
    }
    // Set before the attempt, so a write that fails or is cut short still counts as having touched
    // the disk. Held writes return above and leave it alone.
    if (s->disk_written) *s->disk_written = true;
    return windisk_io::write(s->handle, buffer, start, count) ? 1 : 0;
}

int windisk_sync(PedDevice* dev) {
    const windisk_specific* s = windisk_of(dev);
    // Held writes have not reached the disk, so there is nothing to flush; disk_rehearsal::apply
    // does its own flush.
    if (dev->read_only || s->rehearsal) return 1;
    return windisk_io::flush(s->handle) ? 1 : 0;
}
