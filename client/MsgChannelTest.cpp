/*
 * Tests the client's exchanges with a registry over TCP and its search for one over UDP, the other
 * side being a script on its own thread. Helpers build replies byte by byte, well formed or
 * deliberately broken. A TCP test connects its channel to the script, makes the call, then checks
 * the result, the log or the requests the script recorded. Those are complete only once the
 * script's thread has ended, so a test releases the channel before it reads them. The search tests
 * put script and client on two separate hosts, and are skipped where such hosts cannot be had.
 */
#include "client/MsgChannel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/LittleEndian.h"
#include "imagestore/DiskDataFile.h"
#include "disk/records/PartitionTable.h"
#include "platform/testing/Hosts.h"
#include "platform/testing/LogCapture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a test cannot upset its
// limits. Part milliseconds are cut off: 299.9 ms counts as 299.
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The explicit length keeps the NUL bytes that binary messages are full of; building the string
// from the pointer alone would stop at the first one.
std::string Bytes(const uint8_t* data, uint32_t length) { return std::string(reinterpret_cast<const char*>(data), length); }

// A disk image header with one FAT32 partition and the packet count given.
std::vector<uint8_t> DiskHeader(uint32_t packets, uint32_t magic = IMAGE_MAGIC) {
    std::vector<uint8_t> table(SECTOR_SIZE, 0);
    PartitionTableEntry entry;
    entry.type = 0x0C;
    entry.startSector = 2048;
    entry.sectorCount = 100000;
    EncodePartitionEntry(table.data(), 0, entry);
    // The MBR boot signature, in the last two bytes of the 512-byte sector.
    table[510] = 0x55;
    table[511] = 0xAA;
    std::vector<uint8_t> header(56 + table.size(), 0);
    // Fields of the image header are little-endian, unlike those of the messages around it, which
    // are big-endian. A test passes another magic to get a header that is refused.
    platform::PutU32Le(header.data() + HEADER_MAGIC, magic);
    platform::PutU32Le(header.data() + HEADER_TYPE, IMAGE_TYPE_DISK);
    platform::PutU32Le(header.data() + HEADER_PACKET_COUNT, packets);
    platform::PutU32Le(header.data() + DISK_HEADER_TABLE_BYTES, static_cast<uint32_t>(table.size()));
    std::copy(table.begin(), table.end(), header.begin() + DISK_HEADER_TABLE);
    return header;
}

// A download reply for the headers, each of a file of size bytes.
std::string DownloadReply(const std::vector<std::vector<uint8_t>>& headers, uint64_t size, uint32_t count) {
    // Entries are packed one behind the other: each is written at used, with only the room still
    // left, and used then grows by what the entry took.
    std::vector<uint8_t> info(8192);
    uint32_t used = 0;
    for (const auto& h : headers)
        used += EncodeFileInfoEntry(info.data() + used, static_cast<uint32_t>(info.size()) - used, size, h.data(),
                                    static_cast<uint32_t>(h.size()));
    std::vector<uint8_t> reply(DOWNLOAD_RES_HEAD_LENGTH + used);
    // count goes into the reply as given and is not derived from the headers, so a test can
    // announce two files and deliver none.
    uint32_t length = BuildDownloadRes(reply.data(), static_cast<uint32_t>(reply.size()), inet_addr("224.10.10.10"),
                                       htons(MULTICAST_PORT), count, info.data(), used);
    return Bytes(reply.data(), length);
}

// The length field is free of the 12 bytes really built. A test can so announce 5000 bytes, or
// announce 16 and append the four missing ones itself.
std::string HeaderOnly(uint32_t type, uint32_t lengthField = 12, uint32_t magic = MSG_MAGIC) {
    uint8_t m[12];
    PutU32Be(m, type);
    PutU32Be(m + 4, magic);
    PutU32Be(m + 8, lengthField);
    return Bytes(m, 12);
}

