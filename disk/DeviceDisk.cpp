/*
 * Reads a disk into buffers of sector records and writes such records back to a disk. OpenRead
 * opens the disk and checks its partitions; ReadData then sends the first 128 sectors and the
 * selected partitions, by used clusters where a volume bitmap can be had and otherwise sector by
 * sector. Records gather in m_currentBuffer, which comes from the control's idle buffers and is
 * handed on when filled. For writing, OpenWrite supplies the image file by which WriteData places
 * records, and EndWrite comes last, restoring the partition table sectors before FixDisk. A
 * negative disk number means no disk is touched.
 */
#include "disk/DeviceDisk.h"

#include <cstring>
#include <new>

#include "disk/Devices.h"
#include "disk/DiskFix.h"
#include "disk/ReadBuffer.h"
#include "disk/Volume.h"
#include "disk/records/EbrWalker.h"
#include "imagestore/DataFile.h"
#include "imagestore/DiskDataFile.h"
#include "platform/kernel/LittleEndian.h"
#include "runtime/LogFile.h"

using platform::GetU16Le;
using platform::GetU32Le;
using platform::GetU64Le;

namespace {

// Sent as partition 0, with offsets counted from the start of the disk, before any partition.
constexpr uint32_t kFirstSectors = 128;
// An internal result for a reading that was stopped. It travels up through the read methods like
// an error so that they all unwind, and ReadData turns it into 0, because a stop is not a failure.
constexpr int kStopped = -100;

// Whole sectors that one more record can carry in the buffer.
uint32_t SectorRoom(const data_queue* buffer) {
    uint32_t free = buffer->FreeRoom();
    // The comparison comes before the subtraction, which is unsigned and would wrap. With room for
    // the header and 1300 bytes more, the result is 2 sectors.
    return free > DISK_BLOCK_HEADER_SIZE ? (free - DISK_BLOCK_HEADER_SIZE) / SECTOR_SIZE : 0;
}

// A '?' counts as no letter: ReadPartition leaves it in the node after taking back a temporary
// one.
bool HasLetter(char letter) { return letter != 0 && letter != ' ' && letter != '?'; }

// A disk is never read and written at once: a second job on it fails with 32.
void LogInUse(int32_t diskNumber, int error) {
    if (error == ERROR_SHARING_VIOLATION)
        g_LogFile.WriteLog(LOG_ERR, "disk %d is in use: another program reads or writes it.\n", diskNumber);
}

const char* kStars = "*****************************************\n";

}  // namespace

// Returns the distance from the start of the partition to the first cluster, in 512-byte sectors,
// or 0 if the boot sector makes no sense. With 512-byte sectors, 1 reserved, 2 FATs of 250 and 512
// root entries, it is 1 + 500 + 32 = 533.
uint32_t FatDataStart(const uint8_t* boot) {
    if (!HasBootSignature(boot)) return 0;
    uint32_t bytesPerSector = GetU16Le(boot + 11);
    uint32_t reserved = GetU16Le(boot + 14);
    uint32_t fats = boot[16];
    uint32_t rootEntries = GetU16Le(boot + 17);
    uint32_t fatSize = GetU16Le(boot + 22);
    // FAT32 leaves the 16-bit size at 0 and keeps its FAT size in the 32-bit field at offset 36.
    if (fatSize == 0) fatSize = GetU32Le(boot + 36);
    // These checks also protect the division by bytesPerSector below.
    if (bytesPerSector < 512 || bytesPerSector % 512 != 0 || bytesPerSector > 4096 || reserved == 0 || fats == 0 ||
        fatSize == 0)
        return 0;
    // Computed in 64 bits, since the FAT count times a 32-bit size can overflow 32. The root
    // directory, 32 bytes an entry, is rounded up to whole sectors; FAT32 has 0 entries there and
    // adds nothing.
    uint64_t sectors = reserved + static_cast<uint64_t>(fats) * fatSize +
                       (static_cast<uint64_t>(rootEntries) * 32 + bytesPerSector - 1) / bytesPerSector;
    // From the volume's own sectors to 512-byte ones: a volume with 4096-byte sectors multiplies
    // by 8.
    sectors *= bytesPerSector / 512;
    return sectors > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(sectors);
}

