/*
 * Runs the server's send groups at the request of loopback clients. Received bytes are framed by
 * their head, decoded in place and dispatched by type; the same buffer goes back as the answer,
 * and the end of that send posts the next receive. Worker threads share the group list and the
 * address range under m_groupLock, while m_acceptLock covers the posting of accepts. A connection
 * that cannot go on is dropped and a new accept posted for it. Init must succeed before threads
 * enter Run.
 */
#include "server/MulticastHandler.h"

#include <cstring>
#include <new>

#include "runtime/Lock.h"
#include "runtime/LogFile.h"

namespace {

// Multicast addresses are handed out from here, each once per life of the service.
constexpr const char* GROUP_START_ADDRESS = "224.10.10.10";
constexpr const char* GROUP_MASK = "255.255.0.0";
constexpr int CONTROL_BACKLOG = 2;
// Posted once by Init; after that Drop posts one for each connection it ends.
constexpr int CONTROL_ACCEPTS = 11;

uint8_t* Bytes(PRE_IO_CONTEXT* context) { return reinterpret_cast<uint8_t*>(context->buffer); }

// A field as this host holds numbers.
void PutHost32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof(v)); }
// Copied with memcpy because a byte pointer promises no alignment for a wider store.
void PutHost16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof(v)); }

}  // namespace

// The order of the tests matters: no field is read before the whole head has arrived. For a
// message of 44 bytes, 31 received are Short, 32 Partial, 44 Complete and 45 Overrun.
FrameState CheckSendControlFrame(const uint8_t* data, uint32_t have, uint32_t capacity) {
    if (have < SEND_CONTROL_HEAD_LENGTH) return FrameState::Short;
    uint32_t length = GetU32Be(data + SEND_CONTROL_LENGTH_AT);
    if (GetU32Be(data) != SEND_CONTROL_MAGIC || length <= SEND_CONTROL_HEAD_LENGTH) return FrameState::BadHeader;
    // Tested before Partial: a message of 16385 bytes can never be completed in a context of
    // 16384, so waiting for the rest would be in vain.
    if (length > capacity) return FrameState::TooLong;
    if (have < length) return FrameState::Partial;
    if (have > length) return FrameState::Overrun;
    return FrameState::Complete;
}

// Reads every field before the head is overwritten, so it must run once per message: a second pass
// would take host-order bytes for big-endian ones. The head is converted even if the message is
// then refused, but *out is written only for a valid one.
bool DecodeSendControlMsg(uint32_t received, uint8_t* buffer, SendControlView* out) {
    if (received <= SEND_CONTROL_HEAD_LENGTH) return false;
    SendControlView v;
    // Address and port travel in the LE forms: read as such they are in network order.
    v.address = GetLeAddress(buffer + SEND_CONTROL_ADDRESS_AT);
    v.port = GetLePort(buffer + SEND_CONTROL_PORT_AT);
    uint32_t magic = GetU32Be(buffer);
    v.length = GetU32Be(buffer + SEND_CONTROL_LENGTH_AT);
    v.type = GetU32Be(buffer + SEND_CONTROL_TYPE_AT);
    v.maxSend = GetU32Be(buffer + SEND_CONTROL_MAX_SEND_AT);
    v.maxWrite = GetU32Be(buffer + SEND_CONTROL_MAX_WRITE_AT);
    v.nameCount = GetU32Be(buffer + SEND_CONTROL_COUNT_AT);
    // The head in host order, as the reply carries it back.
    for (uint32_t at : {0u, SEND_CONTROL_LENGTH_AT, SEND_CONTROL_TYPE_AT, SEND_CONTROL_ADDRESS_AT,
                        SEND_CONTROL_MAX_SEND_AT, SEND_CONTROL_MAX_WRITE_AT, SEND_CONTROL_COUNT_AT})
        PutHost32(buffer + at, GetU32Be(buffer + at));
    PutHost16(buffer + SEND_CONTROL_PORT_AT, GetU16Be(buffer + SEND_CONTROL_PORT_AT));
    if (v.length != received || magic != SEND_CONTROL_MAGIC) return false;
    // Not copied, so names holds only as long as the context keeps this message.
    v.names = reinterpret_cast<const char*>(buffer + SEND_CONTROL_HEAD_LENGTH);
    v.namesLength = received - SEND_CONTROL_HEAD_LENGTH;
    *out = v;
    return true;
}

// A pool that cannot be allocated stays null here, and Init reports it.
CMulticastHandler::CMulticastHandler(const ServerConfig& config)
    : CKespTcpServer(false), m_config(config), m_pool(new (std::nothrow) CServerMemRes(SEND_CONTROL_BUFFER_SIZE)) {
    InitializeCriticalSection(&m_groupLock);
    m_addresses.Init(GROUP_MASK, GROUP_START_ADDRESS);
}

