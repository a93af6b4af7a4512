/*
 * Turns a physical drive into a tree of partition nodes and answers questions from it. Open runs
 * the steps in order: the handle, the table sectors, the volume data for the nodes, then the model
 * text and the drive layout. Primary and extended partitions form the top list, and an extended
 * node carries its logical partitions as children. Lookups by number or letter go through one
 * flattened view of that tree, so they need a table read first. Failures come back as Windows
 * error codes, and several helpers also set the last error because Open reads it from there.
 */
#include "disk/Disk.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "disk/records/EbrWalker.h"
#include "disk/records/PartitionTypes.h"

namespace {

// The layout's head (partition count, signature) comes before its entries.
constexpr uint32_t kLayoutHeadSize = offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry);
// The buffer starts here and doubles while the driver reports it as too small: 1024, 2048 and so
// on, reaching the limit of 1048576 bytes after ten doublings.
constexpr uint32_t kFirstLayoutSize = 1024;
// Far above any real layout (4 + 4 per EBR): a driver that keeps asking for more ends here.
constexpr uint32_t kLayoutSizeMax = 1u << 20;

// Returns null when memory runs out, and otherwise a node the caller must link or delete. The
// start is copied as it stands, so a caller that wants another base than the raw table value has
// to change the entry first, as Read_Extend_Partition does.
PartitionNode* NewNode(const PartitionTableEntry& entry, int32_t number) {
    PartitionNode* node = new (std::nothrow) PartitionNode;
    if (node == nullptr) return nullptr;
    node->entry = entry;
    node->partitionNumber = number;
    node->start = entry.startSector;
    node->length = entry.sectorCount;
    // A partition no volume recognises keeps its type name.
    if (IsExtendedType(entry.type))
        std::snprintf(node->name, sizeof(node->name), "EXTEND");
    else if (entry.type != 0)
        std::snprintf(node->name, sizeof(node->name), "%s", GetPartitionTypeName(entry.type));
    return node;
}

// Siblings are walked in a loop and children by recursion, so a long chain of logical partitions
// costs no stack depth. The next pointer is saved before the node that holds it is deleted.
void FreeList(PartitionNode* node) {
    while (node != nullptr) {
        PartitionNode* next = node->next;
        FreeList(node->firstChild);
        delete node;
        node = next;
    }
}

// Size from the length query, else from the geometry; 0 when both fail.
uint64_t DiskSizeOf(HANDLE handle) {
    GET_LENGTH_INFORMATION length{};
    DWORD returned = 0;
    // A short answer or a length of zero counts as a failure too, and falls through to the
    // geometry.
    if (DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length), &returned,
                        nullptr) &&
        returned >= sizeof(length) && length.Length.QuadPart != 0) {
        return static_cast<uint64_t>(length.Length.QuadPart);
    }
    DISK_GEOMETRY geometry{};
    returned = 0;
    if (DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof(geometry), &returned,
                        nullptr) &&
        returned >= sizeof(geometry)) {
        // The first factor is 64 bits wide, which keeps the whole product in 64 bits: 1024
        // cylinders * 255 * 63 * 512 is 8422686720, already too much for 32. A trailing part of a
        // cylinder is not counted, so this can come out below the real size.
        return static_cast<uint64_t>(geometry.Cylinders.QuadPart) * geometry.TracksPerCylinder *
               geometry.SectorsPerTrack * geometry.BytesPerSector;
    }
    return 0;
}

// With slots used, empty, used, empty the loop records emptySlot 1 and usedAfterEmpty 2; later
// slots do not replace what was found first. The slots are examined even without a signature, so
// the signature has to be tested before the slot numbers mean anything.
TableShape ShapeOf(const uint8_t* mbr) {
    TableShape shape;
    shape.signature = HasBootSignature(mbr);
    for (unsigned slot = 0; slot < MBR_ENTRY_COUNT; ++slot) {
        bool used = DecodePartitionEntry(mbr, slot).sectorCount != 0;
        if (!used && shape.emptySlot < 0) shape.emptySlot = static_cast<int>(slot);
        if (used && shape.emptySlot >= 0 && shape.usedAfterEmpty < 0) shape.usedAfterEmpty = static_cast<int>(slot);
    }
    return shape;
}

}  // namespace

