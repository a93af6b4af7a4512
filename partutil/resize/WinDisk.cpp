/*
 * Reads and writes a Windows disk by sector number through a plain handle. Each transfer seeks
 * once, then moves its data in consecutive pieces that rely on the handle's file pointer, so two
 * threads must not use one handle at the same time. Failed opens, seeks, transfers and flushes
 * print a message with the system's error code, while the size and geometry queries fail silently.
 */
#include "partutil/resize/WinDisk.h"

#include <algorithm>
#include <cstdio>

#include "platform/Win32.h"

namespace windisk_io {

namespace {

constexpr int64_t kSector = 512;
// Pieces of one read or write: whole sectors within a DWORD count.
constexpr int64_t kPieceBytes = 1LL << 30;

// A short transfer can succeed as a call and leave no error code; the fallback keeps the message
// from reporting 0.
DWORD error_or(DWORD fallback) {
    DWORD code = GetLastError();
    return code != 0 ? code : fallback;
}

bool seek(handle h, int64_t first) {
    LARGE_INTEGER at;
    at.QuadPart = first * kSector;
    if (SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) return true;
    platform::Print("Failed to seek disk to sector offset %I64d, error code: %u\n", first,
                    static_cast<unsigned>(error_or(ERROR_SEEK)));
    return false;
}

}  // namespace

handle invalid_handle() { return INVALID_HANDLE_VALUE; }

handle open_unshared(const char* path) {
    // Share mode 0 makes the open fail while another handle holds the disk with read or write
    // access, and keeps others from opening it until close().
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        std::printf("Failed to open disk %s, error: %u\n", path, static_cast<unsigned>(error_or(ERROR_OPEN_FAILED)));
    return h;
}

void close(handle h) {
    // Accepts the invalid handle, so the result of a failed open can be passed here.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

bool read(handle h, void* buffer, int64_t first, int64_t count) {
    if (!seek(h, first)) return false;
    auto* p = static_cast<uint8_t*>(buffer);
    // For 3,000,000 sectors, 1,536,000,000 bytes, the pieces are 1,073,741,824 and 462,258,176
    // bytes. A count of 0 just seeks and succeeds.
    for (int64_t left = count * kSector; left > 0;) {
        const DWORD want = static_cast<DWORD>(std::min(left, kPieceBytes));
        DWORD got = 0;
        // A short read is the disk's end: the caller asked for sectors that are not there.
        if (!ReadFile(h, p, want, &got, nullptr) || got != want) {
            platform::Print("Failed to read disk from sector offset %I64d with %I64d sectors, error code: %u\n", first,
                            count, static_cast<unsigned>(error_or(ERROR_HANDLE_EOF)));
            return false;
        }
        p += want;
        left -= want;
    }
    return true;
}

bool write(handle h, const void* buffer, int64_t first, int64_t count) {
    if (!seek(h, first)) return false;
    const auto* p = static_cast<const uint8_t*>(buffer);
    // A failure in a later piece does not undo the earlier ones, so false can mean a partly
    // written range.
    for (int64_t left = count * kSector; left > 0;) {
        const DWORD want = static_cast<DWORD>(std::min(left, kPieceBytes));
        DWORD put = 0;
        if (!WriteFile(h, p, want, &put, nullptr) || put != want) {
            platform::Print("Failed to write disk from sector offset %I64d with %I64d sectors, error code: %u\n", first,
                            count, static_cast<unsigned>(error_or(ERROR_WRITE_FAULT)));
            return false;
        }
        p += want;
        left -= want;
    }
    return true;
}

bool flush(handle h) {
    if (FlushFileBuffers(h)) return true;
    std::printf("Flush data to disk failed, error code: %u\n", static_cast<unsigned>(error_or(ERROR_WRITE_FAULT)));
    return false;
}

uint64_t length_bytes(handle h) {
    GET_LENGTH_INFORMATION info;
    DWORD returned = 0;
    // 0 stands for failure, so callers must test for it before using the length.
    if (!DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof(info), &returned, nullptr) ||
        returned < sizeof(info) || info.Length.QuadPart < 0)
        return 0;
    return static_cast<uint64_t>(info.Length.QuadPart);
}

bool drive_geometry(handle h, uint32_t* tracks_per_cylinder, uint32_t* sectors_per_track) {
    DISK_GEOMETRY_EX g;
    DWORD returned = 0;
    // The basic geometry comes first in the structure and is the one part used, so a reply that
    // holds just that is enough. On failure the outputs stay untouched.
    if (!DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &g, sizeof(g), &returned, nullptr) ||
        returned < sizeof(DISK_GEOMETRY))
        return false;
    *tracks_per_cylinder = g.Geometry.TracksPerCylinder;
    *sectors_per_track = g.Geometry.SectorsPerTrack;
    return true;
}

// Call it straight after the failure, since later system calls, printing included, may replace the
// code.
uint32_t last_error() { return GetLastError(); }

}  // namespace windisk_io
