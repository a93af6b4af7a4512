/*
 * Builds and reads the program's binary messages in buffers the caller owns. A Build function
 * writes a 12-byte header of type, magic and total length, then packed fields at fixed offsets,
 * and returns the total length, with 0 meaning no room where a capacity is taken. A message
 * decoder first matches the header against the exact byte count, then checks the fields. Pointers
 * and name views it hands back point into the message, so that buffer must outlive them. Integers
 * travel big-endian, but addresses and ports little-endian. CheckFrame comes before decoding and
 * tells whether a whole message has arrived.
 */
#include "server/messages/Messages.h"

#include <cstdio>
#include <cstring>

#include "platform/kernel/LittleEndian.h"

namespace {

// The longest name plus its NUL. Both name builders clear this many bytes whatever the name's
// length, so their buffers need that room even for a short name.
constexpr uint32_t kNameField = RECOVER_NAME_MAX + 1;

// The header every decoder checks first: its type, the magic, and a length field that
// names exactly the bytes given.
bool HasHeader(const uint8_t* msg, uint32_t length, uint32_t type) {
    // Must come before ReadMsgHeader, which reads 12 bytes without checking.
    if (!msg || length < MSG_HEADER_SIZE) return false;
    MsgHeader h = ReadMsgHeader(msg);
    return h.type == type && h.magic == MSG_MAGIC && h.length == length;
}

// A null name counts as empty, and a longer one is cut to RECOVER_NAME_MAX bytes without any
// error.
size_t CutName(const char* name) { return name ? strnlen(name, RECOVER_NAME_MAX) : 0; }

// A name field that runs from at to the message's end and ends there with its one NUL.
bool NameFillsRest(const uint8_t* msg, uint32_t length, uint32_t at, std::string_view* name) {
    // With length above at, the last byte exists and the subtraction below cannot wrap. With at 18
    // and length 19, only the NUL is there and the name is empty, which is accepted.
    if (length <= at || msg[length - 1] != 0) return false;
    const char* text = reinterpret_cast<const char*>(msg + at);
    size_t n = length - at - 1;
    // A NUL inside the name is refused, so the view's length and the C string's length agree.
    if (n > RECOVER_NAME_MAX || std::memchr(text, 0, n) != nullptr) return false;
    *name = std::string_view(text, n);
    return true;
}

}  // namespace

// The address comes in network order. ntohl makes it a host number, which then goes out low byte
// first: 0x01020304 is sent as 04 03 02 01.
void PutLeAddress(uint8_t* p, ULONG address) { platform::PutU32Le(p, ntohl(address)); }
ULONG GetLeAddress(const uint8_t* p) { return htonl(platform::GetU32Le(p)); }
void PutLePort(uint8_t* p, USHORT port) { platform::PutU16Le(p, ntohs(port)); }
USHORT GetLePort(const uint8_t* p) { return htons(platform::GetU16Le(p)); }

// Reads 12 bytes unchecked, so the caller must know they are there.
MsgHeader ReadMsgHeader(const uint8_t* p) {
    MsgHeader h;
    h.type = GetU32Be(p);
    h.magic = GetU32Be(p + 4);
    h.length = GetU32Be(p + 8);
    return h;
}

// The length is the whole message, header included, because HasHeader and CheckFrame compare it
// with the total byte count.
void WriteMsgHeader(uint8_t* p, uint32_t type, uint32_t length) {
    PutU32Be(p, type);
    PutU32Be(p + 4, MSG_MAGIC);
    PutU32Be(p + 8, length);
}