// The signature comes first because slot findings from a sector without one are meaningless. Slots
// are stored from 0 and printed from 1, so emptySlot 1 and usedAfterEmpty 2 read as slot 3 after
// the empty slot 2.
std::string CDisk::UncarriedTableReason() const {
    char line[256];
    if (!m_tableShape.signature) {
        std::snprintf(line, sizeof(line), "disk %d is not partitioned: its MBR has no 0x55AA signature.\n",
                      m_diskNumber);
        return line;
    }
    if (m_tableShape.usedAfterEmpty >= 0) {
        std::snprintf(line, sizeof(line),
                      "disk %d has a partition in MBR slot %d after the empty slot %d: an image holds the slots "
                      "up to the first empty one only.\n",
                      m_diskNumber, m_tableShape.usedAfterEmpty + 1, m_tableShape.emptySlot + 1);
        return line;
    }
    return std::string();
}

std::string PhysicalDriveName(int32_t diskNumber) {
    char name[64];
    std::snprintf(name, sizeof(name), "\\\\.\\PHYSICALDRIVE%d", diskNumber);
    return name;
}

std::string VolumeDeviceName(char letter) {
    char name[16];
    // There is no backslash after the colon: with one, the name would mean the root directory
    // instead of the volume device that the control codes need.
    std::snprintf(name, sizeof(name), "\\\\.\\%c:", letter);
    return name;
}

CDisk::~CDisk() {
    FreePartitions();
    m_file.Close();
}

// Pointers handed out by LeafPartitions and FindPartition dangle after this. Resetting the head
// makes a second call harmless, such as the one in the destructor.
void CDisk::FreePartitions() {
    FreeList(m_firstPartition);
    m_firstPartition = nullptr;
}

// All or nothing: a transfer of fewer sectors than asked is reported as 0, so callers need only
// compare with the full count.
DWORD CDisk::ReadSectors(void* buffer, uint32_t sector, uint32_t count) {
    return m_file.ReadSectors(buffer, static_cast<ULONGLONG>(sector), count) == count ? count : 0;
}

DWORD CDisk::WriteSectors(const void* buffer, uint32_t sector, uint32_t count) {
    return m_file.WriteSectors(buffer, static_cast<ULONGLONG>(sector), count) == count ? count : 0;
}

DWORD CDisk::ReadSectorsAt(void* buffer, uint64_t sector, uint32_t count) {
    // The sum is the sector after the last one touched, so it may equal 2^32: sector 4294967295
    // with count 1 passes, with count 2 it fails. Checking before the cast keeps a large number
    // from wrapping round to a sector near the start of the disk.
    if (sector + count > 0x100000000ull) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return ReadSectors(buffer, static_cast<uint32_t>(sector), count);
}

// Refusing matters even more here than for reading, since a wrapped sector number would overwrite
// the front of the disk.
DWORD CDisk::WriteSectorsAt(const void* buffer, uint64_t sector, uint32_t count) {
    if (sector + count > 0x100000000ull) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return WriteSectors(buffer, static_cast<uint32_t>(sector), count);
}

