/*
 * Opens a physical disk, has Windows refresh its view of it, then turns the drive layout into
 * plain layout_partition records. The update comes first, so the layout read next is the refreshed
 * one, and a failed update skips the read. A failed Windows call prints its message and comes back
 * as a nonzero code, while 0 means that out was filled.
 */
#include "partutil/letters/DriveLayoutQuery.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Win32.h"

namespace {

constexpr DWORD kFirstLayoutBytes = 624;  // the layout header and four entries
// Compared only after a failed try, so a buffer may exceed it once: doubling from 624 passes
// 10,223,616 and stops at 20,447,232 bytes.
constexpr DWORD kLayoutBytesMax = 1u << 24;

// The fallback keeps a failed call from returning 0, which callers take as success.
DWORD error_or(DWORD fallback) {
    DWORD code = GetLastError();
    return code != 0 ? code : fallback;
}

// The entries the count claims must lie inside what came back.
void copy_entries(const DRIVE_LAYOUT_INFORMATION_EX* layout, DWORD returned, std::vector<layout_partition>* out) {
    constexpr uint64_t head = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);
    out->clear();
    if (returned < head) return;
    // With 624 bytes returned, a 48-byte head and 144-byte entries, (624 - 48) / 144 = 4 entries
    // fit.
    const uint64_t fit = (returned - head) / sizeof(PARTITION_INFORMATION_EX);
    const uint64_t count = layout->PartitionCount < fit ? layout->PartitionCount : fit;
    for (uint64_t i = 0; i < count; ++i) {
        const PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
        layout_partition p;
        p.starting_offset = static_cast<uint64_t>(e.StartingOffset.QuadPart);
        p.length = static_cast<uint64_t>(e.PartitionLength.QuadPart);
        p.partition_number = e.PartitionNumber;
        // The MBR and GPT details share a union, so the type byte is read only for MBR entries and
        // is 0 otherwise.
        p.partition_type = e.PartitionStyle == PARTITION_STYLE_MBR ? e.Mbr.PartitionType : 0;
        out->push_back(p);
    }
}

// Reads the layout of an open disk. 0, a Windows code, or -1 for no memory.
int read_layout(HANDLE disk, std::vector<layout_partition>* out) {
    for (DWORD size = kFirstLayoutBytes;; size *= 2) {
        void* buffer = std::malloc(size);
        if (!buffer) {
            std::printf("Failed to allocate %u bytes memory\n", static_cast<unsigned>(size));
            return -1;
        }
        DWORD returned = 0;
        if (DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer, size, &returned, nullptr)) {
            copy_entries(static_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(buffer), returned, out);
            std::free(buffer);
            return 0;
        }
        // Taken before free and printf, either of which may change the thread's last error.
        const DWORD code = error_or(ERROR_GEN_FAILURE);
        std::free(buffer);
        if (code != ERROR_INSUFFICIENT_BUFFER || size >= kLayoutBytesMax) {
            std::printf("Failed to get drive layout, error: %u\n", static_cast<unsigned>(code));
            return static_cast<int>(code);
        }
    }
}

}  // namespace

bool is_disk_number(const char* text) {
    if (!text || !*text) return false;
    // Digits only also keeps signs and backslashes out of the device path this text is appended
    // to.
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

int query_drive_layout(const char* disk_number, bool report_update, std::vector<layout_partition>* out) {
    const std::string path = std::string("\\\\?\\PhysicalDrive") + disk_number;
    HANDLE disk = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (disk == INVALID_HANDLE_VALUE) {
        const DWORD code = error_or(ERROR_OPEN_FAILED);
        std::printf("Failed to open disk %s, error: %u\n", disk_number, static_cast<unsigned>(code));
        return static_cast<int>(code);
    }
    DWORD returned = 0;
    int result;
    if (!DeviceIoControl(disk, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned, nullptr)) {
        const DWORD code = error_or(ERROR_GEN_FAILURE);
        std::printf("Failed to update disk %s, error: %u\n", disk_number, static_cast<unsigned>(code));
        result = static_cast<int>(code);
    } else {
        if (report_update) std::printf("Update disk %s successfully\n", disk_number);
        result = read_layout(disk, out);
    }
    CloseHandle(disk);
    return result;
}
