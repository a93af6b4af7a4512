// Helpers for the tests of the send engine, the send control service, the recover service
// and the manager: image files of chosen packet sizes, a listener that joins a multicast
// group inside a host's namespace and records every data datagram by its own reading of
// the bytes, and a recover client that writes its own requests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imagestore/CompressCls.h"
#include "imagestore/ImageTestSupport.h"
#include "platform/Win32.h"
#include "netruntime/Net.h"
#include "platform/testing/Hosts.h"

namespace enginetest {

using Clock = std::chrono::steady_clock;

inline uint32_t Be32At(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Raw packets (random data does not compress) of exactly these total lengths, each at
// least 17 bytes.
inline std::vector<std::vector<uint8_t>> PacketsOfSizes(const std::vector<uint32_t>& sizes, uint32_t seed = 1) {
    CCompressCls codec;
    std::vector<std::vector<uint8_t>> packets;
    for (uint32_t size : sizes) {
        std::vector<uint8_t> data = imagetest::RandomBytes(size - PACKET_HEADER_SIZE, seed++);
        std::vector<uint8_t> packet(size);
        int length = codec.BuildPacket(packet.data(), static_cast<uint32_t>(data.size()), data.data(), 20);
        EXPECT_EQ(length, static_cast<int>(size));
        packets.push_back(packet);
    }
    return packets;
}

// A folder image of these packets; false when it could not be written.
inline bool WriteImageOf(const std::string& path, const std::vector<std::vector<uint8_t>>& packets) {
    imagetest::FakeDevice device;
    device.roots = {"data"};
    return imagetest::WriteImage(path, &device, packets) == 0;
}

struct Datagram {
    uint32_t size = 0;  // the datagram's bytes, head included
    uint32_t type = 0, magic = 0, length = 0;
    uint32_t cycle = 0;
    uint32_t file = 0;
    uint32_t packet = 0, packetLength = 0, offset = 0, chunk = 0;
    Clock::time_point at;
    std::vector<uint8_t> bytes;  // the chunk, when kept
};

inline Datagram ParseDatagram(const uint8_t* b, uint32_t n, bool keepChunk) {
    Datagram d;
    d.size = n;
    d.at = Clock::now();
    if (n < 34) return d;
    d.type = Be32At(b);
    d.magic = Be32At(b + 4);
    d.length = Be32At(b + 8);
    d.cycle = Be32At(b + 12);
    d.file = (static_cast<uint32_t>(b[16]) << 8) | b[17];
    d.packet = Be32At(b + 18);
    d.packetLength = Be32At(b + 22);
    d.offset = Be32At(b + 26);
    d.chunk = Be32At(b + 30);
    if (keepChunk) d.bytes.assign(b + 34, b + n);
    return d;
}

// Joins group (dotted text) at port 32658 inside host and records every datagram until
// Stop; started at construction.
class GroupListener {
public:
    GroupListener(const platform::Hosts& hosts, int host, const std::string& group, bool keepChunks = false)
        : keep_(keepChunks) {
        thread_ = std::thread([this, &hosts, host, group] { hosts.In(host, [&] { Listen(group); }); });
        for (int i = 0; i < 500 && !ready_; ++i) Sleep(10);
        EXPECT_TRUE(ready_.load()) << "listener in host " << host << " did not join " << group;
    }
    ~GroupListener() { Stop(); }

    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<Datagram> Take() {
        std::lock_guard<std::mutex> g(mutex_);
        return std::move(got_);
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(mutex_);
        return got_.size();
    }
    // Waits until at least n datagrams arrived, at most ms.
    bool WaitForCount(size_t n, int ms) {
        for (int waited = 0; waited < ms; waited += 10) {
            if (Count() >= n) return true;
            Sleep(10);
        }
        return Count() >= n;
    }

private:
    void Listen(const std::string& group) {
        SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on));
        int buffer = 16 << 20;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer), sizeof(buffer));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(32658);
        ip_mreq m{};
        m.imr_multiaddr.s_addr = inet_addr(group.c_str());
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&m), sizeof(m)) != 0) {
            closesocket(s);
            return;
        }
        ready_ = true;
        std::vector<uint8_t> buf(65536);
        while (!stop_) {
            if (WaitReadable(s, 50) != 0) continue;
            int n = recv(s, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
            if (n <= 0) continue;
            Datagram d = ParseDatagram(buf.data(), static_cast<uint32_t>(n), keep_);
            std::lock_guard<std::mutex> g(mutex_);
            got_.push_back(std::move(d));
        }
        closesocket(s);
    }

    bool keep_;
    std::thread thread_;
    std::atomic<bool> ready_{false}, stop_{false};
    std::mutex mutex_;
    std::vector<Datagram> got_;
};

// Bytes of the datagrams that arrived in [from, from + span).
inline uint64_t BytesIn(const std::vector<Datagram>& got, Clock::time_point from, Clock::duration span) {
    uint64_t bytes = 0;
    for (const Datagram& d : got)
        if (d.at >= from && d.at < from + span) bytes += d.size;
    return bytes;
}

}  // namespace enginetest
