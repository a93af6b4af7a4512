/*
 * Checks how the receiver turns datagrams into packets, first by feeding single fragments straight
 * into HandleDataFragment, then by running it as a task on a real multicast group. The Reassembly
 * tests need no socket: Feed builds a datagram, the receiver moves its sequence and offset state,
 * and finished packets are taken from the rig's received queue. The GroupReceiver tests send from
 * one host and receive on another, and look at how Run ends and which packet numbers it queued.
 */
#include "client/DataServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "client/ClientStatus.h"
#include "client/ClientTaskTestSupport.h"
#include "platform/testing/Hosts.h"
#include "platform/testing/LogCapture.h"

namespace {

using clienttest::DataDatagram;
using clienttest::Pattern;
using Fragment = CDataServer::Fragment;

// Keeps a status and its value at the same index of seen and values, with -1 for a status reported
// without a value. The lock is needed because a receiver run as a task reports from another thread
// than the one the test reads on.
struct StatusLog : CNotifyInterface {
    void Finished(CTask*, int) override {}
    void Status(int status, int value) override {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(status);
        values.push_back(value);
    }
    void Status(int status) override {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(status);
        values.push_back(-1);
    }
    bool Saw(int status) {
        std::lock_guard<std::mutex> g(lock);
        return std::find(seen.begin(), seen.end(), status) != seen.end();
    }
    std::mutex lock;
    std::vector<int> seen, values;
};

// Two jobs of 10 and 20 packets: one cycle is 30 packets.
class Reassembly : public ::testing::Test {
protected:
    void SetUp() override {
        clienttest::AddBareJob(rig.config, "a.img", 10);
        clienttest::AddBareJob(rig.config, "b.img", 20);
        rig.mgr.m_listener = &statuses;
        // Has to come after the jobs are added: the receiver was constructed while there were
        // none, and the packet counts are those of the jobs present at the reset.
        receiver.ResetReception();
    }
    Fragment Feed(uint32_t cycle, uint16_t file, uint32_t packet, uint32_t length, uint32_t offset, uint32_t chunk,
                  bool* done = nullptr) {
        // The packet number seeds the payload, and the pattern begins anew with each fragment, so
        // a packet of two fragments is two patterns end to end, not one long one.
        std::vector<uint8_t> d = DataDatagram(cycle, file, packet, length, offset, Pattern(chunk, uint8_t(packet)));
        bool cycleDone = false;
        Fragment f = receiver.HandleDataFragment(d.data(), static_cast<uint32_t>(d.size()), &cycleDone);
        if (done) *done = cycleDone;
        return f;
    }
    // A whole one-fragment packet.
    Fragment Whole(uint32_t cycle, uint16_t file, uint32_t packet, bool* done = nullptr) {
        return Feed(cycle, file, packet, 100, 0, 100, done);
    }

