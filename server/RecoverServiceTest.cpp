// The recover service in the server's namespace, asked by a scripted client in another
// host that writes its own request bytes.
#include "server/RecoverService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "platform/testing/LogCapture.h"
#include "server/MulticastTestSupport.h"
#include "server/ServerTestSupport.h"

namespace {

using namespace servertest;
using enginetest::PacketsOfSizes;
using enginetest::WriteImageOf;

// The sizes add up from a 12-byte header: "r.img" takes five bytes plus its end byte, so its file
// request is 12 + 6 = 18 bytes long.
Bytes FileRequest(const std::string& name) { return Message(10, Name(name)); }
// Two big-endian words follow the header, so a packet request is 12 + 8 = 20 bytes; the layout
// test below sends 16 and 24 to miss that size on either side.
Bytes PacketRequest(uint32_t packet, uint32_t offset) { return Message(11, Join({Be32(packet), Be32(offset)})); }

// Runs four listener workers and four send workers in host 1, over two images in the download
// folder and one beside it. The test bodies use connections made in host 2, so requests cross a
// real network path.
class RecoverService : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = platform::Hosts::SkipReason();
        if (!why.empty()) GTEST_SKIP() << why;
        hosts = std::make_unique<platform::Hosts>(2);
        ASSERT_TRUE(hosts->ok()) << hosts->error();
        platform::Run("mkdir -p " + platform::ShellQuote(dir / "download"));
        r = PacketsOfSizes({10000, 300}, 11);
        s = PacketsOfSizes({500}, 21);
        ASSERT_TRUE(WriteImageOf(dir / "download/r.img", r));
        ASSERT_TRUE(WriteImageOf(dir / "download/s.img", s));
        ASSERT_TRUE(WriteImageOf(dir / "other.img", s));  // beside the folder, not in it
        InitServerConfig(config);
        config.downloadFolder = dir / "download";
        config.recoverAddress = inet_addr(platform::Hosts::Address(1).c_str());
        ASSERT_EQ(InitRecoverQueues(queues), 0);
        int rc = -1;
        // Construction and Init run in the server's namespace. An ASSERT in here would leave only
        // the lambda, so the result is carried out in rc and checked afterwards.
        hosts->In(1, [&] {
            contexts = std::make_unique<CServerMemRes>(RECOVER_BUFFER_SIZE);
            listener = std::make_unique<CRecoverListenServer>(config, contexts.get(), &queues);
            sender = std::make_unique<CRecoverSendThread>(listener.get(), &queues);
            rc = listener->Init();
            // Each round adds one listener worker and one send worker. A failed Init starts none,
            // so the check below ends SetUp with no worker running.
            for (int i = 0; i < 4 && rc == 0; ++i) {
                pool.RunTask(listener.get());
                pool.RunTask(sender.get());
            }
        });
        ASSERT_EQ(rc, 0);
    }
    void TearDown() override { StopService(); }

    // The order matters: the workers end first, since they run inside the listener and the sender.
    // The listener goes before the context pool because its destructor still closes connections
    // whose contexts lie there, and the queues go last because both objects point at them.
    void StopService() {
        pool.StopAll();
        listener.reset();
        contexts.reset();
        sender.reset();
        FreeRecoverQueues(queues);
    }

    // A client connection from host 2.
    std::unique_ptr<TestConnection> Connect() {
        auto c = std::make_unique<TestConnection>();
        bool ok = false;
        hosts->In(2, [&] { ok = c->Connect(platform::Hosts::Address(1), RECOVER_PORT); });
        EXPECT_TRUE(ok);
        return c;
    }
    // The file request's result, or -2 when no whole answer came.
    static int64_t OpenFile(TestConnection& c, const std::string& name) {
        Bytes reply = c.Exchange(FileRequest(name));
        // An answer is 16 bytes: type, magic, length and a signed result at offset 12. A result
        // word of FFFFFFFF therefore comes back as -1.
        if (reply.size() != 16 || ReadBe32(reply, 0) != 22 || ReadBe32(reply, 8) != 16) return -2;
        return static_cast<int32_t>(ReadBe32(reply, 12));
    }

    platform::TempDir dir;
    std::unique_ptr<platform::Hosts> hosts;
    std::vector<std::vector<uint8_t>> r, s;
    // The listener keeps a reference to config and a pointer to queues, so both are declared
    // before it and destroyed after it.
    ServerConfig config;
    RecoverQueues queues;
    CThreadPoolMgt pool;
    std::unique_ptr<CServerMemRes> contexts;
    std::unique_ptr<CRecoverListenServer> listener;
    std::unique_ptr<CRecoverSendThread> sender;
};