int CDisk::OpenHandle(DWORD access, DWORD share) {
    // An open handle is kept with the access and sharing it already has. OpenForReading depends on
    // this: the later call from ReadPartitionTable asks for write access by default, but finds the
    // read-only handle and leaves it.
    if (m_file.handle != INVALID_HANDLE_VALUE) return 0;
    std::string name = PhysicalDriveName(m_diskNumber);
    // Unbuffered access requires transfers in whole sectors, and write-through keeps written data
    // from lingering in the system cache.
    HANDLE handle = CreateFileA(name.c_str(), access, share, nullptr, OPEN_EXISTING,
                                FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastErrorOr(ERROR_OPEN_FAILED);
    m_file.handle = handle;
    m_file.path = name;
    m_file.access = access;
    return 0;
}

int CDisk::OpenForReading(int32_t diskNumber) {
    m_diskNumber = diskNumber;
    if (diskNumber >= 0) {
        // This has to come before Open, which would otherwise open the drive for writing and share
        // it for writing. A negative number skips it, so the sectors must then come from somewhere
        // other than a drive opened here.
        int result = OpenHandle(GENERIC_READ, FILE_SHARE_READ);
        if (result != 0) return result;
    }
    return Open(diskNumber);
}

// A failure to read the table ends the set-up. A failure of the model text or the layout does not:
// both are still tried, the tree stays usable, and the layout's error replaces the model's when
// both fail.
int CDisk::Open(int32_t diskNumber) {
    m_diskNumber = diskNumber;
    FreePartitions();
    int result = ReadPartitionTable();
    if (result != 0) return result;
    ReadVolumes();
    std::memset(m_model, 0, sizeof(m_model));
    if (ReadModel() != 0) result = LastErrorOr(ERROR_GEN_FAILURE);
    if (ReadDriveLayout() != 0) result = LastErrorOr(ERROR_GEN_FAILURE);
    return result;
}

// Nodes are linked from m_firstPartition on without freeing what it held, so FreePartitions must
// run first, as Open does. After an error the nodes linked so far stay in the tree and are
// released with it.
int CDisk::ReadPartitionTable() {
    if (m_diskNumber >= 0) {
        int result = OpenHandle();
        if (result != 0) return result;
    }
    uint8_t mbr[SECTOR_SIZE];
    if (ReadSectors(mbr, 0, 1) != 1) return LastErrorOr(ERROR_READ_FAULT);
    m_tableShape = ShapeOf(mbr);
    // Without its signature the sector is no partition table, as the drive layout says.
    if (!m_tableShape.signature) return 0;

    // tail points at the pointer to fill next, first the list head and then the last node's next
    // field, which keeps table order without a special case for the first node.
    PartitionNode** tail = &m_firstPartition;
    // Logical partitions are numbered on across extended partitions, as the image
    // header numbers them.
    int32_t nextNumber = 5;
    // Primary numbers follow the slot, logical ones start at 5 however few slots are used. A
    // primary, an extended with two logicals and an extended with one give 1, 2 (5, 6) and 3 (7).
    for (unsigned slot = 0; slot < MBR_ENTRY_COUNT; ++slot) {
        PartitionTableEntry entry = DecodePartitionEntry(mbr, slot);
        // An empty slot ends the table; a used slot behind it gets no node and is what ShapeOf
        // notes in usedAfterEmpty.
        if (entry.sectorCount == 0) break;
        PartitionNode* node = NewNode(entry, static_cast<int32_t>(slot + 1));
        if (node == nullptr) {
            std::printf("Read_Extend_Partition new error %d !\n", ERROR_NOT_ENOUGH_MEMORY);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        *tail = node;
        tail = &node->next;
        // The extended node is already linked at this point, so children read before an error are
        // still reached by FreePartitions.
        if (IsExtendedType(entry.type)) {
            int result = Read_Extend_Partition(node, &nextNumber);
            if (result != 0) {
                std::printf("Read_Extend_Partition error %d !\n", result);
                return result;
            }
        }
    }
    return 0;
}

// WalkEbrChain drives the work: it fetches each EBR through read, by its offset from the extended
// partition's start, and reports logical partitions to the observer, which appends them as
// children. *nextNumber moves on with each one, so the caller can pass it to the next extended
// partition.
int CDisk::Read_Extend_Partition(PartitionNode* extended, int32_t* nextNumber) {
    PartitionNode** tail = &extended->firstChild;
    int failure = 0;
    EbrReader read = [&](uint32_t offset, uint8_t* sector) {
        // The sum is made in 64 bits so that a bad offset in the chain is refused by ReadSectorsAt
        // instead of wrapping to a low sector.
        if (ReadSectorsAt(sector, static_cast<uint64_t>(extended->start) + offset, 1) != 1) {
            int code = LastErrorOr(ERROR_READ_FAULT);
            std::printf("read sector %d error  %d!\n", static_cast<int>(offset), code);
            return code;
        }
        return 0;
    };
    EbrWalkObserver observer;
    observer.onLogical = [&](const EbrLogical& logical) {
        // The observer returns nothing and cannot stop the walk, so after a failed allocation the
        // remaining partitions are passed over and the error is returned at the end.
        if (failure != 0) return;
        // The copy's start is rebased from its own EBR to the extended partition: an EBR at offset
        // 1000 whose entry starts at 63 gives 1063. A logical node's start therefore counts from
        // its parent's start, while a primary's counts from the disk's.
        PartitionTableEntry entry = logical.entry;
        // A start that 32 bits cannot hold is kept as their largest value: such a
        // partition lies past sector 2^32 - 1 either way, and is refused as one.
        uint64_t relative = logical.RelativeStart();
        entry.startSector = relative > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(relative);
        PartitionNode* node = NewNode(entry, (*nextNumber)++);
        if (node == nullptr) {
            std::printf("new failed(%d)!\n", ERROR_NOT_ENOUGH_MEMORY);
            failure = ERROR_NOT_ENOUGH_MEMORY;
            return;
        }
        node->parent = extended;
        *tail = node;
        tail = &node->next;
    };
    int result = WalkEbrChain(extended->length, read, observer);
    // An error of the walk itself takes precedence over a failed allocation.
    return result != 0 ? result : failure;
}

uint64_t CDisk::GetDiskSize() {
    if (m_file.handle == INVALID_HANDLE_VALUE) return 0;
    return DiskSizeOf(m_file.handle);
}

uint64_t GetPhysicalDiskSize(int32_t diskNumber) {
    std::string name = PhysicalDriveName(diskNumber);
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return 0;
    uint64_t size = DiskSizeOf(handle);
    CloseHandle(handle);
    return size;
}

// The sectors are packed without gaps: the MBR first, then the EBRs in the order the walk meets
// them, so one extended partition with three EBRs fills four sectors. After a read error *used is
// left untouched, so the result must be checked before it.
int CDisk::GetDiskPartMbr(uint8_t* buffer, int32_t size, int32_t* used) {
    if (size < static_cast<int32_t>(SECTOR_SIZE)) {
        *used = 0;
        return -1;
    }
    if (ReadSectors(buffer, 0, 1) != 1) return LastErrorOr(ERROR_READ_FAULT);
    int64_t filled = SECTOR_SIZE;
    uint8_t mbr[SECTOR_SIZE];
    std::memcpy(mbr, buffer, SECTOR_SIZE);

    bool tooSmall = false;
    for (unsigned slot = 0; slot < MBR_ENTRY_COUNT; ++slot) {
        PartitionTableEntry entry = DecodePartitionEntry(mbr, slot);
        if (entry.sectorCount == 0) break;
        if (!IsExtendedType(entry.type)) continue;
        EbrReader read = [&](uint32_t offset, uint8_t* sector) {
            if (ReadSectorsAt(sector, static_cast<uint64_t>(entry.startSector) + offset, 1) != 1)
                return LastErrorOr(ERROR_READ_FAULT);
            return 0;
        };
        EbrWalkObserver observer;
        observer.onEbr = [&](uint32_t, const uint8_t* sector) {
            // An exact fit is accepted: a buffer of two sectors takes the MBR and one EBR, and the
            // second EBR sets tooSmall. The walk goes on from there without copying anything.
            if (filled + SECTOR_SIZE > size) {
                tooSmall = true;
                return;
            }
            std::memcpy(buffer + filled, sector, SECTOR_SIZE);
            filled += SECTOR_SIZE;
        };
        int result = WalkEbrChain(entry.sectorCount, read, observer);
        // Tested before the walk's own result, so a buffer that is too small gives -1 even if a
        // later EBR could not be read.
        if (tooSmall) {
            *used = 0;
            return -1;
        }
        if (result != 0) return result;
    }
    *used = static_cast<int32_t>(filled);
    return 0;
}

// The vector is built anew at each call, but the nodes still belong to the tree and must not be
// deleted by the caller.
std::vector<PartitionNode*> CDisk::LeafPartitions() const {
    std::vector<PartitionNode*> leaves;
    for (PartitionNode* node = m_firstPartition; node != nullptr; node = node->next) {
        if (node->firstChild == nullptr) {
            leaves.push_back(node);
            continue;
        }
        for (PartitionNode* child = node->firstChild; child != nullptr; child = child->next) leaves.push_back(child);
    }
    return leaves;
}

// An extended partition that has logical ones is not found by its own number: with extended 2
// holding logical 5, asking for 2 gives null and asking for 5 gives the node.
PartitionNode* CDisk::FindPartition(int32_t number) {
    for (PartitionNode* node : LeafPartitions())
        if (node->partitionNumber == number) return node;
    return nullptr;
}

int32_t CDisk::GetPartitionNumber(char letter) {
    // Only the argument is folded to upper case, so the match relies on the nodes holding
    // upper-case letters. The 0 for no match cannot be mistaken for a partition, as numbers start
    // at 1.
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    for (PartitionNode* node : LeafPartitions())
        if (node->driveLetter == letter) return node->partitionNumber;
    return 0;
}

char CDisk::GetPartitionLetter(int32_t number) {
    PartitionNode* node = FindPartition(number);
    return node != nullptr ? node->driveLetter : 0;
}

// The test is a real open for reading and writing, so a drive that refuses such access counts as
// absent. The temporary object closes the handle again on return.
bool CDisk::DiskExists(int32_t diskNumber) {
    if (diskNumber < 0) return true;
    CDisk disk;
    disk.m_diskNumber = diskNumber;
    return disk.OpenHandle() == 0;
}

int CDisk::FlushVolume(PartitionNode* node) {
    if (node == nullptr) return -1;
    // A partition without a drive letter has no volume name to open here, and counts as done.
    if (node->driveLetter == ' ' || node->driveLetter == '?' || node->driveLetter == 0) return 0;
    std::string name = VolumeDeviceName(node->driveLetter);
    HANDLE volume = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE) return LastErrorOr(ERROR_OPEN_FAILED);
    int status = 0;
    // Dismounting makes Windows drop its view of the file system, so the next access mounts it
    // afresh from the disk. A failed dismount is tried again after 100 ms, for at most ten passes.
    for (int attempt = 0; attempt < 10; ++attempt) {
        DWORD returned = 0;
        if (!DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr)) break;
        status = 0;
        // The error is taken before the unlock, which could change the last error.
        if (!DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr))
            status = LastErrorOr(ERROR_GEN_FAILURE);
        DeviceIoControl(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
        if (status == 0) break;
        Sleep(100);
    }
    CloseHandle(volume);
    return status;
}