std::string RegistryInfoReply() {
    uint8_t m[REGISTRY_INFO_RES_LENGTH];
    // Bytes copies m only after the builder, evaluated as its argument, has filled it and returned
    // the length. The first four values are the speed range, retry percent and retry count that
    // the tests look for.
    return Bytes(m, BuildRegistryInfoRes(m, 60, 80, 5, 3, 100, 200));
}

// A registry played by a script on the loopback address: for each request, read whole, it
// writes the reply's pieces with a pause between them (no pieces: no answer). Then it waits
// for the client to go, or closes at once.
class ScriptedRegistry {
public:
    struct Reply {
        std::vector<std::string> pieces;
        int pauseMs = 0;
    };

    explicit ScriptedRegistry(std::vector<Reply> replies, bool closeAfter = false)
        : replies_(std::move(replies)), closeAfter_(closeAfter) {
        // Port 0 in the bind lets the system choose a free port, and getsockname then tells which
        // one, so tests running side by side do not collide. port_ stays in network order, the
        // form Connect stores in the configuration.
        listen_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof(a);
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listen_, 4) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "no listening socket";
            return;
        }
        port_ = a.sin_port;
        // Started last, from the body: requests_ is declared after thread_, so a thread started in
        // the initializer list could run before the vector exists.
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedRegistry() {
        // The thread has to end before the listening socket it uses is closed, and destroying a
        // std::thread that is still joinable would terminate the program.
        Join();
        closesocket(listen_);
    }

    USHORT port() const { return port_; }
    // The requests as they arrived; waits for the script to end.
    const std::vector<std::string>& Requests() {
        Join();
        return requests_;
    }

private:
    void Join() {
        // Not joinable after an earlier Join, or when the constructor gave up before starting the
        // thread. The join is also what makes requests_ readable here without a lock.
        if (thread_.joinable()) thread_.join();
    }

    // Collects bytes until CheckFrame asks for no more, since one request may arrive in several
    // reads. Three seconds of silence or a closed connection end it too, with whatever came so
    // far; an empty result tells Serve that the client has gone.
    std::string ReadRequest(SOCKET c) {
        std::string got;
        char buf[8192];
        while (WaitReadable(c, 3000) == 0) {
            int n = recv(c, buf, sizeof(buf), 0);
            if (n <= 0) break;
            got.append(buf, n);
            MsgHeader h;
            // The 8192 bytes allowed here exceed the 4096 the client may send, so its longest
            // request is still taken in whole.
            if (!FrameWantsMore(CheckFrame(reinterpret_cast<const uint8_t*>(got.data()),
                                           static_cast<uint32_t>(got.size()), sizeof(buf), &h)))
                break;
        }
        return got;
    }

    void Serve() {
        // The wait is bounded so that a test whose client never connects still gets its thread
        // back, after three seconds.
        if (WaitReadable(listen_, 3000) != 0) return;
        SOCKET c = accept(listen_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        for (const Reply& reply : replies_) {
            std::string request = ReadRequest(c);
            if (request.empty()) break;
            requests_.push_back(request);
            for (size_t i = 0; i < reply.pieces.size(); ++i) {
                // No pause before the first piece: a reply of two pieces and 200 ms reaches the
                // client as one part at once and the rest 200 ms later.
                if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.pauseMs));
                SendAll(c, reply.pieces[i].data(), static_cast<DWORD>(reply.pieces[i].size()));
            }
        }
        if (!closeAfter_) {
            // Until the client goes; a request beyond the script is kept and not answered.
            for (std::string more; !(more = ReadRequest(c)).empty();) requests_.push_back(more);
        }
        closesocket(c);
    }

    std::vector<Reply> replies_;
    bool closeAfter_;
    SOCKET listen_ = INVALID_SOCKET;
    USHORT port_ = 0;
    std::thread thread_;
    std::vector<std::string> requests_;
};

