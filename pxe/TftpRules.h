// The TFTP server's decisions, apart from sockets and files: which path a requested name
// opens, what the options negotiate, how a file splits into blocks and what an ACK does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pxe/TftpPacket.h"

#define TFTP_MAX_PATH 259

enum TftpPathResult {
    TFTP_PATH_OK = 0,
    TFTP_PATH_REFUSED,   // a component of dots only: it would climb out of the root
    TFTP_PATH_TOO_LONG,  // more than 259 characters: taken as a file that cannot be opened
};
// The file a name asks for below root: "/" becomes "\", leading separators go, and the
// rest joins the root, or "." when the root is empty (never the machine's own root).
TftpPathResult MakeTftpPath(const std::string& root, std::string_view name, std::string* path);

// The values a request's options ask for and the OACK pairs that answer them.
struct TftpNegotiation {
    uint32_t blockSize = 0;  // 0: not negotiated
    uint32_t timeout = 0;    // 0: not negotiated
    bool transferSize = false;
    char reply[TFTP_OPTION_AREA];
    size_t replyLength = 0;
};
// "blksize" 8 to 4092, "tsize" the file's size, "timeout" 1 to 255; names without regard
// to case, numbers their leading digits (saturating), other options left out. A pair goes
// into the reply whole or not at all; the negotiation stops when the area is full, and an
// option left out of the reply takes no effect.
void NegotiateTftpOptions(const uint8_t* options, size_t length, uint64_t fileSize, TftpNegotiation* out);
// Whether the options ask for "tsize" (the file must then be opened to answer).
bool TftpAsksTransferSize(const uint8_t* options, size_t length);
// The leading decimal digits of text, saturated at the largest 32-bit value.
uint32_t TftpNumber(std::string_view text);

// Blocks 1 to N, N = size / blockSize + 1; the last holds size % blockSize bytes.
uint64_t TftpBlockCount(uint64_t fileSize, uint32_t blockSize);
// Where block index (1-based) starts in the file.
uint64_t TftpBlockPosition(uint64_t index, uint32_t blockSize);
// The block number on the wire: the low 16 bits of the index.
inline uint16_t TftpWireNumber(uint64_t index) { return static_cast<uint16_t>(index); }

enum TftpAckAction {
    TFTP_ACK_REFUSE,    // another block: the transfer ends with an ERROR
    TFTP_ACK_SEND,      // send block current + 1 (current may have stepped back one)
    TFTP_ACK_FINISHED,  // the last block is acknowledged
};
struct TftpAckDecision {
    TftpAckAction action;
    uint64_t current;  // the current block after the ACK
};
// current: the index of the last block sent (0 before the first). An ACK of current is
// taken; an ACK of current - 1, when current > 0, steps back so that the last block goes
// out again.
TftpAckDecision DecideTftpAck(uint16_t block, uint64_t current, uint64_t blockCount);