// Takes no lock on the groups, so the threads in Run must have returned before. The sockets are
// closed while the pool that holds their contexts still exists.
CMulticastHandler::~CMulticastHandler() {
    // No sender outlives the service: a later start hands out the same addresses again.
    for (auto& group : m_groups) group->Stop();
    m_groups.clear();
    if (m_pool) m_pool->CloseAllSockets();
    m_pool.reset();
    DeleteCriticalSection(&m_groupLock);
}

int CMulticastHandler::Init() {
    int rc = m_pool ? CNetServer::Init(m_config.multiControlPort, htonl(INADDR_LOOPBACK), CONTROL_BACKLOG)
                    : ERROR_NOT_ENOUGH_MEMORY;
    if (rc == 0) {
        // Drop posts accepts from the worker threads under the same lock.
        ScopedLock lock(&m_acceptLock);
        rc = PostAcceptSock(CONTROL_ACCEPTS);
    }
    if (rc != 0) g_LogFile.WriteLog(LOG_ERR, "init server failed(%d)!\n", rc);
    return rc;
}

int CMulticastHandler::Run() {
    g_LogFile.WriteLog(LOG_DBG, "send server --------------------------------------------- start \n");
    int rc = WorkLoop(INFINITE);
    g_LogFile.WriteLog(LOG_DBG, "send server --------------------------------------------- end \n");
    return rc;
}

// The context goes back to the pool first, so that it is free again when the accept is posted.
// Callers must not touch it afterwards; the result is that of the new accept.
int CMulticastHandler::Drop(PRE_IO_CONTEXT* context) {
    FreeContext(context);
    ScopedLock lock(&m_acceptLock);
    return PostAcceptSock(1);
}

// Judges all bytes gathered so far and takes one of three ways: receive more, close the
// connection, or serve the request and answer it.
int CMulticastHandler::OnRecv(PRE_IO_CONTEXT* context) {
    FrameState state = CheckSendControlFrame(Bytes(context), context->dataLength, context->capacity);
    if (FrameWantsMore(state)) {
        // A request may come in pieces: the next receive appends.
        context->offset = context->dataLength;
        int rc = AsynRecvData(context);
        // With no receive pending nothing would wake this connection again, so it is dropped.
        return rc == 0 ? 0 : Drop(context);
    }
    SendControlView request;
    if (state != FrameState::Complete || !DecodeSendControlMsg(context->dataLength, Bytes(context), &request)) {
        // Closed rather than left silent: the registry's exchange fails at once instead of
        // holding its group list lock until its time-out.
        g_LogFile.WriteLog(LOG_ERR, "invalid send control message of %u bytes (%s), connection closed.\n",
                           context->dataLength, FrameStateName(state));
        Drop(context);
        return 0;
    }
    // Undoes the offset left by a request that came in pieces; the next transfer starts at the
    // front of the buffer.
    context->offset = 0;
    int rc = 0;
    switch (request.type) {
        case SEND_CTRL_START_GROUP: rc = StartGroup(context, request); break;
        case SEND_CTRL_STOP_GROUP: rc = StopGroup(context, request); break;
        case SEND_CTRL_SPEED_DOWN: rc = SpeedDown(context, request); break;
        case SEND_CTRL_SPEED_UP: rc = SpeedUp(context, request); break;
        // An unknown type gets no answer; the connection stays open for the next request.
        default: rc = AsynRecvData(context); break;
    }
    return rc == 0 ? 0 : Drop(context);
}

// The converted request goes back whole.
int CMulticastHandler::Answer(PRE_IO_CONTEXT* context) {
    context->offset = 0;
    return AsynSendData(context);
}

// Address and port are written into the head only once the group runs and is listed. On every
// earlier return the client gets back the address it sent, which is 0 in the registry's start
// requests, and reads from it that no group was formed.
int CMulticastHandler::StartGroup(PRE_IO_CONTEXT* context, const SendControlView& request) {
    ULONG address = 0;
    {
        ScopedLock lock(&m_groupLock);
        ULONG next = m_addresses.Next();
        address = next ? htonl(next) : 0;
    }
    USHORT port = m_config.multicastPort;
    // Built and started outside the lock, so that requests for other groups need not wait for it.
    std::unique_ptr<SendGroup> group(new (std::nothrow) SendGroup(m_config, request.nameCount, request.names,
                                                                  request.namesLength, address, port,
                                                                  request.maxSend, request.maxWrite));
    g_LogFile.WriteLog(LOG_NOR, "start send group %s:%u,file count %d first file %s.\n", AddressText(address).c_str(),
                       ntohs(port), request.nameCount, group ? group->m_firstName.c_str() : "");
    // The order of the tests ensures that Start runs only on a usable group with an address.
    if (address == 0 || !group || !group->IsUsable() || group->Start() != 0) return Answer(context);
    {
        ScopedLock lock(&m_groupLock);
        try {
            m_groups.push_back(std::move(group));
        } catch (const std::bad_alloc&) {
            // group still holds it: it stops when this scope ends, and the start failed.
            return Answer(context);
        }
    }
    // Written in the LE form that the decoder reads, not in host order like the head's other
    // numbers.
    PutLeAddress(Bytes(context) + SEND_CONTROL_ADDRESS_AT, address);
    PutLePort(Bytes(context) + SEND_CONTROL_PORT_AT, port);
    return Answer(context);
}

