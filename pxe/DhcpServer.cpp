/*
 * Answers DHCP requests over one UDP socket with a fixed stock of I/O contexts. Init checks the
 * settings, binds the socket and posts the receives; Run then works off completions until Stop.
 * OnRecv parses the datagram, has DecideDhcp judge it, and Answer either writes the reply into the
 * same buffer and sends it or posts the context for the next receive. A context belongs to one
 * pending operation at a time, and a finished send leads back to a receive through OnSend.
 */
#include "pxe/DhcpServer.h"

#include <new>

#include "runtime/LogFile.h"

namespace {

std::string MacText(const uint8_t* mac) {
    // Six pairs of digits, five colons and the terminating zero make 18.
    char text[18];
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

}  // namespace

// Settings are taken over unchecked here; Init refuses bad ones before a receive is posted.
// m_config is a reference, so config has to outlive the server.
CDhcpServer::CDhcpServer(const CVeltaConfig& config, USHORT port) : CNetServer(true), m_config(config), m_port(port) {
    m_leases.Init(ntohl(inet_addr(config.m_poolStart.c_str())), ntohl(inet_addr(config.m_poolMask.c_str())),
                  config.m_poolSize, ntohl(config.m_serverIp));
    // A constructor has no result to return, so a failed allocation leaves a null pointer behind,
    // which Init turns into -1.
    m_pool.reset(new (std::nothrow) CVeltaMem);
    m_net.reset(new (std::nothrow) CUdpNet(true));
    if (!m_pool || !m_net) g_LogFile.WriteLog(LOG_ERR, "new failed(%d). \n", ERROR_NOT_ENOUGH_MEMORY);
    m_values.serverIp = config.m_serverIp;
    // The pool's mask, defaults applied: an empty setting must not give 255.255.255.255.
    m_values.mask = inet_addr(config.m_poolMask.c_str());
    m_values.leaseMinutes = config.m_leaseMinutes;
    m_values.hostName = config.m_hostName.c_str();
    m_values.bootFile = config.m_bootFile.c_str();
}

// The socket goes before the pool whose contexts only borrowed it.
CDhcpServer::~CDhcpServer() {
    // Read while m_net still stands, because ForgetSocket needs the value after the socket object
    // is gone.
    SOCKET s = Socket();
    m_net.reset();
    if (m_pool && s != INVALID_SOCKET) m_pool->ForgetSocket(s);
    m_pool.reset();
}

int CDhcpServer::CheckSettings() const {
    ULONG start = 0, mask = 0;
    if (!TextToAddress(m_config.m_poolStart, &start) || !TextToAddress(m_config.m_poolMask, &mask)) {
        g_LogFile.WriteLog(LOG_ERR, "dhcp address pool %s mask %s is no address.\n", m_config.m_poolStart.c_str(),
                           m_config.m_poolMask.c_str());
        return WSAEINVAL;
    }
    // Serving every interface, the server announces the host's address: there must be one
    // that PCs can reach.
    if (m_config.m_dhcpBindIp == 0 && !IsAnnounceableAddress(m_config.m_serverIp)) {
        in_addr a;
        a.s_addr = m_config.m_serverIp;
        g_LogFile.WriteLog(LOG_ERR, "dhcp server has no address to announce (%s).\n", inet_ntoa(a));
        return WSAEADDRNOTAVAIL;
    }
    return 0;
}

int CDhcpServer::Init() {
    if (!m_pool || !m_net || m_net->m_socket == INVALID_SOCKET) return -1;
    int rc = CheckSettings();
    if (rc != 0) return rc;
    SOCKET s = m_net->m_socket;
    // Bound to a unicast address the socket would never see a limited broadcast: any
    // address, tied to the configured adapter's interface.
    if (m_config.m_dhcpBindIp != 0) rc = platform::BindToAdapter(s, m_config.m_dhcpBindIp);
    // rc keeps the first failure: the steps behind it are skipped and its code is what gets logged
    // and returned.
    if (rc == 0) rc = m_net->Bind(htons(m_port), htonl(INADDR_ANY));
    if (rc == 0) rc = SetBroadcast(s);
    // Has to come before PostReceives, since completions reach WorkLoop through this association.
    if (rc == 0) rc = AssociateHandle(reinterpret_cast<HANDLE>(s));
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "set dhcp listen failed.error(%d).\n", rc);
        return rc;
    }
    return PostReceives();
}

