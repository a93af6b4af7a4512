/*
 * Carries requests to the send control service over a loopback TCP connection and reads back
 * replies as long as the requests. NewSendControlMsg gathers the fields, EncodeSendControlRequest
 * lays them out as bytes, SendControlRequest exchanges them and ReadSendControlReply checks the
 * answer. The socket and the shutdown flag are shared with the thread that calls Shutdown, so both
 * are reached under m_lock, while connecting, sending and receiving run outside it. Exchanges must
 * not overlap on one connection, because a failed one closes the socket and opens another.
 */
#include "server/SendControlChannel.h"

#include <cstring>
#include <new>

#include "platform/kernel/LittleEndian.h"
#include "runtime/LogFile.h"
#include "runtime/Lock.h"
#include "server/messages/Messages.h"

namespace {

// One exchange on sock: the whole request out, then the whole reply in before the
// deadline. A reply in pieces is joined; a closed connection fails.
int ExchangeOnce(SOCKET sock, DWORD timeoutMs, const uint8_t* request, uint32_t length, uint8_t* reply) {
    // A connection that was not opened yet arrives here as INVALID_SOCKET. The error makes
    // SendControlRequest connect and then repeat the request.
    if (sock == INVALID_SOCKET) return WSAENOTCONN;
    int rc = SendAll(sock, reinterpret_cast<const char*>(request), length);
    if (rc != 0) return rc;
    // One deadline covers the whole reply. With a time-out of 300 ms, a first piece after 200 ms
    // leaves 100 ms for the rest, so a slow trickle of bytes cannot stretch the wait.
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    uint32_t have = 0;
    while (have < length) {
        ULONGLONG now = GetTickCount64();
        DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        rc = left == 0 ? -1 : WaitReadable(sock, left);
        if (rc == -1) {
            g_LogFile.WriteLog(LOG_ERR, "Time Out.\n");
            return -1;
        }
        if (rc != 0) return rc;
        // Asking for at most length - have bytes keeps a longer answer from running past the end
        // of reply.
        int n = recv(sock, reinterpret_cast<char*>(reply + have), static_cast<int>(length - have), 0);
        if (n == SOCKET_ERROR) return WSAGetLastError();
        if (n == 0) {
            g_LogFile.WriteLog(LOG_ERR, "send control connection closed after %u of %u reply bytes.\n", have, length);
            return WSAECONNRESET;
        }
        have += static_cast<uint32_t>(n);
    }
    return 0;
}

}  // namespace

