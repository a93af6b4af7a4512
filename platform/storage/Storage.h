// Disks, volumes, drive letters, DOS devices, volume mount points and network
// connections: the Windows storage services over block devices and disk image files.
// The machine's storage view lives in the state directory (platform/MachineState.h):
// "disks" maps disk numbers to devices or image files, "letters" holds the drive letters,
// "connections" the network connections that NetUseEnum lists.
#pragma once

#include "platform/kernel/WinTypes.h"

// ---- control codes ----
#define IOCTL_DISK_GET_DRIVE_GEOMETRY 0x00070000u
#define IOCTL_DISK_GET_PARTITION_INFO 0x00074004u
#define IOCTL_DISK_GET_DRIVE_LAYOUT 0x0007400Cu
#define IOCTL_DISK_GET_PARTITION_INFO_EX 0x00070048u
#define IOCTL_DISK_GET_DRIVE_LAYOUT_EX 0x00070050u
#define IOCTL_DISK_GET_LENGTH_INFO 0x0007405Cu
#define IOCTL_DISK_GET_DRIVE_GEOMETRY_EX 0x000700A0u
#define IOCTL_DISK_UPDATE_PROPERTIES 0x00070140u
#define IOCTL_STORAGE_GET_DEVICE_NUMBER 0x002D1080u
#define IOCTL_STORAGE_QUERY_PROPERTY 0x002D1400u
#define FSCTL_LOCK_VOLUME 0x00090018u
#define FSCTL_UNLOCK_VOLUME 0x0009001Cu
#define FSCTL_DISMOUNT_VOLUME 0x00090020u
#define FSCTL_GET_VOLUME_BITMAP 0x0009006Fu

#define FILE_DEVICE_DISK 0x00000007u
#define FixedMedia 12
#define PARTITION_STYLE_MBR 0u

// ---- records (Windows layouts of the 64-bit build) ----
struct DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    DWORD MediaType;
    DWORD TracksPerCylinder;
    DWORD SectorsPerTrack;
    DWORD BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24);

struct DISK_GEOMETRY_EX {
    DISK_GEOMETRY Geometry;
    LARGE_INTEGER DiskSize;
    BYTE Data[1];
};
static_assert(sizeof(DISK_GEOMETRY_EX) == 40);

struct GET_LENGTH_INFORMATION {
    LARGE_INTEGER Length;
};

struct PARTITION_INFORMATION {
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER PartitionLength;
    DWORD HiddenSectors;
    DWORD PartitionNumber;
    BYTE PartitionType;
    BOOLEAN BootIndicator;
    BOOLEAN RecognizedPartition;
    BOOLEAN RewritePartition;
};
static_assert(sizeof(PARTITION_INFORMATION) == 32);

struct DRIVE_LAYOUT_INFORMATION {
    DWORD PartitionCount;
    DWORD Signature;
    PARTITION_INFORMATION PartitionEntry[1];
};
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) == 8);

struct PARTITION_INFORMATION_MBR {
    BYTE PartitionType;
    BOOLEAN BootIndicator;
    BOOLEAN RecognizedPartition;
    DWORD HiddenSectors;
    GUID PartitionId;
};

struct PARTITION_INFORMATION_GPT {
    GUID PartitionType;
    GUID PartitionId;
    DWORD64 Attributes;
    uint16_t Name[36];  // UTF-16
};

struct PARTITION_INFORMATION_EX {
    DWORD PartitionStyle;
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER PartitionLength;
    DWORD PartitionNumber;
    BOOLEAN RewritePartition;
    BOOLEAN IsServicePartition;
    union {
        PARTITION_INFORMATION_MBR Mbr;
        PARTITION_INFORMATION_GPT Gpt;
    };
};
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);
static_assert(offsetof(PARTITION_INFORMATION_EX, Mbr) == 32);

struct DRIVE_LAYOUT_INFORMATION_MBR {
    DWORD Signature;
    DWORD CheckSum;
};

struct DRIVE_LAYOUT_INFORMATION_GPT {
    GUID DiskId;
    LARGE_INTEGER StartingUsableOffset;
    LARGE_INTEGER UsableLength;
    DWORD MaxPartitionCount;
};

struct DRIVE_LAYOUT_INFORMATION_EX {
    DWORD PartitionStyle;
    DWORD PartitionCount;
    union {
        DRIVE_LAYOUT_INFORMATION_MBR Mbr;
        DRIVE_LAYOUT_INFORMATION_GPT Gpt;
    };
    PARTITION_INFORMATION_EX PartitionEntry[1];
};
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48);

#define StorageDeviceProperty 0
#define PropertyStandardQuery 0
#define PropertyExistsQuery 1

struct STORAGE_PROPERTY_QUERY {
    DWORD PropertyId;
    DWORD QueryType;
    BYTE AdditionalParameters[1];
};

struct STORAGE_DEVICE_DESCRIPTOR {
    DWORD Version;
    DWORD Size;
    BYTE DeviceType;
    BYTE DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    DWORD VendorIdOffset;
    DWORD ProductIdOffset;
    DWORD ProductRevisionOffset;
    DWORD SerialNumberOffset;
    DWORD BusType;
    DWORD RawPropertiesLength;
    BYTE RawDeviceProperties[1];
};
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);

