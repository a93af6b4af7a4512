// One receiver of the multicast benchmark, speaking the client's side of the protocol:
// the broadcast query, registry info, the download request, the group joined with a 16 MB
// receive buffer and left after one full cycle (or at the second 5-second wait without
// data), the receive-done report, every missing packet fetched from the recover service
// in 4062-byte chunks, the CRC of each packet and the image checksum checked, the finish.
// Prints one line: "ok=1 time=SECONDS multicast=PACKETS recovered=PACKETS".
//
//   bench_receiver IMAGE_NAME MAC_BYTE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imagestore/CompressCls.h"
#include "imagestore/DataFile.h"
#include "netruntime/Net.h"
#include "server/messages/Messages.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kReplyWaitMs = 30000;
constexpr DWORD kDataWaitMs = 5000;
// Counts the waits without data over the whole multicast phase; data arriving in between does not
// reset the count.
constexpr int kTimeOutLimit = 2;

struct Image {
    uint32_t packetCount = 0;
    uint32_t checkSum = 0;
};

// The two vectors are indexed by packet number and sized to the image's packet count before use.
// crc[p] has meaning once have[p] is 1, and the two are set together.
struct Result {
    std::vector<uint8_t> have;  // per packet: arrived whole with a good CRC
    std::vector<uint32_t> crc;  // CRC over each packet's stored bytes, for the image checksum
    uint32_t multicast = 0;
    uint32_t recovered = 0;
};

// Loops because TCP may deliver the bytes in pieces. The time limit applies to each wait, not to
// the whole read. Asking for 0 bytes succeeds at once, which ReadMessage relies on for a message
// that is only a header.
bool ReadExactly(SOCKET s, uint8_t* out, uint32_t n, DWORD ms) {
    for (uint32_t have = 0; have < n;) {
        if (WaitReadable(s, ms) != 0) return false;
        int r = recv(s, reinterpret_cast<char*>(out + have), static_cast<int>(n - have), 0);
        if (r <= 0) return false;
        have += static_cast<uint32_t>(r);
    }
    return true;
}

// One whole message into buffer (capacity bytes); its length, or 0.
uint32_t ReadMessage(SOCKET s, uint8_t* buffer, uint32_t capacity) {
    if (!ReadExactly(s, buffer, MSG_HEADER_SIZE, kReplyWaitMs)) return 0;
    MsgHeader h = ReadMsgHeader(buffer);
    // The length comes from the peer, so it is checked before use: below the header size the
    // subtraction in the next read would wrap around, and above capacity the body would overrun
    // the buffer.
    if (h.magic != MSG_MAGIC || h.length < MSG_HEADER_SIZE || h.length > capacity) return 0;
    if (!ReadExactly(s, buffer + MSG_HEADER_SIZE, h.length - MSG_HEADER_SIZE, kReplyWaitMs)) return 0;
    return h.length;
}

// request and reply may be the same buffer, because the request is sent completely before anything
// is read. Recover makes use of this. A result of 0 stands for any failure.
uint32_t Exchange(SOCKET s, const uint8_t* request, uint32_t length, uint8_t* reply, uint32_t capacity) {
    if (SendAll(s, reinterpret_cast<const char*>(request), length) != 0) return 0;
    return ReadMessage(s, reply, capacity);
}

// On success the caller owns the socket and must close it; on failure it is already closed here.
SOCKET Connect(ULONG address, USHORT port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    if (ConnectSocket(s, address, port) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// The registry's address from a broadcast query, asked once a second.
bool FindServer(const uint8_t* mac, AddressRes* registry) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SetBroadcast(s);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(QUERY_PORT);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    uint8_t query[ADDR_QUERY_REQ_LENGTH], reply[QUERY_BUFFER_SIZE];
    uint32_t n = BuildAddrQueryReq(query, mac);
    bool found = false;
    // Asks up to 30 times, as a broadcast may be lost or the server may not be up yet. A reply
    // that does not decode uses up a try as well.
    for (int i = 0; i < 30 && !found; ++i) {
        sendto(s, reinterpret_cast<const char*>(query), static_cast<int>(n), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to));
        if (WaitReadable(s, 1000) != 0) continue;
        int r = recv(s, reinterpret_cast<char*>(reply), sizeof(reply), 0);
        found = r > 0 && DecodeAddressRes(reply, static_cast<uint32_t>(r), VELTA_MSG_ADDR_QUERY_RES, registry);
    }
    closesocket(s);
    return found;
}

// The length is checked before the header is decoded, and the sum is made in 64 bits so that a
// large storedLength cannot wrap around and seem to fit. Two different checksums are involved:
// PacketChecksum is compared with the one in the header, while Checksum goes to the caller for the
// image's sum. crc is written only on success.
bool CheckPacket(CCompressCls& codec, const uint8_t* packet, uint32_t length, uint32_t* crc) {
    if (length < PACKET_HEADER_SIZE) return false;
    PacketHeader h = DecodePacketHeader(packet);
    if (h.flag != PACKET_FLAG || static_cast<uint64_t>(h.storedLength) + PACKET_HEADER_SIZE != length) return false;
    if (codec.PacketChecksum(packet, length) != h.crc) return false;
    *crc = codec.Checksum(packet, length);
    return true;
}

