// Every decoder of the client-server messages on arbitrary bytes: the framing first, then
// each type's decoder on the same bytes, whatever the framing said.
#include <cstddef>
#include <cstdint>

#include "server/messages/Messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    uint32_t n = static_cast<uint32_t>(size);
    MsgHeader header;
    CheckFrame(data, n, REGISTRY_BUFFER_SIZE, &header);
    const uint8_t* mac = nullptr;
    std::string_view name;
    DecodeAddrQueryReq(data, n, &mac);
    DecodeRegistryInfoReq(data, n, &mac);
    DownloadReq download;
    volatile size_t touched = 0;
    if (DecodeDownloadReq(data, n, &download)) {
        (void)FormatMac(download.mac);
        // Every name is read whole, as the registry reads them.
        for (std::string_view s : download.names)
            for (char c : s) touched = touched + static_cast<unsigned char>(c);
    }
    ReportReq report;
    DecodeReportReq(data, n, &report);
    FinishReq finish;
    DecodeFinishReq(data, n, &finish);
    DecodeRecoverServerReq(data, n, &mac, &name);
    DecodeRecoverFileReq(data, n, &name);
    RecoverReq recover;
    DecodeRecoverReq(data, n, &recover);
    AddressRes address;
    DecodeAddressRes(data, n, VELTA_MSG_ADDR_QUERY_RES, &address);
    DecodeAddressRes(data, n, VELTA_MSG_RECOVER_SERVER_RES, &address);
    RegistryInfoRes info;
    DecodeRegistryInfoRes(data, n, &info);
    DownloadRes res;
    if (DecodeDownloadRes(data, n, &res)) {
        uint32_t offset = 0;
        FileInfo entry;
        for (uint32_t i = 0; i < res.fileCount && DecodeFileInfoEntry(res.info, res.infoLength, offset, &entry); ++i)
            offset += entry.entryLength;
    }
    uint32_t result;
    DecodeRecoverFileRes(data, n, &result);
    DataMsg dataMsg;
    DecodeDataMsg(data, n, &dataMsg);
    return 0;
}