class RegistryExchange : public testing::Test {
protected:
    void Connect(ScriptedRegistry& server, DWORD replyWaitMs = 400) {
        // Writes into config.state, so a test that swaps in a fresh state has to do it before
        // connecting.
        config.state->registry.ip = htonl(INADDR_LOOPBACK);
        config.state->registry.port = server.port();
        for (int i = 0; i < 6; ++i) config.mac[i] = static_cast<uint8_t>(0x10 + i);
        ASSERT_EQ(ConnectRegistry(channel, config), 0);
        // Set once the connection stands, this bounds the wait for each reply. The default of 400
        // ms leaves a clear gap to the 300 ms within which an immediate refusal must come.
        channel.replyWaitMs = replyWaitMs;
    }
    // Runs after the test body, when a ScriptedRegistry local to it is already destroyed. That
    // destructor waits for the script, which waits for the client to go, so the tests release the
    // channel themselves rather than sit out the three-second read limit.
    void TearDown() override { channel.Release(); }

    void AddDiskJobs(const std::vector<std::string>& names) {
        for (const std::string& name : names) ASSERT_EQ(AddJob(*config.state, name, "-1", ""), 0);
    }

    ClientConfig config;
    MsgChannel channel;
};

TEST_F(RegistryExchange, RegistryInformationIsKept) {
    platform::LogCapture log;
    ScriptedRegistry server({{{RegistryInfoReply()}}});
    Connect(server);
    ASSERT_EQ(GetRegistryInfo(channel, config), 0);
    EXPECT_EQ(config.speedRangeLow, 60u);
    EXPECT_EQ(config.speedRangeHigh, 80u);
    EXPECT_EQ(config.retryPercent, 5u);
    EXPECT_EQ(config.retryCount, 3u);
    EXPECT_NE(log.Text().find("speed control (60% - 80%).\n"), std::string::npos);
    EXPECT_NE(log.Text().find("retry percent 5%  retry count 3.\n"), std::string::npos);
    // Closing the connection ends the script; without it Requests would block until the script's
    // read timed out.
    channel.Release();
    uint8_t request[REGISTRY_INFO_REQ_LENGTH];
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0], Bytes(request, BuildRegistryInfoReq(request, config.mac)));
}

struct RefusedCase {
    const char* what;
    std::vector<std::string> pieces;
    std::function<int(MsgChannel&, ClientConfig&)> call;
    int result;
    // False means only that the time is not checked; the accepted replies carry it too.
    bool atOnce;  // refused before the reply wait ends
    std::vector<const char*> logged;
};

int Info(MsgChannel& c, ClientConfig& k) { return GetRegistryInfo(c, k); }
int Finish(MsgChannel& c, ClientConfig& k) { return SendFinish(c, k, 0); }
// Direction 0 takes only a speed-down reply, which is why the table answers it with a speed-up
// one. Direction 1 goes out as VELTA_MSG_SPEED_UP_REQ.
int SpeedDown(MsgChannel& c, ClientConfig& k) { return RequestSpeedChange(c, k, 0, 90); }
int Progress(MsgChannel& c, ClientConfig& k) { return ReportProgress(c, k); }