TEST_F(RecoverService, APacketComesInChunksOfAtMost4062BytesAndAnOffsetAtItsEndCloses) {
    auto c = Connect();
    ASSERT_EQ(OpenFile(*c, "r.img"), 0);
    const std::vector<uint8_t>& packet = r[0];
    // The packet has 10000 bytes, so offset 8124 leaves 10000 - 8124 = 1876 and offset 9999 leaves
    // 1. The last case goes back to 100, as requests need not move forward.
    struct Case {
        uint32_t offset, chunk;
    } cases[] = {{0, 4062}, {4062, 4062}, {8124, 1876}, {9999, 1}, {100, 4062}};
    for (const Case& k : cases) {
        Bytes reply = c->Exchange(PacketRequest(0, k.offset));
        // The data header takes 34 bytes, so a full chunk makes 34 + 4062 = 4096, the size of a
        // context buffer.
        ASSERT_EQ(reply.size(), 34u + k.chunk) << k.offset;
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 34),
                  Join({Be32(23), Be32(0x12563467), Be32(34 + k.chunk), Be32(0), {0, 0}, Be32(0), Be32(10000),
                        Be32(k.offset), Be32(k.chunk)}));
        EXPECT_TRUE(std::equal(reply.begin() + 34, reply.end(), packet.begin() + k.offset)) << k.offset;
    }
    // The second packet, whole, on the same connection.
    Bytes reply = c->Exchange(PacketRequest(1, 0));
    ASSERT_EQ(reply.size(), 34u + 300);
    EXPECT_TRUE(std::equal(reply.begin() + 34, reply.end(), r[1].begin()));
    // A request split in two is joined and answered.
    Bytes request = PacketRequest(0, 8124);
    // Seven bytes stop one short of the magic's end, so even the header is incomplete. The pause
    // lets them arrive as a receive of their own.
    ASSERT_TRUE(c->Send(Bytes(request.begin(), request.begin() + 7)));
    Sleep(50);
    reply = c->Exchange(Bytes(request.begin() + 7, request.end()));
    EXPECT_EQ(reply.size(), 34u + 1876);

    // Offset 10000 is the packet's size, one past its last byte, and is answered by closing rather
    // than by an empty chunk. The next check needs a new connection for that reason.
    ASSERT_TRUE(c->Send(PacketRequest(0, 10000)));
    EXPECT_TRUE(c->ClosedByServer());
    auto other = Connect();
    ASSERT_EQ(OpenFile(*other, "r.img"), 0);
    ASSERT_TRUE(other->Send(PacketRequest(2, 0)));  // beyond the last packet
    EXPECT_TRUE(other->ClosedByServer());
}

TEST_F(RecoverService, NamesOutsideTheFolderOrOfNoImageAreAnsweredWithMinusOne) {
    platform::LogCapture log;
    // The list covers parent folders with both kinds of slash, an absolute path, a drive, a bare
    // colon, a missing file and the empty name.
    for (const char* name : {"none.img", "..\\other.img", "../other.img", "/tmp/x.img", "c:\\x.img", "a:b", ""}) {
        auto c = Connect();
        EXPECT_EQ(OpenFile(*c, name), -1) << name;
        EXPECT_TRUE(c->Silent(200)) << name << ": the connection stays";
        // Without an image object a packet request closes it.
        ASSERT_TRUE(c->Send(PacketRequest(0, 0)));
        EXPECT_TRUE(c->ClosedByServer()) << name;
    }
    // A -1 could also follow a failed open, so the log is searched for such a failure on the image
    // beside the folder.
    EXPECT_EQ(log.Text().find("other.img failed"), std::string::npos);
}

