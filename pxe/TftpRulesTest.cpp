/*
 * Checks the TFTP decisions as tables of inputs and expected results, with no socket or file
 * involved. Paths are compared as finished strings, negotiation by both the values taken and the
 * exact reply bytes, and block arithmetic and ACKs at the points where the 16-bit number wraps
 * while the index goes on. Small helpers carry option text, NULs included, to bytes and the reply
 * back to a string.
 */
#include "pxe/TftpRules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TftpPath, DotsComponentsAreRefusedAndNamesStayBelowTheRoot) {
    struct Case {
        std::string root, name;
        TftpPathResult result;
        // Left empty and not compared for a refused or too long name. The 260-character name comes
        // to 270 with "/srv/tftp\" in front, past the limit of 259.
        std::string path;
    } cases[] = {
        {"/srv/tftp", "pxelinux.0", TFTP_PATH_OK, "/srv/tftp\\pxelinux.0"},
        {"/srv/tftp", "pxelinux.cfg/default", TFTP_PATH_OK, "/srv/tftp\\pxelinux.cfg\\default"},
        {"/srv/tftp", "\\pxelinux.0", TFTP_PATH_OK, "/srv/tftp\\pxelinux.0"},
        {"/srv/tftp", "//\\pxelinux.0", TFTP_PATH_OK, "/srv/tftp\\pxelinux.0"},
        {"/srv/tftp", "a..b/c.", TFTP_PATH_OK, "/srv/tftp\\a..b\\c."},
        // An empty root serves the current folder, never the machine's root.
        {"", "boot.0", TFTP_PATH_OK, ".\\boot.0"},
        {"", "/etc/passwd", TFTP_PATH_OK, ".\\etc\\passwd"},
        {"/srv/tftp", "..", TFTP_PATH_REFUSED, ""},
        {"/srv/tftp", "...", TFTP_PATH_REFUSED, ""},
        {"/srv/tftp", "sub/../../x", TFTP_PATH_REFUSED, ""},
        {"/srv/tftp", "sub\\..\\x", TFTP_PATH_REFUSED, ""},
        {"/srv/tftp", "/../x", TFTP_PATH_REFUSED, ""},
        {"/srv/tftp", "x/..", TFTP_PATH_REFUSED, ""},
        {"", "\\\\.\\PHYSICALDRIVE0", TFTP_PATH_REFUSED, ""},
        {"/srv/tftp", std::string(260, 'x'), TFTP_PATH_TOO_LONG, ""},
    };
    for (const Case& c : cases) {
        std::string path;
        EXPECT_EQ(MakeTftpPath(c.root, c.name, &path), c.result) << c.name;
        if (c.result == TFTP_PATH_OK) {
            EXPECT_EQ(path, c.path) << c.name;
        }
    }
}

