// The TFTP listener and transfer handler on the loopback address, driven by a scripted
// client that sends what real clients may send, and more.
#include "pxe/TftpServer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/testing/LogCapture.h"
#include "platform/testing/TestSupport.h"
#include "pxe/TftpPacket.h"

namespace {

using namespace std::string_literals;

// The accessors read 16-bit fields high byte first and give 0 or an empty string when there are
// too few bytes. The empty packet that stands for a timed-out wait therefore has opcode 0 and
// fails an opcode check instead of being read past its end.
struct Packet {
    std::string bytes;
    USHORT fromPort = 0;
    uint16_t opcode() const { return bytes.size() >= 2 ? static_cast<uint16_t>(uint8_t(bytes[0]) << 8 | uint8_t(bytes[1])) : 0; }
    uint16_t number() const { return bytes.size() >= 4 ? static_cast<uint16_t>(uint8_t(bytes[2]) << 8 | uint8_t(bytes[3])) : 0; }
    std::string payload() const { return bytes.size() >= 4 ? bytes.substr(4) : std::string(); }
};

// The high byte of each field goes first: Header(9, 0) gives the bytes 0, 9, 0, 0.
std::string Header(uint16_t opcode, uint16_t number) {
    return std::string{char(opcode >> 8), char(opcode), char(number >> 8), char(number)};
}
// The s suffix keeps the zero bytes inside the literals; a plain char pointer would end at the
// first one. options is appended as given, so the caller writes its terminators, or leaves one out
// to send a malformed request.
std::string Rrq(const std::string& name, const std::string& options = "") {
    return "\0\1"s + name + "\0octet\0"s + options;
}
std::string Ack(uint16_t block) { return Header(TFTP_ACK, block); }

// A client socket on the loopback address.
class Client {
public:
    // Port 0 in the zeroed address lets the system choose a free port for the client.
    explicit Client(USHORT serverPort) : server_(serverPort) {
        s_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ~Client() { Close(); }
    // Marking the socket invalid lets the destructor run after an explicit Close without closing
    // the handle twice.
    void Close() {
        if (s_ != INVALID_SOCKET) closesocket(s_);
        s_ = INVALID_SOCKET;
    }
    void SendTo(USHORT port, const std::string& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed ASSERT returns from this helper only, and the calling test goes on with the
        // failure recorded. An empty string is valid and sends a datagram of length 0.
        ASSERT_EQ(sendto(s_, bytes.data(), static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof(to)),
                  static_cast<int>(bytes.size()));
    }
    void Send(const std::string& bytes) { SendTo(server_, bytes); }
    // The next datagram, or an empty packet after ms without one.
    Packet Receive(DWORD ms = 3000) {
        Packet p;
        if (WaitReadable(s_, ms) != 0) return p;
        // The largest block size the tests expect is 4092, which makes a packet of 4096 bytes with
        // its header, so 5000 takes it uncut.
        char buf[5000];
        sockaddr_in from{};
        int len = sizeof(from);
        int n = recvfrom(s_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Some systems report an unreachable port from an earlier send as an error here; it counts
        // as no datagram.
        if (n < 0) return p;
        p.bytes.assign(buf, static_cast<size_t>(n));
        p.fromPort = ntohs(from.sin_port);
        return p;
    }
    // Acknowledges every DATA from the transfer port until the short block; the blocks'
    // lengths in lengths.
    std::string Follow(Packet first, std::vector<size_t>* lengths, uint32_t blockSize = 512) {
        std::string data;
        Packet p = first;
        for (;;) {
            // A timeout ends up here too, as opcode 0, so a stalled transfer fails the test
            // instead of looping.
            if (p.opcode() != TFTP_DATA) {
                ADD_FAILURE() << "expected DATA, got opcode " << p.opcode();
                return data;
            }
            data += p.payload();
            if (lengths) lengths->push_back(p.payload().size());
            // The answer goes to the port the block came from, not to the listener. It is sent
            // before the length test so that the last block is acknowledged as well.
            SendTo(p.fromPort, Ack(p.number()));
            // blockSize must be the size in force for the transfer: if it were larger, the first
            // full block would look like the last one.
            if (p.payload().size() < blockSize) return data;
            p = Receive();
        }
    }

    SOCKET s_;
    USHORT server_;
};

// The fixed seed gives the same contents on every run, so a failure can be repeated.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// Runs listener and handler on pool threads over a temporary root directory. Each test calls Start
// itself because the deadline can differ; TearDown stops both servers even when a test returns
// early.
class TftpService : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(root_.path().empty()); }
    void TearDown() override { Stop(); }

