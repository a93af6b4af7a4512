// A send group: the packets of a download group's image files sent to the group's
// multicast address over and over until the send control service stops it. A file reader
// thread fills a ring of packets; a sender thread cuts each packet into data datagrams
// and sends them at no more than the send rate (bytes on the wire) and the write rate
// (uncompressed bytes).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imagestore/DataFile.h"
#include "netruntime/Net.h"
#include "platform/Win32.h"
#include "runtime/ThreadBase.h"
#include "server/PacketRing.h"
#include "server/SendRate.h"
#include "server/messages/Messages.h"

struct ServerConfig;
class SendGroup;

// The first count names of a names block, each ended by a NUL inside it; false when the
// block holds fewer.
bool SplitNamesBlock(const char* block, size_t length, uint32_t count, std::vector<std::string>* names);

// The image object of path's type, not yet opened; null (logged) when path is no image.
std::unique_ptr<CKESPDataFile> OpenImageFile(const std::string& path);

class CReadFileThread : public CThreadBase {
public:
    explicit CReadFileThread(SendGroup* group) : m_group(group) {}
    ~CReadFileThread() override;
    void Run() override;

    SendGroup* m_group;
    CKESPDataFile* m_file = nullptr;  // the group's, not owned
    std::atomic<bool> m_stop{false};

private:
    // One entry into the ring; false when the reader has to end.
    bool ReadOne(const ReadPosition& at);
};

class CSendDataThread : public CThreadBase {
public:
    explicit CSendDataThread(SendGroup* group);
    ~CSendDataThread() override;

    int Init();
    void Run() override;
    // Wakes a pause, so that a stop is not held up by one.
    void Wake();

    std::atomic<bool> m_stop{false};
    SendGroup* m_group;
    std::unique_ptr<CUdpNet> m_net;
    sockaddr_in m_destination{};
    std::unique_ptr<uint8_t[]> m_datagram;
    // Raised by the send control service, taken one at a time here.
    std::atomic<LONG> m_upCount{0};
    std::atomic<LONG> m_downCount{0};
    uint64_t m_windowStart = 0;
    uint64_t m_lastTime = 0;
    uint64_t m_ticksPerMs = 0;
    uint64_t m_bytesSent = 0;
    uint64_t m_bytesWritten = 0;
    HANDLE m_pause = nullptr;
    RateControl m_send;
    RateControl m_write;

private:
    void ApplySpeedChange();
    void NewWindow();
    void LogStatistics();
    int SendEntry(const RingEntryHead& head, const uint8_t* packet);
    // Pauses as long as bytes at rate are ahead of the window.
    void Pace(uint64_t bytes, uint32_t rate);
    uint64_t Now() const;
};

class SendGroup {
public:
    // Opens the named files under the configuration's download folder; the group is usable
    // only when every name (count of them, each ended inside the block) passed the name
    // rule and opened. address and port in network order; speeds in MB/s.
    SendGroup(const ServerConfig& config, uint32_t nameCount, const char* names, uint32_t length, ULONG address,
              USHORT port, uint32_t maxSend, uint32_t maxWrite);
    ~SendGroup();
    SendGroup(const SendGroup&) = delete;
    SendGroup& operator=(const SendGroup&) = delete;

    bool IsUsable() const { return m_usable; }
    // Both threads made suspended, the socket set up, then the sender and the reader
    // resumed. 0 or the error.
    int Start();
    // Ends the reader, then the sender, and waits for each that ran; a never-started
    // thread ends at once. Every thread object is gone when it returns.
    void Stop();

    void SpeedDown() {
        if (m_sender) m_sender->m_downCount.fetch_add(1);
    }
    void SpeedUp() {
        if (m_sender) m_sender->m_upCount.fetch_add(1);
    }

    const ServerConfig& m_config;
    const ULONG m_address;
    const USHORT m_port;
    const uint32_t m_maxSend;
    const uint32_t m_maxWrite;
    std::vector<std::unique_ptr<CKESPDataFile>> m_files;
    std::vector<std::string> m_names;
    std::vector<char> m_namesBlock;
    std::string m_firstName;
    std::string m_addressText;  // for log lines
    PacketRing m_ring;
    // Last: the threads use everything above, and go first.
    std::unique_ptr<CSendDataThread> m_sender;
    std::unique_ptr<CReadFileThread> m_reader;

private:
    bool OpenFiles(uint32_t nameCount);

    bool m_usable = false;
};
