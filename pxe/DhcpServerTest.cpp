// The DHCP server on the loopback address, tied to its interface, answering a scripted
// client; the real clients meet it across network namespaces in PxeHostsTest.
#include "pxe/DhcpServer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pxe/DhcpTestSupport.h"

namespace {

using namespace dhcptest;

// Gives each test a fresh server with a pool of .2 to .4 and a client socket that talks to it over
// loopback. Leases last for one test, so the expected addresses follow from the messages sent
// within it.
class DhcpService : public ::testing::Test {
protected:
    void SetUp() override {
        config_.m_poolStart = "192.168.7.2";
        config_.m_poolMask = "255.255.255.0";
        // Differs from m_poolMask, so the mask check in Exchange shows which of the two settings
        // reaches the reply.
        config_.m_pxeConfig.sub_mask = "";
        config_.m_poolSize = 3;
        config_.m_dhcpBindIp = config_.m_serverIp = inet_addr("127.0.0.1");
        config_.m_hostName = "omra";
        config_.m_bootFile = "pxelinux.0";
        // Port 0 lets the system pick a free port, which is why the real one is read back after
        // Init. It stays in network order, as Send needs it.
        server_ = std::make_unique<CDhcpServer>(config_, 0);
        ASSERT_EQ(server_->Init(), 0);
        sockaddr_in a{};
        int len = sizeof(a);
        getsockname(server_->Socket(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = a.sin_port;
        // Two workers serve the same server, so two datagrams may be handled at the same time.
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool_.RunTask(server_.get()));
        client_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in me{};
        me.sin_family = AF_INET;
        // With a real source address the replies come back by unicast; SendReply turns to
        // broadcast for a source of 0.0.0.0.
        me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(client_, reinterpret_cast<sockaddr*>(&me), sizeof(me));
    }
    void TearDown() override {
        // The workers have to be out of Run before the server they work on is destroyed.
        pool_.StopAll();
        server_.reset();
        closesocket(client_);
    }

    void Send(const std::vector<uint8_t>& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = port_;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(client_, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
               reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // The reply's yiaddr and message type, or "none" after a quiet spell.
    std::string Exchange(const Datagram& d, int* type = nullptr, DWORD ms = 2000) {
        Send(Build(d));
        // A result of 0 means that something can be read. Tests that expect silence pass 300 ms,
        // since they wait out the whole time.
        if (WaitReadable(client_, ms) != 0) return "none";
        uint8_t buf[1500];
        int n = recv(client_, reinterpret_cast<char*>(buf), sizeof(buf), 0);
        if (n <= DHCP_OPTIONS) return "short";
        DhcpRequestInfo info;
        info.data = buf;
        info.length = static_cast<DWORD>(n);
        ParseDhcpRequest(&info);
        if (type) *type = DhcpMessageType(info);
        ULONG server = 0;
        // These checks run on each reply a test receives, so an exchange also verifies the server
        // identifier, the boot file and the mask, not just the address it returns.
        EXPECT_TRUE(DhcpOptionAddress(info, DHCP_OPTION_SERVER_ID, &server));
        EXPECT_EQ(server, inet_addr("127.0.0.1"));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + DHCP_FILE)), "pxelinux.0");
        // The pool's mask, not the raw setting (empty here, which would give all ones).
        const uint8_t* mask = info.options[DHCP_OPTION_MASK];
        // The entry points at the code byte: the length is at 1 and the value starts at 2. The
        // mask ends in a zero byte, so it is compared as memory, not as text.
        EXPECT_TRUE(mask && mask[1] == 4 && std::memcmp(mask + 2, "\xFF\xFF\xFF\x00", 4) == 0);
        return AddressText(GetDhcpAddress(info, DHCP_YIADDR));
    }