    clienttest::TaskRig rig;
    StatusLog statuses;
    // Holds a pointer into rig, so it must stay declared after it: members are destroyed in
    // reverse order.
    CDataServer receiver{&rig.mgr};
};

TEST_F(Reassembly, SequenceNumbersCountEveryPacketOfEveryFileCycleAfterCycle) {
    EXPECT_EQ(receiver.m_totalPackets, 30u);
    // Two cycles of 30, the 10 packets of file 0, then packet 5: 60 + 10 + 5 = 75.
    EXPECT_EQ(receiver.PacketSequence(2, 1, 5), 75u);
    EXPECT_EQ(receiver.PacketSequence(0, 0, 0), 0u);
    // The last packet of the highest cycle lies 10 + 19 = 29 past 30 * 0xFFFFFFFF, so a product
    // formed in 32 bits would fail here.
    EXPECT_EQ(receiver.PacketSequence(0xFFFFFFFF, 1, 19), 30ull * 0xFFFFFFFF + 29) << "64-bit";
}

TEST_F(Reassembly, ReceptionStartsAtTheFirstPacketStart) {
    // Offset 2048 is the middle of a packet whose beginning was not seen, so the reception does
    // not begin and only the status tells of the datagram.
    EXPECT_EQ(Feed(0, 0, 3, 5000, 2048, 1000), Fragment::Ignored);
    EXPECT_EQ(receiver.m_startSequence, CDataServer::kNotStarted);
    EXPECT_TRUE(statuses.Saw(CLIENT_STATUS_DROP_DATA));
    EXPECT_EQ(Feed(0, 0, 4, 5000, 0, 4096), Fragment::Accepted);
    EXPECT_EQ(receiver.m_startSequence, 4u);
    EXPECT_TRUE(rig.TakeReceived().empty()) << "half a packet";
    // 4096 + 904 = 5000, so this fragment completes the packet and puts it in the queue.
    EXPECT_EQ(Feed(0, 0, 4, 5000, 4096, 904), Fragment::Accepted);
    std::vector<uint32_t> numbers;
    auto packets = rig.TakeReceived(&numbers);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(numbers[0], 4u);
    std::vector<uint8_t> expected = Pattern(4096, 4);
    std::vector<uint8_t> tail = Pattern(904, 4);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(packets[0], expected);
    EXPECT_EQ(rig.mgr.State().currentFileIndex, 0u);
}

// A packet is taken whole and in order: a newer start abandons it, a fragment after a gap
// or a second last fragment is dropped, so no packet with stale bytes and no packet twice
// leaves the receiver.
TEST_F(Reassembly, PacketsAreTakenInOrderFromTheirStart) {
    ASSERT_EQ(Feed(0, 0, 1, 9000, 0, 4096), Fragment::Accepted);
    // The current sequence moves from 1 to 3, which makes packet 2 below too old although its
    // fragment is a proper start.
    EXPECT_EQ(Feed(0, 0, 3, 9000, 0, 4096), Fragment::Accepted) << "a newer start abandons packet 1";
    EXPECT_EQ(Feed(0, 0, 2, 9000, 0, 4096), Fragment::Dropped) << "older than the packet being put together";
    // With 4096 bytes taken, the next offset must be 4096. Accepting 8192 would leave the buffer's
    // earlier contents in the gap.
    EXPECT_EQ(Feed(0, 0, 3, 9000, 8192, 808), Fragment::Dropped) << "the fragment at 4096 is missing";
    EXPECT_TRUE(rig.TakeReceived().empty());

    ASSERT_EQ(Feed(0, 0, 5, 9000, 0, 4096), Fragment::Accepted);
    ASSERT_EQ(Feed(0, 0, 5, 9000, 4096, 4096), Fragment::Accepted);
    // 8192 + 308 = 8500, so the datagram agrees with itself and only the 9000 recorded at the
    // packet's start rules it out.
    EXPECT_EQ(Feed(0, 0, 5, 8500, 8192, 308), Fragment::Dropped) << "another length for the same packet";
    ASSERT_EQ(Feed(0, 0, 5, 9000, 8192, 808), Fragment::Accepted);
    // The last fragment is what hands a packet on, so taking it twice would queue packet 5 twice.
    EXPECT_EQ(Feed(0, 0, 5, 9000, 8192, 808), Fragment::Dropped) << "the last fragment again";
    std::vector<uint32_t> numbers;
    EXPECT_EQ(rig.TakeReceived(&numbers).size(), 1u);
    EXPECT_EQ(numbers, std::vector<uint32_t>({5}));
    // A complete repeat of a packet is therefore received again; the writer drops it later by the
    // job's bitmap.
    EXPECT_EQ(Feed(0, 0, 5, 9000, 0, 4096), Fragment::Accepted) << "its start again begins it anew";
}

TEST_F(Reassembly, OneFullCycleFromTheStartEndsTheReception) {
    bool done = false;
    // Start at sequence 40: cycle 1, file 1, packet 0.
    ASSERT_EQ(Whole(1, 1, 0, &done), Fragment::Accepted);
    EXPECT_FALSE(done);
    // 2 * 30 + 9 = 69 is the last sequence of the cycle that began at 40, but the cycle ends only
    // when that packet is complete.
    ASSERT_EQ(Feed(2, 0, 9, 5000, 0, 4096, &done), Fragment::Accepted);  // sequence 69
    EXPECT_FALSE(done) << "packet 69 is not whole yet";
    ASSERT_EQ(Feed(2, 0, 9, 5000, 4096, 904, &done), Fragment::Accepted);
    EXPECT_TRUE(done) << "the packet just before the start, one cycle later";

    // Without the reset, sequence 40 would be older than the current 69 and be dropped instead of
    // starting a reception.
    receiver.ResetReception();
    ASSERT_EQ(Whole(1, 1, 0, &done), Fragment::Accepted);
    // 2 * 30 + 10 = 70 is the start plus a full cycle. The fragment itself is unusable, yet it
    // ends the cycle, so a lost packet 69 cannot keep the reception going.
    EXPECT_EQ(Feed(2, 1, 0, 5000, 2048, 100, &done), Fragment::Dropped);  // sequence 70
    EXPECT_TRUE(done) << "anything from sequence 70 on, dropped or not";
}

TEST_F(Reassembly, HostileDatagramsAreIgnoredAndNeverStartOrEndTheReception) {
    platform::LogCapture log;
    std::vector<uint8_t> good = DataDatagram(0, 0, 1, 100, 0, Pattern(100, 1));
    // The cases are built around a 134-byte datagram, 34 bytes of headers and 100 of payload. The
    // limits are missed narrowly where possible: file 2 with jobs 0 and 1, packet 10 with bits 0
    // to 9, and a packet one byte over 1 MB.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"wrong magic", [&] { auto d = good; d[4] ^= 0xFF; return d; }()},
        {"wrong type", [&] { auto d = good; d[3] = 22; return d; }()},
        {"length field above the size", [&] { auto d = good; PutU32Be(d.data() + 8, 4130); return d; }()},
        {"chunk past its packet", DataDatagram(0, 0, 1, 50, 0, Pattern(100, 1))},
        {"chunk length not the rest", [&] { auto d = good; PutU32Be(d.data() + 30, 99); return d; }()},
        {"packet longer than 1 MB", DataDatagram(0, 0, 1, 0x100001, 0, Pattern(100, 1))},
        {"file index past the jobs", DataDatagram(0, 2, 1, 100, 0, Pattern(100, 1))},
        {"packet past the job's bitmap", DataDatagram(0, 0, 10, 100, 0, Pattern(100, 1))},
        {"shorter than a header", std::vector<uint8_t>(good.begin(), good.begin() + 8)},
    };
    for (const Case& c : cases) {
        // Starts as true so that the check below proves the call itself wrote false, even for a
        // datagram it ignores.
        bool done = true;
        EXPECT_EQ(receiver.HandleDataFragment(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &done),
                  Fragment::Ignored)
            << c.what;
        EXPECT_FALSE(done) << c.what;
        EXPECT_EQ(receiver.m_startSequence, CDataServer::kNotStarted) << c.what;
    }
    EXPECT_TRUE(rig.TakeReceived().empty());
    // The line logged for the wrong magic: its first byte 0x12 ^ 0xFF gives 0xED, while type 0x17
    // and length 0x86, which is 134, match on both sides.
    EXPECT_NE(log.Text().find("msg is invaild,error( 00000017/ED563467/00000086 ) right( 00000017/12563467/00000086 )"),
              std::string::npos)
        << log.Text();
}