TEST_F(RegistryExchange, RepliesAreActedOnOnlyWholeAndAtTheirLength) {
    std::string info = RegistryInfoReply();
    // The same 30 bytes serve two cases. With the original length field of 36 the client waits for
    // six more bytes until its time is up; with the field set to 30 the message is whole but not
    // of the length of an information reply, and is refused at once.
    std::string info30 = info.substr(0, 30);
    PutU32Be(reinterpret_cast<uint8_t*>(info30.data()) + 8, 30);
    // A reply that is merely incomplete runs into the reply wait, because the rest could still
    // come. One that can no longer become right, through its magic, type, length field or surplus
    // bytes, must fail without waiting. An empty piece list makes the script read the request and
    // stay silent.
    const RefusedCase cases[] = {
        {"a finish reply", {HeaderOnly(VELTA_MSG_FINISH_RES)}, Finish, 0, false, {}},
        {"a progress reply", {HeaderOnly(VELTA_MSG_PROGRESS_RES)}, Progress, 0, false, {}},
        {"an information reply cut short", {info.substr(0, 30)}, Info, -1, false, {}},
        {"an information reply of the wrong length",
         {info30},
         Info,
         -1,
         true,
         {"msg is invaild,error( 0000000E/12563467/0000001E ) right( 0000000E/12563467/00000024 ) \n",
          "recv registry info error length(30).\n"}},
        {"a length field above the buffer", {HeaderOnly(VELTA_MSG_REGISTRY_INFO_RES, 5000) + info.substr(12)}, Info, -1,
         true, {"msg is invaild"}},
        {"a wrong magic", {HeaderOnly(VELTA_MSG_FINISH_RES, 12, 0x12563466)}, Finish, -1, true,
         {"msg is invaild", "recv finish response error,length 12.\n"}},
        {"a finish reply of the wrong type", {HeaderOnly(VELTA_MSG_RECV_DONE_RES)}, Finish, -1, true,
         {"msg is invaild,error( 00000012/12563467/0000000C ) right( 00000011/12563467/0000000C ) \n",
          "recv finish response error,length 12.\n"}},
        {"bytes beyond the reply", {HeaderOnly(VELTA_MSG_FINISH_RES) + "xxxx"}, Finish, -1, true, {"msg is invaild"}},
        {"a header-only reply with a body", {HeaderOnly(VELTA_MSG_FINISH_RES, 16) + "xxxx"}, Finish, -1, true,
         {"recv finish response error,length 12.\n"}},
        {"no answer", {}, Finish, -1, false, {"recv finish response failed(-1).\n"}},
        {"no answer to a speed request", {}, SpeedDown, -1, false, {"recv speed response failed(-1).\n"}},
        {"a speed reply of the other direction", {HeaderOnly(VELTA_MSG_SPEED_UP_RES)}, SpeedDown, -1, true,
         {"recv speed down response error,length 12.\n"}},
        {"a progress reply cut short", {HeaderOnly(VELTA_MSG_PROGRESS_RES).substr(0, 8)}, Progress, -1, false,
         {"recv report response failed(-1).\n"}},
    };
    for (const RefusedCase& c : cases) {
        // A new capture for each case, so that a line logged by an earlier one cannot satisfy the
        // search.
        platform::LogCapture log(platform::LogCapture::kEveryLevel);
        // The configuration lives through the whole loop. Zeroing these fields first makes the
        // check for 0 at the end show that this case stored nothing.
        config.speedRangeLow = config.speedRangeHigh = config.retryCount = config.retryPercent = 0;
        ScriptedRegistry server({{c.pieces}});
        Connect(server);
        Clock::time_point start = Clock::now();
        EXPECT_EQ(c.call(channel, config), c.result) << c.what;
        if (c.atOnce) {
            EXPECT_LT(MsSince(start), 300) << c.what;
        }
        for (const char* line : c.logged) EXPECT_NE(log.Text().find(line), std::string::npos) << c.what << ": " << line;
        EXPECT_EQ(config.speedRangeLow, 0u) << c.what;  // nothing of a refused reply is kept
        channel.Release();
    }
}

TEST_F(RegistryExchange, ClosedConnectionFailsTheExchange) {
    // The script reads the request, answers nothing and closes. The failure has to come within 300
    // ms, before the 400 ms reply wait is over, so it is the closing that ends the exchange and
    // not the timeout.
    ScriptedRegistry server({ScriptedRegistry::Reply{}}, true);
    Connect(server);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(SendFinish(channel, config, 0), -1);
    EXPECT_LT(MsSince(start), 300);
    channel.Release();
}

