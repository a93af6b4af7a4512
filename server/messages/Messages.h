// The wire protocol between the deployment client and the server: ports, the 12-byte
// message header, every message type with its layout, the framing of a byte stream into
// messages, and one builder and one decoder per message. Numeric fields are big-endian;
// the address and port fields of the replies 13, 15 and 16 travel in the LE forms below.
// Builders write into a buffer the caller owns and return the total length (0 when a
// message of variable length does not fit). Decoders take a whole message (the framing
// has checked its header) and accept it only when it holds its type's layout; they
// never read beyond the bytes given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Win32.h"

// Ports in host order.
constexpr USHORT QUERY_PORT = 32653;
constexpr USHORT REGISTRY_PORT = 32654;
constexpr USHORT RECOVER_PORT = 32656;
constexpr USHORT MULTI_CONTROL_PORT = 32657;
constexpr USHORT MULTICAST_PORT = 32658;

constexpr uint32_t MSG_MAGIC = 0x12563467;
constexpr uint32_t MSG_HEADER_SIZE = 12;

enum VeltaMsgType : uint32_t {
    VELTA_MSG_ADDR_QUERY_REQ = 1,
    VELTA_MSG_REGISTRY_INFO_REQ = 2,
    VELTA_MSG_DOWNLOAD_REQ = 3,
    VELTA_MSG_RECOVER_SERVER_REQ = 4,
    VELTA_MSG_FINISH_REQ = 5,
    VELTA_MSG_RECV_DONE_REPORT = 6,
    VELTA_MSG_PROGRESS_REPORT = 7,
    VELTA_MSG_SPEED_DOWN_REQ = 8,
    VELTA_MSG_SPEED_UP_REQ = 9,
    VELTA_MSG_RECOVER_FILE_REQ = 10,
    VELTA_MSG_RECOVER_REQ = 11,
    VELTA_MSG_ADDR_QUERY_RES = 13,
    VELTA_MSG_REGISTRY_INFO_RES = 14,
    VELTA_MSG_DOWNLOAD_RES = 15,
    VELTA_MSG_RECOVER_SERVER_RES = 16,
    VELTA_MSG_FINISH_RES = 17,
    VELTA_MSG_RECV_DONE_RES = 18,
    VELTA_MSG_PROGRESS_RES = 19,
    VELTA_MSG_SPEED_DOWN_RES = 20,
    VELTA_MSG_SPEED_UP_RES = 21,
    VELTA_MSG_RECOVER_FILE_RES = 22,
    VELTA_MSG_DATA = 23,
};

// The reply to a request of type N has type N + 12.
constexpr uint32_t ReplyType(uint32_t requestType) { return requestType + 12; }

constexpr uint32_t MAC_LENGTH = 6;
// Names a client sends in the recover requests: at most this many characters.
constexpr uint32_t RECOVER_NAME_MAX = 511;

// Total lengths of the messages of fixed size, and the fixed part of the others.
constexpr uint32_t ADDR_QUERY_REQ_LENGTH = 18;
constexpr uint32_t REGISTRY_INFO_REQ_LENGTH = 18;
constexpr uint32_t DOWNLOAD_REQ_HEAD_LENGTH = 22;
constexpr uint32_t RECOVER_SERVER_REQ_HEAD_LENGTH = 19;  // + name length
constexpr uint32_t REPORT_REQ_LENGTH = 22;               // types 5 to 9
constexpr uint32_t RECOVER_FILE_REQ_HEAD_LENGTH = 13;    // + name length
constexpr uint32_t RECOVER_REQ_LENGTH = 20;
constexpr uint32_t ADDRESS_RES_LENGTH = 18;  // types 13 and 16
constexpr uint32_t REGISTRY_INFO_RES_LENGTH = 36;
constexpr uint32_t DOWNLOAD_RES_HEAD_LENGTH = 22;
constexpr uint32_t HEADER_ONLY_RES_LENGTH = 12;  // types 17 to 21
constexpr uint32_t RECOVER_FILE_RES_LENGTH = 16;
constexpr uint32_t DATA_HEAD_LENGTH = 34;
constexpr uint32_t FILE_INFO_HEAD_LENGTH = 12;