// ---- the group socket, between namespaces ----

class GroupReceiver : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = platform::Hosts::SkipReason();
        if (!why.empty()) GTEST_SKIP() << why;
        hosts = std::make_unique<platform::Hosts>(2);
        ASSERT_TRUE(hosts->ok()) << hosts->error();
        clienttest::AddBareJob(rig.config, "a.img", 10);
        rig.mgr.State().multicast.ip = inet_addr("224.10.10.10");
        rig.mgr.State().multicast.port = htons(MULTICAST_PORT);
        rig.mgr.m_listener = &statuses;
        rig.mgr.m_waits.dataWaitMs = 400;
        receiver = std::make_unique<CDataServer>(&rig.mgr);
        int r = -1;
        // The socket is made inside host 2 and keeps belonging to its network, so the task that
        // later reads it can run on a thread outside.
        hosts->In(2, [&] { r = receiver->Init(); });
        ASSERT_EQ(r, 0);
    }
    // Sends the datagrams from host 1 to the group, a little apart.
    void Send(const std::vector<std::vector<uint8_t>>& datagrams) {
        hosts->In(1, [&] {
            SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
            in_addr self;
            self.s_addr = inet_addr(platform::Hosts::Address(1).c_str());
            // Picks host 1's own interface for the outgoing multicast instead of leaving the
            // choice to the routing table.
            setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&self), sizeof(self));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(MULTICAST_PORT);
            to.sin_addr.s_addr = inet_addr("224.10.10.10");
            for (const auto& d : datagrams) {
                sendto(s, reinterpret_cast<const char*>(d.data()), static_cast<int>(d.size()), 0,
                       reinterpret_cast<sockaddr*>(&to), sizeof(to));
                Sleep(2);
            }
            closesocket(s);
        });
    }
    // Runs the receiver as the manager's only task, so once the manager is idle its result is the
    // one Run returned.
    int RunReceiver() {
        EXPECT_EQ(rig.mgr.AssignTask(receiver.get()), 0);
        EXPECT_TRUE(rig.WaitIdle());
        return rig.mgr.m_result.load();
    }

    // Declared first and so destroyed last: the receiver leaves its group while the hosts still
    // exist.
    std::unique_ptr<platform::Hosts> hosts;
    clienttest::TaskRig rig{16};  // nothing frees the packets here
    StatusLog statuses;
    std::unique_ptr<CDataServer> receiver;
};

