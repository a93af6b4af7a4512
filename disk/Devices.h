// The factories of the disk and folder devices; each device is owned by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/records/DeviceBase.h"

// The disk device in its writing form; a negative disk number writes nothing.
CKespDeviceBase* CreateWriteDiskDevice(int32_t diskNumber);
// The disk device in its reading form, with the partitions selected for reading.
CKespDeviceBase* CreateReadDiskDevice(int32_t diskNumber, const std::vector<int32_t>& partitions);
// The folder device over the roots; the paths and names to leave out join its filters.
CKespDeviceBase* CreateFolderDevice(const std::vector<std::string>& roots,
                                    const std::vector<std::string>& excludePaths,
                                    const std::vector<std::string>& excludeNames);