std::vector<uint8_t> Options(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Takes the length from replyLength, because the reply holds NULs between its parts and does not
// end at the first one.
std::string Reply(const TftpNegotiation& n) { return std::string(n.reply, n.replyLength); }

TEST(TftpNegotiation, ValuesAreClampedAndOnlyKnownOptionsAnswered) {
    using namespace std::string_literals;
    struct Case {
        // The s suffix keeps the NULs inside a literal but adds none: "1024"s in the last case has
        // no closing NUL, so the pair is not read.
        std::string options;
        uint32_t blockSize, timeout;
        bool transferSize;
        // The option name comes back as the client spelled it, "BlkSize" included, with the value
        // actually used.
        std::string reply;
    } cases[] = {
        {"blksize\0" "1024\0"s, 1024, 0, false, "blksize\0" "1024\0"s},
        {"BlkSize\0" "4\0"s, 8, 0, false, "BlkSize\0" "8\0"s},
        {"blksize\0" "9000\0"s, 4092, 0, false, "blksize\0" "4092\0"s},
        {"blksize\0" "99999999999999999999\0"s, 4092, 0, false, "blksize\0" "4092\0"s},
        {"blksize\0" "x\0"s, 8, 0, false, "blksize\0" "8\0"s},
        {"tsize\0" "0\0"s, 0, 0, true, "tsize\0" "70000\0"s},
        {"timeout\0" "0\0"s, 0, 1, false, "timeout\0" "1\0"s},
        {"timeout\0" "3\0"s, 0, 3, false, "timeout\0" "3\0"s},
        {"timeout\0" "256\0"s, 0, 255, false, "timeout\0" "255\0"s},
        {"windowsize\0" "4\0"s, 0, 0, false, ""},
        {"blksize\0" "1468\0tsize\0" "0\0timeout\0" "3\0"s, 1468, 3, true,
         "blksize\0" "1468\0tsize\0" "70000\0timeout\0" "3\0"s},
        {"blksize\0" "1024"s, 0, 0, false, ""},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = Options(c.options);
        TftpNegotiation n;
        // 70000 is the file size, which answers "tsize" whatever value the client sent.
        NegotiateTftpOptions(bytes.data(), bytes.size(), 70000, &n);
        EXPECT_EQ(n.blockSize, c.blockSize) << c.options;
        EXPECT_EQ(n.timeout, c.timeout) << c.options;
        EXPECT_EQ(n.transferSize, c.transferSize) << c.options;
        EXPECT_EQ(Reply(n), c.reply) << c.options;
        EXPECT_EQ(TftpAsksTransferSize(bytes.data(), bytes.size()), c.transferSize) << c.options;
    }
}

TEST(TftpNegotiation, AFullAreaStopsTheNegotiationAndWhatIsLeftOutTakesNoEffect) {
    std::string options;
    // 30 pairs of 10 bytes ask for 300 of the 255 available: 25 go in, and the 26th finds 5 bytes
    // left and stops the loop before "blksize" is looked at.
    for (int i = 0; i < 30; ++i) options += std::string("timeout\0" "9\0", 10);
    options += std::string("blksize\0" "1024\0", 13);
    std::vector<uint8_t> bytes = Options(options);
    TftpNegotiation n;
    NegotiateTftpOptions(bytes.data(), bytes.size(), 0, &n);
    EXPECT_LE(n.replyLength, sizeof(n.reply));
    EXPECT_EQ(n.replyLength % 10, 0u) << "pairs go in whole";
    EXPECT_EQ(n.blockSize, 0u);
    EXPECT_EQ(n.timeout, 9u);
}

TEST(TftpBlocks, EveryBlockButTheLastIsFull) {
    struct Case {
        uint64_t size;
        uint32_t blockSize;
        // A size that is a multiple of the block size gets one more block, an empty one, so that
        // the transfer ends on a short block: 1024 in blocks of 512 gives 3.
        uint64_t count;
    } cases[] = {
        {0, 512, 1}, {1, 512, 1}, {511, 512, 1}, {512, 512, 2}, {1024, 512, 3}, {70000ull * 512, 512, 70001},
        {10ull << 40, 8, (10ull << 40) / 8 + 1},
    };
    for (const Case& c : cases) EXPECT_EQ(TftpBlockCount(c.size, c.blockSize), c.count) << c.size;
    EXPECT_EQ(TftpBlockPosition(1, 512), 0u);
    EXPECT_EQ(TftpBlockPosition(70000, 4092), 69999ull * 4092);
    EXPECT_EQ(TftpBlockPosition(1ull << 33, 4092), ((1ull << 33) - 1) * 4092) << "positions are 64-bit";
    EXPECT_EQ(TftpWireNumber(65535), 65535);
    EXPECT_EQ(TftpWireNumber(65536), 0);
    EXPECT_EQ(TftpWireNumber(65537), 1);
}

TEST(TftpAck, TheCurrentBlockOrTheOneBeforeItIsTakenAnyOtherEndsTheTransfer) {
    struct Case {
        uint16_t block;
        uint64_t current, count;
        TftpAckAction action;
        // The index after the ACK, at full width: at 70000 the wire number is 70000 - 65536 =
        // 4464, which finishes a file of 70000 blocks there but only continues it at index 4464.
        uint64_t after;
    } cases[] = {
        {0, 0, 3, TFTP_ACK_SEND, 0},          // ACK of the OACK: block 1 follows
        {1, 1, 3, TFTP_ACK_SEND, 1},
        {0, 1, 3, TFTP_ACK_SEND, 0},          // repeated ACK: block 1 again
        {2, 3, 3, TFTP_ACK_SEND, 2},          // block 3 again
        {3, 3, 3, TFTP_ACK_FINISHED, 3},
        {2, 1, 3, TFTP_ACK_REFUSE, 1},
        {65535, 0, 3, TFTP_ACK_REFUSE, 0},    // early: must not wrap the counter
        {65535, 65535, 70001, TFTP_ACK_SEND, 65535},
        {0, 65536, 70001, TFTP_ACK_SEND, 65536},
        {65535, 65536, 70001, TFTP_ACK_SEND, 65535},  // repeated across the wrap
        {4464, 70000, 70000, TFTP_ACK_FINISHED, 70000},
        {4464, 4464, 70000, TFTP_ACK_SEND, 4464},
    };
    for (const Case& c : cases) {
        TftpAckDecision d = DecideTftpAck(c.block, c.current, c.count);
        EXPECT_EQ(d.action, c.action) << c.block << " at " << c.current;
        EXPECT_EQ(d.current, c.after) << c.block << " at " << c.current;
    }
}

}  // namespace