CKespDeviceBase* CreateWriteDiskDevice(int32_t diskNumber) {
    // Gives null when memory runs out. A disk that cannot be opened still gives a device, and the
    // failure comes out in OpenWrite.
    return new (std::nothrow) CKespDeviceDisk(diskNumber);
}

CKespDeviceBase* CreateReadDiskDevice(int32_t diskNumber, const std::vector<int32_t>& partitions) {
    return new (std::nothrow) CKespDeviceDisk(diskNumber, partitions);
}

CKespDeviceDisk::CKespDeviceDisk(int32_t diskNumber) : m_diskNumber(diskNumber) {
    if (diskNumber < 0) {
        g_LogFile.WriteLog(LOG_NOR, "write disk: no \n");
        return;
    }
    g_LogFile.WriteLog(LOG_NOR, "write disk %d: yes \n", diskNumber);
    // A constructor cannot return the result, so it is dropped here. On failure m_disk stays
    // empty, which makes OpenWrite try again and report the code.
    OpenWriteDisk();
}

// Only stores its arguments; the disk is opened in OpenRead. An empty partition list selects the
// whole disk.
CKespDeviceDisk::CKespDeviceDisk(int32_t diskNumber, const std::vector<int32_t>& partitions)
    : m_selectedNumbers(partitions), m_diskNumber(diskNumber) {}

