/*
 * Drives whole send groups, from image files on disk to the datagrams that listeners receive, and
 * judges them by that traffic, by return codes and by how soon they end. The tests that listen
 * open their listeners before starting a group, so that its first datagrams are not missed. Make
 * builds and starts a group on the sending host, Start insists on success, and
 * StopAndExpectSilence ends the group and checks that nothing more arrives.
 */
#include "server/SendGroup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/LogCapture.h"
#include "server/MulticastTestSupport.h"
#include "server/ServerConfig.h"

namespace {

using enginetest::BytesIn;
using enginetest::Clock;
using enginetest::Datagram;
using enginetest::GroupListener;
using enginetest::PacketsOfSizes;
using enginetest::WriteImageOf;
using platform::Hosts;
using Packets = std::vector<std::vector<uint8_t>>;

// Builds the form that SplitNamesBlock takes apart: each name is followed by its own NUL, so
// "a.img" and "b.img" give 12 bytes, and an empty list gives an empty block.
std::vector<char> NamesBlock(const std::vector<std::string>& names) {
    std::vector<char> block;
    for (const std::string& n : names) {
        block.insert(block.end(), n.begin(), n.end());
        block.push_back(0);
    }
    return block;
}

// The index of the first datagram that starts a cycle (file 0, packet 0, offset 0).
size_t FirstCycleStart(const std::vector<Datagram>& got) {
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i].file == 0 && got[i].packet == 0 && got[i].offset == 0) return i;
    return got.size();
}

// Host 1 sends, hosts 2 and 3 listen; the images lie in a temporary folder.
class SendGroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = Hosts::SkipReason();
        if (!why.empty()) GTEST_SKIP() << why;
        hosts = std::make_unique<Hosts>(3);
        ASSERT_TRUE(hosts->ok()) << hosts->error();
        // InitServerConfig replaces the whole struct, so the folder and the address have to be set
        // after it.
        InitServerConfig(config);
        config.downloadFolder = dir.path();
        config.multicastAddress = inet_addr(Hosts::Address(1).c_str());
    }

    // A group made inside the sender's namespace and, when usable, started there.
    std::unique_ptr<SendGroup> Make(const std::vector<std::string>& names, const std::string& group, uint32_t maxSend,
                                    uint32_t maxWrite, int* result, const std::vector<char>* block = nullptr,
                                    uint32_t count = 0) {
        std::vector<char> own = NamesBlock(names);
        // A caller's own block goes with its own count, so that a pair that does not fit reaches
        // the constructor as it is; otherwise both are derived from names.
        if (!block) {
            block = &own;
            count = static_cast<uint32_t>(names.size());
        }
        std::unique_ptr<SendGroup> g;
        hosts->In(1, [&] {
            g = std::make_unique<SendGroup>(config, count, block->data(), static_cast<uint32_t>(block->size()),
                                            inet_addr(group.c_str()), htons(32658), maxSend, maxWrite);
            *result = g->IsUsable() ? g->Start() : -2;
        });
        return g;
    }
    std::unique_ptr<SendGroup> Start(const std::vector<std::string>& names, const std::string& group,
                                     uint32_t maxSend, uint32_t maxWrite) {
        int rc = -1;
        auto g = Make(names, group, maxSend, maxWrite, &rc);
        // An ASSERT cannot be used in a function that returns a value, so a failure is only
        // recorded here; the group is then destroyed and the caller finds null.
        EXPECT_EQ(rc, 0) << names[0];
        return rc == 0 ? std::move(g) : nullptr;
    }

    // Stops the group and checks that its traffic ends with the stop.
    void StopAndExpectSilence(std::unique_ptr<SendGroup> g, std::vector<GroupListener*> listeners) {
        auto start = Clock::now();
        g->Stop();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        g.reset();
        Sleep(200);  // what was on its way
        std::vector<size_t> before;
        for (auto* l : listeners) before.push_back(l->Count());
        // At 1 MB/s, the lowest rate used here, a sender still running would put out about 600 KB
        // in this time, so equal counts mean that it has ended.
        Sleep(600);
        for (size_t i = 0; i < listeners.size(); ++i) EXPECT_EQ(listeners[i]->Count(), before[i]) << "listener " << i;
    }

    platform::TempDir dir;
    std::unique_ptr<Hosts> hosts;
    // Groups keep a reference to this object, so it must outlive them; each test's groups are
    // locals and go before the fixture does.
    ServerConfig config;
};

