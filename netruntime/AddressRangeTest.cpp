/*
 * Drives AddressRange through whole ranges and compares chosen calls with expected addresses,
 * covering octet carries, the limit, the edge of the network and unparsable text.
 */
#include "netruntime/AddressRange.h"

#include <gtest/gtest.h>

#include <string>

namespace {

ULONG Host(const char* text) { return ntohl(inet_addr(text)); }

// inet_ntoa returns a static buffer that later calls overwrite, so the text is copied into a
// string.
std::string Text(ULONG host) {
    in_addr a;
    a.s_addr = htonl(host);
    return inet_ntoa(a);
}

AddressRange Range(const char* start, const char* mask, ULONG limit) {
    AddressRange r;
    r.Init(mask, start);
    // Set after Init, which would put 25500 back.
    r.limit = limit;
    return r;
}

TEST(AddressRange, HandsOutTheTableOfCases) {
    struct Probe {
        ULONG call;  // 1-based
        const char* expected;  // nullptr: 0, the range is done
    };
    // In the first case .10 to .254 gives 245 addresses and each later block 253 (.2 to .254).
    // After 99 full blocks 208 remain, so call 25500 is 224.10.110.209.
    struct Case {
        const char* start;
        const char* mask;
        ULONG limit;
        std::vector<Probe> probes;
        ULONG total;  // addresses before the first 0
    } cases[] = {
        {"224.10.10.10", "255.255.0.0", 25500,
         {{1, "224.10.10.10"}, {245, "224.10.10.254"}, {246, "224.10.11.2"}, {25500, "224.10.110.209"}, {25501, nullptr}},
         25500},
        {"192.168.1.2", "255.255.255.0", 200, {{1, "192.168.1.2"}, {200, "192.168.1.201"}, {201, nullptr}}, 200},
        {"192.168.1.2", "255.255.255.0", 1000, {{253, "192.168.1.254"}, {254, nullptr}}, 253},
        {"10.0.254.250", "255.0.0.0", 25500, {{5, "10.0.254.254"}, {6, "10.1.2.2"}}, 25500},
        {"192.168.1.255", "255.255.0.0", 25500, {{1, "192.168.1.255"}, {2, "192.168.2.0"}, {3, "192.168.2.1"}}, 25500},
    };
    for (const Case& c : cases) {
        AddressRange r = Range(c.start, c.mask, c.limit);
        size_t next = 0;
        ULONG count = 0;
        // One call past the total, to see the range end with 0.
        for (ULONG call = 1; call <= c.total + 1; ++call) {
            ULONG a = r.Next();
            if (a != 0) ++count;
            // Probes are matched in sequence, so each list must be in ascending call order.
            if (next < c.probes.size() && c.probes[next].call == call) {
                if (c.probes[next].expected)
                    EXPECT_EQ(Text(a), c.probes[next].expected) << c.start << " call " << call;
                else
                    EXPECT_EQ(a, 0u) << c.start << " call " << call;
                ++next;
            }
        }
        // Fails if a probe was never reached, which would otherwise go unnoticed.
        EXPECT_EQ(next, c.probes.size()) << c.start;
        EXPECT_EQ(count, c.total) << c.start;
    }
}

TEST(AddressRange, InitTakesTheMulticastPoolLimit) {
    AddressRange r;
    r.Init("255.255.0.0", "224.10.10.10");
    EXPECT_EQ(r.start, Host("224.10.10.10"));
    EXPECT_EQ(r.mask, Host("255.255.0.0"));
    EXPECT_EQ(r.limit, 25500u);
    EXPECT_EQ(r.handedOut, 0u);
}

TEST(AddressRange, TextsThatAreNotAddressesGiveOneValueAndEnd) {
    AddressRange r;
    r.Init("nonsense", "also nonsense");
    // inet_addr yields 0xFFFFFFFF for bad text; adding 1 wraps to 0, the value that marks an
    // exhausted range.
    EXPECT_EQ(r.Next(), 0xFFFFFFFFu);
    EXPECT_EQ(r.Next(), 0u);
}

}  // namespace
