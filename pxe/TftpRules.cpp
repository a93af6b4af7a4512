/*
 * Turns what a client sends into decisions without touching a socket or a file. A name is
 * rewritten and checked before it is joined to the root, options are read pair by pair and take
 * effect only when their answer fits the reply, and blocks are counted with 64-bit indexes while
 * the wire carries 16 bits. The functions keep no state between calls; the caller passes in the
 * current block and stores the one returned.
 */
#include "pxe/TftpRules.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "disk/records/RecordName.h"

namespace {

// The lengths are compared first: the view's end is not a NUL that strncasecmp could rely on, and
// a shorter name such as "blk" would otherwise match.
bool NameIs(std::string_view name, const char* known) {
    return name.size() == std::strlen(known) && strncasecmp(name.data(), known, name.size()) == 0;
}

uint32_t Clamp(uint32_t value, uint32_t low, uint32_t high) { return value < low ? low : value > high ? high : value; }

// Appends name NUL value NUL when the pair fits whole.
bool AppendPair(TftpNegotiation* out, std::string_view name, const char* value) {
    size_t valueLength = std::strlen(value);
    size_t need = name.size() + 1 + valueLength + 1;
    // replyLength stays within the area, so the subtraction cannot wrap.
    if (need > sizeof(out->reply) - out->replyLength) return false;
    char* at = out->reply + out->replyLength;
    std::memcpy(at, name.data(), name.size());
    at[name.size()] = 0;
    std::memcpy(at + name.size() + 1, value, valueLength + 1);
    out->replyLength += need;
    return true;
}

}  // namespace

TftpPathResult MakeTftpPath(const std::string& root, std::string_view name, std::string* path) {
    std::string relative(name);
    for (char& c : relative)
        if (c == '/') c = '\\';
    // Checked after the slashes are turned, so that "sub/../x" and "sub\..\x" reach the check in
    // the same form, and before the path is written.
    if (HasDotsOnlyComponent(relative.data(), relative.size())) return TFTP_PATH_REFUSED;
    size_t first = relative.find_first_not_of('\\');
    relative.erase(0, first == std::string::npos ? relative.size() : first);
    *path = (root.empty() ? std::string(".") : root) + "\\" + relative;
    return path->size() > TFTP_MAX_PATH ? TFTP_PATH_TOO_LONG : TFTP_PATH_OK;
}

uint32_t TftpNumber(std::string_view text) {
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        uint32_t digit = static_cast<uint32_t>(c - '0');
        // Tests before multiplying: 429496729 followed by 5 gives 4294967295, followed by 6 it
        // exceeds the limit and saturates.
        if (value > (UINT32_MAX - digit) / 10) return UINT32_MAX;
        value = value * 10 + digit;
    }
    return value;
}

bool TftpAsksTransferSize(const uint8_t* options, size_t length) {
    TftpOptionReader reader(options, length);
    TftpOption option;
    while (reader.Next(&option))
        if (NameIs(option.name, "tsize")) return true;
    return false;
}

void NegotiateTftpOptions(const uint8_t* options, size_t length, uint64_t fileSize, TftpNegotiation* out) {
    *out = TftpNegotiation{};
    TftpOptionReader reader(options, length);
    TftpOption option;
    char value[24];
    while (reader.Next(&option)) {
        if (NameIs(option.name, "blksize")) {
            uint32_t size = Clamp(TftpNumber(option.value), TFTP_MIN_BLOCK_SIZE, TFTP_MAX_BLOCK_SIZE);
            std::snprintf(value, sizeof(value), "%u", size);
            // The effect follows the reply: blockSize is set only after the pair is in, so client
            // and server use the same size.
            if (!AppendPair(out, option.name, value)) break;
            out->blockSize = size;
        } else if (NameIs(option.name, "tsize")) {
            std::snprintf(value, sizeof(value), "%llu", static_cast<unsigned long long>(fileSize));
            if (!AppendPair(out, option.name, value)) break;
            out->transferSize = true;
        } else if (NameIs(option.name, "timeout")) {
            uint32_t seconds = Clamp(TftpNumber(option.value), 1, 255);
            std::snprintf(value, sizeof(value), "%u", seconds);
            if (!AppendPair(out, option.name, value)) break;
            out->timeout = seconds;
        }
    }
}

uint64_t TftpBlockCount(uint64_t fileSize, uint32_t blockSize) { return fileSize / blockSize + 1; }

uint64_t TftpBlockPosition(uint64_t index, uint32_t blockSize) { return (index - 1) * blockSize; }

TftpAckDecision DecideTftpAck(uint16_t block, uint64_t current, uint64_t blockCount) {
    if (block == TftpWireNumber(current)) {
        if (current == blockCount) return {TFTP_ACK_FINISHED, current};
        return {TFTP_ACK_SEND, current};
    }
    // Without current > 0, the step back from block 0 would wrap to 65535 and accept that ACK as a
    // repeat.
    if (current > 0 && block == TftpWireNumber(current - 1)) return {TFTP_ACK_SEND, current - 1};
    return {TFTP_ACK_REFUSE, current};
}
