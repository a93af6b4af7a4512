/*
 * Turns a received image header and a target string into a job that is ready for writing, then
 * reports on and finishes such jobs. AddJob records the request; SetUpJob checks header and
 * target, allocates the progress state, fits a copy of the header to the target disk and opens a
 * device with the data file built from that copy. The job's imageSize has to be set in between,
 * because the packet count is checked against it. AllJobsComplete and ComputeDownloadPercent read
 * the bitmap that SetUpJob allocates, and EndWriteAll must run before the jobs are cleared.
 */
#include "client/DownloadJob.h"

#include <cstring>
#include <new>
#include <span>

#include "client/PartitionFitting.h"
#include "disk/Devices.h"
#include "disk/Disk.h"
#include "imagestore/DiskDataFile.h"
#include "imagestore/FolderDataFile.h"
#include "runtime/LogFile.h"

namespace {

// A packet is at least its 16-byte header, so a file of this size holds at most size / 16
// packets; a larger count is no header of that file.
constexpr uint64_t kPacketSizeMin = 16;

// What the set-up takes from a received header once its own parse accepted it.
struct HeaderFacts {
    uint32_t type = 0;
    size_t roots = 0;        // of a folder image
    size_t tableOffset = 0;  // of a disk image: where its partition table sectors lie
    uint32_t tableBytes = 0;
    uint32_t packets = 0;
};

// The received header must be an image header of a known type that its own parse accepts,
// before anything of it is read or fitted.
int CheckReceivedHeader(const DownloadJob& job, const uint8_t* bytes, uint32_t length, HeaderFacts* facts) {
    if (bytes == nullptr || length < IMAGE_BASE_HEADER_SIZE) {
        g_LogFile.WriteLog(LOG_ERR, "image %s header length %u error.\n", job.name.c_str(), length);
        return -1;
    }
    CKESPDataFile base(length, bytes);
    if (base.GetHeader() == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (!base.IsValid()) {
        g_LogFile.WriteLog(LOG_ERR, "image %s header is not valid.\n", job.name.c_str());
        return -1;
    }
    facts->type = base.GetHeaderField(HEADER_TYPE);
    int parsed = -1;
    if (facts->type == IMAGE_TYPE_DISK) {
        CDiskDataFile disk(length, bytes);
        if (disk.GetHeader() == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        parsed = disk.ParseHeader();
        std::span<const uint8_t> table = disk.GetTableSectors();
        // The disk object ends with this block, so the table's place is kept as an offset from the
        // header start; SetUpJob applies it to its own copy of the same bytes.
        facts->tableOffset = table.empty() ? 0 : static_cast<size_t>(table.data() - disk.GetHeader());
        facts->tableBytes = static_cast<uint32_t>(table.size());
    } else if (facts->type == IMAGE_TYPE_FOLDER) {
        CFolderDataFile folder(length, bytes);
        if (folder.GetHeader() == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        parsed = folder.ParseHeader();
        // Roots are counted only after a successful parse, and a null list counts as none.
        if (parsed == 0) facts->roots = folder.GetRoots() != nullptr ? folder.GetRoots()->size() : 0;
    } else {
        g_LogFile.WriteLog(LOG_ERR, "create data file failed(%d).\n", -1);
        return -1;
    }
    if (parsed != 0) {
        g_LogFile.WriteLog(LOG_ERR, "image %s header is not valid.\n", job.name.c_str());
        return -1;
    }
    uint32_t packets = base.GetHeaderField(HEADER_PACKET_COUNT);
    facts->packets = packets;
    // Dividing the file size avoids overflow in a product: 1600 bytes allow 100 packets, 1599 only
    // 99. This also bounds the bitmap allocated from the count later. With imageSize still 0,
    // every count but 0 is refused.
    if (packets > job.imageSize / kPacketSizeMin) {
        g_LogFile.WriteLog(LOG_ERR, "image %s packet count %u error, file size %I64u.\n", job.name.c_str(), packets,
                           static_cast<unsigned long long>(job.imageSize));
        return -1;
    }
    return 0;
}

// The target must suit the image: nothing goes to disk 0 because a folder name began with
// a digit, and no folder image lands below "/".
int CheckTarget(const DownloadJob& job, uint32_t type, size_t roots) {
    int32_t disk = 0;
    std::vector<std::string> folders;
    if (type == IMAGE_TYPE_DISK && !ParseDiskTarget(job.targetPath, &disk)) {
        g_LogFile.WriteLog(LOG_ERR, "image %s is a disk image, target [%s] is no disk number.\n", job.name.c_str(),
                           job.targetPath.c_str());
        return -1;
    }
    if (type == IMAGE_TYPE_FOLDER && !SplitFolderTarget(job.targetPath, &folders)) {
        g_LogFile.WriteLog(LOG_ERR, "image %s is a folder image, target [%s] is no folder list.\n", job.name.c_str(),
                           job.targetPath.c_str());
        return -1;
    }
    // Spare folders are accepted; only fewer folders than the image has roots is an error.
    if (type == IMAGE_TYPE_FOLDER && folders.size() < roots) {
        g_LogFile.WriteLog(LOG_ERR, "image %s has %u folders, target [%s] names %u.\n", job.name.c_str(),
                           static_cast<unsigned>(roots), job.targetPath.c_str(), static_cast<unsigned>(folders.size()));
        return -1;
    }
    return 0;
}

// Copies the header and creates an all-clear bitmap and fresh statistics. It stops at the first
// failed allocation and leaves what it already stored in the job.
int AllocateProgress(DownloadJob& job, const uint8_t* bytes, uint32_t length, uint32_t packets) {
    job.header.reset(new (std::nothrow) uint8_t[length]);
    if (!job.header) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(job.header.get(), bytes, length);
    job.headerLength = length;

    job.bitmap.reset(new (std::nothrow) PacketBitmap);
    if (!job.bitmap) return ERROR_NOT_ENOUGH_MEMORY;
    job.bitmap->bitCount = packets;
    // The sum is made in 64 bits because a count near the 32-bit limit plus 7 would wrap to a tiny
    // size. Nine packets give 16 / 8 = 2 bytes.
    job.bitmap->byteCount = static_cast<uint32_t>((static_cast<uint64_t>(packets) + 7) / 8);
    // The trailing parentheses zero the bytes, so no packet starts out as handled. A count of 0
    // still gets one byte.
    job.bitmap->bits.reset(new (std::nothrow) uint8_t[job.bitmap->byteCount == 0 ? 1 : job.bitmap->byteCount]());
    if (!job.bitmap->bits) return ERROR_NOT_ENOUGH_MEMORY;

    job.stats.reset(new (std::nothrow) ReceiveStats);
    if (!job.stats) return ERROR_NOT_ENOUGH_MEMORY;
    job.stats->total = packets;
    return 0;
}

// Fits the table copy (already checked by the header's parse) to the target disk.
int FitToDisk(const DownloadJob& job, int32_t diskNumber, uint8_t* table, uint32_t tableBytes) {
    g_LogFile.WriteLog(LOG_DBG, "resize.................................[%s]\n",
                       job.parameter.empty() ? "auto" : job.parameter.c_str());
    // Cleared first, so that a code left by an earlier call is not reported as the reason for a
    // failed size query.
    SetLastError(0);
    uint64_t bytes = GetPhysicalDiskSize(diskNumber);
    // A disk of 2 TB or more is fitted as far as 32-bit sector numbers reach.
    uint64_t sectors = bytes / SECTOR_SIZE > 0xFFFFFFFFull ? 0xFFFFFFFFull : bytes / SECTOR_SIZE;
    // A negative disk number with no size is the test target: it succeeds and the table stays as
    // received. For a real disk number the same zero is an error.
    if (sectors == 0) {
        if (diskNumber >= 0) {
            int code = LastErrorOr(-1);
            g_LogFile.WriteLog(LOG_ERR, "fialed to get disk %s size(%d).\n", job.targetPath.c_str(), code);
            return code;
        }
        g_LogFile.WriteLog(LOG_WRN, "write disk %d,only test.\n", diskNumber);
        return 0;
    }
    PrintPartitionLayout(table, tableBytes);
    int result = job.parameter.empty()
                     ? ResizePartitionsAuto(table, tableBytes, static_cast<uint32_t>(sectors))
                     : ResizePartitionsExplicit(job.parameter.c_str(), table, tableBytes, static_cast<uint32_t>(sectors));
    if (result != 0) {
        g_LogFile.WriteLog(LOG_ERR, "fialed to resize(%d).\n", result);
        return result;
    }
    PrintPartitionLayout(table, tableBytes);
    return 0;
}

}  // namespace

// Marks the packet's share of the map and adds it to the totals. With 4 packets a share is 25
// cells, so packet 3 marks 75 to 99; with 200 packets the width is raised from 0 to 1 and packets
// 0 and 1 share cell 0. Repeats are not detected: a second call for the same packet counts it
// again.
void ReceiveStats::AddPacket(uint32_t receivedLength, uint32_t packetNumber) {
    uint32_t first = 0;
    uint32_t width = 0;
    if (total != 0) {
        width = RECEIVE_MAP_CELLS / total;
        if (width == 0) width = 1;
        // The product needs 64 bits: from packet 42949673 on, the number times 100 no longer fits
        // in 32.
        first = static_cast<uint32_t>(static_cast<uint64_t>(packetNumber) * RECEIVE_MAP_CELLS / total);
        // The bound on the cell keeps the write inside the map even if the packet number is not
        // below the total.
        for (uint64_t cell = first; cell < static_cast<uint64_t>(first) + width && cell < RECEIVE_MAP_CELLS; ++cell)
            map[cell] = 1;
    }
    ++packets;
    bytes += receivedLength;
    DWORD now = GetTickCount();
    // A firstTick of 0 means not started, so a start time stored beforehand is kept.
    if (firstTick == 0) firstTick = now;
    lastTick = now;
    g_LogFile.WriteLog(LOG_DBG, "stat info recv packets %u/%u/%u  bytes %I64u progress (%u,%u) \n", packetNumber, total,
                       packets, static_cast<unsigned long long>(bytes), first, width);
}

double ComputeReceiveSpeed(const ReceiveStats& stats) {
    // Ticks wrap: "after" is a positive difference.
    int32_t elapsed = static_cast<int32_t>(stats.lastTick - stats.firstTick);
    // Equal ticks would divide by zero, and a span over 2^31 milliseconds, about 24 days, turns
    // negative; both give 0.
    if (stats.bytes == 0 || elapsed <= 0) return 0;
    return static_cast<double>(stats.bytes) * 1000.0 / elapsed;
}

ClientState::~ClientState() { ClearJobs(*this); }

// Accepts the whole string or nothing, and leaves diskNumber untouched on refusal. Signs other
// than a leading '-', blanks and a lone '-' are refused.
bool ParseDiskTarget(const std::string& target, int32_t* diskNumber) {
    size_t i = !target.empty() && target[0] == '-' ? 1 : 0;
    // At most 10 digits keeps the value under 10^10, so the 64-bit sum below cannot overflow
    // before the range check.
    if (i >= target.size() || target.size() - i > 10) return false;
    int64_t value = 0;
    for (; i < target.size(); ++i) {
        if (target[i] < '0' || target[i] > '9') return false;
        value = value * 10 + (target[i] - '0');
    }
    if (target[0] == '-') value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return false;
    *diskNumber = static_cast<int32_t>(value);
    return true;
}

// For "a/b/" the pieces are "a" and "b", and the loop ends because the next start equals the
// length. On refusal the list may still hold the pieces found before the bad one.
bool SplitFolderTarget(const std::string& target, std::vector<std::string>* folders) {
    folders->clear();
    int32_t disk = 0;
    // A bare number always names a disk; "12/" is not a number and so gives the folder "12".
    if (ParseDiskTarget(target, &disk)) return false;
    size_t from = 0;
    while (from < target.size()) {
        size_t slash = target.find('/', from);
        if (slash == std::string::npos) slash = target.size();
        if (slash == from) return false;
        folders->push_back(target.substr(from, slash - from));
        from = slash + 1;
    }
    return !folders->empty();
}

// Only stores the strings; nothing is checked until SetUpJob. If an allocation throws, the
// unique_ptr frees the job and the list stays as it was.
int AddJob(ClientState& state, const std::string& name, const std::string& targetPath, const std::string& parameter) {
    try {
        std::unique_ptr<DownloadJob> job(new DownloadJob);
        job->name = name;
        job->targetPath = targetPath;
        job->parameter = parameter;
        state.jobs.push_back(std::move(job));
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return 0;
}

// The two checks come first, so a refused header or target leaves the job untouched. Later
// failures can leave header, bitmap and statistics behind, so callers must go by the result and
// not by which members are filled.
int SetUpJob(DownloadJob& job, const uint8_t* headerBytes, uint32_t headerLength) {
    HeaderFacts facts;
    int result = CheckReceivedHeader(job, headerBytes, headerLength, &facts);
    if (result != 0) return result;
    const uint32_t type = facts.type;
    result = CheckTarget(job, type, facts.roots);
    if (result != 0) return result;
    result = AllocateProgress(job, headerBytes, headerLength, facts.packets);
    if (result != 0) return result;

    // The fitting changes a copy; the job keeps the header as received.
    std::unique_ptr<uint8_t[]> fitted(new (std::nothrow) uint8_t[headerLength]);
    if (!fitted) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(fitted.get(), headerBytes, headerLength);
    if (type == IMAGE_TYPE_DISK) {
        int32_t disk = 0;
        // The result needs no check, as CheckTarget has already parsed this same string.
        ParseDiskTarget(job.targetPath, &disk);
        result = FitToDisk(job, disk, fitted.get() + facts.tableOffset, facts.tableBytes);
        if (result != 0) return result;
    }

    SetLastError(0);
    job.dataFile.reset(CreateDataFileFromHeader(type, headerLength, fitted.get()));
    if (!job.dataFile) {
        int code = LastErrorOr(-1);
        g_LogFile.WriteLog(LOG_ERR, "create data file failed(%d).\n", code);
        return code;
    }
    // The earlier parse was of a temporary object; this one works on the fitted bytes and needs
    // its own.
    result = job.dataFile->ParseHeader();
    if (result != 0) return result;
    job.dataFile->PrintInfo();

    SetLastError(0);
    job.device.reset(CreateJobDevice(type, job.targetPath));
    if (!job.device) {
        int code = LastErrorOr(-1);
        g_LogFile.WriteLog(LOG_ERR, "create data segment failed(%d).\n", code);
        return code;
    }
    // A disk that cannot be opened for writing fails the job here.
    return job.device->OpenWrite(job.dataFile.get());
}

// The caller owns the returned object. An unknown type gives null without setting an error code,
// while a missing header buffer is reported as lack of memory.
CKESPDataFile* CreateDataFileFromHeader(uint32_t imageType, uint32_t headerLength, const uint8_t* headerBytes) {
    std::unique_ptr<CKESPDataFile> file;
    if (imageType == IMAGE_TYPE_DISK) {
        file.reset(new (std::nothrow) CDiskDataFile(headerLength, headerBytes));
    } else if (imageType == IMAGE_TYPE_FOLDER) {
        file.reset(new (std::nothrow) CFolderDataFile(headerLength, headerBytes));
    } else {
        return nullptr;
    }
    if (!file || file->GetHeader() == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return file.release();
}

// The caller owns the device. A refused target or unknown type gives null with the last error
// unchanged.
CKespDeviceBase* CreateJobDevice(uint32_t imageType, const std::string& targetPath) {
    if (imageType == IMAGE_TYPE_DISK) {
        int32_t disk = 0;
        if (!ParseDiskTarget(targetPath, &disk)) return nullptr;
        CKespDeviceBase* device = CreateWriteDiskDevice(disk);
        if (device == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return device;
    }
    if (imageType == IMAGE_TYPE_FOLDER) {
        std::vector<std::string> folders;
        if (!SplitFolderTarget(targetPath, &folders)) return nullptr;
        CKespDeviceBase* device = CreateFolderDevice(folders, {}, {});
        if (device == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return device;
    }
    return nullptr;
}

// Nothing here calls EndWrite, so run EndWriteAll first if the images are to be finished.
void ClearJobs(ClientState& state) { state.jobs.clear(); }

// An empty list is complete, and so is a job with 0 packets; a job without a bitmap is not. Each
// job's bitmap is logged before it is tested, up to the first incomplete job.
bool AllJobsComplete(const ClientState& state) {
    for (const auto& job : state.jobs) {
        DumpPacketBitmap(job->bitmap.get());
        if (!job->bitmap) return false;
        for (uint32_t i = 0; i < job->bitmap->bitCount; ++i)
            if (!job->bitmap->IsSet(i)) return false;
    }
    return true;
}

// Counts packets over all jobs instead of averaging the jobs: 10 of 10 and 0 of 30 give 1000 / 40
// = 25. The division rounds down, so 199 of 200 is 99. Jobs without a bitmap are left out, so 100
// alone does not prove that AllJobsComplete holds.
uint32_t ComputeDownloadPercent(const ClientState& state) {
    uint64_t total = 0;
    uint64_t set = 0;
    for (const auto& job : state.jobs) {
        if (!job->bitmap) continue;
        total += job->bitmap->bitCount;
        for (uint32_t i = 0; i < job->bitmap->bitCount; ++i)
            if (job->bitmap->IsSet(i)) ++set;
    }
    return total == 0 ? 0 : static_cast<uint32_t>(set * 100 / total);
}

// Stops at the first failure and returns its code; the devices of later jobs are then not ended.
int EndWriteAll(ClientState& state) {
    for (const auto& job : state.jobs) {
        // A job that was never set up has nothing finished to write.
        int result = job->device ? job->device->EndWrite() : -1;
        if (result != 0) {
            g_LogFile.WriteLog(LOG_ERR, "write tail failed(%d).\n", result);
            return result;
        }
    }
    return 0;
}

// Null is accepted because AllJobsComplete passes the pointer on before testing it.
void DumpPacketBitmap(const PacketBitmap* bitmap) {
    if (bitmap == nullptr) return;
    for (uint32_t i = 0; i < bitmap->bitCount; ++i)
        g_LogFile.WriteLog(LOG_DBG, "packet %d ---------------- [%u]  .\n", static_cast<int>(i), bitmap->IsSet(i) ? 1u : 0u);
}