TEST_F(RecoverService, RequestsAreActedOnOnlyWhenWholeAndOfTheirLayout) {
    // A non-empty first message opens a file beforehand, so the close that follows is due to the
    // bad message and not to a missing image.
    struct Case {
        const char* what;
        Bytes first;  // sent before the bad one, answered
        Bytes bad;
    } cases[] = {
        {"a packet request before any file request", {}, PacketRequest(0, 0)},
        {"a file request without its name's end", {}, Message(10, Bytes{'r', '.', 'i', 'm', 'g'})},
        {"a file request of its header only", {}, Message(10, {})},
        {"a name with a NUL inside", {}, Message(10, Join({Name("r.img"), Name("x")}))},
        {"a packet request of 24 bytes", FileRequest("r.img"),
         Message(11, Join({Be32(0), Be32(0), Be32(0)}))},
        {"a packet request of 16 bytes", FileRequest("r.img"), Message(11, Be32(0))},
        {"another magic", {}, Join({Be32(10), Be32(0x12563466), Be32(18), Name("r.img")})},
        {"a length above the buffer", {}, Join({Be32(10), Be32(0x12563467), Be32(5000), Name("r.img")})},
        {"another type", FileRequest("r.img"), Message(5, Be32(0))},
    };
    for (const Case& k : cases) {
        auto c = Connect();
        if (!k.first.empty()) {
            ASSERT_EQ(c->Exchange(k.first).size(), 16u) << k.what;
        }
        ASSERT_TRUE(c->Send(k.bad)) << k.what;
        EXPECT_TRUE(c->ClosedByServer(3000)) << k.what;
    }
    // A length that promises more than came waits for the rest, reading nothing stale.
    auto c = Connect();
    Bytes request = FileRequest("s.img");
    // The header promises 18 bytes and 15 are sent, ending the name at "s.i". The service must
    // neither answer nor close until the last three arrive.
    ASSERT_TRUE(c->Send(Bytes(request.begin(), request.end() - 3)));
    EXPECT_TRUE(c->Silent(300));
    ASSERT_TRUE(c->Send(Bytes(request.end() - 3, request.end())));
    Bytes reply = c->ReadMessage();
    ASSERT_EQ(reply.size(), 16u);
    EXPECT_EQ(ReadBe32(reply, 12), 0u);
}

TEST_F(RecoverService, ASecondFileRequestReplacesTheFirstFile) {
    auto c = Connect();
    ASSERT_EQ(OpenFile(*c, "r.img"), 0);
    ASSERT_EQ(c->Exchange(PacketRequest(0, 0)).size(), 34u + 4062);
    ASSERT_EQ(OpenFile(*c, "s.img"), 0);
    // Packet 0 of the first image would give 4062 bytes here; 500 shows that the second image is
    // being read.
    Bytes reply = c->Exchange(PacketRequest(0, 0));
    ASSERT_EQ(reply.size(), 34u + 500);
    EXPECT_TRUE(std::equal(reply.begin() + 34, reply.end(), s[0].begin()));
    // A failed second request leaves no file at all.
    EXPECT_EQ(OpenFile(*c, "none.img"), -1);
    ASSERT_TRUE(c->Send(PacketRequest(0, 0)));
    EXPECT_TRUE(c->ClosedByServer());
}

TEST_F(RecoverService, AStopEndsARequestWaitingForARecordByClosingItsConnection) {
    // Every record in use.
    std::vector<Recover_Info*> held;
    while (Recover_Info* record = queues.idle.Pop()) held.push_back(record);
    // With every record held, the file request below still succeeds, so only the packet request
    // has to wait for one.
    ASSERT_EQ(held.size(), RECOVER_INFO_COUNT);
    auto c = Connect();
    ASSERT_EQ(OpenFile(*c, "r.img"), 0);
    ASSERT_TRUE(c->Send(PacketRequest(0, 0)));
    EXPECT_TRUE(c->Silent(300));
    auto start = std::chrono::steady_clock::now();
    pool.StopAll();
    EXPECT_TRUE(c->ClosedByServer(2000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(pool.BusyCount(), 0u) << "a worker was left parked";
    // The waiting request never got a record, so nothing may have reached the send workers' queue.
    EXPECT_EQ(queues.work.GetCount(), 0u);
    // The records go back before TearDown frees the queues.
    for (Recover_Info* record : held) queues.idle.Push(record);
}

}  // namespace
