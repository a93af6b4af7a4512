/*
 * Serves sector reads, writes and Windows control codes on Linux block devices and disk image
 * files. Open of a disk or a volume must succeed first: it opens the descriptor and sets the
 * window that later calls use, with base as its start on the disk and bytes as its length. A
 * disk's window is the whole device and a volume's is one partition, so both share the same Read
 * and Write. A control call goes to CommonControl first and, if not handled there, to the codes of
 * the disk or volume. The file position and a disk's changing length are guarded by positionLock.
 */
#include "platform/storage/DiskDevice.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files/Files.h"
#include "platform/kernel/Failure.h"
#include "platform/storage/KernelUse.h"
#include "platform/storage/Storage.h"
#include "platform/kernel/WinError.h"

namespace platform {

namespace {

// The unit for alignment checks and reported geometry, whatever sector size the device itself has.
constexpr DWORD kSector = 512;
constexpr DWORD kHeads = 255;
constexpr DWORD kSectorsPerTrack = 63;
constexpr DWORD kErrorSectorNotFound = 27;

// Disks are written through to the device: a finished write survives a crash.
DWORD OpenDiskFile(const std::string& path, DWORD access, int* fd) {
    // Asking for write access opens the file for reading too, so the descriptor can do more than
    // the caller may; Read therefore checks the caller's access itself.
    DWORD want = ShareRelevantAccess(access);
    int flags = O_CLOEXEC | O_NOCTTY | ((want & GENERIC_WRITE) ? O_RDWR | O_DSYNC : O_RDONLY);
    for (;;) {
        *fd = open(path.c_str(), flags);
        if (*fd >= 0) return 0;
        if (errno != EINTR) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(errno);
    }
}

void FillGeometry(uint64_t bytes, DISK_GEOMETRY* g) {
    std::memset(g, 0, sizeof(*g));
    // One cylinder is 255 * 63 * 512 = 8,225,280 bytes and the division rounds down: 1 GiB gives
    // 130 cylinders. The product of the geometry can thus be smaller than the disk, and is 0 for
    // an image below one cylinder.
    g->Cylinders.QuadPart = static_cast<LONGLONG>(bytes / (static_cast<uint64_t>(kHeads) * kSectorsPerTrack * kSector));
    g->MediaType = FixedMedia;
    g->TracksPerCylinder = kHeads;
    g->SectorsPerTrack = kSectorsPerTrack;
    g->BytesPerSector = kSector;
}

}  // namespace

// ---- sector I/O ----

BOOL SectorDevice::Read(void* buffer, DWORD size, DWORD* done) {
    *done = 0;
    if (!(ShareRelevantAccess(access) & GENERIC_READ)) return Fail(ERROR_ACCESS_DENIED);
    // Held through the whole transfer, so that reading at the position and moving it are one step.
    // Two threads on one object get successive ranges, not the same one twice.
    std::lock_guard<std::mutex> g(positionLock);
    uint64_t at = static_cast<uint64_t>(position);
    // Raw devices move whole sectors at sector positions, as on Windows.
    if (at % kSector || size % kSector) return Fail(ERROR_INVALID_PARAMETER);
    // Reading at or past the end succeeds with 0 bytes; only the last error tells the caller why.
    if (at >= bytes) {
        SetLastError(ERROR_HANDLE_EOF);
        return TRUE;
    }
    // Clips at the end of the window: with 512 bytes left, a request for 1024 reads 512 and still
    // returns TRUE.
    uint64_t n = std::min<uint64_t>(size, bytes - at);
    auto* p = static_cast<uint8_t*>(buffer);
    uint64_t got = 0;
    while (got < n) {
        // The position counts from the start of the window, so base is added to reach the place on
        // the disk. pread may return less than asked, hence the loop.
        ssize_t r = pread(fd, p + got, n - got, static_cast<off_t>(base + at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // An error drops what earlier rounds read: the position stays and the count remains 0,
            // whereas Write reports its partial progress.
            SetLastErrorFromErrno();
            return FALSE;
        }
        // The file ended before the recorded length, so the read stops short instead of looping
        // forever.
        if (r == 0) break;
        got += static_cast<uint64_t>(r);
    }
    position = static_cast<LONGLONG>(at + got);
    *done = static_cast<DWORD>(got);
    // Compares with the requested size, not the clipped one, so both a clipped read and a file
    // that ended early set the end-of-file code.
    if (got < size) SetLastError(ERROR_HANDLE_EOF);
    return TRUE;
}

BOOL SectorDevice::Write(const void* buffer, DWORD size, DWORD* done) {
    *done = 0;
    if (!(ShareRelevantAccess(access) & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> g(positionLock);
    uint64_t at = static_cast<uint64_t>(position);
    if (at % kSector || size % kSector) return Fail(ERROR_INVALID_PARAMETER);
    // Never past the end: that would grow an image file instead of failing as a disk does.
    if (at > bytes || size > bytes - at) return Fail(kErrorSectorNotFound);
    // From here on the whole request fits; unlike Read, nothing is clipped. Testing at > bytes
    // first keeps the subtraction bytes - at from wrapping around.
    const auto* p = static_cast<const uint8_t*>(buffer);
    uint64_t put = 0;
    while (put < size) {
        ssize_t r = pwrite(fd, p + put, size - put, static_cast<off_t>(base + at + put));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // A write of 0 bytes sets no errno, so one is supplied; otherwise the caller would get
            // a stale error.
            if (r == 0) errno = ENOSPC;
            SetLastErrorFromErrno();
            // Earlier rounds have already reached the disk, so the position and count include them
            // even though the call fails.
            position = static_cast<LONGLONG>(at + put);
            *done = static_cast<DWORD>(put);
            return FALSE;
        }
        put += static_cast<uint64_t>(r);
    }
    position = static_cast<LONGLONG>(at + put);
    *done = static_cast<DWORD>(put);
    return TRUE;
}

BOOL SectorDevice::GetSize(LONGLONG* size) {
    *size = static_cast<LONGLONG>(bytes);
    return TRUE;
}

// As in GetSize, this is the length of the window: for a volume the partition, not the disk around
// it.
BOOL SectorDevice::Length(LONGLONG* length) {
    *length = static_cast<LONGLONG>(bytes);
    return TRUE;
}

BOOL SectorDevice::Truncate(LONGLONG) { return Fail(ERROR_INVALID_FUNCTION); }

// Returns true when the code was handled, with the outcome in ok, which may be a failure. False
// means the code is unknown here and the caller should try its own; ok then says nothing. A case
// that breaks out of the switch ends as ERROR_INSUFFICIENT_BUFFER.
bool SectorDevice::CommonControl(DWORD code, void* out, DWORD outSize, DWORD* returned, BOOL* ok) {
    *ok = TRUE;
    bool readable = (ShareRelevantAccess(access) & GENERIC_READ) != 0;
    switch (code) {
        case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
            if (!out || outSize < sizeof(DISK_GEOMETRY)) break;
            DISK_GEOMETRY g;
            // Uses diskBytes, so a volume reports the geometry of its whole disk, while the length
            // query below uses bytes and reports the partition.
            FillGeometry(diskBytes, &g);
            // Built locally and copied as bytes, because the caller's buffer need not be aligned
            // for the record.
            std::memcpy(out, &g, sizeof(g));
            *returned = sizeof(g);
            return true;
        }
        case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
            // The part before Data is enough for success. A buffer between that and the full
            // record gets as many bytes as fit, and Data itself is left zero.
            constexpr DWORD head = offsetof(DISK_GEOMETRY_EX, Data);
            if (!out || outSize < head) break;
            DISK_GEOMETRY_EX g;
            std::memset(&g, 0, sizeof(g));
            FillGeometry(diskBytes, &g.Geometry);
            g.DiskSize.QuadPart = static_cast<LONGLONG>(diskBytes);
            *returned = std::min<DWORD>(outSize, sizeof(g));
            std::memcpy(out, &g, *returned);
            return true;
        }
        case IOCTL_DISK_GET_LENGTH_INFO: {
            // Of the codes handled here, this one alone demands read access; geometry and
            // partition queries work without it.
            if (!readable) {
                *ok = Fail(ERROR_ACCESS_DENIED);
                return true;
            }
            if (!out || outSize < sizeof(GET_LENGTH_INFORMATION)) break;
            GET_LENGTH_INFORMATION l;
            l.Length.QuadPart = static_cast<LONGLONG>(bytes);
            std::memcpy(out, &l, sizeof(l));
            *returned = sizeof(l);
            return true;
        }
        case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
            if (!out || outSize < sizeof(STORAGE_DEVICE_NUMBER)) break;
            STORAGE_DEVICE_NUMBER n;
            n.DeviceType = FILE_DEVICE_DISK;
            n.DeviceNumber = static_cast<DWORD>(diskNumber);
            n.PartitionNumber = partition.number;
            std::memcpy(out, &n, sizeof(n));
            *returned = sizeof(n);
            return true;
        }
        case IOCTL_DISK_GET_PARTITION_INFO:
            if (!out || outSize < sizeof(PARTITION_INFORMATION)) break;
            FillPartitionInformation(partition, out);
            *returned = sizeof(PARTITION_INFORMATION);
            return true;
        case IOCTL_DISK_GET_PARTITION_INFO_EX:
            if (!out || outSize < sizeof(PARTITION_INFORMATION_EX)) break;
            FillPartitionInformationEx(partition, out);
            *returned = sizeof(PARTITION_INFORMATION_EX);
            return true;
        default:
            return false;
    }
    *ok = Fail(ERROR_INSUFFICIENT_BUFFER);
    return true;
}

