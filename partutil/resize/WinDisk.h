// The Windows side of Lomax's disk access: the file and control calls of the device back
// end, behind plain types, so that the files holding the partition library's and
// libext2fs's declarations never include the platform's header.
#pragma once

#include <cstdint>

namespace windisk_io {

using handle = void*;

// INVALID_HANDLE_VALUE.
handle invalid_handle();

// Opens path for reading and writing, sharing nothing, the device must exist. Prints
// "Failed to open disk %s, error: %u\n" on failure and gives invalid_handle().
handle open_unshared(const char* path);
void close(handle h);

// Exactly count 512-byte sectors from sector first, or false after the failure message.
bool read(handle h, void* buffer, int64_t first, int64_t count);
bool write(handle h, const void* buffer, int64_t first, int64_t count);
// False after "Flush data to disk failed, error code: %u\n".
bool flush(handle h);

// The disk's length in bytes; 0 when it cannot be read.
uint64_t length_bytes(handle h);
// The drive's own geometry; false when the drive does not report one.
bool drive_geometry(handle h, uint32_t* tracks_per_cylinder, uint32_t* sectors_per_track);

// The thread's last Windows error.
uint32_t last_error();

}  // namespace windisk_io
