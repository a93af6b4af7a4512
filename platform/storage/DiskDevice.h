// Handles of disks ("\\.\PHYSICALDRIVEn") and volumes ("\\.\X:"): a byte range of a
// disk file or block device, read and written in whole 512-byte sectors at positions,
// with the disk and volume control codes. Internal to platform/.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/storage/DiskMap.h"
#include "platform/storage/DriveLayout.h"
#include "platform/files/FileObject.h"
#include "platform/files/ShareMode.h"
#include "platform/storage/Volume.h"

namespace platform {

class SectorDevice : public FileObject {
public:
    BOOL Read(void* buffer, DWORD size, DWORD* done) override;
    BOOL Write(const void* buffer, DWORD size, DWORD* done) override;
    BOOL GetSize(LONGLONG* size) override;
    BOOL Length(LONGLONG* length) override;
    // A disk's or volume's size is not the handle's to change.
    BOOL Truncate(LONGLONG length) override;

    uint64_t base = 0;   // byte offset of the range in the disk file
    uint64_t bytes = 0;  // length of the range

protected:
    // The answers both kinds give: geometry, length, device number, partition info.
    // Returns true when code was one of them (with *ok the call's result).
    bool CommonControl(DWORD code, void* out, DWORD outSize, DWORD* returned, BOOL* ok);

    int diskNumber = -1;
    uint64_t diskBytes = 0;
    LayoutEntry partition;  // the volume's entry; the whole disk for a disk handle
};

class DiskObject : public SectorDevice {
public:
    BOOL IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) override;

    // 0 or a Windows code.
    DWORD Open(int number, DWORD access, DWORD share);

private:
    // The drive layout queries, the classic form or the extended one.
    BOOL GetDriveLayout(bool extended, void* out, DWORD outSize, DWORD* returned);
    // The storage property query: the device descriptor, or whether it exists.
    BOOL QueryProperty(const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned);
    // The storage device descriptor with its vendor and product texts.
    std::vector<uint8_t> DeviceDescriptor();

    DiskEntry entry_;
    bool blockDevice_ = false;
    ShareModeLock shareLock_;
};

class VolumeObject : public SectorDevice {
public:
    BOOL IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) override;

    DWORD Open(PartitionRef ref, DWORD access);

private:
    BOOL GetBitmap(const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned);
};

}  // namespace platform
