/*
 * Runs the TFTP packet decoders and encoders over small hand-built datagrams and checks what they
 * accept, refuse and write. The decoding tests walk tables of byte strings, each case placed in a
 * vector of exactly its length, so that a missing NUL really lies at the end of the memory. The
 * encoding test reuses one 16-byte buffer from step to step and checks exact lengths on both sides
 * of a limit.
 */
#include "pxe/TftpPacket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A request datagram: opcode 1 and then the text as given (NULs included).
std::vector<uint8_t> Request(const std::string& rest) { return Bytes(std::string("\0\1", 2) + rest); }

TEST(TftpRequest, NameAndModeMustEndInsideTheDatagramWithinTheirLimits) {
    // Each limit is tried at its last allowed length and one past it: 255 and 256 for the name, 25
    // and 26 for the mode.
    const std::string name255(255, 'n'), name256(256, 'n'), mode25(25, 'm'), mode26(26, 'm');
    struct Case {
        std::string rest;
        TftpRequestResult result;
        std::string name, mode;
        // Bytes behind the mode's NUL. In the second case 17 bytes follow the opcode, "a" and "b"
        // with their NULs take 4, and 13 remain.
        size_t optionsLength;
    } cases[] = {
        {std::string("boot.0\0octet\0", 13), TFTP_REQUEST_OK, "boot.0", "octet", 0},
        {std::string("a\0b\0blksize\0" "1024\0", 17), TFTP_REQUEST_OK, "a", "b", 13},
        {name255 + std::string("\0m\0", 3), TFTP_REQUEST_OK, name255, "m", 0},
        {"a" + std::string("\0", 1) + mode25 + std::string("\0", 1), TFTP_REQUEST_OK, "a", mode25, 0},
        {"", TFTP_REQUEST_BAD_NAME, "", "", 0},
        {std::string("\0octet\0", 7), TFTP_REQUEST_BAD_NAME, "", "", 0},
        {"boot.0", TFTP_REQUEST_BAD_NAME, "", "", 0},  // no NUL inside the datagram
        {name256 + std::string("\0m\0", 3), TFTP_REQUEST_BAD_NAME, "", "", 0},
        {std::string("a\0", 2), TFTP_REQUEST_BAD_MODE, "", "", 0},
        {std::string("a\0\0", 3), TFTP_REQUEST_BAD_MODE, "", "", 0},
        {std::string("a\0octet", 7), TFTP_REQUEST_BAD_MODE, "", "", 0},
        {"a" + std::string("\0", 1) + mode26 + std::string("\0", 1), TFTP_REQUEST_BAD_MODE, "", "", 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> datagram = Request(c.rest);
        TftpRequest request;
        size_t bad = 0;
        ASSERT_EQ(DecodeTftpRequest(datagram.data(), datagram.size(), &request, &bad), c.result) << c.rest;
        if (c.result != TFTP_REQUEST_OK) continue;
        EXPECT_EQ(request.name, c.name);
        EXPECT_EQ(request.mode, c.mode);
        EXPECT_EQ(request.optionsLength, c.optionsLength);
    }
    // Two bytes only: no name at all.
    uint8_t opcodeOnly[2] = {0, 1};
    TftpRequest request;
    size_t bad = 0;
    EXPECT_EQ(DecodeTftpRequest(opcodeOnly, 2, &request, &bad), TFTP_REQUEST_BAD_NAME);
}

TEST(TftpOptions, APairWithoutItsNulOrWithAnEmptyNameEndsTheOptions) {
    struct Case {
        // The literals are split before a digit because "\01024" would be read as the octal escape
        // \010 followed by "24".
        std::string bytes;
        // The pairs read before the stop: in the last case the empty name after a=b ends the
        // reading, so c=d is not reported, while x with an empty value counts as a pair.
        std::vector<std::pair<std::string, std::string>> pairs;
    } cases[] = {
        {std::string("blksize\0" "1024\0tsize\0" "0\0", 21), {{"blksize", "1024"}, {"tsize", "0"}}},
        {std::string("blksize\0" "1024", 12), {}},
        {std::string("blksize", 7), {}},
        {std::string("tsize\0" "0\0blksize", 15), {{"tsize", "0"}}},
        {std::string("x\0\0", 3), {{"x", ""}}},
        {std::string("\0" "1024\0", 6), {}},
        {std::string("a\0b\0\0c\0d\0", 10), {{"a", "b"}}},
    };
    for (const Case& c : cases) {
        // The bytes alone in a buffer of their size: a read past them is caught by the
        // sanitizer build.
        std::vector<uint8_t> bytes = Bytes(c.bytes);
        TftpOptionReader reader(bytes.data(), bytes.size());
        std::vector<std::pair<std::string, std::string>> got;
        TftpOption option;
        while (reader.Next(&option)) got.emplace_back(std::string(option.name), std::string(option.value));
        EXPECT_EQ(got, c.pairs);
    }
}

TEST(TftpEncode, ErrorTextIsCutToFitAndAlwaysTerminated) {
    uint8_t buffer[16];
    // 4 header bytes, 11 characters and the NUL fill the 16 exactly, so the text ends at "Access
    // viol".
    ASSERT_EQ(EncodeTftpError(buffer, sizeof(buffer), 2, "Access violation."), 16u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], TFTP_ERROR);
    EXPECT_EQ(buffer[3], 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 4)), "Access viol");
    EXPECT_EQ(EncodeTftpError(buffer, sizeof(buffer), 1, ""), 5u);
    EXPECT_EQ(EncodeTftpError(buffer, 4, 1, ""), 0u);

    const char pairs[] = "blksize\0" "1024";
    // sizeof(pairs) is 13 and counts the literal's own closing NUL, which ends the value; the
    // opcode makes it 15.
    ASSERT_EQ(EncodeTftpOptionAck(buffer, sizeof(buffer), pairs, sizeof(pairs)), sizeof(pairs) + 2);
    EXPECT_EQ(buffer[1], TFTP_OACK);
    EXPECT_EQ(EncodeTftpOptionAck(buffer, sizeof(pairs) + 1, pairs, sizeof(pairs)), 0u);

    TftpHeader header;
    EXPECT_FALSE(DecodeTftpHeader(buffer, 3, &header));
    PutTftpHeader(buffer, TFTP_DATA, 0xFFFE);
    ASSERT_TRUE(DecodeTftpHeader(buffer, 4, &header));
    EXPECT_EQ(header.opcode, TFTP_DATA);
    EXPECT_EQ(header.number, 0xFFFE);
}

}  // namespace
