/*
 * Runs the console tool from argument parsing to the finish line. One command object (create,
 * verify or recover) checks its parameters, prints a header and draws progress while a job manager
 * works on its own thread. RunGrelm fixes the order: parse, Validate, create the manager, start
 * it, print the header, draw until no task is busy, then fetch the result. The commands read two
 * shared states: g_CreatorParams, filled by parsing and completed by CheckDisk, and g_Progress,
 * which the running job updates. A check returns 0 to go on; another code ends the program before
 * a job manager is created.
 */
#include "imagetool/CreateCmd.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "disk/Disk.h"
#include "disk/records/PartitionTypes.h"
#include "imagestore/DiskDataFile.h"
#include "imagestore/FolderDataFile.h"
#include "imagestore/RawFile.h"
#include "imagetool/ConsoleDisplay.h"
#include "imagetool/CreatorParameter.h"
#include "imagetool/ProgressCounters.h"
#include "runtime/LogFile.h"

namespace {

// One GB is 2^30 bytes here. At 512 bytes a sector that is 2097152 sectors, so sizes counted in
// sectors are divided by the second constant without a detour through bytes.
constexpr double kGB = 1073741824.0;
constexpr double kSectorsPerGB = 2097152.0;

const char* const kStars = "\n***********************************************************\n";
const char* const kDashes = "----------------------------------------------------\n";

// A partition entry is either a small table number or the character code of a drive letter, 65 to
// 90 or 97 to 122. Parsing accepts numbers up to 16 only, so the value alone tells which kind it
// is.
bool IsLetterCode(uint32_t value) { return (value >= 'A' && value <= 'Z') || (value >= 'a' && value <= 'z'); }

// Seconds from milliseconds, for the progress lines.
unsigned Seconds(uint32_t ms) { return ms / 1000; }

// Milliseconds from a start tick to g_Progress.now. BeginPartition sets its start tick without
// moving now, so a start can be later than now for a moment. An unsigned subtraction would then
// wrap: since 5000 and now 4990 would give 4294967286, where this gives 0.
uint32_t Elapsed(uint32_t since) {
    // Loaded once, so that the comparison and the subtraction use the same value while the job
    // moves the counter on.
    uint32_t now = g_Progress.now;
    return now > since ? now - since : 0;
}

// Every partition that holds data, in tree order.
void ListAllPartitions(const CDisk& disk, std::vector<uint32_t>* list) {
    for (const PartitionNode* node : disk.LeafPartitions()) list->push_back(static_cast<uint32_t>(node->partitionNumber));
}

// Gives an empty string for an unknown number, so callers can pass the result straight to %s.
const char* PartitionName(CDisk& disk, int number) {
    PartitionNode* node = disk.FindPartition(number);
    return node ? node->name : "";
}

// The image file's size on disk.
uint64_t FileSizeOnDisk(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    // The high half is widened before the shift; shifting it as a 32-bit value by 32 would be
    // undefined. High 1 and low 0 make 4294967296 bytes, which is 4 GB.
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The manager's image file once its set-up opened it and read a sound header.
CKESPDataFile* OpenImage(CVeltaFileMgr* manager) {
    CKESPDataFile* image = manager ? manager->ImageFile() : nullptr;
    if (!image || !image->IsValid()) return nullptr;
    return image;
}

// Shared by the verify and recover headers. The image must be one that OpenImage returned, since
// the header fields and the table are read without a further check.
void PrintImageBlock(CKESPDataFile* image) {
    ConsolePrint("File Size           : %0.3f GB \n", FileSizeOnDisk(g_CreatorParams.imagePath) / kGB);
    ConsolePrint("CheckSum            : %08X \n", image->GetHeaderField(HEADER_CHECK_SUM));
    ConsolePrint("Total Block Counts  : %d \n", image->GetHeaderField(HEADER_PACKET_COUNT));
    if (image->GetHeaderField(HEADER_TYPE) == IMAGE_TYPE_DISK) {
        uint32_t inTable = image->GetTableCount();
        // With an EBR stored, the extended container is among the table's partitions.
        if (image->GetTableSectors().size() >= 2 * SECTOR_SIZE && inTable > 0) --inTable;
        const std::vector<PartitionRecord>& records = image->GetRecords();
        ConsolePrint("\n");
        // The first count is the image's partition records, the second the partitions of its table
        // less the extended container. Two records under a table of four usable partitions print
        // as 2/4.
        ConsolePrint("Image File Disk %0.3f GB Partition %d/%d", image->GetDiskSize() / kGB,
                     static_cast<int>(records.size()), static_cast<int>(inTable));
        ConsolePrint("\n");
        for (const PartitionRecord& r : records) {
            const char* name = r.type >= 1 ? GetPartitionTypeName(r.type) : "";
            ConsolePrint("Partition%d %s %0.3f GB", r.number, name, r.sectors / kSectorsPerGB);
            ConsolePrint("\n");
        }
    }
}

// Draws two bars with different measures. The upper one follows the bytes of the current
// partition; the lower one moves in steps, by finished partitions out of those chosen, so 1 of 4
// shows 25% however large each one is.
void PrintDiskProgress() {
    uint64_t partTotal = g_Progress.partitionBytesTotal;
    // The total can still be 0 before BeginPartition has stored one; the test avoids a division by
    // zero and shows 0%.
    unsigned partPercent = partTotal ? static_cast<unsigned>(g_Progress.partitionBytesDone * 100 / partTotal) : 0;
    size_t entries = g_CreatorParams.partitions.size();
    uint32_t done = g_Progress.partitionsDone;
    unsigned diskPercent = entries && done ? static_cast<unsigned>(done * 100ull / entries) : 0;
    uint32_t elapsed = Elapsed(g_Progress.start);
    ConsolePrint("\n");
    PrintBar(static_cast<int>(partPercent));
    ConsolePrint("\n");
    ConsolePrint("Partition%u Progress %u%% Time %us/%us Speed %.2f MB/s", g_Progress.partitionNumber.load(), partPercent,
                 Seconds(Elapsed(g_Progress.partitionStart)),
                 static_cast<unsigned>(g_Progress.PartitionTime() / 1000), SpeedMBs(g_Progress.PartitionSpeed()));
    ConsolePrint("\n\n");
    PrintBar(static_cast<int>(diskPercent));
    ConsolePrint("\n");
    // The same elapsed time is printed twice, in seconds and split into minutes: 125000 ms appears
    // as 125s(2m:5s).
    ConsolePrint("Progress %u%% Time %us(%um:%us) Speed %.2f MB/s", diskPercent, Seconds(elapsed), Seconds(elapsed) / 60,
                 Seconds(elapsed) % 60, SpeedMBs(g_Progress.Speed()));
    ConsolePrint("\n");
}

// A folder create has no bar. It prints running counts, which EnterFolder and EnterFile raise as
// the walk goes on and SetFolderTotals replaces with final sums.
void PrintFolderProgress() {
    ConsolePrint("run time          : %d s  \n", static_cast<int>(Seconds(Elapsed(g_Progress.start))));
    ConsolePrint("speed             : %.2f MB/s \n", SpeedMBs(g_Progress.Speed()));
    ConsolePrint("root folder       : %s \n", g_Progress.RootFolder().c_str());
    ConsolePrint("include folder    : %d \n", static_cast<int>(g_Progress.folders));
    ConsolePrint("include file      : %d \n", static_cast<int>(g_Progress.files));
    ConsolePrint("data size         : %.3f KB \n", g_Progress.dataSize / 1024.0);
    ConsolePrint("handle file/folder: %s [%.3f KB]\n", g_Progress.CurrentName().c_str(),
                 g_Progress.currentFileSize / 1024.0);
}

// The progress picture of both verify and recover. It draws nothing unless the image file is open
// with a valid header.
void PrintImageProgress(CVeltaFileMgr* manager) {
    if (!OpenImage(manager)) return;
    uint64_t expected = g_Progress.bytesExpected;
    int percent = expected ? static_cast<int>(g_Progress.bytesDone * 100 / expected) : 0;
    // Both ticks are copied first, so that the test below and the subtraction agree even if the
    // job updates them in between.
    uint32_t start = g_Progress.start, now = g_Progress.now;
    int64_t left = 0;
    if (start < now) {
        // TotalTime is taken as the expected duration in milliseconds, and the time already spent
        // is subtracted. With 90000 expected and 30000 gone, 60 seconds are left; once the
        // estimate has been overrun, 0 is shown instead of a negative number.
        left = (g_Progress.TotalTime() - static_cast<int64_t>(now - start)) / 1000;
        if (left < 0) left = 0;
    }
    ConsolePrint("Block Counts         : %u \n", g_Progress.packetsRead.load());
    // The checksum is a plain field of the shared parameters, read here while the job is running;
    // atomic_ref makes this one read atomic without changing the field's type.
    ConsolePrint("Check Sum            : %08X \n\n", std::atomic_ref<uint32_t>(g_CreatorParams.runningChecksum).load());
    PrintBar(percent);
    ConsolePrint("\n");
    ConsolePrint("Progress %d%% Speed %0.2f MB/S  Run %ds Leave %ds", percent, SpeedMBs(g_Progress.Speed()),
                 static_cast<int>(Seconds(Elapsed(start))), static_cast<int>(left));
    ConsolePrint("\n");
}

// The image path's folders: everything before its last separator.
int CreateImageFolder() {
    const std::string& path = g_CreatorParams.imagePath;
    size_t cut = path.find_last_of("\\/");
    // Either kind of slash counts as a separator. D:\img\a.bin gives D:\img, while a bare a.bin or
    // \a.bin names no folder to create and passes.
    if (cut == std::string::npos || cut == 0) return 0;
    std::string folder = path.substr(0, cut);
    DWORD r = CreateFolderPath(folder.c_str());
    if (r != 0) {
        ConsolePrint("create folder %s failed(%d). \n", folder.c_str(), static_cast<int>(r));
        return static_cast<int>(r);
    }
    return 0;
}

// A disk is never read and written at once: the second job to open it is told why.
void PrintInUse(int number, int error) {
    if (error == ERROR_SHARING_VIOLATION)
        ConsolePrint("disk %d is in use: another program reads or writes it.\n", number);
}

// Checks the source disk of a create and finishes the parameters for the job. On success
// g_CreatorParams.partitions holds table numbers only: an empty list has been filled from the
// disk, and drive letters have been replaced by their numbers. The first entry that can't be found
// ends the check.
int CheckDisk() {
    CreatorParams& p = g_CreatorParams;
    CDisk disk;
    int r = disk.OpenForReading(p.diskNumber);
    if (r != 0) {
        ConsolePrint("get disk %d information failed(%d). \n", p.diskNumber, r);
        PrintInUse(p.diskNumber, r);
        return r;
    }
    // An image of this disk would hold none of its partitions, or not all of them.
    std::string uncarried = disk.UncarriedTableReason();
    if (!uncarried.empty()) {
        ConsolePrint("%s", uncarried.c_str());
        return -1;
    }
    // An empty list stands for the whole disk. Filling it here also supplies the count that
    // PrintDiskProgress divides by.
    if (p.partitions.empty()) ListAllPartitions(disk, &p.partitions);
    ConsolePrint("%s", kStars);
    ConsolePrint("Disk %d %0.3fGB %s \n", p.diskNumber, disk.GetDiskSize() / kGB, disk.m_model);
    // Taken by reference because a letter is overwritten in place. For -p C,3 the list starts as
    // 67 and 3; if C is partition 2, it ends as 2 and 3.
    for (uint32_t& entry : p.partitions) {
        if (IsLetterCode(entry)) {
            char letter = static_cast<char>(entry);
            int number = disk.GetPartitionNumber(letter);
            if (number == 0) {
                ConsolePrint("partition %C not exist!\n", letter);
                return -1;
            }
            entry = static_cast<uint32_t>(number);
            ConsolePrint("partition %d: [%C: %s] \n", number, letter, PartitionName(disk, number));
        } else {
            char letter = disk.GetPartitionLetter(static_cast<int>(entry));
            if (letter == 0) {
                ConsolePrint("partition: %d not exist!\n", static_cast<int>(entry));
                return -1;
            }
            ConsolePrint("partition %d: [%C: %s] \n", static_cast<int>(entry), letter,
                         PartitionName(disk, static_cast<int>(entry)));
        }
    }
    // CreateImageFolder lets an empty path through, so a disk create without -f is stopped here.
    if (p.imagePath.empty()) {
        ConsolePrint("-f <file path> not exist!\n");
        return -1;
    }
    ConsolePrint("%s", kStars);
    return 0;
}

// Each source folder of a create must exist and be a directory. The first one that fails ends the
// check, and its code becomes the program's result.
int CheckFolders() {
    for (const std::string& folder : g_CreatorParams.folders) {
        DWORD attributes = GetFileAttributesA(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            // Fetched before the message is printed, because console output can itself change the
            // thread's last error.
            int error = LastErrorOr(-1);
            ConsolePrint("-r <%s> error(%d)\n", folder.c_str(), error);
            return error;
        }
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            ConsolePrint("-r %s is not folder.\n", folder.c_str());
            return -1;
        }
    }
    return 0;
}

// Verify and recover both need an image that already exists. A path that finds nothing and a
// missing -f get different messages but the same code, -1.
int CheckImageFile() {
    const std::string& path = g_CreatorParams.imagePath;
    if (!path.empty() && GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return 0;
    if (!path.empty()) {
        ConsolePrint("file %s not exist!\n", path.c_str());
    } else {
        ConsolePrint("-f <file path> not exist!\n");
    }
    return -1;
}

// The target disk of a recover opens for writing; 0, or the code after its message.
int CheckTargetDisk(int number) {
    if (number < 0) return 0;  // nothing is written to a negative disk number
    CDisk disk;
    disk.m_diskNumber = number;
    int r = disk.OpenHandle();
    // A missing disk becomes -1 with a message of its own; other failures keep their system code,
    // so PrintInUse can recognise a sharing violation.
    if (r == ERROR_FILE_NOT_FOUND) {
        ConsolePrint("disk %d not exist!\n", number);
        return -1;
    }
    if (r != 0) {
        ConsolePrint("open disk %d failed(%d). \n", number, r);
        PrintInUse(number, r);
        return r;
    }
    return 0;
}

// Compares identity, not paths: the volume serial number and the two halves of the file index name
// one file however it was opened. If either handle yields no information, the answer is false.
bool SameFile(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    if (!GetFileInformationByHandle(a, &ia) || !GetFileInformationByHandle(b, &ib)) return false;
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
}

// A disk image's recover writes neither over the image file itself nor a partition table
// past the end of the disk. 0, or -1 after the message. An image that cannot be read here
// is left to the job, which refuses it with its own message.
int CheckImageFitsTarget(const std::string& path, int number) {
    if (number < 0) return 0;
    uint32_t type = 0;
    if (CKESPDataFile::GetImageType(path.c_str(), &type) != 0 || type != IMAGE_TYPE_DISK) return 0;
    CDiskDataFile image(path.c_str());
    if (image.OpenRead() != 0) return 0;
    CDisk disk;
    disk.m_diskNumber = number;
    // Validate calls CheckTargetDisk first, which has already reported a disk that won't open, so
    // a failure at this point adds no message.
    if (disk.OpenHandle() != 0) return 0;
    CRawFile file;
    // The image is opened only to compare its identity with the disk's handle. The test must come
    // before any writing, since recovering onto the image would overwrite the data being read.
    if (file.Open(GENERIC_READ, path.c_str(), OPEN_EXISTING) && SameFile(file.handle, disk.m_file.handle)) {
        ConsolePrint("disk %d is the image file %s itself: writing it would destroy the image.\n", number, path.c_str());
        return -1;
    }
    uint64_t size = disk.GetDiskSize(), needed = image.GetNeededSize();
    // A disk of exactly the needed size passes. A table that needs 64 GB is refused on a 32 GB
    // disk before anything is written.
    if (size < needed) {
        ConsolePrint("disk %d has %I64u bytes, the image's partition table needs %I64u bytes.\n", number,
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(needed));
        return -1;
    }
    return 0;
}

// False when the disk could not be opened: the header ends with that message.
bool PrintDestinationDisk(int number) {
    ConsolePrint("%s", kDashes);
    if (number < 0) {
        // Nothing is written to a negative disk number; there is no disk to describe.
        ConsolePrint("destination disk %d %s %0.3fGB \n", number, "", 0.0);
        return true;
    }
    CDisk disk;
    int r = disk.Open(number);
    if (r != 0) {
        ConsolePrint("get disk %d information failed(%d). \n", number, r);
        return false;
    }
    ConsolePrint("destination disk %d %s %0.3fGB \n", number, disk.m_model, disk.GetDiskSize() / kGB);
    return true;
}

}  // namespace

// --- create ---

int CKespCreateCmdCreate::Validate() {
    // The folder for the image is created before the sources are checked, so it can exist even
    // after a refused create. The sources are then checked by the kind of image; a type that is
    // neither disk nor folder returns -1.
    int r = CreateImageFolder();
    if (r != 0) return r;
    if (g_CreatorParams.imageType == IMAGE_TYPE_DISK) return CheckDisk();
    if (g_CreatorParams.imageType == IMAGE_TYPE_FOLDER) return CheckFolders();
    return -1;
}

// Needs nothing from the manager: the header of a create is made from the command line alone, as
// there is no finished image to describe.
void CKespCreateCmdCreate::PrintHeader(CVeltaFileMgr*) {
    const CreatorParams& p = g_CreatorParams;
    if (p.imageType == IMAGE_TYPE_DISK) {
        ConsolePrint("create image file %s from disk %d.\n\n", p.imagePath.c_str(), p.diskNumber);
        return;
    }
    ConsolePrint("create image file %s\n", p.imagePath.c_str());
    for (const std::string& folder : p.folders) ConsolePrint("source folder\t%s\n", folder.c_str());
    ConsolePrint("\n");
}

void CKespCreateCmdCreate::PrintProgress(CVeltaFileMgr*) {
    if (g_CreatorParams.imageType == IMAGE_TYPE_DISK) {
        PrintDiskProgress();
    } else {
        PrintFolderProgress();
    }
}

// --- verify ---

int CKespCreateCmdVerify::Validate() { return CheckImageFile(); }

// StartJob must have returned before this runs, because the job's set-up opens the image. Without
// a valid image the header stops after its title.
void CKespCreateCmdVerify::PrintHeader(CVeltaFileMgr* manager) {
    ConsolePrint("verify image file %s .\n\n", g_CreatorParams.imagePath.c_str());
    CKESPDataFile* image = OpenImage(manager);
    if (!image) return;
    PrintImageBlock(image);
    if (image->GetHeaderField(HEADER_TYPE) == IMAGE_TYPE_FOLDER) {
        std::vector<RootFolderRecord> roots = image->GetRootRecords();
        for (size_t i = 0; i < roots.size(); ++i) {
            ConsolePrint("Folder[%d] %s include %I64d file, %I64d folder , %.3f KB.\n", static_cast<int>(i),
                         roots[i].name.c_str(), roots[i].files, roots[i].folders, roots[i].bytes / 1024.0);
        }
    }
    ConsolePrint("\n");
}

void CKespCreateCmdVerify::PrintProgress(CVeltaFileMgr* manager) { PrintImageProgress(manager); }

// --- recover ---

int CKespCreateCmdRecover::Validate() {
    CreatorParams& p = g_CreatorParams;
    // The target is checked before the image. The disk has to open for writing, or the destination
    // folders have to be usable.
    if (p.imageType == IMAGE_TYPE_DISK) {
        int r = CheckTargetDisk(p.diskNumber);
        if (r != 0) return r;
    }
    if (p.imageType == IMAGE_TYPE_FOLDER) {
        for (const std::string& folder : p.folders) {
            // A missing destination is created, so recover needs no folder prepared beforehand.
            if (GetFileAttributesA(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
                DWORD r = CreateFolderPath(folder.c_str());
                if (r != 0) {
                    ConsolePrint("create folder %s failed(%d).\n", folder.c_str(), static_cast<int>(r));
                    return static_cast<int>(r);
                }
            }
            // Asked again after a possible creation, so new and existing paths pass through the
            // same test. A plain file of that name is refused, since nothing can be placed inside
            // it.
            DWORD attributes = GetFileAttributesA(folder.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) {
                int error = LastErrorOr(-1);
                ConsolePrint("get folder %s Attributes failed(%d).\n", folder.c_str(), error);
                return error;
            }
            if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                ConsolePrint("exist file %s, please choose other folder.\n", folder.c_str());
                return -1;
            }
        }
    }
    int r = CheckImageFile();
    // The size test comes last because it needs both an image that exists and a disk that opens,
    // which the earlier steps have established and reported on.
    if (r == 0 && p.imageType == IMAGE_TYPE_DISK) r = CheckImageFitsTarget(p.imagePath, p.diskNumber);
    return r;
}

void CKespCreateCmdRecover::PrintHeader(CVeltaFileMgr* manager) {
    const CreatorParams& p = g_CreatorParams;
    CKESPDataFile* image = OpenImage(manager);
    // The image's own header decides its kind. The command line stands in only when the image
    // could not be opened, so that the title can still be printed.
    bool diskImage = image ? image->GetHeaderField(HEADER_TYPE) == IMAGE_TYPE_DISK : p.imageType == IMAGE_TYPE_DISK;
    if (diskImage) {
        ConsolePrint("recover image file %s to disk %d.\n\n", p.imagePath.c_str(), p.diskNumber);
    } else {
        ConsolePrint("recover image file %s .\n\n", p.imagePath.c_str());
    }
    if (!image) return;
    PrintImageBlock(image);
    if (diskImage) {
        if (!PrintDestinationDisk(p.diskNumber)) return;
    } else {
        ConsolePrint("\n");
        // Destinations are shown by position: the first -r belongs to the first stored root, the
        // second to the second. With three roots and two -r options, the third root prints without
        // a destination.
        std::vector<RootFolderRecord> roots = image->GetRootRecords();
        for (size_t i = 0; i < roots.size(); ++i) {
            ConsolePrint("folder %s include %I64d file, %I64d folder , %.3f KB.\n", roots[i].name.c_str(), roots[i].files,
                         roots[i].folders, roots[i].bytes / 1024.0);
            // A root without a folder of its own on the command line has no destination.
            if (i < p.folders.size()) ConsolePrint("destination folder: %s\n\n", p.folders[i].c_str());
        }
    }
    ConsolePrint("\n");
}

void CKespCreateCmdRecover::PrintProgress(CVeltaFileMgr* manager) { PrintImageProgress(manager); }

// --- the program ---

namespace {

// Returns -1 so that RunGrelm can print the usage and leave in one statement.
int PrintUsage(CCreatorParameter& options) {
    std::string usage;
    ConsolePrint("%s\n\n", options.GetUsage(usage).c_str());
    return -1;
}

// The command that the first argument names, and the letter of its job manager, once
// every argument has been taken by the option table; null otherwise.
std::unique_ptr<CKespCreateCmd> ParseCommandLine(CCreatorParameter& options, int argc, char** argv,
                                                 const char** letter) {
    if (argc <= 1) return nullptr;
    for (int i = 1; i < argc;) {
        // The return value is how many arguments were used: 1 for a command word, 2 for an option
        // with its value, 0 for a refusal. For "create -d 1 -f a.img", i goes 1, 2, 4, 6 and the
        // loop ends with everything taken.
        int n = options.ParseArgument(i);
        if (n == 0) return nullptr;
        i += n;
    }
    // Only the first argument selects the command, in upper or lower case. A line such as "-d 1
    // create" passes the option table but matches nothing here, and so ends in the usage text.
    if (strcasecmp(argv[1], "create") == 0) {
        *letter = "c";
        return std::make_unique<CKespCreateCmdCreate>();
    }
    if (strcasecmp(argv[1], "recover") == 0) {
        *letter = "r";
        return std::make_unique<CKespCreateCmdRecover>();
    }
    if (strcasecmp(argv[1], "verify") == 0) {
        *letter = "v";
        return std::make_unique<CKespCreateCmdVerify>();
    }
    return nullptr;
}

// Starts the job and waits for its set-up, which opens the image file the header shows;
// its end, not a fixed pause, says when the picture can start.
void StartJob(CVeltaFileMgr& manager) {
    manager.LogStart();
    manager.Resume();
    // The thread handle is in the set because it is signalled when the thread ends. A job that
    // ends without signalling its set-up event therefore still releases this wait.
    HANDLE setUp[2] = {manager.InitDoneEvent(), manager.m_thread};
    WaitForMultipleObjects(2, setUp, FALSE, INFINITE);
}

// Redraws the progress picture in place every 100 ms while a task runs; the last one stays.
void DrawProgress(CKespCreateCmd& command, CVeltaFileMgr& manager, HANDLE console) {
    ProgressPicture picture(console);
    picture.Anchor();
    while (manager.GetBusyCount() != 0) {
        picture.BeginDraw();
        command.PrintProgress(&manager);
        picture.EndDraw();
        // The picture stays readable during the pause and is blanked only just before the next one
        // is drawn.
        Sleep(100);
        picture.Blank();
    }
    // The loop leaves a blanked picture, or none at all if the job was over before the first test.
    // This last drawing shows the final counters and remains above the finish line.
    picture.BeginDraw();
    command.PrintProgress(&manager);
    picture.EndDraw();
}

// Ends the job and prints its finish line; the job's result. The result is read only
// once the manager's thread has ended; a thread still running after 5 seconds is asked
// to stop its tasks and waited for.
int FinishJob(CVeltaFileMgr& manager) {
    if (WaitForSingleObject(manager.m_thread, 5000) != WAIT_OBJECT_0) {
        manager.StopAll();
        WaitForSingleObject(manager.m_thread, INFINITE);
    }
    manager.StopAll();
    manager.TerminateAll();
    ConsolePrint("\n");
    int result = manager.Result();
    if (result == 0) {
        ConsolePrint("finish......................................[Success].\n");
    } else {
        ConsolePrint("finish......................................[Failed(%d)].\n", result);
    }
    return result;
}

}  // namespace

int RunGrelm(int argc, char** argv) {
    ConsolePrint("Kesp image file create tool.\n\n");
    CCreatorParameter options(argc, argv);
    // The option table has to be filled before ParseCommandLine, which looks up each argument in
    // it.
    options.AddOptions();
    const char* letter = nullptr;
    std::unique_ptr<CKespCreateCmd> command = ParseCommandLine(options, argc, argv, &letter);
    if (!command) return PrintUsage(options);

    int result = command->Validate();
    if (result != 0) {
        // The usage function's own -1 is dropped here; the caller gets the code of the check that
        // failed.
        PrintUsage(options);
        return result;
    }

    g_LogFile.SetLevelMask(14);
    // Opened only after the checks have passed, and under the same name for all three commands.
    g_LogFile.Open("create.log");

    std::unique_ptr<CVeltaFileMgr> manager(CreateFileMgr(letter));
    if (!manager) {
        result = LastErrorOr(-1);
        ConsolePrint("create object failed(%d).\n", result);
        return result;
    }
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    StartJob(*manager);
    // Comes after StartJob, since the verify and recover headers read the image that the job's
    // set-up opened.
    command->PrintHeader(manager.get());
    DrawProgress(*command, *manager, console);
    result = FinishJob(*manager);
    // The manager owns what the commands looked at, and its result has been read by now, so it can
    // be released.
    manager.reset();
    if (console != INVALID_HANDLE_VALUE) CloseHandle(console);
    fflush(stdout);
    return result;
}