// The multicast phase: from the first packet start seen through one full cycle.
void ReceiveGroup(const DownloadRes& group, const Image& image, CCompressCls& codec, Result* result) {
    CUdpNet net(group.port);
    if (net.m_socket == INVALID_SOCKET || net.RaiseRecvBuffer(16 << 20) != 0 || net.SetReuseAddr() != 0 ||
        net.DisableMulticastLoop() != 0 || net.JoinMulticast(group.address, group.port) != 0) {
        std::fprintf(stderr, "cannot join the group\n");
        return;
    }
    const uint64_t total = image.packetCount;
    const uint64_t none = ~0ull;
    // The largest 64-bit value stands for "no packet start seen yet".
    uint64_t start = none, current = none;
    std::vector<uint8_t> datagram(MULTICAST_DATAGRAM_MAX), packet(PACKET_MAX_SIZE + 4096);
    int timeOuts = 0;
    for (;;) {
        int w = WaitReadable(net.m_socket, kDataWaitMs);
        // -1 is taken as a wait that ran out, 0 as data ready, and anything else ends the phase.
        if (w == -1) {
            if (++timeOuts >= kTimeOutLimit) break;
            continue;
        }
        if (w != 0) break;
        int n = recv(net.m_socket, reinterpret_cast<char*>(datagram.data()), static_cast<int>(datagram.size()), 0);
        if (n <= 0) break;
        DataMsg d;
        // Datagrams that are malformed, for another file or out of range are skipped. The test on
        // d.packet also keeps the indexes into have and crc within bounds.
        if (!DecodeDataMsg(datagram.data(), static_cast<uint32_t>(n), &d) || d.packetLength == 0 ||
            d.packetLength > PACKET_MAX_SIZE || d.fileIndex != 0 || d.packet >= total)
            continue;
        // Numbers the packets continuously across cycles: with 100 packets, packet 5 of cycle 2 is
        // 205. A later packet thus has a higher number even after the cycle wraps to packet 0.
        uint64_t sequence = total * d.cycle + d.packet;
        if (start == none) {
            // Joining in the middle of a packet is usual; its first pieces are gone, so the count
            // starts at the next packet beginning.
            if (d.offset != 0) continue;
            start = current = sequence;
        }
        bool last = d.offset + d.chunkLength == d.packetLength;
        // Takes a piece of the current packet or the first piece of a later one. Late pieces of
        // older packets are dropped, and so is a packet whose first piece was lost.
        if (sequence == current || (sequence > current && d.offset == 0)) {
            std::memcpy(packet.data() + d.offset, d.chunk, d.chunkLength);
            current = sequence;
            // Whole packets only: one with a lost piece fails its CRC and is recovered.
            uint32_t crc = 0;
            if (last && !result->have[d.packet] && CheckPacket(codec, packet.data(), d.packetLength, &crc)) {
                result->have[d.packet] = 1;
                result->crc[d.packet] = crc;
                ++result->multicast;
            }
        }
        // With 100 packets and a start at 205, the cycle ends on the last piece of 304. If that
        // piece was lost, the first datagram numbered 305 or higher ends it instead.
        if (sequence > start && (sequence - start >= total || (sequence - start == total - 1 && last))) break;
    }
    net.LeaveMulticast(group.address);
}