int CKespDeviceDisk::OpenWriteDisk() {
    std::unique_ptr<CDisk> disk(new (std::nothrow) CDisk);
    if (!disk) {
        g_LogFile.WriteLog(LOG_ERR, "new failed(%d). \n", ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    disk->m_diskNumber = m_diskNumber;
    int result = disk->OpenHandle();
    if (result != 0) {
        g_LogFile.WriteLog(LOG_ERR, "open disk %d failed(%d). \n", m_diskNumber, result);
        LogInUse(m_diskNumber, result);
        return result;
    }
    // Set only after the handle has opened, so a non-null m_disk means a disk that can be written.
    m_disk = std::move(disk);
    return 0;
}

// ---- reading ----

int CKespDeviceDisk::OpenRead() {
    // Success without a disk: m_disk stays empty, and ReadData and GetDiskPartMbr then deliver
    // nothing.
    if (m_diskNumber < 0) {
        g_LogFile.WriteLog(LOG_NOR, "read disk: no \n");
        return 0;
    }
    std::unique_ptr<CDisk> disk(new (std::nothrow) CDisk);
    if (!disk) {
        g_LogFile.WriteLog(LOG_ERR, "new failed(%d). \n", ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Reading and writing one disk at once would image what is half written.
    int result = disk->OpenForReading(m_diskNumber);
    if (result != 0) {
        g_LogFile.WriteLog(LOG_ERR, "open disk %d failed(%d). \n", m_diskNumber, result);
        LogInUse(m_diskNumber, result);
        return result;
    }
    std::string uncarried = disk->UncarriedTableReason();
    if (!uncarried.empty()) {
        // The reason is passed as an argument and not as the format, so a percent sign in it does
        // no harm.
        g_LogFile.WriteLog(LOG_ERR, "%s", uncarried.c_str());
        return -1;
    }
    m_disk = std::move(disk);
    g_LogFile.WriteLog(LOG_NOR, kStars);
    g_LogFile.WriteLog(LOG_NOR, "read disk %d (%s)\n", m_diskNumber, m_disk->m_model);
    // Nodes from an earlier call came from the CDisk that the assignment above has replaced, so
    // their pointers must not be kept.
    m_selectedPartitions.clear();
    for (int32_t number : m_selectedNumbers) {
        PartitionNode* node = m_disk->FindPartition(number);
        if (node == nullptr) {
            g_LogFile.WriteLog(LOG_ERR, "partition %d is not exist!\n", number);
            return -1;
        }
        g_LogFile.WriteLog(LOG_NOR, "volume %C: partition %d \n", node->driveLetter, number);
        m_selectedPartitions.push_back(node);
    }
    g_LogFile.WriteLog(LOG_NOR, kStars);
    // Every partition must have its place in the image, which counts sectors in 32 bits:
    // the header keeps the whole table, selected or not, and a reader refuses a table
    // with a partition it cannot place.
    for (PartitionNode* node : m_disk->LeafPartitions()) {
        if (node->EndsWithin32Bits()) continue;
        g_LogFile.WriteLog(LOG_ERR, "partition %d lies past sector 4294967295, which a disk image cannot hold.\n",
                           node->partitionNumber);
        return ERROR_INVALID_PARAMETER;
    }
    return 0;
}

uint64_t CKespDeviceDisk::GetSize() { return m_disk ? m_disk->GetDiskSize() : 0; }

int CKespDeviceDisk::GetDiskPartMbr(uint8_t* buffer, int32_t size, int32_t* used) {
    // No disk (a negative number): no table sectors, and no request for a larger buffer.
    if (!m_disk) {
        *used = 0;
        return 0;
    }
    return m_disk->GetDiskPartMbr(buffer, size, used);
}

// Callers rely on a buffer that is already held staying in m_currentBuffer: AppendUsedClusters
// calls this to measure the room, and AppendSectors calls it again before filling that same
// buffer.
bool CKespDeviceDisk::TakeBuffer(const char* waitMessage) {
    return TakeIdleBuffer(m_control, &m_currentBuffer, waitMessage);
}

// For a buffer with no room for another sector. On 0 the buffer has been handed on and the caller
// loops to take a fresh one; any other result ends the reading.
int CKespDeviceDisk::PushFullBuffer() {
    // A buffer that cannot take one sector even empty would be handed back for ever.
    if (m_currentBuffer->length <= READ_BUFFER_HEADER) {
        m_control->ReturnIdle(m_currentBuffer);
        m_currentBuffer = nullptr;
        g_LogFile.WriteLog(LOG_ERR, "read disk error(%u).\n", ERROR_INSUFFICIENT_BUFFER);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    PushCurrent();
    return 0;
}

// ReadData also calls this after an error path has returned the buffer and cleared the pointer, so
// it has to work with no buffer held.
void CKespDeviceDisk::PushCurrent() { HandOnBuffer(m_control, &m_currentBuffer); }

// m_control and m_currentBuffer serve the helper methods during this call. The first error or a
// stop ends the loop over the partitions, and partitions that were not selected are passed over
// inside ReadPartition.
int CKespDeviceDisk::ReadData(CReadDeviceControl* control) {
    g_LogFile.WriteLog(LOG_NOR, "\n\n");
    m_control = control;
    m_currentBuffer = nullptr;
    control->BeginProgress();
    if (!m_disk) return 0;

    int result = ReadFirstSectors();
    for (PartitionNode* node : m_disk->LeafPartitions()) {
        if (result != 0 || control->IsStopped()) break;
        result = ReadPartition(node);
        if (result != 0 && result != kStopped) g_LogFile.WriteLog(LOG_ERR, "read partition error(%u).\n", result);
    }
    // Records still waiting in the buffer are handed on here, also after a stop.
    PushCurrent();
    m_control = nullptr;
    return result == kStopped ? 0 : result;
}

// Cuts the 128 sectors into records by the room in each buffer, one record to a buffer. With room
// for 50 sectors the records hold 50, 50 and 28.
int CKespDeviceDisk::ReadFirstSectors() {
    uint32_t done = 0;
    while (done < kFirstSectors) {
        if (!TakeBuffer("no idle buffer for reading data.\n")) return kStopped;
        uint32_t room = SectorRoom(m_currentBuffer);
        uint32_t n = room < kFirstSectors - done ? room : kFirstSectors - done;
        if (n == 0) {
            if (int result = PushFullBuffer()) return result;
            continue;
        }
        uint8_t* at = m_currentBuffer->Tail();
        // The sectors are read straight to their place behind the header. The header is written
        // only once they have arrived, and length grows last, so a failed read never leaves half a
        // record in the count.
        if (m_disk->ReadSectors(at + DISK_BLOCK_HEADER_SIZE, done, n) != n) {
            int code = LastErrorOr(ERROR_READ_FAULT);
            g_LogFile.WriteLog(LOG_ERR, "read disk sector offset %u count %u,error(%u)\n", done, n, code);
            m_control->ReturnIdle(m_currentBuffer);
            m_currentBuffer = nullptr;
            return code;
        }
        g_LogFile.WriteLog(LOG_DBG, "read disk sector offset %u count %u\n", done, n);
        EncodeDiskBlockHeader(at, m_currentBuffer->FreeRoom(), 0, done, n);
        m_currentBuffer->length += DISK_BLOCK_HEADER_SIZE + SECTOR_SIZE * n;
        PushCurrent();
        done += n;
    }
    return 0;
}

bool CKespDeviceDisk::IsSelected(const PartitionNode* node) const {
    // No selection means that every partition is read.
    if (m_selectedPartitions.empty()) return true;
    for (const PartitionNode* p : m_selectedPartitions)
        if (p->partitionNumber == node->partitionNumber) return true;
    return false;
}

// A partition is read by clusters only through a drive letter, so one without a letter is lent one
// for the time of the reading. Where that is impossible the whole partition is read instead. Once
// there is a letter, a failing bitmap or parameter query is an error and does not fall back to the
// whole partition.
int CKespDeviceDisk::ReadPartition(PartitionNode* node) {
    if (!IsSelected(node)) return 0;
    uint64_t start = node->AbsoluteStart();
    g_LogFile.WriteLog(LOG_NOR, "read partition[%d][%c: %s %s] [%12d - %12d]  length: %12d  \n", node->partitionNumber,
                       node->driveLetter == 0 ? '?' : node->driveLetter, node->name, node->label,
                       static_cast<int>(start), static_cast<int>(start + node->length), static_cast<int>(node->length));

    char temporary = 0;
    if (!HasLetter(node->driveLetter)) {
        // Without a Windows partition number there is nothing to mount a letter on.
        if (node->windowsPartitionNumber == 0) return ReadWholePartition(node);
        char letter = 0;
        int mounted = MountTemporaryLetter(m_diskNumber, node->windowsPartitionNumber, &letter);
        if (mounted != 0) {
            g_LogFile.WriteLog(LOG_WRN, "assign letter(%C) failed(%d). \n", letter, mounted);
            return ReadWholePartition(node);
        }
        g_LogFile.WriteLog(LOG_WRN, "assign letter(%C) to hide partition %d .\n", letter, node->partitionNumber);
        node->driveLetter = letter;
        temporary = letter;
    }

    // Done before the bitmap is fetched, because the sectors are then read from the disk itself
    // and not through the volume.
    CDisk::FlushVolume(node);
    CVolume volume(node->driveLetter);
    volume.m_partition = node;
    int result = 0;
    if (!volume.GetVolumeBitMap()) {
        // The code is fetched before the log call, which could change the last error.
        result = LastErrorOr(ERROR_GEN_FAILURE);
        g_LogFile.WriteLog(LOG_ERR, "[%c:]GetVolumeBitMap failed, error(%d).\n", volume.m_letter, result);
    } else if (!volume.GetVolumeParam()) {
        result = LastErrorOr(ERROR_GEN_FAILURE);
        g_LogFile.WriteLog(LOG_ERR, "[%c:]GetVolumeParam failed, error(%d).\n", volume.m_letter, result);
    } else {
        volume.LogClusterCounts();
        result = ReadUsedClusters(node, volume);
    }
    // Reached on failure too, so a lent letter does not stay behind.
    if (temporary != 0) {
        RemoveTemporaryLetter(temporary);
        // The letter was lent for this reading only.
        node->driveLetter = '?';
    }
    volume.FreeBitmap();
    return result;
}

// Sends count sectors from first, both counted from the start of the partition, in as many records
// as the buffers require. With pushEach each record leaves at once; without it, records share a
// buffer until it is full.
int CKespDeviceDisk::AppendSectors(PartitionNode* node, uint32_t first, uint32_t count, bool pushEach) {
    const uint64_t start = node->AbsoluteStart();
    while (count > 0) {
        if (!TakeBuffer("no idle buffer for reading data,sleep 100 ms.\n")) return kStopped;
        uint32_t room = SectorRoom(m_currentBuffer);
        if (room == 0) {
            if (int result = PushFullBuffer()) return result;
            continue;
        }
        // With 1000 sectors to send and room for 127 in each fresh buffer, a record takes 127 / 8
        // * 8 = 120. Eight such records carry 960 and the last one 40.
        uint32_t n = count;
        // Runs that do not end here stay multiples of 4 KB.
        if (n > room) n = room >= 8 ? room / 8 * 8 : room;
        uint64_t sector = start + first;
        uint8_t* at = m_currentBuffer->Tail();
        if (m_disk->ReadSectorsAt(at + DISK_BLOCK_HEADER_SIZE, sector, n) != n) {
            int code = LastErrorOr(ERROR_READ_FAULT);
            // Earlier records in this buffer are dropped with it, unsent; the error ends the
            // reading anyway.
            m_control->ReturnIdle(m_currentBuffer);
            m_currentBuffer = nullptr;
            g_LogFile.WriteLog(LOG_ERR, "read disk error(%u).\n", code);
            return code;
        }
        g_LogFile.WriteLog(LOG_DBG, "read partition %u [%u] offset:%u  length:%u \n", node->partitionNumber,
                           static_cast<uint32_t>(start), first, n);
        // The record holds the offset within the partition. WriteData adds the partition's start
        // from the image header.
        EncodeDiskBlockHeader(at, m_currentBuffer->FreeRoom(), static_cast<uint32_t>(node->partitionNumber), first, n);
        m_currentBuffer->length += DISK_BLOCK_HEADER_SIZE + SECTOR_SIZE * n;
        // Counts sector data without the record headers, like the totals given to BeginPartition.
        m_control->AddBytes(SECTOR_SIZE * n);
        if (pushEach) PushCurrent();
        first += n;
        count -= n;
    }
    return 0;
}

// Used for partitions without a usable letter and for FAT volumes whose layout cannot be worked
// out. The block is counted only after the last sector has been read.
int CKespDeviceDisk::ReadWholePartition(PartitionNode* node) {
    g_LogFile.WriteLog(LOG_WRN, "partition %d is not recognised. \n", node->partitionNumber);
    m_control->BeginPartition(static_cast<uint32_t>(node->partitionNumber), static_cast<uint64_t>(node->length) * 512);
    // Records of what was read before leave now, so this partition starts in a buffer of its own.
    PushCurrent();
    int result = AppendSectors(node, 0, node->length, true);
    if (result != 0) return result;
    m_control->CountBlock();
    return 0;
}

// Finds the sectors that the bitmap does not cover. For file systems other than FAT and NTFS it
// returns 0 and leaves the layout as the caller made it, so only clusters are sent.
int CKespDeviceDisk::FindClusterLayout(PartitionNode* node, const CVolume& volume, uint32_t spc,
                                       ClusterLayout* layout) {
    // A FAT bitmap counts clusters from the data area: the sectors before it go whole,
    // and cluster bit c lies at data start + c x sectors per cluster. An NTFS volume keeps
    // its alternate boot sector past its last cluster, where no bitmap bit reaches.
    const bool fat = std::strncmp(volume.m_fileSystem, "FAT", 3) == 0;
    const bool ntfs = std::strcmp(volume.m_fileSystem, "NTFS") == 0;
    if (!fat && !ntfs) return 0;
    uint8_t boot[SECTOR_SIZE];
    uint64_t start = node->AbsoluteStart();
    if (m_disk->ReadSectorsAt(boot, start, 1) != 1) {
        int code = LastErrorOr(ERROR_READ_FAULT);
        g_LogFile.WriteLog(LOG_ERR, "read disk error(%u).\n", code);
        return code;
    }
    if (fat) {
        layout->dataStart = FatDataStart(boot);
        // A data area that is unknown or starts past the partition's end gives no place for
        // cluster bits, so every sector has to go.
        layout->readWhole = layout->dataStart == 0 || layout->dataStart >= node->length;
        return 0;
    }
    // The boot sector counts the volume in its own sectors, which may be larger than 512
    // bytes; the alternate boot sector is the one at that count.
    uint32_t bytesPerSector = GetU16Le(boot + 11);
    if (bytesPerSector < 512 || bytesPerSector % 512 != 0 || bytesPerSector > 4096) return 0;
    const uint64_t scale = bytesPerSector / 512;
    uint64_t count = GetU64Le(boot + 40);
    // Take 512-byte sectors, a partition of 2048 sectors, a count of 2047 and 255 clusters of 8.
    // The tail runs from 2040 to (2047 + 1) * 1 = 2048, and its last sector, 2047, is the
    // alternate boot sector. A count not below the partition length takes the partition's end
    // instead.
    uint64_t tailEnd = count < node->length ? (count + 1) * scale : node->length;
    layout->tailStart = volume.m_clusters * spc;
    layout->tailEnd = tailEnd < node->length ? tailEnd : node->length;
    // Both at 0 mean no tail; this also keeps the subtraction in ReadUsedClusters from wrapping.
    if (layout->tailEnd <= layout->tailStart) layout->tailEnd = layout->tailStart = 0;
    return 0;
}

// Walks the bitmap and sends each run of used clusters as sectors. With 8 sectors per cluster,
// data start 0 and clusters 0 to 2 and 5 in use, it sends 24 sectors from 0 and 8 from 40.
int CKespDeviceDisk::AppendUsedClusters(PartitionNode* node, const CVolume& volume, uint32_t spc,
                                        uint32_t dataStart) {
    // Clusters past the partition's end are none of its sectors.
    const uint64_t limit = node->length > dataStart ? (node->length - dataStart) / spc : 0;
    const uint64_t last = volume.m_clusters < limit ? volume.m_clusters : limit;
    uint64_t c = 0;
    while (c < last && !volume.IsClusterUsed(c)) ++c;
    while (c < last) {
        if (m_control->IsStopped()) return kStopped;
        if (!TakeBuffer("no idle buffer for reading data,sleep 100 ms.\n")) return kStopped;
        // Whole clusters that still fit. A run of at most m clusters stays within the room, so
        // AppendSectors puts it in one record without splitting it.
        uint64_t m = SectorRoom(m_currentBuffer) / spc;
        uint64_t k = 0;
        int result = 0;
        if (m == 0) {
            // The buffer is short of room only because it holds records already. Hand it on and
            // try the same cluster with an empty one.
            if (m_currentBuffer->length > READ_BUFFER_HEADER) {
                PushCurrent();
                continue;
            }
            // A cluster larger than an empty buffer goes in pieces.
            result = AppendSectors(node, static_cast<uint32_t>(dataStart + c * spc), spc, true);
            // The one cluster went out in pieces, so the walk moves on by one.
            k = 1;
        } else {
            // A run of used clusters, as long as the buffer takes.
            while (k < m && c + k < last && volume.IsClusterUsed(c + k)) ++k;
            result = AppendSectors(node, static_cast<uint32_t>(dataStart + c * spc), static_cast<uint32_t>(k * spc),
                                   false);
        }
        if (result != 0) return result;
        c += k;
        while (c < last && !volume.IsClusterUsed(c)) ++c;
    }
    return 0;
}

int CKespDeviceDisk::ReadUsedClusters(PartitionNode* node, CVolume& volume) {
    // Sectors per cluster in 512-byte units: 8 sectors of 512 bytes and 1 sector of 4096 both give
    // 8. A result of 0 is refused because AppendUsedClusters divides by it.
    const uint32_t spc = volume.m_sectorsPerCluster * (volume.m_bytesPerSector / 512);
    if (spc == 0) {
        g_LogFile.WriteLog(LOG_ERR, "[%c:]GetVolumeParam failed, error(%d).\n", volume.m_letter, ERROR_INVALID_DATA);
        return ERROR_INVALID_DATA;
    }
    ClusterLayout layout;
    int result = FindClusterLayout(node, volume, spc, &layout);
    if (result != 0) return result;
    // Comes before BeginPartition, which ReadWholePartition calls itself with a different total.
    if (layout.readWhole) return ReadWholePartition(node);

    uint64_t used = volume.GetUsedClusters();
    // The total adds up the three parts sent below: the sectors before the data area, the used
    // clusters and the tail.
    m_control->BeginPartition(static_cast<uint32_t>(node->partitionNumber),
                              (static_cast<uint64_t>(layout.dataStart) + used * spc + (layout.tailEnd - layout.tailStart)) *
                                  512);
    if (layout.dataStart > 0) result = AppendSectors(node, 0, layout.dataStart, false);
    if (result == 0) result = AppendUsedClusters(node, volume, spc, layout.dataStart);
    if (result == 0 && layout.tailEnd > layout.tailStart)
        result = AppendSectors(node, static_cast<uint32_t>(layout.tailStart),
                               static_cast<uint32_t>(layout.tailEnd - layout.tailStart), false);
    if (result != 0) return result;
    // The parts above were sent without pushEach, so the last records are still in the buffer.
    PushCurrent();
    m_control->CountBlock();
    return 0;
}

// ---- writing ----

int CKespDeviceDisk::OpenWrite(CKESPDataFile* imageFile) {
    // Kept even when there is no disk, since WriteData looks up partition starts in it and
    // EndWrite takes the table sectors from it. The pointer must stay valid until then.
    m_imageFile = imageFile;
    if (m_diskNumber < 0) {
        g_LogFile.WriteLog(LOG_NOR, "write disk: no \n");
        return 0;
    }
    g_LogFile.WriteLog(LOG_NOR, "write disk %d: yes \n", m_diskNumber);
    if (m_disk) return 0;
    // A disk that could not be opened fails the writing here instead of taking every
    // record and writing nothing.
    return OpenWriteDisk();
}

int CKespDeviceDisk::BeginWrite() {
    g_LogFile.WriteLog(LOG_NOR, "write init data to device.\n");
    return 0;
}

// Writes the one record at the front of the data. consumed is set only on success, to the length
// of that record, so the caller can step to the next.
int CKespDeviceDisk::WriteData(const uint8_t* record, uint32_t bytesLeft, uint32_t* consumed) {
    DiskBlockRecord block;
    if (DecodeDiskBlockRecord(record, bytesLeft, &block) != 0) {
        g_LogFile.WriteLog(LOG_ERR, "refused a disk block record of %u bytes.\n", bytesLeft);
        return -1;
    }
    uint64_t start = 0;
    // Partition 0 stands for the disk itself, and its offsets count from sector 0. For a partition
    // starting at 206848, a record with first sector 16 goes to sector 206864.
    if (block.partition != 0) {
        // The lookup takes an int, so a number above 0x7FFFFFFF would turn negative.
        start = m_imageFile != nullptr && block.partition <= 0x7FFFFFFF
                    ? m_imageFile->GetPartitionStart(static_cast<int>(block.partition))
                    : 0;
        // No partition starts at sector 0; such a record has no place on the disk.
        if (start == 0) {
            g_LogFile.WriteLog(LOG_ERR, "partition %u is not in the image header.\n", block.partition);
            return -1;
        }
        // A record reaching past its partition's end would overwrite the next partition.
        const PartitionTableSlot* slot = m_imageFile->GetPartitionEntry(static_cast<int>(block.partition));
        // Added in 64 bits: a first sector near 4294967295 would otherwise wrap round to a small
        // sum and pass.
        if (slot != nullptr && static_cast<uint64_t>(block.firstSector) + block.sectorCount > slot->sectors) {
            g_LogFile.WriteLog(LOG_ERR, "partition %u sectors(%u : %u) lie past its %u sectors.\n", block.partition,
                               block.firstSector, block.sectorCount, slot->sectors);
            return -1;
        }
    }
    g_LogFile.WriteLog(LOG_DBG, "write partition %u disk offset %u partition offset %u sectors count %u.\n",
                       block.partition, static_cast<uint32_t>(start), block.firstSector, block.sectorCount);
    uint64_t sector = start + block.firstSector;
    // Without a disk the record has still been checked and is consumed as if written.
    if (m_diskNumber >= 0 && m_disk) {
        if (m_disk->WriteSectorsAt(block.sectors, sector, block.sectorCount) != block.sectorCount) {
            int code = LastErrorOr(ERROR_WRITE_FAULT);
            g_LogFile.WriteLog(LOG_ERR, "write disk sector(%u : %u) error(%u).\n", static_cast<uint32_t>(sector),
                               block.sectorCount, code);
            return code;
        }
    }
    *consumed = block.length;
    return 0;
}

// Puts back the stored table: the MBR to sector 0, then the EBRs, which lie behind it in the order
// in which the walk met them. A table shorter than one sector is left alone.
int CKespDeviceDisk::WritePartitionTableSectors() {
    if (m_imageFile == nullptr) return 0;
    std::span<const uint8_t> table = m_imageFile->GetTableSectors();
    const uint64_t stored = table.size();
    if (stored < SECTOR_SIZE) return 0;
    const uint8_t* sectors = table.data();
    // With no disk the walk and its log lines still run, but nothing is written.
    const bool writing = m_diskNumber >= 0 && m_disk != nullptr;

    auto writeSector = [&](const uint8_t* data, uint64_t at) -> int {
        g_LogFile.WriteLog(LOG_DBG, "write partition mbr to offset:%u \n", static_cast<uint32_t>(at));
        if (!writing) return 0;
        if (m_disk->WriteSectorsAt(data, at, 1) != 1) {
            int code = LastErrorOr(ERROR_WRITE_FAULT);
            g_LogFile.WriteLog(LOG_ERR, "write disk sector(%u : %u) error(%u).\n", static_cast<uint32_t>(at), 1, code);
            return code;
        }
        return 0;
    };

    int result = writeSector(sectors, 0);
    if (result != 0) return result;
    // The read position in the stored table. It is shared by all chains, so a second extended
    // partition goes on where the first one ended.
    uint64_t next = SECTOR_SIZE;
    // The stored EBRs go back by the same walk that stored them, chain after chain.
    for (unsigned slot = 0; slot < MBR_ENTRY_COUNT && next < stored; ++slot) {
        PartitionTableEntry entry = DecodePartitionEntry(sectors, slot);
        if (entry.sectorCount == 0) break;
        if (!IsExtendedType(entry.type)) continue;
        // Ignores the offset asked for and gives the next stored sector. This is right only while
        // the walk asks in the order of storing. Less than a full sector left ends the chain.
        EbrReader read = [&](uint32_t, uint8_t* sector) {
            if (next + SECTOR_SIZE > stored) return EBR_READ_END;
            std::memcpy(sector, sectors + next, SECTOR_SIZE);
            next += SECTOR_SIZE;
            return 0;
        };
        EbrWalkObserver observer;
        // Offsets in the walk count from the start of the extended partition: with that at
        // 1000000, an EBR at offset 204800 is written to sector 1204800. After a failed write the
        // walk may go on, but nothing more is written and the first error is kept.
        observer.onEbr = [&](uint32_t offset, const uint8_t* sector) {
            if (result == 0) result = writeSector(sector, static_cast<uint64_t>(entry.startSector) + offset);
        };
        WalkEbrChain(entry.sectorCount, read, observer);
        if (result != 0) return result;
    }
    return 0;
}

// Runs after the last record. The table sectors go first, because FixDisk gets only the disk
// number and so has to find the table on the disk. If they fail, the disk is not fixed.
int CKespDeviceDisk::EndWrite() {
    g_LogFile.WriteLog(LOG_NOR, "write end data to device.\n");
    int result = WritePartitionTableSectors();
    if (result != 0) {
        g_LogFile.WriteLog(LOG_ERR, "write disk %d partition mbr error.\n", m_diskNumber);
        return result;
    }
    if (m_diskNumber < 0) return 0;
    if (!FixDisk(m_diskNumber)) {
        g_LogFile.WriteLog(LOG_ERR, "fix disk %d error.\n", m_diskNumber);
        return -1;
    }
    return 0;
}