TEST_F(SendGroupTest, DatagramsCarryCycleFileAndPacketInFourKilobyteChunks) {
    // The sizes sit around the 4096-byte chunk limit: 4096 fills one datagram exactly, 4097 needs
    // a second one for its last byte, and 500 goes in a single short one.
    Packets a = PacketsOfSizes({4096, 4097}, 1), b = PacketsOfSizes({500}, 9);
    ASSERT_TRUE(WriteImageOf(dir / "a.img", a));
    ASSERT_TRUE(WriteImageOf(dir / "b.img", b));
    const Packets* files[] = {&a, &b};
    GroupListener second(*hosts, 2, "224.10.10.10", true), third(*hosts, 3, "224.10.10.10", true);
    auto group = Start({"a.img", "b.img"}, "224.10.10.10", 1, 0);
    ASSERT_TRUE(group);
    ASSERT_TRUE(second.WaitForCount(60, 5000));
    ASSERT_TRUE(third.WaitForCount(60, 5000));
    StopAndExpectSilence(std::move(group), {&second, &third});

    // The size is the chunk plus 34 bytes of datagram header: 4096 gives 4130, 1 gives 35 and 500
    // gives 534.
    struct Expected {
        uint32_t file, packet, offset, chunk, size;
    } cycle[] = {{0, 0, 0, 4096, 4130}, {0, 1, 0, 4096, 4130}, {0, 1, 4096, 1, 35}, {1, 0, 0, 500, 534}};
    for (GroupListener* l : {&second, &third}) {
        std::vector<Datagram> got = l->Take();
        size_t start = FirstCycleStart(got);
        ASSERT_LT(start + 40, got.size());
        uint32_t firstCycle = got[start].cycle;
        for (size_t i = start; i < got.size(); ++i) {
            const Datagram& d = got[i];
            // Datagram 9 after the start, for example, belongs to firstCycle + 2 and to row 1 of
            // the table. A lost or doubled datagram shifts the ones after it against the table and
            // fails the test.
            const Expected& e = cycle[(i - start) % 4];
            SCOPED_TRACE("datagram " + std::to_string(i - start));
            ASSERT_EQ(d.type, 23u);
            ASSERT_EQ(d.magic, 0x12563467u);
            ASSERT_EQ(d.length, d.size);
            ASSERT_EQ(d.cycle, firstCycle + (i - start) / 4);
            ASSERT_EQ(d.file, e.file);
            ASSERT_EQ(d.packet, e.packet);
            ASSERT_EQ(d.offset, e.offset);
            ASSERT_EQ(d.chunk, e.chunk);
            ASSERT_EQ(d.size, e.size);
            const std::vector<uint8_t>& packet = (*files[e.file])[e.packet];
            ASSERT_EQ(d.packetLength, packet.size());
            ASSERT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), packet.begin() + e.offset));
        }
    }
}

TEST_F(SendGroupTest, DatagramBytesKeepToTheSendRateAndASecondGroupToItsAddress) {
    // The lengths run from 20000 to 107109, far from the other group's 700 and 900, so a
    // datagram's packet length alone tells which group sent it.
    std::vector<uint32_t> sizes;
    for (uint32_t i = 0; i < 12; ++i) sizes.push_back(20000 + 7919 * i);
    ASSERT_TRUE(WriteImageOf(dir / "big.img", PacketsOfSizes(sizes, 3)));
    ASSERT_TRUE(WriteImageOf(dir / "small.img", PacketsOfSizes({700, 900}, 5)));
    GroupListener second(*hosts, 2, "224.10.10.10"), third(*hosts, 3, "224.10.10.10"),
        other(*hosts, 3, "224.10.10.11");
    constexpr uint32_t kSendSpeed = 3;
    auto first = Start({"big.img"}, "224.10.10.10", kSendSpeed, 0);
    auto next = Start({"small.img"}, "224.10.10.11", 1, 0);
    ASSERT_TRUE(first && next);
    ASSERT_TRUE(second.WaitForCount(1, 3000));
    // Measuring begins a second after a datagram is first seen, so that start-up does not count,
    // and the wait ends 100 ms after the five-second window, so that the window is complete.
    auto from = Clock::now() + std::chrono::seconds(1);
    std::this_thread::sleep_until(from + std::chrono::milliseconds(5100));
    // 3 x 1048576 x 5 is 15728640 bytes, and the 5% leeway is 786432. The sender's whole-number
    // rate of 3145 bytes per ms gives 15725000, a shortfall well inside it.
    double expected = kSendSpeed * 1048576.0 * 5;
    for (GroupListener* l : {&second, &third}) {
        std::vector<Datagram> got = l->Take();
        double bytes = static_cast<double>(BytesIn(got, from, std::chrono::seconds(5)));
        EXPECT_NEAR(bytes, expected, expected * 0.05);
        for (const Datagram& d : got) ASSERT_GE(d.packetLength, 20000u) << "another group's datagram";
    }
    std::vector<Datagram> got = other.Take();
    ASSERT_FALSE(got.empty());
    for (const Datagram& d : got) ASSERT_TRUE(d.packetLength == 700 || d.packetLength == 900) << d.packetLength;
    StopAndExpectSilence(std::move(first), {&second, &third});
    EXPECT_GT(other.Count(), 0u);  // the other group sends on
    StopAndExpectSilence(std::move(next), {&other});
}

