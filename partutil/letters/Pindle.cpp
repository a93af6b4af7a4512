/*
 * Gives the partitions of one disk drive letters by defining DOS device names for them. The
 * argument is checked first, then the layout is queried, then letters are handed out in layout
 * order. A bit mask of letters in use, read once at the start, is carried through the loop.
 */
#include "partutil/letters/Pindle.h"

#include <cstdio>
#include <string>

#include "disk/Volume.h"
#include "platform/Win32.h"

namespace {

// The lowest of C to Z whose bit is clear in used, or 0.
char free_letter(uint32_t used) {
    // Bit 0 stands for A, so C is bit 2, and a mask of 03FFFFFC leaves nothing to give. A and B
    // are not considered.
    for (char letter = 'C'; letter <= 'Z'; ++letter)
        if (!(used & (1u << (letter - 'A')))) return letter;
    return 0;
}

}  // namespace

int assign_partition_letters(const std::vector<layout_partition>& layout, const char* disk_number) {
    uint32_t used = GetLogicalDrives() | network_letters_in_use();
    std::printf("There are %u partitions\n", static_cast<unsigned>(layout.size()));
    for (const layout_partition& e : layout) {
        // Such entries take no letter, though the count printed above includes them.
        if (e.partition_number == 0 || e.starting_offset == 0 || e.length == 0) continue;
        const char letter = free_letter(used);
        if (letter == 0) {
            std::printf("Could not get available drive to be assigned(%08X)\n", used);
            return -1;
        }
        const char name[3] = {letter, ':', 0};
        const std::string target =
            std::string("\\Device\\Harddisk") + disk_number + "\\Partition" + std::to_string(e.partition_number);
        // The raw flag makes Windows take the target as a native device path instead of converting
        // it from a DOS path.
        if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, name, target.c_str())) {
            DWORD code = GetLastError();
            if (code == 0) code = ERROR_GEN_FAILURE;
            std::printf("Failed to assign %s to %s, error: %u\n", name, target.c_str(), static_cast<unsigned>(code));
            return static_cast<int>(code);
        }
        std::printf("Assign %s to %s successfully\n", name, target.c_str());
        // The mask is not read again, so without this the next partition would get the same
        // letter.
        used |= 1u << (letter - 'A');
    }
    return 0;
}

int assign_disk_letters(const char* disk_number) {
    std::vector<layout_partition> layout;
    // Any nonzero result ends the run before a letter is defined.
    if (int r = query_drive_layout(disk_number, true, &layout)) return r;
    return assign_partition_letters(layout, disk_number);
}

int RunPindle(int argc, char** argv) {
    std::printf("SVSoftware assign disk partition utility, %s\n", "1.0");
    std::printf("Gives every partition of a disk the lowest free drive letter\n");
    std::printf("\n");
    int result;
    if (argc < 2) {
        std::printf("\tUsage: %s <disk number>\n", argv[0]);
        result = 1;
    } else if (!is_disk_number(argv[1])) {
        std::printf("The disk number must be decimal digits: %s\n", argv[1]);
        std::printf("\tUsage: %s <disk number>\n", argv[0]);
        result = 1;
    } else {
        result = assign_disk_letters(argv[1]);
    }
    std::fflush(stdout);
    return result;
}