// ---- disks ----

DWORD DiskObject::Open(int number, DWORD desired, DWORD shareMode) {
    if (!FindDisk(number, &entry_)) return ERROR_FILE_NOT_FOUND;
    if (DWORD err = OpenDiskFile(entry_.path, desired, &fd)) return err;
    // The type is checked on the open descriptor, not on the path, so it describes the very file
    // that will be used. Anything but a block device or regular file counts as not found.
    struct stat st;
    if (fstat(fd, &st) != 0) return Win32ErrorFromErrno(errno);
    blockDevice_ = S_ISBLK(st.st_mode);
    if (!blockDevice_ && !S_ISREG(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    // As Windows keeps raw writers out of mounted volumes: a writer that shares no writing
    // cannot have a disk the kernel writes through (a mounted partition, swap, a mapper).
    if (blockDevice_ && (ShareRelevantAccess(desired) & GENERIC_WRITE) && !(shareMode & FILE_SHARE_WRITE) &&
        KernelUsesDisk(st.st_rdev))
        return ERROR_SHARING_VIOLATION;
    if (DWORD err = shareLock_.Acquire(fd, desired, shareMode)) return err;
    // The fields are filled only after the access and sharing checks have passed.
    access = desired;
    share = shareMode;
    linuxPath = entry_.path;
    diskNumber = number;
    diskBytes = bytes = DiskFileLength(fd);
    base = 0;
    // A disk has no partition of its own, so a default entry with the full length stands in and
    // the partition queries describe the whole disk.
    partition = LayoutEntry();
    partition.length = bytes;
    return 0;
}

BOOL DiskObject::IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    *returned = 0;
    {
        // The length may change (an image file grown, a device resized); sector I/O of
        // other threads reads it under the same lock.
        std::lock_guard<std::mutex> g(positionLock);
        diskBytes = bytes = DiskFileLength(fd);
        partition.length = bytes;
        BOOL ok;
        // CommonControl reads the lengths just updated, so it runs under the lock and must not
        // take positionLock itself, as a std::mutex cannot be locked twice by one thread. The
        // codes below do not use those lengths and run without it.
        if (CommonControl(code, out, outSize, returned, &ok)) return ok;
    }
    switch (code) {
        case IOCTL_DISK_GET_DRIVE_LAYOUT:
        case IOCTL_DISK_GET_DRIVE_LAYOUT_EX:
            return GetDriveLayout(code == IOCTL_DISK_GET_DRIVE_LAYOUT_EX, out, outSize, returned);
        case IOCTL_DISK_UPDATE_PROPERTIES:
            // The layout is read afresh at every query; a block device also has Linux
            // re-read its table, which fails harmlessly while partitions are in use.
            if (blockDevice_) ioctl(fd, BLKRRPART);
            return TRUE;
        case IOCTL_STORAGE_QUERY_PROPERTY:
            return QueryProperty(in, inSize, out, outSize, returned);
        default:
            return Fail(ERROR_INVALID_FUNCTION);
    }
}

BOOL DiskObject::GetDriveLayout(bool extended, void* out, DWORD outSize, DWORD* returned) {
    if (!(ShareRelevantAccess(access) & GENERIC_READ)) return Fail(ERROR_ACCESS_DENIED);
    DiskLayout layout;
    if (DWORD err = ReadLayoutOf(fd, &layout)) return Fail(err);
    DWORD err = extended ? FillDriveLayoutEx(layout, out, outSize, returned)
                         : FillDriveLayout(layout, out, outSize, returned);
    return err ? Fail(err) : TRUE;
}

BOOL DiskObject::QueryProperty(const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    // Eight bytes cover PropertyId and QueryType, the only fields read, so a caller may leave out
    // the rest of the record.
    if (!in || inSize < 8) return Fail(ERROR_INVALID_PARAMETER);
    STORAGE_PROPERTY_QUERY q;
    std::memcpy(&q, in, 8);
    if (q.PropertyId != StorageDeviceProperty) return Fail(ERROR_INVALID_FUNCTION);
    // The question is only whether the property exists, so success needs no output buffer and
    // returns 0 bytes.
    if (q.QueryType == PropertyExistsQuery) return TRUE;
    if (q.QueryType != PropertyStandardQuery) return Fail(ERROR_INVALID_PARAMETER);
    std::vector<uint8_t> d = DeviceDescriptor();
    // Eight bytes reach through Version and Size, the least from which a caller can learn how
    // large a buffer to bring next time.
    if (!out || outSize < 8) return Fail(ERROR_INSUFFICIENT_BUFFER);
    // As Windows: what fits, so that a caller can learn the size from the head.
    *returned = std::min<DWORD>(outSize, static_cast<DWORD>(d.size()));
    std::memcpy(out, d.data(), *returned);
    return TRUE;
}

std::vector<uint8_t> DiskObject::DeviceDescriptor() {
    std::string vendor = entry_.vendor, product = entry_.product;
    // A mapped block device without a text of its own reports what sysfs knows.
    if (blockDevice_ && vendor.empty() && product.empty()) ReadBlockDeviceModel(fd, &vendor, &product);
    // Falls back to the file name, so the product text is not left empty: /images/a.img gives
    // a.img. Without a slash, rfind returns npos, and npos + 1 is 0, which keeps the whole path.
    if (product.empty()) product = entry_.path.substr(entry_.path.rfind('/') + 1);
    // The descriptor, then the vendor and product texts with their terminators.
    std::vector<uint8_t> d(sizeof(STORAGE_DEVICE_DESCRIPTOR), 0);
    // Filled apart from the vector and copied in last, since appending can move the vector's
    // memory and the size is known only at the end. With a header of S bytes, vendor ABC and
    // product DISK, the offsets are S and S + 4 and the size is S + 9. Without a vendor its offset
    // stays 0.
    STORAGE_DEVICE_DESCRIPTOR h;
    std::memset(&h, 0, sizeof(h));
    h.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
    if (!vendor.empty()) {
        h.VendorIdOffset = static_cast<DWORD>(d.size());
        d.insert(d.end(), vendor.begin(), vendor.end());
        d.push_back(0);
    }
    h.ProductIdOffset = static_cast<DWORD>(d.size());
    d.insert(d.end(), product.begin(), product.end());
    d.push_back(0);
    h.Size = static_cast<DWORD>(d.size());
    h.BusType = blockDevice_ ? 0 : 0x0F;  // unknown, or a file-backed (virtual) disk
    std::memcpy(d.data(), &h, sizeof(h));
    return d;
}

// ---- volumes ----

DWORD VolumeObject::Open(PartitionRef ref, DWORD desired) {
    VolumeInfo info;
    if (DWORD err = ProbeVolume(ref, &info)) return err;
    if (DWORD err = OpenDiskFile(info.disk.path, desired, &fd)) return err;
    access = desired;
    linuxPath = info.disk.path;
    diskNumber = ref.disk;
    diskBytes = DiskFileLength(fd);
    partition = info.entry;
    // These two set the window for Read and Write: with a partition at byte 1,048,576, volume
    // position 0 is that byte of the disk and the partition's length is the limit.
    base = info.entry.offset;
    bytes = info.entry.length;
    return 0;
}

BOOL VolumeObject::IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    *returned = 0;
    BOOL ok;
    // No lock here, unlike for a disk: a volume's length is taken once in Open and is not measured
    // again.
    if (CommonControl(code, out, outSize, returned, &ok)) return ok;
    switch (code) {
        // All three come down to flushing the file. No lock state is kept, so unlocking succeeds
        // without an earlier lock. EINVAL and EROFS count as success, for a descriptor that cannot
        // be synced or a read-only one.
        case FSCTL_LOCK_VOLUME:
        case FSCTL_DISMOUNT_VOLUME:
        case FSCTL_UNLOCK_VOLUME:
            // Nothing of the volume is cached here; what was written reaches the disk.
            if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
                SetLastErrorFromErrno();
                return FALSE;
            }
            return TRUE;
        case FSCTL_GET_VOLUME_BITMAP:
            return GetBitmap(in, inSize, out, outSize, returned);
        default:
            return Fail(ERROR_INVALID_FUNCTION);
    }
}