int CDhcpServer::PostReceives() {
    // This many datagrams can be taken in at once without waiting for a handler. If a step fails,
    // the context at hand goes back to the pool, while the receives posted before it stay pending.
    for (int i = 0; i < DHCP_POSTED_RECEIVES; ++i) {
        PRE_IO_CONTEXT* context = m_pool->GetIdleNode();
        if (!context) {
            int err = LastErrorOr(ERROR_NOT_ENOUGH_MEMORY);
            g_LogFile.WriteLog(LOG_ERR, "no enough memory error(%d)\n", err);
            return err;
        }
        context->socket = Socket();
        int rc = AsynRecvData(context);
        if (rc != 0) {
            g_LogFile.WriteLog(LOG_ERR, "AsynRecvDataPxe error:%d\n", rc);
            ReleaseContext(context);
            return rc;
        }
    }
    return 0;
}

// Blocks until the exit notice that Stop posts. Several threads may run it on the same server; the
// tests use two.
int CDhcpServer::Run() {
    g_LogFile.WriteLog(LOG_DBG, "DHCP server ------------------------ start \n");
    int rc = WorkLoop(INFINITE);
    g_LogFile.WriteLog(LOG_DBG, "DHCP server ------------------------ end(%d) \n", rc);
    return rc;
}

int CDhcpServer::OnRecv(PRE_IO_CONTEXT* context) {
    // The options start at DHCP_OPTIONS, so a datagram of just that length has none to read. Bad
    // input is no server error: the context goes back to receiving and the result is 0.
    if (context->dataLength <= DHCP_OPTIONS) {
        g_LogFile.WriteLog(LOG_ERR, "recv data length(%d) is too short \n", static_cast<int>(context->dataLength));
        Repost(context);
        return 0;
    }
    DhcpRequestInfo info;
    info.data = reinterpret_cast<uint8_t*>(context->buffer);
    info.length = context->dataLength;
    // The reply is written over the request, and the buffer's full size, not the received length,
    // bounds it.
    info.capacity = context->capacity;
    ParseDhcpRequest(&info);
    DhcpDecision decision = DecideDhcp(info, m_leases, m_config.m_serverIp);
    int rc = Answer(context, &info, decision);
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "message handle failed(%d). \n", rc);
        OnClose(context);
    }
    return rc;
}

