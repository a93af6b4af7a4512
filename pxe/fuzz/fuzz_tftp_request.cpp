// A datagram as port 69 or a transfer socket receives it: the header, the request with
// its name and mode, the option negotiation and the path the name would open.
#include <cstdint>
#include <string>
#include <vector>

#include "pxe/TftpPacket.h"
#include "pxe/TftpRules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the datagram's size, so any read past it is caught.
    std::vector<uint8_t> bytes(data, data + size);
    TftpHeader header;
    if (!DecodeTftpHeader(bytes.data(), bytes.size(), &header)) return 0;
    DecideTftpAck(header.number, header.number & 3 ? 70000 : 0, 70001);
    TftpRequest request;
    size_t bad = 0;
    if (DecodeTftpRequest(bytes.data(), bytes.size(), &request, &bad) != TFTP_REQUEST_OK) return 0;
    std::string path;
    MakeTftpPath(header.number & 1 ? "" : "/srv/tftp", request.name, &path);
    TftpNegotiation negotiation;
    NegotiateTftpOptions(request.options, request.optionsLength, 1ull << 40, &negotiation);
    TftpAsksTransferSize(request.options, request.optionsLength);
    uint8_t reply[4096];
    EncodeTftpOptionAck(reply, sizeof(reply), negotiation.reply, negotiation.replyLength);
    return 0;
}