TEST_F(RegistryExchange, DownloadReplyInTwoWritesSetsUpEveryJob) {
    AddDiskJobs({"aaaaa", "bbbbb"});
    std::string reply = DownloadReply({DiskHeader(10), DiskHeader(20)}, 100000, 2);
    // The cut at byte 101 lies behind the 22-byte head and inside the first file's entry. The
    // client must keep the first part and read on; its wait of 2000 ms easily covers the pause of
    // 200.
    ScriptedRegistry server({{{reply.substr(0, 101), reply.substr(101)}, 200}});
    Connect(server, 2000);
    ASSERT_EQ(RequestDownload(channel, config), 0);
    EXPECT_EQ(config.state->multicast.ip, inet_addr("224.10.10.10"));
    EXPECT_EQ(config.state->multicast.port, htons(MULTICAST_PORT));
    for (const auto& job : config.state->jobs) {
        EXPECT_EQ(job->imageSize, 100000u);
        EXPECT_NE(job->dataFile, nullptr);
        EXPECT_NE(job->device, nullptr);
    }
    // 20 is the packet count of the second header, so entries go to jobs by position.
    EXPECT_EQ(config.state->jobs[1]->bitmap->bitCount, 20u);
    channel.Release();
    // The request: two names of five characters, each with its NUL.
    ASSERT_EQ(server.Requests().size(), 1u);
    const std::string& request = server.Requests()[0];
    // 12 bytes of message header, 6 of hardware address, 4 of name count, then 6 for each of the
    // two names: 34.
    ASSERT_EQ(request.size(), 34u);
    const uint8_t* r = reinterpret_cast<const uint8_t*>(request.data());
    EXPECT_EQ(GetU32Be(r), VELTA_MSG_DOWNLOAD_REQ);
    EXPECT_EQ(GetU32Be(r + 8), 34u);
    EXPECT_EQ(request.substr(12, 6), Bytes(config.mac, 6));
    EXPECT_EQ(GetU32Be(r + 18), 2u);
    // The length 12 is needed because the literal holds NULs; without it the string would end
    // after the first name.
    EXPECT_EQ(request.substr(22), std::string("aaaaa\0bbbbb\0", 12));
}

// Both patched lengths sit at offset 22, the start of the first entry, so no job comes before the
// bad one and all must stay without a data file. The other two cases fail on the count of files,
// or on entries that are announced but absent.
TEST_F(RegistryExchange, RefusedDownloadRepliesSetUpNoJob) {
    struct Case {
        const char* what;
        std::string reply;
    } cases[] = {
        {"a file count other than the jobs'", DownloadReply({DiskHeader(10)}, 100000, 1)},
        {"an entry past the reply", [] {
             std::string r = DownloadReply({DiskHeader(10), DiskHeader(10)}, 100000, 2);
             PutU32Be(reinterpret_cast<uint8_t*>(r.data()) + 22, 4000);
             return r;
         }()},
        {"an entry shorter than its head", [] {
             std::string r = DownloadReply({DiskHeader(10), DiskHeader(10)}, 100000, 2);
             PutU32Be(reinterpret_cast<uint8_t*>(r.data()) + 22, 8);
             return r;
         }()},
        {"a reply of only its head", DownloadReply({}, 0, 2).substr(0, 22)},
    };
    for (const Case& c : cases) {
        ClientConfig fresh;
        // Gives each round an empty job list; the state of the round before goes away with fresh.
        // Without the swap the jobs would pile up and no longer match the two files announced.
        std::swap(config.state, fresh.state);
        AddDiskJobs({"aaaaa", "bbbbb"});
        ScriptedRegistry server({{{c.reply}}});
        Connect(server);
        EXPECT_EQ(RequestDownload(channel, config), -1) << c.what;
        for (const auto& job : config.state->jobs) EXPECT_EQ(job->dataFile, nullptr) << c.what;
        channel.Release();
    }
}