TEST_F(SendGroupTest, GroupsThatCannotFormOrStartAreRefusedAtOnce) {
    ASSERT_TRUE(WriteImageOf(dir / "a.img", PacketsOfSizes({300})));
    std::vector<char> unended = {'a', '.', 'i', 'm', 'g'};
    std::vector<char> one = NamesBlock({"a.img"});
    // A null block is built from names; the other cases give block and count directly. The first
    // six fail while the group is constructed, whereas the last becomes usable and fails only in
    // Start.
    struct Case {
        const char* what;
        std::vector<std::string> names;
        const std::vector<char>* block;
        uint32_t count;
        const char* bind;
        int result;
    } cases[] = {
        {"missing file", {"a.img", "none.img"}, nullptr, 0, nullptr, -2},
        {"name outside the folder", {"..\\a.img"}, nullptr, 0, nullptr, -2},
        {"absolute name", {"/a.img"}, nullptr, 0, nullptr, -2},
        {"no names", {}, &one, 0, nullptr, -2},
        {"name without its NUL", {}, &unended, 1, nullptr, -2},
        {"more names than the block holds", {}, &one, 2, nullptr, -2},
        {"adapter address of no adapter", {"a.img"}, nullptr, 0, "10.213.0.99", WSAEADDRNOTAVAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config.multicastAddress = inet_addr(c.bind ? c.bind : Hosts::Address(1).c_str());
        int rc = 0;
        auto start = Clock::now();
        auto g = Make(c.names, "224.10.10.10", 1, 0, &rc, c.block, c.count);
        EXPECT_EQ(rc, c.result);
        g.reset();  // threads never resumed end without a wait
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    }
}

TEST_F(SendGroupTest, APacketThatDisagreesWithItsHeaderIsSkippedAndACountOfNoPacketsEndsTheReader) {
    Packets packets = PacketsOfSizes({300, 400, 200}, 4);
    packets[1][8] = 100;  // its header's stored length, no longer the directory's
    packets[1][9] = 0;
    packets.push_back(std::vector<uint8_t>(10, 0xAB));  // too short to hold a packet header
    ASSERT_TRUE(WriteImageOf(dir / "skip.img", packets));
    ASSERT_TRUE(WriteImageOf(dir / "zero.img", PacketsOfSizes({300, 400}, 6)));
    {
        // The header counts no packets although its directory holds two.
        std::string bytes = platform::ReadWholeFile(dir / "zero.img");
        std::fill(bytes.begin() + 28, bytes.begin() + 32, '\0');
        platform::WriteWholeFile(dir / "zero.img", bytes);
    }
    GroupListener skipping(*hosts, 2, "224.10.10.10"), zero(*hosts, 3, "224.10.10.11");
    platform::LogCapture log;
    auto g1 = Start({"skip.img"}, "224.10.10.10", 1, 0);
    auto g2 = Start({"zero.img"}, "224.10.10.11", 1, 0);
    ASSERT_TRUE(g1 && g2);
    // Packets 0 and 2 make one datagram each, so 20 datagrams are about ten cycles, in each of
    // which packets 1 and 3 could have slipped through.
    ASSERT_TRUE(skipping.WaitForCount(20, 5000));
    Sleep(500);
    std::set<uint32_t> sent;
    for (const Datagram& d : skipping.Take()) sent.insert(d.packet);
    EXPECT_EQ(sent, (std::set<uint32_t>{0, 2}));
    // One packet read before the count was consulted, then nothing.
    std::vector<Datagram> got = zero.Take();
    // AdvanceReadPosition returns false for a count of 0, which ends the reader after its first
    // packet; that packet's 300 bytes fit one datagram.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].packet, 0u);
    EXPECT_NE(log.Text().find("send file zero.img ------------------------ end. "), std::string::npos);
    StopAndExpectSilence(std::move(g1), {&skipping});
    auto start = Clock::now();
    g2.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