// Each datagram is a message whole or nothing: one shorter than its length field is
// dropped and the next one stands on its own; one longer than any data message does not
// end the reception; one cycle later the stream ends.
TEST_F(GroupReceiver, WholeDatagramsOnlyAndOneCycleEndsTheStream) {
    std::vector<std::vector<uint8_t>> datagrams;
    auto whole = [](uint32_t cycle, uint32_t packet) { return DataDatagram(cycle, 0, packet, 300, 0, Pattern(300, uint8_t(packet))); };
    for (uint32_t p = 6; p < 10; ++p) datagrams.push_back(whole(0, p));
    std::vector<uint8_t> cut = DataDatagram(1, 0, 0, 5000, 0, Pattern(4096, 0));
    cut.resize(2000);  // its length field says 4130
    datagrams.push_back(cut);
    datagrams.push_back(std::vector<uint8_t>(5000, 0x41));
    // The reception starts at sequence 6, so its cycle of 10 ends with 15, which is packet 5 of
    // cycle 1. Packet 6 is sent as well but must not be queued again.
    for (uint32_t p = 0; p < 7; ++p) datagrams.push_back(whole(1, p));
    Send(datagrams);
    ULONGLONG start = GetTickCount64();
    // The datagrams wait in the socket; the receiver takes them as they were sent.
    EXPECT_EQ(RunReceiver(), 0);
    EXPECT_LT(GetTickCount64() - start, 3000u) << "the cycle ended it, not the waits";
    std::vector<uint32_t> numbers;
    rig.TakeReceived(&numbers);
    // The final 0xFFFFFFFF is the number of the end-of-stream buffer.
    EXPECT_EQ(numbers, std::vector<uint32_t>({6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 0xFFFFFFFF}));
    EXPECT_TRUE(statuses.Saw(CLIENT_STATUS_WAIT_WRITE));
}

TEST_F(GroupReceiver, SecondWaitWithoutDataEndsTheStream) {
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(RunReceiver(), 0);
    ULONGLONG took = GetTickCount64() - start;
    // Two waits of 400 ms make 800; the bound leaves some room for timers that fire early.
    EXPECT_GE(took, 750u);
    EXPECT_LT(took, 3000u);
    std::vector<uint32_t> numbers;
    rig.TakeReceived(&numbers);
    EXPECT_EQ(numbers, std::vector<uint32_t>({0xFFFFFFFF}));
    std::lock_guard<std::mutex> g(statuses.lock);
    auto at = std::find(statuses.seen.begin(), statuses.seen.end(), CLIENT_STATUS_WAIT_DATA);
    ASSERT_NE(at, statuses.seen.end());
    // The first WAIT_DATA comes after one of the two allowed waits, so 2 - 1 = 1 remains.
    EXPECT_EQ(statuses.values[at - statuses.seen.begin()], 1) << "one wait left";
}

TEST_F(GroupReceiver, FailedWaitEndsWithItsErrorAndStillEndsTheStream) {
    // Closing the handle behind the receiver's back makes the wait itself fail, rather than time
    // out.
    closesocket(receiver->m_socket->m_socket);
    EXPECT_EQ(RunReceiver(), WSAENOTSOCK);
    // The handle is closed already and its number may be given to another socket, so the object
    // must not still hold it when it is destroyed.
    receiver->m_socket->m_socket = INVALID_SOCKET;
    std::vector<uint32_t> numbers;
    rig.TakeReceived(&numbers);
    EXPECT_EQ(numbers, std::vector<uint32_t>({0xFFFFFFFF})) << "the expander and writer must end too";
}

TEST_F(GroupReceiver, StopEndsAReceptionWaitingForData) {
    // With a wait of a minute, ending within a second shows that the stop flag is looked at during
    // the wait and not just after it.
    receiver->m_waitTime = 60000;
    ASSERT_EQ(rig.mgr.AssignTask(receiver.get()), 0);
    Sleep(200);
    ULONGLONG start = GetTickCount64();
    rig.mgr.StopAll();
    EXPECT_TRUE(rig.WaitIdle(2000));
    EXPECT_LT(GetTickCount64() - start, 1000u);
}

}  // namespace