// Each failure sets the last error as well as returning it, since Open looks only at the former.
// m_driveLayout is replaced on success alone, so a failed call leaves the previous layout in
// place.
int CDisk::ReadDriveLayout() {
    if (m_file.handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return ERROR_INVALID_HANDLE;
    }
    // Starting from the size that sufficed last time usually spares the doubling on a repeated
    // read.
    uint32_t size = m_driveLayout.empty() ? kFirstLayoutSize : static_cast<uint32_t>(m_driveLayout.size());
    for (;;) {
        std::vector<uint8_t> buffer;
        try {
            buffer.assign(size, 0);
        } catch (const std::bad_alloc&) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        DWORD returned = 0;
        if (DeviceIoControl(m_file.handle, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, buffer.data(), size, &returned,
                            nullptr)) {
            // The entries the count claims must lie inside what came back.
            DRIVE_LAYOUT_INFORMATION head{};
            std::memcpy(&head, buffer.data(), kLayoutHeadSize);
            // Held in 64 bits so that a huge count from the driver cannot wrap the product below
            // and slip under the size.
            uint64_t count = head.PartitionCount;
            if (returned < kLayoutHeadSize || kLayoutHeadSize + count * sizeof(PARTITION_INFORMATION) > size) {
                SetLastError(ERROR_INVALID_DATA);
                return ERROR_INVALID_DATA;
            }
            m_driveLayout = std::move(buffer);
            return 0;
        }
        int code = LastErrorOr(ERROR_GEN_FAILURE);
        // Only a buffer that is too small is worth another pass; other errors end the loop at
        // once, and the size limit ends it for a driver that is never satisfied.
        if (code != ERROR_INSUFFICIENT_BUFFER || size >= kLayoutSizeMax) {
            SetLastError(static_cast<DWORD>(code));
            return code;
        }
        size *= 2;
    }
}