// Buffers that bound the messages.
constexpr uint32_t QUERY_BUFFER_SIZE = 256;
constexpr uint32_t REGISTRY_BUFFER_SIZE = 12288;
constexpr uint32_t RECOVER_BUFFER_SIZE = 4096;
// The client reads each registry and recover reply with one receive of this size, so no
// reply may be longer.
constexpr uint32_t CLIENT_REPLY_MAX = 4096;
constexpr uint32_t MULTICAST_CHUNK_MAX = 4096;
constexpr uint32_t MULTICAST_DATAGRAM_MAX = DATA_HEAD_LENGTH + MULTICAST_CHUNK_MAX;
constexpr uint32_t RECOVER_CHUNK_MAX = RECOVER_BUFFER_SIZE - DATA_HEAD_LENGTH;

// Big-endian fields.
inline uint16_t GetU16Be(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetU32Be(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void PutU16Be(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void PutU32Be(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The LE forms: an address a.b.c.d travels as d c b a, a port as its little-endian u16.
// Both sides keep the values in network order, as sockaddr_in holds them.
void PutLeAddress(uint8_t* p, ULONG address);
ULONG GetLeAddress(const uint8_t* p);
void PutLePort(uint8_t* p, USHORT port);
USHORT GetLePort(const uint8_t* p);

// The header in host order.
struct MsgHeader {
    uint32_t type = 0;
    uint32_t magic = 0;
    uint32_t length = 0;
};
// p holds at least MSG_HEADER_SIZE bytes.
MsgHeader ReadMsgHeader(const uint8_t* p);
void WriteMsgHeader(uint8_t* p, uint32_t type, uint32_t length);

// Where the bytes received so far stand. A stream receiver joins receives while the state
// is Short or Partial (the header's length fits the buffer, so the rest can come) and
// drops everything it holds on BadHeader, TooLong and Overrun. A datagram receiver acts
// only on Complete.
enum class FrameState {
    Complete,   // exactly one message
    Short,      // fewer than the 12 header bytes
    Partial,    // a good header, fewer bytes than its length
    BadHeader,  // magic other than MSG_MAGIC, or a length below 12
    TooLong,    // a good header whose length exceeds the receiver's buffer
    Overrun,    // more bytes than the header's length
};
// header is filled whenever 12 bytes are there.
FrameState CheckFrame(const uint8_t* data, uint32_t have, uint32_t capacity, MsgHeader* header);
const char* FrameStateName(FrameState state);

// A stream receiver waits for more bytes in these states.
inline bool FrameWantsMore(FrameState state) { return state == FrameState::Short || state == FrameState::Partial; }

// The length of the chunk of a packet that starts at offset: the rest of the packet, at
// most maxChunk bytes (MULTICAST_CHUNK_MAX or RECOVER_CHUNK_MAX); 0 past its end.
uint32_t ChunkLengthAt(uint32_t packetLength, uint32_t offset, uint32_t maxChunk);

// "%02X:%02X:%02X:%02X:%02X:%02X", as the refused-MAC list and the sessions keep MACs.
std::string FormatMac(const uint8_t* mac);

// Requests (client to server).

uint32_t BuildAddrQueryReq(uint8_t* buffer, const uint8_t* mac);
bool DecodeAddrQueryReq(const uint8_t* msg, uint32_t length, const uint8_t** mac);

uint32_t BuildRegistryInfoReq(uint8_t* buffer, const uint8_t* mac);
bool DecodeRegistryInfoReq(const uint8_t* msg, uint32_t length, const uint8_t** mac);

struct DownloadReq {
    const uint8_t* mac = nullptr;
    uint32_t count = 0;
    // The names block: count names back to back, each with its NUL, filling the message.
    const char* block = nullptr;
    uint32_t blockLength = 0;
    std::vector<std::string_view> names;  // without their NULs
};
// 0 when the names do not fit capacity.
uint32_t BuildDownloadReq(uint8_t* buffer, uint32_t capacity, const uint8_t* mac, const std::vector<std::string>& names);
// Accepted when the count is at least 1 and the block holds exactly that many NUL-ended names.
bool DecodeDownloadReq(const uint8_t* msg, uint32_t length, DownloadReq* out);

// Types 6 to 9: the MAC at +12, a value at +18.
struct ReportReq {
    const uint8_t* mac = nullptr;
    uint32_t value = 0;
};
uint32_t BuildReportReq(uint8_t* buffer, uint32_t type, const uint8_t* mac, uint32_t value);
bool DecodeReportReq(const uint8_t* msg, uint32_t length, ReportReq* out);

// Type 5: the result at +12, then the MAC at +16.
struct FinishReq {
    uint32_t result = 0;
    const uint8_t* mac = nullptr;
};
uint32_t BuildFinishReq(uint8_t* buffer, uint32_t result, const uint8_t* mac);
bool DecodeFinishReq(const uint8_t* msg, uint32_t length, FinishReq* out);

// Type 4 and type 10: a name field of 512 bytes is zeroed and the name (cut at 511
// characters) copied in; the message ends with the name's NUL. buffer holds the head and
// 512 bytes.
uint32_t BuildRecoverServerReq(uint8_t* buffer, const uint8_t* mac, const char* name);
bool DecodeRecoverServerReq(const uint8_t* msg, uint32_t length, const uint8_t** mac, std::string_view* name);
uint32_t BuildRecoverFileReq(uint8_t* buffer, const char* name);
bool DecodeRecoverFileReq(const uint8_t* msg, uint32_t length, std::string_view* name);

struct RecoverReq {
    uint32_t packet = 0;
    uint32_t offset = 0;
};
uint32_t BuildRecoverReq(uint8_t* buffer, uint32_t packet, uint32_t offset);
bool DecodeRecoverReq(const uint8_t* msg, uint32_t length, RecoverReq* out);

// Replies (server to client).

// Types 13 and 16: address and port (network order) in the LE forms.
struct AddressRes {
    ULONG address = 0;
    USHORT port = 0;
};
uint32_t BuildAddressRes(uint8_t* buffer, uint32_t type, ULONG address, USHORT port);
bool DecodeAddressRes(const uint8_t* msg, uint32_t length, uint32_t type, AddressRes* out);

struct RegistryInfoRes {
    uint32_t rangeLow = 0;
    uint32_t rangeHigh = 0;
    uint32_t retryPercent = 0;
    uint32_t retryCount = 0;
    uint32_t maxWrite = 0;
    uint32_t maxSend = 0;
};
uint32_t BuildRegistryInfoRes(uint8_t* buffer, uint32_t rangeLow, uint32_t rangeHigh, uint32_t retryPercent,
                              uint32_t retryCount, uint32_t maxWrite, uint32_t maxSend);
bool DecodeRegistryInfoRes(const uint8_t* msg, uint32_t length, RegistryInfoRes* out);

// FileInfoEntry: entry length (12 + header length), file size low and high, the header.
// Encode gives the bytes written, 0 when the entry does not fit room.
uint32_t EncodeFileInfoEntry(uint8_t* at, uint32_t room, uint64_t fileSize, const uint8_t* header,
                             uint32_t headerLength);
struct FileInfo {
    uint32_t entryLength = 0;
    uint64_t fileSize = 0;
    const uint8_t* header = nullptr;
    uint32_t headerLength = 0;
};
// The entry at offset of an info block; false when it reaches past the block or is
// shorter than its own head.
bool DecodeFileInfoEntry(const uint8_t* info, uint32_t infoLength, uint32_t offset, FileInfo* out);

struct DownloadRes {
    ULONG address = 0;
    USHORT port = 0;
    uint32_t fileCount = 0;
    const uint8_t* info = nullptr;
    uint32_t infoLength = 0;
};
// address and port in network order; 0 when 22 + infoLength exceeds capacity.
uint32_t BuildDownloadRes(uint8_t* buffer, uint32_t capacity, ULONG address, USHORT port, uint32_t fileCount,
                          const uint8_t* info, uint32_t infoLength);
// Also walks the info block: exactly fileCount entries that fill it.
bool DecodeDownloadRes(const uint8_t* msg, uint32_t length, DownloadRes* out);

// Types 17 to 21.
uint32_t BuildHeaderOnlyRes(uint8_t* buffer, uint32_t type);

uint32_t BuildRecoverFileRes(uint8_t* buffer, uint32_t result);
bool DecodeRecoverFileRes(const uint8_t* msg, uint32_t length, uint32_t* result);

struct DataMsg {
    uint32_t cycle = 0;
    uint16_t fileIndex = 0;
    uint32_t packet = 0;
    uint32_t packetLength = 0;
    uint32_t offset = 0;
    uint32_t chunkLength = 0;
    const uint8_t* chunk = nullptr;
};
// chunk null: the caller has put the chunk bytes at +34 already.
uint32_t BuildDataMsg(uint8_t* buffer, uint32_t packet, uint32_t packetLength, uint32_t offset, uint32_t chunkLength,
                      const uint8_t* chunk, uint16_t fileIndex, uint32_t cycle);
// Accepted when the chunk fills the message and lies inside its packet.
bool DecodeDataMsg(const uint8_t* msg, uint32_t length, DataMsg* out);