TEST_F(RegistryExchange, FirstRefusedHeaderEndsTheSetUp) {
    AddDiskJobs({"aaaaa", "bbbbb", "ccccc"});
    // Only the second header has a wrong magic. Headers are taken in order: the first job is set
    // up and stays so, while the third, though its header is good, is never reached.
    ScriptedRegistry server({{{DownloadReply({DiskHeader(10), DiskHeader(10, 0x1234), DiskHeader(10)}, 100000, 3)}}});
    Connect(server);
    EXPECT_EQ(RequestDownload(channel, config), -1);
    EXPECT_NE(config.state->jobs[0]->dataFile, nullptr);
    EXPECT_EQ(config.state->jobs[1]->dataFile, nullptr);
    EXPECT_EQ(config.state->jobs[2]->dataFile, nullptr);
    channel.Release();
}

TEST_F(RegistryExchange, DownloadRequestLongerThanTheBufferIsNeverSent) {
    platform::LogCapture log;
    // 22 bytes before the names, then 2001, 2001 and 81 with their NULs, make 4105, nine over the
    // limit.
    AddDiskJobs({std::string(2000, 'a'), std::string(2000, 'b'), std::string(80, 'c')});
    ScriptedRegistry server({ScriptedRegistry::Reply{}});
    Connect(server);
    EXPECT_EQ(RequestDownload(channel, config), -1);
    EXPECT_NE(log.Text().find("download request of 4105 bytes is longer than 4096.\n"), std::string::npos);
    channel.Release();
    // Empty means that not even a part of the request went out: the script saw the connection
    // close without a byte.
    EXPECT_TRUE(server.Requests().empty());
    // 4096 exactly still goes.
    ClientConfig fits;
    std::swap(config.state, fits.state);
    // Nine characters fewer in the last name: 22 + 2001 + 2001 + 72 = 4096.
    AddDiskJobs({std::string(2000, 'a'), std::string(2000, 'b'), std::string(71, 'c')});
    ScriptedRegistry second({ScriptedRegistry::Reply{}});
    Connect(second, 50);
    // Still -1, but now because the script gives no answer within the 50 ms. That the request was
    // sent shows in the 4096 bytes recorded below.
    EXPECT_EQ(RequestDownload(channel, config), -1);
    channel.Release();
    ASSERT_EQ(second.Requests().size(), 1u);
    EXPECT_EQ(second.Requests()[0].size(), 4096u);
}