    CThreadPoolMgt pool_;
    CVeltaConfig config_;
    std::unique_ptr<CDhcpServer> server_;
    USHORT port_ = 0;
    SOCKET client_ = INVALID_SOCKET;
};

// Adds the END itself, so callers pass their options without one.
Datagram Message(uint8_t mac, std::vector<uint8_t> options, const char* ciaddr = "0.0.0.0") {
    Datagram d;
    d.mac = Mac(mac);
    d.options = std::move(options);
    d.options.push_back(DHCP_OPTION_END);
    d.ciaddr = inet_addr(ciaddr);
    return d;
}

TEST_F(DhcpService, OffersAcknowledgesAndReusesAReleasedLease) {
    int type = 0;
    EXPECT_EQ(Exchange(Message(1, Type(DHCP_DISCOVER)), &type), "192.168.7.2");
    EXPECT_EQ(type, DHCP_OFFER);
    EXPECT_EQ(Exchange(Message(1, Join({Type(DHCP_REQUEST), AddressOption(50, "192.168.7.2"),
                                        AddressOption(54, "127.0.0.1")})),
                       &type),
              "192.168.7.2");
    EXPECT_EQ(type, DHCP_ACK);
    // A RELEASE gets no answer. The 300 ms of waiting also give the server time to handle it
    // before MAC 2 asks, as two workers could otherwise take the messages out of order. MAC 2 then
    // gets .2, although .3 and .4 are still unused.
    EXPECT_EQ(Exchange(Message(1, Type(DHCP_RELEASE), "192.168.7.2"), nullptr, 300), "none");
    EXPECT_EQ(Exchange(Message(2, Type(DHCP_DISCOVER))), "192.168.7.2");
}

TEST_F(DhcpService, FaultyAndForeignRequestsGetNoAnswerAndNothingBreaks) {
    // These leases give the cases below something to violate: .2 belongs to MAC 1 and .3 to MAC 2.
    EXPECT_EQ(Exchange(Message(1, Type(DHCP_DISCOVER))), "192.168.7.2");
    EXPECT_EQ(Exchange(Message(2, Type(DHCP_DISCOVER))), "192.168.7.3");
    std::vector<uint8_t> header = Build(Datagram{});
    // Exactly the length that OnRecv still turns away; one more byte would reach the parser.
    header.resize(DHCP_OPTIONS);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"240 bytes", header},
        {"option 53 past the end", Build(Datagram{Mac(3), 0, 0, {50, 4, 1, 2, 3, 4, 53, 1}})},
        {"another MAC's address", Build(Message(2, Join({Type(DHCP_REQUEST), AddressOption(50, "192.168.7.2")})))},
        {"neither option 50 nor ciaddr", Build(Message(2, Type(DHCP_REQUEST)))},
        {"a foreign server id",
         Build(Message(2, Join({Type(DHCP_REQUEST), AddressOption(50, "192.168.7.3"), AddressOption(54, "10.1.1.1")})))},
        {"empty", {}},
        {"oversized", std::vector<uint8_t>(5000, 1)},
    };
    for (const Case& c : cases) {
        Send(c.bytes);
        // Readable means answered, which is the failure here. The reply is taken off the socket so
        // that it does not count against the next case.
        if (WaitReadable(client_, 300) == 0) {
            ADD_FAILURE() << c.what << " was answered";
            char drop[1500];
            recv(client_, drop, sizeof(drop), 0);
        }
    }
    // Leaves time for the last context to be posted again. The count must equal
    // DHCP_POSTED_RECEIVES: a lower one would mean that a faulty datagram had cost the server a
    // receive.
    Sleep(100);
    EXPECT_EQ(server_->ContextsInUse(), 100u);
    // An option 43 of length 0 hides nothing after it.
    EXPECT_EQ(Exchange(Message(2, Join({{43, 0}, Type(DHCP_DISCOVER)}))), "192.168.7.3");
    // A declined lease is not offered again; the MAC gets the next address.
    EXPECT_EQ(Exchange(Message(2, Join({Type(DHCP_DECLINE), AddressOption(50, "192.168.7.3")})), nullptr, 300),
              "none");
    // MAC 3 sent a datagram without a usable type and so took no lease, which leaves .4 for MAC 2.
    // With .2 leased, .3 declined and .4 now taken, MAC 4 gets nothing.
    EXPECT_EQ(Exchange(Message(2, Type(DHCP_DISCOVER))), "192.168.7.4");
    EXPECT_EQ(Exchange(Message(4, Type(DHCP_DISCOVER)), nullptr, 300), "none") << "the pool of 3 is used up";
}

TEST(DhcpInit, SettingsThatLeaveNothingToAnnounceOrNoPoolFailTheStart) {
    struct Case {
        const char* what;
        const char* poolStart;
        const char* mask;
        const char* bind;
        const char* announced;
        int result;
    } cases[] = {
        {"no host address", "10.0.0.2", "255.255.255.0", "0.0.0.0", "0.0.0.0", WSAEADDRNOTAVAIL},
        {"all ones", "10.0.0.2", "255.255.255.0", "0.0.0.0", "255.255.255.255", WSAEADDRNOTAVAIL},
        {"loopback", "10.0.0.2", "255.255.255.0", "0.0.0.0", "127.0.0.1", WSAEADDRNOTAVAIL},
        {"pool start", "ten", "255.255.255.0", "127.0.0.1", "127.0.0.1", WSAEINVAL},
        {"mask", "10.0.0.2", "", "127.0.0.1", "127.0.0.1", WSAEINVAL},
        {"an address no interface holds", "10.0.0.2", "255.255.255.0", "192.0.2.55", "192.0.2.55",
         WSAEADDRNOTAVAIL},
        {"a text that is no address", "10.0.0.2", "255.255.255.0", "255.255.255.255", "255.255.255.255",
         WSAEADDRNOTAVAIL},
    };
    for (const Case& c : cases) {
        CVeltaConfig config;
        config.m_poolStart = c.poolStart;
        config.m_poolMask = c.mask;
        config.m_poolSize = 10;
        config.m_dhcpBindIp = inet_addr(c.bind);
        config.m_serverIp = inet_addr(c.announced);
        // Init is the whole test: no worker runs, and the server is destroyed after its failed
        // start while config still exists.
        CDhcpServer server(config, 0);
        EXPECT_EQ(server.Init(), c.result) << c.what;
    }
}

}  // namespace