    void Start(DWORD deadlineMs = TFTP_DEADLINE_MS) {
        config_.m_rootDir = root_.path();
        // The 100 is the workers' wait in milliseconds. Its expiry drives the deadline scan, so an
        // idle handler notices a passed deadline in about a tenth of a second instead of the
        // default ten seconds.
        handler_ = std::make_unique<CTftpMsgHandle>(config_, deadlineMs, 100);
        listener_ = std::make_unique<CTftp>(config_, handler_.get(), 0);
        ASSERT_EQ(listener_->Init(), 0);
        sockaddr_in a{};
        int len = sizeof(a);
        // The listener was created with port 0, so the port the system picked has to be read back
        // for the clients.
        getsockname(listener_->Socket(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(pool_.RunTask(listener_.get()));
            ASSERT_TRUE(pool_.RunTask(handler_.get()));
        }
    }
    void Stop() {
        // The tasks run inside both servers, so the pool is stopped before either is destroyed.
        // The listener goes first because it holds a plain pointer to the handler.
        pool_.StopAll();
        listener_.reset();
        handler_.reset();
    }
    void Put(const std::string& name, const std::string& bytes) {
        std::ofstream(root_ / name, std::ios::binary) << bytes;
    }
    // Waits up to ms for the handler to hold no session.
    bool SessionsEnd(DWORD ms = 3000) {
        // Sessions are released on worker threads, possibly after the client has its last packet,
        // hence the polling. Call this only once the transfer has answered: before that, a count
        // of 0 may just mean that the request has not been handled yet.
        for (DWORD waited = 0; waited < ms; waited += 20) {
            if (handler_->BusySessions() == 0) return true;
            Sleep(20);
        }
        return handler_->BusySessions() == 0;
    }

    CThreadPoolMgt pool_;
    platform::TempDir root_;
    // Both servers keep a reference to this object, so it is declared before them and destroyed
    // after them.
    CVeltaConfig config_;
    std::unique_ptr<CTftpMsgHandle> handler_;
    std::unique_ptr<CTftp> listener_;
    USHORT port_ = 0;
};

TEST_F(TftpService, FilesGoOutInFullBlocksAndAShortLastOne) {
    platform::LogCapture log;
    Start();
    struct Case {
        size_t size;
        std::vector<size_t> blocks;
    } cases[] = {{0, {0}}, {1024, {512, 512, 0}}, {1000, {512, 488}}, {5, {5}}};
    // A size that is a multiple of 512 needs an empty closing block: 0 bytes take one block and
    // 1024 take three, while 1000 end with a block of 488.
    for (const Case& c : cases) {
        std::string bytes = RandomBytes(c.size, static_cast<unsigned>(c.size));
        Put("f" + std::to_string(c.size), bytes);
        Client client(port_);
        client.Send(Rrq("f" + std::to_string(c.size)));
        std::vector<size_t> lengths;
        EXPECT_EQ(client.Follow(client.Receive(), &lengths), bytes) << c.size;
        EXPECT_EQ(lengths, c.blocks) << c.size;
    }
    // The last ACK is still on its way to the server when Follow returns, so the log is searched
    // only after the sessions have ended.
    EXPECT_TRUE(SessionsEnd());
    EXPECT_NE(log.Text().find("recv end file " + root_.path() + "\\f1024 ack!\n"), std::string::npos) << log.Text();
}

TEST_F(TftpService, OptionsAreAnsweredInAnOackAndTakeEffect) {
    Start();
    std::string bytes = RandomBytes(3000, 7);
    Put("file", bytes);
    // The literals in the table are split after \0 because a digit right behind it would join the
    // escape: "\04" is one character, not a zero byte and a 4.
    struct Case {
        std::string options;
        std::string oack;
        uint32_t blockSize;
    } cases[] = {
        {"blksize\0" "4\0"s, "blksize\0" "8\0"s, 8},
        {"blksize\0" "9000\0"s, "blksize\0" "4092\0"s, 4092},
        {"tsize\0" "0\0blksize\0" "1468\0"s, "tsize\0" "3000\0blksize\0" "1468\0"s, 1468},
        {"timeout\0" "3\0"s, "timeout\0" "3\0"s, 512},
        {"windowsize\0" "8\0"s, "", 512},
        {"blksize\0" "1024"s, "", 512},  // unterminated: the options end there
        {"blksize"s, "", 512},
    };
    for (const Case& c : cases) {
        Client client(port_);
        client.Send(Rrq("file", c.options));
        Packet oack = client.Receive();
        // An OACK is expected even when no option is accepted; it then carries no pairs and the
        // block size stays 512.
        ASSERT_EQ(oack.opcode(), TFTP_OACK) << c.options;
        EXPECT_EQ(oack.bytes.substr(2), c.oack) << c.options;
        client.SendTo(oack.fromPort, Ack(0));
        // The 3000 bytes take 375 full blocks and an empty one at size 8, a single block at 4092,
        // and 1468, 1468 and 64 at 1468.
        EXPECT_EQ(client.Follow(client.Receive(), nullptr, c.blockSize), bytes) << c.options;
    }
    EXPECT_TRUE(SessionsEnd());
}

// The same missing file is refused with a different text when the request carries options, so both
// forms are in the table.
TEST_F(TftpService, RefusedNamesAndModesGetTheirErrorAndEndTheTransfer) {
    Start();
    Put("x", "x");
    mkdir((root_ / "sub").c_str(), 0755);
    struct Case {
        std::string root;
        std::string request;
        uint16_t code;
        std::string text;
    } cases[] = {
        {root_.path(), Rrq(".."), 2, "Access violation."},
        {root_.path(), Rrq("..."), 2, "Access violation."},
        {root_.path(), Rrq("sub/../../x"), 2, "Access violation."},
        {"", Rrq("\\\\.\\PHYSICALDRIVE0"), 2, "Access violation."},
        {root_.path(), Rrq("missing"), 1, "File Access Error."},
        {root_.path(), Rrq("sub"), 1, "File Access Error."},
        {root_.path(), Rrq("missing", "tsize\0" "0\0"s), 1, "Invalid Path or No Access."},
        {root_.path(), Rrq(std::string(256, 'n')), 1, "Invalid file name."},
        {root_.path(), "\0\1x\0oct"s, 1, "Invalid mode name."},
        {root_.path(), "\0\1xy"s, 1, "Invalid file name."},
    };
    for (const Case& c : cases) {
        // The running handler refers to config_, so the new root applies to the next request. The
        // SessionsEnd at the end of each round keeps the string from changing under a live
        // transfer.
        config_.m_rootDir = c.root;
        Client client(port_);
        client.Send(c.request);
        Packet error = client.Receive();
        EXPECT_EQ(error.opcode(), TFTP_ERROR) << c.text;
        EXPECT_EQ(error.number(), c.code) << c.text;
        EXPECT_EQ(error.payload(), c.text + '\0') << c.text;
        EXPECT_NE(error.fromPort, port_) << "answered from the transfer's own socket";
        EXPECT_TRUE(SessionsEnd()) << c.text;
    }
}

TEST_F(TftpService, ARepeatedAckResendsTheBlockAndAnyOtherAckEndsTheTransfer) {
    Start();
    std::string bytes = RandomBytes(2000, 3);
    Put("file", bytes);
    Client client(port_);
    client.Send(Rrq("file"));
    Packet one = client.Receive();
    ASSERT_EQ(one.opcode(), TFTP_DATA);
    client.SendTo(one.fromPort, Ack(1));
    Packet two = client.Receive();
    ASSERT_EQ(two.number(), 2);
    // A second ACK 1 while block 2 is outstanding says that DATA 2 was lost, so block 2 must come
    // again with the same bytes.
    client.SendTo(one.fromPort, Ack(1));
    Packet again = client.Receive();
    EXPECT_EQ(again.number(), 2);
    EXPECT_EQ(again.payload(), two.payload());
    // At this point 2 is the current block and 1 the one before; 7 is neither, and it lies past
    // the file's four blocks.
    client.SendTo(one.fromPort, Ack(7));
    Packet error = client.Receive();
    EXPECT_EQ(error.opcode(), TFTP_ERROR);
    EXPECT_EQ(error.number(), 1);
    EXPECT_TRUE(SessionsEnd());

    // An ACK of 65535 before any block must not wrap the counter to the file's end.
    Client early(port_);
    early.Send(Rrq("file", "blksize\0" "512\0"s));
    Packet oack = early.Receive();
    ASSERT_EQ(oack.opcode(), TFTP_OACK);
    // The option makes the transfer wait at block 0 after its OACK. In 16 bits 0 - 1 is 65535, so
    // this ACK carries the number that a repeat of the previous block's would have.
    early.SendTo(oack.fromPort, Ack(65535));
    Packet refused = early.Receive();
    EXPECT_EQ(refused.opcode(), TFTP_ERROR);
    EXPECT_TRUE(SessionsEnd());
}

TEST_F(TftpService, TheListenerDropsWritesAndAnswersUnknownOpcodesFromItsPort) {
    Start();
    Put("x", "data");
    Client client(port_);
    client.Send("\0\2x\0octet\0"s);
    // Silence can only be shown by waiting, so the wait is cut to 300 ms here.
    EXPECT_TRUE(client.Receive(300).bytes.empty()) << "a WRQ gets no answer";
    client.Send(Header(9, 0));
    Packet error = client.Receive();
    EXPECT_EQ(error.opcode(), TFTP_ERROR);
    EXPECT_EQ(error.number(), 0);
    EXPECT_EQ(error.payload(), "invaild message.\0"s);
    EXPECT_EQ(error.fromPort, port_);
    client.Send(Rrq("x"));
    EXPECT_EQ(client.Follow(client.Receive(), nullptr), "data");
}

// A receive that is not posted again after a bad datagram would lower the count for good, so the
// count is compared before and after.
TEST_F(TftpService, EmptyOversizedAndShortDatagramsLeaveAHundredReceivesPosted) {
    Start();
    EXPECT_EQ(listener_->ContextsInUse(), 100u);
    Client client(port_);
    client.Send("");
    client.Send(std::string(5000, 'z'));
    client.Send("\0\1"s);
    client.Send(Ack(3));
    // The count also includes answers in flight; the pause lets the workers finish with all four
    // datagrams first.
    Sleep(300);
    EXPECT_EQ(listener_->ContextsInUse(), 100u);
    Put("x", "still here");
    client.Send(Rrq("x"));
    // An answer to one of the four datagrams would be queued ahead of DATA 1 and fail here, so
    // this also shows that they got none.
    EXPECT_EQ(client.Follow(client.Receive(), nullptr), "still here");
    Sleep(100);
    EXPECT_EQ(listener_->ContextsInUse(), 100u);
}

TEST_F(TftpService, ASilentClientIsClosedAtItsDeadline) {
    platform::LogCapture log;
    Start(400);
    Put("file", RandomBytes(4000, 5));
    Client client(port_);
    client.Send(Rrq("file"));
    Packet one = client.Receive();
    ASSERT_EQ(one.opcode(), TFTP_DATA);
    EXPECT_EQ(handler_->BusySessions(), 1u);
    // With a deadline of 400 ms and a scan about every 100 ms, the session should go after roughly
    // half a second, well inside the limit.
    EXPECT_TRUE(SessionsEnd(3000));
    EXPECT_NE(log.Text().find("tftp server session "), std::string::npos);
    EXPECT_NE(log.Text().find("close connect(127.0.0.1:"), std::string::npos);
    client.SendTo(one.fromPort, Ack(1));
    EXPECT_TRUE(client.Receive(300).bytes.empty()) << "the transfer's socket is gone";
}

TEST_F(TftpService, AClientThatQuitsMidTransferEndsItsSessionBeforeTheDeadline) {
    Start();
    Put("file", RandomBytes(4000, 9));
    Client client(port_);
    client.Send(Rrq("file"));
    Packet one = client.Receive();
    ASSERT_EQ(one.opcode(), TFTP_DATA);
    // Connected elsewhere before it acknowledges, the client's socket takes nothing more
    // from the transfer, however soon DATA 2 comes: it meets no socket, and the ICMP answer
    // fails the server's pending receive.
    sockaddr_in elsewhere{};
    elsewhere.sin_family = AF_INET;
    elsewhere.sin_port = htons(9);
    elsewhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client.s_, reinterpret_cast<sockaddr*>(&elsewhere), sizeof(elsewhere)), 0);
    client.SendTo(one.fromPort, Ack(1));
    // The default deadline is 30 seconds, so a session that ends within 5 was ended by the failed
    // receive and not by the timeout scan.
    EXPECT_TRUE(SessionsEnd(5000));
}

TEST_F(TftpService, AnErrorFromTheClientOrADatagramFromItsTransferEndsIt) {
    Start();
    Put("file", RandomBytes(4000, 11));
    struct Case {
        std::string packet;
        bool answered;
    } cases[] = {
        {Header(TFTP_ERROR, 0) + "stop\0"s, false},
        {Header(TFTP_DATA, 1) + "x", false},
        {"\0\2x\0octet\0"s, false},
        {"\0\4"s, true},
        {Rrq("file"), true},
        {"", false},
    };
    for (const Case& c : cases) {
        Client client(port_);
        client.Send(Rrq("file"));
        Packet one = client.Receive();
        ASSERT_EQ(one.opcode(), TFTP_DATA);
        client.SendTo(one.fromPort, c.packet);
        Packet answer = client.Receive(300);
        // The packets are binary, so a failure is labelled with the packet's length, which differs
        // in all six cases.
        EXPECT_EQ(!answer.bytes.empty(), c.answered) << c.packet.size();
        if (c.answered) {
            EXPECT_EQ(answer.opcode(), TFTP_ERROR);
        }
        EXPECT_TRUE(SessionsEnd()) << c.packet.size();
    }
}

}  // namespace