TEST_F(RegistryExchange, DownloadRequestWithoutJobsIsNeverSent) {
    platform::LogCapture log;
    ScriptedRegistry server({ScriptedRegistry::Reply{}});
    Connect(server);
    EXPECT_EQ(RequestDownload(channel, config), -1);
    EXPECT_NE(log.Text().find("no image file to download.\n"), std::string::npos);
    channel.Release();
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(RegistryExchange, RecoverServerAddressAndReports) {
    uint8_t m[512 + 32];
    std::string recover = Bytes(m, BuildAddressRes(m, VELTA_MSG_RECOVER_SERVER_RES, inet_addr("10.1.2.3"), htons(RECOVER_PORT)));
    // One reply for each of the five calls below, in their order; a call moved or added would get
    // the answer meant for another.
    ScriptedRegistry server({{{recover}},
                             {{HeaderOnly(VELTA_MSG_PROGRESS_RES)}},
                             {{HeaderOnly(VELTA_MSG_RECV_DONE_RES)}},
                             {{HeaderOnly(VELTA_MSG_SPEED_UP_RES)}},
                             {{HeaderOnly(VELTA_MSG_FINISH_RES)}}});
    Connect(server);
    ASSERT_EQ(AddJob(*config.state, "a.gim", "-1", ""), 0);
    auto& bitmap = config.state->jobs[0]->bitmap;
    bitmap.reset(new PacketBitmap);
    // Ten packets need two bytes of bits, zeroed by the parentheses after new. Setting packets 0
    // to 4 makes half of them received, hence the 50 expected in the progress report.
    bitmap->bitCount = 10;
    bitmap->byteCount = 2;
    bitmap->bits.reset(new uint8_t[2]());
    for (uint32_t i = 0; i < 5; ++i) bitmap->Set(i);

    ASSERT_EQ(GetRecoverServerAddress(channel, config, "a.gim"), 0);
    EXPECT_EQ(config.state->recover.ip, inet_addr("10.1.2.3"));
    EXPECT_EQ(config.state->recover.port, htons(RECOVER_PORT));
    EXPECT_EQ(ReportProgress(channel, config), 0);
    EXPECT_EQ(ReportReceiveDone(channel, config), 0);
    EXPECT_EQ(RequestSpeedChange(channel, config, 1, 33), 0);
    EXPECT_EQ(SendFinish(channel, config, 7), 0);
    channel.Release();

    const std::vector<std::string>& requests = server.Requests();
    ASSERT_EQ(requests.size(), 5u);
    // m can be used again here, as Bytes copied the recover reply out of it.
    EXPECT_EQ(requests[0], Bytes(m, BuildRecoverServerReq(m, config.mac, "a.gim")));
    // The three reports share one layout, so the type is compared apart from the decoding. EXPECT
    // is used because the ASSERT macros need a function returning void.
    auto value = [](const std::string& r, uint32_t type) {
        ReportReq report;
        EXPECT_TRUE(DecodeReportReq(reinterpret_cast<const uint8_t*>(r.data()), static_cast<uint32_t>(r.size()), &report));
        EXPECT_EQ(GetU32Be(reinterpret_cast<const uint8_t*>(r.data())), type);
        return report.value;
    };
    EXPECT_EQ(value(requests[1], VELTA_MSG_PROGRESS_REPORT), 50u);
    EXPECT_EQ(value(requests[2], VELTA_MSG_RECV_DONE_REPORT), 0u);
    EXPECT_EQ(value(requests[3], VELTA_MSG_SPEED_UP_REQ), 33u);
    FinishReq finish;
    ASSERT_TRUE(DecodeFinishReq(reinterpret_cast<const uint8_t*>(requests[4].data()),
                                static_cast<uint32_t>(requests[4].size()), &finish));
    EXPECT_EQ(finish.result, 7u);
}

// ---- the finder, between hosts ----

// The query service of host 1 played by a script: one reply per query, in order (an empty
// reply: none), from the query port.
void ServeQueries(const std::vector<std::string>& replies, std::vector<std::string>* queries) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&on), sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(QUERY_PORT);
    // Bound to the query port on every local address; sending the replies from this same socket
    // gives them that port as their source.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    for (const std::string& reply : replies) {
        // Ends the script after three seconds without a query, so a finder that stops early fails
        // the count of queries instead of hanging the join.
        if (WaitReadable(s, 3000) != 0) break;
        char buf[512];
        sockaddr_in from{};
        int fromLength = sizeof(from);
        int n = recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0) break;
        // Recorded before the reply is considered, so queries left unanswered are counted too.
        queries->push_back(std::string(buf, n));
        if (!reply.empty()) sendto(s, reply.data(), static_cast<int>(reply.size()), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    }
    closesocket(s);
}

class Finder : public testing::Test {
protected:
    void SetUp() override {
        std::string reason = platform::Hosts::SkipReason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        hosts = std::make_unique<platform::Hosts>(2);
        ASSERT_TRUE(hosts->ok()) << hosts->error();
    }

    // Runs the script on host 1 and the finder on host 2.
    int Find(const std::vector<std::string>& replies, int tries, DWORD waitMs) {
        // The finder gives 0 or -1 in these tests, so a -2 left here shows that it never ran.
        int result = -2;
        std::thread server([&] { hosts->In(1, [&] { ServeQueries(replies, &queries); }); });
        // The script's socket is bound before the first query goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        hosts->In(2, [&] { result = FindRegistryServer(config, tries, waitMs); });
        // The thread refers to replies and queries, so it must end before Find returns; after that
        // the test may read queries without a lock.
        server.join();
        return result;
    }