struct STORAGE_DEVICE_NUMBER {
    DWORD DeviceType;
    DWORD DeviceNumber;
    DWORD PartitionNumber;
};
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);

struct STARTING_LCN_INPUT_BUFFER {
    LARGE_INTEGER StartingLcn;
};

struct VOLUME_BITMAP_BUFFER {
    LARGE_INTEGER StartingLcn;
    LARGE_INTEGER BitmapSize;
    BYTE Buffer[1];
};
static_assert(offsetof(VOLUME_BITMAP_BUFFER, Buffer) == 16);

// ---- drive letters, DOS devices, mount points, volumes ----
#define DDD_RAW_TARGET_PATH 0x1u
#define DDD_REMOVE_DEFINITION 0x2u
#define DDD_EXACT_MATCH_ON_REMOVE 0x4u
#define DDD_NO_BROADCAST_SYSTEM 0x8u

#define FILE_CASE_SENSITIVE_SEARCH 0x1u
#define FILE_CASE_PRESERVED_NAMES 0x2u
#define FILE_UNICODE_ON_DISK 0x4u
#define FILE_PERSISTENT_ACLS 0x8u

DWORD GetLogicalDrives();
BOOL DefineDosDeviceA(DWORD flags, LPCSTR deviceName, LPCSTR targetPath);
DWORD QueryDosDeviceA(LPCSTR deviceName, LPSTR targetPath, DWORD max);
BOOL GetVolumeNameForVolumeMountPointA(LPCSTR volumeMountPoint, LPSTR volumeName, DWORD bufferLength);
BOOL SetVolumeMountPointA(LPCSTR volumeMountPoint, LPCSTR volumeName);
BOOL DeleteVolumeMountPointA(LPCSTR volumeMountPoint);
BOOL GetVolumeInformationA(LPCSTR rootPathName, LPSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength,
                           LPDWORD fileSystemFlags, LPSTR fileSystemNameBuffer, DWORD fileSystemNameSize);
BOOL GetDiskFreeSpaceA(LPCSTR rootPathName, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                       LPDWORD numberOfFreeClusters, LPDWORD totalNumberOfClusters);
BOOL GetDiskFreeSpaceExA(LPCSTR directoryName, PULARGE_INTEGER freeBytesAvailableToCaller,
                         PULARGE_INTEGER totalNumberOfBytes, PULARGE_INTEGER totalNumberOfFreeBytes);

#define DefineDosDevice DefineDosDeviceA
#define QueryDosDevice QueryDosDeviceA
#define GetVolumeNameForVolumeMountPoint GetVolumeNameForVolumeMountPointA
#define SetVolumeMountPoint SetVolumeMountPointA
#define DeleteVolumeMountPoint DeleteVolumeMountPointA
#define GetVolumeInformation GetVolumeInformationA
#define GetDiskFreeSpace GetDiskFreeSpaceA
#define GetDiskFreeSpaceEx GetDiskFreeSpaceExA

// ---- network connections ----
typedef DWORD NET_API_STATUS;
typedef WCHAR* LMSTR;
typedef BYTE* LPBYTE;
#define NERR_Success 0u
#define MAX_PREFERRED_LENGTH 0xFFFFFFFFu
#ifndef ERROR_INVALID_LEVEL
#define ERROR_INVALID_LEVEL 124
#endif
#ifndef ERROR_BAD_LENGTH
#define ERROR_BAD_LENGTH 24
#endif

struct USE_INFO_0 {
    LMSTR ui0_local;
    LMSTR ui0_remote;
};

NET_API_STATUS NetUseEnum(LMSTR uncServerName, DWORD levelFlags, LPBYTE* bufPtr, DWORD preferedMaximumSize,
                          LPDWORD entriesRead, LPDWORD totalEntries, LPDWORD resumeHandle);
NET_API_STATUS NetApiBufferFree(LPVOID buffer);

namespace platform {

// Temporary drive letters, a call of this layer without a Windows counterpart: choosing a
// free letter and defining it are two steps on Windows, which two programs can take at
// once and so define one letter twice. ClaimDriveLetter takes the first letter of
// candidates (bit 0 for A) that the letter table does not hold, atomically under the
// state lock, and holds it for this process: GetLogicalDrives lists it, and only this
// process may set a mount point on it. A claim ends with ReleaseDriveLetter, or with its
// process: the letter of a process that is gone is free at once, with whatever was
// defined on it. 0 with *letter set, ERROR_NO_MORE_ITEMS when every candidate is held, or
// the error of the table.
DWORD ClaimDriveLetter(DWORD candidates, char* letter);
// 0, or ERROR_FILE_NOT_FOUND when this process holds no claim of the letter.
DWORD ReleaseDriveLetter(char letter);

// Opens a device name of the "\\.\" or "\\?\" namespaces (PHYSICALDRIVEn, "X:" volumes,
// Volume{...}, GLOBALROOT\Device\HarddiskN\PartitionM); CreateFileA routes such names
// here. TRUE with *out set, or FALSE with the last error set.
BOOL OpenDeviceA(const char* name, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                 HANDLE* out);

}  // namespace platform
