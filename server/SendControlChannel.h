// The channel between the registry and the send control service of one server: a TCP
// connection to the loopback address on which the registry asks, one request at a time,
// to start and stop send groups. A message is a 32-byte head and the group's names block.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "netruntime/Net.h"
#include "platform/Win32.h"

constexpr uint32_t SEND_CONTROL_MAGIC = 0x01010101;
constexpr uint32_t SEND_CONTROL_HEAD_LENGTH = 32;
enum SendControlType : uint32_t {
    SEND_CTRL_START_GROUP = 10,
    SEND_CTRL_STOP_GROUP = 11,
    SEND_CTRL_SPEED_DOWN = 12,
    SEND_CTRL_SPEED_UP = 13,
};
// Offsets in the head.
constexpr uint32_t SEND_CONTROL_LENGTH_AT = 4;
constexpr uint32_t SEND_CONTROL_TYPE_AT = 8;
constexpr uint32_t SEND_CONTROL_ADDRESS_AT = 12;
constexpr uint32_t SEND_CONTROL_PORT_AT = 16;
constexpr uint32_t SEND_CONTROL_MAX_SEND_AT = 20;
constexpr uint32_t SEND_CONTROL_MAX_WRITE_AT = 24;
constexpr uint32_t SEND_CONTROL_COUNT_AT = 28;

// How long an exchange waits for its whole reply.
constexpr DWORD SEND_CONTROL_REPLY_TIMEOUT = 120000;

// A message in host order; address and port in network order, as the groups keep them.
struct SendControlMessage {
    uint32_t type = 0;
    ULONG address = 0;
    USHORT port = 0;
    uint32_t maxSend = 0;
    uint32_t maxWrite = 0;
    uint32_t nameCount = 0;
    std::vector<uint8_t> names;  // the names block

    uint32_t Length() const { return SEND_CONTROL_HEAD_LENGTH + static_cast<uint32_t>(names.size()); }
};

// Null when no memory is available.
std::unique_ptr<SendControlMessage> NewSendControlMsg(const char* names, uint32_t length, uint32_t type,
                                                      uint32_t nameCount, uint32_t maxSend, uint32_t maxWrite,
                                                      ULONG address, USHORT port);
// A request as it travels: u32 fields big-endian, address and port in the LE forms.
std::vector<uint8_t> EncodeSendControlRequest(const SendControlMessage& message);
// The service's reply to request: the request's head converted to little-endian, the
// same names, and for a start the group's address and port at +12 and +16 in the LE
// forms. False for a reply that answers another request.
bool ReadSendControlReply(const uint8_t* reply, uint32_t length, const uint8_t* request, ULONG* address,
                          USHORT* port);

// The registry's control connection: one blocking TCP socket.
class CSendControlConn {
public:
    // port in network order.
    explicit CSendControlConn(USHORT port, DWORD replyTimeoutMs = SEND_CONTROL_REPLY_TIMEOUT);
    ~CSendControlConn();
    CSendControlConn(const CSendControlConn&) = delete;
    CSendControlConn& operator=(const CSendControlConn&) = delete;

    // Ends a running exchange at once and every later one: the service is stopping, so
    // no reconnect follows. Never waits.
    void Shutdown();
    bool IsShutDown();

    const USHORT m_port;
    const DWORD m_replyTimeoutMs;

private:
    friend int ConnectSendServer(CSendControlConn* conn);
    friend int SendControlRequest(CSendControlConn* conn, const uint8_t* request, uint32_t length, uint8_t* reply);
    SOCKET CurrentSocket();
    int Reconnect();

    std::unique_ptr<CTcpNet> m_net;
    bool m_shutDown = false;
    // Guards the socket against a swap while Shutdown reaches for it.
    CRITICAL_SECTION m_lock;
};

// Connects to 127.0.0.1 at the connection's port, making a socket first when there is
// none. 0 or the Winsock error.
int ConnectSendServer(CSendControlConn* conn);
// Sends request and reads its whole reply (length bytes) into reply, waiting at most the
// connection's time-out. After a failure the connection is made again and the request
// repeated once; a start is first undone there by a stop of its names block, so that a
// start the service acted on never leaves a second send group. 0, -1 for a time-out or
// a reply that answers something else, or the Winsock error.
int SendControlRequest(CSendControlConn* conn, const uint8_t* request, uint32_t length, uint8_t* reply);
