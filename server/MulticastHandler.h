// The send control service: the TCP service on the loopback address that owns the
// server's send groups. Its one peer, the registry of the same server, asks it to start a
// send group for a list of image files (the service picks the group's multicast address),
// to stop one, and to step one's speed down or up.
#pragma once

#include <memory>
#include <vector>

#include "netruntime/AddressRange.h"
#include "netruntime/KespTcpServer.h"
#include "netruntime/ThreadPoolMgt.h"
#include "server/SendControlChannel.h"
#include "server/SendGroup.h"
#include "server/ServerConfig.h"
#include "server/messages/Messages.h"

// A context holds the largest request: the head and a download request's names block,
// which the registry's 12288-byte buffer bounds.
constexpr uint32_t SEND_CONTROL_BUFFER_SIZE = 16384;

// Where the bytes received so far stand, by the head's magic and length (big-endian as
// they travel). A message carries at least one byte of names.
FrameState CheckSendControlFrame(const uint8_t* data, uint32_t have, uint32_t capacity);

// A request converted in place to host order; names point into the buffer.
struct SendControlView {
    uint32_t type = 0;
    uint32_t length = 0;
    ULONG address = 0;  // network order
    USHORT port = 0;    // network order
    uint32_t maxSend = 0;
    uint32_t maxWrite = 0;
    uint32_t nameCount = 0;
    const char* names = nullptr;
    uint32_t namesLength = 0;
};
// No message (false) when 32 bytes or fewer arrived; otherwise the head is converted in
// place and the message is valid when its length is the bytes received and its magic
// SEND_CONTROL_MAGIC.
bool DecodeSendControlMsg(uint32_t received, uint8_t* buffer, SendControlView* out);

class CMulticastHandler : public CKespTcpServer, public ITask {
public:
    explicit CMulticastHandler(const ServerConfig& config);
    // Stops and destroys every send group still running, in start order, then closes the
    // connections.
    ~CMulticastHandler() override;

    int Init();
    int Run() override;
    void Stop() override { PostExitNotify(); }

    int OnRecv(PRE_IO_CONTEXT* context) override;
    int OnSend(PRE_IO_CONTEXT* context) override;
    int AllocContext(PRE_IO_CONTEXT** context) override;
    int FreeContext(PRE_IO_CONTEXT* context) override;

    int StartGroup(PRE_IO_CONTEXT* context, const SendControlView& request);
    int StopGroup(PRE_IO_CONTEXT* context, const SendControlView& request);
    int SpeedDown(PRE_IO_CONTEXT* context, const SendControlView& request);
    int SpeedUp(PRE_IO_CONTEXT* context, const SendControlView& request);

    // The running group a stop or speed request means, under the list lock: the one of
    // its address (unique per run); for address 0 (a start that failed on the way) the
    // newest of its names block. Null when none.
    SendGroup* LookupSendGroup(ULONG address, const char* names, uint32_t length);

    DWORD GroupCount();
    std::vector<ULONG> GroupAddresses();

private:
    int Answer(PRE_IO_CONTEXT* context);
    // Ends a connection the service cannot go on with and posts an accept in its place.
    int Drop(PRE_IO_CONTEXT* context);
    int SpeedChange(PRE_IO_CONTEXT* context, const SendControlView& request, bool down);

    const ServerConfig& m_config;
    std::unique_ptr<CServerMemRes> m_pool;
    std::vector<std::unique_ptr<SendGroup>> m_groups;  // in start order
    CRITICAL_SECTION m_groupLock;
    AddressRange m_addresses;
};
