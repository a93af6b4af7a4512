// TFTP packets as they cross the wire (every number big-endian): requests with their
// options, DATA, ACK, ERROR and OACK. Each decoder checks its bounds once, against the
// datagram's length, and reads nothing outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#define TFTP_RRQ 1
#define TFTP_WRQ 2
#define TFTP_DATA 3
#define TFTP_ACK 4
#define TFTP_ERROR 5
#define TFTP_OACK 6

#define TFTP_HEADER_SIZE 4
#define TFTP_DEFAULT_BLOCK_SIZE 512
#define TFTP_MIN_BLOCK_SIZE 8
#define TFTP_MAX_BLOCK_SIZE 4092  // the 4096-byte buffer less the DATA header
#define TFTP_MAX_NAME 255
#define TFTP_MAX_MODE 25
#define TFTP_OPTION_AREA 255

// Opcode and block number (or error code) of a packet of at least 4 bytes.
struct TftpHeader {
    uint16_t opcode;
    uint16_t number;
};
// False for fewer than 4 bytes.
bool DecodeTftpHeader(const uint8_t* data, size_t length, TftpHeader* out);
void PutTftpHeader(uint8_t* at, uint16_t opcode, uint16_t number);

// A read or write request: the views point into the datagram.
struct TftpRequest {
    std::string_view name;
    std::string_view mode;
    const uint8_t* options = nullptr;  // the bytes after the mode's NUL
    size_t optionsLength = 0;
};

enum TftpRequestResult {
    TFTP_REQUEST_OK = 0,
    TFTP_REQUEST_BAD_NAME,  // missing, unterminated or longer than 255
    TFTP_REQUEST_BAD_MODE,  // missing, unterminated or longer than 25
};
// data starts at the opcode. *badLength gets the length found for a refused field.
TftpRequestResult DecodeTftpRequest(const uint8_t* data, size_t length, TftpRequest* out, size_t* badLength);

// Option pairs one by one. A name or value whose NUL is not inside the bytes, or an empty
// name, ends the options.
struct TftpOption {
    std::string_view name;
    std::string_view value;
};
class TftpOptionReader {
public:
    TftpOptionReader(const uint8_t* data, size_t length) : m_at(data), m_end(data + length) {}
    bool Next(TftpOption* out);

private:
    const uint8_t* m_at;
    const uint8_t* m_end;
};

// ERROR: opcode, code, the text cut to fit capacity, NUL. Returns the packet's length
// (0 when capacity cannot hold even an empty text).
size_t EncodeTftpError(uint8_t* at, size_t capacity, uint16_t code, const char* text);
// OACK: opcode and the option pairs. 0 when they do not fit capacity.
size_t EncodeTftpOptionAck(uint8_t* at, size_t capacity, const char* pairs, size_t pairsLength);
