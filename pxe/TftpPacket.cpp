/*
 * Decodes and builds TFTP packets in buffers that the caller owns, and allocates nothing.
 * TerminatedLength looks for each text's NUL within the bounds of the datagram, and the request
 * decoder and the option reader both rely on it. Decoded names, modes and option values are views
 * into the received bytes, so they hold only as long as that buffer stays unchanged.
 */
#include "pxe/TftpPacket.h"

#include <cstring>

namespace {

// The text starting at at: its length when its NUL lies before end, else -1.
long TerminatedLength(const uint8_t* at, const uint8_t* end) {
    // Also covers a field that would begin right after the last byte, as the mode does when the
    // datagram ends with the name.
    if (at >= end) return -1;
    const void* nul = std::memchr(at, 0, static_cast<size_t>(end - at));
    return nul ? static_cast<const uint8_t*>(nul) - at : -1;
}

std::string_view View(const uint8_t* at, long length) {
    return std::string_view(reinterpret_cast<const char*>(at), static_cast<size_t>(length));
}

}  // namespace

bool DecodeTftpHeader(const uint8_t* data, size_t length, TftpHeader* out) {
    if (length < TFTP_HEADER_SIZE) return false;
    // Both fields are big-endian: the bytes 0 and 3 give opcode 3.
    out->opcode = static_cast<uint16_t>(data[0] << 8 | data[1]);
    out->number = static_cast<uint16_t>(data[2] << 8 | data[3]);
    return true;
}

void PutTftpHeader(uint8_t* at, uint16_t opcode, uint16_t number) {
    at[0] = static_cast<uint8_t>(opcode >> 8);
    at[1] = static_cast<uint8_t>(opcode);
    at[2] = static_cast<uint8_t>(number >> 8);
    at[3] = static_cast<uint8_t>(number);
}

TftpRequestResult DecodeTftpRequest(const uint8_t* data, size_t length, TftpRequest* out, size_t* badLength) {
    *badLength = 0;
    const uint8_t* end = data + length;
    // The name follows the 2-byte opcode. A datagram with no more than that leaves name at end,
    // which is reported as a bad name of length 0.
    const uint8_t* name = length > 2 ? data + 2 : end;
    long nameLength = TerminatedLength(name, end);
    if (nameLength < 1 || nameLength > TFTP_MAX_NAME) {
        *badLength = nameLength < 0 ? static_cast<size_t>(end - name) : static_cast<size_t>(nameLength);
        return TFTP_REQUEST_BAD_NAME;
    }
    const uint8_t* mode = name + nameLength + 1;
    long modeLength = TerminatedLength(mode, end);
    if (modeLength < 1 || modeLength > TFTP_MAX_MODE) {
        *badLength = modeLength < 0 ? static_cast<size_t>(end - mode) : static_cast<size_t>(modeLength);
        return TFTP_REQUEST_BAD_MODE;
    }
    out->name = View(name, nameLength);
    out->mode = View(mode, modeLength);
    out->options = mode + modeLength + 1;
    out->optionsLength = static_cast<size_t>(end - out->options);
    return TFTP_REQUEST_OK;
}

bool TftpOptionReader::Next(TftpOption* out) {
    long nameLength = TerminatedLength(m_at, m_end);
    // An empty name ends the list just as a missing NUL does, while an empty value is accepted.
    // m_at moves only on success, so further calls after the end keep returning false.
    if (nameLength <= 0) return false;
    const uint8_t* value = m_at + nameLength + 1;
    long valueLength = TerminatedLength(value, m_end);
    if (valueLength < 0) return false;
    out->name = View(m_at, nameLength);
    out->value = View(value, valueLength);
    m_at = value + valueLength + 1;
    return true;
}

size_t EncodeTftpError(uint8_t* at, size_t capacity, uint16_t code, const char* text) {
    if (capacity < TFTP_HEADER_SIZE + 1) return 0;
    PutTftpHeader(at, TFTP_ERROR, code);
    // One byte is kept for the NUL. A longer text is cut to fit, and the packet then fills
    // capacity exactly.
    size_t room = capacity - TFTP_HEADER_SIZE - 1;
    size_t length = strnlen(text, room);
    std::memcpy(at + TFTP_HEADER_SIZE, text, length);
    at[TFTP_HEADER_SIZE + length] = 0;
    return TFTP_HEADER_SIZE + length + 1;
}

size_t EncodeTftpOptionAck(uint8_t* at, size_t capacity, const char* pairs, size_t pairsLength) {
    // Unlike an error text, the options are never cut. pairs contains NULs of its own, so its
    // length has to be passed in.
    if (pairsLength + 2 > capacity) return 0;
    at[0] = 0;
    at[1] = TFTP_OACK;
    std::memcpy(at + 2, pairs, pairsLength);
    return pairsLength + 2;
}