// Short and Partial can still become Complete as bytes arrive; the other failures cannot be cured
// by reading more. The header, if asked for, is filled in every state but Short, even when it is
// bad.
FrameState CheckFrame(const uint8_t* data, uint32_t have, uint32_t capacity, MsgHeader* header) {
    if (have < MSG_HEADER_SIZE) return FrameState::Short;
    MsgHeader h = ReadMsgHeader(data);
    if (header) *header = h;
    if (h.magic != MSG_MAGIC || h.length < MSG_HEADER_SIZE) return FrameState::BadHeader;
    // Tested before Partial so that a message that can never fit is refused at once. With capacity
    // 100, a stated length of 200 and 50 bytes read, the answer is TooLong, not a wait for 150
    // more.
    if (h.length > capacity) return FrameState::TooLong;
    if (have < h.length) return FrameState::Partial;
    if (have > h.length) return FrameState::Overrun;
    return FrameState::Complete;
}

// Gives the size of the chunk that starts at offset, and 0 once the packet is used up. For a
// packet of 2500 and chunks of 1000, offsets 0 and 1000 give 1000, 2000 gives 500 and 2500 gives
// 0. The first test also keeps the subtraction from wrapping.
uint32_t ChunkLengthAt(uint32_t packetLength, uint32_t offset, uint32_t maxChunk) {
    if (offset >= packetLength) return 0;
    uint32_t rest = packetLength - offset;
    return rest < maxChunk ? rest : maxChunk;
}

const char* FrameStateName(FrameState state) {
    switch (state) {
        case FrameState::Complete: return "complete";
        case FrameState::Short: return "short";
        case FrameState::Partial: return "partial";
        case FrameState::BadHeader: return "bad header";
        case FrameState::TooLong: return "too long";
        case FrameState::Overrun: return "overrun";
    }
    // Reached only by a value outside the listed states. Having no default case lets the compiler
    // warn when a new state lacks a name.
    return "unknown";
}

