// The client's download state: one job per image file (its name, its target, and what the
// run builds for it from the header the server sends), in the order given, which is the
// file index of the server's data messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disk/records/DeviceBase.h"
#include "imagestore/DataFile.h"
#include "platform/Win32.h"

// Which packets of a job the writer has handled: packet i is bit i % 8 of byte i / 8.
// The writer sets bits while the recover client and the window read them, so each byte
// is read and changed whole.
struct PacketBitmap {
    uint32_t byteCount = 0;
    uint32_t bitCount = 0;  // the header's Packet Count
    std::unique_ptr<uint8_t[]> bits;

    bool IsSet(uint32_t packet) const {
        return packet < bitCount &&
               (std::atomic_ref<uint8_t>(bits[packet / 8]).load(std::memory_order_relaxed) & (1u << (packet % 8))) != 0;
    }
    void Set(uint32_t packet) {
        if (packet < bitCount)
            std::atomic_ref<uint8_t>(bits[packet / 8]).fetch_or(static_cast<uint8_t>(1u << (packet % 8)));
    }
};

constexpr uint32_t RECEIVE_MAP_CELLS = 100;

struct ReceiveStats {
    uint32_t packets = 0;  // handled by the writer
    uint32_t total = 0;    // the header's Packet Count
    uint64_t bytes = 0;    // their received (stored) lengths
    uint32_t firstTick = 0;
    uint32_t lastTick = 0;
    // A cell is 1 once a packet of its share of the file has been handled.
    uint8_t map[RECEIVE_MAP_CELLS] = {};

    void AddPacket(uint32_t receivedLength, uint32_t packetNumber);
};

// Bytes per second between the first and the latest handled packet; 0 before two ticks.
double ComputeReceiveSpeed(const ReceiveStats& stats);

struct DownloadJob {
    std::string name;        // as given; sent in the download and recover requests
    std::string targetPath;  // a disk number, or folders separated by '/'
    std::string parameter;   // partition resize parameter; empty: automatic fitting
    std::unique_ptr<uint8_t[]> header;  // the image header as received
    uint32_t headerLength = 0;
    uint64_t imageSize = 0;
    uint32_t checksum = 0;  // XOR of the CRC-32 of every packet written, each once
    std::unique_ptr<CKESPDataFile> dataFile;
    std::unique_ptr<CKespDeviceBase> device;  // ends before the data file it was opened with
    std::unique_ptr<PacketBitmap> bitmap;
    std::unique_ptr<ReceiveStats> stats;
};

// An IPv4 address and port, both in network byte order.
struct ServerAddress {
    ULONG ip = 0;
    USHORT port = 0;
};

struct ClientState {
    ClientState() = default;
    ~ClientState();
    ClientState(const ClientState&) = delete;
    ClientState& operator=(const ClientState&) = delete;

    ServerAddress registry;
    ServerAddress multicast;
    ServerAddress recover;
    std::vector<std::unique_ptr<DownloadJob>> jobs;
    uint32_t currentFileIndex = 0;
    ReceiveStats stats;  // the whole download; its ticks hold the download's start
};

// The forms of a job's target. A disk number is a whole decimal number, an optional '-'
// and digits (negative: a test target that writes nothing).
bool ParseDiskTarget(const std::string& target, int32_t* diskNumber);
// Folders separated by '/', a trailing '/' allowed; false for no folder, an empty piece
// (it would make paths below "/") or a disk number.
bool SplitFolderTarget(const std::string& target, std::vector<std::string>* folders);

// 0, or ERROR_NOT_ENOUGH_MEMORY when the job cannot be allocated.
int AddJob(ClientState& state, const std::string& name, const std::string& targetPath, const std::string& parameter);
// Builds the job from the header the download reply gave it: 0, a Windows error, or -1
// for a header or target that is refused. The job's image size must be set first.
int SetUpJob(DownloadJob& job, const uint8_t* headerBytes, uint32_t headerLength);
CKESPDataFile* CreateDataFileFromHeader(uint32_t imageType, uint32_t headerLength, const uint8_t* headerBytes);
CKespDeviceBase* CreateJobDevice(uint32_t imageType, const std::string& targetPath);

void ClearJobs(ClientState& state);
bool AllJobsComplete(const ClientState& state);
uint32_t ComputeDownloadPercent(const ClientState& state);
int EndWriteAll(ClientState& state);
void DumpPacketBitmap(const PacketBitmap* bitmap);
