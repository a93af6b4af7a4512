/*
 * Checks how a DHCP datagram is split into options and how a reply is written over it. Build turns
 * a Datagram into bytes, and ParseDhcpRequest fills a DhcpRequestInfo whose option pointers lead
 * into those bytes, so the buffer has to outlive the info. The reply test parses a DISCOVER first,
 * lets FillDhcpReply write into the same buffer and reads the result back with ReplyOptions.
 */
#include "pxe/DhcpPacket.h"

#include <gtest/gtest.h>

#include "platform/testing/LogCapture.h"
#include "pxe/DhcpTestSupport.h"

namespace {

using namespace dhcptest;

// The datagram in a buffer of the service's size, parsed.
struct Parsed {
    // The 0xEE behind the datagram makes a read past its length show up as wrong values instead of
    // zeros, and the spare capacity leaves room for a reply longer than the request. The datagram
    // may not exceed 4096 bytes.
    explicit Parsed(const std::vector<uint8_t>& datagram) : buffer(4096, 0xEE) {
        std::copy(datagram.begin(), datagram.end(), buffer.begin());
        info.data = buffer.data();
        info.length = static_cast<DWORD>(datagram.size());
        info.capacity = static_cast<DWORD>(buffer.size());
        parsed = ParseDhcpRequest(&info);
    }
    std::vector<uint8_t> buffer;
    DhcpRequestInfo info;
    bool parsed;
};

// A type of -1 stands for no message type, and requested tells whether option 50 yields an
// address. In "huge length" option 43 claims 255 bytes, more than are left, so the scan ends and
// the DISCOVER behind it is not seen. A sub-option that overruns option 43 does not end the scan.
TEST(DhcpParse, OnlyOptionsThatLieWholeInsideTheDatagramAreRecorded) {
    struct Case {
        const char* what;
        std::vector<uint8_t> options;
        int type;
        bool requested;
    } cases[] = {
        {"plain", Join({Type(DHCP_DISCOVER), AddressOption(50, "10.0.0.7"), kEnd}), DHCP_DISCOVER, true},
        {"pads first", Join({{0, 0, 0}, Type(DHCP_REQUEST), kEnd}), DHCP_REQUEST, false},
        {"no END", Join({Type(DHCP_DISCOVER)}), DHCP_DISCOVER, false},
        {"option 50 past the end", Join({Type(DHCP_DISCOVER), {50, 4, 10, 0}}), DHCP_DISCOVER, false},
        {"type past the end", Join({{53, 1}}), -1, false},
        {"length byte missing", Join({{53}}), -1, false},
        {"huge length", Join({{43, 255, 1}, Type(DHCP_DISCOVER)}), -1, false},
        {"after END", Join({kEnd, Type(DHCP_DISCOVER)}), -1, false},
        {"short option 50", Join({Type(DHCP_DISCOVER), {50, 3, 10, 0, 0}, kEnd}), DHCP_DISCOVER, false},
        {"empty type", Join({{53, 0}, kEnd}), -1, false},
        {"later wins", Join({Type(DHCP_DISCOVER), Type(DHCP_RELEASE), kEnd}), DHCP_RELEASE, false},
        {"option 43 of length 0", Join({{43, 0}, Type(DHCP_REQUEST), kEnd}), DHCP_REQUEST, false},
        {"sub-option past option 43", Join({{43, 3, 1, 5, 0}, Type(DHCP_DISCOVER), kEnd}), DHCP_DISCOVER, false},
    };
    for (const Case& c : cases) {
        Datagram d;
        d.options = c.options;
        // Exactly the datagram's bytes, so that the sanitizer build catches a read past them.
        std::vector<uint8_t> bytes = Build(d);
        DhcpRequestInfo info;
        info.data = bytes.data();
        info.length = static_cast<DWORD>(bytes.size());
        // Faulty options do not fail the parse as a whole; they are just missing from the tables.
        ASSERT_TRUE(ParseDhcpRequest(&info)) << c.what;
        EXPECT_EQ(DhcpMessageType(info), c.type) << c.what;
        ULONG address = 0;
        EXPECT_EQ(DhcpOptionAddress(info, 50, &address), c.requested) << c.what;
        for (int code = 0; code < 256; ++code) {
            for (const uint8_t* option : {info.options[code], info.subOptions[code]}) {
                if (!option) continue;
                EXPECT_GE(option, bytes.data() + DHCP_OPTIONS) << c.what;
                EXPECT_LT(option, bytes.data() + bytes.size()) << c.what;
            }
        }
    }
}

TEST(DhcpParse, AnOption43OfLength0IsLoggedAndHidesNothingAfterIt) {
    platform::LogCapture log;
    Datagram d;
    d.options = Join({{43, 0}, Type(DHCP_REQUEST), kEnd});
    Parsed p(Build(d));
    EXPECT_EQ(DhcpMessageType(p.info), DHCP_REQUEST);
    EXPECT_NE(log.Text().find("option error\n"), std::string::npos);
}

TEST(DhcpParse, SubOptionsOfOption43AreIndexedApart) {
    Datagram d;
    // Option 43 holds sub-option 1 with value 9 and sub-option 2 with value 8. Entries point at
    // the code byte, so index 2 is the first value byte. Code 1 must stay null in the main table,
    // where it would pass for the subnet mask.
    d.options = Join({{43, 6, 1, 1, 9, 2, 1, 8}, Type(DHCP_DISCOVER), kEnd});
    Parsed p(Build(d));
    ASSERT_NE(p.info.subOptions[1], nullptr);
    EXPECT_EQ(p.info.subOptions[1][2], 9);
    ASSERT_NE(p.info.subOptions[2], nullptr);
    EXPECT_EQ(p.info.options[1], nullptr);
    EXPECT_EQ(DhcpMessageType(p.info), DHCP_DISCOVER);
}

TEST(DhcpParse, ADatagramOfNoMoreThanTheHeaderIsNotParsed) {
    Datagram d;
    Parsed p(Build(d));
    EXPECT_FALSE(p.parsed);
}

// The reply's options as code to value.
std::map<int, std::vector<uint8_t>> ReplyOptions(const uint8_t* data, size_t length, std::vector<int>* order) {
    // Expects code, length and value throughout, with no pad bytes. A repeated code would
    // overwrite its value in the map but still show twice in order.
    std::map<int, std::vector<uint8_t>> options;
    for (size_t p = DHCP_OPTIONS; p < length;) {
        int code = data[p];
        order->push_back(code);
        if (code == DHCP_OPTION_END) break;
        options[code] = std::vector<uint8_t>(data + p + 2, data + p + 2 + data[p + 1]);
        p += 2 + data[p + 1];
    }
    return options;
}

TEST(DhcpReply, CarriesTheTableOfOptionsAndKeepsTheRequestsFields) {
    struct Case {
        const char* hostName;
        std::vector<int> order;
    } cases[] = {
        {"omra-host", {53, 54, 1, 3, 6, 7, 44, 51, 58, 59, 15, 255}},
        {"", {53, 54, 1, 3, 6, 7, 44, 51, 58, 59, 255}},
    };
    for (const Case& c : cases) {
        Datagram d;
        d.ciaddr = inet_addr("10.1.2.3");
        d.options = Join({Type(DHCP_DISCOVER), AddressOption(50, "10.9.9.9"), kEnd});
        Parsed p(Build(d));
        // Longer than the file field: 127 characters and a terminating zero may arrive, or the
        // text would run on into the bytes behind it.
        std::string bootFile(200, 'b');
        DhcpReplyValues values;
        values.serverIp = inet_addr("192.168.1.1");
        values.mask = inet_addr("255.255.255.0");
        values.leaseMinutes = 2880;
        values.hostName = c.hostName;
        values.bootFile = bootFile.c_str();
        size_t length = FillDhcpReply(&p.info, DHCP_OFFER, inet_addr("192.168.1.2"), values);
        ASSERT_GT(length, static_cast<size_t>(DHCP_OPTIONS));
        const uint8_t* r = p.buffer.data();
        EXPECT_EQ(r[0], DHCP_BOOTREPLY);
        EXPECT_EQ(GetDhcpAddress(p.info, DHCP_CIADDR), inet_addr("10.1.2.3")) << "ciaddr is the request's";
        EXPECT_EQ(GetDhcpAddress(p.info, DHCP_YIADDR), inet_addr("192.168.1.2"));
        EXPECT_EQ(GetDhcpAddress(p.info, DHCP_SIADDR), inet_addr("192.168.1.1"));
        EXPECT_EQ(r[4], 0x39) << "xid kept";
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + DHCP_FILE)), std::string(127, 'b'));
        std::vector<int> order;
        auto options = ReplyOptions(r, length, &order);
        EXPECT_EQ(order, c.order);
        // The type takes 3 bytes, the nine options with 4-byte values 6 each, END 1. The 9
        // characters of omra-host add 11, so 69 bytes follow DHCP_OPTIONS; without a host name
        // option 15 is left out and 58 remain.
        EXPECT_EQ(length, DHCP_OPTIONS + 3 + 9 * 6 + (c.hostName[0] ? 2 + std::strlen(c.hostName) : 0) + 1);
        EXPECT_EQ(options[53], std::vector<uint8_t>{DHCP_OFFER});
        EXPECT_EQ(options[1], (std::vector<uint8_t>{255, 255, 255, 0}));
        // 2880 minutes times 60 is 172800, or 0x0002A300 high byte first; options 58 and 59 both
        // carry half of it.
        EXPECT_EQ(options[51], (std::vector<uint8_t>{0, 2, 0xA3, 0x00})) << "172800 s";
        EXPECT_EQ(options[58], (std::vector<uint8_t>{0, 1, 0x51, 0x80})) << "86400 s";
        EXPECT_EQ(options[59], options[58]);
        for (int code : {54, 3, 6, 7, 44}) EXPECT_EQ(options[code], (std::vector<uint8_t>{192, 168, 1, 1})) << code;
    }
}

}  // namespace
