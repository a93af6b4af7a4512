/*
 * Feeds scripted DHCP messages through the parser and DecideDhcp without a socket and compares the
 * verdicts. A test is a list of steps that RunSteps plays over one lease table, so a step's result
 * depends on the leases the earlier ones left, and reordering steps changes the expected
 * addresses. The last test covers the address helpers used for the settings.
 */
#include "pxe/DhcpRules.h"

#include <gtest/gtest.h>

#include "pxe/DhcpTestSupport.h"

namespace {

using namespace dhcptest;

const char* kServer = "192.168.1.1";

// The mac byte is widened to a full address by Mac, so equal numbers mean the same PC. A null
// answered leaves the decision's address unchecked, because silent verdicts carry other addresses
// there, such as the one asked for.
struct Step {
    const char* what;
    uint8_t mac;
    std::vector<uint8_t> options;
    const char* ciaddr;
    const char* yiaddr;
    DhcpVerdict verdict;
    const char* answered;  // yiaddr of the answer, for OFFER and ACK
};

// Puts the type first and END last. The "no type" step therefore passes a bare END instead of
// calling this.
std::vector<uint8_t> Opts(uint8_t type, std::initializer_list<std::vector<uint8_t>> more = {}) {
    std::vector<uint8_t> all = Type(type);
    for (const auto& m : more) all.insert(all.end(), m.begin(), m.end());
    all.push_back(DHCP_OPTION_END);
    return all;
}

// Runs the steps in order over one lease table of 192.168.1.2 to .4.
void RunSteps(const std::vector<Step>& steps) {
    LeaseTable table;
    // The table takes host order, while the datagrams and DecideDhcp below take inet_addr's result
    // as it is.
    table.Init(ntohl(inet_addr("192.168.1.2")), ntohl(inet_addr("255.255.255.0")), 3, ntohl(inet_addr(kServer)));
    for (const Step& s : steps) {
        Datagram d;
        d.mac = Mac(s.mac);
        d.options = s.options;
        d.ciaddr = inet_addr(s.ciaddr);
        d.yiaddr = inet_addr(s.yiaddr);
        // info points into these bytes, so they have to live until the decision is made.
        std::vector<uint8_t> bytes = Build(d);
        DhcpRequestInfo info;
        info.data = bytes.data();
        info.length = static_cast<DWORD>(bytes.size());
        ParseDhcpRequest(&info);
        DhcpDecision decision = DecideDhcp(info, table, inet_addr(kServer));
        EXPECT_EQ(decision.verdict, s.verdict) << s.what;
        if (s.answered) {
            EXPECT_EQ(decision.yiaddr, inet_addr(s.answered)) << s.what;
        }
    }
}

TEST(DhcpDecide, ADiscoverIsOfferedTheMacsLeaseWhateverItAsksFor) {
    RunSteps({
        {"asks outside the pool", 1, Opts(DHCP_DISCOVER, {AddressOption(50, "10.0.0.7")}), "0.0.0.0", "0.0.0.0",
         DHCP_ANSWER_OFFER, "192.168.1.2"},
        {"asks for the first PC's address", 2, Opts(DHCP_DISCOVER, {AddressOption(50, "192.168.1.2")}),
         "192.168.1.2", "0.0.0.0", DHCP_ANSWER_OFFER, "192.168.1.3"},
        {"again", 1, Opts(DHCP_DISCOVER), "0.0.0.0", "255.255.255.255", DHCP_ANSWER_OFFER, "192.168.1.2"},
        {"states an address", 3, Opts(DHCP_DISCOVER), "0.0.0.0", "192.168.1.9", DHCP_SILENT_ADDRESS_EXISTS, nullptr},
        {"third", 3, Opts(DHCP_DISCOVER), "0.0.0.0", "0.0.0.0", DHCP_ANSWER_OFFER, "192.168.1.4"},
        {"pool used up", 4, Opts(DHCP_DISCOVER), "0.0.0.0", "0.0.0.0", DHCP_SILENT_POOL_FULL, nullptr},
        {"no type", 4, {DHCP_OPTION_END}, "0.0.0.0", "0.0.0.0", DHCP_SILENT_NO_TYPE, nullptr},
        {"inform", 4, Opts(8), "0.0.0.0", "0.0.0.0", DHCP_UNSUPPORTED, nullptr},
    });
}

// The foreign server identifier comes with B's own, correct lease .3, which shows that the
// identifier is judged before the lease. The refusals leave that lease intact, as B's
// acknowledgement afterwards proves. The unknown MAC asks for .4, which is free, and still gets
// nothing: a lease comes from a DISCOVER, not from a REQUEST.
TEST(DhcpDecide, ARequestIsAcknowledgedOnlyForTheMacsOwnLease) {
    RunSteps({
        {"offer A", 1, Opts(DHCP_DISCOVER), "0.0.0.0", "0.0.0.0", DHCP_ANSWER_OFFER, "192.168.1.2"},
        {"offer B", 2, Opts(DHCP_DISCOVER), "0.0.0.0", "0.0.0.0", DHCP_ANSWER_OFFER, "192.168.1.3"},
        {"B asks A's address", 2,
         Opts(DHCP_REQUEST, {AddressOption(50, "192.168.1.2"), AddressOption(54, kServer)}), "0.0.0.0", "0.0.0.0",
         DHCP_SILENT_NOT_LEASED, nullptr},
        {"neither option 50 nor ciaddr", 2, Opts(DHCP_REQUEST, {AddressOption(54, kServer)}), "0.0.0.0",
         "0.0.0.0", DHCP_SILENT_NOT_LEASED, nullptr},
        {"outside the pool", 2, Opts(DHCP_REQUEST, {AddressOption(50, "10.0.0.7")}), "0.0.0.0", "0.0.0.0",
         DHCP_SILENT_NOT_LEASED, nullptr},
        {"another server", 2,
         Opts(DHCP_REQUEST, {AddressOption(50, "192.168.1.3"), AddressOption(54, "192.168.1.200")}), "0.0.0.0",
         "0.0.0.0", DHCP_SILENT_OTHER_SERVER, nullptr},
        {"B its own", 2, Opts(DHCP_REQUEST, {AddressOption(50, "192.168.1.3"), AddressOption(54, kServer)}),
         "0.0.0.0", "0.0.0.0", DHCP_ANSWER_ACK, "192.168.1.3"},
        {"A renews by ciaddr", 1, Opts(DHCP_REQUEST), "192.168.1.2", "0.0.0.0", DHCP_ANSWER_ACK, "192.168.1.2"},
        {"unknown MAC", 5, Opts(DHCP_REQUEST, {AddressOption(50, "192.168.1.4")}), "0.0.0.0", "0.0.0.0",
         DHCP_SILENT_NOT_LEASED, nullptr},
    });
}

// After the decline of .2 the same MAC is offered .3, not .2 again. Once .3 is released, B gets it
// although .4 has not been handed out yet, so released addresses go before untouched ones here.
TEST(DhcpDecide, ADeclineDropsTheMacsLeaseAndAReleaseQueuesIt) {
    RunSteps({
        {"offer A", 1, Opts(DHCP_DISCOVER), "0.0.0.0", "0.0.0.0", DHCP_ANSWER_OFFER, "192.168.1.2"},
        {"decline of another address", 1, Opts(DHCP_DECLINE, {AddressOption(50, "192.168.1.3")}), "0.0.0.0",
         "0.0.0.0", DHCP_DECLINE_IGNORED, nullptr},
        {"decline", 1, Opts(DHCP_DECLINE, {AddressOption(50, "192.168.1.2")}), "0.0.0.0", "0.0.0.0",
         DHCP_DECLINED, nullptr},
        {"A again", 1, Opts(DHCP_DISCOVER), "0.0.0.0", "0.0.0.0", DHCP_ANSWER_OFFER, "192.168.1.3"},
        {"release A", 1, Opts(DHCP_RELEASE), "192.168.1.3", "0.0.0.0", DHCP_RELEASED, nullptr},
        {"B takes it", 2, Opts(DHCP_DISCOVER), "0.0.0.0", "0.0.0.0", DHCP_ANSWER_OFFER, "192.168.1.3"},
    });
}

TEST(DhcpSettings, AddressTextsAndAnnounceableAddresses) {
    struct Case {
        const char* text;
        bool ok;
    } texts[] = {{"192.168.1.2", true}, {"255.255.255.255", true}, {"0.0.0.0", true},
                 {"", false},           {"abc", false},            {"192.168.1.256", false}};
    for (const Case& c : texts) {
        ULONG a = 0;
        EXPECT_EQ(TextToAddress(c.text, &a), c.ok) << c.text;
    }
    struct Announce {
        const char* address;
        bool ok;
    } announce[] = {{"10.0.0.1", true}, {"0.0.0.0", false}, {"255.255.255.255", false}, {"127.0.0.1", false},
                    {"127.1.2.3", false}};
    for (const Announce& c : announce) EXPECT_EQ(IsAnnounceableAddress(inet_addr(c.address)), c.ok) << c.address;
}

}  // namespace