BOOL VolumeObject::GetBitmap(const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    constexpr DWORD head = offsetof(VOLUME_BITMAP_BUFFER, Buffer);
    if (!in || inSize < sizeof(STARTING_LCN_INPUT_BUFFER)) return Fail(ERROR_INVALID_PARAMETER);
    if (!out || outSize < head) return Fail(ERROR_INSUFFICIENT_BUFFER);
    STARTING_LCN_INPUT_BUFFER start;
    std::memcpy(&start, in, sizeof(start));
    VolumeFacts facts;
    if (!ReadVolumeFacts(fd, partition, &facts)) return Fail(ERROR_UNRECOGNIZED_VOLUME);
    // A start equal to the cluster count is refused too, so at least one cluster remains to
    // report.
    if (start.StartingLcn.QuadPart < 0 || static_cast<uint64_t>(start.StartingLcn.QuadPart) >= facts.clusters)
        return Fail(ERROR_INVALID_PARAMETER);
    // Windows starts the answer at the byte that holds the starting cluster.
    uint64_t first = static_cast<uint64_t>(start.StartingLcn.QuadPart) / 8 * 8;
    // With 100 clusters and a start of 21, first is 16, count is 84 and need is (84 + 7) / 8 = 11
    // bytes, copied from byte 2 of the bitmap.
    uint64_t count = facts.clusters - first;
    uint64_t need = (count + 7) / 8;
    // Cannot wrap, because a buffer smaller than head was refused above.
    uint64_t room = outSize - head;
    uint64_t n = std::min(need, room);
    VOLUME_BITMAP_BUFFER h;
    h.StartingLcn.QuadPart = static_cast<LONGLONG>(first);
    // Counts all clusters from first to the end of the volume, not just those whose bits fit in
    // the buffer.
    h.BitmapSize.QuadPart = static_cast<LONGLONG>(count);
    auto* bytesOut = static_cast<uint8_t*>(out);
    std::memcpy(bytesOut, &h, head);
    std::memcpy(bytesOut + head, facts.bitmap.data() + first / 8, n);
    *returned = static_cast<DWORD>(head + n);
    // The part that fits is already delivered and counted although the call fails. A caller
    // continues at first + n * 8: after 4 bytes from cluster 16, the next start is 48.
    if (n < need) return Fail(ERROR_MORE_DATA);
    return TRUE;
}

}  // namespace platform