int CDhcpServer::Answer(PRE_IO_CONTEXT* context, DhcpRequestInfo* info, const DhcpDecision& decision) {
    std::string mac = MacText(DhcpClientMac(*info));
    std::string ciaddr = AddressText(GetDhcpAddress(*info, DHCP_CIADDR));
    // What this address means depends on the verdict: the offered lease, the other server, or the
    // address asked for or declined.
    std::string concerned = AddressText(decision.yiaddr);
    switch (decision.verdict) {
        case DHCP_SILENT_NO_TYPE:
            break;
        case DHCP_SILENT_ADDRESS_EXISTS:
            g_LogFile.WriteLog(LOG_DBG, "client address exist!\n");
            break;
        case DHCP_SILENT_POOL_FULL:
        case DHCP_ANSWER_OFFER:
            g_LogFile.WriteLog(LOG_DBG, "Rcvd Discover Msg from IP %s, Mac %s \n", ciaddr.c_str(), mac.c_str());
            if (decision.verdict == DHCP_SILENT_POOL_FULL) {
                g_LogFile.WriteLog(LOG_WRN, "failed to allocate address,address pool is full!\n");
                break;
            }
            g_LogFile.WriteLog(LOG_DBG, "alloc client %s  ip %s . \n", mac.c_str(), concerned.c_str());
            SendReply(context, FillDhcpReply(info, DHCP_OFFER, decision.yiaddr, m_values));
            // Returns instead of breaking, because the send now holds the context. Reaching the
            // Repost below would start a receive in the buffer that is being sent.
            return 0;
        case DHCP_SILENT_OTHER_SERVER:
            g_LogFile.WriteLog(LOG_DBG, "Rcvd Request Msg, server %s is not our address!\n", concerned.c_str());
            break;
        case DHCP_SILENT_NOT_LEASED:
        case DHCP_ANSWER_ACK:
            g_LogFile.WriteLog(LOG_DBG, "Rcvd Request Msg from IP %s, Mac %s \n", ciaddr.c_str(), mac.c_str());
            if (decision.verdict == DHCP_SILENT_NOT_LEASED) {
                g_LogFile.WriteLog(LOG_DBG, "request for %s is not the lease of %s, no answer.\n", concerned.c_str(),
                                   mac.c_str());
                break;
            }
            SendReply(context, FillDhcpReply(info, DHCP_ACK, decision.yiaddr, m_values));
            return 0;
        case DHCP_DECLINED:
        case DHCP_DECLINE_IGNORED:
            g_LogFile.WriteLog(LOG_DBG, "message Deline from %s, ip be used.\n", concerned.c_str());
            break;
        case DHCP_RELEASED:
            g_LogFile.WriteLog(LOG_DBG, "message Release from %s, free for reuse.\n", ciaddr.c_str());
            break;
        case DHCP_UNSUPPORTED:
            g_LogFile.WriteLog(LOG_DBG, "message type %d is not support!\n", decision.messageType);
            break;
    }
    Repost(context);
    return 0;
}

// The context still carries the sender's address from the receive, so the reply goes back there,
// to the same port. When the send cannot be started no OnSend will follow, so the context is
// posted for receiving right here.
void CDhcpServer::SendReply(PRE_IO_CONTEXT* context, size_t length) {
    context->dataLength = static_cast<DWORD>(length);
    context->offset = 0;
    // A PC without an address yet is reached by broadcast.
    if (context->peerAddr.sin_addr.s_addr == 0) context->peerAddr.sin_addr.s_addr = INADDR_BROADCAST;
    int rc = AsynSendData(context);
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "AsynSendData error:(%d)\n", rc);
        Repost(context);
    }
}

int CDhcpServer::OnSend(PRE_IO_CONTEXT* context) {
    Repost(context);
    return 0;
}

// There is no connection to close with UDP; the context just returns to receiving.
int CDhcpServer::OnClose(PRE_IO_CONTEXT* context) {
    Repost(context);
    return 0;
}

void CDhcpServer::OnNotifyError(PRE_IO_CONTEXT* context, DWORD, ULONG_PTR, DWORD error) {
    g_LogFile.WriteLog(LOG_ERR, "GetNotify error(%d) %p \n", static_cast<int>(error), static_cast<void*>(context));
    // A failed wait may bring no context, and then there is nothing to post again.
    if (context) OnClose(context);
}

// Ends the handling of a context. If the receive cannot be posted, the context goes back to the
// pool and one receive fewer is pending.
void CDhcpServer::Repost(PRE_IO_CONTEXT* context) {
    context->offset = 0;
    int rc = AsynRecvData(context);
    if (rc != 0) {
        g_LogFile.WriteLog(LOG_ERR, "post recv request failed(%d). \n", rc);
        ReleaseContext(context);
    }
}

// Contexts share the server's socket, so giving one back must leave it open for the others.
void CDhcpServer::ReleaseContext(PRE_IO_CONTEXT* context) { m_pool->ReturnBorrowed(context); }