std::string FormatMac(const uint8_t* mac) {
    char text[32];
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

// Takes no capacity: the buffer must hold ADDR_QUERY_REQ_LENGTH bytes.
uint32_t BuildAddrQueryReq(uint8_t* buffer, const uint8_t* mac) {
    WriteMsgHeader(buffer, VELTA_MSG_ADDR_QUERY_REQ, ADDR_QUERY_REQ_LENGTH);
    std::memcpy(buffer + 12, mac, MAC_LENGTH);
    return ADDR_QUERY_REQ_LENGTH;
}

bool DecodeAddrQueryReq(const uint8_t* msg, uint32_t length, const uint8_t** mac) {
    if (!HasHeader(msg, length, VELTA_MSG_ADDR_QUERY_REQ) || length != ADDR_QUERY_REQ_LENGTH) return false;
    *mac = msg + 12;
    return true;
}

uint32_t BuildRegistryInfoReq(uint8_t* buffer, const uint8_t* mac) {
    WriteMsgHeader(buffer, VELTA_MSG_REGISTRY_INFO_REQ, REGISTRY_INFO_REQ_LENGTH);
    std::memcpy(buffer + 12, mac, MAC_LENGTH);
    return REGISTRY_INFO_REQ_LENGTH;
}

bool DecodeRegistryInfoReq(const uint8_t* msg, uint32_t length, const uint8_t** mac) {
    if (!HasHeader(msg, length, VELTA_MSG_REGISTRY_INFO_REQ) || length != REGISTRY_INFO_REQ_LENGTH) return false;
    *mac = msg + 12;
    return true;
}

// Lays out the MAC, the name count, then each name with its NUL. The list must not be empty and no
// name may hold a NUL, since DecodeDownloadReq refuses a count of 0 and splits at each NUL.
uint32_t BuildDownloadReq(uint8_t* buffer, uint32_t capacity, const uint8_t* mac,
                          const std::vector<std::string>& names) {
    // Summed in 64 bits so a huge list cannot wrap to a small total and pass the capacity test.
    // Nothing is written before that test.
    uint64_t total = DOWNLOAD_REQ_HEAD_LENGTH;
    for (const std::string& name : names) total += name.size() + 1;
    if (total > capacity) return 0;
    WriteMsgHeader(buffer, VELTA_MSG_DOWNLOAD_REQ, static_cast<uint32_t>(total));
    std::memcpy(buffer + 12, mac, MAC_LENGTH);
    PutU32Be(buffer + 18, static_cast<uint32_t>(names.size()));
    uint8_t* at = buffer + DOWNLOAD_REQ_HEAD_LENGTH;
    for (const std::string& name : names) {
        std::memcpy(at, name.c_str(), name.size() + 1);
        at += name.size() + 1;
    }
    return static_cast<uint32_t>(total);
}

// Fills a local first, so out changes only when the whole message is good.
bool DecodeDownloadReq(const uint8_t* msg, uint32_t length, DownloadReq* out) {
    if (!HasHeader(msg, length, VELTA_MSG_DOWNLOAD_REQ) || length < DOWNLOAD_REQ_HEAD_LENGTH) return false;
    DownloadReq r;
    r.mac = msg + 12;
    r.count = GetU32Be(msg + 18);
    r.block = reinterpret_cast<const char*>(msg + DOWNLOAD_REQ_HEAD_LENGTH);
    r.blockLength = length - DOWNLOAD_REQ_HEAD_LENGTH;
    // Every name takes at least its NUL: a count beyond the block's bytes cannot be met.
    if (r.count < 1 || r.count > r.blockLength) return false;
    uint32_t at = 0;
    for (uint32_t i = 0; i < r.count; ++i) {
        // With the block "a", NUL, "bc", NUL and count 2, at goes 0, 2, 5. Count 3 passes the
        // bound above, but the third search covers 0 bytes, finds nothing and fails.
        const void* nul = std::memchr(r.block + at, 0, r.blockLength - at);
        if (!nul) return false;
        uint32_t n = static_cast<uint32_t>(static_cast<const char*>(nul) - (r.block + at));
        r.names.emplace_back(r.block + at, n);
        at += n + 1;
    }
    // Bytes left after the last counted name are refused: count 1 on that same block stops at 2,
    // not 5.
    if (at != r.blockLength) return false;
    *out = std::move(r);
    return true;
}

// The caller picks the type, but DecodeReportReq takes only those from VELTA_MSG_RECV_DONE_REPORT
// to VELTA_MSG_SPEED_UP_REQ.
uint32_t BuildReportReq(uint8_t* buffer, uint32_t type, const uint8_t* mac, uint32_t value) {
    WriteMsgHeader(buffer, type, REPORT_REQ_LENGTH);
    std::memcpy(buffer + 12, mac, MAC_LENGTH);
    PutU32Be(buffer + 18, value);
    return REPORT_REQ_LENGTH;
}

bool DecodeReportReq(const uint8_t* msg, uint32_t length, ReportReq* out) {
    if (!msg || length != REPORT_REQ_LENGTH) return false;
    uint32_t type = ReadMsgHeader(msg).type;
    // HasHeader is given the message's own type, so here it tests just the magic and length; the
    // range does the type check. A new type numbered inside the range would be read as a report.
    // The type is not stored in out.
    if (type < VELTA_MSG_RECV_DONE_REPORT || type > VELTA_MSG_SPEED_UP_REQ || !HasHeader(msg, length, type))
        return false;
    out->mac = msg + 12;
    out->value = GetU32Be(msg + 18);
    return true;
}

// As long as a report, but the value comes first and the MAC follows at 16, so the two layouts are
// not interchangeable.
uint32_t BuildFinishReq(uint8_t* buffer, uint32_t result, const uint8_t* mac) {
    WriteMsgHeader(buffer, VELTA_MSG_FINISH_REQ, REPORT_REQ_LENGTH);
    PutU32Be(buffer + 12, result);
    std::memcpy(buffer + 16, mac, MAC_LENGTH);
    return REPORT_REQ_LENGTH;
}

bool DecodeFinishReq(const uint8_t* msg, uint32_t length, FinishReq* out) {
    if (!HasHeader(msg, length, VELTA_MSG_FINISH_REQ) || length != REPORT_REQ_LENGTH) return false;
    out->result = GetU32Be(msg + 12);
    out->mac = msg + 16;
    return true;
}

uint32_t BuildRecoverServerReq(uint8_t* buffer, const uint8_t* mac, const char* name) {
    size_t n = CutName(name);
    uint32_t total = RECOVER_SERVER_REQ_HEAD_LENGTH + static_cast<uint32_t>(n);
    // Clearing must come before the header is written. The zeros also supply the name's closing
    // NUL, which the head length has to count already, as total adds only n.
    std::memset(buffer, 0, 18 + kNameField);
    WriteMsgHeader(buffer, VELTA_MSG_RECOVER_SERVER_REQ, total);
    std::memcpy(buffer + 12, mac, MAC_LENGTH);
    if (n > 0) std::memcpy(buffer + 18, name, n);
    return total;
}

bool DecodeRecoverServerReq(const uint8_t* msg, uint32_t length, const uint8_t** mac, std::string_view* name) {
    if (!HasHeader(msg, length, VELTA_MSG_RECOVER_SERVER_REQ) || length < RECOVER_SERVER_REQ_HEAD_LENGTH) return false;
    if (!NameFillsRest(msg, length, 18, name)) return false;
    *mac = msg + 12;
    return true;
}

// Laid out like the recover server request but without a MAC, so the name starts at 12.
uint32_t BuildRecoverFileReq(uint8_t* buffer, const char* name) {
    size_t n = CutName(name);
    uint32_t total = RECOVER_FILE_REQ_HEAD_LENGTH + static_cast<uint32_t>(n);
    std::memset(buffer, 0, 12 + kNameField);
    WriteMsgHeader(buffer, VELTA_MSG_RECOVER_FILE_REQ, total);
    if (n > 0) std::memcpy(buffer + 12, name, n);
    return total;
}

bool DecodeRecoverFileReq(const uint8_t* msg, uint32_t length, std::string_view* name) {
    if (!HasHeader(msg, length, VELTA_MSG_RECOVER_FILE_REQ) || length < RECOVER_FILE_REQ_HEAD_LENGTH) return false;
    return NameFillsRest(msg, length, 12, name);
}

uint32_t BuildRecoverReq(uint8_t* buffer, uint32_t packet, uint32_t offset) {
    WriteMsgHeader(buffer, VELTA_MSG_RECOVER_REQ, RECOVER_REQ_LENGTH);
    PutU32Be(buffer + 12, packet);
    PutU32Be(buffer + 16, offset);
    return RECOVER_REQ_LENGTH;
}

// Checks only the framing; whether the packet and offset exist is for the caller to decide.
bool DecodeRecoverReq(const uint8_t* msg, uint32_t length, RecoverReq* out) {
    if (!HasHeader(msg, length, VELTA_MSG_RECOVER_REQ) || length != RECOVER_REQ_LENGTH) return false;
    out->packet = GetU32Be(msg + 12);
    out->offset = GetU32Be(msg + 16);
    return true;
}

uint32_t BuildAddressRes(uint8_t* buffer, uint32_t type, ULONG address, USHORT port) {
    WriteMsgHeader(buffer, type, ADDRESS_RES_LENGTH);
    PutLeAddress(buffer + 12, address);
    PutLePort(buffer + 16, port);
    return ADDRESS_RES_LENGTH;
}

bool DecodeAddressRes(const uint8_t* msg, uint32_t length, uint32_t type, AddressRes* out) {
    // The expected type comes from the caller, and only these two share this layout.
    if (type != VELTA_MSG_ADDR_QUERY_RES && type != VELTA_MSG_RECOVER_SERVER_RES) return false;
    if (!HasHeader(msg, length, type) || length != ADDRESS_RES_LENGTH) return false;
    out->address = GetLeAddress(msg + 12);
    out->port = GetLePort(msg + 16);
    return true;
}

uint32_t BuildRegistryInfoRes(uint8_t* buffer, uint32_t rangeLow, uint32_t rangeHigh, uint32_t retryPercent,
                              uint32_t retryCount, uint32_t maxWrite, uint32_t maxSend) {
    WriteMsgHeader(buffer, VELTA_MSG_REGISTRY_INFO_RES, REGISTRY_INFO_RES_LENGTH);
    // The array order is the wire order, and DecodeRegistryInfoRes must read in the same order.
    const uint32_t values[] = {rangeLow, rangeHigh, retryPercent, retryCount, maxWrite, maxSend};
    for (int i = 0; i < 6; ++i) PutU32Be(buffer + 12 + 4 * i, values[i]);
    return REGISTRY_INFO_RES_LENGTH;
}

bool DecodeRegistryInfoRes(const uint8_t* msg, uint32_t length, RegistryInfoRes* out) {
    if (!HasHeader(msg, length, VELTA_MSG_REGISTRY_INFO_RES) || length != REGISTRY_INFO_RES_LENGTH) return false;
    out->rangeLow = GetU32Be(msg + 12);
    out->rangeHigh = GetU32Be(msg + 16);
    out->retryPercent = GetU32Be(msg + 20);
    out->retryCount = GetU32Be(msg + 24);
    out->maxWrite = GetU32Be(msg + 28);
    out->maxSend = GetU32Be(msg + 32);
    return true;
}

// Writes one entry: its own full length, the file size as low then high half, then the header
// bytes. A size of 0x100000002 is stored as 2, then 1. Returns 0 and writes nothing if room is too
// small.
uint32_t EncodeFileInfoEntry(uint8_t* at, uint32_t room, uint64_t fileSize, const uint8_t* header,
                             uint32_t headerLength) {
    uint64_t entry = static_cast<uint64_t>(FILE_INFO_HEAD_LENGTH) + headerLength;
    if (entry > room) return 0;
    PutU32Be(at, static_cast<uint32_t>(entry));
    PutU32Be(at + 4, static_cast<uint32_t>(fileSize));
    PutU32Be(at + 8, static_cast<uint32_t>(fileSize >> 32));
    if (headerLength > 0) std::memcpy(at + FILE_INFO_HEAD_LENGTH, header, headerLength);
    return static_cast<uint32_t>(entry);
}

bool DecodeFileInfoEntry(const uint8_t* info, uint32_t infoLength, uint32_t offset, FileInfo* out) {
    if (!info || static_cast<uint64_t>(offset) + FILE_INFO_HEAD_LENGTH > infoLength) return false;
    const uint8_t* at = info + offset;
    uint32_t entry = GetU32Be(at);
    // The lower bound keeps headerLength from wrapping and makes a walk over entries move forward
    // each time.
    if (entry < FILE_INFO_HEAD_LENGTH || static_cast<uint64_t>(offset) + entry > infoLength) return false;
    out->entryLength = entry;
    out->fileSize = static_cast<uint64_t>(GetU32Be(at + 4)) | (static_cast<uint64_t>(GetU32Be(at + 8)) << 32);
    out->header = at + FILE_INFO_HEAD_LENGTH;
    out->headerLength = entry - FILE_INFO_HEAD_LENGTH;
    return true;
}

uint32_t BuildDownloadRes(uint8_t* buffer, uint32_t capacity, ULONG address, USHORT port, uint32_t fileCount,
                          const uint8_t* info, uint32_t infoLength) {
    uint64_t total = static_cast<uint64_t>(DOWNLOAD_RES_HEAD_LENGTH) + infoLength;
    if (total > capacity) return 0;
    WriteMsgHeader(buffer, VELTA_MSG_DOWNLOAD_RES, static_cast<uint32_t>(total));
    PutLeAddress(buffer + 12, address);
    PutLePort(buffer + 16, port);
    PutU32Be(buffer + 18, fileCount);
    // memmove allows info to lie in this same buffer, though not in the head, which has already
    // been overwritten.
    if (infoLength > 0) std::memmove(buffer + DOWNLOAD_RES_HEAD_LENGTH, info, infoLength);
    return static_cast<uint32_t>(total);
}

bool DecodeDownloadRes(const uint8_t* msg, uint32_t length, DownloadRes* out) {
    if (!HasHeader(msg, length, VELTA_MSG_DOWNLOAD_RES) || length < DOWNLOAD_RES_HEAD_LENGTH) return false;
    DownloadRes r;
    r.address = GetLeAddress(msg + 12);
    r.port = GetLePort(msg + 16);
    r.fileCount = GetU32Be(msg + 18);
    r.info = msg + DOWNLOAD_RES_HEAD_LENGTH;
    r.infoLength = length - DOWNLOAD_RES_HEAD_LENGTH;
    uint32_t offset = 0;
    // Each entry must fit within infoLength, so a huge fileCount fails as soon as the bytes run
    // out. A count of 0 passes only with an empty info block.
    for (uint32_t i = 0; i < r.fileCount; ++i) {
        FileInfo entry;
        if (!DecodeFileInfoEntry(r.info, r.infoLength, offset, &entry)) return false;
        offset += entry.entryLength;
    }
    if (offset != r.infoLength) return false;
    *out = r;
    return true;
}

uint32_t BuildHeaderOnlyRes(uint8_t* buffer, uint32_t type) {
    WriteMsgHeader(buffer, type, HEADER_ONLY_RES_LENGTH);
    return HEADER_ONLY_RES_LENGTH;
}

uint32_t BuildRecoverFileRes(uint8_t* buffer, uint32_t result) {
    WriteMsgHeader(buffer, VELTA_MSG_RECOVER_FILE_RES, RECOVER_FILE_RES_LENGTH);
    PutU32Be(buffer + 12, result);
    return RECOVER_FILE_RES_LENGTH;
}

bool DecodeRecoverFileRes(const uint8_t* msg, uint32_t length, uint32_t* result) {
    if (!HasHeader(msg, length, VELTA_MSG_RECOVER_FILE_RES) || length != RECOVER_FILE_RES_LENGTH) return false;
    *result = GetU32Be(msg + 12);
    return true;
}

// The buffer must hold DATA_HEAD_LENGTH + chunkLength bytes, as no capacity is checked. With a
// null chunk only the head is written and the bytes after it stay as they are, so the payload can
// be put there separately.
uint32_t BuildDataMsg(uint8_t* buffer, uint32_t packet, uint32_t packetLength, uint32_t offset, uint32_t chunkLength,
                      const uint8_t* chunk, uint16_t fileIndex, uint32_t cycle) {
    uint32_t total = DATA_HEAD_LENGTH + chunkLength;
    WriteMsgHeader(buffer, VELTA_MSG_DATA, total);
    PutU32Be(buffer + 12, cycle);
    PutU16Be(buffer + 16, fileIndex);
    PutU32Be(buffer + 18, packet);
    PutU32Be(buffer + 22, packetLength);
    PutU32Be(buffer + 26, offset);
    PutU32Be(buffer + 30, chunkLength);
    if (chunk && chunkLength > 0) std::memmove(buffer + DATA_HEAD_LENGTH, chunk, chunkLength);
    return total;
}

bool DecodeDataMsg(const uint8_t* msg, uint32_t length, DataMsg* out) {
    if (!HasHeader(msg, length, VELTA_MSG_DATA) || length < DATA_HEAD_LENGTH) return false;
    DataMsg d;
    d.cycle = GetU32Be(msg + 12);
    d.fileIndex = GetU16Be(msg + 16);
    d.packet = GetU32Be(msg + 18);
    d.packetLength = GetU32Be(msg + 22);
    d.offset = GetU32Be(msg + 26);
    d.chunkLength = GetU32Be(msg + 30);
    if (static_cast<uint64_t>(DATA_HEAD_LENGTH) + d.chunkLength != length) return false;
    // Added in 64 bits: offset 0xFFFFFFFF plus a chunk of 2 would wrap to 1 in 32 bits and pass.
    // The bound is the message's own packetLength, so a caller still has to compare that with its
    // buffer.
    if (static_cast<uint64_t>(d.offset) + d.chunkLength > d.packetLength) return false;
    d.chunk = msg + DATA_HEAD_LENGTH;
    *out = d;
    return true;
}