std::unique_ptr<SendControlMessage> NewSendControlMsg(const char* names, uint32_t length, uint32_t type,
                                                      uint32_t nameCount, uint32_t maxSend, uint32_t maxWrite,
                                                      ULONG address, USHORT port) {
    std::unique_ptr<SendControlMessage> m(new (std::nothrow) SendControlMessage);
    if (!m) return nullptr;
    try {
        // The names are copied, so the caller's buffer may go once this returns. The vector
        // reports lack of memory by throwing, which is turned into the null result here.
        m->names.assign(reinterpret_cast<const uint8_t*>(names), reinterpret_cast<const uint8_t*>(names) + length);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    m->type = type;
    m->address = address;
    m->port = port;
    m->maxSend = maxSend;
    m->maxWrite = maxWrite;
    m->nameCount = nameCount;
    return m;
}

std::vector<uint8_t> EncodeSendControlRequest(const SendControlMessage& m) {
    // The zero fill matters for the head's port field, which is four bytes wide: port 32658
    // (0x7F92) travels as 92 7F 00 00.
    std::vector<uint8_t> out(m.Length(), 0);
    uint8_t* p = out.data();
    PutU32Be(p, SEND_CONTROL_MAGIC);
    PutU32Be(p + SEND_CONTROL_LENGTH_AT, m.Length());
    PutU32Be(p + SEND_CONTROL_TYPE_AT, m.type);
    PutLeAddress(p + SEND_CONTROL_ADDRESS_AT, m.address);
    PutLePort(p + SEND_CONTROL_PORT_AT, m.port);
    PutU32Be(p + SEND_CONTROL_MAX_SEND_AT, m.maxSend);
    PutU32Be(p + SEND_CONTROL_MAX_WRITE_AT, m.maxWrite);
    PutU32Be(p + SEND_CONTROL_COUNT_AT, m.nameCount);
    if (!m.names.empty()) std::memcpy(p + SEND_CONTROL_HEAD_LENGTH, m.names.data(), m.names.size());
    return out;
}

bool ReadSendControlReply(const uint8_t* reply, uint32_t length, const uint8_t* request, ULONG* address,
                          USHORT* port) {
    // Also keeps length - SEND_CONTROL_HEAD_LENGTH below from wrapping around to a huge compare
    // length.
    if (length < SEND_CONTROL_HEAD_LENGTH) return false;
    // The reply's head is little-endian and the request's big-endian, so the type is decoded on
    // both sides before comparing, while the names are compared byte for byte. request must hold
    // at least length bytes. address and port are written after all checks pass, so a refused
    // reply leaves them as they were.
    if (platform::GetU32Le(reply) != SEND_CONTROL_MAGIC ||
        platform::GetU32Le(reply + SEND_CONTROL_LENGTH_AT) != length ||
        platform::GetU32Le(reply + SEND_CONTROL_TYPE_AT) != GetU32Be(request + SEND_CONTROL_TYPE_AT) ||
        std::memcmp(reply + SEND_CONTROL_HEAD_LENGTH, request + SEND_CONTROL_HEAD_LENGTH,
                    length - SEND_CONTROL_HEAD_LENGTH) != 0)
        return false;
    *address = GetLeAddress(reply + SEND_CONTROL_ADDRESS_AT);
    *port = GetLePort(reply + SEND_CONTROL_PORT_AT);
    return true;
}

CSendControlConn::CSendControlConn(USHORT port, DWORD replyTimeoutMs) : m_port(port), m_replyTimeoutMs(replyTimeoutMs) {
    InitializeCriticalSection(&m_lock);
}

CSendControlConn::~CSendControlConn() {
    m_net.reset();
    DeleteCriticalSection(&m_lock);
}

void CSendControlConn::Shutdown() {
    ScopedLock lock(&m_lock);
    m_shutDown = true;
    // A blocked wait or receive on the socket returns at once; the socket stays until
    // its owner goes, so no other thread meets a reused handle.
    if (m_net && m_net->m_socket != INVALID_SOCKET) shutdown(m_net->m_socket, SD_BOTH);
}

bool CSendControlConn::IsShutDown() {
    ScopedLock lock(&m_lock);
    return m_shutDown;
}

// The handle is used after the lock is released. That works because Shutdown does not close it;
// Reconnect does, on the exchanging thread itself.
SOCKET CSendControlConn::CurrentSocket() {
    ScopedLock lock(&m_lock);
    return m_net ? m_net->m_socket : INVALID_SOCKET;
}

// A new socket: a late reply on the old one can never be read as the next reply.
int CSendControlConn::Reconnect() {
    {
        // The flag is tested and the old socket closed in one hold of the lock, so Shutdown cannot
        // reach for a handle that is just being closed.
        ScopedLock lock(&m_lock);
        if (m_shutDown) return WSAESHUTDOWN;
        if (m_net && m_net->m_socket != INVALID_SOCKET) {
            closesocket(m_net->m_socket);
            m_net->m_socket = INVALID_SOCKET;
        }
    }
    return ConnectSendServer(this);
}

int ConnectSendServer(CSendControlConn* conn) {
    SOCKET sock = INVALID_SOCKET;
    {
        ScopedLock lock(&conn->m_lock);
        if (conn->m_shutDown) return WSAESHUTDOWN;
        if (!conn->m_net) {
            conn->m_net.reset(new (std::nothrow) CTcpNet(false));
            if (!conn->m_net) return ERROR_NOT_ENOUGH_MEMORY;
        }
        // A socket that is already there is used as it is; Reconnect sets INVALID_SOCKET to force
        // a new one.
        if (conn->m_net->m_socket == INVALID_SOCKET) {
            conn->m_net->m_socket = conn->m_net->CreateSocket();
            if (conn->m_net->m_socket == INVALID_SOCKET) {
                int err = WSAGetLastError();
                // A zero error code would read as success to the callers, so it becomes -1.
                return err ? err : -1;
            }
        }
        sock = conn->m_net->m_socket;
    }
    // Outside the lock, so that Shutdown never waits for a connect.
    int rc = ConnectSocket(sock, htonl(INADDR_LOOPBACK), conn->m_port);
    // A shutdown during the connect found nothing to end yet; it ends this connection.
    ScopedLock lock(&conn->m_lock);
    if (rc == 0 && conn->m_shutDown) {
        shutdown(sock, SD_BOTH);
        rc = WSAESHUTDOWN;
    }
    return rc;
}

int SendControlRequest(CSendControlConn* conn, const uint8_t* request, uint32_t length, uint8_t* reply) {
    int rc = ExchangeOnce(conn->CurrentSocket(), conn->m_replyTimeoutMs, request, length, reply);
    // After a shutdown the first error goes straight back: no undo and no repeat.
    if (rc == 0 || conn->IsShutDown()) return rc;
    g_LogFile.WriteLog(LOG_ERR, "send control request failed(%d), connect send server again.\n", rc);
    int again = conn->Reconnect();
    if (again != 0) {
        g_LogFile.WriteLog(LOG_ERR, "connect send server failed(%d)\n", again);
        return again;
    }
    if (GetU32Be(request + SEND_CONTROL_TYPE_AT) == SEND_CTRL_START_GROUP) {
        // The undo is the same request with only its type changed, so it has the same length and
        // names block. Its answer goes to a buffer of its own.
        std::vector<uint8_t> stop(request, request + length);
        std::vector<uint8_t> stopReply(length);
        PutU32Be(stop.data() + SEND_CONTROL_TYPE_AT, SEND_CTRL_STOP_GROUP);
        again = ExchangeOnce(conn->CurrentSocket(), conn->m_replyTimeoutMs, stop.data(), length, stopReply.data());
        // Without an answer to the stop, the first start may still be in force, so the start is
        // not repeated.
        if (again != 0) {
            g_LogFile.WriteLog(LOG_ERR, "undo send group start failed(%d).\n", again);
            return again;
        }
    }
    // The last attempt; its result is final. A start can thus wait for three replies, up to 3 x
    // 120 s with the default time-out.
    return ExchangeOnce(conn->CurrentSocket(), conn->m_replyTimeoutMs, request, length, reply);
}