    std::unique_ptr<platform::Hosts> hosts;
    ClientConfig config;
    std::vector<std::string> queries;
};

// The registry of host 1 at port 32654, as the address bytes travel: last octet first.
std::string AddressReply(uint32_t magic = MSG_MAGIC) {
    const uint8_t m[] = {0, 0, 0, 13, 0x12, 0x56, 0x34, 0x67, 0, 0, 0, 18, 1, 0, 213, 10, 0x8E, 0x7F};
    std::string r = Bytes(m, sizeof(m));
    PutU32Be(reinterpret_cast<uint8_t*>(r.data()) + 4, magic);
    return r;
}

TEST_F(Finder, FirstAnsweredQueryGivesTheRegistry) {
    platform::LogCapture log;
    for (int i = 0; i < 6; ++i) config.mac[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(Find({AddressReply()}, 20, 1000), 0);
    EXPECT_EQ(config.state->registry.ip, inet_addr("10.213.0.1"));
    EXPECT_EQ(config.state->registry.port, htons(REGISTRY_PORT));
    EXPECT_EQ(log.Text().find("retry get registry server address"), std::string::npos);
    ASSERT_EQ(queries.size(), 1u);
    // The whole query: type 1, the magic, the length 18, and the six bytes of the hardware address
    // behind the 12-byte header.
    const uint8_t expected[] = {0, 0, 0, 1, 0x12, 0x56, 0x34, 0x67, 0, 0, 0, 18, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    EXPECT_EQ(queries[0], Bytes(expected, sizeof(expected)));
}

TEST_F(Finder, RefusedReplyIsFollowedByAnotherQuery) {
    platform::LogCapture log;
    // Loses the two port bytes, and its length field is lowered to 16 to match, so it agrees with
    // itself and is refused only for not being 18 bytes long.
    std::string shortReply = AddressReply().substr(0, 16);
    PutU32Be(reinterpret_cast<uint8_t*>(shortReply.data()) + 8, 16);
    EXPECT_EQ(Find({AddressReply(0x12563466), shortReply, AddressReply()}, 20, 1000), 0);
    EXPECT_EQ(queries.size(), 3u);
    std::string text = log.Text();
    EXPECT_NE(text.find("is invaild message!\n"), std::string::npos);
    EXPECT_NE(text.find("the 0 count, retry get registry server address!\n"), std::string::npos);
    EXPECT_NE(text.find("the 1 count, retry get registry server address!\n"), std::string::npos);
    // The third query is answered, so only the tries numbered 0 and 1 announce a retry.
    EXPECT_EQ(text.find("the 2 count"), std::string::npos);
    EXPECT_EQ(config.state->registry.ip, inet_addr("10.213.0.1"));
}

TEST_F(Finder, NoAnswerAfterTwentyTries) {
    platform::LogCapture log;
    // Twenty empty strings: the script receives each query and answers none.
    std::vector<std::string> silent(20);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(Find(silent, 20, 40), -1);
    // Twenty waits of 40 ms come to 800 ms; the time taken also covers the 100 ms head start that
    // Find gives the script.
    EXPECT_GE(MsSince(start), 20 * 40);
    EXPECT_EQ(queries.size(), 20u);
    std::string text = log.Text();
    for (int i = 0; i < 20; ++i) {
        std::string line = "the " + std::to_string(i) + " count, retry get registry server address!\n";
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // Each failed try logs its number, the last one included, so the lines run from 0 to 19.
    EXPECT_EQ(text.find("the 20 count"), std::string::npos);
    EXPECT_EQ(config.state->registry.ip, 0u);
}

}  // namespace
