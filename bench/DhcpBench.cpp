// The boot services' benchmark helper, run by bench/pxe-bench.sh:
//   bench_dhcp prepare DBDIR ROOT POOL_START POOL_SIZE   the database the services load
//   bench_dhcp run COUNT [WINDOW]                         DISCOVER to ACK for COUNT MACs
// "run" keeps WINDOW transactions in flight (broadcast flag set, as a PXE ROM sends),
// resends one that got no answer within a second, begins again after a NAK, and prints
// the leases per second.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "configdb/Database.h"
#include "configdb/Settings.h"
#include "netruntime/Net.h"
#include "pxe/DhcpPacket.h"

namespace {

using Clock = std::chrono::steady_clock;

// The stored settings are loaded first and saved whole afterwards, so a field not set here goes
// back as LoadPxeConfig left it. CreateDatabase has to come before the connection, which is opened
// on the path inside dir.
int Prepare(const std::string& dir, const std::string& root, const std::string& start, const std::string& size) {
    CreateDatabase(dir);
    Q5580::Data::CAdoConn conn(Q5580::Data::MakeConnectionString(GetDatabasePath(dir)));
    PxeConfig config;
    LoadPxeConfig(conn, config);
    config.dhcp_enable = true;
    config.dhcp_interface = "0.0.0.0";
    config.ip_start = start;
    config.pool_size = size;
    config.sub_mask = "255.255.0.0";
    config.boot_file = "pxelinux.0";
    config.root_dir = root;
    SavePxeConfig(config, conn);
    return 0;
}

// A transaction's index in Run's vector is its whole identity: Message puts it in the transaction
// id and in the last three MAC bytes, and Run gets it back from the reply. States 1 and 2 are the
// ones counted in inFlight.
struct Transaction {
    int state = 0;  // 0 to start, 1 DISCOVER sent, 2 REQUEST sent, 3 acknowledged
    Clock::time_point sent;
    // Taken from the OFFER and copied byte for byte into the REQUEST, with no byte order
    // conversion in between.
    ULONG offered = 0, server = 0;
};

// Fills the fixed part, DHCP_OPTIONS bytes that start as zeros, then appends the options. Index
// 300 (0x00012C) gives transaction id 0x5A00012C and MAC 02:BE:00:00:01:2C, so equal indexes yield
// the same client on a resend.
std::vector<uint8_t> Message(uint32_t index, uint8_t type, ULONG requested, ULONG server) {
    std::vector<uint8_t> d(DHCP_OPTIONS, 0);
    d[0] = 1;
    d[1] = 1;
    d[2] = 6;
    // The top byte marks this program's transactions and the low 24 bits carry the index, so an
    // index must stay below 16,777,216 or it would spill into the mark.
    uint32_t xid = htonl(0x5A000000u | index);
    std::memcpy(&d[4], &xid, 4);
    d[10] = 0x80;  // broadcast flag
    // The 0x02 in the first byte is the locally administered bit, which keeps these addresses
    // apart from those that manufacturers assign.
    uint8_t mac[6] = {0x02, 0xBE, 0x00, static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 8),
                      static_cast<uint8_t>(index)};
    std::memcpy(&d[DHCP_CHADDR], mac, 6);
    const uint8_t cookie[4] = {99, 130, 83, 99};
    std::memcpy(&d[DHCP_COOKIE], cookie, 4);
    d.insert(d.end(), {DHCP_OPTION_MESSAGE_TYPE, 1, type});
    // A DISCOVER passes zero and so carries neither option; a REQUEST names both the address and
    // the server whose offer it takes.
    if (requested) {
        d.insert(d.end(), {DHCP_OPTION_REQUESTED_IP, 4, 0, 0, 0, 0});
        // Writes over the four zero bytes just appended. The position is worked out after the
        // insert, which may have moved the vector's storage.
        std::memcpy(&d[d.size() - 4], &requested, 4);
        d.insert(d.end(), {DHCP_OPTION_SERVER_ID, 4, 0, 0, 0, 0});
        std::memcpy(&d[d.size() - 4], &server, 4);
    }
    // Zeros after the end option bring the message up to 300 bytes, the traditional minimum size
    // of a BOOTP message.
    d.push_back(DHCP_OPTION_END);
    while (d.size() < 300) d.push_back(0);
    return d;
}

