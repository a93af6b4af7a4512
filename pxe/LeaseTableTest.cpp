/*
 * Drives the lease table directly, without sockets or a server. Each test sets up a pool and then
 * allocates, releases, confirms or declines for MACs that differ only in their last byte. Results
 * are compared as dotted text. The order of calls matters, because the expected address follows
 * from the leases handed out before it.
 */
#include "pxe/LeaseTable.h"

#include <gtest/gtest.h>

#include "pxe/DhcpTestSupport.h"

namespace {

using dhcptest::Mac;

ULONG Host(const char* dotted) { return ntohl(inet_addr(dotted)); }

class Leases : public ::testing::Test {
protected:
    void Pool(const char* start, ULONG size, const char* skip = "0.0.0.0") {
        table_.Init(Host(start), Host("255.255.255.0"), size, Host(skip));
    }
    // The address given to the MAC, or "none".
    std::string Allocate(uint8_t mac) {
        ULONG address = 0;
        if (!table_.Allocate(Mac(mac).data(), &address)) return "none";
        in_addr a;
        a.s_addr = htonl(address);
        return inet_ntoa(a);
    }
    LeaseTable table_;
};

TEST_F(Leases, OneAddressPerMacUntilThePoolIsUsedUp) {
    Pool("192.168.1.2", 2);
    EXPECT_EQ(Allocate(1), "192.168.1.2");
    EXPECT_EQ(Allocate(1), "192.168.1.2");
    EXPECT_EQ(Allocate(2), "192.168.1.3");
    EXPECT_EQ(Allocate(3), "none");
    EXPECT_EQ(Allocate(2), "192.168.1.3");
}

TEST_F(Leases, AReleasedLeaseGoesToANewMacAndTheOldMacGetsAFreshOne) {
    Pool("192.168.1.2", 10);
    EXPECT_EQ(Allocate(0xA), "192.168.1.2");
    table_.Release(Mac(0xA).data());
    EXPECT_EQ(Allocate(0xB), "192.168.1.2");
    EXPECT_EQ(Allocate(0xB), "192.168.1.2");
    // A's map entry went when B took the lease, so A counts as a new MAC and, with the queue
    // empty, draws from the pool.
    EXPECT_EQ(Allocate(0xA), "192.168.1.3");
    EXPECT_FALSE(table_.Confirm(Mac(0xA).data(), Host("192.168.1.2")));
}

TEST_F(Leases, AMacThatGetsItsReleasedLeaseBackTakesItOutOfTheQueue) {
    Pool("192.168.1.2", 10);
    EXPECT_EQ(Allocate(0xA), "192.168.1.2");
    table_.Release(Mac(0xA).data());
    EXPECT_EQ(Allocate(0xA), "192.168.1.2");
    // Were it still queued, the new MAC would take the address A holds.
    EXPECT_EQ(Allocate(0xB), "192.168.1.3");
    // The same for a REQUEST that confirms a released lease.
    table_.Release(Mac(0xB).data());
    EXPECT_TRUE(table_.Confirm(Mac(0xB).data(), Host("192.168.1.3")));
    EXPECT_EQ(Allocate(0xC), "192.168.1.4");
    // Released twice, queued once.
    table_.Release(Mac(0xC).data());
    table_.Release(Mac(0xC).data());
    EXPECT_EQ(Allocate(0xD), "192.168.1.4");
    // A second queue entry for C's lease would have given E the address that D now holds.
    EXPECT_EQ(Allocate(0xE), "192.168.1.5");
}

TEST_F(Leases, ADeclinedLeaseIsDroppedForTheRun) {
    Pool("192.168.1.2", 3);
    EXPECT_EQ(Allocate(1), "192.168.1.2");
    EXPECT_FALSE(table_.Decline(Mac(1).data(), Host("192.168.1.9")));
    // MAC 2 holds no lease, so it cannot decline the address of MAC 1.
    EXPECT_FALSE(table_.Decline(Mac(2).data(), Host("192.168.1.2")));
    EXPECT_TRUE(table_.Decline(Mac(1).data(), Host("192.168.1.2")));
    EXPECT_EQ(Allocate(1), "192.168.1.3");
    EXPECT_EQ(Allocate(2), "192.168.1.4");
    EXPECT_EQ(Allocate(3), "none") << "the declined address is not handed out again";
}

TEST_F(Leases, TheServersOwnAddressIsNeverHandedOut) {
    Pool("192.168.1.2", 3, "192.168.1.3");
    EXPECT_EQ(Allocate(1), "192.168.1.2");
    // The skipped address still uses up one of the three places: .2, .3 and .4 are drawn, which
    // leaves nothing for the third MAC.
    EXPECT_EQ(Allocate(2), "192.168.1.4");
    EXPECT_EQ(Allocate(3), "none");
}

TEST_F(Leases, ThePoolStaysInsideItsMaskedNetwork) {
    Pool("192.168.1.253", 10);
    EXPECT_EQ(Allocate(1), "192.168.1.253");
    EXPECT_EQ(Allocate(2), "192.168.1.254");
    // Ten addresses were configured, but the pool ends at .254 and does not carry over into
    // 192.168.2.0.
    EXPECT_EQ(Allocate(3), "none");
}

}  // namespace
