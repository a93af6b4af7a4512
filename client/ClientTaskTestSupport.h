// Helpers for the tests of the client's tasks: a manager that is never started, over jobs
// made by hand or set up from real images, and the data messages a group sends.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/ClientMgr.h"
#include "server/messages/Messages.h"

namespace clienttest {

// A job of count packets with nothing behind it but its bitmap and statistics.
inline void AddBareJob(ClientConfig& config, const std::string& name, uint32_t count) {
    AddJob(*config.state, name, "-1", "");
    DownloadJob& job = *config.state->jobs.back();
    job.bitmap = std::make_unique<PacketBitmap>();
    job.bitmap->bitCount = count;
    job.bitmap->byteCount = (count + 7) / 8;
    job.bitmap->bits.reset(new uint8_t[job.bitmap->byteCount + 1]());
    job.stats = std::make_unique<ReceiveStats>();
    job.stats->total = count;
}

// A manager whose thread never runs: its pool, jobs and status rule serve the tasks.
struct TaskRig {
    explicit TaskRig(uint32_t buffers = 8) : mgr(config, buffers) {}
    ~TaskRig() {
        mgr.StopAll();
        mgr.TerminateAll();
    }
    // Waits until no task runs; false after ms.
    bool WaitIdle(DWORD ms = 20000) {
        for (DWORD waited = 0; mgr.GetBusyCount() != 0; waited += 10) {
            if (waited >= ms) return false;
            Sleep(10);
        }
        return true;
    }
    // The packets now in the received queue, taken out and freed.
    std::vector<std::vector<uint8_t>> TakeReceived(std::vector<uint32_t>* numbers = nullptr) {
        std::vector<std::vector<uint8_t>> out;
        while (WriteDataBuff* b = mgr.m_pool.m_receivedQueue.Pop()) {
            out.emplace_back(b->data, b->data + b->length);
            if (numbers) numbers->push_back(b->length == 0 ? 0xFFFFFFFFu : b->packetNumber);
            mgr.m_pool.Free(b);
        }
        return out;
    }
    ClientConfig config;
    CClientMgr mgr;
};

// One data datagram: chunkLength bytes of chunk from offset of a packet.
inline std::vector<uint8_t> DataDatagram(uint32_t cycle, uint16_t file, uint32_t packet, uint32_t packetLength,
                                         uint32_t offset, const std::vector<uint8_t>& chunk) {
    std::vector<uint8_t> d(DATA_HEAD_LENGTH + chunk.size());
    BuildDataMsg(d.data(), packet, packetLength, offset, static_cast<uint32_t>(chunk.size()), chunk.data(), file,
                 cycle);
    return d;
}

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// A listening TCP socket on the loopback address at a port of the system's choice, which
// *port receives (network order).
inline SOCKET ListenOnLoopback(int backlog, USHORT* port) {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listener, backlog);
    int len = sizeof(a);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    *port = a.sin_port;
    return listener;
}

}  // namespace clienttest