// One thread does everything in a loop: fill the window, wait up to 50 ms for one reply and
// advance its transaction, then look for overdue ones. Returns 0 once all are acknowledged, 1 if
// the bind fails or 120 seconds pass first.
int Run(uint32_t count, uint32_t window) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SetBroadcast(s);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(DHCP_CLIENT_PORT);
    if (bind(s, reinterpret_cast<sockaddr*>(&me), sizeof(me)) != 0) {
        std::fprintf(stderr, "bind 68 failed (%d)\n", WSAGetLastError());
        return 1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(DHCP_SERVER_PORT);
    to.sin_addr.s_addr = INADDR_BROADCAST;
    std::vector<Transaction> all(count);
    uint32_t next = 0, done = 0, inFlight = 0, resent = 0, restarted = 0;
    // The state chooses the message, so first sends, resends and restarts share this code. Callers
    // must set the state before calling; the time stamp restarts the one-second wait.
    auto send = [&](uint32_t i) {
        Transaction& t = all[i];
        std::vector<uint8_t> m =
            t.state == 1 ? Message(i, DHCP_DISCOVER, 0, 0) : Message(i, DHCP_REQUEST, t.offered, t.server);
        sendto(s, reinterpret_cast<const char*>(m.data()), static_cast<int>(m.size()), 0,
               reinterpret_cast<sockaddr*>(&to), sizeof(to));
        t.sent = Clock::now();
    };
    Clock::time_point begin = Clock::now();
    while (done < count) {
        while (inFlight < window && next < count) {
            all[next].state = 1;
            send(next++);
            ++inFlight;
        }
        if (WaitReadable(s, 50) == 0) {
            uint8_t buf[1500];
            int n = recv(s, reinterpret_cast<char*>(buf), sizeof(buf), 0);
            if (n <= DHCP_OPTIONS) continue;
            uint32_t xid;
            std::memcpy(&xid, buf + 4, 4);
            xid = ntohl(xid);
            uint32_t i = xid & 0xFFFFFF;
            // Other clients' replies can arrive on this port as well. Both tests must come before
            // all[i] is touched, since i is taken straight from the datagram.
            if ((xid >> 24) != 0x5A || i >= count) continue;
            DhcpRequestInfo info;
            info.data = buf;
            info.length = static_cast<DWORD>(n);
            ParseDhcpRequest(&info);
            Transaction& t = all[i];
            int type = DhcpMessageType(info);
            // Matching the type against the state drops duplicates. If a resent DISCOVER brings
            // two OFFERs, the second finds state 2 and is ignored; a repeated ACK finds state 3,
            // so done and inFlight change once per transaction.
            if (type == DHCP_OFFER && t.state == 1) {
                t.offered = GetDhcpAddress(info, DHCP_YIADDR);
                DhcpOptionAddress(info, DHCP_OPTION_SERVER_ID, &t.server);
                t.state = 2;
                send(i);
            } else if (type == 6 && t.state == 2) {
                // NAK: the offered address went to another MAC; start again, as a PC does.
                ++restarted;
                // The transaction keeps its place in the window, so inFlight stays as it is.
                t.state = 1;
                send(i);
            } else if (type == DHCP_ACK && t.state == 2) {
                t.state = 3;
                ++done;
                --inFlight;
            }
        }
        Clock::time_point now = Clock::now();
        // Indexes from next upward have not been started and have no send time yet, so the scan
        // stops there.
        for (uint32_t i = 0; i < next; ++i) {
            Transaction& t = all[i];
            if ((t.state == 1 || t.state == 2) && now - t.sent > std::chrono::seconds(1)) {
                ++resent;
                send(i);
            }
        }
        if (now - begin > std::chrono::seconds(120)) {
            std::printf("gave up: %u of %u leases\n", done, count);
            return 1;
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::printf("%u leases in %.3f s: %.0f leases/s (%u resent, %u refused and begun again)\n", count, seconds,
                count / seconds, resent, restarted);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "prepare") return Prepare(argv[2], argv[3], argv[4], argv[5]);
    if ((argc == 3 || argc == 4) && std::string(argv[1]) == "run")
        return Run(static_cast<uint32_t>(std::atoi(argv[2])), argc == 4 ? static_cast<uint32_t>(std::atoi(argv[3])) : 16);
    std::fprintf(stderr, "usage: bench_dhcp prepare DBDIR ROOT POOL_START POOL_SIZE | run COUNT [WINDOW]\n");
    return 2;
}