// The caller must hold m_groupLock for as long as it uses the pointer. A nonzero address decides
// alone: an unknown one gives null instead of falling back to the names, which could hit another
// group of the same files.
SendGroup* CMulticastHandler::LookupSendGroup(ULONG address, const char* names, uint32_t length) {
    if (address != 0) {
        for (auto& group : m_groups)
            if (group->m_address == address) return group.get();
        return nullptr;
    }
    // New groups are appended, so walking from the back meets the newest first.
    for (auto it = m_groups.rbegin(); it != m_groups.rend(); ++it) {
        const std::vector<char>& block = (*it)->m_namesBlock;
        // The sizes are compared first, so memcmp stays within both blocks.
        if (block.size() == length && std::memcmp(block.data(), names, length) == 0) return it->get();
    }
    return nullptr;
}

// The group leaves the list under the lock but is stopped after its release, so that other
// requests need not wait for the sender to end. A second stop for it finds nothing and is answered
// all the same.
int CMulticastHandler::StopGroup(PRE_IO_CONTEXT* context, const SendControlView& request) {
    std::unique_ptr<SendGroup> stopped;
    {
        ScopedLock lock(&m_groupLock);
        SendGroup* group = LookupSendGroup(request.address, request.names, request.namesLength);
        for (auto it = m_groups.begin(); group && it != m_groups.end(); ++it) {
            if (it->get() == group) {
                // Moved out before the erase, which would otherwise destroy the group while the
                // lock is held.
                stopped = std::move(*it);
                m_groups.erase(it);
                break;
            }
        }
    }
    if (stopped) {
        g_LogFile.WriteLog(LOG_NOR, "stop send group %s:%u.\n", AddressText(stopped->m_address).c_str(),
                           ntohs(stopped->m_port));
        // Stopped before the answer goes out, so a client that has its reply knows the group has
        // ended.
        stopped->Stop();
        stopped.reset();
    }
    return Answer(context);
}

// The step is made under the lock, so a stop on another connection cannot destroy the group
// meanwhile. No match changes nothing and is still answered.
int CMulticastHandler::SpeedChange(PRE_IO_CONTEXT* context, const SendControlView& request, bool down) {
    {
        ScopedLock lock(&m_groupLock);
        if (SendGroup* group = LookupSendGroup(request.address, request.names, request.namesLength)) {
            if (down)
                group->SpeedDown();
            else
                group->SpeedUp();
        }
    }
    return Answer(context);
}

int CMulticastHandler::SpeedDown(PRE_IO_CONTEXT* context, const SendControlView& request) {
    return SpeedChange(context, request, true);
}

int CMulticastHandler::SpeedUp(PRE_IO_CONTEXT* context, const SendControlView& request) {
    return SpeedChange(context, request, false);
}

// The answer has gone out, so the same context receives the connection's next request from the
// front of its buffer.
int CMulticastHandler::OnSend(PRE_IO_CONTEXT* context) {
    context->offset = 0;
    int rc = AsynRecvData(context);
    if (rc == 0) return 0;
    Drop(context);
    return rc;
}

int CMulticastHandler::AllocContext(PRE_IO_CONTEXT** context) {
    *context = m_pool ? m_pool->GetIdleNode() : nullptr;
    if (!*context) {
        DWORD err = GetLastError();
        // A last error of 0 would read as success although there is no context.
        return static_cast<int>(err ? err : ERROR_NOT_ENOUGH_MEMORY);
    }
    (*context)->socket = INVALID_SOCKET;
    return 0;
}

// Does nothing for a null context or without a pool, and reports 0 either way.
int CMulticastHandler::FreeContext(PRE_IO_CONTEXT* context) {
    if (context && m_pool) m_pool->ReleaseContext(context);
    return 0;
}

DWORD CMulticastHandler::GroupCount() {
    ScopedLock lock(&m_groupLock);
    return static_cast<DWORD>(m_groups.size());
}

// A copy in start order, in network byte order; groups may come and go once the lock is released.
std::vector<ULONG> CMulticastHandler::GroupAddresses() {
    ScopedLock lock(&m_groupLock);
    std::vector<ULONG> out;
    for (auto& group : m_groups) out.push_back(group->m_address);
    return out;
}