// Every missing packet from the recover service, chunk by chunk; false on any failure.
bool Recover(SOCKET registry, const uint8_t* mac, const char* name, CCompressCls& codec, Result* result) {
    std::vector<uint8_t> buffer(REGISTRY_BUFFER_SIZE);
    uint32_t n = BuildRecoverServerReq(buffer.data(), mac, name);
    // The registry connection tells where the recover service is; the packets themselves come over
    // a second connection.
    n = Exchange(registry, buffer.data(), n, buffer.data(), CLIENT_REPLY_MAX);
    AddressRes where;
    if (n == 0 || !DecodeAddressRes(buffer.data(), n, VELTA_MSG_RECOVER_SERVER_RES, &where)) return false;
    SOCKET s = Connect(where.address, where.port);
    if (s == INVALID_SOCKET) return false;
    bool ok = true;
    n = BuildRecoverFileReq(buffer.data(), name);
    n = Exchange(s, buffer.data(), n, buffer.data(), CLIENT_REPLY_MAX);
    // Starts as a refusal, so the file counts as open only if a decoded reply brings 0.
    uint32_t opened = 1;
    ok = n != 0 && DecodeRecoverFileRes(buffer.data(), n, &opened) && opened == 0;
    std::vector<uint8_t> packet(PACKET_MAX_SIZE);
    for (uint32_t p = 0; ok && p < result->have.size(); ++p) {
        if (result->have[p]) continue;
        // The length of 1 is just a placeholder that lets the loop begin; the first reply brings
        // the real one. A packet of 10,000 bytes in chunks of 4062 is fetched at offsets 0, 4062
        // and 8124, the last chunk being 1876 bytes.
        uint32_t offset = 0, length = 1;
        while (ok && offset < length) {
            uint8_t request[RECOVER_REQ_LENGTH];
            uint32_t r = BuildRecoverReq(request, p, offset);
            n = Exchange(s, request, r, buffer.data(), CLIENT_REPLY_MAX);
            DataMsg d;
            // The reply must name the packet and offset that were asked for. A chunk of zero bytes
            // is refused, since the offset would not advance and the loop would not end.
            ok = n != 0 && DecodeDataMsg(buffer.data(), n, &d) && d.packet == p && d.offset == offset &&
                 d.packetLength <= PACKET_MAX_SIZE && d.chunkLength > 0;
            if (!ok) break;
            length = d.packetLength;
            std::memcpy(packet.data() + offset, d.chunk, d.chunkLength);
            offset += d.chunkLength;
        }
        uint32_t crc = 0;
        // A recovered packet passes the same check as a multicast one before it is marked as
        // present.
        ok = ok && CheckPacket(codec, packet.data(), length, &crc);
        if (ok) {
            result->have[p] = 1;
            result->crc[p] = crc;
            ++result->recovered;
        }
    }
    closesocket(s);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IMAGE_NAME MAC_BYTE\n", argv[0]);
        return 2;
    }
    auto launched = Clock::now();
    CWinSockInit winsock;
    const char* name = argv[1];
    // The last byte tells apart receivers started side by side. Just the low 8 bits are kept, so
    // 258 gives the same address as 2.
    uint8_t mac[MAC_LENGTH] = {0x02, 0x00, 0x5E, 0x42, 0x00, static_cast<uint8_t>(std::atoi(argv[2]))};
    CCompressCls codec;
    AddressRes where;
    if (!FindServer(mac, &where)) {
        std::printf("ok=0 reason=no-server\n");
        return 1;
    }
    SOCKET registry = Connect(where.address, where.port);
    std::vector<uint8_t> buffer(REGISTRY_BUFFER_SIZE), reply(CLIENT_REPLY_MAX);
    uint32_t n = BuildRegistryInfoReq(buffer.data(), mac);
    RegistryInfoRes info;
    // A failed connection is turned into length 0, so the next test covers it along with a failed
    // exchange.
    n = registry == INVALID_SOCKET ? 0 : Exchange(registry, buffer.data(), n, reply.data(), CLIENT_REPLY_MAX);
    if (n == 0 || !DecodeRegistryInfoRes(reply.data(), n, &info)) {
        std::printf("ok=0 reason=registry\n");
        return 1;
    }
    // Asks for a single image, which is why the answer must list exactly one file and ReceiveGroup
    // accepts file index 0 alone.
    n = BuildDownloadReq(buffer.data(), REGISTRY_BUFFER_SIZE, mac, {name});
    n = Exchange(registry, buffer.data(), n, reply.data(), CLIENT_REPLY_MAX);
    DownloadRes group;
    FileInfo file;
    if (n == 0 || !DecodeDownloadRes(reply.data(), n, &group) || group.fileCount != 1 ||
        !DecodeFileInfoEntry(group.info, group.infoLength, 0, &file)) {
        std::printf("ok=0 reason=download\n");
        return 1;
    }
    CKESPDataFile header(file.headerLength, file.header);
    // The packet count and the expected checksum come from the image's own header, sent along in
    // the download reply.
    Image image{header.GetHeaderField(HEADER_PACKET_COUNT), header.GetHeaderField(HEADER_CHECK_SUM)};
    Result result;
    result.have.assign(image.packetCount, 0);
    result.crc.assign(image.packetCount, 0);

    // Returns no status: whatever it did not get, even everything when the group could not be
    // joined, stays marked as missing in have and is left to Recover.
    ReceiveGroup(group, image, codec, &result);
    n = BuildReportReq(buffer.data(), VELTA_MSG_RECV_DONE_REPORT, mac, 0);
    // The reply is judged by its length alone, which must be that of a message without a body.
    bool ok = Exchange(registry, buffer.data(), n, reply.data(), CLIENT_REPLY_MAX) == HEADER_ONLY_RES_LENGTH;
    if (ok && result.multicast < image.packetCount) ok = Recover(registry, mac, name, codec, &result);
    uint32_t sum = 0;
    for (uint32_t p = 0; p < image.packetCount; ++p) {
        ok = ok && result.have[p];
        // The image checksum is the XOR of all the packets' checksums, so the order in which
        // packets arrived does not matter.
        sum ^= result.crc[p];
    }
    ok = ok && sum == image.checkSum;
    // Sent after success and failure alike, with 0 or 1 as the status. The reply is waited for,
    // but its content does not change the result.
    n = BuildFinishReq(buffer.data(), ok ? 0 : 1, mac);
    Exchange(registry, buffer.data(), n, reply.data(), CLIENT_REPLY_MAX);
    closesocket(registry);
    // Counted from the program's launch, so finding the server, recovery and the finish exchange
    // are all in it.
    double seconds = std::chrono::duration<double>(Clock::now() - launched).count();
    std::printf("ok=%d time=%.3f multicast=%u recovered=%u\n", ok ? 1 : 0, seconds, result.multicast,
                result.recovered);
    return ok ? 0 : 1;
}