// The bytes are copied into a record instead of being cast, because a byte vector holds no such
// object to point at. Before a layout has been read the head is all zero.
DRIVE_LAYOUT_INFORMATION CDisk::DriveLayoutHead() const {
    DRIVE_LAYOUT_INFORMATION head{};
    if (m_driveLayout.size() >= kLayoutHeadSize) std::memcpy(&head, m_driveLayout.data(), kLayoutHeadSize);
    return head;
}

// The bound is the stored buffer, not the partition count, and the buffer is usually larger than
// the layout. Callers should take the number of entries from DriveLayoutHead.
PARTITION_INFORMATION CDisk::DriveLayoutEntry(uint32_t index) const {
    PARTITION_INFORMATION entry{};
    uint64_t at = kLayoutHeadSize + static_cast<uint64_t>(index) * sizeof(PARTITION_INFORMATION);
    if (at + sizeof(entry) <= m_driveLayout.size()) std::memcpy(&entry, m_driveLayout.data() + at, sizeof(entry));
    return entry;
}

int CDisk::ReadModel() {
    std::string name = PhysicalDriveName(m_diskNumber);
    // Asking for reading only while sharing both fits either way m_file may be open: it may hold
    // write access, which must be shared here, or it may share reading alone, which rules out
    // asking for more.
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastErrorOr(ERROR_OPEN_FAILED);
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    std::vector<uint8_t> out(10000, 0);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), out.data(),
                              static_cast<DWORD>(out.size()), &returned, nullptr);
    // Saved before CloseHandle, which could change the last error, and put back below for Open to
    // find.
    int code = ok ? 0 : LastErrorOr(ERROR_GEN_FAILURE);
    CloseHandle(handle);
    if (!ok) {
        SetLastError(static_cast<DWORD>(code));
        return code;
    }
    // The descriptor's text offsets count only when they came back; a text must start
    // inside what came back and end there.
    uint32_t limit = returned < out.size() ? returned : static_cast<uint32_t>(out.size());
    STORAGE_DEVICE_DESCRIPTOR descriptor{};
    std::memcpy(&descriptor, out.data(), sizeof(descriptor));
    // Too short an answer does not reach the product offset, so both offsets are cleared and the
    // model comes out empty.
    if (limit < offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset) + sizeof(DWORD)) {
        descriptor.VendorIdOffset = 0;
        descriptor.ProductIdOffset = 0;
    }
    auto textAt = [&](uint32_t offset) -> std::string {
        // Offset 0 means the device gives no such text. Otherwise the length is capped by what
        // came back: with a limit of 100 and an offset of 90, at most 10 characters are taken even
        // if no terminator follows.
        if (offset == 0 || offset >= limit) return std::string();
        const char* p = reinterpret_cast<const char*>(out.data()) + offset;
        return std::string(p, strnlen(p, limit - offset));
    };
    std::string vendor = textAt(descriptor.VendorIdOffset);
    std::string product = textAt(descriptor.ProductIdOffset);
    // Without a vendor the product stands alone, with no leading space. The text is then cut to 63
    // characters.
    std::string text = descriptor.VendorIdOffset != 0 ? vendor + " " + product : product;
    std::snprintf(m_model, sizeof(m_model), "%.63s", text.c_str());
    return 0;
}
